// Register-record comparison for tests that run one routine two ways (a native
// against the guest code): the registers, P with every flag byte, and the open
// bus; the clocks are the caller's to compare.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guest/cpu_state.h"

namespace zvtest {
inline void expect_same_registers(const CpuState& x, const CpuState& y, const std::string& what) {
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
}
}  // namespace zvtest
