// Wait-loop fast paths on the real run loop: a repeating state ends a quiescent run,
// an idle-poll loop is replayed to the deadline (and not while an IRQ could come),
// the scheduler's flag loop and the stable poll, the replay admission rules, and the
// vertical-blank fast-forward targets as a table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/native_blocks.h"
#include "engine/recomp_entry.h"
#include "engine/wait_loops.h"
#include "engine_fixture.h"
#include "snes/dma.h"

namespace zvtest {
namespace {

class WaitLoops : public EngineFixture {
 protected:
  void SetUp() override {
    unsetenv("OSTRELVANE_NO_POLLGATE");
    wait_loops_forget_for_tests();
    // A quiescent three-step loop, a four-step idle-poll loop, and a scheduler flag loop.
    rom_.place(0x008000, {0xEA, 0xEA, 0x80, 0xFC});        // NOP; NOP; BRA $8000
    rom_.place(0x008100, {0xA5, 0x10, 0xEA, 0xEA, 0x80, 0xFA});  // LDA $10; NOP; NOP; BRA $8100
    rom_.place(0x008200, {0xAD, 0x50, 0x00, 0xD0, 0xFB});  // LDA $0050; BNE $8200
    // The title's direct-page flag loop and one of its vertical-blank waits.
    rom_.place(0xC084B2, {0xA5, 0xD9, 0xF0, 0xFC, 0x80, 0xFE});  // LDA $D9; BEQ $84B2; BRA $84B6
    rom_.place(0xC0849E, {0xAD, 0x12, 0x42, 0x10, 0xFB});        // LDA $4212; BPL $849E
    rom_.place(0xC084A3, {0x80, 0xFE});                          // BRA $84A3
    Boot();
    wait_loops_install();
    interp_bridge_clear_idle_polls();
  }
  void TearDown() override {
    g_interp_run_fast_path = nullptr;
    interp_bridge_clear_idle_polls();
    unsetenv("OSTRELVANE_NO_POLLGATE");
    wait_loops_forget_for_tests();
    EngineFixture::TearDown();
  }
  // The state in which the flag loop at $C0:84B2 is taken over: interrupts on, an
  // 8-bit accumulator, D at 0, the V timer at 216, with $D9 as given.
  void ArmFlagLoop(u8 d9) {
    g_cpu.i = 0;
    g_cpu.m = 1;
    g_cpu.D = 0;
    snes_->vIrqEnabled = 1;
    snes_->vTime = 216;
    g_ram[0xD9] = d9;
  }
  static ResumeRecord Last() {
    ResumeRecord r{};
    interp_bridge_resume_get(interp_bridge_resume_total() - 1, &r);
    return r;
  }
};

// A jump-in PC noted as one whose body starts with a jump to itself: the first step of
// a run there (that PC, that mode) leaves no idle record, every other step keeps its
// own, and the run ends where it would. Forgetting the notes gives the engine its own
// fast path back.
TEST_F(WaitLoops, ANotedJumpInLeavesOutOnlyItsFirstStepsRecord) {
  const u8 m = g_cpu.m, x = g_cpu.x, e = g_cpu.e;
  struct Case {
    const char* what;
    bool note;
    u32 pc;
    u8 m;
    bool first_kept;
  } cases[] = {
      {"nothing noted", false, 0x008000, m, true},
      {"the run's PC and mode", true, 0x008000, m, false},
      {"another PC", true, 0x008001, m, true},
      {"another accumulator width", true, 0x008000, (u8)!m, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wait_loops_forget_for_tests();
    recomp_entry_forget_idle_entries();
    EXPECT_EQ(g_interp_run_fast_path, wait_loops_fast_path);
    if (c.note) recomp_entry_note_idle_entry(recomp_idle_entry_key(c.pc, c.m, x, e));
    for (u32 d = 0; d <= kWaitPoolDepth; d++)
      if (WaitRunTables* t = wait_loops_tables_at_depth((i32)d)) std::fill(t->slot_owner, t->slot_owner + kWaitSnapshotSlots, 0xFF);
    u64 steps = g_interp_bridge_steps;
    EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008000), 1u);
    EXPECT_EQ(g_interp_bridge_steps - steps, 7u);
    EXPECT_EQ(Last().to_pc, 0x008001u);
    // The run's tables: the ones holding its later steps, $8000 again at step 3.
    WaitRunTables* run_tables = nullptr;
    for (u32 d = 0; d <= kWaitPoolDepth && !run_tables; d++) {
      WaitRunTables* t = wait_loops_tables_at_depth((i32)d);
      if (t && t->slot_owner[3] != 0xFF && t->snapshots[3].pc == 0x008000u) run_tables = t;
    }
    ASSERT_NE(run_tables, nullptr);
    EXPECT_EQ(run_tables->slot_owner[0] != 0xFF, c.first_kept);
  }
  recomp_entry_forget_idle_entries();
  EXPECT_EQ(g_interp_run_fast_path, wait_loops_fast_path);
}

// With a jump-in noted the engine's hook answers stage 10 of quiescent runs itself:
// the scheduler's flag loop, its stable poll and a quiescent run end as under the
// wait-loop hook alone (steps, result, resume records, registers).
TEST_F(WaitLoops, TheIdleEntryHookEndsRunsAsTheWaitLoopHook) {
  struct Outcome {
    u32 result;
    u64 steps, records;
    ResumeRecord last;
    u8 m, db;
  };
  auto run = [&](int which, bool noted) {
    wait_loops_forget_for_tests();
    recomp_entry_forget_idle_entries();
    if (noted) recomp_entry_note_idle_entry(recomp_idle_entry_key(0x009000, g_cpu.m, g_cpu.x, g_cpu.e));
    EXPECT_EQ(g_interp_run_fast_path != wait_loops_fast_path, noted);
    g_cpu.m = 0;
    g_cpu.DB = 0x7E;
    u64 steps = g_interp_bridge_steps, records = interp_bridge_resume_total();
    Outcome o{};
    if (which == 2)
      o.result = interp_bridge_run_until_quiescent(&g_cpu, 0x008000);
    else
      o.result = interp_bridge_run_loop(&g_cpu, 0x008200, 0x008200, 0x0050, 0x01);
    o.steps = g_interp_bridge_steps - steps;
    o.records = interp_bridge_resume_total() - records;
    o.last = Last();
    o.m = g_cpu.m;
    o.db = g_cpu.DB;
    recomp_entry_forget_idle_entries();
    return o;
  };
  const struct {
    const char* what;
    const char* no_pollgate;
    u8 flag;
    int which;
  } cases[] = {
      {"flag loop, flag differs", "1", 0x05, 0}, {"flag loop, flag equal", "1", 0x01, 0},
      {"stable poll", nullptr, 0x05, 1},        {"quiescent loop", nullptr, 0x05, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.no_pollgate)
      setenv("OSTRELVANE_NO_POLLGATE", c.no_pollgate, 1);
    else
      unsetenv("OSTRELVANE_NO_POLLGATE");
    g_ram[0x50] = c.flag;
    Outcome plain = run(c.which, false);
    Outcome hooked = run(c.which, true);
    EXPECT_EQ(hooked.result, plain.result);
    EXPECT_EQ(hooked.steps, plain.steps);
    EXPECT_EQ(hooked.records, plain.records);
    EXPECT_EQ(hooked.last.site, plain.last.site);
    EXPECT_EQ(hooked.last.to_pc, plain.last.to_pc);
    EXPECT_EQ(hooked.m, plain.m);
    EXPECT_EQ(hooked.db, plain.db);
  }
}

// The state at $8001 is seen at steps 1, 4 and 7: the third pass ends the run.
TEST_F(WaitLoops, ThreeStepLoopIsQuiescent) {
  u64 steps = g_interp_bridge_steps;
  g_interp_bridge.quiescent_yield = 0;
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008000), 1u);
  EXPECT_EQ(g_interp_bridge_steps - steps, 7u);
  ResumeRecord r = Last();
  EXPECT_EQ(r.site, kResumeSiteQuiescent);
  EXPECT_EQ(r.kind, kResumeKindSet);
  EXPECT_EQ(r.to_pc, 0x008001u);
  EXPECT_EQ(g_interp_bridge.quiescent_yield, 1);
}

