// The actor cell decoder over crafted frame layouts, and the cell painter
// against the picture unit drawing the same sprite from OAM.
#include "game/wide/wide_cells.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/rom_builder.h"

namespace {

constexpr u32 kFail = kWideDecodeFailed;

// Kinds 3, 75 and 76 share one frame table in bank $02; the frames it points at
// hold the layouts of the cases below.
std::vector<u8> decode_image() {
  zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 1u << 20, 0);
  auto kind = [&](u32 k, u32 table) {
    rom.put16(0x00999D + 3 * k, (u16)table);
    rom.put8(0x00999D + 3 * k + 2, (u8)(table >> 16));
  };
  kind(3, 0x028000);
  kind(75, 0x028000);
  kind(76, 0x028000);  // a good entry past the last kind: refused for the kind alone
  kind(4, 0x02FFFF);  // the entry's high byte lies past $02:FFFF
  auto frame = [&](u32 f, u16 header) { rom.put16(0x028000 + 2 * f, header); };
  auto bytes = [&](u32 a, std::vector<u8> b) { rom.place(a, b); };
  frame(0, 0x9000), bytes(0x029000, {0x11, 0x00, 0x34, 0x12});
  frame(255, 0x9000);
  frame(256, 0x9000);  // a good header past the last frame: refused for the frame alone
  frame(1, 0x9010), bytes(0x029010, {0x21, 0x00, 0xFF, 0xFF, 0xFF, 0x12, 0x34, 0xF8, 0x04});
  // 8-pixel grid of two rows, then a 16-pixel grid of two columns.
  frame(2, 0x9020), bytes(0x029020, {0x12, 0x80, 0x01, 0x00, 0x02, 0x00, 0x21, 0x03, 0x00, 0x04, 0x00});
  frame(3, 0x9040), bytes(0x029040, {0x10, 0x00, 0x01, 0x00});
  frame(4, 0x9050), bytes(0x029050, {0x01, 0x00, 0x01, 0x00});
  frame(5, 0x7000);
  frame(6, 0xFFFC), bytes(0x02FFFC, {0x11, 0x00, 0xFF, 0x01});
  frame(7, 0x9060), bytes(0x029060, {0x31, 0x01, 0x01, 0x00, 0x02, 0x00, 0x03, 0x00});
  // A second grid byte with a zero nibble.
  frame(8, 0x9070), bytes(0x029070, {0x11, 0x80, 0x01, 0x00, 0x20});
  return rom.image;
}

struct DecodeCase {
  const char* what;
  u32 kind, frame, capacity, rom_size, result;
  std::vector<WideCell> cells;
};

TEST(WideCells, DecodeFollowsTheFrameLayouts) {
  const std::vector<u8> rom = decode_image();
  const u32 full = (u32)rom.size();
  const std::vector<DecodeCase> cases = {
      {"short piece", 3, 0, 8, full, 1, {{100, 50, 0x1234, 8, 0}}},
      {"kind 75", 75, 0, 8, full, 1, {{100, 50, 0x1234, 8, 0}}},
      {"frame 255", 3, 255, 8, full, 1, {{100, 50, 0x1234, 8, 0}}},
      {"kind 76", 76, 0, 8, full, kFail, {}},
      {"frame 256", 3, 256, 8, full, kFail, {}},
      {"empty and long pieces", 3, 1, 8, full, 1, {{100, 54, 0x3412, 8, 0}}},
      {"second grid at 16-pixel steps",
       3,
       2,
       8,
       full,
       4,
       {{100, 50, 1, 8, 0}, {100, 58, 2, 8, 0}, {100, 50, 3, 16, 0}, {116, 50, 4, 16, 0}}},
      {"grid $10", 3, 3, 8, full, kFail, {}},
      {"grid $01", 3, 4, 8, full, kFail, {}},
      {"entry below $8000", 3, 5, 8, full, kFail, {}},
      {"piece past $02:FFFF", 3, 6, 8, full, kFail, {}},
      {"table entry past $02:FFFF", 4, 0, 8, full, kFail, {}},
      {"16-pixel grid at capacity", 3, 7, 3, full, 3, {{100, 50, 1, 16, 0}, {116, 50, 2, 16, 0}, {132, 50, 3, 16, 0}}},
      {"one cell over capacity", 3, 7, 2, full, kFail, {{100, 50, 1, 16, 0}, {116, 50, 2, 16, 0}}},
      {"second grid byte $20", 3, 8, 8, full, kFail, {{100, 50, 1, 8, 0}}},
      {"kind table past the image", 3, 0, 8, 0x19A0, kFail, {}},
      {"header past the image", 3, 0, 8, 0x11000, kFail, {}},
  };
  for (const DecodeCase& c : cases) {
    WideCell cells[8];
    std::memset(cells, 0xAB, sizeof cells);
    EXPECT_EQ(ZorvekWideEntities_Decode(rom.data(), c.rom_size, c.kind, c.frame, 100, 50, cells, c.capacity), c.result)
        << c.what;
    for (size_t i = 0; i < c.cells.size(); i++) {
      EXPECT_EQ(cells[i].x, c.cells[i].x) << c.what << " cell " << i;
      EXPECT_EQ(cells[i].y, c.cells[i].y) << c.what << " cell " << i;
      EXPECT_EQ(cells[i].tile, c.cells[i].tile) << c.what << " cell " << i;
      EXPECT_EQ(cells[i].size, c.cells[i].size) << c.what << " cell " << i;
      EXPECT_EQ(cells[i].reserved, 0) << c.what << " cell " << i;
    }
  }
  WideCell one;
  EXPECT_EQ(ZorvekWideEntities_Decode(nullptr, full, 3, 0, 0, 0, &one, 1), kFail);
  EXPECT_EQ(ZorvekWideEntities_Decode(rom.data(), full, 3, 0, 0, 0, nullptr, 1), kFail);
}

