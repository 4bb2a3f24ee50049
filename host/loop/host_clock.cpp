// Pacing clock arithmetic and the host's time readings.
#include "host/loop/host_clock.h"

#include <cmath>
#include <ctime>

#include "platform/clock.h"

namespace {
// Keeps two deadlines in one record, the next emulated frame and the next presentation, and moves
// each on by its own period. The caller resets the record, asks whether a deadline is due, does
// the work, then reports it done, which schedules the next. Both rates are divided by, so a reset
// replaces one that is not finite and positive.
bool valid_rate(double hz) { return std::isfinite(hz) && hz > 0; }
}  // namespace

void snes_host_clock_reset(HostClock* c, double now, double simulation_hz, double presentation_hz) {
  c->simulation_hz = valid_rate(simulation_hz) ? simulation_hz : kHostClockDefaultSimulationHz;
  c->presentation_hz = valid_rate(presentation_hz) ? presentation_hz : kHostClockDefaultPresentationHz;
  c->next_simulation = now;
  c->next_presentation = now;
  c->simulations = c->presentations = c->skipped_presentations = 0;
}

bool snes_host_clock_simulation_due(const HostClock* c, double now) { return now >= c->next_simulation; }

void snes_host_clock_simulation_done(HostClock* c, double now, bool catch_up, double periods) {
  // At 60 Hz, a frame due at 1.000 and done at 1.050 puts the next at 1.0167 with catch_up and at
  // 1.0667 without.
  const double d = c->next_simulation + periods / c->simulation_hz;
  if (catch_up || now <= d) c->next_simulation = d;
  else c->next_simulation = now + 1.0 / c->simulation_hz;
  c->simulations++;
}

bool snes_host_clock_presentation_due(const HostClock* c, double now) { return now >= c->next_presentation; }

u64 snes_host_clock_presentation_done(HostClock* c, double now) {
  const double p = 1.0 / c->presentation_hz;
  const double late = now - c->next_presentation;
  // At 60 Hz a presentation 0.040 s late gives k = 2: three slots are consumed, two count as
  // skipped, and the deadline stays on its grid.
  const u64 k = (u64)std::floor((late > 0 ? late : 0) / p);
  c->next_presentation += (double)(k + 1) * p;
  c->presentations++;
  c->skipped_presentations += k;
  return k + 1;
}

double snes_host_clock_alpha(const HostClock* c, double now) {
  // 0 with a whole period left before the next frame, 0.5 halfway, 1 once it is due.
  const double a = 1.0 - (c->next_simulation - now) * c->simulation_hz;
  return a < 0 ? 0 : a > 1 ? 1 : a;
}

double snes_host_clock_next_deadline(const HostClock* c) {
  if (std::isnan(c->next_simulation)) return c->next_presentation;
  return c->next_simulation < c->next_presentation ? c->next_simulation : c->next_presentation;
}

bool snes_host_valid_fps(int hz) {
  switch (hz) {
    case 0: case 60: case 90: case 120: case 144: case 165: case 240: case 360: return true;
    default: return false;
  }
}

double snes_host_presentation_hz(int configured, double refresh) {
  // A configured 0 is valid but names no rate, so the display decides: 75 stays 75, 480 becomes
  // 360.
  if (configured != 0 && snes_host_valid_fps(configured)) return configured;
  if (!std::isfinite(refresh) || refresh < 1) return 60;
  return refresh > 360 ? 360 : refresh;
}

double MonotonicSeconds() { return (double)platform_monotonic_ns() / 1e9; }

double ProcessCpuSeconds() {
  const std::clock_t c = std::clock();
  return c == (std::clock_t)-1 ? -1 : (double)c / CLOCKS_PER_SEC;
}
