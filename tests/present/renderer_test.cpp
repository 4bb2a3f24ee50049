// Renderer list and choice, the vsync interval, the aspect fit and the display
// screenshot switches: pure rules, no window.
#include <SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/loop/present_step.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "present/renderer.h"
#include "present/sdl/sdl_presenter.h"

using testing::HasSubstr;
using testing::Not;

namespace {

struct ChoiceCase {
  const char* renderer;
  u8 output_method;
  bool mode7;
  std::vector<const char*> drivers;
  const char* row;       // id of the chosen row
  u8 method_after;       // OutputMethod after RendererApply
  const char* hint;      // SDL_RENDER_DRIVER after RendererApply, null when untouched
  const char* message;   // expected stderr text, or "" for none about availability
};

TEST(RendererChoice, SettingsToRowMethodHintAndMessage) {
  const std::vector<const char*> sdl = {"opengl", "opengles2", "software"};
  const std::vector<const char*> no_sw = {"opengl", "opengles2"};
  const std::vector<const char*> d3d = {"direct3d11", "direct3d", "opengl", "software"};
  const ChoiceCase cases[] = {
      // Renderer "opengl" wins over OutputMethod.
      {"opengl", 0, true, sdl, "opengl", 2, nullptr, ""},
      {"opengl", 1, false, sdl, "opengl", 2, nullptr, ""},
      // "auto" follows Mode7Enabled.
      {"auto", 2, false, sdl, "auto", 0, nullptr, ""},
      {"auto", 0, true, sdl, "auto", 2, nullptr, ""},
      // Empty Renderer: OutputMethod names the row.
      {"", 1, true, sdl, "software", 1, nullptr, ""},
      {"", 2, false, sdl, "opengl", 2, nullptr, ""},
      {"", 0, false, sdl, "auto", 0, nullptr, ""},
      // SDL-Software without SDL's software driver: Auto with the message, then OpenGL by Mode7Enabled.
      {"", 1, true, no_sw, "auto", 2, nullptr, "[video] Renderer 'software' is not available in this build; using Auto (Renderer can be: auto, opengl)\n"},
      // A named SDL driver: method 0, the hint and the breadcrumb.
      {"direct3d11", 2, true, d3d, "direct3d11", 0, "direct3d11", "renderer request: direct3d11 ([Graphics] Renderer)"},
      // Letter case matters.
      {"OpenGL", 0, true, sdl, "auto", 2, nullptr, "[video] Renderer 'OpenGL' is not available in this build; using Auto (Renderer can be: auto, opengl, software)\n"},
      // OpenGL variants reported by SDL are never rows of their own.
      {"opengles2", 0, false, sdl, "auto", 0, nullptr, "Renderer 'opengles2' is not available"},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(std::string("Renderer='") + c.renderer + "' method=" + std::to_string(c.output_method));
    g_config = Config{};
    strcpy(g_config.renderer, c.renderer);
    g_config.output_method = c.output_method;
    g_config.mode7_enabled = c.mode7;
    SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
    RendererBuildList(c.drivers.data(), int(c.drivers.size()));
    testing::internal::CaptureStderr();
    const int index = RendererChoice();
    RendererApply(index);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(g_renderer_id[index], c.row);
    EXPECT_STREQ(g_config.renderer, c.row);
    EXPECT_EQ(g_config.output_method, c.method_after);
    const char* hint = SDL_GetHint(SDL_HINT_RENDER_DRIVER);
    if (c.hint) EXPECT_STREQ(hint, c.hint);
    else EXPECT_EQ(hint, nullptr);
    if (*c.message) EXPECT_THAT(err, HasSubstr(c.message));
    else EXPECT_THAT(err, Not(HasSubstr("not available")));
  }
  SDL_ResetHint(SDL_HINT_RENDER_DRIVER);
}

TEST(RendererList, RowsLabelsAndLimit) {
  const char* drivers[] = {"direct3d", "opengl", nullptr, "", "direct3d11", "direct3d12", "opengles", "vulkan",
                           "metal", "gpu", "software", "a_driver_name_longer_than_thirty_one_chars", "x1", "x2",
                           "x3"};
  RendererBuildList(drivers, int(sizeof(drivers) / sizeof(drivers[0])));
  ASSERT_EQ(g_renderer_count, 12);
  const char* ids[12] = {"auto",  "opengl", "direct3d", "direct3d11", "direct3d12", "vulkan",
                         "metal", "gpu",    "software", "a_driver_name_longer_than_thirt", "x1", "x2"};
  const char* labels[12] = {"Auto",  "OpenGL", "Direct3D 9", "Direct3D 11", "Direct3D 12", "Vulkan",
                            "Metal", "SDL3_GPU", "Software", "a_driver_name_longer_than_thirt", "x1", "x2"};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(g_renderer_id[i], ids[i]) << i;
    EXPECT_STREQ(g_renderer_label[i], labels[i]) << i;
  }
  // Out-of-range indexes apply the first row.
  g_config = Config{};
  g_config.mode7_enabled = false;
  RendererApply(12);
  EXPECT_STREQ(g_config.renderer, "auto");
  RendererApply(-1);
  EXPECT_STREQ(g_config.renderer, "auto");
}

