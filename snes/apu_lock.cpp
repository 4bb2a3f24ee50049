// The audio lock with its per-thread depth and the producer's release hook.
#include "snes/apu_lock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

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

// What a thread holds: levels through RtlApuLock and through rtl_apu_mutex_lock
// (the lock is held while either is above 0), and whether its outermost take
// went through the mutex.
struct LockDepths {
  i32 counted;
  i32 direct;
  bool holds_mutex;
};
thread_local LockDepths g_depths = {0, 0, false};

// Announced threads besides the emulation thread that may take the lock (the
// audio device's callback). While there are none, no other thread can be
// waiting, so the outermost take and release only count: no atomic
// read-modify-write, which costs tens of cycles twice on every catch-up.
std::atomic<u32> g_sharers{0};
// The thread holding the lock while it is not shared, to catch a second thread
// that takes it without the announcement (null: none).
std::atomic<const LockDepths*> g_solo_holder{nullptr};

[[noreturn, gnu::noinline]] void unannounced_second_thread() {
  fprintf(stderr,
          "[audio] a second thread took the audio lock while it was not shared "
          "(rtl_apu_lock_begin_sharing missing); exclusion cannot be kept\n");
  abort();
}

inline bool holding(const LockDepths& d) { return d.counted + d.direct != 0; }

inline void take_outermost() {
  LockDepths& d = g_depths;
  if (holding(d)) return;
  if (g_sharers.load(std::memory_order_acquire) != 0) {
    g_audio_mutex.lock();
    d.holds_mutex = true;
    return;
  }
  if (g_solo_holder.load(std::memory_order_relaxed) != nullptr) unannounced_second_thread();
  g_solo_holder.store(&d, std::memory_order_relaxed);
}

inline void drop_outermost() {
  LockDepths& d = g_depths;
  if (holding(d)) return;
  if (d.holds_mutex) {
    d.holds_mutex = false;
    g_audio_mutex.unlock();
  } else {
    g_solo_holder.store(nullptr, std::memory_order_relaxed);
  }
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

void rtl_apu_lock_begin_sharing() {
  LockDepths& d = g_depths;
  if (g_sharers.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  const LockDepths* holder = g_solo_holder.load(std::memory_order_relaxed);
  if (holder && holder != &d) unannounced_second_thread();
  if (holding(d) && !d.holds_mutex) {
    // This thread's levels so far only counted: make them a real hold before
    // the other thread can start.
    g_audio_mutex.lock();
    d.holds_mutex = true;
    g_solo_holder.store(nullptr, std::memory_order_relaxed);
  }
}

void rtl_apu_lock_end_sharing() {
  // Levels this thread still holds keep the mutex until their outermost release.
  u32 sharers = g_sharers.load(std::memory_order_relaxed);
  while (sharers != 0 && !g_sharers.compare_exchange_weak(sharers, sharers - 1, std::memory_order_acq_rel)) {
  }
}
