// Audio unit speed: one emulated second (1,024,000 APU cycles, 32,000 S-DSP frames)
// with eight voices playing a looping BRR sample, echo with an 8-tap FIR on, and the
// SPC700 running a small driver loop that polls a timer and writes S-DSP registers.
// Target: at most 15 ms per emulated second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/spc.h"

namespace {

void setup(Apu* apu) {
  apu_reset(apu);
  u8* ram = apu->audioRam;
  // A 64-sample looping sine in four BRR blocks at $1000, directory at $0800.
  for (int b = 0; b < 4; b++) {
    u8* blk = ram + 0x1000 + 9 * b;
    blk[0] = (u8)(0xB0 | (b == 3 ? 3 : 0));
    for (int k = 0; k < 16; k++) {
      int nib = (int)std::lround(7 * std::sin(2 * M_PI * (b * 16 + k) / 64)) & 15;
      if (k & 1)
        blk[1 + k / 2] |= (u8)nib;
      else
        blk[1 + k / 2] = (u8)(nib << 4);
    }
  }
  ram[0x0800] = 0x00;
  ram[0x0801] = 0x10;
  ram[0x0802] = 0x00;
  ram[0x0803] = 0x10;
  Dsp* d = apu->dsp;
  dsp_write(d, 0x6C, 0x00);
  dsp_write(d, 0x5D, 0x08);
  dsp_write(d, 0x0C, 0x60);
  dsp_write(d, 0x1C, 0x60);
  dsp_write(d, 0x2C, 0x30);
  dsp_write(d, 0x3C, 0x30);
  dsp_write(d, 0x0D, 0x40);
  dsp_write(d, 0x6D, 0x80);  // echo buffer at $8000
  dsp_write(d, 0x7D, 0x04);  // 2048 frames
  dsp_write(d, 0x4D, 0xFF);
  const u8 fir[8] = {0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  for (int v = 0; v < 8; v++) {
    dsp_write(d, (u8)(v * 16 + 0x0F), fir[v]);
    dsp_write(d, (u8)(v * 16 + 0), 0x20);
    dsp_write(d, (u8)(v * 16 + 1), 0x20);
    dsp_write(d, (u8)(v * 16 + 2), (u8)(0x40 * v));
    dsp_write(d, (u8)(v * 16 + 3), (u8)(0x08 + v));
    dsp_write(d, (u8)(v * 16 + 4), 0);
    dsp_write(d, (u8)(v * 16 + 5), 0xFA);  // ADSR: attack 10, decay 7
    dsp_write(d, (u8)(v * 16 + 6), 0xE0);
  }
  dsp_write(d, 0x4C, 0xFF);
  // Driver: wait for timer 0, then bump voice 0's pitch through $F2/$F3.
  const u8 driver[] = {
      0x8F, 0x20, 0xFA,  // mov $FA,#$20
      0x8F, 0x01, 0xF1,  // mov $F1,#$01
      0xE4, 0xFD,        // poll: mov a,$FD
      0xF0, 0xFC,        //       beq poll
      0x8F, 0x02, 0xF2,  //       mov $F2,#$02
      0xAB, 0x20,        //       inc $20
      0xFA, 0x20, 0xF3,  //       mov $F3,$20
      0x2F, 0xF2,        //       bra poll
  };
  std::memcpy(ram + 0x0400, driver, sizeof driver);
  apu->iplEnabled = 0;
  apu->spc->pc = 0x0400;
}

void BM_ApuOneSecondEightVoicesEcho(benchmark::State& state) {
  Apu* apu = apu_init();
  setup(apu);
  for (auto _ : state) {
    // One second in frame-sized slices, the ring drained after each like the host.
    for (int i = 0; i < 60; i++) {
      apu_runCycles(apu, 1024000 / 60 + (i < 1024000 % 60 ? 1 : 0));
      dsp_trimSamples(apu->dsp, 0);
    }
  }
  benchmark::DoNotOptimize(apu->dsp->ringWrite);
  int sounding = 0;
  for (const DspVoiceState& v : apu->dsp->voices) sounding += v.envelope > 0;
  state.counters["voices_sounding"] = sounding;
  state.counters["echo_cursor"] = apu->dsp->echoCursor;
  apu_free(apu);
}
BENCHMARK(BM_ApuOneSecondEightVoicesEcho)->Unit(benchmark::kMillisecond);

// The unit as a ROM leaves it while it draws pictures: the boot program waiting on
// its ports, every voice at rest, the S-DSP still stepping every sample.
void BM_ApuOneSecondAtRest(benchmark::State& state) {
  Apu* apu = apu_init();
  apu_reset(apu);  // a fresh unit has no boot program mapped until it is reset
  for (auto _ : state) {
    for (int i = 0; i < 60; i++) {
      apu_runCycles(apu, 1024000 / 60 + (i < 1024000 % 60 ? 1 : 0));
      dsp_trimSamples(apu->dsp, 0);
    }
  }
  benchmark::DoNotOptimize(apu->dsp->ringWrite);
  state.counters["spc_pc"] = apu->spc->pc;
  apu_free(apu);
}
BENCHMARK(BM_ApuOneSecondAtRest)->Unit(benchmark::kMillisecond);

}  // namespace
