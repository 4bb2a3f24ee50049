// The wide frame through the OpenGL presenter in a real window: the frame
// size the wide view asks for (8:7 pixels, 16:9) reads back pixel-exact.
#include <gtest/gtest.h>

#include "game/wide/wide_view.h"
#include "host/settings/config.h"
#include "tests/present/gl_window.h"

namespace {

TEST(WideWindow, TheWideFrameReadsBackPixelExact) {
  const Config saved = g_config;
  g_config = Config{};
  g_config.display_aspect = 1;
  g_config.mode7_enabled = false;
  g_config.widescreen_enabled = true;
  ZorvekWide_SetConfigPath((::testing::TempDir() + "/no-such-settings.ini").c_str());
  ZorvekWide_AfterConfig();
  i32 w = 0, h = 0;
  ZorvekWide_PrepareFrame(398 * 2, 224 * 2, &w, &h);
  ASSERT_EQ(w, 398);
  ASSERT_EQ(h, 224);
  {
    zvtest::GlWindow win;
    std::string why;
    const int state = win.open(2 * w, 2 * h, &why);
    if (state == 1) {
      g_config = saved;
      GTEST_SKIP() << why;
    }
    ASSERT_EQ(state, 0) << why;
    for (int seed = 1; seed <= 2; seed++) {
      const zvtest::Picture p = win.present(w, h, seed);
      ASSERT_EQ(p.w, 2 * w);
      ASSERT_EQ(p.h, 2 * h);
      EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 2 * w, 2 * h, w, h, zvtest::pattern_pixel, seed), 0);
    }
  }
  g_config = saved;
}

}  // namespace
