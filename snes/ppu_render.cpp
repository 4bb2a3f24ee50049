// Visible-line renderer: turns the unit's state for one line into a row of
// 0x00RRGGBB pixels, 256 + 2 x margin_max wide with the console picture in the
// middle. Builds the sprite line, draws main and sub screen, lets the game's line
// enhancer patch the margins, and resolves colour windows, colour math and
// brightness span by span. Also owns the window span computation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "snes/ppu.h"
#include "snes/ppu_bytes.h"
#include "snes/ppu_kept.h"
#include "snes/snes.h"
#include "snes/snes_hd.h"
#include "snes/ws_shadow.h"

static thread_local int s_detached_line_depth = 0;

int ppu_detached_line_depth() { return s_detached_line_depth; }

static const u8 kCwBitsMod[8] = {0, 255, 255, 0, 255, 0, 255, 0};

void ppu_merge_range(const Ppu* ppu, int* begin, int* end) {
  int m = ppu->margin_max > kPpuMaxMargin ? kPpuMaxMargin : ppu->margin_max;
  *begin = (kPpuLineOrigin - m) & ~3;
  int e = (m + 531) & ~3;
  *end = e > kPpuLineColumns ? kPpuLineColumns : e;
}

// The merge range is whole groups of four entries: fill them eight (or four) at a time.
void ppu_fill_line(const Ppu* ppu, u16* line, u16 value) {
  int b, e;
  ppu_merge_range(ppu, &b, &e);
  int i = b;
#if defined(__SSE2__)
  const __m128i v8 = _mm_set1_epi16(i16(value));
  for (; i + 8 <= e; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(line + i), v8);
#endif
  u64 v4 = u64(value) * 0x0001000100010001ull;
  for (; i < e; i += 4) memcpy(line + i, &v4, sizeof(v4));
}

namespace {
// The brightness tables of each of the 16 brightness levels, worked out once: a
// picture that sets the brightness line by line (a fade drawn by HDMA) only copies them.
struct BrightnessTables {
  u8 lut[16][63];
  u8 half[16][64];
  constexpr BrightnessTables() : lut{}, half{} {
    for (int b = 0; b < 16; b++) {
      u8 t[32] = {};
      for (int i = 0; i < 32; i++) {
        u32 e = u32((i << 3) | (i >> 2));
        t[i] = u8((e * u32(b) * 4370) >> 16);
      }
      for (int i = 0; i < 63; i++) lut[b][i] = i < 32 ? t[i] : t[31];
      for (int i = 0; i < 64; i++) half[b][i] = t[i >> 1];
    }
  }
};
constexpr BrightnessTables kBrightness{};
static_assert(sizeof(Ppu::brightness_lut) == sizeof kBrightness.lut[0] &&
              sizeof(Ppu::half_lut) == sizeof kBrightness.half[0]);
}  // namespace

void ppu_refresh_brightness(Ppu* ppu) {
  u8 b = ppu->inidisp & 0x0F;
  if (b == ppu->brightness_cache && (ppu->brightness_lut[31] != 0 || b == 0)) return;
  ppu->brightness_cache = b;
  memcpy(ppu->brightness_lut, kBrightness.lut[b], sizeof ppu->brightness_lut);
  memcpy(ppu->half_lut, kBrightness.half[b], sizeof ppu->half_lut);
}

void ppu_refresh_mosaic(Ppu* ppu) {
  u8 s = u8((ppu->mosaic >> 4) + 1);
  ppu->mosaic_start_line = 1;
  if (s == ppu->mosaic_size_cache) return;
  ppu->mosaic_size_cache = s;
  for (int v = 0; v < 256; v++) ppu->mosaic_table[v] = u8(v - (v % s));
}

int ppu_mosaic_line(const Ppu* ppu, int line) {
  int s = (ppu->mosaic >> 4) + 1;
  if (s <= 1) return line;
  int d = (line - ppu->mosaic_start_line) % s;
  return line - (d < 0 ? d + s : d);
}

int ppu_mosaic_first_block(const Ppu* ppu, int x, int s) {
  int clamped = x < 0 ? 0 : x > 255 ? 255 : x;
  int len = s + ppu->mosaic_table[clamped] - x;
  // A span that starts past the last native block keeps the block grid.
  return len >= 1 ? len : s - x % s;
}

// ---- windows ----

static inline bool in_band(const u8 band[2][4], int layer, int line) {
  u8 start = band[0][layer], end = band[1][layer];
  return start < end && start <= line && line < end;
}

static void bg_margins(const Ppu* ppu, int layer, int line, int* lm, int* rm) {
  if (layer >= 4) return;
  u8 bit = u8(1 << layer);
  bool narrow = (ppu->ws_layer_mask != 0 && !(ppu->ws_layer_mask & bit)) ||
                ((ppu->layer_clamp_mask | ppu->layer_mirror_mask | ppu->layer_repeat_mask) & bit) ||
                in_band(ppu->clamp_band, layer, line) || in_band(ppu->repeat_band, layer, line) ||
                in_band(ppu->stretch_band, layer, line) ||
                (layer == 2 && !(ppu->bg3_widen != 0 && line >= ppu->bg3_widen));
  if (narrow) *lm = *rm = 0;
}

bool ppu_layer_widened(const Ppu* ppu, int layer, int line) {
  int lm = 1, rm = 1;
  bg_margins(ppu, layer, line, &lm, &rm);
  return lm != 0;
}

static void insert_edge(PpuWindows* w, int edge) {
  int n = w->nr + 1;  // edges in use
  for (int i = 0; i < n; i++) {
    if (w->edges[i] == edge) return;
    if (w->edges[i] > edge) {
      if (n >= 8) return;
      memmove(&w->edges[i + 1], &w->edges[i], sizeof(i16) * size_t(n - i));
      w->edges[i] = i16(edge);
      w->nr++;
      return;
    }
  }
}

