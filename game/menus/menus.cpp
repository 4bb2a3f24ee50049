// The menus' reset for tests: every overlay closed, nothing kept.
#include "game/menus/menus.h"

#include "game/binding/call_trace.h"

void zorvek_menus_reset_for_tests() {
  zorvek_map_reset_for_tests();
  ZorvekAchievementUI_Reset();
  zorvek_settings_reset_for_tests();
}

