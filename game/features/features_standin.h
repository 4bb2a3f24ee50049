// Stand-in for the game's gameplay additions: the return to the entrance stays
// off.
#pragma once
#include "game/features/easter_egg.h"
#include "game/features/soundtrack.h"
#include "game/features/sword_visual.h"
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

void ZorvekCampaignDebug_BeforeFrame();