static u8 span_bits(const PpuWindows* w, int left, int right_excl) {
  u8 bits = 0;
  for (int k = 0; k < w->nr; k++)
    if (w->edges[k] >= left && w->edges[k + 1] <= right_excl) bits |= u8(1 << k);
  return bits;
}

// Spans never leave the 800-column line buffers, whatever the margin fields hold.
static inline int clamp_margin(int m) { return m < 0 ? 0 : m > kPpuMaxMargin ? kPpuMaxMargin : m; }

void PpuWindows_CalcWithExtra(PpuWindows* out, Ppu* ppu, int layer, int line, int left, int right) {
  left = clamp_margin(left);
  right = clamp_margin(right);
  u32 sel_all = u32(ppu->w12sel) | (u32(ppu->w34sel) << 8) | (u32(ppu->wobjsel) << 16);
  u32 sel = (sel_all >> (layer * 4)) & 0xF;
  int lm = left, rm = right;
  bg_margins(ppu, layer, line, &lm, &rm);
  out->edges[0] = i16(-lm);
  out->edges[1] = i16(256 + rm);
  out->nr = 1;
  out->mask = 0;
  int w1l = ppu->wh[0], w1r = ppu->wh[1], w2l = ppu->wh[2], w2r = ppu->wh[3];
  if (lm || rm) {
    if (w1l == 0) w1l = -lm;
    if (w1r == 255) w1r = 255 + rm;
    if (w2l == 0) w2l = -lm;
    if (w2r == 255) w2r = 255 + rm;
  }
  if (layer < 6 && (ppu->window_expand_layers & (1 << layer))) {
    if ((ppu->window_expand_windows & 1) && ppu->wh[0] <= ppu->wh[1]) {
      w1l = w1l - left > -lm ? w1l - left : -lm;
      w1r = w1r + right < 255 + rm ? w1r + right : 255 + rm;
    }
    if ((ppu->window_expand_windows & 2) && ppu->wh[2] <= ppu->wh[3]) {
      w2l = w2l - left > -lm ? w2l - left : -lm;
      w2r = w2r + right < 255 + rm ? w2r + right : 255 + rm;
    }
  }
  bool w1 = (sel & 2) != 0, w2 = (sel & 8) != 0;
  if (w1 && w1l <= w1r) {
    if (w1l > -lm) insert_edge(out, w1l);
    if (w1r + 1 < 256 + rm) insert_edge(out, w1r + 1);
  }
  if (w2 && w2l <= w2r) {
    if (w2l > -lm && w2l < 256 + rm) insert_edge(out, w2l);
    if (w2r + 1 < 256 + rm) insert_edge(out, w2r + 1);
  }
  u8 m1 = 0, m2 = 0;
  if (w1) {
    if (w1l <= w1r) m1 = span_bits(out, w1l, w1r + 1);
    if (sel & 1) m1 ^= 0xFF;
  }
  if (w2) {
    if (w2l <= w2r) m2 = span_bits(out, w2l, w2r + 1);
    if (sel & 4) m2 ^= 0xFF;
  }
  if (w1 && w2) {
    u32 logic = u32(ppu->wbglog) | (u32(ppu->wobjlog) << 8);
    switch ((logic >> (layer * 2)) & 3) {
      case 0: out->mask = m1 | m2; break;
      case 1: out->mask = m1 & m2; break;
      case 2: out->mask = m1 ^ m2; break;
      default: out->mask = u8(~(m1 ^ m2)); break;
    }
  } else {
    out->mask = m1 | m2;
  }
}

void PpuWindows_Clear(PpuWindows* out, Ppu* ppu, int layer, int line) {
  int lm = clamp_margin(ppu->margin_left), rm = clamp_margin(ppu->margin_right);
  bg_margins(ppu, layer, line, &lm, &rm);
  out->edges[0] = i16(-lm);
  out->edges[1] = i16(256 + rm);
  out->nr = 1;
  out->mask = 0;
}

// ---- overlays ----

static bool capture_valid(const PpuOverlayCapture& c) { return c.x0 < c.x1 && c.y0 < c.y1; }

void PpuWriteOverlayRenderLine(Ppu* ppu, int index, int line) {
  if (line == 0 || index < 0 || index >= kPpuOverlayCount) return;
  u32* pixels = ppu->overlay_pixels[index];
  u32 pitch = ppu->overlay_pitch[index];
  const PpuOverlayCapture& c = ppu->overlay_capture[index];
  if (!pixels || !pitch || !capture_valid(c) || !(c.y0 < line && line <= c.y1)) return;
  int w = int(pitch / 4);
  int margin = (w - 256) / 2;
  if (margin < 0) margin = 0;
  int start = c.x0 > -margin ? c.x0 : -margin;
  int end = c.x1 < w - margin ? c.x1 : w - margin;
  if (end > 528 || start < -272) return;
  u32* row = pixels + size_t(line - 1) * w;
  for (int x = start; x < end; x++) {
    u16 code = ppu->overlay_line[index][x + kPpuLineOrigin];
    u8 idx = u8(code);
    if (!idx) {
      row[x + margin] = 0;
    } else {
      u16 col = ppu->cgram[idx];
      row[x + margin] = 0xFF000000u | (u32(ppu->brightness_lut[col & 31]) << 16) |
                        (u32(ppu->brightness_lut[(col >> 5) & 31]) << 8) | ppu->brightness_lut[(col >> 10) & 31];
    }
  }
}

// ---- the line pipeline ----

static bool hud_range_set(const Ppu* ppu) { return ppu->oam_shift_count != 0 || ppu->oam_shift2_count != 0; }

static bool anchor_valid(const Ppu* ppu, int slot, int layer, int line) {
  u8 sl = ppu->anchor_band[0][slot][layer], el = ppu->anchor_band[1][slot][layer];
  u8 sc = ppu->anchor_band[2][slot][layer], ec = ppu->anchor_band[3][slot][layer];
  return sc != 0 && sl < el && sc < ec && sl <= line && line < el;
}

