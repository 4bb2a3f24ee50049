// The scene controller on synthetic rooms drawn by the real picture unit: the
// margins of a widened frame against the columns the same unit draws natively
// at the camera moved by the margin, the settle gate, the fallback reasons,
// and the masking of margins beyond the room.
#include "game/wide/wide_scene.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/wide/wide_capture.h"
#include "game/wide/wide_view.h"
#include "game/wide/wide_world.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/wide_room.h"

namespace {

constexpr int kExtra = 71;  // the 398-column frame

using zvtest::WideRoom;
const WideRoom& kRoom1 = zvtest::kWideRoom1;
const WideRoom& kRoom3 = zvtest::kWideRoom3;
const WideRoom& kRoom8 = zvtest::kWideRoom8;
using zvtest::wide_bg1_metatile;
using zvtest::wide_definition;

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    rom_.assign(1u << 20, 0);
    cart_.rom = rom_.data();
    cart_.romSize = (u32)rom_.size();
    console_.cart = &cart_;
    g_snes = &console_;
    g_rtl_state_generation++;
  }
  // The controller is process-wide: a test that ends with it showing the retained
  // scene would leave later tests' VRAM writes judged against that scene.
  void TearDown() override {
    ZorvekWide_Reset();
    WsShadowReset();
    WsShadowFrame(nullptr, 0);
    g_rtl_state_generation++;
  }

  void room(const WideRoom& r, int x, int y) { zvtest::wide_room_state(rom_, r, x, y); }
  // The picture unit as the game programs it for camera (x, y).
  static void program(ppu_test::Harness& h, const WideRoom&, int x, int y) {
    ppu_test::fill_cgram(h.ppu);
    ppu_test::fill_chars(h.ppu, 0x0000, 4, 1, 445);
    ppu_test::hide_sprites(h.ppu);
    zvtest::wide_room_program(h.ppu, x, y);
  }

  // The room at camera (x, y) on the widened unit, controller reset.
  void show(ppu_test::Harness& wide, const WideRoom& r, int x, int y) {
    room(r, x, y);
    program(wide, r, x, y);
    g_ppu = wide.ppu;
    ZorvekWide_Reset();
  }

  // Begin-frame until the scene settles; true when the frame is widened.
  bool settle(int frames = 3) {
    for (int i = 0; i < frames; i++) ZorvekWide_BeginFrame((u32)i);
    return zorvek_wide_fallback_reasons() == 0;
  }

  zvtest::WideGlobals globals_;
  Ppu* const saved_ppu_ = g_ppu;
  std::vector<u8> rom_;
  Cart cart_ = {};
  Snes console_ = {};
};

TEST_F(Scene, MarginsEqualTheNativePictureAtTheCameraMovedByTheMargin) {
  struct Case {
    const WideRoom* room;
    int x, y;
  } cases[] = {
      {&kRoom1, 120, 200},   // inside the room
      {&kRoom3, 1100, 600},  // the scroll register wrapped below the camera
      {&kRoom3, 1020, 800},  // the view straddles the 1024-pixel wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room->id) + " camera " + std::to_string(c.x));
    ppu_test::Harness wide(kExtra);
    show(wide, *c.room, c.x, c.y);
    ASSERT_TRUE(settle());
    EXPECT_EQ(wide.ppu->ws_layer_mask, 3);
    wide.render();
    g_ppu = saved_ppu_;

    ppu_test::Harness left(0), right(0);
    program(left, *c.room, c.x - kExtra, c.y);
    program(right, *c.room, c.x + kExtra, c.y);
    WsShadowFrame(nullptr, 0);  // the references draw without the shadow
    left.render();
    right.render();
    int bad = 0;
    for (int y = 0; y < 224; y++)
      for (int k = 0; k < kExtra; k++) {
        bad += wide.px(k - kExtra, y) != left.px(k, y);
        bad += wide.px(256 + k, y) != right.px(256 - kExtra + k, y);
      }
    EXPECT_EQ(bad, 0);
  }
}

// Draws a settled wide frame through raster, end and draw; returns the presented picture.
std::vector<u32> present(ppu_test::Harness& wide) {
  wide.render();
  for (int line = 1; line <= 224; line++) ZorvekWide_ObserveRaster(wide.ppu, line, nullptr);
  ZorvekWide_EndFrame(nullptr, 9);
  std::vector<u32> out(wide.frame.size(), 0xDEADBEEF);
  EXPECT_EQ(ZorvekWide_DrawFrame(out.data(), wide.width * 4, wide.frame.data(), wide.width, 224), 1);
  return out;
}

