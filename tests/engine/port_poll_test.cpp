// Port-poll replay on the real run loop with the audio unit booting: a loop waiting
// for the boot program's $AA on port 0 is replayed and ends in exactly the state the
// executed loop reaches (clocks, registers, counters, rings, audio unit); loops it
// must leave to the interpreter are not replayed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/port_poll.h"
#include "engine/wait_loops.h"
#include "engine_fixture.h"
#include "guest/apu_sync.h"
#include "runtime/frame.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/spc.h"

namespace zvtest {
namespace {

// What a run leaves that the replay must leave the same (counters as deltas).
struct Outcome {
  u32 result;
  u64 master, cycles, steps, insns, edges, step_notes, uncovered;
  std::vector<u32> edge_records;  // from, to, count and kind of the run's edges
  u16 a, x, y, s;
  u32 resume_pc;
  u8 flags, open_bus;
  u32 bus_address;
  u64 volatile_epoch, continuous_epoch, pending;
  u64 io_estimate, apu_pace_estimate;
  u8 ports[4];
  u64 apu_clock;
  u16 spc_pc;
  u32 ring_write;
  u64 refresh_phase, refresh_upto, beam_clock;
  u16 line, dot;
  u8 irq_flag;
  u64 page_insns, page_cycles;  // of the program's first page
  u64 interp_cycles;            // the interpreter's count of CPU cycles
  std::string recent;           // the newest step and edge records
  bool operator==(const Outcome&) const = default;
};

std::string RecentRecords() { return RecentRunRecords(40); }

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "result " << o.result << " master " << o.master << " cycles " << o.cycles << " steps " << o.steps
      << " insns " << o.insns << " edges " << o.edges << "/" << o.edge_records.size() << " notes " << o.step_notes << " uncovered " << o.uncovered
      << " A " << o.a << " X " << o.x << " Y " << o.y << " S " << o.s << " resume " << o.resume_pc << " P "
      << (int)o.flags << " bus " << (int)o.open_bus << "@" << o.bus_address << " epochs " << o.volatile_epoch << "/"
      << o.continuous_epoch << " pending " << o.pending << " estimates " << o.io_estimate << "/"
      << o.apu_pace_estimate << " ports " << (int)o.ports[0] << "," << (int)o.ports[1]
      << " apu " << o.apu_clock << " spc " << o.spc_pc << " ring " << o.ring_write << " refresh " << o.refresh_phase
      << "/" << o.refresh_upto << " beam " << o.beam_clock << " " << o.line << ":" << o.dot << " irq "
      << (int)o.irq_flag << " page " << o.page_insns << "/" << o.page_cycles << " interpreter cycles "
      << o.interp_cycles << "\n"
      << o.recent;
}

class PortPoll : public EngineFixture {
 protected:
  void SetUp() override { port_poll_set_enabled(true); }
  void TearDown() override {
    g_interp_run_fast_path = nullptr;
    interp_bridge_clear_idle_polls();
    port_poll_set_enabled(true);
    rtl_apu_reset_timeline();
    snes_set_apu_sync_hook(nullptr);
    snes_set_apu_port_read_observer(nullptr);
    snes_set_apu_port_write_hook(nullptr);
    bridge_set_runtime_services(nullptr);
    snes_refresh_state_set(0, 0);
    EngineFixture::TearDown();
  }

  void BootWith(const std::vector<u8>& code, bool timeline = true) {
    rom_ = RomBuilder{RomMap::LoRom, 0x40000, 0xEA};
    rom_.place(0x008000, code);
    Boot();
    apu_reset(snes_->apu);  // the boot program starts from its first instruction
    rtl_apu_install_console_hooks();
    interp_bridge_reset_dynamic_cache();
    wait_loops_install();
    interp_bridge_clear_idle_polls();
    rtl_apu_reset_timeline();
    if (timeline) rtl_apu_frame_begin();
  }

