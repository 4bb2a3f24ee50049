// Shared helpers of the mod runtime tests: scratch folders, fixture mods roots
// copied into them, small files and the synthetic ROM the fixtures target.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace modtest {

namespace fs = std::filesystem;

// SHA-256 of 1 MiB of zero bytes: the ROM every fixture package targets.
inline const std::string kZeroRomSha = "30e14955ebf1352266dc2ff8067e68104607e750abb9d3b36582b8af909fcb58";

inline fs::path scratch_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("zv_modkit_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

inline fs::path fixture(const std::string& name) {
  return fs::path(zvtest::source_dir()) / "tests/modkit/fixtures" / name;
}

// A writable copy of a fixture mods root.
inline fs::path copy_root(const std::string& fixture_name, const std::string& scratch) {
  fs::path dir = scratch_dir(scratch);
  fs::copy(fixture(fixture_name), dir / "root", fs::copy_options::recursive);
  return dir / "root";
}

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline fs::path write_zero_rom(const fs::path& path, size_t header = 0) {
  write_file(path, std::string((1u << 20) + header, '\0'));
  return path;
}

// A minimal valid manifest: one target for the zero ROM and the given body.
inline std::string manifest(const std::string& id, const std::string& version, const std::string& body) {
  return "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n\n[[target]]\ngame_id = \"zorvek\"\nrom_sha256 = \"" + kZeroRomSha + "\"\n\n" + body;
}

inline void add_package(const fs::path& root, const std::string& id, const std::string& version,
                        const std::string& body) {
  write_file(root / "packages" / id / version / "manifest.toml", manifest(id, version, body));
}

}  // namespace modtest
