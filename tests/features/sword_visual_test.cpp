// The sword cue and extension on the synthetic image: the cue's corner marks
// for every facing on both hit tables, and Prepare on crafted OAM, VRAM, CGRAM
// and work RAM with the frame drawn by the real picture unit; its refusals and
// the other producers' extra objects it must keep.
#include "game/features/sword_visual.h"

#include <algorithm>
#include <string>
#include <vector>

#include "game/features/quality_options.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/contract_values.h"
#include "tests/support/png.h"
#include "tests/support/support.h"
#include "tests/support/zorvek_image_test.h"

namespace {

// Offsets into the ROM image. The hit table holds 16 words, the offset table 4 bytes per entry,
// the cell table 8 bytes per step, and each tile takes 32 bytes.
constexpr u32 kHitTable = 0xB6F0, kOffsets = 0xE2D4, kCells = 0xF28E, kTiles = 0x88000;
// The four cells of the sword take entries 10 to 13, in cell order.
constexpr int kFirstOam = 10;
// The sword's block offset from the hero for each facing.
constexpr i32 kBlock[4][2] = {{8, -6}, {-8, 8}, {-24, -6}, {-4, -22}};
constexpr u16 kCamX = 400, kCamY = 300;
// The hero's screen position. Adding the camera gives the world position, 520,400.
constexpr i32 kSx = 120, kSy = 100;

// Builds a ROM whose sword tables and tiles are known, then mirrors one swing in work RAM, VRAM
// and OAM. The contract is taken from the ROM bytes, so a test that changes the hit table and
// still expects success must call inject again.
struct Sword : zvtest::ZorvekImageTest {
  std::vector<u8> wram = std::vector<u8>(1u << 17, 0);
  zvtest::ContractValues contract;
  ppu_test::Harness h;

