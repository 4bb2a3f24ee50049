// The Direct3D 11 presenter's portable core over a recording fake GPU: the
// call sequences of start-up, frames, resizes, lost devices and captures; the
// pixel stage's C++ reference; the HLSL compiled by glslang's HLSL front end.
#include "present/d3d11/d3d11_core.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "hostbase/text_util.h"
#include "tests/present/d3d11_fake.h"
#include "tests/present/d3d11_reference.h"
#include "tests/present/present_pixels.h"
#include "tests/support/scratch_dir.h"

// Drives the presenter through its renderer function table while a fake GPU writes down the calls,
// then compares that text, and the captured stderr, with exact expected sequences. The fixture
// installs the fake and fills the table; a test then calls init() once and frame() as often as it
// needs. The installed GPU and g_config are shared by the whole process, so the fixture sets them
// anew for each test. Further tests hold the CPU pixel reference against a separately written EPX
// and known pictures, and run the HLSL source through an external compiler.
extern char** environ;

using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// The calls of one successful Init. The lost-device test expects the same list again after
// release_all. The swapchain starts at 1x1, which is why the first frame after it begins by
// resizing the buffers to the window.
const std::vector<std::string> kInitCalls = {
    "native_handle",
    "create_device hardware",
    "create_swapchain 0x1234 1x1 B8G8R8A8_UNORM samples=1 buffers=2 render-target-output stretch flip-discard "
    "alpha=ignore flags=0",
    "compile zorvek-epx vs vs_5_0",
    "compile zorvek-epx ps ps_5_0",
    "create_pipeline 32",
};

class D3d11Core : public testing::Test {
 protected:
  // The config is reset first because tests change vsync and shader, and those values would
  // otherwise reach the next test.
  void SetUp() override {
    g_config = Config{};
    ZorvekD3D11_SetGpu(&gpu_);
    ASSERT_TRUE(ZorvekD3D11_Create("direct3d11", &t_));
  }
  // The fake is a member of the fixture and dies with it, so the presenter's global pointer to it
  // has to be dropped here.
  void TearDown() override {
    ZorvekD3D11_SetGpu(nullptr);
    g_config.shader = nullptr;
  }
  // Leaves in err_ just what Init printed. The null window is enough because the fake ignores the
  // window argument and answers from its own fields.
  bool init() {
    testing::internal::CaptureStderr();
    const bool ok = t_.Init(nullptr);
    err_ = testing::internal::GetCapturedStderr();
    return ok;
  }
  // One frame of the pattern; returns the calls it made.
  std::vector<std::string> frame(int w = 256, int h = 224, int seed = 0) {
    // Drops the calls of start-up and earlier frames, so the returned list belongs to this frame
    // alone.
    gpu_.calls.clear();
    u8* px = nullptr;
    int pitch = 0;
    testing::internal::CaptureStderr();
    t_.BeginDraw(w, h, &px, &pitch);
    // A frame without a buffer is not filled, but EndDraw still runs, as it does after a refused
    // or failed BeginDraw.
    if (px) zvtest::fill_pattern(px, pitch, w, h, seed);
    t_.EndDraw();
    err_ = testing::internal::GetCapturedStderr();
    // Kept so that a test can tell whether a buffer was handed out; it is compared with null and
    // not read through.
    buffer_ = px;
    return gpu_.calls;
  }
  zvtest::FakeD3d11Gpu gpu_;
  RendererFuncs t_{};
  std::string err_;
  u8* buffer_ = nullptr;
};

TEST(D3d11Factory, AcceptsOnlyItsName) {
  const char* names[] = {"direct3d11", "Direct3D11", "direct3d", "opengl", "", nullptr};
  for (const char* n : names) {
    RendererFuncs t{};
    // The null test comes first because building a std::string from a null pointer is undefined.
    // The comparison is exact, so "Direct3D11" must be refused.
    const bool want = n && std::string(n) == "direct3d11";
    EXPECT_EQ(ZorvekD3D11_Create(n, &t), want) << (n ? n : "(null)");
    // A refused name must leave the table empty, not just return false.
    EXPECT_EQ(t.Init != nullptr, want);
    if (want) {
      EXPECT_TRUE(t.Destroy && t.GetOutputSize && t.BeginDraw && t.EndDraw && t.Reconfigure);
    }
  }
}

