// The mod runtime's per-frame and per-write paths: the APU-port write filter
// that every CPU write to $2140-$217F passes through (none and three filters
// installed) and the frame tick with a few callbacks.
#include <benchmark/benchmark.h>

#include "modkit/runtime/mod_runtime_c.h"

namespace {

int s_seen = 0;
int pass_filter(int address, int value) {
  s_seen += address + value;
  return 0;
}
int pass_filter2(int address, int) { return address == 0x217F && s_seen < 0; }
int pass_filter3(int, int value) { return value > 0x100; }
void frame_cb() { s_seen++; }
void frame_cb2() { s_seen--; }

void BM_ApuWriteFilterNone(benchmark::State& state) {
  u8 v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(snes_mod_runtime_filter_apu_write_c(0x2140, v++));
}
BENCHMARK(BM_ApuWriteFilterNone);

void BM_ApuWriteFilterThree(benchmark::State& state) {
  snes_mod_register_apu_write_callback(pass_filter);
  snes_mod_register_apu_write_callback(pass_filter2);
  snes_mod_register_apu_write_callback(pass_filter3);
  u8 v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(snes_mod_runtime_filter_apu_write_c(0x2141, v++));
}
BENCHMARK(BM_ApuWriteFilterThree);

void BM_FrameTickTwoCallbacks(benchmark::State& state) {
  snes_mod_register_frame_callback(frame_cb);
  snes_mod_register_frame_callback(frame_cb2);
  for (auto _ : state) snes_mod_runtime_frame_tick_c();
  benchmark::DoNotOptimize(s_seen);
}
BENCHMARK(BM_FrameTickTwoCallbacks);

}  // namespace
