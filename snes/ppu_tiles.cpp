// Tile layer drawers: one tile-based background layer of one line into an
// 800-column line buffer (value = depth key + palette base + colour). The spans
// reach into the widescreen margins, so the tilemap simply continues past the
// console's edges, wrapping through the 32- or 64-tile map. The 8x8 drawers
// decode a whole character row at once; the others go pixel by pixel.
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "snes/ppu.h"
#include "snes/ppu_kept.h"
#include "snes/ppu_spread.h"
#include "snes/ws_shadow.h"

namespace {

struct LayerMap {
  u16 base;
  bool wide;
  bool tall;
};

inline LayerMap layer_map(const Ppu* ppu, int layer) {
  u8 sc = ppu->bgsc[layer];
  return LayerMap{u16((sc & 0xFC) << 8), (sc & 1) != 0, (sc & 2) != 0};
}

// Word address of the tilemap entry for background position (X, Y), tile size 1 << sh.
inline u16 entry_address(const LayerMap& m, int X, int Y, int sh) {
  int row = ((Y >> sh) & 31) * 32;
  if (m.tall && (Y & (32 << sh))) row += m.wide ? 2048 : 1024;
  int col = (X >> sh) & 31;
  if (m.wide && (X & (32 << sh))) col += 1024;
  return u16((m.base + row + col) & 0x7FFF);
}

inline u16 char_base(const Ppu* ppu, int layer) {
  u32 nba = u32(ppu->bg12nba) | (u32(ppu->bg34nba) << 8);
  return u16(((nba >> (4 * layer)) & 15) << 12);
}

inline const u16* vram_of(const Ppu* ppu) { return ppu->vram_view ? ppu->vram_view : ppu->vram; }

// Colour of pixel (c, r) (0-7, already flipped) of character n at the given depth.
inline int char_pixel(const u16* vram, u16 cbase, int n, int bits, int c, int r) {
  int bit = 7 - c;
  if (bits == 2) {
    u16 w = vram[(cbase + n * 8 + r) & 0x7FFF];
    return ((w >> bit) & 1) | (((w >> (8 + bit)) & 1) << 1);
  }
  u16 a = u16((cbase + n * 16 + r) & 0x7FFF);
  u16 w0 = vram[a], w1 = vram[(a + 8) & 0x7FFF];
  return ((w0 >> bit) & 1) | (((w0 >> (8 + bit)) & 1) << 1) | (((w1 >> bit) & 1) << 2) | (((w1 >> (8 + bit)) & 1) << 3);
}

// Pixel of a tile entry at fine position (D, E) inside a tile of size 8 or 16.
inline int entry_pixel(const u16* vram, u16 cbase, u16 entry, int bits, int D, int E, bool big) {
  int m = big ? 15 : 7;
  if (entry & 0x4000) D ^= m;
  if (entry & 0x8000) E ^= m;
  int n = entry & 0x3FF;
  if (big) n = (n + (E & 8) * 2 + (D >> 3)) & 0x3FF;
  return char_pixel(vram, cbase, n, bits, D & 7, E & 7);
}

// Viewport test of the 4-bit drawers while a line enhancer is installed.
inline bool viewport_ok(const Ppu* ppu, int layer, int x, int shifted) {
  if (!ppu->line_enhancer) return true;
  int l = ppu->viewport_inset[0][layer], r = ppu->viewport_inset[1][layer];
  if (l || r) return shifted >= l && shifted < 256 - r;
  return layer != 0 || (x >= 0 && x < 256);
}

bool shadow_in_use(int layer) { return ppu_detached_line_depth() == 0 && WsShadowLayerActive(u32(layer)); }

// Span list with the source shift of each span: span k draws columns
// [edges[k], edges[k+1]) with the layer's content at x + shift[k].
struct Spans {
  PpuWindows w;
  i16 shift[8];
};

void spans_of(Spans* s, Ppu* ppu, int layer, int line, int screen) {
  ppu_layer_spans(&s->w, ppu, layer, line, screen);
  memset(s->shift, 0, sizeof(s->shift));
}

// Cuts the first span that crosses `cut`; the new span takes over its hidden bit and shift.
void split_at(PpuWindows* w, i16* shift, int cut, bool strictly_left) {
  for (int k = 0; k < w->nr; k++) {
    bool starts = strictly_left ? w->edges[k] < cut : w->edges[k] <= cut - 1;
    if (starts && w->edges[k + 1] > cut) {
      if (w->nr >= 7) return;
      memmove(&w->edges[k + 2], &w->edges[k + 1], sizeof(i16) * size_t(w->nr - k));
      w->edges[k + 1] = i16(cut);
      if (shift) {
        memmove(&shift[k + 2], &shift[k + 1], sizeof(i16) * size_t(w->nr - k - 1));
        shift[k + 1] = shift[k];
      }
      u8 low = u8((1u << (k + 1)) - 1);
      u8 bit = u8((w->mask >> k) & 1);
      w->mask = u8((w->mask & low) | ((w->mask & ~low) << 1) | (bit << (k + 1)));
      w->nr++;
      return;
    }
  }
}

// Splits spans so none crosses column 0 or 256 (tiles of the native columns then
// always come from VRAM).
void split_native(Spans* s) {
  split_at(&s->w, s->shift, 0, true);
  split_at(&s->w, s->shift, 256, true);
}

void five_spans(Spans* s, int e0, int e1, int e2, int e3, int e4, int e5, int shift0, int shift4) {
  const int e[6] = {e0, e1, e2, e3, e4, e5};
  for (int i = 0; i < 6; i++) s->w.edges[i] = i16(e[i]);
  s->w.nr = 5;
  s->w.mask = 0x0A;  // spans 1 and 3 stay empty
  memset(s->shift, 0, sizeof(s->shift));
  s->shift[0] = i16(shift0);
  s->shift[4] = i16(shift4);
}

bool single_visible_span(const Spans* s) { return s->w.nr == 1 && !(s->w.mask & 1); }

inline bool line_in(u8 start, u8 end, int line) { return start < end && start <= line && line < end; }

// Anchor band: native columns [U, V) stay, the parts left and right of it move out
// to the edges of the wide line. True when an anchor slot covers the line.
bool apply_anchor(Ppu* ppu, int layer, int line, Spans* s) {
  int slot = -1;
  for (int k = 0; k < 2 && slot < 0; k++)
    if (line_in(ppu->anchor_band[0][k][layer], ppu->anchor_band[1][k][layer], line)) slot = k;
  if (slot < 0) return false;
  if (!single_visible_span(s) || PpuWidescreenLayerElasticBandAt(ppu, layer, line) >= 0) return false;
  int U = ppu->anchor_band[2][slot][layer], V = ppu->anchor_band[3][slot][layer];
  if (!(U != 0 && U < V)) return false;
  int M = ppu->margin_max;
  bool both = (ppu->hud_split & 0x80) && M != 0;
  int W = both ? M : ppu->margin_left, X = both ? M : ppu->margin_right;
  if (W == 0 && X == 0) return true;
  five_spans(s, -W, U - W, U, V, V + X, 256 + X, W, -X);
  return true;
}

// HUD split of BG3 on the screen line: native columns left of the HUD's left column
// go to the far left, those from its right column on to the far right.
bool apply_hud_split(Ppu* ppu, int line, Spans* s) {
  int e = ppu->margin_max;
  if (!(line < (ppu->hud_split & 0x7F) && e != 0)) return false;
  if (!((ppu->hud_split & 0x80) || single_visible_span(s))) return false;
  int L = ppu->hud_left_column, R = ppu->hud_right_column;
  five_spans(s, -e, L - e, L, R, R + e, 256 + e, e, -e);
  return true;
}

// Eight pixels of a decoded character row (one colour per byte of px) into the
// line where the entry there is below v.
inline void merge8(u16* d, u64 px, u16 v) {
#if defined(__SSE2__)
  const __m128i bias = _mm_set1_epi16(i16(0x8000));
  __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
  __m128i col = _mm_unpacklo_epi8(_mm_cvtsi64_si128(i64(px)), _mm_setzero_si128());
  __m128i vv = _mm_set1_epi16(i16(v));
  __m128i below = _mm_cmplt_epi16(_mm_xor_si128(cur, bias), _mm_xor_si128(vv, bias));
  __m128i opaque = _mm_xor_si128(_mm_cmpeq_epi16(col, _mm_setzero_si128()), _mm_set1_epi16(-1));
  __m128i take = _mm_and_si128(below, opaque);
  __m128i out = _mm_or_si128(_mm_and_si128(take, _mm_add_epi16(vv, col)), _mm_andnot_si128(take, cur));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d), out);
