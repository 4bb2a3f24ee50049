// Process-wide interpreter statistics shared between the step (interp816.cpp) and
// the statistics and diagnostics (interp816_stats.cpp). Not for other components:
// they read the counters through the interp816_* functions.
#pragma once
#include "cpu65816/interp816.h"

struct Interp816PcSlot {
  u64 count;
  u32 last_pc;
};

struct Interp816Stats {
  u64 runtime[kInterp816StatRows][kInterp816StatColumns];
  u64 insns;
  u64 cycles;
  u64 page_cycles[65536];
  u64 page_insns[65536];
  // Diagnostic switches, latched at first use: 0 not read yet, 1 off, 2 on.
  u8 phase_state;
  u8 hist_state;
  u32 phase_steps;
  u64 hist_counter;
  Interp816PcSlot pc_slots[4096];
  u64 pc_total;
  u64 hist_ns[256];
  u64 hist_count[256];
};

extern Interp816Stats s_interp816_stats;

// PC sampler step (latches OSTRELVANE_PHASE_MS on the first call).
void interp816_phase_step(u32 pc24);
// Latches OSTRELVANE_INTERP_OPCODE_HIST.
void interp816_hist_latch();
void interp816_hist_record(u8 op, u64 elapsed_ns);
