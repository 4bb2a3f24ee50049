// Actor cells of the wide view: the game's sprite frame layouts read from the
// ROM into flat cell lists, and one cell turned into pixels from the picture
// unit's VRAM and CGRAM. Pure functions: no state, nothing touched beyond the
// caller's buffers.
#pragma once
#include "base/types.h"

// One decoded actor cell: the screen position of its top-left corner, its OAM
// tile word and its size (8 or 16).
struct WideCell {
  i32 x;
  i32 y;
  u16 tile;
  u8 size;
  u8 reserved;  // always 0
};
static_assert(sizeof(WideCell) == 12, "WideCell is a 12-byte record");

// Returned by the decoder on any failure.
constexpr u32 kWideDecodeFailed = 0xFFFFFFFFu;
// Kinds of the kind table at $00:999D.
constexpr u32 kWideKinds = 76;

// The cells of frame `frame` of kind `kind` placed from (origin_x, origin_y),
// in ROM order, or kWideDecodeFailed (cells already written stay).
u32 ZorvekWideEntities_Decode(const u8* rom, u32 rom_size, u32 kind, u32 frame, i32 origin_x, i32 origin_y,
                              WideCell* cells, u32 capacity);
// cell_pixels without the range flag.
bool ZorvekWideEntities_Pixels(const u16* vram, const u16* cgram, u32 name_base0, u32 name_base1, const WideCell* cell,
                               u16* out, bool margin_only);

namespace zwide {

// True when the 24-bit LoROM guest address lies in a ROM half of a bank inside
// the image; *offset is then its image offset.
bool rom_offset(u32 rom_size, u32 address, u32* offset);
// The little-endian word at `address` and the address after it; 0 when either
// byte is not readable.
int rom_word(const u8* rom, u32 rom_size, u32 address, u16* out);

// The cell as size x size BGR15 pixels (bit 15 = opaque, 0 = transparent) into
// a 256-pixel buffer, row stride = size. `margin_only` skips the pixels inside
// the native picture; `range` selects whether the character rows must lie
// inside VRAM words $4000-$423F (true) or outside them (false). True when any
// pixel is opaque; false for a refused cell.
bool cell_pixels(const u16* vram, const u16* cgram, u32 name_base0, u32 name_base1, const WideCell* cell, u16* out,
                 bool margin_only, bool range);

}  // namespace zwide
