// The sword reach cue and the sword extension. Reads work RAM, the ROM and the
// picture unit's OAM, VRAM and CGRAM; writes only the picture unit's extra-object
// list, and only with entries of other producers kept in their order.
#include "game/features/sword_visual.h"

#include <cstdlib>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/features/quality_options.h"
#include "snes/ppu.h"

namespace {

constexpr u32 kRomBytes = 0x100000;
constexpr u32 kHitTable = 0xB6F0;    // $01:B6F0
constexpr u32 kOffsets = 0xE2D4;     // $01:E2D4
constexpr u32 kCells = 0xF28E;       // $01:F28E
constexpr u32 kTiles = 0x88000;      // $11:8000
constexpr u32 kSpansEnd = 0xF2EE;    // the highest span's end
// Producers' lists are taken up to 512 entries; remove_own accepts a longer one only if it is
// s_list itself.
constexpr size_t kMaxList = 514;
constexpr u32 kFirstCellTile = 25;

bool s_cue_on = false;
PpuExtraObject s_list[kMaxList];
// The 16 by 16 sword sits in the middle of this canvas, with 16 pixels of room on each side for
// the longer blade.
u16 s_extension[48 * 48];
SwordRangeImage s_cue;

i16 rom16(const u8* rom, u32 at) { return (i16)(rom[at] | rom[at + 1] << 8); }
u16 word(const u8* w, u32 a) { return (u16)(w[a] | w[a + 1] << 8); }

// Own objects are known by their pixel buffers, which are static and so keep the same address from
// frame to frame.
bool ours(const PpuExtraObject& o) { return o.pixels == s_extension || o.pixels == s_cue.pixels; }

// Drops last frame's objects from the installed list, keeping the others in order.
void remove_own(Ppu* ppu) {
  const size_t n = ppu->extra_object_count;
  const PpuExtraObject* list = ppu->extra_objects;
  if (!list || n < 1 || n > kMaxList || (n > 512 && list != s_list)) return;
  bool any = false;
  for (size_t i = 0; i < n && !any; i++) any = ours(list[i]);
  if (!any) return;
  size_t kept = 0;
  // Safe when the list is s_list itself, since `kept` never passes `i` and no unread entry is
  // overwritten.
  for (size_t i = 0; i < n; i++)
    if (!ours(list[i])) s_list[kept++] = list[i];
  PpuSetExtraObjects(ppu, s_list, kept);
}

// Compares 16 signed words: x0, x1, y0 and y1 for each of the four facings.
bool table_matches(const u8* rom, const i32* known) {
  for (u32 i = 0; i < 16; i++)
    if (rom16(rom, kHitTable + 2 * i) != known[i]) return false;
  return true;
}

struct Pixel {
  int x, y;
};

// The blade drawn one pixel across and continued past its tip.
bool build_extension(const u16* sword, int hx, int hy) {
  int count = 0;
  Pixel hilt{}, tip{};
  long best = -1;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // The hilt is the drawn pixel nearest to (hx, hy), the hero's position in sword coordinates.
      // The tip, found next, is the drawn pixel farthest from the hilt.
      if (!sword[y * 16 + x]) continue;
      count++;
      const long d = (long)(x - hx) * (x - hx) + (long)(y - hy) * (y - hy);
      if (best < 0 || d < best) {
        best = d;
        hilt = {x, y};
      }
    }
  if (count < 3 || count > 128) return false;
  best = -1;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      if (!sword[y * 16 + x]) continue;
      const long d = (long)(x - hilt.x) * (x - hilt.x) + (long)(y - hilt.y) * (y - hilt.y);
      if (d > best) {
        best = d;
        tip = {x, y};
      }
    }
  // This is a squared distance: a tip 2 across and 2 down gives 8 and is refused, 3 across gives 9
  // and passes. It also keeps `length` below from being 0.
  if (best <= 8) return false;
  std::memset(s_extension, 0, sizeof s_extension);
  const int ddx = tip.x - hilt.x, ddy = tip.y - hilt.y;
  // The copy is shifted across the blade, by x for a steep one and by y otherwise, which makes the
  // blade look thicker.
  const bool vertical = std::abs(ddx) < std::abs(ddy);
  const int s = vertical ? 1 : 0, t = vertical ? 0 : 1;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      if (sword[y * 16 + x]) s_extension[(16 + y + t) * 48 + 16 + x + s] = sword[y * 16 + x];
  const int length = std::abs(ddx) > std::abs(ddy) ? std::abs(ddx) : std::abs(ddy);
  const int half = length / 2;
  // Starting half a step out makes the truncating divisions round to nearest. For a blade of 10 by
  // 4, the first points past the tip are (1, 0) and (2, 1).
  int rx = ddx + (ddx < 0 ? -half : half), ry = ddy + (ddy < 0 ? -half : half);
  const u16 colour = sword[tip.y * 16 + tip.x];
  auto paint = [&](int x, int y) {
    if (x >= 0 && x < 48 && y >= 0 && y < 48) s_extension[y * 48 + x] = colour;
  };
  for (int step = 0; step < 12; step++) {
    const int px = tip.x + rx / length, py = tip.y + ry / length;
    // The blade stops growing 38 pixels from the hero on either axis, or after 12 steps.
    if (std::abs(px - hx) <= 38 && std::abs(py - hy) <= 38) {
      paint(16 + px, 16 + py);
      paint(16 + px + s, 16 + py + t);
    }
    rx += ddx;
    ry += ddy;
  }
  return true;
}

}  // namespace

