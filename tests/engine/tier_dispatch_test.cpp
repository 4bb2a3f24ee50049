#include "engine/tier_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

// What the scripted run does, and what it was asked.
struct RunScript {
  u32 result = 1;
  bool unwind = false;
  i32 s_delta = 0;
  u32 first_pc = 0;
} s_run;
struct RunSeen {
  u32 pc = 0;
  u16 exit_s = 0;
  i32 interrupt = 0;
  bool wanted_first_pc = false;
  int calls = 0;
} s_seen;

u32 ScriptedCore(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32*, i32, u16, u8, i32, const u32*, i32,
                 i32 interrupt) {
  s_seen.calls++;
  s_seen.pc = pc24;
  s_seen.exit_s = exit_s;
  s_seen.interrupt = interrupt;
  s_seen.wanted_first_pc = out_first_pc != nullptr;
  if (out_first_pc) *out_first_pc = s_run.first_pc;
  cpu->S = (u16)(cpu->S + s_run.s_delta);
  if (s_run.unwind) {
    g_interp_bridge.unwind_active = 1;
    g_interp_bridge.unwind_pc24 = 0x00ABCD;
  }
  return s_run.result;
}

bool s_capture_on;
bool CaptureOn() { return s_capture_on; }
const char* Reason(u32, u8) { return "no-body"; }
u32 s_journal_rows;
void JournalRow(u32) { s_journal_rows++; }

class TierDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(g_ram, 0, kWramSize);
    cpu_state_init(&g_cpu, g_ram);
    g_cpu.e = 0;
    g_cpu.S = 0x1F00;
    interp_bridge_guest_scope_unwind();
    RecompStackReset();
    interp_bridge_set_run_core(ScriptedCore);
    s_run = RunScript{};
    s_seen = RunSeen{};
    s_capture_on = true;
    s_journal_rows = 0;
    Tier2CaptureServices services{CaptureOn, Reason, nullptr, JournalRow, nullptr, nullptr, nullptr};
    tier2_set_capture_services(&services);
    tier2_discovery_reset();
  }
  void TearDown() override {
    interp_bridge_set_run_core(interp_run_core);
    interp_bridge_guest_scope_unwind();
    RecompStackReset();
    tier2_set_capture_services(nullptr);
    tier2_discovery_reset();
    interp_bridge_set_aot_continuations(nullptr, 0, nullptr);
  }
};

enum Variant { kDispatch, kBalanced, kPopped, kRewritten, kCallFrame3, kInterrupt };

TierResult Call(Variant v) {
  switch (v) {
    case kDispatch: return interp_tier_dispatch(&g_cpu, 0xC01234);
    case kBalanced: return interp_tier_dispatch_balanced(&g_cpu, 0xC01234, 0xC01000, 0x1F00, 2, 0);
    case kPopped: return interp_tier_dispatch_popped_return(&g_cpu, 0xC01234, 0xC01000, 0x1F10);
    case kRewritten: return interp_tier_dispatch_rewritten_return(&g_cpu, 0xC01234, 0xC01000);
    case kCallFrame3: return interp_tier_run_call_frame(&g_cpu, 0xC01234, 0xC01000, 3, nullptr);
    case kInterrupt: return interp_tier_dispatch_interrupt(&g_cpu, 0x008000);
  }
  return 0;
}

