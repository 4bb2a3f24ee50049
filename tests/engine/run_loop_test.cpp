#include "engine/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "engine/bridge.h"
#include "engine/native_blocks.h"
#include "engine/recomp_entry.h"
#include "engine/run_loop_words.h"
#include "engine/wait_loops.h"
#include "guest/io_regs.h"
#include "engine_fixture.h"

namespace {

using zvtest::EngineFixture;

class RunLoop : public EngineFixture {
 protected:
  void SetUp() override {
    // Returns and nesting.
    rom_.place(0x008000, {0x60});                    // RTS
    rom_.place(0x008010, {0x6B});                    // RTL
    rom_.place(0x008020, {0x20, 0x30, 0x80, 0x60});  // JSR $8030; RTS
    rom_.place(0x008030, {0x60});                    // RTS
    rom_.place(0x008040, {0x68, 0xA2, 0x07, 0x60});  // PLA; LDX #7; RTS
    // Spins, WAI, RTI.
    rom_.place(0x008200, {0x80, 0xFE});                    // BRA *
    rom_.place(0x008300, {0xEA, 0xCB, 0xEA, 0x80, 0xFE});  // NOP; WAI; NOP; BRA *
    rom_.place(0x008310, {0xEA, 0xCB, 0x60});              // NOP; WAI; RTS
    rom_.place(0x008400, {0xA2, 0x03, 0x40});              // LDX #3; RTI
    rom_.place(0x008410, {0xE6, 0x10, 0x80, 0xFC});        // INC $10; BRA -4
    // Hooks and polls.
    rom_.place(0x008500, {0xA9, 0x01, 0xA9, 0x02, 0x60});  // LDA #1; LDA #2 (hooked); RTS
    rom_.place(0x008510, {0x60});
    rom_.place(0x008600, {0xEA, 0x60});              // NOP (hooked); RTS
    rom_.place(0x008700, {0xAD, 0x12, 0x42, 0x60});  // LDA $4212; RTS
    rom_.place(0x008720, {0xF4, 0xAE, 0xC2, 0xFA, 0xFA, 0x60});  // PEA $C2AE; PLX; PLX; RTS
    // A loop with a status read, stores, a call and a register write, entered plainly
    // (ends at its RTS) or from an interrupt run at $8820 (JSR $8800; RTI).
    rom_.place(0x008800, {0xA2, 0x30,              // LDX #$30
                          0xAD, 0x12, 0x42,        // LDA $4212
                          0x95, 0x10,              // STA $10,X
                          0xE6, 0x50,              // INC $50
                          0x20, 0x40, 0x88,        // JSR $8840
                          0xCA,                    // DEX
                          0xD0, 0xF3,              // BNE $8802
                          0x8D, 0x00, 0x21,        // STA $2100
                          0x60});                  // RTS
    rom_.place(0x008820, {0x20, 0x00, 0x88, 0x40});              // JSR $8800; RTI
    rom_.place(0x008840, {0xA5, 0x50, 0x8D, 0x60, 0x00, 0x60});  // LDA $50; STA $0060; RTS
    rom_.place(0x008A00, {0xE6, 0x51, 0x60});                    // INC $51; RTS (a hook's own run)
    // Where the loop's RTS returns in a quiescent run (the compared runs' frame).
    rom_.place(0x009000, {0x80, 0xFE});  // BRA *
    Boot();
  }
};

TEST_F(RunLoop, StepCapSwitch) {
  struct Case {
    const char* text;
    u32 cap;
  } cases[] = {{nullptr, 2000000}, {"5", 1000}, {"1000", 1000}, {"1001", 1001}, {"junk", 1000}, {"250000", 250000}};
  for (const Case& c : cases) EXPECT_EQ(interp_run_step_cap_parse(c.text), c.cap) << (c.text ? c.text : "unset");
}

// A plain run ends at the first return after which S is above its entry level.
TEST_F(RunLoop, PlainRunEndsAtReturnPastEntryLevel) {
  struct Case {
    const char* what;
    u32 entry;
    u16 s_after;
    u32 return_pc;
  } cases[] = {
      {"RTS at the entry level", 0x008000, 0x01F2, 0x009000},
      {"RTL at the entry level", 0x008010, 0x01F3, 0x029000},
      {"a nested RTS continues", 0x008020, 0x01F2, 0x009000},
      {"a pull above the level continues", 0x008040, 0x01F3, 0x009000},
  };
  for (const Case& c : cases) {
    g_cpu.S = 0x01F0;
    g_cpu.X = 0;
    g_cpu.PB = 0;
    u16 r = 0x9000 - 1;
    // One extra byte below the frame for PLA; the RTL frame carries its bank.
    if (c.entry == 0x008040) {
      g_ram[0x01F1] = 0xAA;
      g_ram[0x01F2] = (u8)r;
      g_ram[0x01F3] = (u8)(r >> 8);
    } else {
      g_ram[0x01F1] = (u8)r;
      g_ram[0x01F2] = (u8)(r >> 8);
      g_ram[0x01F3] = 0x02;
    }
    u32 ret = 0;
    u32 result = interp_bridge_run_ex2(&g_cpu, c.entry, 0x01F0, nullptr, &ret, 0, 0, 0, 0, nullptr, 0, 0);
    EXPECT_EQ(result, 1u) << c.what;
    EXPECT_EQ(g_cpu.S, c.s_after) << c.what;
    EXPECT_EQ(ret, c.return_pc) << c.what;
    if (c.entry == 0x008040) {
      EXPECT_EQ(g_cpu.X, 7) << c.what;
    }
  }
}

TEST_F(RunLoop, QuiescentRunStopsAtTheDeadline) {
  u64 before = interp_bridge_resume_total();
  u64 start = g_cpu.master_clock;
  interp_bridge_set_master_deadline(start + 5000);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008200), 1u);
  EXPECT_GE(g_cpu.master_clock, start + 5000);
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  EXPECT_EQ(rec.site, kResumeSiteDeadline);
  EXPECT_EQ(rec.kind, kResumeKindSet);
  EXPECT_EQ(rec.to_pc, 0x008200u);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x008200u);
  EXPECT_FALSE(interp_bridge_lle_unwind_pending());  // a quiescent run does not arm an unwind
}

