// Deadline, yield-unwind, nesting and owner state, the resume, step and edge rings,
// run labels, the "SRBI" bridge state block and the run entries. Main thread only.
// Depths and the unwind state are never saved: a state is only taken between runs.
#include "engine/bridge.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "snes/apu_lock.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/write_log.h"
#include "snes/dma_trace.h"
#include "snes/snes.h"

// Each interpreter run passes through run_entry, which saves the owner and yield fields of this
// shared state, calls the run core and puts the fields back. When translated code must hand
// control back, interp_bridge_lle_yield_unwind arms an unwind here, and the bounce whose depth
// matches consumes it after the body has returned. The deadline check comes before that call,
// because it sets the flag that marks the next unwind as a deadline. Rings beside it record steps,
// edges and resume changes for the dumps, and the block functions save and load the part that
// outlives a run.
InterpBridgeState g_interp_bridge = {0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
i32 g_interp_apu_driving = 0;
u32 g_interp_wlog_pc24 = 0;
u64 g_interp_bridge_steps = 0;
u64 g_interp_bridge_bounces = 0;

// Every run entry calls through this pointer; setting a null core puts the default back, so it is
// never null.
static InterpRunCoreFn s_run_core = interp_run_core;

static ResumeRecord s_resume_ring[kResumeRingCapacity];
// Counts all records ever written. The slot is this total modulo the capacity, so a record's
// number stays valid until the ring has gone round once.
static u64 s_resume_ring_n;
StepRecord g_interp_steps[kStepRingCapacity];
u64 g_interp_steps_n;
EdgeRecord g_interp_edges[kEdgeRingCapacity];
u64 g_interp_edges_n;

// One slot of an open-addressed table keyed by PC. The label takes 14 characters and a terminator,
// as in interp@$008000, which fits in 20 bytes.
struct RunLabel {
  u8 used;
  u32 pc;
  char name[20];
};
static RunLabel s_labels[kRunLabelSlots];

static u32 s_bounce_exclusions[16];
static u32 s_bounce_exclusion_count;
// Starts at -1, the value a negative setting is also stored as, and so distinct from an explicit 0
// or 1.
static i32 s_scheduler_aot_policy = -1;

// Indexed by the site byte stored in a resume record, so the order must stay in step with the
// kResumeSite constants.
static const char* const k_resume_site_names[16] = {
    "irq_pending",     "deadline",    "d9_irq",          "d9_deadline", "quiescent",  "stable_poll",
    "joypad_wait",     "nested_handoff", "yield_flag",   "wai",         "deadline_unwind", "yield_unwind",
    "yield_primitive", "step_cap",    "external",        "rollback",
};
static const char* const k_resume_kind_names[4] = {"set", "unwind_arm", "unwind_consume", "restore"};
static const char* const k_edge_kind_names[9] = {"?",      "branch",   "jump",    "call", "return",
                                                 "vector", "external", "aot_call", "entry"};

static u32 frame_now() { return snes_frame_counter; }

// Dispatch asks the bridge whether a yield-unwind is pending before it commits timing.
namespace {
// A static object whose constructor registers the probe during program start, so no run entry has
// to remember to install it.
struct UnwindProbeInstaller {
  UnwindProbeInstaller() { cpu_dispatch_set_unwind_probe(interp_bridge_lle_unwind_pending); }
};
UnwindProbeInstaller s_unwind_probe_installer;

// The write logger's halt prints the engine's most recent steps, edges and resumes.
struct RecentDumpInstaller {
  RecentDumpInstaller() { wlog_set_recent_dump_hook(interp_bridge_dump_recent); }
};
RecentDumpInstaller s_recent_dump_installer;
}  // namespace

// --- rings

[[gnu::always_inline]] static inline void resume_note(u32 from_pc, u32 to_pc, u8 site, u8 kind, u16 s) {
  ResumeRecord& r = s_resume_ring[s_resume_ring_n % kResumeRingCapacity];
  r.from_pc = from_pc & 0xFFFFFF;
  r.to_pc = to_pc & 0xFFFFFF;
  r.frame = frame_now();
  r.s = s;
  r.site = site;
  r.kind = kind;
  // Depths are cut to one byte to keep the record small.
  r.bridge_depth = (u8)g_interp_bridge.depth;
  r.sched_depth = (u8)g_interp_bridge.sched_depth;
  s_resume_ring_n++;
}

void lle_resume_note(u32 from_pc, u32 to_pc, u8 site, u8 kind, u16 s) { resume_note(from_pc, to_pc, site, kind, s); }

[[gnu::hot]] void lle_resume_set(u32 pc24, u8 site, u16 s) {
  // The note comes first because it records the old resume PC as its origin; after the assignment
  // that value would be gone.
  resume_note(g_interp_bridge.resume_pc24, pc24, site, kResumeKindSet, s);
  g_interp_bridge.resume_pc24 = pc24 & 0xFFFFFF;
}

// The records from the `skip` + 1st last back to the 8th last, then a new one.
[[gnu::always_inline]] static inline EdgeRecord* edge_note_from(u32 from, u32 to, u8 kind, u8 opcode, u16 s, u64 skip) {
  // Searching just the newest few records folds tight loops into one counted edge at a bounded
  // cost. With three records and skip = 1, i runs over 2 and 3, which are records 1 and 0.
  u64 look = g_interp_edges_n < 8 ? g_interp_edges_n : 8;
  for (u64 i = skip + 1; i <= look; i++) {
    EdgeRecord& e = g_interp_edges[(g_interp_edges_n - i) % kEdgeRingCapacity];
    if (e.from_pc == from && e.to_pc == to && e.kind == kind) {
      e.count++;
      e.last_frame = frame_now();
      // Holds the record's running number, not its ring slot, so the entry can be compared with
      // the total to see whether the record has been overwritten.
      g_interp_edge_recent[interp_edge_recent_slot(from, to, kind)] = g_interp_edges_n - i;
      return &e;
    }
  }
  EdgeRecord& e = g_interp_edges[g_interp_edges_n % kEdgeRingCapacity];
  // A new edge starts with a count of 1 and the same first and last frame; S and the opcode keep
  // the values of this first sighting.
  e = EdgeRecord{from, to, frame_now(), frame_now(), 1, s, kind, opcode};
  g_interp_edge_recent[interp_edge_recent_slot(from, to, kind)] = g_interp_edges_n;
  g_interp_edges_n++;
  return &e;
}

// Starts at the second newest record, so the caller must have ruled out the newest one; a match
// there would otherwise be added a second time.
void interp_edge_note_further_back(u32 from, u32 to, u8 kind, u8 opcode, u16 s) {
  edge_note_from(from, to, kind, opcode, s, 1);
}

void interp_edge_note_repeat(u32 from, u32 to, u8 kind, u8 opcode, u16 s, u64 times) {
  // Without this, zero repeats would still note one edge, and times - 1 would wrap to a huge
  // count.
  if (times == 0) return;
  // Every later note finds the record the first one left (nothing is added between).
  edge_note_from(from & 0xFFFFFF, to & 0xFFFFFF, kind, opcode, s, 0)->count += times - 1;
}

void interp_step_note_skip(u64 count) { g_interp_steps_n += count; }

// Writes the records that count steps round a loop would have left, without taking the steps one
// by one. loop holds period records and phase is the index of the first step; all of them get the
// current frame number.
void interp_step_note_loop(const StepRecord* loop, u32 period, u32 phase, u64 count) {
  if (period == 0) return;
  // Records older than the ring's capacity would be overwritten by the newer ones.
  if (count > kStepRingCapacity) {
    const u64 skip = count - kStepRingCapacity;
    // The start moves on as if the dropped steps had been written: with period 3, phase 1 and 4
    // steps skipped, the first record kept is loop[2].
    phase = (u32)((phase + skip) % period);
    g_interp_steps_n += skip;
    count = kStepRingCapacity;
  }
  const u32 frame = frame_now();
  const u64 first = period < count ? period : count;
  u32 k = phase % period;
  // One period, or less if count is smaller, is written out in full and serves as the source for
  // the block copies.
  for (u64 q = 0; q < first; q++) {
    const StepRecord& l = loop[k];
    g_interp_steps[(g_interp_steps_n + q) % kStepRingCapacity] = StepRecord{l.pc & 0xFFFFFF, frame, l.s, l.opcode};
    k = k + 1 == period ? 0 : k + 1;
  }
  // Every later record repeats the one a whole number of periods before it: copied in
  // blocks from the records already written, each block at most as long as the
  // periods behind it and contiguous in the ring on both sides, and at most 128
  // records (1.5 KiB) long, which the library copies with vector moves rather than
  // a string move.
  constexpr u64 kBlock = 128;
  for (u64 q = first; q < count;) {
    // The largest whole number of periods already written. With period 3 the copies can cover 3,
    // then 6, then 12 records, so the work per record falls quickly.
    const u64 back = q - q % period;
    const u64 dst = (g_interp_steps_n + q) % kStepRingCapacity;
    const u64 src = (g_interp_steps_n + q - back) % kStepRingCapacity;
    u64 len = count - q;
    // A block longer than back would overlap its own source, which memcpy doesn't allow.
    if (len > back) len = back;
    if (len > kBlock) len = kBlock;
    // Stops the block at the end of the ring for the destination, and the next line does so for
    // the source; the loop then goes on from slot 0.
    if (len > kStepRingCapacity - dst) len = kStepRingCapacity - dst;
    if (len > kStepRingCapacity - src) len = kStepRingCapacity - src;
    std::memcpy(&g_interp_steps[dst], &g_interp_steps[src], len * sizeof(StepRecord));
    q += len;
  }
  g_interp_steps_n += count;
}

u64 interp_bridge_resume_total() { return s_resume_ring_n; }
u32 interp_bridge_resume_capacity() { return kResumeRingCapacity; }
bool interp_bridge_resume_get(u64 index, ResumeRecord* out) {
  // A record can be read while it is among the last kResumeRingCapacity ones. Once one more than
  // the capacity has been written, number 0 is refused and number 1 is the oldest. The first test
  // also keeps the subtraction from wrapping.
  if (index >= s_resume_ring_n || s_resume_ring_n - index > kResumeRingCapacity) return false;
  if (out) *out = s_resume_ring[index % kResumeRingCapacity];
  return true;
}
// Names are looked up from stored bytes, so an index outside the table gives a question mark
// instead of a read past its end.
const char* interp_bridge_resume_site_name(u32 index) { return index < 16 ? k_resume_site_names[index] : "?"; }
const char* interp_bridge_resume_kind_name(u32 index) { return index < 4 ? k_resume_kind_names[index] : "?"; }
u64 interp_bridge_edge_total() { return g_interp_edges_n; }
u32 interp_bridge_edge_capacity() { return kEdgeRingCapacity; }
bool interp_bridge_edge_get(u64 index, EdgeRecord* out) {
  if (index >= g_interp_edges_n || g_interp_edges_n - index > kEdgeRingCapacity) return false;
  if (out) *out = g_interp_edges[index % kEdgeRingCapacity];
  return true;
}
const char* interp_bridge_edge_kind_name(u32 index) {
  // Index 0 of the table is a filler, as edge kinds start at 1.
  return (index >= 1 && index <= 8) ? k_edge_kind_names[index] : "?";
}
u64 interp_bridge_step_total() { return g_interp_steps_n; }

// n <= 0 or more than available: everything available, at most the capacity.
static u64 dump_count(int n, u64 total, u32 capacity) {
  // Before the ring has filled, no more than the records written so far exist.
  u64 available = total < capacity ? total : capacity;
  if (n <= 0 || (u64)n > available) return available;
  return (u64)n;
}

void interp_bridge_dump_resume_ring(int n, FILE* file) {
  if (!file) file = stderr;
  u64 count = dump_count(n, s_resume_ring_n, kResumeRingCapacity);
  std::fprintf(file, "[interp_resume] last %d resume-PC writes (of %llu total):\n", (int)count,
               (unsigned long long)s_resume_ring_n);
  // Goes from the oldest selected record to the newest, so the last line printed is the latest
  // event.
  for (u64 i = s_resume_ring_n - count; i < s_resume_ring_n; i++) {
    const ResumeRecord& r = s_resume_ring[i % kResumeRingCapacity];
    std::fprintf(file, "  f%-6d %-15s %-14s $%06X -> $%06X sp=%04X depth=%d sched=%d\n", (int)r.frame,
                 interp_bridge_resume_site_name(r.site), interp_bridge_resume_kind_name(r.kind), r.from_pc,
                 r.to_pc, r.s, r.bridge_depth, r.sched_depth);
  }
}

void interp_bridge_dump_recent_edges(int n, FILE* file) {
  if (!file) file = stderr;
  u64 count = dump_count(n, g_interp_edges_n, kEdgeRingCapacity);
  std::fprintf(file, "[interp_edges] last %d control transfers (of %llu recorded):\n", (int)count,
               (unsigned long long)g_interp_edges_n);
  for (u64 i = g_interp_edges_n - count; i < g_interp_edges_n; i++) {
    const EdgeRecord& e = g_interp_edges[i % kEdgeRingCapacity];
    std::fprintf(file, "  f%-6d..%-6d %-8s $%06X -> $%06X op=%02X sp=%04X x%u\n", (int)e.first_frame,
                 (int)e.last_frame, interp_bridge_edge_kind_name(e.kind), e.from_pc, e.to_pc, e.opcode, e.s,
                 e.count);
  }
}

void interp_bridge_dump_recent_steps(int n, FILE* file) {
  if (!file) file = stderr;
  u64 count = dump_count(n, g_interp_steps_n, kStepRingCapacity);
  std::fprintf(file, "[interp_recent] last %d interp steps (of %llu total):\n", (int)count,
               (unsigned long long)g_interp_steps_n);
  for (u64 i = g_interp_steps_n - count; i < g_interp_steps_n; i++) {
    const StepRecord& r = g_interp_steps[i % kStepRingCapacity];
    std::fprintf(file, "  f%-6d $%06X op=%02X sp=%04X\n", (int)r.frame, r.pc, r.opcode, r.s);
  }
}

void interp_bridge_dump_recent(int n, FILE* file) {
  interp_bridge_dump_recent_steps(n, file);
  // An edge stands for many steps, so a quarter as many are printed: 64 steps go with 16 edges.
  // Below 4 the division would give 0, which the dump takes as a request for everything, so n is
  // passed unchanged.
  interp_bridge_dump_recent_edges(n >= 4 ? n / 4 : n, file);
  interp_bridge_dump_resume_ring(64, file);
}

// --- labels

[[gnu::hot]] const char* interp_bridge_run_label(u32 pc24) {
  pc24 &= 0xFFFFFF;
  // Runs start again and again at the same few PCs (the frame driver's resume PC and
  // an interrupt handler, in turn): the last two labels found answer first, the newer
  // first. Labels are never removed, so they stay valid.
  static const RunLabel* s_last[2];
  if (s_last[0] && s_last[0]->pc == pc24) return s_last[0]->name;
  if (s_last[1] && s_last[1]->pc == pc24) {
    // Keeps the newer label in front, so two alternating PCs are both answered without a table
    // search.
    std::swap(s_last[0], s_last[1]);
    return s_last[0]->name;
  }
  // The product is formed in 64 bits because a 24-bit PC times 2481 can exceed 32 bits; cutting it
  // would change the slot.
  u32 slot = (u32)(((u64)pc24 * 2481u) % kRunLabelSlots);
  for (u32 i = 0; i < kRunLabelSlots; i++) {
    RunLabel& l = s_labels[(slot + i) % kRunLabelSlots];
    if (l.used && l.pc == pc24) {
      s_last[1] = s_last[0];
      s_last[0] = &l;
      return l.name;
    }
    // Slots are never freed, so an empty one ends the probe: the PC can't be stored further on,
    // and its label is created here.
    if (!l.used) {
      l.used = 1;
      l.pc = pc24;
      std::snprintf(l.name, sizeof l.name, "interp@$%06X", pc24);
      s_last[1] = s_last[0];
      s_last[0] = &l;
      return l.name;
    }
  }
  // With every slot taken, further PCs share this fixed text; the run itself isn't affected.
  return "interp@(table full)";
}

// --- run entries

void interp_bridge_set_run_core(InterpRunCoreFn core) { s_run_core = core ? core : interp_run_core; }
InterpRunCoreFn interp_bridge_run_core() { return s_run_core; }

// Inline into each entry, so the frame driver's runs (a quiescent one and an interrupt
// one per raster IRQ) get their constant arguments folded in.
[[gnu::always_inline]] static inline u32 run_entry(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc,
                                                   u32* out_return_pc, i32 yield_pc, u16 yield_flag_addr,
                                                   u8 yield_flag_value, i32 resume_task, const u32* resume_pcs,
                                                   i32 resume_pc_count, i32 interrupt) {
  InterpBridgeState& b = g_interp_bridge;
  // Saved instead of reset to 0 afterwards, because runs nest and an outer run must find its own
  // value again.
  i32 saved_apu_driving = g_interp_apu_driving;
  g_interp_apu_driving = 1;

  i32 saved_yield_pc = b.sched_yield_pc;
  u16 saved_flag_addr = b.sched_yield_flag_addr;
  u8 saved_flag_value = b.sched_yield_flag_value;
  // Zero means an ordinary run. Any other value counts as a scheduler level, but -2 marks a
  // quiescent run with no yield point of its own, so the yield PC and flag of the run around it
  // stay in force.
  if (yield_pc != 0) {
    b.sched_depth++;
    if (yield_pc != -2) {
      b.sched_yield_pc = yield_pc;
      b.sched_yield_flag_addr = yield_flag_addr;
      b.sched_yield_flag_value = yield_flag_value;
    }
  }

  u16 saved_exit_s = b.owner_exit_s;
  u8 saved_exit_valid = b.owner_exit_valid;
  i32 saved_is_scheduler = b.owner_is_scheduler;
  // The innermost run's exit level and kind are what interp_bridge_return_targets_owner judges
  // returns by, so they are replaced for its duration.
  b.owner_exit_s = exit_s;
  b.owner_exit_valid = 1;
  b.owner_is_scheduler = yield_pc != 0;
  b.depth++;

  const char* saved_name = g_last_recomp_func;
  const char* label = interp_bridge_run_label(pc24);
  g_last_recomp_func = label;
  // Puts the interpreter on the recompiler's call stack under its label. The pop after the run
  // must match it, since bounces are located by their index in that stack.
  RecompStackPushInterpreter(label);

  u32 result = s_run_core(cpu, pc24 & 0xFFFFFF, exit_s, out_first_pc, out_return_pc, yield_pc, yield_flag_addr,
                          yield_flag_value, resume_task, resume_pcs, resume_pc_count, interrupt);

  g_interp_wlog_pc24 = 0;
  RecompStackPop();
  // Undoes the setup once the core has returned. A long jump out of the core skips all of this,
  // which is why interp_bridge_guest_scope_unwind exists.
  b.depth--;
  g_last_recomp_func = saved_name;
  b.owner_exit_s = saved_exit_s;
  b.owner_exit_valid = saved_exit_valid;
  b.owner_is_scheduler = saved_is_scheduler;
  b.sched_yield_pc = saved_yield_pc;
  b.sched_yield_flag_addr = saved_flag_addr;
  b.sched_yield_flag_value = saved_flag_value;

  if (yield_pc != 0) {
    b.sched_depth--;
    // An unwind still active when a scheduler level ends has gone past the bounce that should have
    // taken it. Left set, it would be mistaken for the outcome of a later body, so it is dropped
    // with a message. Ordinary runs skip this, because an outer run may still own the unwind.
    if (b.unwind_active) {
      u32 pc = b.unwind_pc24;
      b.unwind_active = 0;
      b.unwind_owner_depth = 0;
      b.unwind_is_deadline = 0;
      b.next_unwind_is_deadline = 0;
      std::fprintf(stderr, "[interp_bridge] stale LLE yield unwind cleared at scheduler exit (pc=$%06X)\n", pc);
    }
  }
  g_interp_apu_driving = saved_apu_driving;
  return result;
}

u32 interp_bridge_run_ex2(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32* out_return_pc,
                          i32 yield_pc, u16 yield_flag_addr, u8 yield_flag_value, i32 resume_task,
                          const u32* resume_pcs, i32 resume_pc_count, i32 interrupt) {
  return run_entry(cpu, pc24, exit_s, out_first_pc, out_return_pc, yield_pc, yield_flag_addr, yield_flag_value,
                   resume_task, resume_pcs, resume_pc_count, interrupt);
}

// Uses the current S as the exit level and -2 as the yield PC, which makes it a scheduler level
// without a yield point.
[[gnu::hot]] u32 interp_bridge_run_until_quiescent(CpuState* cpu, u32 pc24) {
  return run_entry(cpu, pc24, cpu->S, nullptr, nullptr, -2, 0, 0, 0, nullptr, 0, 0);
}

[[gnu::hot]] u32 interp_bridge_run_interrupt(CpuState* cpu, u32 pc24) {
  // The trace is told whether the NMI flag is set before the handler can change it; without a
  // console object it is told false.
  if (g_ppudma_trace_hooks.noteInterrupt) g_ppudma_trace_hooks.noteInterrupt(g_snes ? g_snes->nmiFlag != 0 : false);
  return run_entry(cpu, pc24, cpu->S, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 1);
}

u32 interp_bridge_run(CpuState* cpu, u32 pc24) {
  return interp_bridge_run_ex2(cpu, pc24, cpu->S, nullptr, nullptr, 0, 0, 0, 0, nullptr, 0, 0);
}

// The same as interp_bridge_run_loop with a flag value of 0.
u32 interp_bridge_run_scheduler(CpuState* cpu, u32 pc24, i32 yield_pc, u16 flag_addr) {
  return interp_bridge_run_ex2(cpu, pc24, cpu->S, nullptr, nullptr, yield_pc, flag_addr, 0, 0, nullptr, 0, 0);
}

u32 interp_bridge_run_loop(CpuState* cpu, u32 pc24, i32 yield_pc, u16 flag_addr, u8 flag_value) {
  return interp_bridge_run_ex2(cpu, pc24, cpu->S, nullptr, nullptr, yield_pc, flag_addr, flag_value, 0, nullptr,
                               0, 0);
}

// Unlike the other short entries it takes the exit level from the caller, since a resumed task may
// already stand deeper in its stack than the level it ends at.
u32 interp_bridge_resume_task(CpuState* cpu, u32 pc24, u16 exit_s, const u32* pcs, i32 count) {
  return interp_bridge_run_ex2(cpu, pc24, exit_s, nullptr, nullptr, 0, 0, 0, 1, pcs, count, 0);
}

// --- bounce owner

// --- deadline and yield


static int s_deadline_diag = -1;
// Limits the diagnostic output; the condition can hold on many checks in a row.
static int s_deadline_fired_reports;
static int s_deadline_suppressed_reports;

// True when a translated body should stop and yield. It has a side effect: the next unwind is
// marked as a deadline, so a caller that gets true is expected to yield right away.
bool interp_bridge_lle_master_deadline_reached(CpuState* cpu) {
  const InterpBridgeState& b = g_interp_bridge;
  // A deadline of 0 means none is set. A clock equal to the deadline already counts as reached.
  if (!cpu || b.master_deadline == 0 || cpu->master_clock < b.master_deadline) return false;
  if (s_deadline_diag < 0) s_deadline_diag = std::getenv("OSTRELVANE_DEADLINE_DIAG") ? 1 : 0;
  // Yielding needs a bounce to catch the unwind and a scheduler level to resume from. Without
  // both, the body runs on past the deadline.
  if (b.bounce_owner_depth <= 0 || b.sched_depth <= 0) {
    if (s_deadline_diag && s_deadline_suppressed_reports < 8) {
      s_deadline_suppressed_reports++;
      std::fprintf(stderr,
                   "[deadline_diag] past deadline but suppressed: sched_depth=%d bounce_owner_depth=%d "
                   "master=%llu deadline=%llu\n",
                   b.sched_depth, b.bounce_owner_depth, (unsigned long long)cpu->master_clock,
                   (unsigned long long)b.master_deadline);
    }
    return false;
  }
  g_interp_bridge.next_unwind_is_deadline = 1;
  if (s_deadline_diag && s_deadline_fired_reports < 4) {
    s_deadline_fired_reports++;
    std::fprintf(stderr,
                 "[deadline_diag] FIRED master=%llu deadline=%llu sched=%d bounce=%d S=%04X X=%04X Y=%04X "
                 "DB=%02X D=%04X PB=%02X m=%u x=%u\n",
                 (unsigned long long)cpu->master_clock, (unsigned long long)b.master_deadline, b.sched_depth,
                 b.bounce_owner_depth, cpu->S, cpu->X, cpu->Y, cpu->DB, cpu->D, cpu->PB, cpu->m, cpu->x);
  }
  return true;
}

static int s_trap_yield_loaded;
static unsigned long s_trap_yield_lo = 1, s_trap_yield_hi = 0;  // empty range

[[gnu::cold, gnu::noinline]] static void trap_yield_load() {
  s_trap_yield_loaded = 1;
  const char* v = std::getenv("OSTRELVANE_TRAP_YIELD");
  // A failed scan may already have stored the low bound, so both are set back to the empty range.
  // The expected form is two hexadecimal numbers such as 8000-80FF.
  if (!v || std::sscanf(v, "%lx-%lx", &s_trap_yield_lo, &s_trap_yield_hi) != 2) {
    s_trap_yield_lo = 1;
    s_trap_yield_hi = 0;
  }
}

[[gnu::cold, gnu::noinline]] static void trap_yield_line(const CpuState* cpu, u32 resume_pc24) {
  const InterpBridgeState& b = g_interp_bridge;
  std::fprintf(stderr, "[trap-yield] f%d resume=$%06X S=$%04X func=%s deadline=%d depth=%d\n", (int)frame_now(),
               resume_pc24, cpu->S, g_last_recomp_func ? g_last_recomp_func : "?", b.next_unwind_is_deadline,
               b.bounce_owner_depth);
  std::fflush(stderr);
}

// A deadline's yield brings the APU up to the CPU first.
static inline void yield_sync_apu(const BridgeRuntimeServices* rt, const CpuState* cpu) {
  // The sync position and the APU catch-up belong together under the lock. The pending clock is
  // then cleared, as the catch-up has covered it.
  RtlApuLock();
  *rt->last_sync_master = cpu->master_clock;
  rt->sync_apu_to_cpu_locked();
  RtlApuUnlock();
  g_bridge_bus.apu_pending_master = 0;
}

// Arms the unwind and returns the code that makes translated callers return in turn. Nothing jumps
// here: the body's C++ frames unwind normally until the owning bounce reads the fields.
[[gnu::hot]] TierResult interp_bridge_lle_yield_unwind(CpuState* cpu, u32 resume_pc24) {
  InterpBridgeState& b = g_interp_bridge;
  resume_pc24 &= 0xFFFFFF;
  // Must run before the flag is moved and cleared below, as this is where a deadline is still told
  // from a plain yield.
  if (b.next_unwind_is_deadline) {
    const BridgeRuntimeServices* rt = bridge_runtime_services();
    if (rt->absolute_periodic_enabled()) yield_sync_apu(rt, cpu);
  }
  if (!s_trap_yield_loaded) [[unlikely]]
    trap_yield_load();
  if (resume_pc24 >= s_trap_yield_lo && resume_pc24 <= s_trap_yield_hi) [[unlikely]]
    trap_yield_line(cpu, resume_pc24);
  cpu_take_tailcall_return_context(nullptr, nullptr);
  // The origin is the unwind PC being replaced, or 0 when none was active.
  resume_note(b.unwind_active ? b.unwind_pc24 : 0, resume_pc24, kResumeSiteYieldPrimitive, kResumeKindUnwindArm,
              cpu->S);
  b.unwind_active = 1;
  b.unwind_pc24 = resume_pc24;
  // The bounce depth at this moment names the owner. bounce_outcome compares it with its run depth
  // to decide whether to consume the unwind or pass it on.
  b.unwind_owner_depth = b.bounce_owner_depth;
  b.unwind_is_deadline = b.next_unwind_is_deadline;
  // The mark serves for one unwind; left set, it would turn the next ordinary yield into a
  // deadline.
  b.next_unwind_is_deadline = 0;
  return kTierYieldUnwind;
}

bool interp_bridge_lle_unwind_pending() { return g_interp_bridge.unwind_active != 0; }

[[gnu::hot]] void interp_bridge_lle_unwind_consume_deadline(u32 resume_pc24, u16 s) {
  lle_resume_set(resume_pc24, kResumeSiteDeadlineUnwind, s);
  interp_bridge_lle_unwind_clear();
}





// Tells whether the innermost bounce is still the direct caller in stack terms: either nothing was
// entered above its base, or everything above was entered at the same S. With base = 2 and a top
// of 5, entries 3 and 4 are compared with entry 2.
bool interp_bridge_has_direct_paired_bounce() {
  const InterpBridgeState& b = g_interp_bridge;
  if (b.bounce_owner_depth <= 0) return false;
  i32 base = b.bounce_recomp_base;
  if (base < 0 || base >= g_recomp_stack_top - 1) return true;
  for (i32 k = base + 1; k < g_recomp_stack_top; k++)
    if (g_cpu_entry_s[k] != g_cpu_entry_s[base]) return false;
  return true;
}

// Decides whether a return through the frame at frame_s leaves the bounced body and reaches the
// run that owns the bounce.
bool interp_bridge_return_targets_owner(u16 frame_s, u16 s) {
  const InterpBridgeState& b = g_interp_bridge;
  if (b.bounce_owner_depth <= 0) return false;
  i32 base = b.bounce_recomp_base;
  if (base < 0 || base >= g_recomp_stack_top || !b.owner_exit_valid) return false;
  // Stack values are compared as a signed 16-bit difference. A body entered at $1FE0 and a frame
  // at $1FE3 give +3 and pass; $1FDE gives -2, a frame still inside the body.
  if ((i16)(u16)(frame_s - g_cpu_entry_s[base]) <= 0) return false;
  // A scheduler owner accepts any such return. Another owner does so while s hasn't risen above
  // its exit level, because beyond that its run would be over as well.
  return b.owner_is_scheduler || (i16)(u16)(s - b.owner_exit_s) <= 0;
}

// No stack pointer is known for a change from outside, so the record shows 0.
void interp_bridge_set_lle_resume_pc(u32 pc24) { lle_resume_set(pc24, kResumeSiteExternal, 0); }

bool interp_bridge_guest_scope_idle() {
  const InterpBridgeState& b = g_interp_bridge;
  return b.sched_depth == 0 && b.depth == 0 && b.bounce_owner_depth == 0 && !b.unwind_active;
}

// For use after a long jump has left the runs without their cleanup. It resets depths, owner,
// yield and unwind fields, but keeps the resume PC, the WAI flag and the master deadline, which
// must survive between runs.
void interp_bridge_guest_scope_unwind() {
  InterpBridgeState& b = g_interp_bridge;
  b.sched_depth = 0;
  b.depth = 0;
  b.bounce_owner_depth = 0;
  // -1 stands for no base; 0 would be a valid index into the call stack.
  b.bounce_recomp_base = -1;
  b.owner_exit_s = 0;
  b.owner_exit_valid = 0;
  b.owner_is_scheduler = 0;
  b.sched_yield_pc = 0;
  b.sched_yield_flag_addr = 0;
  b.sched_yield_flag_value = 0;
  b.unwind_active = 0;
  b.unwind_pc24 = 0;
  b.unwind_owner_depth = 0;
  b.unwind_is_deadline = 0;
  b.next_unwind_is_deadline = 0;
  g_interp_wlog_pc24 = 0;
  // A long jump also skipped the restores of the run entry, the bounce and the hook
  // call: no run is active any more, so none of them may stay in force.
  g_interp_apu_driving = 0;
  interp_bridge_reset_pre_opcode_context();
  interp_bridge_clear_pre_opcode_redirect();
  interp_bridge_set_idle_poll_now(0);
}

void interp_bridge_set_lle_bounce_exclusions(const u32* pcs, u32 count) {
  // A null list clears the exclusions whatever count says. Entries beyond the sixteenth are
  // dropped.
  if (!pcs) count = 0;
  s_bounce_exclusion_count = count < 16 ? count : 16;
  for (u32 i = 0; i < s_bounce_exclusion_count; i++) s_bounce_exclusions[i] = pcs[i] & 0xFFFFFF;
  // Moves on with every new list, so that decisions made under the old one can be recognised as
  // out of date.
  g_jump_in_admission_epoch++;
}
u32 interp_bridge_lle_bounce_exclusion_count() { return s_bounce_exclusion_count; }
const u32* interp_bridge_lle_bounce_exclusions() { return s_bounce_exclusions; }

i32 interp_bridge_set_scheduler_aot_policy(i32 value) {
  // Reduces the value to its sign, so 7 is stored as 1 and -5 as -1, and returns what was stored.
  s_scheduler_aot_policy = value > 0 ? 1 : (value < 0 ? -1 : 0);
  return s_scheduler_aot_policy;
}
i32 interp_bridge_scheduler_aot_policy() { return s_scheduler_aot_policy; }

// --- the "SRBI" block (584 bytes, little-endian)

static void put32(u8* p, u32 v) {
  // Writes byte by byte, so the block has the same layout on any host: 0x12345678 becomes 78 56 34
  // 12.
  for (int i = 0; i < 4; i++) p[i] = (u8)(v >> (8 * i));
}
static void put64(u8* p, u64 v) {
  for (int i = 0; i < 8; i++) p[i] = (u8)(v >> (8 * i));
}
static u32 get32(const u8* p) {
  u32 v = 0;
  for (int i = 0; i < 4; i++) v |= (u32)p[i] << (8 * i);
  return v;
}
static u64 get64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; i++) v |= (u64)p[i] << (8 * i);
  return v;
}

