// The audio thread drains the output ring while the main thread catches the APU
// up through one very long frame: the catch-up lets the consumer in between its
// slices, the producer wait holds the ring below overflow, nothing deadlocks and
// every frame the S-DSP made reaches the ring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "audio_test_console.h"

using audiotest::AudioConsole;

namespace {

// The host's wait: until the ring holds at most 4,096 frames, testing every
// millisecond, or 250 ms when the consumer seems stalled.
std::atomic<int> s_waits{0};
std::atomic<u32> s_max_seen{0};
void host_like_wait() {
  s_waits++;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    RtlApuLock();
    u32 avail = g_snes && g_snes->apu ? dsp_available(g_snes->apu->dsp) : 0;
    RtlApuUnlock();
    if (avail > s_max_seen) s_max_seen = avail;
    if (avail <= 4096) return;
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(250)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

u64 dsp_steps_between(u64 from_cycle, u64 to_cycle) {
  // One S-DSP step at every cycle that is a multiple of 32.
  return (to_cycle + 31) / 32 - (from_cycle + 31) / 32;
}

class ApuSyncThreads : public AudioConsole {};

TEST_F(ApuSyncThreads, ConsumerDrainsDuringALongCatchUpWithoutLoss) {
  RtlSetAudioOutputRate(48000);
  RtlAudioSetProducerWait(host_like_wait);
  g_extended_frame_timing = 1;
  snes_frame_counter = 1;
  rtl_apu_frame_begin();
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();  // maps the queue
  RtlApuUnlock();

  rtl_apu_lock_begin_sharing();  // the consumer renders from its own thread
  std::atomic<bool> stop{false};
  std::atomic<bool> catching_up{false};
  std::atomic<int> renders_during{0};
  std::atomic<u64> frames_out{0};
  std::thread consumer([&] {
    std::vector<i16> buf(2 * 512);
    while (!stop) {
      RtlRenderAudio(buf.data(), 512, 2);
      frames_out += 512;
      if (catching_up) renders_during++;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  u32 write0 = dsp->ringWrite;
  u32 read0 = dsp->ringRead;
  u64 cycle0 = apu->portClock;
  // One frame 40 nominal frames long: 683,520 APU cycles, 21,360 S-DSP frames,
  // well beyond the 8,192 the ring holds.
  g_cpu.master_clock += 40 * 357368ull;
  snes_frame_counter++;
  s_waits = 0;
  s_max_seen = 0;
  auto done = std::async(std::launch::async, [&] {
    rtl_apu_set_producer_active(true);
    catching_up = true;
    rtl_apu_frame_boundary();
    catching_up = false;
    rtl_apu_set_producer_active(false);
  });
  bool finished = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  stop = true;
  consumer.join();
  if (!finished) {
    ADD_FAILURE() << "catch-up did not finish: deadlock";
    std::abort();
  }
  rtl_apu_lock_end_sharing();

  u64 cycles = apu->portClock - cycle0;
  EXPECT_EQ(cycles, 40u * 17088u) << "the whole frame was caught up";
  u64 steps = dsp_steps_between(cycle0, apu->portClock);
  EXPECT_EQ(dsp->ringWrite - write0, steps) << "no S-DSP frame was dropped";
  EXPECT_EQ((u64)(dsp->ringRead - read0) + dsp_available(dsp), steps + (write0 - read0));
  EXPECT_GT(renders_during.load(), 0) << "the consumer got in between slices";
  EXPECT_GT(s_waits.load(), 0) << "the producer waited for the consumer";
  EXPECT_LT(s_max_seen.load(), kDspRingFrames);
  EXPECT_GT(dsp->ringRead - read0, 8192u) << "more than a ring's worth reached the renderer";
}

}  // namespace
