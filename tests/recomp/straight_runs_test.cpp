// Straight-line runs of translated instructions (one checkpoint test at the run's
// start instead of at every instruction) against the same body with every checkpoint
// and instruction end in full: the deadline, the DRAM refresh and the periodic APU
// catch-up placed at every cycle of the first passes of a loop, so each falls at each
// instruction of the run; the machine must come out the same each time and the
// deadline must stop the body at the same instruction.
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/wait_loops.h"
#include "generated/recomp_runtime_inline.h"
#include "runtime/beam_driver.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "runtime/rollback.h"
#include "snes/snes.h"
#include "tests/support/cpu_compare.h"
#include "tests/support/support.h"

namespace rc_fixture_recomp_cpu {
TierResult bank_00_803F_M0X0(CpuState* c);  // sum_table: a 64-pass loop of a load, adds and a compare
}

namespace {

GameInfo s_title = snes_beam_frame_driver_title("straight_runs");

// What a case leaves: the processor, the clocks and the bookkeeping a checkpoint and an
// instruction end keep, work RAM and where the body stopped.
struct Outcome {
  CpuState cpu;
  u64 refresh_phase, refresh_upto, apu_pending, apu_last_sync, console_clock, insns;
  u32 resume_pc;
  TierResult result;
  std::vector<u8> wram;
};

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.result, b.result) << what;
  EXPECT_EQ(a.resume_pc, b.resume_pc) << what;
  zvtest::expect_same_registers(a.cpu, b.cpu, what);
  EXPECT_EQ(a.cpu.master_clock, b.cpu.master_clock) << what;
  EXPECT_EQ(a.cpu.cpu_cycles, b.cpu.cpu_cycles) << what;
  EXPECT_EQ(a.cpu.instruction_start, b.cpu.instruction_start) << what;
  EXPECT_EQ(a.refresh_phase, b.refresh_phase) << what;
  EXPECT_EQ(a.refresh_upto, b.refresh_upto) << what;
  EXPECT_EQ(a.apu_pending, b.apu_pending) << what;
  EXPECT_EQ(a.apu_last_sync, b.apu_last_sync) << what;
  EXPECT_EQ(a.console_clock, b.console_clock) << what;
  EXPECT_EQ(a.insns, b.insns) << what;
  EXPECT_TRUE(a.wram == b.wram) << what;
}

class StraightRuns : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    RtlRegisterGame(&s_title);
    s_snes = RtlLoadRomFile((zvtest::fixture_dir() + "/recomp_cpu.sfc").c_str());
    if (!s_snes) return;
    snes_beam_frame_driver_reset();
    RtlRunFrame(0);  // the console running, the program's table in place
    // The routine's entry state: 16-bit registers, the table at $0100.
    g_cpu.e = 0;
    g_cpu.m = g_cpu.x = 0;
    g_cpu.PB = g_cpu.DB = 0;
    g_cpu.D = 0;
    g_cpu.S = 0x1FF0;
    g_cpu.entry_kind = 0;
    for (u32 i = 0; i < 0x80; i++) g_ram[0x100 + i] = (u8)(i * 37 + 5);
    s_image.resize(RtlRollbackSnapshotBound());
    s_image.resize(RtlRollbackSaveToMemory(s_image.data(), s_image.size()));
  }
  static void TearDownTestSuite() { recomp_set_straight_runs(true); }

  void SetUp() override {
    if (!s_snes || s_image.empty()) GTEST_SKIP() << "the recomp_cpu fixture did not load";
  }

  // One case: the machine as saved, `place` to put a deadline, refresh or APU state in
  // position against the start clock, then the body until it yields.
  template <class Place>
  static Outcome run(bool runs, Place place) {
    return run(runs, place, [] { return rc_fixture_recomp_cpu::bank_00_803F_M0X0(&g_cpu); });
  }
  template <class Place, class Body>
  static Outcome run(bool runs, Place place, Body body) {
    EXPECT_TRUE(RtlRollbackLoadFromMemory(s_image.data(), s_image.size()));
    recomp_set_straight_runs(runs);
    InterpBridgeState saved = g_interp_bridge;
    g_interp_bridge.depth = 1;
    g_interp_bridge.sched_depth = 1;
    g_interp_bridge.bounce_owner_depth = 1;
    g_interp_bridge.owner_is_scheduler = 0;
    // Nothing due for a while but what `place` puts in position.
    const u64 m = g_cpu.master_clock;
    g_interp_bridge.master_deadline = m + 4000;
    snes_refresh_state_set(0, m);
    g_bridge_bus.apu_pending_master = 0;
    *bridge_runtime_services()->last_sync_master = m;
    place(m);
    RecompStackReset();
    const u64 insns = g_recomp_insns;
    Outcome o;
    o.result = body();
    o.resume_pc = interp_bridge_lle_unwind_pending() ? g_interp_bridge.unwind_pc24 : 0xFFFFFFFFu;
    interp_bridge_lle_unwind_clear();
    o.cpu = g_cpu;
    snes_refresh_state_get(&o.refresh_phase, &o.refresh_upto);
    o.apu_pending = g_bridge_bus.apu_pending_master;
    o.apu_last_sync = *bridge_runtime_services()->last_sync_master;
    o.console_clock = s_snes->masterClock;
    o.insns = g_recomp_insns - insns;
    o.wram.assign(g_ram, g_ram + kWramSize);
    g_interp_bridge = saved;
    RecompStackReset();
    return o;
  }

  static Snes* s_snes;
  static std::vector<u8> s_image;
};
Snes* StraightRuns::s_snes = nullptr;
std::vector<u8> StraightRuns::s_image;

