// The SDL presenter in a real window under X: frames read back through the
// display screenshot it writes before presenting.
#include "present/sdl/sdl_presenter.h"

#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/loop/present_step.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "tests/present/present_pixels.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_display.h"

namespace {

// Draws known pixel patterns through the SDL presenter and compares the screenshots with the
// colours expected after scaling. The parameterized fixture opens a 512x448 window and runs its
// tests twice, with output method 0 and with 1. Frames go through present_frame, which names the
// screenshot file, fills the buffer from BeginDraw and lets EndDraw write and present it. Tests
// steer the presenter through globals such as g_config, g_title_ui_frame and g_game, which have to
// be set before the frame they affect and reset afterwards.
std::string temp_path(const char* name) {
  return zvtest::temp_file_path("zv_sdl_present_" + std::to_string(getpid()) + "_" + name);
}

// Presents one frame of the given size filled with the pattern and returns the
// display screenshot taken by EndDraw.
zvtest::Picture present_frame(int w, int h, int seed, const std::string& shot) {
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT", shot.c_str(), 1);
  DisplayScreenshotReset();
  u8* pixels = nullptr;
  int pitch = 0;
  SdlRenderer_BeginDraw(w, h, &pixels, &pitch);
  EXPECT_NE(pixels, nullptr);
  // A failed EXPECT does not return, so this check keeps the fill from writing through a null
  // pointer.
  if (pixels) zvtest::fill_pattern(pixels, pitch, w, h, seed);
  g_present_frame = 1;
  SdlRenderer_EndDraw();
  unsetenv("OSTRELVANE_DISPLAY_SCREENSHOT");
  zvtest::Picture p = zvtest::load_bmp(shot);
  // Removed once loaded, so a later frame that writes no file cannot be judged by this picture.
  remove(shot.c_str());
  return p;
}

uint32_t pattern(int x, int y, int seed) { return zvtest::pattern_pixel(x, y, seed); }

class SdlPresenter : public testing::TestWithParam<u8> {
 protected:
  void SetUp() override {
    ZV_REQUIRE_X_DISPLAY();
    host_install_present_calls();
    g_config = Config{};
    g_config.output_method = GetParam();
    g_config.display_aspect = 1;
    window_ = zvtest::x_display_window(512, 448, false);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    ASSERT_TRUE(SdlRenderer_Init(window_));
  }
  void TearDown() override {
    // The renderer goes before the window it draws to. GoogleTest calls TearDown even when SetUp
    // stopped early, so the window may still be null.
    SdlRenderer_Destroy();
    if (window_) SDL_DestroyWindow(window_);
    g_title_ui_frame = 0;
  }
  SDL_Window* window_ = nullptr;
};

TEST_P(SdlPresenter, FramesReadBackPixelExact) {
  int ow = 0, oh = 0;
  SdlRenderer_GetOutputSize(&ow, &oh);
  ASSERT_EQ(ow, 512);
  ASSERT_EQ(oh, 448);
  // The first frame fills the window at 2x; a smaller frame re-creates the
  // texture and is fitted at 4x... then the first size again.
  struct Frame {
    int w, h;
    // Where the frame should land: 64x112 is scaled by 448 / 112 = 4 to 256x448, and (512 - 256) /
    // 2 = 128 centres it.
    PresentRect r;
  } frames[] = {{256, 224, {0, 0, 512, 448}}, {64, 112, {128, 0, 256, 448}}, {256, 224, {0, 0, 512, 448}}};
  int seed = 0;
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::to_string(f.w) + "x" + std::to_string(f.h));
    // A new seed per frame makes leftover texture contents show up, even when the first size
    // returns.
    zvtest::Picture p = present_frame(f.w, f.h, ++seed, temp_path("frame.bmp"));
    ASSERT_EQ(p.w, 512);
    ASSERT_EQ(p.h, 448);
    const PresentRect r = SdlRenderer_PresentRect();
    EXPECT_EQ(r.x, f.r.x);
    EXPECT_EQ(r.w, f.r.w);
    EXPECT_EQ(zvtest::count_scaled_mismatches(p, r.x, r.y, r.w, r.h, f.w, f.h, pattern, seed), 0);
  }
}

