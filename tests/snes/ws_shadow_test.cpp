// Widescreen tile shadow: the world map filled from the tilemap as a synthetic
// scene scrolls, VRAM writes placed by world screen, forced cells, margin lookup
// with its column boundaries, and the margins of a drawn frame.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"
#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;

namespace {

// A world cell's word: its own column and row, so a wrong cell shows at once.
u16 world_word(u32 column, u32 row) { return u16(((row & 63) << 10) | (column & 0x3FF)); }

constexpr u16 kMapBase = 0x2000;

// The shadow is process-wide: every test starts from a forgotten map with the tuning back at 0.
class WsShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    WsShadowReset();
    for (u32 l = 0; l < 2; l++) {
      WsShadowSetBlankTile(l, 0x10000);
      WsShadowSetRespectGameWrites(l, 0);
      WsShadowSetCaptureCols(l, 0);
      WsShadowSetRetainHistory(l, false);
    }
    WsShadowFrame(nullptr, 0);  // nothing armed: both layers inactive
  }
  void TearDown() override {
    WsShadowReset();
    WsShadowFrame(nullptr, 0);
  }
};

// Puts world column `column` of rows 0-31 into its tilemap slot (32-wide map).
void show_column(Ppu* ppu, u32 column) {
  for (u32 row = 0; row < 32; row++) ppu->vram[kMapBase + row * 32 + (column & 31)] = world_word(column, row);
}

// One frame of the game: the view at world x (multiple of 8) with its columns in VRAM.
void game_frame(Ppu* ppu, u32 world_x) {
  for (u32 c = world_x / 8; c < world_x / 8 + 32; c++) show_column(ppu, c);
  WsShadowSetWorld(0, world_x, 0);
  WsShadowFrame(ppu, 0);
}

TEST_F(WsShadow, ScrolledSceneFillsTheWestMarginFromTheRetainedMap) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);  // 32 x 32 map
  for (u32 x = 0; x <= 256; x += 8) game_frame(h.ppu, x);
  ASSERT_TRUE(WsShadowLayerActive(0));
  EXPECT_FALSE(WsShadowLayerActive(1));
  // VRAM now holds world columns 32-63 only; the west margin still gets 24-31.
  for (int sx = -64; sx < 0; sx += 8) {
    u32 column = u32(256 + sx) / 8;
    u16 vram_word = h.ppu->vram[kMapBase + 5 * 32 + (column & 31)];
    ASSERT_EQ(vram_word, world_word(column + 32, 5));
    EXPECT_EQ(WsShadowTile(0, sx, 5 * 8 + 3, 256, 0, vram_word), world_word(column, 5)) << sx;
  }
  // The east margin was never shown: the ordinary word, or the blank tile once set.
  EXPECT_EQ(WsShadowTile(0, 256, 0, 256, 0, 0x1234), 0x1234);
  WsShadowSetBlankTile(0, 0x0042);
  EXPECT_EQ(WsShadowTile(0, 256, 0, 256, 0, 0x1234), 0x0042);
  u64 stats[kWsStatCount];
  ASSERT_TRUE(WsShadowGetMarginStats(0, stats));
  EXPECT_GE(stats[kWsStatWestHit], 8u);
  EXPECT_GE(stats[kWsStatEastBlank], 1u);
  // A frame without the game arming the layer takes it out of use.
  WsShadowFrame(h.ppu, 0);
  EXPECT_FALSE(WsShadowLayerActive(0));
  EXPECT_EQ(WsShadowTile(0, -8, 0, 0, 0, 0x7777), 0x7777);
}

