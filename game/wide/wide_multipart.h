// The large props of the boss and set-piece rooms 64 to 72: a queued
// multi-part prop as cells (body frame plus parts placed from the game's
// offset table), and the drawing height of the special prop of room 64 and of
// its tail. Pure functions of the ROM and the live WRAM; every result is
// refused unless the drawing code, the tables and the records are exactly in
// the known state.
#pragma once
#include "game/wide/wide_cells.h"
#include "base/types.h"

// Cells of queue entry `queue_index` (a type-3 prop), or -1.
int ZorvekWideMultipart_PacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index, WideCell* cells,
                                    u32 capacity);
bool ZorvekWideMultipart_PropDrawOffset(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index, i32* offset);
bool ZorvekWideMultipart_PropTailDrawOffset(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index,
                                            i32* offset);

namespace zwide {

// Whether kind `kind` may be rebuilt as a prop in `room` at entity offset `entity`.
bool allowed(const u8* rom, u32 rom_size, u32 room, u32 kind, u32 entity);
// Adds the cells of (set, frame) at (x, y) to the 256-cell array; frame 255
// adds nothing. `flash` turns every new cell to palette 7.
bool append(const u8* rom, u32 rom_size, u32 set, u32 frame, i32 x, i32 y, bool flash, WideCell* cells, u32* count);
// Whether queue entry `queue_index` is the special prop of room 64.
bool prop_packet_source(const u8* rom, u32 rom_size, const u8* wram, u32 queue_index);

}  // namespace zwide
