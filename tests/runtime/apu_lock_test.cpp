// The audio lock: recursion with a per-thread depth, exclusion between
// threads once another thread is announced (and across the announcement), and
// the producer's release hook after the outermost unlock only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "snes/apu_lock.h"

namespace {
// Other threads take the lock while this is in scope.
struct Sharing {
  Sharing() { rtl_apu_lock_begin_sharing(); }
  ~Sharing() { rtl_apu_lock_end_sharing(); }
};
}  // namespace

static std::atomic<int> s_hook_calls{0};
static std::atomic<i32> s_depth_seen_in_hook{-1};
static void count_release() {
  s_hook_calls++;
  s_depth_seen_in_hook = RtlApuLockDepth();
}

TEST(ApuLock, NestedProducerUnlockWaitsOnceAfterTheOutermost) {
  rtl_apu_set_release_hook(count_release);
  rtl_apu_set_producer_active(true);
  s_hook_calls = 0;
  RtlApuLock();
  RtlApuLock();
  EXPECT_EQ(RtlApuLockDepth(), 2);
  RtlApuUnlock();
  EXPECT_EQ(s_hook_calls, 0);
  RtlApuUnlock();
  EXPECT_EQ(s_hook_calls, 1);
  EXPECT_EQ(s_depth_seen_in_hook, 0);  // the wait runs without the lock

  // A thread that is not the producer never waits.
  rtl_apu_set_producer_active(false);
  RtlApuLock();
  RtlApuUnlock();
  EXPECT_EQ(s_hook_calls, 1);
  rtl_apu_set_release_hook(nullptr);
}

