// The modal overlays' rules: filmstrip auto-repeat and where the overlay
// pictures go.
#include "host/modal_overlays.h"

#include <gtest/gtest.h>

namespace {

// Steps made by a hold of `bits` sampled every 10 ms from t = 0 for `ms`.
std::vector<std::pair<u32, int>> steps_over(OverlayRepeat* r, u32 bits, u32 from, u32 ms) {
  std::vector<std::pair<u32, int>> out;
  for (u32 t = from; t <= from + ms; t += 10)
    if (int s = host_overlay_repeat_step(r, bits, t)) out.emplace_back(t, s);
  return out;
}

TEST(OverlayRepeat, RightStepsAtThePressThenAfter350MsThenEvery90) {
  OverlayRepeat r = {};
  const auto steps = steps_over(&r, kOverlayPadRight, 0, 700);
  const std::vector<std::pair<u32, int>> want = {{0, 1}, {350, 1}, {440, 1}, {530, 1}, {620, 1}};
  EXPECT_EQ(steps, want);
}

TEST(OverlayRepeat, BothDirectionsStopTheRepeatAndAChangeRestartsIt) {
  OverlayRepeat r = {};
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadRight, 0), 1);
  // Left joins: its press counts once, then nothing repeats while both are held.
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadRight | kOverlayPadLeft, 100), -1);
  for (u32 t = 110; t <= 900; t += 10) EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadRight | kOverlayPadLeft, t), 0) << t;
  // Right released: Left alone now, its timers start here.
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadLeft, 1000), 0);
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadLeft, 1340), 0);
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadLeft, 1350), -1);
  // Released: nothing.
  EXPECT_EQ(host_overlay_repeat_step(&r, 0, 1400), 0);
  EXPECT_EQ(host_overlay_repeat_step(&r, kOverlayPadA, 1410), 0);
}

TEST(OverlayPlacement, TitlePictureAndFilmstrip) {
  int x, y, w, h;
  host_title_overlay_rect(256, 64, 512, 448, &x, &y, &w, &h);  // full width, bottom aligned
  EXPECT_EQ(x, 0);
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 128);
  EXPECT_EQ(y, 448 - 128);
  host_title_overlay_rect(256, 448, 512, 448, &x, &y, &w, &h);  // too tall: full height, centred
  EXPECT_EQ(h, 448);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(x, 128);
  EXPECT_EQ(y, 0);
  EXPECT_EQ(host_rewind_strip_height(80, 448), 80);
  EXPECT_EQ(host_rewind_strip_height(300, 448), 448 / 3);
  EXPECT_EQ(host_rewind_strip_height(0, 448), 448 / 3);
}

}  // namespace