#else
  for (int i = 0; i < 8; i++, px >>= 8) {
    u16 c = u16(px & 0xFF);
    u16 cur = d[i];
    d[i] = (c != 0 && cur < v) ? u16(v + c) : cur;
  }
#endif
}

// The plain 4-bit layer lines of the last frame drawn, for a picture whose layers
// stay put from frame to frame. A layer line is drawn into an empty line first
// (value = key + palette base + colour, 0 where transparent) and merged from there,
// so a line whose inputs are all as they were merges the kept values instead of
// decoding the tiles again. The key holds everything the drawer reads besides VRAM;
// for VRAM the port's write counter says when it changed, and the first line of each
// frame also compares it with the copy, for writes that reach it some other way.
struct LayerLineKey {
  PpuWindows w;
  i16 shift[8];
  const u16* vram;
  u16 map_base, cbase, hi, lo;
  i32 hofs, y;
  u8 wide, tall, pad[2];
};
struct LayerLine {
  u32 epoch;  // 0: nothing kept
  LayerLineKey key;
  u16 px[kPpuLineColumns];
};
struct LayerLineCache {
  PpuKeptVram kept;
  int last_call;  // line * 8 + screen * 4 + layer of the last call
  LayerLine lines[241][2][4];
};
LayerLineCache* s_layers;

