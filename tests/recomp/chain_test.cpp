// Resume points of the main program (the code after a general DMA start) have bodies
// of their own that other bodies tail into. The chain fixture's loop passes two of
// them: $00:8025 counts at $10, $00:802E at $12, each ending in the start that leads
// to the other.
#include <gtest/gtest.h>

#include "generated/recomp_runtime.h"
#include "tests/recomp/bridge_scope.h"

namespace rc_fixture_recomp_chain {
TierResult bank_00_8025_M1X0(CpuState* c);
}  // namespace rc_fixture_recomp_chain

namespace {

TEST(RecompChain, ALoopThroughResumePointsNestsBoundedThenHandsBack) {
  BridgeScope scope(~0ull);  // no deadline: only the nesting stops the loop
  CpuState c{};
  c.S = 0x1FFF;
  c.m = 1;
  c.P = cpu_state_pack_p(&c);
  c.master_clock = c.instruction_start = 1000;
  c.wram = g_ram;
  g_ram[0x10] = g_ram[0x11] = g_ram[0x12] = g_ram[0x13] = 0;
  EXPECT_EQ(rc_fixture_recomp_chain::bank_00_8025_M1X0(&c), kTierYieldUnwind);
  // Each pass tails one frame deeper; at kRcChainDepth frames the next tail goes back
  // to the engine at its target instead.
  EXPECT_EQ(g_ram[0x10], kRcChainDepth / 2);
  EXPECT_EQ(g_ram[0x12], kRcChainDepth / 2);
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x008025u) << "the engine resumes at the resume point";
  EXPECT_EQ(g_recomp_stack_top, 0) << "every frame is gone";
  EXPECT_EQ(c.P, cpu_state_pack_p(&c));
}

}  // namespace
