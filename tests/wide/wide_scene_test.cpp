// The scene controller on synthetic rooms drawn by the real picture unit: the
// margins of a widened frame against the columns the same unit draws natively
// at the camera moved by the margin, the settle gate, the fallback reasons,
// and the masking of margins beyond the room.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/wide/wide_capture.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "game/wide/wide_world.h"
#include "host/config.h"
#include "runtime/cpu_bus.h"
#include "runtime/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"
#include "tests/snes/ppu_test_util.h"

namespace {

constexpr int kExtra = 71;  // the 398-column frame

struct RoomSpec {
  u32 id, tiles_w, tiles_h, tile_set, second, defs;
};
const RoomSpec kRoom1 = {1, 64, 96, 0x139A7A, 0x1A8000, 0x0689E0};
const RoomSpec kRoom3 = {3, 224, 204, 0x128B77, 0x1D8000, 0x069298};
const RoomSpec kRoom8 = {8, 192, 128, 0x12B297, 0x1891E4, 0x06999C};

u32 lorom(u32 a) { return (a & 0x7FFF) | ((a >> 1) & 0xF8000); }

// Metatile bytes and definitions with every quadrant, palette and flip told apart.
u8 bg1_metatile(int mx, int my) { return (u8)(mx * 7 + my * 13 + 1); }
u8 bg2_metatile(int mx, int my) { return (u8)(mx * 3 + my * 5 + 17); }
u16 definition(u32 m, u32 q) {
  return (u16)((1 + (m * 4 + q) % 440) | ((m % 7) << 10) | (((m >> 3) & 1) << 14) | (((m >> 4) & 1) << 13));
}

// The tile word the game would put in the tilemap for world tile (c, r) of a layer.
u16 world_tile(const RoomSpec& room, int layer, int c, int r) {
  const int mx = c / 2, my = r / 2;
  const bool inside = c >= 0 && r >= 0 && c < 256 && r < 256;
  const u8 m = !inside ? 0 : layer ? bg2_metatile(mx, my) : bg1_metatile(mx, my);
  (void)room;
  u16 w = definition(m, 2 * (r & 1) + (c & 1));
  if (layer) w &= (u16)~0x2000;
  return w;
}

class Scene : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = g_config;
    saved_ppu_ = g_ppu;
    saved_snes_ = g_snes;
    g_config.widescreen_enabled = true;
    rom_.assign(1u << 20, 0);
    cart_.rom = rom_.data();
    cart_.romSize = (u32)rom_.size();
    console_.cart = &cart_;
    g_snes = &console_;
    g_rtl_state_generation++;
  }
  void TearDown() override {
    WsShadowReset();
    WsShadowFrame(nullptr, 0);
    g_config = saved_config_;
    g_ppu = saved_ppu_;
    g_snes = saved_snes_;
    std::memset(g_ram, 0, sizeof g_ram);
    g_rtl_state_generation++;
  }

  // The room in WRAM with the camera at (x, y) (BG2 follows BG1).
  void room(const RoomSpec& r, int x, int y) {
    // The rooms' definition tables overlap in the image: only this room's is written.
    for (u32 m = 0; m < 256; m++)
      for (u32 q = 0; q < 4; q++) {
        const u16 w = definition(m, q);
        rom_[lorom(r.defs) + 8 * m + 2 * q] = (u8)w;
        rom_[lorom(r.defs) + 8 * m + 2 * q + 1] = (u8)(w >> 8);
      }
    std::memset(g_ram, 0, sizeof g_ram);
    auto w16 = [](u32 a, u32 v) { g_ram[a] = (u8)v, g_ram[a + 1] = (u8)(v >> 8); };
    auto w24 = [&](u32 a, u32 v) { w16(a, v), g_ram[a + 2] = (u8)(v >> 16); };
    w16(0x048E, r.id);
    w16(0x0053, r.tiles_w);
    w16(0x0055, r.tiles_h);
    w24(0x0057, r.tile_set);
    w24(0x005D, r.second);
    w24(0x0069, r.defs);
    w24(0x0075, r.defs);
    w24(0x0088, 0x7F0000);
    w24(0x008B, 0x7F4000);
    for (int my = 0; my < 128; my++)
      for (int mx = 0; mx < 128; mx++) {
        g_ram[0x10000 + mx + 128 * my] = bg1_metatile(mx, my);
        g_ram[0x14000 + mx + 128 * my] = bg2_metatile(mx, my);
      }
    for (u32 a : {0x0480u, 0x0484u}) w16(a, (u32)x);
    for (u32 a : {0x0482u, 0x0486u}) w16(a, (u32)y);
    g_ram[0x0500] = 0xC0;
  }

  // The picture unit as the game programs it for camera (x, y), tilemaps
  // written for that camera.
  static void program(ppu_test::Harness& h, const RoomSpec& r, int x, int y) {
    ppu_test::fill_cgram(h.ppu);
    ppu_test::fill_chars(h.ppu, 0x0000, 4, 1, 445);
    ppu_test::hide_sprites(h.ppu);
    h.reg(0x05, 0x01);
    h.reg(0x07, 0x71);
    h.reg(0x08, 0x79);
    h.reg(0x0B, 0x00);
    h.reg(0x2C, 0x03);
    h.reg(0x00, 0x0F);
    h.reg16(0x0D, (u16)(x & 0x3FF));
    h.reg16(0x0E, (u16)(y & 0x3FF));
    h.reg16(0x0F, (u16)(x & 0x3FF));
    h.reg16(0x10, (u16)(y & 0x3FF));
    const int c0 = x >> 3, r0 = y >> 3;  // arithmetic shift: floor
    for (int layer = 0; layer < 2; layer++)
      for (int r2 = r0; r2 < r0 + 32; r2++)
        for (int c = c0; c < c0 + 64; c++) {
          const int cm = ((c % 64) + 64) % 64, rm = ((r2 % 32) + 32) % 32;
          h.ppu->vram[(layer ? 0x7800 : 0x7000) + 32 * rm + cm % 32 + (cm >= 32 ? 1024 : 0)] =
              world_tile(r, layer, c, r2);
        }
  }

  // Begin-frame until the scene settles; true when the frame is widened.
  bool settle(int frames = 3) {
    for (int i = 0; i < frames; i++) ZorvekWide_BeginFrame((u32)i);
    return zorvek_wide_fallback_reasons() == 0;
  }

  Config saved_config_;
  Ppu* saved_ppu_ = nullptr;
  Snes* saved_snes_ = nullptr;
  std::vector<u8> rom_;
  Cart cart_ = {};
  Snes console_ = {};
};

