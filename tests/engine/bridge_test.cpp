#include "engine/bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/write_log.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/support.h"

namespace {

u8 s_wram[0x20000];

// What the fake run loop saw while it ran, and what it should do.
struct CoreScript {
  bool bounce = false;      // run the bounce below inside a bounce owner
  u32 bounce_target = 0;
  bool test_deadline = false;  // ask the deadline question directly
  u32 result = 1;
  bool nested_plain_run = false;
} s_script;

struct CoreSeen {
  int calls = 0;
  i32 depth = 0, sched_depth = 0, owner_depth = 0;
  u16 owner_exit_s = 0;
  i32 owner_is_scheduler = 0;
  i32 yield_pc = 0, interrupt = 0;
  i32 recomp_top = 0;
  u8 innermost_valid = 1;
  std::string func;
  bool deadline = false;
  TierResult air = 0;
  i32 nested_depth = 0;
} s_seen;

u32 FakeCore(CpuState* cpu, u32, u16, u32*, u32*, i32 yield_pc, u16, u8, i32, const u32*, i32, i32 interrupt);

u32 NestedCore(CpuState*, u32, u16, u32*, u32*, i32, u16, u8, i32, const u32*, i32, i32) {
  s_seen.nested_depth = g_interp_bridge.depth;
  return 1;
}

u32 FakeCore(CpuState* cpu, u32, u16, u32*, u32*, i32 yield_pc, u16, u8, i32, const u32*, i32,
             i32 interrupt) {
  s_seen.calls++;
  s_seen.depth = g_interp_bridge.depth;
  s_seen.sched_depth = g_interp_bridge.sched_depth;
  s_seen.owner_exit_s = g_interp_bridge.owner_exit_s;
  s_seen.owner_is_scheduler = g_interp_bridge.owner_is_scheduler;
  s_seen.yield_pc = yield_pc;
  s_seen.interrupt = interrupt;
  s_seen.recomp_top = g_recomp_stack_top;
  s_seen.innermost_valid = g_recomp_stack_top ? g_cpu_entry_s_valid[g_recomp_stack_top - 1] : 1;
  s_seen.func = g_last_recomp_func ? g_last_recomp_func : "";
  if (s_script.bounce || s_script.test_deadline) {
    InterpBounceOwnerSave saved{};
    if (s_script.bounce) interp_bridge_bounce_enter(&saved);
    s_seen.owner_depth = g_interp_bridge.bounce_owner_depth;
    if (s_script.test_deadline) s_seen.deadline = interp_bridge_lle_master_deadline_reached(cpu);
    if (s_script.bounce_target) s_seen.air = cpu_dispatch_pc_paired(cpu, s_script.bounce_target, 3);
    if (s_script.bounce) interp_bridge_bounce_leave(&saved);
  }
  if (s_script.nested_plain_run) {
    interp_bridge_set_run_core(NestedCore);
    interp_bridge_run(cpu, 0x009000);
    interp_bridge_set_run_core(FakeCore);
  }
  return s_script.result;
}

// Fake translated bodies: a JSL'd outer routine that calls an inner one; the inner one
// checks the deadline before its first block, as generated code does.
int s_inner_blocks = 0;

TierResult Inner(CpuState* cpu) {
  RecompStackPush("inner");
  u16 entry_s = cpu->S;
  u8 kind = cpu->entry_kind;
  if (cpu_take_tailcall_return_context(&entry_s, &kind)) RecompStackInheritEntry(entry_s, kind);
  if (interp_bridge_lle_master_deadline_reached(cpu)) {
    RecompStackPopYield();
    return interp_bridge_lle_yield_unwind(cpu, 0xC08123);
  }
  s_inner_blocks++;
  cpu->S = (u16)(cpu->S + 3);
  RecompStackPop();
  return 0;
}

TierResult Outer(CpuState* cpu) {
  RecompStackPush("outer");
  cpu->S = (u16)(cpu->S - 3);  // JSL pushes its return address
  cpu->entry_kind = 3;
  cpu_tailcall_inherit_return_context(cpu->S, 3);  // a context left pending for the yield to drop
  TierResult r = Inner(cpu);
  if (r == kTierYieldUnwind) {
    RecompStackPopYield();
    return r;
  }
  cpu->S = (u16)(cpu->S + 3);
  RecompStackPop();
  return r;
}

const DispatchEntry kTable[] = {
    {0xC08000, {Outer, Outer, Outer, Outer}, 0},
};

class Bridge : public ::testing::Test {
 protected:
  InterpRunCoreFn saved_core_ = nullptr;
  void SetUp() override {
    saved_core_ = interp_bridge_run_core();
    cpu_state_init(&g_cpu, s_wram);
    g_cpu.S = 0x1F00;
    interp_bridge_guest_scope_unwind();
    interp_bridge_set_master_deadline(0);
    RecompStackReset();
    cpu_select_program(kTable, 1, nullptr, 0);
    interp_bridge_set_run_core(FakeCore);
    s_script = CoreScript{};
    s_seen = CoreSeen{};
    s_inner_blocks = 0;
  }
  void TearDown() override {
    interp_bridge_set_run_core(saved_core_);
    cpu_select_interpreted_program();
    interp_bridge_guest_scope_unwind();
    interp_bridge_set_master_deadline(0);
    // What the state-block tests load stays for later tests in this process otherwise.
    g_bridge_bus.apu_pending_master = 0;
    g_bridge_bus.bus_master = 0;
    g_bridge_bus.bus_cycles = 0;
    g_bridge_bus.timing_active = 0;
    g_interp_bridge.wai_yield = 0;
    interp_bridge_reset_dynamic_cache();
  }
};

TEST_F(Bridge, RunEntriesKeepDepthsOwnerAndLabel) {
  struct Case {
    const char* what;
    u32 (*run)(CpuState*);
    i32 yield_pc, sched_depth, is_scheduler, interrupt;
  } cases[] = {
      {"until quiescent", [](CpuState* c) { return interp_bridge_run_until_quiescent(c, 0xC08000); }, -2, 1, 1, 0},
      {"plain", [](CpuState* c) { return interp_bridge_run(c, 0xC08000); }, 0, 0, 0, 0},
      {"interrupt", [](CpuState* c) { return interp_bridge_run_interrupt(c, 0x00C000); }, 0, 0, 0, 1},
      {"scheduler", [](CpuState* c) { return interp_bridge_run_scheduler(c, 0xC08000, 0x8123, 0x0040); }, 0x8123, 1,
       1, 0},
  };
  for (const Case& c : cases) {
    s_seen = CoreSeen{};
    RecompStackPush("caller_body");
    EXPECT_EQ(c.run(&g_cpu), 1u) << c.what;
    EXPECT_EQ(s_seen.calls, 1) << c.what;
    EXPECT_EQ(s_seen.depth, 1) << c.what;
    EXPECT_EQ(s_seen.sched_depth, c.sched_depth) << c.what;
    EXPECT_EQ(s_seen.yield_pc, c.yield_pc) << c.what;
    EXPECT_EQ(s_seen.owner_is_scheduler, c.is_scheduler) << c.what;
    EXPECT_EQ(s_seen.owner_exit_s, 0x1F00) << c.what;
    EXPECT_EQ(s_seen.interrupt, c.interrupt) << c.what;
    EXPECT_EQ(s_seen.recomp_top, 2) << c.what;  // the run's interpreter frame
    EXPECT_EQ(s_seen.innermost_valid, 0) << c.what;
    // The label is interned for the process: earlier tests may have filled its table.
    const std::string label = interp_bridge_run_label(c.interrupt ? 0x00C000 : 0xC08000);
    EXPECT_TRUE(label == (c.interrupt ? "interp@$00C000" : "interp@$C08000") || label == "interp@(table full)")
        << label;
    EXPECT_EQ(s_seen.func, label) << c.what;
    // Everything is back as the caller left it.
    EXPECT_EQ(g_interp_bridge.depth, 0);
    EXPECT_EQ(g_interp_bridge.sched_depth, 0);
    EXPECT_EQ(g_interp_bridge.owner_exit_valid, 0);
    EXPECT_EQ(g_recomp_stack_top, 1);
    EXPECT_STREQ(g_last_recomp_func, "caller_body");
    EXPECT_EQ(g_interp_apu_driving, 0);
    RecompStackPop();
  }
  // Scheduler triple is restored; a nested run counts one more depth.
  EXPECT_EQ(g_interp_bridge.sched_yield_pc, 0);
  s_script.nested_plain_run = true;
  interp_bridge_run_until_quiescent(&g_cpu, 0xC08000);
  EXPECT_EQ(s_seen.nested_depth, 2);
}

TEST_F(Bridge, DeadlineFiresOnlyWithASchedulerAndABounceOwner) {
  struct Case {
    const char* what;
    bool quiescent, bounce;
    u64 deadline, clock;
    bool fires;
  } cases[] = {
      {"quiescent run, bounce, past deadline", true, true, 1000, 1000, true},
      {"before the deadline", true, true, 1000, 999, false},
      {"no deadline set", true, true, 0, 5000, false},
      {"no bounce owner", true, false, 1000, 2000, false},
      {"plain run (no scheduler)", false, true, 1000, 2000, false},
  };
  for (const Case& c : cases) {
    s_seen = CoreSeen{};
    s_script.test_deadline = true;
    s_script.bounce = c.bounce;
    interp_bridge_set_master_deadline(c.deadline);
    g_cpu.master_clock = c.clock;
    if (c.quiescent) interp_bridge_run_until_quiescent(&g_cpu, 0xC08000);
    else interp_bridge_run(&g_cpu, 0xC08000);
    EXPECT_EQ(s_seen.deadline, c.fires) << c.what;
    EXPECT_EQ(s_seen.owner_depth, c.bounce ? 1 : 0) << c.what;
    EXPECT_EQ(g_interp_bridge.next_unwind_is_deadline, c.fires) << c.what;
    g_interp_bridge.next_unwind_is_deadline = 0;
  }
  // Outside any run the deadline never makes translated code yield.
  EXPECT_FALSE(interp_bridge_lle_master_deadline_reached(&g_cpu));
  EXPECT_FALSE(interp_bridge_lle_master_deadline_reached(nullptr));
}

TEST_F(Bridge, YieldUnwindThroughTranslatedFrames) {
  interp_bridge_set_master_deadline(1000);
  g_cpu.master_clock = 1500;
  s_script.bounce = true;
  s_script.bounce_target = 0xC08000;
  s_script.result = 1;
  u64 records = interp_bridge_resume_total();

  // A plain run keeps the unwind pending for its owner...
  interp_bridge_run(&g_cpu, 0x008000);
  EXPECT_EQ(s_seen.air, 0u) << "no scheduler: the deadline does not fire";
  EXPECT_EQ(s_inner_blocks, 1);

  // ...and inside a quiescent run the inner body yields and every frame passes it up.
  g_cpu.S = 0x1F00;
  testing::internal::CaptureStderr();
  interp_bridge_run_until_quiescent(&g_cpu, 0x008000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_seen.air, kTierYieldUnwind);
  EXPECT_EQ(s_inner_blocks, 1);
  ASSERT_EQ(interp_bridge_resume_total(), records + 1);
  ResumeRecord r;
  ASSERT_TRUE(interp_bridge_resume_get(records, &r));
  EXPECT_STREQ(interp_bridge_resume_site_name(r.site), "yield_primitive");
  EXPECT_STREQ(interp_bridge_resume_kind_name(r.kind), "unwind_arm");
  EXPECT_EQ(r.from_pc, 0u);
  EXPECT_EQ(r.to_pc, 0xC08123u);
  EXPECT_EQ(r.s, 0x1EFD);
  // The fake run did not consume the unwind, so the quiescent exit cleared it, loudly.
  EXPECT_NE(err.find("[interp_bridge] stale LLE yield unwind cleared at scheduler exit (pc=$C08123)\n"),
            std::string::npos);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_FALSE(cpu_take_tailcall_return_context(nullptr, nullptr)) << "the pending context was dropped";
}

TEST_F(Bridge, PlainRunLeavesAPendingUnwindForItsOwner) {
  interp_bridge_lle_yield_unwind(&g_cpu, 0x00ABCD);
  interp_bridge_run(&g_cpu, 0x008000);
  EXPECT_TRUE(interp_bridge_lle_unwind_pending());
  EXPECT_EQ(g_interp_bridge.unwind_pc24, 0x00ABCDu);
  // A second yield records the pending unwind PC as its from PC.
  u64 n = interp_bridge_resume_total();
  interp_bridge_lle_yield_unwind(&g_cpu, 0x00BEEF);
  ResumeRecord r;
  ASSERT_TRUE(interp_bridge_resume_get(n, &r));
  EXPECT_EQ(r.from_pc, 0x00ABCDu);
  interp_bridge_lle_unwind_clear();
}

TEST_F(Bridge, BounceOwnerQueries) {
  // Outside a bounce neither holds.
  EXPECT_FALSE(interp_bridge_has_direct_paired_bounce());
  EXPECT_FALSE(interp_bridge_return_targets_owner(0x1F10, 0x1F00));

  g_interp_bridge.depth = 1;
  g_interp_bridge.owner_exit_valid = 1;
  g_interp_bridge.owner_exit_s = 0x1F00;
  g_interp_bridge.owner_is_scheduler = 0;
  g_cpu.S = 0x1EF0;
  RecompStackPush("interp");
  InterpBounceOwnerSave saved;
  interp_bridge_bounce_enter(&saved);
  EXPECT_EQ(g_interp_bridge.bounce_recomp_base, 1);
  EXPECT_TRUE(interp_bridge_has_direct_paired_bounce()) << "no frame above the base yet";
  RecompStackPush("a");  // entered at $1EF0
  RecompStackPush("b");  // also $1EF0
  EXPECT_TRUE(interp_bridge_has_direct_paired_bounce());
  g_cpu.S = 0x1EE0;
  RecompStackPush("c");
  EXPECT_FALSE(interp_bridge_has_direct_paired_bounce());

  // Frame S above the base frame's entry S, and S at or below the owner's exit S.
  EXPECT_TRUE(interp_bridge_return_targets_owner(0x1EF3, 0x1F00));
  EXPECT_FALSE(interp_bridge_return_targets_owner(0x1EF0, 0x1F00)) << "frame S not above the base";
  EXPECT_FALSE(interp_bridge_return_targets_owner(0x1EF3, 0x1F01)) << "S above the owner's exit";
  g_interp_bridge.owner_is_scheduler = 1;
  EXPECT_TRUE(interp_bridge_return_targets_owner(0x1EF3, 0x1F01)) << "a scheduler owner takes any S";
  interp_bridge_bounce_leave(&saved);
  EXPECT_EQ(g_interp_bridge.bounce_owner_depth, 0);
  EXPECT_EQ(g_interp_bridge.bounce_recomp_base, -1);
}

TEST_F(Bridge, RunLabelsShareSlotsUntilTheTableIsFull) {
  const char* a = interp_bridge_run_label(0xC08000);
  EXPECT_STREQ(a, "interp@$C08000");
  EXPECT_EQ(interp_bridge_run_label(0xC08000), a);
  // Claim slots for new PCs until the table is full; every claimed label stays.
  u32 claimed = 0;
  const char* label = nullptr;
  for (u32 pc = 0x100000; claimed <= kRunLabelSlots; pc++, claimed++) {
    label = interp_bridge_run_label(pc);
    if (std::strcmp(label, "interp@(table full)") == 0) break;
  }
  EXPECT_STREQ(label, "interp@(table full)");
  EXPECT_LT(claimed, kRunLabelSlots);
  EXPECT_EQ(interp_bridge_run_label(0xC08000), a);
  EXPECT_STREQ(interp_bridge_run_label(0x100000), "interp@$100000");
}

// Runs that start at a few PCs in turn (the frame driver's resume PC, an interrupt
// handler) each get their own label, the same one every time.
TEST_F(Bridge, RunLabelsOfPcsTakenInTurnAreTheirOwn) {
  const u32 pcs[] = {0x008267, 0x00827F, 0x00826A};
  const char* first[3];
  for (u32 k = 0; k < 3; k++) first[k] = interp_bridge_run_label(pcs[k]);
  if (std::strcmp(first[0], "interp@(table full)") == 0) GTEST_SKIP() << "the process's label table is full";
  EXPECT_STREQ(first[0], "interp@$008267");
  EXPECT_STREQ(first[1], "interp@$00827F");
  EXPECT_STREQ(first[2], "interp@$00826A");
  for (u32 k : {0u, 1u, 0u, 1u, 2u, 0u, 2u, 2u, 1u}) EXPECT_EQ(interp_bridge_run_label(pcs[k]), first[k]) << k;
}

TEST_F(Bridge, ResumeRingWrapsAt1024) {
  for (u32 i = 0; i < kResumeRingCapacity + 1; i++) lle_resume_set(0x8000 + i, kResumeSiteDeadline, 0x1F00);
  u64 total = interp_bridge_resume_total();
  ResumeRecord r;
  EXPECT_FALSE(interp_bridge_resume_get(total - kResumeRingCapacity - 1, &r));
  ASSERT_TRUE(interp_bridge_resume_get(total - kResumeRingCapacity, &r));
  ASSERT_TRUE(interp_bridge_resume_get(total - 1, &r));
  EXPECT_EQ(r.to_pc, 0x8000u + kResumeRingCapacity);
  EXPECT_EQ(r.from_pc, 0x8000u + kResumeRingCapacity - 1);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x8000u + kResumeRingCapacity);
  EXPECT_FALSE(interp_bridge_resume_get(total, &r));
  EXPECT_STREQ(interp_bridge_resume_site_name(16), "?");

