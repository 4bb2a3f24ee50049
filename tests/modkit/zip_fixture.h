// A ZIP builder for the archive tests: entries with any method, flags, CRC,
// declared sizes, extra fields and comments, compressed by zlib (raw DEFLATE at
// a chosen level and strategy) or given as ready payload bytes, and the end
// record with an optional comment or a forged entry count.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/digest.h"

namespace ziptest {

struct Entry {
  std::string name;
  std::string data;             // the uncompressed bytes
  uint16_t method = 0;          // 0 stored, 8 deflated by zlib unless `payload` is set
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  std::optional<std::string> payload;  // the bytes written as the entry's data
  uint16_t flags = 0;
  std::optional<uint32_t> crc, compressed_size, uncompressed_size;
  std::string local_extra;                       // the local header's extra field
  std::string central_extra, central_comment;    // the central record's extra field and comment
};

inline std::string zlib_raw_deflate(const std::string& data, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline void put16(std::string& s, uint32_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

struct Options {
  std::optional<uint16_t> forged_count;
  std::string comment;
};

inline std::string build(const std::vector<Entry>& entries, const Options& opt = {}) {
  std::string zip, dir;
  for (const Entry& e : entries) {
    std::string payload = e.payload ? *e.payload
                          : e.method == 8 ? zlib_raw_deflate(e.data, e.level, e.strategy)
                                          : e.data;
    uint32_t crc = e.crc ? *e.crc : crc32_compute(e.data.data(), e.data.size());
    uint32_t csize = e.compressed_size ? *e.compressed_size : static_cast<uint32_t>(payload.size());
    uint32_t usize = e.uncompressed_size ? *e.uncompressed_size : static_cast<uint32_t>(e.data.size());
    uint32_t offset = static_cast<uint32_t>(zip.size());
    auto shared = [&](std::string& s, const std::string& extra) {
      put16(s, e.flags);
      put16(s, e.method);
      put32(s, 0);  // time and date
      put32(s, crc);
      put32(s, csize);
      put32(s, usize);
      put16(s, static_cast<uint32_t>(e.name.size()));
      put16(s, static_cast<uint32_t>(extra.size()));
    };
    put32(zip, 0x04034B50);
    put16(zip, 20);
    shared(zip, e.local_extra);
    zip += e.name + e.local_extra + payload;
    put32(dir, 0x02014B50);
    put16(dir, 20);
    put16(dir, 20);
    shared(dir, e.central_extra);
    put16(dir, static_cast<uint32_t>(e.central_comment.size()));
    put16(dir, 0);
    put16(dir, 0);
    put32(dir, 0);
    put32(dir, offset);
    dir += e.name + e.central_extra + e.central_comment;
  }
  uint32_t dir_offset = static_cast<uint32_t>(zip.size());
  zip += dir;
  uint16_t count = opt.forged_count ? *opt.forged_count : static_cast<uint16_t>(entries.size());
  put32(zip, 0x06054B50);
  put16(zip, 0);
  put16(zip, 0);
  put16(zip, count);
  put16(zip, count);
  put32(zip, static_cast<uint32_t>(dir.size()));
  put32(zip, dir_offset);
  put16(zip, static_cast<uint32_t>(opt.comment.size()));
  zip += opt.comment;
  return zip;
}

}  // namespace ziptest
