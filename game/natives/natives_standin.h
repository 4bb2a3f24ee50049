// Stand-in for the game's native routine modules: every observing entry declines
// and leaves the machine alone, and every before-frame has nothing to register.
#pragma once
#include "runtime/types.h"

struct CpuState;

// Observing native entries (translated bodies call them at the routine's top).
#define ZORVEK_NATIVE_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_NATIVE_ENTRY(ZorvekTiles68_RowsEntry);
ZORVEK_NATIVE_ENTRY(ZorvekTiles68_QueueEntry);

void ZorvekTiles68_BeforeFrame();
