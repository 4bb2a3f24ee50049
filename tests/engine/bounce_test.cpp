#include "engine/bounce.h"

#include <gtest/gtest.h>

#include "engine/run_loop.h"
#include "engine/tier_dispatch.h"
#include "engine_fixture.h"
#include "guest/game_info.h"

namespace {

using zvtest::EngineFixture;

// What the fake translated bodies do on their next call, and what they saw.
struct BodyScript {
  TierResult air = 0;
  bool pop_frame = true;  // return like RTS/RTL: drop the caller's return address
  i32 set_s = -1;         // else leave S at this value
  bool deadline_unwind = false;
  bool yield_unwind = false;
  u32 unwind_pc = 0;
} s_body;
struct BodySeen {
  int calls = 0;
  i32 owner_depth = 0;
  i32 recomp_base = 0;
  i32 apu_driving = 0;
  u8 entry_kind = 0;
} s_seen;

TierResult FakeBody(CpuState* cpu) {
  s_seen.calls++;
  s_seen.owner_depth = g_interp_bridge.bounce_owner_depth;
  s_seen.recomp_base = g_interp_bridge.bounce_recomp_base;
  s_seen.apu_driving = g_interp_apu_driving;
  s_seen.entry_kind = cpu->entry_kind;
  cpu->A = 0x77;
  cpu->X = 0x0C;
  if (s_body.deadline_unwind || s_body.yield_unwind) {
    g_interp_bridge.next_unwind_is_deadline = s_body.deadline_unwind ? 1 : 0;
    return interp_bridge_lle_yield_unwind(cpu, s_body.unwind_pc);
  }
  if (s_body.set_s >= 0) cpu->S = (u16)s_body.set_s;
  else if (s_body.pop_frame) cpu->S = (u16)(cpu->S + cpu->entry_kind);
  return s_body.air;
}

const DispatchEntry kTable[] = {
    {0x008204, {FakeBody, FakeBody, FakeBody, FakeBody}, 0},  // continuation of the owner at $8200
    {0x008300, {FakeBody, FakeBody, FakeBody, FakeBody}, 0},  // the owner's caller, a follow-up
    {0x009000, {FakeBody, FakeBody, FakeBody, FakeBody}, 0},
    {0x009200, {FakeBody, FakeBody, FakeBody, FakeBody}, 2},  // two inline argument bytes
};

class Bounce : public EngineFixture {
 protected:
  void SetUp() override {
    rom_.place(0x008000, {0x20, 0x00, 0x90, 0xA2, 0x05, 0x60});  // JSR $9000; LDX #5; RTS
    rom_.place(0x008010, {0x20, 0x00, 0x90, 0xA2, 0x05, 0x80, 0xFE});  // JSR $9000; LDX #5; BRA *
    rom_.place(0x008020, {0xA0, 0x09, 0x60});                          // LDY #9; RTS
    rom_.place(0x008030, {0x20, 0x00, 0x91, 0xA2, 0x05, 0x60});        // JSR $9100; LDX #5; RTS
    rom_.place(0x008100, {0x22, 0x00, 0x92, 0x00, 0xFF, 0xFF, 0xA2, 0x06, 0x60});  // JSL $9200; .word; LDX #6; RTS
    rom_.place(0x008200, {0x22, 0x00, 0x93, 0x00, 0xA2, 0x0B, 0x80, 0xFE});  // JSL $9300; LDX #$0B; BRA *
    rom_.place(0x008300, {0x80, 0xFE});                                      // owner's return: BRA *
    rom_.place(0x008400, {0x4C, 0x00, 0x90});                                // JMP $9000 (AOT tail site)
    rom_.place(0x008410, {0xA2, 0x0D, 0x80, 0xFE});                          // LDX #$0D; BRA *
    rom_.place(0x008420, {0xDC, 0x30, 0x00});                                // JML [$0030] (to $9000)
    rom_.place(0x009000, {0xA9, 0x44, 0x60});  // the interpreted version of the body: LDA #$44; RTS
    rom_.place(0x009100, {0xA9, 0x33, 0x60});  // no body: LDA #$33; RTS
    rom_.place(0x009300, {0xA9, 0x55, 0x6B});  // no body: LDA #$55; RTL
    Boot();
    cpu_select_program(kTable, 4, nullptr, 0);
    s_body = BodyScript{};
    s_seen = BodySeen{};
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x00A000);
  }
  static void StartTailRun(u16 offset);
  void TearDown() override {
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
    interp_bridge_set_aot_continuation_hook(nullptr);
    interp_bridge_set_pre_opcode_hook(0x009302, nullptr);
    EngineFixture::TearDown();
  }
  u32 Plain(u32 pc) { return interp_bridge_run(&g_cpu, pc); }
  u32 Quiescent(u32 pc) {
    interp_bridge_set_master_deadline(g_cpu.master_clock + 20000);
    return interp_bridge_run_until_quiescent(&g_cpu, pc);
  }
};

