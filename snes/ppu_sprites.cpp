// Sprites and extra objects: per-line evaluation of the 128 OAM sprites with the
// console's priority rotation and 32-sprite / 34-tile limits, tile fetch into
// obj_line across the widescreen margins, the direct-colour extra objects that
// game code hands in, the merge of the sprite line into a screen line, and the
// per-sprite OAM history that lets moving sprites cross the left edge.
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "snes/ppu.h"
#include "snes/ppu_bytes.h"
#include "snes/ppu_kept.h"
#include "snes/ppu_spread.h"

// Widths (small, large) by OBSEL bits 5-7, and heights: the last two selections
// give rectangular sprites, 16x32 small and 32x64 or 32x32 large.
static const u8 kSpriteSizes[8][2] = {{8, 16}, {8, 32}, {8, 64}, {16, 32}, {16, 64}, {32, 64}, {16, 32}, {16, 32}};
static const u8 kSpriteHeights[8][2] = {{8, 16}, {8, 32}, {8, 64}, {16, 32}, {16, 64}, {32, 64}, {32, 64}, {32, 32}};

static int s_edge_clip = -1;

namespace {
// Which sprites cover each sprite line (y = 0-255), rebuilt when OAM or the
// size and interlace settings change; OAM does not change while a frame is drawn.
struct LineMasks {
  u16 oam[256];
  u8 oam_high[32];
  u8 obsel_size;
  u8 interlace;
  bool valid;
  u64 mask[256][2];
};
LineMasks s_lines;

const u64* sprites_on_line(const Ppu* ppu, int y, const u8* heights, bool interlace) {
  u8 size_sel = ppu->obsel >> 5;
  if (!s_lines.valid || s_lines.obsel_size != size_sel || s_lines.interlace != interlace ||
      memcmp(s_lines.oam, ppu->oam, sizeof(s_lines.oam)) != 0 ||
      memcmp(s_lines.oam_high, ppu->oam_high, sizeof(s_lines.oam_high)) != 0) {
    memcpy(s_lines.oam, ppu->oam, sizeof(s_lines.oam));
    memcpy(s_lines.oam_high, ppu->oam_high, sizeof(s_lines.oam_high));
    s_lines.obsel_size = size_sel;
    s_lines.interlace = interlace;
    s_lines.valid = true;
    memset(s_lines.mask, 0, sizeof(s_lines.mask));
    for (int i = 0; i < 128; i++) {
      int sy = ppu->oam[i * 2] >> 8;
      int big = (ppu->oam_high[i >> 2] >> ((i & 3) * 2 + 1)) & 1;
      int height = interlace ? heights[big] >> 1 : heights[big];
      for (int dy = 0; dy < height; dy++) s_lines.mask[(sy + dy) & 0xFF][i >> 6] |= u64(1) << (i & 63);
    }
  }
  return s_lines.mask[y & 0xFF];
}
}  // namespace

static bool edge_clip_on() {
  if (s_edge_clip < 0) {
    const char* env = getenv("OSTRELVANE_WS_OBJ_EDGE_CLIP");
    s_edge_clip = (!env || !*env || env[0] != '0') ? 1 : 0;
  }
  return s_edge_clip != 0;
}

void PpuSetExtraObjects(Ppu* ppu, const PpuExtraObject* list, size_t count) {
  if (!ppu) return;
  ppu->extra_objects = list;
  ppu->extra_object_count = list ? count : 0;
}

static inline bool mask_bit(const u8* mask, int i) { return (mask[i >> 3] >> (i & 7)) & 1; }

static inline int first_sprite(const Ppu* ppu) { return (ppu->oamaddh & 0x80) ? (ppu->oamaddl & 0xFE) / 2 : 0; }

static bool is_hud_sprite(const Ppu* ppu, int i, int y) {
  if (!ppu->hud_oam_band) return false;
  if (!(y >= 224 || y < ppu->hud_oam_band)) return false;
  int f1 = ppu->oam_shift_first, c1 = ppu->oam_shift_count;
  int f2 = ppu->oam_shift2_first, c2 = ppu->oam_shift2_count;
  return (i >= f1 && i < f1 + c1) || (i >= f2 && i < f2 + c2);
}

