// The game's overlay kit: glyph tables inside their cells, measuring and
// fitting, the text blend, the panel frame, the cursor and clipping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/menus/zorvek_ui.h"

namespace {

// Two coverage values share a byte: even n takes the high four bits, odd n the low four. For n = 5
// that is the low half of byte 2, so n counts pixels, not bytes, and the result is 0 to 15.
int coverage(const u8* cell, int n) { return (n & 1) ? cell[n >> 1] & 0x0F : cell[n >> 1] >> 4; }

// Pixels lie row by row, w to a row, opaque black unless a fill is given. at() does not check its
// range, so callers must stay inside w x h.
struct Picture {
  int w, h;
  std::vector<u32> px;
  Picture(int width, int height, u32 fill = 0xFF000000) : w(width), h(height), px((size_t)width * height, fill) {}
  u32 at(int x, int y) const { return px[(size_t)y * w + x]; }
  u32* data() { return px.data(); }
};

TEST(ZorvekUi, EveryGlyphInksOnlyItsCellsInkArea) {
  // left, right, top and bottom are inclusive cell positions. bytes must equal columns x rows / 2,
  // as 20 x 20 / 2 = 200 and 16 x 12 / 2 = 96, or the walk over the table drifts off the cells.
  struct Font {
    const char* name;
    const u8* table;
    int columns, rows, bytes, left, right, top, bottom;
  } fonts[] = {{"body", &ui_body_alpha[0][0], 20, 20, 200, 1, 15, 2, 17},
               {"small", &ui_small_alpha[0][0], 16, 12, 96, 1, 10, 0, 9}};
  for (const Font& f : fonts) {
    for (int g = 0; g < kZorvekUiGlyphs; g++) {
      const u8* cell = f.table + g * f.bytes;
      int ink = 0;
      for (int r = 0; r < f.rows; r++)
        for (int c = 0; c < f.columns; c++) {
          if (!coverage(cell, r * f.columns + c)) continue;
          ink++;
          EXPECT_TRUE(c >= f.left && c <= f.right && r >= f.top && r <= f.bottom)
              << f.name << " '" << (char)(g + 32) << "' inks row " << r << " column " << c;
        }
      // Glyph 0 is character 32, the space. It must stay blank, and a blank glyph anywhere else
      // fails too.
      EXPECT_EQ(ink > 0, g != 0) << f.name << " '" << (char)(g + 32) << "': only the space is blank";
    }
  }
}

TEST(ZorvekUi, WidthsAndFitting) {
  // '?' is 7 wide in the body font and 4 in the small one.
  struct Width {
    // Expected widths are written as sums of advances. Of several lines the widest counts: "WWW"
    // is 36, doubled to 72 at scale 2. A tab and the byte 0xC8 each measure as '?', and scales 0
    // and 9 measure 0.
    const char* text;
    int scale;
    bool small;
    int width;
  } widths[] = {
      {"AB", 1, false, 9 + 9},        {"AB", 3, false, 54},  {"a\nWWW", 2, false, 2 * 36},
      {"a\tb\xC8", 1, false, 8 + 7 + 8 + 7}, {"x", 0, false, 0}, {"x", 9, false, 0},
      {"...", 1, false, 9},           {"...", 2, false, 18}, {"...", 1, true, 6},
      {"a\tb", 1, true, 6 + 4 + 5},   {"", 1, false, 0},
  };
  for (const Width& c : widths)
    EXPECT_EQ(c.small ? ZorvekUI_SmallWidth(c.text) : ZorvekUI_TextWidth(c.text, c.scale), c.width)
        << c.text << " at " << c.scale;
  EXPECT_EQ(ZorvekUI_TextWidth(nullptr, 1), 0);
  EXPECT_EQ(ZorvekUI_SmallWidth(nullptr), 0);

  // A fitted text draws what Text draws for its expected form.
  struct Fit {
    // Only a text that is too wide loses its later lines, as "Short..." shows. The dots count
    // against the maximum: they are 9 wide, so 9 leaves just the dots and 8 leaves nothing.
    const char* text;
    int scale, maximum;
    const char* drawn;  // null: nothing
  } fits[] = {
      {"Two\nlines", 1, 60, "Two\nlines"},
      {"Short\nThis second line is far too wide", 1, 60, "Short..."},
      {"Hello there", 1, 40, "Hell..."},
      {"Hello", 1, 8, nullptr},
      {"Hello", 1, 9, "..."},
      {"Hello there", 2, 80, "Hell..."},
      {"Hello", 0, 100, nullptr},
  };
  for (const Fit& c : fits) {
    // Whole pictures are compared, so a stray pixel anywhere fails. Where drawn is null, want
    // stays plain black.
    Picture got(200, 60), want(200, 60);
    ZorvekUI_TextFit(got.data(), 200, 60, 4, 4, c.text, 0xFFFFFFFF, c.scale, c.maximum);
    if (c.drawn) ZorvekUI_Text(want.data(), 200, 60, 4, 4, c.drawn, 0xFFFFFFFF, c.scale);
    EXPECT_EQ(got.px, want.px) << c.text << " in " << c.maximum;
  }
  // The small font cuts by its own widths.
  Picture got(200, 20), want(200, 20);
  // The small dots take 6 of the 30 pixels, which leaves 24 for letters.
  ZorvekUI_SmallFit(got.data(), 200, 20, 0, 0, "abcdefgh", 0xFFFFFFFF, 30);
  ZorvekUI_TextSmall(want.data(), 200, 20, 0, 0, "abcd...", 0xFFFFFFFF);
  EXPECT_EQ(got.px, want.px);
  // A long text is cut within the fixed line buffer.
  const std::string long_text(400, 'i');
  // 252 letters and three dots make 255 characters, 256 with the terminator. The pictures are
  // wider than the 1300 maximum, so their edge does not hide where the cut falls.
  Picture wide(1400, 20), cut(1400, 20);
  ZorvekUI_TextFit(wide.data(), 1400, 20, 0, 0, long_text.c_str(), 0xFFFFFFFF, 1, 1300);
  ZorvekUI_Text(cut.data(), 1400, 20, 0, 0, (std::string(252, 'i') + "...").c_str(), 0xFFFFFFFF, 1);
  EXPECT_EQ(wide.px, cut.px);
}

TEST(ZorvekUi, TextBlendsByCoverageAndIsOpaque) {
  // 15 is full coverage and 8 is partial: 8 x 17 = 136 of 255, which over black gives 0x88 in each
  // channel.
  for (int want : {15, 8}) {
    // A body glyph pixel of that coverage, drawn in white over black.
    int glyph = -1, n = -1;
    for (int g = 0; g < kZorvekUiGlyphs && glyph < 0; g++)
      for (int i = 0; i < 400; i++)
        if (coverage(ui_body_alpha[g], i) == want) {
          glyph = g;
          n = i;
          break;
        }
    ASSERT_GE(glyph, 0) << "no pixel of coverage " << want;
    const char text[2] = {(char)(glyph + 32), 0};
    // Both colours must give the same pixel, so the top byte of the colour has no effect. The
    // picture starts with alpha 0 to show that drawing sets it to 0xFF.
    for (u32 color : {0xFFFFFFFFu, 0x00FFFFFFu}) {
      Picture p(40, 40, 0x00000000);
      ZorvekUI_Text(p.data(), 40, 40, 10, 5, text, color, 1);
      // The cell starts 2 pixels left of the x passed in. n splits into a column and a row of the
      // 20-wide cell.
      const int x = 10 - 2 + n % 20, y = 5 + n / 20;
      EXPECT_EQ(p.at(x, y), want == 15 ? 0xFFFFFFFFu : 0xFF888888u) << "coverage " << want;
    }
    // Over grey the blend rounds to nearest: (128 x 119 + 255 x 136 + 127) / 255 = 196.
    Picture grey(40, 40, 0x00808080);
    ZorvekUI_Text(grey.data(), 40, 40, 10, 5, text, 0xFFFFFF, 1);
    EXPECT_EQ(grey.at(10 - 2 + n % 20, 5 + n / 20), want == 15 ? 0xFFFFFFFFu : 0xFFC4C4C4u) << "coverage " << want;
  }
  // Scale 3 makes each glyph pixel a 3 x 3 block.
  Picture one(60, 60), three(60, 60);
  ZorvekUI_Text(one.data(), 60, 60, 2, 0, "R", 0xFFF2CE7C, 1);
  // The 2-pixel shift scales too: 6 - 2 x 3 = 0, just as 2 - 2 = 0 above. Both cells start at
  // column 0, which is what lets x / 3 and y / 3 find the matching pixel.
  ZorvekUI_Text(three.data(), 60, 60, 6, 0, "R", 0xFFF2CE7C, 3);
  for (int y = 0; y < 60; y++)
    for (int x = 0; x < 60; x++) ASSERT_EQ(three.at(x, y), one.at(x / 3, y / 3)) << x << "," << y;
}

TEST(ZorvekUi, FrameAndCursorShapes) {
  Picture small(20, 20, 0x12345678);
  // The first frame is too narrow at 11, the second too low; either side alone must stop the
  // drawing.
  ZorvekUI_Frame(small.data(), 20, 20, 2, 2, 11, 30);
  ZorvekUI_Frame(small.data(), 20, 20, 2, 2, 30, 11);
  for (u32 v : small.px) ASSERT_EQ(v, 0x12345678u) << "below 12 nothing is drawn, not even the fill";

  Picture p(12, 12, 0);
  ZorvekUI_Frame(p.data(), 12, 12, 0, 0, 12, 12);
  // Distance to the nearest edge, 0 to 5: pixel (2, 7) gives min(2, 7, 9, 4) = 2. In a 12 x 12
  // frame ring 5 is the 2 x 2 centre.
  auto ring = [](int x, int y) { return std::min(std::min(x, y), std::min(11 - x, 11 - y)); };
  const u32 by_ring[6] = {0xFF08090D, 0xFF6E7076, 0xFFF6F1DF, 0xFFF6F1DF, 0xFF08090D, 0xFF77766E};
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 12; x++) EXPECT_EQ(p.at(x, y), by_ring[ring(x, y)]) << x << "," << y;