// A plain run outside any scheduler ignores the deadline and bails at the cap.
TEST_F(RunLoop, PlainRunIgnoresTheDeadlineAndBailsAtTheStepCap) {
  u64 before = interp_bridge_resume_total();
  u64 steps = g_interp_bridge_steps;
  interp_bridge_set_master_deadline(1);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008200), 0u);
  EXPECT_EQ(g_interp_bridge_steps - steps, (u64)interp_run_step_cap());
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  EXPECT_EQ(rec.site, kResumeSiteStepCap);
  EXPECT_EQ(rec.to_pc, 0x008200u);
  EXPECT_EQ(g_cpu.PB, 0);
}

// The report a run bailing at the cap prints reads no I/O register: the loop's own
// reads of the work-RAM data port are the only ones that move its address.
TEST_F(RunLoop, TheStepCapsReportLeavesADataPortAsTheLoopLeftIt) {
  rom_.place(0x008900, {0xCD, 0x80, 0x21, 0x80, 0xFB});  // CMP $2180; BRA -5
  Boot();
  snes_->wramAddress = 0x100;
  const u64 before = interp_bridge_resume_total();
  const u64 steps = g_interp_bridge_steps;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008900), 0u);
  const u64 taken = g_interp_bridge_steps - steps;
  ResumeRecord rec;
  ASSERT_TRUE(LastResume(before, &rec));
  ASSERT_EQ(rec.site, kResumeSiteStepCap);
  ASSERT_EQ(rec.to_pc, 0x008900u);  // stopped at the CMP, with as many CMPs as branches behind it
  ASSERT_EQ(taken % 2, 0u);
  EXPECT_EQ(snes_->wramAddress, (0x100 + taken / 2) & 0x1FFFF);
}

// Progress (memory writes) restarts a quiescent run's step count, so only the
// deadline ends this loop, long after the cap's worth of steps.
TEST_F(RunLoop, QuiescentProgressNeverReachesTheCap) {
  u64 steps = g_interp_bridge_steps;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 120000000ull);
  EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008410), 1u);
  EXPECT_GT(g_interp_bridge_steps - steps, (u64)interp_run_step_cap());
  EXPECT_EQ(interp_bridge_lle_resume_pc() & 0xFFFF00, 0x008400u);
}

TEST_F(RunLoop, WaiEndsYieldingRunsOnlyAndRespectsTheIFlag) {
  struct Case {
    const char* what;
    bool quiescent;
    u8 i_flag;
    u8 irq_line;
    u8 site;
    u32 resume;
  } cases[] = {
      {"quiescent, no IRQ", true, 1, 0, kResumeSiteWai, 0x008302},
      {"quiescent, IRQ masked by I", true, 1, 1, kResumeSiteWai, 0x008302},
      {"quiescent, IRQ with I clear", true, 0, 1, kResumeSiteIrqPending, 0x008301},
  };
  for (const Case& c : cases) {
    g_cpu.i = c.i_flag;
    snes_->irqFlag = c.irq_line;
    g_interp_bridge.wai_yield = 0;
    u64 before = interp_bridge_resume_total();
    EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, 0x008300), 1u) << c.what;
    ResumeRecord rec;
    ASSERT_TRUE(LastResume(before, &rec)) << c.what;
    EXPECT_EQ(rec.site, c.site) << c.what;
    EXPECT_EQ(rec.to_pc, c.resume) << c.what;
    EXPECT_EQ(interp_bridge_lle_took_wai(), c.site == kResumeSiteWai) << c.what;
  }
  snes_->irqFlag = 0;
  // A plain run steps over the WAI and returns at the RTS.
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008310), 1u);
  EXPECT_FALSE(interp_bridge_lle_took_wai());
  EXPECT_EQ(g_cpu.S, 0x01F2);
}

TEST_F(RunLoop, InterruptRunEndsAtRtiWithoutResumeRecord) {
  g_cpu.S = 0x01F0;
  g_ram[0x01F1] = 0x30;  // P: m and x set
  g_ram[0x01F2] = 0x34;
  g_ram[0x01F3] = 0x12;
  g_ram[0x01F4] = 0x00;
  u64 before = interp_bridge_resume_total();
  EXPECT_EQ(interp_bridge_run_interrupt(&g_cpu, 0x008400), 1u);
  EXPECT_EQ(interp_bridge_resume_total(), before);
  EXPECT_EQ(g_cpu.X, 3);
  EXPECT_EQ(g_cpu.S, 0x01F4);
  EXPECT_EQ(g_cpu.PB, 0x00);
}

u32 s_hook_calls;
void RedirectHook(CpuState*, u32) {
  s_hook_calls++;
  interp_bridge_pre_opcode_redirect(0x008510);
}
void SetXHook(CpuState* cpu, u32) {
  s_hook_calls++;
  cpu->X = 0x33;
}

TEST_F(RunLoop, PreOpcodeHooksRedirectOrChangeRegisters) {
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008502, RedirectHook));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x808600, SetXHook));  // bank bit 7 is ignored
  s_hook_calls = 0;
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008500), 1u);
  EXPECT_EQ(g_cpu.A & 0xFF, 0x01);  // the hooked LDA #2 never ran
  EXPECT_EQ(s_hook_calls, 1u);

  g_cpu.S = 0x01F0;
  g_cpu.X = 0;
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008600), 1u);
  EXPECT_EQ(g_cpu.X, 0x33);
  EXPECT_EQ(s_hook_calls, 2u);
  interp_bridge_set_pre_opcode_hook(0x008502, nullptr);
  interp_bridge_set_pre_opcode_hook(0x008600, nullptr);
}

// What the hooks below saw: the outer call's context before and after its own run,
// and the inner call's.
PreOpcodeCallbackContext s_outer_before, s_outer_after, s_inner;
void InnerContextHook(CpuState*, u32) { s_inner = *interp_bridge_pre_opcode_context(); }
void OuterContextHook(CpuState* cpu, u32) {
  s_outer_before = *interp_bridge_pre_opcode_context();
  const u16 s = cpu->S;
  interp_bridge_run(cpu, 0x008A00);  // INC $51; RTS, whose INC is hooked too
  cpu->S = s;
  s_outer_after = *interp_bridge_pre_opcode_context();
}

