// The native actor command selector: the game's selector at $00:80B9 for the two
// commands of ordinary enemies (17 choose a direction, 19 set the velocity),
// performed from the ROM's command tables when the actor, the scene and the ROM
// spans are what it was written for; the selector's long return at $00:80E5 then
// finishes the call. Entered from the selector's translated body and, for the
// interpreter, from a pre-opcode hook at $00:80B9.
#pragma once
#include "base/types.h"

struct CpuState;

inline constexpr u32 kActorCommandsPc = 0x0080B9;
inline constexpr u32 kActorCommandsReturnPc = 0x0080E5;

// Fourth before-frame call of the frame: reads the switches once, arms the state
// generation and (when on, for an image whose spans match) registers the
// pre-opcode hook.
void ZorvekNativeActorCommands_BeforeFrame();

// The native entry of the selector's translated body.
bool ZorvekNativeActorCommands_Run(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
// Run with every input passed in.
bool ZorvekNativeActorCommands_Continue(const u8* rom, u32 size, CpuState* cpu, u16 entry_s, u8 entry_kind,
                                        u32 expected_return, u32* result, u64 generation, u64 armed_generation,
                                        bool display_on);
// The gate and the computation; true when applied.
bool ZorvekNativeActorCommands_Try(const u8* rom, u32 size, CpuState* cpu, u64 generation, u64 armed_generation,
                                   bool display_on);
// The computation of command 17 or 19 on the actor at X; true when applied.
bool ZorvekNativeActorCommands_Apply(const u8* rom, u32 size, u8* wram, CpuState* cpu, u8 command);
// The ROM check: the 1 MiB image and the six spans the selector relies on.
bool ZorvekNativeActorCommands_Source(const u8* rom, u32 size);

// The counters, the switch and the armed generation (for the report and tests).
struct ZorvekActorCommandsStats {
  u64 seen;
  u64 applied;
  int enabled;  // -1 until the switch is read
};
ZorvekActorCommandsStats zorvek_actor_commands_stats();
// Forgets the switches, the counters and the armed generation.
void zorvek_actor_commands_reset_for_tests();
