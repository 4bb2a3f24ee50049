// High-definition capture: the frame container (limits, validation, sealing,
// views, picture and tilemap deduplication), the Mode 7 transform against
// hand-computed values, window marks, the capture binding, and whole frames
// drawn by the picture unit with the lines that must stay pixels-only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "snes/ppu.h"
#include "snes/snes_hd.h"
#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;

namespace {

struct FrameDeleter {
  void operator()(SnesHdFrame* f) const { SnesHdFrameDestroy(f); }
};
using FramePtr = std::unique_ptr<SnesHdFrame, FrameDeleter>;

struct CaptureDeleter {
  void operator()(SnesHdCapture* c) const { SnesHdCaptureDestroy(c); }
};
using CapturePtr = std::unique_ptr<SnesHdCapture, CaptureDeleter>;

std::vector<u16> vram_pattern(u32 seed) {
  std::vector<u16> v(32768);
  for (u32 i = 0; i < v.size(); i++) v[i] = u16(i * 7 + 3 + seed * 0x9E37);
  return v;
}

SnesHdLine pixels_line() {
  SnesHdLine l;
  memset(&l, 0, sizeof(l));
  l.kind = kSnesHdLinePixels;
  return l;
}

// The compositor reads these records field by field: every offset is fixed.
TEST(SnesHdFrame, RecordLayoutsKeepTheirOffsets) {
  struct Field {
    const char* name;
    size_t offset, want;
  } fields[] = {
      {"line.overlay", offsetof(SnesHdLine, overlay), 4096},
      {"line.objEntries", offsetof(SnesHdLine, objEntries), 8192},
      {"line.objColors", offsetof(SnesHdLine, objColors), 10240},
      {"line.cgram", offsetof(SnesHdLine, cgram), 12288},
      {"line.windowMask", offsetof(SnesHdLine, windowMask), 12800},
      {"line.nativeMask", offsetof(SnesHdLine, nativeMask), 13824},
      {"line.m7Origin", offsetof(SnesHdLine, m7Origin), 14848},
      {"line.m7StepX", offsetof(SnesHdLine, m7StepX), 14856},
      {"line.m7StepY", offsetof(SnesHdLine, m7StepY), 14864},
      {"line.screenX", offsetof(SnesHdLine, screenX), 14872},
      {"line.leftEdge", offsetof(SnesHdLine, leftEdge), 14874},
      {"line.rightEdge", offsetof(SnesHdLine, rightEdge), 14876},
      {"line.picture", offsetof(SnesHdLine, picture), 14878},
      {"line.fixedColor", offsetof(SnesHdLine, fixedColor), 14880},
      {"line.kind", offsetof(SnesHdLine, kind), 14882},
      {"line.m7sel", offsetof(SnesHdLine, m7sel), 14883},
      {"line.brightness", offsetof(SnesHdLine, brightness), 14884},
      {"line.cgwsel", offsetof(SnesHdLine, cgwsel), 14885},
      {"line.cgadsub", offsetof(SnesHdLine, cgadsub), 14886},
      {"line.m7Affine", offsetof(SnesHdLine, m7Affine), 14888},
      {"line.tilemapOffset", offsetof(SnesHdLine, tilemapOffset), 14952},
      {"line.tilemap", offsetof(SnesHdLine, tilemap), 14960},
      {"line size", sizeof(SnesHdLine), 14968},
      {"frame.sealedFlag", offsetof(SnesHdFrame, sealedFlag), 12},
      {"frame.overflow", offsetof(SnesHdFrame, overflow), 13},
      {"frame.lines", offsetof(SnesHdFrame, lines), 16},
      {"frame.pictures", offsetof(SnesHdFrame, pictures), 24},
      {"frame.tilemapCount", offsetof(SnesHdFrame, tilemapCount), 4120},
      {"frame.tilemaps", offsetof(SnesHdFrame, tilemaps), 4128},
      {"frame.lastVram", offsetof(SnesHdFrame, lastVram), 4256},
      {"frame.lastVramChanges", offsetof(SnesHdFrame, lastVramChanges), 4264},
      {"frame.lastPicture", offsetof(SnesHdFrame, lastPicture), 4268},
      {"frame size", sizeof(SnesHdFrame), 4272},
      {"view.pictureCount", offsetof(SnesHdView, pictureCount), 8},
      {"view.lines", offsetof(SnesHdView, lines), 16},
      {"view.pictures", offsetof(SnesHdView, pictures), 24},
      {"view.totalBytes", offsetof(SnesHdView, totalBytes), 32},
      {"view.tilemapCount", offsetof(SnesHdView, tilemapCount), 40},
      {"view.tilemaps", offsetof(SnesHdView, tilemaps), 48},
      {"view size", sizeof(SnesHdView), 56},
      {"picture.vram", offsetof(SnesHdPicture, vram), 8},
      {"picture size", sizeof(SnesHdPicture), 65544},
      {"tilemap.width", offsetof(SnesHdTilemap, width), 8},
      {"tilemap.height", offsetof(SnesHdTilemap, height), 12},
      {"tilemap.cells", offsetof(SnesHdTilemap, cells), 16},
      {"tilemap size", sizeof(SnesHdTilemap), 524304},
      {"transform.stepX", offsetof(SnesMode7HdTransform, stepX), 16},
      {"transform.stepY", offsetof(SnesMode7HdTransform, stepY), 32},
      {"transform.m7sel", offsetof(SnesMode7HdTransform, m7sel), 48},
      {"transform size", sizeof(SnesMode7HdTransform), 56},
  };
  for (const Field& f : fields) EXPECT_EQ(f.offset, f.want) << f.name;
}

TEST(SnesHdFrame, CreateLimits) {
  struct Case {
    u32 width, lines;
    bool ok;
  } cases[] = {{1, 1, true}, {1024, 512, true}, {0, 1, false}, {1025, 1, false}, {1, 0, false}, {1, 513, false}};
  for (const Case& c : cases) {
    FramePtr f(SnesHdFrameCreate(c.width, c.lines));
    EXPECT_EQ(f != nullptr, c.ok) << c.width << "x" << c.lines;
    if (f) {
      EXPECT_EQ(f->lines[c.lines - 1].kind, kSnesHdLineUnset);
      EXPECT_EQ(f->pictureCount, 0u);
    }
  }
}

TEST(SnesHdFrame, LineValidation) {
  FramePtr f(SnesHdFrameCreate(256, 4));
  std::vector<u16> vram = vram_pattern(1);
  ASSERT_EQ(SnesHdFrameAddPicture(f.get(), vram.data()), 0);
  const f64 nan = std::numeric_limits<f64>::quiet_NaN();
  const f64 inf = std::numeric_limits<f64>::infinity();
  struct Case {
    const char* name;
    std::function<void(SnesHdLine&)> edit;
    bool ok;
  } cases[] = {
      {"pixels", [](SnesHdLine&) {}, true},
      {"kind 0", [](SnesHdLine& l) { l.kind = 0; }, false},
      {"kind 4", [](SnesHdLine& l) { l.kind = 4; }, false},
      {"layered with its picture", [](SnesHdLine& l) { l.kind = 2; l.picture = 0; }, true},
      {"picture beyond the count", [](SnesHdLine& l) { l.kind = 2; l.picture = 1; }, false},
      {"pixels ignore the picture", [](SnesHdLine& l) { l.picture = 9; }, true},
      {"tilemap beyond the count", [](SnesHdLine& l) { l.tilemap = 1; }, false},
      {"brightness 15", [](SnesHdLine& l) { l.brightness = 15; }, true},
      {"brightness 16", [](SnesHdLine& l) { l.brightness = 16; }, false},
      {"affine plane", [](SnesHdLine& l) { l.kind = 3; l.m7Affine[0] = 1e6; l.m7Affine[2] = 1000; }, true},
      {"affine NaN", [nan](SnesHdLine& l) { l.kind = 3; l.m7Affine[7] = nan; }, false},
      {"affine value above 1e9", [](SnesHdLine& l) { l.kind = 3; l.m7Affine[1] = 1.5e9; }, false},
      {"affine infinite", [inf](SnesHdLine& l) { l.kind = 3; l.m7Affine[3] = inf; }, false},
      // Within 1e9 each; the right edge lies at column 256, so 1e6 per column reaches 2.56e8.
      {"corner at the limit", [](SnesHdLine& l) { l.kind = 3; l.m7Affine[2] = 1e6; }, true},
      {"corner beyond the plane", [](SnesHdLine& l) { l.kind = 3; l.m7Affine[2] = 1.1e6; }, false},
      {"corner through the cross term", [](SnesHdLine& l) { l.kind = 3; l.m7Affine[6] = 1.1e6; }, false},
  };
  for (const Case& c : cases) {
    SnesHdLine l = pixels_line();
    c.edit(l);
    EXPECT_EQ(SnesHdFrameSetLine(f.get(), 1, &l), c.ok) << c.name;
  }
  SnesHdLine l = pixels_line();
  EXPECT_FALSE(SnesHdFrameSetLine(f.get(), 4, &l));
  EXPECT_FALSE(SnesHdFrameSetLine(f.get(), 0, nullptr));
  EXPECT_FALSE(SnesHdFrameSetLine(nullptr, 0, &l));
}

TEST(SnesHdFrame, SealAndView) {
  FramePtr f(SnesHdFrameCreate(300, 3));
  SnesHdView view;
  memset(&view, 0xAB, sizeof(view));
  SnesHdLine l = pixels_line();
  l.pixels[299] = 0x123456;
  ASSERT_TRUE(SnesHdFrameSetLine(f.get(), 0, &l));
  ASSERT_TRUE(SnesHdFrameSetLine(f.get(), 2, &l));
  EXPECT_FALSE(SnesHdFrameSeal(f.get()));  // line 1 has no kind yet
  EXPECT_FALSE(SnesHdFrameView(f.get(), &view));
  EXPECT_EQ(view.width, 0xABABABABu);  // untouched
  ASSERT_TRUE(SnesHdFrameSetLine(f.get(), 1, &l));
  std::vector<u16> vram = vram_pattern(2);
  ASSERT_EQ(SnesHdFrameAddPicture(f.get(), vram.data()), 0);
  ASSERT_TRUE(SnesHdFrameSeal(f.get()));
  EXPECT_FALSE(SnesHdFrameSeal(f.get()));
  // Sealed: nothing more is accepted.
  EXPECT_FALSE(SnesHdFrameSetLine(f.get(), 0, &l));
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), vram.data()), -1);
  ASSERT_TRUE(SnesHdFrameView(f.get(), &view));
  EXPECT_EQ(view.width, 300u);
  EXPECT_EQ(view.lineCount, 3u);
  EXPECT_EQ(view.pictureCount, 1u);
  EXPECT_EQ(view.tilemapCount, 0u);
  EXPECT_EQ(view.lines[2].pixels[299], 0x123456u);
  EXPECT_EQ(view.pictures[0]->vram[5], vram[5]);
  EXPECT_EQ(view.totalBytes, 4272u + 14968u * 3 + 65544u);
  EXPECT_FALSE(SnesHdFrameSeal(nullptr));
  EXPECT_FALSE(SnesHdFrameView(nullptr, &view));
}

