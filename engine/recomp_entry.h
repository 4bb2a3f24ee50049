// Entry of the run loop into translated bodies at plain PCs: where a quiescent or
// interrupt run is about to interpret an instruction at an address the selected
// program module has a body for (an interrupt vector, the reset entry, a loop head
// the guest resumes in after a yield), the body takes over as if jumped to. Calls
// keep bouncing as before (engine/bounce.cpp).
#pragma once
#include "guest/dispatch.h"
#include "base/types.h"

struct InterpRun;

// Called by the run loop before it interprets the instruction at pc. Returns
// kBounceContinue to go on at the run's PC (unchanged when no body took over), or the
// run's result.
i32 recomp_entry_try(InterpRun* run, u32 pc);
// Which PCs a body may be entered at this way (the selected module's vectors, loop
// heads and the like); without a filter there are no jump-ins.
typedef bool (*RecompEntryFilter)(u32 pc24);
void recomp_entry_set_filter(RecompEntryFilter filter);
// The filter's owner may say when its filter admits no PC at all (no program module
// selected); setting a filter forgets the probe.
void recomp_entry_set_filter_idle(bool (*idle)());
// What recomp_entry_try goes by (set through the calls above and
// recomp_entry_skip_once): the PC whose next try declines once, the filter and its
// owner's probe.
inline u32 g_recomp_entry_skip_pc = 0xFFFFFFFFu;
inline RecompEntryFilter g_recomp_entry_filter = nullptr;
inline bool (*g_recomp_entry_filter_idle)() = nullptr;  // true while the filter admits no PC
// True while recomp_entry_try declines every PC: no skip is pending and the filter
// admits nothing. Holds until a body runs or a module is selected. Inline: the run
// loop asks it at the start of every quiescent run.
inline bool recomp_entry_idle() {
  return g_recomp_entry_skip_pc == 0xFFFFFFFFu &&
         (!g_recomp_entry_filter || (g_recomp_entry_filter_idle && g_recomp_entry_filter_idle()));
}
// Called whenever a body the engine entered (a jump-in or a call bounce) hands back.
void recomp_entry_set_after_body(void (*fn)());
void recomp_entry_after_body();
// The next try at exactly this PC declines once (a body handed the guest back there).
void recomp_entry_skip_once(u32 pc24);
// Whether a frame at this recomp stack depth runs inside a body entered at an interrupt run's start.
bool recomp_entry_interrupt_frame(i32 depth);
// The body a jump-in at pc enters in the CPU's mode (null: none, or the PC is excluded
// from bounces): the latest answer while nothing that decides it has changed (see
// g_jump_in_admission_epoch).
TranslatedBody recomp_entry_jump_in_body(CpuState* cpu, u32 pc);
// Jump-ins made so far (this process).
u64 recomp_entry_count();

// Guest instructions performed by translated bodies (all modules, this process). A run
// that bounced into a body counts them among its steps, as if it had stepped them.
extern u64 g_recomp_insns;
// The step number, in the run that owns the running bounce, of the next translated
// instruction (the run's idle detection numbers translated steps as its own).
extern u32 g_recomp_run_step;

// The jump-in in progress: the PC the engine entered a body at and g_recomp_insns then
// (0xFFFFFFFF when none), so the body can tell whether an instruction is its first.
extern u32 g_recomp_jump_in_pc24;
extern u64 g_recomp_jump_in_insns;

// Jump-in PCs (with the mode) whose body was seen to begin, at a run's first step,
// with a jump to itself. At such a run's first step the engine's wait-loop stage is
// skipped: all it would do there is record the step's state, which the body's first
// pass takes out of the tables again and which no detection counts (a first step's
// state never does). Kept a few at a time (a PC may drop out when another takes its
// slot) and forgotten when the program module changes; a stale one only leaves out
// that record. Noting one puts the test in the engine's fast-path hook; forgetting
// them takes it out.
constexpr u32 kRecompIdleEntrySlots = 16;
extern u32 g_recomp_idle_entries[kRecompIdleEntrySlots];  // key + 1, 0 empty
// A PC with the mode its body was chosen for.
inline u32 recomp_idle_entry_key(u32 pc24, u8 m, u8 x, u8 e) {
  return (pc24 & 0xFFFFFF) | (u32)(m & 1) << 24 | (u32)(x & 1) << 25 | (u32)(e & 1) << 26;
}
inline u32 recomp_idle_entry_slot(u32 key) { return (key ^ (key >> 4) ^ (key >> 24)) % kRecompIdleEntrySlots; }
inline bool recomp_entry_starts_idle(u32 key) { return g_recomp_idle_entries[recomp_idle_entry_slot(key)] == key + 1; }
void recomp_entry_note_idle_entry(u32 key);
void recomp_entry_forget_idle_entries();
