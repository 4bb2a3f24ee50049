// The bridge between interpreted and translated execution: nesting depths and the
// owner record of the running bounce, the master-clock deadline and the yield-unwind
// that translated frames propagate back to the run that owns it, the resume PC with
// its resume ring, the step and edge rings, the run labels, the "SRBI" bridge state
// block, and the run entries through which everybody starts a run.
#pragma once
#include <cstdio>

#include "guest/tier_result.h"
#include "guest/call_stack.h"
#include "base/types.h"

struct CpuState;

// Nesting, ownership, deadline and yield state. The run loop and the bounce code read
// and update these fields directly; everything else goes through the functions below.
struct InterpBridgeState {
  i32 depth;               // runs active
  i32 sched_depth;         // active runs with a non-zero yield PC
  i32 bounce_owner_depth;  // bridge depth of the run whose bounce is executing, 0 = none
  i32 bounce_recomp_base;  // compiled call stack depth at that bounce, -1 = none
  u16 owner_exit_s;
  u8 owner_exit_valid;
  i32 owner_is_scheduler;
  i32 sched_yield_pc;
  u16 sched_yield_flag_addr;
  u8 sched_yield_flag_value;

  u64 master_deadline;  // 0 = none
  u8 next_unwind_is_deadline;
  u8 unwind_active;
  u32 unwind_pc24;
  i32 unwind_owner_depth;
  i32 unwind_is_deadline;
  u32 resume_pc24;
  u32 wai_yield;
  u8 quiescent_yield;
};

extern InterpBridgeState g_interp_bridge;
extern i32 g_interp_apu_driving;  // 1 while a run accounts APU time itself
extern u32 g_interp_wlog_pc24;    // PC of the interpreted instruction in flight, 0 between

// --- the run loop
typedef u32 (*InterpRunCoreFn)(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc,
                               u32* out_return_pc, i32 yield_pc, u16 yield_flag_addr,
                               u8 yield_flag_value, i32 resume_task, const u32* resume_pcs,
                               i32 resume_pc_count, i32 interrupt);
// The run loop (interp_run_core) by default; tests may install their own. Null
// restores the run loop.
void interp_bridge_set_run_core(InterpRunCoreFn core);
InterpRunCoreFn interp_bridge_run_core();
extern u64 g_interp_bridge_steps;    // interpreted or replayed steps
extern u64 g_interp_bridge_bounces;  // bounces into translated bodies

// --- run entries
u32 interp_bridge_run_ex2(CpuState* cpu, u32 pc24, u16 exit_s, u32* out_first_pc, u32* out_return_pc,
                          i32 yield_pc, u16 yield_flag_addr, u8 yield_flag_value, i32 resume_task,
                          const u32* resume_pcs, i32 resume_pc_count, i32 interrupt);
u32 interp_bridge_run_until_quiescent(CpuState* cpu, u32 pc24);
u32 interp_bridge_run_interrupt(CpuState* cpu, u32 pc24);
u32 interp_bridge_run(CpuState* cpu, u32 pc24);
u32 interp_bridge_run_scheduler(CpuState* cpu, u32 pc24, i32 yield_pc, u16 flag_addr);
u32 interp_bridge_run_loop(CpuState* cpu, u32 pc24, i32 yield_pc, u16 flag_addr, u8 flag_value);
u32 interp_bridge_resume_task(CpuState* cpu, u32 pc24, u16 exit_s, const u32* pcs, i32 count);

// --- bounce owner (saved and restored around every bounce)
struct InterpBounceOwnerSave {
  i32 apu_driving;
  i32 recomp_base;
  i32 owner_depth;
};
inline void interp_bridge_bounce_enter(InterpBounceOwnerSave* saved) {
  saved->apu_driving = g_interp_apu_driving;
  saved->recomp_base = g_interp_bridge.bounce_recomp_base;
  saved->owner_depth = g_interp_bridge.bounce_owner_depth;
  g_interp_apu_driving = 0;
  g_interp_bridge.bounce_recomp_base = g_recomp_stack_top;
  g_interp_bridge.bounce_owner_depth = g_interp_bridge.depth;
}
inline void interp_bridge_bounce_leave(const InterpBounceOwnerSave* saved) {
  g_interp_apu_driving = saved->apu_driving;
  g_interp_bridge.bounce_recomp_base = saved->recomp_base;
  g_interp_bridge.bounce_owner_depth = saved->owner_depth;
}

