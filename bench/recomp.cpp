// The recompiled modules of a CPU-bound fixture program (per-instruction and fused
// bodies) and of one that waits on the audio unit's ports against the interpreter:
// guest instructions per second over whole frames (the frame driver, console and
// audio unit included, as a player runs them).
#include <benchmark/benchmark.h>

#include <string>

#include "bench/beam_frames.h"
#include "cpu65816/interp816.h"
#include "generated/recomp_runtime.h"
#include "runtime/beam_driver.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "tests/support/support.h"

namespace {

GameInfo s_info = snes_beam_frame_driver_title("bench_recomp");

// module: the id of the module to run, null for the interpreter.
bool load(const char* fixture, const char* module) {
  Snes* snes = bench_frames::load_fixture(&s_info, fixture);
  if (!snes) return false;
  if (!module) {
    cpu_select_interpreted_program();
    return true;
  }
  return recomp_module_catalogue_select_id(module, snes->cart->rom, snes->cart->romFileSize) != nullptr;
}

void run(benchmark::State& state, const char* module, const char* fixture = "recomp_cpu.sfc") {
  if (!load(fixture, module)) {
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
// A program that spends its frames waiting on the audio unit's ports: the engine's
// port-poll replay stands in for the loops' passes, recompiled as interpreted.
void BM_PortWaitsInterpreted(benchmark::State& state) { run(state, nullptr, "pp_loops.sfc"); }
void BM_PortWaitsRecompiled(benchmark::State& state) { run(state, "bench:pp_loops", "pp_loops.sfc"); }
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recompiled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecompiledFused)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortWaitsInterpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortWaitsRecompiled)->Unit(benchmark::kMillisecond);

}  // namespace
