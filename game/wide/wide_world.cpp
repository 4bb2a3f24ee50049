// World characters and retained scene lookups: metatile words from the room's
// maps and the comparisons with VRAM. Pure apart from retained_scene_matches.
#include "game/wide/wide_world.h"

#include <cstring>

#include "game/wide/wide_common.h"

using namespace zwide;

namespace {

// Word offset of the map byte's quadrant in a metatile's definition.
u32 quadrant(int x, int y) { return 4 * ((y / 8) & 1) + 2 * ((x / 8) & 1); }
bool off_map(int x, int y) { return x < 0 || y < 0 || x > 2047 || y > 2047; }

}  // namespace

u16 zorvek_wide_metatile_tile(const u8* map, const u8* defs, u8 default_metatile, int layer, int x, int y) {
  if (!map || !defs) return 0;
  const u8 m = off_map(x, y) ? default_metatile : map[x / 16 + 128 * (y / 16)];
  const u32 o = 8u * m + quadrant(x, y);
  u16 word = (u16)(defs[o] | defs[o + 1] << 8);
  if (layer == 1) word &= (u16)~0x2000;
  return word;
}

u16 zorvek_wide_live_tile(const u8* w, const u8* rom, u32 rom_size, int layer, int x, int y) {
  if (!w) return 0;
  const u32 map = rd24(w, layer ? kBg2Map : kBg1Map), defs = rd24(w, layer ? kBg2Defs : kBg1Defs);
  const u8 m = off_map(x, y) ? w[kDefaultMetatile]
                             : guest_byte(w, rom, rom_size, (map + (u32)(x / 16) + 128u * (u32)(y / 16)) & 0xFFFFFF);
  u16 word = guest_word(w, rom, rom_size, (defs + 8u * m + quadrant(x, y)) & 0xFFFFFF);
  if (layer == 1) word &= (u16)~0x2000;
  return word;
}

bool ZorvekWideEntities_WorldCharacters(const u8* vram_chars, const u8* copy, const u8* used) {
  if (!vram_chars || !copy || !used) return false;
  for (u32 c = 0; c < 1024; c++)
    if (used[c] && std::memcmp(vram_chars + 32 * c, copy + 32 * c, 32) != 0) return false;
  return true;
}

bool ZorvekWideEntities_WorldTilemap(const u16* vram, u32 base, int col, int row, const u16* grid) {
  if (!vram || !grid || col < 0 || row < 0 || base > 30720) return false;
  for (int i = 0; i < 24; i++)
    for (int j = 0; j < 30; j++) {
      const int c = (col + j) % 64;
      const u32 a = base + 32u * (u32)((row + i) % 32) + (u32)(c % 32) + (c >= 32 ? 1024u : 0u);
      if (vram[a] != grid[30 * i + j]) return false;
    }
  return true;
}

bool retained_scene_matches() { return false; }
