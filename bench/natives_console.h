// The console the natives' benchmarks run on: the synthetic image loaded and
// started once, finished by each benchmark's own set-up, and the image's contract
// (the natives run) or the shipped, empty table (they decline) injected per run.
#pragma once
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "runtime/game.h"
#include "snes/snes.h"
#include "tests/support/zorvek_image.h"

namespace zvbench {

struct NativesConsole {
  std::vector<u8> rom;
  RomContractOwned contract;
  bool ready = false;
  // `prepare` runs on the started console and says whether it is ready.
  template <class Prepare>
  explicit NativesConsole(Prepare prepare) {
    std::string error;
    if (!zvtest::zorvek_image(&rom, &contract, &error)) return;
    if (!SnesInit(rom.data(), (u32)rom.size())) return;
    ready = prepare(*this);
  }
};

// Skips the run where the image is missing, and injects the table for it.
inline NativesConsole& natives_begin(benchmark::State& state, NativesConsole& c, bool native) {
  if (!c.ready) state.SkipWithError("fixture zorvek_music.sfc is missing");
  rom_contract_inject(native ? &c.contract.table : nullptr);
  return c;
}

}  // namespace zvbench
