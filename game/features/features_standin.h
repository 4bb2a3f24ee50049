// Stand-in for the game's gameplay additions: the return to the entrance and
// the sword cue stay off.
#pragma once
#include "game/features/easter_egg.h"
#include "game/features/soundtrack.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct StateStream;
struct WramReadContext;

struct ZorvekReturnStatus {
  u32 code;  // 0: a return is possible
  const char* message;
};
void ZorvekReturnRuntime_OnRom(const u8* rom, u32 size);
void ZorvekReturnRuntime_BeforeFrame(u32 tick, bool blocked);
void ZorvekReturnRuntime_AfterFrame();
u8 ZorvekReturnRuntime_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu);
void ZorvekReturnRuntime_GetStatus(ZorvekReturnStatus* status);
bool ZorvekReturnRuntime_Request(ZorvekReturnStatus* status);

void ZorvekSwordVisual_SetRangeCue(bool on);
u32 ZorvekSwordVisual_Prepare(Ppu* ppu, const u8* rom, u32 size, const u8* wram, bool long_reach);

void ZorvekCampaignDebug_BeforeFrame();

