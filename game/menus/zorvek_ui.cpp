// The game's overlay drawing kit: panel, cursor and the two proportional fonts
// (their glyph tables are in zorvek_ui_fonts.cpp). Keeps no state and never
// allocates; fills and outlines go through the host's overlay kit.
#include "game/menus/zorvek_ui.h"

#include <climits>

#include "present/features/overlay_kit.h"

// Pixels the pen moves per character at scale 1, indexed by character code minus 32: 'A' is 65, so
// entry 33, which is 9. wrapped in settings_overlay.cpp measures with this table too, so a change
// here also moves its line breaks.
const u8 ui_body_advance[kZorvekUiGlyphs] = {
    4,  4, 5, 10, 9, 14, 10, 3, 5,  4, 8, 9,  3,  6,  3,  6,   // 32-47
    9,  6, 8, 8,  10, 8, 9,  9, 9,  9, 3, 3,  8,  9,  8,  7,   // 48-63
    12, 9, 9, 9,  10, 8, 8,  10, 10, 6, 8, 9, 8,  12, 10, 11,  // 64-79
    9,  11, 9, 9, 10, 10, 9, 12, 9, 8, 9, 5,  6,  5,  8,  5,   // 80-95
    4,  8, 8, 7,  8, 9,  6,  8, 8,  4, 3, 7,  4,  12, 8,  9,   // 96-111
    8,  9, 6, 8,  6, 8,  7,  10, 7, 7, 8, 6,  4,  6,  8,       // 112-126
};
const u8 ui_small_advance[kZorvekUiGlyphs] = {
    3, 3, 3, 6, 6, 10, 7, 2, 3, 3, 5, 5, 2, 3, 2, 4,  // 32-47
    6, 4, 5, 6, 6, 5,  5, 5, 6, 5, 2, 2, 6, 6, 6, 4,  // 48-63
    8, 6, 6, 6, 6, 5,  5, 7, 7, 3, 5, 6, 5, 8, 7, 7,  // 64-79
    6, 7, 6, 6, 5, 7,  6, 8, 6, 5, 6, 3, 4, 4, 5, 3,  // 80-95
    2, 6, 5, 5, 5, 6,  3, 5, 5, 3, 3, 5, 3, 8, 5, 5,  // 96-111
    5, 6, 4, 6, 3, 6,  4, 6, 5, 4, 5, 3, 3, 3, 5,     // 112-126
};

namespace {

constexpr u32 kPanelFill = 0xFF08090D;
constexpr u32 kOuterLine = 0xFF6E7076;
constexpr u32 kBrightBand = 0xFFF6F1DF;
constexpr u32 kInnerLine = 0xFF77766E;
// Pen positions are 64-bit and held against this limit, so long text at a large scale cannot
// overflow an int.
constexpr i64 kPenLimit = INT_MAX;

struct Font {
  const u8* alpha;  // glyph g at alpha + g * bytes
  const u8* advance;
  // Glyphs store two pixels per byte, so bytes must equal columns * rows / 2. line is the distance
  // between text lines before scaling.
  int columns, rows, bytes, line;
};
constexpr Font kBody = {&ui_body_alpha[0][0], ui_body_advance, kZorvekUiBodyCell, kZorvekUiBodyCell, 200, 20};
constexpr Font kSmall = {&ui_small_alpha[0][0], ui_small_advance, kZorvekUiSmallCellW, kZorvekUiSmallCellH, 96, 12};

int glyph_of(u8 c) { return c >= 32 && c <= 126 ? c - 32 : '?' - 32; }

bool buffer_ok(const u32* pixels, int width, int height) { return pixels && width > 0 && height > 0; }

// Mixes each colour channel by a, where 0 keeps dst and 255 gives color. Adding 127 rounds to the
// nearest value: 255 over 0 with a = 136 is 34807 / 255 = 136. The result is always opaque.
u32 blend(u32 dst, u32 color, u32 a) {
  u32 out = 0xFF000000;
  for (int shift = 0; shift <= 16; shift += 8) {
    const u32 d = (dst >> shift) & 0xFF, c = (color >> shift) & 0xFF;
    out |= ((d * (255 - a) + c * a + 127) / 255) << shift;
  }
  return out;
}

void draw_glyph(u32* pixels, int width, int height, i64 pen, i64 top, int g, u32 color, int scale, const Font& f) {
  // The cell starts two scaled pixels left of the pen, so a glyph may reach back over its
  // neighbour. Empty pixels are skipped below and do not erase it.
  const i64 left = pen - 2 * (i64)scale;
  if (left >= width || top >= height || left + (i64)f.columns * scale <= 0 || top + (i64)f.rows * scale <= 0) return;
  const u8* cell = f.alpha + g * f.bytes;
  for (int r = 0; r < f.rows; r++) {
    const i64 y0 = top + (i64)r * scale;
    if (y0 + scale <= 0 || y0 >= height) continue;
    for (int c = 0; c < f.columns; c++) {
      const int n = r * f.columns + c;
      // Even pixels are in the high four bits, odd ones in the low four: pixel 5 is the low half
      // of byte 2.
      const u32 k = (n & 1) ? cell[n >> 1] & 0x0F : cell[n >> 1] >> 4;
      if (!k) continue;
      const i64 x0 = left + (i64)c * scale;
      if (x0 + scale <= 0 || x0 >= width) continue;
      // Stretches 0 to 15 over 0 to 255, since 15 * 17 = 255.
      const u32 a = k * 17;
      // Each source pixel becomes a square of scale by scale, clipped to the buffer on all four
      // sides.
      for (i64 y = y0 < 0 ? 0 : y0; y < y0 + scale && y < height; y++) {
        u32* row = pixels + y * width;
        for (i64 x = x0 < 0 ? 0 : x0; x < x0 + scale && x < width; x++) row[x] = blend(row[x], color, a);
      }
    }
  }
}

// Bad buffers, null text and scales outside 1 to 8 draw nothing. measure has the same scale
// limits, so the two agree on what is drawable.
void draw(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale, bool small) {
  if (!buffer_ok(pixels, width, height) || !text || scale < 1 || scale > 8) return;
  const Font& f = small ? kSmall : kBody;
  i64 pen = x, top = y;
  for (const u8* p = (const u8*)text; *p; p++) {
    if (*p == '\n') {
      top += (i64)f.line * scale;
      pen = x;
      continue;
    }
    const int g = glyph_of(*p);
    draw_glyph(pixels, width, height, pen, top, g, color, scale, f);
    pen += (i64)f.advance[g] * scale;
    if (pen > kPenLimit) return;
  }
}

// Returns the width of the widest line, not the sum: "ab\nc" in the body font is 16. It adds the
// same advances as draw, and the cap keeps the final cast within int.
int measure(const char* text, int scale, bool small) {
  if (!text || scale < 1 || scale > 8) return 0;
  const Font& f = small ? kSmall : kBody;
  i64 widest = 0, line = 0;
  for (const u8* p = (const u8*)text; *p; p++) {
    if (*p == '\n') {
      line = 0;
      continue;
    }
    line += (i64)f.advance[glyph_of(*p)] * scale;
    if (line > kPenLimit) line = kPenLimit;
    if (line > widest) widest = line;
  }
  return (int)widest;
}

void fit(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale, int maximum,
         bool small) {
  if (!text || maximum <= 0) return;
  if (scale < 1 || scale > 8) return draw(pixels, width, height, x, y, text, color, scale, small);
  // Text that fits is drawn as it is, with its line breaks.
  if (measure(text, scale, small) <= maximum) return draw(pixels, width, height, x, y, text, color, scale, small);
  const int ellipsis = measure("...", scale, small);
  // With no room for even the dots, nothing is drawn.
  if (maximum < ellipsis) return;
  const Font& f = small ? kSmall : kBody;
  char line[256];
  int taken = 0;
  i64 used = 0;
  // Shortened text ends at its first line break. 252 characters, three dots and the terminator
  // fill line[256].
  for (const u8* p = (const u8*)text; *p && *p != '\n' && taken < 252; p++) {
    const i64 w = (i64)f.advance[glyph_of(*p)] * scale;
    // Keeps room for the dots from the start. "go to sea" is 65 pixels wide; with a maximum of 50
    // and dots of 9, "go to " (40) stays, the "s" would need 57, and the result is 49 wide.
    if (used + w + ellipsis > maximum) break;
    used += w;
    line[taken++] = (char)*p;
  }
  line[taken++] = '.';
  line[taken++] = '.';
  line[taken++] = '.';
  line[taken] = 0;
  draw(pixels, width, height, x, y, line, color, scale, small);
}

}  // namespace

