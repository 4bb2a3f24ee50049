// The independent scene renderer: observing the 224 lines of a frame and
// sealing its packet; verifying a frame at 256 to 1280 columns as a first
// frame (tile rows and background built), a frame whose background is cached
// (sprites moved) and a frame whose source is unchanged (comparison only); and
// composing the zoomed view at 1280 x 336.
#include <benchmark/benchmark.h>

#include <vector>

#include "game/menus/scene_packet.h"
#include "tests/support/scene_fixture.h"

namespace {

// A busy room: sprites, an extra object, the BG3 HUD; one frame drawn and sealed.
struct Scene {
  zvtest::SceneRig rig;
  Scene() {
    ZorvekSceneRenderer_Reset();
    rig.scene(zvtest::kSceneRoom44, 704, 300, 0);
    for (int i = 8; i < 40; i++)
      ppu_test::set_sprite(rig.ppu(), i, 7 * i, 3 * i, 1 + i % 60, (u8)(0x30 | (i % 8) << 1), i % 3 == 0);
    rig.add_object(40, 60, 32, 32, 2, 12, 1, 0x2345);
    rig.draw();
  }
  void observe() {
    const u64 g = RtlStateGeneration();
    for (int line = 1; line <= 224; line++)
      ZorvekSceneRenderer_ObserveRaster(rig.ppu(), line, g_ram, rig.rom.data(), (u32)rig.rom.size(), g, 1);
    ZorvekSceneRenderer_EndFrame(++rig.frame_number, g, 1);
  }
};

void BM_ObserveFrame(benchmark::State& state) {
  Scene s;
  for (auto _ : state) s.observe();
  benchmark::DoNotOptimize(s_scene_packets[g_scene_complete].valid);
}
BENCHMARK(BM_ObserveFrame)->Unit(benchmark::kMicrosecond);

// 0 first frame, 1 background cached, 2 unchanged source.
void BM_TryPresent(benchmark::State& state) {
  const int width = (int)state.range(0), kind = (int)state.range(1);
  Scene s;
  std::vector<u32> reference((size_t)width * 224);
  render_into(&s_scene_packets[g_scene_complete], width, reference.data(), false);
  const u64 g = RtlStateGeneration();
  bool ok = ZorvekSceneRenderer_TryPresent(reference.data(), width * 4, reference.data(), width * 4, width, 224, g);
  for (auto _ : state) {
    if (kind == 0) scene_render_reset();
    else if (kind == 1) s_cache_serial = 0;
    ok &= ZorvekSceneRenderer_TryPresent(reference.data(), width * 4, reference.data(), width * 4, width, 224, g);
  }
  if (!ok) state.SkipWithError("the frame did not verify");
}
BENCHMARK(BM_TryPresent)
    ->ArgsProduct({{256, 512, 800, 1280}, {0, 1, 2}})
    ->ArgNames({"width", "case"})
    ->Unit(benchmark::kMicrosecond);

void BM_DrawView(benchmark::State& state) {
  Scene s;
  std::vector<u32> native = s.rig.frame, view(1280 * 336);
  const u64 g = RtlStateGeneration();
  if (!ZorvekSceneRenderer_TryPresent(native.data(), 1024, native.data(), 1024, 256, 224, g)) {
    state.SkipWithError("the frame did not verify");
    return;
  }
  bool ok = true;
  for (auto _ : state) ok &= ZorvekSceneRenderer_DrawView(view.data(), 1280 * 4, 1280, 336, native.data(), 1024, 256,
                                                         224, g);
  if (!ok) state.SkipWithError("the view was refused");
}
BENCHMARK(BM_DrawView)->Unit(benchmark::kMicrosecond);

}  // namespace
