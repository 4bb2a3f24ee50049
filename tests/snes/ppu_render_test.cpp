// Whole frames of the picture unit compared with PNGs committed beside the
// tests, the two renderers against each other, and line-level rules of the
// compositor and the sprite unit.
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;
using ppu_test::rgb15;

namespace {

using LineHook = std::function<void(Harness&, int)>;

void render(Harness& h, const LineHook& before_line = nullptr) {
  for (int l = 0; l <= 224; l++) {
    if (before_line) before_line(h, l);
    h.line(l);
  }
}

// Common graphics: 4bpp characters at 0x0000, 2bpp at 0x4000, sprite tiles at 0x6000.
void base_graphics(Harness& h) {
  ppu_test::fill_cgram(h.ppu);
  ppu_test::fill_chars(h.ppu, 0x0000, 4, 1, 24);
  ppu_test::fill_chars(h.ppu, 0x4000, 2, 1, 24);
  ppu_test::fill_chars(h.ppu, 0x6000, 4, 0, 64);
  ppu_test::fill_map(h.ppu, 0x2000, 32, 32, 24, 0);
  ppu_test::fill_map(h.ppu, 0x2800, 64, 32, 24, 3);
  ppu_test::fill_map(h.ppu, 0x3000, 32, 32, 24, 6);
  ppu_test::fill_map(h.ppu, 0x3400, 32, 32, 24, 9);
  h.reg(0x07, 0x20);
  h.reg(0x08, 0x29);  // 64 x 32
  h.reg(0x09, 0x30);
  h.reg(0x0A, 0x34);
  h.reg(0x0B, 0x00);
  h.reg(0x0C, 0x44);
  h.reg(0x01, 0x03);  // sprite tiles at 0x6000, 8x8 and 16x16
  h.reg(0x00, 0x0F);
  ppu_test::hide_sprites(h.ppu);
}

void scroll(Harness& h, int layer, int x, int y) {
  h.reg16(u8(0x0D + 2 * layer), u16(x));
  h.reg16(u8(0x0E + 2 * layer), u16(y));
}

void some_sprites(Harness& h, int count) {
  for (int i = 0; i < count; i++) {
    int x = (i * 37 + 11) % 280 - 12;
    int y = (i * 53 + 7) % 200;
    u8 attr = u8(((i % 8) << 1) | ((i % 4) << 4) | ((i % 5 == 0) ? 0x40 : 0) | ((i % 7 == 0) ? 0x80 : 0));
    ppu_test::set_sprite(h.ppu, i, x & 0x1FF, y, (i * 2) % 48, attr, i % 3 != 0);
  }
}

void scene_mode1(Harness& h) {
  base_graphics(h);
  h.reg(0x05, 0x09);  // mode 1, BG3 priority
  h.reg(0x2C, 0x17);
  scroll(h, 0, 5, 3);
  scroll(h, 1, 300, 17);
  scroll(h, 2, 17, 250);
  some_sprites(h, 40);
}

void scene_mode0(Harness& h) {
  base_graphics(h);
  h.reg(0x05, 0x00);
  h.reg(0x0B, 0x44);  // all four layers 2bpp from 0x4000
  h.reg(0x2C, 0x1F);
  scroll(h, 0, 0, 0);
  scroll(h, 1, 4, 2);
  scroll(h, 2, 9, 5);
  scroll(h, 3, 13, 11);
  some_sprites(h, 16);
}

void scene_mode2(Harness& h) {
  base_graphics(h);
  h.reg(0x05, 0x02);
  h.reg(0x2C, 0x13);
  scroll(h, 0, 3, 0);
  scroll(h, 1, 0, 7);
  scroll(h, 2, 0, 0);  // offset rows come from BG3's map
  for (int c = 0; c < 32; c++) {
    // BG3's tile row at its vertical scroll: horizontal offsets for BG1; the row below: vertical offsets.
    h.ppu->vram[0x3000 + 0 * 32 + c] = u16(0x2000 | ((c * 12) & 0x3F8));
    h.ppu->vram[0x3000 + 1 * 32 + c] = u16(0x6000 | ((c * 5) & 0x3F));
  }
  some_sprites(h, 12);
}

void scene_mode3(Harness& h) {
  base_graphics(h);
  // 8bpp characters at 0x0000 for BG1, BG2 4bpp from 0x4000.
  for (int n = 1; n <= 16; n++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        int c = (n * 16 + x * 3 + y * 29) & 0xFF;
        if (x == y) c = 0;
        for (int p = 0; p < 8; p++) {
          u16& w = h.ppu->vram[n * 32 + (p / 2) * 8 + y];
          int bit = 7 - x + 8 * (p & 1);
          w = u16((w & ~(1 << bit)) | (((c >> p) & 1) << bit));
        }
      }
  ppu_test::fill_map(h.ppu, 0x2000, 32, 32, 16, 1, 1);
  ppu_test::fill_chars(h.ppu, 0x4000, 4, 1, 24);
  h.reg(0x0B, 0x40);
  h.reg(0x05, 0x03);
  h.reg(0x2C, 0x13);
  scroll(h, 0, 2, 1);
  scroll(h, 1, 40, 9);
  some_sprites(h, 12);
}

void scene_mode5(Harness& h) {
  base_graphics(h);
  h.reg(0x05, 0x05);
  h.reg(0x2C, 0x13);
  h.reg(0x2D, 0x13);
  scroll(h, 0, 3, 0);
  scroll(h, 1, 0, 5);
  some_sprites(h, 8);
}

void scene_mode4(Harness& h) {
  scene_mode3(h);  // 8bpp BG1 characters at 0x0000
  ppu_test::fill_chars(h.ppu, 0x4000, 2, 1, 24);
  h.reg(0x05, 0x04);
  h.reg(0x2C, 0x13);
  scroll(h, 2, 0, 0);
  for (int c = 0; c < 32; c++)  // one offset row: horizontal entries, some vertical (bit 15)
    h.ppu->vram[0x3000 + c] = u16((c % 3 == 0 ? 0xA000 | (c & 0x1F) : 0x2000 | ((c * 9) & 0x3F8)));
}

void scene_mode6(Harness& h) {
  scene_mode5(h);
  h.reg(0x05, 0x06);
  h.reg(0x2C, 0x11);
  scroll(h, 2, 0, 0);
  for (int c = 0; c < 32; c++) {
    h.ppu->vram[0x3000 + c] = u16(0x2000 | ((c * 7) & 0x3F8));
    h.ppu->vram[0x3000 + 32 + c] = u16(0x2000 | ((c * 3) & 0x1F));
  }
}

void mode7_graphics(Harness& h) {
  ppu_test::fill_cgram(h.ppu);
  for (int ty = 0; ty < 128; ty++)
    for (int tx = 0; tx < 128; tx++) {
      u16& w = h.ppu->vram[ty * 128 + tx];
      w = u16((w & 0xFF00) | (1 + ((tx / 8 + ty / 8) % 7) + ((tx % 8 == 0 || ty % 8 == 0) ? 8 : 0)));
    }
  for (int t = 0; t < 16; t++)
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        int c = t == 0 ? (((x ^ y) & 4) ? 200 : 201) : (t * 15 + (x >= 4) + 2 * (y >= 4) + 1) & 0xFF;
        if (t == 3 && x == 3) c = 0;
        u16& w = h.ppu->vram[t * 64 + y * 8 + x];
        w = u16((w & 0x00FF) | (c << 8));
      }
  ppu_test::fill_chars(h.ppu, 0x6000, 4, 0, 64);
  h.reg(0x01, 0x03);
  h.reg(0x05, 0x07);
  h.reg(0x2C, 0x11);
  h.reg(0x00, 0x0F);
  ppu_test::hide_sprites(h.ppu);
}

void mode7_matrix(Harness& h, double angle, double scale, int cx, int cy) {
  auto fx = [](double v) { return u16(i16(std::lround(v * 256))); };
  h.reg16(0x1B, fx(std::cos(angle) * scale));
  h.reg16(0x1C, fx(std::sin(angle) * scale));
  h.reg16(0x1D, fx(-std::sin(angle) * scale));
  h.reg16(0x1E, fx(std::cos(angle) * scale));
  h.reg16(0x1F, u16(cx));
  h.reg16(0x20, u16(cy));
  h.reg16(0x0D, u16(cx - 128));
  h.reg16(0x0E, u16(cy - 112));
}

void scene_mode7(Harness& h) {
  mode7_graphics(h);
  mode7_matrix(h, 0.5, 5.0, 512, 512);
  some_sprites(h, 10);
}

// Mode 7 with the three M7SEL treatments of the area outside the plane.
void render_mode7_m7sel(Harness& h) {
  scene_mode7(h);
  render(h, [](Harness& hh, int l) {
    if (l == 1) hh.reg(0x1A, 0x00);    // wrap
    if (l == 75) hh.reg(0x1A, 0x80);   // transparent outside
    if (l == 150) hh.reg(0x1A, 0xC3);  // tile 0 outside, both flips
  });
}

void scene_windows(Harness& h) {
  scene_mode1(h);
  h.reg(0x26, 40);
  h.reg(0x27, 120);
  h.reg(0x28, 100);
  h.reg(0x29, 200);
  h.reg(0x23, 0x02 | 0x0C << 4);  // BG1: W1; BG2: W2 inverted
  h.reg(0x24, 0x08);              // BG3: W2
  h.reg(0x25, 0x0A);              // OBJ: W1 and W2
  h.reg(0x2B, 0x02);              // OBJ windows combined with XOR
  h.reg(0x2E, 0x17);
}

void render_color_math(Harness& h) {
  scene_mode1(h);
  h.reg(0x2C, 0x11);
  h.reg(0x2D, 0x06);
  h.reg(0x26, 64);
  h.reg(0x27, 191);
  h.reg(0x25, 0x20);  // colour window = W1
  render(h, [](Harness& hh, int l) {
    if (l == 1) {
      hh.reg(0x30, 0x02);
      hh.reg(0x31, 0x21);  // add sub screen to BG1 and the backdrop
    }
    if (l == 57) hh.reg(0x31, 0xA1);  // subtract
    if (l == 113) hh.reg(0x31, 0x61);  // add, halved
    if (l == 169) {
      hh.reg(0x30, 0x50);  // fixed colour, black outside the window, math only inside
      hh.reg(0x32, 0x20 | 8);
      hh.reg(0x32, 0x40 | 4);
      hh.reg(0x32, 0x80 | 16);
      hh.reg(0x31, 0x31);
    }
  });
}

void render_brightness(Harness& h) {
  scene_mode1(h);
  render(h, [](Harness& hh, int l) {
    if (l == 1) hh.reg(0x00, 0x0F);
    if (l == 57) hh.reg(0x00, 0x0A);
    if (l == 113) hh.reg(0x00, 0x05);
    if (l == 169) hh.reg(0x00, 0x00);
  });
}

void render_mosaic(Harness& h) {
  scene_mode1(h);
  render(h, [](Harness& hh, int l) {
    if (l == 0) hh.reg(0x06, 0x33);  // size 4 on BG1 and BG2
  });
}

void scene_sprites(Harness& h) {
  base_graphics(h);
  h.reg(0x05, 0x01);
  h.reg(0x2C, 0x10);
  for (int i = 0; i < 8; i++)  // a fan of overlapping sprites
    ppu_test::set_sprite(h.ppu, i, 40 + i * 6, 20 + i * 3, i * 2, u8(((i & 7) << 1) | 0x30), true);
  for (int i = 0; i < 40; i++)  // 40 sprites on one line: only 32 are drawn
    ppu_test::set_sprite(h.ppu, 8 + i, 4 + i * 6, 120, 3, u8((i % 8) << 1 | 0x20), false);
  for (int i = 0; i < 18; i++)  // 36 tiles on one line: only 34 are fetched
    ppu_test::set_sprite(h.ppu, 48 + i, i * 14, 170, 4, u8((i % 8) << 1 | 0x20), true);
}

void render_sprites(Harness& h) {
  scene_sprites(h);
  // Copy the fan lower down; there the priority rotation puts sprite 4 in front.
  for (int i = 0; i < 8; i++) {
    ppu_test::set_sprite(h.ppu, 70 + i, 160 + i * 6, 20 + i * 3, i * 2, u8(((i & 7) << 1) | 0x30), true);
  }
  render(h, [](Harness& hh, int l) {
    if (l == 0) {
      hh.reg(0x02, 0x00);
      hh.reg(0x03, 0x00);
    }
    if (l == 60) {
      // Move the fan down and turn on rotation starting at sprite 4.
      for (int i = 0; i < 8; i++)
        ppu_test::set_sprite(hh.ppu, i, 40 + i * 6, 70 + i * 3, i * 2, u8(((i & 7) << 1) | 0x30), true);
      hh.reg(0x02, 0x08);
      hh.reg(0x03, 0x80);
    }
  });
}

struct GoldenScene {
  const char* name;
  int margin;
  std::function<void(Harness&)> run;
};

const std::vector<GoldenScene>& golden_scenes() {
  static const std::vector<GoldenScene> scenes = {
      {"mode0", 0, [](Harness& h) { scene_mode0(h); render(h); }},
      {"mode1", 0, [](Harness& h) { scene_mode1(h); render(h); }},
      {"mode1_margin64", 64, [](Harness& h) { scene_mode1(h); render(h); }},
      {"mode2", 0, [](Harness& h) { scene_mode2(h); render(h); }},
      {"mode3", 0, [](Harness& h) { scene_mode3(h); render(h); }},
      {"mode4", 0, [](Harness& h) { scene_mode4(h); render(h); }},
      {"mode5", 0, [](Harness& h) { scene_mode5(h); render(h); }},
      {"mode6", 0, [](Harness& h) { scene_mode6(h); render(h); }},
      {"mode7_m7sel", 32, [](Harness& h) { render_mode7_m7sel(h); }},
      {"windows", 0, [](Harness& h) { scene_windows(h); render(h); }},
      {"color_math", 0, [](Harness& h) { render_color_math(h); }},
      {"brightness", 0, [](Harness& h) { render_brightness(h); }},
      {"mosaic", 0, [](Harness& h) { render_mosaic(h); }},
      {"sprites", 0, [](Harness& h) { render_sprites(h); }},
  };
  return scenes;
}

