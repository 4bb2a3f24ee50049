// The NMI handler's acknowledge, joypad copy and counters ($00:87C3-$87CE,
// $00:88D3-$8922) and the vertical-blank wait of the display initialisation
// ($00:8148-$8150), one guest instruction per hook call.
#pragma once
#include "base/types.h"

struct CpuState;

// 1 for a 1 MiB image whose handler and display initialisation match the contract.
int ZorvekInterrupt66_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc; entry_pc and
// entry_s are the interrupt's owner PC and stack (0 outside an interrupt).
int ZorvekInterrupt66_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc);
// At the top of the display initialisation's body: arms the wait's witness;
// never handles the call.
bool ZorvekInterrupt66_ResetEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekInterrupt66_BeforeFrame();

// Counters, in report order.
struct ZorvekInterrupt66Stats {
  u64 entries, nmi, poll, input, tail, reset, refused;
};
const ZorvekInterrupt66Stats* ZorvekInterrupt66_Stats();
// The NMI witness's state (0 disarmed, 1 entered, 2 registers captured) and
// whether the wait's witness is armed.
u32 ZorvekInterrupt66_NmiState();
bool ZorvekInterrupt66_ResetArmed();
void ZorvekInterrupt66_ResetForTests();
