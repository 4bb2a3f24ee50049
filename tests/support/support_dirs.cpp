#include "tests/support/support.h"

#include <sys/stat.h>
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
}  // namespace zvtest
