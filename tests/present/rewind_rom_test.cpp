// Rewind on real test ROMs: committing a snapshot a few steps back and playing on
// with the same input gives, frame by frame, what the original run gave from
// that point: the same WRAM, frame counter, picture and machine fingerprint.
#include <gtest/gtest.h>

#include "present/features/rewind.h"
#include "tests/present/timeline_fixture.h"

namespace {

using timeline::Console;
using timeline::FrameRecord;
using timeline::scripted_pad;

constexpr int kFrames = 120;
constexpr int kInterval = 6;
constexpr int kDepth = 10;

struct Case {
  const char* rom;
  int steps_back;
};

class RewindOnRom : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    snes_rewind_shutdown();
    snes_rewind_set_defaults(true, kDepth, kInterval);
    snes_rewind_configure();
  }
  void TearDown() override {
    snes_rewind_shutdown();
    snes_rewind_set_defaults(true, kRewindDefaultDepth, kRewindDefaultInterval);
  }
};

TEST_P(RewindOnRom, CommittingAndPlayingOnRepeatsTheOriginalRun) {
  const Case& p = GetParam();
  Console c;
  TIMELINE_BOOT(c, p.rom);
  ASSERT_TRUE(c.restart());
  std::vector<FrameRecord> original;
  std::vector<u32> thumb(kThumbPixels);
  for (int f = 1; f <= kFrames; f++) {
    c.run(scripted_pad(f));
    original.push_back(c.record());
    snes_ovl_downsample_thumbnail(thumb.data(), c.frame.data(), 256, 224);
    snes_rewind_note_thumbnail(thumb.data());
    snes_rewind_note_frame();
  }
  ASSERT_EQ(snes_rewind_status().count, kDepth);
  ASSERT_TRUE(snes_rewind_open());
  for (int i = 0; i < p.steps_back; i++) snes_rewind_step(-1);
  snes_rewind_commit();
  EXPECT_FALSE(snes_rewind_is_open());
  EXPECT_EQ(snes_rewind_status().count, kDepth - p.steps_back);

  // Snapshots are taken after frames 6, 12, ... 120; the one d steps back is frame 120 - 6 d.
  const int resumed = kFrames - kInterval * p.steps_back;
  EXPECT_TRUE(std::vector<u8>(g_ram, g_ram + kSnesWramSize) == original[resumed - 1].wram);
  for (int f = resumed + 1; f <= kFrames; f++) {
    c.run(scripted_pad(f));
    const FrameRecord now = c.record();
    const FrameRecord& want = original[f - 1];
    ASSERT_EQ(now.frame_counter, want.frame_counter) << "frame " << f;
    ASSERT_TRUE(now.wram == want.wram) << "frame " << f;
    ASSERT_TRUE(now.picture == want.picture) << "frame " << f;
    EXPECT_EQ(now.producer, want.producer) << "frame " << f;
    ASSERT_EQ(now.digest, want.digest) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Roms, RewindOnRom,
                         ::testing::Values(Case{"SPC700ADC", 3}, Case{"SPC700ADC", 9}, Case{"CPUMSC", 1},
                                           Case{"CPUMSC", 5}),
                         [](const auto& info) {
                           return std::string(info.param.rom) + "_back" + std::to_string(info.param.steps_back);
                         });

}  // namespace
