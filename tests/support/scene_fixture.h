// Scenes for the independent scene renderer, built in C++: a synthetic 1 MiB
// LoROM image with the room's metatile definitions, the room registers and
// metatile maps in work RAM, and the console's picture unit programmed as the
// game programs a room (mode 1 with the BG3 priority bit, BG1/BG2 64 x 32
// tilemaps holding the maps' tiles around the camera, a BG3 HUD, sprites,
// CGRAM). Frames are drawn by the console's own beam driver with a line
// observer that hands each line to the renderer.
#pragma once
#include <cstring>
#include <functional>
#include <vector>

#include "game/menus/scene_renderer.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/rom_builder.h"
#include "tests/support/wide_room.h"

namespace zvtest {

inline constexpr WideRoom kSceneRoom2 = {2, 64, 64, 0x128000, 0x1A8000, 0x068E90};
inline constexpr WideRoom kSceneRoom44 = {44, 256, 192, 0x15A43D, 0x1B84D8, 0x078C00};
inline constexpr WideRoom kSceneOverworld = {0, 192, 192, 0x138000, 0x198000, 0x068000};
inline constexpr u8 kSceneDefaultMetatile = 9;

// The tile word a room's tilemap holds at world tile (c, r) of a layer: the
// maps' tiles inside the room, the default metatile's top-left tile left of
// and above the overworld, nothing elsewhere.
inline u16 scene_world_tile(const WideRoom& room, int layer, int c, int r) {
  if (c < 0 || r < 0) {
    if (room.id != 0) return 0;
    u16 w = wide_definition(kSceneDefaultMetatile, 0);
    if (layer) w &= (u16)~0x2000;
    return w;
  }
  if (c * 8 >= (int)room.tiles_w * 8 || r * 8 >= (int)room.tiles_h * 8) return 0;
  return wide_world_tile(layer, c, r);
}

struct SceneRig {
  Snes* snes = nullptr;
  Ppu* saved_ppu = g_ppu;
  Snes* saved_snes = g_snes;
  std::vector<u8> rom;
  std::vector<u32> frame;
  int margin = 0, width = 256;
  WideRoom room = kSceneRoom2;
  int cam_x = 0, cam_y = 0;
  u32 frame_number = 0;
  std::vector<PpuExtraObject> objects;
  std::vector<std::vector<u16>> object_pixels;
  int skip_line = 0;             // a line the observer never hands on
  int generation_step_from = 0;  // lines from here on carry the next generation

  SceneRig() {
    RomBuilder b(RomMap::LoRom, 1u << 20, 0);
    b.header(RomHeaderSpec());
    rom = b.build();
    std::memset(g_ram, 0, sizeof g_ram);
    snes = snes_init(g_ram);
    snes_reset(snes, true);
    snes_loadRom(snes, rom.data(), (u32)rom.size());
    g_snes = snes;
    g_ppu = snes->ppu;
    ppu_rasterReset();
  }
  ~SceneRig() {
    g_ppu = saved_ppu;
    g_snes = saved_snes;
    snes_free(snes);
    std::memset(g_ram, 0, sizeof g_ram);
  }
  SceneRig(const SceneRig&) = delete;
  SceneRig& operator=(const SceneRig&) = delete;

  Ppu* ppu() const { return snes->ppu; }
  void reg(u8 r, u8 v) { ppu_write(ppu(), r, v); }
  void reg16(u8 r, u16 v) { reg(r, (u8)v), reg(r, (u8)(v >> 8)); }

