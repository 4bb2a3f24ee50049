// The dialogue font over the synthetic image: glyphs equal what the picture
// unit draws from the same tilemap words, the capture's refusals, the text box
// tiles and clipping.
#include <algorithm>
#include <vector>

#include "tests/features/cameo_scene.h"

namespace {

using cameo_test::Scene;

struct Font : Scene {};

// Pixels of value 3 of background 3 in a frame whose tilemap holds the given
// character code's two words at tile row 1, column 1.
std::vector<bool> rendered_glyph(Scene& s, u32 code) {
  Ppu* p = s.h.ppu;
  // Only value 3 gets a colour, so pixels of values 1 and 2 look like the background and the
  // comparison below sees value 3 alone.
  for (int i = 0; i < 4; i++) p->cgram[i] = i == 3 ? 0x7FFF : 0;
  p->vram[0x3C00 + 32 + 1] = cameo_test::font_word(code, 0);
  p->vram[0x3C00 + 64 + 1] = cameo_test::font_word(code, 1);
  s.h.reg(0x2C, 0x04);
  s.h.reg16(0x11, 0);
  s.h.reg16(0x12, 0x3FF);  // line 1 shows row 0
  s.h.render();
  std::vector<bool> on(8 * 16);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 8; x++) on[y * 8 + x] = s.h.px(8 + x, 8 + y) != s.h.px(0, 0);
  p->vram[0x3C00 + 32 + 1] = p->vram[0x3C00 + 64 + 1] = 0;
  return on;
}

// Draws one character into a buffer of exactly its scaled size and reads back the top-left pixel
// of each scale by scale block. At scale 3 the buffer is 24 wide, so font pixel 2,1 is read at 1 *
// 3 * 24 + 2 * 3 = 78.
std::vector<bool> drawn_glyph(u8 ch, int scale = 1) {
  std::vector<u32> px(8 * 16 * scale * scale, 0);
  ZorvekDialogueFont_DrawChar(px.data(), 8 * scale, 16 * scale, 0, 0, ch, scale);
  std::vector<bool> on(8 * 16);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 8; x++) {
      const u32 v = px[(size_t)y * scale * 8 * scale + x * scale];
      EXPECT_TRUE(v == 0 || v == 0xFFFFFFFFu);
      on[y * 8 + x] = v == 0xFFFFFFFFu;
    }
  return on;
}

TEST_F(Font, CharactersDrawTheGlyphsThePictureUnitDrawsForTheirCodes) {
  ASSERT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  ASSERT_TRUE(ZorvekDialogueFont_Ready());
  // The capitals and digits here keep their ASCII codes, small letters run from 93 (z is 93 + 25 =
  // 118), and ~ and # come out as the question mark's 63.
  const struct {
    u8 ch;
    u32 code;
  } cases[] = {{'a', 93}, {'z', 118}, {'A', 65}, {'Q', 81}, {'0', 48}, {'9', 57}, {'!', 47}, {'\'', 92},
               {'(', 42}, {')', 43},  {',', 44}, {'-', 45}, {'.', 46}, {':', 58}, {'?', 63}, {'~', 63},
               {'#', 63}, {' ', 254}};
  for (const auto& c : cases) {
    EXPECT_EQ(ZorvekDialogueFont_Code(c.ch), c.code) << c.ch;
    const std::vector<bool> want = rendered_glyph(*this, c.code);
    EXPECT_EQ(drawn_glyph(c.ch), want) << "'" << c.ch << "'";
    EXPECT_EQ(drawn_glyph(c.ch, 3), want) << "'" << c.ch << "' at scale 3";
  }
  std::vector<bool> blank(8 * 16, false);
  EXPECT_EQ(drawn_glyph(' '), blank) << "the space has no tiles";
  // Two blank glyphs would also compare equal in the loop, so one letter has to show pixels.
  EXPECT_NE(drawn_glyph('a'), blank);
}

// Each refusal comes from one broken condition, mended before the next is tried. A refused capture
// also withdraws the earlier good one, so Ready turns false and drawing does nothing.
TEST_F(Font, CaptureNeedsTheOverworldSetUpAndTheExpectedTiles) {
  ASSERT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  h.reg(0x05, 0x01);
  EXPECT_FALSE(ZorvekDialogueFont_Capture(h.ppu)) << "background 3 priority clear";
  EXPECT_FALSE(ZorvekDialogueFont_Ready());
  std::vector<u32> px(64, 0);
  ZorvekDialogueFont_DrawChar(px.data(), 8, 8, 0, 0, 'a', 1);
  EXPECT_EQ(px, std::vector<u32>(64, 0)) << "nothing drawn while not ready";
  h.reg(0x05, 0x09);
  ASSERT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  h.reg(0x0C, 0x05);
  EXPECT_FALSE(ZorvekDialogueFont_Capture(h.ppu)) << "characters elsewhere";
  h.reg(0x0C, 0x06);
  // Tiles are 8 words of two bit planes each, with the characters at word 0x6000, so this is row 3
  // of tile 382, the box's bottom right corner.
  h.ppu->vram[0x6000 + 8 * 382 + 3] ^= 1;  // one box pixel
  EXPECT_FALSE(ZorvekDialogueFont_Capture(h.ppu));
  h.ppu->vram[0x6000 + 8 * 382 + 3] ^= 1;
  h.ppu->vram[0x6000 + 8 * 300 + 3] ^= 1;  // an unused tile
  EXPECT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  rom[cameo_test::kFontTable + 100] ^= 1;
  ZorvekDialogueFont_Init(rom.data(), (u32)rom.size());
  EXPECT_FALSE(ZorvekDialogueFont_Capture(h.ppu)) << "a changed font table";
}

