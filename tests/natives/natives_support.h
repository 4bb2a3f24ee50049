// What the natives' tests and benchmarks share: the synthetic image with its
// contract table, and the comparison of what a native run and a guest run leave
// in the register record.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "runtime/cpu_state.h"
#include "tests/support/support.h"

namespace zvtest {

// The synthetic 1 MiB image and the contract table filled from it; false (with
// *error) when the fixture is missing or a field lies outside it.
inline bool load_zorvek_image(std::vector<u8>* rom, RomContractOwned* contract, std::string* error) {
  *rom = read_file(fixture_dir() + "/zorvek_music.sfc");
  if (rom->size() != 0x100000) {
    *error = "fixture zorvek_music.sfc is missing";
    return false;
  }
  return rom_contract_fill(rom->data(), (u32)rom->size(), contract, error);
}

// Registers, flag bytes (and P agreeing with them), the open bus and, with
// `clocks`, the master clock, the cycle count and the instruction start.
inline void expect_same_registers(const CpuState& x, const CpuState& y, const std::string& what, bool clocks = true) {
  EXPECT_EQ(x.A, y.A) << what;
  EXPECT_EQ(x.X, y.X) << what;
  EXPECT_EQ(x.Y, y.Y) << what;
  EXPECT_EQ(x.S, y.S) << what;
  EXPECT_EQ(x.D, y.D) << what;
  EXPECT_EQ(x.DB, y.DB) << what;
  EXPECT_EQ(x.PB, y.PB) << what;
  EXPECT_EQ(x.P, y.P) << what;
  const u8 fx[] = {x.m, x.x, x.e, x.n, x.v, x.z, x.c, x.i, x.d}, fy[] = {y.m, y.x, y.e, y.n, y.v, y.z, y.c, y.i, y.d};
  EXPECT_EQ(0, std::memcmp(fx, fy, sizeof fx)) << what << ": flag bytes";
  EXPECT_EQ(x.P, cpu_state_pack_p(&x)) << what << ": P and the flag bytes agree";
  EXPECT_EQ(x.open_bus, y.open_bus) << what;
  if (!clocks) return;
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
