// The looping natives' cost on the waves image: the soft-reset clear and a walk
// over the 33 slots, each run natively (the image's contract injected) against
// the same run interpreted (the shipped, empty table: every hook refuses), and
// the walk with its hooks refusing against the walk without hooks, which is
// what the player's default build pays per frame. The one-instruction natives'
// scheduler walk and sprite draw, and the far-call dispatcher's map build, are
// measured the same three ways.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/natives_entry.h"
#include "engine/bridge.h"
#include "engine/hooks.h"
#include "game/binding/game_frame.h"
#include "game/binding/rom_contract.h"
#include "game/natives/collision_probe.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/map_builder.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/slot_iterator.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/tile_rows.h"
#include "game/natives/wram_clears.h"
#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/io_regs.h"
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

void craft(u32 pc, u16 s, u8 db, u8 entry_kind) { zvbench::craft_entry(pc, s, db, entry_kind); }

// One measured call; a function of its own so that callgrind can count the measured
// calls alone (--toggle-collect='*bench_measured_call*'), without the set-up.
template <class F>
[[gnu::noinline]] void bench_measured_call(F&& f) {
  f();
}

// ZV_BENCH_FRAMES=N runs each benchmark for N measured calls exactly (for callgrind:
// the same calls in two builds, so their counts compare).
void fixed_calls(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("ZV_BENCH_FRAMES"))
    if (std::atoi(n) > 0) b->Iterations(std::atoi(n));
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
  for (auto _ : state) bench_measured_call([&] {
    ZorvekNativeReset63_BeforeFrame();
    craft(0x0080AF, 0x01FF, 0, 2);
    run_to_wai(0x0080AF);
  });
  state.counters["native"] = (double)ZorvekNativeReset63_Stats()->complete / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SoftResetClear)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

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
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekNativeIterator52_BeforeFrame();
    craft(0x01C68D, 0x01F0, 1, 0);
    g_ram[g_cpu.S--] = 0x7F;
    g_ram[g_cpu.S--] = 0xFF;
    run_to_wai(0x01C68D);
  });
  state.counters["native"] = (double)ZorvekNativeIterator52_Stats()->complete / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SlotWalk)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

// The one-instruction natives: each hook call re-hashes the module's spans,
// performs one instruction and commits it. Arg 0: 1 native, 0 interpreted with
// refusing hooks, -1 interpreted without hooks; "step" is the time per natively
// performed instruction, "steps" their number per run.
void one_instruction_counters(benchmark::State& state, u64 steps) {
  state.counters["steps"] = (double)steps / (double)state.iterations();
  if (steps) state.counters["step"] = benchmark::Counter((double)steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The scheduler's walk over 33 slots, every fourth active (six task calls and
// the per-slot JSL each), from $01:80AF to the WAI at $01:8000. Arg 2: the
// hooks registered under the image's contract, which is then withdrawn, so
// every hook call refuses (what a refusing hook costs against no hooks, -1).
void BM_SchedulerWalk(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode >= 1);
  ZorvekScheduler67_ResetForTests();
  ZorvekScheduler67_BeforeFrame();
  if (mode == 2) rom_contract_inject(nullptr);
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  for (u32 i = 0; i < 33; i++) {
    g_ram[0x0500 + 0x40 * i] = i % 4 == 0 ? 0xC0 : 0x00;
    g_ram[0x0502 + 0x40 * i] = 0;
  }
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekScheduler67_BeforeFrame();
    craft(0x0180AF, 0x01F0, 1, 0);
    run_to_wai(0x0180AF);
  });
  one_instruction_counters(state, ZorvekScheduler67_Stats()->scheduler);
  if (mode == 2) state.counters["refused"] = (double)ZorvekScheduler67_Stats()->refused / (double)state.iterations();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SchedulerWalk)->Arg(1)->Arg(0)->Arg(-1)->Arg(2)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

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
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekSprites67_BeforeFrame();
    craft(0x008E60, 0x01E0, 0, 0);
    g_cpu.A = 1;
    run_to_wai(0x008E60);
  });
  const ZorvekSprites67Stats* st = ZorvekSprites67_Stats();
  one_instruction_counters(state, st->parent + st->rows + st->alternate);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_SpriteSetDraw)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

// The dispatcher's compiled JML [$0010] at $00:80E6: its entry first, as the
// translated body calls it (the interpreter then performs the jump).
void compiled_jump(CpuState* cpu, u32 pc) {
  if (pc != 0x0080E6) return;
  const u8 kind = cpu->entry_kind;
  cpu->entry_kind = 3;
  u32 result = 0;
  ZorvekDispatch68_Entry(cpu, cpu->S, 3, 0x0080E4, &result);
  cpu->entry_kind = kind;
}

