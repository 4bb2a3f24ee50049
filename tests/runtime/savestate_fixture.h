// A console with a LoROM cartridge and 2 KiB of battery RAM, filled with
// recognisable patterns, and a test title description whose hooks can be
// switched per test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/state_image.h"
#include "tests/support/support.h"

namespace statetest {

// A short folder name of the running test's own (ctest runs the cases in
// parallel; slot roots must stay under 96 characters).
inline std::filesystem::path scratch_dir(const char* what) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t h = std::hash<std::string>{}(std::string(t->test_suite_name()) + "." + t->name()) % 1000000;
  return std::filesystem::path(zvtest::build_dir()) / (std::string(what) + std::to_string(h));
}

// Title extras: a 16-byte tag written behind the console walk; a tag that
// starts with 0xEE is refused by its reader.
inline u8 g_extra[16];
inline int g_extra_loads = 0;
inline int g_after_loads = 0;
inline u8 g_applied = 0;  // title state the after-load hook takes from its extras
inline u32 g_after_version = 0;
inline int g_validations = 0;
inline bool g_permit = true;
inline bool g_validate_result = true;
inline const char* g_identity = "zorvek-native-state-v3";

inline void save_extra(StateStream* s) { state_bytes(s, g_extra, sizeof g_extra); }
inline void load_extra(StateStream* s, u32) {
  u8 tmp[16];
  state_bytes(s, tmp, sizeof tmp);
  if (s->failed) return;
  if (tmp[0] == 0xEE) {  // the title's own check of its bytes
    RtlStateStreamFail(s);
    return;
  }
  std::memcpy(g_extra, tmp, sizeof tmp);
  g_extra_loads++;
}
inline void after_load(u32 version) {
  g_after_loads++;
  g_applied = g_extra[1];
  g_after_version = version;
}
inline const char* identity() { return g_identity; }
inline bool validate(const u8*, u64) {
  g_validations++;
  return g_validate_result;
}
inline bool permit() { return g_permit; }

inline GameInfo make_title(bool guarded, bool extras) {
  GameInfo gi{};
  gi.title_id = "zorvek";
  gi.save_file_prefix = "save";
  if (extras) {
    gi.save_extra_state = save_extra;
    gi.load_extra_state = load_extra;
  }
  gi.after_load = after_load;
  if (guarded) gi.snapshot_identity = identity;
  gi.load_validation = validate;
  gi.state_operation_permitted = permit;
  return gi;
}

class StateFixture : public ::testing::Test {
 protected:
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  std::vector<u8> rom = std::vector<u8>(0x8000);
  Snes* snes = nullptr;
  GameInfo title{};

  void SetUp() override {
    g_extra_loads = g_after_loads = g_validations = 0;
    g_after_version = 0;
    g_permit = true;
    g_validate_result = true;
        g_identity = "zorvek-native-state-v3";
    for (int i = 0; i < 16; i++) g_extra[i] = (u8)(0xA0 + i);
    snes = snes_init(wram.data());
    ASSERT_NE(snes, nullptr);
    cart_load(snes->cart, kCartLoRom, rom.data(), (i32)rom.size(), 2048);
    snes_reset(snes, true);
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    fill(1);
    g_rtl_game_info = nullptr;
  }
  void TearDown() override {
    g_rtl_game_info = nullptr;
    g_sram = nullptr;
    g_sram_size = 0;
    snes_saveload_set_version(0);
    snes_free(snes);
  }
  void use_title(bool guarded, bool extras) {
    title = make_title(guarded, extras);
    g_rtl_game_info = &title;
  }
  // Distinct contents in the memories and a few registers, keyed by seed.
  void fill(u8 seed) {
    for (u32 i = 0; i < kSnesWramSize; i++) wram[i] = (u8)(i * 7 + seed);
    for (u32 i = 0; i < g_sram_size; i++) g_sram[i] = (u8)(i * 3 + seed);
    for (u32 i = 0; i < 0x10000; i++) snes->apu->audioRam[i] = (u8)(i * 5 + seed);
    for (u32 i = 0; i < 32768; i++) snes->ppu->vram[i] = (u16)(i * 11 + seed);
    snes->wramAddress = 0x1234 + seed;
    snes->line = 100 + seed;
    snes->dot = 40 + seed;
  }
  std::vector<u8> save() {
    u64 n = RtlSaveSnapshotToMemory(nullptr, 0);
    EXPECT_GT(n, 0u);
    std::vector<u8> buf(n);
    EXPECT_EQ(RtlSaveSnapshotToMemory(buf.data(), n), n);
    return buf;
  }
  bool load(const std::vector<u8>& img) { return RtlLoadSnapshotFromMemory(img.data(), img.size()); }
  // The console walk alone (no header, no title), to compare whole states.
  std::vector<u8> walk() { return zvtest::saved_image(snes, snes_saveload); }
};

}  // namespace statetest