  FILE* f = std::tmpfile();
  interp_bridge_dump_resume_ring(1, f);
  std::rewind(f);
  char line[256];
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_EQ(std::string(line).rfind("[interp_resume] last 1 resume-PC writes (of ", 0), 0u);
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  EXPECT_NE(std::string(line).find("deadline        set            $0083FF -> $008400 sp=1F00 depth=0 sched=0"),
            std::string::npos)
      << line;
  std::fclose(f);
}

// The whole step ring as the dump prints it, without the header (it carries the total).
std::string StepRingText() {
  FILE* f = std::tmpfile();
  interp_bridge_dump_recent_steps((int)kStepRingCapacity, f);
  std::string text;
  std::rewind(f);
  char line[256];
  if (std::fgets(line, sizeof line, f))
    while (std::fgets(line, sizeof line, f)) text += line;
  std::fclose(f);
  return text;
}

// A loop's records written in one call leave the ring as one note per step would,
// wherever in the ring they start and however many there are (more than fit too).
TEST_F(Bridge, StepLoopLeavesWhatOneNotePerStepLeaves) {
  const StepRecord loop[8] = {{0x008000, 0, 0x1F00, 0xAD}, {0x008003, 0, 0x1F01, 0x29}, {0x008005, 0, 0x1F02, 0xC9},
                              {0x008007, 0, 0x1F03, 0x09}, {0x008009, 0, 0x1F04, 0x49}, {0x00800B, 0, 0x1F05, 0x89},
                              {0x00800D, 0, 0x1F06, 0x2D}, {0x80800F, 0, 0x1F07, 0xD0}};
  struct Case {
    u32 at;  // ring slot of the first record
    u32 period, phase;
    u64 count;
  } cases[] = {
      {0, 1, 0, 0},           {0, 1, 0, 1},           {5, 1, 0, 9000},         {0, 3, 2, 2},
      {8190, 3, 1, 7},        {8191, 4, 3, 4},        {8189, 4, 0, 8192},      {100, 4, 2, 8191},
      {4000, 4, 1, 8193},     {8000, 5, 4, 20011},    {0, 7, 6, 1000},         {8185, 7, 3, 8200},
      {1, 8, 7, 16},          {8188, 8, 5, 12345},    {3000, 8, 0, 8192 + 8},
  };
  for (const Case& c : cases) {
    std::string text[2];
    for (int one_call = 0; one_call < 2; one_call++) {
      // The same ring before either: the ring's start, then a full ring and `at` records.
      while (interp_bridge_step_total() % kStepRingCapacity != 0) interp_step_note(0x7F0000, 0x0101, 0xEA);
      for (u32 k = 0; k < kStepRingCapacity + c.at; k++) interp_step_note(0x7E0000 + k, 0x0100, 0xEA);
      if (one_call) {
        interp_step_note_loop(loop, c.period, c.phase, c.count);
      } else {
        for (u64 q = 0; q < c.count; q++) {
          const StepRecord& l = loop[(c.phase + q) % c.period];
          interp_step_note(l.pc, l.s, l.opcode);
        }
      }
      text[one_call] = StepRingText();
    }
    EXPECT_TRUE(text[1] == text[0]) << "slot " << c.at << ", period " << c.period << ", phase " << c.phase
                                    << ", count " << c.count;
  }
}

