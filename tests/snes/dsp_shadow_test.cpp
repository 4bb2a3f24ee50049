// DSP shadow mixer: arming by the environment, the verifier's windows (silence,
// steady envelopes, engaging, degrading with the doubling requirement,
// calibration) and the remix of a real voice against the hardware mix.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "snes/dsp.h"
#include "snes/dsp_shadow.h"

namespace {

constexpr u32 kWindowSteps = kDspShadowHistory * kDspShadowDecimation;  // 65,536

struct ShadowDeleter {
  void operator()(DspShadow* s) const { dsp_shadow_free(s); }
};
using ShadowPtr = std::unique_ptr<DspShadow, ShadowDeleter>;

ShadowPtr make_shadow() {
  setenv("OSTRELVANE_AUDIO_SHADOW", "1", 1);
  testing::internal::CaptureStderr();
  ShadowPtr s(dsp_shadow_create());
  testing::internal::GetCapturedStderr();
  unsetenv("OSTRELVANE_AUDIO_SHADOW");
  return s;
}

// One window of steps; `hw` and `sh` give the level of step i (both channels).
void feed_window(DspShadow* s, const std::function<float(u32)>& hw, const std::function<float(u32)>& sh) {
  for (u32 i = 0; i < kWindowSteps; i++) shadow_verifier_judge(s, hw(i), -hw(i), sh(i), -sh(i));
}
void feed_levels(DspShadow* s, float hw, float sh) {
  feed_window(s, [=](u32) { return hw; }, [=](u32) { return sh; });
}

TEST(DspShadow, ArmedOnlyWhenTheEnvironmentAsks) {
  struct Case {
    const char* value;  // null: unset
    bool armed;
  };
  const Case cases[] = {{nullptr, false}, {"0", false}, {"", true}, {"1", true}, {"00", true}, {"off", true}};
  for (const Case& c : cases) {
    if (c.value)
      setenv("OSTRELVANE_AUDIO_SHADOW", c.value, 1);
    else
      unsetenv("OSTRELVANE_AUDIO_SHADOW");
    testing::internal::CaptureStderr();
    ShadowPtr s(dsp_shadow_create());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s != nullptr, c.armed) << (c.value ? c.value : "unset");
    if (s) {
      EXPECT_EQ(s->armed, 1u);
      EXPECT_EQ(s->gain, 1.0f);
      EXPECT_EQ(s->required, 1u);
      EXPECT_FALSE(s->engaged);
      EXPECT_EQ(err,
                "[audio] SNES S-DSP shadow mixer ARMED (verified-enhancement; reverts to hardware mix on "
                "divergence)\n");
    } else {
      EXPECT_EQ(err, "");
    }
  }
  // An S-DSP made as the console makes it (no hooks installed by hand) follows
  // the switch too.
  u8* ram = static_cast<u8*>(std::calloc(1, 0x10000));
  for (const char* value : {(const char*)nullptr, "1"}) {
    if (value)
      setenv("OSTRELVANE_AUDIO_SHADOW", value, 1);
    else
      unsetenv("OSTRELVANE_AUDIO_SHADOW");
    testing::internal::CaptureStderr();
    Dsp* d = dsp_init(ram);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(d->shadow != nullptr, value != nullptr) << (value ? value : "unset");
    if (d->shadow) {
      EXPECT_EQ(d->shadow->armed, 1u);
    }
    dsp_free(d);
  }
  unsetenv("OSTRELVANE_AUDIO_SHADOW");
  std::free(ram);
}

TEST(DspShadow, EngagesAfterTheFirstPassingWindowAndNotBefore) {
  ShadowPtr s = make_shadow();
  // While the followers rise nothing steady is left to correlate: no pass yet.
  feed_levels(s.get(), 0.3f, 0.3f);
  EXPECT_FALSE(s->engaged);
  EXPECT_EQ(s->passes, 0u);
  for (u32 i = 0; i < kWindowSteps - 1; i++) shadow_verifier_judge(s.get(), 0.3f, 0.3f, 0.3f, 0.3f);
  EXPECT_FALSE(s->engaged);
  EXPECT_EQ(s->historyCount, kDspShadowHistory - 1);
  shadow_verifier_judge(s.get(), 0.3f, 0.3f, 0.3f, 0.3f);
  EXPECT_TRUE(s->engaged) << "a steady envelope counts as correlated";
  EXPECT_EQ(s->historyCount, 0u);
}

