// The wait-jump stand-in on the real run loop: a quiescent run that starts at a JMP to
// itself or at a JMP back to a WAI ends in exactly the state the executed steps leave
// (clocks, registers, counters, rings, resume record, the beam and the refresh, and
// idle detection's table where the run goes on), with the stand-in on and off, also
// where the deadline, an interrupt or a hook stops it part of the way.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/wait_loops.h"
#include "engine_fixture.h"
#include "guest/dram_refresh.h"

namespace zvtest {
namespace {

// What a run leaves that the stand-in must leave the same (counters as deltas).
struct Outcome {
  u32 result;
  u64 master, cycles, steps, insns, edges, step_notes, uncovered;
  u16 a, x, y, s;
  u8 flags, open_bus, wai_yield, quiescent_yield;
  u32 bus_address;
  u64 resumes;
  u32 resume_pc;
  u8 resume_site;
  u64 pending;
  u64 refresh_phase, refresh_upto, beam_clock;
  u16 line, dot;
  u64 page_insns, page_cycles;
  u32 hook_calls;
  std::string recent;  // the newest step and edge records
  std::vector<u64> table;  // idle detection's records (the run's depth)
  u32 records;             // how many there are
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "result " << o.result << " master " << o.master << " cycles " << o.cycles << " steps " << o.steps
      << " insns " << o.insns << " edges " << o.edges << " notes " << o.step_notes << " uncovered " << o.uncovered
      << " S " << o.s << " P " << (int)o.flags << " bus " << (int)o.open_bus
      << "@" << o.bus_address << " yields " << (int)o.wai_yield << "/" << (int)o.quiescent_yield << " resumes "
      << o.resumes << " to " << o.resume_pc << " site " << (int)o.resume_site << " pending " << o.pending
      << " refresh " << o.refresh_phase << "/" << o.refresh_upto << " beam " << o.beam_clock << " " << o.line << ":"
      << o.dot << " page " << o.page_insns << "/" << o.page_cycles << " hooks " << o.hook_calls << " table "
      << o.table.size() << "\n"
      << o.recent;
}

// The run's own step records (the newest `steps`, at most 8) and edge records.
std::string RecentRecords(u64 steps) { return RecentRunRecords(steps < 8 ? (int)steps : 8); }

u32 s_hook_calls = 0;
void CountingHook(CpuState*, u32) { s_hook_calls++; }

// A jump to itself at $8000, a WAI at $8100 with the JMP back to it after, and the
// same JMP at $8200 whose WAI lies in work RAM.
const std::vector<u8> kSelfJump = {0x4C, 0x00, 0x80};
const std::vector<u8> kWaiLoop = {0xCB, 0x4C, 0x00, 0x81};

class WaitJump : public EngineFixture {
 protected:
  void SetUp() override {
    rom_.place(0x008000, kSelfJump);
    rom_.place(0x008100, kWaiLoop);
    rom_.place(0x008200, {0x4C, 0x00, 0x02});  // JMP $0200 (work RAM)
    Boot();
    g_ram[0x0200] = 0xCB;
    wait_loops_forget_for_tests();
    wait_loops_install();
    interp_bridge_clear_idle_polls();
    interp_bridge_set_pre_opcode_hook(0, nullptr);
  }
  void TearDown() override {
    g_interp_run_fast_path = nullptr;
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    wait_loops_forget_for_tests();
    EngineFixture::TearDown();
  }

