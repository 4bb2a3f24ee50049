// Host audio renderer: priming at the fill target, fade-in and fade-out gains,
// underflow, the resampling step and trim, the output rate, the speculative
// mute, the producer wait, fast-forward recovery and modal audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio_test_console.h"
#include "guest/game_info.h"
#include "runtime/savestate.h"

using audiotest::AudioConsole;

namespace {

class AudioRender : public AudioConsole {
 protected:
  // A reset leaves 64 frames of fade-out of the last frame to play first.
  void finish_reset_fade() {
    i32 rest = RtlAudioRenderStateGet().fade_out;
    if (rest > 0) render(rest);
    ASSERT_EQ(RtlAudioRenderStateGet().fade_out, 0);
  }
  std::vector<i16> render(int frames) {
    std::vector<i16> out((size_t)frames * 2, 0x7777);
    RtlRenderAudio(out.data(), frames, 2);
    return out;
  }
  // Running, fade-in done, ring holding `keep` frames of (l, r).
  void run_past_fade_in(i16 l, i16 r, u32 keep = 2136) {
    finish_reset_fade();
    append_constant(2136, l, r);  // the average starts at the target: trim 1
    render(64);
    ASSERT_TRUE(RtlAudioRenderStateGet().running);
    ASSERT_FALSE(RtlAudioRenderStateGet().starved);
    dsp_trimSamples(dsp, 0);
    append_constant(keep, l, r);
  }
};

TEST_F(AudioRender, PrimesUntilTheRingHoldsTheFillTargetThenFadesIn) {
  finish_reset_fade();
  append_constant(2135, 6400, -6400);
  std::vector<i16> out = render(256);
  for (i16 v : out) ASSERT_EQ(v, 0) << "silence while priming";
  EXPECT_EQ(dsp_available(dsp), 2135u) << "nothing consumed";
  EXPECT_FALSE(RtlAudioRenderStateGet().running);

  append_constant(1, 6400, -6400);  // 2,136: the renderer starts
  out = render(256);
  for (int i = 0; i < 256; i++) {
    i32 g = i < 64 ? i : 64;
    ASSERT_EQ(out[2 * i], 6400 * g / 64) << "frame " << i;
    ASSERT_EQ(out[2 * i + 1], -6400 * g / 64) << "frame " << i;
  }
  EXPECT_EQ(dsp_available(dsp), 2136u - 256u) << "step 1 at the DSP rate with the trim at 1";
  RtlAudioRenderState st = RtlAudioRenderStateGet();
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.starved);
  EXPECT_EQ(st.last_l, 6400);
}

// A device that starts late finds the ring full: the oldest frames go, so the
// sound starts at the fill target's latency and the trim at 1.
TEST_F(AudioRender, ALateStartPlaysFromTheFillTarget) {
  finish_reset_fade();
  append(6000, [](u32 k) { return std::pair<i16, i16>{(i16)k, (i16)-(i16)k}; });
  std::vector<i16> out = render(100);
  EXPECT_EQ(dsp_available(dsp), 2136u - 100u);
  EXPECT_EQ(out[2 * 99], 6000 - 2136 + 99) << "frame 99 of the ring's last 2,136, faded in";
  EXPECT_EQ(out[2 * 32], (6000 - 2136 + 32) * 32 / 64) << "half-way through the fade-in";
  EXPECT_DOUBLE_EQ(RtlAudioRenderStateGet().occupancy_average, 2136.0);
}

TEST_F(AudioRender, TrimTable) {
  // 1 + 0.002e + 0.003e^3 for e the distance from 2,136 in parts of it: a tenth
  // off moves the pitch by 0.02 %, the whole target off by the 0.5 % limit.
  const std::pair<double, double> cases[] = {{2136, 1.0},     {2349.6, 1.000203}, {1922.4, 0.999797},
                                             {3204, 1.001375}, {4272, 1.005},      {5000, 1.005},
                                             {0, 0.995}};
  for (auto [average, trim] : cases) EXPECT_NEAR(rtl_audio_trim_for(average), trim, 1e-12) << average;
}