u32 interp_bridge_rb_state_size() { return kBridgeStateBlockSize; }

void interp_bridge_rb_state_save(u8* block) {
  if (!block) return;
  // Also zeroes the bytes no field covers, the word at offset 4 and the last two of each cache
  // entry, which block_in_range requires to be zero.
  std::memset(block, 0, kBridgeStateBlockSize);
  std::memcpy(block, "SRBI", 4);
  put64(block + 8, g_bridge_bus.apu_pending_master);
  put64(block + 16, g_interp_bridge_write_epoch);
  put64(block + 24, g_bridge_bus.continuous_read_epoch);
  put64(block + 32, g_bridge_bus.dynamic_progress_epoch);
  put64(block + 40, g_bridge_bus.bus_master);
  put32(block + 48, g_bridge_bus.bus_cycles);
  put32(block + 52, g_bridge_bus.timing_active);
  put32(block + 56, g_interp_bridge.resume_pc24);
  put32(block + 60, g_interp_bridge.wai_yield);
  put64(block + 64, g_interp_bridge.master_deadline);
  for (u32 i = 0; i < kBridgeDynamicCacheSlots; i++) {
    // Entries are eight bytes each after the 72-byte head, so slot 3 starts at offset 96. Loading
    // and checking use the same formula and must change together with it.
    u8* e = block + 72 + i * 8;
    const BridgeDynamicValue& v = g_bridge_bus.dynamic_values[i];
    put32(e, v.address);
    e[4] = v.value;
    e[5] = v.valid;
  }
}