TEST_F(D3d11Core, StartUpSequence) {
  ASSERT_TRUE(init());
  EXPECT_EQ(gpu_.calls, kInitCalls);
  EXPECT_EQ(err_, "[d3d11] windowed flip-discard, hardware feature level 11.0, GPU EPX available\n");
  EXPECT_EQ(gpu_.compiled_source, ZorvekD3D11_ShaderSource());
}

TEST_F(D3d11Core, StartUpFailures) {
  struct Case {
    const char* fail;
    // How many calls fail. For create_device, 1 fails the hardware attempt and lets WARP succeed,
    // while -1 fails both.
    int count;
    bool ok;
    const char* message;
    // Shows the clean-up: a failure after the device exists ends with release_all, but when no
    // device could be made the failed WARP attempt is the last call.
    const char* last_call;
  } cases[] = {
      {"create_device", 1, true, "[d3d11] hardware unavailable; trying the Windows WARP device\n"
                                 "[d3d11] windowed flip-discard, WARP feature level 11.0, GPU EPX available\n",
       "create_pipeline 32"},
      {"create_device", -1, false, "[d3d11] hardware unavailable; trying the Windows WARP device\n"
                                   "[d3d11] create hardware device failed: 0x887a0005\n",
       "create_device warp -> failed"},
      {"create_swapchain", 1, false, "[d3d11] create windowed flip swapchain failed: 0x887a0005\n", "release_all"},
      {"compile", 1, false, "[d3d11] compile/create EPX pipeline failed: 0x887a0005\n", "release_all"},
      {"create_pipeline", 1, false, "[d3d11] compile/create EPX pipeline failed: 0x887a0005\n", "release_all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // A new fake drops the recorded calls and any failure still pending from the previous case.
    gpu_ = zvtest::FakeD3d11Gpu{};
    ZorvekD3D11_SetGpu(&gpu_);
    gpu_.fail(c.fail, D3dResult(0x887A0005u), c.count);
    EXPECT_EQ(init(), c.ok);
    EXPECT_EQ(err_, c.message);
    EXPECT_EQ(gpu_.calls.back(), c.last_call);
  }
  // Without a native window handle: false, silently.
  gpu_ = zvtest::FakeD3d11Gpu{};
  ZorvekD3D11_SetGpu(&gpu_);
  // Init has to stop at the missing handle, before it asks for a device.
  gpu_.hwnd = nullptr;
  EXPECT_FALSE(init());
  EXPECT_EQ(err_, "");
  EXPECT_THAT(gpu_.calls, ElementsAre("native_handle"));
}

TEST_F(D3d11Core, FrameOrderAndUpload) {
  ASSERT_TRUE(init());
  // The footprint is the doubled source size over the viewport size: 2*256/1280 = 0.4 and
  // 2*224/960 = 0.466667. The viewport fills the window because 256*7/6 by 224 is exactly 4:3.
  EXPECT_THAT(frame(256, 224, 1),
              ElementsAre("unbind_target", "resize_buffers 1280x960", "unbind_resource", "create_upload 256x224",
                          "map_upload", "unmap_upload", "set_viewport 0 0 1280 960 0 1", "clear 0 0 0 1",
                          "constants 256 224 enhanced=0 hud=34 footprint=0.4,0.466667 padding=0,0", "draw 3",
                          "present 1"));
  // The surface went into the mapped texture row by row at the mapping's pitch.
  int bad = 0;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      u32 v;
      // The fake's rows are 1088 bytes apart for 1024 bytes of pixels, so a copy that ignored the
      // mapping's pitch would go wrong from the second row on.
      memcpy(&v, gpu_.upload.data() + size_t(y) * gpu_.upload_pitch + x * 4, 4);
      bad += v != zvtest::pattern_pixel(x, y, 1);
    }
  EXPECT_EQ(bad, 0);
  // Same sizes: no resize, no new texture.
  EXPECT_THAT(frame(256, 224, 2),
              ElementsAre("map_upload", "unmap_upload", "set_viewport 0 0 1280 960 0 1", "clear 0 0 0 1",
                          "constants 256 224 enhanced=0 hud=34 footprint=0.4,0.466667 padding=0,0", "draw 3",
                          "present 1"));
  // A new window size resizes the buffers; a new frame size re-creates the texture.
  gpu_.window_w = 1920;
  // With 7/6 wide pixels, 320x224 has the shape 373.33:224, so at 1080 rows it is 1800 wide and
  // (1920-1800)/2 = 60 pixels are left at each side.
  gpu_.window_h = 1080;
  const std::vector<std::string> c = frame(320, 224, 3);
  // Guards the begin() + 7 below, which would run past the end of a shorter list.
  ASSERT_GE(c.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(c.begin(), c.begin() + 7),
              ElementsAre("unbind_target", "resize_buffers 1920x1080", "unbind_resource", "create_upload 320x224",
                          "map_upload", "unmap_upload", "set_viewport 60 0 1800 1080 0 1"));
}