// With the poll registered and a deadline set, the loop is replayed from its recorded
// timings up to the deadline instead of being executed.
TEST_F(WaitLoops, IdlePollLoopReplayedToDeadline) {
  ASSERT_TRUE(interp_bridge_set_idle_poll(0x008100));
  g_ram[0x10] = 0x00;
  u64 start = g_cpu.master_clock;
  u64 deadline = start + 200000;
  interp_bridge_set_master_deadline(deadline);
  NativeOnlyBridgeStats before = g_native_only_bridge_stats;
  u64 steps = g_interp_bridge_steps;
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008100), 1u);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_native_only_bridge_stats.idle_replays - before.idle_replays, 1u);
  u64 replayed = g_native_only_bridge_stats.idle_replay_steps - before.idle_replay_steps;
  EXPECT_GT(replayed, 1000u);
  EXPECT_LT(g_interp_bridge_steps - steps - replayed, 40u);  // only a few passes really ran
  EXPECT_GE(g_cpu.master_clock, deadline);
  EXPECT_LT(g_cpu.master_clock, deadline + 200);
  ResumeRecord r = Last();
  EXPECT_EQ(r.site, kResumeSiteDeadline);
  EXPECT_TRUE(r.to_pc >= 0x008100 && r.to_pc <= 0x008104) << std::hex << r.to_pc;
  EXPECT_EQ(g_cpu.PB, 0x00);  // registers are a consistent point of the loop
}