  Outcome Run(u32 pc, u64 budget) {
    u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles, steps = g_interp_bridge_steps;
    u64 insns = interp816_insns_total(), edges = interp_bridge_edge_total(), notes = interp_bridge_step_total();
    u64 uncovered = g_native_only_bridge_stats.bridge_uncovered_attempts;
    u64 vol = g_bridge_bus.volatile_read_epoch, cont = g_bridge_bus.continuous_read_epoch;
    u64 io = g_main_cpu_cycles_estimate, pace = g_apu_pace_cycles_estimate;
    page_insns_ = interp816_page_insns(0x80);
    page_cycles_ = interp816_page_cycles(0x80);
    interp_cycles_ = interp816_cycles_total();
    // Edges are merged with the newest eight records: fill those with edges of no
    // other run so both runs start from the same ring.
    static u32 s_spacer = 0;
    for (int k = 0; k < 8; k++, s_spacer++) interp_edge_note(0xE00000 + s_spacer, 0xE10000 + s_spacer, kEdgeJump, 0, 0);
    edges = interp_bridge_edge_total();
    interp_bridge_set_master_deadline(g_cpu.master_clock + budget);
    Outcome o{};
    o.result = interp_bridge_run_until_quiescent(&g_cpu, pc);
    interp_bridge_set_master_deadline(0);
    o.master = g_cpu.master_clock - master;
    o.cycles = g_cpu.cpu_cycles - cycles;
    o.steps = g_interp_bridge_steps - steps;
    o.insns = interp816_insns_total() - insns;
    o.edges = interp_bridge_edge_total() - edges;
    for (u64 k = edges - 8; k < interp_bridge_edge_total(); k++) {
      EdgeRecord e{};
      if (!interp_bridge_edge_get(k, &e) || (e.from_pc >> 16) == 0xE0) continue;
      o.edge_records.insert(o.edge_records.end(), {e.from_pc, e.to_pc, e.count, e.kind});
    }
    o.step_notes = interp_bridge_step_total() - notes;
    o.uncovered = g_native_only_bridge_stats.bridge_uncovered_attempts - uncovered;
    o.a = g_cpu.A;
    o.x = g_cpu.X;
    o.y = g_cpu.Y;
    o.s = g_cpu.S;
    ResumeRecord last{};
    if (interp_bridge_resume_get(interp_bridge_resume_total() - 1, &last)) o.resume_pc = last.to_pc;
    o.flags = cpu_state_pack_p(&g_cpu);
    o.open_bus = g_cpu.open_bus;
    o.bus_address = snes_->cart->cpuBusAddress;
    o.volatile_epoch = g_bridge_bus.volatile_read_epoch - vol;
    o.continuous_epoch = g_bridge_bus.continuous_read_epoch - cont;
    o.pending = g_bridge_bus.apu_pending_master;
    o.io_estimate = g_main_cpu_cycles_estimate - io;
    o.apu_pace_estimate = g_apu_pace_cycles_estimate - pace;
    Apu* apu = snes_->apu;
    for (int i = 0; i < 4; i++) o.ports[i] = apu->portsOut[i];
    o.apu_clock = apu->portClock;
    o.spc_pc = apu->spc->pc;
    o.ring_write = apu->dsp->ringWrite;
    snes_refresh_state_get(&o.refresh_phase, &o.refresh_upto);
    o.beam_clock = snes_->masterClock;
    o.line = snes_->line;
    o.dot = snes_->dot;
    o.irq_flag = snes_->irqFlag;
    o.page_insns = interp816_page_insns(0x80) - page_insns_;
    o.page_cycles = interp816_page_cycles(0x80) - page_cycles_;
    o.interp_cycles = interp816_cycles_total() - interp_cycles_;
    o.recent = RecentRecords();
    return o;
  }

  // With the DRAM refresh charged as the frame entry charges it.
  void ChargeRefresh() {
    BridgeRuntimeServices services{};
    services.refresh_charge = snes_refresh_charge;
    bridge_set_runtime_services(&services);
    snes_refresh_state_set(0, 0);
  }

