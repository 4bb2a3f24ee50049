// The DRAM refresh charge: stretches the master clock by the time memory refresh
// steals from the CPU. The bus, the engine and translated code charge it as they
// step; the frame entry and savestates read and set its state.
#pragma once
#include "guest/cpu_state.h"
#include "base/types.h"

// Refresh: 40 master cycles per 1,364 elapsed; a gap of 4,097 lines or more is
// not charged.
constexpr u64 kRefreshLineCycles = 1364;
constexpr u64 kRefreshCyclesPerLine = 40;
constexpr u64 kRefreshMaxGap = 5588308;
// ---- DRAM refresh ----
extern u64 g_refresh_charged_upto;
// Master cycles since the last charged line (read through snes_refresh_state_get).
extern u64 g_refresh_phase;
// The charge for the time since the last one. Kept out of line: its address is the
// runtime's own refresh hook, which translated code compares against.
void snes_refresh_charge();
// The same charge for hot callers: the common case, where the time since the last
// charge completes no line, only moves the phase; the rest goes out of line. Always
// expanded: its callers charge at every step, several of them in one unit.
void snes_refresh_charge_lines();
[[gnu::always_inline]] inline void snes_refresh_charge_inline() {
  const u64 m = g_cpu.master_clock, upto = g_refresh_charged_upto;
  if (upto != 0 && m >= upto) {
    const u64 phase = g_refresh_phase + (m - upto);
    if (phase < kRefreshLineCycles) {
      g_refresh_phase = phase;
      g_refresh_charged_upto = m;
      return;
    }
  }
  snes_refresh_charge_lines();
}
// Whether a charge now would change nothing: no time gone since the last one, which
// left less than a line pending (every charge does).
inline bool snes_refresh_charged_now() {
  return g_cpu.master_clock == g_refresh_charged_upto && g_refresh_phase < kRefreshLineCycles;
}
// The clock below which a charge finds no line to charge (it only moves its phase):
// charging once there or at every step on the way leaves the same state.
inline u64 snes_refresh_quiet_limit() {
  if (g_refresh_charged_upto == 0 || g_cpu.master_clock < g_refresh_charged_upto) return g_cpu.master_clock;
  return g_refresh_charged_upto + (kRefreshLineCycles - 1 - g_refresh_phase);
}
void snes_refresh_exempt();
void snes_refresh_state_get(u64* phase, u64* charged_upto);
void snes_refresh_state_set(u64 phase, u64 charged_upto);
