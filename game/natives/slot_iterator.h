// The loop control of the game's second task-slot walker ($01:C695, called from
// $01:C68F): the slot tests and the stepping over the 33 slots of $40 bytes at
// $0500 run natively, each active slot's calls are handed to the engine (wave 52:
// direct bus, cpu_instruction_timing_commit per instruction, and the run's
// deadline ends native execution for the rest of the walk).
#pragma once
#include "base/types.h"

struct CpuState;

int ZorvekNativeIterator52_Source(const u8* rom, u32 size);
int ZorvekNativeIterator52_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                   u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekNativeIterator52_BeforeFrame();

// Counters, in report order.
struct ZorvekIterator52Stats {
  u64 armed, runs, instructions, inactive, active, complete, deadlines, refused;
};
const ZorvekIterator52Stats* ZorvekNativeIterator52_Stats();
void ZorvekNativeIterator52_ResetForTests();
