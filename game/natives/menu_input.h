// The menu selection routine at $02:B2F6 (entry 1 of the bank-2 word table,
// reached through the far-call dispatcher), performed one guest instruction per
// hook call while the engine runs the guest; every call it makes goes to the
// engine, and the module takes over again at the call's return point.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image holding the routine, the dispatcher and
// the word table's entry for $B2F6.
int ZorvekMenuInput67_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc.
int ZorvekMenuInput67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekMenuInput67_BeforeFrame();

// Counters, in report order.
struct ZorvekMenuInput67Stats {
  u64 entries, input, selection, setup, deadlines, refused;
};
const ZorvekMenuInput67Stats* ZorvekMenuInput67_Stats();
// Whether the witness is armed, with the PC and S it expects.
bool ZorvekMenuInput67_Expecting(u32* pc, u16* s);
void ZorvekMenuInput67_ResetForTests();
const Step67Row* ZorvekMenuInput67_Ops(u32* count);