TEST_F(D3d11Core, BeginLimits) {
  ASSERT_TRUE(init());
  struct Case {
    int w, h;
    // Whether BeginDraw hands out a buffer. 2048x1024 is the largest size accepted, and a zero in
    // either direction is refused.
    bool buffer;
  } cases[] = {{2049, 224, false}, {256, 1025, false}, {0, 224, false}, {256, 0, false}, {2048, 1024, true}, {1, 1, true}};
  for (const Case& c : cases) {
    // Starts as non-null, with a pitch of -1, so the checks prove that a refused BeginDraw writes
    // null and 0 itself.
    u8* px = reinterpret_cast<u8*>(1);
    int pitch = -1;
    t_.BeginDraw(c.w, c.h, &px, &pitch);
    EXPECT_EQ(px != nullptr, c.buffer) << c.w << "x" << c.h;
    EXPECT_EQ(pitch, c.buffer ? c.w * 4 : 0);
    t_.EndDraw();
  }
}

TEST_F(D3d11Core, LostDeviceIsRebuiltByTheNextBegin) {
  struct Case {
    const char* fail;
    const char* message;
  } cases[] = {
      {"resize_buffers", "[d3d11] resize failed: 0x887a0005\n"},
      {"create_upload", "[d3d11] create upload texture failed: 0x887a0005\n"},
      {"map_upload", "[d3d11] upload map failed: 0x887a0005\n"},
      {"present", "[d3d11] present failed: 0x887a0005\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    gpu_ = zvtest::FakeD3d11Gpu{};
    ZorvekD3D11_SetGpu(&gpu_);
    ASSERT_TRUE(init());
    // Fails one call only, so the rebuild in the next frame meets a working GPU.
    gpu_.fail(c.fail);
    const std::vector<std::string> lost = frame();
    EXPECT_EQ(err_, c.message);
    // The failing call ends the frame; nothing is drawn after a failed upload step.
    EXPECT_THAT(lost.back(), HasSubstr("-> failed"));
    // Present is the exception because it comes after the draw; the other three fail while the
    // frame is still being prepared.
    if (std::string(c.fail) != "present") {
      EXPECT_THAT(lost, testing::Not(testing::Contains("draw 3")));
    }
    // The next frame starts with the whole chain rebuilt, then draws everything anew.
    const std::vector<std::string> next = frame();
    ASSERT_GE(next.size(), kInitCalls.size() + 1);
    EXPECT_EQ(next[0], "release_all");
    EXPECT_EQ(std::vector<std::string>(next.begin() + 1, next.begin() + 1 + kInitCalls.size()), kInitCalls);
    // The rebuilt swapchain is 1x1 again, so the frame proper starts with the resize sequence even
    // though the window has not changed.
    EXPECT_EQ(next[kInitCalls.size() + 1], "unbind_target");
    EXPECT_EQ(next.back(), "present 1");
  }
}

TEST_F(D3d11Core, FailedRebuildSkipsFramesUntilOneSucceeds) {
  ASSERT_TRUE(init());
  gpu_.fail("present");
  frame();
  gpu_.fail("create_device", D3dResult(0x887A0005u), 4);  // hardware and WARP, twice
  for (int i = 0; i < 2; i++) {
    frame();
    EXPECT_EQ(buffer_, nullptr);
    EXPECT_THAT(err_, HasSubstr("create hardware device failed"));
  }
  // The four failures are used up, so this frame rebuilds the device and draws. It also shows that
  // a failed rebuild does not stop later frames from trying again.
  frame();
  EXPECT_NE(buffer_, nullptr);
  EXPECT_EQ(gpu_.calls.back(), "present 1");
}

TEST_F(D3d11Core, CaptureLifetime) {
  ASSERT_TRUE(init());
  const std::string path = zvtest::temp_file_path("zv_d3d11_capture_" + std::to_string(getpid()) + ".bmp");
  // A capture requested while the device is lost waits for the first frame that draws.
  ZorvekD3D11_Capture(path.c_str());
  ZorvekD3D11_Capture(nullptr);  // ignored
  // The resize comes before the draw, so this frame ends with nothing to copy and the request has
  // to survive into the next one.
  gpu_.fail("resize_buffers");
  for (const std::string& c : frame()) EXPECT_NE(c, "capture");
  const std::vector<std::string> drawn = frame();
  const auto at = std::find(drawn.begin(), drawn.end(), "capture");
  ASSERT_NE(at, drawn.end());
  // The neighbours fix the order: the copy is taken after the draw and before present, and
  // capture_done follows it before the frame goes on.
  EXPECT_EQ(*(at - 1), "draw 3");
  EXPECT_EQ(*(at + 1), "capture_done");
  EXPECT_EQ(*(at + 2), "present 1");
  zvtest::Picture p = zvtest::load_bmp(path);
  EXPECT_EQ(p.w, 1280);
  EXPECT_EQ(p.h, 960);
  if (p.w) {
    // The fake fills its back buffer with 0xFF102030, so this colour shows that the saved file
    // came from the captured pixels. The size check above keeps the read off an empty picture.
    EXPECT_EQ(p.at(5, 5), 0x102030u);
  }
  remove(path.c_str());
  // Taken once.
  for (const std::string& c : frame()) EXPECT_NE(c, "capture");

  // A failed copy is reported and dropped; so is a failed save.
  ZorvekD3D11_Capture(path.c_str());
  gpu_.fail("capture");
  frame();
  // An exact match, so the failed copy must not bring any other message with it, such as one about
  // present.
  EXPECT_EQ(err_, "[d3d11] capture display failed: 0x887a0005\n");
  for (const std::string& c : frame()) EXPECT_NE(c, "capture");
  ZorvekD3D11_Capture("/nonexistent-dir/x.bmp");
  frame();
  EXPECT_THAT(err_, HasSubstr("[d3d11] capture save failed: /nonexistent-dir/x.bmp"));
}

TEST_F(D3d11Core, PresentVsyncHiddenAndMinimised) {
  ASSERT_TRUE(init());
  struct Case {
    u8 vsync;
    const char* present;
  } cases[] = {{0, "present 0"}, {1, "present 1"}, {2, "present 1"}};
  // The setting is not passed through as a number: 2 gives the same sync interval as 1.
  for (const Case& c : cases) {
    g_config.vsync = c.vsync;
    EXPECT_EQ(frame().back(), c.present) << int(c.vsync);
  }
  // A hidden window still gets its frame, but it ends in a flush in place of present.
  gpu_.hidden = true;
  EXPECT_EQ(frame().back(), "flush");
  gpu_.hidden = false;
  // For a window of no size the frame must reach the GPU with no recorded call. The fake doesn't
  // record the size and visibility queries, so those may still happen.
  gpu_.window_w = gpu_.window_h = 0;
  EXPECT_TRUE(frame().empty());
}

TEST_F(D3d11Core, EnhancedModeAndStatusBarRows) {
  ASSERT_TRUE(init());
  struct Case {
    const char* shader;
    bool title;
    // The values expected in the frame constants. A name holding both scalers selects 2, an
    // unrelated shader selects 0, and title UI turns off both the scaler and the status-bar rows.
    int enhanced, hud;
  } cases[] = {
      {nullptr, false, 0, 34},
      {"assets/shaders/crt.glslp", false, 0, 34},
      {"assets/shaders/zorvek-epx.glslp", false, 1, 34},
      {"assets/shaders/zorvek-mmpx.glslp", false, 2, 34},
      {"zorvek-epx+zorvek-mmpx", false, 2, 34},
      {"assets/shaders/zorvek-mmpx.glslp", true, 0, 0},
  };
  for (const Case& c : cases) {
    g_config.shader = c.shader;
    ZorvekD3D11_TitleUi(c.title);
    frame();
    EXPECT_EQ(gpu_.last_frame.enhanced, c.enhanced) << (c.shader ? c.shader : "(none)");
    EXPECT_EQ(gpu_.last_frame.hud, c.hud) << (c.shader ? c.shader : "(none)");
  }
  // Title-UI frames use square pixels; game frames 7/6 under 4:3.
  gpu_.window_w = 1920;
  // At 1080 rows, square pixels give 256/224*1080 = 1234 columns with 343 left of them, and 7/6
  // pixels give 1440 with 240 left of them.
  gpu_.window_h = 1080;
  ZorvekD3D11_TitleUi(1);
  EXPECT_THAT(frame(), testing::Contains("set_viewport 343 0 1234 1080 0 1"));
  ZorvekD3D11_TitleUi(0);
  EXPECT_THAT(frame(), testing::Contains("set_viewport 240 0 1440 1080 0 1"));
}

// Scale2x/EPX written out in its usual form, for comparison.
std::vector<u32> epx2x(const std::vector<u32>& s, int w, int h, int hud) {
  // The last row above the status bar, 80-34-1 = 45 for the first test below. Neighbour reads
  // clamp to it so that bar colours can't take part in play-field edges.
  const int bottom = h - hud - 1;
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, w - 1);
    y = std::clamp(y, 0, bottom);
    return s[size_t(y) * w + x] & 0xFFFFFF;
  };
  std::vector<u32> o(size_t(w) * 2 * h * 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      u32 e0, e1, e2, e3;
      // Status-bar rows bypass the rules, and their pixel is copied to all four quarters.
      if (y > bottom) {
        e0 = e1 = e2 = e3 = s[size_t(y) * w + x] & 0xFFFFFF;
      } else {
        const u32 b = at(x, y - 1), d = at(x - 1, y), e = at(x, y), f = at(x + 1, y), hh = at(x, y + 1);
        // e0 to e3 are the top left, top right, bottom left and bottom right quarters. Each takes
        // the colour its two adjoining neighbours share, unless one of the opposite neighbours has
        // it too.
        e0 = (d == b && b != f && d != hh) ? d : e;
        e1 = (b == f && b != d && f != hh) ? f : e;
        e2 = (d == hh && d != b && hh != f) ? d : e;
        e3 = (hh == f && d != hh && b != f) ? f : e;
      }
      o[size_t(2 * y) * 2 * w + 2 * x] = 0xFF000000u | e0;
      o[size_t(2 * y) * 2 * w + 2 * x + 1] = 0xFF000000u | e1;
      o[size_t(2 * y + 1) * 2 * w + 2 * x] = 0xFF000000u | e2;
      o[size_t(2 * y + 1) * 2 * w + 2 * x + 1] = 0xFF000000u | e3;
    }
  return o;
}