// The drawn frame: with the shadow the west margin shows the world that scrolled
// out of VRAM, exactly as a unit whose map still holds those columns draws it.
TEST_F(WsShadow, DrawnMarginMatchesAMapThatStillHoldsTheWorld) {
  auto scene = [](Harness& h) {
    ppu_test::fill_cgram(h.ppu);
    ppu_test::fill_chars(h.ppu, 0x0000, 4, 1, 24);
    ppu_test::hide_sprites(h.ppu);
    h.reg(0x05, 0x01);
    h.reg(0x0B, 0x00);
    h.reg(0x2C, 0x01);
    h.reg(0x00, 0x0F);
  };
  auto tile = [](u32 column, u32 row) { return u16((1 + (column * 5 + row) % 23) | (((column / 3) % 8) << 10)); };

  Harness shadowed(64);
  scene(shadowed);
  shadowed.reg(0x07, u8(kMapBase >> 8));
  for (u32 x = 0; x <= 256; x += 8) {
    for (u32 c = x / 8; c < x / 8 + 32; c++)
      for (u32 r = 0; r < 32; r++) shadowed.ppu->vram[kMapBase + r * 32 + (c & 31)] = tile(c, r);
    WsShadowSetWorld(0, x, 0);
    WsShadowFrame(shadowed.ppu, 0);
  }
  shadowed.reg16(0x0D, 256);
  shadowed.render();

  WsShadowFrame(nullptr, 0);  // the reference draws without the shadow
  Harness plain(64);
  scene(plain);
  plain.reg(0x07, u8((kMapBase >> 8) | 1));  // 64 x 32 map holding world columns 0-63
  for (u32 c = 0; c < 64; c++)
    for (u32 r = 0; r < 32; r++) plain.ppu->vram[kMapBase + (c / 32) * 1024 + r * 32 + (c & 31)] = tile(c, r);
  plain.reg16(0x0D, 256);
  plain.render();

  int bad = 0;
  for (int y = 0; y < 224; y++)
    for (int x = -64; x < 256; x++) bad += shadowed.px(x, y) != plain.px(x, y);
  EXPECT_EQ(bad, 0);
  // Without the shadow the same scene repeats VRAM's columns in the margin.
  int differ = 0;
  WsShadowFrame(nullptr, 0);
  shadowed.render();
  for (int y = 0; y < 224; y++)
    for (int x = -64; x < 0; x++) differ += shadowed.px(x, y) != plain.px(x, y);
  EXPECT_GT(differ, 0);
}

TEST_F(WsShadow, ColumnBoundariesAndWorldLimits) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  game_frame(h.ppu, 512);
  for (u32 r = 0; r < 32; r++) WsShadowForceTile(0, 63, r, world_word(63, r));
  for (u32 r = 0; r < 32; r++) WsShadowForceTile(0, 96, r, world_word(96, r));
  struct Case {
    i32 screen_x;
    u16 want;
  } cases[] = {
      {248, 0xAAAA},                 // 248..255 lies inside the picture
      {249, world_word(95, 0)},      // reaches column 256: a margin tile
      {0, 0xAAAA},                   // the first picture column
      {-1, world_word(63, 0)},       // the last west margin pixel
      {-8, world_word(63, 0)},
      {-9, 0xAAAA},                  // world column 62: never shown, no blank tile
      {256, world_word(96, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(WsShadowTile(0, c.screen_x, 0, 0, 0, 0xAAAA), c.want) << c.screen_x;

  // 16x16 tiles: a column from 240 fits the picture, from 241 it does not.
  h.ppu->bgmode = 0x11;
  WsShadowSetWorld(0, 512, 0);
  WsShadowFrame(h.ppu, 0);
  EXPECT_EQ(WsShadowTile(0, 240, 0, 0, 0, 0xAAAA), 0xAAAA);
  EXPECT_NE(WsShadowTile(0, 241, 0, 0, 0, 0xAAAA), 0xAAAA);
  h.ppu->bgmode = 0x01;

  // A world position past column 4095 or row 511 captures nothing and misses.
  WsShadowReset();
  WsShadowSetWorld(0, 4096 * 8, 0);
  WsShadowFrame(h.ppu, 0);
  EXPECT_EQ(WsShadowTile(0, -8, 0, 0, 0, 0x5555), 0x5555);
  WsShadowSetWorld(0, 0, 512 * 8);
  WsShadowFrame(h.ppu, 0);
  EXPECT_EQ(WsShadowTile(0, 256, 0, 0, 0, 0x5555), 0x5555);
  u16 w = 0;
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 0, 0, &w));
}

