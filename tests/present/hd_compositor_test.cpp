// The high-definition compositor on real GL against its CPU reference on small
// synthetic frames of each kind; refusals, caches and the size rule.
#include "present/gl/hd_compositor.h"

#include <epoxy/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "present/gl/gl_presenter.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/loop/present_step.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"
#include "snes/snes_hd.h"
#include "tests/present/gl_window.h"
#include "tests/present/hd_frames.h"
#include "tests/support/png.h"

namespace {

using namespace zvtest;

// These tests render small synthetic frames with the GPU compositor, read the resulting texture
// back and compare it bit for bit with a CPU reference given the same frame, scale and size. The
// fixture opens a window for its GL context, creates the compositor inside it and tears both down
// in reverse order; compare() is the shared path from frame to mismatch count. Other tests cover
// refused requests, upload caching, preserved GL state and log lines. The size rule is also tested
// by itself without GL, and a child process repeats the start-up with an older GL version.
class HdCompositor : public testing::Test {
 protected:
  void SetUp() override {
    g_config = Config{};
    ZV_OPEN_GL_WINDOW(win_, 64, 64);
    // What the compositor prints on creation is kept in log_, for the test of that line and as the
    // explanation if creation fails.
    testing::internal::CaptureStderr();
    gpu_ = SnesHdGpuCreate();
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_NE(gpu_, nullptr) << log_;
  }
  // The compositor's GL objects belong to the window's context, so it goes before the window does.
  void TearDown() override {
    SnesHdGpuDestroy(gpu_);
    win_.close();
  }
  // Renders through the GPU and the reference; returns the count of differing pixels.
  int compare(const SnesHdFrame* f, u32 scale, u32 tw, u32 th, bool visible, std::string* first = nullptr) {
    // Returns -1 when the render is refused, so a refusal cannot pass for a perfect match. The
    // reference is drawn at the size the GPU reports, which may not be the one requested, and
    // `first` receives the position and both values of the first difference. The budget 0x8000000
    // is 128 MiB.
    SnesHdGpuResult r{};
    testing::internal::CaptureStderr();
    const bool ok = SnesHdGpuRender(gpu_, f, scale, tw, th, visible, 0x8000000, nullptr, 0, nullptr, 0, &r);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ok) << err;
    if (!ok) return -1;
    std::vector<u32> gpu = read_texture(r.texture, r.width, r.height);
    std::vector<u32> ref(size_t(r.width) * r.height);
    EXPECT_TRUE(SnesHdReferenceRender(f, scale, r.width, r.height, nullptr, 0, nullptr, 0, ref.data(), r.width * 4));
    // Guard against two pictures that agree because there is nothing in them.
    std::set<u32> colours(ref.begin(), ref.end());
    EXPECT_GE(colours.size(), 8u);
    // When the variable is set, its value is used as a path prefix and every compared GPU picture
    // is saved under a running number.
    if (getenv("ZV_HD_DUMP")) zvtest::write_png(std::string(getenv("ZV_HD_DUMP")) + std::to_string(dumps_++) + ".png",
                                                gpu.data(), int(r.width), int(r.height), int(r.width));
    int bad = 0;
    for (size_t i = 0; i < ref.size(); i++) {
      // Compares all 32 bits, so a wrong alpha counts as a difference too.
      if (gpu[i] == ref[i]) continue;
      if (!bad && first) {
        char buf[128];
        // The index is turned back into a position: in a picture 20 wide, index 45 is column 5 of
        // row 2.
        snprintf(buf, sizeof(buf), "first at (%zu,%zu): gpu %08x ref %08x", i % r.width, i / r.width, gpu[i], ref[i]);
        *first = buf;
      }
      bad++;
    }
    return bad;
  }
  zvtest::GlWindow win_;
  // Null until SetUp has created it, since TearDown also runs when SetUp skips or fails early.
  SnesHdGpu* gpu_ = nullptr;
  std::string log_;
  int dumps_ = 0;
};

TEST_F(HdCompositor, AnnouncesItself) {
  EXPECT_THAT(log_, testing::MatchesRegex("SNES HD GPU available: .*, max texture[0-9]+, source layers[0-9]+\n"));
  EXPECT_TRUE(SnesHdGpuSupportsAffine(gpu_));
}

