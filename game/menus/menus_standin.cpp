// Stand-in for the game's menus and map: open flags only.
#include "game/menus/menus_standin.h"

#include "game/binding/call_trace_standin.h"

bool g_zorvek_menus_standin_overlays = false;

namespace {
bool s_map_open = false;
}  // namespace

void zorvek_menus_standin_reset() {
  s_map_open = false;
  ZorvekAchievementUI_Reset();
  zorvek_settings_reset_for_tests();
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
