// The GSU on its own: a job that plots 32,768 pixels in a loop from ROM, run to
// its STOP. Reported as plots per second and as the emulated speed, the master
// cycles the job takes per second of host time (the console runs 21,477,272).
#include <benchmark/benchmark.h>

#include <vector>

#include "snes/coprocessors/superfx.h"

namespace {

void BM_GsuPlotLoop(benchmark::State& state) {
  // IBT R0,#1; COLOR; IWT R12,#$8000; IWT R13,#$8009; loop: PLOT; LOOP; NOP; STOP.
  std::vector<u8> rom(0x10000), ram(0x10000);
  const u8 program[] = {0xA0, 0x01, 0x4E, 0xFC, 0x00, 0x80, 0xFD, 0x09, 0x80, 0x4C, 0x3C, 0x01, 0x00};
  for (size_t i = 0; i < sizeof program; i++) rom[i] = program[i];
  SuperFx* g = superfx_create(rom.data(), (i32)rom.size(), ram.data(), (i32)ram.size());
  superfx_cpu_write_io(g, 0x3039, state.range(0));  // clock select
  u64 now = 0;
  superfx_sync(g, now);
  u64 cycles = 0;
  for (auto _ : state) {
    superfx_cpu_write_io(g, 0x301E, 0x00);
    superfx_cpu_write_io(g, 0x301F, 0x80);
    u64 start = now;
    while (superfx_is_running(g)) superfx_sync(g, now += 100000);
    cycles += now - start;
  }
  state.SetItemsProcessed(state.iterations() * 32768);
  state.counters["master_cycles/s"] = benchmark::Counter((double)cycles, benchmark::Counter::kIsRate);
  superfx_destroy(g);
}

BENCHMARK(BM_GsuPlotLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