TEST_F(WaitLoops, NoReplayWhileAnIrqCouldArrive) {
  ASSERT_TRUE(interp_bridge_set_idle_poll(0x008100));
  g_cpu.i = 0;
  snes_->hIrqEnabled = 1;
  snes_->hTime = 0x1FF;  // never reached
  interp_bridge_set_master_deadline(g_cpu.master_clock + 20000);
  u64 replays = g_native_only_bridge_stats.idle_replays;
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008100), 1u);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_native_only_bridge_stats.idle_replays, replays);
  // Without a registered poll the loop is not replayed either.
  interp_bridge_clear_idle_polls();
  g_cpu.i = 1;
  snes_->hIrqEnabled = 0;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 20000);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008100), 1u);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_native_only_bridge_stats.idle_replays, replays);
}

// The flag loop at the scheduler's yield PC goes on below 17 steps and then ends the
// run without a resume record; an equal flag ends it with one.
TEST_F(WaitLoops, SchedulerFlagLoop) {
  setenv("OSTRELVANE_NO_POLLGATE", "1", 1);
  wait_loops_forget_for_tests();
  g_ram[0x50] = 0x05;
  u64 steps = g_interp_bridge_steps;
  u64 records = interp_bridge_resume_total();
  EXPECT_EQ(interp_bridge_run_loop(&g_cpu, 0x008200, 0x008200, 0x0050, 0x01), 1u);
  EXPECT_EQ(g_interp_bridge_steps - steps, 18u);  // visits at steps 0, 2, ..., 18
  EXPECT_EQ(interp_bridge_resume_total(), records);
  EXPECT_EQ(g_cpu.DB, g_cpu.PB);  // the loop's canonical state
  EXPECT_EQ(g_cpu.m, 1);

  g_ram[0x50] = 0x01;
  EXPECT_EQ(interp_bridge_run_loop(&g_cpu, 0x008200, 0x008200, 0x0050, 0x01), 1u);
  ResumeRecord r = Last();
  EXPECT_EQ(r.site, kResumeSiteYieldFlag);
  EXPECT_EQ(r.to_pc, 0x008200u);
}

// With the poll gate on, the same loop is a stable poll on its third visit.
TEST_F(WaitLoops, StablePollEndsSchedulerRun) {
  g_ram[0x50] = 0x05;
  u64 steps = g_interp_bridge_steps;
  EXPECT_EQ(interp_bridge_run_loop(&g_cpu, 0x008200, 0x008200, 0x0050, 0x01), 1u);
  EXPECT_EQ(g_interp_bridge_steps - steps, 4u);
  ResumeRecord r = Last();
  EXPECT_EQ(r.site, kResumeSiteStablePoll);
  EXPECT_EQ(r.to_pc, 0x008200u);
}

