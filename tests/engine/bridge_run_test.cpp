// Runs through the run entries and the run loop: the interpreter on the bridge bus with
// fake translated bodies in a test dispatch table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"
#include "tests/engine/nop_console.h"

namespace {

// Holds both guest code and guest stack. Bank $00 mirrors its low 8 KB, so bytes put at offset
// 0x100 run as $00:0100, well below the stack near $01EF.
u8 s_wram[0x20000];

// What the last fake body saw at entry. LongBody fills every field, the other bodies only count
// calls, and SetUp clears it.
struct BodySeen {
  int calls = 0;
  u8 kind = 0, pb = 0;
  u16 s = 0;
  i32 depth = 0;
} s_body;

// Returns by RTL; burns time first and yields when that passed the deadline.
TierResult LongBody(CpuState* cpu) {
  // Pushed before the depth is sampled, so s_body.depth includes this body's own frame.
  RecompStackPush("long_body");
  s_body.calls++;
  s_body.kind = cpu->entry_kind;
  s_body.pb = cpu->PB;
  s_body.s = cpu->S;
  s_body.depth = g_recomp_stack_top;
  cpu->master_clock += 1000;
  // The yield path leaves S alone, so the JSL return address stays on the guest stack for whatever
  // resumes at $C08010. The host frame still has to be popped.
  if (interp_bridge_lle_master_deadline_reached(cpu)) {
    RecompStackPopYield();
    return interp_bridge_lle_yield_unwind(cpu, 0xC08010);
  }
  // RTL pulls three bytes: S goes from 0x1EC back to 0x1EF, its value before the JSL.
  cpu->S = (u16)(cpu->S + 3);
  RecompStackPop();
  return 0;
}

// Returns by RTL with a non-local return count.
template <TierResult kResult>
TierResult NonLocalBody(CpuState* cpu) {
  RecompStackPush("nonlocal_body");
  s_body.calls++;
  cpu->S = (u16)(cpu->S + 3);
  RecompStackPop();
  // S has dropped only this body's own return address. The count in the result alone tells the
  // caller how many frames to leave.
  return kResult;
}

// Returns by RTS.
TierResult ShortBody(CpuState* cpu) {
  RecompStackPush("short_body");
  s_body.calls++;
  // Two bytes, matching what JSR pushes. Adding 3 here would leave S one too high for the caller's
  // RTS.
  cpu->S = (u16)(cpu->S + 2);
  RecompStackPop();
  return 0;
}

// The same body fills all four variant slots, so the tests don't depend on which one the
// dispatcher picks.
const DispatchEntry kTable[] = {
    {0xC08000, {LongBody, LongBody, LongBody, LongBody}, 0},
};

// The bridge, the dispatch table and g_cpu are process-wide, so SetUp puts them in a known state
// and TearDown restores the saved run core and deselects the table.
class BridgeRun : public ::testing::Test {
 protected:
  Snes* snes_ = nullptr;
  InterpRunCoreFn saved_core_ = nullptr;
  void SetUp() override {
    saved_core_ = interp_bridge_run_core();
    std::memset(s_wram, 0, sizeof s_wram);
    zvtest::boot_nop_console(s_wram, &snes_);
    // A fatal assertion inside a helper returns only from that helper, so SetUp has to check and
    // stop itself.
    if (HasFatalFailure()) return;
    cpu_state_init(&g_cpu, s_wram);
    g_cpu.e = 0;
    // The run's entry level. A final RTS pulls the bytes at 0x1F0 and 0x1F1 and leaves S at 0x1F1,
    // above this level, which ends a plain run.
    g_cpu.S = 0x1EF;
    cpu_select_program(kTable, 1, nullptr, 0);
    interp_bridge_set_run_core(interp_run_core);
    interp_bridge_guest_scope_unwind();
    interp_bridge_set_master_deadline(0);
    RecompStackReset();
    g_interp_bridge.wai_yield = 0;  // a WAI an earlier run took and nobody asked about
    s_body = BodySeen{};
  }
  void TearDown() override {
    interp_bridge_set_run_core(saved_core_);
    cpu_select_interpreted_program();
    interp_bridge_set_master_deadline(0);
    interp_bridge_guest_scope_unwind();
    snes_free(snes_);
  }
  // There is no bounds check, and `at` must stay below 0x2000 for bank $00 to see the bytes.
  void code(u16 at, std::vector<u8> bytes) { std::memcpy(s_wram + at, bytes.data(), bytes.size()); }
};

// S goes 0x1EF, 0x1EC after the JSL, 0x1EF after the body and 0x1F1 after the RTS.
TEST_F(BridgeRun, PlainRunBouncesACallAndEndsAtTheReturnPastItsEntryLevel) {
  code(0x0100, {0x22, 0x00, 0x80, 0xC0, 0xA9, 0x42, 0x60});  // JSL $C08000; LDA #$42; RTS
  u64 bounces = g_interp_bridge_bounces;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x000100), 1u);
  EXPECT_EQ(s_body.calls, 1);
  EXPECT_EQ(s_body.kind, 3);
  EXPECT_EQ(s_body.pb, 0xC0);
  EXPECT_EQ(s_body.s, 0x1EC);     // the JSL frame is on the stack
  EXPECT_EQ(s_body.depth, 2);     // the run's interpreter frame, then the body's
  EXPECT_EQ(g_cpu.A & 0xFF, 0x42);
  EXPECT_EQ(g_cpu.S, 0x1F1);
  EXPECT_EQ(g_cpu.PB, 0x00);
  EXPECT_EQ(g_interp_bridge_bounces, bounces + 1);
  // The body alone adds 1000, so a strictly greater clock shows that interpreted instructions are
  // charged too.
  EXPECT_GT(g_cpu.master_clock, 1000u);
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_EQ(g_interp_bridge.depth, 0);
}

