// The dialogue font: the table from $02:8C29, the used-tile set, the capture
// from VRAM and the character and box drawing. Reads the picture unit's VRAM
// and registers only; never writes guest state.
#include "game/features/dialogue_font.h"

#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "base/fnv.h"
#include "snes/ppu.h"

namespace {

constexpr u32 kTableOffset = 0x10C29;  // $02:8C29
// Each of 256 codes owns two words: 2 * code describes the upper 8 x 8 half and 2 * code + 1 the
// lower, so a u8 code stays inside the table.
constexpr u32 kTableWords = 512;
constexpr u32 kTiles = 512;
constexpr u16 kCharBase = 0x6000;  // background 3's characters

struct Font {
  u16 table[kTableWords];
  u8 used[kTiles];
  // One byte per pixel, row by row, with values 0 to 3. Tiles not marked in used stay zero,
  // because Capture skips them.
  u8 tiles[kTiles][64];
  bool loaded;
  // Set at the end of a successful Capture. Both drawing functions test it, so they don't draw
  // from tiles that were not checked.
  bool ready;
};
Font s_font;

// Clips pixel by pixel, so a block partly off any edge, even at negative coordinates, still draws
// its visible part.
void put_block(u32* pixels, int width, int height, int x, int y, int scale, u32 colour) {
  for (int dy = 0; dy < scale; dy++) {
    const int py = y + dy;
    if (py < 0 || py >= height) continue;
    for (int dx = 0; dx < scale; dx++) {
      const int px = x + dx;
      if (px >= 0 && px < width) pixels[(size_t)py * width + px] = colour;
    }
  }
}

}  // namespace

u8 ZorvekDialogueFont_Code(u8 ch) {
  // Lower-case letters sit four codes below ASCII: 'a' (97) becomes 93 and 'z' (122) becomes 118.
  if (ch >= 'a' && ch <= 'z') return (u8)(ch - 4);
  if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return ch;
  switch (ch) {
    case ' ': return 254;
    case '!': return 47;
    case '\'': return 92;
    case '(': return 42;
    case ')': return 43;
    case ',': case '-': case '.': case ':': case '?': return ch;
    // Anything else is shown as code 63, the question mark.
    default: return 63;
  }
}

void ZorvekDialogueFont_Init(const u8* rom, u32 size) {
  std::memset(&s_font, 0, sizeof s_font);
  // A refusal leaves loaded false, which makes later captures fail too.
  if (!rom || size != 0x100000 || !rom_contract_holds(kContractDialogueFontTable, rom, size)) return;
  for (u32 i = 0; i < kTableWords; i++)
    s_font.table[i] = (u16)(rom[kTableOffset + 2 * i] | rom[kTableOffset + 2 * i + 1] << 8);
  // These 95 characters yield each code DrawChar can ask for, since bytes outside the range map to
  // 63, which '?' marks here.
  for (int ch = 32; ch <= 126; ch++) {
    const u32 code = ZorvekDialogueFont_Code((u8)ch);
    for (u32 half = 0; half < 2; half++) {
      const u16 word = s_font.table[2 * code + half];
      // Bit 9 set means this half has no tile to draw; DrawChar skips the same words.
      if (!(word & 0x200)) s_font.used[word & 0x1FF] = 1;
    }
  }
  // The border is drawn by tile number without going through the table, so its tiles need marking
  // here to be hashed and decoded.
  for (u16 t : kDialogueBoxTiles) s_font.used[t] = 1;
  s_font.loaded = true;
}

