// The cloud of room 40 in the zoomed view: recognised in the captured sprite
// table and decoded from the ROM, so that the frame assembly keeps its sprites
// out of the actor matching.
#pragma once
#include "game/wide/wide_cells.h"
#include "base/types.h"

struct WideCloudView {
  WideCell cells[64];
  u8 claimed[128];  // one per OAM entry
  u32 cell_count;
  u32 claimed_count;
  u32 valid;
  i32 x, y;  // the origin used
};
static_assert(sizeof(WideCloudView) == 916, "the cloud record is 916 bytes");

// Cleared first and on every failure; true when the cloud's cells were found
// in the captured sprite table from entry 8 on.
bool ZorvekCloudView75_Capture(WideCloudView* record, const u8* view, const u8* rom, u32 rom_size);
