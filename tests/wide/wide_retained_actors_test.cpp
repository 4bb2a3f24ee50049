// The retained actor scene on the picture unit: objects drawn from the game's
// own sprites are stored native anchored and follow their sprites by up to 8
// pixels a frame, drawn again from VRAM; other scenes hold only while
// everything they were drawn from is unchanged.
#include <gtest/gtest.h>

#include <functional>

#include "game/wide/wide_cells.h"
#include "game/wide/wide_entity_reports.h"
#include "tests/wide/capture_machine.h"

namespace {

using zvtest::CaptureMachine;

struct Sprite {
  i32 x, y;
  u8 tile, attr;
  bool large;
};

class Retained : public CaptureMachine {
 protected:
  u16 pixels_[8][256] = {};
  PpuExtraObject objects_[8] = {};

  void SetUp() override {
    boot();
    reg(0x2101, 0x02);
    zorvek_wide_emission()->has_common_npc = false;
    Ppu* p = g_ppu;
    for (u32 w = 0x4000; w < 0x6000; w++) p->vram[w] = (u16)(w * 0x9E37 + 0x1234);
    for (u32 i = 128; i < 256; i++) p->cgram[i] = (u16)(i * 97 + 5) & 0x7FFF;
    for (u32 k = 0; k < 128; k++) put(k, {0, 240, 0, 0, false});  // off screen
  }
  static void put(u32 k, const Sprite& s) {
    Ppu* p = g_ppu;
    p->oam[2 * k] = (u16)((s.x & 0xFF) | s.y << 8);
    p->oam[2 * k + 1] = (u16)(s.tile | s.attr << 8);
    const u32 shift = 2 * (k % 4);
    p->oam_high[k / 4] =
        (u8)((p->oam_high[k / 4] & ~(3u << shift)) | ((((s.x >> 8) & 1) | (s.large ? 2 : 0)) << shift));
  }
  static WideCell cell_of(const Sprite& s) { return {s.x, s.y, (u16)(s.attr << 8 | s.tile), (u8)(s.large ? 16 : 8), 0}; }
  // The object the frame assembly makes of sprite k.
  void tie(u32 i, u32 k, const Sprite& s) {
    put(k, s);
    const WideCell c = cell_of(s);
    ASSERT_TRUE(zwide::cell_pixels(g_ppu->vram, g_ppu->cgram, 0x4000, 0x5000, &c, pixels_[i], true, false));
    objects_[i] = {s.x, s.y, c.size, c.size, c.size, (u8)((s.attr >> 4) & 3), (u8)((s.attr >> 3) & 1), (i8)k, 1,
                   pixels_[i]};
  }
  void install(u32 n) { PpuSetExtraObjects(g_ppu, n ? objects_ : nullptr, n); }
};

// Two sprites hanging over the edges, 16 x 16 from the atlas (tile $40 is
// word $4400), and one inside the picture that no object uses.
const Sprite kLeft = {-6, 50, 0x40, 0x34, true};
const Sprite kRight = {250, 100, 0x44, 0x2A, true};
const Sprite kInside = {100, 60, 0x48, 0x20, false};

TEST_F(Retained, TiedObjectsFollowTheirSpritesByUpToEightPixels) {
  tie(0, 3, kLeft);
  tie(1, 10, kRight);
  put(20, kInside);
  install(2);
  ZorvekWideEntities_RetainScene();
  ASSERT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  EXPECT_TRUE(ZorvekWideEntities_RetainedNativeAnchors());

  // 8 pixels left and down: the objects are drawn again where the sprites are.
  Sprite moved = kLeft;
  moved.x -= 8, moved.y += 8;
  put(3, moved);
  ZorvekWideEntities_BeginRetained(true);
  ASSERT_EQ(g_ppu->extra_object_count, 2u);
  const PpuExtraObject& o = g_ppu->extra_objects[0];
  EXPECT_EQ(o.x, -14);
  EXPECT_EQ(o.y, 58);
  EXPECT_EQ(o.width, 16);
  EXPECT_EQ(o.pitch, 16);
  EXPECT_EQ(o.priority, 3);
  EXPECT_EQ(o.color_math, 0);
  EXPECT_EQ(o.order_slot, 3);
  EXPECT_EQ(o.sequence, 1u);
  EXPECT_EQ(g_ppu->extra_objects[1].color_math, 1) << "palette 5 takes part in colour math";
  u16 expect[256];
  const WideCell c = cell_of(moved);
  ASSERT_TRUE(zwide::cell_pixels(g_ppu->vram, g_ppu->cgram, 0x4000, 0x5000, &c, expect, true, false));
  EXPECT_EQ(std::memcmp(o.pixels, expect, sizeof expect), 0);
  EXPECT_TRUE(zorvek_wide_emission()->retained_submitted);

  // 9 pixels from the stored place: the anchoring breaks and nothing is installed.
  moved = kLeft;
  moved.x -= 9;
  put(3, moved);
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
  ZorvekWideEntities_BeginRetained(true);
  EXPECT_EQ(g_ppu->extra_object_count, 0u);
  EXPECT_FALSE(zorvek_wide_emission()->retained_submitted);
}

TEST_F(Retained, OtherSpritesBreakANativeSceneOnlyWhereTheyReachTheMargins) {
  tie(0, 3, kLeft);
  put(20, kInside);
  install(1);
  ZorvekWideEntities_RetainScene();
  ASSERT_TRUE(ZorvekWideEntities_RetainedNativeAnchors());
  Sprite s = kInside;
  s.x += 4;
  put(20, s);
  EXPECT_TRUE(ZorvekWideEntities_RetainedSceneValid()) << "a change inside the picture";
  s.x = -4;  // 4 pixels past the left edge
  put(20, s);
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
  s.y = 230;  // ... but below the picture
  put(20, s);
  EXPECT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  s = kInside;
  s.x = 252;  // over the right edge
  put(20, s);
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
}

TEST_F(Retained, WhatIsStoredAndWhatKeepsItValid) {
  // No objects: valid, and installs an empty list.
  install(0);
  ZorvekWideEntities_RetainScene();
  EXPECT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  EXPECT_FALSE(ZorvekWideEntities_RetainedNativeAnchors());
  ZorvekWideEntities_BeginRetained(true);
  EXPECT_EQ(g_ppu->extra_object_count, 0u);
  EXPECT_FALSE(zorvek_wide_emission()->retained_submitted);

  // Stored while townsfolk were shown: never valid.
  tie(0, 3, kLeft);
  install(1);
  zorvek_wide_emission()->has_common_npc = true;
  ZorvekWideEntities_RetainScene();
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
  zorvek_wide_emission()->has_common_npc = false;

  // An object whose pixels are not its sprite's: stored as it is, valid while
  // the WRAM, the graphics and its OAM entry stay.
  pixels_[0][40] ^= 0x1F;
  ZorvekWideEntities_RetainScene();
  ASSERT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  EXPECT_FALSE(ZorvekWideEntities_RetainedNativeAnchors());
  pixels_[0][41] ^= 0x1F;  // the stored copy is the scene's own
  ZorvekWideEntities_BeginRetained(true);
  ASSERT_EQ(g_ppu->extra_object_count, 1u);
  EXPECT_EQ(g_ppu->extra_objects[0].pixels[41], (u16)(pixels_[0][41] ^ 0x1F));
  const struct {
    const char* what;
    std::function<void()> change, undo;
  } changes[] = {
      {"actor WRAM", [] { g_ram[0x0600] ^= 1; }, [] { g_ram[0x0600] ^= 1; }},
      {"the draw queue", [] { g_ram[0x0EBF] ^= 1; }, [] { g_ram[0x0EBF] ^= 1; }},
      {"an atlas word", [] { g_ppu->vram[0x58FF] ^= 1; }, [] { g_ppu->vram[0x58FF] ^= 1; }},
      {"the palette", [] { g_ppu->cgram[3] ^= 1; }, [] { g_ppu->cgram[3] ^= 1; }},
      {"its OAM entry", [] { g_ppu->oam[7] ^= 0x100; }, [] { g_ppu->oam[7] ^= 0x100; }},
      {"its size bit", [] { g_ppu->oam_high[0] ^= 0x80; }, [] { g_ppu->oam_high[0] ^= 0x80; }},
      {"OBSEL", [] { reg(0x2101, 0x03); }, [] { reg(0x2101, 0x02); }},
      {"priority rotation", [] { reg(0x2103, 0x80); }, [] { reg(0x2103, 0x00); }},
  };
  for (const auto& k : changes) {
    k.change();
    EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid()) << k.what;
    k.undo();
    EXPECT_TRUE(ZorvekWideEntities_RetainedSceneValid()) << k.what << " put back";
  }
  g_ram[0x0500] ^= 1;  // the hero's record is not part of it
  EXPECT_TRUE(ZorvekWideEntities_RetainedSceneValid());
  // A new generation or a timeline reset ends it.
  ZorvekWideEntities_Reset();
  EXPECT_FALSE(ZorvekWideEntities_RetainedSceneValid());
}