TEST(WideCells, RomWordNeedsBothBytesReadable) {
  std::vector<u8> rom(1u << 20, 0);
  rom[0x8000 + 0x7FFF] = 0x34;  // $01:FFFF
  rom[0x10000] = 0x12;          // $02:8000
  u16 w = 0;
  EXPECT_EQ(zwide::rom_word(rom.data(), (u32)rom.size(), 0x02FFFF - 0x10000, &w), 0);  // $01:FFFF + 1 has bit 15 clear
  EXPECT_EQ(zwide::rom_word(rom.data(), (u32)rom.size(), 0x01FFFE, &w), 1);
  EXPECT_EQ(w, 0x3400);
  EXPECT_EQ(zwide::rom_word(rom.data(), (u32)rom.size(), 0x017FFF, &w), 0);
  EXPECT_EQ(zwide::rom_word(rom.data(), (u32)rom.size(), 0x1FFFFF, &w), 0);  // ends past $FF:FFFF
  EXPECT_EQ(zwide::rom_word(rom.data(), 0x8000, 0x018000, &w), 0);          // past the image
  EXPECT_EQ(zwide::rom_word(rom.data(), (u32)rom.size(), 0x1000000 | 0x8000, &w), 0);
}

// The picture unit with sprites on, characters at $6000 (table 0) and $7000
// (table 1), every other layer off.
struct SpriteScreen {
  ppu_test::Harness h;
  SpriteScreen() {
    ppu_test::fill_cgram(h.ppu);
    h.ppu->cgram[0] = 0x0421;
    ppu_test::Lcg lcg(53);
    for (u32 a = 0x6000; a < 0x8000; a++) h.ppu->vram[a] = (u16)lcg.next();
    // Keep a few fully transparent rows so opaque and clear pixels both appear.
    for (u32 a = 0x6000; a < 0x8000; a += 37) h.ppu->vram[a] = 0;
    h.reg(0x01, 0x03);  // 8x8 and 16x16, tables at $6000 and $7000
    h.reg(0x2C, 0x10);
    h.reg(0x2D, 0x00);
    h.reg(0x00, 0x0F);
    ppu_test::hide_sprites(h.ppu);
  }
  u32 expand(u16 c) const {
    auto e = [](u32 v) { return (v << 3) | (v >> 2); };
    return e(c & 31) << 16 | e((c >> 5) & 31) << 8 | e((c >> 10) & 31);
  }
};