TEST_F(HdCompositor, MatchesTheReferenceOnEveryKindOfFrame) {
  struct Case {
    const char* name;
    u32 features;
  } cases[] = {
      {"picture", kPicture},
      {"tilemap", kTilemap},
      {"windows", kWindows},
      {"colour maths", kMaths | kWindows},
      {"overlay", kOverlay | kMaths},
      {"native", kNative | kOverlay},
      {"double", kDouble | kMaths},
      {"double exact", kDoubleExact | kWindows},
      {"double tilemap", kDouble | kTilemap},
  };
  // Zero sizes go with the full target, where the compositor works out the size itself. The
  // visible case reduces a 160 x 96 raster (40 x 24 at scale 4) to 101 x 75, a ratio that is not
  // whole, so sample positions matter.
  struct Size {
    u32 scale, tw, th;
    bool visible;
  } sizes[] = {{2, 0, 0, false}, {3, 0, 0, false}, {4, 101, 75, true}, {1, 0, 0, false}};
  for (const Case& c : cases) {
    // The seed depends on the features, so each kind of frame has its own content but is the same
    // on every run.
    FramePtr f = make_frame(40, 24, c.features, 0x1234 + c.features);
    ASSERT_TRUE(f) << c.name;
    for (const Size& s : sizes) {
      std::string first;
      EXPECT_EQ(compare(f.get(), s.scale, s.tw, s.th, s.visible, &first), 0)
          << c.name << " scale " << s.scale << (s.visible ? " visible" : " full") << ": " << first;
    }
  }
}