// 9-bit X to a screen column; positions up to 255 + margin_right land in the right margin.
[[gnu::always_inline]] static inline int decode_x(const Ppu* ppu, int i) {
  int xbit = (ppu->oam_high[i >> 2] >> ((i & 3) * 2)) & 1;
  int x9 = (ppu->oam[i * 2] & 0xFF) | (xbit << 8);
  int R = ppu->margin_right;
  if (x9 < R + 256) {
    if (xbit && ppu->right_hints_on) return mask_bit(ppu->right_hint_mask, i) ? x9 : x9 - 512;
    return x9;
  }
  return x9 - 512;
}

namespace {
struct SpriteRef {
  u8 index;
  u8 hud;
  i16 x;
  u8 size;  // width
  u8 height;
  u8 dy;
};
}  // namespace

namespace {
// The sprite lines of the last frame drawn, for a picture whose sprites and their
// tiles stay put from frame to frame: a line whose inputs are all as they were gives
// the same obj_line, so it is copied instead of worked out again. Only the plain case
// is kept (no extra objects, hints, HUD band, capture, interlace or VRAM view). OAM is
// compared with the copy taken at every line; for VRAM the port's write counter says
// when it changed, and the first line of each frame also compares it with the copy,
// for writes that reach it some other way.
struct SpriteLineKey {
  i16 margin_left, margin_right;
  u8 obsel, first, no_limits, pad;
  bool operator==(const SpriteLineKey&) const = default;
};
struct SpriteLine {
  u32 epoch;  // 0: nothing kept
  SpriteLineKey key;
  u8 any, range_over, time_over;
  u64 serial;  // names this obj content; never reused
  u16 obj[kPpuLineColumns];
};
// OAM and its high table lie one after the other in the unit, so they are compared as one.
constexpr size_t kOamBytes = sizeof(Ppu::oam) + sizeof(Ppu::oam_high);
static_assert(offsetof(Ppu, oam_high) == offsetof(Ppu, oam) + sizeof(Ppu::oam));
struct SpriteLineCache {
  PpuKeptView kept;
  int last_line;
  u8 oam[kOamBytes];  // OAM and its high table, as they lie in the unit
  u64 serials;  // serials handed out
  SpriteLine lines[241];
};
SpriteLineCache* s_cache;

bool cacheable(const Ppu* ppu, int line) {
  if (line < 1 || line > 240 || ppu->vram_view || (ppu->setini & 2) || ppu->hud_oam_band || ppu->left_hints_on ||
      ppu->right_hints_on || (ppu->extra_objects && ppu->extra_object_count))
    return false;
  const PpuOverlayCapture& cap = ppu->overlay_capture[4];
  return !(ppu->overlay_pixels[4] && cap.x0 < cap.x1 && cap.y0 < cap.y1 && cap.y0 < line && line <= cap.y1 &&
           cap.oam_count != 0);
}

// The cache's line record for this line, or null; `hit` says whether it holds the line.
SpriteLine* cached_line(const Ppu* ppu, int line, bool* hit) {
  *hit = false;
  if (!cacheable(ppu, line)) return nullptr;
  if (!s_cache) {
    s_cache = static_cast<SpriteLineCache*>(std::calloc(1, sizeof(SpriteLineCache)));
    if (!s_cache) return nullptr;
  }
  SpriteLineCache& c = *s_cache;
  const bool oam_same = ppu_same_bytes<kOamBytes>(c.oam, ppu->oam);
  bool restarted = false;
  PpuKeptVram* vram = ppu_kept_vram_shared();
  if (!vram) return nullptr;
  if (ppu_kept_view_renew(&c.kept, vram, ppu, oam_same, line <= c.last_line, &restarted)) {
    if (restarted)
      for (SpriteLine& l : c.lines) l.epoch = 0;
    memcpy(c.oam, ppu->oam, sizeof c.oam);
  }
  c.last_line = line;
  SpriteLine& l = c.lines[line];
  const SpriteLineKey key{i16(ppu->margin_left), i16(ppu->margin_right), ppu->obsel, u8(first_sprite(ppu)),
                          u8((ppu->render_flags & kPpuRenderNoSpriteLimits) != 0), 0};
  *hit = l.epoch == c.kept.epoch && l.key == key;
  if (!*hit) {
    l.epoch = 0;
    l.key = key;
  }
  return &l;
}
}  // namespace

