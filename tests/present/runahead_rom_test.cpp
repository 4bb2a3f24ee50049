// Run-ahead on real test ROMs changes latency, never results: after every host
// frame the WRAM, the frame counter, the audio producer position and the machine
// fingerprint equal those of a plain run, and with the input unchanged the
// picture shown at frame F is the plain run's picture of frame F + N.
#include <gtest/gtest.h>

#include <tuple>

#include "present/features/runahead.h"
#include "tests/present/timeline_fixture.h"

namespace {

using timeline::Console;
using timeline::FrameRecord;
using timeline::scripted_pad;

constexpr int kFrames = 150;

struct Presenter {
  Console* console;
  std::vector<u32> shown = std::vector<u32>(256 * 224);
  int finals = 0;
  int drafts = 0;
};

// As the host's capture: the real frame drawn into the frame buffer, the final
// picture into the presenter's own.
void capture(void* context, bool final) {
  auto* p = static_cast<Presenter*>(context);
  if (!final) {
    p->drafts++;
    p->console->draw();
    return;
  }
  p->finals++;
  PpuBeginDrawing(g_snes->ppu, p->shown.data(), 256 * 4, kPpuRenderOptimised);
  p->console->draw();
  PpuBeginDrawing(g_snes->ppu, p->console->frame.data(), 256 * 4, kPpuRenderOptimised);
}

class RunaheadOnRom : public ::testing::TestWithParam<std::tuple<const char*, int, FrameDriverKind>> {
 protected:
  void TearDown() override {
    snes_runahead_set_frames(0);
    snes_runahead_set_capture(nullptr, nullptr);
    snes_runahead_shutdown();
  }
};

TEST_P(RunaheadOnRom, EveryFrameEqualsThePlainRunAndShowsTheFramesAhead) {
  const auto [rom, depth, driver] = GetParam();
  Console c;
  TIMELINE_BOOT(c, rom, driver);
  std::vector<FrameRecord> plain;
  ASSERT_TRUE(c.restart());
  for (int f = 1; f <= kFrames; f++) {
    c.run(scripted_pad(f));
    plain.push_back(c.record());
  }
  ASSERT_TRUE(c.restart());
  Presenter p{&c};
  snes_runahead_set_capture(capture, &p);
  snes_runahead_set_frames(depth);
  int pictures_checked = 0;
  for (int f = 1; f <= kFrames; f++) {
    p.finals = p.drafts = 0;
    ASSERT_TRUE(snes_runahead_run_frame((int)scripted_pad(f)));
    c.listen();
    ASSERT_EQ(p.finals, 1) << "frame " << f;
    ASSERT_EQ(p.drafts, 1) << "frame " << f;
    const FrameRecord now = c.record();
    const FrameRecord& want = plain[f - 1];
    ASSERT_EQ(now.frame_counter, want.frame_counter) << "frame " << f;
    ASSERT_EQ(now.producer, want.producer) << "frame " << f;
    ASSERT_TRUE(now.wram == want.wram) << "frame " << f;
    ASSERT_TRUE(now.picture == want.picture) << "frame " << f;
    ASSERT_EQ(now.digest, want.digest) << "frame " << f;
    bool steady = f + depth <= kFrames;
    for (int g = f + 1; steady && g <= f + depth; g++) steady = scripted_pad(g) == scripted_pad(f);
    if (steady) {
      ASSERT_TRUE(p.shown == plain[f - 1 + depth].picture) << "frame " << f << " + " << depth;
      pictures_checked++;
    }
  }
  EXPECT_EQ(snes_runahead_frames(), depth);  // it never switched itself off
  EXPECT_GT(pictures_checked, kFrames / 2);
}

std::string case_name(const ::testing::TestParamInfo<RunaheadOnRom::ParamType>& info) {
  return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) +
         (std::get<2>(info.param) == kFrameDriverGeneric ? "_generic" : "");
}

INSTANTIATE_TEST_SUITE_P(Roms, RunaheadOnRom,
                         ::testing::Combine(::testing::Values("SPC700ADC", "CPUMSC"), ::testing::Values(1, 2, 3, 4),
                                            ::testing::Values(kFrameDriverBeam)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(GenericDriver, RunaheadOnRom,
                         ::testing::Combine(::testing::Values("SPC700ADC"), ::testing::Values(2, 4),
                                            ::testing::Values(kFrameDriverGeneric)),
                         case_name);

}  // namespace