TEST(DspShadow, SilentWindowsAreDiscarded) {
  ShadowPtr s = make_shadow();
  feed_levels(s.get(), 0.001f, 0.9f);  // the shadow would fail, but the hardware is silent
  EXPECT_FALSE(s->engaged);
  EXPECT_EQ(s->passes, 0u);
  EXPECT_EQ(s->strikes, 0u);
  EXPECT_EQ(s->gain, 1.0f);
  EXPECT_EQ(s->ratioCount, 0u);
}

TEST(DspShadow, PassTestOfACalibratedMixer) {
  // Slow envelopes (256 history entries per period) give the correlation something to see.
  auto wave = [](float phase, float scale) {
    return [=](u32 i) { return scale * (0.3f + 0.2f * std::sin(phase + i * 6.2831853f / 16384)); };
  };
  // The slow envelope plus an unrelated one three times as fast.
  auto mixed = [](float slow, float fast) {
    return [=](u32 i) {
      return 0.5f + slow * std::sin(i * 6.2831853f / 16384) + fast * std::sin(1.0f + i * 3 * 6.2831853f / 16384);
    };
  };
  struct Case {
    const char* what;
    std::function<float(u32)> hw, sh;
    bool pass;
  };
  const Case cases[] = {
      {"same envelope", wave(0, 1), wave(0, 1), true},
      {"slightly late", wave(0, 1), wave(-0.05f, 1), true},
      {"level ratio 1.5", wave(0, 1), wave(0, 1.5f), true},
      {"level ratio 0.6", wave(0, 1), wave(0, 0.6f), true},
      {"level ratio 1.7", wave(0, 1), wave(0, 1.7f), false},
      {"level ratio 0.5", wave(0, 1), wave(0, 0.5f), false},
      {"opposite envelope", wave(0, 1), wave(3.14159f, 1), false},
      // Correlation is of shape, not of size: a fifth of the swing still tracks.
      {"a fifth of the swing", wave(0, 1), [](u32 i) { return 0.3f + 0.04f * std::sin(i * 6.2831853f / 16384); },
       true},
      // Shape partly shared (correlation about 0.62) passes; mostly not (about 0.27) fails.
      {"partly related", mixed(0.2f, 0.0f), mixed(0.2f, 0.25f), true},
      {"mostly unrelated", mixed(0.2f, 0.0f), mixed(0.1f, 0.35f), false},
  };
  for (const Case& c : cases) {
    ShadowPtr s = make_shadow();
    s->calibrated = 1;  // off-level windows are judged rather than sampled
    feed_window(s.get(), c.hw, c.sh);
    EXPECT_EQ((bool)s->engaged, c.pass) << c.what;
    EXPECT_EQ(s->gain, 1.0f) << c.what;
  }
}

TEST(DspShadow, DegradesAfterThreeNetFailuresAndNeedsDoublingRunsToReengage) {
  ShadowPtr s = make_shadow();
  feed_levels(s.get(), 0.3f, 0.3f);  // followers settle
  feed_levels(s.get(), 0.3f, 0.3f);
  ASSERT_TRUE(s->engaged);
  // fail, pass, fail, fail: two net strikes, still engaged; one more degrades.
  feed_levels(s.get(), 0.3f, 0.03f);
  feed_levels(s.get(), 0.3f, 0.3f);
  feed_levels(s.get(), 0.3f, 0.03f);
  feed_levels(s.get(), 0.3f, 0.03f);
  EXPECT_TRUE(s->engaged);
  EXPECT_EQ(s->strikes, 2u);
  feed_levels(s.get(), 0.3f, 0.03f);
  EXPECT_FALSE(s->engaged);
  EXPECT_EQ(s->required, 2u);
  EXPECT_STREQ(s->pendingMessage,
               "shadow/canon correlation 1.00, level ratio 0.10 (driver variant or unsupported feature)");

  const u32 expected_required[] = {4, 8, 16, 16};
  for (u32 next : expected_required) {
    u32 need = s->required;
    for (u32 k = 1; k < need; k++) {
      feed_levels(s.get(), 0.3f, 0.3f);
      ASSERT_FALSE(s->engaged) << "pass " << k << " of " << need;
    }
    feed_levels(s.get(), 0.3f, 0.3f);
    ASSERT_TRUE(s->engaged) << "after " << need << " passes";
    for (int k = 0; k < 3; k++) feed_levels(s.get(), 0.3f, 0.03f);
    ASSERT_FALSE(s->engaged);
    EXPECT_EQ(s->required, next);
  }
  // With 16 required, a failing window in between restarts the count.
  for (int k = 0; k < 15; k++) feed_levels(s.get(), 0.3f, 0.3f);
  feed_levels(s.get(), 0.3f, 0.03f);
  EXPECT_EQ(s->passes, 0u);
  for (int k = 0; k < 15; k++) feed_levels(s.get(), 0.3f, 0.3f);
  EXPECT_FALSE(s->engaged);
  feed_levels(s.get(), 0.3f, 0.3f);
  EXPECT_TRUE(s->engaged);
}

