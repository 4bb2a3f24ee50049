// Installing a ".snesmod" archive: the central directory is checked entry by
// entry (signatures, flags, methods, names, limits, the root manifest) before
// anything touches the disk; the entries are then unpacked into a private
// staging folder under the mods root, the manifest is read there, and the
// staging folder is renamed into "packages/<id>/<version>". An installed copy
// is swapped with the new one in one step once the new one is complete on disk
// (or, where the file system cannot swap, moved aside and put back when the new
// one cannot be renamed in). Nothing outside the mods root is written.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/digest.h"
#include "modkit/archives/archive.h"
#include "modkit/archives/inflate.h"
#include "modkit/runtime/mod_runtime.h"
#include "modkit/sets/mod_session_c.h"
#include "modkit/runtime/package.h"
#include "platform/atomic_file.h"
#include "platform/rename_noreplace.h"

namespace fs = std::filesystem;

namespace Ostrelvane {

namespace {

// ZIP numbers are little-endian, so the bytes 50 4B read as 0x4B50; reading byte by byte also
// needs no alignment of the pointer.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more moved up 24
  // bits would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The result is false in every case, so a caller can report and return in one statement; a null
// `error` drops the text.
bool fail(std::string text, std::string* error) {
  if (error) *error = std::move(text);
  return false;
}

std::string clock_number() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return std::to_string(ns.count());
}

// A free name in `dir` starting with `prefix` and the clock's count.
fs::path fresh_path(const fs::path& dir, const std::string& prefix, const std::string& suffix) {
  // The clock moves on between rounds, so a taken name leads to another try with a new number. The
  // status is read without following links, so a dangling link also counts as taken.
  for (;;) {
    fs::path p = dir / (prefix + clock_number() + suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

// Each entry is on disk in full before the folder is published: a crash after
// the publishing move cannot leave a package with cut files.
bool write_bytes(const fs::path& path, const uint8_t* data, size_t size) {
  return platform_replace_file(path.c_str(), data, size);
}

// Call it straight after the failing call, since any library call in between may overwrite errno.
std::string errno_text() { return std::strerror(errno); }

// Relies on read_zip_directory having accepted every name. On failure the files written so far
// stay in `staging`, and the caller removes them.
bool extract(const uint8_t* data, size_t size, const std::vector<ZipEntry>& entries, const fs::path& staging,
             std::string* error) {
  for (const ZipEntry& e : entries) {
    std::string name = e.name;
    if (e.is_directory) name.pop_back();
    // A safe name has no ".." left after normalising, so the result stays below `staging`:
    // "a/./b/../c" lands at "a/c".
    fs::path dest = staging / normalized_archive_name(name);
    std::error_code ec;
    if (e.is_directory) {
      fs::create_directories(dest, ec);
      if (ec) return fail("cannot create archive directory: " + ec.message(), error);
      continue;
    }
    // Only one expanded entry is held in memory at a time.
    std::vector<uint8_t> bytes;
    if (!read_zip_entry(data, size, e, bytes, error)) return false;
    // An archive need not list its folders, or may list them after their files, so each file makes
    // its own parents.
    fs::create_directories(dest.parent_path(), ec);
    if (ec) return fail("cannot create archive parent directory: " + ec.message(), error);
    if (!write_bytes(dest, bytes.data(), bytes.size())) return fail("cannot extract archive entry: " + e.name, error);
  }
  return true;
}

// One path segment that stays a folder of its own under the package's id.
bool safe_version_folder(const std::string& version) {
  // A safe entry name may still hold separators, so they are ruled out here: "1.2" passes, while
  // "1/2" and ".." do not.
  return safe_archive_name(version) && version.find('/') == std::string::npos &&
         version.find('\\') == std::string::npos;
}

}  // namespace

// Returning false leaves `staging` to the caller; after success that name is normally gone, either
// renamed or deleted with the old copy in it.
bool publish_package_folder(const fs::path& mods_root, const fs::path& staging, const fs::path& dest,
                            std::string* error) {
  std::error_code ec;
  fs::path aside;
  if (fs::exists(fs::symlink_status(dest, ec))) {
    // The new copy and the installed one swap names in one step where the file
    // system offers it, so there is no moment without an installed copy; the
    // staging name then holds the old copy.
    if (platform_exchange_paths(staging.c_str(), dest.c_str())) {
      // The swap has already happened, so a failed flush is only logged and the publish still
      // counts as done.
      if (!platform_sync_parent_dir(dest.c_str()))
        std::fprintf(stderr, "[mods] published %s but could not flush its folder\n", dest.c_str());
      fs::remove_all(staging, ec);
      return true;
    }
    // These three codes are taken to mean that swapping is not available here, and lead on to the
    // two-step move. Any other code ends the publish with the installed copy still in place.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
      return fail("cannot publish installed package: " + errno_text(), error);
    // The old copy is parked directly under the mods root, outside "packages".
    aside = fresh_path(mods_root, ".replaced-", "");
    if (!platform_rename_file(dest.c_str(), aside.c_str()))
      return fail("cannot replace the installed package: " + errno_text(), error);
  }
  // The id's folder does not exist yet when this is the first version of a package.
  fs::create_directories(dest.parent_path(), ec);
  std::string why = ec ? ec.message() : "";
  if (!ec && !platform_rename_file(staging.c_str(), dest.c_str())) why = errno_text();
  if (!why.empty()) {
    // `aside` is non-empty only if an installed copy was moved away, so a first install has
    // nothing to put back.
    if (!aside.empty()) platform_rename_file(aside.c_str(), dest.c_str());
    return fail("cannot publish installed package: " + why, error);
  }
  if (!aside.empty()) fs::remove_all(aside, ec);
  return true;
}

// `entries` is emptied first, but after a failure it may hold the records read up to that point,
// so use it only when the result is true.
bool read_zip_directory(const uint8_t* data, size_t size, std::vector<ZipEntry>& entries, std::string* error) {
  entries.clear();
  if (!data || size <= 21) return fail("not a ZIP archive", error);
  // The end record is 22 bytes long and sits at the very end when the archive has no comment, so
  // that place is tried first.
  size_t end = size - 22;
  if (get32(data + end) != 0x06054B50) {
    // A trailing comment can be up to 65535 bytes long, so the record starts at most 65535 + 22 =
    // 65557 bytes before the end.
    size_t lowest = size > 65557 ? size - 65557 : 0;
    bool found = false;
    // The decrement happens in the test, so the first place looked at is size - 23 and the last is
    // `lowest`. Searching backwards takes the match nearest the end.
    for (size_t p = size - 23 + 1; p-- > lowest;) {
      if (get32(data + p) == 0x06054B50) {
        end = p;
        found = true;
        break;
      }
    }
    if (!found) return fail("ZIP end record is missing", error);
  }
  uint32_t count = get16(data + end + 10);
  // Held in 64 bits so that the sum of two 32-bit values below cannot wrap past the size check.
  uint64_t dir_size = get32(data + end + 12);
  uint64_t dir_offset = get32(data + end + 16);
  if (count > kArchiveMaxEntries || dir_offset + dir_size > size) return fail("ZIP central directory is invalid", error);
  if (count == 0) return fail("archive has no root manifest.toml", error);
  size_t pos = static_cast<size_t>(dir_offset);
  uint64_t expanded = 0;
  bool manifest = false;
  for (uint32_t i = 0; i < count; i++) {
    // `pos` never exceeds `size`, because the directory offset and each `next` are checked against
    // it, so the subtraction cannot wrap.
    if (size - pos < 46 || get32(data + pos) != 0x02014B50) return fail("ZIP entry record is invalid", error);
    const uint8_t* h = data + pos;
    if (h[8] & 1) return fail("encrypted ZIP entries are not supported", error);
    ZipEntry e;
    e.method = get16(h + 10);
    if (e.method != 0 && e.method != 8) return fail("ZIP compression method is not supported", error);
    e.crc32 = get32(h + 16);
    e.compressed_size = get32(h + 20);
    e.uncompressed_size = get32(h + 24);
    uint16_t name_len = get16(h + 28);
    // A record is 46 fixed bytes followed by name, extra field and comment. With the 13-byte name
    // "manifest.toml" and nothing else, the next one starts 59 bytes on.
    uint64_t next = static_cast<uint64_t>(pos) + 46 + name_len + get16(h + 30) + get16(h + 32);
    if (next > size) return fail("ZIP entry name is truncated", error);
    e.local_header_offset = get32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
    for (char& c : e.name)
      if (c == '\\') c = '/';
    e.is_directory = !e.name.empty() && e.name.back() == '/';
    // The trailing slash would count as an empty last component and fail the name rule. An entry
    // named just "/" becomes empty here and is refused.
    std::string bare = e.is_directory ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (!safe_archive_name(bare)) return fail("unsafe ZIP path: " + e.name, error);
    // Adds up the declared sizes, so an oversized archive is turned away before any entry is
    // expanded.
    expanded += e.uncompressed_size;
    if (expanded > kArchiveMaxBytes) return fail("expanded archive exceeds the size limit", error);
    manifest = manifest || (!e.is_directory && e.name == "manifest.toml");
    entries.push_back(std::move(e));
    pos = static_cast<size_t>(next);
  }
  if (!manifest) return fail("archive has no root manifest.toml", error);
  return true;
}

bool read_zip_entry(const uint8_t* data, size_t size, const ZipEntry& e, std::vector<uint8_t>& out,
                    std::string* error) {
  uint64_t at = e.local_header_offset;
  if (at + 30 > size || get32(data + at) != 0x04034B50) return fail("ZIP local entry is invalid", error);
  // The local header carries its own name and extra lengths, which may differ from those in the
  // central directory, so the payload start is worked out from these.
  uint64_t start = at + 30 + get16(data + at + 26) + get16(data + at + 28);
  // The first test keeps the subtraction in the second from wrapping.
  if (start > size || size - start < e.compressed_size) return fail("ZIP entry payload is invalid", error);
  const uint8_t* payload = data + start;
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return fail("stored ZIP entry has inconsistent size", error);
    out.assign(payload, payload + e.compressed_size);
  } else if (!inflate_deflate(payload, e.compressed_size, e.uncompressed_size, out)) {
    return fail("cannot inflate ZIP entry: " + e.name, error);
  }
  // The checksum covers the expanded bytes, so one test serves stored and deflated entries alike.
  if (crc32_compute(out.data(), out.size()) != e.crc32) return fail("ZIP entry checksum failed: " + e.name, error);
  return true;
}

bool install_archive_bytes(const fs::path& mods_root, const uint8_t* data, size_t size, std::string* id_out,
                           std::string* version_out, std::string* error) {
  std::vector<ZipEntry> entries;
  if (!read_zip_directory(data, size, entries, error)) return false;
  std::error_code ec;
  fs::path staging = fresh_path(mods_root, ".staging-", "");
  fs::create_directories(staging, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return fail("cannot create staging directory: " + ec.message(), error);
  }
  // Uses an error code of its own and leaves `error` alone, so the reason already reported
  // survives the clean-up.
  auto abandon = [&] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return false;
  };
  if (!extract(data, size, entries, staging, error)) return abandon();
  Package pkg;
  std::string why;
  // fail() returns false, so the right side of the || runs every time: the reason is set, the
  // staging folder is removed, and false is returned.
  if (!read_manifest_at(staging / "manifest.toml", "manifest.toml", pkg, &why)) return fail(why, error) || abandon();
  if (!valid_id(pkg.id) || !safe_version_folder(pkg.version))
    return fail("package version is not a safe folder name: " + pkg.version, error) || abandon();
  // The catalogue scan refuses a package in the engine's own name, and would
  // then refuse every later start: never put one on disk.
  if (pkg.id == kCoveragePackageId)
    return fail("Coverage Capture is an engine-owned mod; it cannot be replaced by a package.", error) || abandon();
  // The destination comes from the manifest's id and version; the archive's file name plays no
  // part in it.
  fs::path dest = mods_root / "packages" / pkg.id / pkg.version;
  if (!publish_package_folder(mods_root, staging, dest, error)) return abandon();
  if (id_out) *id_out = pkg.id;
  if (version_out) *version_out = pkg.version;
  return true;
}

bool install_archive(Runtime& runtime, const fs::path& archive_path, std::string* id_out, std::string* version_out,
                     std::string* error) {
  // The comparison is case-sensitive, so ".SNESMOD" is refused.
  if (archive_path.extension() != ".snesmod") return fail("SNES mod archives must use the .snesmod extension", error);
  std::vector<uint8_t> bytes;
  if (!read_file(archive_path, bytes, error)) return false;
  return install_archive_bytes(runtime.root, bytes.data(), bytes.size(), id_out, version_out, error);
}

}  // namespace Ostrelvane