// A 32 x 32 map through the far call of bank-2 routine 13 from $00:8E72 to the
// WAI after it: the engine's fill of $7F:0000-$7FFF, then 1,024 cells.
void BM_MapBuild(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekMap68_ResetForTests();
  ZorvekMap68_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  interp_bridge_add_pre_opcode_hook(0x0080E6, compiled_jump);
  g_ram[0x52] = 0x3C;
  g_ram[0x53] = 0x80, g_ram[0x54] = 0x00;
  g_ram[0x55] = 0x80, g_ram[0x56] = 0x00;
  const u8 pointers[][2] = {{0x6F, 0x80}, {0x63, 0x90}, {0x66, 0xA0}, {0x72, 0xA4}};
  for (const auto& p : pointers) g_ram[p[0]] = 0x00, g_ram[p[0] + 1] = p[1], g_ram[p[0] + 2] = 0x03;
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekMap68_BeforeFrame();
    craft(0x008E72, 0x01E0, 0, 0);
    g_cpu.A = 0x0D;
    run_to_wai(0x008E72);
  });
  one_instruction_counters(state, ZorvekMap68_Stats()->instructions);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MapBuild)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->Apply(fixed_calls);

// Ends the collision probe's call at its return point: the WAI at $01:8000.
void stop_after_probe(CpuState*, u32 pc) {
  if (pc == 0x0180C4) interp_bridge_pre_opcode_redirect(0x018000);
}

// The collision probe of one active actor from the actor loop's JSR at
// $01:80C1: the second dispatcher, then a five-point probe loop with its
// lookups and result test (62 rows). Arg 0 as for the scheduler walk.
void BM_CollisionProbe(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekCollision68_ResetForTests();
  ZorvekCollision68_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  interp_bridge_add_pre_opcode_hook(0x0180C4, stop_after_probe);
  g_ram[0x0540] = 0xC0;
  g_ram[0x0558] = 2;
  g_ram[0x0559] = 4;
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekCollision68_BeforeFrame();
    craft(0x0180C1, 0x01F0, 1, 0);
    g_cpu.X = 0x0040;
    run_to_wai(0x0180C1);
  });
  one_instruction_counters(state, ZorvekCollision68_Stats()->parent + ZorvekCollision68_Stats()->probes);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_CollisionProbe)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

// The tile rows refresh from $01:87A8: 32 rows of 34 cells, each with its two
// per-cell calls and the queue (16 rows, two JSLs). Arg 0 as above.
void BM_TileRows(benchmark::State& state) {
  const int mode = (int)state.range(0);
  console(state, mode == 1);
  ZorvekTiles68_ResetForTests();
  ZorvekTiles68_BeforeFrame();
  if (mode < 0) interp_bridge_set_pre_opcode_hook(0, nullptr);
  g_ram[0x50] = 0;
  for (auto _ : state) bench_measured_call([&] {
    if (mode >= 0) ZorvekTiles68_BeforeFrame();
    craft(0x0187A8, 0x01F0, 1, 0);
    run_to_wai(0x0187A8);
  });
  one_instruction_counters(state, ZorvekTiles68_Stats()->rows + ZorvekTiles68_Stats()->queue);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_TileRows)->Arg(1)->Arg(0)->Arg(-1)->Unit(benchmark::kMillisecond)->Apply(fixed_calls);

// One frame of the waves image's main loop through the game's frame entry (the
// actor loop over four actors with their collision probes, the camera, the
// scripts, the staging call and the NMI handler), past the boot's clears and
// the one tile refresh: every module on (1) against all off (0).
void BM_MainLoopFrame(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  std::vector<u8> rom;
  RomContractOwned contract;
  std::string error;
  if (!zvtest::zorvek_waves_frame_image(&rom, &contract, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  RtlRegisterGame(&kGameInfo);
  rom_contract_inject(native ? &contract.table : nullptr);
  if (native) unsetenv("ZORVEK_TIMING68");
  else setenv("ZORVEK_TIMING68", "0", 1);  // the register save checks its bytes itself
  SnesInit(rom.data(), (u32)rom.size());
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  snes_beam_frame_driver_reset();
  zvtest::zorvek_reset_frame_modules();
  for (int i = 0; i < 48; i++) RtlRunFrame(0);
  for (auto _ : state) bench_measured_call([&] { RtlRunFrame(0); });
  state.counters["probes"] = (double)ZorvekCollision68_Stats()->probes;
  unsetenv("ZORVEK_TIMING68");
  zvtest::zorvek_reset_frame_modules();
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_MainLoopFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

// One NMI, entry to RTI, over the boot's WAI with all four uploads requested:
// the handler's three modules on (1) against the handler interpreted (0).
void BM_NmiHandler(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  console(state, true);
  ZorvekInterrupt66_ResetForTests();
  ZorvekNmiPrep68_ResetForTests();
  ZorvekIrqStack68_ResetForTests();
  for (auto _ : state) bench_measured_call([&] {
    craft(0x008059, 0x01F0, 0, 0);
    g_ram[0x023A] = 0xF0;
    g_ram[0x0238] = 0x20;
    g_ram[0x028C] = 0x40;
    if (native) {
      ZorvekInterrupt66_BeforeFrame();
      ZorvekNmiPrep68_BeforeFrame();
      ZorvekIrqStack68_BeforeFrame();
    }
    rtl_run_interrupt(kBeamNmi, 0x008059, g_cpu.master_clock + 1000000);
  });
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_NmiHandler)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Apply(fixed_calls);

}  // namespace
