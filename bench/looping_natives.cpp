// The looping natives' cost on the waves image: the soft-reset clear and a walk
// over the 33 slots, each run natively (the image's contract injected) against
// the same run interpreted (the shipped, empty table: every hook refuses), and
// the walk with its hooks refusing against the walk without hooks, which is
// what the player's default build pays per frame. The one-instruction natives'
// scheduler walk and sprite draw are measured the same three ways.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/slot_iterator.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/wram_clears.h"
#include "runtime/apu_sync.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "runtime/io_regs.h"
#include "snes/snes.h"
#include "tests/support/zorvek_image.h"

namespace {

struct WavesConsole {
  std::vector<u8> rom;
  RomContractOwned contract;
  bool ready = false;
  WavesConsole() {
    std::string error;
    if (!zvtest::zorvek_image(&rom, &contract, &error, "zorvek_waves.sfc", nullptr)) return;
    if (!SnesInit(rom.data(), (u32)rom.size())) return;
    RtlEnableExtendedFrameTiming();
    rtl_apu_frame_begin();
    snes_frame_counter = 1;
    WriteReg(0x2143, 0);
    ready = rtl_apu_absolute_periodic_enabled();
  }
};

WavesConsole& console(benchmark::State& state, bool native) {
  static WavesConsole c;
  if (!c.ready) state.SkipWithError("fixture zorvek_waves.sfc is missing");
  rom_contract_inject(native ? &c.contract.table : nullptr);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  return c;
}

// Native mode, m set, x clear, I set; S and the registers as given.
void craft(u32 pc, u16 s, u8 db, u8 entry_kind) {
  g_cpu.A = g_cpu.X = g_cpu.Y = 0;
  g_cpu.S = s;
  g_cpu.D = 0;
  g_cpu.DB = db;
  g_cpu.PB = (u8)(pc >> 16);
  g_cpu.e = 0;
  cpu_state_unpack_p(&g_cpu, 0x24);
  g_cpu.entry_kind = entry_kind;
  if (g_cpu.master_clock < g_apu_last_sync_master) g_cpu.master_clock = g_apu_last_sync_master;
}

// Runs from pc to the guest's WAI in one pass.
void run_to_wai(u32 pc) {
  interp_bridge_set_master_deadline(g_cpu.master_clock + 1000000000ull);
  interp_bridge_run_until_quiescent(&g_cpu, pc);
  interp_bridge_set_master_deadline(0);
}

void BM_SoftResetClear(benchmark::State& state) {
  console(state, state.range(0) != 0);
  ZorvekNativeReset63_ResetForTests();
  for (auto _ : state) {
    ZorvekNativeReset63_BeforeFrame();
    craft(0x0080AF, 0x01FF, 0, 2);
    run_to_wai(0x0080AF);
  }
  state.counters["native"] = (double)ZorvekNativeReset63_Stats()->complete / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SoftResetClear)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The walk over 33 inactive slots, called from $01:C68D and returning to the
// WAI at $01:8000. Arg 0: 1 native, 0 interpreted with refusing hooks, -1
// interpreted without hooks.
void BM_SlotWalk(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekNativeIterator52_ResetForTests();
  ZorvekNativeIterator52_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  for (u32 i = 0; i < 33; i++) g_ram[0x0500 + 0x40 * i] = 0;
  for (auto _ : state) {
    if (mode >= 0) ZorvekNativeIterator52_BeforeFrame();
    craft(0x01C68D, 0x01F0, 1, 0);
    g_ram[g_cpu.S--] = 0x7F;
    g_ram[g_cpu.S--] = 0xFF;
    run_to_wai(0x01C68D);
  }
  state.counters["native"] = (double)ZorvekNativeIterator52_Stats()->complete / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SlotWalk)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond);

// The one-instruction natives: each hook call re-hashes the module's spans,
// performs one instruction and commits it. Arg 0: 1 native, 0 interpreted with
// refusing hooks, -1 interpreted without hooks; "step" is the time per natively
// performed instruction, "steps" their number per run.
void one_instruction_counters(benchmark::State& state, u64 steps) {
  state.counters["steps"] = (double)steps / (double)state.iterations();
  if (steps) state.counters["step"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The scheduler's walk over 33 slots, every fourth active (six task calls and
// the per-slot JSL each), from $01:80AF to the WAI at $01:8000.
void BM_SchedulerWalk(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekScheduler67_ResetForTests();
  ZorvekScheduler67_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  for (u32 i = 0; i < 33; i++) {
    g_ram[0x0500 + 0x40 * i] = i % 4 == 0 ? 0xC0 : 0x00;
    g_ram[0x0502 + 0x40 * i] = 0;
  }
  for (auto _ : state) {
    if (mode >= 0) ZorvekScheduler67_BeforeFrame();
    craft(0x0180AF, 0x01F0, 1, 0);
    run_to_wai(0x0180AF);
  }
  one_instruction_counters(state, ZorvekScheduler67_Stats()->scheduler);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SchedulerWalk)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond);

// One sprite set drawn by the parent in two passes (1 x 2 large cells, then
// 2 x 1 small ones), from the JSL at $00:8E60 to the WAI after it.
void BM_SpriteSetDraw(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekSprites67_ResetForTests();
  ZorvekSprites67_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  g_ram[0x20] = 0x00;
  g_ram[0x21] = 0xE0;
  g_ram[0x22] = 0x02;
  for (auto _ : state) {
    if (mode >= 0) ZorvekSprites67_BeforeFrame();
    craft(0x008E60, 0x01E0, 0, 0);
    g_cpu.A = 1;
    run_to_wai(0x008E60);
  }
  const ZorvekSprites67Stats* st = ZorvekSprites67_Stats();
  one_instruction_counters(state, st->parent + st->rows + st->alternate);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SpriteSetDraw)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond);

}  // namespace
