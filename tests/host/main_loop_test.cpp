// The main loop with an injected clock and frame calls: pacing, presentation,
// turbo, the frame limit, requests while an overlay is open, the state trace
// and the timing file.
#include "host/loop/main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/diag/host_profile.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "host/loop/present_step.h"
#include "present/features/state_browser.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "tests/host/desktop_test_dirs.h"
#include "tests/support/text_file.h"

namespace {

// Drives the host main loop on a made-up clock and records what it does. The loop calls out
// through a table of plain functions, and the fakes in it keep their state in the one Fake that
// s_fake points to. Time moves only when a wait, a sleep or a frame moves it, so the tests can
// state elapsed time almost exactly. A LoopTest case sets its switches, prepares the loop,
// iterates it and then reads the records. The suites at the end need no loop: they check the title
// hooks around a capture and the text and limit helpers.
struct Fake {
  double now = 100.0;
  double frame_cost = 0.001;  // seconds a frame takes
  std::vector<u32> frames_run;
  std::vector<u32> presented;  // g_present_frame at each presentation
  std::vector<double> alphas;
  u32 captures = 0;
  u32 rewind_loops = 0;
  bool rewind_opens = true;
  bool quit_at_pump = false;
};
Fake* s_fake = nullptr;

double fake_now() { return s_fake->now; }
void fake_wait(double deadline) {
  if (deadline > s_fake->now) s_fake->now = deadline;
}
void fake_sleep(u32 ms) { s_fake->now += ms / 1000.0; }
// Ends the loop as a window close would: the reason goes into the loop and the false result tells
// it to stop. QuitEndsTheLoop checks both.
bool fake_pump(HostLoop* loop) {
  if (s_fake->quit_at_pump) loop->stop_reason = "SDL_QUIT event";
  return !s_fake->quit_at_pump;
}
bool fake_run_ahead(u32) { return false; }
void fake_run_frame(u32 word) {
  s_fake->frames_run.push_back(word);
  s_fake->now += s_fake->frame_cost;
}
void fake_capture(u32) { s_fake->captures++; }
// Copies the globals at the moment of the call, because the next presentation overwrites them.
void fake_present() {
  s_fake->presented.push_back(g_present_frame);
  s_fake->alphas.push_back(g_present_alpha);
  host_profile_append_row(g_present_frame, s_fake->now, 1.0);  // as the real presentation does
}
double fake_periods() { return 1.0; }
bool fake_rewind_open() { return s_fake->rewind_opens; }
void fake_rewind_loop(bool*) { s_fake->rewind_loops++; }
void fake_modal(bool*) {}
// Lives outside Fake, so the fixture does not reset it; a test that reads it must zero it first.
u32 s_browser_loops = 0;
void fake_browser_loop(bool*) { s_browser_loops++; }

// The entries are matched to the fields by position. Several share a signature, such as fake_now
// with fake_periods or the three that take a bool pointer, so swapping two of them would still
// compile and call the wrong fake.
const HostLoopOps kFakeOps = {fake_now,      fake_wait,      fake_sleep,   fake_pump,       fake_run_ahead,
                              fake_run_frame, fake_capture,  fake_present, fake_periods,    fake_rewind_open,
                              fake_rewind_loop, fake_browser_loop, fake_modal, nullptr};

// A plain function pointer cannot carry a value, so the hook reads the rate from this static. The
// value outlives the test that sets it, but reaches the loop only through a host that installs the
// hook.
double s_presentation_hz = 0;
double presentation_hook(double) { return s_presentation_hz; }

// The members are new for each test, but the globals the loop reads are shared by the whole
// process, so SetUp gives them known values before a test touches the loop.
struct LoopTest : ::testing::Test {
  Fake fake;
  GameHost host = {};
  const GameHost* saved = nullptr;
  zvtest::EnvGuard env;
  HostLoop loop;
  void SetUp() override {
    s_fake = &fake;
    saved = g_game;
    host.display_name = "Zorvek";
    g_game = &host;
    g_turbo = false;
    g_paused = false;
    // Hotkeys pressed by other tests in this process must not open a browser here.
    g_savestate_menu_hotkey = g_rewind_hotkey = g_open_launcher_hotkey = false;
    g_config.disable_frame_delay = false;
    g_simulation_hz = kHostDefaultSimulationHz;
    // A switch left set in the shell that starts the tests would change the results; an outside
    // OSTRELVANE_RUN_FRAMES, for example, could end the loop before a test has its frames.
    for (const char* n : {"OSTRELVANE_RUN_FRAMES", "OSTRELVANE_STATE_TRACE", "OSTRELVANE_FRAME_TIMING",
                          "OSTRELVANE_HOST_PROFILE"})
      env.set(n, nullptr);
    host_main_loop_set_ops(&kFakeOps);
    host_profile_reset();
  }
  void TearDown() override {
    // The fakes follow s_fake without a null check, so the table is taken out before the pointer
    // is cleared.
    host_main_loop_set_ops(nullptr);
    g_game = saved;
    g_turbo = false;
    g_rewind_hotkey = false;
    host_profile_reset();
    s_fake = nullptr;
  }
  // Kept out of SetUp so that a test can set environment switches, turbo or host hooks before the
  // loop is prepared.
  void prepare() {
    host_main_loop_prepare(&loop);
  }
  // Here n is a total, not an increment: after a call with 1, a call with 2 runs one more frame.
  // The iteration cap turns a loop that never gets there into a failed check instead of a hang.
  void iterate_until_frames(u32 n, int max_iterations = 100000) {
    for (int i = 0; i < max_iterations && loop.running && loop.frames < n; i++) host_main_loop_iterate(&loop);
  }
};

// Without a presentation_hz hook, presentation is tied to simulation: each frame gives one capture
// and one presentation, at alpha 1.0. Frame numbers start at 1, hence i + 1.
TEST_F(LoopTest, FramesArePacedAndEachPresentedOnce) {
  prepare();
  const double start = fake.now;
  iterate_until_frames(120);
  ASSERT_EQ(fake.frames_run.size(), 120u);
  EXPECT_EQ(fake.presented.size(), 120u);
  for (size_t i = 0; i < fake.presented.size(); i++) EXPECT_EQ(fake.presented[i], i + 1);
  for (double a : fake.alphas) EXPECT_EQ(a, 1.0);
  // Frame 120 starts 119 periods after the first.
  EXPECT_NEAR(fake.now - start, 119 / kHostDefaultSimulationHz + fake.frame_cost, 1e-6);
  EXPECT_EQ(fake.captures, 120u);
}

// Two rules meet here. The limit stops the loop after exactly five frames, and the last of them is
// still shown although at 7 Hz a presentation is due only about every 143 ms.
TEST_F(LoopTest, RunFramesEndsTheLoopAndPresentsTheLastFrameWhenDecoupled) {
  env.set("OSTRELVANE_RUN_FRAMES", "5");
  // A presentation rate far below the simulation: presentations are rarely due.
  s_presentation_hz = 7;
  host.presentation_hz = presentation_hook;
  prepare();
  host_main_loop_run(&loop);
  EXPECT_EQ(fake.frames_run.size(), 5u);
  EXPECT_STREQ(loop.stop_reason, "RUN_FRAMES reached");
  // An assertion that ends the test, because back() on an empty vector is undefined.
  ASSERT_FALSE(fake.presented.empty());
  EXPECT_EQ(fake.presented.back(), 5u);
  EXPECT_LT(fake.presented.size(), 5u);  // decoupled: not every frame
}

// 64 frames give 64 / 16 = 4 presentations, at the multiples of 16. The capture count is also 4,
// so frames that are not shown are not captured either. The clock advances by frame cost alone, 64
// x 0.001 = 0.064 s.
TEST_F(LoopTest, TurboRunsUnpacedAndPresentsOneFrameInSixteen) {
  g_turbo = true;
  prepare();
  const double start = fake.now;
  iterate_until_frames(64);
  EXPECT_EQ(fake.frames_run.size(), 64u);
  EXPECT_EQ(fake.presented, (std::vector<u32>{16, 32, 48, 64}));
  EXPECT_EQ(fake.captures, 4u);
  EXPECT_NEAR(fake.now - start, 64 * fake.frame_cost, 1e-9);  // no waiting
}

TEST_F(LoopTest, LateFramesRebaseInsteadOfBursting) {
  prepare();
  iterate_until_frames(1);
  // A frame that took half a second is a stall: the clock restarts, so the next
  // frame runs at once and the one after a period later, with no burst of
  // catch-up frames.
  fake.frame_cost = 0.5;
  iterate_until_frames(2);
  fake.frame_cost = 0.001;
  const double after_late = fake.now;
  iterate_until_frames(3);
  // Frame 3 starts without a wait, so only its own cost passes.
  EXPECT_NEAR(fake.now - after_late, 0.001, 1e-9);
  iterate_until_frames(4);
  // Pacing runs from start to start: frame 3 started at after_late, frame 4 starts one period
  // later and ends 0.001 s after that.
  EXPECT_NEAR(fake.now - after_late, 1 / kHostDefaultSimulationHz + 0.001, 1e-6);
  // A frame late by less than the stall limit re-bases the schedule: the next
  // one is a period after the late frame ended.
  fake.frame_cost = 0.03;
  iterate_until_frames(5);
  const double ended = fake.now;
  fake.frame_cost = 0.001;
  iterate_until_frames(6);
  // Here the period counts from the end of the late frame 5. Counting from its start would have
  // let frame 6 begin sooner.
  EXPECT_NEAR(fake.now - ended, 1 / kHostDefaultSimulationHz + 0.001, 1e-6);
}

TEST_F(LoopTest, RewindRequestOpensTheFilmstripUnlessItCannot) {
  prepare();
  iterate_until_frames(3);
  g_rewind_hotkey = true;
  // An iteration may only wait, so the request can take several to be served. The cap keeps a
  // request that is never served from hanging the test.
  for (int i = 0; i < 1000 && !fake.rewind_loops; i++) host_main_loop_iterate(&loop);
  EXPECT_EQ(fake.rewind_loops, 1u);  // taken when the next frame was due, instead of it
  EXPECT_EQ(fake.frames_run.size(), 3u);
  EXPECT_FALSE(g_rewind_hotkey);
  fake.rewind_opens = false;  // too few snapshots: the request is dropped
  g_rewind_hotkey = true;
  // Nothing takes the turn this time, so frame 4 runs. The flag must be cleared even so, or the
  // dropped request would open the filmstrip later, once enough snapshots exist.
  iterate_until_frames(4);
  EXPECT_EQ(fake.rewind_loops, 1u);
  EXPECT_FALSE(g_rewind_hotkey);
}

TEST_F(LoopTest, RewindRequestWhileTheBrowserIsOpenIsDropped) {
  prepare();
  iterate_until_frames(2);
  snes_savestate_menu_poll_open(0x804);  // the browser's own gesture
  if (!snes_savestate_menu_is_open()) GTEST_SKIP() << "the browser does not open without a console here";
  s_browser_loops = 0;
  g_rewind_hotkey = true;
  for (int i = 0; i < 1000 && !s_browser_loops; i++) host_main_loop_iterate(&loop);
  // The fake browser loop returns without closing anything, so the test closes the browser itself;
  // left open, it would take frames from later tests.
  snes_savestate_menu_close();
  EXPECT_EQ(s_browser_loops, 1u);
  EXPECT_EQ(fake.rewind_loops, 0u);
  EXPECT_FALSE(g_rewind_hotkey);
  EXPECT_EQ(fake.frames_run.size(), 2u);  // the browser took the frame's turn
}

// The failed pump stops the iteration before a frame runs, so the count stays at 2.
TEST_F(LoopTest, QuitEndsTheLoop) {
  prepare();
  iterate_until_frames(2);
  fake.quit_at_pump = true;
  EXPECT_FALSE(host_main_loop_iterate(&loop));
  EXPECT_FALSE(loop.running);
  EXPECT_STREQ(loop.stop_reason, "SDL_QUIT event");
  EXPECT_EQ(fake.frames_run.size(), 2u);
}

TEST_F(LoopTest, StateTraceAndTimingFile) {
  zvtest::ScratchDir dir("loop_files");
  env.set("OSTRELVANE_STATE_TRACE", dir.str("trace.csv").c_str());
  env.set("OSTRELVANE_STATE_TRACE_START_FRAME", "2");
  env.set("OSTRELVANE_FRAME_TIMING", dir.str("timing.csv").c_str());
  env.set("OSTRELVANE_RUN_FRAMES", "4");
  prepare();
  host_main_loop_run(&loop);
  // Captured around the finish call alone, since the exit line and the profile summary are
  // expected from there. The two files are read after it as well.
  testing::internal::CaptureStderr();
  host_main_loop_finish(&loop);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("exit: RUN_FRAMES reached after 4 frames"), std::string::npos);
  EXPECT_NE(err.find("video profile: stage=guest count=4"), std::string::npos) << err;
  const std::string trace = zvtest::read_text(dir.str("trace.csv"));
  // The start frame is inclusive and the trace has no header line: three rows, the first beginning
  // with "2,".
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3);  // frames 2 to 4
  EXPECT_EQ(trace.compare(0, 2, "2,"), 0);
  const std::string timing = zvtest::read_text(dir.str("timing.csv"));
  ASSERT_EQ(timing.rfind(kFrameTimingHeader, 0), 0u);
  std::vector<std::string> rows;
  for (size_t at = std::strlen(kFrameTimingHeader); at < timing.size();) {
    const size_t end = timing.find('\n', at);
    rows.push_back(timing.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(rows.size(), 4u);
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].rfind(std::to_string(i + 1) + ",", 0), 0u) << rows[i];
    // 31 commas make 32 columns, the same number as in kFrameTimingHeader.
    EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 31) << rows[i];
  }
}