TEST(SnesHdFrame, PicturesAreDeduplicatedAndOverflowEndsTheFrame) {
  // FNV-1a 64 with each VRAM word folded in whole.
  std::vector<u16> known(32768);
  for (u32 i = 0; i < known.size(); i++) known[i] = u16(i * 7 + 3);
  EXPECT_EQ(SnesHdPictureHash(known.data()), 0x814726effe8a2325ull);
  std::vector<u16> zero(32768, 0);
  EXPECT_EQ(SnesHdPictureHash(zero.data()), 0x8f6955bf94ec2325ull);

  FramePtr f(SnesHdFrameCreate(256, 1));
  std::vector<u16> a = vram_pattern(10), b = vram_pattern(11);
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), a.data()), 0);
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), b.data()), 1);
  std::vector<u16> a_copy = a;
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), a_copy.data()), 0);  // same content, other memory
  EXPECT_EQ(f->pictureCount, 2u);
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), nullptr), -1);
  EXPECT_FALSE(f->overflow);

  std::vector<u16> v(32768, 0);
  for (u32 i = 2; i < 512; i++) {
    v[0] = u16(i);
    ASSERT_EQ(SnesHdFrameAddPicture(f.get(), v.data()), int(i));
  }
  v[0] = 600;
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), v.data()), -1);
  EXPECT_TRUE(f->overflow);
  // An overflowed frame refuses even known pictures, sealing and viewing.
  EXPECT_EQ(SnesHdFrameAddPicture(f.get(), a.data()), -1);
  SnesHdLine l = pixels_line();
  EXPECT_FALSE(SnesHdFrameSetLine(f.get(), 0, &l));
  EXPECT_FALSE(SnesHdFrameSeal(f.get()));
  SnesHdView view;
  EXPECT_FALSE(SnesHdFrameView(f.get(), &view));
}

TEST(SnesHdFrame, TilemapsAreDeduplicatedWithinTheirLimits) {
  FramePtr f(SnesHdFrameCreate(256, 1));
  std::vector<u8> cells(1024 * 512);
  for (size_t i = 0; i < cells.size(); i++) cells[i] = u8(i * 31 + 7);
  struct Case {
    u32 w, h;
    bool ok;
  } sizes[] = {{1, 1, true},    {1024, 512, true}, {0, 4, false},   {4, 0, false},
               {3, 4, false},   {4, 6, false},     {2048, 1, false}, {1, 1024, false}};
  for (const Case& c : sizes) EXPECT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), c.w, c.h) >= 0, c.ok) << c.w << "x" << c.h;
  EXPECT_EQ(f->tilemapCount, 2u);
  // The same cells under another shape are another tilemap; the same shape is shared.
  EXPECT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 1024, 512), 1);
  EXPECT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 512, 1024 / 2), 2);
  EXPECT_EQ(SnesHdFrameAddTilemap(f.get(), nullptr, 4, 4), -1);
  for (u32 i = 3; i < 16; i++) {
    cells[0] = u8(i);
    ASSERT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 8, 8), int(i));
  }
  cells[0] = 200;
  EXPECT_EQ(SnesHdFrameAddTilemap(f.get(), cells.data(), 8, 8), -1);
  EXPECT_FALSE(f->overflow);  // a 17th tilemap is refused without ending the frame
  SnesHdLine l = pixels_line();
  l.tilemap = 16;
  EXPECT_TRUE(SnesHdFrameSetLine(f.get(), 0, &l));
}