TEST(PpuRender, GoldenFrames) {
  for (const auto& s : golden_scenes()) {
    SCOPED_TRACE(s.name);
    Harness h(s.margin);
    s.run(h);
    ppu_test::expect_golden(s.name, h.frame, h.width, 224);
  }
}

// Mosaic blocks split by window edges, on a tiled layer: BG1 and BG2 of the mosaic
// scene shown through windows whose edges fall inside blocks of 4.
void render_mosaic_windowed(Harness& h) {
  scene_mode1(h);
  h.reg(0x23, 0x0A | 0x02 << 4);  // BG1: window 1 and window 2; BG2: window 1
  h.reg(0x26, 9);
  h.reg(0x27, 42);
  h.reg(0x28, 97);
  h.reg(0x29, 151);
  h.reg(0x2E, 0x03);
  render(h, [](Harness& hh, int l) {
    if (l == 0) hh.reg(0x06, 0x33);
  });
}

// The two drawers side by side, natively and with side margins. In the margins they
// agree wherever both continue a layer the same way. The line renderer keeps BG3 in the
// native columns until it is widened, while the per-pixel drawer always continues it,
// so BG3 is widened from the first line in every run. Two things are drawn differently
// by design and compared natively only: mosaic blocks (a span from the left margin
// makes one first block up to the end of the first native block in the line renderer;
// the per-pixel drawer rounds each column toward 0) and window edges at 0 or 255 (they
// reach to the margin's end in the line renderer, the per-pixel drawer keeps the
// native edges); no scene below puts a window edge there.
TEST(PpuRender, LegacyAgreesWithOptimisedAtFullBrightness) {
  struct Scene {
    const char* name;
    std::function<void(Harness&)> run;
    bool margins;  // compared with side margins too
  };
  const std::vector<Scene> scenes = {
      {"mode0", [](Harness& h) { scene_mode0(h); render(h); }, true},
      {"mode1", [](Harness& h) { scene_mode1(h); render(h); }, true},
      {"mode1_16x16",
       [](Harness& h) {
         scene_mode1(h);
         h.reg(0x05, 0x79);  // 16x16 tiles on BG1-BG3
         render(h);
       },
       true},
      {"mode2", [](Harness& h) { scene_mode2(h); render(h); }, true},
      {"mode3", [](Harness& h) { scene_mode3(h); render(h); }, true},
      {"mode7", [](Harness& h) { render_mode7_m7sel(h); }, true},
      {"windows", [](Harness& h) { scene_windows(h); render(h); }, true},
      {"mode3_windows",
       [](Harness& h) {
         scene_mode3(h);
         h.reg(0x26, 40);
         h.reg(0x27, 120);
         h.reg(0x28, 100);
         h.reg(0x29, 200);
         h.reg(0x23, 0x02 | 0x0C << 4);  // BG1: W1; BG2: W2 inverted
         h.reg(0x2E, 0x03);
         render(h);
       },
       true},
      {"color_math", [](Harness& h) { render_color_math(h); }, true},
      {"sprites", [](Harness& h) { render_sprites(h); }, true},
      {"mosaic", [](Harness& h) { render_mosaic(h); }, false},
      {"mosaic_windowed", render_mosaic_windowed, false},
      {"mode7_mosaic",
       [](Harness& h) {
         scene_mode7(h);
         render(h, [](Harness& hh, int l) {
           if (l == 0) hh.reg(0x06, 0x51);  // size 6 on BG1
         });
       },
       false},
      // Window edges that split mosaic blocks: each block keeps its first column's texel.
      {"mode7_mosaic_windowed",
       [](Harness& h) {
         scene_mode7(h);
         h.reg(0x23, 0x0A);  // BG1: window 1 and window 2
         h.reg(0x26, 10);
         h.reg(0x27, 40);
         h.reg(0x28, 99);
         h.reg(0x29, 150);
         h.reg(0x2E, 0x01);
         render(h, [](Harness& hh, int l) {
           if (l == 0) hh.reg(0x06, 0x51);
         });
       },
       false},
  };
  for (const auto& s : scenes)
    for (int margin : {0, 17, 64}) {  // 17: margin edges off the tile and the 4-column grid
      if (margin && !s.margins) continue;
      Harness fast(margin, kPpuRenderOptimised), legacy(margin, 0);
      for (Harness* h : {&fast, &legacy}) {
        PpuSetWidescreenBg3Widen(h->ppu, 1);
        s.run(*h);
      }
      int bad = 0, first = -1;
      for (size_t i = 0; i < fast.frame.size(); i++)
        if (fast.frame[i] != legacy.frame[i]) {
          if (first < 0) first = int(i);
          bad++;
        }
      EXPECT_EQ(bad, 0) << s.name << ", margin " << margin << ": first difference at x="
                        << first % fast.width - margin << " y=" << first / fast.width;
    }
}

// The widest frame: the native columns match the narrow frame and every margin
// column is written.
TEST(PpuRender, WidestMarginsKeepTheNativePicture) {
  Harness wide(272), narrow(0);
  for (Harness* h : {&wide, &narrow}) {
    scene_mode1(*h);
    h->reg(0x2C, 0x07);  // layers only: sprites may sit in the margins instead of wrapping
    render(*h);
  }
  for (int y = 0; y < 224; y++) {
    for (int x = 0; x < 256; x++) ASSERT_EQ(wide.px(x, y), narrow.px(x, y)) << x << "," << y;
    for (int x = -272; x < 528; x++) ASSERT_NE(wide.px(x, y), 0xDEADBEEFu) << x << "," << y;
  }
}

TEST(PpuRender, NarrowTargetIsNotOverrun) {
  Harness h(0);
  scene_mode1(h);
  PpuSetExtraSpace(h.ppu, 64);  // wider than the 256-pixel rows handed in
  h.frame.assign(h.frame.size(), 0xDEADBEEF);
  render(h);
  for (u32 p : h.frame) ASSERT_EQ(p, 0xDEADBEEFu);
  h.ppu->render_flags = 0;  // the whole-line renderer too
  render(h);
  for (u32 p : h.frame) ASSERT_EQ(p, 0xDEADBEEFu);
}

// Margin fields written directly and out of step with each other: nothing is
// drawn outside the row or the line buffers.
TEST(PpuRender, InconsistentMarginFieldsStayInBounds) {
  Harness h(16);
  scene_mode1(h);
  h.ppu->margin_left = 40;  // wider than margin_max
  render(h);
  for (u32 p : h.frame) ASSERT_EQ(p, 0xDEADBEEFu);
  h.ppu->render_flags = 0;
  render(h);
  for (u32 p : h.frame) ASSERT_EQ(p, 0xDEADBEEFu);
  h.ppu->margin_left = h.ppu->margin_right = 400;
  PpuWindows w;
  for (int layer = 0; layer < 6; layer++) {
    PpuWindows_Clear(&w, h.ppu, layer, 10);
    EXPECT_GE(w.edges[0], -kPpuMaxMargin) << layer;
    EXPECT_LE(w.edges[w.nr], 256 + kPpuMaxMargin) << layer;
    PpuWindows_CalcWithExtra(&w, h.ppu, layer, 10, 400, 400);
    EXPECT_GE(w.edges[0], -kPpuMaxMargin) << layer;
    EXPECT_LE(w.edges[w.nr], 256 + kPpuMaxMargin) << layer;
  }
}

TEST(PpuRender, BrightnessEnds) {
  Harness h;
  scene_mode1(h);
  h.ppu->cgram[0] = rgb15(31, 0, 31);
  h.reg(0x2C, 0);
  h.reg(0x00, 0x0F);
  h.line(0);
  h.line(1);
  EXPECT_EQ(h.px(0, 0), 0xFF00FFu);
  h.reg(0x00, 0x00);
  h.line(2);
  for (int x = 0; x < 256; x++) ASSERT_EQ(h.px(x, 1), 0u);
}

// Palette, brightness and colour-math changes between lines, in orders where a
// colour converted for one brightness or one set of math layers could be reused
// for another: every line shows its own CGRAM at its own brightness.
TEST(PpuRender, ColoursFollowPaletteBrightnessAndMathBetweenLines) {
  struct Line {
    u8 brightness;
    u16 backdrop;
    bool add_fixed;  // backdrop plus the fixed colour (red, 0, 0)
    u8 red = 4;      // 0: math enabled but nothing to add, so the line draws none
  };
  const u16 a = rgb15(31, 0, 31), b = rgb15(3, 20, 9), c = rgb15(16, 8, 27);
  const Line lines[] = {
      {15, a, false}, {7, a, false}, {7, b, false},  // changed while full brightness is kept
      {15, b, false}, {3, c, false}, {7, c, false},  {15, c, true}, {7, c, true},
      {15, c, false}, {0, b, false}, {15, b, false}, {9, a, true}, {9, a, false},
      // The palette changes on lines that draw no math, then math comes back.
      {15, a, true, 0}, {15, b, true, 0}, {15, b, true, 4}, {9, c, true, 0}, {9, a, true, 0}, {9, a, true, 7},
  };
  Harness h;
  base_graphics(h);
  h.reg(0x2C, 0);
  h.reg(0x2D, 0);
  h.reg(0x30, 0x00);
  h.reg(0x32, 0x20 | 4);
  h.line(0);
  auto e = [](int v) { return u32((v << 3) | (v >> 2)); };
  int n = 0;
  for (const Line& l : lines) {
    n++;
    h.reg(0x00, l.brightness);
    h.reg(0x31, l.add_fixed ? 0x20 : 0x00);
    h.reg(0x32, 0x20 | l.red);
    h.ppu->cgram[0] = l.backdrop;
    h.line(n);
    int r = l.backdrop & 31, g = (l.backdrop >> 5) & 31, bl = (l.backdrop >> 10) & 31;
    if (l.add_fixed) r = r + l.red > 31 ? 31 : r + l.red;
    auto t = [&](int v) { return u32((e(v) * l.brightness * 4370) >> 16); };
    EXPECT_EQ(h.px(10, n - 1), (t(r) << 16) | (t(g) << 8) | t(bl)) << "line " << n;
  }
}

// The brightness tables come from ones worked out once per level; after every change
// of level (up, down, by jumps, to 0 and back, after a reset) the unit's tables,
// full and half, must be the ones the level gives.
TEST(PpuRender, BrightnessTablesFollowEveryLevel) {
  const int levels[] = {15, 14, 0, 1, 15, 7, 8, 3, 12, 0, 9, 2, 11, 4, 13, 5, 10, 6, 15, 0};
  Harness h;
  const auto expect_tables = [&h](int b, const char* when) {
    u8 t[32];
    for (int i = 0; i < 32; i++) t[i] = u8((u32((i << 3) | (i >> 2)) * u32(b) * 4370) >> 16);
    for (int i = 0; i < 63; i++) ASSERT_EQ(h.ppu->brightness_lut[i], t[i < 32 ? i : 31]) << when << b << " at " << i;
    for (int i = 0; i < 64; i++) ASSERT_EQ(h.ppu->half_lut[i], t[i >> 1]) << when << b << " half at " << i;
  };
  int n = 0;
  for (int b : levels) {
    h.reg(0x00, u8(b));
    h.line(++n);
    expect_tables(b, "level ");
  }
  ppu_reset(h.ppu);
  h.reg(0x00, 0x09);
  h.line(1);
  expect_tables(9, "after a reset, level ");
}

TEST(PpuRender, ForcedBlankClearsTheWholeRowAndSkipsSprites) {
  Harness h(40);
  scene_mode1(h);
  h.reg(0x00, 0x8F);
  h.line(0);
  h.line(30);
  for (int x = -40; x < 296; x++) ASSERT_EQ(h.px(x, 29), 0u);
  EXPECT_EQ(h.ppu->line_has_sprites, 0);
}

// Math against a transparent sub screen uses the fixed colour and never halves.
TEST(PpuRender, HalfMathWithTransparentSubScreenAddsFixedColourWhole) {
  Harness h;
  base_graphics(h);
  h.ppu->cgram[0] = rgb15(10, 10, 10);
  h.reg(0x2C, 0);
  h.reg(0x2D, 0);
  h.reg(0x30, 0x02);
  h.reg(0x31, 0x60);  // backdrop, add, half
  h.reg(0x32, 0xE0 | 4);
  h.line(0);
  h.line(1);
  auto e = [](int c) { return u32((c << 3) | (c >> 2)); };
  EXPECT_EQ(h.px(10, 0), (e(14) << 16) | (e(14) << 8) | e(14));
  // Subtracting a brighter addend clamps at 0 per component.
  h.reg(0x31, 0xA0);
  h.reg(0x32, 0x20 | 31);
  h.line(2);
  EXPECT_EQ(h.px(10, 1), (e(6) << 8) | e(6));  // (10,10,10) - (31,4,4)
  // Below full brightness the sum goes through the same scaled table.
  h.reg(0x00, 0x07);
  h.reg(0x31, 0x20);  // add, whole
  h.line(3);
  auto t = [&](int c) { return u32((e(c > 31 ? 31 : c) * 7 * 4370) >> 16); };
  EXPECT_EQ(h.px(10, 2), (t(41) << 16) | (t(14) << 8) | t(14));
}

TEST(PpuRender, Mode0Bg4FollowsItsOwnMathBit) {
  Harness h;
  base_graphics(h);
  h.reg(0x05, 0x00);
  h.reg(0x0B, 0x44);
  h.reg(0x2C, 0x08);  // BG4 only
  for (int i = 96; i < 128; i++) h.ppu->cgram[i] = rgb15(8, 8, 8);
  h.reg(0x32, 0xE0 | 8);
  h.reg(0x30, 0x00);
  h.line(0);
  h.reg(0x31, 0x02);  // BG2's bit only: BG4 stays unchanged
  h.line(1);
  h.reg(0x31, 0x08);  // BG4's bit
  h.line(2);
  int x = 0;
  while (x < 256 && ((h.ppu->main_line[x + kPpuLineOrigin] & 0xFF) < 96)) x++;
  ASSERT_LT(x, 256);
  auto e = [](int c) { return u32((c << 3) | (c >> 2)); };
  EXPECT_EQ(h.px(x, 0), (e(8) << 16) | (e(8) << 8) | e(8));
  EXPECT_EQ(h.px(x, 1), (e(16) << 16) | (e(16) << 8) | e(16));
}

