// Run-ahead's count and its messages, the environment override, and the paths
// that show the real frame or switch run-ahead off: no capture, a title that
// refuses the rollback, no buffer, a refused rollback load. Also which frames
// are speculative and which may draw.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "present/features/runahead.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "runtime/rollback.h"
#include "tests/present/timeline_fixture.h"

namespace {

struct Captures {
  int drafts = 0, finals = 0;
};
void count_capture(void* context, bool final) {
  auto* c = static_cast<Captures*>(context);
  (final ? c->finals : c->drafts)++;
  timeline::g_title.draw_frame();
}

class Runahead : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("OSTRELVANE_RUNAHEAD");
    quiet_reset();
    snes_runahead_shutdown();
  }
  void TearDown() override {
    quiet_reset();
    snes_runahead_shutdown();
    timeline::g_title = timeline::make_title();
    unsetenv("OSTRELVANE_RUNAHEAD");
  }
  static void quiet_reset() {
    ::testing::internal::CaptureStderr();
    snes_runahead_set_frames(0);
    snes_runahead_set_capture(nullptr, nullptr);
    ::testing::internal::GetCapturedStderr();
  }
  static std::string said(void (*fn)(int), int n) {
    ::testing::internal::CaptureStderr();
    fn(n);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Runahead, CountIsClampedAndEveryChangeIsAnnounced) {
  struct Case {
    int set, want;
    const char* message;
  };
  const Case cases[] = {{7, 4, "[runahead] 4 frame(s)\n"}, {4, 4, ""},  {0, 0, "[runahead] 0 frame(s) (off)\n"},
                        {-2, 0, ""},                       {1, 1, "[runahead] 1 frame(s)\n"}, {3, 3, "[runahead] 3 frame(s)\n"}};
  for (const Case& k : cases) {
    EXPECT_EQ(said(snes_runahead_set_frames, k.set), k.message) << k.set;
    EXPECT_EQ(snes_runahead_frames(), k.want);
  }
  EXPECT_EQ(snes_runahead_active(), g_snes != nullptr);
  said(snes_runahead_set_frames, 0);
  EXPECT_FALSE(snes_runahead_active());
}

TEST_F(Runahead, EnvironmentOverridesTheHostSetting) {
  struct Case {
    const char* value;  // null: unset
    int want;
  };
  const Case cases[] = {{nullptr, 2}, {"", 2}, {"-3", 0}, {"9", 4}, {"3", 3}, {"abc", 0}, {"2", 2}};
  for (const Case& k : cases) {
    quiet_reset();
    said(snes_runahead_set_frames, 2);
    if (k.value) setenv("OSTRELVANE_RUNAHEAD", k.value, 1);
    else unsetenv("OSTRELVANE_RUNAHEAD");
    ::testing::internal::CaptureStderr();
    snes_runahead_configure();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(snes_runahead_frames(), k.want) << (k.value ? k.value : "unset");
    EXPECT_EQ(err.empty(), k.want == 2);
  }
}

// The title's run-frame hook, watched: per call whether the frame ran as a
// speculative one and whether it was marked not to draw.
std::vector<std::pair<bool, bool>> g_calls;
void (*g_inner_run)() = nullptr;
void watched_run() {
  g_calls.emplace_back(RtlSpeculativeFrame(), g_snes->skip_render != 0);
  g_inner_run();
}

TEST_F(Runahead, OnlyTheLastSpeculativeFrameMayDrawAndTheMarksAreRestored) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  g_inner_run = timeline::g_title.run_frame;
  timeline::g_title.run_frame = watched_run;
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  for (int depth = 1; depth <= 4; depth++) {
    said(snes_runahead_set_frames, depth);
    g_calls.clear();
    cap = Captures{};
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(snes_runahead_run_frame(0));
    ::testing::internal::GetCapturedStderr();
    std::vector<std::pair<bool, bool>> want = {{false, false}};
    for (int i = 1; i <= depth; i++) want.emplace_back(true, i < depth);
    EXPECT_EQ(g_calls, want) << depth;
    EXPECT_EQ(cap.drafts, 1);
    EXPECT_EQ(cap.finals, 1);
    EXPECT_FALSE(RtlSpeculativeFrame());
    EXPECT_EQ(g_snes->skip_render, 0);
  }
  // A render-skip flag the host set (turbo) is kept.
  g_snes->skip_render = 1;
  ASSERT_TRUE(snes_runahead_run_frame(0));
  EXPECT_EQ(g_snes->skip_render, 1);
  g_snes->skip_render = 0;
}

