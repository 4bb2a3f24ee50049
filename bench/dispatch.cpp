// Dispatch and bridge hot paths: the table search that every bounce and return
// dispatch makes, a bounce into a trivial body, the deadline test before every
// translated block, the bridge bus on WRAM and on a dynamic I/O location, and the
// pre-opcode bitmap test the run loop makes before every instruction.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"

namespace {

u8 s_wram[0x20000];

TierResult Body(CpuState* cpu) {
  cpu->S = (u16)(cpu->S + 2);
  return 0;
}

// A table the size of the title's (731 entries) spread over the ROM banks.
std::vector<DispatchEntry> MakeTable() {
  std::vector<DispatchEntry> t;
  for (u32 i = 0; i < 731; i++) t.push_back(DispatchEntry{0xC00000 + i * 0x151, {Body, Body, Body, Body}, 0});
  return t;
}

void BM_DispatchHasEntry(benchmark::State& state) {
  static std::vector<DispatchEntry> table = MakeTable();
  cpu_select_program(table.data(), (u32)table.size(), nullptr, 0);
  CpuState cpu{};
  cpu_state_init(&cpu, s_wram);
  u32 i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cpu_dispatch_has_entry(&cpu, table[i % 731].address + (i & 1)));
    i += 7;
  }
  cpu_select_interpreted_program();
}
BENCHMARK(BM_DispatchHasEntry);

void BM_DispatchPairedBounce(benchmark::State& state) {
  static std::vector<DispatchEntry> table = MakeTable();
  cpu_select_program(table.data(), (u32)table.size(), nullptr, 0);
  CpuState cpu{};
  cpu_state_init(&cpu, s_wram);
  for (auto _ : state) {
    cpu.S = 0x1F00;
    benchmark::DoNotOptimize(cpu_dispatch_pc_paired(&cpu, 0xC00151, 2));
  }
  cpu_select_interpreted_program();
}
BENCHMARK(BM_DispatchPairedBounce);

void BM_DeadlineTest(benchmark::State& state) {
  cpu_state_init(&g_cpu, s_wram);
  interp_bridge_set_master_deadline(1ull << 40);
  for (auto _ : state) {
    g_cpu.master_clock += 6;
    benchmark::DoNotOptimize(interp_bridge_lle_master_deadline_reached(&g_cpu));
  }
  interp_bridge_set_master_deadline(0);
}
BENCHMARK(BM_DeadlineTest);

void BM_BridgeReadWram(benchmark::State& state) {
  cpu_state_init(&g_cpu, s_wram);
  u32 a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge_bus_read(&g_cpu, 0x7E0000 | (a & 0xFFFF)));
    a += 3;
  }
}
BENCHMARK(BM_BridgeReadWram);

void BM_BridgeReadLowRamMirror(benchmark::State& state) {
  cpu_state_init(&g_cpu, s_wram);
  u32 a = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bridge_bus_read(&g_cpu, a & 0x1FFF));
    a += 3;
  }
}
BENCHMARK(BM_BridgeReadLowRamMirror);

void BM_PreOpcodeBitmapTest(benchmark::State& state) {
  for (u32 i = 0; i < 64; i++) interp_bridge_add_pre_opcode_hook(0xC08000 + i * 0x400, [](CpuState*, u32) {});
  u32 pc = 0xC08000;
  for (auto _ : state) {
    benchmark::DoNotOptimize(interp_bridge_pre_opcode_bitmap_test(pc));
    pc += 2;
  }
  interp_bridge_set_pre_opcode_hook(0, nullptr);
}
BENCHMARK(BM_PreOpcodeBitmapTest);

}  // namespace
