// The console's hot paths: a frame of beam with HDMA on every visible line and
// the automatic joypad read, instruction-sized clock syncs, and a full 64 KiB
// general DMA into the WRAM port.
#include <benchmark/benchmark.h>

#include <vector>

#include "snes/dma.h"
#include "snes/snes.h"

namespace {

struct Bench {
  std::vector<u8> wram = std::vector<u8>(kSnesWramSize);
  Snes* snes;
  Bench() {
    snes = snes_init(wram.data());
    snes_reset(snes, true);
  }
  ~Bench() { snes_free(snes); }
};

void BM_FrameOfBeamWithHdma(benchmark::State& state) {
  Bench b;
  Snes* s = b.snes;
  // One repeat table that writes the WRAM port address register on every line.
  b.wram[0x1000] = 0xFF;
  b.wram[0x1080] = 0xFF;
  b.wram[0x1100] = 0x00;
  const u8 regs[] = {0x00, 0x81, 0x00, 0x10, 0x7E};
  for (u32 i = 0; i < sizeof regs; i++) snes_write(s, 0x4300 + i, regs[i]);
  snes_write(s, 0x420C, 0x01);
  snes_write(s, 0x4200, 0x01);
  for (auto _ : state) snes_sync_master_clock(s, s->masterClock + kSnesMasterPerFrame);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameOfBeamWithHdma);

void BM_InstructionSizedSyncs(benchmark::State& state) {
  Bench b;
  Snes* s = b.snes;
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) snes_sync_master_clock(s, s->masterClock + 14);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_InstructionSizedSyncs);

void BM_GeneralDma64KiB(benchmark::State& state) {
  Bench b;
  Snes* s = b.snes;
  for (auto _ : state) {
    const u8 regs[] = {0x00, 0x80, 0x00, 0x00, 0x7F, 0x00, 0x00};
    for (u32 i = 0; i < sizeof regs; i++) snes_write(s, 0x4300 + i, regs[i]);
    snes_write(s, 0x2181, 0);
    snes_write(s, 0x2182, 0);
    snes_write(s, 0x2183, 0);
    snes_write(s, 0x420B, 0x01);
  }
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_GeneralDma64KiB);

}  // namespace