  Picture c(16, 16, 0);
  ZorvekUI_Cursor(c.data(), 16, 16, 3, 2, 0xFFF2CE7C);
  const int widths[11] = {1, 2, 3, 4, 5, 6, 5, 4, 3, 2, 1};
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // The y tests come first because they keep y - 2 within the 11 entries of widths.
      const bool in = y >= 2 && y < 13 && x >= 3 && x < 3 + widths[y - 2];
      EXPECT_EQ(c.at(x, y), in ? 0xFFF2CE7Cu : 0u) << x << "," << y;
    }
}

TEST(ZorvekUi, ClippedTextShowsItsVisiblePart) {
  const char* text = "Quit to desktop?\nyes";
  // At x = -17 and y = -5 in a 100 x 40 buffer versus at (23, 15) in a
  // 200 x 80 one, cropped by (40, 20).
  Picture wide(200, 80), clipped(100, 40);
  ZorvekUI_Text(wide.data(), 200, 80, 23, 15, text, 0xFFF6F1DF, 1);
  ZorvekUI_Text(clipped.data(), 100, 40, -17, -5, text, 0xFFF6F1DF, 1);
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 100; x++) ASSERT_EQ(clipped.at(x, y), wide.at(x + 40, y + 20)) << x << "," << y;
  // Null or empty buffers and huge positions draw nothing and do not fault.
  ZorvekUI_Text(nullptr, 10, 10, 0, 0, text, 0xFFFFFFFF, 1);
  ZorvekUI_Text(clipped.data(), 0, 40, 0, 0, text, 0xFFFFFFFF, 1);
  Picture before = clipped;
  // Only 47 below the largest int, so adding a glyph's 20 rows at scale 8 would overflow 32 bits.
  ZorvekUI_Text(clipped.data(), 100, 40, 2147483600, 2147483600, text, 0xFFFFFFFF, 8);
  ZorvekUI_Text(clipped.data(), 100, 40, -2147483647, 0, text, 0xFFFFFFFF, 8);
  ZorvekUI_Cursor(clipped.data(), 100, 40, 2147483647, 2147483645, 0xFFFFFFFF);
  EXPECT_EQ(clipped.px, before.px);
}

}  // namespace
