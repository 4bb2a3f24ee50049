// The recompiled modules of a CPU-bound fixture program (per-instruction and fused
// bodies) against the interpreter: guest instructions per second over whole frames
// (the frame driver, console and audio unit included, as a player runs them).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/beam_frames.h"
#include "engine/interp816.h"
#include "generated/recomp_runtime.h"
#include "runtime/beam_driver.h"
#include "runtime/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "tests/support/support.h"

namespace {

GameInfo s_info = snes_beam_frame_driver_title("bench_recomp");

// module: the id of the module to run, null for the interpreter.
bool load(const char* module) {
  Snes* snes = bench_frames::load_fixture(&s_info, "recomp_cpu.sfc");
  if (!snes) return false;
  if (!module) {
    cpu_select_interpreted_program();
    return true;
  }
  return recomp_module_catalogue_select_id(module, snes->cart->rom, snes->cart->romFileSize) != nullptr;
}

void run(benchmark::State& state, const char* module) {
  if (!load(module)) {
    state.SkipWithError("the fixture or its module is missing");
    return;
  }
  u64 insns = 0;
  for (auto _ : state) {
    u64 before = g_recomp_insns + interp816_insns_total();
    RtlRunFrame(0);
    insns += g_recomp_insns + interp816_insns_total() - before;
  }
  state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
}

void BM_Interpreted(benchmark::State& state) { run(state, nullptr); }
// Per-instruction bodies (the exact style, every frame as interpreted).
void BM_Recompiled(benchmark::State& state) { run(state, "bench:recomp_cpu"); }
// Fused bodies (time charged per straight-line run).
void BM_RecompiledFused(benchmark::State& state) { run(state, "bench:recomp_cpu:fused"); }
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecompiledFused)->Unit(benchmark::kMillisecond);

}  // namespace
