// Picture unit throughput: whole 224-line frames of a busy Mode 1 scene (three
// layers, colour math against the sub screen, 128 sprites) at margins 0 and 64,
// and the drawing pass of the test pictures whose palettes are rewritten every
// tile row.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/beam_frames.h"
#include "bench/ppu_scene.h"
#include "snes/ppu.h"

namespace {

struct Scene : ppu_bench::SceneBase {
  explicit Scene(int margin) : SceneBase(margin, 1) {
    // Characters: 4bpp at 0x0000 (BG1/BG2), 2bpp at 0x4000 (BG3), sprites at 0x6000.
    for (int i = 0; i < 0x2000; i++) ppu->vram[i] = u16(rnd());
    for (int i = 0x4000; i < 0x5000; i++) ppu->vram[i] = u16(rnd());
    for (int i = 0x6000; i < 0x8000; i++) ppu->vram[i] = u16(rnd());
    // Maps: BG1 0x2000, BG2 0x2800 (64 wide), BG3 0x3000; a few empty tiles.
    for (int i = 0x2000; i < 0x3400; i++) {
      u16 e = u16(rnd() & 0xFFFF);
      ppu->vram[i] = (rnd() % 9 == 0) ? 0 : u16((e & 0xFC00) | (e % 200 + 1));
    }
    auto w = [this](u8 r, u8 v) { ppu_write(ppu, r, v); };
    w(0x00, 0x0F);
    w(0x01, 0x03);
    w(0x05, 0x09);
    w(0x07, 0x20);
    w(0x08, 0x29);
    w(0x09, 0x30);
    w(0x0B, 0x00);
    w(0x0C, 0x04);
    w(0x0D, 13); w(0x0D, 0);
    w(0x0E, 7); w(0x0E, 0);
    w(0x0F, 100); w(0x0F, 1);
    w(0x2C, 0x13);
    w(0x2D, 0x04);
    w(0x30, 0x02);
    w(0x31, 0x03);
    for (int i = 0; i < 128; i++) {
      int x = int(rnd() % 300) - 20, y = int(rnd() % 224);
      ppu->oam[i * 2] = u16((x & 0xFF) | (y << 8));
      ppu->oam[i * 2 + 1] = u16((rnd() & 0xFF) | (((rnd() & 0x7E) | 0x30) << 8));
      ppu->oam_high[i >> 2] |= u8((((x >> 8) & 1) | ((i % 3 == 0) << 1)) << ((i & 3) * 2));
    }
  }
};

void BM_PpuFrame(benchmark::State& state) {
  Scene scene(int(state.range(0)));
  scene.draw();
  for (auto _ : state) {
    scene.draw();
    benchmark::DoNotOptimize(scene.frame.data());
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PpuFrame)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

// The same scene with BG1 scrolled one column per frame, so no line is as it was
// in the frame before: what a moving picture costs.
void BM_PpuFrameScrolling(benchmark::State& state) {
  Scene scene(int(state.range(0)));
  scene.draw();
  u16 x = 13;
  for (auto _ : state) {
    x = u16((x + 1) & 0x3FF);
    ppu_write(scene.ppu, 0x0D, u8(x));
    ppu_write(scene.ppu, 0x0D, u8(x >> 8));
    scene.draw();
    benchmark::DoNotOptimize(scene.frame.data());
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PpuFrameScrolling)->Arg(0)->Arg(64)->Unit(benchmark::kMicrosecond);

// The drawing pass alone of a picture ROM settled for 60 frames: its last frame
// drawn again and again, the recorded field replayed line by line with its HDMA as
// the frame driver draws it. The guest's frame (bench_snesrun) is left out, so this
// is the picture unit's own cost of the frame, all but the uploads the guest's DMA
// makes while it runs. `same_picture` is 1 when every pass drew the same pixels.
[[gnu::noinline]] void picture_drawing_pass() { bench_frames::kTitle.draw_frame(); }

void picture_drawing(benchmark::State& state, const char* name) {
  using namespace bench_frames;
  std::vector<uint8_t> rom = read_rom(state, zvtest::testdata_dir() + "/pictures/" + name + ".sfc");
  if (rom.empty()) return;
  Snes* snes = boot(state, rom);
  if (!snes) return;
  std::vector<u32> frame;
  begin_drawing(snes, frame);
  run_frames(60);
  const std::vector<u32> first = frame;
  bool same = true;
  for (auto _ : state) {
    picture_drawing_pass();
    benchmark::DoNotOptimize(frame.data());
  }
  same = frame == first;
  state.SetItemsProcessed(state.iterations());
  state.counters["same_picture"] = same ? 1 : 0;
}
void BM_PictureDrawingLenna128PerTileRow(benchmark::State& s) { picture_drawing(s, "lenna128PerTileRow"); }
void BM_PictureDrawingHiColor64PerTileRow(benchmark::State& s) { picture_drawing(s, "HiColor64PerTileRow"); }
void BM_PictureDrawingRedSpace9BitHdma(benchmark::State& s) { picture_drawing(s, "RedSpace9BitHDMA"); }
BENCHMARK(BM_PictureDrawingLenna128PerTileRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PictureDrawingHiColor64PerTileRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PictureDrawingRedSpace9BitHdma)->Unit(benchmark::kMicrosecond);

}  // namespace