TEST(SnesHdTransform, AgainstHandComputedValues) {
  struct Case {
    const char* name;
    SnesMode7Regs regs;
    u8 m7sel;
    int y;
    f64 origin[2], stepX[2], stepY[2];
  } cases[] = {
      {"identity", {256, 0, 0, 256, 0, 0, 0, 0}, 0, 10, {0, 10}, {1, 0}, {0, 1}},
      {"centre offsets cancel", {256, 0, 0, 256, 128, 128, 0, 0}, 0, 0, {0, 0}, {1, 0}, {0, 1}},
      // hc = 20 - 100 = -80, vc = 10 - 50 = -40; x = (128 x -80 - 64 x -10) / 256 + 100.
      {"scaled and rotated", {128, -64, 64, 128, 100, 50, 20, 10}, 0, 30, {62.5, 25}, {0.5, 0.25}, {-0.25, 0.5}},
      {"horizontal flip", {128, -64, 64, 128, 100, 50, 20, 10}, 1, 30, {190, 88.75}, {-0.5, -0.25}, {-0.25, 0.5}},
      // Vertical flip: line 255 - 30 = 225.
      {"vertical flip", {128, -64, 64, 128, 100, 50, 20, 10}, 2, 30, {13.75, 122.5}, {0.5, 0.25}, {0.25, -0.5}},
      // 4095 - (-4096) = 8191: low ten bits 1023 with bit 13 clear.
      {"scroll clipped positive", {256, 0, 0, 256, 0x1000, 0, 0x0FFF, 0}, 0, 0, {1023 - 4096, 0}, {1, 0}, {0, 1}},
      // -4096 - 4095 = -8191: bit 13 set, so -1023.
      {"scroll clipped negative", {256, 0, 0, 256, 0x0FFF, 0, 0x1000, 0}, 0, 0, {-1023 + 4095, 0}, {1, 0}, {0, 1}},
      // Only 13 bits of the centre and scroll count: 0xE000 | 5 is 5.
      {"upper bits ignored", {256, 0, 0, 256, 0xE005, 0xE000 | 3, 0x2000 | 5, 0x8000 | 3}, 0, 0, {5, 3}, {1, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    SnesMode7HdTransform t;
    memset(&t, 0xFF, sizeof(t));
    SnesMode7HdMakeTransform(&t, &c.regs, c.m7sel, c.y);
    for (int i = 0; i < 2; i++) {
      EXPECT_DOUBLE_EQ(t.origin[i], c.origin[i]) << c.name << " origin " << i;
      EXPECT_DOUBLE_EQ(t.stepX[i], c.stepX[i]) << c.name << " stepX " << i;
      EXPECT_DOUBLE_EQ(t.stepY[i], c.stepY[i]) << c.name << " stepY " << i;
    }
    EXPECT_EQ(t.m7sel, c.m7sel);
    for (u8 b : t.reserved) EXPECT_EQ(b, 0);
  }
}

TEST(SnesHdWindow, MarksSpansByTheirHiddenFlag) {
  PpuWindows w{};
  w.edges[0] = -300;  // clipped to the line buffers
  w.edges[1] = 10;
  w.edges[2] = 20;
  w.edges[3] = 20;  // empty span
  w.edges[4] = 600;
  w.nr = 4;
  w.mask = 0x02;  // span 1 hidden
  std::vector<u8> mask(kPpuLineColumns, 0);
  PpuHdMarkWindow(mask.data(), &w, 0x01, false);
  PpuHdMarkWindow(mask.data(), &w, 0x10, true);
  for (int x = -272; x < 528; x++) {
    u8 want = (x >= 10 && x < 20) ? 0x10 : 0x01;
    ASSERT_EQ(mask[x + 272], want) << x;
  }
}

TEST(SnesHdCapture, BindRules) {
  CapturePtr a(SnesHdCaptureCreate()), b(SnesHdCaptureCreate());
  Ppu* p = ppu_init();
  Ppu* q = ppu_init();
  EXPECT_FALSE(SnesHdCaptureBind(nullptr, p, 224));
  EXPECT_FALSE(SnesHdCaptureBind(a.get(), p, 0));
  EXPECT_FALSE(SnesHdCaptureBind(a.get(), p, 241));
  EXPECT_EQ(p->hd_capture, nullptr);
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), p, 240));
  EXPECT_EQ(p->hd_capture, a.get());
  EXPECT_FALSE(SnesHdCaptureBind(b.get(), p, 224));  // held by another capture
  // Rebinding with another line count drops the frames; to another unit releases the first.
  a->sealed = SnesHdFrameCreate(256, 1);
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), p, 240));
  EXPECT_NE(a->sealed, nullptr);
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), p, 100));
  EXPECT_EQ(a->sealed, nullptr);
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), q, 100));
  EXPECT_EQ(p->hd_capture, nullptr);
  EXPECT_EQ(q->hd_capture, a.get());
  EXPECT_TRUE(SnesHdCaptureBind(b.get(), p, 224));
  // Unbinding clears everything; destroying unbinds.
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), nullptr, 0));
  EXPECT_EQ(q->hd_capture, nullptr);
  EXPECT_EQ(a->ppu, nullptr);
  EXPECT_EQ(a->lineCount, 0u);
  b.reset();
  EXPECT_EQ(p->hd_capture, nullptr);
  EXPECT_EQ(SnesHdCaptureFrame(nullptr), nullptr);
  // A unit going away takes its capture's frames with it.
  ASSERT_TRUE(SnesHdCaptureBind(a.get(), p, 224));
  a->building = SnesHdFrameCreate(256, 1);
  SnesHdCaptureOnPpuFree(p);
  EXPECT_EQ(a->ppu, nullptr);
  EXPECT_EQ(a->building, nullptr);
  EXPECT_EQ(p->hd_capture, nullptr);
  ppu_free(p);
  ppu_free(q);
  EXPECT_FALSE(PpuSetHdFrameCapture(nullptr, nullptr));
}

// ---- whole frames from the picture unit ----

// A Mode 7 scene: a plane of varied tiles, BG1 and sprites on the main screen.
void mode7_scene(Harness& h) {
  ppu_test::fill_cgram(h.ppu);
  ppu_test::hide_sprites(h.ppu);
  for (int i = 0; i < 0x4000; i++) {
    u8 map = u8((i * 13 + (i >> 7) * 5) & 0xFF);
    u8 chr = u8(((i >> 6) * 3 + (i & 63) * 5) & 0xFF);
    h.ppu->vram[i] = u16(map | (chr << 8));
  }
  h.reg(0x05, 0x07);
  h.reg16(0x1B, 0x00C0);
  h.reg16(0x1C, 0x0030);
  h.reg16(0x1D, u16(-0x0030));
  h.reg16(0x1E, 0x00C0);
  h.reg16(0x1F, 0x0080);
  h.reg16(0x20, 0x0070);
  h.reg16(0x0D, 0x0010);
  h.reg16(0x0E, 0x0020);
  h.reg(0x2C, 0x11);
  h.reg(0x00, 0x0F);
}

// Whether the line renderer itself feeds the captures after each drawn line.
bool renderer_feeds_capture() {
  static int wired = -1;
  if (wired < 0) {
    Harness h(0);
    mode7_scene(h);
    CapturePtr c(SnesHdCaptureCreate());
    SnesHdCaptureBind(c.get(), h.ppu, 224);
    ppu_runLine(h.ppu, 0);
    ppu_runLine(h.ppu, 1);
    wired = c->lastLine == 1 ? 1 : 0;
  }
  return wired == 1;
}

// Draws one frame, feeding the captures after each line unless the renderer does.
using LineHook = std::function<void(Harness&, int)>;
void draw_frame(Harness& h, const LineHook& before = nullptr) {
  const bool feed = !renderer_feeds_capture();
  for (int l = 0; l <= 224; l++) {
    if (before) before(h, l);
    ppu_runLine(h.ppu, l);
    if (l >= 1 && feed) SnesHdCaptureOnLineDrawn(h.ppu, l, true);
  }
}

