// The cost of rewind and run-ahead per presented frame on busy test ROMs, as the
// host pays it: a plain frame (run and draw), a frame followed by rewind's
// capture into its ring (a snapshot every frame: the worst interval), and a
// frame with run-ahead at depths 1 to 4 (real frame, rollback snapshot,
// speculative frames, the final picture, rollback). Each reports `x_plain`, its
// time over a plain frame's measured in the same process. Target: run-ahead of
// 2 frames at most 3.5 times a plain frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/beam_frames.h"
#include "present/features/overlay_kit.h"
#include "present/features/rewind.h"
#include "present/features/runahead.h"

namespace {

using namespace bench_frames;

constexpr int kSettle = 60;

std::vector<u32> s_shown(256 * 224);

void capture(void* context, bool final) {
  auto* frame = static_cast<std::vector<u32>*>(context);
  if (!final) {
    kTitle.draw_frame();
    return;
  }
  PpuBeginDrawing(g_snes->ppu, s_shown.data(), 256 * 4, kPpuRenderOptimised);
  kTitle.draw_frame();
  PpuBeginDrawing(g_snes->ppu, frame->data(), 256 * 4, kPpuRenderOptimised);
}

// Seconds per plain frame, measured on the console as it stands.
double plain_frame_seconds(int frames) {
  const auto t0 = std::chrono::steady_clock::now();
  run_frames(frames);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / frames;
}

bool boot_rom(benchmark::State& state, const char* name, std::vector<u32>& frame) {
  std::vector<uint8_t> rom = read_rom(state, zvtest::testdata_dir() + "/roms/" + name + ".sfc");
  if (rom.empty()) return false;
  Snes* snes = boot(state, rom);
  if (!snes) return false;
  begin_drawing(snes, frame);
  run_frames(kSettle);
  return true;
}

void report(benchmark::State& state, double plain, std::chrono::steady_clock::duration spent) {
  const double per = std::chrono::duration<double>(spent).count() / (double)state.iterations();
  state.counters["x_plain"] = per / plain;
  state.SetItemsProcessed(state.iterations());
}

void BM_Plain(benchmark::State& state, const char* rom) {
  std::vector<u32> frame;
  if (!boot_rom(state, rom, frame)) return;
  const double plain = plain_frame_seconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    RtlRunFrame(0);
    kTitle.draw_frame();
  }
  report(state, plain, std::chrono::steady_clock::now() - t0);
}

void BM_RewindCapture(benchmark::State& state, const char* rom) {
  std::vector<u32> frame;
  if (!boot_rom(state, rom, frame)) return;
  const double plain = plain_frame_seconds(300);
  snes_rewind_shutdown();
  snes_rewind_set_defaults(true, 60, 1);
  snes_rewind_configure();
  // As the host hands each frame over: its thumbnail, then the frame.
  std::vector<u32> thumb(kThumbPixels);
  auto note = [&] {
    snes_ovl_downsample_thumbnail(thumb.data(), frame.data(), 256, 224);
    snes_rewind_note_thumbnail(thumb.data());
    snes_rewind_note_frame();
  };
  for (int i = 0; i < 60; i++) {  // every slot buffer exists: the steady state
    run_frames(1);
    note();
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    RtlRunFrame(0);
    kTitle.draw_frame();
    note();
  }
  report(state, plain, std::chrono::steady_clock::now() - t0);
  snes_rewind_shutdown();
}

void BM_Runahead(benchmark::State& state, const char* rom) {
  std::vector<u32> frame;
  if (!boot_rom(state, rom, frame)) return;
  const double plain = plain_frame_seconds(300);
  snes_runahead_set_capture(capture, &frame);
  snes_runahead_set_frames((int)state.range(0));
  snes_runahead_run_frame(0);  // the buffer exists from here on
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) snes_runahead_run_frame(0);
  report(state, plain, std::chrono::steady_clock::now() - t0);
  snes_runahead_set_frames(0);
  snes_runahead_shutdown();
}

BENCHMARK_CAPTURE(BM_Plain, SPC700ADC, "SPC700ADC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RewindCapture, SPC700ADC, "SPC700ADC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Runahead, SPC700ADC, "SPC700ADC")->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Plain, CPUMSC, "CPUMSC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RewindCapture, CPUMSC, "CPUMSC")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Runahead, CPUMSC, "CPUMSC")->DenseRange(1, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