// The loop's instructions (CLC, ADC abs,Y, INY, INY, CPY #, BCC) and the LDY before it.
const std::set<u32> kLoop = {0x8042, 0x8045, 0x8046, 0x8049, 0x804A, 0x804B, 0x804E};

struct Rule {
  const char* name;
  void (*place)(u64 m, u64 d, u64 threshold);
};
// The catch-ups placed d cycles in against the start clock m (t: the periodic threshold).
const Rule kCatchUps[] = {
    // The next refresh due d cycles in, the deadline soon after (a refresh charged
    // late moves the instruction the body stops at).
    {"refresh", [](u64 m, u64 d, u64) {
       snes_refresh_state_set(kRefreshLineCycles - d, m);
       g_interp_bridge.master_deadline = m + d + 30;
     }},
    // The periodic catch-up due d cycles in by the time owed...
    {"apu owed", [](u64 m, u64 d, u64 t) {
       g_bridge_bus.apu_pending_master = t - d;
       *bridge_runtime_services()->last_sync_master = m;
     }},
    // ...and by the time since the last one.
    {"apu since", [](u64 m, u64 d, u64 t) {
       g_bridge_bus.apu_pending_master = 0;
       *bridge_runtime_services()->last_sync_master = m + d - t;
     }},
};

TEST_F(StraightRuns, DeadlineAtEveryCycleStopsAtTheSameInstruction) {
  std::set<u32> stops;
  for (u64 d = 1; d <= 700; d++) {
    auto place = [d](u64 m) { g_interp_bridge.master_deadline = m + d; };
    Outcome a = run(true, place), b = run(false, place);
    expect_same(a, b, "deadline " + std::to_string(d) + " cycles in");
    EXPECT_EQ(a.result, kTierYieldUnwind);
    stops.insert(a.resume_pc & 0xFFFF);
    if (HasFailure()) return;
  }
  // The deadline fell before each of the loop's instructions.
  for (u32 pc : kLoop) EXPECT_TRUE(stops.count(pc)) << std::hex << pc;
}

TEST_F(StraightRuns, RefreshAndApuCatchUpAtEveryCycle) {
  const u64 threshold = bridge_runtime_services()->periodic_flush_threshold();
  ASSERT_GT(threshold, 700u);
  for (const Rule& rule : kCatchUps)
    for (u64 d = 1; d <= 700; d++) {
      auto place = [&](u64 m) { rule.place(m, d, threshold); };
      Outcome a = run(true, place), b = run(false, place);
      expect_same(a, b, std::string(rule.name) + " " + std::to_string(d) + " cycles in");
      if (HasFailure()) return;
    }
}

// A raster IRQ enabled with its position at every cycle of the loop's first passes, in a
// quiescent run: the translated instructions leave the console behind up to the position
// (with the straight-line runs and without), and must take the IRQ at the instruction
// where a console synced at every instruction takes it.
TEST_F(StraightRuns, RasterIrqAtEveryCycleIsTakenWhereAConsoleSyncedEveryInstructionTakesIt) {
  std::set<u32> stops;
  for (u64 d = 1; d <= 700; d++) {
    auto place = [d](u64) {
      // The position d cycles in (on the next line when it wraps: the IRQ fires on every
      // line), the I flag clear, the run's owner the scheduler.
      const u32 at = (u32)((s_snes->dot + d + 3) / 4 % (kSnesDotsPerLine / 4));
      s_snes->hIrqEnabled = 1;
      s_snes->vIrqEnabled = 0;
      s_snes->hTime = (u16)at;
      s_snes->irqFlag = 0;
      g_snes_beam_serial++;  // as the registers' writes count
      cpu_state_set_p(&g_cpu, cpu_state_pack_p(&g_cpu) & ~0x04);
      g_interp_bridge.owner_is_scheduler = 1;
    };
    Outcome a = run(true, place), b = run(false, place);
    recomp_set_console_stretch(false);
    Outcome synced = run(false, place);
    recomp_set_console_stretch(true);
    const std::string what = "IRQ " + std::to_string(d) + " cycles in";
    expect_same(a, synced, what + ", runs");
    expect_same(b, synced, what);
    EXPECT_EQ(synced.result, kTierYieldUnwind) << what;
    stops.insert(synced.resume_pc & 0xFFFF);
    if (HasFailure()) return;
  }
  // The IRQ was taken before each of the loop's instructions.
  for (u32 pc : kLoop) EXPECT_TRUE(stops.count(pc)) << std::hex << pc;
}