// The body's 1000 clocks pass the deadline of 500. The BRA to itself would spin if the run carried
// on after the call instead of ending.
TEST_F(BridgeRun, DeadlineInsideABounceEndsAQuiescentRunAtTheYieldPc) {
  code(0x0100, {0x22, 0x00, 0x80, 0xC0, 0x80, 0xFE});  // JSL $C08000; BRA *
  interp_bridge_set_master_deadline(500);
  u64 records = interp_bridge_resume_total();
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x000100), 1u);
  EXPECT_EQ(s_body.calls, 1);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0xC08010u);
  // The total taken before the run is also the index of the first new record: first the body arms
  // the unwind, then the run loop consumes it.
  ASSERT_EQ(interp_bridge_resume_total(), records + 2);
  ResumeRecord arm, consume;
  ASSERT_TRUE(interp_bridge_resume_get(records, &arm));
  ASSERT_TRUE(interp_bridge_resume_get(records + 1, &consume));
  EXPECT_STREQ(interp_bridge_resume_site_name(arm.site), "yield_primitive");
  EXPECT_STREQ(interp_bridge_resume_site_name(consume.site), "deadline_unwind");
  EXPECT_STREQ(interp_bridge_resume_kind_name(consume.kind), "set");
  EXPECT_EQ(g_recomp_stack_top, 0);

  // The same body in a plain run never yields (no scheduler run is active).
  g_cpu.S = 0x1EF;
  // The deadline is still 500, so the body passes it again and only the kind of run differs.
  g_cpu.master_clock = 0;
  code(0x0100, {0x22, 0x00, 0x80, 0xC0, 0x60});
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x000100), 1u);
  EXPECT_EQ(s_body.calls, 2);
  EXPECT_EQ(g_cpu.S, 0x1F1);
}

TEST_F(BridgeRun, WaiEndsOnlyRunsThatMayYield) {
  code(0x0100, {0xCB, 0xEA, 0x60});  // WAI; NOP; RTS
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x000100), 1u);
  EXPECT_FALSE(interp_bridge_lle_took_wai());
  EXPECT_EQ(g_cpu.S, 0x1F1);

  g_cpu.S = 0x1EF;
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x000100), 1u);
  // Asking also clears the flag, so it can be tested only once per WAI.
  EXPECT_TRUE(interp_bridge_lle_took_wai());
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x000101u);
}

// $0106 is the RTS, after the four-byte JSL and the two-byte LDA. A keeps 0x1234 only if neither
// the body nor the LDA runs.
void RedirectingHook(CpuState* cpu, u32) {
  cpu->A = 0x1234;
  interp_bridge_pre_opcode_redirect(0x000106);
}

TEST_F(BridgeRun, HookRedirectSkipsTheHookedInstruction) {
  code(0x0100, {0x22, 0x00, 0x80, 0xC0, 0xA9, 0x42, 0x60});
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x800100, RedirectingHook));  // folds onto $00:0100
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x000100), 1u);
  // The fixture doesn't reset hooks, and other tests run code at the same address.
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  EXPECT_EQ(s_body.calls, 0);
  EXPECT_EQ(g_cpu.A, 0x1234);
  EXPECT_EQ(g_cpu.S, 0x1F1);
}

// The four pulled bytes take S from 0x1EF to 0x1F3. Nothing is placed at $00:0200, so the run must
// stop at the RTI itself.
TEST_F(BridgeRun, InterruptRunEndsAtItsRti) {
  // RTI in native mode pulls P, PC and PB; put a frame returning to $00:0200.
  s_wram[0x1F0] = 0x30;  // P: m = x = 1
  s_wram[0x1F1] = 0x00;
  s_wram[0x1F2] = 0x02;
  s_wram[0x1F3] = 0x00;
  code(0x0100, {0x40});
  u64 records = interp_bridge_resume_total();
  EXPECT_EQ(interp_bridge_run_interrupt(&g_cpu, 0x000100), 1u);
  EXPECT_EQ(g_cpu.S, 0x1F3);
  EXPECT_EQ(interp_bridge_resume_total(), records);
}