TEST_F(HdCompositor, ScaleOneAndNativeColumnsShowTheNativePixels) {
  FramePtr f = make_frame(32, 8, kNative | kOverlay | kMaths, 99);
  ASSERT_TRUE(f);
  SnesHdGpuResult r{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  testing::internal::GetCapturedStderr();
  std::vector<u32> out = read_texture(r.texture, r.width, r.height);
  SnesHdView v;
  ASSERT_TRUE(SnesHdFrameView(f.get(), &v));
  int checked = 0;
  for (u32 y = 0; y < r.height; y++)
    for (u32 x = 0; x < r.width; x++) {
      // At scale 2 every source pixel covers a 2 x 2 block, so halving both coordinates finds the
      // line and column it came from.
      const SnesHdLine& l = v.lines[y / 2];
      // Leaves out the pixels the compositor computes itself; what remains are whole pixel lines
      // and the columns marked native.
      if (l.kind != kSnesHdLinePixels && !l.nativeMask[x / 2]) continue;
      // Native colours must arrive unchanged, with the alpha byte set to opaque.
      EXPECT_EQ(out[y * r.width + x], 0xFF000000u | l.pixels[x / 2]) << x << "," << y;
      checked++;
    }
  // Fails if the frame had hardly any native pixels, in which case the loop would have shown
  // nothing. The output has 64 x 16 = 1024 pixels in all.
  EXPECT_GT(checked, 100);
}

TEST_F(HdCompositor, RefusalsLeaveNothingDrawn) {
  FramePtr f = make_frame(16, 8, kPicture, 5);
  ASSERT_TRUE(f);
  SnesHdGpuResult r{};
  // Scales run from 1 to 64, so 65 and 0 are the nearest values outside the range.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 65, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 0, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  // A budget of 3 bytes cannot hold even one 4-byte pixel.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 3, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, nullptr));
  // Visible samples of no size, or beyond the budget.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 10, true, 0x8000000, nullptr, 0, nullptr, 0, &r));
  // 1000 x 1000 x 4 = 4,000,000 bytes against a budget of 1,000,000. Visible samples are refused
  // here and not reduced, unlike a full target.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 1000, 1000, true, 1000000, nullptr, 0, nullptr, 0, &r));
  // A native buffer whose rows are narrower than the frame.
  std::vector<u32> native(16 * 8);
  // A row of 16 pixels needs 64 bytes; a pitch of 60 would make rows overlap.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 0x8000000, native.data(), 60, nullptr, 0, &r));
  // An unsealed frame has no view.
  FramePtr open(SnesHdFrameCreate(16, 8));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, open.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  // More distinct pictures than source layers.
  SnesHdGpuStats st{};
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, false, &st));
  // Works back from the resident memory to the number of layers: 8 MiB are taken off as the fixed
  // part, and each layer holds one picture of 32768 16-bit words, which is 65536 bytes.
  const u32 layers = u32((st.resident_bytes - (8u << 20)) / 65536);
  FramePtr many = make_frame(16, 2, kPicture, 6, int(layers + 1));
  // make_frame may return nothing when a frame cannot hold that many pictures; the check then does
  // not apply.
  if (many) {
    EXPECT_FALSE(SnesHdGpuRender(gpu_, many.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  }
  // None of that switched the compositor off.
  std::string first;
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
}

TEST_F(HdCompositor, SixteenTilemapsFitAndCacheHitsUploadNoPictures) {
  // Sixteen distinct tilemaps (the most a frame holds) and two pictures.
  FramePtr f(SnesHdFrameCreate(16, 16));
  Rng rng{77};
  std::vector<u16> vram(32768);
  for (int p = 0; p < 2; p++) {
    for (u16& w : vram) w = u16(rng.next());
    ASSERT_GE(SnesHdFrameAddPicture(f.get(), vram.data()), 0);
  }
  std::vector<u8> cells(64 * 32);
  for (int t = 0; t < 16; t++) {
    for (u8& c : cells) c = u8(rng.next());
    // Tilemaps are numbered in the order they are added. Random cells keep them distinct, so none
    // can share another's slot.
    ASSERT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 64, 32), t);
  }
  auto line = std::make_unique<SnesHdLine>();
  for (u32 k = 0; k < 16; k++) {
    memset(line.get(), 0, sizeof(SnesHdLine));
    line->kind = kSnesHdLineMode7;
    // The two indices count differently: the picture is stored as returned, 0 or 1, while the
    // tilemap is stored plus one, 1 to 16.
    line->picture = u16(k & 1);
    line->tilemap = u16(k + 1);
    line->brightness = 15;
    // The edges reach far beyond the 16 columns on both sides, so they cut nothing off.
    line->leftEdge = -100;
    line->rightEdge = 500;
    line->m7StepX[0] = 200 + int(k);
    line->m7StepY[1] = 256;
    for (u32 i = 0; i < 16; i++) line->windowMask[i] = kSnesHdMaskBg1Main;
    for (u16& c : line->cgram) c = u16(rng.next() & 0x7FFF);
    ASSERT_TRUE(SnesHdFrameSetLine(f.get(), k, line.get()));
  }
  ASSERT_TRUE(SnesHdFrameSeal(f.get()));
  std::string first;
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
  SnesHdGpuStats st{};
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, false, &st));
  // The part uploaded with every frame, cached or not: 16 x 672 + 16 x 16 x 16 = 14848 bytes for
  // this frame of 16 lines.
  const u64 planes = 16 * 672 + 16 * 16 * 16;
  // The first frame adds two pictures of 65536 bytes and sixteen tilemaps of 2048, 178688 bytes in
  // all. The count is that of the last frame and not a running sum, as the repeat below shows.
  EXPECT_EQ(st.upload_bytes, planes + 2 * 65536 + 16 * 64 * 32);
  // The same frame again: every picture and tilemap is a cache hit.
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, true, &st));
  EXPECT_EQ(st.upload_bytes, planes);
  EXPECT_EQ(st.frames, 2u);
  // Waiting reads the timestamps of the last frame.
  EXPECT_TRUE(st.timing);
  EXPECT_EQ(st.timed_frame, 2u);
  EXPECT_EQ(st.raster_width, 32u);
  // 16 x 16 at scale 2 is 32 x 32 pixels, or 4096 bytes.
  EXPECT_EQ(st.target_bytes, 32u * 32u * 4u);
  // After a reset they are uploaded again.
  SnesHdGpuReset(gpu_);
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, false, &st));
  EXPECT_EQ(st.upload_bytes, planes + 2 * 65536 + 16 * 64 * 32);
}