TEST(DspShadow, CalibratesTheGainOnceFromThreeSteadyRatios) {
  struct Case {
    float ratio;
    float gain;
  };
  const Case cases[] = {{0.6f, 1.0f / 0.6f}, {2.0f, 0.5f}, {0.21f, 4.0f}, {4.9f, 0.25f}};
  for (const Case& c : cases) {
    ShadowPtr s = make_shadow();
    feed_levels(s.get(), 0.1f, 0.1f * c.ratio);  // followers settle
    for (int k = 0; k < 2; k++) {
      feed_levels(s.get(), 0.1f, 0.1f * c.ratio);
      ASSERT_FALSE(s->calibrated);
      ASSERT_FALSE(s->engaged) << "a calibration window is not judged";
    }
    feed_levels(s.get(), 0.1f, 0.1f * c.ratio);
    ASSERT_TRUE(s->calibrated) << c.ratio;
    EXPECT_NEAR(s->gain, c.gain, 1e-3) << c.ratio;
    // Calibrated once: later off-level windows are judged, not sampled.
    feed_levels(s.get(), 0.1f, 0.1f * 1.3f);
    EXPECT_TRUE(s->engaged);
    EXPECT_NEAR(s->gain, c.gain, 1e-3);
  }
  {  // Three steady but unequal ratios calibrate to their mean.
    ShadowPtr m = make_shadow();
    feed_levels(m.get(), 0.1f, 0.19f);  // followers settle
    for (float r : {1.9f, 2.0f, 2.1f}) {
      ASSERT_FALSE(m->calibrated);
      feed_levels(m.get(), 0.1f, 0.1f * r);
    }
    ASSERT_TRUE(m->calibrated);
    EXPECT_NEAR(m->gain, 0.5f, 1e-3);
  }
  // Ratios beyond 0.2-5 are not taken for calibration: such windows are judged (and fail).
  for (float ratio : {0.15f, 5.5f}) {
    ShadowPtr out = make_shadow();
    for (int k = 0; k < 4; k++) feed_levels(out.get(), 0.1f, 0.1f * ratio);
    EXPECT_EQ(out->ratioCount, 0u) << ratio;
    EXPECT_FALSE(out->calibrated) << ratio;
    EXPECT_FALSE(out->engaged) << ratio;
  }
  {  // Calibrating an engaged mixer clears its strikes: the three that degrade it are counted afresh.
    ShadowPtr e = make_shadow();
    feed_levels(e.get(), 0.1f, 0.1f);
    feed_levels(e.get(), 0.1f, 0.1f);
    ASSERT_TRUE(e->engaged);
    feed_levels(e.get(), 0.1f, 0.01f);  // a ratio too low to sample: judged, one strike
    ASSERT_EQ(e->strikes, 1u);
    for (int k = 0; k < 3; k++) feed_levels(e.get(), 0.1f, 0.2f);
    ASSERT_TRUE(e->calibrated);
    EXPECT_EQ(e->strikes, 0u);
    feed_levels(e.get(), 0.1f, 0.01f);
    feed_levels(e.get(), 0.1f, 0.01f);
    EXPECT_TRUE(e->engaged) << "a strike from before the calibration was still counted";
  }
  // Unsteady ratios never calibrate; after six samples the windows are judged.
  ShadowPtr s = make_shadow();
  feed_levels(s.get(), 0.1f, 0.06f);  // followers settle
  const float ratios[] = {0.6f, 0.75f, 0.6f, 0.75f, 0.6f, 0.75f};
  for (float r : ratios) feed_levels(s.get(), 0.1f, 0.1f * r);
  EXPECT_FALSE(s->calibrated);
  EXPECT_EQ(s->ratioCount, 6u);
  feed_levels(s.get(), 0.1f, 0.1f * 0.7f);
  EXPECT_TRUE(s->engaged);
}