static inline u32 colour_of(const u8* lut, u16 c, u32 mask) {
  return (u32(lut[c & mask]) << 16) | (u32(lut[(c >> 5) & mask]) << 8) | lut[(c >> 10) & mask];
}

// Colour components in three byte fields (red lowest), room for sums up to 62.
static inline u32 pack_colour(u16 c) { return (c & 31) | (u32((c >> 5) & 31) << 8) | (u32((c >> 10) & 31) << 16); }

// Per-component max(a - b, 0) on packed colours.
static inline u32 packed_sub(u32 a, u32 b) {
  const u32 guard = 0x404040;
  u32 t = (a | guard) - b;
  u32 ok = ((t & guard) >> 6) * 63;
  return t & ok;
}

namespace {
// A brightness table with each component's output shift applied.
struct OutTable {
  u32 r[64];
  u32 g[64];
  u32 b[64];
};
}  // namespace
static OutTable s_full_out, s_half_out;

static void build_out_table(OutTable* t, const u8* lut, int entries) {
  for (int i = 0; i < 64; i++) {
    u32 v = lut[i < entries ? i : entries - 1];
    t->r[i] = v << 16;
    t->g[i] = v << 8;
    t->b[i] = v;
  }
}

static inline u32 packed_out(const OutTable* t, u32 v) { return t->r[v & 0xFF] | t->g[(v >> 8) & 0xFF] | t->b[v >> 16]; }

// CGRAM converted for drawing. Colour by colour it is redone when CGRAM changes
// between lines (raster replay and HDMA rewrite palettes while a frame is drawn);
// the colour-math bits are redone when the colour-math layers change. The colours
// at a brightness are kept per brightness level once a line has used that level,
// so pictures that change the brightness from line to line switch tables instead
// of converting the palette again.
namespace {
struct ColourCache {
  u16 cgram[256];
  u8 brightness;
  u8 math_key;  // CGADSUB bits 0-5, and bit 6 for Mode 0
  bool valid;
  u16 levels;                // brightness levels whose rgb row is current
  u8 level_lut[16][32];      // each level's component table, as the row was made with
  u32 rgb[16][256];          // by brightness level and colour index
  u32 packed[256];           // components in byte fields
  u32 code_packed[8][256];   // packed by source nibble and colour index, bit 31 when colour math applies
  u64 lanes[256];            // blue, green, red as 16-bit lanes
  u64 code_lanes[8][256];    // the same by code, lane 3 all ones when math applies
  u64 math_stale[4];         // colours whose code_packed and code_lanes wait for a line with math
};
}  // namespace
static ColourCache s_colours;

// The colour-math part of entry i, per source layer.
static void set_colour_math(const Ppu* ppu, int i, bool mode0) {
  u32 bits = ppu->cgadsub & 0x3F;  // by source nibble; 6 and 7 never
  // Mode 0 BG4 shares BG2's source nibble; its colours (96-127) tell it apart.
  if (mode0 && i >= 96) bits = (bits & ~2u) | (((ppu->cgadsub >> 3) & 1u) << 1);
  const u32 packed = s_colours.packed[i];
  const u64 lanes = s_colours.lanes[i];
  for (int layer = 0; layer < 8; layer++) {
    const u32 pm = (bits >> layer) & 1;
    s_colours.code_packed[layer][i] = packed | ((0u - pm) & 0x80000000u);
    s_colours.code_lanes[layer][i] = lanes | ((u64(0) - pm) & 0xFFFF000000000000ull);
  }
}

// Entry i of the cache from CGRAM, in every brightness level kept.
static void set_colour_entry(const Ppu* ppu, int i) {
  u16 c = ppu->cgram[i];
  s_colours.cgram[i] = c;
  s_colours.packed[i] = pack_colour(c);
  s_colours.lanes[i] = u64((c >> 10) & 31) | (u64((c >> 5) & 31) << 16) | (u64(c & 31) << 32);
  s_colours.math_stale[i >> 6] |= u64(1) << (i & 63);
  for (u32 levels = s_colours.levels; levels; levels &= levels - 1) {
    int level = __builtin_ctz(levels);
    s_colours.rgb[level][i] = colour_of(s_colours.level_lut[level], c, 31);
  }
}

// Lines without colour math never read the math part: palettes rewritten on such
// lines bring it up to date only when a line with math comes (CGADSUB and the mode
// are the same then, or their change rebuilt every colour).
static void refresh_colour_math(const Ppu* ppu) {
  const bool mode0 = (ppu->bgmode & 7) == 0;
  for (int w = 0; w < 4; w++)
    for (u64 m = s_colours.math_stale[w]; m; m &= m - 1) set_colour_math(ppu, w * 64 + __builtin_ctzll(m), mode0);
  std::memset(s_colours.math_stale, 0, sizeof(s_colours.math_stale));
}