TEST_F(Bounce, CallsWithAndWithoutABody) {
  u64 bounces = g_interp_bridge_bounces;
  EXPECT_EQ(Plain(0x008000), 1u);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.entry_kind, 2);
  EXPECT_EQ(s_seen.owner_depth, 1);
  EXPECT_EQ(s_seen.apu_driving, 0);
  EXPECT_EQ(g_cpu.A & 0xFF, 0x77);
  EXPECT_EQ(g_cpu.X, 5);  // resumed right after the JSR
  EXPECT_EQ(g_cpu.S, 0x01F2);
  EXPECT_EQ(g_interp_bridge_bounces - bounces, 1u);
  EXPECT_EQ(g_interp_bridge.bounce_owner_depth, 0);  // owner state restored
  EXPECT_EQ(g_interp_bridge.bounce_recomp_base, -1);

  // No body: the engine runs the callee itself.
  g_cpu.S = 0x01F0;
  EXPECT_EQ(Plain(0x008030), 1u);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(g_cpu.A & 0xFF, 0x33);
  EXPECT_EQ(g_cpu.X, 5);
}

TEST_F(Bounce, JslResumesPastInlineArgumentBytes) {
  EXPECT_EQ(Plain(0x008100), 1u);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.entry_kind, 3);
  EXPECT_EQ(g_cpu.X, 6);
  EXPECT_EQ(g_cpu.S, 0x01F2);
}

// Quiescent runs bounce only with the policy on; plain runs bounce regardless.
TEST_F(Bounce, AdmissionByPolicyAndExclusion) {
  struct Case {
    const char* what;
    bool quiescent;
    i32 policy;
    bool excluded;
    bool bounced;
  } cases[] = {
      {"plain, policy off", false, 0, false, true},
      {"plain, excluded target", false, 1, true, false},
      {"quiescent, policy on", true, 1, false, true},
      {"quiescent, policy off", true, 0, false, false},
  };
  for (const Case& c : cases) {
    s_seen = BodySeen{};
    interp_bridge_set_scheduler_aot_policy(c.policy);
    u32 ex = 0x809000;  // bank bit 7 ignored
    interp_bridge_set_lle_bounce_exclusions(&ex, c.excluded ? 1 : 0);
    g_cpu.S = 0x01F0;
    g_cpu.A = 0;
    EXPECT_EQ(c.quiescent ? Quiescent(0x008010) : Plain(0x008000), 1u) << c.what;
    EXPECT_EQ(s_seen.calls, c.bounced ? 1 : 0) << c.what;
    EXPECT_EQ(g_cpu.A & 0xFF, c.bounced ? 0x77 : 0x44) << c.what;
    EXPECT_EQ(g_cpu.X, 5) << c.what;
  }
}

TEST_F(Bounce, DeadlineUnwindStaysPendingInPlainRunsOnly) {
  s_body.deadline_unwind = true;
  s_body.unwind_pc = 0x008003;
  EXPECT_EQ(Plain(0x008000), 1u);
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x008003u);
  interp_bridge_lle_unwind_clear();

  u64 before = interp_bridge_resume_total();
  g_cpu.S = 0x01F0;
  EXPECT_EQ(Quiescent(0x008010), 1u);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  EXPECT_EQ(rec.site, kResumeSiteDeadlineUnwind);
  EXPECT_EQ(rec.kind, kResumeKindSet);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x008003u);
}