// A rough loudness envelope: a new level every history entry, so the followers'
// series correlate only where they line up to within an entry or two.
float rough_level(u32 step) {
  u32 s = (step / kDspShadowDecimation) * 2654435761u;
  s ^= s >> 15;
  s *= 2246822519u;
  s ^= s >> 13;
  return 0.1f + 0.4f * float(s % 1000) / 1000.0f;
}

// The hardware mix may run behind the remix by up to 56 history entries and still
// count as tracking it; a remix that runs behind, or a hardware mix further behind,
// does not.
TEST(DspShadow, AHardwareMixBehindTheRemixStillCorrelates) {
  struct Case {
    int ahead;  // history entries the remix runs ahead of the hardware mix
    bool pass;
  };
  const Case cases[] = {{0, true}, {44, true}, {56, true}, {-20, false}, {80, false}};
  for (const Case& c : cases) {
    ShadowPtr s = make_shadow();
    s->calibrated = 1;
    const u32 base = 200 * kDspShadowDecimation;
    for (u32 i = 0; i < 2 * kWindowSteps; i++) {
      const float hw = rough_level(base + i), sh = rough_level(u32(int(base + i) + c.ahead * int(kDspShadowDecimation)));
      shadow_verifier_judge(s.get(), hw, -hw, sh, -sh);
    }
    EXPECT_EQ((bool)s->engaged, c.pass) << "remix ahead by " << c.ahead;
  }
}

// A silent hardware mix neither engages nor degrades the remix, however far off it
// is; a quiet one that is still heard is judged.
TEST(DspShadow, SilenceIsNotJudgedButQuietIs) {
  ShadowPtr s = make_shadow();
  feed_levels(s.get(), 0.3f, 0.3f);
  feed_levels(s.get(), 0.3f, 0.3f);
  ASSERT_TRUE(s->engaged);
  for (int k = 0; k < 4; k++) feed_levels(s.get(), 0.0005f, 0.9f);
  EXPECT_TRUE(s->engaged) << "silent windows struck the remix";
  EXPECT_EQ(s->strikes, 0u);
  for (int k = 0; k < 3; k++) feed_levels(s.get(), 0.004f, 0.0004f);
  EXPECT_FALSE(s->engaged) << "quiet windows a tenth as loud were not judged";
}

// Where the hardware mix is flat on one channel (a loud sound on the left, a quiet
// steady one on the right), the other channel alone decides, even if the remix
// wavers a little on the flat one; each channel's level is its own.
TEST(DspShadow, AFlatHardwareChannelIsLeftOutOfTheCorrelation) {
  ShadowPtr s = make_shadow();
  s->calibrated = 1;
  auto left = [](u32 i) { return 0.3f + 0.2f * std::sin(i * 6.2831853f / 16384); };
  auto waver = [](u32 i) { return 0.02f + 0.002f * std::sin(i * 6.2831853f / 3000); };
  for (int w = 0; w < 2; w++)
    for (u32 i = 0; i < kWindowSteps; i++) shadow_verifier_judge(s.get(), left(i), 0.02f, left(i), waver(i));
  EXPECT_TRUE(s->engaged);
  EXPECT_EQ(s->strikes, 0u);
}

