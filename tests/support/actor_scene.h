// The game state the actor routines of the synthetic image run in, shared by the
// actor native tests and benchmarks.
#pragma once
#include "base/types.h"

struct CpuState;

namespace zvtest {
// Loads room `room` of the synthetic image (headerless, 1 MiB) into WRAM as the
// game's room loader does (the room's copies, its largest x and y, the metatile
// maps at $7F:0000 and $7F:4000) and puts an active ordinary enemy at record
// index `actor` in the game's main mode.
void actor_scene(const u8* image, u32 room, u16 actor);
// The registers the actor routines run with: native mode, 8-bit accumulator,
// 16-bit index, D = 0, DB = 1, X = actor, entered by a near call.
void actor_registers(CpuState* cpu, u16 actor);
}  // namespace zvtest