static void refresh_colour_cache(const Ppu* ppu) {
  u8 b = ppu->inidisp & 0x0F;
  bool mode0 = (ppu->bgmode & 7) == 0;
  u8 key = u8((ppu->cgadsub & 0x3F) | (mode0 ? 0x40 : 0));
  if (!s_colours.valid) {
    s_colours.levels = 0;
    for (int i = 0; i < 256; i++) set_colour_entry(ppu, i);
  } else {
    // Palettes rewritten during the frame change a few colours from line to line:
    // compared four at a time.
    for (int i = 0; i < 256; i += 4) {
      u64 have, now;
      memcpy(&have, s_colours.cgram + i, sizeof(have));
      memcpy(&now, ppu->cgram + i, sizeof(now));
      if (have == now) continue;
      for (int k = i; k < i + 4; k++)
        if (s_colours.cgram[k] != ppu->cgram[k]) set_colour_entry(ppu, k);
    }
  }
  if (!s_colours.valid || s_colours.math_key != key) {
    for (int i = 0; i < 256; i++) set_colour_math(ppu, i, mode0);
    std::memset(s_colours.math_stale, 0, sizeof(s_colours.math_stale));
  }
  if (!(s_colours.levels & (1u << b))) {
    memcpy(s_colours.level_lut[b], ppu->brightness_lut, sizeof(s_colours.level_lut[b]));
    for (int i = 0; i < 256; i++) s_colours.rgb[b][i] = colour_of(s_colours.level_lut[b], s_colours.cgram[i], 31);
    s_colours.levels = u16(s_colours.levels | (1u << b));
  }
  if (!s_colours.valid || s_colours.brightness != b) {
    build_out_table(&s_full_out, ppu->brightness_lut, 63);
    build_out_table(&s_half_out, ppu->half_lut, 64);
  }
  s_colours.brightness = b;
  s_colours.math_key = key;
  s_colours.valid = true;
}

// One span of columns with colour math and no direct colours, without branches
// on the pixel data (which mispredict on busy pictures).
template <bool kSubtract, bool kSubAddend, bool kKeep, bool kHalf>
static u32* compose_math_span(u32* dst, const u16* mainl, const u16* subl, int x0, int x1, u32 fixed_packed,
                              const OutTable* full_table, const OutTable* sub_table) {
  const u32* code_packed = &s_colours.code_packed[0][0];
  const u32* rgb = s_colours.rgb[s_colours.brightness];
  const u32* packed_of = s_colours.packed;
#pragma GCC unroll 4
  for (int x = x0; x < x1; x++) {
    const u32 packed = code_packed[mainl[x] & 0x7FF];
    u32 pm = u32(i32(packed) >> 31);
    u32 m = kKeep ? (packed & 0xFFFFFF) : 0;
    u32 a = fixed_packed;
    const OutTable* table = sub_table;
    if (kSubAddend) {
      u32 sidx = subl[x] & 0xFF;
      a = sidx ? packed_of[sidx] : fixed_packed;
      if (kHalf) table = sidx ? sub_table : full_table;
    }
    u32 mathed = packed_out(table, kSubtract ? packed_sub(m, a) : m + a);
    u32 plain = kKeep ? rgb[mainl[x] & 0xFF] : 0;
    *dst++ = (mathed & pm) | (plain & ~pm);
  }
  return dst;
}

#if defined(__SSE2__)
// The same span eight pixels at a time: colours are looked up per pixel, the
// sum, halving, clamping, selection and brightness run on 16-bit lanes.
template <bool kSubtract, bool kSubAddend, bool kKeep, bool kHalf>
static u32* compose_math_span_simd(u32* dst, const u16* mainl, const u16* subl, int x0, int x1, u16 fixed_colour,
                                   u8 brightness, u32 fixed_packed, const OutTable* full_table,
                                   const OutTable* sub_table) {
  const u64* code_lanes = &s_colours.code_lanes[0][0];
  const u64* lanes = s_colours.lanes;
  const u64 fixed64 =
      u64((fixed_colour >> 10) & 31) | (u64((fixed_colour >> 5) & 31) << 16) | (u64(fixed_colour & 31) << 32);
  const __m128i colour_mask = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
  const __m128i max31 = _mm_set1_epi16(31);
  const __m128i bmul = _mm_set1_epi16(i16(u16(brightness * 4370)));
  alignas(16) u64 mv[8], av[8], hv[8];
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    for (int i = 0; i < 8; i++) {
      mv[i] = code_lanes[mainl[x + i] & 0x7FF];
      if (kSubAddend) {
        u32 sidx = subl[x + i] & 0xFF;
        u64 opaque = u64(0) - u64(sidx != 0);  // select without a branch on the picture
        av[i] = (lanes[sidx] & opaque) | (fixed64 & ~opaque);
        hv[i] = opaque;
      }
    }
    for (int v = 0; v < 4; v++) {
      __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(mv + 2 * v));
      __m128i p = _mm_shufflehi_epi16(_mm_shufflelo_epi16(m, 0xFF), 0xFF);
      m = kKeep ? _mm_and_si128(m, colour_mask) : _mm_setzero_si128();
      __m128i a = kSubAddend ? _mm_load_si128(reinterpret_cast<const __m128i*>(av + 2 * v)) : _mm_set1_epi64x(i64(fixed64));
      __m128i sum = kSubtract ? _mm_subs_epu16(m, a) : _mm_add_epi16(m, a);
      __m128i res = _mm_min_epi16(sum, max31);
      if (kHalf) {
        __m128i halved = _mm_srli_epi16(sum, 1);
        if (kSubAddend) {
          __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(hv + 2 * v));
          res = _mm_or_si128(_mm_and_si128(h, halved), _mm_andnot_si128(h, res));
        } else {
          res = halved;
        }
      }
      __m128i c = _mm_or_si128(_mm_and_si128(p, res), _mm_andnot_si128(p, m));
      __m128i e = _mm_or_si128(_mm_slli_epi16(c, 3), _mm_srli_epi16(c, 2));
      if (brightness != 15) e = _mm_mulhi_epu16(e, bmul);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 2 * v), _mm_packus_epi16(e, e));
    }
    dst += 8;
  }
  return compose_math_span<kSubtract, kSubAddend, kKeep, kHalf>(dst, mainl, subl, x, x1, fixed_packed, full_table,
                                                                sub_table);
}
#endif