  // Takes a signed value because offsets can be negative: -6 is stored as FA FF.
  void put_rom16(u32 at, i32 v) {
    rom[at] = (u8)v;
    rom[at + 1] = (u8)(v >> 8);
  }
  void put16(u32 a, u16 v) {
    wram[a] = (u8)v;
    wram[a + 1] = (u8)(v >> 8);
  }
  // Packs a tile number with palette 2 in bits 9-11 and priority 2 in bits 12-13, as in an OAM
  // attribute. Step 1, cell 2 gives tile 106 and the word $246A.
  static u16 cell(u32 step, u32 i) { return (u16)((100 + 4 * step + i) | 2 << 9 | 2 << 12); }
  // The blade: a horizontal line along row 7 with a hilt on the left.
  static u8 blade(int x, int y) {
    if (y == 7) return 5;
    if (x < 2 && (y == 6 || y == 8)) return 9;
    return 0;
  }
  // Four words per facing: left, right, top and bottom edge relative to the hero, both ends
  // included.
  void hit_table(const i32* t) {
    for (int i = 0; i < 16; i++) put_rom16(kHitTable + 2 * i, t[i]);
  }
  void SetUp() override {
    zvtest::ZorvekImageTest::SetUp();
    hit_table(kZorvekSwordRectStock);
    for (u32 step = 0; step < 12; step++) {
      // Three steps share a facing, so step / 3 picks the block offset. Entry 36 + step is the
      // same index that swing stores at $051C.
      put_rom16(kOffsets + 4 * (36 + step), kBlock[step / 3][0]);
      put_rom16(kOffsets + 4 * (36 + step) + 2, kBlock[step / 3][1]);
      for (u32 i = 0; i < 4; i++) {
        put_rom16(kCells + 8 * step + 2 * i, cell(step, i));
        const u32 at = kTiles + 32 * (100 + 4 * step + i);
        for (int r = 0; r < 8; r++) {
          u8 p[4] = {};
          for (int x = 0; x < 8; x++) {
            // Cell bit 0 selects the right half and bit 1 the lower half of the 16x16 block, so
            // cell 3 covers 8..15 both ways.
            const u8 v = blade(8 * (i & 1) + x, 8 * (i >> 1) + r);
            // Splits the colour into bit planes with the leftmost pixel in bit 7. Colour 9 sets
            // planes 0 and 3. Planes 0 and 1 interleave in the tile's first 16 bytes, planes 2 and
            // 3 in the last 16.
            for (int b = 0; b < 4; b++)
              if ((v >> b) & 1) p[b] |= (u8)(0x80 >> x);
          }
          rom[at + 2 * r] = p[0];
          rom[at + 2 * r + 1] = p[1];
          rom[at + 16 + 2 * r] = p[2];
          rom[at + 17 + 2 * r] = p[3];
        }
      }
    }
    // Has to follow the table and tile writes, since the contract is built from the ROM as it
    // stands.
    inject();
    ppu_test::fill_cgram(h.ppu);
    ppu_test::hide_sprites(h.ppu);
    h.reg(0x00, 0x0F);
    // Puts the sprite tiles at VRAM word $4000, where swing copies the sword's cells.
    h.reg(0x01, 0x02);
    h.reg(0x05, 0x09);
    // Only sprites are on the main screen, so every pixel without one shows the backdrop.
    h.reg(0x2C, 0x10);
    ZorvekSwordVisual_SetRangeCue(true);
  }
  void TearDown() override {
    PpuSetExtraObjects(h.ppu, nullptr, 0);
    ZorvekSwordVisual_SetRangeCue(false);
    rom_contract_inject(nullptr);
  }
  void inject() {
    std::vector<const char*> ids(std::begin(kContractSwordSpanIds), std::end(kContractSwordSpanIds));
    ids.push_back(kContractSwordRange);
    ASSERT_TRUE(contract.inject(rom, ids));
  }
  // The hero swinging at the given step, the sword's cells in VRAM and OAM.
  void swing(u32 step) {
    // Steps 0-2 are facing 0, 3-5 facing 1, and so on.
    const u32 facing = step / 3;
    wram[0x0500] = 0xC0;
    wram[0x0501] = 0x10;
    wram[0x050A] = (u8)facing;
    wram[0x051C] = (u8)(36 + step);
    wram[0x051D] = (u8)step;
    put16(0x0480, kCamX);
    put16(0x0482, kCamY);
    put16(0x0502, kCamX + kSx);
    put16(0x0504, kCamY + kSy);
    put16(0x050C, kSx);
    put16(0x050E, kSy);
    // Top left corner of the 16x16 block on screen. For facing 1 that is 112,108.
    const i32 bx = kSx + kBlock[facing][0], by = kSy + kBlock[facing][1];
    for (u32 i = 0; i < 4; i++) {
      const u32 src = kTiles + 32 * (100 + 4 * step + i);
      for (u32 k = 0; k < 16; k++)
        h.ppu->vram[0x4000 + 16 * (25 + i) + k] = (u16)(rom[src + 2 * k] | rom[src + 2 * k + 1] << 8);
      const u16 d = cell(step, i);
      // OAM uses the VRAM tile number 25 + i, not the ROM's. The mask keeps palette and priority
      // and drops the ninth tile bit.
      ppu_test::set_sprite(h.ppu, kFirstOam + (int)i, bx + 8 * (i & 1), by + 8 * (i >> 1), 25 + (int)i,
                           (u8)((d & 0xFE00) >> 8), false);
    }
  }
  bool prepare(bool extend = false) {
    return ZorvekSwordVisual_Prepare(h.ppu, rom.data(), (u32)rom.size(), wram.data(), extend);
  }
  // Returns a copy, so a plain frame and a cue frame can be compared although the harness draws
  // both into the same buffer.
  std::vector<u32> render() {
    h.render();
    return h.frame;
  }
};

// w and hgt are the last column and row, not sizes. With w = 20 the top border is marked at
// columns 0..4 and 16..20. Coordinates past the rectangle are not rejected here, so callers test
// the bounds themselves.
bool is_mark(int c, int r, int w, int hgt) {
  const int aw = std::min(4, w), ah = std::min(4, hgt);
  const bool row_border = r == 0 || r == hgt, col_border = c == 0 || c == w;
  return (row_border && (c <= aw || c >= w - aw)) || (col_border && (r <= ah || r >= hgt - ah));
}

TEST_F(Sword, TheCueMarksTheCornersOfEachFacingsRectangleOnBothTables) {
  for (const i32* t : {kZorvekSwordRectStock, kZorvekSwordRectCleave}) {
    hit_table(t);
    inject();
    for (u32 f = 0; f < 4; f++) {
      SwordRangeImage img;
      ASSERT_TRUE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size(), f, 100, 90, &img)) << f;
      const i32 x0 = t[4 * f], x1 = t[4 * f + 1], y0 = t[4 * f + 2], y1 = t[4 * f + 3];
      EXPECT_EQ(img.x, 100 + x0);
      EXPECT_EQ(img.y, 90 + y0);
      // Both edges belong to the rectangle, hence the added 1.
      EXPECT_EQ(img.width, (u32)(x1 - x0 + 1));
      EXPECT_EQ(img.height, (u32)(y1 - y0 + 1));
      // Checks the whole 48x48 buffer, so stray pixels outside the rectangle fail too.
      for (int r = 0; r < 48; r++)
        for (int c = 0; c < 48; c++)
          ASSERT_EQ(img.pixels[r * 48 + c], is_mark(c, r, x1 - x0, y1 - y0) && c <= x1 - x0 && r <= y1 - y0
                                                ? kSwordCueColour
                                                : 0)
              << "facing " << f << " at " << c << "," << r;
    }
  }
  SwordRangeImage img;
  EXPECT_FALSE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size(), 4, 100, 90, &img));
  EXPECT_FALSE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size(), 0, -1, 90, &img));
  // One byte short of the full image must be refused.
  EXPECT_FALSE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size() - 1, 0, 100, 90, &img));
  put_rom16(kHitTable + 2, 30);  // neither known table
  EXPECT_FALSE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size(), 0, 100, 90, &img));
  hit_table(kZorvekSwordRectStock);
  rom[0xB6C0] ^= 1;
  EXPECT_FALSE(ZorvekSwordRange_Build(rom.data(), (u32)rom.size(), 0, 100, 90, &img));
}

