// The inline half of what translated instructions run around their semantics: the
// checkpoint and the instruction end, with the state they keep. Included by
// generated/recomp_runtime.cpp (which defines that state and the rare parts) and by
// the files that instantiate rc_op (generated/recomp_op_instances_*.cpp), which are
// split by opcode so the instances compile side by side. Main thread only.
#pragma once
#include "generated/recomp_runtime.h"

#include "engine/native_blocks.h"
#include "engine/recomp_entry.h"
#include "engine/run_loop.h"
#include "engine/wait_loops.h"
#include "runtime/rollback.h"

// The services never change while a body runs; their record stays where it is.
extern const BridgeRuntimeServices* const g_rc_rt;

// The periodic APU catch-up's threshold, read in place where it is the runtime's own.
__attribute__((always_inline)) static inline u64 rc_flush_threshold() {
  return g_bridge_flush_rule.runtime_threshold ? rtl_apu_periodic_flush_threshold_inline()
                                               : g_rc_rt->periodic_flush_threshold();
}

// The periodic APU catch-up rule (bridge_periodic_apu_flush_due) asked only where it
// can answer yes: in neither of its forms is the flush due while both the time since
// the last catch-up and the time owed are short of the threshold.
__attribute__((always_inline)) static inline bool periodic_flush_due(CpuState* c, u64 threshold) {
  if (c->master_clock - *g_rc_rt->last_sync_master < threshold && g_bridge_bus.apu_pending_master < threshold)
    return false;
  return bridge_periodic_apu_flush_due(c);
}

// The console left behind: the clock it is to be synced to.
extern u64 g_rc_console_target;
// The stretch where a sync only moves the beam's dot: up to g_rc_console_quiet_until,
// as worked out when the console stood at g_rc_console_synced_at. It ends where
// anything can change the console (rc_console_catch_up) or move its clock but these
// instructions.
extern u64 g_rc_console_quiet_until;
extern u64 g_rc_console_synced_at;
extern const Snes* g_rc_console_snes;
// The stretch is worked out (recomp_set_console_stretch).
extern bool g_rc_console_stretch;

// Before work that may look at the console but changes nothing the stretch depends on
// (an APU catch-up, the watchdog's clock test): the console catches up and the stretch
// goes on from where it now stands, its end unchanged (a sync within the stretch only
// moves the beam's dot).
void recomp_console_catch_up_within_stretch();
__attribute__((always_inline)) static inline void rc_console_catch_up_within_stretch() {
  if (g_recomp_console_behind) [[unlikely]] recomp_console_catch_up_within_stretch();
}

// The console synced in full at the end of an instruction, its stretch worked out
// again: false (it did not stay within the stretch).
__attribute__((always_inline)) static inline bool console_sync_full(CpuState* c) {
  Snes* snes = g_snes;
  rc_console_catch_up();
  // (Through the commits' short-move window: within it only the beam's dot moves, as
  // the full sync would move it.)
  if (snes) {
    snes_sync_windowed(snes, &g_bridge_commit_window, c->master_clock);
    if (cart_has_coprocessor(snes->cart)) cart_sync_coprocessors(snes->cart, c->master_clock);
  }
  // Boards with coprocessors sync them with the console: the console is never left
  // behind there. (A work-RAM read filter sees it caught up: recomp_runtime.cpp.)
  if (snes && !cart_has_coprocessor(snes->cart) && g_rc_console_stretch) {
    g_rc_console_snes = snes;
    // (The window the sync just went through holds the short-move limit from here.)
    g_rc_console_quiet_until = g_bridge_commit_window.limit;
    g_rc_console_synced_at = snes->masterClock;
    g_recomp_console_quiet = true;
  }
  return false;
}
// The same out of line, for the instances.
bool recomp_console_sync_full(CpuState* c);
// The console at the end of an instruction: true when it stayed within the stretch
// (only left behind). `Inline`: the full sync expanded (in the shared end).
template <bool Inline = false>
__attribute__((always_inline)) static inline bool console_sync(CpuState* c) {
  Snes* snes = g_snes;
  const u64 m = c->master_clock;
  if (g_recomp_console_quiet && snes && snes == g_rc_console_snes && m <= g_rc_console_quiet_until &&
      snes->masterClock == g_rc_console_synced_at && m >= g_rc_console_synced_at) {
    g_recomp_console_behind = true;
    g_rc_console_target = m;
    return true;
  }
  if constexpr (Inline) return console_sync_full(c);
  else return recomp_console_sync_full(c);
}

