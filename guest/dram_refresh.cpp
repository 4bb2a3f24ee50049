// The DRAM refresh charge.
#include "guest/dram_refresh.h"

// Converts elapsed master-clock time into refresh stalls: one variable marks how far the clock is
// accounted for, the other carries the part-line remainder between charges.
u64 g_refresh_charged_upto = 0;
u64 g_refresh_phase = 0;

// ---- DRAM refresh ----

void snes_refresh_charge() { snes_refresh_charge_inline(); }

void snes_refresh_charge_lines() {
  u64 m = g_cpu.master_clock;
  // Asked again with no time gone since the last charge: nothing to add.
  if (m == g_refresh_charged_upto && m != 0 && g_refresh_phase < kRefreshLineCycles) return;
  // With a zero mark there is no baseline, and a clock behind the mark would wrap the unsigned
  // subtraction below.
  if (g_refresh_charged_upto == 0 || m < g_refresh_charged_upto) {
    g_refresh_charged_upto = m;
    return;
  }
  g_refresh_phase += m - g_refresh_charged_upto;
  if (g_refresh_phase >= kRefreshMaxGap) {
    g_refresh_phase = 0;
    g_refresh_charged_upto = m;
  } else if (g_refresh_phase >= kRefreshLineCycles) {
    u64 lines = g_refresh_phase / kRefreshLineCycles;
    g_refresh_phase %= kRefreshLineCycles;
    // A phase of 1,464 adds 40 cycles and leaves 100; the mark then includes those 40, so they
    // never count as elapsed.
    g_cpu.master_clock += kRefreshCyclesPerLine * lines;
    g_refresh_charged_upto = g_cpu.master_clock;
  } else {
    g_refresh_charged_upto = m;
  }
}

// Drops the time since the last charge but keeps the pending phase.
void snes_refresh_exempt() { g_refresh_charged_upto = g_cpu.master_clock; }

void snes_refresh_state_get(u64* phase, u64* charged_upto) {
  if (phase) *phase = g_refresh_phase;
  if (charged_upto) *charged_upto = g_refresh_charged_upto;
}

void snes_refresh_state_set(u64 phase, u64 charged_upto) {
  g_refresh_phase = phase;
  g_refresh_charged_upto = charged_upto;
}
