// The presentation step: frame geometry, the frozen copy, the diagnostic
// pictures and the present log's window.
#include "host/loop/present_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostbase/game_host.h"
#include "present/renderer.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/text_file.h"

// Runs the presentation step against a renderer that hands out plain memory, so the tests can
// compare single pixels. PresentTest puts its own host and renderer table into the globals and
// fills g_my_pixels with a known pattern; DrawPpuFrameWithPerf then carries it to the surface, the
// frozen copy and, if switched on, the picture files and the log. The switches are remembered
// between draws, so they are forgotten before and after each test. Frame geometry and the HD layer
// are tested apart from that path.
extern RendererFuncs g_renderer_funcs;

namespace {

std::vector<u32> s_surface;
int s_surface_w = 0, s_surface_h = 0;

// The surface is cleared for each frame, so no pixel can pass on the strength of an earlier one.
// Sizes are in pixels but the pitch is in bytes, hence w * 4.
void fake_begin(int w, int h, u8** pixels, int* pitch) {
  s_surface.assign((size_t)w * h, 0);
  s_surface_w = w;
  s_surface_h = h;
  *pixels = (u8*)s_surface.data();
  *pitch = w * 4;
}
void fake_end() {}
void fake_size(int* w, int* h) { *w = 640, *h = 480; }
const RendererFuncs kFake = {nullptr, nullptr, fake_size, fake_begin, fake_end, nullptr};

// The hook ignores the size it is offered and answers with these statics, which the case loop sets
// before each call.
i32 s_w = 0, s_h = 0;
void frame_size_hook(i32, i32, i32* w, i32* h) {
  *w = s_w;
  *h = s_h;
}

TEST(FrameGeometry, SizesMarginsAndFallbacks) {
  GameHost h = {};
  h.frame_size = frame_size_hook;
  struct Case {
    bool wide;
    i32 w, h;
    i32 want_w, want_h, margin;
    u32 pitch;
  };
  // Width and height fall back separately: 0 x 100 becomes 256 x 100, and 256 x 0 becomes 256 x
  // 224. A width above 256 needs widescreen; then the margin is half the excess, (432 - 256) / 2 =
  // 88, and the pitch is 4 bytes a pixel. 800 x 240 is still accepted with widescreen, while width
  // 801 and height 241 are refused.
  const Case cases[] = {
      {true, 432, 224, 432, 224, 88, 432 * 4},  {false, 432, 224, 256, 224, 0, 1024},
      {true, 800, 240, 800, 240, 272, 3200},    {true, 801, 224, 256, 224, 0, 1024},
      {false, 1025, 224, 256, 224, 0, 1024},    {true, 256, 0, 256, 224, 0, 1024},
      {true, 256, 241, 256, 224, 0, 1024},      {false, 0, 100, 256, 100, 0, 1024},
      {false, 256, 239, 256, 239, 0, 1024},
  };
  for (const Case& c : cases) {
    h.widescreen = c.wide;
    s_w = c.w;
    s_h = c.h;
    const HostFrameGeometry g = host_frame_geometry(&h, 640, 480);
    EXPECT_EQ(g.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(g.margin, c.margin) << c.w;
    EXPECT_EQ(g.pitch, c.pitch) << c.w;
  }
  // Without the hook: the descriptor's size, or 256 x 224.
  GameHost plain = {};
  EXPECT_EQ(host_frame_geometry(&plain, 0, 0).width, 256);
  plain.frame_width = -5;
  plain.frame_height = 200;
  // The same separate fallback applies to the descriptor: the negative width is replaced and the
  // height of 200 is kept.
  EXPECT_EQ(host_frame_geometry(&plain, 0, 0).width, 256);
  EXPECT_EQ(host_frame_geometry(&plain, 0, 0).height, 200);
}

int s_compose_w = 0, s_compose_h = 0;
void compose_geometry(int, int, int* out_w, int* out_h) {
  *out_w = s_compose_w;
  *out_h = s_compose_h;
}
// The pitch is in bytes, so each row is found from a byte pointer before indexing pixels.
void compose_fill(u32* dst, int pitch, int out_w, int out_h, const u32*, int, int, int) {
  for (int y = 0; y < out_h; y++)
    for (int x = 0; x < out_w; x++) ((u32*)((u8*)dst + (size_t)y * pitch))[x] = 0x123456;
}

struct PresentTest : ::testing::Test {
  GameHost host = {};
  const GameHost* saved = nullptr;
  RendererFuncs saved_funcs;
  zvtest::EnvGuard env;
  void SetUp() override {
    saved = g_game;
    saved_funcs = g_renderer_funcs;
    host.display_name = "Zorvek";
    g_game = &host;
    g_renderer_funcs = kFake;
    for (const char* n : {"OSTRELVANE_SCREENSHOT", "OSTRELVANE_SCREENSHOT_DIR", "OSTRELVANE_PRESENT_LOG",
                          "OSTRELVANE_SCREENSHOT_FROM", "OSTRELVANE_SCREENSHOT_TO", "OSTRELVANE_SCREENSHOT_FRAME"})
      env.set(n, nullptr);
    // Comes after the environment is cleared, so nothing read for an earlier test survives. A test
    // can still set its own switches before its first draw.
    host_present_forget_switches();
    // Each of the 57344 pixels gets a different value, so a shifted or misplaced copy shows. Pixel
    // 0 is 0x102030, which the screenshot test looks for byte by byte.
    for (int i = 0; i < 256 * 224; i++) g_my_pixels[i] = 0x00102030u + (u32)i;
  }
  void TearDown() override {
    host_present_forget_switches();
    g_game = saved;
    g_renderer_funcs = saved_funcs;
  }
};

TEST_F(PresentTest, FramesReachTheSurfaceAndTheFrozenCopy) {
  g_present_frame = 1;
  DrawPpuFrameWithPerf();
  ASSERT_EQ(s_surface_w, 256);
  ASSERT_EQ(s_surface_h, 224);
  EXPECT_EQ(s_surface[0], g_my_pixels[0]);
  EXPECT_EQ(s_surface[256 * 224 - 1], g_my_pixels[256 * 224 - 1]);
  EXPECT_EQ(g_frozen_w, 256);
  EXPECT_EQ(g_frozen_h, 224);
  // Index 1000 is row 3, column 232, so it also shows that the copy keeps rows of 256 pixels.
  EXPECT_EQ(g_frozen_frame[1000], g_my_pixels[1000]);
}

TEST_F(PresentTest, ComposedPictureLargerThanTheFrozenBufferLeavesNoCopy) {
  host.presentation_geometry = compose_geometry;
  host.presentation_compose = compose_fill;
  s_compose_w = 1024;  // the composed stage's limit, and exactly the frozen buffer
  s_compose_h = 480;
  DrawPpuFrameWithPerf();
  EXPECT_EQ(g_frozen_w, 1024);
  EXPECT_EQ(s_surface[1024 * 480 - 1], 0x123456u);
  s_compose_w = 1280;  // composed straight into the surface, too big to keep
  s_compose_h = 720;
  DrawPpuFrameWithPerf();
  EXPECT_EQ(s_surface[1280 * 720 - 1], 0x123456u);
  // A zero size marks that there is no copy. Without it, the 1024 x 480 picture from the draw
  // before would still pass for the current frame.
  EXPECT_EQ(g_frozen_w, 0);
  EXPECT_EQ(g_frozen_h, 0);
}

TEST_F(PresentTest, PresentLogCountsOnlyInsideItsWindow) {
  zvtest::ScratchDir dir("present_log");
  env.set("OSTRELVANE_SCREENSHOT_DIR", dir.str().c_str());
  env.set("OSTRELVANE_SCREENSHOT_FROM", "3");
  env.set("OSTRELVANE_SCREENSHOT_TO", "5");
  env.set("OSTRELVANE_SCREENSHOT", dir.str("one.ppm").c_str());
  env.set("OSTRELVANE_SCREENSHOT_FRAME", "4");
  // Frames 3 to 5 fall inside the window, both ends included. The present number counts from 0
  // inside it, so frame 3 is present 0 and frame 5 is present 2.
  for (u32 f = 1; f <= 8; f++) {
    g_present_frame = f;
    DrawPpuFrameWithPerf();
  }
  host_present_forget_switches();  // closes the log
  const std::string log = zvtest::read_text(dir.str("presents.csv"));
  ASSERT_EQ(log.rfind("present,frame,alpha,crc32,luma\n", 0), 0u) << log;
  // The leading newline ties the match to the start of a row.
  EXPECT_NE(log.find("\n0,3,1.0000,"), std::string::npos) << log;
  EXPECT_NE(log.find("\n2,5,1.0000,"), std::string::npos) << log;
  // The header and three rows.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4);
  for (const char* name : {"present_000000.ppm", "present_000001.ppm", "present_000002.ppm"})
    EXPECT_TRUE(std::filesystem::exists(dir.path / name)) << name;
  EXPECT_FALSE(std::filesystem::exists(dir.path / "present_000003.ppm"));
  // The single screenshot: frame 4, as a P6 picture of the frame.
  const std::string ppm = zvtest::read_text(dir.str("one.ppm"));
  const std::string head = "P6\n256 224\n255\n";
  // Three bytes a pixel, with no alpha and no row padding: 15 + 172032 = 172047 bytes.
  ASSERT_EQ(ppm.size(), head.size() + 256 * 224 * 3);
  EXPECT_EQ(ppm.compare(0, head.size(), head), 0);
  EXPECT_EQ((u8)ppm[head.size()], 0x10);
  EXPECT_EQ((u8)ppm[head.size() + 1], 0x20);
  EXPECT_EQ((u8)ppm[head.size() + 2], 0x30);
}

TEST(HdLayer, OsdBlendsOverTheLayerWithItsAlpha) {
  host_hd_osd_activate_for_tests(8, 4, 0xFF000000u);  // opaque black
  // A 2 x 1 picture, half-transparent white and fully transparent, doubled to 4 x 2
  // at (6, 3): only what falls inside the 8 x 4 frame is touched.
  const u32 src[2] = {0x80FFFFFFu, 0x00FF0000u};
  // White covers columns 6 and 7, the transparent pixel columns 8 and 9, and the rows are 3 and 4.
  // Only row 3, columns 6 and 7, lies inside. Unclipped, column 8 of row 3 would be index 32, one
  // past the end of the 32-pixel layer.
  HdOsdRect(src, 2, 1, 6, 3, 4, 2, 8, 4);
  const u32* px = host_hd_osd_pixels();
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[3 * 8 + 6], 0xFF808080u);  // (255 x 128 + 0 x 127) / 255 = 128, alpha 128 + 127
  EXPECT_EQ(px[3 * 8 + 7], 0xFF808080u);
  EXPECT_EQ(px[3 * 8 + 5], 0xFF000000u);
  EXPECT_EQ(px[2 * 8 + 6], 0xFF000000u);
  // Inactive: nothing changes.
  g_hd_osd_active = false;
  // Drawn at the corner, where an active layer would turn px[0] grey.
  HdOsdRect(src, 2, 1, 0, 0, 2, 1, 8, 4);
  EXPECT_EQ(px[0], 0xFF000000u);
  // Comes last because px points into the layer.
  host_hd_release();
}

}  // namespace
