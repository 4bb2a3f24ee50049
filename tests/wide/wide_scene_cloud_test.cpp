// The cloud formation of room 40 in the scene renderer, on the sprite-table
// capture image: the game's frames bind the draw producer, the renderer
// observes one frame of the picture unit and decodes the formation from the
// producer's snapshot, finding its cells in OAM from sprite 8 on; the zoomed
// view then draws the formation drifting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/menus/scene_packet.h"
#include "game/menus/scene_renderer.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_cells.h"
#include "guest/cpu_state.h"
#include "tests/wide/capture_machine.h"
#include "tests/support/parallax_contract.h"
#include "tests/wide/margin_screen.h"

namespace {

using zvtest::CaptureMachine;
using zvtest::lorom_offset;

constexpr i32 kCloudX = 120, kCloudY = 40;
constexpr u32 kCamX = 0x0100, kCamY = 0x0080;

// Room 40's descriptor: a parallax room 224 x 256 tiles with its resources.
void cloud_room(u8* wram) {
  auto w16 = [wram](u32 a, u32 v) { wram[a] = (u8)v, wram[a + 1] = (u8)(v >> 8); };
  auto w24 = [&](u32 a, u32 v) { w16(a, v), wram[a + 2] = (u8)(v >> 16); };
  zvtest::capture_room(wram, 40);
  wram[0x0050] = 1;
  w16(0x0053, 224);
  w16(0x0055, 256);
  w24(0x0057, 0x158000);
  w24(0x005D, 0x1CB7F8);
  w24(0x0069, 0x07848C);
  w24(0x0075, 0x07848C);
  w24(0x007E, 0x14F82E);
  w24(0x0081, 0x12FE89);
}

class SceneCloud40 : public CaptureMachine {
 protected:
  WideCell cells_[64] = {};
  u32 count_ = 0;

  // The capture image with room 40's descriptor and kind 41's frames 12 and
  // 13: a 16-pixel cell at the origin and an 8-pixel cell at (-8, +4), both
  // of sprite priority 3.
  static std::vector<u8> cloud_image() {
    std::vector<u8> rom = fixture_image({8});
    if (rom.empty()) return rom;
    std::vector<u8> view(0x1100);
    cloud_room(view.data());
    std::memcpy(rom.data() + lorom_offset(0x05B2DF + 56 * 40), view.data() + 0x50, 56);
    auto put8 = [&](u32 a, u8 v) { rom[lorom_offset(a)] = v; };
    auto put16 = [&](u32 a, u32 v) { put8(a, (u8)v), put8(a + 1, (u8)(v >> 8)); };
    put16(0x009A18, 0xD5B6);
    put8(0x009A1A, 0x01);
    put16(0x01D5B6 + 2 * 12, 0xF000);
    put16(0x01D5B6 + 2 * 13, 0xF000);
    const u8 frame[] = {0x12, 0x81, 0x20, 0x30, 0xFF, 0xFF, 0x11, 0xFF, 0x30, 0x30, 0xF8, 0x04};
    for (u32 i = 0; i < sizeof frame; i++) put8(0x01F000 + i, frame[i]);
    return rom;
  }

  void SetUp() override {
    unsetenv("ZORVEK_SCENE_RENDERER");
    unsetenv("ZORVEK_SCENE_RENDERER_REPORT");
    ZorvekSceneRenderer_Reset();
  }
  void TearDown() override {
    CaptureMachine::TearDown();
    ZorvekSceneRenderer_Reset();
  }

  // Boots the image in room 40 with the formation at (x, y) from the camera
  // (variant 0) and OAM from sprite 8 holding kind 41 frame 12 drawn
  // from (x + oam_dx, y); runs the frames that bind the producer.
  void run(i32 x, i32 y, i32 oam_dx = 0, u32 room = 40, u8 visible = 1) {
    boot(cloud_image());
    next_generation();
    if (room == 40) cloud_room(g_ram);
    else zvtest::capture_room(g_ram, room);
    zvtest::capture_draw_inputs(g_ram, 1, 5);
    auto w16 = [](u32 a, u32 v) { g_ram[a] = (u8)v, g_ram[a + 1] = (u8)(v >> 8); };
    w16(0x0480, kCamX), w16(0x0482, kCamY), w16(0x0484, kCamX / 4), w16(0x0486, kCamY / 4);
    if (room != 40) w16(0x0484, kCamX), w16(0x0486, kCamY);
    g_ram[0x0390] = visible, g_ram[0x0391] = 0;
    w16(0x0392, (u32)(kCamX + x)), w16(0x0394, (u32)(kCamY + y));
    count_ = ZorvekWideEntities_Decode(image.data(), (u32)image.size(), 41, 12, x + oam_dx, y, cells_, 64);
    ASSERT_EQ(count_, 2u) << "the planted frame decodes";
    for (u32 k = 0; k < count_; k++) zvtest::put_sprite_entry(g_ram + 0x3000, 8 + k, cells_[k]);
    for (int i = 0; i < 3; i++) RtlRunFrame(0);
    ASSERT_TRUE(zorvek_wide_frame_capture()->producer_bound) << "the draw producer is bound to the capture";
    ASSERT_EQ(std::memcmp(g_ppu->oam_high, g_ram + 0x3200, 32), 0) << "OAM is the table the game built";
    layout(room == 40);
    if (room == 40) {
      // The parallax pages as the running game's would be recorded.
      zvtest::ParallaxContract pages;
      ASSERT_TRUE(zvtest::parallax_contract(image.data(), (u32)image.size(), g_ppu->vram, 5, &pages));
      for (const RomContractValue& v : pages.values) value(v.id, std::strtoull(v.hex, nullptr, 16));
    }
  }