// Variants x run results against the TierResult and the S they leave.
TEST_F(TierDispatch, ResultsAndStackPerVariant) {
  struct Case {
    Variant v;
    u32 r;
    bool unwind;
    i32 s_delta;
    TierResult result;
    u16 s;
  } cases[] = {
      {kDispatch, 0, false, 0, 0, 0x1F00},
      {kDispatch, 1, false, 2, 0, 0x1F02},
      {kDispatch, 2, false, 0, 0, 0x1F00},
      {kDispatch, 5, false, 0, 3, 0x1F00},
      {kDispatch, 5, true, 0, kTierYieldUnwind, 0x1F00},
      {kBalanced, 1, false, 2, 0, 0x1F02},  // returned exactly past its frame
      {kBalanced, 1, false, 4, 0, 0x1F04},  // two bytes above, no frame found for that S
      {kBalanced, 0, false, -6, 0, 0x1F02},  // bail: abandoned to the entry level plus the frame
      {kBalanced, 7, true, 0, kTierYieldUnwind, 0x1F00},
      {kPopped, 0, false, -4, 0, 0x1F10},  // bail restores the given S
      {kPopped, 1, false, 2, 0, 0x1F02},
      {kPopped, 3, false, 0, 1, 0x1F00},
      {kRewritten, 0, false, -4, 0, 0x1F00},  // bail restores S at entry
      {kRewritten, 1, false, 2, 1, 0x1F02},  // at least one frame
      {kCallFrame3, 0, false, -8, 0, 0x1F03},  // bail pops the JSL frame
      {kCallFrame3, 1, false, 3, 0, 0x1F03},
      {kCallFrame3, 1, false, 5, 1, 0x1F05},
      {kCallFrame3, 4, false, 0, 2, 0x1F00},
      {kCallFrame3, 1, true, 3, kTierYieldUnwind, 0x1F03},
      {kInterrupt, 1, false, 0, 0, 0x1F00},
      {kInterrupt, 5, true, 0, 3, 0x1F00},  // r >= 2 wins over the unwind flag
      {kInterrupt, 1, true, 0, kTierYieldUnwind, 0x1F00},
  };
  for (const Case& c : cases) {
    g_cpu.S = 0x1F00;
    interp_bridge_lle_unwind_clear();
    s_run = RunScript{c.r, c.unwind, c.s_delta, 0};
    u32 hits = interp_tier_hit_count();
    TierResult got = Call(c.v);
    std::string what = "variant " + std::to_string(c.v) + " r=" + std::to_string(c.r) + (c.unwind ? " unwind" : "");
    EXPECT_EQ(got, c.result) << what;
    EXPECT_EQ(g_cpu.S, c.s) << what;
    EXPECT_EQ(interp_tier_hit_count(), hits + 1) << what;
    EXPECT_EQ(s_seen.interrupt, c.v == kInterrupt ? 1 : 0) << what;
  }
  interp_bridge_lle_unwind_clear();
  EXPECT_FALSE(cpu_interrupt_context_active());
}

// A balanced return two bytes high resolves against the compiled frames.
TEST_F(TierDispatch, BalancedReturnResolvesSkipCount) {
  g_cpu.entry_kind = 2;
  g_cpu.S = 0x1F02;
  RecompStackPush("outer");  // its return lands at $1F04
  g_cpu.S = 0x1EF0;
  RecompStackPush("middle");
  g_cpu.S = 0x1EE0;
  RecompStackPush("inner");
  g_cpu.S = 0x1F00;
  s_run = RunScript{1, false, 4, 0};
  EXPECT_EQ(interp_tier_dispatch_balanced(&g_cpu, 0xC01234, 0xC01000, 0x1F00, 2, 0), 2u);
}

TEST_F(TierDispatch, TailDispatchInsideABounceYields) {
  g_interp_bridge.bounce_owner_depth = 1;
  u32 hits = interp_tier_hit_count();
  EXPECT_EQ(interp_tier_dispatch_tail(&g_cpu, 0xC05555, 0xC01000, 0x1F00, 2), kTierYieldUnwind);
  EXPECT_EQ(s_seen.calls, 0);
  EXPECT_EQ(interp_tier_hit_count(), hits);
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0xC05555u);
}

