// Synthetic rooms of the wide view for tests and benchmarks: the room
// registers and metatile maps in work RAM, the metatile definitions in a
// 1 MiB LoROM image, and the picture unit programmed as the game programs it
// for a camera, tilemaps written for that camera.
#pragma once
#include <cstring>
#include <vector>

#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace zvtest {

// Keeps the settings, the picture unit and the console a test replaces, and
// puts them back with work RAM cleared; widescreen is on meanwhile.
struct WideGlobals {
  Config config = g_config;
  Ppu* ppu = g_ppu;
  Snes* snes = g_snes;
  WideGlobals() { g_config.widescreen_enabled = true; }
  ~WideGlobals() {
    g_config = config;
    g_ppu = ppu;
    g_snes = snes;
    std::memset(g_ram, 0, sizeof g_ram);
  }
};

struct WideRoom {
  u32 id, tiles_w, tiles_h, tile_set, second, defs;
};
inline constexpr WideRoom kWideRoom1 = {1, 64, 96, 0x139A7A, 0x1A8000, 0x0689E0};
inline constexpr WideRoom kWideRoom3 = {3, 224, 204, 0x128B77, 0x1D8000, 0x069298};
inline constexpr WideRoom kWideRoom8 = {8, 192, 128, 0x12B297, 0x1891E4, 0x06999C};

inline u32 wide_lorom(u32 a) { return (a & 0x7FFF) | ((a >> 1) & 0xF8000); }

// Metatile bytes and definitions with every quadrant, palette and flip told apart.
inline u8 wide_bg1_metatile(int mx, int my) { return (u8)(mx * 7 + my * 13 + 1); }
inline u8 wide_bg2_metatile(int mx, int my) { return (u8)(mx * 3 + my * 5 + 17); }
inline u16 wide_definition(u32 m, u32 q) {
  return (u16)((1 + (m * 4 + q) % 440) | ((m % 7) << 10) | (((m >> 3) & 1) << 14) | (((m >> 4) & 1) << 13));
}

// The tile word the game puts in the tilemap for world tile (c, r) of a layer.
inline u16 wide_world_tile(int layer, int c, int r) {
  const bool inside = c >= 0 && r >= 0 && c < 256 && r < 256;
  const u8 m = !inside ? 0 : layer ? wide_bg2_metatile(c / 2, r / 2) : wide_bg1_metatile(c / 2, r / 2);
  u16 w = wide_definition(m, 2 * (r & 1) + (c & 1));
  if (layer) w &= (u16)~0x2000;
  return w;
}

// The room in g_ram with the camera at (x, y) (BG2 follows BG1), its
// definitions in `rom` (the rooms' tables overlap: only this one is written).
inline void wide_room_state(std::vector<u8>& rom, const WideRoom& r, int x, int y) {
  for (u32 m = 0; m < 256; m++)
    for (u32 q = 0; q < 4; q++) {
      const u16 w = wide_definition(m, q);
      rom[wide_lorom(r.defs) + 8 * m + 2 * q] = (u8)w;
      rom[wide_lorom(r.defs) + 8 * m + 2 * q + 1] = (u8)(w >> 8);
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
      g_ram[0x10000 + mx + 128 * my] = wide_bg1_metatile(mx, my);
      g_ram[0x14000 + mx + 128 * my] = wide_bg2_metatile(mx, my);
    }
  for (u32 a : {0x0480u, 0x0484u}) w16(a, (u32)x);
  for (u32 a : {0x0482u, 0x0486u}) w16(a, (u32)y);
  g_ram[0x0500] = 0xC0;
}

// Mode 1, BG1 and BG2 64 x 32 at $7000/$7800 scrolled to the camera, the
// tilemaps holding the 64 x 32 tiles from the camera's tile on.
inline void wide_room_program(Ppu* ppu, int x, int y) {
  auto reg = [ppu](u8 r, u8 v) { ppu_write(ppu, r, v); };
  auto reg16 = [&](u8 r, u16 v) { reg(r, (u8)v), reg(r, (u8)(v >> 8)); };
  reg(0x05, 0x01);
  reg(0x07, 0x71);
  reg(0x08, 0x79);
  reg(0x0B, 0x00);
  reg(0x2C, 0x03);
  reg(0x00, 0x0F);
  reg16(0x0D, (u16)(x & 0x3FF));
  reg16(0x0E, (u16)(y & 0x3FF));
  reg16(0x0F, (u16)(x & 0x3FF));
  reg16(0x10, (u16)(y & 0x3FF));
  const int c0 = x >> 3, r0 = y >> 3;  // arithmetic shift: floor
  for (int layer = 0; layer < 2; layer++)
    for (int r2 = r0; r2 < r0 + 32; r2++)
      for (int c = c0; c < c0 + 64; c++) {
        const int cm = ((c % 64) + 64) % 64, rm = ((r2 % 32) + 32) % 32;
        ppu->vram[(layer ? 0x7800 : 0x7000) + 32 * rm + cm % 32 + (cm >= 32 ? 1024 : 0)] =
            wide_world_tile(layer, c, r2);
      }
}

}  // namespace zvtest
