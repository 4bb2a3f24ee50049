// The wait-jump stand-in on the real run loop: a quiescent run that starts at a JMP to
// itself or at a JMP back to a WAI ends in exactly the state the executed steps leave
// (clocks, registers, counters, rings, resume record, the beam and the refresh, and
// idle detection's table where the run goes on), with the stand-in on and off, also
// where the deadline, an interrupt or a hook stops it part of the way. The same with a
// native-block program bound over the image, whose steps are native ones: counter 0,
// the coverage hits and the native step's own counters as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digest.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "engine/nb69_step.h"
#include "engine/uncovered_points.h"
#include "engine/wait_loops.h"
#include "engine_fixture.h"
#include "guest/dram_refresh.h"
#include "guest/game_info.h"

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
  u64 instruction_start, bus_master;
  u32 bus_cycles, timing_active, cur_pc;
  // The native steps' counters: counter 0, the steps taken again from their begin and
  // from a kept entry, the coverage hits of each row, of the record and of the process.
  u64 native, repeated, kept, record_hits, process_hits;
  std::vector<u64> row_hits;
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
      << o.dot << " page " << o.page_insns << "/" << o.page_cycles << " hooks " << o.hook_calls << " start "
      << o.instruction_start << " tally " << o.bus_cycles << "/" << o.bus_master << " timing " << o.timing_active
      << " cur " << o.cur_pc << " native " << o.native << " repeated " << o.repeated << " kept " << o.kept
      << " hits " << o.record_hits << "/" << o.process_hits << " table " << o.table.size() << "\n"
      << o.recent;
}

// The run's own step records (the newest `steps`, at most 8) and edge records.
std::string RecentRecords(u64 steps) { return RecentRunRecords(steps < 8 ? (int)steps : 8); }

u32 s_hook_calls = 0;
void CountingHook(CpuState*, u32) { s_hook_calls++; }

// What a case sets up before its run: nothing, an interrupt waiting, a hook at the WAI
// or at the jump, an idle poll at the jump.
void NoPreparation() {}
void IrqWaiting() {
  g_cpu.i = 0;
  g_snes->irqFlag = true;
}
void HookAtWai() { interp_bridge_add_pre_opcode_hook(0x008100, CountingHook); }
void HookAtJump() { interp_bridge_add_pre_opcode_hook(0x008000, CountingHook); }
void IdlePollAtJump() { interp_bridge_set_idle_poll(0x008000); }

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
    const u64 native = g_native_only_bridge_stats.generated_native_opcodes, repeated = g_native_repeated_steps,
              kept = g_native_kept_steps, process_hits = g_native_coverage_process_hits;
    u64 record_hits = 0;
    std::vector<u64> row_hits;
    if (const NativeCoverageRecord* rec = native_coverage_active_record()) {
      record_hits = rec->total_hits;
      for (u64 i = 0; i < rec->row_count; i++) row_hits.push_back(rec->rows[i].hits);
    }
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
    o.instruction_start = g_cpu.instruction_start - master;
    o.bus_cycles = g_bridge_bus.bus_cycles;
    o.bus_master = g_bridge_bus.bus_master;
    o.timing_active = g_bridge_bus.timing_active;
    o.cur_pc = g_interp816_cur_pc;
    o.native = g_native_only_bridge_stats.generated_native_opcodes - native;
    o.repeated = g_native_repeated_steps - repeated;
    o.kept = g_native_kept_steps - kept;
    o.process_hits = g_native_coverage_process_hits - process_hits;
    if (const NativeCoverageRecord* rec = native_coverage_active_record()) {
      o.record_hits = rec->total_hits - record_hits;
      for (u64 i = 0; i < rec->row_count; i++) o.row_hits.push_back(rec->rows[i].hits - row_hits[i]);
    }
    o.recent = RecentRecords(o.step_notes);
    o.table = Table(epochs, &o.records);
    return o;
  }
};

