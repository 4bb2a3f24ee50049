// Stand-in for the game's menus: nothing is kept.
#include "game/menus/menus_standin.h"

#include "game/binding/call_trace_standin.h"

void zorvek_menus_standin_reset() {
  zorvek_map_reset_for_tests();
  ZorvekAchievementUI_Reset();
  zorvek_settings_reset_for_tests();
}