// Each hook call runs under a context of its own naming its CPU and PC; once the
// call is over, the context in force before it is back, a nested run's included.
TEST_F(RunLoop, AHookCallsContextIsItsOwnAndTheOneBeforeComesBack) {
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008600, OuterContextHook));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008A00, InnerContextHook));
  PreOpcodeCallbackContext* outside = interp_bridge_pre_opcode_context();
  *outside = PreOpcodeCallbackContext{nullptr, 0, 0x123456, 0x1234, 0x00ABCD, 0, 0, nullptr};
  s_outer_before = s_outer_after = s_inner = PreOpcodeCallbackContext{};
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008600), 1u);
  EXPECT_EQ(s_outer_before.cpu, &g_cpu);
  EXPECT_EQ(s_outer_before.interrupt_pc, 0x008600u);
  EXPECT_EQ(s_inner.cpu, &g_cpu);
  EXPECT_EQ(s_inner.interrupt_pc, 0x008A00u);
  EXPECT_EQ(s_outer_after.cpu, &g_cpu);
  EXPECT_EQ(s_outer_after.interrupt_pc, 0x008600u) << "the nested call's context outlived it";
  EXPECT_EQ(interp_bridge_pre_opcode_context(), outside);
  EXPECT_EQ(outside->cpu, nullptr);
  EXPECT_EQ(outside->interrupt_entry, 0x123456u);
  EXPECT_EQ(outside->interrupt_pc, 0x00ABCDu);
  *outside = PreOpcodeCallbackContext{};
  interp_bridge_set_pre_opcode_hook(0x008600, nullptr);
  interp_bridge_set_pre_opcode_hook(0x008A00, nullptr);
}

// Two hooked PCs of one run: each call's context names its own PC under the run's
// entry, and the context before the run is back after it.
std::vector<PreOpcodeCallbackContext> s_seen;
void SeeContextHook(CpuState*, u32) { s_seen.push_back(*interp_bridge_pre_opcode_context()); }
TEST_F(RunLoop, EachHookCallOfARunNamesItsOwnPc) {
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008500, SeeContextHook));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008502, SeeContextHook));
  PreOpcodeCallbackContext* outside = interp_bridge_pre_opcode_context();
  s_seen.clear();
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008500), 1u);
  ASSERT_EQ(s_seen.size(), 2u);
  EXPECT_EQ(s_seen[0].interrupt_pc, 0x008500u);
  EXPECT_EQ(s_seen[1].interrupt_pc, 0x008502u);
  for (const PreOpcodeCallbackContext& c : s_seen) {
    EXPECT_EQ(c.cpu, &g_cpu);
    EXPECT_EQ(c.interrupt_entry, 0x008500u);
    EXPECT_EQ(c.can_yield, 0) << "a plain run outside any scheduler";
  }
  EXPECT_EQ(interp_bridge_pre_opcode_context(), outside);
  interp_bridge_set_pre_opcode_hook(0x008500, nullptr);
  interp_bridge_set_pre_opcode_hook(0x008502, nullptr);
}

// A long jump out of a hook call (the watchdog's, a guest scope's) leaves its frame,
// and the call's context with it: the unwind both escapes make puts the context
// outside every call back in force, cleared.
std::jmp_buf s_hook_escape;
void EscapingHook(CpuState*, u32) { std::longjmp(s_hook_escape, 1); }
TEST_F(RunLoop, ALongJumpOutOfAHookCallLeavesNoContextOfIt) {
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008600, EscapingHook));
  PreOpcodeCallbackContext* outside = interp_bridge_pre_opcode_context();
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  if (setjmp(s_hook_escape) == 0) {
    interp_bridge_run(&g_cpu, 0x008600);
    ADD_FAILURE() << "the hook did not run";
  }
  interp_bridge_guest_scope_unwind();
  EXPECT_EQ(interp_bridge_pre_opcode_context(), outside);
  EXPECT_EQ(outside->cpu, nullptr);
  EXPECT_EQ(outside->interrupt_pc, 0u);
  interp_bridge_set_pre_opcode_hook(0x008600, nullptr);
}

std::vector<int> s_hook_order;
template <int N>
void OrderHook(CpuState*, u32) {
  s_hook_order.push_back(N);
}
template <int... N>
bool AddOrderHooks(u32 pc, std::integer_sequence<int, N...>) {
  return (interp_bridge_add_pre_opcode_hook(pc, OrderHook<N>) && ...);
}

// However many modules hook one PC, every hook runs, in registration order.
TEST_F(RunLoop, EveryHookAtAPcRunsInRegistrationOrder) {
  ASSERT_TRUE(AddOrderHooks(0x008600, std::make_integer_sequence<int, 24>{}));
  s_hook_order.clear();
  g_cpu.S = 0x01F0;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008600), 1u);
  std::vector<int> expected(24);
  for (int i = 0; i < 24; i++) expected[i] = i;
  EXPECT_EQ(s_hook_order, expected);
  interp_bridge_set_pre_opcode_hook(0x008600, nullptr);
}

// A registered idle-poll PC reads the dynamic status port without counting a live
// read (the RTS's stack reads count either way).
TEST_F(RunLoop, IdlePollReadsAreNotLive) {
  u64 live_reads[2] = {0, 0};
  for (bool poll : {false, true}) {
    interp_bridge_clear_idle_polls();
    if (poll) {
      ASSERT_TRUE(interp_bridge_set_idle_poll(0x008700));
    }
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x009000);
    u64 live = g_bridge_bus.idle_live_epoch;
    EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008700), 1u);
    live_reads[poll] = g_bridge_bus.idle_live_epoch - live;
    EXPECT_EQ(interp_bridge_idle_poll_now(), 0u);
  }
  EXPECT_EQ(live_reads[0], live_reads[1] + 1);
  interp_bridge_clear_idle_polls();
}

// The main CPU's run applies the title's PEA $C2AE rule (Y cleared before the push).
TEST_F(RunLoop, MainCpuPeaRule) {
  g_cpu.S = 0x01F0;
  g_cpu.Y = 0x12;
  PushJsrFrame(0x01F0, 0x009000);
  EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008720), 1u);
  EXPECT_EQ(g_cpu.Y, 0);
  EXPECT_EQ(g_cpu.X, 0xC2);  // both bytes were pushed and pulled back
}

void NopHook(CpuState*, u32) {}
void NopBlockHook(u32, u16, u16, u16) {}
// Performs the loop's INC $50 itself, with a register the guest does not use, and
// goes on past it.
void SkipIncHook(CpuState* cpu, u32) {
  g_ram[0x50]++;
  cpu->Y = 0x77;
  interp_bridge_pre_opcode_redirect(0x008809);
}
// Runs guest code of its own (INC $51 and the RTS that ends that run), then lets
// the hooked instruction run.
void NestedRunHook(CpuState* cpu, u32) {
  const u16 s = cpu->S;
  interp_bridge_run(cpu, 0x008A00);
  cpu->S = s;
}

