// The game's three full-screen menu screens, recognised from the picture
// unit's state and video memory, and redrawn across the wide frame: the
// borders move out to the frame's edges and the repeating top and bottom
// patterns and the divider lines continue across the gap. Pure functions.
#pragma once
#include "base/types.h"

struct Ppu;

// Screen 1 (inventory), 2 or 3; 0 when no menu screen shows.
int ZorvekMenuPresentation_Identify(const Ppu* ppu, const u8* wram);
// Draws the widened menu screen into dst (pitches in bytes) from the wide
// frame src of the same width, the console's 256 columns centred in it. False
// with dst untouched when the frame is no menu screen or does not repeat where
// the widening would repeat it.
bool ZorvekMenuPresentation_Draw(u32* dst, int dst_pitch, const u32* src, int src_pitch, int width, int height,
                                 const Ppu* ppu, const u8* wram, bool enabled);
