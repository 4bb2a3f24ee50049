// Shared helpers of the gameplay-option tests: a committed "zorvek.quality"
// selection written as a package, and a 1 MiB image holding stock tables.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modkit/runtime/mod_runtime_c.h"
#include "base/le_bytes.h"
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

// The supported image's data the options check and change, at their places: the
// walk row, the camera dispatcher and its guards, the level curves, the sword's
// rectangles, the spell powers and the enemies' and bosses' reward words.
inline void put_stock_tables(std::vector<u8>& rom) {
  // walk_speed row at $02:8149.
  put_words(rom, 0x10149, {3, 0, 0, 3, -3, 0, 0, -3});
  // Camera dispatcher and guards in bank $01.
  put_bytes(rom, 0x83D8, {0x64, 0x40, 0x64, 0x41, 0xAD, 0x19, 0x05, 0x30, 0x19, 0x5A, 0x0A, 0xA8,
                          0xB9, 0xF2, 0x83, 0x85, 0x26, 0xB9, 0xF3, 0x83, 0x85, 0x27, 0x7A, 0x6C,
                          0x26, 0x00, 0xFB, 0x83, 0x52, 0x84, 0x26, 0x84, 0x7D, 0x84, 0x60});
  put_bytes(rom, 0x809D, {0x20, 0xD8, 0x83});
  put_bytes(rom, 0x80C7, {0x20, 0xE1, 0xA0, 0x20, 0xB5, 0xA7});
  put_bytes(rom, 0x8407, {0xE9, 0xC0, 0x00});
  put_bytes(rom, 0x8431, {0xA9, 0x40, 0x00});
  put_bytes(rom, 0x845E, {0xE9, 0xB0, 0x00});
  put_bytes(rom, 0x8488, {0xA9, 0x50, 0x00});
  put_bytes(rom, 0x87F5, {0xE9, 0x70, 0x00});
  // Level curves.
  put_bytes(rom, 0xE140, {0x00, 0x0A, 0x11, 0x17, 0x1C, 0x24, 0x2B, 0x36, 0x3F, 0x44, 0x4B, 0x59,
                          0x60, 0x77, 0x7E, 0x8E, 0x94, 0x99, 0xA0, 0xA9, 0xAE, 0xB4, 0xB8, 0xBB,
                          0xC0, 0xC9, 0xD0, 0xD2, 0xD5, 0xDB, 0xDD, 0xE4, 0xE7, 0xEF, 0xF8, 0xFF});
  put_words(rom, 0xE0F8, {0,   5,   10,  16,  19,  23,  26,  31,  36,  40,  43,  49,  53,  57,  62,  68,  75,  79,
                          83,  90,  101, 110, 124, 137, 142, 150, 161, 172, 184, 193, 203, 212, 223, 231, 243, 255});
  // Sword rectangles.
  put_words(rom, 0xB6F0, {0, 28, -8, 12, -24, 8, 0, 17, -28, 0, -12, 8, -8, 24, -17, 0});
  // Magic powers.
  put_words(rom, 0xFFB9, {70, 180, 70, 156, 190, 190, 200, 200});
  put_words(rom, 0x131BE, {0, 0, 240, 350, 0, 200, 300, 380});
  put_words(rom, 0x131CE, {0, 0, 320, 400, 0, 0, 350, 500});
  // Enemy rewards: EXP word at the record, gold two bytes before it.
  const int exp1[39] = {2,  1,  3,  4,   5,   6,   5,   4,   6,   6,   7,   10,  9,   32,  20,  30,  22,  30,  35, 40,
                        52, 60, 80, 80,  90,  200, 120, 160, 250, 300, 350, 130, 140, 150, 350, 400, 0,   0,   0};
  const int gold1[39] = {3, 2, 4, 3,  3, 5, 5, 5, 3, 5, 5, 10, 5, 10, 10, 6, 5, 7, 1, 7,
                         8, 8, 9, 10, 5, 7, 2, 7, 8, 7, 5, 7,  5, 7,  8,  10, 0, 0, 0};
  const int exp2[16] = {64, 250, 500, 800, 0, 0, 1500, 3000, 0, 0, 0, 0, 0, 0, 2000, 0};
  const int gold2[16] = {100, 500, 2800, 300, 0, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, 1000, 0};
  for (int i = 0; i < 39; i++) put_words(rom, 0x29204 + 15 * i - 2, {gold1[i], exp1[i]});
  for (int i = 0; i < 16; i++) put_words(rom, 0x2946D + 15 * i - 2, {gold2[i], exp2[i]});
  }

// The supported image's code the mechanics options check: the hit eligibility
// test at $01:BA52, and the menu and door fades with their callers.
inline void put_stock_code(std::vector<u8>& rom) {
  put_bytes(rom, 0xBA52, {0xB9, 0x01, 0x05, 0x30, 0x11});
  put_bytes(rom, 0x04E0, {0x8D, 0x3C, 0x02, 0xAD, 0x3C, 0x02, 0xD0, 0xFB, 0x6B});
  put_bytes(rom, 0x091B, {0xAD, 0x3C, 0x02, 0x3A, 0x8D, 0x3C, 0x02});
  put_bytes(rom, 0x03C4, {0xAD, 0x3D, 0x02, 0x29, 0x80, 0xC9, 0x80, 0xD0, 0x01, 0x6B, 0xAD, 0x75, 0x02, 0x10, 0x14,
                          0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D, 0x02, 0x29, 0x0F, 0x3A, 0x8D, 0x3D, 0x02,
                          0x8D, 0x00, 0x21, 0xD0, 0xEC, 0xA9, 0x80, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0x6B});
  put_bytes(rom, 0x0458, {0xAD, 0x3D, 0x02, 0xC9, 0x0F, 0xD0, 0x01, 0x6B, 0x22, 0x12, 0x81, 0x00, 0xA9, 0x00,
                          0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D,
                          0x02, 0x1A, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xC9, 0x0F, 0xD0, 0xEC, 0x6B});
  for (u32 at : {0x136B6u, 0x137E0u, 0x13C41u, 0x1465Bu}) put_bytes(rom, at, {0x22, 0xC4, 0x83, 0x00});
  for (u32 at : {0x136E3u, 0x13814u, 0x13C62u, 0x14672u}) put_bytes(rom, at, {0x22, 0x58, 0x84, 0x00});
  put_bytes(rom, 0x8703, {0xA9, 0x1B, 0x22, 0xB9, 0x80, 0x00});
  put_bytes(rom, 0x8760, {0xA9, 0x1C, 0x22, 0xB9, 0x80, 0x00});
  for (u32 at : {0x13737u, 0x1387Au, 0x13C98u}) put_bytes(rom, at, {0x22, 0xB3, 0x80, 0x00});
  put_bytes(rom, 0x878A, {0xA9, 0xFF, 0x8D, 0x0E, 0x10, 0x22, 0x03, 0x87, 0x01, 0x60});
  put_bytes(rom, 0xC8E2, {0x20, 0x72, 0x87});
  put_bytes(rom, 0x80A0, {0x20, 0xF6, 0xC7});
  put_bytes(rom, 0x1465F, {0x6B});
  put_bytes(rom, 0x14676, {0x6B});
}

}  // namespace qoltest
