// The menu screens' widened picture (every presented frame while a menu
// shows) and the room predicates (many calls per frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/menu_presentation.h"
#include "game/menus/scene_recognition.h"
#include "tests/support/menu_state.h"

namespace {

void BM_MenuPresentationDraw800(benchmark::State& state) {
  zvtest::MenuState menu;
  menu.show(2);
  std::vector<RomContractValue> values;
  menu.add_values(&values);
  const RomContractTable table = {"", "", values.data(), (u32)values.size()};
  rom_contract_inject(&table);
  const int W = 800, G = (W - 256) / 2;
  std::vector<u32> src((size_t)W * 224, 0xFF000000u), dst((size_t)W * 224);
  // A native menu that repeats every 24 columns where the widening repeats it.
  for (int y = 0; y < 224; y++)
    for (int x = 1; x < 256; x++) src[(size_t)y * W + G + x] = 0xFF000000u | (u32)y << 8 | (u32)(x % 24);
  for (int y : {130, 131})
    for (int x = 24; x < 232; x++) src[(size_t)y * W + G + x] = 0xFF00FF00u;
  for (auto _ : state) {
    const bool drew =
        ZorvekMenuPresentation_Draw(dst.data(), W * 4, src.data(), W * 4, W, 224, menu.ppu.get(), menu.wram, true);
    if (!drew) state.SkipWithError("the menu was not drawn");
    benchmark::DoNotOptimize(dst.data());
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MenuPresentationDraw800);

// The last additional room (the longest walk) and an unknown room.
void BM_ScenePredicates(benchmark::State& state) {
  std::vector<u8> w(128 * 1024, 0);
  auto w24 = [&](u32 a, u32 v) { w[a] = (u8)v, w[a + 1] = (u8)(v >> 8), w[a + 2] = (u8)(v >> 16); };
  w[0x048E] = (u8)state.range(0);
  w[0x0053] = 32, w[0x0055] = 32;
  w24(0x0057, 0x15C815), w24(0x005D, 0x1CADA9), w24(0x0069, 0x07A0D8), w24(0x0075, 0x07A0D8);
  w24(0x0088, 0x7F0000), w24(0x008B, 0x7F4000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZorvekSceneRenderer_ExactRoom(w.data()));
    benchmark::DoNotOptimize(ZorvekSceneRenderer_AdditionalRoom(w.data()));
    benchmark::DoNotOptimize(ZorvekSceneRenderer_ParallaxRoom(w.data()));
  }
}
BENCHMARK(BM_ScenePredicates)->Arg(74)->Arg(75);

}  // namespace
