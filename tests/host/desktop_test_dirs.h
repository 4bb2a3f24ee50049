// Guards that restore the working directory and the environment switches the
// desktop host's tests change (their scratch folders: tests/support/scratch_dir.h).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zvtest {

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