// Cells past the world's last column are refused by every entry point: none of
// them lands on (or clears) the first column of the next row.
TEST_F(WsShadow, CellsPastTheLastWorldColumnAreRefused) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  WsShadowSetWorld(0, 0, 0);  // armed, nothing captured yet
  const u32 past = kWsShadowColumns;
  WsShadowForceTile(0, past, 0, 0x1234);
  WsShadowPrefillTile(0, past, 1, 0x2345);
  u16 w = 0;
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 0, 1, &w));
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 0, 2, &w));
  WsShadowForceTile(0, 0, 1, 0x3456);
  EXPECT_FALSE(WsShadowLookupWorldTile(0, past, 0, &w));
  WsShadowInvalidateTile(0, past, 0);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, 0, 1, &w));
  EXPECT_EQ(w, 0x3456);
  // The last column itself is part of the world.
  WsShadowForceTile(0, past - 1, 0, 0x4567);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, past - 1, 0, &w));
  EXPECT_EQ(w, 0x4567);
}

TEST_F(WsShadow, CaptureWidthFollowsTheFineScrollAndTheMap) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  for (u32 c = 0; c < 64; c++) show_column(h.ppu, c);
  // worldX 100 is not a multiple of 8: 33 columns wanted, the map gives 32.
  WsShadowSetWorld(0, 100, 0);
  WsShadowFrame(h.ppu, 0);
  u16 w = 0;
  EXPECT_TRUE(WsShadowLookupWorldTile(0, 12, 0, &w));
  EXPECT_TRUE(WsShadowLookupWorldTile(0, 12 + 31, 28, &w));
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 12 + 32, 0, &w));
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 12, 29, &w));  // 29 rows of 8x8 tiles
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 11, 0, &w));
  // The cut column 44 covers screen x 252-259: a miss there keeps the word the
  // picture shows in 252-255 even with a blank tile, for the tile's first pixel
  // and any other of its pixels; past the picture a miss is blank.
  WsShadowSetBlankTile(0, 0x0042);
  struct Case {
    i32 screen_x;
    u16 want;
  } cases[] = {{252, 0xAAAA}, {258, 0xAAAA}, {260, 0x0042}, {-4, h.ppu->vram[kMapBase + 12]}, {-12, 0x0042}};
  for (const Case& c : cases) EXPECT_EQ(WsShadowTile(0, c.screen_x, 0, 100, 0, 0xAAAA), c.want) << c.screen_x;
  WsShadowSetBlankTile(0, 0x10000);
  // The scroll reported apart from the world position picks the tilemap columns.
  WsShadowReset();
  WsShadowSetWorld(0, 800, 16);
  WsShadowSetScroll(0, 40, 8);
  WsShadowFrame(h.ppu, 0);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, 100, 2, &w));
  EXPECT_EQ(w, h.ppu->vram[kMapBase + 1 * 32 + 5]);
}