// The cache's record for this layer line, or null; `hit` says whether it holds it.
LayerLine* kept_layer_line(const Ppu* ppu, int line, int screen, int layer, const LayerLineKey& key, bool* hit) {
  *hit = false;
  if (line < 0 || line > 240) return nullptr;
  if (!s_layers) {
    s_layers = static_cast<LayerLineCache*>(std::calloc(1, sizeof(LayerLineCache)));
    if (!s_layers) return nullptr;
  }
  LayerLineCache& c = *s_layers;
  const int call = line * 8 + (screen & 1) * 4 + (layer & 3);
  bool restarted = false;
  if (ppu_kept_vram_renew(&c.kept, ppu, true, call <= c.last_call, &restarted) && restarted)
    for (auto& l : c.lines)
      for (auto& s : l)
        for (LayerLine& k : s) k.epoch = 0;
  c.last_call = call;
  LayerLine& l = c.lines[line][screen & 1][layer & 3];
  *hit = l.epoch == c.kept.epoch && memcmp(&l.key, &key, sizeof key) == 0;
  if (!*hit) {
    l.epoch = 0;
    memcpy(&l.key, &key, sizeof key);
  }
  return &l;
}

}  // namespace

void PpuForgetKeptLayerLines(const Ppu* ppu) {
  if (s_layers) ppu_kept_vram_forget(&s_layers->kept, ppu);
}

namespace {

// Kept values into the line where the entry there is below the value's key.
void merge_kept(u16* dst, const u16* px, const PpuWindows& w) {
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int j = w.edges[k] + kPpuLineOrigin;
    const int e = w.edges[k + 1] + kPpuLineOrigin;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(i16(0x8000)), keys = _mm_set1_epi16(i16(~15));
    for (; j + 8 <= e; j += 8) {
      __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px + j));
      __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst + j));
      __m128i key = _mm_and_si128(u, keys);
      __m128i take = _mm_cmplt_epi16(_mm_xor_si128(cur, bias), _mm_xor_si128(key, bias));
      take = _mm_andnot_si128(_mm_cmpeq_epi16(u, _mm_setzero_si128()), take);
      __m128i out = _mm_or_si128(_mm_and_si128(take, u), _mm_andnot_si128(take, cur));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + j), out);
    }
#endif
    for (; j < e; j++) {
      u16 u = px[j], cur = dst[j];
      dst[j] = (u != 0 && cur < u16(u & ~15)) ? u : cur;
    }
  }
}

