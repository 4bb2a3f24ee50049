// Packing an installed package folder into a ".snesmod" archive: stored ZIP
// entries sorted by path, with every time, date, attribute and extra field
// zero, so the same folder always gives the same bytes and the same digest on
// every machine. The entry name rule shared with the installer lives here too.
// Packing only reads the package folder.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "modkit/archives/archive.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/sets/mod_session_c.h"
#include "modkit/runtime/package.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

namespace {

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

struct OutEntry {
  std::string name;
  uint32_t crc32 = 0;
  uint32_t size = 0;
  uint32_t local_header_offset = 0;
};

// The fields local and central headers share, from the flags to the extra
// length: all zero but the checksum, the sizes and the name's length.
void put_entry_fields(std::vector<uint8_t>& b, const OutEntry& e) {
  put16(b, 0);  // flags
  put16(b, 0);  // stored
  put16(b, 0);  // time
  put16(b, 0);  // date
  put32(b, e.crc32);
  put32(b, e.size);
  put32(b, e.size);
  put16(b, static_cast<uint16_t>(e.name.size()));
  put16(b, 0);  // extra field length
}

bool fail(std::string text, std::string* error) {
  if (error) *error = std::move(text);
  return false;
}

fs::path lexical_normal(const std::string& name) {
  std::string slashed = name;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return fs::path(slashed).lexically_normal();
}

// A link's target must stay inside the package: a link that leads elsewhere
// would export a file the package does not own.
bool inside(const fs::path& real_root, const fs::path& file) {
  std::error_code ec;
  fs::path target = fs::canonical(file, ec);
  if (ec) return false;
  fs::path rel = target.lexically_relative(real_root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

bool safe_archive_name(const std::string& name) {
  if (name.empty() || name.size() > 512) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  if (name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
      name[1] == ':')
    return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  fs::path normal = lexical_normal(name);
  if (normal.empty()) return false;
  for (const fs::path& part : normal) {
    const std::string& s = part.native();
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

std::string normalized_archive_name(const std::string& name) { return lexical_normal(name).generic_string(); }

void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool zip_store_tree(const fs::path& root, std::vector<uint8_t>& archive, std::string* error) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  ec.clear();
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code sec;
      bool link = it->is_symlink(sec);
      if (!it->is_regular_file(sec)) continue;
      if (link && !inside(real_root, it->path())) continue;
      files.push_back(it->path());
    }
    // A walk that stops part-way would give an archive of some of the files:
    // fail instead of exporting it under a digest of its own.
    if (ec) return fail("cannot walk the package: " + ec.message(), error);
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) return fail("package directory is empty", error);
  if (files.size() > kArchiveMaxEntries) return fail("package has too many files", error);

  std::vector<OutEntry> entries;
  entries.reserve(files.size());
  for (const fs::path& file : files) {
    fs::path rel = file.lexically_relative(root);
    if (rel.empty()) return fail("cannot relativize " + file.string(), error);
    std::string name = rel.generic_string();
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!safe_archive_name(name)) return fail("unsafe path in package: " + name, error);
    std::vector<uint8_t> bytes;
    if (!read_file(file, bytes, error)) return false;
    if (archive.size() + bytes.size() > kArchiveMaxBytes)
      return fail("package exceeds the archive size limit", error);
    OutEntry e;
    e.name = name;
    e.crc32 = crc32_compute(bytes.data(), bytes.size());
    e.size = static_cast<uint32_t>(bytes.size());
    e.local_header_offset = static_cast<uint32_t>(archive.size());
    put32(archive, 0x04034B50);
    put16(archive, 20);
    put_entry_fields(archive, e);
    archive.insert(archive.end(), name.begin(), name.end());
    archive.insert(archive.end(), bytes.begin(), bytes.end());
    entries.push_back(std::move(e));
  }
  uint32_t directory_offset = static_cast<uint32_t>(archive.size());
  for (const OutEntry& e : entries) {
    put32(archive, 0x02014B50);
    put16(archive, 20);
    put16(archive, 20);
    put_entry_fields(archive, e);
    put16(archive, 0);  // comment length
    put16(archive, 0);  // disk
    put16(archive, 0);  // internal attributes
    put32(archive, 0);  // external attributes
    put32(archive, e.local_header_offset);
    archive.insert(archive.end(), e.name.begin(), e.name.end());
  }
  uint32_t directory_size = static_cast<uint32_t>(archive.size() - directory_offset);
  put32(archive, 0x06054B50);
  put16(archive, 0);
  put16(archive, 0);
  put16(archive, static_cast<uint16_t>(entries.size()));
  put16(archive, static_cast<uint16_t>(entries.size()));
  put32(archive, directory_size);
  put32(archive, directory_offset);
  put16(archive, 0);
  return true;
}

std::string sha256_hex(const uint8_t* data, size_t size) {
  u8 digest[32];
  char hex[65];
  sha256_compute(data, size, digest);
  digest_hex(digest, 32, hex);
  return std::string(hex, 64);
}

}  // namespace Ostrelvane

using namespace Ostrelvane;

bool snes_mod_runtime_export_package_c(const char* package_id, const char* version, uint8_t** out_data,
                                       uint32_t* out_size, char* digest_hex_out, uint32_t digest_capacity,
                                       char* error, uint32_t error_capacity) {
  return mod_boundary("snes_mod_runtime_export_package_c", false, [&] {
    if (out_data) *out_data = nullptr;
    if (out_size) *out_size = 0;
    if (digest_hex_out && digest_capacity) digest_hex_out[0] = 0;
    if (error && error_capacity) error[0] = 0;
    auto failed = [&](const std::string& text) {
      copy_text_cut(text, error, error_capacity);
      return false;
    };
    if (!package_id || !version || !out_data || !out_size) return failed("bad arguments");
    Runtime& rt = state();
    if (!rt.ready) return failed("mod runtime is not initialized");
    auto id = rt.packages.find(package_id);
    if (id == rt.packages.end()) return failed(std::string("not installed: ") + package_id);
    auto ver = id->second.find(version);
    if (ver == id->second.end())
      return failed(std::string(package_id) + " is not installed at version " + version);
    std::vector<uint8_t> archive;
    std::string why;
    if (!zip_store_tree(ver->second.root, archive, &why))
      return failed(why.empty() ? "could not pack the package" : why);
    std::string hex = sha256_hex(archive.data(), archive.size());
    if (digest_hex_out) {
      if (digest_capacity < 65) return failed("digest buffer too small");
      std::memcpy(digest_hex_out, hex.c_str(), 65);
    }
    uint8_t* block = static_cast<uint8_t*>(std::malloc(archive.empty() ? 1 : archive.size()));
    if (!block) return failed("out of memory packing the package");
    std::memcpy(block, archive.data(), archive.size());
    *out_data = block;
    *out_size = static_cast<uint32_t>(archive.size());
    return true;
  });
}

void snes_mod_runtime_free_blob_c(void* data) { std::free(data); }
