// The wide view's actor knowledge re-hashes its ROM spans on every use: the
// sprite-set check for the largest set (42, 16,054 bytes) and for the common
// set, and the cells of one actor and of 32 actors of room 41 (set 42) with
// their drawing-code checks. The input to the margin actors' frame budget.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_frames.h"
#include "tests/support/wide_actors.h"

namespace {

struct Image {
  zvtest::WideActorsImage image;
  bool ok;
  Image() {
    std::string error;
    ok = zvtest::wide_actors_image(&image, &error);
    if (!ok) std::fprintf(stderr, "wide actors image: %s\n", error.c_str());
    rom_contract_inject(&image.contract.table);
  }
};
Image& image() {
  static Image s;
  return s;
}

void BM_CurrentSource(benchmark::State& state) {
  Image& im = image();
  const u32 set = (u32)state.range(0);
  for (auto _ : state) {
    const bool ok = ZorvekWideEntities_CurrentSource(im.image.stock.data(), 1u << 20, set, set == 0 ? 4 : 0);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("sprite set refused");
  }
}
BENCHMARK(BM_CurrentSource)->Arg(0)->Arg(42);

void BM_RecordCells(benchmark::State& state) {
  Image& im = image();
  const u32 actors = (u32)state.range(0);
  zvtest::ActorScene scene(41, 0, 0);
  for (u32 k = 1; k <= 31; k++) scene.actor(64 * k, 1, k & 1 ? 7 : 9, 20 * k, 100, 0);
  WideCell cells[16];
  for (auto _ : state) {
    int total = 0;
    for (u32 i = 0; i < actors; i++) {
      const u32 slot = 64 * (1 + i % 31);
      total += zwide::record_cells(im.image.stock.data(), 1u << 20, scene.wram.data(), slot, 0, false, cells, 16, 0);
    }
    benchmark::DoNotOptimize(total);
    if (total != (int)(2 * actors)) state.SkipWithError("actor refused");
  }
  state.SetItemsProcessed(state.iterations() * actors);
}
BENCHMARK(BM_RecordCells)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond);

}  // namespace