template <int kBits>
void draw_8x8(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo, bool four_bit_rules) {
  if (!ppu_layer_enabled(ppu, layer, screen)) return;
  Spans sp;
  spans_of(&sp, ppu, layer, line, screen);
  if (four_bit_rules) {
    if (!apply_anchor(ppu, layer, line, &sp)) PpuApplyMarginGap(ppu, layer, &sp.w, sp.shift);
  } else {
    bool screen_line = dst == ppu->main_line || dst == ppu->sub_line;
    if (!(layer == 2 && screen_line && apply_hud_split(ppu, line, &sp))) PpuApplyMarginGap(ppu, layer, &sp.w, sp.shift);
  }
  const PpuWindows& w = sp.w;
  const u16* vram = vram_of(ppu);
  const LayerMap map = layer_map(ppu, layer);
  const u16 cbase = char_base(ppu, layer);
  const int hofs = ppu->bg_hofs[layer];
  const int Y = line + ppu->bg_vofs[layer];
  const int r = Y & 7;
  // Entry row of this line, and the offset of the right-hand screen.
  int row_base = map.base + ((Y >> 3) & 31) * 32;
  if (map.tall && (Y & 256)) row_base += map.wide ? 2048 : 1024;
  const int right_screen = map.wide ? 1024 : 0;
  const bool shadow = four_bit_rules && shadow_in_use(layer);
  const bool exact = shadow && (ppu->native_exact_mask >> layer & 1);
  if (exact) split_native(&sp);
  const bool viewport = four_bit_rules && ppu->line_enhancer;
  LayerLine* kept = nullptr;
  u16* const screen_dst = dst;
  if (kBits == 4 && four_bit_rules && !ppu->vram_view && !shadow && !viewport && ((hi | lo) & 15) == 0) {
    LayerLineKey key;
    memset(&key, 0, sizeof key);
    key.w = w;
    memcpy(key.shift, sp.shift, sizeof key.shift);
    key.vram = vram;
    key.map_base = map.base;
    key.cbase = cbase;
    key.hi = hi;
    key.lo = lo;
    key.hofs = hofs;
    key.y = Y;
    key.wide = map.wide;
    key.tall = map.tall;
    bool hit = false;
    kept = kept_layer_line(ppu, line, screen, layer, key, &hit);
    if (hit) {
      merge_kept(screen_dst, kept->px, w);
      return;
    }
    if (kept) {
      for (int k = 0; k < w.nr; k++)  // the drawer writes and the merge reads only the spans shown
        if (!((w.mask >> k) & 1) && w.edges[k] < w.edges[k + 1])
          memset(kept->px + w.edges[k] + kPpuLineOrigin, 0, sizeof(u16) * size_t(w.edges[k + 1] - w.edges[k]));
      dst = kept->px;
    }
  }
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int x = w.edges[k];
    const int x1 = w.edges[k + 1];
    const int shift = sp.shift[k];
    while (x < x1) {
      int X = x + hofs + shift;
      int fine = X & 7;
      int count = 8 - fine;
      if (count > x1 - x) count = x1 - x;
      u16 addr = u16((row_base + ((X >> 3) & 31) + ((X & 256) ? right_screen : 0)) & 0x7FFF);
      u16 entry = vram[addr];
      if (shadow && (!exact || x < 0 || x >= 256)) entry = WsShadowTile(u32(layer), x, u32(Y), u16(hofs), addr, entry);
      int rr = (entry & 0x8000) ? 7 - r : r;
      int n = entry & 0x3FF;
      u64 px;
      if (kBits == 2) {
        u16 p = vram[(cbase + n * 8 + rr) & 0x7FFF];
        const u64* t = (entry & 0x4000) ? kPpuSpread.flipped : kPpuSpread.normal;
        px = t[p & 0xFF] | (t[p >> 8] << 1);
      } else {
        u16 a = u16((cbase + n * 16 + rr) & 0x7FFF);
        u16 p0 = vram[a], p1 = vram[(a + 8) & 0x7FFF];
        const u64* t = (entry & 0x4000) ? kPpuSpread.flipped : kPpuSpread.normal;
        px = t[p0 & 0xFF] | (t[p0 >> 8] << 1) | (t[p1 & 0xFF] << 2) | (t[p1 >> 8] << 3);
      }
      if (px) {
        int pal = (entry >> 10) & 7;
        u16 v = u16(((entry & 0x2000) ? hi : lo) + pal * (kBits == 2 ? 4 : 16));
        u16* d = dst + kPpuLineOrigin + x;
        px >>= 8 * fine;
        if (!viewport && count == 8) {
          merge8(d, px, v);
        } else if (!viewport) {
          // Branch-free merge: tile pixels are data-dependent and mispredict badly.
          for (int i = 0; i < count; i++, px >>= 8) {
            u16 c = u16(px & 0xFF);
            u16 cur = d[i];
            d[i] = (c != 0 && cur < v) ? u16(v + c) : cur;
          }
        } else {
          for (int i = 0; i < count; i++, px >>= 8) {
            int c = int(px & 0xFF);
            if (c && d[i] < v && viewport_ok(ppu, layer, x + i, x + i + shift)) d[i] = u16(v + c);
          }
        }
      }
      x += count;
    }
  }
  if (kept) {
    merge_kept(screen_dst, kept->px, w);
    kept->epoch = s_layers->kept.epoch;
  }
}

