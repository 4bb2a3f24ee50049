// The map builder at $02:C5C6 (routine 13 of the bank-2 word table, reached
// through the far-call dispatcher), performed one guest instruction per hook
// call from $02:C5D5 on, after the engine has run its fill loop; and the entry
// of the dispatcher's compiled JML [$0010], which offers every far call to the
// three modules whose routines it reaches.
#pragma once
#include "game/natives/far_call_shared.h"
#include "base/types.h"

struct CpuState;

// The entry of the compiled $00:80E6: hands the call to the death menu, the map
// builder and the player intent, in that order; never handles it.
bool ZorvekDispatch68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

// The ROM contract: 1 for a 1 MiB image holding the routine, the dispatcher and
// the word table's entry for $C5C6.
int ZorvekMap68_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc.
int ZorvekMap68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                        u64 frame_generation, u32 pc, u32* next_pc);
// Arms the owner when the far call is routine 13's; never handles the call.
bool ZorvekMap68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekMap68_BeforeFrame();

// Counters, in report order.
struct ZorvekMap68Stats {
  u64 entries, instructions, deadlines, refused;
};
const ZorvekMap68Stats* ZorvekMap68_Stats();
// Whether the owner is armed, with the PC it expects and its at-entry flag.
bool ZorvekMap68_Expecting(u32* pc, bool* at_entry);
void ZorvekMap68_ResetForTests();
const wave68::OpRow* ZorvekMap68_Ops(u32* count);
