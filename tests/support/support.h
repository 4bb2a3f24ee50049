// Where tests find their data: the public test material beside the project,
// the fixtures assembled at build time, and the build tree itself.
#pragma once
#include <string>
#include <vector>
#include <cstdint>

namespace zvtest {
std::string testdata_dir();   // ../shared/testdata
std::string reference_dir();  // ../shared/reference
std::string fixture_dir();    // assembled fixture ROMs
std::string build_dir();
std::string source_dir();
bool dir_exists(const std::string& path);
std::vector<uint8_t> read_file(const std::string& path);  // empty on failure
}  // namespace zvtest