// --- deadline and yield (translated code calls these)
// The small ones are inline: the frame driver asks them around each of its runs.
inline void interp_bridge_set_master_deadline(u64 master) { g_interp_bridge.master_deadline = master; }
bool interp_bridge_lle_master_deadline_reached(CpuState* cpu);
TierResult interp_bridge_lle_yield_unwind(CpuState* cpu, u32 resume_pc24);
bool interp_bridge_lle_unwind_pending();
inline void interp_bridge_lle_unwind_clear() {
  g_interp_bridge.unwind_active = 0;
  g_interp_bridge.unwind_owner_depth = 0;
  g_interp_bridge.unwind_is_deadline = 0;
}
// A run that is not plain consumed a deadline's unwind: the resume record ("set" at
// the unwind's PC) and the unwind cleared, in one call.
void interp_bridge_lle_unwind_consume_deadline(u32 resume_pc24, u16 s);
inline bool interp_bridge_in_lle_scheduler() { return g_interp_bridge.sched_depth > 0; }
inline u32 interp_bridge_lle_resume_pc() { return g_interp_bridge.resume_pc24; }
inline bool interp_bridge_lle_took_wai() {
  bool v = g_interp_bridge.wai_yield != 0;
  g_interp_bridge.wai_yield = 0;
  return v;
}
inline bool interp_bridge_lle_took_quiescent() {
  bool v = g_interp_bridge.quiescent_yield != 0;
  g_interp_bridge.quiescent_yield = 0;
  return v;
}
bool interp_bridge_has_direct_paired_bounce();
bool interp_bridge_return_targets_owner(u16 frame_s, u16 s);
void interp_bridge_set_lle_resume_pc(u32 pc24);
bool interp_bridge_guest_scope_idle();
void interp_bridge_guest_scope_unwind();
void interp_bridge_set_lle_bounce_exclusions(const u32* pcs, u32 count);
u32 interp_bridge_lle_bounce_exclusion_count();
const u32* interp_bridge_lle_bounce_exclusions();
i32 interp_bridge_set_scheduler_aot_policy(i32 value);
i32 interp_bridge_scheduler_aot_policy();  // -1 unset, 0 off, 1 on

// --- the "SRBI" block
constexpr u32 kBridgeStateBlockSize = 584;
u32 interp_bridge_rb_state_size();
void interp_bridge_rb_state_save(u8* block);
// False (nothing changed) for a null block, a wrong magic or an out-of-range field.
bool interp_bridge_rb_state_load(const u8* block);

// --- rings
enum : u8 {
  kResumeSiteIrqPending = 0,
  kResumeSiteDeadline,
  kResumeSiteD9Irq,
  kResumeSiteD9Deadline,
  kResumeSiteQuiescent,
  kResumeSiteStablePoll,
  kResumeSiteJoypadWait,
  kResumeSiteNestedHandoff,
  kResumeSiteYieldFlag,
  kResumeSiteWai,
  kResumeSiteDeadlineUnwind,
  kResumeSiteYieldUnwind,
  kResumeSiteYieldPrimitive,
  kResumeSiteStepCap,
  kResumeSiteExternal,
  kResumeSiteRollback,
};
enum : u8 {
  kResumeKindSet = 0,
  kResumeKindUnwindArm = 1,
  kResumeKindUnwindConsume = 2,
  kResumeKindRestore = 3,
};
enum : u8 {
  kEdgeBranch = 1,
  kEdgeJump = 2,
  kEdgeCall = 3,
  kEdgeReturn = 4,
  kEdgeVector = 5,
  kEdgeExternal = 6,
  kEdgeAotCall = 7,
  kEdgeEntry = 8,
};

struct ResumeRecord {
  u32 from_pc;
  u32 to_pc;
  u32 frame;
  u16 s;
  u8 site;
  u8 kind;
  u8 bridge_depth;
  u8 sched_depth;
};
struct StepRecord {
  u32 pc;
  u32 frame;
  u16 s;
  u8 opcode;
};
struct EdgeRecord {
  u32 from_pc;
  u32 to_pc;
  u32 first_frame;
  u32 last_frame;
  u32 count;
  u16 s;
  u8 kind;
  u8 opcode;
};

constexpr u32 kResumeRingCapacity = 1024;
constexpr u32 kStepRingCapacity = 8192;
constexpr u32 kEdgeRingCapacity = 16384;
constexpr u32 kRunLabelSlots = 4096;