// A yield-unwind owned by the bouncing run is consumed there: the guest goes on at
// the unwind PC.
TEST_F(Bounce, OwnYieldUnwindContinuesAtItsPc) {
  s_body.yield_unwind = true;
  s_body.unwind_pc = 0x008020;
  g_cpu.S = 0x01F0;
  u64 before = interp_bridge_resume_total();
  EXPECT_EQ(Plain(0x008000), 1u);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_cpu.Y, 9);
  // The body never popped the JSR frame, so the RTS there returned after the call.
  EXPECT_EQ(g_cpu.X, 5);
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  EXPECT_EQ(rec.site, kResumeSiteYieldUnwind);
  EXPECT_EQ(rec.kind, kResumeKindUnwindConsume);
  EXPECT_EQ(rec.from_pc, 0x008000u);
  EXPECT_EQ(rec.to_pc, 0x008020u);
}

// Non-local returns: air 1 ending at or below the run's entry level continues there;
// above it the run passes the count up (1 at depth 1, air + 2 deeper).
TEST_F(Bounce, NonLocalReturnOutcomes) {
  struct Case {
    const char* what;
    TierResult air;
    i32 set_s;
    i32 outer_depth;
    u32 result;
    u16 x;
  } cases[] = {
      {"air 1 at the entry level", 1, 0x01F0, 0, 1, 5},
      {"air 1 above, depth 1", 1, 0x01F4, 0, 1, 0},
      {"air 1 above, depth 3", 1, 0x01F4, 2, 3, 0},
      {"air 2 above, depth 2", 2, 0x01F4, 1, 4, 0},
  };
  for (const Case& c : cases) {
    s_body = BodyScript{};
    s_body.air = c.air;
    s_body.set_s = c.set_s;
    g_cpu.S = 0x01F0;
    g_cpu.X = 0;
    g_interp_bridge.depth = c.outer_depth;
    u32 r = Plain(0x008000);
    g_interp_bridge.depth = 0;
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(g_cpu.X, c.x == 0 ? 0x0C : c.x) << c.what;
  }
}

// The first step's PC lands in out_first_pc; a listed resume PC hands over to the body.
TEST_F(Bounce, FirstPcAndResumePcs) {
  u32 first = 0;
  EXPECT_EQ(interp_bridge_run_ex2(&g_cpu, 0x008000, 0x01F0, &first, nullptr, 0, 0, 0, 0, nullptr, 0, 0), 1u);
  EXPECT_EQ(first, 0x009000u);  // where the JSR went, taken before its bounce

  u32 ex = 0x009000;
  interp_bridge_set_lle_bounce_exclusions(&ex, 1);  // keep the JSR in the engine
  s_seen = BodySeen{};
  g_cpu.S = 0x01F0;
  const u32 pcs[1] = {0x809000};  // bank bit 7 ignored
  EXPECT_EQ(interp_bridge_resume_task(&g_cpu, 0x008000, 0x01F0, pcs, 1), 1u);
  EXPECT_EQ(s_seen.calls, 1);
  EXPECT_EQ(s_seen.entry_kind, 0);
}

// A native call resumes within its bank, an interpreted one on the 24-bit PC.
TEST_F(Bounce, ResumePcWrapsByStepKind) {
  for (bool native : {true, false}) {
    InterpRun run{};
    run.cpu = &g_cpu;
    run.exit_s = 0x01F0;
    g_cpu.S = 0x01EE;
    sync_cpu_to_interp(&g_cpu, &run.interp);
    run.interp.PBR = 0x00;
    run.interp.PC = 0x9000;  // the call's target
    BounceStep st{0xC0FFFE, 0x20, native ? (u64)kNativeControlJsr : 0, 3, 0x01F0, native};
    EXPECT_EQ(interp_bounce_control_transfer(&run, &st), kBounceContinue);
    EXPECT_EQ(run_pc24(&run), native ? 0xC00001u : 0xC10001u) << (native ? "native" : "interpreted");
  }
}

