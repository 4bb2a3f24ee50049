// The first difference between the retained actor scene and the present, as
// the reports and the scene table show it.
#include <gtest/gtest.h>

#include "game/wide/wide_cells.h"
#include "game/wide/wide_entity_reports.h"
#include "tests/wide/capture_machine.h"

namespace {

class RetainedDifference : public zvtest::CaptureMachine {
 protected:
  u16 pixels_[256] = {};
  PpuExtraObject object_ = {};

  void SetUp() override {
    boot();
    reg(0x2101, 0x02);
    zorvek_wide_emission()->has_common_npc = false;
    Ppu* p = g_ppu;
    for (u32 w = 0x4000; w < 0x6000; w++) p->vram[w] = (u16)(w * 0x9E37 + 0x1234);
    for (u32 i = 128; i < 256; i++) p->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
    // Height 240 puts the sprites below the picture, so the one that retain() places stands alone.
    for (u32 k = 0; k < 128; k++) p->oam[2 * k] = 240 << 8;
  }
  // Sprite 3 at x = -6 (tile $40, the atlas) and the object tied to it; its
  // pixels its sprite's own unless `altered`.
  void retain(bool altered) {
    Ppu* p = g_ppu;
    p->oam[6] = (u16)((-6 & 0xFF) | 50 << 8);
    // Tile $40 starts at word $4000 + $40 * 16 = $4400. Its 16-pixel cell also uses tiles $41, $50
    // and $51, so word $4501 of the VRAM row belongs to it.
    p->oam[7] = 0x3440;
    // Bits 6 and 7 are sprite 3's: bit 8 of x and the large size. The low byte $FA with that bit
    // is 506, which stands for -6.
    p->oam_high[0] = (u8)((p->oam_high[0] & ~0xC0) | 0xC0);
    const WideCell c = {-6, 50, 0x3440, 16, 0};
    ASSERT_TRUE(zwide::cell_pixels(p->vram, p->cgram, 0x4000, 0x5000, &c, pixels_, true, false));
    // One pixel that differs from the sprite's own costs the scene its native anchors, and WRAM
    // then counts in the comparison.
    if (altered) pixels_[40] ^= 0x1F;
    object_ = {-6, 50, 16, 16, 16, 3, 0, 3, 1, pixels_};
    PpuSetExtraObjects(p, &object_, 1);
    ZorvekWideEntities_RetainScene();
    ASSERT_TRUE(ZorvekWideEntities_RetainedSceneValid());
    ASSERT_EQ(ZorvekWideEntities_RetainedNativeAnchors(), !altered);
  }
};

TEST_F(RetainedDifference, EachKindWithItsIndexAndValues) {
  // Indexes count words for VRAM and CGRAM but bytes for OAM, with the high table from $200: the
  // high byte of word 7 is 2 * 7 + 1 = 15.
  struct Case {
    const char* what;
    bool native;
    void (*change)();
    u32 kind, index;
  };
  const Case cases[] = {
      {"nothing", false, [] {}, 0, 0},
      {"a load", false, [] { g_rtl_state_generation++; }, 1, 0},
      {"WRAM", false, [] { g_ram[0x0600] ^= 0x10; }, 2, 0x0600},
      {"WRAM of a native scene does not count", true, [] { g_ram[0x0600] ^= 0x10; }, 0, 0},
      {"VRAM", false, [] { g_ppu->vram[0x4501] ^= 1; }, 3, 0x4501},
      {"CGRAM", false, [] { g_ppu->cgram[130] ^= 1; }, 4, 130},
      {"the tied sprite's OAM entry", false, [] { g_ppu->oam[7] ^= 0x0100; }, 5, 15},
      {"its high-table bits", false, [] { g_ppu->oam_high[0] ^= 0x40; }, 5, 0x200},
      {"OBSEL before WRAM", false,
       [] {
         // Both values change and kind 6 is expected, so OBSEL is compared ahead of WRAM.
         g_ppu->obsel = 3;
         g_ram[0x0600] ^= 0x10;
       },
       6, 0},
      {"a native scene whose sprite left", true, [] { g_ppu->oam[6] = (u16)(100 | 50 << 8); }, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u8 wram = g_ram[0x0600];
    retain(!c.native);
    c.change();
    u32 kind = 99, index = 99, stored = 99, current = 99;
    ZorvekWideEntities_RetainedDiagnostic(&kind, &index, &stored, &current);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(index, c.index);
    if (c.kind >= 2 && c.kind <= 5) {
      EXPECT_NE(stored, current);
    } else if (c.kind != 6) {
      EXPECT_EQ(stored, current);
    }
    // Restore.
    g_rtl_state_generation = zorvek_wide_retained_actors()->generation;
    g_ram[0x0600] = wram;
    g_ppu->obsel = 2;
    for (u32 w = 0x4000; w < 0x6000; w++) g_ppu->vram[w] = (u16)(w * 0x9E37 + 0x1234);
    for (u32 i = 128; i < 256; i++) g_ppu->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
  }
  // With no valid retained scene the answer is kind 1, the same as after a load, and null is
  // accepted for the outputs not wanted.
  zorvek_wide_retained_actors_invalidate();
  u32 kind = 0;
  ZorvekWideEntities_RetainedDiagnostic(&kind, nullptr, nullptr, nullptr);
  EXPECT_EQ(kind, 1u);
}

}  // namespace