TEST_F(Scene, MarginsBeyondTheRoomAreBlack) {
  struct Case {
    const WideRoom* room;
    int x, y;
  } cases[] = {{&kRoom1, 0, 0}, {&kRoom1, 256, 544}, {&kRoom8, 300, -16}};
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room->id) + " camera " + std::to_string(c.x) + "," + std::to_string(c.y));
    ppu_test::Harness wide(kExtra);
    show(wide, *c.room, c.x, c.y);
    ASSERT_TRUE(settle());
    const std::vector<u32> out = present(wide);
    g_ppu = saved_ppu_;
    const int rw = 8 * (int)c.room->tiles_w, rh = 8 * (int)c.room->tiles_h;
    int bad = 0;
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < wide.width; x++) {
        const int j = x - kExtra;
        const u32 got = out[(size_t)y * wide.width + x];
        const u32 drawn = wide.frame[(size_t)y * wide.width + x];
        if (j >= 0 && j < 256) {
          bad += got != drawn;
          continue;
        }
        // line y + 1 shows background row camera + y + 1
        const int wx = c.x + j, wy = c.y + y + 1;
        const bool inside = wx >= 0 && wx < rw && wy >= 0 && wy < rh;
        bad += got != (inside ? drawn : 0u);
      }
    EXPECT_EQ(bad, 0);
  }
}

TEST_F(Scene, SettlesOnTheThirdFrameAndFallsBackWithItsReason) {
  ppu_test::Harness wide(kExtra);
  show(wide, kRoom1, 120, 200);
  for (u32 frame = 0; frame < 2; frame++) {
    ZorvekWide_BeginFrame(frame);
    EXPECT_EQ(zorvek_wide_fallback_reasons(), 1u) << "frame " << frame;
    EXPECT_EQ(wide.ppu->ws_layer_mask, 0);
    EXPECT_EQ(wide.ppu->line_enhancer, &menu_line);
  }
  ZorvekWide_BeginFrame(2);
  EXPECT_EQ(zorvek_wide_fallback_reasons(), 0u);
  EXPECT_EQ(wide.ppu->ws_layer_mask, 3);
  EXPECT_EQ(wide.ppu->native_exact_mask, 3);
  EXPECT_EQ(wide.ppu->layer_clamp_mask, 12);

  // Each broken condition narrows the frame again.
  struct Case {
    const char* what;
    void (*spoil)(Ppu*);
  } cases[] = {
      {"mosaic", [](Ppu* p) { p->mosaic = 0x11; }},
      {"room kind", [](Ppu*) { g_ram[0x0050] = 1; }},
      {"other tile set", [](Ppu*) { g_ram[0x0057] ^= 1; }},
      {"dialogue box over the world",
       [](Ppu* p) {
         p->tm |= 4;
         p->bgsc[2] = 0x3C << 2;
         p->vram[0x3C00] = 0x0002;  // 2-bit character 2 of base 0 has ink
         p->bg34nba = 0;
       }},
  };
  for (const Case& c : cases) {
    room(kRoom1, 120, 200);
    program(wide, kRoom1, 120, 200);
    wide.ppu->mosaic = 0, wide.ppu->tm = 3;
    ZorvekWide_Reset();
    zorvek_wide_world_chars_drop();
    c.spoil(wide.ppu);
    EXPECT_FALSE(settle()) << c.what;
    EXPECT_EQ(zorvek_wide_fallback_reasons(), 1u) << c.what;
  }
  g_ppu = saved_ppu_;
}

TEST_F(Scene, RetainedSceneCarriesTheMarginsThroughALoad) {
  ppu_test::Harness wide(kExtra);
  show(wide, kRoom1, 120, 200);
  ASSERT_TRUE(settle());
  present(wide);
  const WideRetainedScene* r = zorvek_wide_retained();
  ASSERT_TRUE(r->valid) << "a good frame is retained";
  EXPECT_EQ(r->room, 1u);

  // Writes that touch neither the room's characters, the torches nor the
  // tilemaps keep it; a write into the characters drops it.
  ZorvekWide_OnVramWrite(0x9000);
  ZorvekWide_OnVramWrite(0xDFFF);
  EXPECT_TRUE(r->valid);

  // The game starts loading: the console still shows the room, and the
  // margins come from the snapshot, not from the maps being rebuilt.
  g_ram[0x100E] = 1;
  std::memset(g_ram + 0x10000, 0x55, 0x8000);
  ZorvekWide_BeginFrame(10);
  EXPECT_TRUE(zorvek_wide_using_retained());
  EXPECT_EQ(zorvek_wide_fallback_reasons(), 0u);
  wide.render();
  g_ppu = saved_ppu_;
  ppu_test::Harness left(0), right(0);
  program(left, kRoom1, 120 - kExtra, 200);
  program(right, kRoom1, 120 + kExtra, 200);
  WsShadowFrame(nullptr, 0);
  left.render();
  right.render();
  int bad = 0;
  for (int y = 0; y < 224; y++)
    for (int k = 0; k < kExtra; k++)
      bad += (wide.px(k - kExtra, y) != left.px(k, y)) + (wide.px(256 + k, y) != right.px(256 - kExtra + k, y));
  EXPECT_EQ(bad, 0);

  g_ppu = wide.ppu;
  ZorvekWide_OnVramWrite(0x0100);
  EXPECT_FALSE(r->valid);
  EXPECT_EQ(zorvek_wide_retained_invalidation_kind(), 3u);
  EXPECT_EQ(zorvek_wide_retained_invalidation_address(), 0x0100u);
  g_ppu = saved_ppu_;
}

