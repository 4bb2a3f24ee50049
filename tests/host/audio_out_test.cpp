// Audio output: block sizes, the mixer volume, priming through the callback and
// the producer wait's give-up.
#include "host/loop/audio_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "hostbase/config.h"
#include "host/diag/host_profile.h"
#include "platform/clock.h"
#include "snes/apu_lock.h"
#include "runtime/audio_render.h"
#include "guest/game_info.h"
#include "runtime/game.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace {

TEST(AudioOut, BlockSizesAndMixerVolume) {
  EXPECT_EQ(host_audio_frames_per_block(44100), 735);
  EXPECT_EQ(host_audio_frames_per_block(48000), 800);
  EXPECT_EQ(host_audio_frames_per_block(32040), 534);
  struct Case {
    int volume, mixer;
  };
  for (const Case& c : {Case{50, 64}, Case{1, 1}, Case{100, 128}, Case{0, 0}, Case{-3, 0}, Case{140, 128}})
    EXPECT_EQ(host_audio_mixer_volume(c.volume), c.mixer) << c.volume;
}

TEST(AudioOut, VolumeStepsStayInRange) {
  const int saved = g_config.volume;
  struct Case {
    int from, steps, to;
  };
  for (const Case& c : {Case{3, -1, 0}, Case{98, 1, 100}, Case{50, 2, 60}, Case{0, -1, 0}}) {
    g_config.volume = c.from;
    HandleVolumeAdjustment(c.steps);
    EXPECT_EQ(ostrelvane_desktop_get_volume(), c.to) << c.from << " " << c.steps;
    EXPECT_EQ(g_sdl_audio_mixer_volume, host_audio_mixer_volume(c.to));
  }
  g_config.volume = saved;
  g_sdl_audio_mixer_volume = host_audio_mixer_volume(saved);
}

// Fills the console's DSP ring with `frames` frames of a constant sample.
void queue_ring(u32 frames, i16 value) {
  Dsp* dsp = g_snes->apu->dsp;
  static DspOutputRingSnapshot snap;
  for (u32 i = 0; i < kDspRingFrames; i++) snap.frames[i][0] = snap.frames[i][1] = value;
  snap.ringRead = 0;
  snap.ringWrite = frames;
  dsp_output_ring_restore(dsp, &snap);
}

bool all_zero(const std::vector<u8>& bytes) {
  for (u8 b : bytes)
    if (b) return false;
  return true;
}

TEST(AudioOut, CallbackIsSilentUntilTheRingHoldsMoreThan2135Samples) {
  if (!g_snes) {
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  }
  RtlSetAudioOutputRate(32040);
  g_frames_per_block = host_audio_frames_per_block(32040);
  rtl_audio_reset_output_state();
  ResetAudioTimeline();
  std::vector<u8> out(4 * 534 * 3);
  queue_ring(2135, 8000);
  host_audio_fill(out.data(), (int)out.size());
  EXPECT_TRUE(all_zero(out));
  EXPECT_EQ(dsp_available(g_snes->apu->dsp), 2135u);  // nothing taken while priming
  queue_ring(2136, 8000);
  ResetAudioTimeline();
  host_audio_fill(out.data(), (int)out.size());
  EXPECT_FALSE(all_zero(out));
  EXPECT_LT(dsp_available(g_snes->apu->dsp), 2136u);
  // A reset of the timeline starts priming again.
  ResetAudioTimeline();
  queue_ring(1000, 8000);
  rtl_audio_reset_output_state();
  host_audio_fill(out.data(), (int)out.size());
  EXPECT_TRUE(all_zero(out));
}

struct FakeRing {
  u32 available = 5000;
  u32 read_counter = 7;
  u64 now = 0;
  u32 sleeps = 0;
};

TEST(AudioOut, ProducerGivesUpAfter250MsAndWaitsAgainOnlyOnceTheRingIsRead) {
  host_audio_forget_stall_for_tests();
  FakeRing ring;
  const HostAudioWaitProbe probe = {
      [](void* u, u32* available, u32* read) {
        *available = ((FakeRing*)u)->available;
        *read = ((FakeRing*)u)->read_counter;
      },
      [](void* u, u32 ms) {
        ((FakeRing*)u)->now += ms;
        ((FakeRing*)u)->sleeps++;
      },
      [](void* u) { return ((FakeRing*)u)->now; }, &ring, 0};
  g_profile = true;  // the wait is counted for the timing rows
  g_profile_audio = HostProfileAudio();
  host_audio_wait_for_producer_with(&probe);
  g_profile = false;
  EXPECT_EQ(ring.now, 250u);  // 1 ms sleeps up to the give-up
  EXPECT_EQ(ring.sleeps, 250u);
  EXPECT_EQ(g_profile_audio.highwater_waits, 1u);
  EXPECT_EQ(g_profile_audio.sleeps, 250u);
  g_profile_audio = HostProfileAudio();
  // The consumer has not read since: no second wait.
  host_audio_wait_for_producer_with(&probe);
  EXPECT_EQ(ring.now, 250u);
  // Once it has read, the producer waits again, and stops as soon as the ring
  // is at the high-water mark.
  ring.read_counter = 8;
  ring.sleeps = 0;
  host_audio_wait_for_producer_with(&probe);
  EXPECT_EQ(ring.now, 500u);
  ring.available = 4096;
  ring.sleeps = 0;
  host_audio_wait_for_producer_with(&probe);
  EXPECT_EQ(ring.sleeps, 0u);
  host_audio_forget_stall_for_tests();
  // A device still starting is waited for longer.
  HostAudioWaitProbe starting = probe;
  starting.give_up_ms = kAudioStartGiveUpMs;
  ring.available = 5000;
  ring.now = 0;
  host_audio_wait_for_producer_with(&starting);
  EXPECT_EQ(ring.now, 2000u);
  host_audio_forget_stall_for_tests();
}

