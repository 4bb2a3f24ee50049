// The overlay drawing kit against hand-made golden pixels: glyph layout, the
// upper-case and '?' rules, clipping at every edge, the alpha rule, the aspect
// fit and the nearest-sampling blits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/features/overlay_kit.h"

namespace {

// Runs software drawing routines on 32-bit pixel buffers owned by the caller, then compares the
// pixels left behind with literals or with a second drawing. Canvas holds a tightly packed buffer
// whose data pointer and size go to the routines, and its contents come back as single pixels, as
// text rows or as a cropped window. The later blit tests use plain vectors or single words, with
// the row pitch given in bytes. Each test builds its own buffers.
constexpr u32 kBg = 0xFF000000u;
constexpr u32 kInk = 0xFFFFFFFFu;

struct Canvas {
  int w, h;
  std::vector<u32> px;
  // The cast to size_t comes before the multiplication, so the pixel count is not computed in int.
  // Member order matters too: w and h are declared ahead of px.
  Canvas(int width, int height, u32 fill = kBg) : w(width), h(height), px((size_t)width * height, fill) {}
  u32 at(int x, int y) const { return px[(size_t)y * w + x]; }
  // Rows of '#' (ink) and '.' (anything else).
  std::vector<std::string> art() const {
    // Only an exact kInk match becomes '#', so a pixel in a wrong colour looks like background
    // here.
    std::vector<std::string> rows;
    for (int y = 0; y < h; y++) {
      std::string r;
      for (int x = 0; x < w; x++) r += at(x, y) == kInk ? '#' : '.';
      rows.push_back(r);
    }
    return rows;
  }
  // The w x h window of a larger canvas at (x0, y0).
  static Canvas crop(const Canvas& big, int x0, int y0, int w, int h) {
    // There is no bounds check: the window must lie wholly inside big, or at() reads outside its
    // vector.
    Canvas c(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) c.px[(size_t)y * w + x] = big.at(x0 + x, y0 + y);
    return c;
  }
};

TEST(OverlayKit, GlyphsAreTheFont8x8BasicSetWithBitZeroLeftmost) {
  const u8 a[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
  const u8 zero[8] = {0x3E, 0x63, 0x73, 0x7B, 0x6F, 0x67, 0x3E, 0x00};
  // The table is indexed by character code minus 32, so entry 0 is the space, whose eight rows
  // must be blank.
  EXPECT_EQ(0, memcmp(FONT8X8['A' - 32], a, 8));
  EXPECT_EQ(0, memcmp(FONT8X8['0' - 32], zero, 8));
  for (u8 b : FONT8X8[0]) EXPECT_EQ(b, 0);
  EXPECT_EQ(FONT8X8['~' - 32][0], 0x6E);
  Canvas c(8, 8);
  snes_ovl_draw_char(c.px.data(), 8, 8, 0, 0, 'A', kInk, 1);
  // Bit n of a row byte lands in column n: 0x0C has bits 2 and 3 set, which gives "..##....".
  const std::vector<std::string> want = {"..##....", ".####...", "##..##..", "##..##..",
                                         "######..", "##..##..", "##..##..", "........"};
  EXPECT_EQ(c.art(), want);
  Canvas big(16, 16);
  // At scale 2, bit n covers columns 2n and 2n + 1. Row byte 0x3E has bits 1 to 5 set, so ink
  // starts at column 2, and bit 7 at column 14 stays clear.
  snes_ovl_draw_char(big.px.data(), 16, 16, 0, 0, '0', kInk, 2);  // each bit a 2x2 block
  EXPECT_EQ(big.at(2, 0), kInk);   // row 0 bit 1
  EXPECT_EQ(big.at(3, 1), kInk);
  EXPECT_EQ(big.at(0, 0), kBg);    // bit 0 of 0x3E is clear
  EXPECT_EQ(big.at(14, 0), kBg);   // bit 7
}

TEST(OverlayKit, LowerCaseDrawsAsUpperAndUnknownCharactersAsQuestionMarks) {
  auto draw = [](const char* text) {
    Canvas c(40, 8);
    snes_ovl_draw_text(c.px.data(), 40, 8, 0, 0, text, kInk, 1);
    return c.px;
  };
  EXPECT_EQ(draw("abc"), draw("ABC"));
  // Guards the comparison above, which would also pass if nothing were drawn at all.
  EXPECT_NE(draw("abc"), draw("ABD"));
  // '~' has a glyph in the table, yet text drawing still replaces it. '[' and '{' are the codes
  // just after 'Z' and 'z', so they test the ends of the letter ranges.
  EXPECT_EQ(draw("[~\n"), draw("???"));
  EXPECT_EQ(draw("z{"), draw("Z?"));
  Canvas c(8, 8);
  // Null text and a scale of 0 must both leave the canvas as it was.
  snes_ovl_draw_text(c.px.data(), 8, 8, 0, 0, nullptr, kInk, 1);
  snes_ovl_draw_char(c.px.data(), 8, 8, 0, 0, 'A', kInk, 0);
  EXPECT_EQ(c.px, Canvas(8, 8).px);
}

// Drawing into a small target must give exactly the window of the same drawing
// on a canvas large enough to hold it all.
TEST(OverlayKit, EverythingIsClippedPixelByPixelAtEveryEdge) {
  struct At {
    int x, y;
  };
  const At places[] = {{-5, 3}, {-13, -6}, {20, 3}, {27, 9}, {3, -7}, {3, 13}, {-40, 0}, {31, 15}};
  for (const At& p : places) {
    // The margin must exceed the farthest reach to the left: at x = -40 the radius 6 disc extends
    // to -46, which is column 2 of the big canvas.
    const int W = 32, H = 16, M = 48;  // margin around the small target inside the big one
    Canvas small(W, H), big(W + 2 * M, H + 2 * M);
    // Both canvases get the same calls in the same order, because the shapes overlap and later
    // ones cover earlier ones.
    auto paint = [&](Canvas& c, int ox, int oy) {
      snes_ovl_draw_text(c.px.data(), c.w, c.h, p.x + ox, p.y + oy, "Az9", kInk, 2);
      snes_ovl_draw_button(c.px.data(), c.w, c.h, p.x + ox, p.y + oy, 'B', 0xFF6BE06Bu);
      snes_ovl_fill_disc(c.px.data(), c.w, c.h, p.x + ox, p.y + oy, 6, 0xFF123456u);
      snes_ovl_stroke_rect(c.px.data(), c.w, c.h, p.x + ox - 2, p.y + oy - 2, 30, 12, 0xFF00FF00u);
      snes_ovl_fill_rect(c.px.data(), c.w, c.h, p.x + ox + 20, p.y + oy + 4, 15, 9, 0xFF0000FFu);
    };
    paint(small, 0, 0);
    paint(big, M, M);
    EXPECT_EQ(small.px, Canvas::crop(big, M, M, W, H).px) << "at " << p.x << "," << p.y;
  }
}

TEST(OverlayKit, DiscsAndOutlines) {
  Canvas c(9, 9);
  // Radius 0 still sets the centre pixel, while a negative radius sets nothing. The second call
  // uses green so that a stray write over the ink would show.
  snes_ovl_fill_disc(c.px.data(), 9, 9, 4, 4, 0, kInk);
  int set = 0;
  for (u32 v : c.px) set += v == kInk;
  EXPECT_EQ(set, 1);
  EXPECT_EQ(c.at(4, 4), kInk);
  snes_ovl_fill_disc(c.px.data(), 9, 9, 4, 4, -1, 0xFF00FF00u);
  EXPECT_EQ(c.at(4, 4), kInk);
  Canvas d(7, 7);
  snes_ovl_fill_disc(d.px.data(), 7, 7, 3, 3, 2, kInk);
  // Matches dx*dx + dy*dy <= 4: offset (1, 1) gives 2 and is inside, (2, 1) gives 5 and is
  // outside.
  const std::vector<std::string> disc = {".......", "...#...", "..###..", ".#####.", "..###..", "...#...", "......."};
  EXPECT_EQ(d.art(), disc);
  Canvas r(6, 5);
  snes_ovl_stroke_rect(r.px.data(), 6, 5, 1, 1, 4, 3, kInk);
  snes_ovl_fill_rect(r.px.data(), 6, 5, 0, 0, 0, 5, kInk);  // zero width: nothing
  const std::vector<std::string> box = {"......", ".####.", ".#..#.", ".####.", "......"};
  EXPECT_EQ(r.art(), box);
}

TEST(OverlayKit, BadgeIsARingWithTheLetterAndShowsOnlyItsRightPartAtMinusFive) {
  Canvas c(19, 19, 0xFF000000u);
  // The badge fills 19 x 19 pixels with its glyph cell starting at (5, 5). Clear glyph bits show
  // the badge's fill colour, not the canvas behind it.
  snes_ovl_draw_button(c.px.data(), 19, 19, 0, 0, 'A', kInk);
  EXPECT_EQ(c.at(9, 0), kInk);          // top of the ring
  EXPECT_EQ(c.at(9, 1), 0xFF171B25u);   // inside the ring
  EXPECT_EQ(c.at(0, 0), 0xFF000000u);   // outside the disc
  EXPECT_EQ(c.at(5 + 2, 5 + 0), kInk);  // 'A' row 0 bit 2
  EXPECT_EQ(c.at(5 + 0, 5 + 0), 0xFF171B25u);
  Canvas shifted(19, 19, 0xFF000000u);
  // Column x must now hold column x + 5 of the full badge, so columns 14 to 18 keep the
  // background.
  snes_ovl_draw_button(shifted.px.data(), 19, 19, -5, 0, 'A', kInk);
  for (int y = 0; y < 19; y++)
    for (int x = 0; x < 19; x++) EXPECT_EQ(shifted.at(x, y), x + 5 < 19 ? c.at(x + 5, y) : 0xFF000000u);
}

TEST(OverlayKit, PanelBlitAppliesTheAlphaRule) {
  struct Case {
    u32 src, dst, want;
  };
  // Channels are blended separately and truncated: red in the second case is (2048 + 8128) / 255 =
  // 39.9, stored as 39 (0x27). Blended results have alpha 0xFF, whereas source alpha 0 leaves even
  // the target's alpha alone.
  const Case cases[] = {
      {0x80FF0000u, 0xFF0000FFu, 0xFF80007Fu},  // (255*128)/255 = 128, (255*127)/255 = 127
      {0x80102030u, 0xFF405060u, 0xFF273747u},  // (16*128+64*127)/255 = 39 (truncated) ...
      {0x00FFFFFFu, 0x00123456u, 0x00123456u},  // alpha 0: untouched even over alpha 0
      {0xFF010203u, 0x00FFFFFFu, 0xFF010203u},  // opaque: copied
      {0x01FFFFFFu, 0xFF000000u, 0xFF010101u},
  };
  for (const Case& k : cases) {
    u32 dst = k.dst;
    snes_ovl_blit_panel_rect(&dst, 4, 1, 1, &k.src, 1, 1, 0, 0, 1, 1);
    EXPECT_EQ(dst, k.want) << std::hex << k.src << " over " << k.dst;
  }
}

TEST(OverlayKit, PanelFitsCentredWithItsAspectKept) {
  int x, y, w, h;
  ASSERT_TRUE(snes_ovl_fit_rect(1024, 600, 512, 448, &x, &y, &w, &h));
  // Width is 512 * 600 / 448 = 685.7, cut to 685, and x is (1024 - 685) / 2 = 169. With a height
  // of 599, the spare row ends up at the bottom.
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({169, 0, 685, 599}));
  ASSERT_TRUE(snes_ovl_fit_rect(512, 448, 512, 448, &x, &y, &w, &h));
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 512, 448}));
  ASSERT_TRUE(snes_ovl_fit_rect(600, 1024, 512, 176, &x, &y, &w, &h));  // width-limited
  // The scale is 600 / 512, so the height is 176 * 1.171875 = 206.25, cut to 206, and y is (1024 -
  // 206) / 2 = 409.
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 409, 600, 206}));
  EXPECT_FALSE(snes_ovl_fit_rect(0, 600, 512, 448, &x, &y, &w, &h));

  // The target starts at 0, so a zero afterwards marks a pixel the blit never wrote. The picture
  // covers columns 169 to 853 and rows 0 to 598.
  std::vector<u32> src(512 * 448, 0xFF112233u), dst(1024 * 600, 0);
  snes_ovl_blit_panel(dst.data(), 1024 * 4, 1024, 600, src.data(), 512, 448);
  auto at = [&](int px, int py) { return dst[(size_t)py * 1024 + px]; };
  EXPECT_EQ(at(169, 0), 0xFF112233u);
  EXPECT_EQ(at(853, 598), 0xFF112233u);
  EXPECT_EQ(at(168, 0), 0u);
  EXPECT_EQ(at(854, 0), 0u);
  EXPECT_EQ(at(169, 599), 0u);
}

