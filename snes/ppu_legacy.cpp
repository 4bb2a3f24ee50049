// Whole-line renderer: a plain per-pixel renderer beside the optimised one. It
// walks the mode's layers front to back for every column, then applies the
// colour window, colour math and brightness. It handles every BG mode, hires,
// offset-per-tile, direct colour and EXTBG; sprites come from the obj_line that
// the line renderer built just before.
#include "snes/ppu.h"

namespace {

// One step of the front-to-back search: layers 0-3 are backgrounds and prio is the tile's priority
// bit, while layer 4 is sprites and prio runs from 0 to 3.
struct LayerPrio {
  u8 layer;
  u8 prio;
};

// Rows: BG modes 0-7, 8 = mode 1 with BG3 priority, 9 = mode 7 with EXTBG.
const u8 kLayerCount[10] = {12, 10, 8, 8, 8, 8, 6, 5, 10, 7};
// Listed front to back; the first opaque match wins. Unused tail entries are zero, which would
// read as low-priority BG1, so loops must stop at kLayerCount.
const LayerPrio kOrder[10][12] = {
    {{4, 3}, {0, 1}, {1, 1}, {4, 2}, {0, 0}, {1, 0}, {4, 1}, {2, 1}, {3, 1}, {4, 0}, {2, 0}, {3, 0}},
    {{4, 3}, {0, 1}, {1, 1}, {4, 2}, {0, 0}, {1, 0}, {4, 1}, {2, 1}, {4, 0}, {2, 0}},
    {{4, 3}, {0, 1}, {4, 2}, {1, 1}, {4, 1}, {0, 0}, {4, 0}, {1, 0}},
    {{4, 3}, {0, 1}, {4, 2}, {1, 1}, {4, 1}, {0, 0}, {4, 0}, {1, 0}},
    {{4, 3}, {0, 1}, {4, 2}, {1, 1}, {4, 1}, {0, 0}, {4, 0}, {1, 0}},
    {{4, 3}, {0, 1}, {4, 2}, {1, 1}, {4, 1}, {0, 0}, {4, 0}, {1, 0}},
    {{4, 3}, {0, 1}, {4, 2}, {4, 1}, {0, 0}, {4, 0}},
    {{4, 3}, {4, 2}, {4, 1}, {0, 0}, {4, 0}},
    {{2, 1}, {4, 3}, {0, 1}, {1, 1}, {4, 2}, {0, 0}, {1, 0}, {4, 1}, {4, 0}, {2, 0}},
    {{4, 3}, {4, 2}, {1, 1}, {4, 1}, {0, 0}, {4, 0}, {1, 0}},
};
// Indexed by the same rows as kOrder. A 5 marks a layer the row never lists, and 7 marks the EXTBG
// layer, whose top bit is priority rather than colour.
const u8 kBitDepths[10][4] = {{2, 2, 2, 2}, {4, 4, 2, 5}, {4, 4, 5, 5}, {8, 4, 5, 5}, {8, 2, 5, 5},
                              {4, 2, 5, 5}, {4, 5, 5, 5}, {8, 5, 5, 5}, {4, 4, 2, 5}, {8, 7, 5, 5}};

inline int sext13(u16 v) { return int(i16(u16(v << 3))) >> 3; }
inline int clip10(int v) { return (v & 0x2000) ? (v & 0x3FF) - 1024 : (v & 0x3FF); }

// Chooses the table row; the two variants must be tested before the plain mode number is returned.
int mode_row(const Ppu* ppu) {
  int mode = ppu->bgmode & 7;
  if (mode == 7 && (ppu->setini & 0x40)) return 9;
  if ((ppu->bgmode & 0x0F) == 9) return 8;
  return mode;
}

// Window of a layer (0-3 BG, 4 OBJ, 5 colour) at column x with the native edges.
bool window_at(const Ppu* ppu, int layer, int x) {
  u32 sel_all = u32(ppu->w12sel) | (u32(ppu->w34sel) << 8) | (u32(ppu->wobjsel) << 16);
  // Four bits per layer: invert and enable for window 1, then invert and enable for window 2.
  u32 sel = (sel_all >> (layer * 4)) & 0xF;
  bool w1 = (sel & 2) != 0, w2 = (sel & 8) != 0;
  if (!w1 && !w2) return false;
  // Both edges are inclusive. A left edge beyond the right one makes an empty window, which
  // inversion turns into the whole line.
  bool in1 = x >= ppu->wh[0] && x <= ppu->wh[1];
  bool in2 = x >= ppu->wh[2] && x <= ppu->wh[3];
  if (sel & 1) in1 = !in1;
  if (sel & 4) in2 = !in2;
  if (w1 && w2) {
    // Two bits per layer combine the windows as OR, AND, XOR or XNOR; they matter only when both
    // windows are enabled.
    u32 logic = (u32(ppu->wbglog) | (u32(ppu->wobjlog) << 8)) >> (layer * 2) & 3;
    switch (logic) {
      case 0: return in1 || in2;
      case 1: return in1 && in2;
      case 2: return in1 != in2;
      default: return in1 == in2;
    }
  }
  return w1 ? in1 : in2;
}

// Components are 5-bit and set only for a direct colour; otherwise the caller looks the index up
// in CGRAM.
struct BgPixel {
  int colour;  // CGRAM index, or -1 for a direct colour in r/g/b
  int r, g, b;
};

inline const u16* vram_of(const Ppu* ppu) { return ppu->vram_view ? ppu->vram_view : ppu->vram; }

// Finds the tile map word for a pixel position. The two shifts are separate because hires tiles
// are 16 wide even when they are 8 high. Positions beyond the map wrap, and a layer two maps wide
// and high has its lower pair at 2048.
u16 map_entry(const Ppu* ppu, int layer, int X, int Y, int shx, int shy) {
  u8 sc = ppu->bgsc[layer];
  int base = (sc & 0xFC) << 8;
  int row = ((Y >> shy) & 31) * 32;
  if ((sc & 2) && (Y & (32 << shy))) row += (sc & 1) ? 2048 : 1024;
  int col = (X >> shx) & 31;
  if ((sc & 1) && (X & (32 << shx))) col += 1024;
  return vram_of(ppu)[(base + row + col) & 0x7FFF];
}

// Assembles one pixel from its bit planes, two planes per word and eight words per pair. Here r
// and c are the row and column inside an 8x8 character, with column 0 in the highest bit. The
// address wraps within the 32K words of VRAM.
int char_colour(const Ppu* ppu, int layer, int bits, int n, int r, int c) {
  const u16* vram = vram_of(ppu);
  u32 nba = u32(ppu->bg12nba) | (u32(ppu->bg34nba) << 8);
  int cbase = int(((nba >> (4 * layer)) & 15) << 12);
  // Character size follows depth: 2 bits take 8 words, 4 take 16 and 8 take 32.
  int words = bits * 4;  // 8, 16 or 32 words per character
  int a = cbase + n * words + r;
  int bit = 7 - c;
  int colour = 0;
  for (int p = 0; p < bits / 2; p++) {
    u16 w = vram[(a + 8 * p) & 0x7FFF];
    colour |= ((w >> bit) & 1) << (2 * p);
    colour |= ((w >> (8 + bit)) & 1) << (2 * p + 1);
  }
  return colour;
}

// Scroll of a layer at column u after offset-per-tile (modes 2, 4 and 6).
void opt_scroll(const Ppu* ppu, int layer, int mode, int u, int* hs, int* vs) {
  int hofs = ppu->bg_hofs[layer];
  int first = 8 - (hofs & 7);
  // The leftmost, possibly partial, tile column keeps the layer's own scroll; BG3's entries start
  // to apply with the next one.
  if (u < first) return;
  // First screen column of the tile that u falls in: with a fine scroll of 3, first is 5, and u =
  // 14 gives K = 13. The whole tile therefore shares one BG3 entry.
  int K = first + ((u - first) / 8) * 8;
  bool big3 = (ppu->bgmode >> 6) & 1;
  int sh3 = big3 ? 4 : 3, mask3 = big3 ? 1023 : 511;
  int col = (ppu->bg_hofs[2] - 1 + K) & mask3;
  int hrow = ppu->bg_vofs[2] & mask3, vrow = (ppu->bg_vofs[2] + 8) & mask3;
  // Bit 13 of an entry enables it for BG1 and bit 14 for BG2.
  u16 bit = u16(0x2000 << layer);
  u16 he = map_entry(ppu, 2, col, hrow, sh3, sh3);
  // Mode 4 reads a single entry per column, and its bit 15 decides whether it replaces the
  // vertical or the horizontal scroll. The other modes read a second entry eight lines lower for
  // the vertical one.
  if (mode == 4) {
    if (he & bit) {
      if (he & 0x8000) *vs = u16(he + 1) & 0x7FFF;
      else *hs = (he & ~7) + (hofs & 7);
    }
    return;
  }
  u16 ve = map_entry(ppu, 2, col, vrow, sh3, sh3);
  // Only whole-tile steps come from BG3; the low three bits stay the layer's own, so tile
  // boundaries keep their place on screen.
  if (he & bit) *hs = (he & ~7) + (hofs & 7);
  if (ve & bit) *vs = u16(ve + 1);
}

// Looks up one background pixel and returns false when it is transparent, lies in an anchor gap or
// has the other priority, so the caller moves on to the next layer in order. The same pixel may
// thus be computed once for each priority.
bool bg_pixel(Ppu* ppu, int row, int layer, int prio, int x, int line, int screen, BgPixel* out) {
  int bits = kBitDepths[row][layer];
  int mode = ppu->bgmode & 7;
  int u = x;
  int ln = line;
  const int L = ppu->margin_left, R = ppu->margin_right;
  // Anchor bands apply only where margins exist, outside Mode 7, and when the layer is not
  // windowed on this screen.
  if (row != 7 && row != 9 && !(((screen ? ppu->tsw : ppu->tmw) >> layer) & 1) && (L || R)) {
    // Anchor band: the native stretch [c, d) stays, the parts beside it sit at the edges.
    for (int slot = 0; slot < 2; slot++) {
      int sl = ppu->anchor_band[0][slot][layer], el = ppu->anchor_band[1][slot][layer];
      int c = ppu->anchor_band[2][slot][layer], d = ppu->anchor_band[3][slot][layer];
      if (!(c != 0 && c < d && sl < el && sl <= line && line < el)) continue;
      // With L = R = 48, c = 80 and d = 200, columns -48 to 31 show 0 to 79, 80 to 199 stay in
      // place, and 248 to 303 show 200 to 255. The gaps between them are transparent.
      if (x < c - L) u = x + L;
      else if (x < c) return false;
      else if (x < d) u = x;
      else if (x < d + R) return false;
      else u = x - R;
      break;
    }
  }
  int msize = (ppu->mosaic >> 4) + 1;
  bool mos = ((ppu->mosaic >> layer) & 1) && msize > 1;
  if (mos) {
    // Snaps to the first column of the block: with size 4, column 10 reads column 8.
    u -= u % msize;
    ln = ppu_mosaic_line(ppu, line);
  }
  if (row == 7 || row == 9) {
    int k = (ppu->m7sel & 1) ? 255 - u : u;
    // The line's start position must already have been set by ppu_draw_whole_line_legacy; it
    // includes the vertical flip and the mosaic line.
    int X = ppu->m7_start_x + k * ppu->m7a, Y = ppu->m7_start_y + k * ppu->m7c;
    const u16* vram = vram_of(ppu);
    int tile;
    if ((ppu->m7sel & 0x80) && u32(X | Y) > 0x3FFFF) {
      if (!(ppu->m7sel & 0x40)) return false;
      tile = 0;
    } else {
      tile = vram[(((Y >> 11) & 127) * 128 + ((X >> 11) & 127)) & 0x7FFF] & 0xFF;
    }
    int p = vram[(tile * 64 + ((Y >> 8) & 7) * 8 + ((X >> 8) & 7)) & 0x7FFF] >> 8;
    if (bits == 7) {
      // The EXTBG layer reuses the Mode 7 pixel: bit 7 is matched against the wanted priority and
      // the low seven bits are the colour.
      if (((p >> 7) & 1) != prio) return false;
      p &= 0x7F;
    }
    if (!p) return false;
    // Direct colour splits the byte into three bits of red, three of green and two of blue, each
    // moved to the top of a 5-bit component.
    if (bits == 8 && (ppu->cgwsel & 1)) {
      out->colour = -1;
      out->r = (p & 7) << 2;
      out->g = ((p >> 3) & 7) << 2;
      out->b = ((p >> 6) & 3) << 3;
    } else {
      out->colour = p;
    }
    return true;
  }
  bool hires = mode == 5 || mode == 6;
  int hs = ppu->bg_hofs[layer], vs = ppu->bg_vofs[layer];
  if ((mode == 2 || mode == 4 || mode == 6) && layer < 2) opt_scroll(ppu, layer, mode, u, &hs, &vs);
  int X, Y;
  if (hires) {
    // Hires has 512 positions, and each screen supplies half of them: at u = 10 without scroll the
    // main screen reads 21 and the sub screen 20. With the layer's mosaic bit set, both read 20.
    X = 2 * u + ((screen == 0 && !((ppu->mosaic >> layer) & 1)) ? 1 : 0) + 2 * hs;
    if (ppu->setini & 1) Y = 2 * ln + ((ppu->interlace_field == 0 && !((ppu->mosaic >> layer) & 1)) ? 1 : 0) + vs;
    else Y = ln + vs;
  } else {
    X = u + hs;
    Y = ln + vs;
  }
  bool big = (ppu->bgmode >> (4 + layer)) & 1;
  int shx = (big || hires) ? 4 : 3, shy = big ? 4 : 3;
  u16 entry = map_entry(ppu, layer, X, Y, shx, shy);
  if (((entry >> 13) & 1) != prio) return false;
  int D = X & ((1 << shx) - 1), E = Y & ((1 << shy) - 1);
  // XOR with the tile's size less one mirrors the position: in a 16-wide tile, 3 becomes 12.
  if (entry & 0x4000) D ^= (1 << shx) - 1;
  if (entry & 0x8000) E ^= (1 << shy) - 1;
  // Large tiles are built from neighbouring characters, one further for the right half and 16
  // further for the lower half, and the number wraps at 1024.
  int n = ((entry & 0x3FF) + (E >> 3) * 16 + (D >> 3)) & 0x3FF;
  int c = char_colour(ppu, layer, bits, n, E & 7, D & 7);
  if (!c) return false;
  int pal = (entry >> 10) & 7;
  if (bits == 8) {
    // In direct colour the three palette bits supply one extra low bit for red, green and blue in
    // turn.
    if (ppu->cgwsel & 1) {
      out->colour = -1;
      out->r = ((c & 7) << 2) | ((pal & 1) << 1);
      out->g = (((c >> 3) & 7) << 2) | (((pal >> 1) & 1) << 1);
      out->b = (((c >> 6) & 3) << 3) | (((pal >> 2) & 1) << 2);
      return true;
    }
    out->colour = c;
  } else if (bits == 4) {
    out->colour = pal * 16 + c;
  } else {
    // Mode 0 gives each layer its own block of 32 colours: layer 1, palette 2, colour 3 is index
    // 32 + 8 + 3 = 43.
    out->colour = pal * 4 + c + (mode == 0 ? 32 * layer : 0);
  }
  return true;
}

void split(u16 col, int* r, int* g, int* b) {
  *r = col & 31;
  *g = (col >> 5) & 31;
  *b = (col >> 10) & 31;
}

}  // namespace

