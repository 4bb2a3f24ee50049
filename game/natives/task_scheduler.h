// The task scheduler's loop control ($01:807A-$80E6) and the state init at
// $02:D9BB, performed one guest instruction per hook call while the engine runs
// the guest: every task call is handed to the engine, and the module takes over
// again at the call's return point when the task kept X.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image holding the loop (stock or
// camera-centred), the init and the init's JSR at $02:D991.
int ZorvekScheduler67_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc.
int ZorvekScheduler67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekScheduler67_BeforeFrame();

// Counters, in report order.
struct ZorvekScheduler67Stats {
  u64 entries, scheduler, init, deadlines, refused;
};
const ZorvekScheduler67Stats* ZorvekScheduler67_Stats();
// Back to the first before-frame: switches unread, witnesses and counters cleared.
void ZorvekScheduler67_ResetForTests();
// The op table (PC, length, cycles, m; depth 0), for the table check.
const Step67Row* ZorvekScheduler67_Ops(u32* count);
