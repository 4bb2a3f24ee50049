// Background drawing: for the BG mode in force, which layers are drawn into the
// main or sub screen line, with which depth keys and by which drawer. Draws the
// Mode 7 layer and the 8-bit BG1 of Mode 3 itself, merges the sprite line where
// the mode needs it, and diverts a layer into its overlay scratch line while an
// overlay capture takes it.
#include <cstring>

#include "snes/ppu.h"

// A line entry holds its depth in the top bits and its colour in the low byte, so a plain unsigned
// compare picks the pixel in front. Sprite priorities 0 to 3 carry the top digits 2, 6, A and E,
// which puts 0xB100 above sprite priority 2 and 0x7100 between priorities 2 and 1.
static const u16 kMode0Hi[4] = {0xC000, 0xB100, 0x3200, 0x3100};
static const u16 kMode0Lo[4] = {0x8000, 0x7100, 0x1200, 0x1100};

// Modes 2 and 3 interleave sprites and layers as S3 1H S2 2H S1 1L S0 2L, so their
// keys differ from Mode 1's (where both high layers sit above sprite priority 2).
static const u16 kMode23Bg1Hi = 0xC000, kMode23Bg1Lo = 0x4000;
// With sprite digits 2, 6, A and E, 0x8100 falls between sprite priorities 2 and 1, and 0x1100
// falls behind all sprites.
static const u16 kMode23Bg2Hi = 0x8100, kMode23Bg2Lo = 0x1100;

// Reads the low 13 bits as a signed number: the shift left moves bit 12 into the sign of a 16-bit
// value and the arithmetic shift back copies it down, so 0x1FFF gives -1 and 0x1000 gives -4096.
static inline int sext13(u16 v) { return int(i16(u16(v << 3))) >> 3; }
// Takes the difference of two 13-bit signed values, where bit 13 is the true sign, and keeps the
// low ten bits under that sign: 1025 becomes 1, and -1 stays -1.
static inline int clip10(int v) { return (v & 0x2000) ? (v & 0x3FF) - 1024 : (v & 0x3FF); }

static bool layer_captured(const Ppu* ppu, int layer, int line) {
  const PpuOverlayCapture& c = ppu->overlay_capture[layer];
  return ppu->overlay_pixels[layer] && ppu->overlay_pitch[layer] && c.x0 < c.x1 && c.y0 < c.y1 && c.y0 < line &&
         line <= c.y1;
}

// Picks where a layer is drawn: straight into the screen line, or into its own scratch line,
// cleared first so that keys from an earlier line or screen cannot win the compare. When *captured
// comes back true the caller must follow the drawing with capture_merge, or the layer never
// reaches the screen line.
static u16* capture_target(Ppu* ppu, int layer, int line, u16* screen_line, bool* captured) {
  *captured = layer_captured(ppu, layer, line);
  if (!*captured) return screen_line;
  memset(ppu->overlay_line[layer], 0, sizeof(ppu->overlay_line[layer]));
  return ppu->overlay_line[layer];
}

static void capture_merge(Ppu* ppu, int layer, int line, int screen, u16* screen_line) {
  // Main and sub screen passes share the scratch line, so the overlay is written from the main
  // screen's drawing only.
  if (screen == 0) PpuWriteOverlayRenderLine(ppu, layer, line);
  const PpuOverlayCapture& c = ppu->overlay_capture[layer];
  int b, e;
  ppu_merge_range(ppu, &b, &e);
  const u16* src = ppu->overlay_line[layer];
  for (int j = b; j < e; j++) {
    int x = j - kPpuLineOrigin;
    // Flag bit 0 takes the captured columns out of the screen line; without it the layer shows in
    // both places. With x0 = 10 and x1 = 20, columns 10 to 19 are left out and the rest still
    // merge by depth.
    if ((c.flags & 1) && x >= c.x0 && x < c.x1) continue;
    if (src[j] > screen_line[j]) screen_line[j] = src[j];
  }
}