// The translated and interpreted routines move S alike, so only the call count tells them apart.
// Policy 0 stops bounces in quiescent runs only, while an exclusion stops them in both kinds, even
// with policy 1.
TEST_F(BridgeRun, BounceAdmissionByRunKindPolicyAndExclusions) {
  static const DispatchEntry table[] = {{0x000300, {ShortBody, ShortBody, ShortBody, ShortBody}, 0}};
  cpu_select_program(table, 1, nullptr, 0);
  code(0x0100, {0x20, 0x00, 0x03, 0xCB, 0x60});  // JSR $0300; WAI; RTS
  code(0x0300, {0x60});                          // the interpreted copy of the routine
  const u32 excluded[] = {0x800300};             // bit 23 ignored
  struct Case {
    const char* what;
    bool quiescent;
    i32 policy;
    bool exclude;
    bool bounced;
  } cases[] = {
      {"plain run", false, -1, false, true},
      {"quiescent run, policy unset", true, -1, false, true},
      {"quiescent run, policy off", true, 0, false, false},
      {"plain run, policy off", false, 0, false, true},
      {"plain run, excluded target", false, -1, true, false},
      {"quiescent run, excluded target", true, 1, true, false},
  };
  for (const Case& c : cases) {
    interp_bridge_set_scheduler_aot_policy(c.policy);
    interp_bridge_set_lle_bounce_exclusions(excluded, c.exclude ? 1 : 0);
    g_cpu.S = 0x1EF;
    s_body = BodySeen{};
    u32 r = c.quiescent ? interp_bridge_run_until_quiescent(&g_cpu, 0x000100) : interp_bridge_run(&g_cpu, 0x000100);
    EXPECT_EQ(r, 1u) << c.what;
    EXPECT_EQ(s_body.calls, c.bounced ? 1 : 0) << c.what;
    // A quiescent run stops at the WAI with S back at 0x1EF, while a plain run passes it and its
    // RTS ends at 0x1F1.
    EXPECT_EQ(g_cpu.S, c.quiescent ? 0x1EF : 0x1F1) << c.what;
  }
  // Policy and exclusions outlive the fixture, so they are put back by hand.
  interp_bridge_set_scheduler_aot_policy(-1);
  interp_bridge_set_lle_bounce_exclusions(nullptr, 0);
}

TEST_F(BridgeRun, NonLocalReturnsFromABouncedBody) {
  code(0x0100, {0x22, 0x00, 0x80, 0xC0, 0xA9, 0x42, 0x60});  // JSL $C08000; LDA #$42; RTS
  struct Case {
    const char* what;
    TranslatedBody body;
    bool quiescent;
    u32 result;
    bool resumed;  // the LDA after the call ran
  } cases[] = {
      {"one frame, ending at the run's own level", NonLocalBody<1>, false, 1, true},
      {"three frames from a plain run at depth 1", NonLocalBody<3>, false, 1, false},
      {"one frame in a quiescent run", NonLocalBody<1>, true, 1, true},
      {"three frames in a quiescent run: contained bail", NonLocalBody<3>, true, 0, false},
  };
  for (const Case& c : cases) {
    const DispatchEntry table[] = {{0xC08000, {c.body, c.body, c.body, c.body}, 0}};
    cpu_select_program(table, 1, nullptr, 0);
    g_cpu.S = 0x1EF;
    // Cleared so that a 0x42 left by an earlier case can't pass for a resumed LDA.
    g_cpu.A = 0;
    // The RTS returns to $00:0107, where a WAI ends the quiescent cases.
    s_wram[0x1F0] = 0x06;
    // With the low byte this makes 0x0106, and RTS adds one to the address it pulls.
    s_wram[0x1F1] = 0x01;
    code(0x0107, {0xCB});
    testing::internal::CaptureStderr();
    u32 r = c.quiescent ? interp_bridge_run_until_quiescent(&g_cpu, 0x000100) : interp_bridge_run(&g_cpu, 0x000100);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ((g_cpu.A & 0xFF) == 0x42, c.resumed) << c.what;
    EXPECT_EQ(err.find("yield-mode NLR exit") != std::string::npos, c.result == 0) << c.what;
    // Reselects the static table before the loop's local one goes out of scope.
    cpu_select_program(kTable, 1, nullptr, 0);
  }
}

// The branch offset 0xFE is -2, back to the instruction itself, so only the cap of 2,000,000 steps
// ends the run. It returns 0, and the recorded PC is still $00:0100.
TEST_F(BridgeRun, StepCapBailsWithAResumeRecord) {
  code(0x0100, {0x80, 0xFE});  // BRA *
  u64 records = interp_bridge_resume_total();
  u64 steps = g_interp_bridge_steps;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x000100), 0u);
  EXPECT_EQ(g_interp_bridge_steps - steps, 2000000u);
  ResumeRecord r;
  ASSERT_TRUE(interp_bridge_resume_get(records, &r));
  EXPECT_STREQ(interp_bridge_resume_site_name(r.site), "step_cap");
  EXPECT_EQ(r.to_pc, 0x000100u);
}

}  // namespace