// The flag loop at $C0:84B2 advances the clock itself while $D9 stays 0 and hands
// over at the instruction after the BEQ once it is set; a V timer other than 216
// leaves it to the interpreter.
TEST_F(WaitLoops, DirectPageFlagLoop) {
  ArmFlagLoop(0);
  u64 skips = g_native_only_bridge_stats.dp_wait_loop_skips;
  u64 steps = g_interp_bridge_steps;
  u64 deadline = g_cpu.master_clock + 3000;
  interp_bridge_set_master_deadline(deadline);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0xC084B2), 1u);
  EXPECT_EQ(g_native_only_bridge_stats.dp_wait_loop_skips - skips, 1u);
  EXPECT_EQ(g_interp_bridge_steps, steps);  // nothing interpreted
  EXPECT_GE(g_cpu.master_clock, deadline);
  ResumeRecord r = Last();
  EXPECT_EQ(r.site, kResumeSiteD9Deadline);
  EXPECT_TRUE(r.to_pc == 0xC084B2u || r.to_pc == 0xC084B4u) << std::hex << r.to_pc;

  g_ram[0xD9] = 1;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 3000);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0xC084B2), 1u);
  r = Last();
  EXPECT_EQ(r.site, kResumeSiteQuiescent);
  EXPECT_EQ(r.to_pc, 0xC084B6u);
  EXPECT_EQ(g_cpu.A & 0xFF, 1);

  g_ram[0xD9] = 0;
  snes_->vTime = 215;
  skips = g_native_only_bridge_stats.dp_wait_loop_skips;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 3000);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0xC084B2), 1u);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_native_only_bridge_stats.dp_wait_loop_skips, skips);
  EXPECT_NE(Last().site, kResumeSiteD9Deadline);
}

// The flag loop left at $84B6 hands the step there to the hooks registered at that PC,
// whether the run takes its steps on the short path or (with a per-step hook) on the
// full loop, and both leave the same run.
int s_exit_hook_calls = 0;
void CountExitHook(CpuState*, u32) { s_exit_hook_calls++; }
void NopBlockEnter(u32, u16, u16, u16) {}

TEST_F(WaitLoops, HooksWhereTheFlagLoopIsLeftRun) {
  struct Outcome {
    int calls;
    u64 master;
    u32 to_pc;
    u8 site;
  };
  auto run = [&](bool full) {
    Boot();
    wait_loops_install();
    wait_loops_forget_for_tests();
    ArmFlagLoop(1);
    s_exit_hook_calls = 0;
    EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0xC084B6, CountExitHook));
    g_interp_block_enter_hook = full ? NopBlockEnter : nullptr;
    interp_bridge_set_master_deadline(g_cpu.master_clock + 3000);
    const u64 skips = g_native_only_bridge_stats.dp_wait_loop_skips;
    EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0xC084B2), 1u);
    EXPECT_EQ(g_native_only_bridge_stats.dp_wait_loop_skips - skips, 1u) << "the flag loop ran";
    g_interp_block_enter_hook = nullptr;
    interp_bridge_set_pre_opcode_hook(0xC084B6, nullptr);
    const ResumeRecord r = Last();
    return Outcome{s_exit_hook_calls, g_cpu.master_clock, r.to_pc, r.site};
  };
  const Outcome lean = run(false), full = run(true);
  EXPECT_GE(lean.calls, 1);
  EXPECT_EQ(lean.calls, full.calls);
  EXPECT_EQ(lean.master, full.master);
  EXPECT_EQ(lean.to_pc, full.to_pc);
  EXPECT_EQ(lean.site, full.site);
}

// A vertical-blank wait after the first frames jumps to the first pass inside the
// blank, stopping at the deadline when that comes first.
TEST_F(WaitLoops, VblankFastForward) {
  g_cpu.i = 0;
  snes_frame_counter = 20;
  g_cpu.master_clock += 100 * 1364;  // into the picture
  snes_sync_master_clock(snes_, g_cpu.master_clock);
  u64 ffs = g_native_only_bridge_stats.vblank_fast_forwards;
  u64 master = g_cpu.master_clock;
  u32 line = snes_->line;
  ASSERT_TRUE(line >= 1 && line <= 224) << line;
  u64 target = wait_vblank_ff_target(0xAD, 0x10, master, line, false, 0);
  ASSERT_GT(target, master);
  interp_bridge_set_master_deadline(master + 400000);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0xC0849E), 1u);
  EXPECT_EQ(g_native_only_bridge_stats.vblank_fast_forwards - ffs, 1u);
  EXPECT_GE(snes_->line, 225u);
  EXPECT_EQ(Last().to_pc, 0xC084A3u);  // the LDA saw the blank and the BPL fell through

  // Early frames are not skipped.
  snes_frame_counter = 5;
  ffs = g_native_only_bridge_stats.vblank_fast_forwards;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 2000);
  interp_bridge_run_until_quiescent(&g_cpu, 0xC0849E);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_native_only_bridge_stats.vblank_fast_forwards, ffs);
  snes_frame_counter = 0;
}