  u64 page_insns_ = 0, page_cycles_ = 0, interp_cycles_ = 0;
};

// LDA $2140; CMP #$AA; BNE $8000; then BRA to itself.
const std::vector<u8> kWaitForBoot = {0xAD, 0x40, 0x21, 0xC9, 0xAA, 0xD0, 0xF9, 0x80, 0xFE};

TEST_F(PortPoll, ReplayedWaitEndsAsTheExecutedOne) {
  BootWith(kWaitForBoot);
  port_poll_set_enabled(false);
  Outcome executed = Run(0x008000, 4000000);
  ASSERT_EQ(executed.ports[0], 0xAA) << "the boot program never showed $AA";
  ASSERT_GT(executed.volatile_epoch, 100u) << "the loop hardly ran";

  BootWith(kWaitForBoot);
  port_poll_set_enabled(true);
  u64 passes = port_poll_replayed_passes();
  Outcome replayed = Run(0x008000, 4000000);
  EXPECT_GT(port_poll_replayed_passes() - passes, executed.volatile_epoch / 2);
  EXPECT_EQ(replayed, executed);
}

// A deadline inside the wait stops the replay mid-pass exactly where execution stops.
TEST_F(PortPoll, DeadlineInsideTheWaitStopsAtTheSameStep) {
  for (u64 budget : {20000ull, 20003ull, 20011ull, 33333ull}) {
    BootWith(kWaitForBoot);
    port_poll_set_enabled(false);
    Outcome executed = Run(0x008000, budget);
    BootWith(kWaitForBoot);
    port_poll_set_enabled(true);
    u64 passes = port_poll_replayed_passes();
    Outcome replayed = Run(0x008000, budget);
    EXPECT_GT(port_poll_replayed_passes() - passes, 100u) << "budget " << budget;
    EXPECT_NE(executed.ports[0], 0xAA) << "budget " << budget << " reached the end of the wait";
    EXPECT_EQ(replayed, executed) << "budget " << budget;
  }
}

// Loops of other shapes and under other conditions, stopped inside the wait and run
// to its end, with the DRAM refresh charged: each leaves what executing it leaves.
TEST_F(PortPoll, EveryShapeEndsAsTheExecutedOne) {
  struct Case {
    const char* what;
    std::vector<u8> code;  // at $00:8000; the wait ends in BRA $
  } cases[] = {
      {"BIT / BPL", {0x2C, 0x40, 0x21, 0x10, 0xFB, 0x80, 0xFE}},
      {"CMP port / BNE", {0xA9, 0xAA, 0xCD, 0x40, 0x21, 0xD0, 0xFB, 0x80, 0xFE}},
      {"long read of port 1 in bank $80, EOR", {0xAF, 0x41, 0x21, 0x80, 0x49, 0xBB, 0xD0, 0xF8, 0x80, 0xFE}},
      {"emulation mode", {0x38, 0xFB, 0xAD, 0x40, 0x21, 0xC9, 0xAA, 0xD0, 0xF9, 0x80, 0xFE}},
      {"H-IRQ on every line, masked",
       {0xA9, 0x40, 0x8D, 0x07, 0x42, 0xA9, 0x10, 0x8D, 0x00, 0x42, 0xAD, 0x40, 0x21, 0x29, 0xFF, 0x09, 0x00, 0xC9,
        0xAA, 0xD0, 0xF5, 0x80, 0xFE}},
      {"V-IRQ on line 10, taken",
       {0xA9, 0x0A, 0x8D, 0x09, 0x42, 0xA9, 0x20, 0x8D, 0x00, 0x42, 0x58, 0xAD, 0x40, 0x21, 0xC9, 0xAA, 0xD0, 0xF9,
        0x80, 0xFE}},
      {"fast ROM in bank $80",
       {0xA9, 0x01, 0x8D, 0x0D, 0x42, 0x5C, 0x09, 0x80, 0x80, 0xAD, 0x40, 0x21, 0xC9, 0xAA, 0xD0, 0xF9, 0x80, 0xFE}},
  };
  for (const Case& c : cases) {
    for (u64 budget : {20000ull, 20011ull, 20017ull, 4000000ull}) {
      BootWith(c.code);
      ChargeRefresh();
      port_poll_set_enabled(false);
      Outcome executed = Run(0x008000, budget);
      BootWith(c.code);
      ChargeRefresh();
      port_poll_set_enabled(true);
      u64 passes = port_poll_replayed_passes();
      Outcome replayed = Run(0x008000, budget);
      EXPECT_GT(port_poll_replayed_passes() - passes, 50u) << c.what << ", budget " << budget;
      EXPECT_EQ(replayed, executed) << c.what << ", budget " << budget;
    }
  }
}

// With the audio unit paced by the frame timeline (extended timing, a mapped port
// queue, a frame counted) the catch-ups of many passes are run ahead and those
// passes applied in one go. Shifting the CPU's start moves the boot program's $AA
// across every position of a pass; deadlines a few cycles apart over two lines fall
// before, on and after every step, refresh charge and console sync of the passes:
// each stops where the executed loop stops and leaves what it leaves.
TEST_F(PortPoll, PassesRunAheadEndAsTheExecutedOnesWhereverThePortChangesOrTheDeadlineFalls) {
  const u8 extended = g_extended_frame_timing;
  const u32 frames = snes_frame_counter;
  struct Case {
    u64 shift, budget;
  };
  std::vector<Case> cases;
  for (u64 shift = 0; shift < 90; shift += 6) cases.push_back({shift, 4000000});
  for (u64 budget = 20000; budget < 20000 + 2 * 1364; budget += 7) cases.push_back({0, budget});
  for (const Case& c : cases) {
    Outcome outcome[2];
    for (int replayed = 0; replayed < 2; replayed++) {
      BootWith(kWaitForBoot);
      ChargeRefresh();
      RtlEnableExtendedFrameTiming();
      snes_frame_counter = 1;
      g_cpu.master_clock += c.shift;
      port_poll_set_enabled(replayed == 1);
      u64 passes = port_poll_replayed_passes();
      outcome[replayed] = Run(0x008000, c.budget);
      if (replayed) {
        EXPECT_GT(port_poll_replayed_passes() - passes, 250u) << "shift " << c.shift << ", budget " << c.budget;
      }
    }
    EXPECT_EQ(outcome[1], outcome[0]) << "shift " << c.shift << ", budget " << c.budget;
    EXPECT_EQ(outcome[0].ports[0], c.budget > 100000 ? 0xAA : 0x00) << "shift " << c.shift << ", budget " << c.budget;
  }
  g_extended_frame_timing = extended;
  snes_frame_counter = frames;
}

// Loops that are left to the interpreter.
TEST_F(PortPoll, LoopsOutsideItsShapeAreExecuted) {
  struct Case {
    const char* what;
    std::vector<u8> code;
    bool timeline;
    bool idle_poll;
  } cases[] = {
      {"a store in the body", {0xAD, 0x40, 0x21, 0x85, 0x10, 0xC9, 0xAA, 0xD0, 0xF7, 0x80, 0xFE}, true, false},
      {"a work RAM flag", {0xAD, 0x10, 0x00, 0xC9, 0xAA, 0xD0, 0xF9, 0x80, 0xFE}, true, false},
      {"a 16-bit accumulator",
       {0xC2, 0x20, 0xAD, 0x40, 0x21, 0xC9, 0xAA, 0xBB, 0xD0, 0xF8, 0x80, 0xFE},
       true,
       false},
      {"no frame timeline yet", kWaitForBoot, false, false},
      {"a registered idle poll", kWaitForBoot, true, true},
  };
  for (const Case& c : cases) {
    BootWith(c.code, c.timeline);
    if (c.idle_poll) {
      ASSERT_TRUE(interp_bridge_set_idle_poll(0x008000));
    }
    u64 passes = port_poll_replayed_passes();
    Run(0x008000, 300000);
    EXPECT_EQ(port_poll_replayed_passes(), passes) << c.what;
  }
}

}  // namespace
}  // namespace zvtest