// What a run leaves behind, for comparing two ways of taking the same steps.
struct RunOutcome {
  u32 result;
  u16 a, x, y, s;
  u8 p, pb;
  u64 master, cycles, console_master, steps, edges, resumes, writes;
  u64 last_resume;  // the last resume record's site and PC
  std::vector<u8> wram;
  std::vector<std::array<u32, 2>> step_records;  // PC, S:opcode
  std::vector<std::array<u32, 4>> edge_records;  // from, to, count, kind:opcode:S
};

class ComparedRuns : public RunLoop {
 protected:
  // `run` with the lean steps allowed, or with a per-step hook (one that changes
  // nothing) sending every step down the full loop, and what it left.
  RunOutcome Outcome(bool full, const std::function<u32()>& run) {
    const u64 steps = g_interp_bridge_steps, edges = interp_bridge_edge_total(),
              resumes = interp_bridge_resume_total(), writes = g_interp_bridge_write_epoch;
    const u64 first_step = g_interp_steps_n;
    g_interp_block_enter_hook = full ? NopBlockHook : nullptr;
    RunOutcome o{};
    o.result = run();
    g_interp_block_enter_hook = nullptr;
    g_interp_run_fast_path = nullptr;
    o.a = g_cpu.A, o.x = g_cpu.X, o.y = g_cpu.Y, o.s = g_cpu.S, o.p = g_cpu.P, o.pb = g_cpu.PB;
    o.master = g_cpu.master_clock;
    o.cycles = g_cpu.cpu_cycles;
    o.console_master = snes_->masterClock;
    o.steps = g_interp_bridge_steps - steps;
    o.edges = interp_bridge_edge_total() - edges;
    o.resumes = interp_bridge_resume_total() - resumes;
    o.writes = g_interp_bridge_write_epoch - writes;
    ResumeRecord last{};
    if (LastResume(resumes, &last)) o.last_resume = (u64)last.site << 32 | last.to_pc;
    o.wram.assign(g_ram, g_ram + 0x200);
    // The step and edge records the run made (the rings' totals and the folded edges
    // are process-wide and differ between the two runs by construction).
    for (u64 i = std::max(first_step, g_interp_steps_n - std::min<u64>(g_interp_steps_n, kStepRingCapacity));
         i < g_interp_steps_n; i++) {
      const StepRecord& r = g_interp_steps[i % kStepRingCapacity];
      o.step_records.push_back({r.pc, (u32)r.s << 8 | r.opcode});
    }
    const u64 first_edge = g_interp_edges_n - o.edges;
    for (u64 i = first_edge; i < g_interp_edges_n; i++) {
      const EdgeRecord& e = g_interp_edges[i % kEdgeRingCapacity];
      o.edge_records.push_back({e.from_pc, e.to_pc, e.count, (u32)e.kind << 24 | (u32)e.opcode << 16 | e.s});
    }
    return o;
  }
  // A quiescent run from pc, ended by a deadline 60,000 master cycles on.
  static u32 QuiescentRun(u32 pc) {
    interp_bridge_set_master_deadline(g_cpu.master_clock + 60000);
    const u32 result = interp_bridge_run_until_quiescent(&g_cpu, pc);
    interp_bridge_set_master_deadline(0);
    return result;
  }
  static void ExpectSame(const RunOutcome& lean, const RunOutcome& full, const std::string& what) {
    EXPECT_EQ(lean.result, full.result) << what;
    EXPECT_EQ(std::vector<u16>({lean.a, lean.x, lean.y, lean.s, lean.p, lean.pb}),
              std::vector<u16>({full.a, full.x, full.y, full.s, full.p, full.pb}))
        << what;
    EXPECT_EQ(std::vector<u64>({lean.master, lean.cycles, lean.console_master, lean.steps, lean.edges, lean.resumes,
                                lean.writes, lean.last_resume}),
              std::vector<u64>({full.master, full.cycles, full.console_master, full.steps, full.edges, full.resumes,
                                full.writes, full.last_resume}))
        << what;
    EXPECT_EQ(lean.wram, full.wram) << what;
    EXPECT_EQ(lean.step_records, full.step_records) << what;
    EXPECT_EQ(lean.edge_records, full.edge_records) << what;
  }
};

// With nothing but the interpreter looking, the run loop takes its steps on a short
// path; a per-step hook (here one that changes nothing) sends every step down the
// full one. Both must leave the same registers, clocks, memory, console time and
// records, in plain, interrupt and quiescent runs (with the wait-loop stage on, one
// of them ended by an IRQ), across a pre-opcode hook (one that does nothing, one
// that performs the instruction and redirects, one that runs guest code of its
// own) and a call.
TEST_F(ComparedRuns, LeanStepsMatchTheFullLoop) {
  enum Kind { kPlain, kInterrupt, kQuiescent, kQuiescentIrq };
  PreOpcodeHookFn hook = nullptr;
  auto outcome = [&](Kind kind, bool full) {
    Boot();
    EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x008807, hook));
    PrepareComparedRun(kind == kInterrupt);
    if (kind >= kQuiescent) wait_loops_install();
    if (kind == kQuiescentIrq) {
      g_cpu.i = 0;
      snes_->vIrqEnabled = 1;
      snes_->vTime = (u16)((snes_->line + 3) % 224);
    }
    RunOutcome o = Outcome(full, [&] {
      if (kind == kPlain) return interp_bridge_run(&g_cpu, 0x008800);
      if (kind == kInterrupt) return interp_bridge_run_interrupt(&g_cpu, 0x008820);
      return QuiescentRun(0x008800);
    });
    interp_bridge_set_pre_opcode_hook(0x008807, nullptr);
    return o;
  };
  const struct {
    const char* name;
    PreOpcodeHookFn fn;
  } hooks[] = {{"idle hook", NopHook}, {"redirecting hook", SkipIncHook}, {"hook with a run", NestedRunHook}};
  for (const auto& h : hooks) {
    for (Kind kind : {kPlain, kInterrupt, kQuiescent, kQuiescentIrq}) {
    hook = h.fn;
    const std::string what =
        std::string((const char*[]){"plain run", "interrupt run", "quiescent run", "quiescent run, IRQ"}[kind]) +
        ", " + h.name;
    RunOutcome lean = outcome(kind, false), full = outcome(kind, true);
    if (h.fn == SkipIncHook) {
      EXPECT_EQ(lean.y, 0x77) << what;
    }
    if (h.fn == NestedRunHook && kind != kQuiescentIrq) {
      EXPECT_EQ(lean.wram[0x51], lean.wram[0x50]) << what;  // one run of its own per pass
    }
    EXPECT_EQ(lean.result, 1u) << what;
    if (kind == kQuiescentIrq) {
      EXPECT_EQ(lean.last_resume >> 32, kResumeSiteIrqPending) << what;  // inside the loop
    } else {
      EXPECT_EQ(lean.wram[0x60], 0x30) << what;  // one call per pass
      EXPECT_GT(lean.master, 8u * 1364) << what;  // long enough for refresh charges
    }
    if (kind == kQuiescent) {
      // The loop's RTS lands on a BRA * that the wait-loop stage sees repeat.
      EXPECT_EQ(lean.last_resume, (u64)kResumeSiteQuiescent << 32 | 0x009000) << what;
    }
    ExpectSame(lean, full, what);
    }
  }
}

