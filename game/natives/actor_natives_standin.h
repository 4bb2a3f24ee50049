// Stand-in for the conditions the actor natives share, until their module lands:
// the display test and the actor conditions on WRAM.
#pragma once
#include "runtime/types.h"

// The picture unit exists and its last $2100 value has bit 7 clear (no forced blank).
bool zorvek_actor_display_on();
// The actor index is a multiple of 64 from 64 to 2048; WRAM $0406 = 0, $100E = 0,
// $023D = 15, $0275 = $81, $0520 != 0, $0521 = 0; the actor's status byte
// ($0500 + index) is at least $C0 and its kind ($0518 + index) is 2.
bool zorvek_actor_common_wram(const u8* wram, u16 index);