TEST_F(Sword, ThePictureUnitDrawsTheMarksAroundTheSwingsHitRectangle) {
  // Drawing the cue colour as the backdrop shows what it looks like in the finished frame. Bit 15
  // is masked off because CGRAM colours have 15 bits. The palette is refilled right after.
  h.ppu->cgram[0] = kSwordCueColour & 0x7FFF;
  const u32 cue_colour = render()[0];
  ppu_test::fill_cgram(h.ppu);
  for (const i32* t : {kZorvekSwordRectStock, kZorvekSwordRectCleave}) {
    hit_table(t);
    inject();
    // The middle step of each facing.
    for (u32 step : {1u, 4u, 7u, 10u}) {
      const u32 f = step / 3;
      swing(step);
      // Drops the cue left by the previous pass, which would otherwise appear in the plain frame.
      PpuSetExtraObjects(h.ppu, nullptr, 0);
      const std::vector<u32> plain = render();
      ASSERT_TRUE(prepare()) << step;
      const std::vector<u32> cue = render();
      const u32 backdrop = plain[0];
      const int x0 = kSx + t[4 * f], y0 = kSy + t[4 * f + 2];
      const int w = t[4 * f + 1] - t[4 * f], hgt = t[4 * f + 3] - t[4 * f + 2];
      int marks = 0;
      for (int y = 0; y < 224; y++)
        for (int x = 0; x < 256; x++) {
          const size_t at = (size_t)y * 256 + x;
          const int c = x - x0, r = y - y0;
          if (c >= 0 && c <= w && r >= 0 && r <= hgt && is_mark(c, r, w, hgt)) {
            marks++;
            // A mark may lie under the sword, so its colour is required only where the plain frame
            // showed the backdrop.
            if (plain[at] == backdrop) {
              ASSERT_EQ(cue[at], cue_colour) << "facing " << f << " at " << x << "," << y;
            }
          } else {
            ASSERT_EQ(cue[at], plain[at]) << "facing " << f << " at " << x << "," << y;
          }
        }
      // Four full corners have 9 pixels each, 36 in all. The bound keeps the comparison from
      // passing with the marks off screen.
      EXPECT_GT(marks, 30);
      if (step == 1 && t == kZorvekSwordRectStock)
        zvtest::write_png(zvtest::build_dir() + "/sword_cue.png", cue.data(), 256, 224, 256);
      for (int i = 0; i < 4; i++) ppu_test::set_sprite(h.ppu, kFirstOam + i, 0, 240, 0, 0, false);
    }
  }
}

TEST_F(Sword, ACellShownTwiceOrOutOfOrderOrAFullListDrawsNothing) {
  swing(1);
  // Entry 40 repeats cell 1's tile at cell 1's position, so it is no longer clear which entry
  // belongs to the sword.
  ppu_test::set_sprite(h.ppu, 40, kSx + kBlock[0][0] + 8, kSy + kBlock[0][1], 26, (u8)((cell(1, 1) & 0xFE00) >> 8),
                       false);
  EXPECT_FALSE(prepare()) << "a duplicate sprite of cell 1";
  EXPECT_EQ(h.ppu->extra_object_count, 0u);
  ppu_test::set_sprite(h.ppu, 40, 0, 240, 0, 0, false);
  // Cell 2 shown by another entry than the one after cell 1.
  h.ppu->oam[2 * 30] = h.ppu->oam[2 * (kFirstOam + 2)];
  h.ppu->oam[2 * 30 + 1] = h.ppu->oam[2 * (kFirstOam + 2) + 1];
  // The cells now sit in entries 10, 11, 30 and 13: all visible and in place, but no longer
  // consecutive.
  ppu_test::set_sprite(h.ppu, kFirstOam + 2, 0, 240, 0, 0, false);
  EXPECT_FALSE(prepare()) << "cells not in consecutive entries";
  ppu_test::set_sprite(h.ppu, 30, 0, 240, 0, 0, false);
  swing(1);
  // 512 entries fill the extra object list, while 511 leave exactly the one slot that the cue
  // needs.
  std::vector<PpuExtraObject> others(512);
  for (size_t i = 0; i < others.size(); i++) others[i] = {(i32)i, 0, 1, 1, 1, 0, 0, 0, (u32)i + 1, nullptr};
  PpuSetExtraObjects(h.ppu, others.data(), 512);
  EXPECT_FALSE(prepare()) << "no room for the cue";
  // A refusal must leave the other producer's own array installed, not a copy.
  EXPECT_EQ(h.ppu->extra_objects, others.data());
  EXPECT_EQ(h.ppu->extra_object_count, 512u);
  PpuSetExtraObjects(h.ppu, others.data(), 511);
  ASSERT_TRUE(prepare());
  EXPECT_EQ(h.ppu->extra_object_count, 512u);
  EXPECT_EQ(h.ppu->extra_objects[511].sequence, 2u);
  // The cue takes the order slot of the sword's first OAM entry.
  EXPECT_EQ(h.ppu->extra_objects[511].order_slot, kFirstOam);
}

