// Native versions of six small actor routines of the game: the movement
// integration ($01:A4EB), the position clamp ($01:A56A), the projection to the
// screen ($01:A5AA), the off-screen test that runs those three ($01:A4D3), the
// map-quadrant sample ($01:8385) and the staging of one sprite cell in the OAM
// buffer ($00:8211). Translated bodies hand each routine to its entry at the very
// top; the entry performs the whole routine on the register record and WRAM,
// including its return, only when every condition below guarantees the guest's
// result, and declines (touching nothing) otherwise.
//
// The conditions shared with the actor command selector live here too: the
// actor record, the world state of an ordinary scene and the room test.
#pragma once
#include "base/types.h"

struct CpuState;

// ---- shared conditions ------------------------------------------------------------

// Actor records: 64 bytes at WRAM $0500 + X; X = 0 is the hero.
inline constexpr u16 kActorBase = 0x0500;
inline constexpr u16 kActorStride = 64;
// X is an enemy's record index: a multiple of 64 from 64 to 2048.
bool zorvek_actor_index_valid(u32 x);
// The world state in which the actor natives were written: no transition
// ($0406 = 0, $100E = 0), the game's main mode ($023D = 15, $0275 = $81) and a
// live first enemy slot ($0520 != 0, $0521 = 0).
bool zorvek_actor_world_ready(const u8* wram);
// The record at X is an active (status >= $C0) ordinary enemy (kind 2).
bool zorvek_actor_ordinary_enemy(const u8* wram, u32 x);
// The picture unit exists and the last $2100 value has forced blank clear.
bool zorvek_actor_display_on();
// The room in WRAM $048E is one of rooms 0-62, its record in the ROM room table
// and the room-loader code are the expected ones, the room's geometry in WRAM
// agrees with its record, and the two metatile maps lie at $7F:0000 and
// $7F:4000. `rom` is the loaded image of `size` bytes.
bool ordinary_scene(const u8* rom, u32 size, const u8* wram);

// ---- the native entries (NativeEntry convention) --------------------------------
// Each returns true only when it performed the routine; *result is then 0.
#define ZORVEK_ACTOR_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Integrate);
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Clamp);
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Project);
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Offscreen);
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Sample);
ZORVEK_ACTOR_ENTRY(ZorvekActorCompute_Cell);
#undef ZORVEK_ACTOR_ENTRY

// The gates: the common gate of clamp (variant 0), project (1) and integrate (2),
// and the gates of the other three. Each performs the routine when it holds.
bool ZorvekActorCompute_Run(int variant, CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekActorCompute_OffscreenRun(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekActorCompute_SampleRun(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekActorCompute_CellRun(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

// The computations, without the return instruction. Each checks its register
// conditions again and returns whether it applied (nothing changed otherwise).
bool ZorvekActorCompute_Apply(int variant, CpuState* cpu);  // 0 clamp, 1 project
bool ZorvekActorCompute_IntegrateApply(CpuState* cpu);
bool ZorvekActorCompute_OffscreenApply(CpuState* cpu);
bool ZorvekActorCompute_SampleApply(CpuState* cpu);
bool ZorvekActorCompute_CellApply(CpuState* cpu);

// The counters (clamp, project, sample, integrate, off-screen, cells) and the
// exit report, written only with ZORVEK_ACTOR_COMPUTE_REPORT=1.
enum ZorvekActorCounter : u32 {
  kActorClamp = 0,
  kActorProject,
  kActorSample,
  kActorIntegrate,
  kActorOffscreen,
  kActorCells,
  kActorCounters
};
u64 zorvek_actor_compute_count(u32 counter);
void zorvek_actor_compute_summary();

// Forgets the switch, the report flag and the counters.
void zorvek_actor_compute_reset_for_tests();