// Colour math follows the layer a pixel came from, whichever of its two depth
// keys (tile priority) drew it, in every mode with per-layer keys: the layer's
// own math bit changes its pixels and the other layers' bits leave them alone.
// Every colour is grey 8 but the backdrop (black, math off), so a pixel shows
// grey 16 only when its own layer's bit is set.
TEST(PpuRender, ColourMathFollowsTheLayerOfBothDepthKeysInEveryMode) {
  struct Map {
    u16 base, words;
  };
  const Map maps[4] = {{0x2000, 0x400}, {0x2800, 0x800}, {0x3000, 0x400}, {0x3400, 0x400}};
  const int layers[4] = {4, 3, 2, 2};  // modes 0-3
  auto e = [](int c) { return u32((c << 3) | (c >> 2)); };
  const u32 grey8 = (e(8) << 16) | (e(8) << 8) | e(8), grey16 = (e(16) << 16) | (e(16) << 8) | e(16);
  for (int mode = 0; mode < 4; mode++)
    for (int layer = 0; layer < layers[mode]; layer++)
      for (int bg3_first = 0; bg3_first < (mode == 1 && layer == 2 ? 2 : 1); bg3_first++)
        for (bool high : {false, true}) {
          const std::string at = "mode " + std::to_string(mode) + " BG" + std::to_string(layer + 1) +
                                 (high ? " high" : " low") + (bg3_first ? " (BG3 first)" : "");
          Harness h;
          base_graphics(h);
          h.reg(0x05, u8(mode | (bg3_first ? 0x08 : 0)));
          if (mode == 0) h.reg(0x0B, 0x44);
          const u8 bit = u8(1 << layer);
          h.reg(0x2C, bit);
          const Map& m = maps[layer];
          for (int w = m.base; w < m.base + m.words; w++)
            h.ppu->vram[w] = high ? u16(h.ppu->vram[w] | 0x2000) : u16(h.ppu->vram[w] & ~0x2000);
          for (int i = 1; i < 256; i++) h.ppu->cgram[i] = rgb15(8, 8, 8);
          h.ppu->cgram[0] = 0;
          h.reg(0x32, 0xE0 | 8);
          h.reg(0x30, 0x00);
          h.line(0);
          h.reg(0x31, u8(0x0F & ~bit));  // every other layer's bit
          h.line(1);
          h.reg(0x31, bit);
          h.line(2);
          int shown[2] = {0, 0};
          for (int row = 0; row < 2; row++)
            for (int x = 0; x < 256; x++) {
              const u32 p = h.px(x, row) & 0xFFFFFF;
              if (p == 0) continue;
              ASSERT_EQ(p, row ? grey16 : grey8) << at << " row " << row << " column " << x;
              shown[row]++;
            }
          EXPECT_GT(shown[0], 0) << at;
          EXPECT_GT(shown[1], 0) << at;
        }
}
// Mosaic takes only the layers its enable bits name, from the smallest block size
// (two columns) up.
TEST(PpuRender, MosaicTakesOnlyTheLayersItNames) {
  for (int mode : {0, 1})
    for (int layer = 0; layer < (mode == 0 ? 4 : 3); layer++) {
      auto line_with = [&](u8 mosaic) {
        Harness h;
        base_graphics(h);
        h.reg(0x05, u8(mode));
        if (mode == 0) h.reg(0x0B, 0x44);
        h.reg(0x2C, u8(1 << layer));
        h.reg(0x06, mosaic);
        for (int l = 0; l <= 6; l++) h.line(l);
        return std::vector<u16>(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns);
      };
      const std::string at = "mode " + std::to_string(mode) + " BG" + std::to_string(layer + 1);
      const std::vector<u16> plain = line_with(0x00);
      EXPECT_EQ(line_with(u8(0x10 | (0x0F & ~(1 << layer)))), plain) << at << ": the other layers' bits";
      EXPECT_NE(line_with(u8(0x10 | (1 << layer))), plain) << at << ": its own bit";
    }
}

TEST(PpuRender, ColourWindowReachesIntoMargins) {
  Harness h(64);
  PpuWindows w;
  h.reg(0x26, 0);
  h.reg(0x27, 255);
  h.reg(0x25, 0x20);
  PpuWindows_CalcWithExtra(&w, h.ppu, 5, 10, 64, 64);
  ASSERT_EQ(w.nr, 1);
  EXPECT_EQ(w.edges[0], -64);
  EXPECT_EQ(w.edges[1], 320);
  EXPECT_EQ(w.mask & 1, 1);
  // BG3 stays inside the native columns unless widened.
  PpuWindows_Clear(&w, h.ppu, 2, 10);
  EXPECT_EQ(w.edges[0], 0);
  EXPECT_EQ(w.edges[1], 256);
  PpuSetWidescreenBg3Widen(h.ppu, 5);
  PpuWindows_Clear(&w, h.ppu, 2, 10);
  EXPECT_EQ(w.edges[0], -64);
}

// Direct colour (Mode 3 BG1 with CGWSEL bit 0) and EXTBG are drawn by the whole-line renderer.
TEST(PpuRender, DirectColourAndExtbgLines) {
  Harness h;
  scene_mode3(h);
  h.reg(0x2C, 0x01);
  h.reg(0x30, 0x01);
  h.line(0);
  h.line(9);
  int x = 0, r = 0, g = 0, b = 0;  // first BG1 pixel of the line
  while (x < 256 && ppu_resolve_pixel(h.ppu, x, 9, 0, &r, &g, &b) != 0) x++;
  ASSERT_LT(x, 256);
  auto e = [](int c) { return u32((c << 3) | (c >> 2)); };
  EXPECT_EQ(h.px(x, 8), (e(r) << 16) | (e(g) << 8) | e(b));
  // Without direct colour the same pixel is a CGRAM colour: the two differ here.
  Harness plain;
  scene_mode3(plain);
  plain.reg(0x2C, 0x01);
  plain.line(0);
  plain.line(9);
  EXPECT_NE(plain.px(x, 8), h.px(x, 8));

  Harness m7;
  mode7_graphics(m7);
  mode7_matrix(m7, 0, 1.0, 128, 112);
  m7.reg(0x33, 0x40);  // EXTBG: BG2 shows the low 7 bits
  m7.reg(0x2C, 0x02);
  m7.line(0);
  m7.line(50);
  u16 backdrop = m7.ppu->cgram[0];
  auto e5 = [](u16 c) { return (u32(((c & 31) << 3) | ((c & 31) >> 2)) << 16) |
                                (u32((((c >> 5) & 31) << 3) | (((c >> 5) & 31) >> 2)) << 8) |
                                u32((((c >> 10) & 31) << 3) | (((c >> 10) & 31) >> 2)); };
  int shown = 0;
  for (int xx = 0; xx < 256; xx++) {
    int lr, lg, lb;
    int layer7 = ppu_resolve_pixel(m7.ppu, xx, 50, 0, &lr, &lg, &lb);
    EXPECT_TRUE(layer7 == 1 || layer7 == 5);
    shown += layer7 == 1;
    if (layer7 == 5) {
      EXPECT_EQ(m7.px(xx, 49), e5(backdrop));
    }
  }
  EXPECT_GT(shown, 0);
}

void fill_margins_with_backdrop(Ppu* ppu, int line, bool sub, void* ctx) {
  (void)line;
  (void)sub;
  ++*static_cast<int*>(ctx);
  for (int x = -ppu->margin_left; x < 0; x++) ppu->main_line[x + kPpuLineOrigin] = kPpuBackdropCode;
}

TEST(PpuRender, LineEnhancerPatchesTheMargins) {
  Harness h(32);
  scene_mode1(h);
  int calls = 0;
  PpuSetWidescreenLineEnhancer(h.ppu, fill_margins_with_backdrop, &calls);
  h.line(0);
  h.line(40);
  EXPECT_EQ(calls, 1);  // main screen only: no colour math reads the sub screen
  u32 backdrop = h.px(-1, 39);
  for (int x = -32; x < 0; x++) EXPECT_EQ(h.px(x, 39), backdrop);
  int differs = 0;
  for (int x = 256; x < 288; x++) differs += h.px(x, 39) != backdrop;
  EXPECT_GT(differs, 0);  // the right margin keeps the layers
}

// A line drawn across the whole wide frame (a HUD split, an anchor band or the HUD
// sprite band, with the HUD always visible) while less side space is in use: the
// columns of the side space show the picture as a frame using all of its margins
// does, and beyond them only what the HUD layers put there shows (as in that frame
// with only those layers on), the rest black, never the backdrop. The other lines
// write the side space only.
TEST(PpuRender, FullWidthLinesShowOnlyTheHudBeyondTheSideSpace) {
  const int m = 64, l = 16, r = 24;
  struct Case {
    const char* name;
    void (*setup)(Ppu*);
    int first, end;  // the lines [first, end) drawn across the whole frame
    bool last;       // and line 224
    u8 hud_layers;   // main-screen layers the HUD shows beyond the side space
  };
  const Case cases[] = {
      {"HUD split of BG3", [](Ppu* p) { PpuSetWidescreenHudSplit(p, 20, 64, 192); }, 1, 20, false, 0x04},
      {"anchor band of BG1", [](Ppu* p) { PpuSetWidescreenLayerAnchorBand(p, 0, 30, 50, 64, 192); }, 30, 50, false,
       0x01},
      {"HUD sprite band",
       [](Ppu* p) {
         PpuSetWsHudOamBand(p, 48, 64, 192);
         PpuSetWsHudOamShiftRange(p, 0, 8);
       },
       1, 48, true, 0x10},
  };
  auto scene = [](Harness& h, const Case& c, int left, int right, u8 layers) {
    scene_mode1(h);
    ppu_test::hide_sprites(h.ppu);
    // HUD sprites in the shifted range above the band, at both HUD edges, from the
    // lower and the upper four palettes, and plain ones lower down.
    for (int i = 0; i < 8; i++)
      ppu_test::set_sprite(h.ppu, i, i < 4 ? 8 * i : 200 + 8 * i, 10 + 2 * i, 1, i & 1 ? 0x28 : 0x20, true);
    for (int i = 20; i < 28; i++) ppu_test::set_sprite(h.ppu, i, 30 * (i - 20), 60, 2, 0x30, true);
    PpuSetExtraSideSpace(h.ppu, left, right);
    PpuSetWidescreenHudAlwaysVisible(h.ppu, true);
    c.setup(h.ppu);
    h.reg(0x2C, layers);
    render(h);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness side(m), whole(m), hud(m), blank(m);
    scene(side, c, l, r, 0x17);
    scene(whole, c, m, m, 0x17);
    scene(hud, c, m, m, c.hud_layers);
    scene(blank, c, l, r, 0x00);
    const u32 backdrop = blank.px(0, 100) & 0xFFFFFF;
    ASSERT_NE(backdrop, 0u);
    int hud_beyond = 0, black_beyond = 0;
    for (int line = 1; line <= 224; line++) {
      const int y = line - 1;
      const bool full = (line >= c.first && line < c.end) || (c.last && line == 224);
      for (int x = -m; x < 256 + m; x++) {
        const bool in_use = x >= -l && x < 256 + r;
        if (in_use) {
          ASSERT_EQ(side.px(x, y), whole.px(x, y)) << "line " << line << " column " << x;
        } else if (full) {
          const u32 shown = hud.px(x, y) & 0xFFFFFF, want = shown == backdrop ? 0 : shown;
          ASSERT_EQ(side.px(x, y) & 0xFFFFFF, want) << "line " << line << " column " << x;
          (want ? hud_beyond : black_beyond)++;
        } else {  // other lines leave the columns beyond the side space as they were
          ASSERT_EQ(side.px(x, y), 0xDEADBEEFu) << "line " << line << " column " << x;
        }
      }
    }
    EXPECT_GT(hud_beyond, 0) << "the HUD shows beyond the side space";
    EXPECT_GT(black_beyond, 0) << "the rest is black there";
  }
}

// An exclusive overlay capture of BG1 keeps the layer out of its columns on the
// screen and draws them on the overlay surface instead.
TEST(PpuRender, ExclusiveOverlayCaptureOfALayer) {
  Harness h;
  scene_mode1(h);
  h.reg(0x2C, 0x01);  // BG1 only
  std::vector<u32> surface(256 * 224, 0x12345678);
  ASSERT_TRUE(PpuBindOverlaySurface(h.ppu, 0, surface.data(), 256 * 4));
  ASSERT_TRUE(PpuSetOverlayCapture(h.ppu, 0, 0, 0, 128, 224, 1));
  Harness ref;
  scene_mode1(ref);
  ref.reg(0x2C, 0x01);
  h.line(0);
  ref.line(0);
  h.line(20);
  ref.line(20);
  int on_overlay = 0;
  for (int x = 0; x < 256; x++) {
    u16 code = ref.ppu->main_line[x + kPpuLineOrigin];
    bool bg1 = ((code >> 8) & 0xF) == 0;
    if (x < 128) {
      EXPECT_EQ(h.ppu->main_line[x + kPpuLineOrigin], kPpuBackdropCode) << x;
      u32 o = surface[size_t(19) * 256 + x];
      if (bg1) {
        EXPECT_EQ(o, 0xFF000000u | ref.px(x, 19)) << x;
        on_overlay++;
      } else {
        EXPECT_EQ(o, 0u) << x;
      }
    } else {
      EXPECT_EQ(h.ppu->main_line[x + kPpuLineOrigin], code) << x;
    }
  }
  EXPECT_GT(on_overlay, 0);
}

