// The continuation validator's cost: the engine asks it at registration, before
// every arm and at every take, and it re-hashes the ROM spans each time. One
// descriptor of each group, and the registration check of all 35.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/natives/recovery.h"
#include "runtime/game.h"
#include "tests/support/support.h"

namespace {

struct Image {
  std::vector<u8> rom;
  RomContractOwned contract;
  AotContinuation descriptors[kZorvekRecoveryArray];
  u32 count = 0;
  bool ready = false;
  Image() {
    rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_music.sfc");
    std::string error;
    if (rom.size() != 0x100000 || !rom_contract_fill(rom.data(), (u32)rom.size(), &contract, &error)) return;
    if (!SnesInit(rom.data(), (u32)rom.size())) return;
    count = zorvek_recovery_build(descriptors, kZorvekRecoveryArray);
    ready = count == 35;
  }
};

Image& image(benchmark::State& state) {
  static Image i;
  if (!i.ready) state.SkipWithError("fixture zorvek_music.sfc is missing");
  rom_contract_inject(&i.contract.table);
  return i;
}

void BM_ValidatorOneDescriptor(benchmark::State& state) {
  Image& i = image(state);
  const AotContinuation* d = &i.descriptors[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(recovery_source(d));
  rom_contract_inject(nullptr);
}
// A refill loop, the owner of the frame wait, a boss row, a death-flash row, a
// script step, the revival and an endgame step.
BENCHMARK(BM_ValidatorOneDescriptor)->Arg(0)->Arg(4)->Arg(7)->Arg(11)->Arg(15)->Arg(21)->Arg(34);

void BM_ValidatorAllThirtyFive(benchmark::State& state) {
  Image& i = image(state);
  for (auto _ : state)
    for (u32 k = 0; k < i.count; k++) benchmark::DoNotOptimize(recovery_source(&i.descriptors[k]));
  rom_contract_inject(nullptr);
}
BENCHMARK(BM_ValidatorAllThirtyFive);

}  // namespace