TEST_F(Scene, ADialogueBoxOverwritingAWorldCharacterFallsBack) {
  ppu_test::Harness wide(kExtra);
  show(wide, kRoom1, 120, 200);
  ASSERT_TRUE(settle());
  // A used character: the top-left one of the metatile at the camera.
  const u32 ch = wide_definition(wide_bg1_metatile(120 / 16 + 1, 200 / 16 + 1), 0) & 0x3FF;
  ASSERT_TRUE(zorvek_wide_world_char_used()[ch]);
  // Background 3 shows a box of 2-bit text.
  wide.ppu->tm |= 4;
  wide.ppu->bgsc[2] = 0x3C << 2;
  wide.ppu->vram[0x3C00] = 0x0002;
  // The same bytes again change nothing; new ink does.
  ZorvekWide_OnVramWrite(32 * ch);
  EXPECT_EQ(zorvek_wide_fallback_reasons() & 0x20, 0u);
  wide.ppu->vram[16 * ch] ^= 0x0101;
  ZorvekWide_OnVramWrite(32 * ch);
  EXPECT_EQ(zorvek_wide_fallback_reasons() & 0x20, 0x20u);
  EXPECT_EQ(wide.ppu->line_enhancer, &menu_line);
  g_ppu = saved_ppu_;
}

TEST_F(Scene, AMapUsingCharactersBeyondTheUploadBuildsOnlyFromVram) {
  ppu_test::Harness wide(kExtra);
  show(wide, kRoom1, 120, 200);
  // Metatile 7's top-right quadrant uses character 500, outside the upload.
  const u32 at = zvtest::wide_lorom(kRoom1.defs) + 8 * 7 + 2;
  rom_[at] = (u8)500, rom_[at + 1] = (u8)((500 >> 8) | (rom_[at + 1] & 0xFC));
  std::vector<u8> upload(kWideBackgroundBytes);
  for (u32 i = 0; i < kWideBackgroundBytes; i++) upload[i] = (u8)(wide.ppu->vram[i / 2] >> (8 * (i & 1)));
  EXPECT_FALSE(capture_world_characters(upload.data()));
  EXPECT_TRUE(capture_world_characters(nullptr));
  EXPECT_TRUE(zorvek_wide_world_char_used()[500]);
  EXPECT_TRUE(zorvek_wide_world_chars_intact());
  rom_[at] = (u8)wide_definition(7, 1), rom_[at + 1] = (u8)(wide_definition(7, 1) >> 8);
  EXPECT_TRUE(capture_world_characters(upload.data())) << "without it the upload is enough";
  g_ppu = saved_ppu_;
}