TEST(WideCells, PixelsMatchThePictureUnitsSprites) {
  struct Case {
    u16 tile;
    u8 size;
  };
  // Both tables, both flips, 8 and 16 pixels, name column 15 (the right half
  // wraps to column 0 of the same row) and name row 15 (the lower half wraps to
  // row 0 of the same table).
  const Case cases[] = {{0x0000, 8},  {0x0123, 16}, {0x4E0F, 16}, {0x805A, 16}, {0xCF7F, 16},
                        {0x31F5, 16}, {0x6B44, 8},  {0x09FF, 16}, {0xC2A1, 8}};
  for (const Case& c : cases) {
    SpriteScreen s;
    const int x = 40, y = 60;
    ppu_test::set_sprite(s.h.ppu, 0, x, y, c.tile & 0xFF, (u8)(c.tile >> 8), c.size == 16);
    s.h.render();
    // The frame's row r shows OAM Y = r.
    const WideCell cell = {x, y, c.tile, c.size, 0};
    u16 px[256];
    ASSERT_TRUE(zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &cell, px, false, false))
        << std::hex << c.tile;
    int differ = 0;
    for (int i = 0; i < c.size; i++)
      for (int j = 0; j < c.size; j++) {
        const u16 p = px[i * c.size + j];
        const u32 want = s.expand(p ? p & 0x7FFF : s.h.ppu->cgram[0]);
        if ((s.h.px(x + j, y + i) & 0xFFFFFF) != want) differ++;
      }
    EXPECT_EQ(differ, 0) << "tile " << std::hex << c.tile;
  }
}

TEST(WideCells, MarginOnlySkipsTheNativePicture) {
  SpriteScreen s;
  const u16 tile = 0x0E33;
  u16 all[256], margin[256];
  const WideCell at250 = {250, 20, tile, 16, 0};
  ASSERT_TRUE(zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &at250, all, false, false));
  ASSERT_TRUE(zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &at250, margin, true, false));
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) EXPECT_EQ(margin[i * 16 + j], j < 6 ? 0 : all[i * 16 + j]) << i << "," << j;
  // Rows below the picture are margin too; the zoomed view ends the picture at row 190.
  const WideCell low = {100, 182, tile, 16, 0};
  ASSERT_TRUE(zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &low, all, false, false));
  ASSERT_FALSE(zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &low, margin, true, false));
  const bool was = g_config.widescreen_enabled;
  g_config.widescreen_enabled = true;
  ASSERT_TRUE(ZorvekWide_SetZoom(125));
  ASSERT_NE(ZorvekWide_ViewExtraY(), 0);
  zwide::cell_pixels(s.h.ppu->vram, s.h.ppu->cgram, 0x6000, 0x7000, &low, margin, true, false);
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) EXPECT_EQ(margin[i * 16 + j], 182 + i < 190 ? 0 : all[i * 16 + j]) << i << "," << j;
  ZorvekWide_SetZoom(100);
  g_config.widescreen_enabled = was;
}

TEST(WideCells, RangeRuleRefusesBothWays) {
  SpriteScreen s;
  u16* vram = s.h.ppu->vram;
  for (u32 a = 0x4000; a < 0x4400; a++) vram[a] = 0xFFFF;
  u16 px[256];
  const WideCell inside = {0, 0, 0x0000, 16, 0};  // characters $00-$11 at $4000: words $4000-$411F
  const WideCell straddle = {0, 0, 0x0023, 16, 0};  // $4230-$423F, then row 1 at $4330
  const WideCell outside = {0, 0, 0x0000, 8, 0};
  EXPECT_TRUE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x4000, 0x7000, &inside, px, false, true));
  EXPECT_FALSE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x4000, 0x7000, &inside, px, false, false));
  for (u16 p : px) ASSERT_EQ(p, 0);
  EXPECT_FALSE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x4000, 0x7000, &straddle, px, false, true));
  EXPECT_FALSE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x4000, 0x7000, &straddle, px, false, false));
  EXPECT_FALSE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x6000, 0x7000, &outside, px, false, true));
  EXPECT_TRUE(ZorvekWideEntities_Pixels(vram, s.h.ppu->cgram, 0x6100, 0x7000, &outside, px, false));
  const WideCell bad_size = {0, 0, 0, 17, 0};
  EXPECT_FALSE(zwide::cell_pixels(vram, s.h.ppu->cgram, 0x6000, 0x7000, &bad_size, px, false, false));
  EXPECT_FALSE(zwide::cell_pixels(nullptr, s.h.ppu->cgram, 0x6000, 0x7000, &outside, px, false, false));
}

}  // namespace