TEST_F(AudioRender, ResamplesAt48kHzWithAStepOf0Point6675) {
  RtlSetAudioOutputRate(48000);
  finish_reset_fade();
  // A ramp: frame k holds k, so the interpolated value is the read position.
  append(4000, [](u32 k) { return std::pair<i16, i16>{(i16)k, (i16)-(i16)k}; });
  dsp_trimSamples(dsp, 2136);  // average starts at exactly 2,136: trim 1
  u32 first = (u32)(dsp->ringRead);
  std::vector<i16> out = render(1000);
  EXPECT_EQ(dsp->ringRead - first, 667u) << "floor(1000 x 0.6675)";
  EXPECT_NEAR(RtlAudioRenderStateGet().phase, 0.5, 1e-9);
  i32 base = 4000 - 2136;
  const double step = 32040.0 / 48000.0;
  for (int i = 64; i < 1000; i++) {
    i32 expect = base + (i32)std::floor(i * step);
    ASSERT_EQ(out[2 * i], expect) << "frame " << i;
    ASSERT_EQ(out[2 * i + 1], -expect) << "frame " << i;
  }
}

TEST_F(AudioRender, UnderflowRendersWhatItCanThenFadesOutAndPrimesAgain) {
  run_past_fade_in(3200, -3200, 300);
  std::vector<i16> out = render(512);
  // 300 frames at step 1: frames 0-298 can be interpolated.
  int n = 299;
  for (int i = 0; i < n; i++) ASSERT_EQ(out[2 * i], 3200);
  for (int j = 0; j < 64; j++) {
    ASSERT_EQ(out[2 * (n + j)], 3200 * (63 - j) / 64) << "fade-out frame " << j;
    ASSERT_EQ(out[2 * (n + j) + 1], -3200 * (63 - j) / 64);
  }
  for (int i = n + 64; i < 512; i++) ASSERT_EQ(out[2 * i], 0);
  RtlAudioRenderState st = RtlAudioRenderStateGet();
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.starved);
  EXPECT_EQ(st.hold_l, 0) << "hold cleared once the fade-out ended";

  // A fade-out that spans calls finishes before a full ring restarts playback.
  run_past_fade_in(1280, 1280, 100);
  out = render(99 + 20);  // about 99 rendered, the rest fading out
  i32 rest = RtlAudioRenderStateGet().fade_out;
  ASSERT_GT(rest, 0);
  ASSERT_LT(rest, 50);
  append_constant(3000, 1280, 1280);
  out = render(50);
  for (int j = 0; j < rest; j++) ASSERT_EQ(out[2 * j], 1280 * (rest - 1 - j) / 64) << "rest of the fade-out " << j;
  for (int j = rest; j < 50; j++) ASSERT_EQ(out[2 * j], 0);
  out = render(8);
  EXPECT_TRUE(RtlAudioRenderStateGet().running) << "then it starts with a fresh fade-in";
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2], 1280 / 64);
}

// The capture takes what the ring holds but never more than its buffer, and writes
// nothing past it; what it leaves is taken by the next capture.
TEST_F(AudioRender, CaptureFillsAtMostItsBuffer) {
  append_constant(1000, 1200, -1200);
  constexpr int kFrames = 10, kGuard = 4;
  std::vector<i16> out((size_t)(kFrames + kGuard) * 2, 0x7777);
  ASSERT_EQ(RtlRenderAudioCapture(out.data(), kFrames, 2), kFrames);
  for (int i = 0; i < kFrames; i++) {
    EXPECT_EQ(out[2 * i], 1200) << "frame " << i;
    EXPECT_EQ(out[2 * i + 1], -1200) << "frame " << i;
  }
  for (int i = 2 * kFrames; i < (int)out.size(); i++) ASSERT_EQ(out[i], 0x7777) << "sample " << i << " past the buffer";
  std::vector<i16> rest(4000, 0x7777);
  const int more = RtlRenderAudioCapture(rest.data(), 2000, 2);
  EXPECT_GT(more, 0);
  EXPECT_LT(more, 2000);
  EXPECT_EQ(rest[0], 1200);
  EXPECT_EQ(rest[2 * more], 0x7777);
  EXPECT_EQ(RtlRenderAudioCapture(nullptr, 10, 2), 0);
  EXPECT_EQ(RtlRenderAudioCapture(rest.data(), 0, 2), 0);
}