static void draw_layer(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic, int bits) {
  // Bits 4 to 7 of bgmode select 16-pixel tiles, one bit per layer. That drawer takes depth and
  // mosaic as arguments, while the 8-pixel tiles have a separate drawer for each combination.
  if ((ppu->bgmode >> (4 + layer)) & 1) {
    PpuDrawBackgroundBig(ppu, dst, line, screen, layer, bits, hi, lo, mosaic);
  } else if (mosaic) {
    if (bits == 2) PpuDrawBackground_2bpp_mosaic(ppu, dst, line, screen, layer, hi, lo);
    else PpuDrawBackground_4bpp_mosaic(ppu, dst, line, screen, layer, hi, lo);
  } else {
    if (bits == 2) PpuDrawBackground_2bpp(ppu, dst, line, screen, layer, hi, lo);
    else PpuDrawBackground_4bpp(ppu, dst, line, screen, layer, hi, lo);
  }
}

// Half-open range; equal bounds such as 0 and 0 mean that no band is set.
static inline bool line_in(u8 start, u8 end, int line) { return start < end && start <= line && line < end; }

// Both x and u are screen columns, negative in the left margin; the origin turns them into line
// indexes. The strict compare leaves the pixel already there on a tie.
static inline void take_greater(u16* dst, int x, const u16* src, int u) {
  u16 v = src[u + kPpuLineOrigin];
  u16& d = dst[x + kPpuLineOrigin];
  if (v > d) d = v;
}

// A layer's margins under its widescreen policy: drawn plain when none applies,
// else drawn into a local line and copied out by the policy in force.
static void draw_policy(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic, int bits) {
  const u8 bit = u8(1 << layer);
  const bool repeat_band = line_in(ppu->repeat_band[0][layer], ppu->repeat_band[1][layer], line);
  const bool stretch_band = line_in(ppu->stretch_band[0][layer], ppu->stretch_band[1][layer], line);
  const bool masked = ((ppu->layer_mirror_mask | ppu->layer_repeat_mask) & bit) != 0;
  const int world = PpuWidescreenLayerWorldBandAt(ppu, layer, line);
  const int elastic = PpuWidescreenLayerElasticBandAt(ppu, layer, line);
  // Band lookups give a negative index when no band covers the line. Below, the policies are tried
  // in a fixed order: elastic, world, stretch, then repeat or mirror.
  if (world < 0 && elastic < 0 && !repeat_band && !stretch_band && !masked) {
    draw_layer(ppu, dst, line, screen, layer, hi, lo, mosaic, bits);
    return;
  }
  u16 local[kPpuLineColumns];
  int b, e;
  ppu_merge_range(ppu, &b, &e);
  // The local array starts uninitialised, so the range that will be drawn and read is filled with
  // the backdrop before the layer goes in.
  for (int j = b; j < e; j++) local[j] = kPpuBackdropCode;
  draw_layer(ppu, local, line, screen, layer, hi, lo, mosaic, bits);
  const int L = ppu->margin_left, R = ppu->margin_right, M = ppu->margin_max;
  if (elastic >= 0) {
    const u8* seg = ppu->elastic_segments[elastic][layer];
    for (int i = 0; i < ppu->elastic_count[elastic][layer]; i++) {
      // A segment is eight bytes: four signed 16-bit little-endian columns giving source start and
      // end, then destination start and end, with both ends exclusive.
      auto get = [seg, i](int k) { return int(i16(u16(seg[8 * i + 2 * k] | (seg[8 * i + 2 * k + 1] << 8)))); };
      int s0 = get(0), s1 = get(1), d0 = get(2), d1 = get(3);
      // Skipping empty or reversed segments also keeps the division below from having a zero
      // divisor.
      if (!(s0 < s1 && d0 < d1)) continue;
      int from = d0 > -L ? d0 : -L, to = d1 < 256 + R ? d1 : 256 + R;
      for (int x = from; x < to; x++) {
        // Samples at the middle of the destination pixel, so the result stays below s1. Stretching
        // source 0-128 over 0-256, x = 3 gives 7 * 128 / 512 = 1 and x = 255 gives 127. The offset
        // counts from the unclipped d0, so clipping to the margins does not shift the picture.
        int u = s0 + ((2 * (x - d0) + 1) * (s1 - s0)) / (2 * (d1 - d0));
        if (u >= 0 && u < 256) take_greater(dst, x, local, u);
      }
    }
  } else if (world >= 0) {
    int hofs = ppu->bg_hofs[layer];
    // The mirror columns are in layer coordinates; subtracting the scroll and wrapping to 16
    // signed bits turns them into screen columns, even where the scroll has passed 65535.
    int p = i16(u16(ppu->world_mirror_col[0][world][layer] - hofs));
    int q = i16(u16(ppu->world_mirror_col[1][world][layer] - hofs));
    for (int x = -L; x < 256 + R; x++) {
      // Reflects about the edge between two pixels, so the edge column appears twice: with p = 0,
      // x = -1 reads 0 and x = -2 reads 1. Only one reflection is made; a column that still lands
      // outside p to q, or outside the drawn margins, stays as it was.
      int u = x < p ? 2 * p - 1 - x : x >= q ? 2 * q - 1 - x : x;
      if (u >= p && u < q && u >= -L && u < 256 + R) take_greater(dst, x, local, u);
    }
  } else if (stretch_band) {
    for (int k = 0; k < 2 * M + 256; k++) {
      // Spreads the 256 native columns over the full width. With M = 64 the width is 384, so k = 3
      // reads column 2 and k = 383 reads column 255.
      int u = (256 * k) / (2 * M + 256);
      take_greater(dst, k - M, local, u > 255 ? 255 : u);
    }
  } else {
    for (int x = 0; x < 256; x++) take_greater(dst, x, local, x);
    // A repeat band fills the margins to their maximum width, whatever the current left and right
    // margins are, and takes precedence over the mirror mask.
    int wl = repeat_band ? M : L, wr = repeat_band ? M : R;
    bool repeat = repeat_band || (ppu->layer_repeat_mask & bit);
    // Repeating wraps by 256, so x = -1 reads 255. Mirroring turns about the edge pixel itself
    // without doubling it: x = -1 reads 1, and on the right x = 256 reads 254.
    for (int x = -wl; x < 0; x++) take_greater(dst, x, local, repeat ? x + 256 : -x);
    for (int x = 256; x < 256 + wr; x++) take_greater(dst, x, local, repeat ? x - 256 : 510 - x);
  }
}