TEST_F(HdCompositor, LeavesTheGlStateAsItFoundIt) {
  FramePtr f = make_frame(16, 8, kDouble | kMaths, 12);
  ASSERT_TRUE(f);
  GLuint tex = 0;
  glGenTextures(1, &tex);
  // Every value set from here on differs from GL's default, so a compositor that merely resets to
  // defaults would be caught as well.
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, tex);
  glEnable(GL_BLEND);
  glEnable(GL_SCISSOR_TEST);
  glViewport(3, 4, 50, 60);
  glScissor(1, 2, 30, 40);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 8);
  glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_FALSE);
  SnesHdGpuResult r{};
  testing::internal::CaptureStderr();
  ASSERT_TRUE(SnesHdGpuRender(gpu_, f.get(), 3, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  testing::internal::GetCapturedStderr();
  // The framebuffer and program start at -1 because 0 is the expected answer; a query that wrote
  // nothing would otherwise pass.
  GLint v[4], active = 0, bound = 0, align = 0, fbo = -1, prog = -1;
  GLboolean mask[4];
  glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
  glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
  EXPECT_EQ(active, GL_TEXTURE3);
  EXPECT_EQ(GLuint(bound), tex);
  glGetIntegerv(GL_VIEWPORT, v);
  EXPECT_THAT(std::vector<GLint>(v, v + 4), testing::ElementsAre(3, 4, 50, 60));
  glGetIntegerv(GL_SCISSOR_BOX, v);
  EXPECT_THAT(std::vector<GLint>(v, v + 4), testing::ElementsAre(1, 2, 30, 40));
  glGetIntegerv(GL_UNPACK_ALIGNMENT, &align);
  EXPECT_EQ(align, 8);
  glGetBooleanv(GL_COLOR_WRITEMASK, mask);
  EXPECT_TRUE(mask[0] && !mask[1] && mask[2] && !mask[3]);
  EXPECT_TRUE(glIsEnabled(GL_BLEND));
  EXPECT_TRUE(glIsEnabled(GL_SCISSOR_TEST));
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
  glGetIntegerv(GL_CURRENT_PROGRAM, &prog);
  EXPECT_EQ(fbo, 0);
  EXPECT_EQ(prog, 0);
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  // Puts the defaults back before the fixture closes the compositor and the window.
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glDeleteTextures(1, &tex);
}

TEST_F(HdCompositor, AdmitTellsTheFullTargetOrRefuses) {
  struct Case {
    // At scale 64 a 256 x 224 frame needs 16384 x 14336 x 4 bytes, about 940 million against a
    // budget of 134 million. Halved once it still takes 235 million; halved twice, 4096 x 3584, it
    // takes 59 million and fits. 1024 x 512 is the largest frame admitted, and one more column or
    // line is refused.
    u32 width, lines, scale;
    u64 budget;
    bool ok;
    u32 w, h;
  } cases[] = {
      {256, 224, 64, 0x8000000, true, 4096, 3584}, {256, 224, 2, 0x8000000, true, 512, 448},
      {1024, 512, 1, 0x8000000, true, 1024, 512},  {1025, 224, 2, 0x8000000, false, 0, 0},
      {256, 513, 2, 0x8000000, false, 0, 0},       {256, 224, 65, 0x8000000, false, 0, 0},
      {256, 224, 0, 0x8000000, false, 0, 0},       {256, 224, 2, 3, false, 0, 0},
  };
  for (const Case& c : cases) {
    u32 w = 0, h = 0;
    EXPECT_EQ(SnesHdGpuAdmit(gpu_, c.width, c.lines, c.scale, c.budget, &w, &h), c.ok)
        << c.width << "x" << c.lines << " scale " << c.scale;
    // The sizes are compared only for admitted cases; nothing is expected of them after a refusal.
    if (c.ok) {
      EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.width << "x" << c.lines;
    }
  }
}

TEST_F(HdCompositor, LogsEachNewMode) {
  FramePtr f = make_frame(16, 8, kPicture, 8);
  SnesHdGpuResult r{};
  // Renders once and returns just what that call printed, so an empty string means the mode was
  // not announced again.
  auto render_log = [&](u32 scale, u32 tw, u32 th, bool visible) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(SnesHdGpuRender(gpu_, f.get(), scale, tw, th, visible, 0x8000000, nullptr, 0, nullptr, 0, &r));
    return testing::internal::GetCapturedStderr();
  };
  // 16 x 8 at scale 2 is 32 x 16 pixels of 4 bytes, 2048 in all.
  EXPECT_EQ(render_log(2, 0, 0, false), "[snes-hd] mode=full-target requested=2x raster=32x16 target=32x16 bytes=2048\n");
  EXPECT_EQ(render_log(2, 0, 0, false), "");
  // The raster stays at 32 x 16 while the target takes the size asked for: 50 x 30 x 4 = 6000
  // bytes.
  EXPECT_EQ(render_log(2, 50, 30, true), "[snes-hd] mode=visible-samples requested=2x raster=32x16 target=50x30 bytes=6000\n");
}