double positive_hz(double) { return 120.0; }
double no_hz(double) { return 0.0; }

TEST(RendererVsync, Interval) {
  struct Case {
    double (*hz)(double);
    bool disable_frame_delay;
    u8 vsync;
    int interval;
  } cases[] = {
      {nullptr, false, 0, 0}, {nullptr, false, 1, 1},  {nullptr, false, 2, -1},    {nullptr, false, 7, 1},
      {no_hz, false, 2, -1},  {positive_hz, false, 1, 0}, {nullptr, true, 1, 0},
  };
  const GameHost* saved = g_game;
  for (const Case& c : cases) {
    GameHost host{};
    host.presentation_hz = c.hz;
    g_game = &host;
    g_config = Config{};
    g_config.disable_frame_delay = c.disable_frame_delay;
    g_config.vsync = c.vsync;
    EXPECT_EQ(RendererVsyncInterval(), c.interval) << int(c.vsync) << " " << c.disable_frame_delay;
  }
  g_game = saved;
}

TEST(PresentAspectFit, Table) {
  struct Case {
    int width, height, out_w, out_h, aspect;
    bool title_ui, ignore;
    PresentRect r;
  } cases[] = {
      // 4:3 picture of 256 x 224 (pixel aspect 7/6).
      {256, 224, 1280, 960, 0, false, false, {0, 0, 1280, 960}},
      {256, 224, 1920, 1080, 0, false, false, {240, 0, 1440, 1080}},
      // Square pixels, and square frame (7/8).
      {256, 224, 1920, 1080, 1, false, false, {343, 0, 1234, 1080}},
      {256, 224, 1920, 1080, 2, false, false, {420, 0, 1080, 1080}},
      // Aspect above 2 is the default.
      {256, 224, 1920, 1080, 3, false, false, {240, 0, 1440, 1080}},
      // Exact integer scale.
      {256, 224, 512, 448, 1, false, false, {0, 0, 512, 448}},
      // +0.5 truncation: 256 x 224 square into 500 x 1000: s = 1.953125, h = 437.5 + 0.5 -> 438.
      {256, 224, 500, 1000, 1, false, false, {0, 281, 500, 438}},
      // A slack within one scaled source pixel is absorbed (513 - 512 = 1 <= ceil(513 / 256) = 3).
      {256, 224, 513, 448, 1, false, false, {0, 0, 513, 448}},
      // Slack of 3 columns absorbed, 4 not (ceil(515/256) = 3, ceil(516/256) = 3).
      {256, 224, 515, 448, 1, false, false, {0, 0, 515, 448}},
      {256, 224, 516, 448, 1, false, false, {2, 0, 512, 448}},
      // Vertical slack absorbed the same way.
      {256, 224, 512, 450, 1, false, false, {0, 0, 512, 450}},
      // Odd slack: halves round toward zero.
      {256, 224, 519, 448, 1, false, false, {3, 0, 512, 448}},
      // Title-UI frames use square pixels even under 4:3, and ignore IgnoreAspectRatio.
      {256, 224, 1920, 1080, 0, true, false, {343, 0, 1234, 1080}},
      {256, 224, 1920, 1080, 0, true, true, {343, 0, 1234, 1080}},
      // IgnoreAspectRatio fills the output.
      {256, 224, 1920, 1080, 0, false, true, {0, 0, 1920, 1080}},
      // Minimised window, or no picture size: no fit.
      {256, 224, 0, 0, 0, false, false, {0, 0, 1, 1}},
      {0, 0, 640, 480, 0, false, false, {0, 0, 640, 480}},
  };
  for (const Case& c : cases) {
    const PresentRect r = PresentAspectFit(c.width, c.height, c.out_w, c.out_h, c.aspect, c.title_ui, c.ignore);
    EXPECT_EQ(r.x, c.r.x) << c.out_w << "x" << c.out_h << " aspect " << c.aspect;
    EXPECT_EQ(r.y, c.r.y) << c.out_w << "x" << c.out_h << " aspect " << c.aspect;
    EXPECT_EQ(r.w, c.r.w) << c.out_w << "x" << c.out_h << " aspect " << c.aspect;
    EXPECT_EQ(r.h, c.r.h) << c.out_w << "x" << c.out_h << " aspect " << c.aspect;
  }
}

