// Shared set-up of the frame tests: a console built from an assembled fixture ROM,
// registered with the beam frame driver as its title, run frame by frame.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace frame_test {

inline const GameInfo kBeamTitle = snes_beam_frame_driver_title("frames-test");

// Builds the console from fixture NAME.sfc with `info` registered; false when the
// fixture is missing or refused.
inline bool boot_fixture(const std::string& name, const GameInfo* info = &kBeamTitle) {
  std::vector<uint8_t> rom = zvtest::read_file(zvtest::fixture_dir() + "/" + name + ".sfc");
  if (rom.empty()) return false;
  RtlRegisterGame(info);
  if (!SnesInit(rom.data(), (u32)rom.size())) return false;
  snes_beam_frame_driver_reset();
  return true;
}

inline void run_frames(int n, u32 input = 0) {
  for (int i = 0; i < n; i++) RtlRunFrame(input);
}

inline u16 wram16(u32 offset) { return (u16)(g_ram[offset] | g_ram[offset + 1] << 8); }

}  // namespace frame_test
