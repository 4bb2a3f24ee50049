// The always-on recorders on the emulation thread: one audio-trace sample, one
// port event, one frame-probe sample, one trace-writer row. Each must cost
// little enough to leave switched on.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/binding/frame_probe.h"
#include "host/diag/audio_trace.h"
#include "host/diag/trace_writer.h"
#include "guest/cpu_state.h"

static void BM_AudioTraceSample(benchmark::State& state) {
  audio_trace_reset_for_tests();
  i16 v = 0;
  for (auto _ : state) {
    audio_trace_on_sample(v, (i16)-v, (v & 63) == 0, 512);
    v++;
  }
  audio_trace_reset_for_tests();
}
BENCHMARK(BM_AudioTraceSample);

static void BM_AudioTracePortRead(benchmark::State& state) {
  audio_trace_reset_for_tests();
  u8 v = 0;
  for (auto _ : state) {
    audio_trace_on_spc_port_read(v & 3, (u8)(v >> 4));
    v++;
  }
  audio_trace_reset_for_tests();
}
BENCHMARK(BM_AudioTracePortRead);

// Recording into the buffer; once it is full a record returns at once, so the
// buffer is started again every 36,000 frames.
static void BM_FrameProbeRecord(benchmark::State& state) {
  std::vector<u8> wram(131072, 0xC3);
  u8* saved = g_cpu.wram;
  g_cpu.wram = wram.data();
  std::string path = (std::filesystem::temp_directory_path() / "zv_bench_probe.csv").string();
  setenv("ZORVEK_FRAME_PROBE", path.c_str(), 1);
  HostFrameTiming t = {};
  u32 n = 0;
  for (auto _ : state) {
    if (n++ % kFrameProbeSamples == 0) {
      state.PauseTiming();
      ZorvekFrameProbe_ResetForTests();
      state.ResumeTiming();
    }
    t.frame_number = n;
    ZorvekFrameProbe_Record(&t);
  }
  unsetenv("ZORVEK_FRAME_PROBE");
  ZorvekFrameProbe_ResetForTests();
  std::filesystem::remove(path);
  g_cpu.wram = saved;
}
BENCHMARK(BM_FrameProbeRecord);

static void BM_TraceWriterRow(benchmark::State& state) {
  std::string base = (std::filesystem::temp_directory_path() / "zv_bench_trace").string();
  SnesTraceWriter* w = SnesTraceWriterOpen(base.c_str(), "frame,value\n", 64u << 20, 1);
  const char row[] = "123456,0x7E0100,42\n";
  u64 refused = 0;
  for (auto _ : state)
    if (!SnesTraceWriterWrite(w, row, sizeof row - 1)) refused++;
  SnesTraceWriterClose(w);
  state.counters["refused"] = (double)refused;
  std::filesystem::remove(base + "-001.csv");
}
BENCHMARK(BM_TraceWriterRow)->Iterations(100000);