__attribute__((always_inline)) static inline bool owner_is_quiescent() {
  const InterpBridgeState& b = g_interp_bridge;
  return b.bounce_owner_depth > 0 && b.bounce_owner_depth == b.depth && b.owner_is_scheduler;
}

// The clock below which a straight-line run's bookkeeping stays short (recomp_run_open).
extern u64 g_rc_run_limit;
// After an APU catch-up within a run: the periodic part of the limit starts again.
void recomp_run_flushed(CpuState* c);
// A quiescent run's flush of the APU time it owes after a step that made progress,
// unless the absolute periodic rule is on: the stretch's new `quiet`.
__attribute__((always_inline)) static inline bool quiescent_flush(CpuState* c, bool quiet, bool run_on) {
  if (g_rc_rt->absolute_periodic_enabled()) return quiet;
  rc_console_catch_up_within_stretch();
  bridge_apu_flush(c);
  // The stretch goes on from where the console now stands, if the catch-up left it
  // there; the periodic catch-up is now a whole threshold away.
  quiet = quiet && g_snes && g_snes->masterClock == g_rc_console_synced_at;
  if (run_on) recomp_run_flushed(c);
  return quiet;
}
// The same out of line, for the instances.
bool recomp_quiescent_flush(CpuState* c, bool quiet, bool run_on);

// The master cycles of an instruction of `cycles` CPU cycles (at least one): its bus
// accesses' time and 6 for each cycle without one.
__attribute__((always_inline)) static inline u64 rc_insn_master(u32 cycles) {
  const u32 accesses = g_bridge_bus.bus_cycles;
  return g_bridge_bus.bus_master + 6ull * (cycles > accesses ? cycles - accesses : 0);
}

// The end of an instruction. `run_on`: inside a straight-line run, which skips the
// refresh charge and the periodic APU test while the clock stays below the run's limit
// (neither can act there; the refresh owed is charged later as its sum). `bus` false:
// the instruction made no bus access of its own, so the epochs are not compared (they
// cannot have moved; the instruction did not note them) and within the run the
// console is only left behind. True when the run may go on: it stayed below the limit
// and the console within its stretch. `Settled` (outside runs): the caller has made
// sure of what stays as it is while a jump to itself loops (no SA-1 owning APU time,
// the runtime's own refresh charge) and gives the periodic catch-up's threshold it read.
//
// Its first part moves the clock (rc_insn_end_time, the instruction's master cycles);
// the rest is rc_insn_end_in_run below the run's limit, rc_insn_end_rest elsewhere.
__attribute__((always_inline)) static inline u64 rc_insn_end_time(CpuState* c, u32 cycles) {
  g_interp_wlog_pc24 = 0;
  g_bridge_bus.timing_active = 0;
  if (cycles < 1) cycles = 1;
  g_recomp_insns++;
  g_recomp_run_step++;
  const u64 d = rc_insn_master(cycles);
  c->cpu_cycles += cycles;
  c->master_clock += d;
  return d;
}
// A quiescent run flushes the APU time it owes after every step that made progress.
// `Inline`: the flush expanded (in the shared end).
template <bool Inline = false>
__attribute__((always_inline)) static inline bool rc_insn_end_flush(CpuState* c, bool bus, bool quiet, bool run_on) {
  if (bus &&
      (g_interp_bridge_write_epoch != g_recomp_write_epoch_at_start ||
       g_bridge_bus.dynamic_progress_epoch != g_recomp_dynamic_epoch_at_start) &&
      owner_is_quiescent()) {
    if constexpr (Inline) quiet = quiescent_flush(c, quiet, run_on);
    else quiet = recomp_quiescent_flush(c, quiet, run_on);
  }
  return quiet;
}
__attribute__((always_inline)) static inline bool rc_insn_end_in_run(CpuState* c, u64 d, bool bus) {
  c->instruction_start = c->master_clock;
  bool quiet;
  if (!bus) {
    // Nothing but the clock reached the console since the last end (the run's limit
    // keeps it within the stretch).
    g_recomp_console_behind = true;
    g_rc_console_target = c->master_clock;
    quiet = true;
  } else {
    quiet = console_sync(c);
  }
  g_bridge_bus.apu_pending_master += d;
  return rc_insn_end_flush(c, bus, quiet, true);
}
template <bool Settled = false>
__attribute__((always_inline)) static inline void rc_insn_end_rest(CpuState* c, u64 d, bool run_on, bool bus,
                                                                   u64 threshold = 0) {
  if constexpr (Settled) snes_refresh_charge_inline();
  else bridge_charge_refresh(g_rc_rt);
  c->instruction_start = c->master_clock;
  const bool quiet = console_sync<true>(c);
  if (Settled || run_on || !bridge_sa1_owns_apu_time()) {
    g_bridge_bus.apu_pending_master += d;
    if (periodic_flush_due(c, Settled ? threshold : rc_flush_threshold())) {
      rc_console_catch_up_within_stretch();
      bridge_apu_flush(c);
    }
  }
  rc_insn_end_flush<true>(c, bus, quiet, run_on);
}
// rc_insn_end_rest out of line: the instances' ends outside runs and at their ends
// share it.
void recomp_insn_end_rest(CpuState* c, u64 d, bool run_on, bool bus);

