// Stand-in for the game's gameplay additions still to come: the cameo and the
// sword cue stay off.
#pragma once
#include "game/features/campaign_debug.h"
#include "game/features/return_runtime.h"
#include "game/features/soundtrack.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct StateStream;
struct WramReadContext;

struct ZorvekEasterDiscovery {
  u64 generation;
};
void ZorvekEasterEgg_Init(const u8* rom, u32 size);
void ZorvekEasterEgg_Observe(const u8* wram, u32 length, u64 generation, bool ready);
void ZorvekEasterEgg_BeginFrame(u64 generation);
void ZorvekEasterEgg_EndFrame(u64 generation);
void ZorvekEasterEgg_DrawView(u32* surface, int pitch, int width, int height, u32 ticks, u64 generation, int x, int y);
bool ZorvekEasterEgg_TryInteract(u32 buttons);
bool ZorvekEasterEgg_IsOpen();
bool ZorvekEasterEgg_PollOpen(u32 buttons);
void ZorvekEasterEgg_Close();
void ZorvekEasterEgg_Tick(u32 buttons, u32 ticks);
bool ZorvekEasterEgg_TakeDiscovery(ZorvekEasterDiscovery* discovery);
bool ZorvekEasterEgg_Image(u32** pixels, int* width, int* height);
// The cameo's body anchor while it stands (none here).
bool ZorvekEasterEgg_CollisionBody(const u8* wram, u64 generation, i32* x, i32* y);

void ZorvekSwordVisual_SetRangeCue(bool on);
u32 ZorvekSwordVisual_Prepare(Ppu* ppu, const u8* rom, u32 size, const u8* wram, bool long_reach);


// ---- stand-in only ----
// Whether the next TryInteract opens the cameo dialogue (tests).
extern bool g_zorvek_features_standin_cameo_interacts;
void zorvek_features_standin_reset();
