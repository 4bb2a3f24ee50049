// Whole frames of the test ROMs as snesrun runs them: the frame entry, the beam
// driver, the interpreted guest, the audio unit and the picture drawn every frame.
// The pictures/ ROMs rewrite palettes, brightness and colours line by line (HDMA
// and DMA from an IRQ per line).
// Reported as frames per second (items_per_second) on one core. The reference
// point is a peer emulator core's fastest profile at about 600 frames/s on these
// ROMs on this machine class; the target is twice that.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/beam_frames.h"
#include "cpu65816/interp816.h"
#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace {

using namespace bench_frames;

// One measured frame; its own function so that callgrind can count the measured
// frames alone (--toggle-collect=bench_measured_frame), without the start-up.
[[gnu::noinline]] void bench_measured_frame() {
  RtlRunFrame(0);
  kTitle.draw_frame();
}

void run_rom(benchmark::State& state, const char* name, int settle, const char* folder = "roms") {
  std::vector<uint8_t> rom = read_rom(state, zvtest::testdata_dir() + "/" + folder + "/" + name + ".sfc");
  if (rom.empty()) return;
  Snes* snes = boot(state, rom);
  if (!snes) return;
  std::vector<u32> frame;
  begin_drawing(snes, frame);
  // Past the start-up, into the state the ROM settles in.
  run_frames(settle);
  u64 insns = interp816_insns_total();
  for (auto _ : state) bench_measured_frame();
  state.SetItemsProcessed(state.iterations());
  // Guest instructions per frame: with the time per frame, the cost of one.
  state.counters["insns/frame"] =
      benchmark::Counter((double)(interp816_insns_total() - insns) / (double)state.iterations());
  benchmark::DoNotOptimize(frame.data());
}

void BM_CpuAdc(benchmark::State& s) { run_rom(s, "CPUADC", 60); }
void BM_CpuMov(benchmark::State& s) { run_rom(s, "CPUMOV", 60); }
void BM_HelloWorld(benchmark::State& s) { run_rom(s, "HelloWorld", 60); }
void BM_Spc700Adc(benchmark::State& s) { run_rom(s, "SPC700ADC", 60); }
void BM_Spc700And(benchmark::State& s) { run_rom(s, "SPC700AND", 60); }
void BM_Spc700Dec(benchmark::State& s) { run_rom(s, "SPC700DEC", 60); }
void BM_Spc700Sbc(benchmark::State& s) { run_rom(s, "SPC700SBC", 60); }
void BM_Lenna128PerTileRow(benchmark::State& s) { run_rom(s, "lenna128PerTileRow", 60, "pictures"); }
void BM_RedSpace9BitHdma(benchmark::State& s) { run_rom(s, "RedSpace9BitHDMA", 60, "pictures"); }
void BM_HiColor64PerTileRow(benchmark::State& s) { run_rom(s, "HiColor64PerTileRow", 60, "pictures"); }

// ZV_BENCH_FRAMES=N runs each ROM for N measured frames exactly (for callgrind:
// the same frames in two builds, so their counts compare).
void fixed_frames(benchmark::internal::Benchmark* b) {
  if (const char* n = std::getenv("ZV_BENCH_FRAMES"))
    if (std::atoi(n) > 0) b->Iterations(std::atoi(n));
}

BENCHMARK(BM_CpuAdc)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_CpuMov)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_HelloWorld)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_Spc700Adc)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_Spc700And)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_Spc700Dec)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_Spc700Sbc)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_Lenna128PerTileRow)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_RedSpace9BitHdma)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);
BENCHMARK(BM_HiColor64PerTileRow)->Unit(benchmark::kMicrosecond)->Apply(fixed_frames);

}  // namespace