void PpuDrawBackground_2bpp_policy(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic) {
  draw_policy(ppu, dst, line, screen, layer, hi, lo, mosaic, 2);
}

void PpuDrawBackground_4bpp_policy(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool mosaic) {
  draw_policy(ppu, dst, line, screen, layer, hi, lo, mosaic, 4);
}

// Walks the layer's unmasked window spans and steps through the map in fixed point with eight
// fraction bits. Pixels are stored without a depth compare, so this layer must be drawn before the
// sprites are merged into the line.
static void draw_mode7(Ppu* ppu, u16* dst, int line, int screen) {
  if (!ppu_layer_enabled(ppu, 0, screen)) return;
  PpuWindows w;
  ppu_layer_spans(&w, ppu, 0, line, screen);
  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  const u8 sel = ppu->m7sel;
  int y = (ppu->mosaic & 1) ? ppu_mosaic_line(ppu, line) : line;
  if (sel & 2) y = 255 - y;
  const int m7x = sext13(ppu->m7x), m7y = sext13(ppu->m7y);
  const int cx = clip10(sext13(ppu->m7_hofs) - m7x), cy = clip10(sext13(ppu->m7_vofs) - m7y);
  const int a = ppu->m7a, b = ppu->m7b, c = ppu->m7c, d = ppu->m7d;
  // Start of the line in map space. Each product loses its low six bits separately before the sum;
  // rounding the total instead would give different positions.
  const int x0 = ((a * cx) & ~63) + ((b * y) & ~63) + ((b * cy) & ~63) + (m7x << 8);
  const int y0 = ((c * cx) & ~63) + ((d * y) & ~63) + ((d * cy) & ~63) + (m7y << 8);
  const bool flip = (sel & 1) != 0;
  const bool outside_on = (sel & 0x80) != 0, tile0 = (sel & 0x40) != 0;
  const int s = (ppu->mosaic & 1) ? (ppu->mosaic >> 4) + 1 : 1;
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int x = w.edges[k];
    const int xe = w.edges[k + 1];
    // A span may begin inside a mosaic block, so its first run can be shorter than the block size;
    // later runs use the full size, cut at the span's end.
    int len = s > 1 ? ppu_mosaic_first_block(ppu, x, s) : 1;
    while (x < xe) {
      if (len > xe - x) len = xe - x;
      const int sx = s > 1 ? ppu_mosaic_block_column(ppu, x) : x;
      int cc = flip ? 255 - sx : sx;
      int X = x0 + a * cc, Y = y0 + c * cc;
      int tile;
      bool draw = true;
      // The map is 128 tiles of 8 pixels, or 0x40000 in fixed point. Joining X and Y lets one
      // unsigned compare catch a negative or too large value in either. Without the outside
      // setting, the masks below wrap the map.
      if (outside_on && u32(X | Y) > 0x3FFFF) {
        if (tile0) tile = 0;
        else draw = false;
      } else {
        tile = vram[(((Y >> 11) & 127) * 128 + ((X >> 11) & 127)) & 0x7FFF] & 0xFF;
      }
      if (draw) {
        // Mode 7 keeps the tile map in the low bytes of VRAM words and the character pixels in the
        // high bytes, hence the mask above and the shift here.
        int colour = vram[(tile * 64 + ((Y >> 8) & 7) * 8 + ((X >> 8) & 7)) & 0x7FFF] >> 8;
        if (colour)
          for (int i = 0; i < len; i++) dst[x + i + kPpuLineOrigin] = u16(0x5000 | colour);
      }
      x += len;
      len = s;
    }
  }
}

