// The dictionary decompressor run natively ($00:9143-$9303), and the observer
// through which the compiled side's decoder lets it arm on every entry.
#pragma once
#include "base/types.h"

struct CpuState;

// Called with a translated entry's arguments (CPU state, S at entry, call kind,
// the caller's 24-bit return address); it only observes.
using ZorvekDecodeSourceObserver = void (*)(CpuState* cpu, u16 entry_s, u8 call_kind, u32 return_pc);
// Set every frame to the decoder's observer while it is on, null while it is off.
extern ZorvekDecodeSourceObserver g_zorvek_decode_source_observer;

int ZorvekNativeDecode63_Source(const u8* rom, u32 size);
int ZorvekNativeDecode63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                 u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekNativeDecode63_ObserveEntry(CpuState* cpu, u16 entry_s, u8 call_kind, u32 return_pc);
void ZorvekNativeDecode63_BeforeFrame();

// Counters, in report order.
struct ZorvekDecode63Stats {
  u64 armed, clear, chain, output, instructions, deadlines, refused, input64, raw64;
};
const ZorvekDecode63Stats* ZorvekNativeDecode63_Stats();
// Back to the first before-frame: switches unread, witness, counters and the
// published observer cleared.
void ZorvekNativeDecode63_ResetForTests();
// A function called before each step of a native stretch, with the step's PC
// (null: none); lets a test change the machine inside a stretch.
void ZorvekNativeDecode63_SetStepProbeForTests(void (*probe)(CpuState* cpu, u32 pc));
