// The options overlay's picture, drawn afresh on every present while it is
// open, and the kit's fitted text, on the emulation thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/menus/settings.h"
#include "game/menus/zorvek_ui.h"

namespace {

void BM_SettingsImage(benchmark::State& state) {
  ZorvekSettings_Configure("");
  ZorvekSettings_Open();
  // Sound, Display or Travel (with a long status line to wrap).
  for (int i = 0; i < (int)state.range(0); i++) ZorvekSettings_Command(8);
  ZorvekSettings_SetTravelStatus(
      "The entrance of the third dungeon lies two rooms back; the way is open and nothing blocks the door.", true);
  u32* pixels = nullptr;
  int w = 0, h = 0;
  for (auto _ : state) {
    ZorvekSettings_Image(&pixels, &w, &h);
    benchmark::DoNotOptimize(pixels[0]);
  }
  ZorvekSettings_Configure("");
}
BENCHMARK(BM_SettingsImage)->Arg(0)->Arg(2)->Arg(1);

void BM_TextFit200(benchmark::State& state) {
  std::string text;
  while (text.size() < 200) text += "Quarrin sells the lantern oil, ";
  text.resize(200);
  std::vector<u32> buffer(640 * 360, 0xFF08090D);
  for (auto _ : state) {
    ZorvekUI_TextFit(buffer.data(), 640, 360, 28, 100, text.c_str(), 0xFFF6F1DF, 1, 584);
    benchmark::DoNotOptimize(buffer[100 * 640 + 30]);
  }
}
BENCHMARK(BM_TextFit200);

}  // namespace