// An S-DSP playing one voice: a 32-sample square wave looped from BRR, full
// envelope, no echo.
struct SquareVoice {
  u8 ram[0x10000] = {};
  Dsp* d = nullptr;
  SquareVoice() {
    ram[0x0200] = 0x00;  // directory entry 0: start $0300, loop $0300
    ram[0x0201] = 0x03;
    ram[0x0202] = 0x00;
    ram[0x0203] = 0x03;
    for (int b = 0; b < 2; b++) {
      u8* block = ram + 0x0300 + b * 9;
      block[0] = (u8)(0xA0 | (b ? 0x03 : 0x00));  // shift 10, filter 0; the second ends and loops
      std::memset(block + 1, b ? 0x99 : 0x77, 8);  // +7 then -7
    }
    d = dsp_init(ram);
    dsp_reset(d);
    const std::pair<u8, u8> regs[] = {{0x00, 0x40}, {0x01, 0x40}, {0x02, 0x00}, {0x03, 0x10}, {0x04, 0x00},
                                      {0x05, 0x8F}, {0x06, 0xE0}, {0x0C, 0x50}, {0x1C, 0x50}, {0x5D, 0x02},
                                      {0x6C, 0x20}, {0x4D, 0x00}, {0x2C, 0x00}, {0x3C, 0x00}, {0x4C, 0x01}};
    for (auto [r, v] : regs) dsp_write(d, r, v);
  }
  ~SquareVoice() { dsp_free(d); }
};

TEST(DspShadow, RemixOfARealVoiceTracksTheHardwareAndTakesOverOnceEngaged) {
  struct HooksKept {
    DspShadowHooks saved = g_dsp_shadow_hooks;
    ~HooksKept() { g_dsp_shadow_hooks = saved; }
  } hooks_kept;
  dsp_shadow_install_hooks();
  setenv("OSTRELVANE_AUDIO_SHADOW", "1", 1);
  testing::internal::CaptureStderr();
  SquareVoice with;
  testing::internal::GetCapturedStderr();
  unsetenv("OSTRELVANE_AUDIO_SHADOW");
  SquareVoice without;
  ASSERT_NE(with.d->shadow, nullptr);
  ASSERT_EQ(without.d->shadow, nullptr);

  // Until the verifier engages it the output is the hardware mix, bit for bit;
  // it engages only at the end of a window, and within a few windows.
  u32 steps = 0;
  while (!with.d->shadow->engaged && steps < 8 * kWindowSteps) {
    dsp_cycle(with.d);
    dsp_cycle(without.d);
    steps++;
    i16 a[2], b[2];
    dsp_getSamples(with.d, a, 1);
    dsp_getSamples(without.d, b, 1);
    if (with.d->shadow->engaged) break;
    ASSERT_EQ(a[0], b[0]) << "step " << steps;
    ASSERT_EQ(a[1], b[1]) << "step " << steps;
  }
  ASSERT_TRUE(with.d->shadow->engaged) << "the remix tracks the hardware mix";
  EXPECT_EQ(steps % kWindowSteps, 0u);
  EXPECT_FALSE(with.d->shadow->calibrated) << "its level needs no calibration";

  // Engaged: the remix is heard, at the hardware's loudness.
  double sum_with = 0, sum_without = 0;
  bool differs = false;
  for (u32 i = 0; i < 4096; i++) {
    dsp_cycle(with.d);
    dsp_cycle(without.d);
    i16 a[2], b[2];
    dsp_getSamples(with.d, a, 1);
    dsp_getSamples(without.d, b, 1);
    sum_with += std::fabs((double)a[0]);
    sum_without += std::fabs((double)b[0]);
    if (a[0] != b[0]) differs = true;
  }
  EXPECT_TRUE(differs);
  EXPECT_GT(sum_without, 4096.0 * 1000);
  EXPECT_NEAR(sum_with / sum_without, 1.0, 0.1);

  // A pending degradation message is printed once by the next step.
  std::strcpy(with.d->shadow->pendingMessage, "test");
  testing::internal::CaptureStderr();
  dsp_cycle(with.d);
  dsp_cycle(with.d);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[audio] SNES S-DSP shadow DEGRADED: test\n");
}

// An S-DSP whose voices are set by hand (every envelope starts at zero, so only
// the voices a test sets are heard).
struct HandVoices {
  u8 ram[0x10000] = {};
  Dsp* d = nullptr;
  HandVoices() {
    d = dsp_init(ram);
    dsp_reset(d);
  }
  ~HandVoices() { dsp_free(d); }
  DspVoiceState& voice(int i) { return d->voices[i]; }
  std::pair<float, float> mix() const {
    float l, r;
    dsp_shadow_voice_mix(d, &l, &r);
    return {l, r};
  }
};

