// Stand-in for the game's menus, map and achievements: open flags only.
#include "game/menus/menus_standin.h"

#include "game/binding/call_trace_standin.h"
#include "game/natives/decode63.h"

bool g_zorvek_menus_standin_overlays = false;
ZorvekMenusStandinToast g_zorvek_menus_standin_toast = {};

namespace {
bool s_map_open = false;
bool s_achievements_open = false;
}  // namespace

void zorvek_menus_standin_reset() {
  s_map_open = s_achievements_open = false;
  zorvek_settings_reset_for_tests();
  g_zorvek_menus_standin_toast = {};
}

// The interpreter-side decoder observes every entry first; the compiled decoder
// itself declines, so the translated body performs the routine.
bool ZorvekMenuDecode_TryNative(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32*) {
  if (g_zorvek_decode_source_observer) g_zorvek_decode_source_observer(cpu, entry_s, entry_kind, expected_return);
  return false;
}

void ZorvekMap_Init(const u8*, u32) { zorvek_call_trace("ZorvekMap_Init"); }
void ZorvekMap_Observe(const u8*, u64) { zorvek_call_trace("ZorvekMap_Observe"); }
void ZorvekMap_AfterFrame(u32) { zorvek_call_trace("ZorvekMap_AfterFrame"); }
void ZorvekMap_Save() { zorvek_call_trace("ZorvekMap_Save"); }
bool ZorvekMap_IsOpen() { return s_map_open; }
bool ZorvekMap_PollOpen(u32) { return s_map_open; }
void ZorvekMap_Tick(u32, u32) { zorvek_call_trace("ZorvekMap_Tick"); }
bool ZorvekMap_Image(u32**, int*, int*) { return false; }
void ZorvekMap_Command(int code) {
  zorvek_call_trace_arg("ZorvekMap_Command", code);
  if (code == 1) s_map_open = !s_map_open && g_zorvek_menus_standin_overlays;
  else if (code == 2) s_map_open = false;
}


bool ZorvekSceneRenderer_ViewPlacement(int, int, u64, int*, int*) { return false; }
void ZorvekSceneRenderer_ArchiveCommit(u32, u64) { zorvek_call_trace("ZorvekSceneRenderer_ArchiveCommit"); }

void ZorvekAchievementUI_Reset() { zorvek_call_trace("ZorvekAchievementUI_Reset"); }
void ZorvekAchievementUI_Open() {
  zorvek_call_trace("ZorvekAchievementUI_Open");
  s_achievements_open = g_zorvek_menus_standin_overlays;
}
void ZorvekAchievementUI_Close() {
  zorvek_call_trace("ZorvekAchievementUI_Close");
  s_achievements_open = false;
}
bool ZorvekAchievementUI_IsOpen() { return s_achievements_open; }
bool ZorvekAchievementUI_PollOpen(u32) { return s_achievements_open; }
void ZorvekAchievementUI_Command(int code) {
  zorvek_call_trace_arg("ZorvekAchievementUI_Command", code);
  if (code == 5) s_achievements_open = false;
}
void ZorvekAchievementUI_Tick(u32, u32) { zorvek_call_trace("ZorvekAchievementUI_Tick"); }
bool ZorvekAchievementUI_Image(u32**, int*, int*) { return false; }
void ZorvekAchievementUI_StartToast(u32, u32) {
  zorvek_call_trace("ZorvekAchievementUI_StartToast");
}
void ZorvekAchievementUI_PauseToast(bool paused, u32) { zorvek_call_trace_arg("ZorvekAchievementUI_PauseToast", paused); }
bool ZorvekAchievementUI_ToastActive() { return false; }
bool ZorvekAchievementUI_ToastImage(u32** pixels, int* width, int* height) {
  const ZorvekMenusStandinToast& t = g_zorvek_menus_standin_toast;
  if (!t.pixels) return false;
  *pixels = t.pixels;
  *width = t.width;
  *height = t.height;
  return true;
}

void ZorvekAchievementSound_Configure(bool) { zorvek_call_trace("ZorvekAchievementSound_Configure"); }
void ZorvekAchievementSound_LoadLaugh(const char*) { zorvek_call_trace("ZorvekAchievementSound_LoadLaugh"); }
u32 ZorvekAchievementSound_LaughDurationMs() { return 0; }
void ZorvekAchievementSound_SetVolume(int) { zorvek_call_trace("ZorvekAchievementSound_SetVolume"); }
void ZorvekAchievementSound_Play(int) { zorvek_call_trace("ZorvekAchievementSound_Play"); }
void ZorvekAchievementSound_PlayLaugh(int) { zorvek_call_trace("ZorvekAchievementSound_PlayLaugh"); }
void ZorvekAchievementSound_Shutdown() { zorvek_call_trace("ZorvekAchievementSound_Shutdown"); }

void ZorvekAchievementEnding_Init(const u8*, u32) { zorvek_call_trace("ZorvekAchievementEnding_Init"); }
void ZorvekAchievementEnding_Reset(u64) { zorvek_call_trace("ZorvekAchievementEnding_Reset"); }
bool ZorvekAchievementEnding_Observe(CpuState*, u32, u64) { return false; }