template <bool kSubtract, bool kSubAddend, bool kKeep, bool kHalf>
static u32* compose_math_span_best(u32* dst, const u16* mainl, const u16* subl, int x0, int x1, u16 fixed_colour,
                                   u8 brightness, u32 fixed_packed, const OutTable* full_table,
                                   const OutTable* sub_table) {
#if defined(__SSE2__)
  return compose_math_span_simd<kSubtract, kSubAddend, kKeep, kHalf>(dst, mainl, subl, x0, x1, fixed_colour,
                                                                     brightness, fixed_packed, full_table, sub_table);
#else
  (void)fixed_colour;
  (void)brightness;
  return compose_math_span<kSubtract, kSubAddend, kKeep, kHalf>(dst, mainl, subl, x0, x1, fixed_packed, full_table,
                                                                sub_table);
#endif
}

template <bool kSubtract, bool kSubAddend>
static u32* compose_math_span_keep(bool keep, bool half, u32* dst, const u16* mainl, const u16* subl, int x0, int x1,
                                   u16 fixed_colour, u8 brightness, u32 fixed_packed, const OutTable* full_table,
                                   const OutTable* sub_table) {
  if (half) {
    if (keep)
      return compose_math_span_best<kSubtract, kSubAddend, true, true>(dst, mainl, subl, x0, x1, fixed_colour,
                                                                       brightness, fixed_packed, full_table, sub_table);
    return compose_math_span_best<kSubtract, kSubAddend, false, true>(dst, mainl, subl, x0, x1, fixed_colour,
                                                                      brightness, fixed_packed, full_table, sub_table);
  }
  if (keep)
    return compose_math_span_best<kSubtract, kSubAddend, true, false>(dst, mainl, subl, x0, x1, fixed_colour,
                                                                      brightness, fixed_packed, full_table, full_table);
  return compose_math_span_best<kSubtract, kSubAddend, false, false>(dst, mainl, subl, x0, x1, fixed_colour,
                                                                     brightness, fixed_packed, full_table, full_table);
}

static void compose_line(Ppu* ppu, int line, bool sub_drawn) {
  const int L = ppu->margin_left, R = ppu->margin_right, M = ppu->margin_max;
  const int e = ppu->hud_split & 0x7F;
  bool hud_top = false, hud_band = false;
  int anchor = -1;
  if (ppu->hud_split & 0x80) {
    hud_top = e != 0 && line < e && M != 0;
    hud_band = ppu->hud_oam_band != 0 && (line >= 224 || line < ppu->hud_oam_band) && hud_range_set(ppu) && M != 0;
    if (M != 0) {
      for (int layer = 0; layer < 4 && anchor < 0; layer++)
        for (int slot = 0; slot < 2; slot++)
          if (anchor_valid(ppu, slot, layer, line)) {
            anchor = layer;
            break;
          }
    }
  }
  PpuWindows cw;
  PpuWindows_CalcWithExtra(&cw, ppu, 5, line, L, R);
  bool full = false;
  if (hud_top || hud_band || anchor >= 0) {
    PpuWindows_CalcWithExtra(&cw, ppu, 5, line, M, M);
    full = true;
  } else if (M != 0 && cw.nr == 1 && !(cw.mask & 1)) {
    bool widen = e != 0 && line < e;
    if (!widen)
      for (int layer = 0; layer < 4; layer++)
        if (in_band(ppu->repeat_band, layer, line) || in_band(ppu->stretch_band, layer, line)) widen = true;
    if (widen) {
      cw.edges[0] = i16(-M);
      cw.edges[1] = i16(256 + M);
      full = true;
    }
  }
  u32* dst = reinterpret_cast<u32*>(reinterpret_cast<u8*>(ppu->target_pixels) + size_t(line - 1) * ppu->target_pitch);
  if (!full) dst += M - L;

  const u8 cgwsel = ppu->cgwsel, cgadsub = ppu->cgadsub;
  const u8 keep_r = cgwsel >> 6, math_r = (cgwsel >> 4) & 3;
  const bool sub_addend = (cgwsel & 2) != 0;
  const bool subtract = (cgadsub & 0x80) != 0;
  const bool half = (cgadsub & 0x40) != 0;
  const bool any_math = (cgadsub & 0x3F) != 0 && (sub_drawn || half || ppu->fixed_color != 0);
  const bool extras = ppu->extra_objects && ppu->extra_object_count;
  const bool mode0 = (ppu->bgmode & 7) == 0;
  const u8* blut = ppu->brightness_lut;
  const u32 fixed_packed = pack_colour(ppu->fixed_color);
  refresh_colour_cache(ppu);
  if (any_math) refresh_colour_math(ppu);
  const u32* rgb = s_colours.rgb[s_colours.brightness];
  // Per source nibble: does CGADSUB enable math for it (6 never does).
  u8 math_of[16] = {0};
  for (int s = 0; s < 6; s++) math_of[s] = (cgadsub >> s) & 1;
  const bool bg4_own = mode0 && ((cgadsub >> 3) & 1) != ((cgadsub >> 1) & 1);

  for (int k = 0; k < cw.nr; k++) {
    int x0 = cw.edges[k], x1 = cw.edges[k + 1];
    bool keep = ((((cw.mask & kCwBitsMod[keep_r]) ^ kCwBitsMod[keep_r + 4]) >> k) & 1) != 0;
    bool mathok = ((((cw.mask & kCwBitsMod[math_r]) ^ kCwBitsMod[math_r + 4]) >> k) & 1) != 0;
    bool math = mathok && any_math;
    const u16* mainl = ppu->main_line + kPpuLineOrigin;
    const u16* subl = ppu->sub_line + kPpuLineOrigin;
    const u16* extra = ppu->extra_color_line + kPpuLineOrigin;
    bool plain_cols = !hud_top && !hud_band && anchor < 0 && x0 >= -L && x1 <= 256 + R;
    const u32 keep_mask = keep ? ~0u : 0u;
    if (plain_cols && !extras) {
      const OutTable* sub_table = half ? &s_half_out : &s_full_out;
      if (!math) {
        if (keep) {
          const u16* __restrict codes = mainl + x0;
          u32* __restrict out = dst;
#pragma GCC unroll 8
          for (int k = 0; k < x1 - x0; k++) out[k] = rgb[codes[k] & 0xFF];
        } else {
          memset(dst, 0, sizeof(u32) * size_t(x1 > x0 ? x1 - x0 : 0));
        }
        dst += x1 > x0 ? x1 - x0 : 0;
      } else {
        auto span = subtract ? (sub_addend ? compose_math_span_keep<true, true> : compose_math_span_keep<true, false>)
                             : (sub_addend ? compose_math_span_keep<false, true> : compose_math_span_keep<false, false>);
        dst = span(keep, half, dst, mainl, subl, x0, x1, ppu->fixed_color, u8(ppu->inidisp & 0x0F), fixed_packed,
                   &s_full_out, sub_table);
      }
      continue;
    }
    for (int x = x0; x < x1; x++) {
      u16 code = mainl[x];
      int layer = (code >> 8) & 0xF;
      if (!plain_cols) {
        bool shown = (hud_top && layer == 2) || (x >= -L && x < 256 + R) || layer == anchor ||
                     (hud_band && (layer == 4 || layer == 6));
        if (!shown) {
          *dst++ = 0;
          continue;
        }
      }
      bool direct = extras && (code & 0x0D00) == 0x0400 && (extra[x] & 0x8000);
      bool pm = math && math_of[layer];
      // Mode 0 BG4 shares BG2's source nibble; its colours (96-127) tell it apart.
      if (math && bg4_own && layer == 1 && (code & 0xFF) >= 96) pm = (cgadsub >> 3) & 1;
      if (!pm) {
        u32 out = direct ? colour_of(blut, extra[x], 31) : rgb[code & 0xFF];
        *dst++ = out & keep_mask;
        continue;
      }
      u32 m = (direct ? pack_colour(extra[x]) : s_colours.packed[code & 0xFF]) & keep_mask;
      u32 a;
      const OutTable* table;
      if (sub_addend) {
        u16 s = subl[x];
        if ((s & 0xFF) == 0) {
          a = fixed_packed;
          table = &s_full_out;
        } else {
          bool sub_direct = extras && (s & 0x0D00) == 0x0400 && (extra[x] & 0x8000);
          a = sub_direct ? pack_colour(extra[x]) : s_colours.packed[s & 0xFF];
          table = half ? &s_half_out : &s_full_out;
        }
      } else {
        a = fixed_packed;
        table = half ? &s_half_out : &s_full_out;
      }
      *dst++ = packed_out(table, subtract ? packed_sub(m, a) : m + a);
    }
  }
}

