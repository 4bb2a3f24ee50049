// The death menu at $02:D54E (routine 14 of the bank-2 word table, reached
// through the far-call dispatcher) and its cursor routine at $02:D59C,
// performed one guest instruction per hook call; every call they make goes to
// the engine, and the steps go on at the call's return point.
#pragma once
#include "game/natives/far_call_shared.h"
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image holding the menu with its cursor
// table, the dispatcher and the word table's entry for $D54E.
int ZorvekDeathMenu68_Source(const u8* rom, u32 size);
int ZorvekDeathMenu68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32* next_pc);
// Arms the menu's pending record when the far call is routine 14's; never
// handles the call.
bool ZorvekDeathMenu68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekDeathMenu68_BeforeFrame();

// Counters, in report order.
struct ZorvekDeathMenu68Stats {
  u64 entries, parent, child, deadlines, refused;
};
const ZorvekDeathMenu68Stats* ZorvekDeathMenu68_Stats();
// Whether part p's (0 the menu, 1 the cursor routine) pending and owner
// records are armed.
bool ZorvekDeathMenu68_PendingArmed(u32 part);
bool ZorvekDeathMenu68_OwnerArmed(u32 part);
void ZorvekDeathMenu68_ResetForTests();
const wave68::OpRow* ZorvekDeathMenu68_Ops(u32* count);
