// The recompiled module of a CPU-bound fixture program against the interpreter:
// guest instructions per second over whole frames (the frame driver, console and
// audio unit included, as a player runs them).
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

bool load(bool recompiled) {
  Snes* snes = bench_frames::load_fixture(&s_info, "recomp_cpu.sfc");
  if (!snes) return false;
  if (!recompiled) {
    cpu_select_interpreted_program();
    return true;
  }
  return recomp_module_catalogue_select_for_rom(snes->cart->rom, snes->cart->romFileSize) != nullptr;
}

void run(benchmark::State& state, bool recompiled) {
  if (!load(recompiled)) {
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

void BM_Interpreted(benchmark::State& state) { run(state, false); }
void BM_Recompiled(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Recompiled)->Unit(benchmark::kMillisecond);

}  // namespace