std::vector<std::string> s_calls;
void begin_hook(u32 f) { s_calls.push_back("begin " + std::to_string(f)); }
void draw_hook() { s_calls.push_back("draw"); }
// The text also tells whether the hook got the capture buffer: another pointer would log "end? 7"
// and fail the comparison.
void end_hook(u32* px, u32 f) { s_calls.push_back(std::string(px == g_my_pixels ? "end " : "end? ") + std::to_string(f)); }
void post_hook(u32* px, u32 f) { s_calls.push_back(std::string(px == g_my_pixels ? "post " : "post? ") + std::to_string(f)); }

TEST(FrameCapture, TitleHooksRunAroundTheDrawInOrder) {
  GameHost host = {};
  host.display_name = "Zorvek";
  host.begin_frame = begin_hook;
  host.end_frame = end_hook;
  host.post_capture = post_hook;
  GameInfo info = {};
  info.draw_frame = draw_hook;
  const GameHost* saved = g_game;
  const GameInfo* saved_info = g_rtl_game_info;
  g_game = &host;
  g_rtl_game_info = &info;
  s_calls.clear();
  CaptureSimulationFrame(7);
  // Run-ahead's capture: 0 only draws, 1 captures the frame about to be counted.
  u32 counter = 9;
  // The counter still holds the last counted frame, 9. With false, only "draw" is logged; with
  // true, the hooks get 9 + 1 = 10, the number the frame is about to have.
  RunaheadCapture(&counter, false);
  RunaheadCapture(&counter, true);
  // Both globals point at locals of this test and would dangle after it returns.
  g_game = saved;
  g_rtl_game_info = saved_info;
  EXPECT_EQ(s_calls, (std::vector<std::string>{"begin 7", "draw", "end 7", "post 7", "draw", "begin 10", "draw",
                                               "end 10", "post 10"}));
}

