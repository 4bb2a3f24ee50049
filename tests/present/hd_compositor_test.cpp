// The high-definition compositor on real GL against its CPU reference on small
// synthetic frames of each kind; refusals, caches and the size rule.
#include "present/hd_compositor.h"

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

#include "present/gl_presenter.h"
#include "present/host_services_standin.h"
#include "snes/snes_hd.h"
#include "tests/present/gl_window.h"
#include "tests/support/png.h"

namespace {

struct Rng {
  u64 s;
  u32 next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return u32(s >> 33);
  }
  u32 below(u32 n) { return next() % n; }
};

// What a synthetic frame exercises.
enum Feature : u32 {
  kPicture = 1 << 0,     // rotated, scaled affine picture, main screen only
  kTilemap = 1 << 1,     // a larger tilemap replaces the picture's own
  kWindows = 1 << 2,     // colour window, clip modes, outside-area handling, bounds
  kMaths = 1 << 3,       // colour maths with sub screen, halving, subtraction, fixed colour, sprites
  kOverlay = 1 << 4,     // premultiplied overlay pixels
  kNative = 1 << 5,      // pixels-only lines and native-override columns
  kDouble = 1 << 6,      // double-precision affine lines (kind 3), fractional
  kDoubleExact = 1 << 7, // kind 3 with whole-number doubles
};

struct FrameDeleter {
  void operator()(SnesHdFrame* f) const { SnesHdFrameDestroy(f); }
};
using FramePtr = std::unique_ptr<SnesHdFrame, FrameDeleter>;