template <int kBits>
void draw_mosaic(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo) {
  if (!ppu_layer_enabled(ppu, layer, screen)) return;
  PpuWindows w;
  ppu_layer_spans(&w, ppu, layer, line, screen);
  const u16* vram = vram_of(ppu);
  const LayerMap map = layer_map(ppu, layer);
  const u16 cbase = char_base(ppu, layer);
  const int hofs = ppu->bg_hofs[layer];
  const int Y = ppu_mosaic_line(ppu, line) + ppu->bg_vofs[layer];
  const int s = (ppu->mosaic >> 4) + 1;
  const bool shadow = kBits == 4 && shadow_in_use(layer);
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int x = w.edges[k];
    const int x1 = w.edges[k + 1];
    int len = ppu_mosaic_first_block(ppu, x, s);
    while (x < x1) {
      if (len > x1 - x) len = x1 - x;
      int X = ppu_mosaic_block_column(ppu, x) + hofs;
      u16 addr = entry_address(map, X, Y, 3);
      u16 entry = vram[addr];
      if (shadow) entry = WsShadowTile(u32(layer), x, u32(Y), u16(hofs), addr, entry);
      int c = entry_pixel(vram, cbase, entry, kBits, X & 7, Y & 7, false);
      if (c) {
        u16 key = (entry & 0x2000) ? hi : lo;
        u16 v = u16(key + ((entry >> 10) & 7) * (kBits == 2 ? 4 : 16) + c);
        for (int i = 0; i < len; i++) {
          int j = x + i + kPpuLineOrigin;
          if (dst[j] < key && (kBits == 2 || viewport_ok(ppu, layer, x + i, x + i))) dst[j] = v;
        }
      }
      x += len;
      len = s;
    }
  }
}

}  // namespace

bool ppu_layer_enabled(const Ppu* ppu, int layer, int screen) {
  u8 enable = screen ? ppu->ts : ppu->tm;
  return ((enable & g_snes_ppu_dbg_layer_mask) >> layer) & 1;
}

void ppu_layer_spans(PpuWindows* out, Ppu* ppu, int layer, int line, int screen) {
  u8 wen = screen ? ppu->tsw : ppu->tmw;
  if ((wen >> layer) & 1) PpuWindows_CalcWithExtra(out, ppu, layer, line, ppu->margin_left, ppu->margin_right);
  else PpuWindows_Clear(out, ppu, layer, line);
}

void PpuDrawBackground_2bpp(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo) {
  draw_8x8<2>(ppu, dst, line, screen, layer, hi, lo, false);
}

void PpuDrawBackground_4bpp(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo) {
  draw_8x8<4>(ppu, dst, line, screen, layer, hi, lo, true);
}

void PpuDrawBackground_2bpp_mosaic(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo) {
  draw_mosaic<2>(ppu, dst, line, screen, layer, hi, lo);
}

void PpuDrawBackground_4bpp_mosaic(Ppu* ppu, u16* dst, int line, int screen, int layer, u16 hi, u16 lo) {
  draw_mosaic<4>(ppu, dst, line, screen, layer, hi, lo);
}

