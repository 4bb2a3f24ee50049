// Widescreen tile shadow: the memory of both world maps, the per-frame capture
// of the visible tilemap, margin lookups of one frame (both margins of 64
// columns over 224 lines), and a Mode 1 frame with margins 64 drawn with the
// shadow in use and without.
#include <benchmark/benchmark.h>

#include <vector>

#include "snes/ppu.h"
#include "snes/ws_shadow.h"

namespace {

// Times three uses of the widescreen shadow on a PPU filled with repeatable random Mode 1 content.
// Each benchmark builds its own Scene and moves the shadow with arm, which sets both world
// positions before the frame call. It ends by resetting the shadow and passing it a null PPU,
// before the Scene's destructor frees the real one.
struct Scene {
  Ppu* ppu;
  std::vector<u32> frame;
  Scene() : ppu(ppu_init()), frame(size_t(256 + 128) * 224) {
    PpuSetExtraSpace(ppu, 64);
    PpuBeginDrawing(ppu, frame.data(), u32((256 + 128) * 4), kPpuRenderOptimised);
    u32 seed = 3;
    auto rnd = [&seed]() {
      seed = seed * 1664525u + 1013904223u;
      return seed >> 8;
    };
    for (int i = 0; i < 256; i++) ppu->cgram[i] = u16(rnd() & 0x7FFF);
    for (int i = 0; i < 0x2000; i++) ppu->vram[i] = u16(rnd());
    // Tile numbers stay within 1 to 200 and the upper six bits stay random. At 16 words a tile,
    // the graphics in use end below 0x2000, clear of both tilemaps.
    for (int i = 0x2000; i < 0x3000; i++) ppu->vram[i] = u16((rnd() & 0xFC00) | (rnd() % 200 + 1));
    auto w = [this](u8 r, u8 v) { ppu_write(ppu, r, v); };
    w(0x05, 0x01);
    w(0x07, 0x21);  // BG1: 64 x 32 at 0x2000
    w(0x08, 0x29);  // BG2: 64 x 32 at 0x2800
    w(0x0B, 0x00);
    w(0x2C, 0x03);
    w(0x00, 0x0F);
    for (int i = 0; i < 128; i++) ppu->oam[i * 2] = u16(240 << 8);
  }
  ~Scene() { ppu_free(ppu); }
  void arm(u32 x) {
    WsShadowSetWorld(0, x, 64);
    WsShadowSetWorld(1, x / 2, 32);
    WsShadowFrame(ppu, 0);
  }
};

void BM_WsShadowFrameCapture(benchmark::State& state) {
  Scene scene;
  u32 x = 1000;
  for (auto _ : state) {
    scene.arm(x);
    x = (x + 3) & 0x3FFF;
  }
  state.counters["shadow_MiB"] = double(WsShadowAllocatedBytes()) / (1024.0 * 1024.0);
  WsShadowReset();
  WsShadowFrame(nullptr, 0);
}
BENCHMARK(BM_WsShadowFrameCapture)->Unit(benchmark::kMicrosecond);

void BM_WsShadowMarginLookups(benchmark::State& state) {
  Scene scene;
  for (u32 x = 0; x < 2048; x += 8) scene.arm(x);
  scene.arm(1024);
  u64 sum = 0;
  for (auto _ : state) {
    for (u32 y = 0; y < 224; y++)
      for (int sx = -64; sx < 320; sx += 8) {
        // Eight lookups run from -64 to -8, then 0 jumps to 256 for eight more up to 312, which
        // skips the centre and makes 16 a line.
        if (sx == 0) sx = 256;
        sum += WsShadowTile(0, sx, y + 64, 0, 0x2000, 0x0001);
      }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["lookups/frame"] = 224.0 * 16;
  WsShadowReset();
  WsShadowFrame(nullptr, 0);
}
BENCHMARK(BM_WsShadowMarginLookups)->Unit(benchmark::kMicrosecond);

void BM_WsShadowFrameDraw(benchmark::State& state) {
  Scene scene;
  const bool shadow = state.range(0) != 0;
  for (u32 x = 0; x < 1024; x += 8) scene.arm(x);
  for (auto _ : state) {
    // Arming sits inside the timed loop, so the shadow figure includes the capture as well as the
    // drawing.
    if (shadow) scene.arm(1024);
    else WsShadowFrame(nullptr, 0);
    for (int l = 0; l <= 224; l++) ppu_runLine(scene.ppu, l);
    benchmark::DoNotOptimize(scene.frame.data());
  }
  WsShadowReset();
  WsShadowFrame(nullptr, 0);
}
BENCHMARK(BM_WsShadowFrameDraw)->ArgName("shadow")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