  // Idle detection's records at the depth of a run from here: owner and every field of
  // each owned slot (the epochs from the run's start), the bucket masks.
  struct Epochs {
    u64 write = g_interp_bridge_write_epoch, continuous = g_bridge_bus.continuous_read_epoch,
        idle_live = g_bridge_bus.idle_live_epoch, volatile_read = g_bridge_bus.volatile_read_epoch,
        native = g_native_only_bridge_stats.generated_native_opcodes;
  };
  static std::vector<u64> Table(const Epochs& e, u32* records) {
    *records = 0;
    std::vector<u64> out;
    {
      const WaitRunTables* t = wait_loops_tables_at_depth(g_interp_bridge.depth + 1);
      // (The buckets hash the epochs, which move on between runs: each slot's bucket is
      // compared by its state and its place in the masks.)
      u64 in_masks = 0;
      for (u32 b = 0; b < kWaitSnapshotSlots; b++) in_masks |= t->bucket_masks[b];
      for (u32 k = 0; k < kWaitSnapshotSlots; k++) {
        const u8 owner = t->slot_owner[k];
        out.push_back(owner == 0xFF);
        out.push_back((in_masks >> k) & 1);
        if (owner == 0xFF) continue;
        ++*records;
        const WaitSnapshot& s = t->snapshots[k];
        out.push_back(owner == wait_state_bucket(s));
        out.push_back(t->bucket_masks[owner] >> k & 1);
        out.insert(out.end(), {s.pc, s.a, s.x, s.y, s.s, s.step, s.repeat, s.idle_repeat, s.write_epoch - e.write,
                               s.continuous_read_epoch - e.continuous, s.idle_live_epoch - e.idle_live,
                               s.volatile_read_epoch - e.volatile_read, s.native_opcodes - e.native});
      }
    }
    return out;
  }

