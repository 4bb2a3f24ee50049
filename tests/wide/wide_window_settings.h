// The settings a wide frame is presented with in the window tests: a 16:9
// display, no mode 7 view, widescreen on and no settings file of the game's.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "game/wide/wide_view.h"
#include "hostbase/config.h"

namespace zvtest {
inline void wide_window_settings() {
  g_config = Config{};
  g_config.display_aspect = 1;
  g_config.mode7_enabled = false;
  g_config.widescreen_enabled = true;
  ZorvekWide_SetConfigPath((::testing::TempDir() + "/no-such-settings.ini").c_str());
  ZorvekWide_AfterConfig();
}
}  // namespace zvtest