// Columns captured a frame: the view's tiles plus one when the fine scroll cuts a
// tile, never more than one map screen of 32, whatever the map width.
TEST_F(WsShadow, CaptureWidthByTileSizeAndMapWidth) {
  struct Case {
    bool wide, big;
    u32 world_x, first, count, rows;
  };
  const Case cases[] = {
      {false, false, 96, 12, 32, 29}, {false, false, 100, 12, 32, 29}, {true, false, 100, 12, 32, 29},
      {false, true, 512, 32, 16, 16}, {false, true, 516, 32, 17, 16}, {true, true, 516, 32, 17, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "wide " << c.wide << " big " << c.big << " x " << c.world_x);
    WsShadowReset();
    Harness h(64);
    h.ppu->bgsc[0] = u8((kMapBase >> 8) | (c.wide ? 1 : 0));
    h.ppu->bgmode = c.big ? 0x11 : 0x01;
    for (u32 col = 0; col < 32; col++) show_column(h.ppu, col);
    WsShadowSetWorld(0, c.world_x, 0);
    WsShadowFrame(h.ppu, 0);
    u16 w = 0;
    EXPECT_FALSE(WsShadowLookupWorldTile(0, c.first - 1, 0, &w));
    EXPECT_TRUE(WsShadowLookupWorldTile(0, c.first, 0, &w));
    EXPECT_TRUE(WsShadowLookupWorldTile(0, c.first + c.count - 1, c.rows - 1, &w));
    EXPECT_FALSE(WsShadowLookupWorldTile(0, c.first + c.count, 0, &w));
    EXPECT_FALSE(WsShadowLookupWorldTile(0, c.first, c.rows, &w));
  }
}

TEST_F(WsShadow, VramWritesLandAtTheWorldScreen) {
  Harness h(64);
  struct Case {
    const char* name;
    bool wide, big;  // 64-column map, 16x16 tiles
    u32 from_x, world_x, world_y;
    u16 slot;  // word offset in the map
    u32 column, row;
    u32 from_y;
  } cases[] = {
      {"first screen, same parity as screen 2", true, false, 0, 512, 0, 5 * 32 + 3, 2 * 32 + 3, 5, 0},
      {"second screen, moving right", true, false, 0, 512, 0, 1024 + 7, 3 * 32 + 7, 0, 0},
      {"second screen, moving left", true, false, 1024, 512, 0, 1024 + 7, 1 * 32 + 7, 0, 0},
      {"row at or below the view's top", true, false, 0, 512, 80, 2 * 32 + 1, 2 * 32 + 1, 10 + (2 - 10 + 32) % 32, 0},
      // The view starts 8 columns into screen 1 (columns 40-71): slot 3 shows
      // column 67 and slot 8 column 40; neither is the west margin's 35.
      {"one screen, view mid-screen", false, false, 0, 320, 0, 3, 67, 0, 0},
      {"one screen, the view's first slot", false, false, 0, 320, 0, 8, 40, 0, 0},
      {"one screen, unaligned view", false, false, 0, 324, 0, 7, 71, 0, 0},
      // Columns 8-39 in view: slot 3 is filled ahead, east while moving east.
      {"two screens, ahead of the view moving east", true, false, 0, 64, 0, 3, 67, 0, 0},
      // Columns 72-103 in view: slot 35 of screen 1 is column 99, in view.
      {"two screens, in view moving west", true, false, 1024, 576, 0, 1024 + 3, 99, 0, 0},
      {"two screens, ahead of the view moving west", true, false, 1024, 576, 0, 7, 71, 0, 0},
      // 16x16 tiles see 16 of a one-screen map's 32 slots.
      {"big tiles, in view", false, true, 0, 1024, 0, 15, 79, 0, 0},
      {"big tiles, ahead moving east", false, true, 0, 1024, 0, 31, 95, 0, 0},
      {"big tiles, ahead moving west", false, true, 2048, 1024, 0, 31, 63, 0, 0},
      // Rows: 29 captured from the view's top row 10 (16 with big tiles); the
      // others lie below it, or above it while the world moves up.
      {"row in view moving up", false, false, 0, 0, 80, 5 * 32, 0, 37, 160},
      {"row ahead moving down", false, false, 0, 0, 80, 8 * 32, 0, 40, 0},
      {"row ahead moving up", false, false, 0, 0, 80, 8 * 32, 0, 8, 160},
      {"big tiles, row ahead moving up", false, true, 0, 0, 320, 8 * 32, 0, 8, 640},
  };
  for (const Case& c : cases) {
    h.ppu->bgsc[0] = u8((kMapBase >> 8) | (c.wide ? 1 : 0));
    h.ppu->bgmode = c.big ? 0x11 : 0x01;
    WsShadowReset();
    WsShadowSetWorld(0, c.from_x, c.from_y);
    WsShadowSetWorld(0, c.world_x, c.world_y);
    WsShadowFrame(h.ppu, 0);
    // Every cell the write could wrongly reach holds a known word.
    std::vector<std::pair<u32, u32>> others;
    for (u32 col = c.column >= 64 ? c.column - 64 : 0; col <= c.column + 64; col++)
      if (col != c.column) others.push_back({col, c.row});
    if (c.row >= 32) others.push_back({c.column, c.row - 32});
    others.push_back({c.column, c.row + 32});
    for (const auto& [col, row] : others) WsShadowForceTile(0, col, row, 0x0EEE);
    WsShadowInvalidateTile(0, c.column, c.row);
    h.ppu->vram_addr = u16(kMapBase + c.slot);
    h.reg(0x15, 0x80);
    h.reg(0x18, 0x34);
    h.reg(0x19, 0x12);
    u16 w = 0;
    EXPECT_TRUE(WsShadowLookupWorldTile(0, c.column, c.row, &w)) << c.name;
    EXPECT_EQ(w, 0x1234) << c.name;
    for (const auto& [col, row] : others) {
      WsShadowLookupWorldTile(0, col, row, &w);
      ASSERT_EQ(w, 0x0EEE) << c.name << ": column " << col << " row " << row;
    }
  }
  h.ppu->bgsc[0] = u8((kMapBase >> 8) | 1);
  h.ppu->bgmode = 0x01;
  // Writes outside the tilemap and to an inactive layer leave the map alone.
  WsShadowReset();
  WsShadowSetWorld(0, 0, 0);
  WsShadowFrame(h.ppu, 0);
  WsShadowInvalidateTile(0, 0, 0);
  WsShadowOnVramWrite(u16(kMapBase + 2048), 0x9999);
  WsShadowOnVramWrite(u16(kMapBase - 1), 0x9999);
  u16 w = 0;
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 0, 0, &w));
  WsShadowFrame(h.ppu, 0);  // not armed: inactive
  WsShadowOnVramWrite(kMapBase, 0x9999);
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 0, 0, &w));
}

