// The native menu decoder on a job of the size of the largest menu job (14,084
// bytes out), from a copy of the work RAM to its commit, and one fill of the
// blank-tile buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "game/menus/menu_natives.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"

namespace {

// Pair-coded blocks of 12 pairs (codes 1..12, pair i doubling code i - 1) whose
// codes expand to 14,084 bytes in all, then a stored tail.
std::vector<u8> stream() {
  std::vector<u8> s(8, 0);
  u32 out = 0;
  while (out + 4096 <= 14084) {
    s.insert(s.end(), {12, 1, 1, 0});
    for (u8 i = 1; i <= 12; i++) s.push_back(i);
    for (int side = 0; side < 2; side++)
      for (u8 i = 1; i <= 12; i++) s.push_back(i == 1 ? 0x40 : (u8)(i - 1));
    s.push_back(12);
    out += 4096;
  }
  const u16 rest = (u16)(14084 - out);
  s.insert(s.end(), {0, 0, (u8)rest, (u8)(rest >> 8)});
  for (u32 i = 0; i < rest; i++) s.push_back((u8)i);
  return s;
}

void BM_MenuDecodeLargestJob(benchmark::State& state) {
  std::vector<u8> rom(1u << 20, 0), wram(kWramSize, 0);
  const std::vector<u8> s = stream();
  std::memcpy(&rom[0x80000], s.data(), s.size());
  wram[0xE1] = 0x80;
  wram[0xE2] = 0x10;
  CpuState cpu = {};
  cpu.wram = wram.data();
  cpu_state_unpack_p(&cpu, 0x20);
  cpu.S = 0x01E0;
  u32 consumed = 0, produced = 0;
  for (auto _ : state) {
    const bool ok = ZorvekMenuDecode_Expand(rom.data(), (u32)rom.size(), wram.data(), &cpu, &consumed, &produced);
    benchmark::DoNotOptimize(ok);
    if (!ok || produced != 14084) state.SkipWithError("the job did not decode");
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 14084);
}
BENCHMARK(BM_MenuDecodeLargestJob);

void BM_MenuCloseFillHud(benchmark::State& state) {
  std::vector<u8> wram(kWramSize, 0);
  CpuState cpu = {};
  cpu.wram = wram.data();
  cpu_state_unpack_p(&cpu, 0x20);
  cpu.S = 0x01E0;
  for (auto _ : state) benchmark::DoNotOptimize(ZorvekMenuClose_FillHud(wram.data(), &cpu));
}
BENCHMARK(BM_MenuCloseFillHud);

}  // namespace
