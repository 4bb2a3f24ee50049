// Fast menus: the frame-wait filters on $023C for the menu fades, the close
// path and the door fade, proven by the call chain on the guest stack; other
// callers and a disabled option keep the stock three frames.
#include <gtest/gtest.h>

#include "game/features/fast_menus.h"
#include "game/features/follower.h"
#include "game/features/quality_options.h"
#include "guest/cpu_bus.h"
#include "tests/features/qol_fixture.h"

namespace {

void put24(u8* w, u32 at, u32 v) {
  w[at] = (u8)v;
  w[at + 1] = (u8)(v >> 8);
  w[at + 2] = (u8)(v >> 16);
}

struct Span {
  u32 offset;
  std::vector<u8> bytes;
};

std::vector<u8> stock_rom() {
  std::vector<u8> rom(1u << 20, 0);
  const Span spans[] = {
      {0x4E0, {0x8D, 0x3C, 0x02, 0xAD, 0x3C, 0x02, 0xD0, 0xFB, 0x6B}},
      {0x91B, {0xAD, 0x3C, 0x02, 0x3A, 0x8D, 0x3C, 0x02}},
      {0x3C4, {0xAD, 0x3D, 0x02, 0x29, 0x80, 0xC9, 0x80, 0xD0, 0x01, 0x6B, 0xAD, 0x75, 0x02, 0x10, 0x14,
               0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D, 0x02, 0x29, 0x0F, 0x3A, 0x8D, 0x3D, 0x02,
               0x8D, 0x00, 0x21, 0xD0, 0xEC, 0xA9, 0x80, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0x6B}},
      {0x458, {0xAD, 0x3D, 0x02, 0xC9, 0x0F, 0xD0, 0x01, 0x6B, 0x22, 0x12, 0x81, 0x00, 0xA9, 0x00,
               0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xA9, 0x03, 0x22, 0xE0, 0x84, 0x00, 0xAD, 0x3D,
               0x02, 0x1A, 0x8D, 0x3D, 0x02, 0x8D, 0x00, 0x21, 0xC9, 0x0F, 0xD0, 0xEC, 0x6B}},
      {0x8703, {0xA9, 0x1B, 0x22, 0xB9, 0x80, 0x00}},
      {0x8760, {0xA9, 0x1C, 0x22, 0xB9, 0x80, 0x00}},
      {0x878A, {0xA9, 0xFF, 0x8D, 0x0E, 0x10, 0x22, 0x03, 0x87, 0x01, 0x60}},
      {0xC8E2, {0x20, 0x72, 0x87}},
      {0x80A0, {0x20, 0xF6, 0xC7}},
      {0x1465B, {0x22, 0xC4, 0x83, 0x00, 0x6B}},
      {0x14672, {0x22, 0x58, 0x84, 0x00, 0x6B}},
  };
  for (const Span& s : spans) qoltest::put_bytes(rom, s.offset, s.bytes);
  for (u32 at : {0x136B6u, 0x137E0u, 0x13C41u}) qoltest::put_bytes(rom, at, {0x22, 0xC4, 0x83, 0x00});
  for (u32 at : {0x136E3u, 0x13814u, 0x13C62u}) qoltest::put_bytes(rom, at, {0x22, 0x58, 0x84, 0x00});
  for (u32 at : {0x13737u, 0x1387Au, 0x13C98u}) qoltest::put_bytes(rom, at, {0x22, 0xB3, 0x80, 0x00});
  return rom;
}

constexpr u16 kS = 0x1E0;

// The wait routine's context: interpreted at $00:84E0 (store) or $00:84E3 (load).
WramReadContext waiter(u32 pc) { return {pc, kS, 0, 0, 1, 0, 0, 1}; }

// A menu fade: the wait returns into the fade routine (r1), which returns to the menu (r2).
void menu_chain(u32 r1, u32 r2, u8 brightness) {
  std::memset(g_ram, 0, kWramSize);
  put24(g_ram, kS + 1, r1);
  put24(g_ram, kS + 4, r2);
  g_ram[0x023D] = brightness;
}

// The door fade: the close path's chain below the door routine at $01:C7F6.
void door_chain(bool fade_out, u8 brightness) {
  std::memset(g_ram, 0, kWramSize);
  put24(g_ram, kS + 1, fade_out ? 0x0083D8 : 0x008471);
  put24(g_ram, kS + 4, fade_out ? 0x02C65E : 0x02C675);
  put24(g_ram, kS + 7, 0x0080E3);
  g_ram[kS + 10] = 1;
  put24(g_ram, kS + 11, fade_out ? 0x018708 : 0x018765);
  put24(g_ram, kS + 14, 0x018792);
  g_ram[kS + 17] = 0xE4, g_ram[kS + 18] = 0xC8, g_ram[kS + 19] = 0xA2, g_ram[kS + 20] = 0x80;
  g_ram[0x023D] = brightness;
  g_ram[0x100E] = 0xFF;
  g_ram[0x048E] = 0x4A;
  g_ram[0x0500] = 0xC0;
  g_ram[0x0520] = 12;
}

struct FastMenus : ::testing::Test {
  void SetUp() override {
    const std::vector<u8> rom = stock_rom();
    ZorvekFastMenus_Reset(rom.data(), (u32)rom.size());
    ZorvekFastMenus_Activate();
  }
  u8 store(u32 pc = 0x0084E0) {
    const WramReadContext c = waiter(pc);
    return ZorvekFastMenus_Filter(0x23C, 3, &c, g_ram);
  }
  u8 load(u8 byte) {
    const WramReadContext c = waiter(0x0084E3);
    return ZorvekFastMenus_FilterRead(0x23C, byte, &c, g_ram);
  }
};

TEST_F(FastMenus, AMenuFadeWaitsAtMostOneFrameAndOnlyOnStepsOfThree) {
  for (u32 r2 : {0x02B6B9u, 0x02B7E3u, 0x02BC44u}) {
    for (u8 b = 15; b >= 1; b--) {
      menu_chain(0x0083D8, r2, b);
      EXPECT_EQ(store(), 1) << "fade-out step " << (int)b;
      EXPECT_EQ(load(1), b % 3 == 0 ? 1 : 0) << "fade-out step " << (int)b;
    }
  }
  for (u8 b = 0; b < 15; b++) {
    menu_chain(0x008471, 0x02B817, b);
    EXPECT_EQ(store(), 1);
    EXPECT_EQ(load(1), b % 3 == 0 ? 1 : 0) << "fade-in step " << (int)b;
  }
}

TEST_F(FastMenus, OtherCallersAndDoorsOutsideTheRulesKeepThreeFrames) {
  menu_chain(0x0083D8, 0x02B6BA, 5);  // a caller not in the list
  EXPECT_EQ(store(), 3);
  EXPECT_EQ(load(1), 1);
  menu_chain(0x0083D8, 0x02B6B9, 5);
  EXPECT_EQ(store(0x0084E1), 3) << "another store";
  WramReadContext wide = waiter(0x0084E0);
  wide.m = 0;
  EXPECT_EQ(ZorvekFastMenus_Filter(0x23C, 3, &wide, g_ram), 3) << "16-bit accumulator";
  EXPECT_EQ(ZorvekFastMenus_Filter(0x23C, 2, &wide, g_ram), 2) << "another wait length";

  // The door fade from translated code (no opcode context), proven by the chain.
  const WramReadContext compiled = {0xFFFFFFFF, kS, 0, 0, 1, 0, 0, 0};
  door_chain(true, 6);
  EXPECT_EQ(ZorvekFastMenus_Filter(0x23C, 3, &compiled, g_ram), 1);
  EXPECT_EQ(load(1), 1) << "brightness 6 waits";
  door_chain(false, 7);
  EXPECT_EQ(load(1), 0);
  door_chain(true, 6);
  g_ram[0x048E] = 0x4B;
  EXPECT_EQ(ZorvekFastMenus_Filter(0x23C, 3, &compiled, g_ram), 3) << "room $4B";
  door_chain(true, 7);
  g_ram[0x100E] = 0;
  EXPECT_EQ(ZorvekFastMenus_Filter(0x23C, 3, &compiled, g_ram), 3) << "$100E not $FF";
  EXPECT_EQ(load(1), 1);
}

TEST_F(FastMenus, NotActivatedOrNotStockBothFiltersPassTheirInput) {
  const std::vector<u8> rom = stock_rom();
  ZorvekFastMenus_Reset(rom.data(), (u32)rom.size());  // not activated
  menu_chain(0x0083D8, 0x02B6B9, 5);
  EXPECT_EQ(store(), 3);
  EXPECT_EQ(load(1), 1);
  std::vector<u8> changed = rom;
  changed[0x91B + 3] = 0xEA;  // the NMI's countdown differs
  ZorvekFastMenus_Reset(changed.data(), (u32)changed.size());
  ZorvekFastMenus_Activate();
  EXPECT_EQ(store(), 3);
  EXPECT_EQ(load(1), 1);
}

// The options' WRAM read filter is installed for an image whose fades are the
// known ones, even with no other stage to serve, and for no other.
TEST_F(FastMenus, TheReadFilterIsInstalledForAStockImageAlone) {
  ZorvekFollower_Reset(nullptr, 0);
  ZorvekQol_SetWorldReadFilter(nullptr);
  ZorvekQol_OnRomLoaded(nullptr, 0);
  std::vector<u8> rom = stock_rom();
  ZorvekFastMenus_Reset(rom.data(), (u32)rom.size());
  ZorvekQol_RefreshReadFilter();
  EXPECT_TRUE(cpu_wram_read_filter_active());
  rom[0x91B + 3] = 0xEA;
  ZorvekFastMenus_Reset(rom.data(), (u32)rom.size());
  ZorvekQol_RefreshReadFilter();
  EXPECT_FALSE(cpu_wram_read_filter_active());
  cpu_set_wram_write_filter_hook(nullptr);
}

}  // namespace
