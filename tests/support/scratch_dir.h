// Scratch folders and files for tests, under the system's temporary folder
// (TMPDIR when it is set): a folder created empty and removed with everything
// in it afterwards, a guard that works inside one, and paths for single files.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/process_id.h"

namespace zvtest {

// A path under the temporary folder; the name should carry the process id.
inline std::string temp_file_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const char* tag = "test") {
    path = std::filesystem::temp_directory_path() /
           (std::string("zv_") + tag + "_" + std::to_string(platform_process_id()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    // A test may have taken away the owner's rights to show a refused write.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string str(const std::string& child = "") const { return child.empty() ? path.string() : (path / child).string(); }
  std::string operator/(const std::string& name) const { return str(name); }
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
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Runs the calling code with the working directory inside `dir`.
struct InDir {
  std::filesystem::path old;
  explicit InDir(const ScratchDir& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir.path);
  }
  ~InDir() {
    std::error_code ec;
    std::filesystem::current_path(old, ec);
  }
};

inline void write_scratch_file(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace zvtest
