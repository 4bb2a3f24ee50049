// Tile layer drawers against a naive per-pixel reference on random maps,
// including the widescreen margins where the tilemap wraps.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;
using ppu_test::Lcg;

namespace {

struct RefPixel {
  u16 entry;
  int colour;
};

// The layer's pixel at background position (X, Y), straight from the tilemap layout.
RefPixel ref_pixel(const Ppu* ppu, int layer, int bits, int X, int Y, bool big) {
  int t = big ? 16 : 8;
  u8 sc = ppu->bgsc[layer];
  int mapw = (sc & 1) ? 64 * t : 32 * t, maph = (sc & 2) ? 64 * t : 32 * t;
  int xm = ((X % mapw) + mapw) % mapw, ym = ((Y % maph) + maph) % maph;
  int tx = xm / t, ty = ym / t;
  int screen = (tx / 32) + (ty / 32) * ((sc & 1) ? 2 : 1);
  int addr = ((sc & 0xFC) << 8) + screen * 1024 + (ty % 32) * 32 + (tx % 32);
  u16 e = ppu->vram[addr & 0x7FFF];
  int fx = xm % t, fy = ym % t;
  if (e & 0x4000) fx = t - 1 - fx;
  if (e & 0x8000) fy = t - 1 - fy;
  int n = e & 0x3FF;
  if (big) n = (n + (fy >= 8 ? 16 : 0) + (fx >= 8 ? 1 : 0)) & 0x3FF;
  int nba = (ppu->bg12nba | (ppu->bg34nba << 8)) >> (4 * layer) & 15;
  int base = nba * 4096 + n * 4 * bits + (fy & 7);
  int c = 0;
  for (int p = 0; p < bits; p++) {
    u16 w = ppu->vram[(base + (p / 2) * 8) & 0x7FFF];
    int byte = (p & 1) ? (w >> 8) : (w & 0xFF);
    c |= ((byte >> (7 - (fx & 7))) & 1) << p;
  }
  return RefPixel{e, c};
}

void randomise(Harness& h, Lcg& rng) {
  for (auto& w : h.ppu->vram) w = u16(rng.next());
  // Sparse rows so transparent pixels and whole empty rows occur.
  for (int i = 0; i < 32768; i += 3) h.ppu->vram[i] &= u16(rng.next());
  for (int l = 0; l < 4; l++) {
    h.ppu->bgsc[l] = u8(rng.next());
    h.ppu->bg_hofs[l] = u16(rng.next() & 0x3FF);
    h.ppu->bg_vofs[l] = u16(rng.next() & 0x3FF);
  }
  h.ppu->bg12nba = u8(rng.next());
  h.ppu->bg34nba = u8(rng.next());
  h.ppu->tm = 0x1F;
}

void random_line(std::vector<u16>& line, Lcg& rng) {
  line.assign(kPpuLineColumns, 0);
  for (auto& v : line) v = (rng.next() & 3) ? kPpuBackdropCode : u16(rng.next());
}

enum class Kind { k2, k4, k2Mosaic, k4Mosaic, kBig2, kBig4, kBig4Mosaic };

TEST(PpuTiles, DrawersMatchPerPixelReference) {
  const Kind kinds[] = {Kind::k2, Kind::k4, Kind::k2Mosaic, Kind::k4Mosaic, Kind::kBig2, Kind::kBig4, Kind::kBig4Mosaic};
  Lcg rng(12345);
  for (Kind kind : kinds) {
    for (int trial = 0; trial < 12; trial++) {
      Harness h(64);
      randomise(h, rng);
      int layer = int(rng.next() % 4);
      int line = 1 + int(rng.next() % 224);
      u16 hi = 0xC000, lo = 0x8000;
      bool mosaic = kind == Kind::k2Mosaic || kind == Kind::k4Mosaic || kind == Kind::kBig4Mosaic;
      bool big = kind == Kind::kBig2 || kind == Kind::kBig4 || kind == Kind::kBig4Mosaic;
      int bits = (kind == Kind::k2 || kind == Kind::k2Mosaic || kind == Kind::kBig2) ? 2 : 4;
      h.ppu->mosaic = u8((rng.next() % 8) << 4);
      ppu_refresh_mosaic(h.ppu);
      int s = (h.ppu->mosaic >> 4) + 1;
      std::vector<u16> line_buf, want;
      random_line(line_buf, rng);
      want = line_buf;
      switch (kind) {
        case Kind::k2: PpuDrawBackground_2bpp(h.ppu, line_buf.data(), line, 0, layer, hi, lo); break;
        case Kind::k4: PpuDrawBackground_4bpp(h.ppu, line_buf.data(), line, 0, layer, hi, lo); break;
        case Kind::k2Mosaic: PpuDrawBackground_2bpp_mosaic(h.ppu, line_buf.data(), line, 0, layer, hi, lo); break;
        case Kind::k4Mosaic: PpuDrawBackground_4bpp_mosaic(h.ppu, line_buf.data(), line, 0, layer, hi, lo); break;
        default: PpuDrawBackgroundBig(h.ppu, line_buf.data(), line, 0, layer, bits, hi, lo, mosaic); break;
      }
      // BG3 is not widened unless asked, so it covers the native columns only.
      int x0 = layer == 2 ? 0 : -64, x1 = layer == 2 ? 256 : 320;
      int ly = mosaic ? line - (line - 1) % s : line;  // vertical blocks start at the first line
      for (int x = x0; x < x1; x++) {
        int sx = x;
        if (mosaic && !big) sx = x < s ? x0 : x - x % s;
        if (mosaic && big) sx = x < 0 ? 0 : x > 255 ? 255 - 255 % s : x - x % s;
        RefPixel p = ref_pixel(h.ppu, layer, bits, sx + h.ppu->bg_hofs[layer], ly + h.ppu->bg_vofs[layer], big);
        if (!p.colour) continue;
        u16 key = (p.entry & 0x2000) ? hi : lo;
        u16 v = u16(key + ((p.entry >> 10) & 7) * (bits == 2 ? 4 : 16));
        u16 limit = (mosaic && !big) ? key : v;  // the mosaic drawers compare with the bare key
        u16& d = want[x + kPpuLineOrigin];
        if (d < limit) d = u16(v + p.colour);
      }
      ASSERT_EQ(line_buf, want) << "kind " << int(kind) << " trial " << trial << " layer " << layer;
    }
  }
}

// Mode 3 on random maps of every size, scroll and character base, either tile size
// per layer, into a line already holding other pixels: the 8-bit BG1 (drawn by the
// background pass itself) and the 4-bit BG2.
TEST(PpuTiles, Mode3LayersMatchPerPixelReference) {
  Lcg rng(777);
  for (int trial = 0; trial < 32; trial++) {
    for (int layer = 0; layer < 2; layer++) {
      Harness h(64);
      randomise(h, rng);
      h.ppu->bgmode = u8(3 | (rng.next() & 0x30));
      h.ppu->tm = u8(1 << layer);
      h.ppu->mosaic = 0;
      ppu_refresh_mosaic(h.ppu);
      h.ppu->line_has_sprites = 0;
      const bool big = (h.ppu->bgmode >> (4 + layer)) & 1;
      const int bits = layer == 0 ? 8 : 4;
      const int line = 1 + int(rng.next() % 224);
      std::vector<u16> held;
      random_line(held, rng);
      std::copy(held.begin(), held.end(), h.ppu->main_line);
      PpuDrawBackgrounds(h.ppu, line, 0);
      std::vector<u16> want = held;
      for (int x = -64; x < 320; x++) {
        RefPixel p = ref_pixel(h.ppu, layer, bits, x + h.ppu->bg_hofs[layer], line + h.ppu->bg_vofs[layer], big);
        if (!p.colour) continue;
        const bool high = (p.entry & 0x2000) != 0;
        const u16 key = layer == 0 ? (high ? 0xC000 : 0x4000) : (high ? 0x8100 : 0x1100);
        const u16 v = layer == 0 ? key : u16(key + ((p.entry >> 10) & 7) * 16);
        u16& d = want[x + kPpuLineOrigin];
        if (d < v) d = u16(v + p.colour);
      }
      const std::vector<u16> got(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns);
      ASSERT_EQ(got, want) << "BG" << layer + 1 << (big ? " 16x16" : " 8x8") << " trial " << trial << " map "
                           << int(h.ppu->bgsc[layer]) << " chars " << int(h.ppu->bg12nba);
    }
  }
}

TEST(PpuTiles, LeftMarginWrapsToTheLastTileColumn) {
  Harness h(64);
  h.ppu->tm = 1;
  h.ppu->bgsc[0] = 0x10;  // map at 0x1000, 32 x 32
  ppu_test::fill_chars(h.ppu, 0, 4, 1, 2);
  h.ppu->vram[0x1000 + 8 * 32 + 31] = 1;  // tile column 31 of row 8
  h.ppu->vram[0x1000 + 8 * 32 + 0] = 2;   // tile column 0
  std::vector<u16> buf(kPpuLineColumns, kPpuBackdropCode);
  PpuDrawBackground_4bpp(h.ppu, buf.data(), 67, 0, 0, 0xC000, 0x8000);  // Y = 67 -> row 8
  for (int x = -8; x < 0; x++) {
    RefPixel p = ref_pixel(h.ppu, 0, 4, 31 * 8 + (x + 8), 67, false);
    u16 want = p.colour ? u16(0x8000 + p.colour) : kPpuBackdropCode;
    EXPECT_EQ(buf[x + kPpuLineOrigin], want) << x;
  }
  EXPECT_NE(buf[-4 + kPpuLineOrigin], kPpuBackdropCode);
  // Column 256 shows tile column 0 again.
  EXPECT_EQ(buf[256 + kPpuLineOrigin + 3], buf[kPpuLineOrigin + 3]);
}

TEST(PpuTiles, OffsetPerTileMatchesReference) {
  Lcg rng(99);
  // Tile sizes: all 8x8, then BG1, BG2 and BG3 in 16x16 one at a time, then all three.
  const u8 sizes[] = {0x00, 0x10, 0x20, 0x40, 0x70};
  for (int trial = 0; trial < 16 * 5; trial++) {
    Harness h(0);
    randomise(h, rng);
    const u8 size_bits = sizes[trial / 16];
    h.ppu->bgmode = u8(2 | size_bits);
    int layer = int(trial & 1);
    const bool big = (size_bits >> (4 + layer)) & 1, big3 = (size_bits & 0x40) != 0;
    const int mask = big ? 1023 : 511, mask3 = big3 ? 1023 : 511;
    int line = 1 + int(rng.next() % 224);
    if (trial & 2) h.ppu->bg_vofs[2] = u16((rng.next() & 0x3F) * 8);  // whole tile rows
    std::fill(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_4bpp_opt(h.ppu, line, 0, layer, 0xC000, 0x4000);
    std::vector<u16> want(kPpuLineColumns, kPpuBackdropCode);
    int hofs = h.ppu->bg_hofs[layer], vofs = h.ppu->bg_vofs[layer];
    int first = 8 - (hofs & 7);
    for (int x = 0; x < 256; x++) {
      int hs = hofs, vs = vofs;
      if (x >= first) {
        int K = first + 8 * ((x - first) / 8);
        int col = (h.ppu->bg_hofs[2] - 1 + K) & mask3;
        // The tile row that BG3's vertical scroll points at holds the horizontal
        // offsets, the row 8 lines further down the vertical ones.
        int v3 = h.ppu->bg_vofs[2];
        RefPixel he = ref_pixel(h.ppu, 2, 2, col, v3 & mask3, big3);
        RefPixel ve = ref_pixel(h.ppu, 2, 2, col, (v3 + 8) & mask3, big3);
        if (he.entry & (0x2000 << layer)) hs = (he.entry & ~7) + (hofs & 7);
        if (ve.entry & (0x2000 << layer)) vs = u16(ve.entry + 1);
      }
      RefPixel p = ref_pixel(h.ppu, layer, 4, (hs + x) & mask, (vs + line) & mask, big);
      if (!p.colour) continue;
      u16 key = (p.entry & 0x2000) ? 0xC000 : 0x4000;
      want[x + kPpuLineOrigin] = u16(key + ((p.entry >> 10) & 7) * 16 + p.colour);
    }
    ASSERT_EQ(std::vector<u16>(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns), want)
        << "trial " << trial << " sizes " << int(size_bits);
  }
}

// BG3 unscrolled: tile row 0 holds the horizontal offsets and row 1 the vertical
// ones, for both renderers.
TEST(PpuTiles, OffsetRowsStartAtBg3sScroll) {
  for (u32 flags : {kPpuRenderOptimised, 0u}) {
    SCOPED_TRACE(flags);
    Harness h(0, flags);
    ppu_test::fill_cgram(h.ppu);
    ppu_test::fill_chars(h.ppu, 0x0000, 4, 1, 24);
    ppu_test::fill_map(h.ppu, 0x1000, 32, 32, 24, 2);
    h.ppu->bgsc[0] = 0x10;
    h.ppu->bgsc[2] = 0x18;
    for (int c = 0; c < 32; c++) {
      h.ppu->vram[0x1800 + c] = 0x2000 | 64;       // row 0: BG1 moves 64 columns right
      h.ppu->vram[0x1800 + 32 + c] = 0x2000 | 16;  // row 1: and 17 rows down
      h.ppu->vram[0x1800 + 31 * 32 + c] = 0;       // the last row offers nothing
    }
    h.ppu->bgmode = 2;
    h.ppu->tm = 0x01;
    h.ppu->inidisp = 0x0F;
    ppu_test::hide_sprites(h.ppu);
    const int line = 40;
    h.line(0);
    h.line(line);
    for (int x = 0; x < 256; x++) {
      int X = x < 8 ? x : x + 64, Y = x < 8 ? line : line + 17;
      RefPixel p = ref_pixel(h.ppu, 0, 4, X, Y, false);
      u16 want_idx = p.colour ? u16(((p.entry >> 10) & 7) * 16 + p.colour) : 0;
      if (flags) {
        ASSERT_EQ(h.ppu->main_line[x + kPpuLineOrigin] & 0xFF, want_idx) << x;
      } else {
        int r, g, b;
        ppu_resolve_pixel(h.ppu, x, line, 0, &r, &g, &b);
        ASSERT_EQ(ppu_test::rgb15(r, g, b), h.ppu->cgram[want_idx]) << x;
      }
    }
  }
}

// A window grown into the right margin leaves a span that starts past the last
// native mosaic block: the mosaic drawers keep to it and leave the hidden span alone.
TEST(PpuTiles, MosaicSpanInTheRightMarginStaysInsideIt) {
  for (int mode : {1, 7}) {
    SCOPED_TRACE(mode);
    Lcg rng(7);
    Harness h(64);
    randomise(h, rng);
    for (auto& v : h.ppu->vram) v = 0xFFFF;  // every pixel opaque
    h.ppu->bgmode = u8(mode);
    h.ppu->m7a = 0x100;
    h.ppu->m7d = 0x100;
    h.ppu->mosaic = 0xF1;  // size 16 on BG1
    ppu_refresh_mosaic(h.ppu);
    h.ppu->tm = 0x01;
    h.ppu->tmw = 0x01;
    h.ppu->w12sel = 0x02;  // BG1: window 1
    h.ppu->wh[0] = 100;
    h.ppu->wh[1] = 200;
    PpuSetWidescreenWindowExpansion(h.ppu, 0x01, 0x01);  // window 1 spans 36-264
    PpuWindows w;
    PpuWindows_CalcWithExtra(&w, h.ppu, 0, 50, 64, 64);
    ASSERT_EQ(w.nr, 3);
    ASSERT_EQ(w.edges[2], 265);
    std::fill(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns, kPpuBackdropCode);
    if (mode == 7) PpuDrawBackgrounds(h.ppu, 50, 0);
    else PpuDrawBackground_4bpp_mosaic(h.ppu, h.ppu->main_line, 50, 0, 0, 0xC000, 0x8000);
    for (int x = 36; x < 265; x++) ASSERT_EQ(h.ppu->main_line[x + kPpuLineOrigin], kPpuBackdropCode) << x;
    for (int x = 265; x < 320; x++) ASSERT_NE(h.ppu->main_line[x + kPpuLineOrigin], kPpuBackdropCode) << x;
    // Blocks follow the grid: 265-271 is one block, then 272-287.
    for (int x = 265; x < 272; x++)
      ASSERT_EQ(h.ppu->main_line[x + kPpuLineOrigin], h.ppu->main_line[265 + kPpuLineOrigin]) << x;
  }
}

TEST(PpuTiles, LayerOffInDesignationOrDebugMaskDrawsNothing) {
  Lcg rng(5);
  Harness h(32);
  randomise(h, rng);
  std::vector<u16> buf(kPpuLineColumns, kPpuBackdropCode);
  h.ppu->tm = 0x1E;  // BG1 off
  PpuDrawBackground_4bpp(h.ppu, buf.data(), 10, 0, 0, 0xC000, 0x8000);
  h.ppu->tm = 0x1F;
  h.ppu->ts = 0;
  PpuDrawBackground_4bpp(h.ppu, buf.data(), 10, 1, 0, 0xC000, 0x8000);  // sub screen: TS
  u8 saved = g_snes_ppu_dbg_layer_mask;
  g_snes_ppu_dbg_layer_mask = 0xF0;
  PpuDrawBackground_2bpp(h.ppu, buf.data(), 10, 0, 1, 0xC000, 0x8000);
  g_snes_ppu_dbg_layer_mask = saved;
  for (u16 v : buf) ASSERT_EQ(v, kPpuBackdropCode);
}

// Expected line of a layer drawn into an empty buffer where column x shows the
// layer's content at src(x) (or nothing where src gives INT_MIN).
template <class Src>
std::vector<u16> expected_line(const Ppu* ppu, int layer, int bits, int line, u16 hi, u16 lo, Src src) {
  std::vector<u16> want(kPpuLineColumns, 0);
  for (int x = -kPpuLineOrigin; x < kPpuLineColumns - kPpuLineOrigin; x++) {
    int sx = src(x);
    if (sx == INT_MIN) continue;
    RefPixel p = ref_pixel(ppu, layer, bits, sx + ppu->bg_hofs[layer], line + ppu->bg_vofs[layer], false);
    if (!p.colour) continue;
    u16 key = (p.entry & 0x2000) ? hi : lo;
    want[x + kPpuLineOrigin] = u16(key + ((p.entry >> 10) & 7) * (bits == 2 ? 4 : 16) + p.colour);
  }
  return want;
}

void no_enhancer(Ppu*, int, bool, void*) {}

// With a line enhancer installed, a viewport inset keeps the 4-bit layers to the
// columns [left, 256 - right); without an inset BG1 keeps to the native columns
// and the others fill the margins.
TEST(PpuTiles, ViewportInsetBoundsTheFourBitLayers) {
  struct Case {
    int layer, left, right, x0, x1;
  };
  const Case cases[] = {
      {0, 8, 16, 8, 240}, {1, 8, 16, 8, 240}, {0, 0, 20, 0, 236}, {1, 12, 0, 12, 256},
      {0, 0, 0, 0, 256},  {1, 0, 0, -64, 320},
  };
  for (const Case& c : cases) {
    for (bool mosaic : {false, true}) {
      SCOPED_TRACE(testing::Message() << "layer " << c.layer << " inset " << c.left << "/" << c.right << " mosaic "
                                      << mosaic);
      Harness h(64);
      for (auto& w : h.ppu->vram) w = 0xFFFF;  // every pixel opaque
      h.ppu->tm = 0x03;
      PpuSetWidescreenLineEnhancer(h.ppu, no_enhancer, nullptr);
      PpuSetWidescreenLayerViewportInset(h.ppu, u8(c.layer), u8(c.left), u8(c.right));
      std::vector<u16> buf(kPpuLineColumns, 0);
      if (mosaic) PpuDrawBackground_4bpp_mosaic(h.ppu, buf.data(), 30, 0, c.layer, 0xC000, 0x8000);
      else PpuDrawBackground_4bpp(h.ppu, buf.data(), 30, 0, c.layer, 0xC000, 0x8000);
      for (int x = -64; x < 320; x++)
        ASSERT_EQ(buf[x + kPpuLineOrigin] != 0, x >= c.x0 && x < c.x1) << x;
    }
  }
}

// The margin gap splits spans at columns 0 and 256 and shifts the parts in the
// margins; a list that already holds five spans grows to seven.
TEST(PpuTiles, MarginGapSplitsUpToSevenSpans) {
  struct Case {
    std::vector<i16> edges;
    u8 mask;
    std::vector<i16> want_edges;
    u8 want_mask;
    std::vector<i16> want_shift;
  };
  const Case cases[] = {
      // Five spans, one crossing 0 and one crossing 256.
      {{-64, -10, 20, 100, 200, 300}, 0x05, {-64, -10, 0, 20, 100, 200, 256, 300}, 0x09, {-3, -3, 0, 0, 0, 0, 5}},
      // One span over the whole line: three parts.
      {{-64, 320}, 0x00, {-64, 0, 256, 320}, 0x00, {-3, 0, 5}},
      // Edges already at 0 and 256: nothing to split.
      {{-64, 0, 256, 320}, 0x02, {-64, 0, 256, 320}, 0x02, {-3, 0, 5}},
      // Six spans: the split at 0 fills the list, the one at 256 is refused.
      {{-64, -40, -10, 20, 100, 200, 300}, 0x00, {-64, -40, -10, 0, 20, 100, 200, 300}, 0x00, {-3, -3, -3, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case with " << c.edges.size() - 1 << " spans");
    Harness h(64);
    PpuSetWidescreenLayerMarginGap(h.ppu, 1, 3, 5);
    PpuWindows w;
    memset(&w, 0, sizeof w);
    for (size_t i = 0; i < c.edges.size(); i++) w.edges[i] = c.edges[i];
    w.nr = u8(c.edges.size() - 1);
    w.mask = c.mask;
    i16 shift[8] = {};
    PpuApplyMarginGap(h.ppu, 1, &w, shift);
    ASSERT_EQ(int(w.nr), int(c.want_edges.size()) - 1);
    EXPECT_EQ(std::vector<i16>(w.edges, w.edges + w.nr + 1), c.want_edges);
    EXPECT_EQ(int(w.mask), int(c.want_mask));
    EXPECT_EQ(std::vector<i16>(shift, shift + w.nr), c.want_shift);
  }
}

// An anchor band keeps native columns [U, V) in place and moves the parts left and
// right of it out by the margin on that side; with one margin zero, only the other
// side moves, and with both zero the line is drawn as it is.
TEST(PpuTiles, AnchorBandMovesEachSideByItsOwnMargin) {
  const int U = 64, V = 192, line = 50;
  const int margins[][2] = {{64, 64}, {0, 64}, {64, 0}, {24, 40}, {0, 0}};
  Lcg rng(31);
  for (const auto& m : margins) {
    const int W = m[0], X = m[1];
    SCOPED_TRACE(testing::Message() << "margins " << W << "/" << X);
    Harness h(64);
    randomise(h, rng);
    PpuSetExtraSideSpace(h.ppu, W, X);
    PpuSetWidescreenLayerAnchorBand(h.ppu, 0, 40, 60, u8(U), u8(V));
    std::vector<u16> buf(kPpuLineColumns, 0);
    PpuDrawBackground_4bpp(h.ppu, buf.data(), line, 0, 0, 0xC000, 0x8000);
    auto src = [&](int x) {
      if (x >= -W && x < U - W) return x + W;
      if (x >= U && x < V) return x;
      if (x >= V + X && x < 256 + X) return x - X;
      return INT_MIN;
    };
    ASSERT_EQ(buf, expected_line(h.ppu, 0, 4, line, 0xC000, 0x8000, src));
    // Outside the band the layer fills the line and both margins.
    std::vector<u16> plain(kPpuLineColumns, 0);
    PpuDrawBackground_4bpp(h.ppu, plain.data(), 60, 0, 0, 0xC000, 0x8000);
    auto whole = [&](int x) { return x >= -W && x < 256 + X ? x : INT_MIN; };
    ASSERT_EQ(plain, expected_line(h.ppu, 0, 4, 60, 0xC000, 0x8000, whole));
  }
}

// The HUD split of BG3 covers the screen lines above its line count: there the
// columns left of the HUD go to the far left and those from its right column on
// to the far right; from the count on BG3 is drawn as usual.
TEST(PpuTiles, HudSplitCoversTheLinesAboveItsCount) {
  const int L = 64, R = 192, lines = 20;
  Lcg rng(77);
  for (int line : {1, lines - 1, lines, lines + 1}) {
    SCOPED_TRACE(line);
    Harness h(64);
    randomise(h, rng);
    PpuSetWidescreenHudSplit(h.ppu, u8(lines), u8(L), u8(R));
    std::fill(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns, 0);
    PpuDrawBackground_2bpp(h.ppu, h.ppu->main_line, line, 0, 2, 0xC000, 0x8000);
    const bool split = line < lines;
    auto src = [&](int x) {
      if (!split) return x >= 0 && x < 256 ? x : INT_MIN;  // BG3 keeps to the native columns
      if (x >= -64 && x < L - 64) return x + 64;
      if (x >= L && x < R) return x;
      if (x >= R + 64 && x < 320) return x - 64;
      return INT_MIN;
    };
    ASSERT_EQ(std::vector<u16>(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns),
              expected_line(h.ppu, 2, 2, line, 0xC000, 0x8000, src));
  }
}

// The BG1/BG2 capture of the offset-per-tile mode follows each layer's tile size.
TEST(PpuTiles, LayerCaptureFollowsTheTileSize) {
  Lcg rng(4242);
  for (u8 size_bits : {0x00, 0x10, 0x20, 0x30}) {
    for (int layer = 0; layer < 2; layer++) {
      SCOPED_TRACE(testing::Message() << "sizes " << int(size_bits) << " layer " << layer);
      Harness h(0);
      randomise(h, rng);
      h.ppu->bgmode = u8(2 | size_bits);
      PpuSetMode2LayerCapture(h.ppu, unsigned(layer));
      const int line = 1 + int(rng.next() % 224);
      PpuCaptureBackground_4bpp(h.ppu, line, 0, layer);
      const bool big = (size_bits >> (4 + layer)) & 1;
      for (int x = 0; x < 256; x++) {
        RefPixel p = ref_pixel(h.ppu, layer, 4, x + h.ppu->bg_hofs[layer], line + h.ppu->bg_vofs[layer], big);
        const int pal = (p.entry >> 10) & 7;
        ASSERT_EQ(int(h.ppu->mode2_capture_pixels[line - 1][x]), p.colour ? pal * 16 + p.colour : 0) << x;
        if (layer == 0) {
          ASSERT_EQ(int(h.ppu->mode2_capture_palettes[line - 1][x]), pal * 16) << x;
        }
      }
    }
  }
}

}  // namespace