TEST_F(Bridge, EdgesFoldRepeatsAmongTheLastEight) {
  u64 n0 = interp_bridge_edge_total();
  interp_edge_note(0x008000, 0x009000, kEdgeCall, 0x20, 0x1F00);
  for (u32 i = 0; i < 7; i++) interp_edge_note(0x00A000 + i, 0x00B000, kEdgeJump, 0x4C, 0x1F00);
  interp_edge_note(0x008000, 0x009000, kEdgeCall, 0x20, 0x1F00);  // 8 back: folded
  EXPECT_EQ(interp_bridge_edge_total(), n0 + 8);
  EdgeRecord e;
  ASSERT_TRUE(interp_bridge_edge_get(n0, &e));
  EXPECT_EQ(e.count, 2u);
  interp_edge_note(0x00C000, 0x00D000, kEdgeReturn, 0x60, 0x1F00);
  interp_edge_note(0x008000, 0x009000, kEdgeCall, 0x20, 0x1F00);  // now 9 back: new record
  EXPECT_EQ(interp_bridge_edge_total(), n0 + 10);
  interp_edge_note(0x008000, 0x009000, kEdgeJump, 0x20, 0x1F00);  // other kind: new record
  EXPECT_EQ(interp_bridge_edge_total(), n0 + 11);
  EXPECT_STREQ(interp_bridge_edge_kind_name(kEdgeAotCall), "aot_call");
  EXPECT_STREQ(interp_bridge_edge_kind_name(0), "?");
}