struct Bound {
  CapturePtr capture;
  explicit Bound(Harness& h, u32 lines = 224) : capture(SnesHdCaptureCreate()) {
    EXPECT_TRUE(SnesHdCaptureBind(capture.get(), h.ppu, lines));
  }
  const SnesHdFrame* frame() const { return SnesHdCaptureFrame(capture.get()); }
};

TEST(SnesHdCaptureFrames, Mode7FrameIsSealedWithOnePictureAndItsTransforms) {
  Harness h(64);
  mode7_scene(h);
  Bound b(h);
  draw_frame(h);
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  SnesHdView v;
  ASSERT_TRUE(SnesHdFrameView(f, &v));
  EXPECT_EQ(v.width, 384u);
  EXPECT_EQ(v.lineCount, 224u);
  EXPECT_EQ(v.pictureCount, 1u);
  EXPECT_EQ(memcmp(v.pictures[0]->vram, h.ppu->vram, sizeof(h.ppu->vram)), 0);
  SnesMode7Regs regs;
  SnesHdMode7Regs(h.ppu, &regs);
  for (u32 i = 0; i < v.lineCount; i++) {
    const SnesHdLine& l = v.lines[i];
    ASSERT_EQ(l.kind, kSnesHdLineMode7) << i;
    EXPECT_EQ(l.picture, 0);
    ASSERT_EQ(memcmp(l.pixels, &h.frame[size_t(i) * 384], 384 * 4), 0) << i;
    SnesMode7HdTransform t;
    SnesMode7HdMakeTransform(&t, &regs, h.ppu->m7sel, int(i + 1));
    EXPECT_EQ(l.m7Origin[0], i32(t.origin[0] * 256));
    EXPECT_EQ(l.m7Origin[1], i32(t.origin[1] * 256));
  }
  const SnesHdLine& l = v.lines[0];
  EXPECT_EQ(l.m7StepX[0], 0xC0);
  EXPECT_EQ(l.m7StepX[1], -0x30);
  EXPECT_EQ(l.m7StepY[0], 0x30);
  EXPECT_EQ(l.m7StepY[1], 0xC0);
  EXPECT_EQ(l.screenX, -64);
  EXPECT_EQ(l.leftEdge, -64);
  EXPECT_EQ(l.rightEdge, 320);
  EXPECT_EQ(l.brightness, 15);
  EXPECT_EQ(memcmp(l.cgram, h.ppu->cgram, sizeof(l.cgram)), 0);
  // Nothing shows BG1 or sprites through a window: both main-screen bits everywhere.
  for (int i = 0; i < 384; i++) ASSERT_EQ(l.windowMask[i], kSnesHdMaskBg1Main | kSnesHdMaskObjMain) << i;

  // The next frame replaces the sealed one; a frame without Mode 7 leaves none.
  draw_frame(h);
  EXPECT_NE(b.frame(), nullptr);
  h.reg(0x05, 0x01);
  draw_frame(h);
  EXPECT_EQ(b.frame(), nullptr);
}

TEST(SnesHdCaptureFrames, LinesBeforeTheFirstMode7LineKeepTheirPixels) {
  Harness h(0);
  mode7_scene(h);
  Bound b(h);
  draw_frame(h, [](Harness& hh, int l) { hh.reg(0x05, l < 50 ? 0x01 : 0x07); });
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  for (u32 i = 0; i < 224; i++) {
    ASSERT_EQ(f->lines[i].kind, i < 49 ? kSnesHdLinePixels : kSnesHdLineMode7) << i;
    ASSERT_EQ(memcmp(f->lines[i].pixels, &h.frame[size_t(i) * 256], 256 * 4), 0) << i;
  }
}

TEST(SnesHdCaptureFrames, LinesThatStayPixelsOnly) {
  static u32 overlay[224 * 256];
  auto enhancer = [](Ppu*, int, bool, void*) {};
  struct Case {
    const char* name;
    std::function<void(Ppu*, bool)> set;  // on at line 100, off again after it
    bool plain;
  } cases[] = {
      {"forced blank", [](Ppu* p, bool on) { p->inidisp = on ? 0x8F : 0x0F; }, true},
      {"EXTBG", [](Ppu* p, bool on) { p->setini = on ? 0x40 : 0; }, true},
      {"interlace", [](Ppu* p, bool on) { p->setini = on ? 0x01 : 0; }, true},
      {"pseudo-hires", [](Ppu* p, bool on) { p->setini = on ? 0x08 : 0; }, true},
      {"direct colour", [](Ppu* p, bool on) { p->cgwsel = on ? 0x01 : 0; }, true},
      {"BG1 mosaic", [](Ppu* p, bool on) { p->mosaic = on ? 0x31 : 0; }, true},
      {"mosaic of BG2 only", [](Ppu* p, bool on) { p->mosaic = on ? 0x32 : 0; }, false},
      {"mosaic size 1", [](Ppu* p, bool on) { p->mosaic = on ? 0x01 : 0; }, false},
      {"line enhancer", [enhancer](Ppu* p, bool on) { PpuSetWidescreenLineEnhancer(p, on ? +enhancer : nullptr, nullptr); }, true},
      {"HUD always visible", [](Ppu* p, bool on) { p->hud_split = on ? 0x80 : 0; }, true},
      {"overlay capture over the line",
       [](Ppu* p, bool on) {
         PpuBindOverlaySurface(p, 2, on ? overlay : nullptr, 1024);
         if (on) PpuSetOverlayCapture(p, 2, 0, 90, 64, 20, 0);
       },
       true},
      {"overlay capture above the line",
       [](Ppu* p, bool on) {
         PpuBindOverlaySurface(p, 2, on ? overlay : nullptr, 1024);
         if (on) PpuSetOverlayCapture(p, 2, 0, 100, 64, 20, 0);  // lines 101-120
       },
       false},
      {"overlay capture without a surface",
       [](Ppu* p, bool on) {
         PpuClearOverlayBindings(p);
         if (on) PpuSetOverlayCapture(p, 1, 0, 90, 64, 20, 0);
       },
       false},
  };
  for (const Case& c : cases) {
    Harness h(32);
    mode7_scene(h);
    Bound b(h);
    draw_frame(h, [&c](Harness& hh, int l) {
      if (l == 100) c.set(hh.ppu, true);
      if (l == 101) c.set(hh.ppu, false);
    });
    const SnesHdFrame* f = b.frame();
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->lines[99].kind, c.plain ? kSnesHdLinePixels : kSnesHdLineMode7) << c.name;
    EXPECT_EQ(f->lines[98].kind, kSnesHdLineMode7) << c.name;
    EXPECT_EQ(f->lines[100].kind, kSnesHdLineMode7) << c.name;
    EXPECT_EQ(memcmp(f->lines[99].pixels, &h.frame[size_t(99) * 320], 320 * 4), 0) << c.name;
  }
}

