// Stand-in for the endgame module's music and inline-table services.
#include "game/natives/endgame_standin.h"

#include <cstring>

#include "game/natives/music_natives.h"

// Keeps per-index counts in three global arrays that callers can read directly, and passes the
// before-frame call on to the music natives. Its functions share names and signatures with those
// in endgame.cpp, so a program links one or the other.
u64 g_zorvek_native_music[kZorvekMusicServices];
u64 g_zorvek_native_music_refusals[kZorvekMusicServices];
u64 g_zorvek_native_inline[kZorvekNativeInlineKinds];

void ZorvekNativeEndgameBeforeFrame() { ZorvekNativeMusic_BeforeFrame(); }

void ZorvekNativeEndgameConsumeMusic(u32 service) {
  if (service < kZorvekMusicServices) g_zorvek_native_music[service]++;
}

void ZorvekNativeEndgameRefuseMusic(u32 service) {
  if (service < kZorvekMusicServices) g_zorvek_native_music_refusals[service]++;
}

// An index of 6 or more is ignored, and there is no witness to drop here.
void ZorvekNativeEndgameConsumeInline(u32 index) {
  if (index < kZorvekNativeInlineKinds) g_zorvek_native_inline[index]++;
}

void zorvek_endgame_standin_reset() {
  std::memset(g_zorvek_native_inline, 0, sizeof g_zorvek_native_inline);
  std::memset(g_zorvek_native_music, 0, sizeof g_zorvek_native_music);
  std::memset(g_zorvek_native_music_refusals, 0, sizeof g_zorvek_native_music_refusals);
}