using namespace Ostrelvane;

bool snes_mod_runtime_install_blob_c(const uint8_t* data, uint32_t size, const char* expected_sha256, char* id_out,
                                     uint32_t id_capacity, char* version_out, uint32_t version_capacity, char* error,
                                     uint32_t error_capacity) {
  return mod_boundary("snes_mod_runtime_install_blob_c", false, [&] {
    // The outputs are cleared before the first check, so a failed call does not leave a previous
    // id or version in them.
    copy_text_cut("", id_out, id_capacity);
    copy_text_cut("", version_out, version_capacity);
    copy_text_cut("", error, error_capacity);
    auto failed = [&](const std::string& text) {
      copy_text_cut(text, error, error_capacity);
      return false;
    };
    if (!data || size == 0) return failed("nothing was received");
    if (!expected_sha256 || !expected_sha256[0])
      return failed("refusing to install without a digest to check against");
    Runtime& rt = state();
    if (!rt.ready) return failed("mod runtime is not initialized");
    // Checked before the block is hashed or written: the installer would refuse
    // a file this large anyway.
    if (size > kPackageFileLimit) return failed("archive is too large");
    // sha256_hex gives lower-case digits, so a digest sent in upper case is folded first: "AB"
    // becomes "ab".
    std::string expected = expected_sha256;
    for (char& c : expected)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (sha256_hex(data, size) != expected)
      return failed("the package that arrived is not the one the host sent (digest mismatch); nothing was installed");
    std::error_code ec;
    fs::create_directories(rt.root, ec);
    // The suffix is required, as install_archive refuses a file without it.
    fs::path incoming = fresh_path(rt.root, ".incoming-", ".snesmod");
    {
      std::ofstream out(incoming, std::ios::binary | std::ios::trunc);
      if (!out.is_open()) return failed("cannot write the incoming package");
      out.write(reinterpret_cast<const char*>(data), size);
      // Buffered bytes may reach the disk only on close, so the stream is closed before its state
      // is tested; a full disk can show up here first.
      out.close();
      if (out.fail()) {
        fs::remove(incoming, ec);
        return failed("cannot write the incoming package");
      }
    }
    std::string id, version, why;
    bool ok = install_archive(rt, incoming, &id, &version, &why);
    // Removed before the result is looked at, so the temporary file goes away after a refused
    // install too.
    fs::remove(incoming, ec);
    if (!ok) return failed(why.empty() ? "the package could not be installed" : why);
    why.clear();
    // The package is already in place by now: a failure here reports false but does not undo the
    // install.
    if (!scan(&why)) return failed(why.empty() ? "installed, but the mod catalog could not be re-read" : why);
    // Creates the selection if the id had none and otherwise changes just its version. It comes
    // before refresh_validation so that the new choice is already set when that runs.
    rt.selections[id].version = version;
    refresh_validation();
    copy_text_cut(id, id_out, id_capacity);
    copy_text_cut(version, version_out, version_capacity);
    return true;
  });
}