static bool needs_legacy(const Ppu* ppu) {
  int mode = ppu->bgmode & 7;
  if (!(ppu->render_flags & kPpuRenderOptimised)) return true;
  if (mode >= 4 && mode <= 6) return true;
  // Direct colour and EXTBG are drawn only by the whole-line renderer.
  if ((ppu->cgwsel & 1) && (mode == 3 || mode == 4 || mode == 7)) return true;
  if (mode == 7 && (ppu->setini & 0x40)) return true;
  return false;
}

// The Mode 7 high-definition surface gets the plane sampled between native pixels
// where the line can be redrawn; other lines get the drawn row scaled up pixel for
// pixel, or cleared rows when the drawing target cannot feed it.
static void mode7_hd_line(Ppu* ppu, int line) {
  const PpuMode7HdSurface& hd = ppu->mode7_hd;
  if (!hd.pixels || line < 1 || u32(line) > hd.height) return;
  if (SnesHdDrawMode7SurfaceLine(ppu, line)) return;
  const u32 width = 256 + 2u * ppu->margin_max;
  const bool feed = ppu->target_pixels && hd.width == width && ppu->target_pitch >= 4 * width;
  const u32* src = feed ? reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(ppu->target_pixels) +
                                                       size_t(line - 1) * ppu->target_pitch)
                        : nullptr;
  for (u32 r = 0; r < hd.scale; r++) {
    u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(hd.pixels) + (size_t(line - 1) * hd.scale + r) * hd.pitch);
    if (!feed) {
      memset(row, 0, sizeof(u32) * size_t(hd.width) * hd.scale);
      continue;
    }
    for (u32 x = 0; x < width; x++)
      for (u32 k = 0; k < hd.scale; k++) row[x * hd.scale + k] = src[x];
  }
}

// A target whose rows are narrower than the frame (margins set wider than the
// buffer handed to PpuBeginDrawing) is not drawn into: rows would overrun it.
// Side margins wider than margin_max would put columns outside the row as well.
static bool target_fits(const Ppu* ppu) {
  return ppu->target_pixels && ppu->target_pitch >= 4u * (256u + 2u * ppu->margin_max) &&
         ppu->margin_max <= kPpuMaxMargin && ppu->margin_left <= ppu->margin_max &&
         ppu->margin_right <= ppu->margin_max;
}

static void draw_line_body(Ppu* ppu, int line) {
  if (needs_legacy(ppu)) {
    if (target_fits(ppu)) ppu_draw_whole_line_legacy(ppu, line);
    return;
  }
  for (int i = 0; i < kPpuOverlayCount; i++) {
    if (ppu->overlay_pixels[i] && ppu->overlay_pitch[i])
      memset(reinterpret_cast<u8*>(ppu->overlay_pixels[i]) + size_t(line - 1) * ppu->overlay_pitch[i], 0,
             ppu->overlay_pitch[i]);
  }
  if (!target_fits(ppu)) return;
  if (ppu->inidisp & 0x80) {
    u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(ppu->target_pixels) + size_t(line - 1) * ppu->target_pitch);
    memset(row, 0, sizeof(u32) * size_t(256 + 2 * ppu->margin_max));
    return;
  }
  bool enhance = ppu->line_enhancer && (ppu->margin_left || ppu->margin_right);
  ppu_fill_line(ppu, ppu->main_line, kPpuBackdropCode);
  PpuDrawBackgrounds(ppu, line, 0);
  if (enhance) ppu->line_enhancer(ppu, line, false, ppu->line_enhancer_ctx);
  bool sub_drawn = false;
  if ((ppu->cgwsel & 0x30) != 0x30 && (ppu->cgwsel & 2) && (ppu->cgadsub & 0x3F)) {
    ppu_fill_line(ppu, ppu->sub_line, kPpuBackdropCode);
    if (ppu->ts) {
      PpuDrawBackgrounds(ppu, line, 1);
      if (enhance) ppu->line_enhancer(ppu, line, true, ppu->line_enhancer_ctx);
    }
    sub_drawn = true;
  }
  compose_line(ppu, line, sub_drawn);
  PpuWriteOverlayRenderLine(ppu, 4, line);
}