// Finds the front pixel of one screen at a column and writes its 5-bit components. Returns 0-3 for
// a background, 4 for a sprite open to colour math, 6 for a sprite exempt from it, and 5 for the
// backdrop. In Mode 7 the line's start position must be set first.
int ppu_resolve_pixel(Ppu* ppu, int x, int line, int screen, int* r, int* g, int* b) {
  int row = mode_row(ppu);
  u8 enable = u8((screen ? ppu->ts : ppu->tm) & g_snes_ppu_dbg_layer_mask);
  u8 wen = screen ? ppu->tsw : ppu->tmw;
  for (int i = 0; i < kLayerCount[row]; i++) {
    int layer = kOrder[row][i].layer, prio = kOrder[row][i].prio;
    if (!((enable >> layer) & 1)) continue;
    // A windowed column only hides this layer; the search goes on to the layers behind it.
    if (((wen >> layer) & 1) && window_at(ppu, layer, x)) continue;
    if (layer == 4) {
      int j = x + kPpuLineOrigin;
      if (j < 0 || j >= kPpuLineColumns) continue;
      u16 code = ppu->obj_line[j];
      // obj_line holds a single sprite pixel per column, with its priority in the top digit as 4 *
      // prio + 2, so it matches at one of the four sprite steps only.
      if ((code >> 12) != 4 * prio + 2) continue;
      int idx = code & 0xFF;
      bool extras = ppu->extra_objects && ppu->extra_object_count;
      if (extras && (code & 0x0D00) == 0x0400 && (ppu->extra_color_line[j] & 0x8000))
        split(ppu->extra_color_line[j], r, g, b);
      else
        split(ppu->cgram[idx], r, g, b);
      // Only sprite colours from index 192 up take part in colour math; 6 lies beyond the layer
      // bits that the caller tests in cgadsub.
      return idx < 192 ? 6 : 4;
    }
    BgPixel p{0, 0, 0, 0};
    if (!bg_pixel(ppu, row, layer, prio, x, line, screen, &p)) continue;
    if (p.colour < 0) {
      *r = p.r;
      *g = p.g;
      *b = p.b;
    } else {
      split(ppu->cgram[p.colour], r, g, b);
    }
    return layer;
  }
  split(ppu->cgram[0], r, g, b);
  return 5;
}

