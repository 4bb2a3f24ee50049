// The execution-mode policy: whether hand-optimised replacements of guest routines
// may run instead of the faithful translation (the "floor"), read once from the
// environment (OSTRELVANE_EXECUTION_MODE, OSTRELVANE_FORCE_FLOOR), with a registry
// of the optimisations a build carries and a count of fallbacks to the floor. A
// small library: nothing in the program calls it yet. Main thread, at start-up.
#pragma once
#include "base/types.h"

enum : u32 {
  kExecutionModeOff = 0,     // floor only
  kExecutionModeOn = 1,      // optimised code, optimised results
  kExecutionModeForce = 2,   // as on, and a fallback to the floor is a failure
  kExecutionModeVerify = 3,  // optimised code runs, the floor's results are published
  kExecutionModeAuto = 4,
};
constexpr u32 kExecutionOptimizationSlots = 32;

// Resolves the policy on the first call; the cached mode afterwards.
u32 ostrelvane_execution_mode(u32 build_default);
const char* ostrelvane_execution_mode_name(u32 mode);
bool ostrelvane_execution_optimized_allowed(u32 mode);
bool ostrelvane_execution_publishes_floor(u32 mode);
bool ostrelvane_execution_fallback_is_failure(u32 mode);

// Stores the name (kept by the caller) while fewer than 32 are stored; counts it always.
void ostrelvane_execution_register_optimization(const char* name);
u32 ostrelvane_execution_optimization_count();
// Counts one fallback and returns the new total.
u32 ostrelvane_execution_note_fallback(const char* name);
u32 ostrelvane_execution_fallback_count();

// Forgets the resolved mode, the registrations and the fallbacks (tests).
void ostrelvane_execution_forget_for_tests();