TEST_P(SdlPresenter, TitleUiFramesAreNearestWithLinearFiltering) {
  g_config.linear_filtering = true;
  SdlRenderer_Reconfigure();
  // A linear 2x magnification blends neighbours; a title-UI frame does not.
  g_title_ui_frame = 1;
  zvtest::Picture title = present_frame(256, 224, 3, temp_path("title.bmp"));
  g_title_ui_frame = 0;
  zvtest::Picture game = present_frame(256, 224, 3, temp_path("game.bmp"));
  ASSERT_EQ(title.w, 512);
  ASSERT_EQ(game.w, 512);
  EXPECT_EQ(zvtest::count_scaled_mismatches(title, 0, 0, 512, 448, 256, 224, pattern, 3), 0);
  // Both pictures use seed 3, so the title-UI flag is the sole difference; blending must alter
  // more than 114688 of the 229376 pixels.
  EXPECT_GT(zvtest::count_scaled_mismatches(game, 0, 0, 512, 448, 256, 224, pattern, 3), 512 * 448 / 2);
}

TEST_P(SdlPresenter, FailedTextureCreationSkipsFramesAndRecovers) {
  // Far beyond any texture limit: the frame is skipped, nothing ends.
  u8* pixels = reinterpret_cast<u8*>(1);
  int pitch = -1;
  testing::internal::CaptureStderr();
  SdlRenderer_BeginDraw(1 << 30, 4, &pixels, &pitch);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pixels, nullptr);
  EXPECT_NE(err.find("[sdl] texture allocation failed"), std::string::npos) << err;
  // EndDraw is still called after the failed BeginDraw and must leave the renderer able to draw
  // the next frame.
  SdlRenderer_EndDraw();
  // The next frame re-creates the texture.
  zvtest::Picture p = present_frame(256, 224, 5, temp_path("again.bmp"));
  ASSERT_EQ(p.w, 512);
  EXPECT_EQ(zvtest::count_scaled_mismatches(p, 0, 0, 512, 448, 256, 224, pattern, 5), 0);
}

TEST_P(SdlPresenter, DisplayScreenshotBreadcrumbSaysWroteOrFailed) {
  struct Case {
    std::string path;
    const char* word;
  } cases[] = {{temp_path("crumb.bmp"), "wrote"}, {"/nonexistent-dir/x.bmp", "failed"}};
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    present_frame(256, 224, 1, c.path);
    const std::string err = testing::internal::GetCapturedStderr();
    // The size is that of the window, not of the 256x224 frame, and frame=1 is the number
    // present_frame sets.
    EXPECT_NE(err.find("display screenshot: " + std::string(c.word) + " " + c.path + " (512x448) frame=1 fullscreen=0"),
              std::string::npos)
        << err;
  }
}

// Picks the middle half of the width and the top half of the height: 512x448 gives x 128, y 0 and
// a size of 256x224, so a frame of that size is shown unscaled.
void shift_viewport(int, int, int out_w, int out_h, int* rect) {
  rect[0] = out_w / 4;
  rect[1] = 0;
  rect[2] = out_w / 2;
  rect[3] = out_h / 2;
}

TEST_P(SdlPresenter, ViewportHookMovesGameFramesOnly) {
  const GameHost* saved = g_game;
  GameHost host{};
  host.viewport = shift_viewport;
  g_game = &host;
  zvtest::Picture p = present_frame(256, 224, 7, temp_path("hook.bmp"));
  EXPECT_EQ(zvtest::count_scaled_mismatches(p, 128, 0, 256, 224, 256, 224, pattern, 7), 0);
  g_title_ui_frame = 1;
  zvtest::Picture t = present_frame(256, 224, 8, temp_path("hook_title.bmp"));
  g_title_ui_frame = 0;
  EXPECT_EQ(zvtest::count_scaled_mismatches(t, 0, 0, 512, 448, 256, 224, pattern, 8), 0);
  // host lives on this function's stack, so g_game must not keep pointing at it after the test.
  g_game = saved;
}

TEST(SdlPresenterProfile, HostProfilePrintsTheRenderer) {
  ZV_REQUIRE_X_DISPLAY();
  g_config = Config{};
  g_config.vsync = 0;
  SDL_Window* w = zvtest::x_display_window(320, 240, false);
  ASSERT_NE(w, nullptr);
  setenv("OSTRELVANE_HOST_PROFILE", "1", 1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(SdlRenderer_Init(w));
  fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  unsetenv("OSTRELVANE_HOST_PROFILE");
  // The pattern has to match the whole output, so any further text on stdout fails the test as
  // well.
  EXPECT_THAT(out, testing::MatchesRegex("Renderer: [a-z0-9]+ \\(vsync=0 display_hz=[0-9]+\\.[0-9]{3} "
                                         "simulation_hz=[0-9]+\\.[0-9]{6}\\)\n"));
  SdlRenderer_Destroy();
  SDL_DestroyWindow(w);
}

INSTANTIATE_TEST_SUITE_P(OutputMethods, SdlPresenter, testing::Values(u8(0), u8(1)),
                         [](const testing::TestParamInfo<u8>& i) { return i.param == 1 ? "Software" : "Auto"; });

}  // namespace
