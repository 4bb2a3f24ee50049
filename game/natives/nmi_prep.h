// The NMI handler's DMA preparation ($00:87D0-$88C1 and the STZ at $00:88C6),
// one guest instruction per hook call while the engine runs the handler as an
// interrupt; the engine performs the DMA start at $00:88C3.
#pragma once
#include "base/types.h"

struct CpuState;

// 1 for a 1 MiB image whose handler matches the contract.
int ZorvekNmiPrep68_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc; entry_pc and
// entry_s are the interrupt's. Made in a hook call that asked the interrupt-source
// API (its byte accesses do not ask again; its commit does).
int ZorvekNmiPrep68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                            u64 frame_generation, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc);
void ZorvekNmiPrep68_BeforeFrame();

// Counters, in report order.
struct ZorvekNmiPrep68Stats {
  u64 entries, instructions, dma_boundaries, refused;
};
const ZorvekNmiPrep68Stats* ZorvekNmiPrep68_Stats();
// One instruction of the preparation as read from the handler: PC, length,
// cycles (0: a conditional branch) and the byte a PHA left (1) or not (0).
struct ZorvekNmiPrep68Row {
  u32 pc;
  u8 length, cycles, depth, opcode;
};
// The rows read from the image of the last before-frame whose handler held
// (null with a count of 0 before that).
const ZorvekNmiPrep68Row* ZorvekNmiPrep68_Ops(u32* count);
bool ZorvekNmiPrep68_Armed();
void ZorvekNmiPrep68_ResetForTests();