TEST(OverlayKit, BlitsSampleNearestAndHonourPitches) {
  // A 2 x 2 source with a gap of two pixels per row, upscaled into 4 x 3 with a gap too.
  const u32 src[8] = {0x01000001u, 0x02000002u, 0xDEAD, 0xDEAD, 0x03000003u, 0x04000004u, 0xDEAD, 0xDEAD};
  // Each row is five words long but only four are drawn; the fifth must keep its filler value.
  std::vector<u32> dst(5 * 3, 0xEEEEEEEEu);
  snes_ovl_upscale_frame(dst.data(), 5 * 4, 4, 3, src, 4 * 4, 2, 2);
  // Source row is y * 2 / 3, giving 0, 0, 1, and source column is x * 2 / 4, giving 0, 0, 1, 1.
  const std::vector<u32> want = {0x01000001u, 0x01000001u, 0x02000002u, 0x02000002u, 0xEEEEEEEEu,
                                 0x01000001u, 0x01000001u, 0x02000002u, 0x02000002u, 0xEEEEEEEEu,
                                 0x03000003u, 0x03000003u, 0x04000004u, 0x04000004u, 0xEEEEEEEEu};
  EXPECT_EQ(dst, want);  // alpha bytes copied as they are
  // A zero pitch must draw nothing; otherwise all three rows would land on the first one and leave
  // the lower source row there.
  snes_ovl_upscale_frame(dst.data(), 0, 4, 3, src, 16, 2, 2);
  EXPECT_EQ(dst, want);
  // Into a rectangle that hangs over the left and top edges.
  const u32 panel[4] = {0xFF000001u, 0xFF000002u, 0xFF000003u, 0xFF000004u};
  std::vector<u32> t(3 * 3, 0);
  // Sampling counts from the rectangle's own corner, not the clipped one: target (0, 0) is (2, 2)
  // inside it, and 2 * 2 / 4 = 1 picks the last source pixel.
  snes_ovl_blit_panel_rect(t.data(), 12, 3, 3, panel, 2, 2, -2, -2, 4, 4);
  EXPECT_EQ(t, std::vector<u32>({0xFF000004u, 0xFF000004u, 0, 0xFF000004u, 0xFF000004u, 0, 0, 0, 0}));
}

