// Determinism across a savestate: a test ROM run to frame F, saved, run on to G
// must give the same picture and WRAM as loading the frame-F image and running
// the remaining frames, through an ordinary savestate (with the execution-state
// chunk as the title's extras) and through a rollback blob.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guest/apu_sync.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"
#include "runtime/driver_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace {

const char* identity() { return "determinism-test"; }

// The title keeps the frame driver's own record (resume PC, WAI flag) with the
// execution state, as a title binding does.
const GameInfo kTitle = [] {
  GameInfo g = snes_beam_frame_driver_title("determinism");
  g.save_file_prefix = "save";
  g.snapshot_identity = identity;
  rtl_frame_driver_state_hooks(&g, kFrameDriverBeam);
  return g;
}();

struct Outcome {
  std::vector<u8> wram;
  std::vector<u32> picture;
};

class Determinism : public ::testing::TestWithParam<const char*> {
 protected:
  std::vector<u32> frame = std::vector<u32>(256 * 224);
  bool missing = false;

  bool boot() {
    std::vector<u8> rom = zvtest::read_file(zvtest::testdata_dir() + "/roms/" + GetParam() + ".sfc");
    if (rom.empty()) {
      missing = true;
      return false;
    }
    RtlRegisterGame(&kTitle);
    RtlEnableExtendedFrameTiming();
    Snes* snes = SnesInit(rom.data(), (u32)rom.size());
    if (!snes) return false;
    snes_beam_frame_driver_reset();
    PpuBeginDrawing(snes->ppu, frame.data(), 256 * 4, kPpuRenderOptimised);
    return true;
  }
  void run(int frames) {
    for (int i = 0; i < frames; i++) {
      RtlRunFrame(0);
      kTitle.draw_frame();
    }
  }
  Outcome outcome() { return {std::vector<u8>(g_ram, g_ram + kSnesWramSize), frame}; }
  void TearDown() override { RtlRegisterGame(nullptr); }
};

constexpr int kSaveAt = 90;
constexpr int kRunTo = 150;

TEST_P(Determinism, LoadingTheSavedFrameAndRunningOnGivesTheSameResult) {
  if (!boot()) {
    if (missing) GTEST_SKIP() << "test ROM " << GetParam() << " not found under " << zvtest::testdata_dir();
    FAIL() << GetParam() << " did not boot";
  }
  run(kSaveAt);
  std::vector<u8> image(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(image.data(), image.size()), image.size());
  run(kRunTo - kSaveAt);
  Outcome straight = outcome();

  ASSERT_TRUE(RtlLoadSnapshotFromMemory(image.data(), image.size()));
  EXPECT_EQ(snes_frame_counter, (u32)kSaveAt);
  run(kRunTo - kSaveAt);
  Outcome resumed = outcome();
  EXPECT_TRUE(straight.wram == resumed.wram) << "WRAM differs";
  EXPECT_TRUE(straight.picture == resumed.picture) << "picture differs";
}

TEST_P(Determinism, RollbackBlobReplaysTheSameFrames) {
  if (!boot()) {
    if (missing) GTEST_SKIP() << "test ROM " << GetParam() << " not found under " << zvtest::testdata_dir();
    FAIL() << GetParam() << " did not boot";
  }
  run(kSaveAt);
  std::vector<u8> blob(RtlRollbackSnapshotBound());
  u64 n = RtlRollbackSaveToMemory(blob.data(), blob.size());
  ASSERT_GT(n, 0u);
  u64 generation = RtlStateGeneration();
  run(kRunTo - kSaveAt);
  Outcome straight = outcome();

  ASSERT_TRUE(RtlRollbackLoadFromMemory(blob.data(), n));
  EXPECT_EQ(RtlStateGeneration(), generation);
  run(kRunTo - kSaveAt);
  Outcome replayed = outcome();
  EXPECT_TRUE(straight.wram == replayed.wram) << "WRAM differs";
  EXPECT_TRUE(straight.picture == replayed.picture) << "picture differs";
}

INSTANTIATE_TEST_SUITE_P(TestRoms, Determinism, ::testing::Values("CPUADC", "CPUMSC", "HelloWorld", "SPC700ADC"));

}  // namespace