void PpuDrawBackgroundBig(Ppu* ppu, u16* dst, int line, int screen, int layer, int bits, u16 hi, u16 lo, bool mosaic) {
  if (!ppu_layer_enabled(ppu, layer, screen)) return;
  PpuWindows w;
  ppu_layer_spans(&w, ppu, layer, line, screen);
  const u16* vram = vram_of(ppu);
  const LayerMap map = layer_map(ppu, layer);
  const u16 cbase = char_base(ppu, layer);
  const int hofs = ppu->bg_hofs[layer];
  const int Y = (mosaic ? ppu_mosaic_line(ppu, line) : line) + ppu->bg_vofs[layer];
  const bool shadow = shadow_in_use(layer);
  const int pal_mul = bits == 2 ? 4 : 16;
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    for (int x = w.edges[k]; x < w.edges[k + 1]; x++) {
      int sx = mosaic ? ppu->mosaic_table[x < 0 ? 0 : x > 255 ? 255 : x] : x;
      int X = sx + hofs;
      u16 addr = entry_address(map, X, Y, 4);
      u16 entry = vram[addr];
      int D = X & 15, E = Y & 15;
      if (shadow && (x < 0 || x >= 256)) {
        entry = WsShadowTile(u32(layer), x, u32(Y), u16(hofs), addr, entry);
        int wx = x + int(WsShadowWorldX(u32(layer)));
        if (wx >= 0) D = wx & 15;
        int wy = ((Y - WsShadowScrollY(u32(layer))) & 0x3FF) + int(WsShadowPresentWorldY(u32(layer), u32(x)));
        if (wy >= 0) E = wy & 15;
      }
      int c = entry_pixel(vram, cbase, entry, bits, D, E, true);
      if (!c) continue;
      u16 v = u16(((entry & 0x2000) ? hi : lo) + ((entry >> 10) & 7) * pal_mul);
      u16* d = dst + kPpuLineOrigin + x;
      if (*d < v) *d = u16(v + c);
    }
  }
}

void PpuDrawBackground_4bpp_opt(Ppu* ppu, int line, int screen, int layer, u16 hi, u16 lo) {
  const bool capture = screen == 0 && ppu->mode2_capture && line >= 1 && line <= 224;
  const bool cap_layer = capture && ppu->mode2_capture == layer + 1;
  const bool cap_pal = capture && layer == 0;
  if (cap_layer) memset(ppu->mode2_capture_pixels[line - 1], 0, 256);
  if (cap_pal) memset(ppu->mode2_capture_palettes[line - 1], 0, 256);
  if (!ppu_layer_enabled(ppu, layer, screen)) return;
  Spans sp;
  spans_of(&sp, ppu, layer, line, screen);
  apply_anchor(ppu, layer, line, &sp);
  const PpuWindows& w = sp.w;
  u16* dst = screen ? ppu->sub_line : ppu->main_line;
  const u16* vram = vram_of(ppu);
  const LayerMap map = layer_map(ppu, layer);
  const LayerMap map3 = layer_map(ppu, 2);
  const u16 cbase = char_base(ppu, layer);
  const bool big = (ppu->bgmode >> (4 + layer)) & 1;
  const int sh = big ? 4 : 3, mask = big ? 1023 : 511;
  const bool big3 = (ppu->bgmode >> 6) & 1;
  const int sh3 = big3 ? 4 : 3, mask3 = big3 ? 1023 : 511;
  const int hofs = ppu->bg_hofs[layer], vofs = ppu->bg_vofs[layer];
  const int h3 = ppu->bg_hofs[2], v3 = ppu->bg_vofs[2];
  // Horizontal offsets sit in BG3's tile row at BG3VOFS, vertical ones in the row below.
  const int hrow = v3 & mask3, vrow = (v3 + 8) & mask3;
  const u16 opt_bit = u16(0x2000 << layer);
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int x = w.edges[k];
    const int x1 = w.edges[k + 1];
    const int shift = sp.shift[k];
    while (x < x1) {
      int K = x + shift;
      int hs = hofs, vs = vofs;
      if (!(K < 8 - (hofs & 7))) {
        int col = (h3 - 1 + K) & mask3;
        u16 he = vram[entry_address(map3, col, hrow, sh3)];
        u16 ve = vram[entry_address(map3, col, vrow, sh3)];
        if (he & opt_bit) hs = (he & ~7) + (hofs & 7);
        if (ve & opt_bit) vs = u16(ve + 1);
      }
      int run = 8 - ((hs + K) & 7);
      if (run > x1 - x) run = x1 - x;
      for (int i = 0; i < run; i++) {
        int xx = x + i;
        int X = (hs + xx + shift) & mask, Y = (vs + line) & mask;
        u16 entry = vram[entry_address(map, X, Y, sh)];
        int c = entry_pixel(vram, cbase, entry, 4, X & (big ? 15 : 7), Y & (big ? 15 : 7), big);
        int pal = (entry >> 10) & 7;
        if (xx >= 0 && xx < 256) {
          if (cap_layer) ppu->mode2_capture_pixels[line - 1][xx] = c ? u8(pal * 16 | c) : 0;
          if (cap_pal) ppu->mode2_capture_palettes[line - 1][xx] = u8(pal * 16);
        }
        if (!c) continue;
        u16 key = (entry & 0x2000) ? hi : lo;
        u16* d = dst + kPpuLineOrigin + xx;
        if (*d < key && viewport_ok(ppu, layer, xx, xx + shift)) *d = u16(key + pal * 16 + c);
      }
      x += run;
    }
  }
}