  // The layer layout of a reproducible room frame, scrolls at the camera
  // (BG2 at a quarter of it in the parallax room).
  static void layout(bool parallax) {
    const u8 regs[][2] = {{0x00, 0x0F}, {0x01, 0x02}, {0x05, 0x09}, {0x06, 0x00}, {0x07, 0x71}, {0x08, 0x79},
                          {0x09, 0x3C}, {0x0B, 0x00}, {0x0C, 0x06}, {0x23, 0x00}, {0x2C, 0x1F}, {0x2E, 0x00},
                          {0x2F, 0x00}, {0x30, 0x00}, {0x31, 0x00}, {0x33, 0x00}};
    for (const auto& r : regs) reg((u16)(0x2100 | r[0]), r[1]);
    if (parallax) reg(0x2108, 0x7A);
    g_ppu->bg_hofs[0] = kCamX, g_ppu->bg_vofs[0] = kCamY - 1;
    g_ppu->bg_hofs[1] = parallax ? kCamX / 4 : kCamX, g_ppu->bg_vofs[1] = parallax ? (kCamY - 1) / 4 : kCamY - 1;
    g_ppu->bg_hofs[2] = g_ppu->bg_vofs[2] = 0;
  }

  // One frame observed by the renderer against `rom`; the sealed packet.
  const ScenePacket* observe(const std::vector<u8>& rom) {
    const u64 gen = RtlStateGeneration();
    for (int line = 1; line <= kSceneLines; line++)
      ZorvekSceneRenderer_ObserveRaster(g_ppu, line, g_ram, rom.data(), (u32)rom.size(), gen, 1);
    ZorvekSceneRenderer_EndFrame(1, gen, 1);
    return &s_scene_packets[g_scene_complete];
  }
};

TEST_F(SceneCloud40, TheFormationInOamIsTheCloudAtItsOriginOrSixPixelsLeft) {
  struct Case {
    const char* what;
    i32 x, oam_dx;
    u8 visible;
  } cases[] = {{"at the snapshot's origin", kCloudX, 0, 1},
               {"the fallback six pixels left", kCloudX, -6, 1},
               {"hidden, 256 or more pixels right of the camera", 256, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(run(c.x, kCloudY, c.oam_dx, 40, c.visible));
    const ScenePacket* p = observe(image);
    ASSERT_EQ(p->valid, 1u) << "refused at line " << p->refuse_line << " reason " << p->refuse_reason;
    EXPECT_EQ(p->room, 40u);
    ASSERT_EQ(p->cloud.present, 1u);
    EXPECT_EQ(p->cloud.cell_count, 2u);
    EXPECT_EQ(p->cloud.matched, 2u);
    EXPECT_EQ(p->cloud.x, c.x + c.oam_dx);
    EXPECT_EQ(p->cloud.y, kCloudY);
    for (u32 k = 0; k < 2; k++) {
      EXPECT_EQ(p->cloud.cells[k].x, cells_[k].x);
      EXPECT_EQ(p->cloud.cells[k].tile, cells_[k].tile);
    }
    EXPECT_EQ(p->cloud.sprite[8] + p->cloud.sprite[9], 2) << "sprites 8 and 9 are the formation's";
    EXPECT_EQ(p->cloud.sprite[7] + p->cloud.sprite[10], 0);
    EXPECT_EQ(p->frame_counter, g_ram[0x0408]);
  }
}

TEST_F(SceneCloud40, NoCloudWhenOamTheRoomOrTheCodeDisagree) {
  // An OAM entry the decode does not give: a formation three pixels right.
  ASSERT_NO_FATAL_FAILURE(run(kCloudX, kCloudY, 3));
  const ScenePacket* p = observe(image);
  ASSERT_EQ(p->valid, 1u);
  EXPECT_EQ(p->cloud.present, 0u) << "a mismatching OAM entry";

  // The second cell's tile changed in the game's table.
  ASSERT_NO_FATAL_FAILURE(run(kCloudX, kCloudY));
  ASSERT_EQ(observe(image)->cloud.present, 1u) << "the baseline holds";
  WideCell changed = cells_[1];
  changed.tile ^= 1;
  zvtest::put_sprite_entry(g_ram + 0x3000, 9, changed);
  for (int i = 0; i < 2; i++) RtlRunFrame(0);
  layout(true);
  p = observe(image);
  ASSERT_EQ(p->valid, 1u);
  EXPECT_EQ(p->cloud.present, 0u) << "a changed tile";

  // Hidden and less than 256 pixels right of the camera.
  ASSERT_NO_FATAL_FAILURE(run(255, kCloudY, 0, 40, 0));
  p = observe(image);
  ASSERT_EQ(p->valid, 1u);
  EXPECT_EQ(p->cloud.present, 0u) << "hidden at 255";

  // Another room with the same formation.
  ASSERT_NO_FATAL_FAILURE(run(kCloudX, kCloudY, 0, 8));
  p = observe(image);
  ASSERT_EQ(p->valid, 1u);
  EXPECT_EQ(p->room, 8u);
  EXPECT_EQ(p->cloud.present, 0u) << "room 8";

  // A changed byte in each of the code spans the decision depends on.
  for (u32 address : {0x02C701u + 20, 0x01D5B6u + 100, 0x009A19u}) {
    SCOPED_TRACE(address);
    ASSERT_NO_FATAL_FAILURE(run(kCloudX, kCloudY));
    std::vector<u8> rom = image;
    rom[lorom_offset(address)] ^= 0x40;
    p = observe(rom);
    ASSERT_EQ(p->valid, 1u);
    EXPECT_EQ(p->cloud.present, 0u);
  }
}

TEST_F(SceneCloud40, TheViewDrawsTheFormationDriftingAndCoversItsNativeCells) {
  ASSERT_NO_FATAL_FAILURE(run(kCloudX, kCloudY));
  // Opaque cloud tiles ($20, $21, $30, $31) in colour 15 of sprite palette 0.
  constexpr u32 kCloudColour = 0x7C1F;
  for (u32 tile : {0x20u, 0x21u, 0x30u, 0x31u})
    for (u32 k = 0; k < 16; k++) g_ppu->vram[0x4000 + 16 * tile + k] = 0xFFFF;
  g_ppu->cgram[128 + 15] = kCloudColour;
  g_ppu->vram_changes++;
  const u32 colour = s_rgb15_table[kCloudColour];

  observe(image);
  ScenePacket* p = &s_scene_packets[g_scene_complete];
  ASSERT_EQ(p->valid, 1u);
  ASSERT_EQ(p->cloud.present, 1u);
  std::vector<u32> native(256 * kSceneLines);
  render_into(p, 256, native.data(), false);
  std::vector<u32> shown = native;
  ZorvekSceneRenderer_TryPresent(shown.data(), 1024, native.data(), 1024, 256, kSceneLines, RtlStateGeneration());

  constexpr int W = 800, H = 336;
  // Cloud-coloured pixels of a view: in the formation's native boxes and elsewhere.
  auto count = [&](const std::vector<u32>& view, int* at_home) {
    int ox = 0, oy = 0, all = 0;
    EXPECT_TRUE(ZorvekSceneRenderer_ViewPlacement(W, H, RtlStateGeneration(), &ox, &oy));
    *at_home = 0;
    for (int r = 0; r < H; r++)
      for (int c = 0; c < W; c++) {
        if ((view[(size_t)r * W + c] & 0xFFFFFF) != colour) continue;
        all++;
        for (u32 k = 0; k < 2; k++) {
          const WideCell& cell = cells_[k];
          const int nx = c - ox, ny = r - oy;
          *at_home += nx >= cell.x && nx < cell.x + cell.size && ny >= cell.y - 1 && ny <= cell.y + cell.size;
        }
      }
    return all;
  };
  int native_home = 0;
  std::vector<u32> view((size_t)W * H, 0);
  scene_view_reset();
  ASSERT_TRUE(ZorvekSceneRenderer_DrawView(view.data(), W * 4, W, H, native.data(), 1024, 256, kSceneLines,
                                           RtlStateGeneration()));
  EXPECT_EQ(count(view, &native_home), 320) << "the formation's 16 x 16 and 8 x 8 cells, once";
  EXPECT_EQ(native_home, 0) << "its native cells show the picture under it; the copy drifts in the view";

  // Without the formation in the packet the console's sprites stay where they are.
  p->cloud.present = 0;
  scene_view_reset();
  ASSERT_TRUE(ZorvekSceneRenderer_DrawView(view.data(), W * 4, W, H, native.data(), 1024, 256, kSceneLines,
                                           RtlStateGeneration()));
  EXPECT_EQ(count(view, &native_home), 320);
  EXPECT_EQ(native_home, 320);
}

}  // namespace
