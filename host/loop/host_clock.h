// The pacing clock: when the next emulated frame and the next presentation are
// due. A plain record with pure operations; every operation takes the current
// monotonic time in seconds, so the clock itself reads no time.
#pragma once
#include "base/types.h"

struct HostClock {
  double next_simulation;
  double next_presentation;
  double simulation_hz;
  double presentation_hz;
  u64 simulations;
  u64 presentations;
  u64 skipped_presentations;
};

constexpr double kHostClockDefaultSimulationHz = 60.098811862;
constexpr double kHostClockDefaultPresentationHz = 60.0;

void snes_host_clock_reset(HostClock* clock, double now, double simulation_hz, double presentation_hz);
bool snes_host_clock_simulation_due(const HostClock* clock, double now);
// A late frame catches up (catch_up) or re-bases the schedule.
void snes_host_clock_simulation_done(HostClock* clock, double now, bool catch_up, double periods);
bool snes_host_clock_presentation_due(const HostClock* clock, double now);
// Skips the slots missed; returns how many slots were consumed (k + 1).
u64 snes_host_clock_presentation_done(HostClock* clock, double now);
double snes_host_clock_alpha(const HostClock* clock, double now);
double snes_host_clock_next_deadline(const HostClock* clock);
bool snes_host_valid_fps(int hz);
double snes_host_presentation_hz(int configured, double refresh);

// Monotonic seconds, and the process's CPU seconds (-1 when unavailable).
double MonotonicSeconds();
double ProcessCpuSeconds();
