// The permanent follower: the ally actor walks after the hero on a route of its
// own, follows the hero's jumps over ledges and never blocks the hero's
// collision. It steers the game's own actor code without patching it:
// pre-opcode hooks in the actor update of bank $01 record what the code is
// about to do and write the ally's velocity at the moment the code expects it,
// and the WRAM read filter answers one byte differently at one exact read.
#pragma once
#include "base/types.h"

struct CpuState;
struct WramReadContext;

// At ROM load (last of the binding's fan-out): clears everything and
// qualifies the image.
void ZorvekFollower_Reset(const u8* rom, u32 size);
// Forgets the trail, the route, the jumps and this frame's call, keeping the
// qualification (session reset, execution-state and savestate loads).
void ZorvekFollower_Discard();
// Second of the before-frame hooks: registers the five opcode hooks.
void ZorvekFollower_BeforeFrame();
// Whether the loaded image qualified (its hooks and read filter can act on it).
bool ZorvekFollower_ImageQualified();
// A stage of the options' WRAM read filter.
u8 ZorvekFollower_FilterRead(u32 offset, u8 value, const WramReadContext* context, const u8* wram);
// Whether a WRAM write at `offset` is one of the ally velocity bytes this
// frame's call sets.
bool ZorvekFollower_OwnsVelocity(u32 offset);
// The ally role of an actor slot: 0 none, 1 or 2.
u32 ZorvekFollower_Role(const u8* wram, u32 slot);
// The opcode hook at $01:81AC, $01:81B6, $01:81BA, $01:80C7 and $01:80CA.
void ZorvekFollower_Opcode(CpuState* cpu, u32 pc);