// Inside a bounce a rewritten return is served here only when it stays in the owning
// run's frame; otherwise it yields to the owner.
TEST_F(TierDispatch, RewrittenReturnInsideABounce) {
  struct Case {
    const char* what;
    i32 owner_depth;
    i32 base;
    u16 inner_entry_s;  // entry S of the frame above base
    u8 exit_valid;
    i32 scheduler;
    u16 owner_exit_s;
    bool yields;
  } cases[] = {
      {"outside a bounce", 0, -1, 0x1F00, 0, 0, 0, false},
      {"no base", 1, -1, 0x1F00, 1, 0, 0x1E00, true},
      {"a deeper frame with another entry S", 1, 1, 0x1EF0, 1, 0, 0x1F80, false},
      {"inside the owner's frame", 1, 1, 0x1F00, 1, 0, 0x1E00, false},
      {"above the owner's frame", 1, 1, 0x1F00, 1, 0, 0x1F80, true},
      {"owner is a scheduler run", 1, 1, 0x1F00, 1, 1, 0x1E00, true},
      {"base 0", 1, 0, 0x1F00, 1, 0, 0x1E00, true},
  };
  for (const Case& c : cases) {
    RecompStackReset();
    g_cpu.S = 0x1F00;
    RecompStackPush("a");
    RecompStackPush("b");
    g_cpu.S = c.inner_entry_s;
    RecompStackPush("c");
    g_cpu.S = 0x1F00;
    g_interp_bridge.bounce_owner_depth = c.owner_depth;
    g_interp_bridge.bounce_recomp_base = c.base;
    g_interp_bridge.owner_exit_valid = c.exit_valid;
    g_interp_bridge.owner_is_scheduler = c.scheduler;
    g_interp_bridge.owner_exit_s = c.owner_exit_s;
    interp_bridge_lle_unwind_clear();
    s_seen = RunSeen{};
    s_run = RunScript{1, false, 2, 0};
    TierResult r = interp_tier_dispatch_rewritten_return(&g_cpu, 0xC04444, 0xC01000);
    EXPECT_EQ(r == kTierYieldUnwind, c.yields) << c.what;
    EXPECT_EQ(s_seen.calls, c.yields ? 0 : 1) << c.what;
    EXPECT_EQ(interp_bridge_lle_unwind_pending(), c.yields) << c.what;
  }
  interp_bridge_guest_scope_unwind();
}

// Kind 1 observes nothing before the run; the outcome goes to (instruction, where it went).
TEST_F(TierDispatch, BalancedKindRecordsTheFirstPc) {
  s_run = RunScript{1, false, 2, 0xC07777};
  interp_tier_dispatch_balanced(&g_cpu, 0xC01234, 0xC01000, 0x1F00, 2, 1);
  EXPECT_TRUE(s_seen.wanted_first_pc);
  ASSERT_EQ(g_tier2_cov_count, 1u);
  const Tier2Tuple& t = g_tier2_cov[0];
  EXPECT_EQ(t.site, 0xC01234u);
  EXPECT_EQ(t.target, 0xC07777u);
  EXPECT_EQ(t.kind, 1);
  EXPECT_EQ(t.completed, 1u);
  EXPECT_EQ(t.pending, 0u);
}

TEST_F(TierDispatch, DiscoveryCountsOutcomesAndJournalsFirstRows) {
  s_run = RunScript{1, false, 0, 0};
  interp_tier_dispatch(&g_cpu, 0xC01234);
  interp_tier_dispatch(&g_cpu, 0xC01234);
  s_run = RunScript{0, false, 0, 0};
  interp_tier_dispatch(&g_cpu, 0xC01234);
  s_run = RunScript{1, true, 0, 0};
  interp_tier_dispatch(&g_cpu, 0xC01234);
  interp_bridge_lle_unwind_clear();
  ASSERT_EQ(g_tier2_cov_count, 1u);
  const Tier2Tuple& t = g_tier2_cov[0];
  EXPECT_EQ(t.completed, 2u);
  EXPECT_EQ(t.bails, 1u);
  EXPECT_EQ(t.yielded, 1u);
  EXPECT_EQ(t.pending, 0u);
  EXPECT_EQ(t.mode, 3);  // m and x set, native mode
  EXPECT_STREQ(t.fallback_reason, "no-body");
  EXPECT_EQ(s_journal_rows, 4u);  // observation, completed, bail, yielded: first of each

  // Capture off: no tuple, same result.
  s_capture_on = false;
  s_run = RunScript{5, false, 0, 0};
  EXPECT_EQ(tier2_discover(1, 2, 0, 0, -1), kTier2NoTuple);
  EXPECT_EQ(interp_tier_dispatch(&g_cpu, 0xC09999), 3u);
  EXPECT_EQ(g_tier2_cov_count, 1u);
}