// A picture with edges EPX acts on: diagonal bands of few colours.
std::vector<u32> blocky(int w, int h) {
  std::vector<u32> s(size_t(w) * h);
  // Opaque on purpose: the reference writes 0xFF as alpha, so source and output pixels can be
  // compared as whole words.
  const u32 colours[3] = {0xFF204080u, 0xFFE0C020u, 0xFF10A010u};
  // The bands are three pixels wide and shift by one pixel every two rows. The second term adds 1
  // where x*y mod 7 is 5 or 6, which breaks them up: (5, 1) has 5/3 = 1 plus 1, so it takes colour
  // 2.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) s[size_t(y) * w + x] = colours[((x + y / 2) / 3 + (x * y) % 7 / 5) % 3];
  return s;
}

TEST(D3d11Reference, EpxLatticeAtZoomTwoKeepsTheStatusBar) {
  const int w = 64, h = 80, hud = 34;
  const std::vector<u32> src = blocky(w, h);
  std::vector<u32> out(size_t(w) * 2 * h * 2);
  // An output of exactly twice the source size puts each pixel centre on one lattice sample with
  // weight 0 for its neighbours, so the result can be compared without tolerance.
  ZorvekD3D11_ReferenceRender(src.data(), w, h, 1, hud, 2 * w, 2 * h, out.data());
  const std::vector<u32> want = epx2x(src, w, h, hud);
  int bad = 0, changed = 0;
  for (size_t i = 0; i < out.size(); i++) {
    bad += out[i] != want[i];
    // Halving the output position gives the source pixel it came from.
    const int x = int(i % (2 * w)) / 2, y = int(i / (2 * w)) / 2;
    changed += out[i] != (src[size_t(y) * w + x] | 0xFF000000u);
  }
  EXPECT_EQ(bad, 0);
  EXPECT_GT(changed, 100);  // EPX did act on the picture
  // The 34 status-bar rows are the source pixels, doubled.
  for (int y = 2 * (h - hud); y < 2 * h; y++)
    for (int x = 0; x < 2 * w; x++) ASSERT_EQ(out[size_t(y) * 2 * w + x], src[size_t(y / 2) * w + x / 2]) << x << "," << y;
}