TEST(ApuLock, DepthIsPerThreadAndTheLockExcludesOthers) {
  Sharing sharing;
  RtlApuLock();
  std::atomic<bool> other_got_it{false};
  std::atomic<i32> other_depth_before{-1};
  std::thread t([&] {
    other_depth_before = RtlApuLockDepth();
    RtlApuLock();
    other_got_it = true;
    RtlApuUnlock();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(other_got_it);  // still blocked behind this thread
  EXPECT_EQ(RtlApuLockDepth(), 1);
  RtlApuUnlock();
  t.join();
  EXPECT_TRUE(other_got_it);
  EXPECT_EQ(other_depth_before, 0);
  EXPECT_EQ(RtlApuLockDepth(), 0);
}

TEST(ApuLock, UnmatchedUnlockIsIgnored) {
  RtlApuUnlock();
  EXPECT_EQ(RtlApuLockDepth(), 0);
  // The mutex is still usable by another thread afterwards.
  Sharing sharing;
  std::thread t([] {
    RtlApuLock();
    RtlApuUnlock();
  });
  t.join();
  RtlApuLock();
  EXPECT_EQ(RtlApuLockDepth(), 1);
  RtlApuUnlock();
}

// The host profiler's counters: only a producer's outermost acquisitions, and
// only while the profiler's switch is on.
TEST(ApuLock, ProfileCountsTheProducersOutermostAcquisitions) {
  bool on = true;
  double wait = 0;
  u64 calls = 0;
  u32 peak = 0;
  const RtlApuLockProfile profile = {&on, &wait, &calls, &peak};
  rtl_apu_lock_set_profile(&profile);
  RtlApuLock();  // not the producer
  RtlApuUnlock();
  EXPECT_EQ(calls, 0u);
  rtl_apu_set_producer_active(true);
  RtlApuLock();
  RtlApuLock();
  RtlApuUnlock();
  RtlApuUnlock();
  EXPECT_EQ(calls, 1u);
  EXPECT_GE(wait, 0.0);
  on = false;
  RtlApuLock();
  RtlApuUnlock();
  EXPECT_EQ(calls, 1u);
  rtl_apu_set_producer_active(false);
  rtl_apu_lock_set_profile(nullptr);
}

// The audio callback's direct hold and the counted levels share one mutex: they
// nest on one thread in any order, dropping the counted levels keeps the direct
// hold, and another thread waits until both are gone.
TEST(ApuLock, DirectAndCountedHoldsNestAndExcludeTogether) {
  Sharing sharing;
  std::atomic<bool> other_in{false};
  auto other_tries = [&] {
    return std::thread([&] {
      RtlApuLock();
      other_in = true;
      RtlApuUnlock();
    });
  };
  rtl_apu_mutex_lock();
  RtlApuLock();
  rtl_apu_mutex_lock();
  EXPECT_EQ(RtlApuLockDepth(), 1);
  RtlApuUnlock();  // the direct holds remain
  std::thread t = other_tries();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(other_in);
  rtl_apu_mutex_unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(other_in);
  rtl_apu_mutex_unlock();
  t.join();
  EXPECT_TRUE(other_in);
  rtl_apu_mutex_unlock();  // unmatched: ignored, the mutex stays free
  RtlApuLock();
  EXPECT_EQ(RtlApuLockDepth(), 1);
  RtlApuUnlock();
}

// Threads taking the lock by either entry, with waiters queued behind each
// other, never overlap and never lose a wake-up.
TEST(ApuLock, ContendedThreadsNeverOverlap) {
  constexpr int kThreads = 4, kRounds = 20000;
  Sharing sharing;
  long shared = 0;
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; r++) {
        const bool direct = (i + r) % 2 == 0;
        if (direct) rtl_apu_mutex_lock(); else RtlApuLock();
        // Relaxed, so that only the lock orders the plain counter (a race on it shows
        // under the thread sanitizer).
        if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps++;
        shared++;
        inside.fetch_sub(1, std::memory_order_relaxed);
        if (direct) rtl_apu_mutex_unlock(); else RtlApuUnlock();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(shared, (long)kThreads * kRounds);
}

// The desktop program opens and closes its audio device on the emulation thread,
// possibly while that thread holds the lock: levels taken before the device's
// thread exists must exclude it once it runs, and levels still held when it has
// stopped must leave the mutex free for the next device. Each round opens a
// "device" thread that takes the lock directly, as the callback does.
TEST(ApuLock, DeviceOpenedAndClosedWhileTheEmulationThreadHoldsTheLock) {
  constexpr int kRounds = 60;
  std::atomic<int> inside{0}, overlaps{0};
  long shared = 0;
  auto critical = [&] {
    if (inside.fetch_add(1, std::memory_order_relaxed) != 0) overlaps++;
    shared++;
    inside.fetch_sub(1, std::memory_order_relaxed);
  };
  for (int round = 0; round < kRounds; round++) {
    const int held_at_open = round % 3, held_at_close = (round / 3) % 2;
    for (int i = 0; i < held_at_open; i++) RtlApuLock();
    if (round % 4 == 1) rtl_apu_mutex_lock();  // the callback's own kind of hold, too
    const bool holding = held_at_open > 0 || round % 4 == 1;
    rtl_apu_lock_begin_sharing();
    std::atomic<bool> stop{false};
    std::atomic<int> entries{0};
    std::thread device([&] {
      while (!stop.load()) {
        rtl_apu_mutex_lock();
        critical();
        entries++;
        rtl_apu_mutex_unlock();
      }
    });
    if (holding) {
      for (int i = 0; i < 20; i++) {
        critical();
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      EXPECT_EQ(entries.load(), 0) << "round " << round << ": the device thread got in past a hold taken before it opened";
      if (round % 4 == 1) rtl_apu_mutex_unlock();
      for (int i = 0; i < held_at_open; i++) RtlApuUnlock();
    }
    for (int i = 0; i < 200; i++) {
      RtlApuLock();
      critical();
      RtlApuUnlock();
    }
    // A mutex left held by an earlier round would keep the device out for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (entries.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (entries.load() == 0) {
      ADD_FAILURE() << "round " << round << ": the device thread never got the lock";
      std::abort();
    }
    stop = true;
    device.join();
    for (int i = 0; i < held_at_close; i++) RtlApuLock();
    rtl_apu_lock_end_sharing();
    critical();
    for (int i = 0; i < held_at_close; i++) RtlApuUnlock();
    EXPECT_EQ(RtlApuLockDepth(), 0);
  }
  EXPECT_EQ(overlaps.load(), 0);
}

// Without the announcement the lock cannot keep a second thread out, so a
// second thread that takes it while the first holds it stops the program.
TEST(ApuLockDeathTest, UnannouncedSecondThreadStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RtlApuLock();
        std::thread t([] { rtl_apu_mutex_lock(); });
        t.join();
      },
      "while it was not shared");
}