// The real wait reads the console's ring: it gives up on a consumer that never
// reads (the 250 ms are the fake-clock test's) and then does not wait again.
TEST(AudioOut, RealProducerWaitGivesUpAndLatches) {
  if (!g_snes) {
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  }
  host_audio_forget_stall_for_tests();
  queue_ring(6000, 0);
  rtl_apu_set_producer_active(true);
  const auto start = std::chrono::steady_clock::now();
  HostWaitForAudioProducer();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const auto again = std::chrono::steady_clock::now();
  HostWaitForAudioProducer();  // nothing read since: at once
  const auto ms2 =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - again).count();
  rtl_apu_set_producer_active(false);
  host_audio_forget_stall_for_tests();
  queue_ring(0, 0);
  EXPECT_GE(ms, 200);
  EXPECT_LT(ms, 2000);
  EXPECT_LT(ms2, ms / 4);
}

// The wait asks at every release of the audio lock; once it found the ring low it
// is not asked again until the ring has grown (or a state load may have refilled
// it), and then it waits as before.
TEST(AudioOut, RealProducerWaitsAgainOnceTheRingGrowsOrAStateLoads) {
  if (!g_snes) {
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  }
  Dsp* dsp = g_snes->apu->dsp;
  auto timed_wait = [] {
    const auto start = std::chrono::steady_clock::now();
    HostWaitForAudioProducer();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto ring_at = [&](u32 write, u32 read) {
    static DspOutputRingSnapshot snap;
    snap.ringWrite = write;
    snap.ringRead = read;
    dsp_output_ring_restore(dsp, &snap);
  };
  host_audio_forget_stall_for_tests();
  rtl_apu_set_producer_active(true);
  ring_at(3000, 0);
  const auto low = timed_wait();
  // Grown past the high water by the producer: it waits.
  ring_at(6000, 0);
  const auto grown = timed_wait();
  host_audio_forget_stall_for_tests();
  ring_at(3000, 0);
  timed_wait();
  // The same write count with the read count rewound by a state load.
  ring_at(3000, 0u - 3000u);
  g_rtl_state_generation++;
  const auto loaded = timed_wait();
  rtl_apu_set_producer_active(false);
  host_audio_forget_stall_for_tests();
  queue_ring(0, 0);
  EXPECT_LT(low, 100);
  EXPECT_GE(grown, 200);
  EXPECT_GE(loaded, 200);
}

}  // namespace

// Before the device starts, only the silence at the ring's old end may go: the
// first sound the game made stays for the device, and `keep` frames always do.
TEST(AudioOut, OnlyLeadingSilenceIsDroppedBeforeTheDeviceStarts) {
  std::vector<u8> ram(0x10000, 0);
  Dsp* dsp = dsp_init(ram.data());
  const struct {
    u32 silent;  // frames of silence, then `sound` frames of sound
    u32 sound;
    u32 keep;
    u32 dropped;
  } cases[] = {{5000, 0, 2136, 2864}, {5000, 100, 2136, 2964}, {3000, 3000, 2136, 3000}, {0, 3000, 2136, 0}, {1000, 0, 2136, 0}, {3000, 1, 0, 3000}};
  for (const auto& c : cases) {
    dsp->ringRead = dsp->ringWrite = 0;
    for (u32 i = 0; i < c.silent + c.sound; i++) {
      const i16 v = i < c.silent ? 0 : 100;
      dsp->ring.frames[i % kDspRingFrames][0] = v;
      dsp->ring.frames[i % kDspRingFrames][1] = (i16)(i < c.silent ? 0 : -v);
      dsp->ringWrite++;
    }
    EXPECT_EQ(host_audio_leading_silence(dsp, c.keep), c.dropped) << c.silent << " silent, " << c.sound << " sound";
  }
  dsp_free(dsp);
}