TEST(SnesHdCaptureFrames, ChangedVramAddsAPictureAndIdenticalVramSharesOne) {
  Harness h(0);
  mode7_scene(h);
  Bound b(h);
  u16 original = h.ppu->vram[0x1234];
  draw_frame(h, [original](Harness& hh, int l) {
    if (l == 60 || l == 120) {  // a port write: the content changes
      hh.ppu->vram_addr = 0x1234;
      hh.reg(0x15, 0x80);
      hh.reg(0x18, u8(l));
      hh.reg(0x19, 0x55);
    }
    if (l == 180) {  // back to the first content
      hh.ppu->vram_addr = 0x1234;
      hh.reg(0x18, u8(original));
      hh.reg(0x19, u8(original >> 8));
    }
  });
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->pictureCount, 3u);
  struct Expect {
    u32 line;
    u16 picture;
  } want[] = {{0, 0}, {58, 0}, {59, 1}, {118, 1}, {119, 2}, {178, 2}, {179, 0}, {223, 0}};
  for (const Expect& e : want) EXPECT_EQ(f->lines[e.line].picture, e.picture) << e.line;
  EXPECT_EQ(f->pictures[1]->vram[0x1234], 0x553C);
}

TEST(SnesHdCaptureFrames, PictureOverflowDropsTheFrame) {
  Harness h(0);
  mode7_scene(h);
  Bound b(h);
  std::vector<u16> v(32768, 0);
  draw_frame(h, [&v](Harness& hh, int l) {
    SnesHdFrame* building = hh.ppu->hd_capture->building;
    if (l == 2) {
      ASSERT_NE(building, nullptr);
      ASSERT_EQ(building->pictureCount, 1u);
      for (u32 i = 1; i < 512; i++) {  // fill the frame to 512 pictures
        v[1] = u16(i);
        ASSERT_EQ(SnesHdFrameAddPicture(building, v.data()), int(i));
      }
    }
    if (l == 3) {
      hh.ppu->vram[7] ^= 1;  // a 513th content
      hh.ppu->vram_changes++;
    }
  });
  EXPECT_EQ(b.frame(), nullptr);
  // The next frame starts clean and is kept again.
  draw_frame(h);
  EXPECT_NE(b.frame(), nullptr);
}

TEST(SnesHdCaptureFrames, FramesDirectCapture) {
  // The 513th picture through line capture: the capture is refused and overflow set.
  Harness h(0);
  mode7_scene(h);
  draw_frame(h);
  FramePtr f(SnesHdFrameCreate(256, 512));
  for (u32 i = 0; i < 512; i++) {
    h.ppu->vram[3] = u16(i);
    h.ppu->vram_changes++;
    ASSERT_TRUE(SnesHdFrameCaptureLine(f.get(), i, h.ppu, 1 + int(i % 224), 0, false)) << i;
  }
  h.ppu->vram[3] = 0xFFFF;
  h.ppu->vram_changes++;
  EXPECT_FALSE(SnesHdFrameCaptureLine(f.get(), 0, h.ppu, 1, 0, false));
  EXPECT_TRUE(f->overflow);
  EXPECT_FALSE(SnesHdFrameSeal(f.get()));

  // Refusals leave the line alone.
  FramePtr g(SnesHdFrameCreate(200, 2));
  struct Case {
    const char* name;
    u32 index;
    int y;
    u32 x0;
  } refused[] = {{"line 0", 0, 0, 0}, {"line 241", 0, 241, 0}, {"index", 2, 1, 0}, {"x0 past the target", 0, 1, 257},
                 {"too narrow from x0", 0, 1, 57}};
  for (const Case& c : refused) {
    EXPECT_FALSE(SnesHdFrameCaptureLine(g.get(), c.index, h.ppu, c.y, c.x0, false)) << c.name;
    EXPECT_EQ(g->lines[0].kind, kSnesHdLineUnset) << c.name;
  }
  ASSERT_TRUE(SnesHdFrameCaptureLine(g.get(), 1, h.ppu, 5, 56, false));
  EXPECT_EQ(g->lines[1].screenX, 56);
  EXPECT_EQ(memcmp(g->lines[1].pixels, &h.frame[4 * 256 + 56], 200 * 4), 0);
  u32 pitch = h.ppu->target_pitch;
  h.ppu->target_pitch = 1020;
  EXPECT_FALSE(SnesHdFrameCaptureLine(g.get(), 0, h.ppu, 1, 0, false));
  h.ppu->target_pitch = pitch;

  // The renderer's hook fills a frame set on the unit, line for line.
  FramePtr k(SnesHdFrameCreate(256, 224));
  ASSERT_TRUE(PpuSetHdFrameCapture(h.ppu, k.get()));
  draw_frame(h);
  ASSERT_TRUE(PpuSetHdFrameCapture(h.ppu, nullptr));
  for (u32 i = 0; i < 224; i++) ASSERT_EQ(k->lines[i].kind, kSnesHdLineMode7) << i;
  ASSERT_TRUE(SnesHdFrameSeal(k.get()));
  EXPECT_FALSE(PpuSetHdFrameCapture(h.ppu, k.get()));  // sealed frames are refused
}

// A line record is written whole whatever it held before: a frame's lines need
// no clearing ahead of capture.
TEST(SnesHdCaptureFrames, CapturedLinesOverwriteTheWholeRecord) {
  Harness h(32);
  mode7_scene(h);
  draw_frame(h);
  FramePtr clean(SnesHdFrameCreate(320, 1)), dirty(SnesHdFrameCreate(320, 1));
  for (u8 inidisp : {u8(0x0F), u8(0x8F)}) {  // layered, pixels only
    h.ppu->inidisp = inidisp;
    memset(&clean->lines[0], 0, sizeof(SnesHdLine));
    memset(&dirty->lines[0], 0xA5, sizeof(SnesHdLine));
    ASSERT_TRUE(SnesHdFrameCaptureLine(clean.get(), 0, h.ppu, 100, 0, false));
    ASSERT_TRUE(SnesHdFrameCaptureLine(dirty.get(), 0, h.ppu, 100, 0, false));
    EXPECT_EQ(clean->lines[0].kind, inidisp == 0x0F ? kSnesHdLineMode7 : kSnesHdLinePixels);
    EXPECT_EQ(memcmp(&clean->lines[0], &dirty->lines[0], sizeof(SnesHdLine)), 0) << int(inidisp);
  }
  h.ppu->inidisp = 0x0F;
  // A picture that cannot be stored leaves a plain pixels-only record.
  FramePtr full(SnesHdFrameCreate(320, 1));
  std::vector<u16> v(32768, 0);
  for (u32 i = 0; i < 512; i++) {
    v[0] = u16(i);
    ASSERT_EQ(SnesHdFrameAddPicture(full.get(), v.data()), int(i));
  }
  memset(&full->lines[0], 0xA5, sizeof(SnesHdLine));
  EXPECT_FALSE(SnesHdFrameCaptureLine(full.get(), 0, h.ppu, 100, 0, false));
  SnesHdLine want;
  memset(&want, 0, sizeof(want));
  want.kind = kSnesHdLinePixels;
  memcpy(want.pixels, &h.frame[99 * 320], 320 * 4);
  EXPECT_EQ(memcmp(&want, &full->lines[0], sizeof(SnesHdLine)), 0);
}

