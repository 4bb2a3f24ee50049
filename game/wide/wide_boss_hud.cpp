// The boss status field (see wide_boss_hud.h).
#include "game/wide/wide_boss_hud.h"

#include <cstring>

#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "game/wide/wide_common.h"
#include "base/fnv.h"
#include "snes/ppu.h"

using namespace zwide;

// Redraws a boss gauge, a strip of 128 x 8 pixels, with finer steps than the game's own tiles
// show. ObserveField checks the image, room, boss and picture registers, then stores three
// versions of the strip: as the game draws it, with the finer fill, and the finer fill without its
// background. Draw swaps the second in where the frame holds exactly the first. DrawDetached works
// on a picture that already holds the second and puts the third near the bottom of another
// surface. Both draw only when the packet is valid and of the same state generation.
const char* const kBossHudSpanIds[kBossHudSpans] = {
    "boss_hud.code0",  "boss_hud.code1",  "boss_hud.code2",  "boss_hud.room70_0", "boss_hud.room70_1",
    "boss_hud.room70_2", "boss_hud.room70_3", "boss_hud.room71_0", "boss_hud.room71_1", "boss_hud.room71_2",
    "boss_hud.room71_3"};

namespace {

constexpr int kFieldW = 128, kFieldH = 8, kFieldX = 64, kFieldY = 207;
// The nine tiles $2DD0 to $2DD8 are the fill steps from empty to full. Their palette bits select
// palette 3, which in 2 bits per pixel starts at colour 12, the base used when the strip is built.
constexpr u16 kEmptyTile = 0x2DD0, kFullTile = 0x2DD8;
// With BG3's map at $3C00, word $3F48 is 840 words in: row 26, column 8, so x = 64. The character
// base $6000 follows from bg34nba = 6, which picture_unit_holds requires.
constexpr u32 kGaugeMapWord = 0x3F48, kGaugeCharBase = 0x6000;

const u8* s_image = nullptr;
u32 s_image_size = 0;

struct Packet {
  u32 native[kFieldH][kFieldW];
  u32 replacement[kFieldH][kFieldW];
  u32 detached[kFieldH][kFieldW];
  u64 generation;
  i32 frame;
  bool valid;
  u32 value, scale, boss;
} s_packet;

bool spans_hold(int first, int count) {
  for (int i = first; i < first + count; i++)
    if (!rom_contract_holds(kBossHudSpanIds[i], s_image, s_image_size)) return false;
  return true;
}

bool gauge_chars_hold(const u16* vram) {
  u64 h = kFnv64Basis;
  // Tile $1D0 starts at $6000 + $1D0 * 8 = $6E80, and nine tiles of 8 words end at $6EC7. Each
  // word is hashed low byte first, so the digest does not depend on the host's byte order.
  for (u32 w = 0x6E80; w <= 0x6EC7; w++) {
    const u8 b[2] = {(u8)vram[w], (u8)(vram[w] >> 8)};
    h = fnv1a64_update(h, b, 2);
  }
  return rom_contract_observe(kBossHudGaugeChars, h);
}

bool room_state_holds(const u8* w, u32 room) {
  // Each room row is 56 bytes, and WRAM must hold the whole row unchanged. Room 70 starts 3920
  // bytes into the table.
  const u32 row = rom_contract_lorom_offset(0x05B2DF + 56 * room);
  if (row + 56 > s_image_size || std::memcmp(s_image + row, w + kRoomKind, 56) != 0) return false;
  return w[0x0098] != 0 && w[0x009A] == 64 && w[kLoading] == 0;
}

// The boss's state: value, scale and boss number; false when it is not the known one.
bool boss_holds(const u8* w, u32 room, u32* value, u32* scale, u32* boss) {
  if (room == 70) {
    if ((w[0x04E0] & 1) || w[0x0540] < 0xC0 || w[0x0558] != 3 || w[0x055B] != 10 || rd16(w, 0x0560) != 256 ||
        w[0x0618] != 2 || w[0x061B] != 37 || w[0x0600] < 0xC0)
      return false;
    *value = rd16(w, 0x0620), *scale = 1280, *boss = 1;
    // Spans 3 to 6 belong to room 70 and 7 to 10 to room 71; the first three are common code,
    // checked by ObserveField.
    return *value <= 1280 && spans_hold(3, 4);
  }
  if (w[0x0540] > 63 || w[0x0558] != 1 || w[0x055B] != 2 || rd16(w, 0x0560) != 0 || w[0x0598] != 2 ||
      w[0x059B] != 38 || w[0x0580] < 0xC0)
    return false;
  *value = rd16(w, 0x05A0), *scale = 500, *boss = 2;
  return *value <= 500 && spans_hold(7, 4);
}

// Pins down the picture settings that underlay takes for granted: full brightness, no mosaic,
// windows or colour math, fixed map and sprite bases, and sprites in plain OAM order. Sprite
// limits must be off because underlay draws all sprites on a line. Loosening a test here means
// teaching underlay that case.
bool picture_unit_holds(const Ppu* p) {
  return p->inidisp == 15 && p->bgmode == 9 && p->obsel == 2 && p->bg12nba == 0 && p->bg34nba == 6 &&
         p->bgsc[0] == 0x71 && p->bgsc[1] == 0x79 && p->bgsc[2] == 0x3C && p->bg_hofs[2] == 0 && p->bg_vofs[2] == 0 &&
         p->bg_hofs[0] == p->bg_hofs[1] && p->bg_vofs[0] == p->bg_vofs[1] && p->mosaic == 0 && p->setini == 0 &&
         p->cgadsub == 0 && p->w12sel == 0 && p->w34sel == 0 && p->wobjsel == 0 && !(p->cgwsel & 1) &&
         !(p->oamaddh & 0x80) && p->tmw == 0 && p->tsw == 0 && p->tm == 0x1F && p->ts == 0x1F &&
         (p->render_flags & kPpuRenderNoSpriteLimits);
}

// A run of full tiles, at most one other, then only empty ones.
bool gauge_tiles_hold(const u16* tiles) {
  int n = 0;
  for (int i = 0; i < 16; i++)
    if (tiles[i] < kEmptyTile || tiles[i] > kFullTile) return false;
  while (n < 16 && tiles[n] == kFullTile) n++;
  if (n < 16) n++;
  for (; n < 16; n++)
    if (tiles[n] != kEmptyTile) return false;
  return true;
}

// The scene behind the field: backdrop, BG1, BG2 and the sprites.
void underlay(const Ppu* p, const u16* vram, u32 out[kFieldH][kFieldW]) {
  // Higher numbers cover lower ones. The backdrop is 0, BG2 is 7 or 11, BG1 is 8 or 12, and
  // sprites are 2, 6, 10 or 14, so a sprite of priority 2 (10) lies over low BG1 (8) but under
  // high BG2 (11).
  u8 prio[kFieldH][kFieldW] = {};
  for (int r = 0; r < kFieldH; r++)
    for (int k = 0; k < kFieldW; k++) out[r][k] = zorvek_boss_hud_rgb(p->cgram[0]);
  for (int layer = 0; layer < 2; layer++) {
    const u32 map = (u32)(p->bgsc[layer] >> 2) << 10;
    const u32 chars = (u32)((layer ? p->bg12nba >> 4 : p->bg12nba) & 15) * 4096;
    const u8 low = layer ? 7 : 8, high = layer ? 11 : 12;
    for (int r = 0; r < kFieldH; r++) {
      const int y = (p->bg_vofs[layer] + 208 + r) & 255;
      for (int k = 0; k < kFieldW; k++) {
        const int x = (p->bg_hofs[layer] + 64 + k) & 511;
        // The map is two 32 x 32 screens side by side. Bit 8 of x picks the second, 1024 words on.
        const u16 tile = vram[(map + (x & 256 ? 1024 : 0) + (y >> 3) * 32 + ((x >> 3) & 31)) & 0x7FFF];
        const u32 c = zorvek_boss_hud_pixel(vram, tile, x & 7, y & 7, chars, 4);
        const u8 pr = tile & 0x2000 ? high : low;
        if (c && pr > prio[r][k]) {
          out[r][k] = zorvek_boss_hud_rgb(p->cgram[((tile >> 10) & 7) * 16 + c]);
          prio[r][k] = pr;
        }
      }
    }
  }
  for (int r = 0; r < kFieldH; r++) {
    // The first sprite in OAM order with a solid pixel owns that column, even if a background then
    // covers it. A later sprite of higher priority must not show through there.
    bool taken[kFieldW] = {};
    for (int i = 0; i < 128; i++) {
      const u16 w0 = p->oam[2 * i], w1 = p->oam[2 * i + 1];
      // The high table packs two bits per sprite, four sprites to a byte: bit 8 of x, then the
      // size bit.
      const u8 hi = (u8)(p->oam_high[i >> 2] >> ((i & 3) * 2));
      int x = (w0 & 0xFF) | (hi & 1) << 8;
      if (x >= 384) x -= 512;
      const int size = hi & 2 ? 16 : 8;
      if (x > 191 || x + size <= 64) continue;
      int row = (kFieldY + r - (w0 >> 8)) & 255;
      if (row >= size) continue;
      const u8 attr = (u8)(w1 >> 8);
      if (attr & 0x80) row = size - 1 - row;
      const u32 base = 0x4000 + (attr & 1 ? 0x1000 : 0);
      const u8 pr = (u8)(2 + 4 * ((attr >> 4) & 3));
      for (int sx = 0; sx < size; sx++) {
        const int k = x + sx - kFieldX;
        if (k < 0 || k >= kFieldW || taken[k]) continue;
        const int cx = attr & 0x40 ? size - 1 - sx : sx;
        const u32 t = w1 & 0xFF;
        // Row and column of the tile number wrap separately within 16. Tile $1F at cx = 8
        // continues in $10, not $20. Flips are already in cx and row, so ch carries no flip bits.
        const u16 ch = (u16)((((t >> 4) + (row >> 3)) & 15) << 4 | ((t + (cx >> 3)) & 15));
        const u32 c = zorvek_boss_hud_pixel(vram, ch, cx & 7, row & 7, base, 4);
        if (!c) continue;
        taken[k] = true;
        if (pr > prio[r][k]) {
          out[r][k] = zorvek_boss_hud_rgb(p->cgram[128 + 16 * ((attr >> 1) & 7) + c]);
          prio[r][k] = pr;
        }
      }
    }
  }
}

}  // namespace