// A transfer noted again with `distance` - 1 others between folds into its record for
// every distance up to 8 (the nearest ones and the farther ones are looked at apart),
// by its 24-bit ends; at 9 it begins a new one.
TEST_F(Bridge, EdgesFoldAtEveryDistanceUpToEight) {
  for (u32 distance = 1; distance <= 9; distance++) {
    SCOPED_TRACE(distance);
    const u32 from = 0x108000 + distance * 0x100;
    const u64 first = interp_bridge_edge_total();
    interp_edge_note(from, 0x109000, kEdgeBranch, 0xD0, 0x1F00);
    for (u32 i = 1; i < distance; i++) interp_edge_note(from + i, 0x10A000, kEdgeBranch, 0xD0, 0x1F00);
    interp_edge_note(0xFF000000 | from, 0x7F109000, kEdgeBranch, 0xD0, 0x1F00);
    EdgeRecord e;
    ASSERT_TRUE(interp_bridge_edge_get(first, &e));
    EXPECT_EQ(interp_bridge_edge_total(), first + distance + (distance > 8 ? 1 : 0));
    EXPECT_EQ(e.count, distance > 8 ? 1u : 2u);
  }
}

// Transfers noted in loops of every length from one to ten, with strays between
// them, ends that differ only above 24 bits or only in the kind, and runs noted
// at once, fold and make records as a search of the last eight records would: each
// record's ends, kind and count, and the records' number, are the ones such a search
// leaves, however the transfers share the places they are looked up by.
TEST_F(Bridge, EdgesFoldAsASearchOfTheLastEightWould) {
  struct Model {
    u32 from, to;
    u8 kind;
    u32 count;
  };
  std::vector<Model> model;
  const u64 first = interp_bridge_edge_total();
  auto note = [&](u32 from, u32 to, u8 kind, u64 times) {
    if (times == 1) interp_edge_note(from, to, kind, 0x4C, 0x1F00);
    else interp_edge_note_repeat(from, to, kind, 0x4C, 0x1F00, times);
    from &= 0xFFFFFF;
    to &= 0xFFFFFF;
    const size_t n = model.size();
    for (size_t i = 1; i <= 8 && i <= n; i++) {
      Model& m = model[n - i];
      if (m.from == from && m.to == to && m.kind == kind) {
        m.count += (u32)times;
        return;
      }
    }
    model.push_back(Model{from, to, kind, (u32)times});
  };
  u32 seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  for (u32 period = 1; period <= 10; period++) {
    for (u32 round = 0; round < 6; round++) {
      for (u32 k = 0; k < period; k++) {
        const u32 from = 0x208000 + period * 0x100 + k * 4;
        // A transfer that differs only in its kind or above 24 bits now and then.
        const u8 kind = (next() % 7 == 0) ? kEdgeCall : kEdgeBranch;
        const u32 high = (next() % 5 == 0) ? 0xAB000000u : 0;
        note(high | from, 0x209000 + k, kind, next() % 9 == 0 ? 3 : 1);
      }
      if (next() % 4 == 0) note(0x20F000 + next() % 64, 0x20E000, kEdgeJump, 1);  // a stray
    }
  }
  ASSERT_EQ(interp_bridge_edge_total() - first, model.size());
  for (size_t i = 0; i < model.size(); i++) {
    EdgeRecord e;
    ASSERT_TRUE(interp_bridge_edge_get(first + i, &e));
    SCOPED_TRACE(i);
    EXPECT_EQ(e.from_pc, model[i].from);
    EXPECT_EQ(e.to_pc, model[i].to);
    EXPECT_EQ(e.kind, model[i].kind);
    EXPECT_EQ(e.count, model[i].count);
  }
  // Transfers that share their place of look-up and differ in one part only: each
  // makes a record of its own.
  auto sharing = [](u32 from, u32 to, u8 kind, int part) {
    for (u32 k = 1; k < 0x10000; k++) {
      const u32 f = part == 0 ? from + k : from, t = part == 1 ? to + k : to;
      const u8 w = part == 2 ? (u8)(kind + k) : kind;
      if (part == 2 && k > 0xFF) break;
      if (interp_edge_recent_slot(f, t, w) == interp_edge_recent_slot(from, to, kind)) return std::array<u32, 3>{f, t, w};
    }
    return std::array<u32, 3>{from, to, kind};
  };
  for (int part = 0; part < 3; part++) {
    SCOPED_TRACE(part);
    const u32 from = 0x308000 + (u32)part * 0x1000;
    const std::array<u32, 3> other = sharing(from, 0x309000, kEdgeBranch, part);
    ASSERT_NE(other, (std::array<u32, 3>{from, 0x309000, kEdgeBranch})) << "no transfer shares the place";
    const u64 before = interp_bridge_edge_total();
    interp_edge_note(from, 0x309000, kEdgeBranch, 0xD0, 0x1F00);
    // Four others between, none of them sharing the place: the first is not the last record.
    const u32 place = interp_edge_recent_slot(from, 0x309000, kEdgeBranch);
    for (u32 i = 0, spacer = from + 0x800; i < 4; spacer++)
      if (interp_edge_recent_slot(spacer, 0x30B000, kEdgeJump) != place) {
        interp_edge_note(spacer, 0x30B000, kEdgeJump, 0x4C, 0x1F00);
        i++;
      }
    interp_edge_note(other[0], other[1], (u8)other[2], 0xD0, 0x1F00);
    EXPECT_EQ(interp_bridge_edge_total(), before + 6);
    EdgeRecord e;
    ASSERT_TRUE(interp_bridge_edge_get(before, &e));
    EXPECT_EQ(e.count, 1u);
  }
}