FramePtr make_frame(u32 width, u32 lines, u32 features, u64 seed, int pictures = 2) {
  Rng rng{seed};
  FramePtr f(SnesHdFrameCreate(width, lines));
  if (!f) return nullptr;
  std::vector<u16> vram(32768);
  for (int p = 0; p < pictures; p++) {
    for (u16& w : vram) w = u16(rng.next());
    if (SnesHdFrameAddPicture(f.get(), vram.data()) < 0) return nullptr;
  }
  if (features & kTilemap) {
    std::vector<u8> cells(128 * 64);
    for (u8& c : cells) c = u8(rng.next());
    if (SnesHdFrameAddTilemap(f.get(), cells.data(), 128, 64) < 0) return nullptr;
  }
  auto line = std::make_unique<SnesHdLine>();
  for (u32 k = 0; k < lines; k++) {
    SnesHdLine& l = *line;
    memset(&l, 0, sizeof(l));
    for (u32 i = 0; i < width; i++) {
      l.pixels[i] = rng.next() & 0xFFFFFF;
      l.windowMask[i] = kSnesHdMaskBg1Main;
    }
    for (u16& c : l.cgram) c = u16(rng.next() & 0x7FFF);
    l.kind = kSnesHdLineMode7;
    l.picture = u16(k % u32(pictures));
    l.brightness = 15;
    l.screenX = i16(-int(width) / 8);
    l.leftEdge = -512;
    l.rightEdge = 1024;
    // A rotation with zoom that changes from line to line, in 1/256 texel.
    l.m7Origin[0] = i32(rng.below(1024 * 256)) - 100 * 256;
    l.m7Origin[1] = i32(rng.below(1024 * 256)) - 100 * 256;
    l.m7StepX[0] = i32(rng.below(600)) - 300;
    l.m7StepX[1] = i32(rng.below(600)) - 300;
    l.m7StepY[0] = i32(rng.below(600)) - 300;
    l.m7StepY[1] = i32(rng.below(600)) - 300;
    if (features & kTilemap) {
      l.tilemap = 1;
      l.tilemapOffset[0] = i32(rng.below(64)) * 8 - 256;
      l.tilemapOffset[1] = i32(rng.below(64)) * 8 - 256;
    }
    if (features & kWindows) {
      l.m7sel = u8((k % 3) == 0 ? 0x80 : (k % 3) == 1 ? 0xC0 : 0x00);
      l.cgwsel = u8((k % 4) << 6);
      l.leftEdge = i16(int(rng.below(16)) - int(width) / 8);
      l.rightEdge = i16(int(width) - int(rng.below(16)) - int(width) / 8);
      for (u32 i = 0; i < width; i++) l.windowMask[i] = u8(kSnesHdMaskBg1Main | (rng.below(3) ? 0 : kSnesHdMaskColorWindow));
    }
    if (features & kMaths) {
      l.cgwsel = u8((l.cgwsel & 0xC0) | ((k % 4) << 4) | ((k & 1) ? 2 : 0));
      l.cgadsub = u8((rng.next() & 0x3F) | ((k % 3) == 1 ? 0x40 : 0) | ((k % 5) == 2 ? 0x80 : 0));
      l.fixedColor = u16(rng.next() & 0x7FFF);
      l.brightness = u8(rng.below(16));
      for (u32 i = 0; i < width; i++) {
        l.windowMask[i] = u8(rng.next() & 0x1F);
        if (rng.below(3) == 0) {
          const u16 layer = rng.below(2) ? 0x0400 : 0x0600;
          l.objEntries[i] = u16((rng.below(16) << 12) | layer | (rng.next() & 0xFF));
          l.objColors[i] = u16(rng.next() & 0x7FFF);
        }
      }
    }
    if (features & kOverlay)
      for (u32 i = 0; i < width; i++) {
        const u32 a = rng.below(4) == 0 ? 0 : rng.below(256);
        const u32 r = rng.below(a + 1), g = rng.below(a + 1), b = rng.below(a + 1);
        l.overlay[i] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    if (features & kNative) {
      if (k % 4 == 3) l.kind = kSnesHdLinePixels;
      for (u32 i = 0; i < width; i++) l.nativeMask[i] = rng.below(7) == 0;
    }
    if (features & (kDouble | kDoubleExact)) {
      l.kind = kSnesHdLineMode7Float;
      const bool exact = features & kDoubleExact;
      const double d[8] = {double(l.m7Origin[0]), double(l.m7Origin[1]), double(l.m7StepX[0]), double(l.m7StepX[1]),
                           double(l.m7StepY[0]), double(l.m7StepY[1]), exact ? 3.0 : 0.37, exact ? -2.0 : -0.61};
      for (int i = 0; i < 8; i++) l.m7Affine[i] = exact ? d[i] : d[i] + (rng.below(1000) / 997.0);
      if (k == 1) l.m7Affine[3] = l.m7Affine[7] = 0.0;  // a line whose y step is exactly 0
    }
    if (!SnesHdFrameSetLine(f.get(), k, &l)) return nullptr;
  }
  if (!SnesHdFrameSeal(f.get())) return nullptr;
  return f;
}

// The compositor's output texture read back as 0xFFRRGGBB, top row first.
std::vector<u32> read_texture(GLuint tex, u32 w, u32 h) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  std::vector<u8> rgba(size_t(w) * h * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  std::vector<u32> out(size_t(w) * h);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = (u32(rgba[i * 4 + 3]) << 24) | (u32(rgba[i * 4]) << 16) | (u32(rgba[i * 4 + 1]) << 8) | rgba[i * 4 + 2];
  return out;
}

class HdCompositor : public testing::Test {
 protected:
  void SetUp() override {
    g_config = Config{};
    ZV_OPEN_GL_WINDOW(win_, 64, 64);
    testing::internal::CaptureStderr();
    gpu_ = SnesHdGpuCreate();
    log_ = testing::internal::GetCapturedStderr();
    ASSERT_NE(gpu_, nullptr) << log_;
  }
  void TearDown() override {
    SnesHdGpuDestroy(gpu_);
    win_.close();
  }
  // Renders through the GPU and the reference; returns the count of differing pixels.
  int compare(const SnesHdFrame* f, u32 scale, u32 tw, u32 th, bool visible, std::string* first = nullptr) {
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
    if (getenv("ZV_HD_DUMP")) zvtest::write_png(std::string(getenv("ZV_HD_DUMP")) + std::to_string(dumps_++) + ".png",
                                                gpu.data(), int(r.width), int(r.height), int(r.width));
    int bad = 0;
    for (size_t i = 0; i < ref.size(); i++) {
      if (gpu[i] == ref[i]) continue;
      if (!bad && first) {
        char buf[128];
        snprintf(buf, sizeof(buf), "first at (%zu,%zu): gpu %08x ref %08x", i % r.width, i / r.width, gpu[i], ref[i]);
        *first = buf;
      }
      bad++;
    }
    return bad;
  }
  zvtest::GlWindow win_;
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
  struct Size {
    u32 scale, tw, th;
    bool visible;
  } sizes[] = {{2, 0, 0, false}, {3, 0, 0, false}, {4, 101, 75, true}, {1, 0, 0, false}};
  for (const Case& c : cases) {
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
      const SnesHdLine& l = v.lines[y / 2];
      if (l.kind != kSnesHdLinePixels && !l.nativeMask[x / 2]) continue;
      EXPECT_EQ(out[y * r.width + x], 0xFF000000u | l.pixels[x / 2]) << x << "," << y;
      checked++;
    }
  EXPECT_GT(checked, 100);
}

TEST_F(HdCompositor, RefusalsLeaveNothingDrawn) {
  FramePtr f = make_frame(16, 8, kPicture, 5);
  ASSERT_TRUE(f);
  SnesHdGpuResult r{};
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 65, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 0, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 3, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, nullptr));
  // Visible samples of no size, or beyond the budget.
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 10, true, 0x8000000, nullptr, 0, nullptr, 0, &r));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 1000, 1000, true, 1000000, nullptr, 0, nullptr, 0, &r));
  // A native buffer whose rows are narrower than the frame.
  std::vector<u32> native(16 * 8);
  EXPECT_FALSE(SnesHdGpuRender(gpu_, f.get(), 2, 0, 0, false, 0x8000000, native.data(), 60, nullptr, 0, &r));
  // An unsealed frame has no view.
  FramePtr open(SnesHdFrameCreate(16, 8));
  EXPECT_FALSE(SnesHdGpuRender(gpu_, open.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  // More distinct pictures than source layers.
  SnesHdGpuStats st{};
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, false, &st));
  const u32 layers = u32((st.resident_bytes - (8u << 20)) / 65536);
  FramePtr many = make_frame(16, 2, kPicture, 6, int(layers + 1));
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
    ASSERT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 64, 32), t);
  }
  auto line = std::make_unique<SnesHdLine>();
  for (u32 k = 0; k < 16; k++) {
    memset(line.get(), 0, sizeof(SnesHdLine));
    line->kind = kSnesHdLineMode7;
    line->picture = u16(k & 1);
    line->tilemap = u16(k + 1);
    line->brightness = 15;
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
  const u64 planes = 16 * 672 + 16 * 16 * 16;
  EXPECT_EQ(st.upload_bytes, planes + 2 * 65536 + 16 * 64 * 32);
  // The same frame again: every picture and tilemap is a cache hit.
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, true, &st));
  EXPECT_EQ(st.upload_bytes, planes);
  EXPECT_EQ(st.frames, 2u);
  EXPECT_EQ(st.raster_width, 32u);
  EXPECT_EQ(st.target_bytes, 32u * 32u * 4u);
  // After a reset they are uploaded again.
  SnesHdGpuReset(gpu_);
  EXPECT_EQ(compare(f.get(), 2, 0, 0, false, &first), 0) << first;
  ASSERT_TRUE(SnesHdGpuReadStats(gpu_, false, &st));
  EXPECT_EQ(st.upload_bytes, planes + 2 * 65536 + 16 * 64 * 32);
}