TEST(D3d11Reference, ModesAndZooms) {
  const int w = 48, h = 60, hud = 34;
  const std::vector<u32> src = blocky(w, h);
  std::vector<u32> none(size_t(w) * 3 * h * 3), mmpx(size_t(w) * 2 * h * 2), flat_out(size_t(w) * 2 * h * 2);
  // Without enhancement every zoom is nearest sampling.
  ZorvekD3D11_ReferenceRender(src.data(), w, h, 0, hud, 3 * w, 3 * h, none.data());
  for (int y = 0; y < 3 * h; y++)
    for (int x = 0; x < 3 * w; x++) ASSERT_EQ(none[size_t(y) * 3 * w + x], src[size_t(y / 3) * w + x / 3]);
  // MMPX leaves a flat picture alone and changes an edgy one, but not the status bar.
  const std::vector<u32> flat(size_t(w) * h, 0xFF336699u);
  ZorvekD3D11_ReferenceRender(flat.data(), w, h, 2, hud, 2 * w, 2 * h, flat_out.data());
  for (u32 v : flat_out) ASSERT_EQ(v, 0xFF336699u);
  ZorvekD3D11_ReferenceRender(src.data(), w, h, 2, hud, 2 * w, 2 * h, mmpx.data());
  int changed = 0;
  for (int y = 0; y < 2 * h; y++)
    for (int x = 0; x < 2 * w; x++) {
      const u32 s = src[size_t(y / 2) * w + x / 2];
      // Of the 60 source rows 26 are play field, so the bar starts at output row 52.
      if (y >= 2 * (h - hud)) {
        ASSERT_EQ(mmpx[size_t(y) * 2 * w + x], s);
      } else {
        changed += mmpx[size_t(y) * 2 * w + x] != s;
      }
    }
  EXPECT_GT(changed, 20);
  // A fractional zoom blends lattice samples, so colours between the source's appear.
  std::vector<u32> frac(size_t(w * 5 / 2) * (h * 5 / 2));
  ZorvekD3D11_ReferenceRender(src.data(), w, h, 1, hud, w * 5 / 2, h * 5 / 2, frac.data());
  int blended = 0;
  // EPX only picks colours that are in the source, so any fourth colour must come from blending.
  for (u32 v : frac) blended += v != 0xFF204080u && v != 0xFFE0C020u && v != 0xFF10A010u;
  EXPECT_GT(blended, 0);
}