TEST_F(AudioRender, OutputRateAcceptsOnlyItsRange) {
  const std::pair<double, double> cases[] = {{48000, 48000},   {7999, 48000},  {192001, 48000},
                                             {8000, 8000},     {192000, 192000}, {-1, 192000},
                                             {std::numeric_limits<double>::quiet_NaN(), 192000}};
  for (auto [set, expect] : cases) {
    RtlSetAudioOutputRate(set);
    EXPECT_EQ(RtlAudioOutputRate(), expect) << set;
  }
}

TEST_F(AudioRender, SpeculativeFramesAppendNothing) {
  u32 before = dsp->ringWrite;
  RtlSetSpeculativeFrame(true);
  EXPECT_TRUE(RtlSpeculativeFrame());
  apu_runCycles(apu, 32 * 10);
  EXPECT_EQ(dsp->ringWrite, before);
  RtlSetSpeculativeFrame(false);
  apu_runCycles(apu, 32 * 10);
  EXPECT_EQ(dsp->ringWrite, before + 10);
}

int s_waits = 0;
void counting_wait() {
  s_waits++;
  // A wait that itself takes the lock as the producer must not recurse.
  RtlApuLock();
  RtlApuUnlock();
}

TEST_F(AudioRender, ProducerWaitRunsAfterTheOutermostUnlockOnly) {
  s_waits = 0;
  RtlAudioSetProducerWait(counting_wait);
  auto produce = [] {
    rtl_apu_set_producer_active(true);
    RtlApuLock();
    RtlApuLock();
    RtlApuUnlock();
    int inner = s_waits;
    RtlApuUnlock();
    rtl_apu_set_producer_active(false);
    return inner;
  };
  EXPECT_EQ(produce(), 0) << "not after an inner unlock";
  EXPECT_EQ(s_waits, 1);

  RtlSetSpeculativeFrame(true);
  produce();
  EXPECT_EQ(s_waits, 1) << "no wait during a speculative frame";
  RtlSetSpeculativeFrame(false);
  RtlAudioSetFastForward(true);
  produce();
  EXPECT_EQ(s_waits, 1) << "no wait while fast-forwarding";
  RtlAudioSetFastForward(false);
  RtlAudioWaitForConsumer();
  EXPECT_EQ(s_waits, 2);
  RtlAudioSetProducerWait(nullptr);
  produce();
  EXPECT_EQ(s_waits, 2);
}

TEST_F(AudioRender, FastForwardEndTrimsTheRingAndCrossfadesFromTheLastFrame) {
  run_past_fade_in(1000, -1000, 5000);
  render(16);
  ASSERT_EQ(RtlAudioRenderStateGet().last_l, 1000);
  RtlAudioSetFastForward(true);
  for (auto& f : dsp->ring.frames) f[0] = 3000, f[1] = -3000;
  RtlAudioSetFastForward(false);
  EXPECT_EQ(dsp_available(dsp), 2136u);
  std::vector<i16> out = render(200);
  for (int j = 0; j < 128; j++) {
    int r = 128 - j;
    ASSERT_EQ(out[2 * j], (3000 * (129 - r) + 1000 * (r - 1)) / 128) << "crossfade frame " << j;
    ASSERT_EQ(out[2 * j + 1], (-3000 * (129 - r) + -1000 * (r - 1)) / 128);
  }
  EXPECT_EQ(out[2 * 127], 3000) << "the last crossfade frame takes the sample whole";
  for (int j = 128; j < 200; j++) ASSERT_EQ(out[2 * j], 3000);

  // Afterwards the trim is retried for 30 calls while the ring stays at the target.
  RtlAudioRenderState st = RtlAudioRenderStateGet();
  EXPECT_EQ(st.recovery_frames, 30);
  RtlAudioSetFastForward(false);
  EXPECT_EQ(RtlAudioRenderStateGet().recovery_frames, 29);
}