// A margin wider than the line buffers (fields written directly, up to the 384
// the capture accepts): columns the buffers do not hold stay empty.
TEST(SnesHdCaptureFrames, MarginsBeyondTheLineBuffersStayInBounds) {
  Harness h(0);
  mode7_scene(h);
  std::vector<u32> target(1024 * 224, 0x00123456);
  h.ppu->margin_max = h.ppu->margin_left = h.ppu->margin_right = 384;
  h.ppu->target_pixels = target.data();
  h.ppu->target_pitch = 1024 * 4;
  struct Case {
    u32 width, x0;
  } cases[] = {{1024, 0}, {1, 1023}, {100, 924}, {1, 0}};
  for (const Case& c : cases) {
    FramePtr f(SnesHdFrameCreate(c.width, 1));
    ASSERT_TRUE(SnesHdFrameCaptureLine(f.get(), 0, h.ppu, 1, c.x0, false)) << c.x0;
    const SnesHdLine& l = f->lines[0];
    EXPECT_EQ(l.kind, kSnesHdLineMode7);
    EXPECT_EQ(l.pixels[c.width - 1], 0x00123456u);
    for (u32 i = 0; i < 1024; i++) {
      const int column = int(c.x0 + i) - 384;  // screen column
      const bool held = i < c.width && column >= -kPpuLineOrigin && column < kPpuLineColumns - kPpuLineOrigin;
      if (!held) {
        ASSERT_EQ(l.windowMask[i], 0) << c.x0 << " " << i;
        ASSERT_EQ(l.objEntries[i], 0) << c.x0 << " " << i;
        ASSERT_EQ(l.objColors[i], 0) << c.x0 << " " << i;
      }
    }
    if (c.width == 1024) {
      EXPECT_EQ(l.windowMask[384], kSnesHdMaskBg1Main | kSnesHdMaskObjMain);
    }
  }
}

TEST(SnesHdCaptureFrames, WindowMasksAndSpriteColours) {
  Harness h(32);
  mode7_scene(h);
  h.reg(0x2D, 0x11);  // BG1 and sprites on the sub screen too
  h.reg(0x2E, 0x01);  // window on BG1 main only
  h.reg(0x23, 0x02);  // W1 on BG1
  h.reg(0x25, 0x20);  // W1 on the colour window
  h.reg(0x26, 100);
  h.reg(0x27, 150);
  ppu_test::set_sprite(h.ppu, 0, 40, 99, 0x10, 0x30, false);
  // An extra object with its own colour over columns 200-207 of line 100.
  static u16 red[64];
  for (u16& p : red) p = 0x801F;
  PpuExtraObject extra{};
  extra.x = 200;
  extra.y = 99;
  extra.width = 8;
  extra.height = 8;
  extra.pitch = 8;
  extra.priority = 3;
  extra.order_slot = 0;
  extra.sequence = 1;
  extra.pixels = red;
  PpuSetExtraObjects(h.ppu, &extra, 1);
  Bound b(h);
  draw_frame(h);
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  const SnesHdLine& l = f->lines[99];
  ASSERT_EQ(l.kind, kSnesHdLineMode7);
  for (int x = -32; x < 288; x++) {
    u8 want = kSnesHdMaskObjMain | kSnesHdMaskBg1Sub | kSnesHdMaskObjSub;
    bool inside = x >= 100 && x <= 150;
    if (!inside) want |= kSnesHdMaskBg1Main;
    if (inside) want |= kSnesHdMaskColorWindow;
    ASSERT_EQ(l.windowMask[x + 32], want) << x;
  }
  int extra_columns = 0, sprite_columns = 0;
  for (int i = 0; i < 320; i++) {
    const u16 code = l.objEntries[i];
    const bool sprite = (code & 0x0D00) == 0x0400;
    const int x = i - 32;
    if (x >= 200 && x < 208) {
      EXPECT_TRUE(sprite) << x;
      EXPECT_EQ(l.objColors[i], 0x001F) << x;
      extra_columns++;
    } else {
      EXPECT_EQ(l.objColors[i], h.ppu->cgram[code & 0xFF]) << x;
      if (sprite && (code & 0xFF)) {
        EXPECT_TRUE(x >= 40 && x < 48) << x;
        sprite_columns++;
      }
    }
  }
  EXPECT_EQ(extra_columns, 8);
  EXPECT_GT(sprite_columns, 0);
}

TEST(SnesHdCaptureFrames, FailuresAndScopesDropOrSkipTheFrame) {
  Harness h(0);
  mode7_scene(h);
  Bound b(h);
  draw_frame(h);
  ASSERT_NE(b.frame(), nullptr);
  // A line without a drawing target fails the whole frame.
  draw_frame(h, [](Harness& hh, int l) {
    if (l == 10) hh.ppu->target_pixels = nullptr;
    if (l == 11) hh.ppu->target_pixels = nullptr;
    if (l == 12) PpuBeginDrawing(hh.ppu, nullptr, 1024, kPpuRenderOptimised);
    if (l == 13) PpuBeginDrawing(hh.ppu, hh.frame.data(), 1024, kPpuRenderOptimised);
  });
  EXPECT_EQ(b.frame(), nullptr);
  // A changed width starts a new frame at the change; earlier rows come from the new target.
  std::vector<u32> wide(288 * 224, 0x00ABCDEF);
  draw_frame(h, [&wide](Harness& hh, int l) {
    if (l == 100) {
      PpuSetExtraSpace(hh.ppu, 16);
      PpuBeginDrawing(hh.ppu, wide.data(), 288 * 4, kPpuRenderOptimised);
    }
  });
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->width, 288u);
  EXPECT_EQ(f->lines[98].kind, kSnesHdLinePixels);
  EXPECT_EQ(f->lines[98].pixels[0], 0x00ABCDEFu);
  EXPECT_EQ(f->lines[99].kind, kSnesHdLineMode7);
  // A target too narrow for the width fails the frame.
  draw_frame(h, [](Harness& hh, int l) {
    if (l == 50) hh.ppu->target_pitch = 288 * 4 - 4;
    if (l == 51) hh.ppu->target_pitch = 288 * 4;
  });
  EXPECT_EQ(b.frame(), nullptr);
  PpuSetExtraSpace(h.ppu, 0);
  PpuBeginDrawing(h.ppu, h.frame.data(), 256 * 4, kPpuRenderOptimised);
  // Inside a guest scope nothing is captured.
  draw_frame(h);
  ASSERT_NE(b.frame(), nullptr);
  ppu_setGuestScope(1);
  SnesHdCaptureOnLineDrawn(h.ppu, 1, true);
  ppu_setGuestScope(0);
  EXPECT_EQ(b.capture->lastLine, 224u);
  // Not live (replayed) lines are not captured either.
  SnesHdCaptureOnLineDrawn(h.ppu, 1, false);
  EXPECT_EQ(b.capture->lastLine, 224u);
  // Mode 7 lines that all stay pixels-only give a frame without a picture: not kept.
  draw_frame(h, [](Harness& hh, int l) { hh.reg(0x00, l == 0 ? 0x0F : 0x8F); });
  EXPECT_EQ(b.frame(), nullptr);
  h.reg(0x00, 0x0F);
  // Reset drops both frames and keeps the binding.
  SnesHdCaptureReset(b.capture.get());
  EXPECT_EQ(b.frame(), nullptr);
  EXPECT_EQ(h.ppu->hd_capture, b.capture.get());
  draw_frame(h);
  EXPECT_NE(b.frame(), nullptr);
}

