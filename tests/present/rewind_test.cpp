// Rewind's settings precedence and bounds, the ring's capacity rule, regrowing
// when the state outgrows its slots, and the filmstrip picture.
#include <gtest/gtest.h>

#include <cstdlib>

#include "present/features/rewind.h"
#include "tests/present/timeline_fixture.h"

namespace {

// Drives rewind the way a host would: defaults and environment first, then configure, which fixes
// depth and interval, then frames noted one by one until snapshots exist, and last open, step and
// commit or close. Settings, ring and environment are shared by the whole process, so the fixture
// resets them around each test. Two tests run a test ROM, one to check how state is stored and
// restored, the other to check single pixels of the overlay.
void clear_env() {
  unsetenv("OSTRELVANE_REWIND");
  unsetenv("OSTRELVANE_REWIND_DEPTH");
  unsetenv("OSTRELVANE_REWIND_INTERVAL");
}

class Rewind : public ::testing::Test {
 protected:
  // Also called between table rows. The shutdown has to come before the next configure, which
  // would otherwise keep the settings already in force.
  void SetUp() override {
    clear_env();
    snes_rewind_shutdown();
    snes_rewind_set_defaults(true, kRewindDefaultDepth, kRewindDefaultInterval);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(Rewind, SettingsPrecedenceAndBounds) {
  struct Case {
    bool host_on;
    // Zero asks for the built-in value, so 0, 0 without any environment ends at 60 and 6.
    int host_depth, host_interval;
    const char *on, *depth, *interval;  // environment; null unset
    bool off;
    int want_depth, want_interval;
  };
  // Depth ends between 4 and 240 whatever its source, and an interval from the environment between
  // 1 and 60, yet a host interval of 1000 is kept. Text that is no number ends at the lower bound,
  // while an empty string counts as unset. The environment can switch rewind off but not on
  // against the host.
  const Case cases[] = {
      {true, 0, 0, nullptr, nullptr, nullptr, false, 60, 6},
      {true, 0, 0, nullptr, "2", "0", false, 4, 1},
      {true, 0, 0, nullptr, "300", "100", false, 240, 60},
      {true, 0, 0, nullptr, "abc", "", false, 4, 6},
      {true, 30, 3, nullptr, "", "", false, 30, 3},
      {true, 30, 3, nullptr, "12", "9", false, 12, 9},
      {true, 1, 1000, nullptr, nullptr, nullptr, false, 4, 1000},  // the host's depth is clamped too
      {true, 500, 2, nullptr, nullptr, nullptr, false, 240, 2},
      {true, 0, 0, "0", nullptr, nullptr, true, 0, 0},
      {true, 0, 0, "1", nullptr, nullptr, false, 60, 6},
      {false, 0, 0, "1", nullptr, nullptr, true, 0, 0},
  };
  for (const Case& k : cases) {
    SetUp();
    snes_rewind_set_defaults(k.host_on, k.host_depth, k.host_interval);
    if (k.on) setenv("OSTRELVANE_REWIND", k.on, 1);
    if (k.depth) setenv("OSTRELVANE_REWIND_DEPTH", k.depth, 1);
    if (k.interval) setenv("OSTRELVANE_REWIND_INTERVAL", k.interval, 1);
    ::testing::internal::CaptureStderr();
    snes_rewind_configure();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const RewindStatus st = snes_rewind_status();
    EXPECT_EQ(st.off, k.off) << k.host_depth << " " << (k.depth ? k.depth : "-");
    EXPECT_EQ(snes_rewind_enabled(), !k.off);
    if (!k.off) {
      EXPECT_EQ(st.depth, k.want_depth) << k.host_depth << " " << (k.depth ? k.depth : "-");
      EXPECT_EQ(st.interval, k.want_interval);
      char line[128];
      std::snprintf(line, sizeof line, "[snes_rewind] %d snapshots every %d frames (%.1fs of history)\n",
                    k.want_depth, k.want_interval, k.want_interval * k.want_depth / 60.0);
      EXPECT_EQ(err, line);
    }
  }
  // Configuring twice changes nothing until a shutdown.
  SetUp();
  snes_rewind_configure();
  setenv("OSTRELVANE_REWIND_DEPTH", "8", 1);
  snes_rewind_configure();
  EXPECT_EQ(snes_rewind_status().depth, 60);
}

// A title whose savestate extras can be made to grow, as a game's state may.
std::vector<u8> g_padding;
void save_padding(StateStream* s) {
  u32 n = (u32)g_padding.size();
  state_field(s, &n);
  state_bytes(s, g_padding.data(), n);
}
void load_padding(StateStream* s, u32) {
  u32 n = 0;
  state_field(s, &n);
  // The length comes from the stream, so it is bounded at 8 MiB before a buffer of that size is
  // allocated.
  if (n > (8u << 20)) return RtlStateStreamFail(s);
  std::vector<u8> tmp(n);
  state_bytes(s, tmp.data(), n);
  // The bytes go to a temporary first, so a stream that fails halfway leaves the current padding
  // as it was.
  if (!s->failed) g_padding = tmp;
}

TEST_F(Rewind, RingRegrowsOnceWhenTheStateOutgrowsItsSlots) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  timeline::g_title.save_extra_state = save_padding;
  timeline::g_title.load_extra_state = load_padding;
  timeline::g_title.after_load = nullptr;
  g_padding.assign(1000, 0x11);
  snes_rewind_set_defaults(true, 4, 1);
  ::testing::internal::CaptureStderr();
  snes_rewind_configure();
  for (int i = 0; i < 3; i++) {
    c.run(0);
    snes_rewind_note_frame();
  }
  const u64 first = snes_rewind_status().snapshot_size;
  ASSERT_GT(first, 0u);
  EXPECT_EQ(snes_rewind_status().count, 3);
  // Far beyond the one-eighth headroom: the slots regrow and recording goes on.
  g_padding.assign(first / 2, 0x22);
  // Five frames fill a ring of four on their own, so the count of 4 holds whether or not the
  // regrow kept the three earlier snapshots.
  for (int i = 0; i < 5; i++) {
    c.run(0);
    snes_rewind_note_frame();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(snes_rewind_status().count, 4);
  EXPECT_GT(snes_rewind_status().snapshot_size, first);
  size_t grown = 0;
  for (size_t at = err.find("snapshot grew"); at != std::string::npos; at = err.find("snapshot grew", at + 1)) grown++;
  EXPECT_EQ(grown, 1u) << err;
  // The newest snapshot holds the grown state; committing one back restores it.
  ASSERT_TRUE(snes_rewind_open());
  snes_rewind_step(-1);
  // Other bytes of another length, so the match below can come from the commit alone.
  g_padding.assign(10, 0x33);
  snes_rewind_commit();
  EXPECT_EQ(g_padding, std::vector<u8>(first / 2, 0x22));
  // The step chose the second newest of four; the commit drops the one newer than it, leaving 3.
  EXPECT_EQ(snes_rewind_status().count, 3);
  timeline::g_title = timeline::make_title();
}

TEST_F(Rewind, FilmstripPlacesTheNewestOnTheRightAndFramesTheSelection) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  snes_rewind_set_defaults(true, 10, 6);
  snes_rewind_configure();
  std::vector<u32> marks(256 * 224), thumb(kThumbPixels);
  // Hands over a one-colour thumbnail before noting the frame, so a snapshot taken by that call
  // has this colour to show. At an interval of 6, six calls make one snapshot.
  auto frame = [&](u32 colour) {
    c.run(0);
    std::fill(marks.begin(), marks.end(), colour);
    snes_ovl_downsample_thumbnail(thumb.data(), marks.data(), 256, 224);
    snes_rewind_note_thumbnail(thumb.data());
    snes_rewind_note_frame();
  };
  for (int i = 0; i < 6; i++) frame(0xFF000001u);
  ASSERT_EQ(snes_rewind_status().count, 1);
  EXPECT_FALSE(snes_rewind_open());  // fewer than two snapshots
  for (int i = 0; i < 6; i++) frame(0xFF000002u);
  for (int i = 0; i < 6; i++) frame(0xFF000003u);
  ASSERT_EQ(snes_rewind_status().count, 3);
  ASSERT_TRUE(snes_rewind_open());
  u32* px = nullptr;
  int w = 0, h = 0;
  ASSERT_TRUE(snes_rewind_overlay_image(&px, &w, &h));
  ASSERT_EQ(w, 512);
  ASSERT_EQ(h, 176);
  auto at = [&](int x, int y) { return px[y * 512 + x]; };
  // Positions 3, 4 and 5 hold the oldest to the newest; 0 to 2 stay background.
  EXPECT_EQ(at(12 + 78 * 3 + 30, 70), 0xFF000001u);
  EXPECT_EQ(at(12 + 78 * 4 + 30, 70), 0xFF000002u);
  EXPECT_EQ(at(12 + 78 * 5 + 30, 70), 0xFF000003u);
  EXPECT_EQ(at(12 + 78 * 2 + 30, 70), 0xE0101014u);
  EXPECT_EQ(at(11 + 78 * 5, 41), 0xFFFFFFFFu);  // the selected newest, two pixels of white
  EXPECT_EQ(at(12 + 78 * 5, 42), 0xFFFFFFFFu);
  // The border of an unselected thumbnail is one pixel wide: grey at (323, 41), with the picture
  // already showing at (324, 42).
  EXPECT_EQ(at(11 + 78 * 4, 41), 0xFF404048u);
  EXPECT_EQ(at(12 + 78 * 4, 42), 0xFF000002u);
  EXPECT_EQ(at(499, 31), 0xFFE0E0E0u);  // the track is full at the newest
  snes_rewind_step(-1);
  snes_rewind_step(-1);
  snes_rewind_step(-1);  // clamped to the oldest
  EXPECT_EQ(snes_rewind_status().selection, 2);
  // Two snapshots back at 6 frames each is 12 frames, or 12 / 60 = 0.2 seconds.
  EXPECT_FLOAT_EQ(snes_rewind_selected_seconds(), 0.2f);
  ASSERT_TRUE(snes_rewind_overlay_image(&px, &w, &h));
  EXPECT_EQ(at(11 + 78 * 3, 41), 0xFFFFFFFFu);
  EXPECT_EQ(at(13, 31), 0xFFE0E0E0u);  // L = 2 at the oldest
  EXPECT_EQ(at(14, 31), 0xFF303030u);
  // "-0.2S" right-aligned at 500 - 16 * 5.
  std::vector<u32> want(512 * 16, 0);
  snes_ovl_draw_text(want.data(), 512, 16, 420, 0, "-0.2S", 0xFFE2E5EBu, 2);
  // Compares only where the text colour falls, since the reference buffer has a zero background
  // and the strip does not.
  for (int y = 0; y < 16; y++)
    for (int x = 420; x < 500; x++)
      EXPECT_EQ(at(x, 10 + y) == 0xFFE2E5EBu, want[y * 512 + x] == 0xFFE2E5EBu) << x << "," << y;
  // Leaves an older snapshot selected, so the count below shows that closing, unlike a commit,
  // drops nothing newer.
  snes_rewind_step(1);
  snes_rewind_close();
  EXPECT_FALSE(snes_rewind_is_open());
  EXPECT_FALSE(snes_rewind_overlay_image(&px, &w, &h));
  EXPECT_EQ(snes_rewind_status().count, 3);  // closing keeps every snapshot
}

TEST_F(Rewind, StripSitsAtTheBottomAcrossTheWholeWidth) {
  struct Case {
    int w, h, y, strip;
  };
  // The strip is 176 rows at a height of 352 or 600 and a third of the height in the smaller
  // cases: 351 / 3 = 117, and 224 / 3 = 74 rounded down. y is the height minus the strip.
  const Case cases[] = {{1024, 600, 424, 176}, {256, 352, 176, 176}, {256, 351, 234, 117}, {256, 224, 150, 74}};
  for (const Case& k : cases) {
    int x, y, w, h;
    ASSERT_TRUE(snes_rewind_strip_rect(k.w, k.h, &x, &y, &w, &h));
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, k.y, k.w, k.strip})) << k.w << "x" << k.h;
  }
  int x, y, w, h;
  EXPECT_FALSE(snes_rewind_strip_rect(0, 600, &x, &y, &w, &h));
}

}  // namespace
