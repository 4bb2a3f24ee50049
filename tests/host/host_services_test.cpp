// The window rules and the relaunch vector.
#include "host/loop/host_services.h"

#include "hostbase/config.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "present/features/osd.h"

namespace {

// Checks the host's pure rules with fixed numbers and its settings calls against shared state. Hit
// zones, scale limits, screenshot spacing and relaunch arguments are functions of their inputs, so
// those tests need no window. The settings and scale-step tests work on g_config, g_config_dirty
// and g_window, which outlive a test, so they copy the configuration first and put it back at the
// end. The scale-step test also runs SDL's video part for its own duration.
TEST(HitTest, ZonesOfA640By480Window) {
  struct Case {
    int x, y;
    bool fullscreen, ctrl;
    HostHitKind kind;
  };
  // The border is 20 pixels wide: 19 is still an edge, 20 is inside, and on the far side 620 = 640
  // - 20 and 460 = 480 - 20 are the first edge positions. Ctrl wins over the borders, as (320,
  // 470) shows, and fullscreen wins over Ctrl.
  const Case cases[] = {
      {5, 5, false, false, kHostHitTopLeft},      {320, 5, false, false, kHostHitTop},
      {625, 19, false, false, kHostHitTopRight},  {620, 240, false, false, kHostHitRight},
      {639, 479, false, false, kHostHitBottomRight}, {320, 470, false, false, kHostHitBottom},
      {19, 460, false, false, kHostHitBottomLeft},   {0, 240, false, false, kHostHitLeft},
      {20, 20, false, false, kHostHitNormal},     {619, 459, false, false, kHostHitNormal},
      {320, 470, false, true, kHostHitDraggable}, {320, 240, false, true, kHostHitDraggable},
      {5, 5, true, true, kHostHitNormal},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_hit_test(640, 480, c.x, c.y, c.fullscreen, c.ctrl), c.kind) << c.x << "," << c.y;
}

TEST(WindowScale, LimitFollowsTheUsableDisplayArea) {
  // 1920 x 1080 with borders 31/1/1/1 and a 320 x 240 base: the height allows 4.
  EXPECT_EQ(host_window_scale_limit(320, 240, 1920, 1080, 31, 1, 1, 1), 4);
  // 2160 / 240 is exactly 9, though the 32 rows of border leave room for only 8.87 steps: a nearly
  // full last step still counts.
  EXPECT_EQ(host_window_scale_limit(320, 240, 3840, 2160, 31, 1, 1, 1), 9);
  // The area would hold 18 steps by height, so the upper limit of 10 decides.
  EXPECT_EQ(host_window_scale_limit(320, 240, 7680, 4320, 31, 1, 1, 1), 10);
  EXPECT_EQ(host_window_scale_limit(320, 240, 0, 0, 31, 1, 1, 1), 10);  // display unknown
  // Not even one base picture fits here, yet the limit never falls below 1.
  EXPECT_EQ(host_window_scale_limit(320, 240, 200, 100, 31, 1, 1, 1), 1);
}

TEST(Screenshot, RequestsCloserThanHalfASecondAreDropped) {
  double last = -1;
  EXPECT_TRUE(host_screenshot_debounce(&last, 10.0));
  EXPECT_FALSE(host_screenshot_debounce(&last, 10.3));
  EXPECT_FALSE(host_screenshot_debounce(&last, 10.49));
  // Exactly half a second after 10.0 is enough. The refused requests must not move the mark, or
  // this one would be 0.01 s after 10.49 and be dropped.
  EXPECT_TRUE(host_screenshot_debounce(&last, 10.5));
  EXPECT_FALSE(host_screenshot_debounce(&last, 10.8));  // measured from the accepted one
  EXPECT_TRUE(host_screenshot_debounce(&last, 11.1));
}

TEST(Relaunch, ArgumentsTravelAsTheyAre) {
  // No shell and no quoting: quotes, backslashes and blanks reach the new
  // process byte for byte.
  const char* argv[] = {"--rom", "a\\\"b", "ends with\\", "--config", "/x y/config.ini"};
  const std::vector<std::string> v = host_relaunch_argv("/opt/zv/zorvek", 5, argv);
  EXPECT_EQ(v, (std::vector<std::string>{"/opt/zv/zorvek", "--rom", "a\\\"b", "ends with\\", "--config",
                                         "/x y/config.ini"}));
}

TEST(Relaunch, RecordedRestartArguments) {
  HostRelaunch r = {};
  r.requested = true;
  std::snprintf(r.rom_path, sizeof r.rom_path, "/games/zv.sfc");
  // A null configuration path leaves out --config, and a cleared launcher flag is written as
  // --no-launcher, not left out.
  EXPECT_EQ(host_relaunch_arguments(r, nullptr), (std::vector<std::string>{"--no-launcher", "--rom", "/games/zv.sfc"}));
  r.launcher = true;
  r.with_resume_state = true;
  std::snprintf(r.state_path, sizeof r.state_path, "/tmp/resume.state");
  EXPECT_EQ(host_relaunch_arguments(r, "/cfg/config.ini"),
            (std::vector<std::string>{"--launcher", "--config", "/cfg/config.ini", "--resume-state", "/tmp/resume.state",
                                      "--rom", "/games/zv.sfc"}));
}

TEST(HostSettings, SettersLimitAndMarkTheSettingsChanged) {
  const Config saved = g_config;
  const bool dirty = g_config_dirty;
  g_config_dirty = false;
  ostrelvane_set_run_ahead(-3);
  EXPECT_EQ(ostrelvane_get_run_ahead(), 0);
  EXPECT_TRUE(g_config_dirty);
  ostrelvane_set_run_ahead(2);
  EXPECT_EQ(ostrelvane_get_run_ahead(), 2);
  ostrelvane_set_frame_blend(7);
  EXPECT_EQ(ostrelvane_get_frame_blend(), 1);
  // The scale setter does nothing in fullscreen, so this must be off before the limits 10 and 1
  // can be seen.
  g_config.fullscreen = 0;
  ostrelvane_set_window_scale(14);  // no window: only the setting follows
  EXPECT_EQ(ostrelvane_get_window_scale(), 10);
  ostrelvane_set_window_scale(0);
  EXPECT_EQ(ostrelvane_get_window_scale(), 1);
  g_config.fullscreen = 1;
  ostrelvane_set_window_scale(5);  // nothing while fullscreen
  EXPECT_EQ(ostrelvane_get_window_scale(), 1);
  ostrelvane_desktop_set_new_renderer(1);
  EXPECT_EQ(ostrelvane_desktop_new_renderer(), 1);
  ostrelvane_desktop_set_new_renderer(0);
  EXPECT_EQ(ostrelvane_desktop_new_renderer(), 0);
  ostrelvane_set_run_ahead(0);
  g_config = saved;
  // Put back last, because the setters above raise the flag themselves.
  g_config_dirty = dirty;
}

// One scale step at a time on a real window (SDL's dummy display): each step
// resizes the window, is kept for the next start and says the scale reached, also
// at the smallest, where the window keeps its size.
TEST(WindowScale, EachStepResizesKeepsTheSettingAndSaysTheScale) {
  // SDL reads the driver name when its video part starts, so this comes before the init call.
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  const Config saved = g_config;
  SDL_Window* window = SDL_CreateWindow("scale", 0, 0, 256, 224, 0);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  g_window = window;
  g_current_window_scale = 1;
  snes_osd_reset();
  int base_w = 0, base_h = 0;
  ChangeWindowScale(0);  // the window at scale 1 of the title's size, nothing said
  // The base size is measured, not written down, because it depends on the title's picture.
  SDL_GetWindowSize(window, &base_w, &base_h);
  EXPECT_GT(base_w, 0);
  EXPECT_STREQ(snes_osd_message(), "");
  struct Step {
    int delta, scale;
    const char* message;
  } const steps[] = {{1, 2, "Window scale 2x"}, {1, 3, "Window scale 3x"}, {-1, 2, "Window scale 2x"},
                     {-1, 1, "Window scale 1x"}, {-1, 1, "Window scale 1x"}};
  for (const Step& k : steps) {
    SCOPED_TRACE(k.message);
    // Cleared before each step, so that the flag seen below was raised by this step alone.
    g_config_dirty = false;
    ChangeWindowScale(k.delta);
    int w = 0, h = 0;
    SDL_GetWindowSize(window, &w, &h);
    EXPECT_EQ(w, base_w * k.scale);
    EXPECT_EQ(h, base_h * k.scale);
    EXPECT_EQ(g_config.window_scale, k.scale);
    EXPECT_TRUE(g_config_dirty);
    EXPECT_STREQ(snes_osd_message(), k.message);
  }
  // Cleared before the window goes, so the global never points at a destroyed window.
  g_window = nullptr;
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  snes_osd_reset();
  g_config = saved;
}

}  // namespace