u32 box_colour(u32 tile, int x, int y) {
  const u8 v = cameo_test::font_pixel(tile, (u32)x, (u32)y);
  return v == 3 ? 0xFFFFFFFFu : v == 2 ? 0xFF303030u : 0xFF000000u;
}

TEST_F(Font, BoxesUseTheBorderTilesAlignedToTheirEdges) {
  ASSERT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  std::vector<u32> px(64 * 64, 0x12345678);
  // A box needs two 8-pixel tiles each way: 2 * 8 * 2 = 32 at scale 2, so 31 draws nothing and 32
  // is four corners with no edge between them.
  ZorvekDialogueFont_DrawBox(px.data(), 64, 64, 0, 0, 31, 31, 2);
  EXPECT_EQ(px, std::vector<u32>(64 * 64, 0x12345678)) << "31 x 31 at scale 2 is too small";
  ZorvekDialogueFont_DrawBox(px.data(), 64, 64, 4, 4, 32, 32, 2);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      const int j = x - 4, i = y - 4;
      u32 want = 0x12345678;
      if (j >= 0 && j < 32 && i >= 0 && i < 32) {
        const u32 tile = i < 16 ? (j < 16 ? 364 : 366) : (j < 16 ? 380 : 382);
        want = box_colour(tile, (j % 16) / 2, (i % 16) / 2);
      }
      ASSERT_EQ(px[y * 64 + x], want) << x << "," << y;
    }
  // 43 x 37 at scale 1: edges repeat from the top-left, the right and bottom
  // borders sit on the box's own edges.
  std::vector<u32> box(43 * 37, 0);
  ZorvekDialogueFont_DrawBox(box.data(), 43, 37, 0, 0, 43, 37, 1);
  // The right border starts at 43 - 8 = 35 and the bottom one at 37 - 8 = 29. Edge tiles count
  // from 8, so column 34 is (34 - 8) % 8 = 2 of tile 365, cut short there by the corner. Tile 0
  // stands for the plain black inside.
  const struct {
    int j, i;
    u32 tile;
    int tx, ty;
  } probes[] = {{0, 0, 364, 0, 0},   {13, 2, 365, 5, 2},  {34, 7, 365, 2, 7},  {35, 0, 366, 0, 0},
                {42, 7, 366, 7, 7},  {3, 20, 367, 3, 4},  {40, 20, 383, 5, 4}, {2, 29, 380, 2, 0},
                {21, 36, 381, 5, 7}, {42, 36, 382, 7, 7}, {20, 20, 0, 0, 0},   {34, 28, 0, 0, 0}};
  for (const auto& p : probes)
    EXPECT_EQ(box[p.i * 43 + p.j], p.tile ? box_colour(p.tile, p.tx, p.ty) : 0xFF000000u) << p.j << "," << p.i;
}

// Stray writes are looked for in two ways: the guard words catch those before or after the buffer,
// while those that wrap into a neighbouring row land inside it and differ from the cropped
// picture.
TEST_F(Font, DrawingIsClippedToTheBuffer) {
  ASSERT_TRUE(ZorvekDialogueFont_Capture(h.ppu));
  constexpr int W = 40, H = 30, kGuard = 4096;
  const u32 guard = 0xA5A5A5A5;
  std::vector<u32> buf(W * H + 2 * kGuard, guard);
  u32* px = buf.data() + kGuard;
  std::fill(px, px + W * H, 0);
  // The same strokes into a buffer large enough to hold them whole, cropped.
  constexpr int kPad = 64, BW = W + 2 * kPad, BH = H + 2 * kPad;
  std::vector<u32> big(BW * BH, 0);
  // The margin of 64 holds these strokes whole, even the 7 at scale 8: 128 rows high from row -40,
  // it ends at 64 - 40 + 128 = 152 of 158 rows.
  const struct {
    int x, y;
    u8 ch;
    int scale;
  } chars[] = {{-5, -9, 'a', 3}, {W - 3, H - 7, 'z', 3}, {-20, 10, 'Q', 2}, {10, -40, '7', 8}};
  for (const auto& c : chars) {
    ZorvekDialogueFont_DrawChar(px, W, H, c.x, c.y, c.ch, c.scale);
    ZorvekDialogueFont_DrawChar(big.data(), BW, BH, c.x + kPad, c.y + kPad, c.ch, c.scale);
  }
  ZorvekDialogueFont_DrawBox(px, W, H, W - 20, -10, 40, 24, 1);
  ZorvekDialogueFont_DrawBox(big.data(), BW, BH, W - 20 + kPad, -10 + kPad, 40, 24, 1);
  for (int i = 0; i < kGuard; i++) {
    ASSERT_EQ(buf[i], guard);
    ASSERT_EQ(buf[kGuard + W * H + i], guard);
  }
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++) ASSERT_EQ(px[y * W + x], big[(y + kPad) * BW + x + kPad]) << x << "," << y;
  EXPECT_NE(std::count(px, px + W * H, 0xFFFFFFFFu), 0);
}

}  // namespace