template <bool Settled = false>
__attribute__((always_inline)) static inline bool rc_insn_end_run(CpuState* c, u32 cycles, bool run_on,
                                                                  bool bus = true, u64 threshold = 0) {
  const u64 d = rc_insn_end_time(c, cycles);
  if constexpr (Settled) {
    rc_insn_end_rest<true>(c, d, false, bus, threshold);
  } else {
    if (run_on && c->master_clock < g_rc_run_limit) return rc_insn_end_in_run(c, d, bus);
    recomp_insn_end_rest(c, d, run_on, bus);
  }
  return false;
}

__attribute__((always_inline)) static inline void rc_insn_end_inline(CpuState* c, u32 cycles) {
  rc_insn_end_run(c, cycles, false);
}

// The stretch of steps whose states the idle detection keeps itself
// (generated/recomp_runtime.cpp): the tables it belongs to, and whether it matches in
// those tables directly.
extern WaitRunTables* g_rc_span_table;
extern bool g_rc_span_direct;

// The run's wait tables at a depth (a fixed slot of the engine's pool for each depth),
// looked up again only when the depth changes.
extern i32 g_rc_tables_depth;
extern WaitRunTables* g_rc_tables;
__attribute__((always_inline)) static inline WaitRunTables* rc_tables_at_depth(i32 depth) {
  if (depth != g_rc_tables_depth) [[unlikely]] {
    g_rc_tables = wait_loops_tables_at_depth(depth);
    g_rc_tables_depth = depth;
  }
  return g_rc_tables;
}

// A step that left no record: the slot the run keeps for it holds nothing that can
// match, as it would hold that step's record.
__attribute__((always_inline)) static inline void forget_slot(WaitRunTables* t, u32 step) {
  u32 slot = step % kWaitSnapshotSlots;
  u8 owner = t->slot_owner[slot];
  if (owner == 0xFF) return;
  t->bucket_masks[owner] &= ~(1ull << slot);
  t->slot_owner[slot] = 0xFF;
}

// A step whose state cannot repeat: no capture. While a stretch keeps its states
// itself, a step without one is simply absent (the flush leaves its slot empty); where
// the tables hold live records the step's slot is emptied as its record would have
// replaced what it held.
// The tables whose slot such a step empties, or null (no fast path, no tables, or a
// stretch that keeps its states itself).
__attribute__((always_inline)) static inline WaitRunTables* idle_slot_tables() {
  if (!g_interp_run_fast_path) return nullptr;
  WaitRunTables* t = rc_tables_at_depth(g_interp_bridge.depth);
  return t && !(t == g_rc_span_table && !g_rc_span_direct) ? t : nullptr;
}
__attribute__((always_inline)) static inline void idle_step_without_record() {
  if (WaitRunTables* t = idle_slot_tables()) forget_slot(t, g_recomp_run_step);
}

// The quiescent run's idle detection for a step that may repeat: true when its state
// was seen twice before among the recent steps.
bool rc_idle_state_repeats(CpuState* c, u16 pc);