// Every read a work-RAM read filter saw: the offset, the byte, and the reading
// instruction's PC and registers as the filter was told them.
std::vector<std::array<u32, 4>> s_filtered;
u8 RecordingFilter(u32 offset, u8 value, const WramReadContext* c) {
  s_filtered.push_back({offset << 8 | value, c->pc, (u32)c->S << 16 | c->Y,
                        (u32)c->PB << 24 | (u32)c->m << 16 | (u32)c->x << 8 | (u32)c->e << 4 | c->engine});
  // The loop's INC $50 (at $8807) reads one more than is there.
  return c->engine && (c->pc & 0xFFFFFF) == 0x008807 && offset == 0x50 ? (u8)(value + 1) : value;
}

// With a work-RAM read filter in place the steps are lean too: the filter sees every
// read with the reading instruction's PC and registers as in the full loop, and what
// it answers counts the same.
TEST_F(ComparedRuns, AReadFilterSeesTheSameReadsInBoth) {
  // LDY #4; LDA $50,Y; DEY; BNE $8D02; RTS (the reads' Y changes from step to step)
  rom_.place(0x008D00, {0xA0, 0x04, 0xB9, 0x50, 0x00, 0x88, 0xD0, 0xFA, 0x60});
  enum Kind { kPlain, kInterrupt, kQuiescent, kIndexed };
  auto outcome = [&](Kind kind, bool full, std::vector<std::array<u32, 4>>* reads) {
    Boot();
    PrepareComparedRun(kind == kInterrupt);
    if (kind == kQuiescent) wait_loops_install();
    s_filtered.clear();
    cpu_set_wram_read_filter_hook(RecordingFilter);
    RunOutcome o = Outcome(full, [&] {
      if (kind == kPlain) return interp_bridge_run(&g_cpu, 0x008800);
      if (kind == kInterrupt) return interp_bridge_run_interrupt(&g_cpu, 0x008820);
      if (kind == kIndexed) return interp_bridge_run(&g_cpu, 0x008D00);
      return QuiescentRun(0x008800);
    });
    cpu_set_wram_read_filter_hook(nullptr);
    *reads = s_filtered;
    return o;
  };
  for (Kind kind : {kPlain, kInterrupt, kQuiescent, kIndexed}) {
    const std::string what =
        (const char*[]){"plain run", "interrupt run", "quiescent run", "plain run, indexed reads"}[kind];
    std::vector<std::array<u32, 4>> lean_reads, full_reads;
    RunOutcome lean = outcome(kind, false, &lean_reads), full = outcome(kind, true, &full_reads);
    EXPECT_FALSE(full_reads.empty()) << what;
    EXPECT_EQ(lean_reads, full_reads) << what;
    ExpectSame(lean, full, what);
  }
}

// Translated bodies for the jump-in test below: each at the loop's INC $52 ($8C04).
// One counts its entries and yields at the DEX after that INC, one yields at its own
// PC (the interpreter then takes the INC), one ends the run.
TierResult BodyYieldingPast(CpuState* cpu) {
  g_ram[0x53]++;
  cpu->Y = (u16)(cpu->Y + 3);
  return interp_bridge_lle_yield_unwind(cpu, 0x008C06);
}
TierResult BodyYieldingAtItsPc(CpuState* cpu) {
  g_ram[0x54]++;
  return interp_bridge_lle_yield_unwind(cpu, 0x008C04);
}
TierResult BodyEndingTheRun(CpuState* cpu) {
  g_ram[0x55]++;
  cpu->A = 0x4321;
  return 0;
}
bool JumpInAt8C04(u32 pc24) { return (pc24 & 0xFFFFFF) == 0x008C04; }

// Where a translated program may jump in, a quiescent run takes its first step in the
// full loop and the rest lean, an interrupt run all of them lean: a body met inside
// the run must leave what it leaves in the full loop, whether it yields past its PC,
// at its PC or ends the run, and with the first try at its PC declined.
TEST_F(ComparedRuns, JumpInsMatchTheFullLoop) {
  // LDX #3; INC $50; INC $52 (the bodies' PC); DEX; BNE $8C02; RTS
  rom_.place(0x008C00, {0xA2, 0x03, 0xE6, 0x50, 0xE6, 0x52, 0xCA, 0xD0, 0xF9, 0x60});
  rom_.place(0x008C20, {0x20, 0x00, 0x8C, 0x40});  // JSR $8C00; RTI
  const RecompEntryFilter filter = g_recomp_entry_filter;
  bool (*const filter_idle)() = g_recomp_entry_filter_idle;
  const struct {
    const char* name;
    TranslatedBody body;
    bool skip_first;
  } bodies[] = {{"body yielding past its PC", BodyYieldingPast, false},
                {"body yielding at its PC", BodyYieldingAtItsPc, false},
                {"body ending the run", BodyEndingTheRun, false},
                {"first try declined", BodyYieldingPast, true}};
  for (const auto& b : bodies) {
    const DispatchEntry table[] = {{0x008C04, {b.body, b.body, b.body, b.body}, 0}};
    for (bool interrupt : {false, true}) {
      const std::string what = std::string(b.name) + (interrupt ? ", interrupt run" : ", quiescent run");
      auto outcome = [&](bool full) {
        Boot();
        cpu_select_program(table, 1, nullptr, 0);
        recomp_entry_set_filter(JumpInAt8C04);
        if (b.skip_first) recomp_entry_skip_once(0x008C04);
        PrepareComparedRun(interrupt);
        if (!interrupt) wait_loops_install();
        g_cpu.Y = 0;
        RunOutcome o = Outcome(full, [&] {
          if (interrupt) return interp_bridge_run_interrupt(&g_cpu, 0x008C20);
          interp_bridge_set_master_deadline(g_cpu.master_clock + 60000);
          const u32 result = interp_bridge_run_until_quiescent(&g_cpu, 0x008C00);
          interp_bridge_set_master_deadline(0);
          return result;
        });
        recomp_entry_set_filter(filter);
        recomp_entry_set_filter_idle(filter_idle);
        cpu_select_interpreted_program();
        return o;
      };
      const RunOutcome lean = outcome(false), full = outcome(true);
      // Each body was met as it is meant to be.
      if (b.body == BodyYieldingPast) {
        EXPECT_EQ(lean.wram[0x53], b.skip_first ? 2 : 3) << what;
        EXPECT_EQ(lean.wram[0x52], b.skip_first ? 1 : 0) << what;
      }
      if (b.body == BodyYieldingAtItsPc) {
        EXPECT_EQ(lean.wram[0x54], 3) << what;
        EXPECT_EQ(lean.wram[0x52], 3) << what;
      }
      if (b.body == BodyEndingTheRun) {
        EXPECT_EQ(lean.wram[0x55], 1) << what;
        EXPECT_EQ(lean.a, 0x4321) << what;
      }
      EXPECT_EQ(lean.wram[0x50], b.body == BodyEndingTheRun ? 1 : 3) << what;
      ExpectSame(lean, full, what);
    }
  }
}

