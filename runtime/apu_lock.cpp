// The audio lock with its per-thread depth and the producer's release hook.
#include "runtime/apu_lock.h"

#include <atomic>
#include <cstdio>

#include "platform/clock.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace {

// The mutex itself: 0 free, 1 held, 2 held with a thread waiting. A thread takes
// it once, on its outermost acquisition through either entry below; the levels
// above are counted per thread, so it never needs to be recursive.
class AudioMutex {
 public:
  void lock() {
    u32 expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }
  void unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
  }

 private:
  std::atomic<u32> state_{0};
};

AudioMutex g_audio_mutex;

// Levels held through RtlApuLock and through rtl_apu_mutex_lock; the mutex is
// held while either is above 0.
struct LockDepths {
  i32 counted;
  i32 direct;
};
thread_local LockDepths g_depths = {0, 0};

inline void take_outermost() {
  if (g_depths.counted + g_depths.direct == 0) g_audio_mutex.lock();
}

inline void drop_outermost() {
  if (g_depths.counted + g_depths.direct == 0) g_audio_mutex.unlock();
}

}  // namespace

static thread_local bool g_audio_producer_active = false;
static std::atomic<RtlApuReleaseHook> s_release_hook{nullptr};
static std::atomic<const RtlApuLockProfile*> s_profile{nullptr};

static const RtlApuLockProfile* profiling() {
  const RtlApuLockProfile* p = s_profile.load(std::memory_order_relaxed);
  return p && p->active && *p->active ? p : nullptr;
}

// A producer thread's outermost acquisition: timed for the host profiler.
[[gnu::noinline]] static void producer_lock() {
  const RtlApuLockProfile* profile = profiling();
  if (profile) {
    const u64 start = platform_monotonic_ns();
    take_outermost();
    *profile->wait_seconds += (double)(platform_monotonic_ns() - start) / 1e9;
    (*profile->calls)++;
  } else {
    take_outermost();
  }
}

// A producer thread's outermost release: the queue peak for the host profiler,
// then the wait for the consumer without the lock.
[[gnu::noinline]] static void producer_unlock() {
  const RtlApuLockProfile* profile = profiling();
  if (profile && g_snes && g_snes->apu && g_snes->apu->dsp) {
    const u32 queued = dsp_available(g_snes->apu->dsp);
    if (queued > *profile->queue_peak) *profile->queue_peak = queued;
  }
  drop_outermost();
  RtlApuReleaseHook hook = s_release_hook.load();
  if (hook) hook();
}

void RtlApuLock() {
  if (g_depths.counted == 0 && g_audio_producer_active) {
    producer_lock();
  } else {
    take_outermost();
  }
  g_depths.counted++;
}

void RtlApuUnlock() {
  if (g_depths.counted <= 0) {
    // Releasing a mutex this thread does not hold would corrupt it; refuse.
    static std::atomic<bool> s_reported{false};
    if (!s_reported.exchange(true)) fprintf(stderr, "[audio] RtlApuUnlock without a matching RtlApuLock ignored\n");
    return;
  }
  g_depths.counted--;
  if (g_depths.counted == 0 && g_audio_producer_active) {
    producer_unlock();
  } else {
    drop_outermost();
  }
}

i32 RtlApuLockDepth() { return g_depths.counted; }

void rtl_apu_set_producer_active(bool active) { g_audio_producer_active = active; }
bool rtl_apu_producer_active() { return g_audio_producer_active; }

void rtl_apu_set_release_hook(RtlApuReleaseHook hook) { s_release_hook.store(hook); }

void rtl_apu_lock_set_profile(const RtlApuLockProfile* profile) { s_profile.store(profile); }

void rtl_apu_mutex_lock() {
  take_outermost();
  g_depths.direct++;
}

void rtl_apu_mutex_unlock() {
  if (g_depths.direct <= 0) return;
  g_depths.direct--;
  drop_outermost();
}