void PpuForgetKeptSpriteLines(const Ppu* ppu) {
  if (!s_cache) return;
  ppu_kept_view_forget(&s_cache->kept, ppu);
}

static void evaluate_line(Ppu* ppu, int line);

void ppu_evaluate_sprites(Ppu* ppu, int line) {
  if (ppu->inidisp & 0x80) {
    ppu_fill_line(ppu, ppu->obj_line, kPpuBackdropCode);
    ppu->line_has_sprites = 0;
    ppu->obj_line_name = 0;
    return;
  }
  bool hit = false;
  SpriteLine* kept = cached_line(ppu, line, &hit);
  if (hit) {
    // The kept line is the whole buffer as evaluated, so the fill is not needed; a
    // buffer that holds it already (the same name) is left as it is.
    if (ppu->obj_line_name != kept->serial) {
      ppu_copy_bytes<sizeof ppu->obj_line>(ppu->obj_line, kept->obj);
      ppu->obj_line_name = kept->serial;
    }
    if (kept->range_over) ppu->range_over = 1;
    if (kept->time_over) ppu->time_over = 1;
    ppu->line_has_sprites = kept->any;
    return;
  }
  ppu_fill_line(ppu, ppu->obj_line, kPpuBackdropCode);
  const u8 range_before = ppu->range_over, time_before = ppu->time_over;
  ppu->range_over = 0;
  ppu->time_over = 0;
  evaluate_line(ppu, line);
  u64 serial = 0;
  if (kept) {
    memcpy(kept->obj, ppu->obj_line, sizeof kept->obj);
    kept->range_over = ppu->range_over;
    kept->time_over = ppu->time_over;
    kept->any = ppu->line_has_sprites;
    kept->epoch = s_cache->kept.epoch;
    // A line the same as the one above it (lines without sprites, mostly) shares its
    // serial, so the next frame finds the buffer holding it already.
    const SpriteLine& above = s_cache->lines[line - 1];
    serial = line > 1 && above.epoch == kept->epoch && above.serial != 0 &&
                     memcmp(above.obj, kept->obj, sizeof kept->obj) == 0
                 ? above.serial
                 : ++s_cache->serials;
    kept->serial = serial;
  }
  ppu->obj_line_name = serial;
  ppu->range_over |= range_before;
  ppu->time_over |= time_before;
}

