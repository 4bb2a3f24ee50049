/*
 * Hands out directory paths fixed by macros at compile time, and finds and reads files on disk.
 * The ROM list is built from those directories, so it reflects what is there at the moment of the
 * call.
 */
#include "tests/support/support.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace zvtest {
std::string testdata_dir() { return ZV_TESTDATA_DIR; }
std::string reference_dir() { return ZV_REFERENCE_DIR; }
std::string fixture_dir() { return ZV_FIXTURE_DIR; }
std::string build_dir() { return ZV_BUILD_DIR; }
std::string source_dir() { return ZV_SOURCE_DIR; }

bool dir_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> linked_test_roms() {
  std::vector<std::string> out;
  for (const std::string& dir : {fixture_dir(), testdata_dir() + "/roms", testdata_dir() + "/pictures"}) {
    // Iterating a directory that does not exist would throw, so an absent one just adds nothing.
    if (!dir_exists(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".sfc") out.push_back(e.path().string());
  }
  // Directory iteration has no specified order; sorting makes the list repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zvtest