// --- the "SRBI" block

std::vector<u32> s_events;
int RecordEvent(u32 event, CpuState*, u32, u32, const AotContinuation*, u16, AotTailRecord*) {
  s_events.push_back(event);
  return 0;
}

TEST_F(Bridge, StateBlockRoundTripAndRefusals) {
  g_bridge_bus.apu_pending_master = 0x1122334455ull;
  g_interp_bridge_write_epoch = 77;
  g_bridge_bus.continuous_read_epoch = 88;
  g_bridge_bus.dynamic_progress_epoch = 99;
  g_bridge_bus.bus_master = 1234;
  g_bridge_bus.bus_cycles = 5;
  g_bridge_bus.timing_active = 1;
  g_bridge_bus.dynamic_values[7] = BridgeDynamicValue{0x004212, 0x81, 1};
  lle_resume_set(0xC0F000, kResumeSiteQuiescent, 0);
  g_interp_bridge.wai_yield = 1;
  interp_bridge_set_master_deadline(0xABCDEF);

  u8 block[kBridgeStateBlockSize];
  interp_bridge_rb_state_save(block);
  EXPECT_EQ(interp_bridge_rb_state_size(), 584u);
  EXPECT_EQ(std::memcmp(block, "SRBI\0\0\0\0", 8), 0);
  EXPECT_EQ(block[8], 0x55);   // little-endian pending APU time
  EXPECT_EQ(block[56], 0x00);  // resume PC $C0F000
  EXPECT_EQ(block[58], 0xC0);
  EXPECT_EQ(block[72 + 7 * 8 + 4], 0x81);
  // Every field at its offset, little-endian, with its full width.
  struct Field {
    u32 offset, width;
    u64 value;
  } fields[] = {{8, 8, 0x1122334455ull}, {16, 8, 77},     {24, 8, 88}, {32, 8, 99},
                {40, 8, 1234},           {48, 4, 5},      {52, 4, 1},  {56, 4, 0xC0F000},
                {60, 4, 1},              {64, 8, 0xABCDEF}, {72 + 7 * 8, 4, 0x004212}};
  for (const Field& f : fields) {
    u64 v = 0;
    for (u32 i = 0; i < f.width; i++) v |= (u64)block[f.offset + i] << (8 * i);
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(block[72 + 7 * 8 + 5], 1);  // valid flag, then two zero bytes
  EXPECT_EQ(block[72 + 7 * 8 + 6] | block[72 + 7 * 8 + 7], 0);

  // Loading the same resume PC appends no record; tokens are reset and the hook told.
  interp_bridge_set_aot_continuation_hook(RecordEvent);
  s_events.clear();
  interp_bridge_continuation_token(3)->serial = 9;
  u64 records = interp_bridge_resume_total();
  g_bridge_bus.apu_pending_master = 0;
  g_interp_bridge_write_epoch = 0;
  g_bridge_bus.dynamic_values[7] = BridgeDynamicValue{};
  interp_bridge_set_master_deadline(0);
  ASSERT_TRUE(interp_bridge_rb_state_load(block));
  EXPECT_EQ(interp_bridge_resume_total(), records);
  EXPECT_EQ(g_bridge_bus.apu_pending_master, 0x1122334455ull);
  EXPECT_EQ(g_interp_bridge_write_epoch, 77u);
  EXPECT_EQ(g_bridge_bus.dynamic_values[7].address, 0x004212u);
  EXPECT_EQ(g_bridge_bus.dynamic_values[7].valid, 1);
  EXPECT_EQ(g_interp_bridge.master_deadline, 0xABCDEFu);
  EXPECT_EQ(interp_bridge_continuation_token(3)->serial, 0u);
  EXPECT_EQ(s_events, std::vector<u32>{kContinuationEventReset});

  // A different resume PC appends a rollback/restore record.
  lle_resume_set(0xC01111, kResumeSiteQuiescent, 0);
  records = interp_bridge_resume_total();
  ASSERT_TRUE(interp_bridge_rb_state_load(block));
  ResumeRecord r;
  ASSERT_TRUE(interp_bridge_resume_get(records, &r));
  EXPECT_STREQ(interp_bridge_resume_site_name(r.site), "rollback");
  EXPECT_STREQ(interp_bridge_resume_kind_name(r.kind), "restore");
  EXPECT_EQ(r.from_pc, 0xC01111u);
  EXPECT_EQ(r.to_pc, 0xC0F000u);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0xC0F000u);
  EXPECT_TRUE(interp_bridge_lle_took_wai());
  EXPECT_FALSE(interp_bridge_lle_took_wai());

  // Refusals change nothing.
  struct Bad {
    const char* what;
    u32 offset;
    u8 value;
  } bad[] = {{"magic", 0, 'X'}, {"reserved word", 5, 1}, {"timing flag", 52, 2},
             {"resume PC", 59, 1}, {"cache valid flag", 72 + 8 * 3 + 5, 2}};
  for (const Bad& b : bad) {
    u8 spoiled[kBridgeStateBlockSize];
    std::memcpy(spoiled, block, sizeof spoiled);
    spoiled[b.offset] = b.value;
    g_interp_bridge_write_epoch = 5;
    s_events.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(interp_bridge_rb_state_load(spoiled)) << b.what;
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_interp_bridge_write_epoch, 5u) << b.what;
    EXPECT_TRUE(s_events.empty()) << b.what;
  }
  EXPECT_FALSE(interp_bridge_rb_state_load(nullptr));
  interp_bridge_set_aot_continuation_hook(nullptr);
}