int s_tail_calls;
u16 s_tail_s_offset;
int TailHook(CpuState* cpu, u32, u32 target, AotTailRecord* rec) {
  s_tail_calls++;
  *rec = AotTailRecord{target, 0x008410, (u16)(cpu->S + s_tail_s_offset), 0, 2};
  return 1;
}
// Before a tail-site run: nothing asked or entered yet, the hook's record `offset`
// bytes off the stack, A cleared and a JSR frame returning to $8410 on the stack.
void Bounce::StartTailRun(u16 offset) {
  s_tail_calls = 0;
  s_tail_s_offset = offset;
  s_seen = BodySeen{};
  g_cpu.S = 0x01F0;
  g_cpu.A = 0;
  PushJsrFrame(0x01F0, 0x008410);
}

// A jump at a registered tail site of a quiescent run bounces with the hook's JSR frame
// and resumes at its return PC; a record that does not describe the stack is refused,
// and with the bounce policy off the hook is never asked.
TEST_F(Bounce, TailSiteBounce) {
  ASSERT_TRUE(interp_bridge_set_aot_tail_hook(0x008400, TailHook));
  for (u16 offset : {0, 2}) {
    StartTailRun(offset);
    EXPECT_EQ(Quiescent(0x008400), 1u);
    EXPECT_EQ(s_tail_calls, 1);
    EXPECT_EQ(s_seen.calls, offset == 0 ? 1 : 0);
    EXPECT_EQ(g_cpu.A & 0xFF, offset == 0 ? 0x77 : 0x44);  // else the interpreter ran the target
    EXPECT_EQ(g_cpu.X, 0x0D);
    EXPECT_EQ(g_cpu.S, 0x01F2);
  }
  // With the bounce policy off the hook is not asked: the interpreter runs the target.
  interp_bridge_set_scheduler_aot_policy(0);
  StartTailRun(0);
  EXPECT_EQ(Quiescent(0x008400), 1u);
  EXPECT_EQ(s_tail_calls, 0);
  EXPECT_EQ(s_seen.calls, 0);
  EXPECT_EQ(g_cpu.A & 0xFF, 0x44);
  interp_bridge_set_scheduler_aot_policy(-1);
  interp_bridge_set_aot_tail_hook(0x008400, nullptr);
}

// A JML [] at a registered long tail site bounces as a JMP at a tail site does; a hook
// registered for another site is not asked, and the long call-tail hook at the site is
// asked but its record must describe a JSL frame (the one here is a JSR's): the
// interpreter runs the target then.
TEST_F(Bounce, IndirectLongTailSites) {
  struct Case {
    const char* what;
    bool call_tail;  // the long call-tail hook, else the long tail hook
    u32 site;
    int asked;
    bool bounced;
  } cases[] = {
      {"long tail hook at the site", false, 0x008420, 1, true},
      {"long tail hook elsewhere", false, 0x008400, 0, false},
      {"call-tail hook at the site", true, 0x008420, 1, false},
      {"call-tail hook elsewhere", true, 0x008400, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.call_tail ? interp_bridge_set_aot_indirect_long_call_tail_hook(c.site, TailHook)
                            : interp_bridge_set_aot_indirect_long_tail_hook(c.site, TailHook));
    g_ram[0x30] = 0x00;
    g_ram[0x31] = 0x90;
    g_ram[0x32] = 0x00;
    StartTailRun(0);
    EXPECT_EQ(Quiescent(0x008420), 1u);
    EXPECT_EQ(s_tail_calls, c.asked);
    EXPECT_EQ(s_seen.calls, c.bounced ? 1 : 0);
    EXPECT_EQ(g_cpu.A & 0xFF, c.bounced ? 0x77 : 0x44);
    EXPECT_EQ(g_cpu.X, 0x0D);
    if (c.call_tail) interp_bridge_set_aot_indirect_long_call_tail_hook(c.site, nullptr);
    else interp_bridge_set_aot_indirect_long_tail_hook(c.site, nullptr);
  }
}