void ppu_draw_whole_line_legacy(Ppu* ppu, int line) {
  if (!ppu->target_pixels || line < 1) return;
  u32* dst = reinterpret_cast<u32*>(reinterpret_cast<u8*>(ppu->target_pixels) + size_t(line - 1) * ppu->target_pitch);
  if ((ppu->bgmode & 7) == 7) {
    int y = (ppu->mosaic & 1) ? ppu_mosaic_line(ppu, line) : line;
    const int m7x = sext13(ppu->m7x), m7y = sext13(ppu->m7y);
    const int dx = clip10(sext13(ppu->m7_hofs) - m7x), dy = clip10(sext13(ppu->m7_vofs) - m7y);
    const int ry = (ppu->m7sel & 2) ? 255 - y : y;
    // Sets the start that bg_pixel steps from. Each product drops its low six bits separately, in
    // the same way as draw_mode7, so both renderers sample the same positions.
    ppu->m7_start_x = ((ppu->m7a * dx) & ~63) + ((ppu->m7b * ry) & ~63) + ((ppu->m7b * dy) & ~63) + (m7x << 8);
    ppu->m7_start_y = ((ppu->m7c * dx) & ~63) + ((ppu->m7d * ry) & ~63) + ((ppu->m7d * dy) & ~63) + (m7y << 8);
  }
  const int bright = ppu->inidisp & 0x0F;
  const bool blank = (ppu->inidisp & 0x80) != 0;
  const u8 cgwsel = ppu->cgwsel, cgadsub = ppu->cgadsub;
  for (int x = -int(ppu->margin_left); x < 256 + int(ppu->margin_right); x++) {
    // Offsetting by the maximum margin keeps the native 256 columns in place when the current
    // margins change; pixels beyond those margins are not written.
    u32* out = dst + ppu->margin_max + x;
    if (blank) {
      *out = 0;
      continue;
    }
    int r, g, b;
    int layer = ppu_resolve_pixel(ppu, x, line, 0, &r, &g, &b);
    bool cw = window_at(ppu, 5, x);
    int black = cgwsel >> 6;
    // The top two bits of cgwsel blacken nowhere, outside the colour window, inside it, or
    // everywhere. This comes before the math, so a blackened pixel can still have a colour added
    // to it.
    if (black == 3 || (black == 2 && cw) || (black == 1 && !cw)) r = g = b = 0;
    int prevent = (cgwsel >> 4) & 3;
    // Values 0 to 3 allow colour math everywhere, only inside the window, only outside it, or
    // nowhere.
    bool allowed = prevent == 0 || (prevent == 2 && !cw) || (prevent == 1 && cw);
    if (layer <= 5 && ((cgadsub >> layer) & 1) && allowed) {
      int ar, ag, ab;
      bool halve = (cgadsub & 0x40) != 0;
      if (cgwsel & 2) {
        int sl = ppu_resolve_pixel(ppu, x, line, 1, &ar, &ag, &ab);
        // Where the sub screen shows only its backdrop, the fixed colour takes its place and
        // halving is dropped.
        if (sl == 5) {
          split(ppu->fixed_color, &ar, &ag, &ab);
          halve = false;
        }
      } else {
        split(ppu->fixed_color, &ar, &ag, &ab);
      }
      if (cgadsub & 0x80) {
        r -= ar;
        g -= ag;
        b -= ab;
      } else {
        r += ar;
        g += ag;
        b += ab;
      }
      // Halving comes before the clamp: 20 + 20 gives 40 and then 20, whereas clamping first would
      // give 15.
      if (halve) {
        r >>= 1;
        g >>= 1;
        b >>= 1;
      }
      r = r < 0 ? 0 : r > 31 ? 31 : r;
      g = g < 0 ? 0 : g > 31 ? 31 : g;
      b = b < 0 ? 0 : b > 31 ? 31 : b;
    }
    // Widens 5 bits to 8 by repeating the top bits, so 31 becomes 255, then scales by brightness
    // in fifteenths: 255 at brightness 7 gives 119.
    auto expand = [bright](int c) { return u32((((c << 3) | (c >> 2)) * bright) / 15); };
    *out = (expand(r) << 16) | (expand(g) << 8) | expand(b);
  }
}