TEST_F(Bridge, GuestScopeIdleAndUnwind) {
  EXPECT_TRUE(interp_bridge_guest_scope_idle());
  g_interp_bridge.depth = 2;
  g_interp_bridge.sched_depth = 1;
  g_interp_bridge.unwind_active = 1;
  EXPECT_FALSE(interp_bridge_guest_scope_idle());
  // What a long jump out of a hook call inside a run leaves behind.
  g_interp_apu_driving = 1;
  interp_bridge_pre_opcode_context()->cpu = &g_cpu;
  interp_bridge_pre_opcode_context()->can_yield = 1;
  interp_bridge_pre_opcode_redirect(0x008000);
  interp_bridge_set_idle_poll_now(1);
  interp_bridge_guest_scope_unwind();
  EXPECT_TRUE(interp_bridge_guest_scope_idle());
  EXPECT_EQ(g_interp_bridge.bounce_recomp_base, -1);
  EXPECT_EQ(g_interp_apu_driving, 0);
  EXPECT_EQ(interp_bridge_pre_opcode_context()->cpu, nullptr);
  EXPECT_FALSE(interp_bridge_source_opcode_available(&g_cpu));
  EXPECT_FALSE(interp_bridge_take_pre_opcode_redirect(nullptr));
  EXPECT_EQ(interp_bridge_idle_poll_now(), 0u);
}