TEST_F(Retained, DeathTilesAnchorOnlyWhileTheDeathAtlasIsShownAndValid) {
  const Sprite death = {-4, 20, 0x30, 0x00, false};  // word $4300
  for (int shown = 0; shown < 2; shown++)
    for (int valid = 0; valid < 2; valid++) {
      ZorvekWideEntities_Reset();
      zorvek_wide_death_atlas()->valid = (u32)valid;
      tie(0, 5, death);
      install(1);
      zorvek_wide_emission()->has_death = shown != 0;
      ZorvekWideEntities_RetainScene();
      EXPECT_EQ(ZorvekWideEntities_RetainedNativeAnchors(), shown && valid) << shown << valid;
      ZorvekWideEntities_BeginRetained(true);
      EXPECT_EQ(zorvek_wide_emission()->has_death, shown != 0) << "installed objects keep the death flag";
    }
}

// The reports' first difference between the stored scene and the present.
TEST_F(Retained, FirstDifferenceKindByKind) {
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
         g_ppu->obsel = 3;
         g_ram[0x0600] ^= 0x10;
       },
       6, 0},
      {"a native scene whose sprite left", true, [] { g_ppu->oam[6] = (u16)(100 | 50 << 8); }, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u8 wram = g_ram[0x0600];
    tie(0, 3, kLeft);
    if (!c.native) pixels_[0][40] ^= 0x1F;
    install(1);
    ZorvekWideEntities_RetainScene();
    ASSERT_TRUE(ZorvekWideEntities_RetainedSceneValid());
    ASSERT_EQ(ZorvekWideEntities_RetainedNativeAnchors(), c.native);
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
    put(3, {0, 240, 0, 0, false});
  }
  zorvek_wide_retained_actors_invalidate();
  u32 kind = 0;
  ZorvekWideEntities_RetainedDiagnostic(&kind, nullptr, nullptr, nullptr);
  EXPECT_EQ(kind, 1u);
}

}  // namespace
