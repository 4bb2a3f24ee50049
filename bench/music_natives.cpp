// The music natives' cost: the ROM part of each gate (the span digests are
// re-hashed on every call), and a port writer called natively against the same
// call refused and interpreted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/natives/endgame.h"
#include "game/natives/music_natives.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/io_regs.h"
#include "snes/snes.h"
#include "bench/natives_console.h"

namespace {

zvbench::NativesConsole& console(benchmark::State& state, bool native) {
  static zvbench::NativesConsole c([](zvbench::NativesConsole&) {
    RtlEnableExtendedFrameTiming();
    rtl_apu_frame_begin();
    snes_frame_counter = 1;
    WriteReg(0x2143, 0);
    ZorvekNativeEndgameBeforeFrame();
    return rtl_apu_absolute_periodic_enabled();
  });
  return zvbench::natives_begin(state, c, native);
}

void BM_GateSpans(benchmark::State& state) {
  console(state, true);
  const u32 service = (u32)state.range(0), pointer = (u32)state.range(1);
  for (auto _ : state) benchmark::DoNotOptimize(zorvek_native_music_spans_hold(service, pointer));
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_GateSpans)
    ->Args({kMusicPort0, 0})
    ->Args({kMusicToggle, 0})
    ->Args({kMusicTransfer, 0x0D8000})   // 3,398-byte pack
    ->Args({kMusicBank, 0x0D8D46});      // 28,556-byte pack

// One call of port writer 0 from its first caller.
void BM_PortCall(benchmark::State& state) {
  console(state, state.range(0) != 0);
  for (auto _ : state) {
    g_cpu.e = 0;
    cpu_state_unpack_p(&g_cpu, 0x20);
    g_cpu.D = 0;
    g_cpu.DB = 1;
    g_cpu.S = 0x1FED;
    g_cpu.PB = 0x0C;
    g_cpu.entry_kind = 3;
    g_ram[0x1FEE] = 0x65;
    g_ram[0x1FEF] = 0xF8;
    g_ram[0x1FF0] = 0x0C;
    u32 out = 0;
    benchmark::DoNotOptimize(ZorvekNativeMusic_Port0(&g_cpu, 0x1FED, 3, 0x0CF866, &out));
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_PortCall)->Arg(1)->Arg(0);

}  // namespace