// The lean steps read an instruction's ROM code bytes in place and account their bus
// effects after it; the full loop reads them through the bus. Both must leave the same
// clocks, registers, open-bus byte, last bus address and bus counts: with a word
// immediate whose high byte an I/O read then sees as open bus, with the code the last
// access of the step that ends a run (a spin to the deadline), with a MEMSEL write
// between fast-ROM code bytes, and with an instruction that runs into the end of its
// bank's ROM half.
TEST_F(RunLoop, CodeReadInPlaceLeavesWhatTheBusLeaves) {
  // REP #$20; LDA #$4210; SEP #$20; LDA $4210 (bits 4-6: the open-bus $42); STA $00; RTS
  rom_.place(0x008B00, {0xC2, 0x20, 0xA9, 0x10, 0x42, 0xE2, 0x20, 0xAD, 0x10, 0x42, 0x85, 0x00, 0x60});
  // LDA #$5A; BRA *
  rom_.place(0x008B20, {0xA9, 0x5A, 0x80, 0xFE});
  // (from bank $80) LDA #1; STA $420D (its own code still slow); NOP; RTS
  rom_.place(0x008B40, {0xA9, 0x01, 0x8D, 0x0D, 0x42, 0xEA, 0x60});
  // (bank $01) LDA #$33 at $FFFD (its operand at $FFFE), then BRA at $FFFF whose operand
  // wraps to $01:0000 (work RAM: a $FE there spins it to the deadline)
  rom_.place(0x01FFFC, {0xEA, 0xA9, 0x33, 0x80});
  Boot();
  struct Outcome {
    u16 a;
    u8 open_bus;
    u32 bus_address;
    u64 master, cycles, steps, bus_cycles, bus_master;
    bool operator==(const Outcome&) const = default;
  };
  enum Kind { kPlain, kSpin };
  const struct {
    const char* name;
    Kind kind;
    u32 pc;
  } cases[] = {
      {"word immediate, open-bus read", kPlain, 0x008B00},
      {"code last before the deadline", kSpin, 0x008B20},
      {"MEMSEL written between fast-ROM code", kPlain, 0x808B40},
      {"the end of a bank's ROM half", kSpin, 0x01FFFC},
  };
  for (const auto& c : cases) {
    auto outcome = [&](bool full) {
      Boot();
      g_memsel = 0;
      const InterpRunFastPath fast_path = g_interp_run_fast_path;
      g_interp_run_fast_path = nullptr;  // the spins go on to the deadline
      g_ram[0] = 0xFE;  // the wrapped branch's operand
      PrepareComparedRun(false);
      g_interp_block_enter_hook = full ? NopBlockHook : nullptr;
      const u64 steps = g_interp_bridge_steps;
      if (c.kind == kPlain) {
        EXPECT_EQ(interp_bridge_run(&g_cpu, c.pc), 1u) << c.name;
      } else {
        interp_bridge_set_master_deadline(g_cpu.master_clock + 3000);
        EXPECT_EQ(interp_bridge_run_until_quiescent(&g_cpu, c.pc), 1u) << c.name;
        interp_bridge_set_master_deadline(0);
      }
      g_interp_block_enter_hook = nullptr;
      g_interp_run_fast_path = fast_path;
      Outcome o{g_cpu.A,          g_cpu.open_bus, snes_->cart->cpuBusAddress,     g_cpu.master_clock,
                g_cpu.cpu_cycles, 0,              g_bridge_bus.bus_cycles,        g_bridge_bus.bus_master};
      o.steps = g_interp_bridge_steps - steps;
      g_memsel = 0;
      return o;
    };
    const Outcome lean = outcome(false), full = outcome(true);
    EXPECT_TRUE(lean == full) << c.name << ": lean A=" << lean.a << " bus=" << (int)lean.open_bus << "@"
                              << lean.bus_address << " master=" << lean.master << " accesses=" << lean.bus_cycles
                              << "/" << lean.bus_master << "; full A=" << full.a << " bus=" << (int)full.open_bus
                              << "@" << full.bus_address << " master=" << full.master
                              << " accesses=" << full.bus_cycles << "/" << full.bus_master;
    if (c.kind == kSpin) {
      EXPECT_GT(lean.steps, 10u) << c.name;
    }
    if (c.pc == 0x008B00) {
      EXPECT_EQ(g_ram[0] & 0x70, 0x40) << "the immediate's high byte was the open bus";
    }
    if (c.pc == 0x008B20) {
      EXPECT_EQ(lean.bus_address, 0x008B23u) << "the branch's operand was the last access";
    }
  }
}

// A hook may load another image: the steps after it take their code from the image
// loaded now (the lean steps look again where code lies in place after a hook), in
// the lean steps as in the full loop.
u8* s_other_image = nullptr;
void LoadOtherImageHook(CpuState*, u32) { g_snes->cart->rom = s_other_image; }

