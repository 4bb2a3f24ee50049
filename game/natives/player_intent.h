// The two player-intent routines of bank 2 reached through the far-call
// dispatcher: routine 17 at $02:80A0 (the slot's direction from its input
// bits) and routine 19 at $02:80EA (its four velocity bytes), performed one
// guest instruction per hook call on the actor slot in X.
#pragma once
#include "game/natives/far_call_shared.h"
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image holding both routines with their two
// tables, the dispatcher and the word table's entries for $80A0 and $80EA.
int ZorvekPlayerIntent68_Source(const u8* rom, u32 size);
int ZorvekPlayerIntent68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                 u64 frame_generation, u32 pc, u32* next_pc);
// Arms the pending record when the far call is routine 17's or 19's; never
// handles the call.
bool ZorvekPlayerIntent68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return,
                                        u32* result);
void ZorvekPlayerIntent68_BeforeFrame();
// The routine that direct page $10-$13 of `wram` selects ($02:80A0 or
// $02:80EA), or 0.
u32 intent_selected68(const u8* wram);

// Counters, in report order.
struct ZorvekPlayerIntent68Stats {
  u64 entries, instructions, deadlines, refused;
};
const ZorvekPlayerIntent68Stats* ZorvekPlayerIntent68_Stats();
bool ZorvekPlayerIntent68_PendingArmed();
// Whether the owner is armed, with the PC it expects.
bool ZorvekPlayerIntent68_Expecting(u32* pc);
void ZorvekPlayerIntent68_ResetForTests();
const wave68::OpRow* ZorvekPlayerIntent68_Ops(u32* count);
