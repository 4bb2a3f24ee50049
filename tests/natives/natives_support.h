// What the natives' tests and benchmarks share besides the image and the
// register comparison (tests/support/zorvek_image.h, tests/support/cpu_compare.h):
// the machine a call leaves behind, and the clocks and memory images compared.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/apu.h"
#include "snes/snes.h"
#include "tests/support/cpu_compare.h"
#include "tests/support/zorvek_image.h"

namespace zvtest {

// The register record, WRAM and the audio unit's RAM as a call leaves them.
struct MachineImage {
  CpuState cpu;
  std::vector<u8> wram, aram;
};
inline void capture_machine(MachineImage* m) {
  m->cpu = g_cpu;
  m->wram.assign(g_ram, g_ram + kWramSize);
  m->aram.assign(g_snes->apu->audioRam, g_snes->apu->audioRam + sizeof g_snes->apu->audioRam);
}

// The master clock, the cycle count and the instruction start.
inline void expect_same_clocks(const CpuState& x, const CpuState& y, const std::string& what) {
  EXPECT_EQ(x.master_clock, y.master_clock) << what;
  EXPECT_EQ(x.cpu_cycles, y.cpu_cycles) << what;
  EXPECT_EQ(x.instruction_start, y.instruction_start) << what;
}

// Two memory images, naming the first byte that differs.
inline void expect_same_bytes(const std::vector<u8>& a, const std::vector<u8>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) {
      ADD_FAILURE() << what << ": first difference at $" << std::hex << i << ": " << (int)a[i] << " vs "
                    << (int)b[i];
      return;
    }
}

}  // namespace zvtest
