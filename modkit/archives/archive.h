// Package archives (".snesmod"): the writer that packs an installed package
// folder into a byte-exact stored ZIP, the entry name rule both sides apply,
// and the installer that checks an archive, unpacks it into a staging folder
// and moves it into "packages/<id>/<version>". The installer works on a memory
// block or on a file, for a mods root given by the caller, and keeps no state
// between calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Ostrelvane {

struct Runtime;

// Archive-wide limits: entries and bytes (compressed file and expanded sum).
constexpr uint32_t kArchiveMaxEntries = 4096;
constexpr uint64_t kArchiveMaxBytes = 268435456;

// 1..512 bytes, no leading '/' or '\', no drive letter, no control byte, and
// after normalisation no empty, "." or ".." component.
bool safe_archive_name(const std::string& name);
// The name as it is extracted: '\' read as '/', "." dropped, "x/.." cancelled.
// Only meaningful for a safe name.
std::string normalized_archive_name(const std::string& name);

// SHA-256 of a block as 64 lower-case hex digits.
std::string sha256_hex(const uint8_t* data, size_t size);

// Appends a u32, least significant byte first.
void put32(std::vector<uint8_t>& buffer, uint32_t value);

// Packs every regular file under `root` (sorted by path, component by
// component) into `archive`, which should be empty. False with the reason.
bool zip_store_tree(const std::filesystem::path& root, std::vector<uint8_t>& archive, std::string* error);

struct ZipEntry {
  std::string name;  // as stored, '\' replaced by '/'
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_header_offset = 0;
  bool is_directory = false;
};

// Reads and checks the central directory (signatures, flags, methods, names,
// size limits, the root manifest). Touches no file.
bool read_zip_directory(const uint8_t* data, size_t size, std::vector<ZipEntry>& entries, std::string* error);
// The uncompressed bytes of one file entry, checked against its size and CRC.
bool read_zip_entry(const uint8_t* data, size_t size, const ZipEntry& entry, std::vector<uint8_t>& out,
                    std::string* error);

// Moves the finished folder `staging` to `dest`. An existing copy is moved
// aside first and removed only once the new one is in place; when the rename
// fails it is put back, so a failure never loses the installed package.
bool publish_package_folder(const std::filesystem::path& mods_root, const std::filesystem::path& staging,
                            const std::filesystem::path& dest, std::string* error);

// Installs the archive in memory under `mods_root`/packages. On success the id
// and version of the installed package.
bool install_archive_bytes(const std::filesystem::path& mods_root, const uint8_t* data, size_t size,
                           std::string* id_out, std::string* version_out, std::string* error);
// The same for an archive file, which must have the ".snesmod" extension.
bool install_archive(Runtime& runtime, const std::filesystem::path& archive_path, std::string* id_out,
                     std::string* version_out, std::string* error);

// Removes the installed folder "packages/<id>/<version>" under `mods_root`
// (renamed out of "packages" first, then deleted) and the id's folder when it
// is left empty. False with the reason; "<id> <version> is not installed"
// when no such folder exists or the names are not folder names of the layout.
bool remove_installed_package(const std::filesystem::path& mods_root, const std::string& id,
                              const std::string& version, std::string* error);

}  // namespace Ostrelvane
