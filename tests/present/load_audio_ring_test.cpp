// The host's audio ring across a load on a paced console: an ordinary load
// starts the loaded sound at the renderer's fill target, a rollback load (rewind,
// run-ahead) leaves the ring the host was playing as it was.
#include <gtest/gtest.h>

#include "guest/apu_sync.h"
#include "runtime/rollback.h"
#include "runtime/savestate.h"
#include "snes/dsp.h"
#include "tests/present/timeline_fixture.h"

namespace {

// Frames run with no audio device draining the ring, so it holds more than the
// fill target when the image is taken.
void run_unheard(timeline::Console& c, int frames) {
  for (int i = 0; i < frames; i++) {
    RtlRunFrame(0);
    c.draw();
  }
}

TEST(LoadAudioRing, AnOrdinaryLoadTrimsToTheFillTargetARollbackLoadKeepsTheRing) {
  timeline::Console c;
  TIMELINE_BOOT(c, "SPC700ADC");
  ASSERT_TRUE(rtl_apu_paced_by_timeline()) << "the test needs a console whose sound the frame timeline paces";
  Dsp* dsp = g_snes->apu->dsp;
  run_unheard(c, 4);
  ASSERT_GT(dsp_available(dsp), kSnapshotRingFillFrames + 100) << "the ring must hold more than the target";

  std::vector<u8> image(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(image.data(), image.size()), image.size());
  std::vector<u8> blob(RtlRollbackSnapshotBound());
  const u64 n = RtlRollbackSaveToMemory(blob.data(), blob.size());
  ASSERT_GT(n, 0u);

  run_unheard(c, 2);
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(image.data(), image.size()));
  EXPECT_EQ(dsp_available(dsp), kSnapshotRingFillFrames);

  run_unheard(c, 3);
  const u32 held = dsp_available(dsp);
  const u32 read_at = dsp->ringRead;
  ASSERT_GT(held, kSnapshotRingFillFrames);
  ASSERT_TRUE(RtlRollbackLoadFromMemory(blob.data(), n));
  EXPECT_EQ(dsp->ringRead, read_at) << "the samples the host has not played yet stay";
  EXPECT_EQ(dsp_available(dsp), held);
}

}  // namespace
