// Stand-in for the endgame module's music services: its before-frame runs the
// music before-frame, and it keeps the per-service counters of accepted native
// music runs and refusals.
#pragma once
#include "runtime/types.h"

constexpr u32 kZorvekMusicServices = 7;

void ZorvekNativeEndgameBeforeFrame();
void ZorvekNativeEndgameConsumeMusic(u32 service);
void ZorvekNativeEndgameRefuseMusic(u32 service);

// The counters (index = music service), and their reset for tests.
extern u64 g_zorvek_native_music[kZorvekMusicServices];
extern u64 g_zorvek_native_music_refusals[kZorvekMusicServices];
void zorvek_endgame_standin_reset();