// Draws 8-bit tiles pixel by pixel. Unlike the Mode 7 drawer it compares keys, so sprites may
// already be in the line. The low byte of hi and lo must be zero, since the colour is added there.
static void draw_mode3_bg1(Ppu* ppu, u16* dst, int line, int screen, u16 hi, u16 lo) {
  if (!ppu_layer_enabled(ppu, 0, screen)) return;
  PpuWindows w;
  ppu_layer_spans(&w, ppu, 0, line, screen);
  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  const bool big = (ppu->bgmode & 0x10) != 0;
  const int sh = big ? 4 : 3, m = big ? 15 : 7;
  const int Y = line + ppu->bg_vofs[0];
  const u8 sc = ppu->bgsc[0];
  const int base = (sc & 0xFC) << 8;
  int row = base + ((Y >> sh) & 31) * 32;
  // Maps are 1024 words each. When the layer is also two maps wide, the lower pair starts after
  // both upper ones, at 2048; otherwise the lower map follows at 1024.
  if ((Y & (32 << sh)) && (sc & 2)) row += (sc & 1) ? 2048 : 1024;
  const int cbase = (ppu->bg12nba & 0x0F) << 12;
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    for (int x = w.edges[k]; x < w.edges[k + 1]; x++) {
      int X = x + ppu->bg_hofs[0];
      int col = (X >> sh) & 31;
      if ((sc & 1) && (X & (32 << sh))) col += 1024;
      u16 entry = vram[(col + row) & 0x7FFF];
      int r = (entry & 0x8000) ? m - (Y & m) : (Y & m);
      int cx = (entry & 0x4000) ? m - (X & m) : (X & m);
      int n = entry;
      // A 16-pixel tile uses the next character for its right half and the one 16 further on for
      // its lower half: r = 9 and cx = 12 add 16 + 1.
      if (big) n = entry + (r & ~7) * 2 + (cx >> 3);
      // A character takes 32 words. The mask drops the flip, priority and palette bits still
      // present in n, because times 32 they land at bit 15 and above.
      int a = ((n * 32 + cbase) & 0x7FE0) | (r & 7);
      int bit = 7 - (cx & 7);
      int colour = 0;
      // Four plane pairs lie eight words apart; the low byte of each word gives the even plane and
      // the high byte the odd one.
      for (int p = 0; p < 4; p++) {
        u16 wv = vram[(a + 8 * p) & 0x7FFF];
        colour |= ((wv >> bit) & 1) << (2 * p);
        colour |= ((wv >> (8 + bit)) & 1) << (2 * p + 1);
      }
      if (!colour) continue;
      u16 key = (entry & 0x2000) ? hi : lo;
      u16* dp = dst + x + kPpuLineOrigin;
      if (key > *dp) *dp = u16(key + colour);
    }
  }
}

