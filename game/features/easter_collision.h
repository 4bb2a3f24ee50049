// The cameo's collision body: the hero cannot walk through the cameo. A
// pre-opcode hook at the hero's movement step ($01:80C4, the call into the
// movement routine at $01:A4D3) predicts per axis whether the step would carry
// the hero into the body, and the WRAM read filter answers 0 when the movement
// routine reads the hero's velocity on a blocked axis, so the game's own code
// moves the hero by nothing on that axis. Nothing in the ROM is patched.
#pragma once
#include "base/types.h"

struct CpuState;
struct WramReadContext;

// The cameo's body anchor for this work RAM and state generation; false while
// the cameo does not stand.
typedef bool (*ZorvekCameoBodyFn)(const u8* wram, u64 generation, i32* x, i32* y);

void ZorvekEasterCollision_Init(const u8* rom, u32 size, ZorvekCameoBodyFn body);
// Once per frame: registers the hooks at $01:80C4 and $01:80C7.
void ZorvekEasterCollision_BeforeFrame();
// The pre-opcode hook at both addresses.
void ZorvekEasterCollision_Opcode(CpuState* cpu, u32 pc);
u8 ZorvekEasterCollision_FilterRead(u32 offset, u8 value, const WramReadContext* context, const u8* wram);
u64 ZorvekEasterCollision_BlockedSteps();
u64 ZorvekEasterCollision_FilteredReads();
bool ZorvekEasterCollision_Enabled();

// Which axes of the step (vx, vy) from (x, y) enter the body anchored at
// (bx, by): the hero stays more than 17 pixels from it horizontally or more
// than 9 vertically.
struct ZorvekCameoAxes {
  bool x, y;
};
ZorvekCameoAxes ZorvekEasterCollision_Decide(i32 x, i32 y, i32 vx, i32 vy, i32 bx, i32 by);
