// The two dispatcher natives' gates (the span digests are re-hashed on every
// call) against the guest routines they replace, run in the interpreter: the
// inline-table runner's qualification, the command selector's ROM check and
// its whole gate with the computation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/tier_dispatch.h"
#include "game/binding/rom_contract.h"
#include "game/natives/actor_commands.h"
#include "game/natives/inline_table.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "bench/natives_console.h"

namespace {

TierResult no_body(CpuState*) { return 0; }
const DispatchEntry kTargets[] = {{0x01E01E, {nullptr, nullptr, no_body, nullptr}, 0}};

zvbench::NativesConsole& console(benchmark::State& state) {
  static zvbench::NativesConsole c([](zvbench::NativesConsole&) {
    g_snes->ppu->inidisp = 0x0F;
    return true;
  });
  return zvbench::natives_begin(state, c, true);
}

// Index 5 of the site $01:95CA from its caller at $01:8208.
u16 inline_frame() {
  g_cpu.e = 0;
  cpu_state_unpack_p(&g_cpu, 0x20);
  g_cpu.D = 0;
  g_cpu.DB = 1;
  g_cpu.PB = 0;
  g_cpu.A = 5;
  g_cpu.S = 0x1F79;
  g_cpu.entry_kind = 3;
  const u8 stack[] = {0xCD, 0x95, 0x01, 0x0A, 0x82, 0xFF, 0x8F};
  for (u32 i = 0; i < sizeof stack; i++) g_ram[0x1F7A + i] = stack[i];
  return g_cpu.S;
}

void BM_InlineQualify(benchmark::State& state) {
  console(state);
  cpu_select_program(kTargets, 1, nullptr, 0);
  const u16 s = inline_frame();
  if (zorvek_inline_table_qualify(&g_cpu, s, 3, 0x0195CE, nullptr) != 1)
    state.SkipWithError("the call does not qualify");
  for (auto _ : state) benchmark::DoNotOptimize(zorvek_inline_table_qualify(&g_cpu, s, 3, 0x0195CE, nullptr));
  cpu_select_program(nullptr, 0, nullptr, 0);
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_InlineQualify);

// The guest dispatcher up to its jump and the target, interpreted.
void BM_InlineInterpreted(benchmark::State& state) {
  console(state);
  for (auto _ : state) {
    const u16 s = inline_frame();
    benchmark::DoNotOptimize(interp_tier_dispatch_tail(&g_cpu, 0x0080E9, 0x0080E9, (u16)(s + 3), 2));
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_InlineInterpreted);

void BM_ActorCommandsSource(benchmark::State& state) {
  console(state);
  for (auto _ : state) benchmark::DoNotOptimize(ZorvekNativeActorCommands_Source(g_rom, 0x100000));
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ActorCommandsSource);

// Command 19 for the actor at $0580, from its call at $01:81B6.
u16 command_frame() {
  g_cpu.e = 0;
  cpu_state_unpack_p(&g_cpu, 0x20);
  g_cpu.D = 0;
  g_cpu.DB = 1;
  g_cpu.PB = 0;
  g_cpu.A = 19;
  g_cpu.X = 0x0080;
  g_cpu.S = 0x1EFB;
  g_cpu.entry_kind = 3;
  const u8 stack[] = {0xB9, 0x81, 0x01, 0xBD, 0x80};
  for (u32 i = 0; i < sizeof stack; i++) g_ram[0x1EFC + i] = stack[i];
  g_ram[0x0500] = 0xC4;
  g_ram[0x0580] = 0xC8;
  g_ram[0x0598] = 2;
  g_ram[0x0520] = 3;
  g_ram[0x0521] = g_ram[0x0406] = g_ram[0x100E] = 0;
  g_ram[0x023D] = 15;
  g_ram[0x0275] = 0x81;
  g_ram[0x048E] = 10;
  g_ram[0x048F] = 0;
  g_ram[0x058B] = 5;
  g_ram[0x059A] = 3;
  return g_cpu.S;
}

void BM_ActorCommandsTry(benchmark::State& state) {
  console(state);
  command_frame();
  if (!ZorvekNativeActorCommands_Try(g_rom, 0x100000, &g_cpu, RtlStateGeneration(), RtlStateGeneration(), true))
    state.SkipWithError("the call does not apply");
  for (auto _ : state) {
    command_frame();
    benchmark::DoNotOptimize(
        ZorvekNativeActorCommands_Try(g_rom, 0x100000, &g_cpu, RtlStateGeneration(), RtlStateGeneration(), true));
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ActorCommandsTry);

// The guest selector and handler with the long return, interpreted.
void BM_ActorCommandsInterpreted(benchmark::State& state) {
  console(state);
  for (auto _ : state) {
    const u16 s = command_frame();
    benchmark::DoNotOptimize(interp_tier_dispatch_tail(&g_cpu, 0x0080B9, 0x0080B9, s, 3));
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ActorCommandsInterpreted);

}  // namespace