u32 zorvek_boss_hud_rgb(u16 c) {
  const u32 r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
  // Each 5-bit channel becomes 8 bits by repeating its top bits below, so 31 gives 255 and 16
  // gives 132. The top byte of the result is 0.
  return ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// Returns the colour index within the palette, with 0 as transparent. Addresses count words: a
// tile takes 8 words at 2 bits per pixel and 16 at 4, where the upper two planes lie 8 words after
// the lower two. Column 0 is bit 7.
u32 zorvek_boss_hud_pixel(const u16* vram, u16 tile, int column, int row, u32 base, int bpp) {
  const u32 line = (u32)(tile & 0x8000 ? 7 - row : row);
  const int bit = 7 - (tile & 0x4000 ? 7 - column : column);
  const u32 a = base + line + (u32)(tile & 0x3FF) * (bpp == 4 ? 16 : 8);
  const u16 w0 = vram[a & 0x7FFF];
  u32 c = ((w0 >> bit) & 1) | ((w0 >> (bit + 8)) & 1) << 1;
  if (bpp == 4) {
    const u16 w1 = vram[(a + 8) & 0x7FFF];
    c |= ((w1 >> bit) & 1) << 2 | ((w1 >> (bit + 8)) & 1) << 3;
  }
  return c;
}

void ZorvekBossHud_Init(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekBossHud_Init");
  s_image = rom && size == kRomSize ? rom : nullptr;
  s_image_size = s_image ? size : 0;
  std::memset(&s_packet, 0, sizeof s_packet);
}

void ZorvekBossHud_ObserveField(Ppu* ppu, const u8* wram, u64 generation, u32 frame, u8 hdmaen) {
  zorvek_call_trace("ZorvekBossHud_ObserveField");
  // Cleared first, so any failed check below leaves nothing to draw, not the strip of an earlier
  // frame.
  s_packet.valid = false;
  // The strip is built from one set of registers, while HDMA could change them from line to line,
  // so any active channel rules it out.
  if (hdmaen || !ppu || !wram || !s_image || !spans_hold(0, 3)) return;
  const u32 room = rd16(wram, kRoomNumber);
  if ((room != 70 && room != 71) || !room_state_holds(wram, room)) return;
  u32 value, scale, boss;
  if (!boss_holds(wram, room, &value, &scale, &boss) || !picture_unit_holds(ppu)) return;
  const u16* vram = ppu->vram;
  if (!gauge_chars_hold(vram)) return;
  const u16* game = vram + kGaugeMapWord;
  if (!gauge_tiles_hold(game)) return;

  // Gauge length in 256 steps, 16 per tile, rounded up. A value of 700 out of 1280 gives 140: 140
  // / 16 = 8 full tiles, then (140 / 2) % 8 = 6 picks tile $2DD6, and the rest are empty. At 256
  // all sixteen are full.
  u32 m = (value * 256 + scale - 1) / scale;
  if (m > 256) m = 256;
  u16 fine[16];
  for (u32 n = 0; n < 16; n++)
    fine[n] = n < m / 16 ? kFullTile : n == m / 16 ? (u16)(kEmptyTile + (m / 2) % 8) : kEmptyTile;
  u32 under[kFieldH][kFieldW];
  underlay(ppu, vram, under);
  for (int r = 0; r < kFieldH; r++)
    for (int k = 0; k < kFieldW; k++) {
      const u32 s = zorvek_boss_hud_pixel(vram, game[k / 8], k % 8, r, kGaugeCharBase, 2);
      const u32 f = zorvek_boss_hud_pixel(vram, fine[k / 8], k % 8, r, kGaugeCharBase, 2);
      s_packet.native[r][k] = s ? zorvek_boss_hud_rgb(ppu->cgram[12 + s]) : under[r][k];
      s_packet.replacement[r][k] = f ? zorvek_boss_hud_rgb(ppu->cgram[12 + f]) : under[r][k];
      s_packet.detached[r][k] = f ? zorvek_boss_hud_rgb(ppu->cgram[12 + f]) : 0;
    }
  s_packet.value = value, s_packet.scale = scale, s_packet.boss = boss;
  s_packet.generation = generation;
  s_packet.frame = (i32)frame;
  s_packet.valid = true;
}

int ZorvekBossHud_Draw(u32* dst, int dst_pitch, const u32* src, int width, int height, u64 generation) {
  zorvek_call_trace("ZorvekBossHud_Draw");
  if (!s_packet.valid || generation != s_packet.generation || (width & 1) || width < 256 || width > 800 ||
      height != 224 || !dst || !src || dst_pitch < 4 * width)
    return 0;
  // The 256-pixel screen is centred in the wide frame: a width of 400 gives 72 + 64 = 136. src has
  // no padding between rows, while dst uses its own pitch in bytes.
  const int x0 = (width - 256) / 2 + kFieldX;
  // All eight rows are compared before any is written, so dst gets the whole strip or nothing. A
  // pixel that differs from the prediction, such as something drawn over the gauge, stops the
  // swap.
  for (int r = 0; r < kFieldH; r++)
    if (std::memcmp(src + (size_t)(kFieldY + r) * width + x0, s_packet.native[r], sizeof s_packet.native[r]))
      return 0;
  for (int r = 0; r < kFieldH; r++)
    std::memcpy((u32*)((u8*)dst + (size_t)(kFieldY + r) * dst_pitch) + x0, s_packet.replacement[r],
                sizeof s_packet.replacement[r]);
  return 1;
}

int ZorvekBossHud_DrawDetached(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                               int src_w, u64 generation) {
  if (!s_packet.valid || generation != s_packet.generation || !dst || !src || out_w < 256 || out_h < 224 ||
      src_w < 256 || dst_pitch < 4 * out_w || src_pitch < 4 * src_w)
    return 0;
  // For an even width this is the same column Draw uses: 400 / 2 - 64 = 136. The source must
  // already contain Draw's replacement strip.
  const int sx = src_w / 2 - 64;
  for (int r = 0; r < kFieldH; r++) {
    const u32* row = (const u32*)((const u8*)src + (size_t)(kFieldY + r) * src_pitch) + sx;
    if (std::memcmp(row, s_packet.replacement[r], sizeof s_packet.replacement[r])) return 0;
  }
  const int dx = out_w / 2 - 64;
  // The strip hangs from the bottom edge, on rows out_h - 17 to out_h - 10; with 224 rows it
  // starts at 207, its usual line. Pixels without gauge colour are written as 0, replacing what
  // dst held.
  for (int r = 0; r < kFieldH; r++)
    std::memcpy((u32*)((u8*)dst + (size_t)(out_h - 17 + r) * dst_pitch) + dx, s_packet.detached[r],
                sizeof s_packet.detached[r]);
  return 1;
}