// A layer's overlay capture takes the rows [y, y + h) of the columns [x, x + w):
// line l shows row l - 1. An exclusive capture leaves exactly those pixels off
// the screen; a shared one leaves the screen as it is. BG1 is opaque in every
// column, so an edge one off shows. (Each line clears its row of the surface.)
TEST(PpuRender, OverlayCaptureOfALayerTakesItsRowsAndColumnsOnly) {
  constexpr int kX0 = 40, kX1 = 100, kRow0 = 10, kRow1 = 20;
  for (int mode : {1, 7})
  for (u8 flags : {u8(1), u8(0)}) {
    Harness h, ref;
    for (Harness* x : {&h, &ref}) {
      scene_mode1(*x);
      x->reg(0x2C, 0x01);  // BG1 only
      if (mode == 7) {
        x->reg(0x05, 0x07);
        for (auto& w : x->ppu->vram) w = 0x0101;  // tile 1 everywhere, every texel colour 1
      } else {
        for (int w = 0; w < 0x2000; w++) x->ppu->vram[w] = 0x00FF;  // every 4bpp pixel colour 5
      }
    }
    std::vector<u32> surface(256 * 224, 0x12345678);
    ASSERT_TRUE(PpuBindOverlaySurface(h.ppu, 0, surface.data(), 256 * 4));
    ASSERT_TRUE(PpuSetOverlayCapture(h.ppu, 0, kX0, kRow0, kX1 - kX0, kRow1 - kRow0, flags));
    for (int l = 0; l <= kRow1 + 2; l++) {
      h.line(l);
      ref.line(l);
      if (l == 0) continue;
      const int row = l - 1;
      const bool row_in = row >= kRow0 && row < kRow1;
      for (int x = 0; x < 256; x++) {
        const bool taken = row_in && x >= kX0 && x < kX1;
        const u16 code = h.ppu->main_line[x + kPpuLineOrigin];
        ASSERT_EQ((ref.ppu->main_line[x + kPpuLineOrigin] >> 8) & 0xF, 0) << "BG1 is opaque at " << x;
        const std::string at = "mode " + std::to_string(mode) + " flags " + std::to_string(flags) + " row " + std::to_string(row) + " column " +
                               std::to_string(x);
        if (taken && flags) ASSERT_EQ(code, kPpuBackdropCode) << at;
        else ASSERT_EQ(code, ref.ppu->main_line[x + kPpuLineOrigin]) << at;
        const u32 o = surface[size_t(row) * 256 + x];
        if (taken) ASSERT_EQ(o, 0xFF000000u | ref.px(x, row)) << at;
        else ASSERT_EQ(o, 0u) << at;
      }
    }
  }
}

// A Mode 7 plane whose texels encode their own position: plane pixel (X, Y) has
// colour index (X mod 16) + 16 x (Y mod 16), every index its own colour, and
// index 0 (transparent) shows a blue backdrop. The matrix a = 4, b = 1, c = -1,
// d = 3 keeps every product a multiple of 64, so the console's truncation of the
// start position does not show.
constexpr int kCoordHofs = 16, kCoordVofs = 8, kCoordCx = 128, kCoordCy = 112;
constexpr int kCoordA = 0x400, kCoordB = 0x100, kCoordC = -0x100, kCoordD = 0x300;

void scene_mode7_coordinates(Harness& h) {
  for (int i = 0; i < 256; i++) h.ppu->cgram[i] = rgb15(i & 31, i >> 5, 0);
  h.ppu->cgram[0] = rgb15(0, 0, 31);
  for (int ty = 0; ty < 128; ty++)
    for (int tx = 0; tx < 128; tx++) {
      u16& w = h.ppu->vram[ty * 128 + tx];
      w = u16((w & 0xFF00) | (tx & 1) | ((ty & 1) << 1));
    }
  for (int t = 0; t < 4; t++)
    for (int py = 0; py < 8; py++)
      for (int px = 0; px < 8; px++) {
        u16& w = h.ppu->vram[t * 64 + py * 8 + px];
        w = u16((w & 0x00FF) | ((((t & 1) * 8 + px) | (((t >> 1) * 8 + py) << 4)) << 8));
      }
  ppu_test::hide_sprites(h.ppu);
  h.reg(0x05, 0x07);
  h.reg(0x2C, 0x01);
  h.reg(0x00, 0x0F);
  h.reg16(0x1B, u16(kCoordA));
  h.reg16(0x1C, u16(kCoordB));
  h.reg16(0x1D, u16(kCoordC));
  h.reg16(0x1E, u16(kCoordD));
  h.reg16(0x1F, kCoordCx);
  h.reg16(0x20, kCoordCy);
  h.reg16(0x0D, kCoordHofs);
  h.reg16(0x0E, kCoordVofs);
}

i64 floor_div(i64 n, i64 d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }

// The colour of the plane at screen column x + k / s of line y, r / s of the way
// down to the next line, straight from the matrix and the texel encoding.
u32 coordinate_colour(const Ppu* ppu, int x, int y, int k, int r, int s) {
  const i64 hc = kCoordHofs - kCoordCx, vc = kCoordVofs - kCoordCy;
  const i64 px = i64(x) * s + k, py = i64(y) * s + r;  // screen position in 1/s pixels
  const i64 X = floor_div(kCoordA * (hc * s + px) + kCoordB * (vc * s + py) + 256 * kCoordCx * s, 256 * s);
  const i64 Y = floor_div(kCoordC * (hc * s + px) + kCoordD * (vc * s + py) + 256 * kCoordCy * s, 256 * s);
  const u16 c = ppu->cgram[(X & 15) | ((Y & 15) << 4)];
  auto e = [](int v) { return u32((v << 3) | (v >> 2)); };
  return e(c & 31) << 16 | e((c >> 5) & 31) << 8 | e((c >> 10) & 31);
}

struct Mode7Surface {
  u32 width, scale;
  std::vector<u32> pixels;
  Mode7Surface(Harness& h, u32 w, u32 s) : width(w), scale(s), pixels(size_t(w) * s * 224 * s, 0xABCDEF) {
    EXPECT_TRUE(PpuBindMode7HdSurface(h.ppu, pixels.data(), pixels.size() * 4, w * s * 4, w, 224, s));
  }
  // Pixel k of row r of the block of frame column x (0 = left margin's edge) on line y.
  u32 at(int y, int x, u32 r, u32 k) const {
    return pixels[(size_t(y - 1) * scale + r) * width * scale + size_t(x) * scale + k];
  }
};

// Lines the surface can be redrawn for get the plane sampled at every sub-pixel
// position; other lines get the drawn row scaled up; a surface of another width
// than the frame's gets cleared rows.
TEST(PpuRender, Mode7SurfaceSamplesThePlane) {
  const int m = 16, width = 256 + 2 * m;
  for (u32 s : {2u, 4u}) {
    Harness h(m);
    scene_mode7_coordinates(h);
    Mode7Surface hd(h, width, s);
    h.line(0);
    for (int y : {1, 60, 151, 224}) {
      h.line(y);
      for (int x = -m; x < 256 + m; x++)
        for (u32 r = 0; r < s; r++)
          for (u32 k = 0; k < s; k++) {
            const u32 v = hd.at(y, x + m, r, k);
            ASSERT_EQ(v, coordinate_colour(h.ppu, x, y, int(k), int(r), int(s)))
                << "scale " << s << " line " << y << " column " << x << " sub-pixel " << k << "," << r;
            // Each block starts at the native pixel; a step along the line moves at
            // least one texel, which a scaled-up copy cannot show.
            if (r == 0 && k == 0) {
              ASSERT_EQ(v, h.px(x, y - 1) & 0xFFFFFF) << x;
            }
            if (k == 1) {
              ASSERT_NE(v, h.px(x, y - 1) & 0xFFFFFF) << x;
            }
          }
    }
  }

  // Lines that cannot be redrawn keep the drawn row, each pixel a scale x scale block.
  static u32 overlay[size_t(width) * 224];
  const struct {
    const char* name;
    u32 scale;
    std::function<void(Harness&)> set;
  } declined[] = {
      {"not mode 7", 2, [](Harness& h) { h.reg(0x05, 0x01); }},
      {"forced blank", 2, [](Harness& h) { h.reg(0x00, 0x8F); }},
      {"BG1 mosaic", 2, [](Harness& h) { h.reg(0x06, 0x31); }},
      {"line enhancer", 4,
       [](Harness& h) { PpuSetWidescreenLineEnhancer(h.ppu, [](Ppu*, int, bool, void*) {}, nullptr); }},
      {"overlay capture over the line", 2,
       [](Harness& h) {
         ASSERT_TRUE(PpuBindOverlaySurface(h.ppu, 0, overlay, width * 4));
         ASSERT_TRUE(PpuSetOverlayCapture(h.ppu, 0, 0, 50, 64, 20, 0));
       }},
      {"1x surface", 1, [](Harness&) {}},
  };
  for (const auto& c : declined) {
    Harness h(m);
    scene_mode7_coordinates(h);
    c.set(h);
    Mode7Surface hd(h, width, c.scale);
    h.line(0);
    h.line(60);
    for (int x = -m; x < 256 + m; x++)
      for (u32 r = 0; r < c.scale; r++)
        for (u32 k = 0; k < c.scale; k++) ASSERT_EQ(hd.at(60, x + m, r, k), h.px(x, 59)) << c.name << " column " << x;
  }

  // A surface narrower or wider than the frame gets no picture: its rows are cleared.
  for (u32 w : {256u, 300u}) {
    Harness h(m);
    scene_mode7_coordinates(h);
    Mode7Surface hd(h, w, 2);
    h.line(0);
    h.line(61);
    for (u32 r = 0; r < 2; r++)
      for (u32 x = 0; x < w; x++)
        for (u32 k = 0; k < 2; k++) ASSERT_EQ(hd.at(61, int(x), r, k), 0u) << w << " column " << x;
    EXPECT_EQ(hd.at(60, 0, 0, 0), 0xABCDEFu);
  }
}

void count_calls(Ppu*, int, bool, void* ctx) { ++*static_cast<int*>(ctx); }

TEST(PpuRender, StateOnlyAndDetachedLines) {
  Harness h(16);
  scene_sprites(h);
  h.line(0);
  ppu_runLineState(h.ppu, 122);  // evaluates sprites, draws nothing
  EXPECT_EQ(h.ppu->range_over, 1);
  EXPECT_EQ(h.frame[size_t(121) * h.width], 0xDEADBEEFu);

  // A detached unit draws without the line enhancer and keeps its limit flags.
  int calls = 0;
  PpuSetWidescreenLineEnhancer(h.ppu, count_calls, &calls);
  h.ppu->range_over = 0;
  PpuDrawDetachedLine(h.ppu, 122);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(h.ppu->range_over, 0);
  EXPECT_NE(h.frame[size_t(121) * h.width + 16 + 10], 0xDEADBEEFu);
  EXPECT_EQ(h.ppu->line_enhancer, count_calls);
  // The console's own unit is refused.
  Snes console{};
  Snes* saved = g_snes;
  g_snes = &console;
  console.ppu = h.ppu;
  h.frame.assign(h.frame.size(), 0xDEADBEEF);
  PpuDrawDetachedLine(h.ppu, 122);
  EXPECT_EQ(h.frame[size_t(121) * h.width + 16 + 10], 0xDEADBEEFu);
  g_snes = saved;
}

// Window spans against the per-column definition, for every enable/invert
// combination and combining logic, with and without margins.
TEST(PpuWindows, SpansMatchPerColumnDefinition) {
  const u8 edges[][4] = {{40, 120, 100, 200}, {0, 255, 30, 60}, {90, 20, 10, 250}, {0, 0, 255, 255}};
  for (int margin : {0, 48}) {
    for (const auto& e : edges) {
      for (int sel = 0; sel < 16; sel++) {
        for (int logic = 0; logic < 4; logic++) {
          Harness h(margin);
          h.ppu->w12sel = u8(sel);  // BG1
          h.ppu->wbglog = u8(logic);
          for (int i = 0; i < 4; i++) h.ppu->wh[i] = e[i];
          PpuWindows w;
          PpuWindows_CalcWithExtra(&w, h.ppu, 0, 10, margin, margin);
          ASSERT_EQ(w.edges[0], -margin);
          ASSERT_EQ(w.edges[w.nr], 256 + margin);
          for (int k = 0; k < w.nr; k++) {
            for (int x = w.edges[k]; x < w.edges[k + 1]; x++) {
              // Edges 0 and 255 reach into the margins.
              int l1 = e[0] == 0 && margin ? -margin : e[0], r1 = e[1] == 255 && margin ? 255 + margin : e[1];
              int l2 = e[2] == 0 && margin ? -margin : e[2], r2 = e[3] == 255 && margin ? 255 + margin : e[3];
              bool in1 = x >= l1 && x <= r1, in2 = x >= l2 && x <= r2;
              if (sel & 1) in1 = !in1;
              if (sel & 4) in2 = !in2;
              bool on1 = sel & 2, on2 = sel & 8;
              bool want;
              if (on1 && on2) {
                want = logic == 0 ? (in1 || in2) : logic == 1 ? (in1 && in2) : logic == 2 ? (in1 != in2) : (in1 == in2);
              } else {
                want = on1 ? in1 : on2 ? in2 : false;
              }
              ASSERT_EQ(((w.mask >> k) & 1) != 0, want)
                  << "sel " << sel << " logic " << logic << " margin " << margin << " x " << x;
            }
          }
        }
      }
    }
  }
}

