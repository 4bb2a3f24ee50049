// The modal overlays' rules: filmstrip auto-repeat and where the overlay
// pictures go.
#include "host/loop/modal_overlays.h"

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

#include <string>
#include <vector>

#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "host/loop/main_loop.h"
#include "host/loop/present_step.h"
#include "present/renderer.h"

extern RendererFuncs g_renderer_funcs;

namespace {

int s_pumps_left = 0;
int s_ticks = 0;
bool s_opaque = true;
std::vector<int> s_title_ui;
u32 s_picture[64 * 32];
int s_drawn_w = 0, s_drawn_h = 0;
std::vector<u32> s_surface;

bool overlay_image(u32** pixels, int* w, int* h) {
  if (s_pumps_left <= 0) return false;
  for (u32& p : s_picture) p = s_opaque ? 0xFF336699u : 0x80336699u;
  *pixels = s_picture;
  *w = 64;
  *h = 32;
  return true;
}
void tick_overlay(u32, u32) {
  s_ticks++;
  s_pumps_left--;
}
void title_ui(int on) { s_title_ui.push_back(on); }
void begin(int w, int h, u8** pixels, int* pitch) {
  s_drawn_w = w;
  s_drawn_h = h;
  s_surface.assign((size_t)w * h, 0);
  *pixels = (u8*)s_surface.data();
  *pitch = w * 4;
}
void end() {}

TEST(TitleOverlayLoop, RunsUntilThePanelClosesAndKeepsHeldButtonsFromTheGuest) {
  GameHost host = {};
  host.display_name = "Zorvek";
  host.overlay_image = overlay_image;
  host.tick_overlay = tick_overlay;
  host.title_ui = title_ui;
  const GameHost* saved = g_game;
  g_game = &host;
  const RendererFuncs saved_funcs = g_renderer_funcs;
  g_renderer_funcs = {nullptr, nullptr, nullptr, begin, end, nullptr};
  g_frozen_w = 256;
  g_frozen_h = 224;
  struct Case {
    bool opaque;
    int out_w, out_h;
  };
  for (const Case& c : {Case{true, 64, 32}, Case{false, 512, 448}}) {
    s_opaque = c.opaque;
    s_pumps_left = 3;
    s_ticks = 0;
    s_title_ui.clear();
    g_overlay_release_mask = 0;
    g_reset_clock = false;
    const u32 saved_pad = g_pad_buttons;
    g_pad_buttons = kOverlayPadB;  // the pad button that closed the panel, still held
    bool running = true;
    RunTitleOverlayLoop(&running);
    g_pad_buttons = saved_pad;
    EXPECT_TRUE(running);
    EXPECT_EQ(s_ticks, 3);
    EXPECT_EQ(s_drawn_w, c.out_w) << c.opaque;  // opaque: a title-UI frame of its own size
    EXPECT_EQ(s_drawn_h, c.out_h);
    // Each presentation is bracketed by the title-UI flag.
    ASSERT_FALSE(s_title_ui.empty());
    EXPECT_EQ(s_title_ui.front(), c.opaque ? 1 : 0);
    EXPECT_EQ(s_title_ui.back(), 0);
    EXPECT_EQ(g_overlay_release_mask & kOverlayPadB, kOverlayPadB);
    EXPECT_TRUE(g_reset_clock);
    EXPECT_FALSE(g_overlay_modal);
  }
  g_frozen_w = g_frozen_h = 0;
  g_renderer_funcs = saved_funcs;
  g_game = saved;
  g_overlay_release_mask = 0;
}

}  // namespace