  // The room with the camera at (x, y); the picture unit `margin` columns wider on each side.
  void scene(const WideRoom& r, int x, int y, int m) {
    room = r, cam_x = x, cam_y = y, margin = m, width = 256 + 2 * m;
    wide_room_state(rom, r, x, y);
    g_ram[0x0052] = kSceneDefaultMetatile;
    Ppu* p = ppu();
    ppu_test::fill_cgram(p);
    // The HUD sprites' palette in colours no other entry uses.
    for (int i = 0; i < 16; i++) p->cgram[224 + i] = ppu_test::rgb15(31, 2 * i, 1);
    ppu_test::fill_chars(p, 0x0000, 4, 1, 445);
    ppu_test::fill_chars(p, 0x4000, 4, 1, 0x3F);  // sprite tiles
    ppu_test::fill_chars(p, 0x6000, 2, 1, 40);    // BG3 tiles
    ppu_test::hide_sprites(p);
    reg(0x00, 0x0F);
    reg(0x01, 0x02);
    reg(0x05, 0x09);
    reg(0x06, 0x00);
    reg(0x07, 0x71);
    reg(0x08, 0x79);
    reg(0x09, 0x3C);
    reg(0x0B, 0x00);
    reg(0x0C, 0x06);
    reg(0x2C, 0x1F);
    reg(0x2D, 0x00);
    scroll(x, y);
    tilemaps();
    hud();
    PpuSetExtraSpace(p, (u16)m);
    frame.assign((size_t)width * 224, 0);
    PpuBeginDrawing(p, frame.data(), (u32)width * 4, kPpuRenderOptimised);
  }
  void scroll(int x, int y) {
    for (u8 r : {0x0D, 0x0F}) reg16(r, (u16)(x & 0x3FF));
    for (u8 r : {0x0E, 0x10}) reg16(r, (u16)((y - 1) & 0x3FF));
    for (u8 r : {0x11, 0x12}) reg16(r, 0);
  }
  // BG1/BG2 64 x 32 tilemaps holding the world tiles of the 512 x 256 area from 128 left of the camera.
  void tilemaps() {
    const int c0 = (cam_x >> 3) - 16, r0 = cam_y >> 3;
    for (int layer = 0; layer < 2; layer++)
      for (int r = r0; r < r0 + 32; r++)
        for (int c = c0; c < c0 + 64; c++) {
          const int cm = ((c % 64) + 64) % 64, rm = ((r % 32) + 32) % 32;
          ppu()->vram[(layer ? 0x7800 : 0x7000) + 32 * rm + cm % 32 + (cm >= 32 ? 1024 : 0)] =
              scene_world_tile(room, layer, c, r);
        }
  }
  // The BG3 HUD on its bottom rows (high priority), a few low-priority text tiles
  // above it, and the HUD's eight sprites where the game keeps them.
  void hud() {
    Ppu* p = ppu();
    for (int i = 0; i < 1024; i++) p->vram[0x3C00 + i] = 0;
    for (int r = 24; r < 28; r++)
      for (int c = 0; c < 32; c++) p->vram[0x3C00 + 32 * r + c] = (u16)((1 + (r * 5 + c) % 39) | (c % 4) << 10 | 0x2000);
    for (int c = 4; c < 12; c++) p->vram[0x3C00 + 32 * 6 + c] = (u16)((1 + c) | 1 << 10);
    static const int kX[8] = {208, 216, 208, 216, 232, 240, 232, 240}, kY[8] = {192, 192, 200, 200, 192, 192, 200, 200};
    for (int e = 0; e < 8; e++) ppu_test::set_sprite(p, e, kX[e], kY[e], 0x24 + e, 0x3C, false);
  }
  // An extra object of w x h pixels at (x, y): opaque where (i + j) % 3 != 0.
  void add_object(int x, int y, int w, int h, u8 priority, i8 order, u32 sequence, u16 colour) {
    std::vector<u16> px((size_t)w * h);
    for (int j = 0; j < h; j++)
      for (int i = 0; i < w; i++) px[(size_t)j * w + i] = (i + j) % 3 ? (u16)(0x8000 | (colour + i * 3 + j)) : 0;
    object_pixels.push_back(std::move(px));
    PpuExtraObject o = {};
    o.x = x, o.y = y, o.width = (u16)w, o.height = (u16)h, o.pitch = (u16)w, o.priority = priority;
    o.order_slot = order, o.sequence = sequence;
    objects.push_back(o);
    for (size_t k = 0; k < objects.size(); k++) objects[k].pixels = object_pixels[k].data();
    PpuSetExtraObjects(ppu(), objects.data(), objects.size());
  }

  // Draws one frame with the console, each line handed to the renderer (and
  // to `at_line` after it, for changes between lines); then seals the packet.
  void draw(int kind = 1, const std::function<void(int)>& at_line = nullptr, u64 generation = 0) {
    struct Ctx {
      SceneRig* rig;
      int kind;
      u64 generation;
      const std::function<void(int)>* at_line;
    } ctx = {this, kind, generation ? generation : RtlStateGeneration(), &at_line};
    auto observer = [](Ppu* p, int line, void* user) {
      Ctx* c = static_cast<Ctx*>(user);
      const SceneRig* r = c->rig;
      const u64 g = c->generation + (r->generation_step_from && line >= r->generation_step_from ? 1 : 0);
      if (line != r->skip_line)
        ZorvekSceneRenderer_ObserveRaster(p, line, g_ram, r->rom.data(), (u32)r->rom.size(), g, c->kind);
      if (*c->at_line) (*c->at_line)(line);
    };
    snes_beam_frame_driver_draw_ppu_frame_observed(observer, &ctx);
    ZorvekSceneRenderer_EndFrame(++frame_number, ctx.generation, kind);
  }
  u32 px(int x, int y) const { return frame[(size_t)y * width + x] & 0xFFFFFF; }
};

}  // namespace zvtest