TEST(PpuRender, LayerCaptureRecordsColourAndPalette) {
  for (int mode : {1, 2}) {
    Harness h;
    scene_mode1(h);
    h.reg(0x05, u8(mode));
    h.reg(0x2C, 0x01);  // BG1 alone, so the screen line shows every opaque BG1 pixel
    PpuSetMode2LayerCapture(h.ppu, 0);
    h.line(0);
    h.line(33);
    const u8* cap = PpuGetMode2LayerCapture(h.ppu);
    const u8* pal = PpuGetMode2Bg1Palette(h.ppu);
    ASSERT_NE(cap, nullptr);
    int opaque = 0;
    for (int x = 0; x < 256; x++) {
      u16 code = h.ppu->main_line[x + kPpuLineOrigin];
      bool bg1 = ((code >> 8) & 0xF) == 0;
      EXPECT_EQ(cap[32 * 256 + x], bg1 ? u8(code) : 0) << "mode " << mode << " x " << x;
      if (bg1) {
        EXPECT_EQ(pal[32 * 256 + x], u8(code) & 0xF0) << "mode " << mode << " x " << x;
        opaque++;
      }
    }
    EXPECT_GT(opaque, 0);
    PpuSetMode2LayerCapture(h.ppu, 7);
    EXPECT_EQ(PpuGetMode2LayerCapture(h.ppu), nullptr);
  }
}

TEST(PpuSprites, OamOverlayCaptureTakesTheSpritesInItsRectangle) {
  Harness h;
  scene_sprites(h);
  std::vector<u32> surface(256 * 224, 0x12345678);
  ASSERT_TRUE(PpuBindOverlaySurface(h.ppu, 4, surface.data(), 256 * 4));
  ASSERT_TRUE(PpuSetOverlayCapture(h.ppu, 4, 0, 100, 100, 40, 1));  // columns 0-99, exclusive
  ASSERT_TRUE(PpuSetOverlayOamRange(h.ppu, 8, 40));                 // the row of 8x8 sprites
  h.line(0);
  h.line(122);
  int on_surface = 0;
  for (int x = 0; x < 256; x++) {
    bool in_rect = x < 100;
    u16 code = h.ppu->obj_line[x + kPpuLineOrigin];
    u16 cap = h.ppu->overlay_line[4][x + kPpuLineOrigin];
    if (in_rect) {
      EXPECT_EQ(code, kPpuBackdropCode) << x;  // exclusive: only on the overlay
      if (cap) {
        on_surface++;
        EXPECT_EQ(surface[size_t(121) * 256 + x] >> 24, 0xFFu) << x;
      }
    } else {
      EXPECT_EQ(cap, 0) << x;
    }
  }
  EXPECT_GT(on_surface, 0);
}

int drawn_sprite_columns(Harness& h, int line) {
  int n = 0;
  for (int j = 0; j < kPpuLineColumns; j++) n += h.ppu->obj_line[j] != kPpuBackdropCode;
  (void)line;
  return n;
}

TEST(PpuSprites, LimitsAndTheirFlags) {
  {
    Harness h;
    scene_sprites(h);
    h.line(0);
    h.line(122);  // 40 sprites
    EXPECT_EQ(h.ppu->range_over, 1);
    EXPECT_EQ(h.ppu->time_over, 0);
    h.line(0);
    h.line(172);  // 36 tiles
    EXPECT_EQ(h.ppu->range_over, 0);
    EXPECT_EQ(h.ppu->time_over, 1);
  }
  {
    Harness h(0, kPpuRenderOptimised | kPpuRenderNoSpriteLimits);
    scene_sprites(h);
    h.line(0);
    h.line(122);
    int all = drawn_sprite_columns(h, 122);
    h.line(172);
    EXPECT_EQ(h.ppu->range_over, 0);
    EXPECT_EQ(h.ppu->time_over, 0);
    Harness limited;
    scene_sprites(limited);
    limited.line(0);
    limited.line(122);
    EXPECT_GT(all, drawn_sprite_columns(limited, 122));
  }
}

// A change for the kept-line tests, made between frames or before a line of a frame.
struct KeptChange {
  const char* what;
  void (*apply)(Harness&);
  bool mid_frame;  // also made while a frame is drawn (a VRAM word placed directly is not)
};
using KeptCheck = std::function<void(const KeptChange&, int at, Harness& kept, Harness& fresh)>;

// For each change, between frames and before line `at_line`: the scene drawn twice (the
// second frame from the copies) and once more with the change must give the frame that a
// fresh unit drawing with `fresh_flags` gives with the change. `settle` runs after each
// unit's last frame, `check` then looks at both units.
void expect_kept_lines_follow(const KeptChange* changes, size_t count, void (*scene)(Harness&), int at_line,
                              u32 fresh_flags, void (*settle)() = nullptr, const KeptCheck& check = nullptr) {
  for (size_t i = 0; i < count; i++) {
    const KeptChange& c = changes[i];
    for (int at : {-1, at_line}) {
      if (at >= 0 && !c.mid_frame) continue;
      const auto hook = [&](Harness& h, int l) {
        if (l == at) c.apply(h);
      };
      Harness kept;
      scene(kept);
      render(kept);
      render(kept);  // every line of this frame comes from the copy
      if (at < 0) c.apply(kept);
      render(kept, hook);
      if (settle) settle();
      Harness fresh(0, fresh_flags);
      scene(fresh);
      if (at < 0) c.apply(fresh);
      render(fresh, hook);
      if (settle) settle();
      EXPECT_EQ(kept.frame, fresh.frame) << c.what << " at " << at;
      if (check) check(c, at, kept, fresh);
    }
  }
}

// A sprite line drawn again from the previous frame's copy must follow every change
// of what it depends on: tiles written through the port or placed directly, OAM and
// its high table through the port or directly, the size selection and the priority rotation, and
// the limit flags of a line that is taken from the copy.
TEST(PpuSprites, KeptLinesFollowEveryChange) {
  const KeptChange changes[] = {
      {"nothing", [](Harness&) {}, true},
      {"a tile through the port",
       [](Harness& h) {
         h.reg(0x15, 0x80);
         h.reg(0x16, 0x53);  // word $6053: sprite tile 5 (the row at line 171), row 3
         h.reg(0x17, 0x60);
         h.reg(0x18, 0x5A);
         h.reg(0x19, 0xC3);
       },
       true},
      {"a tile placed directly", [](Harness& h) { h.ppu->vram[0x6000 + 3 * 16 + 1] ^= 0x0FF0; }, false},
      {"OAM through the port",
       [](Harness& h) {
         h.reg(0x02, 0x02);  // sprite 1's first word
         h.reg(0x03, 0x00);
         h.reg(0x04, 90);
         h.reg(0x04, 26);
       },
       true},
      {"OAM placed directly", [](Harness& h) { ppu_test::set_sprite(h.ppu, 5, 200, 30, 6, 0x34, true); }, true},
      {"the OAM high table through the port",
       [](Harness& h) {
         h.reg(0x02, 0x00);  // sprites 0-3: small, sprite 0 past column 255
         h.reg(0x03, 0x01);
         h.reg(0x04, 0x01);
       },
       true},
      {"the size selection", [](Harness& h) { h.reg(0x01, 0x23); }, true},
      {"the priority rotation",
       [](Harness& h) {
         h.reg(0x02, 0x08);
         h.reg(0x03, 0x80);
       },
       true},
  };
  // The limit flags of a line, worked out and then taken from the copy.
  const KeptCheck flags_follow = [](const KeptChange& c, int, Harness& kept, Harness& fresh) {
    for (int line : {122, 172}) {
      u8 flags[3][2];
      for (int k = 0; k < 3; k++) {
        Harness& h = k < 2 ? kept : fresh;
        h.line(0);
        h.line(line);
        flags[k][0] = h.ppu->range_over;
        flags[k][1] = h.ppu->time_over;
      }
      for (int k = 0; k < 2; k++) {
        EXPECT_EQ(flags[k][0], flags[2][0]) << c.what << " line " << line << " pass " << k;
        EXPECT_EQ(flags[k][1], flags[2][1]) << c.what << " line " << line << " pass " << k;
      }
    }
  };
  expect_kept_lines_follow(changes, std::size(changes), scene_sprites, 24, kPpuRenderOptimised, nullptr,
                           flags_follow);
}

// A run of lines with the same sprite line shares one serial, and a kept line is not
// copied into a buffer that holds it already. Whatever else puts something in the
// buffer in the middle of such a run must make the next line take the copy again:
// forced blank, a line that is not kept (extra objects), and the unit's record put
// back as a guest scope's rollback does, after lines drawn past the point it was taken.
// Side margins keep the screen lines out of it, so each line is drawn from obj_line.
TEST(PpuSprites, ARunOfEqualLinesFollowsWhatElseFillsTheBuffer) {
  static const u16 kOpaque[4] = {0x801F, 0x801F, 0x801F, 0x801F};
  static const PpuExtraObject kExtra[1] = {{100, 63, 4, 1, 4, 3, 0, 0, 1, kOpaque}};
  struct Case {
    const char* what;
    LineHook hook;
  } cases[] = {
      {"forced blank on one line",
       [](Harness& h, int l) {
         if (l == 64) h.reg(0x00, 0x8F);
         if (l == 65) h.reg(0x00, 0x0F);
       }},
      {"extra objects on one line",
       [](Harness& h, int l) {
         if (l == 64) PpuSetExtraObjects(h.ppu, kExtra, 1);
         if (l == 65) PpuSetExtraObjects(h.ppu, nullptr, 0);
       }},
      {"the record put back after lines drawn past it",
       [](Harness& h, int l) {
         if (l != 61) return;  // the buffer holds line 60, without sprites
         std::vector<u8> record(sizeof(Ppu));
         memcpy(record.data(), h.ppu, sizeof(Ppu));
         for (int k = 61; k <= 66; k++) h.line(k);
         memcpy(h.ppu, record.data(), sizeof(Ppu));
       }},
  };
  const auto scene = [](Harness& h) {
    scene_sprites(h);
    for (int w = 0; w < 16; w++) h.ppu->vram[0x6000 + 60 * 16 + w] = 0xFFFF;  // a solid tile: equal rows
    ppu_test::set_sprite(h.ppu, 100, 60, 60, 60, 0x30, false);
    ppu_test::set_sprite(h.ppu, 101, 140, 60, 60, 0x32, false);
  };
  for (const Case& c : cases) {
    Harness kept(8);
    scene(kept);
    render(kept);
    render(kept);
    render(kept, c.hook);
    Harness fresh(8, 0);
    scene(fresh);
    render(fresh, c.hook);
    for (int y = 56; y < 72; y++)
      for (int x = 0; x < 256; x++) ASSERT_EQ(kept.px(x, y), fresh.px(x, y)) << c.what << ", line " << y + 1;
    EXPECT_EQ(kept.frame, fresh.frame) << c.what;
  }
}

// A 4-bit layer line merged from the previous frame's copy must follow every change
// of what it depends on: the tilemap and the characters written through the port or
// placed directly, the scroll, the map address and size, the character address, the
// mode and its depth keys, the screens the layer is on, its window, and a reset.
TEST(PpuBackground, KeptLayerLinesFollowEveryChange) {
  const KeptChange changes[] = {
      {"nothing", [](Harness&) {}, true},
      {"a BG1 map entry through the port",
       [](Harness& h) {
         h.reg(0x15, 0x80);
         h.reg16(0x16, 0x2000 + 4 * 32 + 6);  // the row drawn at lines 29-36
         h.reg(0x18, 0x05);
         h.reg(0x19, 0x40);
       },
       true},
      {"a BG2 character row through the port",
       [](Harness& h) {
         h.reg(0x15, 0x80);
         h.reg16(0x16, 0x0000 + 7 * 16 + 2);
         h.reg(0x18, 0xA5);
         h.reg(0x19, 0x3C);
       },
       true},
      {"a BG1 map entry placed directly", [](Harness& h) { h.ppu->vram[0x2000 + 5 * 32 + 9] ^= 0x2403; }, false},
      {"a character placed directly", [](Harness& h) { h.ppu->vram[0x0000 + 4 * 16 + 9] ^= 0x0FF0; }, false},
      {"BG1 horizontal scroll", [](Harness& h) { scroll(h, 0, 6, 3); }, true},
      {"BG2 vertical scroll", [](Harness& h) { scroll(h, 1, 300, 18); }, true},
      {"BG1 map address", [](Harness& h) { h.reg(0x07, 0x30); }, true},
      {"BG1 map size", [](Harness& h) { h.reg(0x07, 0x21); }, true},
      {"BG2 character address", [](Harness& h) { h.reg(0x0B, 0x10); }, true},
      {"the mode", [](Harness& h) { h.reg(0x05, 0x03); }, true},
      {"the palette", [](Harness& h) { h.reg16(0x21, 0x0011), h.reg(0x22, 0x1F), h.reg(0x22, 0x7C); }, true},
      {"the main screen layers", [](Harness& h) { h.reg(0x2C, 0x15); }, true},
      {"the mode under BG2 and sprites alone",
       [](Harness& h) {
         h.reg(0x2C, 0x12);
         h.reg(0x05, 0x03);
       },
       true},
      {"BG1 on the sub screen",
       [](Harness& h) {
         h.reg(0x2D, 0x01);
         h.reg(0x31, 0x40);  // half of main plus sub on the backdrop
         h.reg(0x30, 0x02);
       },
       true},
      {"the BG2 window moved",
       [](Harness& h) {
         h.reg(0x26, 100);
         h.reg(0x27, 200);
       },
       true},
      {"the BG2 window off", [](Harness& h) { h.reg(0x2E, 0x00); }, true},
  };
  const auto scene = [](Harness& h) {
    scene_mode1(h);
    h.reg(0x23, 0x20);  // BG2 hidden inside window 1, columns 40-150
    h.reg(0x26, 40);
    h.reg(0x27, 150);
    h.reg(0x2E, 0x02);
  };
  expect_kept_lines_follow(changes, std::size(changes), scene, 30, 0);  // the reference renderer keeps no lines
  // A reset keeps the unit's memory where it was and zeroes its write counter, so lines
  // kept before it must not serve the picture placed after it, even past the last line
  // drawn before the reset.
  Harness kept;
  scene_mode1(kept);
  render(kept);
  render(kept, [](Harness& h, int l) {
    if (l == 100) ppu_reset(h.ppu);
  });
  const auto other_picture = [](Harness& h) {
    scene_mode1(h);
    for (int n = 0; n < 0x2000; n++) h.ppu->vram[n] = u16(h.ppu->vram[n] * 0x9E37u + 0x55AA);
  };
  other_picture(kept);
  Harness fresh(0, 0);
  other_picture(fresh);
  for (int l = 150; l <= 224; l++) kept.line(l);
  for (int l = 150; l <= 224; l++) fresh.line(l);
  for (int y = 149; y < 224; y++)
    for (int x = 0; x < 256; x++) ASSERT_EQ(kept.px(x, y), fresh.px(x, y)) << "after a reset, line " << y + 1;
}

