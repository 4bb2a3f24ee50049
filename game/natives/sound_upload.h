// The boot-ROM transfer of a sound pack to the audio processor
// ($0C:FF69-$FFCB), run natively, with the entry observer the music natives
// call when they enter the transfer.
#pragma once
#include "base/types.h"

struct CpuState;

int ZorvekNativeSpc63_Source(const u8* rom, u32 size);
int ZorvekNativeSpc63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32* next_pc);
// A near call into the transfer (S at entry, call kind, the caller's 24-bit
// return address): arms the module when the call is one it knows; only observes.
void ZorvekNativeSpc63_ObserveEntry(CpuState* cpu, u16 entry_s, u8 call_kind, u32 return_pc);
void ZorvekNativeSpc63_BeforeFrame();

// Counters, in report order.
struct ZorvekSpc63Stats {
  u64 armed, reads, branches, deadlines, refused, payload64, words64, writes64;
};
const ZorvekSpc63Stats* ZorvekNativeSpc63_Stats();
bool ZorvekNativeSpc63_Armed();
// Back to the first before-frame: switches unread, witness and counters cleared.
void ZorvekNativeSpc63_ResetForTests();