// Pure arithmetic, so no window is needed and the texture limit can be any number. In the third
// case 256 x 8 = 2048 exceeds a limit of 1024 and is halved once. The last case needs 65536 x
// 32768 x 4 = 2^33 bytes, which 32 bits could not hold.
TEST(HdTargetSize, BudgetRule) {
  struct Case {
    u32 width, lines, scale, max;
    u64 budget;
    bool ok;
    u32 w, h;
  } cases[] = {
      {256, 224, 64, 16384, 0x8000000, true, 4096, 3584},  // halved twice
      {256, 224, 8, 16384, 0x8000000, true, 2048, 1792},
      {256, 224, 8, 1024, 0x8000000, true, 1024, 896},     // by the texture limit
      {256, 224, 1, 16384, 4, false, 0, 0},                // nothing fits
      {3, 1, 1, 16384, 69, true, 1, 1},  // 3 x 1 takes 76 bytes; halved to 1 x 1 it takes 68
      {1024, 512, 64, 1u << 30, ~0ull, true, 65536, 32768},   // 64-bit products do not wrap
  };
  for (const Case& c : cases) {
    u32 w = 0, h = 0;
    EXPECT_EQ(SnesHdTargetSize(c.width, c.lines, c.scale, c.budget, c.max, &w, &h), c.ok) << c.width << " " << c.scale;
    if (c.ok) {
      EXPECT_EQ(w, c.w) << c.width << " " << c.scale;
      EXPECT_EQ(h, c.h) << c.width << " " << c.scale;
    }
  }
}

// Runs in a child process whose GL is capped at 3.3: the compositor exists but
// has no double-precision program, so kind-3 lines are refused.
TEST(HdCompositorGl33, RefusesDoublePrecisionLines) {
  // The test runs twice. In the parent the variable is unset, and it starts the same program again
  // with only this test selected; in the child it is set, and the code after this block does the
  // real work.
  if (!getenv("ZV_GL33_CHILD")) {
    std::string why;
    if (!zvtest::x_display_video_init(&why)) GTEST_SKIP() << why;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZV_GL33_CHILD", "1", 1);
      // Set before the program is replaced, so that Mesa finds it when the child creates its
      // context.
      setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 1);
      char self[4096];
      // readlink does not terminate the string, so one byte is held back for the zero added below.
      const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
      // _exit ends the child at once, without running the exit handlers or flushing the buffers
      // copied from the parent. Codes 3 and 4 tell a failed path lookup from a failed start.
      if (n <= 0) _exit(3);
      self[n] = 0;
      execl(self, self, "--gtest_filter=HdCompositorGl33.RefusesDoublePrecisionLines", "--gtest_brief=1",
            static_cast<char*>(nullptr));
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, 64, 64);
  // 33 stands for version 3.3. Without this check a driver that ignored the override would make
  // the refusal below fail for an unclear reason.
  ASSERT_EQ(epoxy_gl_version(), 33);
  testing::internal::CaptureStderr();
  SnesHdGpu* gpu = SnesHdGpuCreate();
  testing::internal::GetCapturedStderr();
  ASSERT_NE(gpu, nullptr);
  EXPECT_FALSE(SnesHdGpuSupportsAffine(gpu));
  FramePtr fp = make_frame(16, 8, kDouble, 3);
  FramePtr fi = make_frame(16, 8, kPicture, 3);
  SnesHdGpuResult r{};
  EXPECT_FALSE(SnesHdGpuRender(gpu, fp.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  testing::internal::CaptureStderr();
  // The refused frame must not disable the compositor: a frame without double-precision lines
  // still renders afterwards.
  EXPECT_TRUE(SnesHdGpuRender(gpu, fi.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  testing::internal::GetCapturedStderr();
  // Destroyed by hand while the context exists; the window closes only when `win` leaves scope.
  SnesHdGpuDestroy(gpu);
}

}  // namespace