// A screen line copied from an earlier frame's row must follow every change of what
// the line is drawn from: VRAM through the port or placed directly, CGRAM through the
// port or placed directly, the registers (scroll, brightness, colour math, mosaic,
// windows), the sprites, the sprite limits and the layer switch of the debugger.
TEST(PpuScreen, KeptScreenLinesFollowEveryChange) {
  const KeptChange changes[] = {
      {"nothing", [](Harness&) {}, true},
      {"a BG1 map entry through the port",
       [](Harness& h) {
         h.reg(0x15, 0x80);
         h.reg16(0x16, 0x2000 + 6 * 32 + 6);  // the row drawn at lines 45-52
         h.reg(0x18, 0x07);
         h.reg(0x19, 0x44);
       },
       true},
      {"a character placed directly", [](Harness& h) { h.ppu->vram[0x0000 + 4 * 16 + 9] ^= 0x0FF0; }, false},
      {"a colour through the port", [](Harness& h) { h.reg(0x21, 0x13), h.reg(0x22, 0x1F), h.reg(0x22, 0x7C); }, true},
      {"a colour placed directly", [](Harness& h) { h.ppu->cgram[0x25] ^= 0x7FFF; }, true},
      {"BG1 horizontal scroll", [](Harness& h) { scroll(h, 0, 9, 3); }, true},
      {"the brightness", [](Harness& h) { h.reg(0x00, 0x08); }, true},
      {"colour math",
       [](Harness& h) {
         h.reg(0x32, 0x3C);  // a red fixed colour, added at half to BG1
         h.reg(0x31, 0x41);
       },
       true},
      {"the mosaic", [](Harness& h) { h.reg(0x06, 0x31); }, true},
      {"the BG1 window",
       [](Harness& h) {
         h.reg(0x23, 0x02);
         h.reg(0x26, 60);
         h.reg(0x27, 140);
         h.reg(0x2E, 0x01);
       },
       true},
      {"a sprite moved", [](Harness& h) { ppu_test::set_sprite(h.ppu, 3, 120, 70, 6, 0x32, true); }, true},
      {"the sprite limits off",
       [](Harness& h) {
         PpuBeginDrawing(h.ppu, h.frame.data(), u32(h.width * 4), kPpuRenderOptimised | kPpuRenderNoSpriteLimits);
       },
       true},
      {"a layer switched off for the debugger", [](Harness&) { g_snes_ppu_dbg_layer_mask = 0xFE; }, true},
  };
  const auto scene = [](Harness& h) {
    scene_mode1(h);
    for (int i = 0; i < 40; i++)  // a row of 40 sprites: the line's limit flag
      ppu_test::set_sprite(h.ppu, 60 + i, 4 + i * 6, 150, 3, u8((i % 8) << 1 | 0x20), false);
  };
  const auto settle = [] { g_snes_ppu_dbg_layer_mask = 255; };
  const KeptCheck flag_follows = [](const KeptChange& c, int at, Harness& kept, Harness& fresh) {
    for (Harness* h : {&kept, &fresh}) {  // the limit flag of a line taken from the copy
      h->line(0);
      h->line(152);
    }
    EXPECT_EQ(kept.ppu->range_over, fresh.ppu->range_over) << c.what << " at " << at;
  };
  // A fresh unit starts with nothing kept.
  expect_kept_lines_follow(changes, std::size(changes), scene, 30, kPpuRenderOptimised, settle, flag_follows);
}

// A line drawn for an overlay surface is never taken from the copy: the surface gets
// its rows although the screen lines were kept before the surface was bound.
TEST(PpuScreen, AnOverlayBoundLaterGetsItsRows) {
  std::vector<u32> surfaces[2];
  Harness kept, fresh;
  Harness* units[2] = {&kept, &fresh};
  for (int k = 0; k < 2; k++) {
    scene_sprites(*units[k]);
    if (k == 0) {
      render(kept);
      render(kept);
    }
    surfaces[k].assign(256 * 224, 0x12345678);
    ASSERT_TRUE(PpuBindOverlaySurface(units[k]->ppu, 4, surfaces[k].data(), 256 * 4));
    ASSERT_TRUE(PpuSetOverlayCapture(units[k]->ppu, 4, 0, 100, 100, 40, 1));
    ASSERT_TRUE(PpuSetOverlayOamRange(units[k]->ppu, 8, 40));
    render(*units[k]);
  }
  EXPECT_EQ(kept.frame, fresh.frame);
  EXPECT_EQ(surfaces[0], surfaces[1]);
}

// A reset keeps the unit's memory where it was and zeroes its write counter, so no
// line kept before it (screen, layer or sprite line) may serve the picture placed
// after it, even on lines past the last one drawn before the reset.
TEST(PpuScreen, KeptLinesAreDroppedOnReset) {
  struct Case {
    const char* what;
    void (*scene)(Harness&);
    u16 first, words;  // VRAM rewritten after the reset: BG characters or sprite tiles
    int margin;        // side margins keep the screen lines out of it, leaving the layer lines
  } cases[] = {
      {"background characters", scene_mode1, 0x0000, 0x2000, 0},
      {"background characters with margins", scene_mode1, 0x0000, 0x2000, 16},
      {"sprite tiles", scene_sprites, 0x6000, 0x1000, 0},
  };
  for (const Case& c : cases) {
    const auto other_picture = [&](Harness& h) {
      c.scene(h);
      for (int n = c.first; n < c.first + c.words; n++) h.ppu->vram[n] = u16(h.ppu->vram[n] * 0x9E37u + 0x55AA);
    };
    Harness kept(c.margin);
    c.scene(kept);
    render(kept);
    for (int l = 0; l <= 100; l++) kept.line(l);
    ppu_reset(kept.ppu);
    PpuSetExtraSpace(kept.ppu, u16(c.margin));
    other_picture(kept);
    kept.line(0);
    Harness fresh(c.margin);
    other_picture(fresh);
    fresh.line(0);
    for (int l = 150; l <= 224; l++) kept.line(l);
    for (int l = 150; l <= 224; l++) fresh.line(l);
    for (int y = 149; y < 224; y++)
      for (int x = 0; x < 256; x++) ASSERT_EQ(kept.px(x, y), fresh.px(x, y)) << c.what << ", line " << y + 1;
  }
}

TEST(PpuSprites, RightMarginAndHints) {
  Harness h(64);
  base_graphics(h);
  ppu_test::set_sprite(h.ppu, 0, 300, 50, 1, 0x20, false);
  h.line(0);
  h.line(52);
  EXPECT_NE(h.ppu->obj_line[300 + 2 + kPpuLineOrigin], kPpuBackdropCode);
  u8 hints[16] = {};
  PpuWsSetOamRightHints(h.ppu, hints);  // bit clear: the position wraps to -212
  h.line(52);
  EXPECT_EQ(h.ppu->obj_line[300 + 2 + kPpuLineOrigin], kPpuBackdropCode);
  EXPECT_NE(h.ppu->obj_line[-212 + 2 + kPpuLineOrigin], kPpuBackdropCode);
}

TEST(PpuSprites, ExtraObjectsSortWithOamSlots) {
  Harness h;
  base_graphics(h);
  h.reg(0x2C, 0x10);
  // OAM sprites 3 and 9 at the same place; an extra object in slot 5 between them.
  ppu_test::set_sprite(h.ppu, 3, 20, 10, 0, 0x20, false);
  ppu_test::set_sprite(h.ppu, 9, 28, 10, 0, 0x20, false);
  std::vector<u16> pix(16 * 4, 0x8000 | rgb15(31, 0, 0));
  PpuExtraObject objs[2] = {};
  for (auto& o : objs) {
    o.x = 16;
    o.y = 10;
    o.width = 16;
    o.height = 4;
    o.pitch = 16;
    o.priority = 2;
    o.order_slot = 5;
    o.sequence = 1;
    o.pixels = pix.data();
  }
  std::vector<u16> pix2(16 * 4, 0x8000 | rgb15(0, 31, 0));
  objs[1].pixels = pix2.data();  // same slot and sequence: the first entry wins
  PpuSetExtraObjects(h.ppu, objs, 2);
  h.line(0);
  h.line(11);
  // Sprite 0 tile draws solid colour 1..15 rings: check ownership through the key line.
  EXPECT_EQ(h.ppu->obj_key_line[20 + 3 + kPpuLineOrigin] >> 32, 3u);  // sprite 3 covers the object
  EXPECT_EQ(h.ppu->obj_key_line[28 + 2 + kPpuLineOrigin] >> 32, 5u);  // the object covers sprite 9
  EXPECT_EQ(h.ppu->extra_color_line[28 + 2 + kPpuLineOrigin], 0x8000 | rgb15(31, 0, 0));
  EXPECT_EQ(h.px(31, 10), 0xFF0000u);
}

TEST(PpuSprites, LeftMarginNeedsAHintOrRecentMotion) {
  Harness h(32);
  base_graphics(h);
  ppu_test::set_sprite(h.ppu, 5, (-12) & 0x1FF, 40, 1, 0x20, false);  // columns -12 to -5
  u8 hints[16] = {};
  PpuWsSetOamLeftHints(h.ppu, hints);
  auto drawn = [&h]() {
    int n = 0;
    for (int x = -12; x < -4; x++) n += h.ppu->obj_line[x + kPpuLineOrigin] != kPpuBackdropCode;
    return n;
  };
  PpuUpdateWidescreenOamHistory(h.ppu, 0);
  h.line(44);  // row 3: inside the tile's rim
  EXPECT_EQ(drawn(), 0);
  hints[0] = 1 << 5;
  PpuWsSetOamLeftHints(h.ppu, hints);
  h.line(44);  // row 3: inside the tile's rim
  EXPECT_GT(drawn(), 0);
  // Without the hint, a sprite that just stepped by a few pixels stays.
  hints[0] = 0;
  PpuWsSetOamLeftHints(h.ppu, hints);
  PpuUpdateWidescreenOamHistory(h.ppu, 224);
  ppu_test::set_sprite(h.ppu, 5, (-14) & 0x1FF, 40, 1, 0x20, false);
  PpuUpdateWidescreenOamHistory(h.ppu, 0);
  h.line(44);  // row 3: inside the tile's rim
  EXPECT_GT(drawn(), 0);
}

TEST(PpuSprites, ObjInterlaceHalvesTheHeight) {
  Harness h;
  base_graphics(h);
  ppu_test::set_sprite(h.ppu, 0, 10, 100, 0, 0x20, true);  // 16 x 16
  h.reg(0x33, 0x02);
  h.line(0);
  h.line(101 + 8);  // row 8 of 16 is past the halved height
  EXPECT_EQ(h.ppu->line_has_sprites, 0);
  h.line(101 + 7);
  EXPECT_EQ(h.ppu->line_has_sprites, 1);
  // The row mixes in the field: tile row (2 x 7 | field) ^ 1.
  std::vector<u16> first(h.ppu->obj_line, h.ppu->obj_line + kPpuLineColumns);
  h.ppu->interlace_field ^= 1;
  h.line(101 + 7);
  std::vector<u16> second(h.ppu->obj_line, h.ppu->obj_line + kPpuLineColumns);
  EXPECT_NE(first, second);
}

// OBSEL sizes 6 and 7 are rectangular: 16x32 small, 32x64 (6) or 32x32 (7) large.
TEST(PpuSprites, SizeSelectionsSixAndSevenAreTallerThanWide) {
  struct Case {
    u8 selection;
    bool large;
    int width, height;
  } cases[] = {{6, false, 16, 32}, {6, true, 32, 64}, {7, false, 16, 32}, {7, true, 32, 32}, {5, true, 64, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selection * 2 + c.large);
    Harness h;
    base_graphics(h);
    ppu_test::fill_chars(h.ppu, 0x6000, 4, 64, 192);  // the whole 16 x 16 tile sheet
    h.reg(0x01, u8((c.selection << 5) | 0x03));
    ppu_test::set_sprite(h.ppu, 0, 40, 100, 0, 0x20, c.large);
    h.line(0);
    h.line(101 + c.height - 1);
    EXPECT_EQ(h.ppu->line_has_sprites, 1) << "last row";
    h.line(101 + c.height - 2);  // a row whose tiles have no transparent rim
    int right = -1;
    for (int x = 0; x < 256; x++)
      if (h.ppu->obj_line[kPpuLineOrigin + x] != kPpuBackdropCode) right = x;
    EXPECT_GE(right, 40 + c.width - 8);
    EXPECT_LT(right, 40 + c.width);
    h.line(101 + c.height);
    EXPECT_EQ(h.ppu->line_has_sprites, 0) << "past the height";
  }
}