TEST(D3d11Reference, DiagonalLinesAreSmoothedByBothScalers) {
  // A one-pixel white diagonal on black: the black pixel right of the line takes
  // white in its lower-left quarter (the 1:1 slope rule), its other quarters stay black.
  const int w = 16, h = 48, hud = 34;
  std::vector<u32> src(size_t(w) * h, 0xFF000000u);
  // The line runs from (1, 1) to (11, 11), above the last play-field row, 13, so the status bar
  // doesn't affect it.
  for (int i = 1; i < 12; i++) src[size_t(i) * w + i] = 0xFFFFFFFFu;
  for (int mode : {1, 2}) {
    std::vector<u32> out(size_t(4) * w * h);
    ZorvekD3D11_ReferenceRender(src.data(), w, h, mode, hud, 2 * w, 2 * h, out.data());
    // Reads the doubled picture: (8, 7) is source pixel (8/2, 7/2) = (4, 3), left half, lower
    // half. Its left neighbour (3, 3) and lower neighbour (4, 4) are both on the line, which turns
    // that quarter white.
    auto at = [&](int x, int y) { return out[size_t(y) * 2 * w + x]; };
    EXPECT_EQ(at(8, 7), 0xFFFFFFFFu) << "mode " << mode;  // pixel (4, 3), lower left
    EXPECT_EQ(at(9, 7), 0xFF000000u) << "mode " << mode;
    EXPECT_EQ(at(8, 6), 0xFF000000u) << "mode " << mode;
    EXPECT_EQ(at(9, 6), 0xFF000000u) << "mode " << mode;
    EXPECT_EQ(at(6, 6), 0xFFFFFFFFu) << "mode " << mode;  // the line itself stays white
  }
}