void PpuCaptureBackground_4bpp(Ppu* ppu, int line, int screen, int layer) {
  if (screen != 0 || line < 1 || line > 224) return;
  bool cap_layer = ppu->mode2_capture == layer + 1;
  bool cap_pal = layer == 0 && ppu->mode2_capture;
  if (cap_layer) memset(ppu->mode2_capture_pixels[line - 1], 0, 256);
  if (cap_pal) memset(ppu->mode2_capture_palettes[line - 1], 0, 256);
  if (!cap_layer && !cap_pal) return;
  if (!ppu_layer_enabled(ppu, layer, screen)) return;
  PpuWindows w;
  ppu_layer_spans(&w, ppu, layer, line, screen);
  const u16* vram = vram_of(ppu);
  const LayerMap map = layer_map(ppu, layer);
  const u16 cbase = char_base(ppu, layer);
  const bool big = (ppu->bgmode >> (4 + layer)) & 1;
  const int sh = big ? 4 : 3;
  const int Y = line + ppu->bg_vofs[layer];
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int b = w.edges[k] < 0 ? 0 : w.edges[k];
    int e = w.edges[k + 1] > 256 ? 256 : w.edges[k + 1];
    for (int x = b; x < e; x++) {
      int X = x + ppu->bg_hofs[layer];
      u16 entry = vram[entry_address(map, X, Y, sh)];
      int c = entry_pixel(vram, cbase, entry, 4, X & (big ? 15 : 7), Y & (big ? 15 : 7), big);
      int pal = (entry >> 10) & 7;
      if (cap_layer && c) ppu->mode2_capture_pixels[line - 1][x] = u8(c | pal * 16);
      if (cap_pal) ppu->mode2_capture_palettes[line - 1][x] = u8(pal * 16);
    }
  }
}

void PpuApplyMarginGap(Ppu* ppu, int layer, PpuWindows* spans, i16* shifts) {
  int gl = ppu->margin_gap[0][layer], gr = ppu->margin_gap[1][layer];
  if ((!gl && !gr) || (!ppu->margin_left && !ppu->margin_right) || spans->nr == 0) return;
  split_at(spans, shifts, 0, true);
  split_at(spans, shifts, 256, false);
  for (int k = 0; k < spans->nr; k++) {
    if (spans->edges[k + 1] <= 0) shifts[k] = i16(shifts[k] - gl);
    if (spans->edges[k] > 255) shifts[k] = i16(shifts[k] + gr);
  }
}

int PpuWidescreenLayerWorldBandAt(Ppu* ppu, int layer, int line) {
  if (!ppu || layer < 0 || layer > 3 || (!ppu->margin_left && !ppu->margin_right)) return -1;
  for (int slot = 0; slot < 2; slot++)
    if (line_in(ppu->world_mirror_line[0][slot][layer], ppu->world_mirror_line[1][slot][layer], line) &&
        ppu->world_mirror_col[0][slot][layer] < ppu->world_mirror_col[1][slot][layer])
      return ppu_layer_widened(ppu, layer, line) ? slot : -1;
  return -1;
}

int PpuWidescreenLayerElasticBandAt(Ppu* ppu, int layer, int line) {
  if (!ppu || layer < 0 || layer > 3 || (!ppu->margin_left && !ppu->margin_right)) return -1;
  for (int slot = 0; slot < 6; slot++)
    if (ppu->elastic_count[slot][layer] &&
        line_in(ppu->elastic_line[0][slot][layer], ppu->elastic_line[1][slot][layer], line))
      return ppu_layer_widened(ppu, layer, line) ? slot : -1;
  return -1;
}
