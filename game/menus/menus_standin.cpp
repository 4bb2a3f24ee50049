// Stand-in for the game's menus: nothing is kept.
#include "game/menus/menus_standin.h"

#include "game/binding/call_trace_standin.h"

void zorvek_menus_standin_reset() {
  zorvek_map_reset_for_tests();
  ZorvekAchievementUI_Reset();
  zorvek_settings_reset_for_tests();
}

bool ZorvekSceneRenderer_ArchiveOnRomInit(const u8*, u32) { return false; }
bool ZorvekSceneRenderer_ArchiveCommit(u32, u64) {
  zorvek_call_trace("ZorvekSceneRenderer_ArchiveCommit");
  return false;
}
int ZorvekSceneRenderer_ArchiveLoad(const char*) { return -1; }
int ZorvekSceneRenderer_ArchiveSave(const char*) { return -1; }