TEST_F(RunLoop, StepsAfterAHookThatLoadsAnImageTakeItsCode) {
  rom_.place(0x008C00, {0xEA, 0xA9, 0x11, 0x60});  // NOP (hooked); LDA #$11; RTS
  Boot();
  Cart* cart = snes_->cart;
  u8* const own = cart->rom;
  std::vector<u8> other(own, own + cart->romSize);
  other[0x0C02] = 0x22;  // LDA #$22 in the other image
  s_other_image = other.data();
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x008C00, LoadOtherImageHook));
  for (bool full : {false, true}) {
    cart->rom = own;
    g_interp_block_enter_hook = full ? NopBlockHook : nullptr;
    // A first run takes its code in place from the own image, then the hooked one.
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x009000);
    EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008000), 1u);
    g_cpu.S = 0x01F0;
    PushJsrFrame(0x01F0, 0x009000);
    g_cpu.A = 0;
    EXPECT_EQ(interp_bridge_run(&g_cpu, 0x008C00), 1u);
    EXPECT_EQ(g_cpu.A & 0xFF, 0x22) << (full ? "full loop" : "lean steps");
    g_interp_block_enter_hook = nullptr;
  }
  interp_bridge_set_pre_opcode_hook(0x008C00, nullptr);
  cart->rom = own;
}

// A run a translated body handed back ends from the CPU record: the registers the
// body left, P packed from their flag bytes even where the body left P stale, as the
// copy through the run's own record leaves them.
TEST_F(RunLoop, EndingFromTheCpuRecordLeavesWhatRunExitLeaves) {
  const struct {
    u8 p_stale, n, v, m, x, d, i, z, c, e;
  } cases[] = {
      {0x00, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0x34, 1, 0, 0, 1, 0, 0, 1, 0, 0},
      {0x30, 0, 1, 1, 1, 0, 1, 0, 1, 1}, {0xA5, 1, 0, 1, 0, 1, 0, 1, 0, 0},
  };
  auto regs = [](const CpuState& c) {
    return std::vector<unsigned>{c.A, c.X, c.Y, c.S,  c.D,  c.PB, c.DB, c.P, c.n,
                                 c.v, c.m, c.x, c.d, c.i, c.z, c.c,  c.e};
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "P " << (unsigned)k.p_stale);
    g_cpu.A = 0x1234;
    g_cpu.X = 0x56;
    g_cpu.Y = 0x78;
    g_cpu.S = 0x01F3;
    g_cpu.D = 0x0100;
    g_cpu.PB = 0x00;
    g_cpu.DB = 0x7E;
    g_cpu.n = k.n, g_cpu.v = k.v, g_cpu.m = k.m, g_cpu.x = k.x, g_cpu.d = k.d, g_cpu.i = k.i, g_cpu.z = k.z,
    g_cpu.c = k.c, g_cpu.e = k.e;
    g_cpu.P = k.p_stale;
    const CpuState before = g_cpu;
    InterpRun run{};
    run.cpu = &g_cpu;
    sync_cpu_to_interp(&g_cpu, &run.interp);
    EXPECT_EQ(run_exit(&run, 7), 7u);
    const std::vector<unsigned> copied = regs(g_cpu);
    g_cpu = before;
    EXPECT_EQ(run_exit_from_cpu(&run, 7), 7u);
    EXPECT_EQ(regs(g_cpu), copied);
  }
}

// The word-wide register copies (the run loop's own, and the native step's, which
// leave P to it) leave both records as copies field by field do: every flag alone, all
// of them, none, and records of random bytes, flag bytes above 1 included, in both
// directions.
TEST(RunRegisterWords, CopiesLeaveWhatTheFieldCopiesLeave) {
  auto fields_to_cpu = [](const Interp816& r, CpuState& cpu) {
    cpu.A = r.A, cpu.X = r.X, cpu.Y = r.Y, cpu.S = r.S, cpu.D = r.D, cpu.PB = r.PBR, cpu.DB = r.DBR;
    cpu.c = r.c, cpu.z = r.z, cpu.v = r.v, cpu.n = r.n, cpu.i = r.i, cpu.d = r.d, cpu.x = r.x, cpu.m = r.m;
    cpu.e = r.e;
    cpu.P = cpu_state_pack_p(&cpu);
  };
  auto fields_to_interp = [](const CpuState& cpu, Interp816& r) {
    r.A = cpu.A, r.X = cpu.X, r.Y = cpu.Y, r.S = cpu.S, r.D = cpu.D, r.PBR = cpu.PB, r.DBR = cpu.DB;
    r.c = cpu.c, r.z = cpu.z, r.v = cpu.v, r.n = cpu.n, r.i = cpu.i, r.d = cpu.d, r.x = cpu.x, r.m = cpu.m;
    r.e = cpu.e;
  };
  auto cpu_bytes = [](const CpuState& c) {
    std::vector<u8> b(sizeof c);
    std::memcpy(b.data(), &c, sizeof c);
    return b;
  };
  auto interp_regs = [](const Interp816& r) {
    return std::vector<unsigned>{r.A, r.X, r.Y, r.S, r.PC, r.D, r.PBR, r.DBR, r.c, r.z,
                                 r.v, r.n, r.i, r.d, r.x, r.m, r.e, r.irq_pending, r.waiting};
  };
  std::vector<std::vector<u8>> flags;  // c z v n i d x m e
  for (int k = 0; k < 9; k++) {
    std::vector<u8> f(9, 0);
    f[k] = 1;
    flags.push_back(f);
  }
  flags.push_back(std::vector<u8>(9, 0));
  flags.push_back(std::vector<u8>(9, 1));
  u32 seed = 0x9E3779B9u;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return (u8)(seed >> 24);
  };
  for (int k = 0; k < 24; k++) {
    std::vector<u8> f(9);
    for (u8& b : f) b = k < 12 ? (u8)(next() & 1) : next();
    flags.push_back(f);
  }
  for (size_t k = 0; k < flags.size(); k++) {
    SCOPED_TRACE(testing::Message() << "case " << k);
    const std::vector<u8>& f = flags[k];
    // The interpreter's record into a CPU record of other bytes.
    Interp816 r{};
    r.A = (u16)(next() | next() << 8), r.X = (u16)(next() | next() << 8), r.Y = (u16)(next() | next() << 8);
    r.S = (u16)(next() | next() << 8), r.PC = (u16)(next() | next() << 8), r.D = (u16)(next() | next() << 8);
    r.PBR = next(), r.DBR = next();
    r.c = f[0], r.z = f[1], r.v = f[2], r.n = f[3], r.i = f[4], r.d = f[5], r.x = f[6], r.m = f[7], r.e = f[8];
    r.irq_pending = 1, r.waiting = 1;
    CpuState plain;
    std::memset(&plain, 0, sizeof plain);
    for (size_t i = 0; i < offsetof(CpuState, wram); i++) reinterpret_cast<u8*>(&plain)[i] = next();
    plain.cpu_cycles = 77, plain.master_clock = 99, plain.instruction_start = 55;
    CpuState words = plain, loop = plain;
    fields_to_cpu(r, plain);
    sync_interp_to_cpu_words(&r, &words);
    words.P = plain.P;
    EXPECT_EQ(cpu_bytes(words), cpu_bytes(plain)) << "the native step's copy";
    sync_interp_to_cpu(&r, &loop);
    EXPECT_EQ(cpu_bytes(loop), cpu_bytes(plain)) << "the run loop's copy, P packed";
    // And back, into an interpreter's record of other registers.
    CpuState c = plain;
    c.m = f[0], c.x = f[1], c.e = f[2], c.n = f[3], c.v = f[4], c.z = f[5], c.c = f[6], c.i = f[7], c.d = f[8];
    c.A ^= 0x5A5A, c.S ^= 0x0101, c.PB ^= 0x80;
    Interp816 back_plain = r, back_words = r, back_loop = r;
    back_plain.c ^= 1, back_words.c ^= 1, back_loop.c ^= 1;
    fields_to_interp(c, back_plain);
    sync_cpu_to_interp_words(&c, &back_words);
    EXPECT_EQ(interp_regs(back_words), interp_regs(back_plain)) << "the native step's copy";
    sync_cpu_to_interp(&c, &back_loop);
    EXPECT_EQ(interp_regs(back_loop), interp_regs(back_plain)) << "the run loop's copy";
  }
}