// Each run as the executed steps leave it, with the stand-in taken where it may be. The
// WAI's run leaves its records out (the run ends at the WAI, nothing reads them), so
// its table is left out of the comparison there.
TEST_F(WaitJump, RunsEndAsTheExecutedSteps) {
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
      {"jump to itself, looked at three times", 0x008000, 1000000, NoPreparation, true, true, kResumeSiteQuiescent, 3},
      {"jump to itself, deadline after a pass", 0x008000, 20, NoPreparation, true, true, kResumeSiteDeadline, 1},
      {"jump to itself, deadline after two", 0x008000, 40, NoPreparation, true, true, kResumeSiteDeadline, 2},
      {"jump to itself, an interrupt waiting", 0x008000, 1000000, IrqWaiting, true, true, kResumeSiteIrqPending, 1},
      {"jump to itself, a hook there", 0x008000, 1000000, HookAtJump, false, true, kResumeSiteQuiescent, 3},
      {"jump to itself, an idle poll there", 0x008000, 1000000, IdlePollAtJump, false, true, kResumeSiteDeadline, 3},
      {"jump to a WAI", 0x008101, 1000000, NoPreparation, true, false, kResumeSiteWai, 2},
      {"jump to a WAI, deadline at it", 0x008101, 10, NoPreparation, true, true, kResumeSiteDeadline, 1},
      {"jump to a WAI, an interrupt waiting", 0x008101, 1000000, IrqWaiting, true, true, kResumeSiteIrqPending, 1},
      {"jump to a WAI, a hook at it", 0x008101, 1000000, HookAtWai, false, true, kResumeSiteWai, 2},
      {"jump to a WAI in work RAM", 0x008200, 1000000, NoPreparation, false, true, kResumeSiteWai, 2},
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

// --- the same waits as native steps

// The blocks of the program below: a JMP sets the next PC, a WAI only takes its time
// (the step's fetch leaves the PC after it).
void BlockJmp(const NativeBlockBus* bus, CpuState*, const NativeBlockInstruction* in) {
  nb69_context(bus)->next_pc24 = (in->pc24 & 0xFF0000) | in->bytes[1] | (u32)in->bytes[2] << 8;
}
void BlockWai(const NativeBlockBus*, CpuState*, const NativeBlockInstruction*) {}

// A program over the image of the waits (LoROM bank $00 from $8000 lies at offset 0),
// in read-only memory like a generated one, so that its steps go the host's own way,
// kept entries and the loop of one instruction included. The WAI at $8300 has no
// entry: the JMP back to it does.
constexpr u32 kProfile = 1;
constexpr NativeBlockInstruction Entry(u32 pc, u8 op, u8 lo, u8 hi, u8 length, NativeBlockFn fn, u64 kind) {
  return NativeBlockInstruction{pc, kProfile, 1, 1, 0, pc - 0x8000, 3, length, {op, lo, hi, 0}, 0, 0, fn, kind};
}
const NativeBlockInstruction kWaitTable[] = {
    Entry(0x008000, 0x4C, 0x00, 0x80, 3, BlockJmp, kNativeControlJump),
    Entry(0x008100, 0xCB, 0x00, 0x00, 1, BlockWai, kNativeControlFallThrough),
    Entry(0x008101, 0x4C, 0x00, 0x81, 3, BlockJmp, kNativeControlJump),
    Entry(0x008200, 0x4C, 0x00, 0x02, 3, BlockJmp, kNativeControlJump),
    Entry(0x008301, 0x4C, 0x00, 0x83, 3, BlockJmp, kNativeControlJump),
};
constexpr u64 kWaitEntries = sizeof kWaitTable / sizeof kWaitTable[0];
char s_wait_digest[65];
const NativeBlockProgram kWaitProgram{"wait-jump", s_wait_digest, kProfile, kWaitTable, kWaitEntries,
                                      native_generated_step, nullptr, nullptr, 0};

// A coverage record of the program, kept by the test's own services.
NativeCoverageRow s_wait_rows[kWaitEntries];
NativeCoverageRecord s_wait_record;
bool CoverageActive() { return true; }
NativeCoverageRecord* CoverageAttach(const NativeBlockProgram* p) { return p == &kWaitProgram ? &s_wait_record : nullptr; }

class WaitJumpNative : public WaitJump {
 protected:
  void SetUp() override {
    rom_.place(0x008300, {0xCB, 0x4C, 0x00, 0x83});  // WAI; JMP $8300 (the WAI without an entry)
    WaitJump::SetUp();
    // (The steps the program has no entry for are recorded for the next build: here.)
    if (coverage_dir_.empty()) {
      coverage_dir_ = ::testing::TempDir() + "zv_wait_jump_" + std::to_string(getpid());
      const char* was = std::getenv("OSTRELVANE_COVERAGE_DIR");
      saved_coverage_dir_ = was ? was : "";
      had_coverage_dir_ = was != nullptr;
      setenv("OSTRELVANE_COVERAGE_DIR", coverage_dir_.c_str(), 1);
    }
    uncovered_points_forget_for_tests();
    for (u64 i = 0; i < kWaitEntries; i++) {
      const NativeBlockInstruction& in = kWaitTable[i];
      ASSERT_EQ(in.rom_offset, rom_.offset_of(in.pc24));
      s_wait_rows[i] = NativeCoverageRow{in.pc24, in.profile, in.m, in.x, in.e, 0};
    }
    s_wait_record = NativeCoverageRecord{&kWaitProgram, s_wait_rows, kWaitEntries, 0, 0, 0, 0};
    static const NativeCoverageServices kServices{CoverageActive, CoverageAttach, nullptr, nullptr, nullptr};
    native_coverage_set_services(&kServices);
    u8 digest[32];
    sha256_compute(snes_->cart->rom, snes_->cart->romSize, digest);
    digest_hex(digest, 32, s_wait_digest);
    const NativeBlockProgram* list[1] = {&kWaitProgram};
    ASSERT_TRUE(interp_bridge_register_native_programs(list, 1, snes_->cart->rom, snes_->cart->romSize));
    ASSERT_TRUE(interp_bridge_bind_native_program(&kWaitProgram, snes_->cart->rom, snes_->cart->romSize,
                                                  RtlStateGeneration()));
    ASSERT_EQ(native_coverage_active_record(), &s_wait_record);
  }
  void TearDown() override {
    interp_bridge_clear_native_program();
    native_coverage_set_services(nullptr);
    uncovered_points_forget_for_tests();
    if (had_coverage_dir_) setenv("OSTRELVANE_COVERAGE_DIR", saved_coverage_dir_.c_str(), 1);
    else unsetenv("OSTRELVANE_COVERAGE_DIR");
    std::filesystem::remove_all(coverage_dir_);
    WaitJump::TearDown();
  }

  // A quiescent run from pc with the stand-in off.
  static void RunBefore(u32 pc) {
    wait_loops_set_jump_stand_in(false);
    interp_bridge_set_master_deadline(g_cpu.master_clock + 1000000);
    interp_bridge_run_until_quiescent(&g_cpu, pc);
    interp_bridge_set_master_deadline(0);
  }

  std::string coverage_dir_, saved_coverage_dir_;
  bool had_coverage_dir_ = false;
};

// Each run as the native steps leave it, with the stand-in taken where it may be: every
// field above and idle detection's table, whose records carry counter 0 (left out
// where the run ends at a WAI the program performs, as in the interpreted runs). A
// step the program has no entry for (here: all of them in 16-bit accumulator mode, or
// the WAI at $8300) is the loop's.
TEST_F(WaitJumpNative, RunsEndAsTheNativeSteps) {
  ASSERT_TRUE(g_native_binding.record_fixed && g_native_binding.table_fixed) << "the program is not read-only";
  const auto wide = [] { g_cpu.m = 0; };
  // A run of the same wait before (the stand-in off), so that the program's steps are
  // kept ones under the binding.
  const auto again_at_jump = [] { RunBefore(0x008000); };
  const auto again_at_wai = [] { RunBefore(0x008101); };
  struct Case {
    const char* what;
    u32 pc;
    u64 budget;
    void (*prepare)();
    bool taken;      // the stand-in takes the run's first step
    u8 site;         // the resume record's site
    u32 records;     // idle records the native steps leave
    u64 native;      // native steps
  } cases[] = {
      {"jump to itself, looked at three times", 0x008000, 1000000, NoPreparation, true, kResumeSiteQuiescent, 3, 3},
      {"jump to itself, deadline after a pass", 0x008000, 20, NoPreparation, true, kResumeSiteDeadline, 1, 1},
      {"jump to itself, deadline after two", 0x008000, 40, NoPreparation, true, kResumeSiteDeadline, 2, 2},
      {"jump to itself, an interrupt waiting", 0x008000, 1000000, IrqWaiting, true, kResumeSiteIrqPending, 1, 1},
      {"jump to itself, a hook there", 0x008000, 1000000, HookAtJump, false, kResumeSiteQuiescent, 3, 3},
      // (Never replayed up to the deadline as the interpreted poll is: counter 0 moves with
      // every native step, so no pass is the idle state of one before.)
      {"jump to itself, an idle poll there", 0x008000, 1000000, IdlePollAtJump, false, kResumeSiteQuiescent, 3, 3},
      {"jump to itself, no entry in the mode", 0x008000, 1000000, +wide, false, kResumeSiteQuiescent, 3, 0},
      {"jump to itself, after a run of it", 0x008000, 1000000, +again_at_jump, true, kResumeSiteQuiescent, 3, 3},
      {"jump to a WAI", 0x008101, 1000000, NoPreparation, true, kResumeSiteWai, 2, 2},
      {"jump to a WAI, after a run of it", 0x008101, 1000000, +again_at_wai, true, kResumeSiteWai, 2, 2},
      {"jump to a WAI, no entry in the mode", 0x008101, 1000000, +wide, false, kResumeSiteWai, 2, 0},
      {"jump to a WAI, deadline at it", 0x008101, 10, NoPreparation, true, kResumeSiteDeadline, 1, 1},
      {"jump to a WAI, an interrupt waiting", 0x008101, 1000000, IrqWaiting, true, kResumeSiteIrqPending, 1, 1},
      {"jump to a WAI, a hook at it", 0x008101, 1000000, HookAtWai, false, kResumeSiteWai, 2, 2},
      {"jump to a WAI in work RAM", 0x008200, 1000000, NoPreparation, false, kResumeSiteWai, 2, 1},
      {"jump to a WAI without an entry", 0x008301, 1000000, NoPreparation, true, kResumeSiteWai, 2, 1},
  };
  u64 repeated = 0, kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome executed = Run(false, c.pc, c.budget, c.prepare);
    const u64 runs = wait_loops_jump_runs();
    Outcome stood_in = Run(true, c.pc, c.budget, c.prepare);
    EXPECT_EQ(wait_loops_jump_runs() - runs, c.taken ? 1u : 0u);
    EXPECT_EQ(executed.resume_site, c.site) << ::testing::PrintToString(executed);
    EXPECT_EQ(executed.records, c.records);
    EXPECT_EQ(executed.native, c.native);
    EXPECT_EQ(executed.record_hits, c.native);
    if (c.taken && c.site == kResumeSiteWai && c.native == 2) {
      EXPECT_EQ(stood_in.records, 0u);
      stood_in.table = executed.table;
      stood_in.records = executed.records;
    }
    EXPECT_EQ(stood_in, executed);
    repeated += executed.repeated;
    kept += executed.kept;
  }
  // The host's short ways were taken too: a loop of one instruction, a kept entry.
  EXPECT_GT(repeated, 0u);
  EXPECT_GT(kept, 0u);
  interp_bridge_clear_idle_polls();
}

}  // namespace
}  // namespace zvtest
