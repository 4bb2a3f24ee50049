// The native-block program of a CPU-bound fixture program against the interpreter:
// guest instructions per second over whole frames (the frame driver, console and
// audio unit included), the blocks performing every instruction they cover.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/beam_frames.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "generated/nb69_catalogue.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/dispatch.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace {

// Times the same guest frames under the interpreter and under registered native blocks. Both
// benchmarks go through run, where load boots the fixture and each iteration then plays one frame.
// load always selects the interpreter and clears the registered program first, so a native run
// cannot leak into an interpreted one.
GameInfo s_info = snes_beam_frame_driver_title("bench_native_blocks");
std::vector<const NativeBlockProgram*> s_programs;

bool load(bool native) {
  Snes* snes = bench_frames::load_fixture(&s_info, "recomp_cpu.sfc");
  if (!snes) return false;
  cpu_select_interpreted_program();
  interp_bridge_clear_native_program();
  s_programs.clear();
  if (!native) return true;
  // An empty result makes load fail, so run skips instead of reporting interpreter speed under the
  // native name.
  s_programs = nb69_catalogue_for_image(snes->cart->rom, snes->cart->romFileSize);
  return !s_programs.empty() && interp_bridge_register_native_programs(s_programs.data(), (u32)s_programs.size(),
                                                                       snes->cart->rom, snes->cart->romSize);
}

void run(benchmark::State& state, bool native) {
  if (!load(native)) {
    state.SkipWithError("the fixture or its native-block program is missing");
    return;
  }
  u64 insns = 0;
  for (auto _ : state) {
    // Tested before every frame, because a binding belongs to one state generation; load has
    // already ensured that s_programs[0] exists.
    if (native && !native_runtime_bound())
      interp_bridge_bind_native_program(s_programs[0], g_rom, g_snes->cart->romSize, RtlStateGeneration());
    NativeOnlyBridgeStats a, b;
    interp_bridge_native_only_stats_get(&a);
    u64 before = interp816_insns_total();
    RtlRunFrame(0);
    interp_bridge_native_only_stats_get(&b);
    // A frame can be split between the two engines, so both deltas are added: 900 interpreted and
    // 100 native instructions count as 1000.
    insns += interp816_insns_total() - before + (b.generated_native_opcodes - a.generated_native_opcodes);
  }
  state.counters["guest_insns_per_s"] = benchmark::Counter((double)insns, benchmark::Counter::kIsRate);
}

void BM_Interpreted(benchmark::State& state) { run(state, false); }
void BM_NativeBlocks(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Interpreted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeBlocks)->Unit(benchmark::kMillisecond);

}  // namespace
