// The bus's stack-frame store and look: an interrupt frame pushed or looked at in one
// call (guest/cpu_bus.cpp), as the byte accesses of cpu_bus.h would leave it.
#pragma once
#include "base/types.h"

struct CpuState;

// Stack bytes in bank 0, `n` of them (at most 4) from `s` down, each address as the
// processor moves its stack pointer (within page 1 in emulation mode): what n calls of
// cpu_write8 (bytes[k] to the k-th address) leave, made in one call where every byte
// lies in work RAM, `s` lies in page 1 in emulation mode and no logger, filter or
// observer is in place. False where not, with nothing done: the caller makes the calls.
bool cpu_stack_write_plain(CpuState* cpu, u16 s, bool emulation, const u8* bytes, u32 n);
// The look of the same shape: `n` bytes (at most 4) from `s` down into bytes[k], what n
// calls of cpu_read8_unfiltered (the k-th address k-th) leave, made in one call where
// every byte lies in work RAM. False where one does not, with nothing done.
bool cpu_stack_read_plain(CpuState* cpu, u16 s, bool emulation, u8* bytes, u32 n);
