// Savestate speed in memory, the paths rewind and run-ahead take every frame: a
// guarded save, a load (which keeps a copy of the running state first), and a
// rollback blob saved and loaded back. The image size is reported as a counter. Target: save plus load
// at most 100 microseconds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

const char* identity() { return "zorvek-native-state-v3"; }

struct Console {
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  std::vector<u8> rom = std::vector<u8>(0x8000);
  Snes* snes = nullptr;
  GameInfo title{};
  Console() {
    snes = snes_init(wram.data());
    cart_load(snes->cart, kCartLoRom, rom.data(), (i32)rom.size(), 8192);
    snes_reset(snes, true);
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    for (u32 i = 0; i < kSnesWramSize; i++) wram[i] = (u8)(i * 7);
    for (u32 i = 0; i < 32768; i++) snes->ppu->vram[i] = (u16)(i * 11);
    title.title_id = "zorvek";
    title.snapshot_identity = identity;
    g_rtl_game_info = &title;
  }
  ~Console() {
    g_rtl_game_info = nullptr;
    g_sram = nullptr;
    g_sram_size = 0;
    snes_free(snes);
  }
};

void BM_SaveToMemory(benchmark::State& state) {
  Console c;
  std::vector<u8> buf(RtlSaveSnapshotToMemory(nullptr, 0));
  for (auto _ : state) benchmark::DoNotOptimize(RtlSaveSnapshotToMemory(buf.data(), buf.size()));
  state.counters["bytes"] = (double)buf.size();
}
BENCHMARK(BM_SaveToMemory)->Unit(benchmark::kMicrosecond);

void BM_LoadFromMemory(benchmark::State& state) {
  Console c;
  std::vector<u8> buf(RtlSaveSnapshotToMemory(nullptr, 0));
  RtlSaveSnapshotToMemory(buf.data(), buf.size());
  for (auto _ : state) benchmark::DoNotOptimize(RtlLoadSnapshotFromMemory(buf.data(), buf.size()));
}
BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMicrosecond);

void BM_RollbackSaveAndLoad(benchmark::State& state) {
  Console c;
  std::vector<u8> buf(RtlRollbackSnapshotBound());
  u64 n = 0;
  for (auto _ : state) {
    n = RtlRollbackSaveToMemory(buf.data(), buf.size());
    benchmark::DoNotOptimize(RtlRollbackLoadFromMemory(buf.data(), n));
  }
  state.counters["bytes"] = (double)n;
}
BENCHMARK(BM_RollbackSaveAndLoad)->Unit(benchmark::kMicrosecond);

}  // namespace
