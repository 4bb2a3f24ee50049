// The NMI handler's register save ($00:87B4-$87C2) and restore ($00:8925-$8928),
// performed one guest instruction per hook call while the engine runs the
// handler as an interrupt, with the restore checking that the stack still holds
// what the save pushed.
#pragma once
#include "base/types.h"

struct CpuState;

struct ZorvekIrqStack68Source {
  // The handler's first 15 bytes and the restore's 5 (with the RTI), as
  // the image must hold them.
  static const u8 prologue[15];
  static const u8 epilogue[5];
};

// 1 for a 1 MiB image holding the save, the restore and the RTI at $00:8929.
int ZorvekIrqStack68_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc; entry_pc and entry_s are the interrupt's. Made
// in a hook call that asked the interrupt-source API (its byte accesses do not ask
// again; its commit does).
int ZorvekIrqStack68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                             u64 frame_generation, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc);
void ZorvekIrqStack68_BeforeFrame();

// Counters, in report order.
struct ZorvekIrqStack68Stats {
  u64 entries, pushes, pops, setup, refused;
};
const ZorvekIrqStack68Stats* ZorvekIrqStack68_Stats();
// Bytes pushed since the interrupt's entry when the instruction at pc runs
// (m0: the m flag at the entry); 0 for a PC outside the save and restore.
u32 ZorvekIrqStack68_Depth(u32 pc, u8 m0);
// Whether the record is armed, with the PC it expects.
bool ZorvekIrqStack68_Expecting(u32* pc);
void ZorvekIrqStack68_ResetForTests();