// A jump to itself in a quiescent run, each form that can be one, entered at the run's
// first step and further on: its passes up to the one where the idle detection ends the
// run, with the deadline, the refresh and both forms of the periodic APU catch-up at
// every cycle of them. The instance with the instruction built in (rc_sj_*) makes the
// later passes in line; the machine must come out as with every pass the instruction's
// own call (rc_op_*).
TEST_F(StraightRuns, JumpToItselfPassesAtEveryCycle) {
  const u64 threshold = bridge_runtime_services()->periodic_flush_threshold();
  std::vector<Rule> rules = {
      {"deadline", [](u64 m, u64 d, u64) { g_interp_bridge.master_deadline = m + d; }},
      // An IRQ left pending (its source since switched off), the deadline d cycles in:
      // the first checkpoint that may take it does.
      {"irq pending", [](u64 m, u64 d, u64) {
         s_snes->irqFlag = true;
         cpu_state_set_p(&g_cpu, cpu_state_pack_p(&g_cpu) & ~0x04);
         g_interp_bridge.master_deadline = m + d;
       }}};
  rules.insert(rules.end(), std::begin(kCatchUps), std::end(kCatchUps));
  struct Form {
    const char* name;
    RcOpFn plain, settled;
    u16 pc;
    u32 v;
    bool emulation;  // 8-bit registers in emulation mode
    u8 bank;         // the program bank it is entered in, FastROM on
  };
  const Form forms[] = {
      {"JMP", rc_op_4C_0, rc_sj_4C_0, 0x8100, 0x8100, false, 0},
      {"JML", rc_op_5C_0, rc_sj_5C_0, 0x8100, 0x008100, false, 0},
      // The first pass moves the bank, and the time of the instruction's bytes with it.
      {"JML entered from a mirror bank", rc_op_5C_0, rc_sj_5C_0, 0x8100, 0x008100, false, 0x80},
      {"BRL", rc_op_82_0, rc_sj_82_0, 0x8100, 0xFFFD, false, 0},
      // Its bytes at $41FF and $4200, each timed by its own region.
      {"BRA at $41FF", rc_op_80_3, rc_sj_80_3, 0x41FF, 0xFE, true, 0},
  };
  for (const Form& form : forms)
    for (u32 step : {0u, 5u}) {
      // Where the body left the watchdog's count, how it yields (idle or deadline) and
      // which of the idle tables' records it left.
      u32 stride = 0, yield = 0, stride_at_start = 0;
      std::vector<u8> owners;
      auto body = [&form, step, &stride, &yield, &owners, &stride_at_start](bool settled) {
        g_interp_bridge.owner_is_scheduler = 1;
        g_recomp_run_step = step;
        // A record of other registers in every slot: the steps that record nothing empty theirs.
        WaitRunTables* tables = wait_loops_tables_at_depth(g_interp_bridge.depth);
        EXPECT_NE(tables, nullptr);
        if (!tables) return (TierResult)0;
        for (u32 k = 0; k < kWaitSnapshotSlots; k++) {
          WaitSnapshot s{};
          s.pc = 0x7E0000 + k;
          s.step = k;
          wait_record_snapshot(tables, s);
        }
        if (form.emulation) {
          g_cpu.e = 1;
          cpu_state_set_p(&g_cpu, g_cpu.P | 0x30);
        }
        const u8 memsel = g_memsel;
        if (form.bank) {
          g_cpu.PB = form.bank;
          g_memsel = 1;
        }
        // Both ways from the same place in the watchdog's count (each case its own, so
        // the watchdog's test falls at each pass).
        g_rc_watchdog_stride = stride_at_start;
        const u32 st = settled ? form.settled(&g_cpu, form.pc, form.v)
                               : rc_idle_self_jump(&g_cpu, form.pc, form.v, form.plain);
        g_memsel = memsel;
        owners.assign(tables->slot_owner, tables->slot_owner + kWaitSnapshotSlots);
        stride = g_rc_watchdog_stride;
        yield = g_interp_bridge.quiescent_yield | g_interp_bridge.next_unwind_is_deadline << 1;
        // The console catches up as the body's yield does.
        rc_console_catch_up();
        return (TierResult)st;
      };
      for (const Rule& rule : rules)
        for (u64 d = 1; d <= 120; d++) {
          auto place = [&](u64 m) { rule.place(m, d, threshold); };
          const std::string what = std::string(form.name) + ", " + rule.name + " " + std::to_string(d) +
                                   " cycles in, step " + std::to_string(step);
          stride_at_start = (u32)(d % kRcWatchdogStride);
          Outcome a = run(true, place, [&] { return body(true); });
          const u32 stride_a = stride, yield_a = yield;
          const std::vector<u8> owners_a = owners;
          Outcome b = run(true, place, [&] { return body(false); });
          expect_same(a, b, what);
          EXPECT_EQ(stride_a, stride) << what;
          EXPECT_EQ(yield_a, yield) << what;
          EXPECT_TRUE(owners_a == owners) << what;
          EXPECT_EQ(a.result, (TierResult)kRcYield) << what;
          if (HasFailure()) return;
        }
    }
}

}  // namespace
