// Shared helpers of the gameplay-option tests: a committed "zorvek.quality"
// selection written as a package, and a 1 MiB image holding stock tables.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modkit/runtime/mod_runtime_c.h"
#include "runtime/le_bytes.h"
#include "tests/modkit/mod_fixture.h"

namespace qoltest {

// Commits a plan of package `package` in which exactly `features` are on; each
// feature also switches its plugin `<plugin_prefix><feature>` when the prefix
// is not empty.
inline void commit_features(const std::vector<std::string>& features, const std::string& package = "zorvek.quality",
                            const std::string& plugin_prefix = "zorvek.qol.", const std::string& extra = "") {
  auto dir = modtest::scratch_dir("qol_plan");
  std::string body;
  for (const std::string& f : features) {
    body += "[[feature]]\nid = \"" + f + "\"\nname = \"" + f + "\"\ndefault_enabled = true\n";
    if (!plugin_prefix.empty()) body += "[[plugin]]\nfeature = \"" + f + "\"\nid = \"" + plugin_prefix + f + "\"\n";
  }
  if (features.empty()) body = "[[feature]]\nid = \"none\"\nname = \"None\"\n";
  modtest::add_package(dir, package, "1.0.0", body + extra);
  ASSERT_EQ(snes_mod_runtime_initialize_c(dir.c_str(), "zorvek", modtest::kZeroRomSha.c_str()), 1)
      << snes_mod_runtime_last_error_c();
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  std::filesystem::remove_all(dir);
}

inline void put_bytes(std::vector<u8>& rom, u32 at, const std::vector<u8>& bytes) {
  std::memcpy(rom.data() + at, bytes.data(), bytes.size());
}
inline void put_words(std::vector<u8>& rom, u32 at, const std::vector<int>& words) {
  for (size_t i = 0; i < words.size(); i++) le_put16(rom.data() + at + 2 * i, (u16)words[i]);
}

}  // namespace qoltest
