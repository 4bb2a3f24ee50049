// High-definition capture cost per frame: a 224-line Mode 7 frame fed to a bound
// capture (line records, masks, transforms, sealing) at margins 0 and 64, with
// VRAM unchanged over the frame (one picture) and changed on every line (a
// picture hashed and copied per line); and the whole frame drawn with and
// without a capture bound; and the bound Mode 7 surface drawn by plane sampling.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/ppu_scene.h"
#include "snes/ppu.h"
#include "snes/snes_hd.h"

namespace {

struct Scene : ppu_bench::SceneBase {
  SnesHdCapture* capture = nullptr;
  explicit Scene(int margin) : SceneBase(margin, 7) {
    for (int i = 0; i < 0x4000; i++) ppu->vram[i] = u16(rnd());
    auto w = [this](u8 r, u8 v) { ppu_write(ppu, r, v); };
    auto w16 = [&w](u8 r, u16 v) {
      w(r, u8(v));
      w(r, u8(v >> 8));
    };
    w(0x05, 0x07);
    w16(0x1B, 0x00B0);
    w16(0x1C, 0x0040);
    w16(0x1D, u16(-0x0040));
    w16(0x1E, 0x00B0);
    w16(0x1F, 0x0080);
    w16(0x20, 0x0080);
    w(0x2C, 0x11);
    w(0x00, 0x0F);
    for (int i = 0; i < 128; i++) ppu->oam[i * 2] = u16(240 << 8);
  }
  ~Scene() { SnesHdCaptureDestroy(capture); }
  void bind() {
    capture = SnesHdCaptureCreate();
    SnesHdCaptureBind(capture, ppu, 224);
  }
};

// Capture only: the drawn frame stays in the target, every line is fed again.
void BM_HdCaptureFrame(benchmark::State& state) {
  Scene scene(int(state.range(0)));
  const bool vram_changes = state.range(1) != 0;
  scene.draw();
  scene.bind();
  for (auto _ : state) {
    for (int l = 1; l <= 224; l++) {
      if (vram_changes) {
        scene.ppu->vram[0x3FFF] = u16(l);
        scene.ppu->vram_changes++;
      }
      SnesHdCaptureOnLineDrawn(scene.ppu, l, true);
    }
    benchmark::DoNotOptimize(SnesHdCaptureFrame(scene.capture));
  }
  const SnesHdFrame* f = SnesHdCaptureFrame(scene.capture);
  state.counters["pictures"] = f ? double(f->pictureCount) : 0;
  state.counters["frame_MiB"] = double(SnesHdFrameBytes(f)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_HdCaptureFrame)
    ->ArgNames({"margin", "vram_per_line"})
    ->Args({0, 0})
    ->Args({64, 0})
    ->Args({64, 1})
    ->Unit(benchmark::kMicrosecond);

// Whole frames with and without a bound capture (the difference is the capture
// once the renderer feeds it; without that call both rows draw the same).
void BM_HdFrameDraw(benchmark::State& state) {
  Scene scene(64);
  if (state.range(0)) scene.bind();
  const bool feed = state.range(0) == 2;
  scene.draw();
  for (auto _ : state) {
    for (int l = 0; l <= 224; l++) {
      ppu_runLine(scene.ppu, l);
      if (feed && l >= 1 && scene.capture->lastLine != u32(l)) SnesHdCaptureOnLineDrawn(scene.ppu, l, true);
    }
    benchmark::DoNotOptimize(scene.frame.data());
  }
}
BENCHMARK(BM_HdFrameDraw)->ArgName("capture")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);


// The Mode 7 surface drawn by plane sampling, a whole frame at scale 2 and 4.
void BM_HdMode7SurfaceFrame(benchmark::State& state) {
  Scene scene(0);
  const u32 scale = u32(state.range(0));
  scene.draw();
  std::vector<u32> surface(size_t(256) * scale * 224 * scale);
  const size_t pitch = size_t(256) * scale * 4;
  PpuBindMode7HdSurface(scene.ppu, surface.data(), surface.size() * 4, pitch, 256, 224, scale);
  for (auto _ : state) {
    for (int l = 1; l <= 224; l++) SnesHdDrawMode7SurfaceLine(scene.ppu, l);
    benchmark::DoNotOptimize(surface.data());
  }
}
BENCHMARK(BM_HdMode7SurfaceFrame)->ArgName("scale")->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace
