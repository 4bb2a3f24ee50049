// The follower's two costs: the worst-case route search (the target walled
// off, so the search expands its full 4,096 cells) and the options' WRAM read
// filter chain with the follower's stage, per byte read, while the follower is
// idle and while a jump call and the ally body view are live.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "game/binding/game_host.h"
#include "game/features/follower_internal.h"
#include "game/features/quality_options.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"

namespace {

using namespace zorvek_follower;

constexpr u32 kAlly = 2048;

void put16(std::vector<u8>& w, u32 at, u16 v) {
  w[at] = (u8)v;
  w[at + 1] = (u8)(v >> 8);
}

// A room of ground 2048 pixels square (maps at $7F:0000, attributes at
// $7E:6000) with a solid wall at x 512-527; the hero beyond it, the ally before.
std::vector<u8> walled_room() {
  std::vector<u8> w(kWramSize, 0);
  put16(w, 0x0053, 256);
  put16(w, 0x0055, 256);
  put16(w, 0x008B, 0x0000);
  w[0x008D] = 0x7F;
  put16(w, 0x0078, 0x6000);
  w[0x007A] = 0x7E;
  std::memset(&w[0x6004], 0x80, 4);  // metatile 1: solid
  for (u32 y = 0; y < 128; y++) w[0x10000 + y * 128 + 32] = 1;
  put16(w, 0x048E, 10);
  w[0x0500] = 0xC0;
  w[0x04E1] = 2;
  w[0x0500 + kAlly] = 0xC0;
  w[0x0500 + kAlly + 0x18] = 1;
  put16(w, 0x0502, 700);
  put16(w, 0x0504, 600);
  put16(w, 0x0502 + kAlly, 400);
  put16(w, 0x0504 + kAlly, 600);
  return w;
}

void BM_FollowerWorstCaseSearch(benchmark::State& state) {
  std::vector<u8> w = walled_room();
  ZorvekFollower_Reset(nullptr, 0);
  g_state.s.qualified = 1;
  g_state.nav_source = 1;
  const u64 generation = RtlStateGeneration();
  if (!ZorvekFollower_Observe(w.data(), generation)) {
    state.SkipWithError("no trail");
    return;
  }
  Plan out{};
  for (auto _ : state) {
    clear_route();  // every plan searches anew
    ZorvekFollower_Plan(w.data(), kAlly, generation, &out);
    benchmark::DoNotOptimize(out);
  }
  if (g_state.nav.length == 0) state.SkipWithError("the search found no closest cell");
  ZorvekFollower_Reset(nullptr, 0);
}
BENCHMARK(BM_FollowerWorstCaseSearch)->Unit(benchmark::kMicrosecond);

// Every byte of the low 8 KiB read through the options' filter chain.
void read_chain(benchmark::State& state, bool live) {
  std::vector<u8> w = walled_room();
  std::memcpy(g_ram, w.data(), kWramSize);
  ZorvekFollower_Reset(nullptr, 0);
  ZorvekQol_SetWorldReadFilter(ZorvekHost_WorldRead);
  g_state.s.qualified = 1;
  g_state.nav_source = 1;
  if (live) {
    ZorvekFollower_Observe(g_ram, RtlStateGeneration());
    g_state.call.plan = Plan{5, 0, 405, 600, 0x200, kRight, 1, kModeJump};
    g_state.call.valid = 1;
    g_state.call.slot = kAlly;
    g_state.call.generation = RtlStateGeneration();
    g_state.body = Body{g_ram, RtlStateGeneration(), 0x01F0, kAlly, 0x80C9, g_ram[0x0408], 1};
  }
  const WramReadContext c{0x01A110, 0x01EE, 0, 1, 1, 0, 0, 1};
  u32 sum = 0;
  for (auto _ : state) {
    for (u32 offset = 0; offset < 0x2000; offset++) sum += qol_filter_read(offset, g_ram[offset], &c);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 0x2000);
  ZorvekFollower_Reset(nullptr, 0);
  ZorvekQol_SetWorldReadFilter(nullptr);
}

void BM_ReadFilterChainFollowerIdle(benchmark::State& state) { read_chain(state, false); }
void BM_ReadFilterChainFollowerLive(benchmark::State& state) { read_chain(state, true); }
BENCHMARK(BM_ReadFilterChainFollowerIdle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFilterChainFollowerLive)->Unit(benchmark::kMicrosecond);

}  // namespace
