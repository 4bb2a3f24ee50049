// The continuation validator's cost: the engine asks it at registration, before
// every arm and at every take, and it re-hashes the ROM spans each time. One
// descriptor of each group, and the registration check of all 35.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/natives/recovery.h"
#include "runtime/game.h"
#include "bench/natives_console.h"

namespace {

AotContinuation s_descriptors[kZorvekRecoveryArray];
u32 s_count = 0;

void image(benchmark::State& state) {
  static zvbench::NativesConsole c([](zvbench::NativesConsole&) {
    s_count = zorvek_recovery_build(s_descriptors, kZorvekRecoveryArray);
    return s_count == 35;
  });
  zvbench::natives_begin(state, c, true);
}

void BM_ValidatorOneDescriptor(benchmark::State& state) {
  image(state);
  const AotContinuation* d = &s_descriptors[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(recovery_source(d));
  rom_contract_inject(nullptr);
}
// A refill loop, the owner of the frame wait, a boss row, a death-flash row, a
// script step, the revival and an endgame step.
BENCHMARK(BM_ValidatorOneDescriptor)->Arg(0)->Arg(4)->Arg(7)->Arg(11)->Arg(15)->Arg(21)->Arg(34);

void BM_ValidatorAllThirtyFive(benchmark::State& state) {
  image(state);
  for (auto _ : state)
    for (u32 k = 0; k < s_count; k++) benchmark::DoNotOptimize(recovery_source(&s_descriptors[k]));
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ValidatorAllThirtyFive);

}  // namespace