// Checks the whole block before interp_bridge_rb_state_load writes anything, so a refused block
// leaves the running state as it was. Fields that can hold any value, such as clocks and epochs,
// aren't tested.
static bool block_in_range(const u8* block) {
  if (std::memcmp(block, "SRBI", 4) != 0) return false;
  if (get32(block + 4) != 0) return false;
  // Both words are flags, so anything above 1 marks a damaged block.
  if (get32(block + 52) > 1 || get32(block + 60) > 1) return false;
  if (get32(block + 56) > 0xFFFFFF) return false;
  for (u32 i = 0; i < kBridgeDynamicCacheSlots; i++) {
    const u8* e = block + 72 + i * 8;
    if (get32(e) > 0xFFFFFF || e[5] > 1 || e[6] != 0 || e[7] != 0) return false;
  }
  return true;
}

bool interp_bridge_rb_state_load(const u8* block) {
  if (!block) return false;
  if (!block_in_range(block)) {
    std::fprintf(stderr, "[interp_bridge] bridge state block refused (bad magic or field)\n");
    return false;
  }
  // Armed tokens describe the stack of the state being replaced, so none may be taken after the
  // load.
  interp_bridge_continuations_reset_tokens();
  g_bridge_bus.apu_pending_master = get64(block + 8);
  g_interp_bridge_write_epoch = get64(block + 16);
  g_bridge_bus.continuous_read_epoch = get64(block + 24);
  g_bridge_bus.dynamic_progress_epoch = get64(block + 32);
  g_bridge_bus.bus_master = get64(block + 40);
  g_bridge_bus.bus_cycles = get32(block + 48);
  g_bridge_bus.timing_active = get32(block + 52);
  u32 resume = get32(block + 56);
  // Noted before the assignment so that the old PC can still be recorded; an unchanged PC leaves
  // no entry in the ring.
  if (resume != g_interp_bridge.resume_pc24)
    lle_resume_note(g_interp_bridge.resume_pc24, resume, kResumeSiteRollback, kResumeKindRestore, 0);
  g_interp_bridge.resume_pc24 = resume;
  g_interp_bridge.wai_yield = get32(block + 60);
  g_interp_bridge.master_deadline = get64(block + 64);
  for (u32 i = 0; i < kBridgeDynamicCacheSlots; i++) {
    const u8* e = block + 72 + i * 8;
    g_bridge_bus.dynamic_values[i] = BridgeDynamicValue{get32(e), e[4], e[5]};
  }
  return true;
}
