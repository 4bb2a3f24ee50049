// The frame entry: input filtering, the title's hooks around the frame, the
// multitap choice, the watchdog that abandons a hung frame, and the DRAM refresh.
#include "runtime/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/bridge.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/call_stack.h"
#include "platform/clock.h"
#include "runtime/audio_render.h"
#include "runtime/game.h"
#include "snes/mod_hooks.h"
#include "snes/apu.h"
#include "snes/joypad.h"
#include "snes/snes.h"
#include "tests/runtime/frame_driver_fixture.h"

namespace {

u16 s_seen_pad0, s_seen_pad1;
int s_runs, s_posts;
bool s_filter_result = true;
u32 s_filter_or = 0;

void record_pads() {
  s_runs++;
  s_seen_pad0 = joypad_get_pad(0);
  s_seen_pad1 = joypad_get_pad(1);
}
void count_post() { s_posts++; }
bool filter(u32* input) {
  *input |= s_filter_or;
  return s_filter_result;
}

struct FrameEntry : testing::Test {
  GameInfo info{};
  void SetUp() override {
    info.title_id = "frame-entry";
    info.run_frame = record_pads;
    info.post_frame = count_post;
    info.pre_frame_input_filter = filter;
    s_runs = s_posts = 0;
    s_filter_result = true;
    s_filter_or = 0;
    RtlRegisterGame(&info);
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  }
  void TearDown() override { RtlRegisterGame(nullptr); }
};

TEST_F(FrameEntry, OppositeDirectionsAreDroppedPerPad) {
  struct Case {
    u32 input;
    u16 pad0, pad1;
  } const cases[] = {
      {0x000030, 0x000, 0x000},     // pad 1 Up+Down
      {0x0C0000, 0x000, 0x000},     // pad 2 Left+Right
      {0x0C00C1, 0x001, 0x000},     // both pads, each filtered on its own
      {0x0101C0, 0x100, 0x010},     // pad 1 A, pad 2 Up; pad 1 Left+Right dropped
      {0xFF000000, 0x000, 0x000},   // bits above 23 are no pad
      {0x000801, 0x801, 0x000},     // pad 1 B and R, its lowest and highest buttons
      {0x801000, 0x000, 0x801},     // pad 2 B and R
  };
  u32 frames = snes_frame_counter;
  for (const Case& c : cases) {
    RtlRunFrame(c.input);
    EXPECT_EQ(s_seen_pad0, c.pad0) << std::hex << c.input;
    EXPECT_EQ(s_seen_pad1, c.pad1) << std::hex << c.input;
    EXPECT_EQ(g_snes->input1, c.pad0);
    EXPECT_EQ(g_snes->input2, c.pad1);
  }
  const int n = (int)(sizeof cases / sizeof cases[0]);
  EXPECT_EQ(s_runs, n);
  EXPECT_EQ(s_posts, n);
  EXPECT_EQ(snes_frame_counter, frames + n);
}

int s_dumped_frame = -1;
const u8* s_dumped_wram = nullptr;
void dump(int frame, const u8* wram) {
  s_dumped_frame = frame;
  s_dumped_wram = wram;
}

TEST_F(FrameEntry, FrameDumpSeesTheFrameBeforeItIsCounted) {
  rtl_set_frame_dump_callback(dump);
  u32 frames = snes_frame_counter;
  RtlRunFrame(0);
  rtl_set_frame_dump_callback(nullptr);
  EXPECT_EQ(s_dumped_frame, (int)frames);
  EXPECT_EQ(s_dumped_wram, g_ram);
  EXPECT_EQ(snes_frame_counter, frames + 1);
}

// SNES_MULTITAP is read once: a frame does not undo a later choice.
TEST_F(FrameEntry, TheMultitapVariableIsAppliedOnce) {
  setenv("SNES_MULTITAP", "port1", 1);
  testing::internal::CaptureStderr();
  RtlRunFrame(0);
  joypad_set_multitap(0, false);
  RtlRunFrame(0);
  testing::internal::GetCapturedStderr();
  unsetenv("SNES_MULTITAP");
  EXPECT_FALSE(joypad_get_multitap(0));
}

int s_ticks = 0;
TEST_F(FrameEntry, ModsTickOnRealFramesOnly) {
  const RtlModHooks saved = g_rtl_mod_hooks;
  g_rtl_mod_hooks.frame_tick = [] { s_ticks++; };
  s_ticks = 0;
  RtlRunFrame(0);
  RtlSetSpeculativeFrame(true);
  RtlRunFrame(0);
  RtlSetSpeculativeFrame(false);
  RtlRunFrame(0);
  g_rtl_mod_hooks = saved;
  EXPECT_EQ(s_ticks, 2);
  EXPECT_EQ(s_runs, 3);
}

TEST_F(FrameEntry, InputFilterMayChangeTheInputOrSkipTheFrame) {
  s_filter_or = kPadStart;
  RtlRunFrame(kPadA);
  EXPECT_EQ(s_seen_pad0, kPadA | kPadStart);
  u32 frames = snes_frame_counter;
  s_filter_result = false;
  RtlRunFrame(kPadB);
  EXPECT_EQ(snes_frame_counter, frames) << "a skipped frame counts nothing";
  EXPECT_EQ(s_runs, 1);
  EXPECT_EQ(s_posts, 1);
  EXPECT_EQ(s_seen_pad0, kPadA | kPadStart) << "a skipped frame hands over no input";
}

TEST(Multitap, ValuesAreParsedAsDocumented) {
  struct Case {
    const char* text;
    bool ok, p1, p2;
  } const cases[] = {
      {"off", true, false, false}, {"none", true, false, false}, {"0", true, false, false},
      {"port1", true, true, false}, {"1", true, true, false},    {"port2", true, false, true},
      {"2", true, false, true},    {"both", true, true, true},   {"8", true, true, true},
      {"3", false, false, false},  {"Port1", false, false, false}, {"", false, false, false},
  };
  for (const Case& c : cases) {
    bool p1 = false, p2 = false;
    EXPECT_EQ(rtl_parse_multitap(c.text, &p1, &p2), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(p1, c.p1) << c.text;
      EXPECT_EQ(p2, c.p2) << c.text;
    }
  }
}

TEST(Multitap, AcceptedValueAppliesAndReportsOthersChangeNothing) {
  joypad_set_multitap(0, false);
  joypad_set_multitap(1, false);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(rtl_apply_multitap_value("port2"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(joypad_get_multitap(0));
  EXPECT_TRUE(joypad_get_multitap(1));
  EXPECT_EQ(err, "ostrelvane: multitap port1=0 port2=1 (" + std::to_string(joypad_player_count()) + " seats)\n");

  testing::internal::CaptureStderr();
  EXPECT_FALSE(rtl_apply_multitap_value("3"));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "SNES_MULTITAP=3 not understood (expected port1, port2, both, or off) \xE2\x80\x94 ignoring\n");
  EXPECT_FALSE(joypad_get_multitap(0));
  EXPECT_TRUE(joypad_get_multitap(1)) << "a value not understood changed the multitap";

  // Unset or empty: nothing to apply and nothing to say.
  for (const char* text : {(const char*)nullptr, ""}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rtl_apply_multitap_value(text));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(joypad_get_multitap(1));
  }
  joypad_set_multitap(1, false);
}

TEST(DramRefresh, ChargesFortyCyclesPerElapsedLine) {
  // Each step: the master clock moves by `advance` before a charge; then the clock
  // must have gained `charged` and the remainder be `phase`.
  struct Step {
    u64 advance;
    u64 charged;
    u64 phase;
  } const steps[] = {
      {0, 0, 0},             // first charge only anchors
      {2728, 80, 0},         // two whole lines
      {1000, 0, 1000},       // less than a line waits in the remainder
      {400, 40, 36},         // ... until it makes a line
      {6000000, 0, 0},       // a gap of 4,097 lines or more is not charged
      {1364 * 3 + 5, 120, 5},
  };
  g_cpu.master_clock = 1000;
  snes_refresh_state_set(0, 0);
  for (const Step& s : steps) {
    g_cpu.master_clock += s.advance;
    u64 before = g_cpu.master_clock;
    snes_refresh_charge();
    u64 phase, upto;
    snes_refresh_state_get(&phase, &upto);
    EXPECT_EQ(g_cpu.master_clock - before, s.charged) << "after " << s.advance;
    EXPECT_EQ(phase, s.phase) << "after " << s.advance;
    EXPECT_EQ(upto, g_cpu.master_clock) << "the charge itself is never charged";
  }
}

TEST(DramRefresh, ExemptTimeAndAClockBehindTheMarkAreNotCharged) {
  g_cpu.master_clock = 50000;
  snes_refresh_state_set(0, 50000);
  g_cpu.master_clock += 13640;
  snes_refresh_exempt();
  snes_refresh_charge();
  EXPECT_EQ(g_cpu.master_clock, 63640u);
  g_cpu.master_clock += 3 * 1364;  // more exempt time, then a whole line that is charged
  snes_refresh_exempt();
  g_cpu.master_clock += 1364;
  snes_refresh_charge();
  EXPECT_EQ(g_cpu.master_clock, 63640u + 4 * 1364 + 40);
  g_cpu.master_clock = 10000;  // a load put the clock back
  snes_refresh_charge();
  u64 phase, upto;
  snes_refresh_state_get(&phase, &upto);
  EXPECT_EQ(upto, 10000u);
  EXPECT_EQ(g_cpu.master_clock, 10000u);
}

TEST(DramRefresh, InlineChargeMatchesTheFullChargeInEveryState) {
  // (phase, charged up to, clock): the inline charge must leave what the full one does.
  struct Case {
    u64 phase, upto, clock;
  } const cases[] = {
      {0, 0, 5000},                       // never charged: only anchors
      {0, 0, 100},                        // ... also with less than a line on the clock
      {100, 9000, 8000},                  // the clock behind the mark (a load)
      {100, 9000, 9000},                  // no time gone
      {2000, 9000, 9000},                 // no time gone, but a restored phase past a line
      {0, 9000, 9000 + 1363},             // one short of a line
      {0, 9000, 9000 + 1364},             // exactly a line
      {1363, 9000, 9001},                 // the phase completes a line
      {700, 9000, 9000 + 1364 * 5 + 3},   // several lines
      {0, 9000, 9000 + kRefreshMaxGap},   // a gap too long to charge
      {10, 9000, 9000 + kRefreshMaxGap - 11},
      {0, 1, ~0ull},                      // the largest gap
  };
  for (const Case& k : cases) {
    u64 clock[2], phase[2], upto[2];
    for (int inline_path = 0; inline_path < 2; inline_path++) {
      snes_refresh_state_set(k.phase, k.upto);
      g_cpu.master_clock = k.clock;
      if (inline_path) snes_refresh_charge_inline();
      else snes_refresh_charge_lines();
      clock[inline_path] = g_cpu.master_clock;
      snes_refresh_state_get(&phase[inline_path], &upto[inline_path]);
    }
    const std::string at = "phase " + std::to_string(k.phase) + " upto " + std::to_string(k.upto) + " clock " +
                           std::to_string(k.clock);
    EXPECT_EQ(clock[1], clock[0]) << at;
    EXPECT_EQ(phase[1], phase[0]) << at;
    EXPECT_EQ(upto[1], upto[0]) << at;
  }
}

// What one charge does from each kind of state, including a phase of a whole line
// or more set back with no time gone since: every charge leaves less than a line
// pending and the mark at the clock.
TEST(DramRefresh, EveryChargeLeavesLessThanALinePending) {
  struct Case {
    u64 phase, upto, clock;
    u64 charged, phase_after;
  } const cases[] = {
      {0, 0, 5000, 0, 0},                    // never charged: only anchors
      {100, 9000, 8000, 0, 100},             // the clock behind the mark (a load): only moves the mark
      {100, 9000, 9000, 0, 100},             // no time gone
      {1364, 9000, 9000, 40, 0},             // no time gone, a whole line pending
      {2000, 9000, 9000, 40, 636},           // ... and more
      {2728, 9000, 9000, 80, 0},             // two lines pending
      {0, 9000, 9000 + 1363, 0, 1363},       // one short of a line
      {0, 9000, 9000 + 1364, 40, 0},         // exactly a line
      {1363, 9000, 9001, 40, 0},             // the phase completes a line
      {10, 9000, 9000 + kRefreshMaxGap - 11, 4096 * 40, 1363},
      {10, 9000, 9000 + kRefreshMaxGap - 10, 0, 0},  // a gap of 4,097 lines: not charged
  };
  for (const Case& k : cases) {
    const std::string at = "phase " + std::to_string(k.phase) + " upto " + std::to_string(k.upto) + " clock " +
                           std::to_string(k.clock);
    snes_refresh_state_set(k.phase, k.upto);
    g_cpu.master_clock = k.clock;
    snes_refresh_charge();
    u64 phase, upto;
    snes_refresh_state_get(&phase, &upto);
    EXPECT_EQ(g_cpu.master_clock - k.clock, k.charged) << at;
    EXPECT_EQ(phase, k.phase_after) << at;
    EXPECT_EQ(upto, g_cpu.master_clock) << at;
    EXPECT_LT(phase, kRefreshLineCycles) << at;
  }
}

TEST(DramRefresh, NoLineIsChargedUpToTheQuietLimitAndOneIsJustPastIt) {
  for (u64 phase : {0ull, 1ull, 700ull, 1363ull}) {
    snes_refresh_state_set(phase, 20000);
    g_cpu.master_clock = 20000;
    const u64 limit = snes_refresh_quiet_limit();
    g_cpu.master_clock = limit;
    snes_refresh_charge();
    EXPECT_EQ(g_cpu.master_clock, limit) << "phase " << phase;
    g_cpu.master_clock = limit + 1;
    snes_refresh_charge();
    EXPECT_EQ(g_cpu.master_clock, limit + 1 + kRefreshCyclesPerLine) << "phase " << phase;
  }
}

// A translated routine that never returns: it checks the watchdog after every
// "instruction" as generated code does, from inside a nested bridge run.
void hang() {
  g_interp_bridge.depth = 3;
  g_interp_bridge.sched_depth = 2;
  g_interp_bridge.unwind_active = 1;
  g_interp_bridge.unwind_owner_depth = 2;
  g_interp_bridge.unwind_is_deadline = 1;
  interp_bridge_set_master_deadline(123456);
  RecompStackPush("hung_routine");
  for (;;) WatchdogCheck();
}

TEST(Watchdog, HungFrameIsAbandonedAndTheNextStartsClean) {
  GameInfo info{};
  info.run_frame = hang;
  RtlRegisterGame(&info);
  RtlEnableExtendedFrameTiming();
  ASSERT_TRUE(frame_test::boot_fixture("frame_nmi", &info));
  snes_frame_counter = 1;  // the watchdog stays quiet in the very first frame
  rtl_watchdog_set_limit_ms(30);
  u64 trips = rtl_watchdog_trips();
  u64 apu_before = g_snes->apu->portClock;
  testing::internal::CaptureStderr();
  EXPECT_EQ(RtlRunFrame(0), 0);
  std::string err = testing::internal::GetCapturedStderr();
  rtl_watchdog_set_limit_ms(0);
  EXPECT_EQ(rtl_watchdog_trips(), trips + 1);
  EXPECT_NE(err.find("=== WATCHDOG: Frame 1 exceeded"), std::string::npos) << err;
  EXPECT_NE(err.find("=== stack-balance auditor: disabled ==="), std::string::npos);
  EXPECT_EQ(snes_frame_counter, 2u) << "the abandoned frame still counts";
  EXPECT_GE(g_snes->apu->portClock - apu_before, kApuFrameCycles) << "the APU boundary still ran";
  EXPECT_EQ(g_watchdog_tripped, 1);
  EXPECT_EQ(g_interp_bridge.depth, 0) << "the bridge was left half-unwound";
  EXPECT_EQ(g_interp_bridge.sched_depth, 0);
  EXPECT_EQ(g_interp_bridge.unwind_active, 0);
  EXPECT_EQ(g_interp_bridge.unwind_owner_depth, 0);
  EXPECT_EQ(g_interp_bridge.unwind_is_deadline, 0);
  EXPECT_EQ(g_interp_bridge.master_deadline, 0u) << "a deadline of the abandoned run left set";
  EXPECT_EQ(g_recomp_stack_top, 0) << "the abandoned routines left on the call record";
  EXPECT_NE(err.find("  [0] hung_routine\n"), std::string::npos) << err;
  RtlRegisterGame(nullptr);
}

// The watchdog looks at the clock on every 10,000th check counted from the frame's
// start: a frame that has run too long is abandoned at the first look after, and the
// report counts this frame's checks and lists this frame's routines only. A limit
// of 0 is the default (5 s).
int s_checks_made = 0;
int s_checks_wanted = 0;
void slow_frame() {
  RecompStackPush("slow_frame_routine");
  for (s_checks_made = 0; s_checks_made < s_checks_wanted; s_checks_made++) {
    // By its second look at the clock the frame has run 200 ms.
    if (s_checks_made == kWatchdogCheckInterval) g_frame_start_clock = platform_monotonic_ms() - 200;
    WatchdogCheck();
  }
  RecompStackPop();
}

TEST(Watchdog, TheLimitIsTestedEvery10000ChecksOfTheFrameAndTheReportIsTheFramesOwn) {
  GameInfo info{};
  info.run_frame = slow_frame;
  RtlRegisterGame(&info);
  ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  struct Case {
    u64 limit_ms;
    bool trips;
  } const cases[] = {{0, false}, {1000, false}, {50, true}};
  for (const Case& c : cases) {
    snes_frame_counter = 3;
    rtl_watchdog_set_limit_ms(c.limit_ms);
    // One short of a further look: a count carried into the next frame would look early.
    s_checks_wanted = 3 * kWatchdogCheckInterval - 1;
    RecompStackPush("left_over_from_before");
    const u64 trips = rtl_watchdog_trips();
    testing::internal::CaptureStderr();
    RtlRunFrame(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rtl_watchdog_trips() - trips, c.trips ? 1u : 0u) << "limit " << c.limit_ms;
    if (c.trips) {
      EXPECT_EQ(s_checks_made, 2 * kWatchdogCheckInterval - 1) << "abandoned at the frame's second look at the clock";
      EXPECT_NE(err.find("WatchdogCheck calls: 20000\n"), std::string::npos) << err;
      EXPECT_NE(err.find("  [0] slow_frame_routine\n\n"), std::string::npos) << err;
      EXPECT_EQ(err.find("left_over_from_before"), std::string::npos) << err;
    } else {
      EXPECT_EQ(s_checks_made, s_checks_wanted) << "limit " << c.limit_ms;
      EXPECT_EQ(err.find("WATCHDOG"), std::string::npos) << err;
    }
  }
  rtl_watchdog_set_limit_ms(0);
  RecompStackReset();
  RtlRegisterGame(nullptr);
}

void quick_frame() {}

// After the frame returns there is no frame to escape to: translated code run
// between frames must not trip the watchdog armed for the last one.
TEST(Watchdog, DisarmedOnceTheFrameReturns) {
  GameInfo info{};
  info.run_frame = quick_frame;
  RtlRegisterGame(&info);
  ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  snes_frame_counter = 1;
  RtlRunFrame(0);
  EXPECT_EQ(g_watchdog_enabled, 0);
  rtl_watchdog_set_limit_ms(1);
  g_frame_start_clock = 0;  // the frame started long ago
  u64 trips = rtl_watchdog_trips();
  for (int i = 0; i < 3 * kWatchdogCheckInterval; i++) WatchdogCheck();
  rtl_watchdog_set_limit_ms(0);
  EXPECT_EQ(rtl_watchdog_trips(), trips);
  EXPECT_EQ(g_watchdog_tripped, 0);
  RtlRegisterGame(nullptr);
}

TEST(Watchdog, QuietInTheFirstFrameAndWhenDisabled) {
  snes_frame_counter = 0;
  WatchdogFrameStart();
  g_frame_start_clock = 0;  // as if the frame had started long ago
  for (int i = 0; i < 3 * kWatchdogCheckInterval; i++) WatchdogCheck();
  EXPECT_EQ(g_watchdog_tripped, 0);
  snes_frame_counter = 5;
  g_watchdog_enabled = 0;
  for (int i = 0; i < 3 * kWatchdogCheckInterval; i++) WatchdogCheck();
  EXPECT_EQ(g_watchdog_tripped, 0);
}

}  // namespace