// Runs a program found through PATH and waits for it, with its output and error text put in *out.
// Returns the exit status, or -1 if it could not be started or did not exit normally; when the
// start fails, *out is left as it was.
int run(const std::vector<std::string>& args, std::string* out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer. The other entries point into args, which
  // outlives the spawn.
  argv.push_back(nullptr);
  const std::string log = zvtest::temp_file_path("zv_glslang_" + std::to_string(getpid()) + ".log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // File actions run in the order they were added, so descriptor 1 is already the log when 2 is
  // made a copy of it.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // The log is read only after the child has ended, so the text is complete.
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  remove(log.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(D3d11Hlsl, CompilesToSpirv) {
  const std::string dir = zvtest::temp_file_path("zv_hlsl_" + std::to_string(getpid()));
  const std::string src = dir + ".hlsl";
  // The unnamed stream closes here, so the compiler finds the whole source in the file.
  std::ofstream(src, std::ios::binary) << ZorvekD3D11_ShaderSource();
  std::string out;
  // Any result but 0 counts as not installed, whether the spawn itself failed or the child ended
  // with an error status.
  if (run({"glslangValidator", "--version"}, &out) != 0) GTEST_SKIP() << "glslangValidator (glslang-tools) is not installed";
  struct Stage {
    const char* stage;
    const char* entry;
  } stages[] = {{"vert", "vs"}, {"frag", "ps"}};
  for (const Stage& s : stages) {
    const std::string spv = dir + "_" + s.entry + ".spv";
    // -D marks the input as HLSL, -V asks for SPIR-V under Vulkan rules, and -S and -e choose the
    // stage and its entry function.
    EXPECT_EQ(run({"glslangValidator", "-D", "-V", "-S", s.stage, "-e", s.entry, "-o", spv, src}, &out), 0) << out;
    std::ifstream f(spv, std::ios::binary);
    // Stays 0 if the output file is missing or empty, so the check below fails in that case too.
    u32 magic = 0;
    f.read(reinterpret_cast<char*>(&magic), 4);
    EXPECT_EQ(magic, 0x07230203u) << s.entry;  // SPIR-V
    remove(spv.c_str());
  }
  remove(src.c_str());
}

}  // namespace