TEST(OverlayKit, ThumbnailsSampleEveryFrameSizeOpaquely) {
  // Each pixel stores its own row and column, so a sampled value tells where it came from. The
  // stored alpha is 0, so the 0xFF expected below must come from the downsampling.
  std::vector<u32> frame(256 * 224);
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) frame[(size_t)y * 256 + x] = (u32)(y << 8 | x);
  std::vector<u32> thumb(kThumbPixels);
  snes_ovl_downsample_thumbnail(thumb.data(), frame.data(), 256, 224);
  EXPECT_EQ(thumb[0], 0xFF000000u);
  EXPECT_EQ(thumb[1], 0xFF000002u);                      // column 256 * 1 / 128
  EXPECT_EQ(thumb[111 * 128 + 127], 0xFF00DEFEu);        // row 222, column 254
  std::vector<u32> area(116 * 100);
  snes_ovl_draw_thumbnail(area.data(), 116, 100, 0, 0, 116, 100, thumb.data());
  // The last area pixel reads thumbnail row 99 * 112 / 100 = 110 and column 115 * 128 / 116 = 126,
  // not the final row and column.
  EXPECT_EQ(area[99 * 116 + 115], thumb[(99 * 112 / 100) * 128 + 115 * 128 / 116]);
}

}  // namespace