// Draws one screen's layers for one line. Except in Mode 7, sprites enter the line first and the
// layers then compete with them by key, so the order of the calls matters less than the keys.
void PpuDrawBackgrounds(Ppu* ppu, int line, u8 screen) {
  u16* sl = screen ? ppu->sub_line : ppu->main_line;
  const int mode = ppu->bgmode & 7;
  const bool mosaic_on = (ppu->mosaic >> 4) != 0;
  auto sprites_first = [&]() {
    if (ppu->line_has_sprites == 1) PpuDrawSprites(ppu, line, screen, true);
  };
  bool captured = false;
  switch (mode) {
    case 0:
      sprites_first();
      for (int layer = 0; layer < 4; layer++) {
        u16* t = capture_target(ppu, layer, line, sl, &captured);
        // Mode 0 gives each layer its own 32 colours; the offset travels in the key's low byte, so
        // layer 2 draws with 0x3240 and 0x1240.
        PpuDrawBackground_2bpp_policy(ppu, t, line, screen, layer, u16(kMode0Hi[layer] + 32 * layer),
                                      u16(kMode0Lo[layer] + 32 * layer), mosaic_on && ((ppu->mosaic >> layer) & 1));
        if (captured) capture_merge(ppu, layer, line, screen, sl);
      }
      break;
    case 1: {
      sprites_first();
      if (ppu->mode2_capture) {
        PpuCaptureBackground_4bpp(ppu, line, screen, 0);
        PpuCaptureBackground_4bpp(ppu, line, screen, 1);
      }
      static const u16 kHi[3] = {0xC000, 0xB100, 0x3200};
      static const u16 kLo[3] = {0x8000, 0x7100, 0x1200};
      for (int layer = 0; layer < 3; layer++) {
        u16 hi = kHi[layer];
        // With the BG3 priority bit, the layer's high-priority tiles rise above sprite priority 3
        // (top digit E); its low-priority tiles keep their usual key.
        if (layer == 2 && (ppu->bgmode & 8)) hi = 0xF200;
        u16* t = capture_target(ppu, layer, line, sl, &captured);
        bool mos = mosaic_on && ((ppu->mosaic >> layer) & 1);
        if (layer < 2) PpuDrawBackground_4bpp_policy(ppu, t, line, screen, layer, hi, kLo[layer], mos);
        else PpuDrawBackground_2bpp_policy(ppu, t, line, screen, layer, hi, kLo[layer], mos);
        if (captured) capture_merge(ppu, layer, line, screen, sl);
      }
      break;
    }
    case 2:
      sprites_first();
      PpuDrawBackground_4bpp_opt(ppu, line, screen, 0, kMode23Bg1Hi, kMode23Bg1Lo);
      PpuDrawBackground_4bpp_opt(ppu, line, screen, 1, kMode23Bg2Hi, kMode23Bg2Lo);
      break;
    case 3:
      sprites_first();
      draw_mode3_bg1(ppu, sl, line, screen, kMode23Bg1Hi, kMode23Bg1Lo);
      if (ppu->bgmode & 0x20) PpuDrawBackgroundBig(ppu, sl, line, screen, 1, 4, kMode23Bg2Hi, kMode23Bg2Lo, false);
      else PpuDrawBackground_4bpp(ppu, sl, line, screen, 1, kMode23Bg2Hi, kMode23Bg2Lo);
      break;
    case 7: {
      u16* t = capture_target(ppu, 0, line, sl, &captured);
      draw_mode7(ppu, t, line, screen);
      if (captured) capture_merge(ppu, 0, line, screen, sl);
      // Sprites come last here because the Mode 7 drawer overwrites what is in the line.
      if (ppu->line_has_sprites == 1) PpuDrawSprites(ppu, line, screen, false);
      break;
    }
    default:
      break;
  }
}
