// The runtime side of translated bodies: addressing, the prologue's deadline exit,
// frame results, the mode wrappers' fatal line and the module catalogue.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "generated/recomp_ops.h"
#include "generated/recomp_runtime.h"

namespace rc_fixture_hello {
TierResult I_RESET_M1X1(CpuState* c);
}

namespace {

TEST(RecompAddressing, DirectPageCycleOnlyWithLowByteOfDSet) {
  struct Case {
    u16 d;
    u8 e;
    u32 extra, address;
  };
  // $1F00 has a zero low byte and costs nothing. $FFF0 has $F0 there and pays 1 cycle, and $FFF0 +
  // $12 = $10002 is cut to $0002.
  const Case cases[] = {
      {0x0000, 0, 0, 0x0012},
      {0x0001, 0, 1, 0x0013},
      {0x1F00, 0, 0, 0x1F12},
      {0x1F00, 1, 0, 0x1F12},  // emulation mode, page-aligned: the index wraps in the page
      {0xFFF0, 0, 1, 0x0002},  // the sum wraps in bank 0
  };
  for (const Case& k : cases) {
    CpuState c{};
    c.D = k.d;
    c.e = k.e;
    // xc starts at 0 for each case and gathers the extra cycles of the address computation, so
    // afterwards it holds this operand's cost alone.
    RcOps<false, false, RcTimedBus> p{&c, 0x8000, 0, 0, 0};
    EXPECT_EQ(ops816::dp_addr(p, 0x12, 0), k.address) << "D=" << k.d;
    EXPECT_EQ(p.xc, k.extra) << "D=" << k.d;
  }
  // Here the index does leave the page: $F0 + $20 = $110 keeps only its low byte, giving $0110
  // where an unwrapped sum would be $0210.
  CpuState c{};
  c.D = 0x0100;
  c.e = 1;
  RcOps<false, false, RcTimedBus> p{&c, 0x8000, 0, 0, 0};
  EXPECT_EQ(ops816::dp_addr(p, 0xF0, 0x20), 0x0110u) << "emulation-mode page wrap";
}

// An indexed absolute operand as a translated instruction computes it, with the
// index cycle it pays.
template <bool X16, bool READ>
u32 abs_y_extra(CpuState* c, u16 operand, ops816::Ea* out = nullptr) {
  RcOps<false, X16, RcTimedBus> p{c, 0x8000, operand, 0, 0};
  ops816::Ea a = ops816::ea<ops816::kAbsY, READ>(p);
  if (out) *out = a;
  return p.xc;
}

TEST(RecompAddressing, IndexedAbsoluteCarriesIntoTheNextBank) {
  CpuState c{};
  c.DB = 0x7E;
  c.Y = 0x9000;
  ops816::Ea a{};
  // $8000 + $9000 = $11000, and the carry moves the bank from $7E to $7F. The extra parentheses
  // keep the comma between the template arguments from splitting the macro's own.
  EXPECT_EQ((abs_y_extra<true, true>(&c, 0x8000, &a)), 1u) << "a 16-bit index always pays its cycle";
  EXPECT_EQ(a.lo, 0x7F1000u);
  EXPECT_EQ(a.hi, 0x7F1001u);
  // 8-bit index: the cycle only when the page changes, and only for reads.
  c.DB = 0;
  c.Y = 0x10;
  // $80F0 + $10 = $8100 enters a new page; $8000 + $10 = $8010 in the next line does not.
  EXPECT_EQ((abs_y_extra<false, true>(&c, 0x80F0)), 1u);
  EXPECT_EQ((abs_y_extra<false, true>(&c, 0x8000)), 0u);
  EXPECT_EQ((abs_y_extra<false, false>(&c, 0x80F0)), 0u);
}

TEST(RecompFrames, CalleeResultsAbandonOneFrameEach) {
  struct Case {
    TierResult callee, expected;
  };
  // A nonzero result counts frames to leave. The caller uses up one of them, so 1 becomes 0 and
  // its own caller goes on normally, while 2 still abandons one more.
  const Case cases[] = {{1, 0}, {2, 1}, {kTierYieldUnwind, kTierYieldUnwind - 1}};
  for (const Case& k : cases) {
    RecompStackReset();
    RecompStackPush("caller");
    TierResult out = 12345;
    EXPECT_TRUE(rc_call_failed(k.callee, &out));
    EXPECT_EQ(out, k.expected);
    EXPECT_EQ(g_recomp_stack_top, 0) << "the caller's frame is gone";
  }
  // 0 is an ordinary return: out keeps its 12345 and the frame stays pushed, so the test has to
  // reset the stack itself.
  TierResult out = 12345;
  RecompStackPush("caller");
  EXPECT_FALSE(rc_call_failed(0, &out));
  EXPECT_EQ(out, 12345u);
  EXPECT_EQ(g_recomp_stack_top, 1);
  RecompStackReset();
}

TEST(RecompPrologue, DeadlinePassedOnEntryYieldsAtTheEntryAndChangesNothing) {
  // The bridge state is shared by the whole process; it is put back at the end so that the
  // deadline of 500 does not reach later tests.
  InterpBridgeState saved = g_interp_bridge;
  CpuState before{};
  before.A = 0x1234;
  before.S = 0x01F0;
  before.PB = 0x00;
  before.m = before.x = before.e = 1;
  // Already past the deadline of 500 at entry. P stays 0 although m and x are set, so the
  // whole-record compare would also show a repacked P.
  before.master_clock = 1000;
  before.wram = g_ram;
  CpuState c = before;
  g_interp_bridge.master_deadline = 500;
  g_interp_bridge.sched_depth = 1;
  g_interp_bridge.bounce_owner_depth = 1;
  RecompStackReset();
  std::vector<u8> ram(g_ram, g_ram + kWramSize);
  TierResult r = rc_fixture_hello::I_RESET_M1X1(&c);
  EXPECT_EQ(r, kTierYieldUnwind);
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x008000u) << "resumes at the body's own entry";
  EXPECT_EQ(std::memcmp(&c, &before, sizeof c), 0) << "registers unchanged";
  EXPECT_TRUE(std::equal(ram.begin(), ram.end(), g_ram)) << "memory unchanged";
  EXPECT_EQ(g_recomp_stack_top, 0);
  interp_bridge_lle_unwind_clear();
  g_interp_bridge = saved;
}

TEST(RecompWrapper, NonLocalResultIsFatalWithItsLine) {
  // The call dies in a child process and its stderr is matched. This pattern is anchored at both
  // ends, so no other output may appear; the yield value $40000000 is printed in decimal.
  EXPECT_DEATH(recomp_wrapper_leak(kTierYieldUnwind, "I_RESET"),
               "^\\[recomp\\] non-local-return SKIP_1073741824 leaked past void alias I_RESET\n$");
  EXPECT_DEATH(recomp_wrapper_leak(3, "F_0080B3"), "SKIP_3 leaked past void alias F_0080B3");
}

TEST(RecompCatalogue, SelectsOnlyTheModuleOfThisRom) {
  // With an empty catalogue the null below would hold for any image, so the count is tested first.
  ASSERT_GT(recomp_module_catalogue_count(), 0u) << "the fixture modules are linked in";
  std::vector<u8> other(0x8000, 0xEA);
  EXPECT_EQ(recomp_module_catalogue_select_for_rom(other.data(), other.size()), nullptr);
}

}  // namespace