void clear_screenshot_env() {
  for (const char* n : {"DISPLAY_SCREENSHOT", "DISPLAY_SCREENSHOT_FRAME", "DISPLAY_SCREENSHOT_DIR",
                        "DISPLAY_SCREENSHOT_FROM", "DISPLAY_SCREENSHOT_TO"}) {
    unsetenv((std::string("OSTRELVANE_") + n).c_str());
    unsetenv((std::string("ZORVEK_") + n).c_str());
  }
  DisplayScreenshotReset();
}

std::string path_or_null(unsigned frame) {
  const char* p = DisplayScreenshotPath(frame);
  return p ? p : "(null)";
}

TEST(DisplayScreenshotPath, Switches) {
  const GameHost* saved = g_game;
  GameHost host{};
  host.env_prefix = "ZORVEK";
  g_game = &host;

  // Single shot: frame 1 by default, once per process; empty values count as unset.
  clear_screenshot_env();
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT", "", 1);
  setenv("ZORVEK_DISPLAY_SCREENSHOT", "shot.bmp", 1);
  EXPECT_EQ(path_or_null(1), "shot.bmp");
  EXPECT_EQ(path_or_null(2), "(null)");

  // From a given frame on.
  clear_screenshot_env();
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT", "a.bmp", 1);
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT_FRAME", "3", 1);
  EXPECT_EQ(path_or_null(2), "(null)");
  EXPECT_EQ(path_or_null(4), "a.bmp");
  EXPECT_EQ(path_or_null(5), "(null)");

  // Directory ranges.
  struct Range {
    const char* from;
    const char* to;
    unsigned frame;
    const char* path;
  } ranges[] = {
      {nullptr, nullptr, 1, "d/frame-00000001.bmp"}, {nullptr, nullptr, 2, "(null)"},
      {"10", nullptr, 10, "d/frame-00000010.bmp"},   {"10", "5", 7, "(null)"},
      {"10", "5", 10, "(null)"},                     {"1", "1501", 5, "d/frame-00000005.bmp"},
      {"1", "1502", 5, "(null)"},                    {"5", "9", 4, "(null)"},
      {"5", "9", 9, "d/frame-00000009.bmp"},         {"5", "9", 10, "(null)"},
  };
  for (const Range& r : ranges) {
    clear_screenshot_env();
    setenv("ZORVEK_DISPLAY_SCREENSHOT_DIR", "d", 1);
    if (r.from) setenv("OSTRELVANE_DISPLAY_SCREENSHOT_FROM", r.from, 1);
    if (r.to) setenv("OSTRELVANE_DISPLAY_SCREENSHOT_TO", r.to, 1);
    EXPECT_EQ(path_or_null(r.frame), r.path) << (r.from ? r.from : "-") << ".." << (r.to ? r.to : "-");
  }

  // Both set: the single shot first, then the directory range.
  clear_screenshot_env();
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT", "one.bmp", 1);
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT_DIR", "d", 1);
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT_TO", "3", 1);
  EXPECT_EQ(path_or_null(1), "one.bmp");
  EXPECT_EQ(path_or_null(1), "d/frame-00000001.bmp");
  EXPECT_EQ(path_or_null(2), "d/frame-00000002.bmp");

  // A directory too long for the 1024-byte name gives no file.
  clear_screenshot_env();
  setenv("OSTRELVANE_DISPLAY_SCREENSHOT_DIR", std::string(1010, 'x').c_str(), 1);
  EXPECT_EQ(path_or_null(1), "(null)");

  clear_screenshot_env();
  g_game = saved;
}

}  // namespace