// The write logger's halt ends with the engine's recent steps and resume records.
TEST(BridgeDeath, WriteLogHaltDumpsRecentEngineHistory) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        std::string spec = "0:1ff:" + (zvtest::build_dir() + "/bridge_wlog_halt.txt");
        setenv("OSTRELVANE_WLOG_ADDR", spec.c_str(), 1);
        setenv("OSTRELVANE_WLOG_ADDR_HALT", "101:10", 1);
        static u8 ram[0x20000];
        cpu_state_init(&g_cpu, ram);
        wlog_install();
        interp_step_note(0x00C123, 0x01F0, 0xEA);
        cpu_write8(&g_cpu, 0x7E, 0x0101, 0x20);
      },
      ::testing::ExitedWithCode(kWlogHaltExitStatus),
      "HALT: write of 20(.|\n)*\\[interp_recent\\] last(.|\n)*\\$00C123 op=EA(.|\n)*\\[interp_resume\\]");
}

TEST(BridgePolicy, ExclusionsAndSchedulerPolicy) {
  u32 pcs[20];
  for (u32 i = 0; i < 20; i++) pcs[i] = 0xFF000000 | (0xC08000 + i);
  interp_bridge_set_lle_bounce_exclusions(pcs, 20);
  EXPECT_EQ(interp_bridge_lle_bounce_exclusion_count(), 16u);
  EXPECT_EQ(interp_bridge_lle_bounce_exclusions()[15], 0xC0800Fu);
  interp_bridge_set_lle_bounce_exclusions(nullptr, 0);
  EXPECT_EQ(interp_bridge_set_scheduler_aot_policy(42), 1);
  EXPECT_EQ(interp_bridge_set_scheduler_aot_policy(-7), -1);
  EXPECT_EQ(interp_bridge_set_scheduler_aot_policy(0), 0);
  interp_bridge_set_scheduler_aot_policy(-1);
}

}  // namespace
