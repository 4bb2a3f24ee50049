// The actor cell decoder and the cell painter. Reads the ROM image, VRAM and
// CGRAM it is handed and writes only the caller's arrays; never touches the
// console or any file state.
#include "game/wide/wide_cells.h"

#include <cstring>

#include "game/wide/wide_view.h"

namespace {

// A kind and frame number become positioned sprite cells by following ROM pointers, and a single
// cell then becomes colours from VRAM and CGRAM. The decoder goes from the kind table to a frame
// table, then to a header and one or two grids that share an origin and a running count. Guest
// addresses pass through rom_offset, and one refused address ends the decode. The painter needs no
// ROM, as a WideCell carries what it has to know.
constexpr u32 kKindTableOffset = 0x199D;  // $00:999D
constexpr u32 kVramWords = 0x8000;
constexpr u32 kReservedFirst = 0x4000, kReservedLast = 0x423F;

struct Reader {
  const u8* rom;
  u32 size;
  bool byte(u32 a, u8* v) const {
    u32 off;
    if (!zwide::rom_offset(size, a, &off)) return false;
    *v = rom[off];
    return true;
  }
};

// One grid of pieces from *address; false on any unreadable byte or a full array.
bool decode_grid(const Reader& r, u32* address, u32 grid, u32 cell_size, i32 ox, i32 oy, WideCell* cells, u32 capacity,
                 u32* count) {
  const u32 columns = grid >> 4, rows = grid & 15;
  u32 a = *address;
  for (u32 j = 0; j < rows; j++)
    for (u32 k = 0; k < columns; k++) {
      u8 b0, b1, b2 = 0, b3 = 0, b4 = 0;
      if (!r.byte(a, &b0) || !r.byte(a + 1, &b1)) return false;
      i32 dx = 0, dy = 0;
      u16 tile;
      // A first byte of $FF marks the long form: FF 34 12 FE 03 is tile $1234 moved by -2 and +3.
      // Since FF FF means empty, no tile word with low byte $FF can be stored.
      if (b0 == 0xFF) {
        if (b1 == 0xFF) {  // empty position
          a += 2;
          continue;
        }
        if (!r.byte(a + 2, &b2) || !r.byte(a + 3, &b3) || !r.byte(a + 4, &b4)) return false;
        tile = (u16)(b1 | b2 << 8);
        dx = (i8)b3;
        dy = (i8)b4;
        a += 5;
      } else {
        tile = (u16)(b0 | b1 << 8);
        a += 2;
      }
      // Capacity is tested before the write, so an overfull list fails without running past the
      // array. Empty positions use no slot.
      if (*count >= capacity) return false;
      WideCell& c = cells[(*count)++];
      c.x = ox + (i32)(k * cell_size) + dx;
      c.y = oy + (i32)(j * cell_size) + dy;
      c.tile = tile;
      c.size = (u8)cell_size;
      c.reserved = 0;
    }
  *address = a;
  return true;
}

bool grid_valid(u8 grid) { return (grid >> 4) != 0 && (grid & 15) != 0; }

}  // namespace