static void evaluate_line(Ppu* ppu, int line) {
  const int y = line - 1;
  const int L = ppu->margin_left, R = ppu->margin_right, M = ppu->margin_max;
  const bool interlace = (ppu->setini & 2) != 0;
  const bool no_limits = (ppu->render_flags & kPpuRenderNoSpriteLimits) != 0;
  const bool hud_edge = (ppu->hud_split & 0x80) != 0;
  const int first = first_sprite(ppu);
  const u8* sizes = kSpriteSizes[ppu->obsel >> 5];
  const u8* heights = kSpriteHeights[ppu->obsel >> 5];
  const bool extras = ppu->extra_objects && ppu->extra_object_count;
  SpriteRef list[128];
  int n = 0;
  bool any = false;
  if (extras) {
    memset(ppu->extra_color_line, 0, sizeof(ppu->extra_color_line));
    for (int j = 0; j < kPpuLineColumns; j++) ppu->obj_key_line[j] = ~u64(0);
  }

  const u64* on_line = sprites_on_line(ppu, y, heights, interlace);
  // Visit the covering sprites in rotated order: first..127, then 0..first-1.
  u64 rest[2] = {on_line[0], on_line[1]};
  u64 head[2] = {on_line[0], on_line[1]};
  if (first < 64) {
    rest[0] &= ~u64(0) << first;
    head[0] &= first ? ~(~u64(0) << first) : 0;
    head[1] = 0;
  } else {
    rest[0] = 0;
    rest[1] &= ~u64(0) << (first - 64);
    head[1] &= (first - 64) ? ~(~u64(0) << (first - 64)) : 0;
  }
  u64 order[4] = {rest[0], rest[1], head[0], head[1]};
  for (int word = 0; word < 4; word++) {
   while (order[word]) {
    int i = __builtin_ctzll(order[word]) + ((word & 1) ? 64 : 0);
    order[word] &= order[word] - 1;
    u16 w0 = ppu->oam[i * 2];
    int sy = w0 >> 8;
    int big = (ppu->oam_high[i >> 2] >> ((i & 3) * 2 + 1)) & 1;
    int size = sizes[big];
    int height = interlace ? heights[big] >> 1 : heights[big];
    int dy = (y - sy) & 0xFF;
    if (dy >= height) continue;
    int x = decode_x(ppu, i);
    bool hud = is_hud_sprite(ppu, i, sy);
    int el = hud && hud_edge ? M : L;
    int er = hud && hud_edge ? M : R;
    if (x < 0 && ppu->left_hints_on && x + size <= 0 && x + size > -el) {
      bool keep = mask_bit(ppu->left_hint_mask, i) || (ppu->oam_history_on && ppu->history_motion[i] != 0);
      if (!keep) continue;
    }
    if (hud) {
      if (x >= 0 && x < ppu->hud_left_column) x -= el;
      else if (x >= ppu->hud_right_column && x < 256) x += er;
    }
    if (x + size <= -el) continue;
    if (n == 32 && !no_limits) {
      ppu->range_over = 1;
      word = 4;
      break;
    }
    list[n++] = SpriteRef{u8(i), u8(hud), i16(x), u8(size), u8(heights[big]), u8(dy)};
   }
  }

  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  const u16 name_base = u16((ppu->obsel & 3) << 13);
  const u16 name_second = u16((((ppu->obsel >> 3) & 3) + 1) << 12);
  const bool clip_left = ppu->left_hints_on && edge_clip_on();
  const PpuOverlayCapture& cap = ppu->overlay_capture[4];
  const bool capture = ppu->overlay_pixels[4] && cap.x0 < cap.x1 && cap.y0 < cap.y1 && cap.y0 < line &&
                       line <= cap.y1 && cap.oam_count != 0;
  int tiles = 0;
  bool stop = false;
  for (int s = n - 1; s >= 0 && !stop; s--) {
    const SpriteRef& sp = list[s];
    int i = sp.index;
    u16 w1 = ppu->oam[i * 2 + 1];
    u8 attr = u8(w1 >> 8);
    int tile_no = w1 & 0xFF;
    int size = sp.size;
    int row = sp.dy;
    if (interlace) row = u8(((2 * sp.dy) | ppu->interlace_field) ^ 1);
    if (attr & 0x80) row = sp.height - 1 - row;
    int pal = (attr >> 1) & 7;
    int prio = (attr >> 4) & 3;
    u16 code_base = u16(((2 + 4 * prio) << 12) | (pal >= 4 ? 0x400 : 0x600) | (128 + 16 * pal));
    u16 base = u16(name_base + ((attr & 1) ? name_second : 0));
    int el = sp.hud && (ppu->hud_split & 0x80) ? M : L;
    int er = sp.hud && (ppu->hud_split & 0x80) ? M : R;
    bool drop_left = clip_left && !mask_bit(ppu->left_hint_mask, i) &&
                     !(ppu->oam_history_on && ppu->history_motion[i] != 0);
    bool in_capture = capture && i >= cap.oam_first && i < cap.oam_first + cap.oam_count;
    u64 key = u64((i - first_sprite(ppu)) & 0x7F) << 32;
    for (int c = 0; c < size; c += 8) {
      int cx = sp.x + c;
      if (cx <= -8 - el || cx >= 256 + er) continue;
      if (tiles == 34 && !no_limits) {
        ppu->time_over = 1;
        stop = true;
        any = true;
        break;
      }
      tiles++;
      any = true;
      int ct = (attr & 0x40) ? (size - 1 - c) / 8 : c / 8;
      int tile = ((tile_no + ct) & 0x0F) | (((tile_no & 0xF0) + 16 * (row >> 3)) & 0xF0);
      u16 addr = u16((base + tile * 16 + (row & 7)) & 0x7FFF);
      u16 p01 = vram[addr], p23 = vram[(addr + 8) & 0x7FFF];
      if (!(p01 | p23)) continue;
      int j0 = cx + kPpuLineOrigin;
      if (!drop_left && !in_capture && !extras && j0 >= 0 && j0 + 8 <= kPpuLineColumns) {
        const u64* t = (attr & 0x40) ? kPpuSpread.flipped : kPpuSpread.normal;
        u64 pxs = t[p01 & 0xFF] | (t[p01 >> 8] << 1) | (t[p23 & 0xFF] << 2) | (t[p23 >> 8] << 3);
        u16* d = ppu->obj_line + j0;
#if defined(__SSE2__)
        const __m128i zero = _mm_setzero_si128();
        __m128i col = _mm_unpacklo_epi8(_mm_cvtsi64_si128(i64(pxs)), zero);
        __m128i clear = _mm_cmpeq_epi16(col, zero);
        __m128i val = _mm_add_epi16(_mm_set1_epi16(i16(code_base)), col);
        __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                         _mm_or_si128(_mm_and_si128(clear, cur), _mm_andnot_si128(clear, val)));
#else
        for (int px = 0; px < 8; px++, pxs >>= 8) {
          u16 v = u16(pxs & 0xFF);
          u16 take = u16(0 - u16(v != 0));  // select without a branch on the pixel data
          d[px] = u16((u16(code_base + v) & take) | (d[px] & ~take));
        }
#endif
        continue;
      }
      for (int px = 0; px < 8; px++) {
        int col = cx + px;
        int j = col + kPpuLineOrigin;
        if (j < 0 || j >= kPpuLineColumns) continue;
        if (drop_left && col < 0) continue;
        int bit = (attr & 0x40) ? px : 7 - px;
        int v = ((p01 >> bit) & 1) | (((p01 >> (8 + bit)) & 1) << 1) | (((p23 >> bit) & 1) << 2) |
                (((p23 >> (8 + bit)) & 1) << 3);
        if (!v) continue;
        u16 code = u16(code_base + v);
        if (in_capture && col >= cap.x0 && col < cap.x1) {
          ppu->overlay_line[4][j] = code;
          if (cap.flags & 1) continue;
        }
        ppu->obj_line[j] = code;
        if (extras) ppu->obj_key_line[j] = key;
      }
    }
  }

  if (extras && PpuComposeExtraObjects(ppu->extra_objects, ppu->extra_object_count, line, -kPpuLineOrigin,
                                        kPpuLineColumns, first, ppu->obj_line, ppu->extra_color_line,
                                        ppu->obj_key_line))
    any = true;
  ppu->line_has_sprites = any ? 1 : 0;
}