void ZorvekSwordVisual_SetRangeCue(bool on) {
  zorvek_call_trace("ZorvekSwordVisual_SetRangeCue");
  s_cue_on = on;
}

bool ZorvekSwordRange_Build(const u8* rom, u32 rom_size, u32 facing, i32 origin_x, i32 origin_y,
                            SwordRangeImage* image) {
  if (!image) return false;
  // Cleared before the other checks, so a refused call leaves an empty image.
  std::memset(image, 0, sizeof *image);
  if (!rom || rom_size != kRomBytes || facing > 3 || origin_x < 0 || origin_x > 0x7FFF || origin_y < 0 ||
      origin_y > 0x7FFF)
    return false;
  if (!rom_contract_holds(kContractSwordRange, rom, rom_size) ||
      !(table_matches(rom, kZorvekSwordRectStock) || table_matches(rom, kZorvekSwordRectCleave)))
    return false;
  const i32 x0 = rom16(rom, kHitTable + 8 * facing), x1 = rom16(rom, kHitTable + 8 * facing + 2);
  const i32 y0 = rom16(rom, kHitTable + 8 * facing + 4), y1 = rom16(rom, kHitTable + 8 * facing + 6);
  // The edges are inclusive, so x0 = 4 and x1 = 20 give w = 16 and a width of 17. A reversed pair
  // wraps to a huge unsigned value and is refused below.
  const u32 w = (u32)(x1 - x0), h = (u32)(y1 - y0);
  if (w >= 48 || h >= 48) return false;
  image->x = origin_x + x0;
  image->y = origin_y + y0;
  image->width = w + 1;
  image->height = h + 1;
  // Each corner arm is up to five pixels long: with w = 16, columns 0-4 and 12-16 are marked.
  const u32 aw = w < 4 ? w : 4, ah = h < 4 ? h : 4;
  for (u32 r : {0u, h})
    for (u32 c = 0; c <= w; c++)
      if (c <= aw || c >= w - aw) image->pixels[r * 48 + c] = kSwordCueColour;
  for (u32 c : {0u, w})
    for (u32 r = 0; r <= h; r++)
      if (r <= ah || r >= h - ah) image->pixels[r * 48 + c] = kSwordCueColour;
  return true;
}

