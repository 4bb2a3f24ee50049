// Writes game/menus/zorvek_ui_fonts.cpp: the overlay kit's two glyph tables,
// rasterised with FreeType from a free outline font (DejaVu Sans, Debian's
// fonts-dejavu-core, whose licence allows derived bitmaps) into the kit's cell
// and ink limits, each glyph placed in the advance the kit prints it with.
// The table is committed; run this only to change the fonts:
//   zorvek_ui_fontgen /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf game/menus/zorvek_ui_fonts.cpp
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstring>

#include "game/menus/zorvek_ui.h"

namespace {

struct Cell {
  int columns, rows, bytes;
  int ink_left, ink_right, ink_top, ink_bottom;  // inclusive
  int pixel_size, baseline;                      // font size, baseline row
  const u8* advance;
};

// Renders code `c` into `out` (4-bit coverage, two pixels a byte).
bool render(FT_Face face, const Cell& cell, int c, u8* out) {
  std::memset(out, 0, cell.bytes);
  if (FT_Set_Pixel_Sizes(face, 0, cell.pixel_size)) return false;
  if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT)) return false;
  const FT_Bitmap& bm = face->glyph->bitmap;
  const int advance = cell.advance[c - 32];
  // The ink starts at its own bearing from the pen (column 2), moved by half
  // of what the kit's advance gives more than the font's own (so a narrow
  // glyph in a wide advance sits in its middle), and pulled left so it stays
  // within the advance where it can.
  const int natural = (int)((face->glyph->advance.x + 32) >> 6);
  int left = 2 + face->glyph->bitmap_left + (advance > natural ? (advance - natural) / 2 : 0);
  if (left + (int)bm.width > 2 + advance + 1) left = 2 + advance + 1 - (int)bm.width;
  if (left < cell.ink_left) left = cell.ink_left;
  const int top = cell.baseline - face->glyph->bitmap_top;
  for (unsigned r = 0; r < bm.rows; r++)
    for (unsigned k = 0; k < bm.width; k++) {
      const int x = left + (int)k, y = top + (int)r;
      if (x < cell.ink_left || x > cell.ink_right || y < cell.ink_top || y > cell.ink_bottom) continue;
      const u8 v = bm.buffer[r * bm.pitch + k];
      const int q = (v * 15 + 127) / 255;
      const int n = y * cell.columns + x;
      out[n >> 1] |= (n & 1) ? q : q << 4;
    }
  return true;
}

bool write_table(FILE* f, FT_Face face, const Cell& cell, const char* name) {
  std::fprintf(f, "const u8 %s[kZorvekUiGlyphs][%d] = {\n", name, cell.bytes);
  u8 glyph[200];
  for (int c = 32; c <= 126; c++) {
    if (!render(face, cell, c, glyph)) return false;
    std::fprintf(f, "    {  // '%c'\n", c);
    const int per_row = cell.columns / 2;
    for (int r = 0; r < cell.rows; r++) {
      std::fprintf(f, "        ");
      for (int k = 0; k < per_row; k++) std::fprintf(f, "0x%02X,", glyph[r * per_row + k]);
      std::fprintf(f, "\n");
    }
    std::fprintf(f, "    },\n");
  }
  std::fprintf(f, "};\n");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FONT.ttf OUT.cpp\n", argv[0]);
    return 2;
  }
  FT_Library lib;
  FT_Face face;
  if (FT_Init_FreeType(&lib) || FT_New_Face(lib, argv[1], 0, &face)) {
    std::fprintf(stderr, "[fontgen] cannot open %s\n", argv[1]);
    return 1;
  }
  FILE* f = std::fopen(argv[2], "wb");
  if (!f) {
    std::fprintf(stderr, "[fontgen] cannot write %s\n", argv[2]);
    return 1;
  }
  const Cell body = {20, 20, 200, 1, 15, 2, 17, 13, 13, ui_body_advance};
  const Cell small = {16, 12, 96, 1, 10, 0, 9, 9, 7, ui_small_advance};
  std::fprintf(f,
               "// The overlay kit's glyphs, written by tools/fonts/zorvek_ui_fontgen.cpp from\n"
               "// DejaVu Sans (Bitstream Vera licence; derived bitmaps are free to use).\n"
               "#include \"game/menus/zorvek_ui.h\"\n\n"
               "// clang-format off\n");
  bool ok = write_table(f, face, body, "ui_body_alpha");
  std::fprintf(f, "\n");
  ok = ok && write_table(f, face, small, "ui_small_alpha");
  std::fprintf(f, "// clang-format on\n");
  ok = std::fclose(f) == 0 && ok;
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  if (!ok) std::fprintf(stderr, "[fontgen] could not render every glyph\n");
  return ok ? 0 : 1;
}
