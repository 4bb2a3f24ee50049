// The pacing clock's arithmetic.
#include "host/loop/host_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(HostClock, ResetFallsBackToDefaultRates) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Zero, negative, not-a-number and infinite rates would all give an unusable period, so each one
  // must select the defaults.
  for (double bad : {0.0, -60.0, nan, inf}) {
    HostClock c;
    snes_host_clock_reset(&c, 5.0, bad, bad);
    EXPECT_DOUBLE_EQ(c.simulation_hz, 60.098811862);
    EXPECT_DOUBLE_EQ(c.presentation_hz, 60.0);
    EXPECT_EQ(c.next_simulation, 5.0);
    EXPECT_EQ(c.next_presentation, 5.0);
    EXPECT_EQ(c.simulations + c.presentations + c.skipped_presentations, 0u);
  }
}

// The calls build on one another: each deadline depends on the one before, so their order matters.
TEST(HostClock, LateFramesCatchUpOrRebase) {
  HostClock c;
  snes_host_clock_reset(&c, 0.0, 60.098811862, 60.0);
  const double p = 1.0 / 60.098811862;
  snes_host_clock_simulation_done(&c, 0.001, false, 1.0);  // on time
  EXPECT_DOUBLE_EQ(c.next_simulation, p);
  // The plain next deadline, 2p or about 0.033, has already passed at 0.5, so the schedule
  // restarts from now.
  snes_host_clock_simulation_done(&c, 0.5, false, 1.0);  // late, no catch-up: re-based
  EXPECT_DOUBLE_EQ(c.next_simulation, 0.5 + p);
  // The deadline stays near 0.533 although it is already 2.0, so the following frames are due at
  // once until the schedule catches up.
  snes_host_clock_simulation_done(&c, 2.0, true, 1.0);  // late with catch-up: the schedule stays
  EXPECT_DOUBLE_EQ(c.next_simulation, 0.5 + 2 * p);
  EXPECT_EQ(c.simulations, 3u);
  // The deadline itself counts as due.
  EXPECT_TRUE(snes_host_clock_simulation_due(&c, c.next_simulation));
  EXPECT_FALSE(snes_host_clock_simulation_due(&c, c.next_simulation - 1e-6));
  // A stretched frame (1.5 periods) moves the deadline by 1.5 periods.
  snes_host_clock_reset(&c, 0.0, 60.0, 60.0);
  snes_host_clock_simulation_done(&c, 0.0, false, 1.5);
  EXPECT_DOUBLE_EQ(c.next_simulation, 1.5 / 60.0);
}

TEST(HostClock, LatePresentationsSkipSlots) {
  HostClock c;
  snes_host_clock_reset(&c, 0.0, 60.0, 100.0);
  // The period is 0.01. At 0.025 the slots at 0.01 and 0.02 have passed, so the deadline moves
  // three slots to 0.03 and two count as skipped.
  EXPECT_EQ(snes_host_clock_presentation_done(&c, 0.025), 3u);  // 2.5 periods late
  EXPECT_EQ(c.skipped_presentations, 2u);
  EXPECT_NEAR(c.next_presentation, 0.03, 1e-12);
  EXPECT_EQ(snes_host_clock_presentation_done(&c, 0.0), 1u);  // early: one slot
  EXPECT_NEAR(c.next_presentation, 0.04, 1e-12);
  EXPECT_EQ(c.presentations, 2u);
}

// Alpha is the elapsed share of the 0.02-second period that ends at next_simulation: at 0.01 it is
// half. Times outside the period are clamped to 0 and 1.
TEST(HostClock, AlphaAndDeadlines) {
  HostClock c;
  snes_host_clock_reset(&c, 0.0, 50.0, 60.0);
  c.next_simulation = 0.02;
  EXPECT_DOUBLE_EQ(snes_host_clock_alpha(&c, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(snes_host_clock_alpha(&c, 0.01), 0.5);
  EXPECT_DOUBLE_EQ(snes_host_clock_alpha(&c, 0.03), 1.0);
  EXPECT_DOUBLE_EQ(snes_host_clock_alpha(&c, -1.0), 0.0);
  c.next_presentation = 0.01;
  EXPECT_DOUBLE_EQ(snes_host_clock_next_deadline(&c), 0.01);
  // A deadline that is not a number is passed over in favour of the other one.
  c.next_simulation = std::nan("");
  EXPECT_DOUBLE_EQ(snes_host_clock_next_deadline(&c), 0.01);
}

TEST(HostClock, PresentationRates) {
  for (int hz : {0, 60, 90, 120, 144, 165, 240, 360}) EXPECT_TRUE(snes_host_valid_fps(hz)) << hz;
  for (int hz : {1, 59, 75, 100, 500}) EXPECT_FALSE(snes_host_valid_fps(hz)) << hz;
  // A rate outside the list gives way to the display's: 75 yields 59.94. The display rate is
  // capped at 360, and an unusable one such as 0.5 becomes 60.
  EXPECT_DOUBLE_EQ(snes_host_presentation_hz(75, 59.94), 59.94);
  EXPECT_DOUBLE_EQ(snes_host_presentation_hz(144, 59.94), 144);
  EXPECT_DOUBLE_EQ(snes_host_presentation_hz(75, 500), 360);
  EXPECT_DOUBLE_EQ(snes_host_presentation_hz(0, 0.5), 60);
  EXPECT_DOUBLE_EQ(snes_host_presentation_hz(0, std::nan("")), 60);
}

}  // namespace