bool ZorvekSwordVisual_Prepare(Ppu* ppu, const u8* rom, u32 rom_size, const u8* wram, bool extend) {
  zorvek_call_trace("ZorvekSwordVisual_Prepare");
  if (!ppu) return false;
  // Runs before the checks that can refuse, so last frame's objects do not stay on screen when the
  // swing ends.
  remove_own(ppu);
  if (!(s_cue_on || extend) || !rom || !wram || rom_size < kSpansEnd) return false;
  for (const char* id : kContractSwordSpanIds)
    if (!rom_contract_holds(id, rom, rom_size)) return false;
  // Needs full brightness without forced blank, sprite tiles at VRAM word 0x4000, no sprite
  // priority rotation and background mode 1. The decoding below relies on that tile base.
  if (ppu->inidisp != 0x0F || ppu->obsel != 0x02 || (ppu->oamaddh & 0x80) || (ppu->bgmode & 7) != 1) return false;
  const u8* w = wram;
  const u32 step = w[0x051D], frame = w[0x051C], facing = w[0x050A];
  // Each facing has three steps and the swing's frames start at 36: step 7 needs facing 2 and
  // frame 43.
  if (w[0x100E] != 0 || w[0x041B] != 0 || w[0x0417] > 1 || (w[0x0500] & 0xC1) != 0xC0 || w[0x0501] != 0x10 ||
      w[0x0518] != 0 || w[0x0515] != 0 || step > 11 || step / 3 != facing || frame != step + 36)
    return false;
  const size_t listed = ppu->extra_object_count;
  if (listed > 512 || (listed && !ppu->extra_objects)) return false;
  const i32 sx = (i16)word(w, 0x050C), sy = (i16)word(w, 0x050E);
  // The screen position must equal the difference of the two word pairs, compared in 16 bits so
  // that wrapping does not matter.
  if ((u16)(word(w, 0x0502) - word(w, 0x0480)) != (u16)sx || (u16)(word(w, 0x0504) - word(w, 0x0482)) != (u16)sy)
    return false;
  const i32 dx = rom16(rom, kOffsets + 4 * frame), dy = rom16(rom, kOffsets + 4 * frame + 2);
  const i32 bx = sx + dx, by = sy + dy;
  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  u16 sword[16 * 16] = {};
  u16 cells[4];
  int index[4];
  bool visible[4];
  // The sword is four 8 by 8 cells: bit 0 of `i` is the column, bit 1 the row. Each must match the
  // ROM in VRAM and have exactly one sprite.
  for (u32 i = 0; i < 4; i++) {
    const u16 d = (u16)rom16(rom, kCells + 8 * step + 2 * i);
    cells[i] = d;
    const u32 source = kTiles + 32 * (d & 0x1FF);
    if (source + 32 > rom_size) return false;
    const u32 tile_word = 0x4000 + 16 * (kFirstCellTile + i);
    for (u32 k = 0; k < 16; k++)
      if (vram[tile_word + k] != (u16)(rom[source + 2 * k] | rom[source + 2 * k + 1] << 8)) return false;
    const u32 want_x = (u32)(bx + 8 * (i & 1)) & 0x1FF, want_y = (u32)(by + 8 * (i >> 1)) & 0xFF;
    // Palette, priority and flip bits come from the ROM's cell word; the tile number is replaced
    // by the cell's place in VRAM.
    const u16 want_word = (u16)((d & 0xFE00) | (kFirstCellTile + i));
    int found = -1;
    for (int e = 0; e < 128; e++) {
      // The high table packs two bits per sprite: bit 0 is the ninth bit of x and bit 1 the large
      // size, which a sword cell must not have.
      const u8 high = (u8)(ppu->oam_high[e >> 2] >> ((e & 3) * 2));
      const u32 x = (ppu->oam[2 * e] & 0xFF) | (high & 1) << 8, y = ppu->oam[2 * e] >> 8;
      if ((high & 2) || x != want_x || y != want_y || ppu->oam[2 * e + 1] != want_word) continue;
      if (found >= 0) return false;  // a second sprite shows the same cell
      found = e;
    }
    if (found < 0) return false;
    index[i] = found;
    visible[i] = false;
    const u32 palette = (d >> 9) & 7;
    for (u32 r = 0; r < 8; r++) {
      const u16 p01 = vram[tile_word + r], p23 = vram[tile_word + r + 8];
      for (u32 x = 0; x < 8; x++) {
        const int bit = 7 - (int)x;
        // Words 0-7 of a tile hold bit planes 0 and 1, words 8-15 planes 2 and 3. Colour 0 is
        // transparent and is skipped.
        const u32 v = ((p01 >> bit) & 1) | ((p01 >> (bit + 8)) & 1) << 1 | ((p23 >> bit) & 1) << 2 |
                      ((p23 >> (bit + 8)) & 1) << 3;
        if (!v) continue;
        const u32 cx = (d & 0x4000) ? 7 - x : x, cy = (d & 0x8000) ? 7 - r : r;
        // Sprite palettes start at CGRAM entry 128; bit 15 marks the pixel as opaque.
        sword[(8 * (i >> 1) + cy) * 16 + 8 * (i & 1) + cx] = (u16)(ppu->cgram[128 + 16 * palette + v] | 0x8000);
        visible[i] = true;
      }
    }
  }
  int first = -1;
  for (int i = 0; i < 4 && first < 0; i++)
    if (visible[i]) first = i;
  if (first < 0) return false;
  for (int i = 0; i < 4; i++) {
    // The four sprites must be neighbours in OAM and the visible ones must share palette and
    // priority, because one order slot and one set of attributes stand for the whole sword.
    if (index[i] != index[0] + i) return false;
    if (visible[i] && ((cells[i] >> 9) & 0x1F) != ((cells[first] >> 9) & 0x1F)) return false;
  }
  // The cells start at (sx + dx, sy + dy), so the hero lies at (-dx, -dy) inside the sword image.
  const bool extended = extend && build_extension(sword, -dx, -dy);
  const bool cue = s_cue_on && ZorvekSwordRange_Build(rom, rom_size, facing, sx, sy, &s_cue);
  if (!(extended || cue) || listed > 511) return false;
  if (ppu->extra_objects != s_list)
    for (size_t i = 0; i < listed; i++) s_list[i] = ppu->extra_objects[i];
  size_t n = listed;
  const u16 attr = cells[first];
  PpuExtraObject o{};
  o.priority = (u8)((attr >> 12) & 3);
  // Bit 11 is the top palette bit: on this hardware colour math affects only sprite palettes 4 to
  // 7.
  o.color_math = (u8)((attr >> 11) & 1);
  o.order_slot = (i8)index[first];
  if (extended) {
    o.x = bx - 16;
    o.y = by - 16;
    o.width = o.height = o.pitch = 48;
    o.sequence = 1;
    o.pixels = s_extension;
    s_list[n++] = o;
  }
  // With 511 entries from others, the extension takes the last place and the cue is left out.
  if (cue && n < 512) {
    o.x = s_cue.x;
    o.y = s_cue.y;
    o.width = (u16)s_cue.width;
    o.height = (u16)s_cue.height;
    o.pitch = 48;
    o.sequence = 2;
    o.pixels = s_cue.pixels;
    s_list[n++] = o;
  }
  PpuSetExtraObjects(ppu, s_list, n);
  return true;
}