TEST_F(Scene, MarginsEqualTheNativePictureAtTheCameraMovedByTheMargin) {
  struct Case {
    const RoomSpec* room;
    int x, y;
  } cases[] = {
      {&kRoom1, 120, 200},   // inside the room
      {&kRoom3, 1100, 600},  // the scroll register wrapped below the camera
      {&kRoom3, 1020, 800},  // the view straddles the 1024-pixel wrap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room->id) + " camera " + std::to_string(c.x));
    room(*c.room, c.x, c.y);
    ppu_test::Harness wide(kExtra);
    program(wide, *c.room, c.x, c.y);
    g_ppu = wide.ppu;
    ZorvekWide_Reset();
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
    const RoomSpec* room;
    int x, y;
  } cases[] = {{&kRoom1, 0, 0}, {&kRoom1, 256, 544}, {&kRoom8, 300, -16}};
  for (const Case& c : cases) {
    SCOPED_TRACE("room " + std::to_string(c.room->id) + " camera " + std::to_string(c.x) + "," + std::to_string(c.y));
    room(*c.room, c.x, c.y);
    ppu_test::Harness wide(kExtra);
    program(wide, *c.room, c.x, c.y);
    g_ppu = wide.ppu;
    ZorvekWide_Reset();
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
  room(kRoom1, 120, 200);
  ppu_test::Harness wide(kExtra);
  program(wide, kRoom1, 120, 200);
  g_ppu = wide.ppu;
  ZorvekWide_Reset();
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
      {"dialogue box over the world", [](Ppu* p) {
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
  room(kRoom1, 120, 200);
  ppu_test::Harness wide(kExtra);
  program(wide, kRoom1, 120, 200);
  g_ppu = wide.ppu;
  ZorvekWide_Reset();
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
  room(kRoom1, 120, 200);
  ppu_test::Harness wide(kExtra);
  program(wide, kRoom1, 120, 200);
  g_ppu = wide.ppu;
  ZorvekWide_Reset();
  ASSERT_TRUE(settle());
  // A used character: the top-left one of the metatile at the camera.
  const u32 ch = definition(bg1_metatile(120 / 16 + 1, 200 / 16 + 1), 0) & 0x3FF;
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

TEST_F(Scene, WidescreenOffDrawsNothingOfItsOwn) {
  g_config.widescreen_enabled = false;
  std::vector<u32> src(256 * 4, 7), dst(256 * 4, 0);
  EXPECT_EQ(ZorvekWide_DrawFrame(dst.data(), 256 * 4, src.data(), 256, 4), 0);
  EXPECT_EQ(dst, std::vector<u32>(256 * 4, 0));
}

}  // namespace
