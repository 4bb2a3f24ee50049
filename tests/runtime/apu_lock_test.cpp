// The audio lock: recursion with a per-thread depth, exclusion between
// threads, and the producer's release hook after the outermost unlock only.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/apu_lock.h"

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