TEST(SnesHdFrame, CopiesAndPlanes) {
  Harness h(0);
  mode7_scene(h);
  Bound b(h);
  draw_frame(h);
  const SnesHdFrame* src = b.frame();
  ASSERT_NE(src, nullptr);

  FramePtr f(SnesHdFrameCreate(256, 224));
  ASSERT_TRUE(SnesHdFrameCopyRows(f.get(), 0, src));
  EXPECT_EQ(f->pictureCount, 1u);
  EXPECT_EQ(memcmp(f->lines[50].pixels, src->lines[50].pixels, sizeof(src->lines[50].pixels)), 0);
  EXPECT_TRUE(SnesHdFrameSeal(f.get()));
  EXPECT_FALSE(SnesHdFrameCopyRows(f.get(), 0, src));  // sealed

  FramePtr g(SnesHdFrameCreate(200, 2));
  EXPECT_FALSE(SnesHdFrameCopyRows(g.get(), 0, src));  // other width
  ASSERT_TRUE(SnesHdFrameCopyLine(g.get(), 1, src, 10, 16));
  const SnesHdLine& l = g->lines[1];
  EXPECT_EQ(l.screenX, src->lines[10].screenX + 16);
  EXPECT_EQ(memcmp(l.pixels, src->lines[10].pixels + 16, 200 * 4), 0);
  EXPECT_EQ(l.windowMask[0], src->lines[10].windowMask[16]);
  EXPECT_EQ(l.picture, 0);
  EXPECT_EQ(g->pictureCount, 1u);
  EXPECT_FALSE(SnesHdFrameCopyLine(g.get(), 0, src, 224, 0));
  EXPECT_FALSE(SnesHdFrameCopyLine(g.get(), 0, g.get(), 0, 0));  // source not sealed

  std::vector<u32> plane(200 * 2);
  for (size_t i = 0; i < plane.size(); i++) plane[i] = u32(0xFF000000u | i);
  std::vector<u8> native(200 * 2, 1);
  ASSERT_TRUE(SnesHdFrameSetOverlay(g.get(), plane.data(), 200 * 4));
  ASSERT_TRUE(SnesHdFrameSetNative(g.get(), plane.data(), 200 * 4, native.data(), 200));
  EXPECT_EQ(g->lines[1].overlay[5], 0xFF000000u | 205);
  EXPECT_EQ(g->lines[1].pixels[5], 0xFF000000u | 205);
  EXPECT_EQ(g->lines[1].nativeMask[199], 1);
  EXPECT_FALSE(SnesHdFrameSetOverlay(g.get(), plane.data(), 199 * 4));
  EXPECT_FALSE(SnesHdFrameSetNative(g.get(), plane.data(), 200 * 4, native.data(), 100));
}

}  // namespace

namespace {

// Software drawing of a captured frame: at scale 1 it reproduces the unit's own
// picture (plane sampling, sprites by code, windows, colour math, brightness).
TEST(SnesHdRender, ScaleOneMatchesThePictureUnit) {
  Harness h(32);
  mode7_scene(h);
  // Matrix entries that are multiples of 64, so the unit's fixed-point rounding drops nothing.
  h.reg16(0x1B, 0x00C0);
  h.reg16(0x1C, 0x0040);
  h.reg16(0x1D, u16(-0x0040));
  h.reg16(0x1E, 0x0100);
  h.reg(0x01, 0x00);
  for (int i = 0; i < 24; i++) ppu_test::set_sprite(h.ppu, i, (i * 29) % 300 - 20, (i * 41) % 200, i * 2, u8(0x30 | ((i % 8) << 1) | (i % 4) << 4), i % 3 == 0);
  h.reg(0x2D, 0x00);
  h.reg(0x25, 0x20);  // colour window 1
  h.reg(0x26, 60);
  h.reg(0x27, 180);
  h.reg(0x30, 0x10);  // math inside the window only
  h.reg(0x31, 0x51);  // half add on BG1 and sprites
  h.reg(0x32, 0x3F);  // fixed colour: red 31
  h.reg(0x00, 0x0C);  // brightness 12
  Bound b(h);
  draw_frame(h);
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  std::vector<u32> out(320 * 224, 0xDEADBEEF);
  ASSERT_TRUE(SnesHdFrameRenderRegion(f, 1, 0, 0, 320, 224, out.data(), 320 * 4));
  int bad = 0, first = -1;
  for (size_t i = 0; i < out.size(); i++)
    if (out[i] != (h.frame[i] & 0xFFFFFF)) {
      if (first < 0) first = int(i);
      bad++;
    }
  EXPECT_EQ(bad, 0) << "first at x=" << first % 320 << " y=" << first / 320;

  // At scale 3 the first sub-pixel of each block is the native sample; the others
  // sample the plane between native pixels.
  std::vector<u32> big(90 * 30);
  ASSERT_TRUE(SnesHdFrameRenderRegion(f, 3, 300, 150, 90, 30, big.data(), 90 * 4));
  int between = 0;
  for (int oy = 0; oy < 30; oy++)
    for (int ox = 0; ox < 90; ox++) {
      int fx = (300 + ox) / 3, fy = (150 + oy) / 3;
      u32 v = big[size_t(oy) * 90 + ox];
      if ((300 + ox) % 3 == 0 && (150 + oy) % 3 == 0) ASSERT_EQ(v, out[size_t(fy) * 320 + fx]) << ox << "," << oy;
      else between += v != out[size_t(fy) * 320 + fx];
    }
  EXPECT_GT(between, 0);
  EXPECT_FALSE(SnesHdFrameRenderRegion(f, 65, 0, 0, 1, 1, big.data(), 4));
  EXPECT_FALSE(SnesHdFrameRenderRegion(f, 0, 0, 0, 1, 1, big.data(), 4));
  EXPECT_FALSE(SnesHdFrameRenderRegion(f, 1, 0, 0, 2, 1, big.data(), 4));
}

TEST(SnesHdRender, PixelLinesRepeatEdgesAreBlackAndOverlaysBlend) {
  FramePtr f(SnesHdFrameCreate(4, 2));
  SnesHdLine l = pixels_line();
  for (int i = 0; i < 4; i++) l.pixels[i] = 0x00102030u * u32(i + 1);
  l.screenX = -1;
  l.leftEdge = 0;  // column 0 of the frame lies left of the picture
  l.rightEdge = 2;  // and column 3 right of it
  ASSERT_TRUE(SnesHdFrameSetLine(f.get(), 0, &l));
  l.overlay[2] = 0x80FFFFFFu;  // half-covering white
  ASSERT_TRUE(SnesHdFrameSetLine(f.get(), 1, &l));
  ASSERT_TRUE(SnesHdFrameSeal(f.get()));
  std::vector<u32> out(10 * 5);
  ASSERT_TRUE(SnesHdFrameRenderRegion(f.get(), 2, -1, 0, 10, 5, out.data(), 10 * 4));
  auto at = [&](int ox, int oy) { return out[size_t(oy) * 10 + ox]; };
  EXPECT_EQ(at(0, 0), 0u);                 // left of the frame
  EXPECT_EQ(at(1, 0), 0u);                 // frame column 0: outside the edges
  EXPECT_EQ(at(3, 1), 0x00204060u);        // column 1, repeated 2 x 2
  EXPECT_EQ(at(4, 0), 0x00204060u);
  EXPECT_EQ(at(5, 0), 0x00306090u);
  EXPECT_EQ(at(7, 0), 0u);                 // column 3: past the right edge
  EXPECT_EQ(at(9, 0), 0u);                 // right of the frame
  EXPECT_EQ(at(5, 2), ((0x30 * 127 + 255 * 128) / 255) << 16 | ((0x60 * 127 + 255 * 128) / 255) << 8 |
                          ((0x90 * 127 + 255 * 128) / 255));
  EXPECT_EQ(at(5, 4), 0u);                 // below the frame
  FramePtr open(SnesHdFrameCreate(4, 1));
  EXPECT_FALSE(SnesHdFrameRenderRegion(open.get(), 1, 0, 0, 1, 1, out.data(), 4));  // not sealed
}


// The bound Mode 7 surface drawn by sampling: each block's first sub-pixel is the
// unit's own pixel, the others lie between native samples; lines that cannot be
// redrawn are left to the unit.
TEST(SnesHdRender, Mode7SurfaceLineSamplesThePlane) {
  Harness h(0);
  mode7_scene(h);
  h.reg16(0x1B, 0x00C0);
  h.reg16(0x1C, 0x0040);
  h.reg16(0x1D, u16(-0x0040));
  h.reg16(0x1E, 0x0100);
  draw_frame(h);
  const u32 scale = 3;
  std::vector<u32> surface(size_t(256) * scale * 224 * scale, 0x11111111);
  const size_t pitch = size_t(256) * scale * 4;
  ASSERT_TRUE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, pitch, 256, 224, scale));
  std::vector<u32> native = h.frame;
  int between = 0;
  for (int line = 1; line <= 224; line++) {
    ASSERT_TRUE(SnesHdDrawMode7SurfaceLine(h.ppu, line));
    for (u32 r = 0; r < scale; r++)
      for (u32 x = 0; x < 256 * scale; x++) {
        u32 v = surface[(size_t(line - 1) * scale + r) * 256 * scale + x];
        u32 n = native[size_t(line - 1) * 256 + x / scale] & 0xFFFFFF;
        if (r == 0 && x % scale == 0) ASSERT_EQ(v, n) << line << "," << x;
        else between += v != n;
      }
  }
  EXPECT_GT(between, 0);
  h.reg(0x00, 0x8F);  // forced blank: not redrawn
  EXPECT_FALSE(SnesHdDrawMode7SurfaceLine(h.ppu, 5));
  h.reg(0x00, 0x0F);
  EXPECT_FALSE(SnesHdDrawMode7SurfaceLine(h.ppu, 225));
  ASSERT_TRUE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, pitch / 3, 256, 224, 1));
  EXPECT_FALSE(SnesHdDrawMode7SurfaceLine(h.ppu, 5));  // 1x: nothing to sample between
  // A surface not as wide as the frame has no frame column for some of its pixels.
  std::fill(surface.begin(), surface.end(), 0x11111111u);
  ASSERT_TRUE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, 258 * 2 * 4, 258, 224, 2));
  EXPECT_FALSE(SnesHdDrawMode7SurfaceLine(h.ppu, 5));
  EXPECT_EQ(std::count(surface.begin(), surface.end(), 0x11111111u), std::ptrdiff_t(surface.size()));
  PpuBindMode7HdSurface(h.ppu, nullptr, 0, 0, 0, 0, 0);
}