namespace zwide {

bool rom_offset(u32 rom_size, u32 address, u32* offset) {
  // Bits 24 and up must be clear and bit 15 set. The bank supplies the offset from bit 15 up, so
  // $01:80F1 becomes $80F1 and $00:999D becomes $199D.
  if ((address & 0xFF008000u) != 0x8000u) return false;
  const u32 off = (address & 0x7FFF) | ((address >> 1) & 0x3F8000);
  if (off >= rom_size) return false;
  *offset = off;
  return true;
}

int rom_word(const u8* rom, u32 rom_size, u32 address, u16* out) {
  u32 lo, hi;
  if (!rom || !out || !rom_offset(rom_size, address, &lo) || !rom_offset(rom_size, address + 1, &hi)) return 0;
  *out = (u16)(rom[lo] | rom[hi] << 8);
  return 1;
}

bool cell_pixels(const u16* vram, const u16* cgram, u32 name_base0, u32 name_base1, const WideCell* cell, u16* out,
                 bool margin_only, bool range) {
  if (!vram || !cgram || !cell || !out || cell->size == 0 || cell->size > 16) return false;
  std::memset(out, 0, 256 * sizeof(u16));
  const u32 size = cell->size, tile = cell->tile, name = tile & 0xFF;
  const u32 base = (tile & 0x100) ? name_base1 : name_base0;
  const u32 palette = (tile >> 9) & 7;
  const int row_limit = ZorvekWide_ViewExtraY() != 0 ? 190 : 224;
  bool any = false;
  for (u32 i = 0; i < size; i++)
    for (u32 j = 0; j < size; j++) {
      const i64 x = (i64)cell->x + j, y = (i64)cell->y + i;
      // Skipped pixels also skip the range test below, so with margin_only a cell is refused just
      // for the characters of its margin pixels.
      if (margin_only && x >= 0 && x <= 255 && y >= 0 && y < row_limit) continue;
      const u32 t = (tile & 0x8000) ? size - 1 - i : i;
      const u32 u = (tile & 0x4000) ? size - 1 - j : j;
      // Within a large sprite the columns wrap inside the 16 characters of a name
      // row and each 8-pixel row steps 16 characters, wrapping inside the table
      // as the sprite unit does.
      const u32 character = ((((t & ~7u) * 2) + (name & 0xF0)) & 0xF0) | ((name + u / 8) & 0x0F);
      // For name $1F the quarter at t = 8, u = 8 is character $20, as the column wraps to 0
      // without carrying into the row. A character takes 16 words: planes 0 and 1 in the first
      // eight, 2 and 3 in the next.
      const u32 address = (base + (t & 7) + 16 * character) % kVramWords;
      const bool reserved = address >= kReservedFirst && address <= kReservedLast;
      if (reserved != range) return false;
      const u16 p01 = vram[address], p23 = vram[(address + 8) % kVramWords];
      const u32 bit = 7 - (u & 7);
      const u32 index = ((p01 >> bit) & 1) | ((p01 >> (bit + 8)) & 1) << 1 | ((p23 >> bit) & 1) << 2 |
                        ((p23 >> (bit + 8)) & 1) << 3;
      if (!index) continue;
      // Bit 15 keeps an opaque black apart from a transparent 0. Sprite palettes fill the upper
      // half of CGRAM, hence 128.
      out[i * size + j] = (u16)(cgram[128 + palette * 16 + index] | 0x8000);
      any = true;
    }
  return any;
}

}  // namespace zwide

u32 ZorvekWideEntities_Decode(const u8* rom, u32 rom_size, u32 kind, u32 frame, i32 origin_x, i32 origin_y,
                              WideCell* cells, u32 capacity) {
  if (frame >= 256 || kind >= kWideKinds || !rom || !cells) return kWideDecodeFailed;
  const u32 entry = kKindTableOffset + 3 * kind;
  if ((u64)entry + 3 > rom_size) return kWideDecodeFailed;
  const u32 table = rom[entry] | (u32)rom[entry + 1] << 8 | (u32)rom[entry + 2] << 16;
  u16 header;
  // The header word is an address within the table's own bank, so bit 15 must be set for it to
  // land in ROM.
  if (!zwide::rom_word(rom, rom_size, table + 2 * frame, &header) || !(header & 0x8000)) return kWideDecodeFailed;
  const Reader r{rom, rom_size};
  u32 a = (table & 0xFF0000) | header;
  u8 grid, flags;
  if (!r.byte(a, &grid) || !grid_valid(grid) || !r.byte(a + 1, &flags)) return kWideDecodeFailed;
  a += 2;
  const u32 first_size = (flags & 1) ? 16 : 8;
  u32 count = 0;
  if (!decode_grid(r, &a, grid, first_size, origin_x, origin_y, cells, capacity, &count)) return kWideDecodeFailed;
  if (!(flags & 0x80)) return count;
  if (!r.byte(a, &grid) || !grid_valid(grid)) return kWideDecodeFailed;
  a += 1;
  // The second grid follows the first without a flags byte, takes the other size (24 - 16 = 8, 24
  // - 8 = 16) and appends after the first grid's cells.
  if (!decode_grid(r, &a, grid, 24 - first_size, origin_x, origin_y, cells, capacity, &count)) return kWideDecodeFailed;
  return count;
}

bool ZorvekWideEntities_Pixels(const u16* vram, const u16* cgram, u32 name_base0, u32 name_base1, const WideCell* cell,
                               u16* out, bool margin_only) {
  return zwide::cell_pixels(vram, cgram, name_base0, name_base1, cell, out, margin_only, false);
}
