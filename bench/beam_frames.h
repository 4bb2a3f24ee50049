// Shared set-up of the whole-frame benchmarks: a test ROM booted under the beam
// frame driver with the extended frame timing, drawn into a frame buffer of its
// own every frame.
#pragma once
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace bench_frames {

inline const GameInfo kTitle = snes_beam_frame_driver_title("bench");

// The ROM image at path; empty, with the benchmark skipped, when it is missing.
inline std::vector<uint8_t> read_rom(benchmark::State& state, const std::string& path) {
  std::vector<uint8_t> rom = zvtest::read_file(path);
  if (rom.empty()) state.SkipWithError("test ROM missing");
  return rom;
}

// Registers the title and builds the console from rom; null, with the benchmark
// skipped, when the ROM is refused.
inline Snes* boot(benchmark::State& state, const std::vector<uint8_t>& rom) {
  RtlRegisterGame(&kTitle);
  RtlEnableExtendedFrameTiming();
  Snes* snes = SnesInit(rom.data(), (u32)rom.size());
  if (!snes) state.SkipWithError("ROM refused");
  return snes;
}

// Loads an assembled fixture ROM the way the program loads a ROM file (title
// registered on the first call), with the driver at the reset vector; null when
// the fixture is missing or refused.
inline Snes* load_fixture(const GameInfo* title, const char* name) {
  static bool registered = false;
  if (!registered) {
    RtlRegisterGame(title);
    registered = true;
  }
  Snes* snes = RtlLoadRomFile((zvtest::fixture_dir() + "/" + name).c_str());
  if (snes) snes_beam_frame_driver_reset();
  return snes;
}

// Starts the driver at the reset vector and the picture drawing into frame.
inline void begin_drawing(Snes* snes, std::vector<u32>& frame) {
  snes_beam_frame_driver_reset();
  frame.assign(256 * 224, 0);
  PpuBeginDrawing(snes->ppu, frame.data(), 256 * 4, kPpuRenderOptimised);
}

inline void run_frames(int n) {
  for (int i = 0; i < n; i++) {
    RtlRunFrame(0);
    kTitle.draw_frame();
  }
}

}  // namespace bench_frames