bool ZorvekDialogueFont_Capture(const Ppu* ppu) {
  s_font.ready = false;
  // Mode 1 with background 3's priority bit gives 9, and low nibble 6 of bg34nba puts background
  // 3's characters at word $6000. Other settings mean VRAM may hold something else there.
  if (!s_font.loaded || !ppu || ppu->bgmode != 9 || ppu->bg12nba != 0x00 || ppu->bg34nba != 0x06) return false;
  u64 h = kFnv64Basis;
  for (u32 t = 0; t < kTiles; t++) {
    if (!s_font.used[t]) continue;
    // The tile number goes into the digest before its eight words, low byte first, in ascending
    // tile order. Changing the order or the used set changes the digest.
    h = fnv1a64_value(h, (u8)t);
    h = fnv1a64_value(h, (u8)(t >> 8));
    for (u32 r = 0; r < 8; r++) {
      const u16 w = ppu->vram[(kCharBase + 8 * t + r) & 0x7FFF];
      h = fnv1a64_value(h, (u8)w);
      h = fnv1a64_value(h, (u8)(w >> 8));
    }
  }
  if (!rom_contract_observe(kContractDialogueFontTiles, h)) return false;
  // Decoding is a second pass so that a refused digest leaves the tiles untouched.
  for (u32 t = 0; t < kTiles; t++) {
    if (!s_font.used[t]) continue;
    for (u32 r = 0; r < 8; r++) {
      const u16 w = ppu->vram[(kCharBase + 8 * t + r) & 0x7FFF];
      // The low byte holds bit 0 of each pixel, the high byte bit 1, leftmost pixel in the top
      // bit. With w = 0x8001, pixel 0 is 2 and pixel 7 is 1.
      for (u32 x = 0; x < 8; x++)
        s_font.tiles[t][8 * r + x] = (u8)(((w >> (7 - x)) & 1) | ((w >> (15 - x)) & 1) << 1);
    }
  }
  s_font.ready = true;
  return true;
}

bool ZorvekDialogueFont_Ready() { return s_font.ready; }

void ZorvekDialogueFont_DrawChar(u32* pixels, int width, int height, int x, int y, u8 ch, int scale) {
  if (!s_font.ready || !pixels || width <= 0 || height <= 0 || scale < 1 || scale > 8) return;
  const u32 code = ZorvekDialogueFont_Code(ch);
  for (int half = 0; half < 2; half++) {
    const u16 word = s_font.table[2 * code + half];
    if (word & 0x200) continue;
    // Bit 9 is clear here, so the index stays below 512.
    const u8* tile = s_font.tiles[word & 0x3FF];
    for (int row = 0; row < 8; row++) {
      // Bit 15 flips the tile vertically and bit 14 horizontally: a flipped row 0 reads tile row
      // 7.
      const int sr = (word & 0x8000) ? 7 - row : row;
      for (int col = 0; col < 8; col++) {
        const int sc = (word & 0x4000) ? 7 - col : col;
        if (tile[8 * sr + sc] == 3)
          put_block(pixels, width, height, x + col * scale, y + (row + 8 * half) * scale, scale, 0xFFFFFFFFu);
      }
    }
  }
}

void ZorvekDialogueFont_DrawBox(u32* pixels, int width, int height, int x, int y, int box_width, int box_height,
                                int scale) {
  if (!s_font.ready || !pixels || width <= 0 || height <= 0 || scale < 1 || scale > 8) return;
  const int border = 8 * scale;
  // Smaller boxes would make opposite borders overlap.
  if (box_width < 2 * border || box_height < 2 * border) return;
  for (int i = 0; i < box_height; i++) {
    const int py = y + i;
    if (py < 0 || py >= height) continue;
    const bool top = i < border, bottom = i >= box_height - border;
    const int trow = i < box_height - border ? (i % border) / scale : (i - (box_height - border)) / scale;
    for (int j = 0; j < box_width; j++) {
      const int px = x + j;
      if (px < 0 || px >= width) continue;
      const bool left = j < border, right = j >= box_width - border;
      const int tcol = j < box_width - border ? (j % border) / scale : (j - (box_width - border)) / scale;
      int tile;
      if (top) tile = left ? 364 : right ? 366 : 365;
      else if (bottom) tile = left ? 380 : right ? 382 : 381;
      else if (left) tile = 367;
      else if (right) tile = 383;
      else tile = -1;
      u32 colour = 0xFF000000u;
      if (tile >= 0) {
        const u8 v = s_font.tiles[tile][8 * trow + tcol];
        // Values 0 and 1 both become opaque black, matching the inside.
        colour = v == 3 ? 0xFFFFFFFFu : v == 2 ? 0xFF303030u : 0xFF000000u;
      }
      pixels[(size_t)py * width + px] = colour;
    }
  }
}