TEST_F(WsShadow, ForcedCellsAndRecentGameWrites) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  u16 w = 0;
  // Neither armed nor active: ignored.
  WsShadowSetWorld(0, 0, 0);
  WsShadowFrame(h.ppu, 0);
  WsShadowFrame(h.ppu, 0);
  WsShadowForceTile(0, 200, 3, 0x0101);
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 200, 3, &w));
  // Armed is enough, and a forced cell overwrites.
  WsShadowSetWorld(0, 0, 0);
  WsShadowForceTile(0, 200, 3, 0x0101);
  WsShadowForceTile(0, 200, 3, 0x0202);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, 200, 3, &w));
  EXPECT_EQ(w, 0x0202);
  WsShadowForceTile(0, 4096, 0, 0x0303);  // outside: ignored, nothing breaks
  WsShadowForceTile(0, 0, 512, 0x0303);

  // With a respect window a recent game write wins over a forced cell.
  WsShadowSetRespectGameWrites(0, 300);  // clamped to 250
  WsShadowFrame(h.ppu, 0);
  snes_frame_counter = 10;
  WsShadowOnVramWrite(u16(kMapBase + 3), 0x0AAA);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, 3, 0, &w));
  EXPECT_EQ(w, 0x0AAA);
  snes_frame_counter = 10 + 250;
  WsShadowForceTile(0, 3, 0, 0x0BBB);
  WsShadowLookupWorldTile(0, 3, 0, &w);
  EXPECT_EQ(w, 0x0AAA);
  snes_frame_counter = 10 + 251;
  WsShadowForceTile(0, 3, 0, 0x0BBB);
  WsShadowLookupWorldTile(0, 3, 0, &w);
  EXPECT_EQ(w, 0x0BBB);
  snes_frame_counter = 0;
}