TEST_F(Runahead, WithoutACaptureItSwitchesOffAndSaysSoOnce) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  EXPECT_FALSE(snes_runahead_run_frame(0));  // off: nothing run
  said(snes_runahead_set_frames, 2);
  EXPECT_TRUE(snes_runahead_active());
  EXPECT_TRUE(RtlRunaheadActive()) << "the runtime asks run-ahead itself";
  const u32 before = snes_frame_counter;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(snes_runahead_run_frame(0));
  snes_runahead_set_frames(2);
  EXPECT_FALSE(snes_runahead_run_frame(0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[runahead] host provided no frame capture; disabling run-ahead\n[runahead] 2 frame(s)\n");
  EXPECT_EQ(snes_runahead_frames(), 0);
  EXPECT_FALSE(RtlRunaheadActive()) << "switched off by itself, not through the setter";
  EXPECT_EQ(snes_frame_counter, before);  // the host runs those frames itself
}

int g_refusals_left = 0;
bool refuse_some() { return g_refusals_left-- <= 0; }
bool refuse_all() { return false; }

TEST_F(Runahead, ARefusingTitleShowsRealFramesAndGivesUpOnThe120thInARow) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  said(snes_runahead_set_frames, 2);
  // 119 refusals, one accepted frame, then 119 more: still on.
  g_refusals_left = 119;
  timeline::g_title.rollback_boundary = refuse_some;
  for (int i = 0; i < 120; i++) ASSERT_TRUE(snes_runahead_run_frame(0));
  EXPECT_EQ(cap.drafts, 1);  // only the accepted frame speculated
  EXPECT_EQ(cap.finals, 120);
  timeline::g_title.rollback_boundary = refuse_all;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 119; i++) ASSERT_TRUE(snes_runahead_run_frame(0));
  EXPECT_EQ(snes_runahead_frames(), 2);
  const u32 before = snes_frame_counter;
  ASSERT_TRUE(snes_runahead_run_frame(0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[runahead] this build cannot rewind the game's execution position; disabling run-ahead\n");
  EXPECT_EQ(snes_runahead_frames(), 0);
  EXPECT_EQ(snes_frame_counter, before + 1);  // the real frame still ran and was shown
  EXPECT_EQ(cap.finals, 240);
}

u64 unbounded() { return ~0ull; }

TEST_F(Runahead, WithoutABufferTheRealFrameIsShownAndRunaheadStaysOn) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  said(snes_runahead_set_frames, 1);
  timeline::g_title.rollback_extra_bound = unbounded;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(snes_runahead_run_frame(0));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[runahead] no snapshot buffer; running normally\n");
  EXPECT_EQ(cap.drafts, 0);
  EXPECT_EQ(cap.finals, 3);
  EXPECT_EQ(snes_runahead_frames(), 1);
  timeline::g_title.rollback_extra_bound = timeline::make_title().rollback_extra_bound;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(snes_runahead_run_frame(0));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[runahead] snapshot buffer is ", 0), 0u) << err;
  EXPECT_EQ(cap.drafts, 1);
}

bool refuse_extras(const u8*, u64) { return false; }

TEST_F(Runahead, ARefusedRollbackSwitchesItOffWithTheGuestAhead) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  said(snes_runahead_set_frames, 3);
  timeline::g_title.rollback_extra_load = refuse_extras;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(snes_runahead_run_frame(0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[runahead] rollback load FAILED; disabling run-ahead (the guest has advanced 3 extra frame(s))\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(snes_runahead_frames(), 0);
  EXPECT_FALSE(RtlSpeculativeFrame());
}

// The snapshot buffer follows the bound: it is made once, kept while the bound
// stays, and grown once when the title's bound grows (a buffer smaller than the
// bound could not take the snapshot the bound allows).
u64 (*g_base_bound)() = nullptr;
u64 grown_bound() { return (g_base_bound ? g_base_bound() : 0) + 4096; }

TEST_F(Runahead, TheBufferIsMadeOnceAndGrownWhenTheBoundGrows) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  said(snes_runahead_set_frames, 1);
  auto frames_said = [](int n) {
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < n; i++) snes_runahead_run_frame(0);
    return ::testing::internal::GetCapturedStderr();
  };
  const std::string first = "[runahead] snapshot buffer is " + std::to_string(RtlRollbackSnapshotBound()) + " bytes\n";
  EXPECT_EQ(frames_said(3), first);
  g_base_bound = timeline::g_title.rollback_extra_bound;
  timeline::g_title.rollback_extra_bound = grown_bound;
  const std::string grown = "[runahead] snapshot buffer is " + std::to_string(RtlRollbackSnapshotBound()) + " bytes\n";
  ASSERT_NE(grown, first);
  EXPECT_EQ(frames_said(3), grown);
  timeline::g_title.rollback_extra_bound = g_base_bound;
  EXPECT_EQ(frames_said(2), "") << "a smaller bound keeps the larger buffer";
  EXPECT_EQ(cap.drafts, 8);
}

// A snapshot that cannot be taken (the title's rollback extras refuse) shows the
// real frame: no frame is run ahead that could not be taken back, and run-ahead
// stays on for the next frame.
u64 refuse_rollback_extras(u8*, u64) { return 0; }

TEST_F(Runahead, ASnapshotThatCannotBeTakenShowsTheRealFrameOnly) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  Captures cap;
  snes_runahead_set_capture(count_capture, &cap);
  said(snes_runahead_set_frames, 3);
  timeline::g_title.rollback_extra_save = refuse_rollback_extras;
  const u32 before = snes_frame_counter;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(snes_runahead_run_frame(0));
  ASSERT_TRUE(snes_runahead_run_frame(0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes_frame_counter, before + 2) << "only the real frames ran";
  EXPECT_EQ(cap.finals, 2);
  EXPECT_EQ(snes_runahead_frames(), 3);
  EXPECT_FALSE(RtlSpeculativeFrame());
}

// A shutdown starts afresh: a warning said in one session is said again in the next.
TEST_F(Runahead, AfterAShutdownAWarningIsSaidAgain) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  for (int session = 0; session < 2; session++) {
    SCOPED_TRACE(session);
    said(snes_runahead_set_frames, 2);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(snes_runahead_run_frame(0));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[runahead] host provided no frame capture; disabling run-ahead\n");
    snes_runahead_shutdown();
  }
}

}  // namespace
