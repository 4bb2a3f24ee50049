// Stand-in for the take-over natives of the actor computations, the actor command
// selector and the inline-table runner: each declines, so the translated body runs
// the routine itself.
#pragma once
#include "runtime/types.h"

struct CpuState;

#define ZORVEK_TAKEOVER_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_TAKEOVER_ENTRY(ZorvekNativeActorCommands_Run);
ZORVEK_TAKEOVER_ENTRY(ZorvekInlineTable_Run);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Cell);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Sample);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Offscreen);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Integrate);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Clamp);
ZORVEK_TAKEOVER_ENTRY(ZorvekActorCompute_Project);
#undef ZORVEK_TAKEOVER_ENTRY
