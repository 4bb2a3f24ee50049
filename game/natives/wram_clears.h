// The game's two work-RAM clears, run natively while the engine runs the guest:
// the power-on clear of the reset handler ($00:8033-$8058, wave 62) and the
// soft-reset clear behind the JML at $00:80AF ($00:9304-$932E, wave 63). Each
// hook call runs the loop until it ends or the run's deadline arrives, writing on
// the bus and committing every instruction through the engine's source API; a
// clear they do not recognise is left to the engine.
#pragma once
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image whose spans hold the stock code.
int ZorvekNativeBoot62_Source(const u8* rom, u32 size);
int ZorvekNativeReset63_Source(const u8* rom, u32 size);
// The step machines: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc.
int ZorvekNativeBoot62_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                               u64 frame_generation, u32 pc, u32* next_pc);
int ZorvekNativeReset63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekNativeBoot62_BeforeFrame();
void ZorvekNativeReset63_BeforeFrame();

// Counters, in report order.
struct ZorvekBoot62Stats {
  u64 armed, instructions, complete, deadlines, refused, observed;
};
struct ZorvekReset63Stats {
  u64 armed, instructions, complete, deadlines, refused;
};
const ZorvekBoot62Stats* ZorvekNativeBoot62_Stats();
const ZorvekReset63Stats* ZorvekNativeReset63_Stats();
// Back to the first before-frame: switches unread, witness and counters cleared.
void ZorvekNativeBoot62_ResetForTests();
void ZorvekNativeReset63_ResetForTests();