// A pass of the OAM history that would change nothing (every sprite seen and at rest,
// its inputs as at the last pass) is skipped. After each change of what the pass
// decodes, made once the history has settled, every later pass must leave what the
// full pass leaves.
TEST(PpuSprites, ASettledHistoryFollowsEveryChange) {
  static u8 s_hints[16];
  struct Case {
    const char* what;
    void (*apply)(Harness&);
    bool hints = false;  // the right hints on, none set, from the start
  } cases[] = {
      {"nothing", [](Harness&) {}},
      {"a sprite stepped through the port",
       [](Harness& h) {
         h.reg(0x02, 0x0A);  // sprite 5's first word
         h.reg(0x03, 0x00);
         h.reg(0x04, 0x7C);
         h.reg(0x04, 40);
       }},
      {"a sprite stepped directly", [](Harness& h) { ppu_test::set_sprite(h.ppu, 9, 62, 80, 2, 0x20, false); }},
      {"a tile changed directly", [](Harness& h) { h.ppu->oam[2 * 3 + 1] ^= 0x0004; }},
      {"a sprite made large", [](Harness& h) { h.ppu->oam_high[127 >> 2] ^= u8(2 << ((127 & 3) * 2)); }},
      {"the X high bit through the port",
       [](Harness& h) {
         h.reg(0x02, 0x00);  // the high table's first byte: sprites 0-3
         h.reg(0x03, 0x01);
         h.reg(0x04, 0x01);
       }},
      {"the right margin", [](Harness& h) { PpuSetExtraSpace(h.ppu, 24); }},
      {"the right hints on", [](Harness& h) { PpuWsSetOamRightHints(h.ppu, s_hints); }},
      {"a right hint",
       [](Harness& h) {
         s_hints[0] = 1 << 2;
         PpuWsSetOamRightHints(h.ppu, s_hints);
       },
       true},
  };
  const auto scene = [](Harness& h, bool hints) {
    for (int i = 0; i < 128; i++) ppu_test::set_sprite(h.ppu, i, (i * 37) & 0x1FF, (i * 11) & 0xFF, i, u8(i), i & 1);
    ppu_test::set_sprite(h.ppu, 2, 0x108, 40, 1, 0, false);  // in the right margin: decoded by the right hints
    ppu_test::set_sprite(h.ppu, 4, 0x114, 40, 1, 0, false);  // just past the margin, until it grows
    PpuSetExtraSpace(h.ppu, 16);
    memset(s_hints, 0, sizeof s_hints);
    if (hints) PpuWsSetOamRightHints(h.ppu, s_hints);
  };
  const auto pass = [](Harness& h, bool full) {
    if (full) h.ppu->history_settled = 0;
    PpuUpdateWidescreenOamHistory(h.ppu, 0);
    PpuUpdateWidescreenOamHistory(h.ppu, 224);
  };
  for (const Case& c : cases) {
    Harness skipping(16), full(16);
    Harness* units[2] = {&skipping, &full};
    for (int k = 0; k < 2; k++) {
      scene(*units[k], c.hints);
      for (int n = 0; n < 8; n++) pass(*units[k], k == 1);  // motion counts down to rest
    }
    ASSERT_TRUE(skipping.ppu->history_settled) << c.what;
    for (int k = 0; k < 2; k++) {
      // Moved once, then left where it is: the counters rise and run down again.
      ppu_test::set_sprite(units[k]->ppu, 20, 90, 90, 0, 0, false);
      pass(*units[k], k == 1);
      ppu_test::set_sprite(units[k]->ppu, 20, 93, 90, 0, 0, false);
    }
    for (int n = 0; n < 8; n++) {
      for (int k = 0; k < 2; k++) {
        if (n == 6) c.apply(*units[k]);
        pass(*units[k], k == 1);
      }
      const Ppu* a = skipping.ppu;
      const Ppu* b = full.ppu;
      ASSERT_EQ(0, memcmp(a->history_x, b->history_x, sizeof a->history_x)) << c.what << ", pass " << n;
      ASSERT_EQ(0, memcmp(a->history_attr, b->history_attr, sizeof a->history_attr)) << c.what << ", pass " << n;
      ASSERT_EQ(0, memcmp(a->history_seen, b->history_seen, sizeof a->history_seen)) << c.what << ", pass " << n;
      ASSERT_EQ(0, memcmp(a->history_motion, b->history_motion, sizeof a->history_motion)) << c.what << ", pass " << n;
    }
  }
}

TEST(PpuSprites, HistoryMarksSmallSteps) {
  Harness h;
  ppu_test::hide_sprites(h.ppu);
  auto frame = [&h]() {  // the history updates once, on the first line of a frame
    PpuUpdateWidescreenOamHistory(h.ppu, 0);
    PpuUpdateWidescreenOamHistory(h.ppu, 224);
  };
  ppu_test::set_sprite(h.ppu, 7, 100, 50, 1, 0, false);
  frame();
  EXPECT_EQ(h.ppu->history_motion[7], 0);
  ppu_test::set_sprite(h.ppu, 7, 110, 50, 1, 0, false);
  frame();
  EXPECT_EQ(h.ppu->history_motion[7], 4);
  frame();
  EXPECT_EQ(h.ppu->history_motion[7], 3);
  ppu_test::set_sprite(h.ppu, 7, 200, 50, 1, 0, false);
  frame();
  EXPECT_EQ(h.ppu->history_motion[7], 0);
  ppu_test::set_sprite(h.ppu, 7, 201, 50, 2, 0, false);  // new attributes: not a step
  frame();
  EXPECT_EQ(h.ppu->history_motion[7], 0);
}

// Wide-screen sprite fixtures: sprite characters 0x60-0x7F solid in colour 1, so every
// column a sprite covers shows; sprites sit on row 40 and are read on line 41.
constexpr int kRow = 40;
constexpr int kSolid = 0x60;

void solid_sprite_tiles(Harness& h) {
  base_graphics(h);
  for (int t = kSolid; t < kSolid + 0x20; t++)
    for (int r = 0; r < 8; r++) {
      h.ppu->vram[0x6000 + t * 16 + r] = 0x00FF;
      h.ppu->vram[0x6000 + t * 16 + 8 + r] = 0;
    }
}

void solid_sprite(Harness& h, int i, int x, bool large = false, int y = kRow) {
  ppu_test::set_sprite(h.ppu, i, x & 0x1FF, y, kSolid, 0x20, large);
}

bool obj_at(const Harness& h, int col) { return h.ppu->obj_line[col + kPpuLineOrigin] != kPpuBackdropCode; }

int obj_columns(const Harness& h, int from, int to) {  // drawn columns in [from, to)
  int n = 0;
  for (int c = from; c < to; c++) n += obj_at(h, c);
  return n;
}

// `tiles` tiles side by side from column 0, in 16-wide sprites after an 8-wide one
// (sprite `first`, at column 0, fetched last) and within the 32-sprite limit: 34
// tiles are as many as the line may fetch.
void tile_row(Harness& h, int first, int tiles) {
  int i = first, x = 0;
  for (int left = tiles; left > 0; i++) {
    const bool large = i != first && left >= 2;
    solid_sprite(h, i, x, large);
    x += large ? 16 : 8;
    left -= large ? 2 : 1;
  }
}

void evaluate(Harness& h) {
  h.ppu->range_over = h.ppu->time_over = 0;
  ppu_evaluate_sprites(h.ppu, kRow + 1);
}

// A tile wholly outside the frame's margins is not fetched: it leaves the 34-tile
// budget to the tiles that show. Each probe is a 16-wide sprite (fetched first) whose
// second or first tile sits at the margin's edge, beside 33 tiles on the screen.
TEST(PpuSprites, TilesOutsideTheMarginsLeaveTheTileBudget) {
  struct Margins {
    int l, r;
    bool hud_edge;  // HUD always visible: a plain sprite still keeps to the side margins
  };
  for (Margins m : {Margins{64, 64, false}, Margins{16, 24, true}}) {
    const int l = m.l, r = m.r;
    struct Case {
      const char* what;
      int x;
      bool fetched_both;  // both tiles count: one tile too many
    };
    const Case cases[] = {
        {"left tile ends one column left of the margin", -8 - l, false},
        {"left tile reaches the margin's first column", -7 - l, true},
        {"right tile starts one column right of the margin", 256 + r - 8, false},
        {"right tile reaches the margin's last column", 256 + r - 9, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.what << ", margins " << l << "/" << r << " of 64");
      Harness h(64);
      PpuSetExtraSideSpace(h.ppu, l, r);
      PpuSetWidescreenHudAlwaysVisible(h.ppu, m.hud_edge);
      solid_sprite_tiles(h);
      tile_row(h, 0, 33);
      solid_sprite(h, 40, c.x, true);
      evaluate(h);
      EXPECT_EQ(h.ppu->time_over, c.fetched_both ? 1 : 0);
      EXPECT_EQ(h.ppu->range_over, 0);
      EXPECT_EQ(obj_columns(h, 0, 8), c.fetched_both ? 0 : 8);  // sprite 0's tile is fetched last
      // The probe's tile that shows is drawn whatever happens to the other.
      int shown = c.x < 0 ? -l : 256 + r - 1;
      EXPECT_TRUE(obj_at(h, shown));
    }
  }
}