TEST_F(TierDispatch, TableRefusesThe65537thTuple) {
  for (u32 i = 0; i < kTier2TupleLimit; i++) ASSERT_EQ(tier2_discover(0x010000 + i, 0x020000, 0, 0, 0), i);
  EXPECT_EQ(g_tier2_cov_overflow, 0u);
  EXPECT_EQ(tier2_discover(0x7FFFFF, 0x020000, 0, 0, -1), kTier2NoTuple);
  EXPECT_EQ(g_tier2_cov_overflow, 1u);
  tier2_record(0x010005, 0x020000, 0, 0, kTier2OutcomeCompleted);
  EXPECT_EQ(g_tier2_cov[5].completed, 1u);
  EXPECT_EQ(g_tier2_cov_count, kTier2TupleLimit);
}

u32 s_filter_calls;
u8 CountingFilter(u32, u8 value, const WramReadContext*) {
  s_filter_calls++;
  return value;
}

// Re-hashes during the first 64 hits, then only at multiples of 256; read from WRAM
// directly, so the read filter and the open-bus byte are left alone.
TEST_F(TierDispatch, RamRoutineSnapshots) {
  s_filter_calls = 0;
  cpu_set_wram_read_filter_hook(CountingFilter);
  g_cpu.open_bus = 0x5A;
  for (u32 i = 0; i < 512; i++) g_ram[0x10000 + ((0x3000 + i) & 0xFFFF)] = (u8)i;
  auto record = [](u32 pc) { tier2_record(0x008000, pc, 3, 0, kTier2OutcomeCompleted); };
  for (int i = 0; i < 10; i++) record(0x7E2000);
  ASSERT_EQ(g_ram_routine_count, 1u);
  EXPECT_EQ(g_ram_routines[0].hits, 10u);
  EXPECT_EQ(g_ram_routines[0].nondeterministic, 0);
  g_ram[0x2000]++;
  record(0x7E2000);
  EXPECT_EQ(g_ram_routines[0].nondeterministic, 1);

  for (int i = 0; i < 64; i++) record(0x7F3000);
  ASSERT_EQ(g_ram_routine_count, 2u);
  RamRoutineSnapshot& s = g_ram_routines[1];
  EXPECT_EQ(s.bytes[5], 5);
  EXPECT_EQ(s.first_caller, 0x008000u);
  g_ram[0x13000]++;
  while (s.hits < 256) record(0x7F3000);
  EXPECT_EQ(s.nondeterministic, 0);
  record(0x7F3000);
  EXPECT_EQ(s.nondeterministic, 1);
  EXPECT_EQ(s_filter_calls, 0u);
  EXPECT_EQ(g_cpu.open_bus, 0x5A);
  cpu_set_wram_read_filter_hook(nullptr);

  for (u32 i = 2; i < kRamRoutineLimit; i++) record(0x7E8000 + i * 0x100);
  EXPECT_EQ(g_ram_routine_overflow, 0u);
  record(0x7FF000);
  EXPECT_EQ(g_ram_routine_overflow, 1u);
  EXPECT_EQ(g_ram_routine_count, kRamRoutineLimit);
}

int AcceptAll(const AotContinuation*) { return 1; }

