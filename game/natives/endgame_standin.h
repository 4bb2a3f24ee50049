// Stand-in for the endgame module's music and inline-table services: its
// before-frame runs the music before-frame, and it keeps the per-service counters
// of accepted native music runs and refusals and of native inline tables.
#pragma once
#include "game/natives/endgame_counters.h"
#include "runtime/types.h"

void ZorvekNativeEndgameBeforeFrame();

// The counters (index = music service / inline family), and their reset for tests.
extern u64 g_zorvek_native_music[kZorvekMusicServices];
extern u64 g_zorvek_native_music_refusals[kZorvekMusicServices];
extern u64 g_zorvek_native_inline[kZorvekNativeInlineKinds];
void zorvek_endgame_standin_reset();