// A sprite that ends at or left of the left margin's edge (the side margin, or the
// frame's edge for a HUD sprite when the HUD is always visible) is not on the line:
// it takes none of the 32 slots. One column further right it takes one, and the
// 33rd sprite, the row's last, is left out. The probe is sprite 0 (evaluated first),
// sprites 1-32 fill the line's 256 columns.
TEST(PpuSprites, ASpriteEndingAtTheLeftEdgeTakesNoSlot) {
  const int l = 16, r = 24, m = 64;
  struct Case {
    const char* what;
    int x;
    bool hud;
    bool takes_slot;
  };
  const Case cases[] = {
      {"ends on the side margin's edge", -l - 8, false, false},
      {"reaches the side margin's first column", -l - 7, false, true},
      {"HUD sprite ends on the side margin's edge", -l - 8, true, true},
      {"HUD sprite ends on the frame's edge", -m - 8, true, false},
      {"HUD sprite reaches the frame's first column", -m - 7, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(m);
    PpuSetExtraSideSpace(h.ppu, l, r);
    PpuSetWidescreenHudAlwaysVisible(h.ppu, true);
    PpuSetWsHudOamBand(h.ppu, 48, 64, 192);
    PpuSetWsHudOamShiftRange(h.ppu, c.hud ? 0 : 100, 1);
    solid_sprite_tiles(h);
    solid_sprite(h, 0, c.x);
    for (int i = 1; i <= 32; i++) solid_sprite(h, i, 8 * (i - 1));
    evaluate(h);
    EXPECT_EQ(h.ppu->range_over, c.takes_slot ? 1 : 0);
    EXPECT_EQ(h.ppu->time_over, 0);
    EXPECT_EQ(obj_columns(h, 0, 248), 248);
    EXPECT_EQ(obj_columns(h, 248, 256), c.takes_slot ? 0 : 8);
    EXPECT_EQ(obj_columns(h, -m, 0), c.takes_slot ? std::min(8, c.x + 8 + m) : 0);
  }
}

// Left hints: a sprite wholly in the left margin (x + width <= 0) stays only with its
// hint bit or while it moves; one that was dropped neither shows nor takes a tile.
// 34 tiles on the screen tell whether it was kept: a kept one makes one too many.
TEST(PpuSprites, LeftMarginSpritesKeptByHintOrMotionOnly) {
  struct Case {
    const char* what;
    int x;
    bool hint, moving, history;
    bool kept;
  };
  const Case cases[] = {
      {"ends at column 0, no hint, still", -8, false, false, true, false},
      {"ends at column 0, hint", -8, true, false, true, true},
      {"ends at column 0, moving", -8, false, true, true, true},
      {"ends at column 0, moving but no history", -8, false, true, false, false},
      {"ends at column -1, no hint", -9, false, false, true, false},
      {"covers column 0, no hint", -7, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(32);
    solid_sprite_tiles(h);
    tile_row(h, 0, 34);
    solid_sprite(h, 40, c.x);
    u8 hints[16] = {};
    if (c.hint) hints[40 >> 3] = u8(1 << (40 & 7));
    PpuWsSetOamLeftHints(h.ppu, hints);
    h.ppu->oam_history_on = c.history;
    h.ppu->history_motion[40] = c.moving ? 4 : 0;
    evaluate(h);
    EXPECT_EQ(h.ppu->time_over, c.kept ? 1 : 0);
    EXPECT_EQ(obj_columns(h, 1, 8), c.kept ? 0 : 7);  // sprite 0 but its first column
    // Only a sprite kept by its hint or motion draws in the margin.
    EXPECT_EQ(obj_columns(h, c.x, 0), c.kept && c.x + 8 <= 0 ? 8 : 0);
  }
}

// HUD sprites (in the shifted OAM range, above the band) in the HUD's left columns go
// out to the left margin's edge and those in its right columns to the right one: the
// side margins, or the wide frame's edges when the HUD is always visible.
TEST(PpuSprites, HudSpritesMoveOutToTheMargins) {
  for (bool edge : {false, true}) {
    const int left = 64, right = 192, l = 16, r = 24, m = 64;
    const int el = edge ? m : l, er = edge ? m : r;
    struct Case {
      int x, to;
      bool hud;
    };
    const Case cases[] = {
        {0, -el, true},           {left - 1, left - 1 - el, true}, {left, left, true},
        {right - 1, right - 1, true}, {right, right + er, true},   {248, 248 + er, true},
        {0, 0, false},            {right, right, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "x " << c.x << (c.hud ? " HUD" : " plain") << (edge ? ", always visible" : ""));
      Harness h(m);
      PpuSetExtraSideSpace(h.ppu, l, r);
      PpuSetWidescreenHudAlwaysVisible(h.ppu, edge);
      PpuSetWsHudOamBand(h.ppu, 48, u8(left), u8(right));
      PpuSetWsHudOamShiftRange(h.ppu, 0, 8);
      solid_sprite_tiles(h);
      solid_sprite(h, c.hud ? 3 : 20, c.x);
      evaluate(h);
      EXPECT_EQ(obj_columns(h, c.to, c.to + 8), 8);
      EXPECT_EQ(obj_columns(h, -m, 256 + m), 8);  // nowhere else in the frame
    }
  }
}

// The sprite overlay capture takes the rows [y, y + h): line l shows row l - 1. Its
// sprites go to the overlay line only (exclusive), the lines around it keep them.
TEST(PpuSprites, OverlayCaptureTakesItsRowsOnly) {
  Harness h;
  solid_sprite_tiles(h);
  for (int k = 0; k < 8; k++) ppu_test::set_sprite(h.ppu, k, 8 * k, 100, kSolid, 0x20, true);  // rows 100-115
  std::vector<u32> surface(256 * 224, 0);
  ASSERT_TRUE(PpuBindOverlaySurface(h.ppu, 4, surface.data(), 256 * 4));
  ASSERT_TRUE(PpuSetOverlayCapture(h.ppu, 4, 0, 104, 256, 4, 1));  // rows 104-107
  for (int frame = 0; frame < 2; frame++)  // the second frame may take kept lines
    for (int line = 102; line <= 110; line++) {
      SCOPED_TRACE(testing::Message() << "frame " << frame << ", line " << line);
      const bool inside = line - 1 >= 104 && line - 1 < 108;
      h.line(line);
      int captured = 0;
      for (int x = 0; x < 64; x++) captured += h.ppu->overlay_line[4][x + kPpuLineOrigin] != 0;
      EXPECT_EQ(captured, inside ? 64 : 0);
      EXPECT_EQ(obj_columns(h, 0, 64), inside ? 0 : 64);
    }
}

// The object line goes to the screen line between the margins, or out to the wide
// frame's edges on the lines above the HUD band and on line 224 when the HUD is
// always visible and its sprites are shifted; copied, or merged where it is above
// what is there.
TEST(PpuSprites, ObjectLineReachesTheMarginsOrTheHudEdges) {
  struct Case {
    int line;
    bool edge, shifted;
    bool wide;
  };
  const Case cases[] = {
      {1, true, true, true},   {47, true, true, true},    {48, true, true, false}, {100, true, true, false},
      {47, false, true, false}, {47, true, false, false}, {223, true, true, false}, {224, true, true, true},
  };
  const int l = 16, r = 24, m = 64;
  for (const Case& c : cases)
    for (bool copy : {true, false}) {
      SCOPED_TRACE(testing::Message() << "line " << c.line << (c.edge ? ", always visible" : "")
                                      << (c.shifted ? ", shifted" : "") << (copy ? ", copy" : ", merge"));
      Harness h(m);
      PpuSetExtraSideSpace(h.ppu, l, r);
      PpuSetWidescreenHudAlwaysVisible(h.ppu, c.edge);
      PpuSetWsHudOamBand(h.ppu, 48, 64, 192);
      PpuSetWsHudOamShiftRange(h.ppu, 0, c.shifted ? 8 : 0);
      h.reg(0x2C, 0x10);
      for (int j = 0; j < kPpuLineColumns; j++) {
        h.ppu->obj_line[j] = u16(0x4000 + (j & 1));
        h.ppu->main_line[j] = u16(0x4000 - 1 + 2 * (j % 3 == 0));  // above or below the object line
      }
      const int b = c.wide ? -m : -l, e = c.wide ? 256 + m : 256 + r;
      PpuDrawSprites(h.ppu, c.line, 0, copy);
      for (int col = -kPpuLineOrigin; col < kPpuLineColumns - kPpuLineOrigin; col++) {
        const int j = col + kPpuLineOrigin;
        const u16 before = u16(0x4000 - 1 + 2 * (j % 3 == 0)), obj = u16(0x4000 + (j & 1));
        const u16 want = col < b || col >= e ? before : copy ? obj : std::max(before, obj);
        ASSERT_EQ(h.ppu->main_line[j], want) << "column " << col;
      }
    }
}

// A window that splits the line keeps its spans, in the HUD band too: the object line
// is not widened over a masked span (window 1 masks columns 100-150).
TEST(PpuSprites, AWindowedObjectLineKeepsItsSpansInTheHudBand) {
  const int l = 16, r = 24, m = 64;
  Harness h(m);
  PpuSetExtraSideSpace(h.ppu, l, r);
  PpuSetWidescreenHudAlwaysVisible(h.ppu, true);
  PpuSetWsHudOamBand(h.ppu, 48, 64, 192);
  PpuSetWsHudOamShiftRange(h.ppu, 0, 8);
  h.reg(0x2C, 0x10);
  h.reg(0x2E, 0x10);  // the window on OBJ on the main screen
  h.reg(0x25, 0x02);  // OBJ: window 1, inside masked
  h.reg(0x26, 100);
  h.reg(0x27, 150);
  for (int j = 0; j < kPpuLineColumns; j++) {
    h.ppu->obj_line[j] = 0x4001;
    h.ppu->main_line[j] = 0x4000;
  }
  PpuDrawSprites(h.ppu, 10, 0, true);
  for (int col = -m; col < 256 + m; col++) {
    const bool shown = col >= -l && col < 256 + r && !(col >= 100 && col <= 150);
    ASSERT_EQ(h.ppu->main_line[col + kPpuLineOrigin], shown ? 0x4001 : 0x4000) << "column " << col;
  }
}

// A kept sprite line is not taken again when the same line is drawn once more after
// VRAM changed without the port (a redraw of one line is a new look, like a new frame).
TEST(PpuSprites, RedrawnLineSeesVramChangedWithoutThePort) {
  Harness h;
  solid_sprite_tiles(h);
  h.reg(0x2C, 0x10);
  solid_sprite(h, 0, 20);
  auto set_tile = [&h](u16 rows) {  // straight into VRAM, not through the port
    for (int r = 0; r < 8; r++) h.ppu->vram[0x6000 + kSolid * 16 + r] = rows;
  };
  h.line(0);
  h.line(kRow + 1);
  ASSERT_EQ(obj_columns(h, 20, 28), 8);
  set_tile(0);
  h.line(kRow + 1);
  EXPECT_EQ(obj_columns(h, 20, 28), 0);
  set_tile(0x00FF);
  h.line(kRow + 1);
  EXPECT_EQ(obj_columns(h, 20, 28), 8);
}


// With the priority rotation, the 32 sprites that follow the first one (wrapping past
// 127) all reach the line once each: a row of them fills the screen without a
// range-over, and one more sets it.
TEST(PpuSprites, RotationVisitsEachCoveringSpriteOnce) {
  for (int first : {0, 5, 63, 64, 100, 127}) {
    for (int count : {32, 33}) {
      SCOPED_TRACE(testing::Message() << "first " << first << ", " << count << " sprites");
      Harness h;
      solid_sprite_tiles(h);
      for (int k = 0; k < count; k++) solid_sprite(h, (first + k) & 127, (k & 31) * 8);
      h.ppu->oamaddl = u8(first * 2);
      h.ppu->oamaddh = 0x80;
      evaluate(h);
      EXPECT_EQ(obj_columns(h, 0, 256), 256);
      EXPECT_EQ(h.ppu->range_over, count > 32 ? 1 : 0);
      EXPECT_EQ(h.ppu->time_over, 0);
    }
  }
}

// The lines a sprite covers follow the interlace setting even when OAM stays as it was:
// a 16-high sprite covers 8 lines with it and all 16 once it is off again.
TEST(PpuSprites, CoveredLinesFollowInterlaceWithTheSameOam) {
  Harness h;
  solid_sprite_tiles(h);
  solid_sprite(h, 0, 40, true, 100);
  for (int pass = 0; pass < 2; pass++) {
    h.reg(0x33, 0x02);
    ppu_evaluate_sprites(h.ppu, 101 + 3);
    EXPECT_EQ(h.ppu->line_has_sprites, 1);
    ppu_evaluate_sprites(h.ppu, 101 + 12);
    EXPECT_EQ(h.ppu->line_has_sprites, 0) << "past the halved height";
    h.reg(0x33, 0x00);
    ppu_evaluate_sprites(h.ppu, 101 + 12);
    EXPECT_EQ(h.ppu->line_has_sprites, 1) << "the full height again";
    EXPECT_EQ(obj_columns(h, 40, 56), 16);
  }
}

// A 9-bit X below 256 + the right margin stays in the right margin; from there on it
// is a position left of the screen (X - 512).
TEST(PpuSprites, RightMarginEndsWhereNegativePositionsBegin) {
  const int m = 160;  // wide enough to show the first position left of the screen
  struct Case {
    int x, at;
  } cases[] = {{255 + m - 8, 255 + m - 8}, {255 + m, 255 + m}, {256 + m, 256 + m - 512}, {511, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    Harness h(m);
    solid_sprite_tiles(h);
    solid_sprite(h, 0, c.x);
    evaluate(h);
    EXPECT_TRUE(obj_at(h, c.at));
    EXPECT_EQ(obj_columns(h, -m, 256 + m), 256 + m - c.at < 8 ? 256 + m - c.at : 8);
  }
}

// HUD sprites are the slots of both shift ranges, each range half-open, and only
// those that start above the band line or from row 224 on (below the picture,
// wrapping to its top): a 64-high sprite at Y 224 covers rows 0-31, one at 223 rows
// 0-30 as well but is not a HUD sprite.
TEST(PpuSprites, HudSlotsAndBandEdges) {
  const int left = 64, right = 192, m = 64, band = 48;
  struct Case {
    int slot, y, row;
    bool hud;
  } cases[] = {
      {0, kRow, kRow, true},        {7, kRow, kRow, true},   {8, kRow, kRow, false},
      {16, kRow, kRow, true},       {19, kRow, kRow, true},  {20, kRow, kRow, false},
      {3, band - 1, band - 1, true}, {3, band, band, false},
      {3, 224, 0, true},            {3, 255, 0, true},       {3, 223, 0, false},
      {20, 224, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "slot " << c.slot << " y " << c.y);
    Harness h(m);
    PpuSetExtraSideSpace(h.ppu, 16, 24);
    PpuSetWidescreenHudAlwaysVisible(h.ppu, true);
    PpuSetWsHudOamBand(h.ppu, u8(band), u8(left), u8(right));
    PpuSetWsHudOamShiftRange(h.ppu, 0, 8);
    PpuSetWsHudOamShiftRange2(h.ppu, 16, 4);
    solid_sprite_tiles(h);
    h.reg(0x01, 0xC3);  // 32 x 64 large
    // Out of the way of rows 0-40: at Y 240 the 16 x 32 small sprites would wrap to the top.
    for (int i = 0; i < 128; i++) ppu_test::set_sprite(h.ppu, i, 0, 200, 0, 0, false);
    // The solid characters are rows 0-15 of a sprite from kSolid: start the sprite so
    // many character rows earlier that the row shown is one of them.
    const int dy = (c.row - c.y) & 0xFF;
    ppu_test::set_sprite(h.ppu, c.slot, 0, c.y, kSolid - 16 * (dy / 8), 0x20, true);
    h.ppu->range_over = h.ppu->time_over = 0;
    ppu_evaluate_sprites(h.ppu, c.row + 1);
    const int to = c.hud ? -m : 0;
    EXPECT_EQ(obj_columns(h, to, to + 32), 32);
    EXPECT_EQ(obj_columns(h, -m, 256 + m), 32);
  }
}

// With sprite interlace each line takes one of two rows of the sprite by the field:
// field 0 the odd rows, field 1 the even ones, from the top down.
TEST(PpuSprites, InterlaceFieldPicksTheRowPair) {
  Harness h;
  base_graphics(h);
  for (int r = 0; r < 16; r++) {  // row r: one pixel in column r & 7, colour 1 above row 8, 2 below
    const int t = r < 8 ? kSolid : kSolid + 16;
    h.ppu->vram[0x6000 + t * 16 + (r & 7)] = u16(r < 8 ? 0x80 >> (r & 7) : 0x8000 >> (r & 7));
    h.ppu->vram[0x6000 + t * 16 + 8 + (r & 7)] = 0;
  }
  solid_sprite(h, 0, 40, true, 100);  // 16 x 16
  h.reg(0x33, 0x02);
  for (int field = 0; field < 2; field++)
    for (int dy = 0; dy < 8; dy++) {
      SCOPED_TRACE(testing::Message() << "field " << field << " line " << dy);
      h.ppu->interlace_field = u8(field);
      ppu_evaluate_sprites(h.ppu, 101 + dy);
      const int row = 2 * dy + (field ? 0 : 1);
      ASSERT_EQ(obj_columns(h, 40, 56), 1);
      EXPECT_TRUE(obj_at(h, 40 + (row & 7)));
      EXPECT_EQ(h.ppu->obj_line[kPpuLineOrigin + 40 + (row & 7)] & 0xF, row < 8 ? 1 : 2);
    }
}

// Colour math reaches the sprites of palettes 4-7 only.
TEST(PpuSprites, ColourMathTakesTheUpperFourPalettes) {
  auto frame = [](bool math) {
    Harness h;
    solid_sprite_tiles(h);
    for (int pal = 0; pal < 8; pal++)
      ppu_test::set_sprite(h.ppu, pal, 16 * pal, kRow, kSolid, u8(0x20 | (pal << 1)), false);
    h.reg(0x2C, 0x10);  // sprites only
    h.reg(0x30, 0x00);
    h.reg(0x31, math ? 0x10 : 0x00);  // add the fixed colour to sprites
    h.reg(0x32, 0xFF);  // fixed colour: white
    h.render();
    return std::vector<u32>(h.frame);
  };
  const std::vector<u32> plain = frame(false), mixed = frame(true);
  const int width = 256;
  for (int pal = 0; pal < 8; pal++) {
    SCOPED_TRACE(pal);
    const size_t at = size_t(kRow + 2) * width + size_t(16 * pal + 2);
    EXPECT_EQ(plain[at] != mixed[at], pal >= 4);
  }
}

// A step of up to 31 columns either way counts as motion, a longer one as a jump; the
// history moves on once a frame, however often its first line is seen.
TEST(PpuSprites, HistoryStepBoundsAndOneUpdateAFrame) {
  struct Case {
    int step, motion;
  } cases[] = {{1, 4}, {31, 4}, {32, 0}, {-31, 4}, {-32, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    Harness h;
    ppu_test::hide_sprites(h.ppu);
    ppu_test::set_sprite(h.ppu, 9, 100, 50, 1, 0, false);
    PpuUpdateWidescreenOamHistory(h.ppu, 0);
    PpuUpdateWidescreenOamHistory(h.ppu, 224);
    ppu_test::set_sprite(h.ppu, 9, 100 + c.step, 50, 1, 0, false);
    PpuUpdateWidescreenOamHistory(h.ppu, 0);
    EXPECT_EQ(h.ppu->history_motion[9], c.motion);
    PpuUpdateWidescreenOamHistory(h.ppu, 0);  // the same line again: not a new frame
    EXPECT_EQ(h.ppu->history_motion[9], c.motion);
  }
}

}  // namespace