TEST_F(HdCompositor, LogsEachNewMode) {
  FramePtr f = make_frame(16, 8, kPicture, 8);
  SnesHdGpuResult r{};
  auto render_log = [&](u32 scale, u32 tw, u32 th, bool visible) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(SnesHdGpuRender(gpu_, f.get(), scale, tw, th, visible, 0x8000000, nullptr, 0, nullptr, 0, &r));
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(render_log(2, 0, 0, false), "[snes-hd] mode=full-target requested=2x raster=32x16 target=32x16 bytes=2048\n");
  EXPECT_EQ(render_log(2, 0, 0, false), "");
  EXPECT_EQ(render_log(2, 50, 30, true), "[snes-hd] mode=visible-samples requested=2x raster=32x16 target=50x30 bytes=6000\n");
}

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
  if (!getenv("ZV_GL33_CHILD")) {
    std::string why;
    if (!zvtest::x_display_video_init(&why)) GTEST_SKIP() << why;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZV_GL33_CHILD", "1", 1);
      setenv("MESA_GL_VERSION_OVERRIDE", "3.3", 1);
      char self[4096];
      const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
      if (n <= 0) _exit(3);
      self[n] = 0;
      execl(self, self, "--gtest_filter=HdCompositorGl33.RefusesDoublePrecisionLines", "--gtest_brief=1",
            static_cast<char*>(nullptr));
      _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  zvtest::GlWindow win;
  ZV_OPEN_GL_WINDOW(win, 64, 64);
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
  EXPECT_TRUE(SnesHdGpuRender(gpu, fi.get(), 2, 0, 0, false, 0x8000000, nullptr, 0, nullptr, 0, &r));
  testing::internal::GetCapturedStderr();
  SnesHdGpuDestroy(gpu);
}

}  // namespace