TEST_F(WsShadow, ResetForgetsAndSettersValidate) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  game_frame(h.ppu, 0);
  game_frame(h.ppu, 256);
  EXPECT_NE(WsShadowTile(0, -8, 0, 0, 0, 0xEEEE), 0xEEEE);
  WsShadowReset();
  EXPECT_FALSE(WsShadowLayerActive(0));
  WsShadowSetWorld(0, 256, 0);
  WsShadowFrame(nullptr, 0);  // active again, but nothing captured
  EXPECT_EQ(WsShadowTile(0, -8, 0, 0, 0, 0xEEEE), 0xEEEE);
  EXPECT_EQ(WsShadowWorldX(0), 256u);

  // Blank tile: any word below 0x10000 (0 included); 0x10000 clears it.
  WsShadowSetBlankTile(0, 0);
  EXPECT_EQ(WsShadowTile(0, -8, 0, 0, 0, 0xEEEE), 0x0000);
  WsShadowSetBlankTile(0, 0x10000);
  EXPECT_EQ(WsShadowTile(0, -8, 0, 0, 0, 0xEEEE), 0xEEEE);

  // Layer indexes above 1 are ignored everywhere.
  WsShadowSetWorld(2, 100, 100);
  WsShadowForceTile(5, 0, 0, 1);
  EXPECT_EQ(WsShadowWorldX(2), 0u);
  EXPECT_EQ(WsShadowWorldY(7), 0u);
  EXPECT_FALSE(WsShadowLayerActive(2));
  EXPECT_EQ(WsShadowTile(2, -8, 0, 0, 0, 0x4321), 0x4321);
  u64 stats[kWsStatCount];
  EXPECT_FALSE(WsShadowGetMarginStats(2, stats));

  // Both layers together hold the expected memory.
  WsShadowSetWorld(1, 0, 0);
  EXPECT_EQ(WsShadowAllocatedBytes(), 2u * (4u << 20) + 2u * 2u * (256u << 10) + 2u * (2u << 20));
}

TEST_F(WsShadow, PrefillOnlyFillsEmptyOrGuessedCells) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  game_frame(h.ppu, 0);
  u64 before[kWsStatCount], after[kWsStatCount];
  WsShadowGetMarginStats(0, before);
  u16 w = 0;
  WsShadowPrefillTile(0, 5, 0, 0x1111);  // captured from VRAM: kept
  WsShadowLookupWorldTile(0, 5, 0, &w);
  EXPECT_EQ(w, world_word(5, 0));
  WsShadowPrefillTile(0, 40, 0, 0x1111);  // empty: stored as a guess
  WsShadowPrefillTile(0, 40, 0, 0x2222);  // guess: replaced
  WsShadowLookupWorldTile(0, 40, 0, &w);
  EXPECT_EQ(w, 0x2222);
  WsShadowForceTile(0, 40, 0, 0x3333);  // a real word ends the guessing
  WsShadowPrefillTile(0, 40, 0, 0x4444);
  WsShadowLookupWorldTile(0, 40, 0, &w);
  EXPECT_EQ(w, 0x3333);
  WsShadowGetMarginStats(0, after);
  EXPECT_EQ(after[kWsStatPrefillStored] - before[kWsStatPrefillStored], 1u);
  EXPECT_EQ(after[kWsStatPrefillGuessReplaced] - before[kWsStatPrefillGuessReplaced], 1u);
  // Viewport-relative cells count from the view's top-left tile.
  WsShadowSetWorld(0, 80, 16);
  WsShadowForceWestViewportTile(0, -3, 1, 0x5555);
  ASSERT_TRUE(WsShadowLookupWorldTile(0, 7, 3, &w));
  EXPECT_EQ(w, 0x5555);
  char line[128];
  EXPECT_GT(WsShadowDebugCell(0, 7, 3, line, sizeof(line)), 0);
  EXPECT_NE(strstr(line, "5555"), nullptr);
}

