// The quality-of-life WRAM filters sit on every WRAM byte the game reads or
// writes: a frame of the synthetic game image with the options' filters
// installed, against the same frame with none.
#include <benchmark/benchmark.h>

#include "bench/beam_frames.h"
#include "game/features/quality_options.h"
#include "guest/cpu_bus.h"

namespace {

void run(benchmark::State& state, bool filters) {
  std::vector<uint8_t> rom = bench_frames::read_rom(state, zvtest::fixture_dir() + "/zorvek_contract.sfc");
  if (rom.empty()) return;
  Snes* snes = bench_frames::boot(state, rom);
  if (!snes) return;
  std::vector<u32> frame;
  bench_frames::begin_drawing(snes, frame);
  if (filters) {
    ZorvekQol_OnRomLoaded(g_rom, (u32)rom.size());
    // The read filter as the supported image has it, where its stages qualify
    // (this image need not qualify any).
    cpu_set_wram_read_filter_hook(qol_filter_read);
  }
  bench_frames::run_frames(30);
  for (auto _ : state) bench_frames::run_frames(1);
  cpu_set_wram_write_filter_hook(nullptr);
  cpu_set_wram_read_filter_hook(nullptr);
  state.SetItemsProcessed(state.iterations());
}

void BM_FrameWithoutFilters(benchmark::State& state) { run(state, false); }
void BM_FrameWithQolFilters(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_FrameWithoutFilters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameWithQolFilters)->Unit(benchmark::kMicrosecond);

}  // namespace