// BG1 mosaic lines, with window edges that split mosaic blocks, show what the
// per-pixel drawer shows: in the captured frame at scale 1 and 3 and on the
// bound surface, every pixel of a block carries the texel of its first column.
TEST(SnesHdRender, MosaicLinesAtWindowEdgesShowThePerPixelPicture) {
  const u32 scale = 3;
  const size_t pitch = size_t(256) * scale * 4;
  std::vector<u32> surface(size_t(256) * scale * 224 * scale, 0x11111111);
  Harness h(0), legacy(0, 0);
  for (Harness* p : {&h, &legacy}) {
    mode7_scene(*p);
    p->reg16(0x1B, 0x00C0);  // multiples of 64: the redrawn lines below match to the pixel
    p->reg16(0x1C, 0x0040);
    p->reg16(0x1D, u16(-0x0040));
    p->reg16(0x1E, 0x0100);
    p->reg(0x23, 0x0A);  // BG1 hidden inside window 1 or window 2
    p->reg(0x26, 10);    // edges at 10 and 41, 99 and 151: inside blocks of 6
    p->reg(0x27, 40);
    p->reg(0x28, 99);
    p->reg(0x29, 150);
    p->reg(0x2E, 0x01);
  }
  // Size 6 on BG1 above line 150; the lines below are redrawn, so the frame holds a picture.
  const LineHook mosaic = [](Harness& hh, int l) {
    if (l == 0) hh.reg(0x06, 0x51);
    if (l == 150) hh.reg(0x06, 0x00);
  };
  Bound b(h);
  ASSERT_TRUE(PpuBindMode7HdSurface(h.ppu, surface.data(), surface.size() * 4, pitch, 256, 224, scale));
  draw_frame(h, mosaic);
  PpuBindMode7HdSurface(h.ppu, nullptr, 0, 0, 0, 0, 0);
  draw_frame(legacy, mosaic);
  const SnesHdFrame* f = b.frame();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->lines[148].kind, kSnesHdLinePixels);
  EXPECT_EQ(f->lines[150].kind, kSnesHdLineMode7);
  auto want = [&](u32 x, u32 y) { return legacy.frame[size_t(y) * 256 + x] & 0xFFFFFF; };

  std::vector<u32> one(256 * 224), three(256 * scale * 149 * scale);
  ASSERT_TRUE(SnesHdFrameRenderRegion(f, 1, 0, 0, 256, 224, one.data(), 256 * 4));
  ASSERT_TRUE(SnesHdFrameRenderRegion(f, scale, 0, 0, 256 * scale, 149 * scale, three.data(), pitch));
  for (u32 y = 0; y < 224; y++)
    for (u32 x = 0; x < 256; x++) ASSERT_EQ(one[size_t(y) * 256 + x], want(x, y)) << "scale 1 at " << x << "," << y;
  for (u32 py = 0; py < 149 * scale; py++)
    for (u32 px = 0; px < 256 * scale; px++) {
      const size_t i = size_t(py) * 256 * scale + px;
      ASSERT_EQ(three[i], want(px / scale, py / scale)) << "scale 3 at " << px / scale << "," << py / scale;
      ASSERT_EQ(surface[i], want(px / scale, py / scale)) << "surface at " << px / scale << "," << py / scale;
    }
}


// Copied lines bring their picture and tilemap and point at their new numbers.
TEST(SnesHdFrame, CopiedLinesRenumberPicturesAndTilemaps) {
  FramePtr src(SnesHdFrameCreate(64, 1));
  std::vector<u16> a = vram_pattern(20), b = vram_pattern(21);
  std::vector<u8> cells_a(16, 1), cells_b(16, 2);
  ASSERT_EQ(SnesHdFrameAddPicture(src.get(), a.data()), 0);
  ASSERT_EQ(SnesHdFrameAddPicture(src.get(), b.data()), 1);
  ASSERT_EQ(SnesHdFrameAddTilemap(src.get(), cells_a.data(), 4, 4), 0);
  ASSERT_EQ(SnesHdFrameAddTilemap(src.get(), cells_b.data(), 4, 4), 1);
  SnesHdLine l = pixels_line();
  l.kind = kSnesHdLineMode7;
  l.picture = 1;
  l.tilemap = 2;
  ASSERT_TRUE(SnesHdFrameSetLine(src.get(), 0, &l));
  ASSERT_TRUE(SnesHdFrameSeal(src.get()));

  FramePtr dst(SnesHdFrameCreate(64, 2));
  ASSERT_TRUE(SnesHdFrameCopyLine(dst.get(), 0, src.get(), 0, 0));
  ASSERT_TRUE(SnesHdFrameCopyLine(dst.get(), 1, src.get(), 0, 8));  // the same picture again: shared
  EXPECT_EQ(dst->pictureCount, 1u);
  EXPECT_EQ(dst->tilemapCount, 1u);
  for (u32 i = 0; i < 2; i++) {
    EXPECT_EQ(dst->lines[i].picture, 0);
    EXPECT_EQ(dst->lines[i].tilemap, 1);
  }
  EXPECT_EQ(dst->pictures[0]->vram[100], b[100]);
  EXPECT_EQ(dst->tilemaps[0]->cells[0], 2);
  EXPECT_EQ(dst->lines[1].screenX, 8);
}

}  // namespace