TEST_F(WaitLoops, ReplayAdmission) {
  EXPECT_TRUE(bridge_idle_replay_allowed(1, 4));
  EXPECT_FALSE(bridge_idle_replay_allowed(1, 0));
  EXPECT_FALSE(bridge_idle_replay_allowed(1, 33));
  EXPECT_TRUE(bridge_idle_replay_allowed(0, 4));
  snes_->vIrqEnabled = 1;
  EXPECT_FALSE(bridge_idle_replay_allowed(0, 4));
  EXPECT_TRUE(bridge_idle_replay_allowed(1, 4));
  snes_->vIrqEnabled = 0;
  DmaChannel& ch = snes_->dma->channels[3];
  ch.hdmaActive = 1;
  ch.terminated = 0;
  ch.bAddress = 0x80;  // the WRAM port
  EXPECT_FALSE(bridge_idle_replay_allowed(1, 4));
  ch.bAddress = 0x22;
  EXPECT_TRUE(bridge_idle_replay_allowed(1, 4));
  ch.bAddress = 0x7D;
  ch.terminated = 1;
  EXPECT_TRUE(bridge_idle_replay_allowed(1, 4));
  ch = DmaChannel{};
}

// Fast-forward targets: each row gives the loop's LDA and branch, the master clock as
// line and dot, the V-IRQ settings and the expected target (0 = no skip).
// The bucket as the fields define it, packed one by one: the snapshot's layout lets
// wait_state_bucket load them as words, and each field must land where it is packed
// here. Every field is taken through values that fill all its bits, one at a time.
u32 bucket_by_fields(const WaitSnapshot& s) {
  constexpr u64 k = 0x9E3779B97F4A7C15ull;
  u64 h = ((u64)s.y + ((u64)s.x << 16) + ((u64)s.a << 32)) ^ ((u64)(s.pc & 0xFFFFFF) * k);
  h = (h * k) ^ ((u64)s.pb + ((u64)s.db << 8) + ((u64)s.d << 16) + ((u64)s.s << 32));
  h = (h * k) ^ ((u64)s.c + ((u64)s.z << 8) + ((u64)s.v << 16) + ((u64)s.n << 24) + ((u64)s.i << 32) +
                 ((u64)s.dflag << 40) + ((u64)s.mflag << 48) + ((u64)s.xflag << 56));
  h = (h * k) ^ s.e;
  h = (h * k) ^ s.write_epoch;
  h = (h * k) ^ s.idle_live_epoch;
  return (u32)((h * k) >> 58);
}

TEST(WaitStateBucket, EachFieldPackedInItsOwnPlace) {
  WaitSnapshot base{};
  base.pc = 0xC08123;
  base.a = 0x1234, base.x = 0x5678, base.y = 0x9ABC, base.s = 0x01FF, base.d = 0x4300;
  base.db = 0x7E, base.pb = 0xC0;
  base.c = 1, base.z = 0, base.v = 1, base.n = 0, base.i = 1, base.dflag = 0, base.xflag = 1, base.mflag = 0;
  base.e = 0;
  base.write_epoch = 77, base.idle_live_epoch = 5;
  struct Field {
    const char* name;
    void (*set)(WaitSnapshot&, u64);
  };
  const Field fields[] = {
      {"pc", [](WaitSnapshot& s, u64 v) { s.pc = (u32)v; }},
      {"a", [](WaitSnapshot& s, u64 v) { s.a = (u16)v; }},
      {"x", [](WaitSnapshot& s, u64 v) { s.x = (u16)v; }},
      {"y", [](WaitSnapshot& s, u64 v) { s.y = (u16)v; }},
      {"s", [](WaitSnapshot& s, u64 v) { s.s = (u16)v; }},
      {"d", [](WaitSnapshot& s, u64 v) { s.d = (u16)v; }},
      {"db", [](WaitSnapshot& s, u64 v) { s.db = (u8)v; }},
      {"pb", [](WaitSnapshot& s, u64 v) { s.pb = (u8)v; }},
      {"c", [](WaitSnapshot& s, u64 v) { s.c = (u8)v; }},
      {"z", [](WaitSnapshot& s, u64 v) { s.z = (u8)v; }},
      {"v", [](WaitSnapshot& s, u64 v) { s.v = (u8)v; }},
      {"n", [](WaitSnapshot& s, u64 v) { s.n = (u8)v; }},
      {"i", [](WaitSnapshot& s, u64 v) { s.i = (u8)v; }},
      {"dflag", [](WaitSnapshot& s, u64 v) { s.dflag = (u8)v; }},
      {"xflag", [](WaitSnapshot& s, u64 v) { s.xflag = (u8)v; }},
      {"mflag", [](WaitSnapshot& s, u64 v) { s.mflag = (u8)v; }},
      {"e", [](WaitSnapshot& s, u64 v) { s.e = (u8)v; }},
      {"write_epoch", [](WaitSnapshot& s, u64 v) { s.write_epoch = v; }},
      {"idle_live_epoch", [](WaitSnapshot& s, u64 v) { s.idle_live_epoch = v; }},
  };
  const u64 values[] = {0, 1, 0x80, 0xFF, 0x0100, 0x8000, 0xFFFF, 0xFFFFFF, 0x1FFFFFF, 0xFFFFFFFF, ~0ull};
  for (const Field& f : fields) {
    for (u64 v : values) {
      SCOPED_TRACE(testing::Message() << f.name << " = " << std::hex << v);
      WaitSnapshot s = base;
      f.set(s, v);
      EXPECT_EQ(wait_state_bucket(s), bucket_by_fields(s));
    }
  }
  // What the idle detection compares but does not hash leaves the bucket alone.
  WaitSnapshot other = base;
  other.continuous_read_epoch = 9, other.volatile_read_epoch = 3, other.native_opcodes = 11;
  other.step = 40, other.repeat = 2, other.idle_repeat = 1;
  EXPECT_EQ(wait_state_bucket(other), wait_state_bucket(base));
}