TEST_F(RunLoop, InstructionLengths) {
  struct Case {
    u8 op;
    bool m16, x16;
    u8 length;
  } cases[] = {
      {0x00, false, false, 2}, {0x20, false, false, 3}, {0x22, false, false, 4}, {0x40, false, false, 1},
      {0x44, false, false, 3}, {0x5C, false, false, 4}, {0x62, false, false, 3}, {0x82, false, false, 3},
      {0xA9, false, false, 2}, {0xA9, true, false, 3}, {0xA2, false, true, 3}, {0xA2, true, false, 2},
      {0x89, true, false, 3},  {0xC2, true, true, 2},  {0xF4, false, false, 3}, {0xFC, false, false, 3},
      {0x19, false, false, 3}, {0x29, false, false, 2}, {0xCB, false, false, 1}, {0xDC, false, false, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run_instruction_length(c.op, c.m16, c.x16), c.length) << std::hex << (int)c.op;
}


// A run does not clear its timing ring: bytes left by an earlier run in a slot never
// written in this one must read as an empty record, and a step wraps onto its slot.
TEST(RunTimingRing, UnwrittenSlotsReadEmptyOverStaleBytes) {
  static InterpRun run;
  std::memset(&run, 0xA5, sizeof run);  // what an earlier run left on the stack
  run.timing_written = 0;
  run_timing_put(&run, kRunTimingRing + 6, RunStepTiming{1234, 7, 0x42});
  const RunStepTiming w = run_timing_get(&run, 6);
  EXPECT_EQ(w.master, 1234u);
  EXPECT_EQ(w.cycles, 7);
  EXPECT_EQ(w.open_bus, 0x42);
  for (u32 step : {0u, 5u, 7u, kRunTimingRing - 1}) {
    const RunStepTiming e = run_timing_get(&run, step);
    EXPECT_EQ(e.master, 0u) << step;
    EXPECT_EQ(e.cycles, 0) << step;
    EXPECT_EQ(e.open_bus, 0) << step;
  }
}
class RunLoopDeath : public RunLoop {};

// Native-only mode refuses the first uncovered instruction with status 86; the line
// shows "--" for bytes outside WRAM and ROM and for stack bytes at $2000 and above.
TEST_F(RunLoopDeath, NativeOnlyRefusesUncoveredInstruction) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_NATIVE_ONLY", "1", 1);
        g_ram[0x1FFE] = 0xEA;
        g_ram[0x1FFF] = 0xEA;
        g_cpu.S = 0x1FFC;
        g_ram[0x1FFD] = 0x11;
        interp_bridge_run(&g_cpu, 0x001FFE);
      },
      ::testing::ExitedWithCode(86),
      "\\[native-only\\] armed schema=1 processor=main65816 strict=1\n.*"
      "first-uncovered reason=uncovered-opcode-before-fetch processor=main65816 scope=main pc=001FFE.*"
      "source=wram source_offset=1FFE bytes=EAEA---- stack_bytes=11EAEA----------\n"
      "\\[native-only\\] summary schema=1 strict=1 .* bridge_uncovered_attempts=1 ");
}

}  // namespace

namespace {

class RunLoopTrap : public RunLoop {};

// A corrupted control transfer into a bank between $40 and $7D traps with status 43.
TEST_F(RunLoopTrap, BadProgramBankExits43) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_TRAP_BADPB", "1", 1);
        interp_bridge_run(&g_cpu, 0x408000);
      },
      ::testing::ExitedWithCode(43), "\\[trap-badpb\\] interp entered PB=\\$40 at pc=\\$408000 op=\\$60");
}

// The per-step traces are read once, at the first run: a run under one takes the full
// loop's steps, which print it, rather than the lean ones (here the XCE trace of a
// plain run in work RAM: CLC; XCE; RTS).
TEST_F(RunLoopTrap, ATraceSwitchSetBeforeTheFirstRunKeepsItsStepsOffTheLeanOnes) {
  zvtest::ThreadsafeDeathTests style;
  EXPECT_EXIT(
      {
        setenv("OSTRELVANE_XCE_TRACE", "1", 1);
        g_ram[0x1F00] = 0x18;
        g_ram[0x1F01] = 0xFB;
        g_ram[0x1F02] = 0x60;
        g_cpu.S = 0x1FFC;
        interp_bridge_run(&g_cpu, 0x001F00);
        std::fprintf(stderr, "[done]\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[xce\\] f=-?[0-9]+ pc=\\$001F01 e=[01]->0 sp=\\$1FFC\n(.|\n)*\\[done\\]");
}

}  // namespace