constexpr u32 kRcWatchdogStride = 16;
extern u32 g_rc_watchdog_stride;
// The watchdog's wall-clock test, its count started again.
void recomp_watchdog_check();
// The watchdog's wall-clock test counts its calls: one checkpoint in
// kRcWatchdogStride is plenty to catch a guest that never ends its frame.
__attribute__((always_inline)) static inline void rc_watchdog_count() {
  if (++g_rc_watchdog_stride >= kRcWatchdogStride) [[unlikely]] recomp_watchdog_check();
}
// The run loop charges the DRAM refresh due before every step; while the clock has
// not moved since the last charge there is nothing to charge.
__attribute__((always_inline)) static inline void rc_refresh_if_moved() {
  if (g_cpu.master_clock != g_refresh_charged_upto || g_refresh_charged_upto == 0) snes_refresh_charge_inline();
}
// The idle detection ends the run: it yields as a quiescent run's idle exit.
__attribute__((always_inline)) static inline void rc_idle_yield() {
  g_interp_bridge.quiescent_yield = 1;
  g_interp_bridge.next_unwind_is_deadline = 1;
}
// The PC whose checkpoint a hooked body has already run, or none.
extern u32 g_rc_checkpoint_passed;

// A quiescent run takes a pending IRQ before the next instruction (not before its
// first one): true when it does, the run then leaving as at its deadline.
__attribute__((always_inline)) static inline bool quiescent_irq_taken(const CpuState* c) {
  if (c->i || g_recomp_run_step == 0 || !run_irq_pending()) return false;
  g_interp_bridge.next_unwind_is_deadline = 1;
  return true;
}

// The checkpoint's part for a quiescent run: a pending IRQ, then idle detection.
__attribute__((always_inline)) static inline bool checkpoint_quiescent(CpuState* c, u16 pc, bool may_idle) {
  if (quiescent_irq_taken(c)) return true;
  if (!may_idle) {
    idle_step_without_record();
    return false;
  }
  if (rc_idle_state_repeats(c, pc)) {
    rc_idle_yield();
    return true;
  }
  return false;
}

// The checkpoint inside a guest scope, which counts every instruction against its budget.
void rc_checkpoint_scope();

__attribute__((always_inline)) static inline bool rc_checkpoint_inline(CpuState* c, u16 pc, bool may_idle) {
  if (g_rc_checkpoint_passed != 0xFFFFFFFFu) [[unlikely]] {
    const bool passed = g_rc_checkpoint_passed == ((u32)c->PB << 16 | pc);
    g_rc_checkpoint_passed = 0xFFFFFFFFu;
    if (passed) return false;
  }
  if (RtlGuestScopeActive()) [[unlikely]] {
    rc_checkpoint_scope();
  } else {
    rc_refresh_if_moved();
    rc_watchdog_count();
  }
  if (rc_deadline_reached(c)) return true;
  if (!owner_is_quiescent()) return false;
  return checkpoint_quiescent(c, pc, may_idle);
}

// ---- straight-line runs ----
//
// A run is a stretch of a body's instructions where each leads straight into the next
// one performed (the next label, or a branch's or JMP's target label, with no wait
// hand-off before it); calls, returns, computed and long transfers, block moves and
// P writes end it. The generator marks where a run goes on (kRcRunGoesOn,
// kRcRunTakenOn) and where one is worth setting up (kRcRunOpens). At such an
// instruction's checkpoint, when it ran in full, recomp_run_open works out the
// clock below which nothing the full checkpoint and instruction end look for can
// happen: no deadline, refresh charge, periodic APU catch-up, end of the console's
// stretch or IRQ to take. Below it the following checkpoints keep only the watchdog's
// count and the idle detection or its per-step note, and the instruction ends skip the
// refresh charge and the periodic APU test. The run goes on only while the clock stays
// below the limit and the console within its stretch (nothing touched the I/O area);
// its last instruction ends in full, and a checkpoint reached any other way runs in
// full.