TEST(MainLoopLines, StateTraceLineAndFrameLimit) {
  const CpuState saved = g_cpu;
  g_cpu.A = 0x1234;
  g_cpu.X = 0x00FF;
  g_cpu.Y = 0xBEEF;
  g_cpu.S = 0x1FFF;
  g_cpu.D = 0x0000;
  g_cpu.DB = 0x7E;
  g_cpu.PB = 0x80;
  g_cpu.P = 0x30;
  char line[128];
  // The frame number is decimal and the rest is lower-case hex padded to fixed widths: 8 digits
  // for the hash, 4 for A, X, Y, S and D, 2 for DB, PB and P.
  host_state_trace_line(line, sizeof line, 7, 0xDEADBEEF);
  g_cpu = saved;
  EXPECT_STREQ(line, "7,deadbeef,1234,00ff,beef,1fff,0000,7e,80,30\n");
  EXPECT_EQ(host_frame_limit(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(host_frame_limit("0"), 0xFFFFFFFFu);
  // The limit is the requested count less one, so "1" gives 0 and "600" gives 599. No value and
  // "0" both mean no limit, expressed as the largest u32.
  EXPECT_EQ(host_frame_limit("1"), 0u);
  EXPECT_EQ(host_frame_limit("600"), 599u);
  // The hiccup check compares with the previous iteration's reading.
  EXPECT_TRUE(host_hiccup(10.0, 10.06));
  // A gap of 60 ms counts and one of 40 ms does not; the test leaves the exact threshold between
  // them open.
  EXPECT_FALSE(host_hiccup(10.0, 10.04));
  EXPECT_FALSE(host_hiccup(0.0, 10.0));  // no previous reading yet
}

// Fixes the column names and their order for whatever reads the file. A new column has to be added
// here and to the comma count in StateTraceAndTimingFile.
TEST(MainLoopLines, TimingFileHeader) {
  EXPECT_EQ(std::string(kFrameTimingHeader),
            "frame,present_seconds,guest_periods,guest_ms,raster_ms,acquire_ms,compose_ms,present_ms,trace_ms,hook_ms,"
            "events_ms,wait_ms,guest_thread_cycles,raster_thread_cycles,acquire_thread_cycles,compose_thread_cycles,"
            "present_thread_cycles,trace_thread_cycles,hook_thread_cycles,events_thread_cycles,wait_thread_cycles,"
            "processor,audio_highwater_wait_ms,audio_sleep_ms,audio_mutex_wait_ms,audio_highwater_waits,audio_"
            "highwater_sleeps,audio_mutex_calls,audio_queue_peak,wait_requested_ms,wait_overshoot_ms,wait_calls\n");
}

}  // namespace