// ---- kept screen lines ----

namespace {
// The screen lines of the last frame drawn, for a still picture: a line whose inputs
// all match the last frame's gives the same row of pixels, so the row is copied
// instead of drawn again (the sprite line is still worked out, for its flags). Only
// the plain line is kept: no margins or margin policies, line enhancer, overlays,
// extra objects, captures, HD surfaces, VRAM view, interlace, shadow tiles or
// whole-line renderer. Registers, CGRAM and the sprite line are compared at every
// line; for VRAM the port's write counter says when it changed, and the first line
// of each frame also compares it with the copy, for writes that reach it some other way.
// A line keeps a few frames' versions: palettes rewritten by a timed interrupt land a
// line earlier or later from frame to frame, in a cycle of a few frames.
constexpr int kScreenWays = 4;
constexpr int kScreenRegs = 64;  // the register image at the start of Ppu
constexpr int kScreenObjFirst = kPpuLineOrigin;
struct ScreenLineKey {
  u8 regs[kScreenRegs];
  u16 cgram[256];
  u16 obj[256];
  u32 render_flags;
  u8 mosaic_start_line, mosaic_size, layer_mask, has_sprites;
  u64 obj_serial;  // the kept sprite line obj came from, 0 if none
};
struct ScreenLine {
  u32 epoch;  // 0: nothing kept
  ScreenLineKey key;
  u32 row[256];
};
struct ScreenLineCache {
  PpuKeptView kept;
  int last_line;
  u32 frames;  // frames begun, counted at each frame's first line
  ScreenLine lines[241][kScreenWays];
  u8 next_way[241];
  u8 miss_run[241];  // frames in a row the line was drawn anew
};
ScreenLineCache* s_screen;

static_assert(offsetof(Ppu, cgwsel) == kScreenRegs - 1, "the register image is the first 64 bytes");

[[gnu::always_inline]] inline bool all_zero(const void* p, size_t n) {
  const u8* b = static_cast<const u8*>(p);
  u64 any = 0;
  size_t i = 0;
#if defined(__SSE2__)
  __m128i any16 = _mm_setzero_si128();
#pragma GCC unroll 16
  for (; i + 16 <= n; i += 16) any16 = _mm_or_si128(any16, _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(any16, _mm_setzero_si128())) != 0xFFFF) return false;
#endif
  for (; i + 8 <= n; i += 8) {
    u64 w;
    memcpy(&w, b + i, sizeof w);
    any |= w;
  }
  for (; i < n; i++) any |= b[i];
  return any == 0;
}

// The widescreen fields the drawers read, all at rest.
bool widescreen_at_rest(const Ppu* ppu) {
  const u8* base = reinterpret_cast<const u8*>(ppu);
  return all_zero(base + offsetof(Ppu, hud_split), offsetof(Ppu, mode2_capture_pixels) - offsetof(Ppu, hud_split)) &&
         all_zero(base + offsetof(Ppu, layer_clamp_mask),
                  offsetof(Ppu, elastic_segments) - offsetof(Ppu, layer_clamp_mask)) &&
         all_zero(base + offsetof(Ppu, viewport_inset),
                  offsetof(Ppu, window_expand_windows) + 1 - offsetof(Ppu, viewport_inset));
}

bool screen_line_plain(const Ppu* ppu, int line) {
  if (ppu->margin_max || ppu->margin_left || ppu->margin_right || ppu->left_hints_on || ppu->right_hints_on)
    return false;
  if (line < 1 || line > 240 || ppu_detached_line_depth() != 0 || needs_legacy(ppu) || !target_fits(ppu) ||
      ppu->vram_view || ppu->line_enhancer || (ppu->extra_objects && ppu->extra_object_count) || ppu->hd_capture ||
      ppu->hd_frame_capture || ppu->mode7_hd.pixels || (ppu->setini & 3))
    return false;
  uintptr_t overlays = 0;
  for (u32* pixels : ppu->overlay_pixels) overlays |= reinterpret_cast<uintptr_t>(pixels);
  if (overlays) return false;
  if (WsShadowAnyLayerActive()) return false;
  return widescreen_at_rest(ppu);
}

u32* target_row(const Ppu* ppu, int line) {
  return reinterpret_cast<u32*>(reinterpret_cast<u8*>(ppu->target_pixels) + size_t(line - 1) * ppu->target_pitch);
}

