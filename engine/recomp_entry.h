// Entry of the run loop into translated bodies at plain PCs: where a quiescent or
// interrupt run is about to interpret an instruction at an address the selected
// program module has a body for (an interrupt vector, the reset entry, a loop head
// the guest resumes in after a yield), the body takes over as if jumped to. Calls
// keep bouncing as before (engine/bounce.cpp).
#pragma once
#include "runtime/types.h"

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
// True while recomp_entry_try declines every PC: no skip is pending and the filter
// admits nothing. Holds until a body runs or a module is selected.
bool recomp_entry_idle();
// Called whenever a body the engine entered (a jump-in or a call bounce) hands back.
void recomp_entry_set_after_body(void (*fn)());
void recomp_entry_after_body();
// The next try at exactly this PC declines once (a body handed the guest back there).
void recomp_entry_skip_once(u32 pc24);
// Whether a frame at this recomp stack depth runs inside a body entered at an interrupt run's start.
bool recomp_entry_interrupt_frame(i32 depth);
// Jump-ins made so far (this process).
u64 recomp_entry_count();

// Guest instructions performed by translated bodies (all modules, this process). A run
// that bounced into a body counts them among its steps, as if it had stepped them.
extern u64 g_recomp_insns;
// The step number, in the run that owns the running bounce, of the next translated
// instruction (the run's idle detection numbers translated steps as its own).
extern u32 g_recomp_run_step;