// The remix of a voice passes through its samples in order as the pitch phase
// moves on, reaches the next sample by the end of the step, keeps a level
// sample level, and scales by the envelope and each side's volume; a noise
// voice plays the noise value instead of its samples.
TEST(DspShadow, VoiceMixFollowsTheSamplesEnvelopeAndVolumes) {
  HandVoices h;
  DspVoiceState& v = h.voice(3);
  v.envelope = 0x400;  // half
  v.volLeft = 64;      // whole
  v.volRight = -32;    // half, inverted
  for (int k = 0; k < 19; k++) v.brrWindow[k] = i16(1000 + 100 * k);
  for (int i = 0; i < 16; i++) {
    v.pitchPhase = u16(i << 12);
    auto [l, r] = h.mix();
    const float sample = 1000 + 100 * (i + 2);
    ASSERT_FLOAT_EQ(l, 0.5f * sample) << "sample " << i;
    ASSERT_FLOAT_EQ(r, -0.25f * sample) << "sample " << i;
    v.pitchPhase = u16((i << 12) | (0xFF << 4));  // the last fraction before the next sample
    l = h.mix().first;
    ASSERT_NEAR(l, 0.5f * (sample + 100), 1.0f) << "end of sample " << i;
  }
  for (int k = 0; k < 19; k++) v.brrWindow[k] = -777;
  for (u16 f : {0x00, 0x40, 0x80, 0xFF}) {
    v.pitchPhase = u16((7 << 12) | (f << 4));
    ASSERT_NEAR(h.mix().first, 0.5f * -777, 1e-3f) << "fraction " << f;
  }
  // A noise voice beside it: its window is not heard.
  DspVoiceState& n = h.voice(6);
  n.noiseOn = 1;
  n.envelope = 0x7FF;
  n.volLeft = 32;
  n.volRight = 64;
  for (int k = 0; k < 19; k++) n.brrWindow[k] = 5000;
  h.d->noiseValue = -2048;
  auto [l, r] = h.mix();
  const float noise = -2048.0f * 0x7FF / 2048.0f;
  EXPECT_NEAR(l, 0.5f * -777 + 0.5f * noise, 1e-2f);
  EXPECT_NEAR(r, -0.25f * -777 + noise, 1e-2f);
}

// Once engaged, the output is the remix at each side's main volume and the gain,
// cut to whole samples toward zero and held to the sample range; before, it is
// the hardware mix untouched.
TEST(DspShadow, ProcessHearsTheRemixAtMainVolumeAndGainOnceEngaged) {
  ShadowPtr s = make_shadow();
  HandVoices h;
  DspVoiceState& v = h.voice(0);
  v.envelope = 0x7FF;
  v.volLeft = 64;
  v.volRight = 64;
  h.d->mainVolLeft = 64;     // half
  h.d->mainVolRight = -128;  // whole, inverted
  struct Case {
    i16 sample;
    float gain;
    i16 left, right;
  };
  const Case cases[] = {
      {1000, 1.0f, 499, -999},       // 499.76 and -999.51
      {-1000, 2.0f, -999, 1999},     // -999.51 and 1999.02
      {30000, 4.0f, 32767, -32768},  // far beyond the range both ways
      {-30000, 4.0f, -32768, 32767},
  };
  for (const Case& c : cases) {
    for (int k = 0; k < 19; k++) v.brrWindow[k] = c.sample;
    s->gain = c.gain;
    s->engaged = 0;
    i16 l, r;
    dsp_shadow_process(s.get(), h.d, 123, -456, &l, &r);
    EXPECT_EQ(l, 123) << c.sample;
    EXPECT_EQ(r, -456) << c.sample;
    s->engaged = 1;
    dsp_shadow_process(s.get(), h.d, 123, -456, &l, &r);
    EXPECT_EQ(l, c.left) << c.sample << " gain " << c.gain;
    EXPECT_EQ(r, c.right) << c.sample << " gain " << c.gain;
  }
}

}  // namespace