TEST(WaitVblankTarget, Table) {
  struct Row {
    u8 load, branch;
    u32 line, dot;
    bool virq;
    u16 vtime;
    u64 expect_offset;  // target - master, 0 = none
  };
  auto intra = [](u32 line, u32 dot) { return (u64)line * 1364 + dot; };
  auto down = [](u64 d, u64 cost) { return d - d % cost; };
  auto up = [](u64 d, u64 cost) { return (d + cost - 1) - (d + cost - 1) % cost; };
  const Row rows[] = {
      // Waiting for vertical blank to begin: the first pass inside it.
      {0xAD, 0x10, 100, 50, false, 0, up(306900 - intra(100, 50), 42)},
      {0xAF, 0x10, 100, 50, false, 0, up(306900 - intra(100, 50), 48)},
      // An IRQ line ahead: the last pass before it.
      {0xAD, 0x10, 100, 50, true, 180, down(180 * 1364 - intra(100, 50) - 1, 42)},
      // The IRQ line already passed or outside the picture: vertical blank again.
      {0xAD, 0x10, 100, 50, true, 90, up(306900 - intra(100, 50), 42)},
      {0xAD, 0x10, 100, 50, true, 230, up(306900 - intra(100, 50), 42)},
      // Line 0 and lines in vertical blank are not skipped for BPL.
      {0xAD, 0x10, 0, 10, false, 0, 0},
      {0xAD, 0x10, 230, 10, false, 0, 0},
      // Too close to vertical blank for one more pass.
      {0xAD, 0x10, 224, 1364 - 41, false, 0, 0},
      // Waiting for vertical blank to end: the last pass before the frame ends.
      {0xAD, 0x30, 240, 0, false, 0, down(357368 - intra(240, 0), 42)},
      {0xAD, 0x30, 240, 0, true, 250, 0},
      {0xAD, 0x30, 240, 0, true, 100, down(357368 - intra(240, 0), 42)},
      {0xAD, 0x30, 100, 0, false, 0, 0},
      // Other code.
      {0xAD, 0xD0, 100, 0, false, 0, 0},
      {0xA5, 0x10, 100, 0, false, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << (int)r.load << " " << (int)r.branch << std::dec << " line "
                                    << r.line << " vtime " << r.vtime);
    u64 master = 5ull * 357368 + intra(r.line, r.dot);
    u64 target = wait_vblank_ff_target(r.load, r.branch, master, r.line, r.virq, r.vtime);
    EXPECT_EQ(target - master, r.expect_offset);
    if (r.expect_offset) {
      // Targets land on whole loop passes.
      EXPECT_EQ((target - master) % (r.load == 0xAD ? 42 : 48), 0u);
    }
  }
}

}  // namespace
}  // namespace zvtest