int AcceptAll(const AotContinuation*) { return 1; }

// The continuation the continuation tests register: the call at $8200 into $9300,
// whose return at $9302 comes back to $8204, inside an owner returning to $8300.
AotContinuation owner_call_continuation() {
  AotContinuation d{};
  d.call_site = 0x008200;
  d.callee = 0x009300;
  d.return_pc = 0x008204;
  d.owner_return_pc = 0x008300;
  d.callee_return_sites[0] = 0x009302;
  d.m = d.x = 1;
  d.call_frame_size = 3;
  d.owner_return_kind = 2;
  return d;
}
void BumpGeneration(CpuState*, u32) { g_rtl_state_generation++; }

// The interpreted callee's RTL returns into a registered continuation whose translated
// body then runs the owner's code; a token armed before a state-generation change is
// refused and disarmed, and the engine continues in the interpreter.
TEST_F(Bounce, ContinuationReturnAndStaleToken) {
  AotContinuation d = owner_call_continuation();
  ASSERT_TRUE(interp_bridge_set_aot_continuations(&d, 1, AcceptAll));
  for (bool stale : {false, true}) {
    s_seen = BodySeen{};
    if (stale) {
      ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x009302, BumpGeneration));
    }
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x008300);  // the owner's own return
    u64 before = interp_bridge_resume_total();
    EXPECT_EQ(Quiescent(0x008200), 1u);
    ResumeRecord rec;
    ASSERT_TRUE(LastResume(before, &rec));
    EXPECT_EQ(rec.site, kResumeSiteDeadline);
    EXPECT_EQ(interp_bridge_continuation_token(0)->serial, 0u) << "single use";
    if (!stale) {
      EXPECT_EQ(s_seen.calls, 1);
      EXPECT_EQ(s_seen.entry_kind, 2);
      EXPECT_EQ(g_cpu.X, 0x0C);
      EXPECT_EQ(rec.to_pc, 0x008300u);  // the owner returned: the guest spins at its return
      EXPECT_EQ(g_cpu.S, 0x01F2);
    } else {
      EXPECT_EQ(s_seen.calls, 0);
      EXPECT_EQ(g_cpu.X, 0x0B);  // the interpreter ran the caller's code
      EXPECT_EQ(rec.to_pc, 0x008206u);
      EXPECT_EQ(g_cpu.S, 0x01F0);
    }
  }
}

}  // namespace

namespace {

int s_followups;
int FollowUpHook(u32 event, CpuState* cpu, u32, u32 pc_b, const AotContinuation*, u16, AotTailRecord* rec) {
  if (event != kContinuationEventFollowUp || s_followups++ > 0) return 0;
  *rec = AotTailRecord{pc_b, 0x008410, cpu->S, 0, 2};
  return 1;
}

// After the continuation body returned, the hook may name the code its caller runs next
// (a JSR frame on the stack); that runs natively too and the engine resumes after it.
TEST_F(Bounce, ContinuationFollowUp) {
  AotContinuation d = owner_call_continuation();
  ASSERT_TRUE(interp_bridge_set_aot_continuations(&d, 1, AcceptAll));
  interp_bridge_set_aot_continuation_hook(FollowUpHook);
  s_followups = 0;
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x008300);
  PushJsrFrame(0x01F2, 0x008410);  // the follow-up's own frame above the owner's
  u64 before = interp_bridge_resume_total();
  EXPECT_EQ(Quiescent(0x008200), 1u);
  EXPECT_EQ(s_seen.calls, 2);
  EXPECT_EQ(s_followups, 2);  // asked again after the follow-up, declined
  EXPECT_EQ(g_cpu.X, 0x0D);
  EXPECT_EQ(g_cpu.S, 0x01F4);
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  EXPECT_EQ(rec.to_pc, 0x008412u);
}

}  // namespace