void ZorvekUI_Fill(u32* pixels, int width, int height, int x, int y, int w, int h, u32 color) {
  if (!buffer_ok(pixels, width, height)) return;
  snes_ovl_fill_rect(pixels, width, height, x, y, w, h, color);
}

void ZorvekUI_Frame(u32* pixels, int width, int height, int x, int y, int w, int h) {
  // The innermost outline is 10 pixels smaller than the frame, so 12 is the least size that leaves
  // it 2 pixels.
  if (!buffer_ok(pixels, width, height) || w < 12 || h < 12) return;
  // The fill comes first, as it would cover the outlines. It also wipes whatever was inside the
  // rectangle.
  snes_ovl_fill_rect(pixels, width, height, x, y, w, h, kPanelFill);
  snes_ovl_stroke_rect(pixels, width, height, x + 1, y + 1, w - 2, h - 2, kOuterLine);
  snes_ovl_stroke_rect(pixels, width, height, x + 2, y + 2, w - 4, h - 4, kBrightBand);
  snes_ovl_stroke_rect(pixels, width, height, x + 3, y + 3, w - 6, h - 6, kBrightBand);
  snes_ovl_stroke_rect(pixels, width, height, x + 5, y + 5, w - 10, h - 10, kInnerLine);
}

void ZorvekUI_Cursor(u32* pixels, int width, int height, int x, int y, u32 color) {
  if (!buffer_ok(pixels, width, height)) return;
  // Eleven rows that grow from 1 to 6 pixels and shrink back to 1 make a triangle pointing right,
  // with x, y as its top left corner.
  for (int i = 0; i <= 10; i++)
    snes_ovl_fill_rect(pixels, width, height, x, (int)((i64)y + i), i <= 5 ? i + 1 : 11 - i, 1, color);
}

void ZorvekUI_Text(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale) {
  draw(pixels, width, height, x, y, text, color, scale, false);
}

void ZorvekUI_TextSmall(u32* pixels, int width, int height, int x, int y, const char* text, u32 color) {
  draw(pixels, width, height, x, y, text, color, 1, true);
}

// Measures the body font; text drawn with the small font needs ZorvekUI_SmallWidth, as the
// advances differ.
int ZorvekUI_TextWidth(const char* text, int scale) { return measure(text, scale, false); }

int ZorvekUI_SmallWidth(const char* text) { return measure(text, 1, true); }

void ZorvekUI_TextFit(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale,
                      int maximum) {
  fit(pixels, width, height, x, y, text, color, scale, maximum, false);
}

void ZorvekUI_SmallFit(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int maximum) {
  fit(pixels, width, height, x, y, text, color, 1, maximum, true);
}
