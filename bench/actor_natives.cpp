// The actor natives' cost: each routine called natively (the whole gate with its
// span digests, re-hashed on every call, plus the computation) against the same
// call declined and the guest routine interpreted; and the ROM part of the gate
// (the room test and the span digests) alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/tier_dispatch.h"
#include "game/binding/rom_contract.h"
#include "game/natives/actor_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/actor_scene.h"
#include "tests/support/support.h"
#include "bench/natives_console.h"

namespace {

constexpr u16 kActor = 0x0140;
constexpr u16 kS = 0x01C0;

zvbench::NativesConsole& console(benchmark::State& state, bool native) {
  static zvbench::NativesConsole c([](zvbench::NativesConsole& nc) {
    g_snes->ppu->inidisp = 0x0F;
    zvtest::actor_scene(nc.rom.data(), 60, kActor);
    return true;
  });
  return zvbench::natives_begin(state, c, native);
}

typedef bool (*Entry)(CpuState*, u16, u8, u32, u32*);
struct Case {
  Entry entry;
  u32 pc;
  std::vector<u8> stack;
};
const Case kCases[] = {
    {ZorvekActorCompute_Integrate, 0x01A4EB, {0xD5, 0xA4, 0xC6, 0x80}},
    {ZorvekActorCompute_Clamp, 0x01A56A, {0xD8, 0xA4, 0xC6, 0x80}},
    {ZorvekActorCompute_Project, 0x01A5AA, {0xE7, 0xA4, 0xC6, 0x80}},
    {ZorvekActorCompute_Offscreen, 0x01A4D3, {0xC6, 0x80}},
    {ZorvekActorCompute_Sample, 0x018385, {0x28, 0x9E, 0xC3, 0x80}},
    {ZorvekActorCompute_Cell, 0x008211,
     {0xF4, 0x8B, 0, 0, 0, 0, 0xCC, 0x8B, 0, 0, (u8)kActor, (u8)(kActor >> 8), 0x82, 0xC2, 0x01}},
};

// One call of the routine as a translated body makes it, from the same state
// each time (the actor far right of the screen, standing still).
void call(const Case& c) {
  CpuState& cpu = g_cpu;
  zvtest::actor_registers(&cpu, kActor);
  cpu.A = 0x0010;
  cpu.S = kS;
  cpu.PB = (u8)(c.pc >> 16);
  for (size_t i = 0; i < c.stack.size(); i++) g_ram[kS + 1 + i] = c.stack[i];
  const u32 b = 0x0500 + kActor;
  g_ram[b] = 0xC8;
  g_ram[b + 2] = 0x00, g_ram[b + 3] = 0x05;  // x = $0500
  g_ram[b + 4] = 0x80, g_ram[b + 5] = 0x01;  // y = $0180
  for (u32 i = 6; i < 10; i++) g_ram[b + i] = 0;
  g_ram[0x0236] = 5;
  const u32 ret = (u32)cpu.PB << 16 | (u16)((c.stack[0] | c.stack[1] << 8) + 1);
  u32 out = 0;
  if (!c.entry(&cpu, kS, 2, ret, &out)) out = interp_tier_dispatch_tail(&cpu, c.pc, c.pc, kS, 2);
  benchmark::DoNotOptimize(out);
}

// range(0): the routine (integrate, clamp, project, off-screen, sample, cell);
// range(1): 1 native, 0 declined and interpreted, 2 native with the table
// injected again before every call (every span digest computed afresh).
void BM_ActorCall(benchmark::State& state) {
  zvbench::NativesConsole& console_state = console(state, state.range(1) != 0);
  const Case& c = kCases[state.range(0)];
  for (auto _ : state) {
    if (state.range(1) == 2) rom_contract_inject(&console_state.contract.table);
    call(c);
  }
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ActorCall)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 2, 0}});

// The ROM part every gate re-checks: the room test (record and loader digests).
void BM_OrdinaryScene(benchmark::State& state) {
  zvbench::NativesConsole& c = console(state, true);
  for (auto _ : state) benchmark::DoNotOptimize(ordinary_scene(g_rom, (u32)c.rom.size(), g_ram));
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_OrdinaryScene);

}  // namespace
