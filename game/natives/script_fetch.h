// The header set-up and command-fetch loop of the game's event script runner
// ($01:CC7B-$CCDA), reached by three script families from fixed near calls in
// bank $01: the header and each fetch run natively, every command call is handed
// to the engine (wave 53: direct bus, cpu_instruction_timing_commit per
// instruction, and the run's deadline ends native execution for the script).
#pragma once
#include "base/types.h"

struct CpuState;

int ZorvekNativeScripts53_Source(const u8* rom, u32 size);
int ZorvekNativeScripts53_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                  u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekNativeScripts53_BeforeFrame();

// Counters, in report order (per family where there are three).
struct ZorvekScripts53Stats {
  u64 calls[3], headers[3], fetches[3], commands, ends, instructions, deadlines, refused;
};
const ZorvekScripts53Stats* ZorvekNativeScripts53_Stats();
void ZorvekNativeScripts53_ResetForTests();
