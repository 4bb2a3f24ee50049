// The wide frame through the OpenGL presenter in a real window: the frame
// size the wide view asks for (8:7 pixels, 16:9) reads back pixel-exact, and
// so does a frame the transition hold replaced with its dimmed picture.
#include <gtest/gtest.h>

#include "game/wide/wide_transition.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "tests/present/gl_window.h"
#include "tests/wide/wide_window_settings.h"

namespace {

TEST(WideWindow, TheWideFrameReadsBackPixelExact) {
  const Config saved = g_config;
  zvtest::wide_window_settings();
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

// The pattern of seed 1 as the hold shows it at brightness `level`.
u32 held_pixel(int x, int y, int level) {
  const u32 p = zvtest::pattern_pixel(x, y, 1), l = (u32)level;
  return ((p >> 16 & 0xFF) * l / 15) << 16 | ((p >> 8 & 0xFF) * l / 15) << 8 | (p & 0xFF) * l / 15;
}

TEST(WideWindow, AHeldTransitionFrameReadsBackPixelExact) {
  constexpr int w = 398, h = 224;
  const Config saved = g_config;
  zvtest::wide_window_settings();
  struct Restore {
    const Config& saved;
    ~Restore() { g_config = saved; }
  } restore{saved};
  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, 2 * w, 2 * h);
  const u64 generation = 0x7A11;
  ZorvekTransition_Reset();
  // A widened, fully bright frame is captured and shown as drawn.
  int held = -1;
  zvtest::Picture p = win.present(w, h, 1, [&](u8* px, int pitch) {
    zvtest::fill_pattern(px, pitch, w, h, 1);
    held = ZorvekTransition_Apply((u32*)px, pitch, w, h, generation, true, false, 15, 4, 10);
  });
  ASSERT_EQ(held, 0);
  EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 2 * w, 2 * h, w, h, zvtest::pattern_pixel, 1), 0);
  // The next frames load the room while the game fades out: the narrow
  // picture drawn into the frame is replaced by the saved one, dimmed.
  for (int level : {7, 0}) {
    p = win.present(w, h, 2, [&](u8* px, int pitch) {
      zvtest::fill_pattern(px, pitch, w, h, 2);
      held = ZorvekTransition_Apply((u32*)px, pitch, w, h, generation, false, true, (u8)level, 0, 11);
    });
    ASSERT_EQ(held, 1);
    EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 2 * w, 2 * h, w, h, held_pixel, level), 0) << level;
  }
  ZorvekTransition_Reset();
}

}  // namespace
