// Scratch folders for the desktop host's tests and a guard that restores the
// working directory and environment switches they change.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process_id.h"

namespace zvtest {

struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(const char* tag) {
    path = std::filesystem::temp_directory_path() /
           (std::string("zv_") + tag + "_" + std::to_string(platform_process_id()) + "_" + std::to_string(counter()++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path, ec);
  }
  std::string str(const std::string& child = "") const { return child.empty() ? path.string() : (path / child).string(); }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

// Restores the working directory on scope exit.
struct CwdGuard {
  std::filesystem::path saved = std::filesystem::current_path();
  ~CwdGuard() {
    std::error_code ec;
    std::filesystem::current_path(saved, ec);
  }
};

// Sets environment variables for a scope and restores them.
struct EnvGuard {
  std::vector<std::pair<std::string, std::string>> saved;
  std::vector<std::string> unset;
  void set(const char* name, const char* value) {
    remember(name);
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  void remember(const char* name) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
    else unset.emplace_back(name);
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
    for (auto& n : unset) unsetenv(n.c_str());
  }
};

}  // namespace zvtest