// The call at $C0:8000 into $C0:9000, back to $C0:8004 through a 3-byte frame, in an
// owner returning to $C0:7003 with no extra stack bytes.
AotContinuation call_continuation() {
  AotContinuation a{};
  a.call_site = 0xC08000;
  a.callee = 0xC09000;
  a.return_pc = 0xC08004;
  a.owner_return_pc = 0xC07003;
  a.call_frame_size = 3;
  a.extra_stack_bytes = 0;
  a.owner_return_kind = 2;
  a.m = a.x = 1;
  return a;
}

// Two descriptors for one call: the first whose stack bytes match is armed.
TEST_F(TierDispatch, ContinuationArmingPicksTheFirstMatchingDescriptor) {
  AotContinuation a = call_continuation();
  AotContinuation b = a;
  b.owner_return_pc = 0xC07103;
  b.extra_stack_bytes = 2;
  g_cpu.PB = 0xC0;
  g_cpu.P = 0x30;
  u16 s = 0x1F00;
  g_cpu.S = s;
  g_ram[s + 1] = 0x03;  // JSL frame of $C0:8004
  g_ram[s + 2] = 0x80;
  g_ram[s + 3] = 0xC0;
  g_ram[s + 4] = 0x11;  // a's owner frame would be here: no match
  g_ram[s + 5] = 0x22;
  g_ram[s + 6] = 0x02;  // b's owner frame ($C0:7103 - 1) after two extra bytes
  g_ram[s + 7] = 0x71;
  for (int order = 0; order < 2; order++) {
    AotContinuation list[2] = {order ? b : a, order ? a : b};
    ASSERT_TRUE(interp_bridge_set_aot_continuations(list, 2, AcceptAll));
    u32 b_index = order ? 0 : 1;
    u64 serial = continuation_arm(&g_cpu, 0xC09000, 0xC08000, 3, 1);
    EXPECT_NE(serial, 0u);
    EXPECT_EQ(interp_bridge_continuation_token(b_index)->serial, serial);
    EXPECT_EQ(interp_bridge_continuation_token(1 - b_index)->serial, 0u);
    EXPECT_EQ(interp_bridge_continuation_token(b_index)->s, s);
    EXPECT_EQ(interp_bridge_continuation_token(b_index)->stack[6], 0x71);
    EXPECT_EQ(interp_bridge_continuation_token(b_index)->generation, RtlStateGeneration());
    // Wrong widths arm nothing.
    g_cpu.m = 0;
    EXPECT_EQ(continuation_arm(&g_cpu, 0xC09000, 0xC08000, 3, 1), 0u);
    EXPECT_EQ(interp_bridge_continuation_token(b_index)->serial, 0u);  // re-arming disarmed it
    g_cpu.m = 1;
  }
}

// An interpreted call arms for the callee and keeps the token only across a yield.
TEST_F(TierDispatch, RunCallFrameKeepsTokenOnlyWhenYielding) {
  AotContinuation a = call_continuation();
  ASSERT_TRUE(interp_bridge_set_aot_continuations(&a, 1, AcceptAll));
  g_cpu.PB = 0xC0;
  g_cpu.P = 0x30;
  u16 s = 0x1F00;
  u8 frame[5] = {0x03, 0x80, 0xC0, 0x02, 0x70};
  std::memcpy(&g_ram[s + 1], frame, 5);
  for (bool unwind : {false, true}) {
    g_cpu.S = s;
    interp_bridge_lle_unwind_clear();
    s_run = RunScript{1, unwind, 3, 0};
    interp_tier_run_call_frame(&g_cpu, 0xC09000, 0xC08000, 3, nullptr);
    ContinuationToken* t = interp_bridge_continuation_token(0);
    EXPECT_EQ(t->serial != 0, unwind);
    if (unwind) {
      EXPECT_EQ(t->armed, 1);
    }
  }
  interp_bridge_lle_unwind_clear();
}

}  // namespace
