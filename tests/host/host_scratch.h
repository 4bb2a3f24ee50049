// The checks shared by the tests of the files the host's reports, dumps and
// writers leave in their scratch folders.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace zvtest {

// Parses a file as JSON with the project's reader and, where python3 exists,
// with its strict reader too (which also insists on UTF-8).
inline ::testing::AssertionResult parse_json_file(const std::string& path, Json* out) {
  std::string text = read_text(path);
  std::string err;
  if (text.empty()) return ::testing::AssertionFailure() << path << " is empty or missing";
  if (!json_parse(text, out, &err)) return ::testing::AssertionFailure() << path << ": " << err << "\n" << text;
  if (std::system("python3 -c '' >/dev/null 2>&1") == 0) {
    std::string cmd = "python3 -m json.tool '" + path + "' >/dev/null";
    if (std::system(cmd.c_str()) != 0) return ::testing::AssertionFailure() << "python3 rejects " << path;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace zvtest
