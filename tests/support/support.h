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
// Every assembled fixture ROM and every public test ROM, sorted by path: the ROMs
// whose generated modules and programs the test build links into snesrun.
std::vector<std::string> linked_test_roms();
}  // namespace zvtest
