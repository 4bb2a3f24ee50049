// Scenery capture checks: the parallax rooms' scroll rules and tilemap pages,
// the menu overlay on background 3, and the blanking of margins. Pure: reads
// only what it is handed and the ROM contract.
#include "game/wide/wide_capture.h"

#include <cstdio>
#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_common.h"
#include "runtime/fnv.h"

using namespace zwide;

namespace {

// Rows of the parallax pages; each room uses one for words $7800-$7BFF and one for $7C00-$7FFF.
const char* const kSpanIds[9] = {"wide.parallax0", "wide.parallax1", "wide.parallax2",
                                 "wide.parallax3", "wide.parallax4", "wide.parallax5",
                                 "wide.parallax6", "wide.parallax7", "wide.parallax8"};
const char* const kPageIds[9] = {"wide.parallax_page0", "wide.parallax_page1", "wide.parallax_page2",
                                 "wide.parallax_page3", "wide.parallax_page4", "wide.parallax_page5",
                                 "wide.parallax_page6", "wide.parallax_page7", "wide.parallax_page8"};

bool room_rows(u32 room, int* a, int* b) {
  switch (room) {
    case 7: *a = 0, *b = 0; return true;
    case 12: *a = 1, *b = 2; return true;
    case 18: case 19: *a = 3, *b = 4; return true;
    case 40: case 41: *a = 5, *b = 6; return true;
    case 42: *a = 7, *b = 8; return true;
    default: return false;
  }
}

bool page_holds(const u16* vram, u32 first_word, int row) {
  const char* expected = rom_contract_value(kPageIds[row]);
  if (!expected || std::strlen(expected) != 16) return false;
  u64 h = kFnv64Basis;
  for (u32 i = 0; i < 1024; i++) {
    const u16 v = vram[first_word + i];
    const u8 b[2] = {(u8)v, (u8)(v >> 8)};
    h = fnv1a64_update(h, b, 2);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
  return std::strcmp(hex, expected) == 0;
}

}  // namespace

const char* zorvek_wide_parallax_span_id(int row) { return row >= 0 && row < 9 ? kSpanIds[row] : nullptr; }
const char* zorvek_wide_parallax_page_id(int row) { return row >= 0 && row < 9 ? kPageIds[row] : nullptr; }

bool ZorvekWideEntities_ParallaxRoomScroll(u32 room, int x1, int y1, int x2, int y2) {
  if (room > 42 || x2 != x1 / 4 || y2 != y1 / 4) return false;
  switch (room) {
    case 12: case 18: case 19: case 40: case 41: case 42: return x1 >= 0 && y1 >= 0 && x1 < 2048 && y1 < 2048;
    case 7: return x1 >= 0 && y1 >= 0 && x1 < 1024 && y1 < 1024;
    default: return false;
  }
}

bool ZorvekWideEntities_ParallaxScroll(int x1, int y1, int x2, int y2) {
  return ZorvekWideEntities_ParallaxRoomScroll(7, x1, y1, x2, y2);
}

bool ZorvekWideEntities_ParallaxRaster(const int* origin, const int* raster) {
  if (!origin || !raster || origin[0] < 0 || origin[1] < 0 || origin[0] >= 2048 || origin[1] >= 2048) return false;
  for (int axis = 0; axis < 2; axis++) {
    const int u = unwrap(raster[axis], origin[axis]) + 512;
    if (u < 512 || u >= 2560 || (u - 512) / 4 != raster[2 + axis]) return false;
  }
  return true;
}

bool ZorvekWideEntities_ParallaxMapForRoom(const u16* vram, const u8* rom, u32 rom_size, u32 room) {
  int rows[2];
  if (!vram || !rom || rom_size != kRomSize || !room_rows(room, &rows[0], &rows[1])) return false;
  for (int k = 0; k < 2; k++)
    if (!rom_contract_holds(kSpanIds[rows[k]], rom, rom_size) || !page_holds(vram, 0x7800 + 0x400 * k, rows[k]))
      return false;
  return true;
}

bool ZorvekWideEntities_ParallaxMap(const u16* vram, const u8* rom, u32 rom_size) {
  return ZorvekWideEntities_ParallaxMapForRoom(vram, rom, rom_size, 7);
}

bool ZorvekWideEntities_MenuOverlay(const u16* vram, u32 tilemap_word, u32 char_base_word) {
  if (!vram) return true;
  for (u32 i = 0; i < 32 * 24; i++) {
    // Guest-written bases can point anywhere: every read wraps in the 32 K words.
    const u16 entry = vram[(tilemap_word + i) & 0x7FFF];
    const u32 ch = char_base_word + 8 * (entry & 0x3FF);
    for (u32 k = 0; k < 8; k++)
      if (vram[(ch + k) & 0x7FFF]) return true;
  }
  return false;
}

void ZorvekWideEntities_BlankField(u32* pixels, int pitch, int width, int height) {
  if (!pixels || width < 256 || height <= 0 || pitch < 4 * width) return;
  const int left = (width - 256) / 2, right = width - 256 - left;
  for (int y = 0; y < height; y++) {
    u32* row = (u32*)((u8*)pixels + (size_t)y * pitch);
    std::memset(row, 0, (size_t)left * 4);
    std::memset(row + left + 256, 0, (size_t)right * 4);
  }
}

void ZorvekWideEntities_BlankMargins(u16* line, int start, int left, int right) {
  if (!line) return;
  for (int i = start - left; i < start; i++)
    if (i >= 0) line[i] = kPpuEmptyCode;
  for (int i = start + 256; i < start + 256 + right; i++) line[i] = kPpuEmptyCode;
}

void ZorvekWideEntities_MaskRoomRow(u32* row, int width, int world_x, int world_y, int room_w, int room_h) {
  if (!row || width < 256) return;
  const int side = (width - 256) / 2;
  const bool inside_rows = world_y >= 0 && world_y < room_h;
  for (int x = 0; x < width; x++) {
    const int j = x - side;
    if (j >= 0 && j < 256) continue;
    if (!inside_rows || world_x + j < 0 || world_x + j >= room_w) row[x] = 0;
  }
}