// The cache's record for this line, or null; `hit` says whether it holds the line.
ScreenLine* kept_screen_line(const Ppu* ppu, int line, bool* hit) {
  *hit = false;
  if (!screen_line_plain(ppu, line)) return nullptr;
  if (!s_screen) {
    s_screen = static_cast<ScreenLineCache*>(calloc(1, sizeof(ScreenLineCache)));
    if (!s_screen) return nullptr;
  }
  ScreenLineCache& c = *s_screen;
  const bool frame_start = line <= c.last_line;
  if (frame_start) c.frames++;
  c.last_line = line;
  bool restarted = false;
  PpuKeptVram* vram = ppu_kept_vram_shared();
  if (!vram) return nullptr;
  if (ppu_kept_view_renew(&c.kept, vram, ppu, true, frame_start, &restarted) && restarted)
    for (auto& ways : c.lines)
      for (ScreenLine& l : ways) l.epoch = 0;
  // Compared where they lie; the key is copied only for a line drawn anew.
  ScreenLine* free_way = nullptr;
  const u64 obj_serial = ppu_sprite_line_serial(ppu);
  for (ScreenLine& l : c.lines[line]) {
    if (l.epoch != c.kept.epoch) {
      if (!free_way) free_way = &l;
      continue;
    }
    const ScreenLineKey& k = l.key;
    if (k.render_flags == ppu->render_flags && k.mosaic_start_line == ppu->mosaic_start_line &&
        k.mosaic_size == ppu->mosaic_size_cache && k.layer_mask == g_snes_ppu_dbg_layer_mask &&
        k.has_sprites == ppu->line_has_sprites && memcmp(k.regs, ppu, sizeof k.regs) == 0 &&
        ppu_same_bytes<sizeof k.cgram>(k.cgram, ppu->cgram) &&
        ((obj_serial != 0 && k.obj_serial == obj_serial) ||
         memcmp(k.obj, ppu->obj_line + kScreenObjFirst, sizeof k.obj) == 0)) {
      *hit = true;
      c.miss_run[line] = 0;
      return &l;
    }
  }
  // A line that keeps changing is kept only now and then, so a moving picture pays
  // little for the copies; one that comes to rest is kept again within eight frames.
  u8& run = c.miss_run[line];
  if (run < 255) run++;
  if (run > 4 && (c.frames & 7) != (u32(line) & 7)) return nullptr;
  ScreenLine* l = free_way;
  if (!l) {
    u8& next = c.next_way[line];
    l = &c.lines[line][next];
    next = u8((next + 1) % kScreenWays);
  }
  l->epoch = 0;
  ScreenLineKey& key = l->key;
  memcpy(key.regs, ppu, sizeof key.regs);
  memcpy(key.cgram, ppu->cgram, sizeof key.cgram);
  memcpy(key.obj, ppu->obj_line + kScreenObjFirst, sizeof key.obj);
  key.render_flags = ppu->render_flags;
  key.mosaic_start_line = ppu->mosaic_start_line;
  key.mosaic_size = ppu->mosaic_size_cache;
  key.layer_mask = g_snes_ppu_dbg_layer_mask;
  key.has_sprites = ppu->line_has_sprites;
  key.obj_serial = obj_serial;
  return l;
}
}  // namespace

void PpuForgetKeptScreenLines(const Ppu* ppu) {
  if (s_screen) ppu_kept_view_forget(&s_screen->kept, ppu);
}

PpuKeptVram* g_ppu_kept_vram;
u64 g_ppu_line_draws;

PpuKeptVram* ppu_kept_vram_alloc() {
  if (!g_ppu_kept_vram) g_ppu_kept_vram = static_cast<PpuKeptVram*>(calloc(1, sizeof(PpuKeptVram)));
  return g_ppu_kept_vram;
}

void PpuDrawVisibleLine(Ppu* ppu, int line, bool draw, bool live) {
  g_ppu_line_draws++;
  ppu_refresh_brightness(ppu);
  if (ppu->overlay_pixels[4]) ppu_fill_line(ppu, ppu->overlay_line[4], 0);
  ppu_evaluate_sprites(ppu, line);
  if (!draw || line < 1 || line > 240) return;
  bool hit = false;
  ScreenLine* kept = kept_screen_line(ppu, line, &hit);
  if (hit) {
    ppu_copy_bytes<sizeof kept->row>(target_row(ppu, line), kept->row);
  } else {
    draw_line_body(ppu, line);
    if (kept) {
      memcpy(kept->row, target_row(ppu, line), sizeof kept->row);
      kept->epoch = s_screen->kept.epoch;
    }
  }
  mode7_hd_line(ppu, line);
  if (ppu->hd_frame_capture || ppu->hd_capture) SnesHdCaptureOnLineDrawn(ppu, line, live);
}

static void line_entry(Ppu* ppu, int line, bool draw, bool live) {
  PpuUpdateWidescreenOamHistory(ppu, line);
  if (line == 0 || line == 1) ppu_refresh_mosaic(ppu);
  if (line == 0) {
    ppu->time_over = 0;
    ppu->range_over = 0;
    ppu->interlace_field ^= 1;
    return;
  }
  PpuDrawVisibleLine(ppu, line, draw, live);
}

void ppu_runLine(Ppu* ppu, int line) {
  if (!ppu) return;
  ppu_wlog_set_line(line + 1);
  line_entry(ppu, line, true, true);
}

void ppu_runLineState(Ppu* ppu, int line) {
  if (!ppu) return;
  ppu_wlog_set_line(line + 1);
  line_entry(ppu, line, false, true);
}

void ppu_drawCapturedLine(Ppu* ppu, int line, bool draw) {
  if (!ppu) return;
  line_entry(ppu, line, draw, false);
}

void PpuDrawDetachedLine(Ppu* ppu, int line) {
  if (!ppu || (g_snes && g_snes->ppu == ppu) || line > 240 || line < 0) return;
  if (line == 0) {
    ppu_refresh_mosaic(ppu);
    return;
  }
  if (!ppu->target_pixels) return;
  u8 time_over = ppu->time_over, range_over = ppu->range_over;
  PpuLineEnhancer fn = ppu->line_enhancer;
  s_detached_line_depth++;
  ppu->line_enhancer = nullptr;
  PpuUpdateWidescreenOamHistory(ppu, line);
  if (line == 1) ppu_refresh_mosaic(ppu);
  PpuDrawVisibleLine(ppu, line, true, false);
  ppu->line_enhancer = fn;
  s_detached_line_depth--;
  ppu->time_over = time_over;
  ppu->range_over = range_over;
}