bool PpuComposeExtraObjects(const PpuExtraObject* list, size_t count, int line, int first_column, int columns,
                            int first_sprite_index, u16* codes, u16* colours, u64* keys) {
  if (!list || !codes || !colours || !keys || columns <= 0) return false;
  const int y = line - 1;
  bool any = false;
  for (size_t k = 0; k < count; k++) {
    const PpuExtraObject& o = list[k];
    if (!o.pixels || o.sequence == 0 || o.priority > 3 || o.order_slot < 0 || o.pitch < o.width) continue;
    int row = y - o.y;
    if (row < 0 || row >= o.height) continue;
    int start = o.x > first_column ? o.x : first_column;
    int end = o.x + o.width < first_column + columns ? o.x + o.width : first_column + columns;
    u16 code = u16((o.priority << 14) + 0x2480 + (o.color_math ? 0x40 : 0x200));
    u64 okey = (u64((o.order_slot - first_sprite_index) & 0x7F) << 32) | o.sequence;
    const u16* src = o.pixels + size_t(row) * o.pitch;
    for (int c = start; c < end; c++) {
      u16 p = src[c - o.x];
      int j = c - first_column;
      if ((p & 0x8000) && okey < keys[j]) {
        codes[j] = code;
        colours[j] = p;
        keys[j] = okey;
        any = true;
      }
    }
  }
  return any;
}

