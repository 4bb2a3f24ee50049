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
#include "present/features/osd.h"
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
  EXPECT_EQ(host_audio_frames_per_block(22050), 368);  // 367.5, rounded
  EXPECT_EQ(host_audio_frames_per_block(11025), 184);  // 183.75
  struct Case {
    int volume, mixer;
  };
  for (const Case& c : {Case{50, 64}, Case{1, 1}, Case{2, 3}, Case{99, 127}, Case{100, 128}, Case{101, 128},
                        Case{0, 0}, Case{-3, 0}, Case{140, 128}})
    EXPECT_EQ(host_audio_mixer_volume(c.volume), c.mixer) << c.volume;
}

TEST(AudioOut, VolumeStepsStayInRange) {
  const int saved = g_config.volume;
  struct Case {
    int from, steps, to;
  };
  for (const Case& c : {Case{3, -1, 0}, Case{98, 1, 100}, Case{50, 2, 60}, Case{0, -1, 0}}) {
    g_config.volume = c.from;
    g_config_dirty = false;
    snes_osd_reset();
    HandleVolumeAdjustment(c.steps);
    u32* pixels = nullptr;
    int w = 0, h = 0;
    EXPECT_TRUE(snes_osd_volume_image(&pixels, &w, &h)) << "the volume bar shows the new volume";
    EXPECT_EQ(ostrelvane_desktop_get_volume(), c.to) << c.from << " " << c.steps;
    EXPECT_EQ(g_sdl_audio_mixer_volume, host_audio_mixer_volume(c.to));
    EXPECT_TRUE(g_config_dirty) << "the volume is saved at exit";
  }
  snes_osd_reset();
  g_config.volume = saved;
  g_sdl_audio_mixer_volume = host_audio_mixer_volume(saved);
  g_config_dirty = false;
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

// A console and the output at the title's rate, with its blocks of 534 frames.
void open_output_at_32040() {
  if (!g_snes) {
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  }
  RtlSetAudioOutputRate(32040);
  g_frames_per_block = host_audio_frames_per_block(32040);
}

TEST(AudioOut, CallbackIsSilentUntilTheRingHoldsMoreThan2135Samples) {
  ASSERT_NO_FATAL_FAILURE(open_output_at_32040());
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

// The device asks for any number of bytes: a piece of a block writes no byte
// past the piece, and pieces take from the ring what the whole block takes.
TEST(AudioOut, CallbackPiecesStayInsideTheirBufferAndJoinUp) {
  ASSERT_NO_FATAL_FAILURE(open_output_at_32040());
  const int block = 4 * 534;
  // Started, and playing a steady ring.
  auto start = [&] {
    rtl_audio_reset_output_state();
    ResetAudioTimeline();
    std::vector<u8> out(block);
    for (int i = 0; i < 20; i++) {
      queue_ring(3000, 8000);
      host_audio_fill(out.data(), block);
      if (dsp_available(g_snes->apu->dsp) < 3000) break;
    }
    queue_ring(3000, 8000);
  };
  start();
  std::vector<u8> whole(block);
  host_audio_fill(whole.data(), block);
  const u32 whole_left = dsp_available(g_snes->apu->dsp);
  ASSERT_LT(whole_left, 3000u);
  start();
  std::vector<u8> pieces(block + 64, 0xEE);
  host_audio_fill(pieces.data(), 1000);
  for (int i = 1000; i < block + 64; i++) ASSERT_EQ(pieces[i], 0xEE) << "byte " << i << " written by a fill of 1000";
  host_audio_fill(pieces.data() + 1000, 2);
  host_audio_fill(pieces.data() + 1002, block - 1002);
  EXPECT_EQ(dsp_available(g_snes->apu->dsp), whole_left);
  for (int i = block; i < block + 64; i++) EXPECT_EQ(pieces[i], 0xEE) << i;
  queue_ring(0, 0);
}

// Once started, the output plays the ring down to its last frames, even below
// the amount it starts on; run dry it starts over only with that amount again.
TEST(AudioOut, StartedOutputPlaysTheRingDownAndStartsOverWhenItRunsDry) {
  ASSERT_NO_FATAL_FAILURE(open_output_at_32040());
  rtl_audio_reset_output_state();
  ResetAudioTimeline();
  Dsp* dsp = g_snes->apu->dsp;
  std::vector<u8> block(4 * 534);
  // Fill until the output takes from the ring and has gone below the start amount.
  queue_ring(3000, 8000);
  for (int i = 0; i < 20 && dsp_available(dsp) >= kAudioPrimeSamples; i++) host_audio_fill(block.data(), (int)block.size());
  const u32 left = dsp_available(dsp);
  ASSERT_LT(left, kAudioPrimeSamples);
  ASSERT_GT(left, 534u);
  g_title_music_trace = HostTitleMusicTrace{};
  g_title_music_trace.on = true;
  host_audio_fill(block.data(), (int)block.size());  // below the start amount: still playing
  g_title_music_trace.on = false;
  EXPECT_FALSE(all_zero(block));
  EXPECT_LT(dsp_available(dsp), left);
  EXPECT_EQ(g_title_music_trace.mixed_frames, 534u);
  EXPECT_EQ(g_title_music_trace.nonzero_values, 2u * 534u);  // every sample of the steady ring sounds
  // Drain it to its last frames, then less than the start amount comes.
  for (int i = 0; i < 20 && dsp_available(dsp) > 3; i++) host_audio_fill(block.data(), (int)block.size());
  ASSERT_LE(dsp_available(dsp), 3u);
  queue_ring(1000, 8000);
  host_audio_fill(block.data(), (int)block.size());
  EXPECT_TRUE(all_zero(block));
  EXPECT_EQ(dsp_available(dsp), 1000u);
  queue_ring(0, 0);
}

TEST(AudioOut, TimelineResetTakesTheStateGeneration) {
  g_rtl_state_generation += 3;
  ResetAudioTimeline();
  EXPECT_EQ(host_audio_timeline_generation(), RtlStateGeneration());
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
  ring.available = kAudioProducerHighWater;
  ring.sleeps = 0;
  host_audio_wait_for_producer_with(&probe);
  EXPECT_EQ(ring.sleeps, 0u);
  // At the high water exactly the producer goes on at once, stalled consumer or not.
  host_audio_forget_stall_for_tests();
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
    bool right_only;  // the sound is on the right channel alone
  } cases[] = {{5000, 0, 2136, 2864, false}, {5000, 100, 2136, 2964, false}, {3000, 3000, 2136, 3000, false},
               {0, 3000, 2136, 0, false},    {1000, 0, 2136, 0, false},      {3000, 1, 0, 3000, false},
               {3000, 3000, 2136, 3000, true}};
  for (const auto& c : cases) {
    dsp->ringRead = dsp->ringWrite = 0;
    for (u32 i = 0; i < c.silent + c.sound; i++) {
      const i16 v = i < c.silent ? 0 : 100;
      dsp->ring.frames[i % kDspRingFrames][0] = c.right_only ? 0 : v;
      dsp->ring.frames[i % kDspRingFrames][1] = (i16)(i < c.silent ? 0 : -v);
      dsp->ringWrite++;
    }
    EXPECT_EQ(host_audio_leading_silence(dsp, c.keep), c.dropped) << c.silent << " silent, " << c.sound << " sound";
  }
  dsp_free(dsp);
}
