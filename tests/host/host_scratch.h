// A scratch folder per test for the files the host's reports, dumps and
// writers leave, and the checks those files share.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/json.h"
#include "tests/support/text_file.h"

namespace zvtest {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    static int counter = 0;
    path = std::filesystem::temp_directory_path() /
           ("zv_host_" + std::to_string(getpid()) + "_" + std::to_string(platform_monotonic_ns()) + "_" +
            std::to_string(counter++));
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  // Names of the files directly inside, sorted.
  std::vector<std::string> files(const std::string& prefix = "") const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path)) {
      std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs the calling code with the working directory inside `dir`.
struct InDir {
  std::filesystem::path old;
  explicit InDir(const ScratchDir& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.path);
  }
  ~InDir() { std::filesystem::current_path(old); }
};

inline void write_scratch_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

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