class ModalAudio : public AudioRender {
 protected:
  void SetUp() override {
    AudioRender::SetUp();
    g_cpu.master_clock = 1000;
    begin_frame(true);
    RtlApuLock();
    rtl_sync_apu_to_cpu_locked();  // maps the queue
    RtlApuUnlock();
    empty_ring();
  }
};

TEST_F(ModalAudio, PumpRunsTheApuUntilTheRingHoldsTheFrames) {
  ASSERT_TRUE(RtlAudioModalBegin());
  EXPECT_TRUE(RtlAudioModalBegin()) << "again: nothing changed";
  u64 base = apu->apuBase;
  u64 clock = apu->portClock;
  ASSERT_TRUE(RtlAudioModalPump(2140));
  EXPECT_GE(dsp_available(dsp), 2140u);
  EXPECT_LE(dsp_available(dsp), 2141u);
  EXPECT_EQ(apu->apuBase - base, apu->portClock - clock) << "the guest's mapping moves with the APU";
  EXPECT_TRUE(RtlAudioModalActive());
}

TEST_F(ModalAudio, CallbackPatternKeepsTheRendererFedWhileTheGuestIsFrozen) {
  // The host's callback pumps max(2,136, requested + 4) frames, then renders.
  RtlSetAudioOutputRate(48000);
  ASSERT_TRUE(RtlAudioModalBegin());
  render(64);  // the reset's fade-out
  u32 read0 = dsp->ringRead;
  for (int call = 0; call < 200; call++) {
    ASSERT_TRUE(RtlAudioModalPump(2136)) << "call " << call;
    render(512);
    ASSERT_TRUE(RtlAudioRenderStateGet().running) << "no underflow at call " << call;
  }
  // 200 buffers at a step of about 0.6675 S-DSP frames each.
  EXPECT_NEAR((double)(dsp->ringRead - read0), 200 * 512 * 32040.0 / 48000.0, 200 * 512 * 0.6675 * 0.01);
}

TEST_F(ModalAudio, PumpEndsModalAudioWhenItCannotKeepItsPromise) {
  struct Case {
    const char* what;
    int frames;
    void (*change)();
  };
  const Case cases[] = {
      {"zero frames", 0, nullptr},
      {"4,097 frames", 4097, nullptr},
      {"master clock moved", 100, [] { g_cpu.master_clock++; }},
      {"frame counted", 100, [] { snes_frame_counter++; }},
      {"speculative frame", 100, [] { g_rtl_speculative_frame = 1; }},
      {"port write pending", 100, [] { RtlApuWrite(0x2140, 1); }},
      {"state generation moved", 100, [] { g_rtl_state_generation++; }},
      {"rollback load running", 100, [] { rtl_set_rollback_load(true); }},
  };
  for (const Case& c : cases) {
    u64 clock = g_cpu.master_clock;
    u32 frames = snes_frame_counter;
    ASSERT_TRUE(RtlAudioModalBegin()) << c.what;
    if (c.change) c.change();
    EXPECT_FALSE(RtlAudioModalPump(c.frames)) << c.what;
    EXPECT_FALSE(RtlAudioModalActive()) << c.what;
    g_rtl_speculative_frame = 0;
    rtl_set_rollback_load(false);
    g_cpu.master_clock = clock;
    snes_frame_counter = frames;
    apu_runUntilPortQueueEmpty(apu, 1 << 20);
  }
  EXPECT_TRUE(RtlAudioModalBegin());
  RtlAudioModalEnd();
  EXPECT_FALSE(RtlAudioModalActive());
}

}  // namespace