  // One quiescent run from pc with the deadline `budget` master cycles on, from the
  // same console each time (the state `prepare` leaves after the boot).
  template <class Prepare>
  Outcome Run(bool stand_in, u32 pc, u64 budget, Prepare prepare) {
    SetUp();
    prepare();
    // The stand-in reads the code in place, through the plain banks the bus makes on its
    // first read of a new image: a fetch of the run's first byte makes them for this
    // boot's image (a new image may or may not lie where the last one lay).
    bridge_bus_read(&g_cpu, pc);
    wait_loops_set_jump_stand_in(stand_in);
    s_hook_calls = 0;
    u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles, steps = g_interp_bridge_steps;
    // Edges are merged with the newest eight records: fill those with edges of no other
    // run so both runs start from the same ring.
    static u32 s_spacer = 0;
    for (int k = 0; k < 8; k++, s_spacer++) interp_edge_note(0xE00000 + s_spacer, 0xE10000 + s_spacer, kEdgeJump, 0, 0);
    u64 insns = interp816_insns_total(), edges = interp_bridge_edge_total(), notes = interp_bridge_step_total();
    u64 uncovered = g_native_only_bridge_stats.bridge_uncovered_attempts;
    u64 resumes = interp_bridge_resume_total();
    u64 page_insns = interp816_page_insns(0x80), page_cycles = interp816_page_cycles(0x80);
    g_interp_bridge.wai_yield = 0;
    g_interp_bridge.quiescent_yield = 0;
    const Epochs epochs;
    interp_bridge_set_master_deadline(g_cpu.master_clock + budget);
    Outcome o{};
    o.result = interp_bridge_run_until_quiescent(&g_cpu, pc);
    interp_bridge_set_master_deadline(0);
    o.master = g_cpu.master_clock - master;
    o.cycles = g_cpu.cpu_cycles - cycles;
    o.steps = g_interp_bridge_steps - steps;
    o.insns = interp816_insns_total() - insns;
    o.edges = interp_bridge_edge_total() - edges;
    o.step_notes = interp_bridge_step_total() - notes;
    o.uncovered = g_native_only_bridge_stats.bridge_uncovered_attempts - uncovered;
    o.a = g_cpu.A;
    o.x = g_cpu.X;
    o.y = g_cpu.Y;
    o.s = g_cpu.S;
    o.flags = cpu_state_pack_p(&g_cpu);
    o.open_bus = g_cpu.open_bus;
    o.bus_address = snes_->cart->cpuBusAddress;
    o.wai_yield = g_interp_bridge.wai_yield;
    o.quiescent_yield = g_interp_bridge.quiescent_yield;
    o.resumes = interp_bridge_resume_total() - resumes;
    ResumeRecord last{};
    if (o.resumes && interp_bridge_resume_get(interp_bridge_resume_total() - 1, &last)) {
      o.resume_pc = last.to_pc;
      o.resume_site = last.site;
    }
    o.pending = g_bridge_bus.apu_pending_master;
    snes_refresh_state_get(&o.refresh_phase, &o.refresh_upto);
    o.beam_clock = snes_->masterClock;
    o.line = snes_->line;
    o.dot = snes_->dot;
    o.page_insns = interp816_page_insns(0x80) - page_insns;
    o.page_cycles = interp816_page_cycles(0x80) - page_cycles;
    o.hook_calls = s_hook_calls;
    o.recent = RecentRecords(o.step_notes);
    o.table = Table(epochs, &o.records);
    return o;
  }
};

// Each run as the executed steps leave it, with the stand-in taken where it may be. The
// WAI's run leaves its records out (the run ends at the WAI, nothing reads them), so
// its table is left out of the comparison there.
TEST_F(WaitJump, RunsEndAsTheExecutedSteps) {
  const auto none = [] {};
  const auto irq = [] {
    g_cpu.i = 0;
    g_snes->irqFlag = true;
  };
  const auto hook_at_wai = [] { interp_bridge_add_pre_opcode_hook(0x008100, CountingHook); };
  const auto hook_at_jump = [] { interp_bridge_add_pre_opcode_hook(0x008000, CountingHook); };
  const auto idle_poll = [] { interp_bridge_set_idle_poll(0x008000); };
  struct Case {
    const char* what;
    u32 pc;
    u64 budget;
    void (*prepare)();
    bool taken;        // the stand-in takes the run's first step
    bool same_table;   // the table is compared
    u8 site;           // the resume record's site
    u32 records;       // idle records the executed steps leave
  } cases[] = {
      {"jump to itself, looked at three times", 0x008000, 1000000, +none, true, true, kResumeSiteQuiescent, 3},
      {"jump to itself, deadline after a pass", 0x008000, 20, +none, true, true, kResumeSiteDeadline, 1},
      {"jump to itself, deadline after two", 0x008000, 40, +none, true, true, kResumeSiteDeadline, 2},
      {"jump to itself, an interrupt waiting", 0x008000, 1000000, +irq, true, true, kResumeSiteIrqPending, 1},
      {"jump to itself, a hook there", 0x008000, 1000000, +hook_at_jump, false, true, kResumeSiteQuiescent, 3},
      {"jump to itself, an idle poll there", 0x008000, 1000000, +idle_poll, false, true, kResumeSiteDeadline, 3},
      {"jump to a WAI", 0x008101, 1000000, +none, true, false, kResumeSiteWai, 2},
      {"jump to a WAI, deadline at it", 0x008101, 10, +none, true, true, kResumeSiteDeadline, 1},
      {"jump to a WAI, an interrupt waiting", 0x008101, 1000000, +irq, true, true, kResumeSiteIrqPending, 1},
      {"jump to a WAI, a hook at it", 0x008101, 1000000, +hook_at_wai, false, true, kResumeSiteWai, 2},
      {"jump to a WAI in work RAM", 0x008200, 1000000, +none, false, true, kResumeSiteWai, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome executed = Run(false, c.pc, c.budget, c.prepare);
    const u64 runs = wait_loops_jump_runs();
    Outcome stood_in = Run(true, c.pc, c.budget, c.prepare);
    EXPECT_EQ(wait_loops_jump_runs() - runs, c.taken ? 1u : 0u);
    EXPECT_EQ(executed.resume_site, c.site) << ::testing::PrintToString(executed);
    EXPECT_EQ(executed.records, c.records);
    EXPECT_GE(executed.steps, 1u);
    if (!c.same_table) {
      EXPECT_EQ(stood_in.records, 0u);
      stood_in.table = executed.table;
      stood_in.records = executed.records;
    }
    EXPECT_EQ(stood_in, executed);
  }
  interp_bridge_clear_idle_polls();
}

}  // namespace
}  // namespace zvtest
