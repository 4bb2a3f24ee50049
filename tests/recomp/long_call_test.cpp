// A long call between translated bodies of the long-call fixture (reset: JSL to
// $80:8021, which stores $55 at $00:0010 and returns with RTL).
#include <gtest/gtest.h>

#include <cstring>

#include "generated/recomp_runtime.h"
#include "tests/recomp/bridge_scope.h"

namespace rc_fixture_recomp_longcall {
TierResult I_RESET_M1X1(CpuState* c);
TierResult bank_80_8021_M1X1(CpuState* c);
}  // namespace rc_fixture_recomp_longcall

namespace {

namespace fx = rc_fixture_recomp_longcall;

CpuState emulation_state() {
  CpuState c{};
  c.S = 0x01FF;
  c.m = c.x = c.e = 1;
  c.master_clock = c.instruction_start = 1000;
  c.wram = g_ram;
  return c;
}

TEST(RecompLongCall, CalleeYieldLeavesItsBankAndAbandonsTheCaller) {
  // The JSL itself crosses the deadline: the callee yields at its own entry.
  BridgeScope scope(1010);
  CpuState c = emulation_state();
  g_ram[0x10] = 0;
  TierResult r = fx::I_RESET_M1X1(&c);
  EXPECT_EQ(r, kTierYieldUnwind - 1) << "the caller returns one less";
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x808021u) << "resumes at the callee's entry";
  EXPECT_EQ(c.PB, 0x80) << "the caller's bank is not put back while the yield unwinds";
  EXPECT_EQ(c.S, 0x01FC);
  const u8 pushed[3] = {0x03, 0x80, 0x00};  // the call's last byte, then PB
  EXPECT_EQ(std::memcmp(&g_ram[0x01FD], pushed, 3), 0);
  EXPECT_EQ(g_ram[0x10], 0) << "the callee performed nothing";
  EXPECT_EQ(g_recomp_stack_top, 0) << "both frames are gone";
}

TEST(RecompLongCall, OrdinaryReturnToTheExpectedAddress) {
  BridgeScope scope(~0ull);
  CpuState c = emulation_state();
  c.S = 0x01FC;
  c.PB = 0x80;
  c.entry_kind = 3;
  const u8 frame[3] = {0x03, 0x80, 0x00};
  std::memcpy(&g_ram[0x01FD], frame, 3);
  g_ram[0x10] = 0;
  EXPECT_EQ(fx::bank_80_8021_M1X1(&c), 0u);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_ram[0x10], 0x55);
  EXPECT_EQ(c.S, 0x01FF) << "past the pulled bytes";
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_EQ(c.cpu_cycles, 2u + 3u + 6u) << "LDA #, STA dp, RTL";
}

}  // namespace