TEST_F(WsShadow, PeriodicFoldRepeatsARowByItsPeriod) {
  Harness h(64);
  h.ppu->bgsc[0] = u8((kMapBase >> 8) | 1);
  // Row 2 repeats every 8 columns over the 64-column map; row 3 does not repeat.
  for (u32 c = 0; c < 64; c++) {
    h.ppu->vram[kMapBase + (c / 32) * 1024 + 2 * 32 + (c & 31)] = u16(0x100 + c % 8);
    h.ppu->vram[kMapBase + (c / 32) * 1024 + 3 * 32 + (c & 31)] = u16(0x200 + c);
  }
  WsShadowSetWorld(0, 0, 0);  // the world map holds columns 0-31 only
  WsShadowSetPeriodicFold(0);
  WsShadowFrame(h.ppu, 0);
  ASSERT_TRUE(WsShadowLayerActive(0));
  auto addr = [](u32 row, u32 c) { return u16(kMapBase + (c / 32) * 1024 + row * 32 + (c & 31)); };
  // Start column 10 (hScroll 80): 40 columns away folds to 10 + 40 % 8 = 10.
  EXPECT_EQ(WsShadowTile(0, 300, 16, 80, addr(2, 50), 0xFFFF), 0x100 + 10 % 8);
  EXPECT_EQ(WsShadowTile(0, 300, 16, 80, addr(2, 20), 0xFFFF), 0xFFFF);  // near: fallback
  EXPECT_EQ(WsShadowTile(0, 300, 24, 80, addr(3, 50), 0xFFFF), 0xFFFF);  // no period
  WsShadowReset();
}


// Retained history keeps rows relative to the view: when the view moves down,
// the retained columns west of it move up with the tilemap's content.
TEST_F(WsShadow, RetainedHistoryFollowsVerticalScrolling) {
  Harness h(64);
  h.ppu->bgsc[0] = u8(kMapBase >> 8);
  WsShadowSetRetainHistory(0, true);
  WsShadowSetWestKeep(0, 0);  // 0 keeps the default band of 12 columns
  auto frame = [&h](u32 world_x, i32 scroll_y) {
    for (u32 c = world_x / 8; c < world_x / 8 + 32; c++) show_column(h.ppu, c);
    WsShadowSetWorld(0, world_x, 0);
    WsShadowSetScroll(0, i32(world_x), scroll_y);
    WsShadowFrame(h.ppu, 0);
  };
  frame(0, 0);
  frame(256, 0);
  // West of the view: world column 25 at view row 3.
  EXPECT_EQ(WsShadowTile(0, -56, 3 * 8, 0, 0, 0xEEEE), world_word(25, 3));
  EXPECT_EQ(WsShadowPresentWorldY(0, 0), 0u);
  frame(256, 16);  // two rows down
  EXPECT_EQ(WsShadowPresentWorldY(0, 0), 16u);
  EXPECT_EQ(WsShadowTile(0, -56, 16 + 3 * 8, 0, 0, 0xEEEE), world_word(25, 5));
  // The view itself is the fresh capture; columns beyond the kept band are gone.
  EXPECT_EQ(WsShadowTile(0, 256, 16, 0, 0, 0xEEEE), 0xEEEE);
  u16 w = 0;
  EXPECT_FALSE(WsShadowLookupWorldTile(0, 10, 3, &w));
  EXPECT_TRUE(WsShadowLookupWorldTile(0, 20, 3, &w));
  // Forced cells do not apply to a retained map.
  WsShadowForceTile(0, 25, 3, 0x0ABC);
  EXPECT_EQ(WsShadowTile(0, -56, 16 + 3 * 8, 0, 0, 0xEEEE), world_word(25, 5));
  WsShadowSetRetainHistory(0, false);
}

}  // namespace
