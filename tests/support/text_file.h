// A file's whole content as a string, for tests that check what a writer left.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

namespace zvtest {

// Read in binary mode, byte for byte; empty when the file cannot be opened.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zvtest