// The parallax room's queued BG1 row: 34 pairs of word address and tile
// predicted from the retained maps; one wrong tile refuses the queue.
TEST(ParallaxQueue, QueuedRowMatchesTheRetainedPrediction) {
  auto r = std::make_unique<WideRetainedScene>();
  for (int i = 0; i < 16384; i++) r->bg1_map[i] = (u8)(i * 5 + 3);
  for (int i = 0; i < 2048; i++) r->bg1_defs[i] = (u8)(i * 11 + 1);
  r->default_metatile = 9;
  const i32 origin[4] = {200, 48, 50, 12};
  u8 entries[136];
  for (int i = 0; i < 34; i++) {
    const int c = 200 / 8 + i - 1, y = 48;
    const u16 addr = (u16)(0x7000 + (c % 32) + 32 * ((y / 8) % 32) + ((c % 64) >= 32 ? 1024 : 0));
    const u8 m = c >= 256 ? 9 : r->bg1_map[c / 2 + 128 * (y / 16)];
    const int word = 4 * m + (c & 1) + 2 * ((y / 8) & 1);
    const u16 tile = (u16)(r->bg1_defs[2 * word] | r->bg1_defs[2 * word + 1] << 8);
    entries[4 * i] = (u8)addr, entries[4 * i + 1] = (u8)(addr >> 8);
    entries[4 * i + 2] = (u8)tile, entries[4 * i + 3] = (u8)(tile >> 8);
  }
  WideParallaxQueue q = {};
  ASSERT_TRUE(ZorvekWideParallaxQueue_Begin(&q, r.get(), entries, 136, origin, 5));
  EXPECT_TRUE(ZorvekWideParallaxQueue_Pending(&q));
  EXPECT_FALSE(ZorvekWideParallaxQueue_Begin(&q, r.get(), entries, 136, origin, 5)) << "one queue at a time";
  for (u32 n = 0; n < 68; n++) {
    const u32 a = 2u * q.address[n / 2] + (n & 1);
    ASSERT_TRUE(ZorvekWideParallaxQueue_Write(&q, a, entries[4 * (n / 2) + 2 + (n & 1)], 5)) << n;
  }
  EXPECT_FALSE(ZorvekWideParallaxQueue_Pending(&q));
  // A wrong tile, a wrong length or an origin off the quarter rule refuses.
  WideParallaxQueue fresh = {};
  entries[4 * 17 + 2] ^= 1;
  EXPECT_FALSE(ZorvekWideParallaxQueue_Begin(&fresh, r.get(), entries, 136, origin, 5));
  entries[4 * 17 + 2] ^= 1;
  EXPECT_FALSE(ZorvekWideParallaxQueue_Begin(&fresh, r.get(), entries, 134, origin, 5));
  const i32 off[4] = {200, 48, 51, 12};
  EXPECT_FALSE(ZorvekWideParallaxQueue_Begin(&fresh, r.get(), entries, 136, off, 5));
  // A byte out of order disarms.
  ASSERT_TRUE(ZorvekWideParallaxQueue_Begin(&fresh, r.get(), entries, 136, origin, 5));
  EXPECT_FALSE(ZorvekWideParallaxQueue_Write(&fresh, 2u * fresh.address[0] + 1, entries[3], 5));
  EXPECT_FALSE(ZorvekWideParallaxQueue_Pending(&fresh));
}

TEST(SceneGate, ThirdQualifyingFrameOrAtOnceAfterALoad) {
  WideSceneGate g = {};
  const bool want[] = {false, false, true, true, true};
  for (bool w : want) EXPECT_EQ(ZorvekWideEntities_SceneSettled(&g, true, 2, 7), w);
  EXPECT_FALSE(ZorvekWideEntities_SceneSettled(&g, true, 3, 7)) << "another room starts again";
  EXPECT_FALSE(ZorvekWideEntities_SceneSettled(&g, true, 3, 8)) << "another generation starts again";
  EXPECT_FALSE(ZorvekWideEntities_SceneSettled(&g, false, 3, 8));
  EXPECT_EQ(g.count, 0u);
  // A savestate load sets the count to 3: settled on its first frame.
  g = {8, 3, 3};
  EXPECT_TRUE(ZorvekWideEntities_SceneSettled(&g, true, 3, 8));
}

TEST(RoomAudit, BoundsAndResourcesOfTheAuditedRooms) {
  EXPECT_TRUE(ZorvekWideEntities_BoundedRoom(3, 1792, 1632));
  EXPECT_FALSE(ZorvekWideEntities_BoundedRoom(3, 1792, 1624));
  EXPECT_FALSE(ZorvekWideEntities_BoundedRoom(9, 1024, 1024));
  EXPECT_TRUE(ZorvekWideEntities_AuditedRoom(5, 0x128B77, 0x1D8000, 0x069298, 0x069298, 0x7F0000, 0x7F4000));
  EXPECT_FALSE(ZorvekWideEntities_AuditedRoom(5, 0x128B77, 0x1D8000, 0x069298, 0x06929A, 0x7F0000, 0x7F4000));
  EXPECT_FALSE(ZorvekWideEntities_AuditedRoom(5, 0x128B77, 0x1D8000, 0x069298, 0x069298, 0x7F4000, 0x7F0000));
  EXPECT_FALSE(ZorvekWideEntities_AuditedRoom(2, 0x128B77, 0x1D8000, 0x069298, 0x069298, 0x7F0000, 0x7F4000));
  EXPECT_TRUE(ZorvekWideEntities_AuditedRoom(0, 0x138000, 0x198000, 0x068000, 0x068000, 0x7F0000, 0x7F4000));
}

TEST_F(Scene, WidescreenOffDrawsNothingOfItsOwn) {
  g_config.widescreen_enabled = false;
  std::vector<u32> src(256 * 4, 7), dst(256 * 4, 0);
  EXPECT_EQ(ZorvekWide_DrawFrame(dst.data(), 256 * 4, src.data(), 256, 4), 0);
  EXPECT_EQ(dst, std::vector<u32>(256 * 4, 0));
}

}  // namespace