// PB:pc of the instruction whose checkpoint is the short one, or none.
extern u32 g_rc_run_next;
// The run's steps empty their slots of the idle tables (g_rc_tables), as a step
// without a record does there (idle_step_without_record; nothing in a run changes
// what it tests).
extern bool g_rc_run_forgets;
bool recomp_run_open(CpuState* c);
// The short checkpoint of a state that may repeat: true when the run ends there.
bool recomp_run_idle_checkpoint(CpuState* c, u16 pc);
// The full checkpoint, where a run may be set up (out of line: the instances share it).
u32 recomp_checkpoint_full(CpuState* c, u16 pc, bool may_idle, bool opens);
__attribute__((always_inline)) static inline u32 rc_checkpoint_full(CpuState* c, u16 pc, bool may_idle, bool opens) {
  if (rc_checkpoint_inline(c, pc, may_idle)) return kRcRunYield;
  return opens && recomp_run_open(c) ? kRcRunOn : kRcRunNone;
}

__attribute__((always_inline)) static inline u32 rc_run_checkpoint(CpuState* c, u16 pc, bool may_idle, bool opens) {
  const u32 pc24 = (u32)c->PB << 16 | pc;
  if (g_rc_run_next == pc24) {
    // What the full checkpoint would do here: the watchdog's count, then the idle
    // detection or the idle tables' note (the deadline and a pending IRQ have nothing
    // to do below the run's limit, nor the refresh, which is charged before a state
    // capture as the full checkpoint does). The watchdog may leave by its jump: no run
    // stays open.
    g_rc_run_next = 0xFFFFFFFFu;
    if (may_idle) return recomp_run_idle_checkpoint(c, pc) ? kRcRunYield : kRcRunOn;
    rc_watchdog_count();
    if (g_rc_run_forgets) forget_slot(g_rc_tables, g_recomp_run_step);
    return kRcRunOn;
  }
  // (No run is open here: an instruction end leaves one open only for the instruction
  // performed next.)
  return recomp_checkpoint_full(c, pc, may_idle, opens);
}

// The end of an instruction after which the body goes on at `next` (in PB): where the
// run goes on, the next instruction's checkpoint is the short one. The run's last
// instruction (which charges the refresh owed over the run) and instructions outside
// runs end in full.
__attribute__((always_inline)) static inline void rc_run_insn_end(CpuState* c, u32 cycles, u32 check, bool goes_on,
                                                                  u16 next, bool bus) {
  if (rc_insn_end_run(c, cycles, check == kRcRunOn && goes_on, bus)) g_rc_run_next = (u32)c->PB << 16 | next;
}

// The instances take the checkpoint and the instruction end inline where a
// straight-line run goes on (a few tests each, against a call and its register saves
// per guest instruction); the full checkpoint, the end outside runs and the rare paths
// off both are shared out of line (recomp_checkpoint_full, recomp_insn_end_rest, ...),
// so that the dozen instances a body runs stay small in the instruction cache. The
// out-of-line names below serve the generated bodies' own calls.
#define recomp_run_checkpoint rc_run_checkpoint
#define recomp_run_insn_end rc_run_insn_end
#include "generated/recomp_ops.h"
#undef recomp_run_checkpoint
#undef recomp_run_insn_end

// Every opcode and width, per-instruction and fused, sixteen opcodes from $R0.
#define RC_OP_ROW(H)                                                                                     \
  u32 rc_op_##H##_0(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, true>(c, pc, v); }         \
  u32 rc_op_##H##_1(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, false>(c, pc, v); }        \
  u32 rc_op_##H##_2(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, true>(c, pc, v); }        \
  u32 rc_op_##H##_3(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, false>(c, pc, v); }       \
  u32 rc_fop_##H##_0(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, true, true>(c, pc, v); }   \
  u32 rc_fop_##H##_1(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, true, false, true>(c, pc, v); }  \
  u32 rc_fop_##H##_2(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, true, true>(c, pc, v); }  \
  u32 rc_fop_##H##_3(CpuState* c, u16 pc, u32 v) { return rc_op<0x##H, false, false, true>(c, pc, v); }
#define RC_OP_16(R)                                                                               \
  RC_OP_ROW(R##0) RC_OP_ROW(R##1) RC_OP_ROW(R##2) RC_OP_ROW(R##3) RC_OP_ROW(R##4) RC_OP_ROW(R##5) \
  RC_OP_ROW(R##6) RC_OP_ROW(R##7) RC_OP_ROW(R##8) RC_OP_ROW(R##9) RC_OP_ROW(R##A) RC_OP_ROW(R##B) \
  RC_OP_ROW(R##C) RC_OP_ROW(R##D) RC_OP_ROW(R##E) RC_OP_ROW(R##F)