// A "set" record: the previous resume PC to the new one, which it becomes.
void lle_resume_set(u32 pc24, u8 site, u16 s);
// Any other record (unwind arm and consume, restore).
void lle_resume_note(u32 from_pc, u32 to_pc, u8 site, u8 kind, u16 s);
// The edge ring: its records, and how many were ever made (the ring keeps the last
// kEdgeRingCapacity).
extern EdgeRecord g_interp_edges[kEdgeRingCapacity];
extern u64 g_interp_edges_n;
extern u32 snes_frame_counter;
// Where the records of recent transfers were last found or made: the ring index of
// each, one slot for a few ends and kinds. No two of any 8 consecutive records have
// the same ends and kind (a record is made only where none of the 8 before it has
// them), so a record among the last 8 that has a transfer's ends and kind is the one a
// search of them would find: a slot is taken only for such a record.
constexpr u32 kEdgeRecentSlots = 16;
inline u64 g_interp_edge_recent[kEdgeRecentSlots];
[[gnu::always_inline]] inline u32 interp_edge_recent_slot(u32 from, u32 to, u8 kind) {
  return (from ^ to >> 1 ^ kind) & (kEdgeRecentSlots - 1);
}
// A transfer (ends already 24-bit) that is neither the last record's nor its slot's:
// folded into one of the 7 records before the last with the same ends and kind, else
// a new record.
void interp_edge_note_further_back(u32 from, u32 to, u8 kind, u8 opcode, u16 s);
// A control transfer: folded into one of the last 8 records with the same ends (24
// bits) and kind (count and last frame), else a new record. A loop's transfers mostly
// find the last record (a loop of one transfer) or the record their slot holds (a loop
// of up to eight: its records stand still while it folds into them); those two are
// looked at in place, the last record first.
[[gnu::always_inline]] inline void interp_edge_note(u32 from, u32 to, u8 kind, u8 opcode, u16 s) {
  from &= 0xFFFFFF;
  to &= 0xFFFFFF;
  const u64 n = g_interp_edges_n;
  if (n != 0) {
    EdgeRecord& e = g_interp_edges[(n - 1) % kEdgeRingCapacity];
    if (e.from_pc == from && e.to_pc == to && e.kind == kind) {
      e.count++;
      e.last_frame = snes_frame_counter;
      return;
    }
  }
  const u64 at = g_interp_edge_recent[interp_edge_recent_slot(from, to, kind)];
  if (n - at - 1 < 8) {  // one of the last 8 (at < n)
    EdgeRecord& e = g_interp_edges[at % kEdgeRingCapacity];
    if (e.from_pc == from && e.to_pc == to && e.kind == kind) {
      e.count++;
      e.last_frame = snes_frame_counter;
      return;
    }
  }
  interp_edge_note_further_back(from, to, kind, opcode, s);
}
// The same edge noted `times` times in a row (one frame, nothing noted between).
void interp_edge_note_repeat(u32 from, u32 to, u8 kind, u8 opcode, u16 s, u64 times);
// The step ring: its records, and how many were ever made (the ring keeps the last
// kStepRingCapacity). A step noted in place: one per interpreted step.
extern StepRecord g_interp_steps[kStepRingCapacity];
extern u64 g_interp_steps_n;
[[gnu::always_inline]] inline void interp_step_note(u32 pc, u16 s, u8 opcode) {
  g_interp_steps[g_interp_steps_n % kStepRingCapacity] = StepRecord{pc & 0xFFFFFF, snes_frame_counter, s, opcode};
  g_interp_steps_n++;
}
// Counts steps whose records would be overwritten before anybody could read them.
void interp_step_note_skip(u64 count);
// `count` steps repeating a loop of `period` steps, from step `phase` of it: the
// records interp_step_note would leave, one per step (the frame field is set here).
void interp_step_note_loop(const StepRecord* loop, u32 period, u32 phase, u64 count);

u64 interp_bridge_resume_total();
u32 interp_bridge_resume_capacity();
bool interp_bridge_resume_get(u64 index, ResumeRecord* out);
const char* interp_bridge_resume_site_name(u32 index);
const char* interp_bridge_resume_kind_name(u32 index);
u64 interp_bridge_edge_total();
u32 interp_bridge_edge_capacity();
bool interp_bridge_edge_get(u64 index, EdgeRecord* out);
const char* interp_bridge_edge_kind_name(u32 index);
u64 interp_bridge_step_total();

void interp_bridge_dump_resume_ring(int n, FILE* file);
void interp_bridge_dump_recent_edges(int n, FILE* file);
void interp_bridge_dump_recent_steps(int n, FILE* file);
void interp_bridge_dump_recent(int n, FILE* file);

// The label of a run entered at pc24 ("interp@$%06X", or "interp@(table full)").
const char* interp_bridge_run_label(u32 pc24);