void PpuUpdateWidescreenOamHistory(Ppu* ppu, int line) {
  if (!ppu) return;
  u16 previous = ppu->history_line;
  ppu->history_line = u16(line);
  if (!((previous & 0x8000) || line < previous)) return;
  static_assert(sizeof ppu->history_oam == kOamBytes);
  const bool right_same = ppu->history_margin_right == ppu->margin_right &&
                          ppu->history_right_hints_on == ppu->right_hints_on &&
                          (!ppu->right_hints_on || memcmp(ppu->history_right_hint_mask, ppu->right_hint_mask,
                                                          sizeof ppu->right_hint_mask) == 0);
  if (ppu->history_settled && right_same && ppu_same_bytes<kOamBytes>(ppu->history_oam, ppu->oam)) return;
  for (int i = 0; i < 128; i++) {
    int x = decode_x(ppu, i);
    int big = (ppu->oam_high[i >> 2] >> ((i & 3) * 2 + 1)) & 1;
    u32 attr = (u32(big) << 24) | (u32(ppu->oam[i * 2 + 1]) << 8) | (ppu->oam[i * 2] >> 8);
    if (mask_bit(ppu->history_seen, i) && attr == ppu->history_attr[i]) {
      int d = x - ppu->history_x[i];
      if (d != 0 && d >= -31 && d <= 31) ppu->history_motion[i] = 4;
      else if (d == 0) {
        if (ppu->history_motion[i]) ppu->history_motion[i]--;
      } else {
        ppu->history_motion[i] = 0;
      }
    } else {
      ppu->history_motion[i] = 0;
      ppu->history_seen[i >> 3] |= u8(1 << (i & 7));
    }
    ppu->history_x[i] = i16(x);
    ppu->history_attr[i] = attr;
  }
  u8 moving = 0;  // every sprite is seen after a pass
  for (u8 m : ppu->history_motion) moving |= m;
  ppu->history_settled = moving == 0;
  ppu->history_right_hints_on = ppu->right_hints_on;
  ppu->history_margin_right = ppu->margin_right;
  memcpy(ppu->history_right_hint_mask, ppu->right_hint_mask, sizeof ppu->right_hint_mask);
  memcpy(ppu->history_oam, ppu->oam, kOamBytes);
}

void PpuDrawSprites(Ppu* ppu, int line, int screen, bool copy) {
  u8 enable = screen ? ppu->ts : ppu->tm;
  if (!((enable & g_snes_ppu_dbg_layer_mask) & 0x10)) return;
  PpuWindows w;
  const int L = ppu->margin_left, R = ppu->margin_right, M = ppu->margin_max;
  if ((screen ? ppu->tsw : ppu->tmw) & 0x10) {
    PpuWindows_CalcWithExtra(&w, ppu, 4, line, L, R);
  } else {
    w.edges[0] = i16(-L);
    w.edges[1] = i16(256 + R);
    w.nr = 1;
    w.mask = 0;
  }
  if ((ppu->hud_split & 0x80) && ppu->hud_oam_band && (line >= 224 || line < ppu->hud_oam_band) &&
      (ppu->oam_shift_count || ppu->oam_shift2_count) && w.nr == 1 && !(w.mask & 1)) {
    w.edges[0] = i16(-M);
    w.edges[1] = i16(256 + M);
  }
  u16* dst = screen ? ppu->sub_line : ppu->main_line;
  for (int k = 0; k < w.nr; k++) {
    if ((w.mask >> k) & 1) continue;
    int b = w.edges[k] + kPpuLineOrigin, e = w.edges[k + 1] + kPpuLineOrigin;
    if (b < 0) b = 0;
    if (e > kPpuLineColumns) e = kPpuLineColumns;
    if (copy) {
      if (e > b) memcpy(dst + b, ppu->obj_line + b, sizeof(u16) * size_t(e - b));
    } else {
      for (int j = b; j < e; j++)
        if (ppu->obj_line[j] > dst[j]) dst[j] = ppu->obj_line[j];
    }
  }
}