TEST_F(Sword, TheFrameAfterTheSwingKeepsTheOtherProducersEntriesInOrder) {
  const u16 dummy = 0x8000;
  std::vector<PpuExtraObject> others = {{1, 2, 1, 1, 1, 0, 0, 3, 7, &dummy}, {5, 6, 1, 1, 1, 1, 0, 4, 9, &dummy}};
  PpuSetExtraObjects(h.ppu, others.data(), others.size());
  swing(4);
  ASSERT_TRUE(prepare(true));
  ASSERT_EQ(h.ppu->extra_object_count, 4u) << "the others, the extension, the cue";
  EXPECT_EQ(h.ppu->extra_objects[2].sequence, 1u);
  // The extension's image starts 16 pixels left of the sword block: 120 - 8 - 16 = 96.
  EXPECT_EQ(h.ppu->extra_objects[2].x, kSx + kBlock[1][0] - 16);
  EXPECT_EQ(h.ppu->extra_objects[3].sequence, 2u);
  wram[0x051D] = 0;  // the swing ended
  wram[0x0501] = 0;
  EXPECT_FALSE(prepare(true));
  // Although Prepare returns false, its two entries from the previous frame are gone and the other
  // producers' two remain.
  ASSERT_EQ(h.ppu->extra_object_count, 2u);
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(h.ppu->extra_objects[i].x, others[i].x);
    EXPECT_EQ(h.ppu->extra_objects[i].sequence, others[i].sequence);
  }
}

TEST_F(Sword, TheExtensionCopiesTheBladeAcrossAndContinuesItPastTheTip) {
  swing(1);  // facing right: a horizontal blade
  // With the cue off, the only object that can appear is the extension.
  ZorvekSwordVisual_SetRangeCue(false);
  EXPECT_FALSE(prepare(false)) << "neither switch";
  ASSERT_TRUE(prepare(true));
  ASSERT_EQ(h.ppu->extra_object_count, 1u);
  const PpuExtraObject& o = h.ppu->extra_objects[0];
  // The image is 48 wide with the 16x16 block in its middle, so its corner lies 16 pixels up and
  // left: 112,78.
  EXPECT_EQ(o.x, kSx + kBlock[0][0] - 16);
  EXPECT_EQ(o.y, kSy + kBlock[0][1] - 16);
  ASSERT_EQ(o.width, 48);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      if (blade(x, y)) {
        // The copy lies one row below the original blade. Sprite palettes start at CGRAM entry
        // 128, palette 2 adds 32, and bit 15 marks the pixel as opaque.
        EXPECT_EQ(o.pixels[(16 + y + 1) * 48 + 16 + x], h.ppu->cgram[128 + 32 + blade(x, y)] | 0x8000)
            << x << "," << y;
      }
  // From the hilt (0, 6) to the tip (15, 7) the blade goes on for 12 steps,
  // x 16..27, dropping a row after the seventh, with its row below it.
  const u16 tip = (u16)(h.ppu->cgram[128 + 32 + 5] | 0x8000);
  for (int y = 16 + 5; y < 16 + 10; y++)
    for (int x = 32; x < 48; x++) {
      const int k = x - 32;
      // Columns 0 to 6 expect rows 23 and 24, columns 7 to 11 rows 24 and 25. Columns 12 to 15
      // must stay 0, which pins the length.
      const int row = 16 + 7 + (k >= 7 ? 1 : 0);
      const bool on = k < 12 && (y == row || y == row + 1);
      EXPECT_EQ(o.pixels[y * 48 + x], on ? tip : 0) << x << "," << y;
    }
}

}  // namespace
