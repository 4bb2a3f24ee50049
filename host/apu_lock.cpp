// The audio lock with its per-thread depth and the producer's release hook.
#include "host/apu_lock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "host/host_clock.h"
#include "host/host_profile.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

// One recursive mutex guards the audio state, and a thread-local depth counts how often the
// current thread took it through RtlApuLock. On a thread marked as producer, the outermost acquire
// and release do extra work: with profiling on, the wait is timed and the queue sampled, and the
// release hook runs last.
static std::recursive_mutex g_audio_mutex;
static thread_local i32 g_apu_lock_depth = 0;
static thread_local bool g_audio_producer_active = false;
static std::atomic<HostApuReleaseHook> s_release_hook{nullptr};

void RtlApuLock() {
  // The producer's outermost acquisitions are timed for the host profiler.
  if (g_audio_producer_active && g_profile && g_apu_lock_depth == 0) {
    const double start = MonotonicSeconds();
    g_audio_mutex.lock();
    // Added once the mutex is held, so this update is made under the lock.
    g_profile_audio.mutex_wait_seconds += MonotonicSeconds() - start;
    g_profile_audio.mutex_calls++;
  } else {
    g_audio_mutex.lock();
  }
  g_apu_lock_depth++;
}

void RtlApuUnlock() {
  if (g_apu_lock_depth <= 0) {
    // Releasing a mutex this thread does not hold would corrupt it; refuse.
    static std::atomic<bool> s_reported{false};
    if (!s_reported.exchange(true)) fprintf(stderr, "[audio] RtlApuUnlock without a matching RtlApuLock ignored\n");
    return;
  }
  g_apu_lock_depth--;
  if (g_apu_lock_depth == 0 && g_audio_producer_active && g_profile && g_snes && g_snes->apu && g_snes->apu->dsp) {
    const u32 queued = dsp_available(g_snes->apu->dsp);
    if (queued > g_profile_audio_queue_peak) g_profile_audio_queue_peak = queued;
  }
  g_audio_mutex.unlock();
  if (g_apu_lock_depth == 0 && g_audio_producer_active) {
    // Called after the unlock, since a hook that waits for the consumer would otherwise hold the
    // mutex the consumer needs.
    HostApuReleaseHook hook = s_release_hook.load();
    if (hook) hook();
  }
}

i32 RtlApuLockDepth() { return g_apu_lock_depth; }

void host_audio_set_producer_active(bool active) { g_audio_producer_active = active; }
bool host_audio_producer_active() { return g_audio_producer_active; }

void host_apu_set_release_hook(HostApuReleaseHook hook) { s_release_hook.store(hook); }

// This leaves the depth unchanged, so a release through RtlApuUnlock would not match it; pair it
// with host_audio_mutex_unlock.
void host_audio_mutex_lock() { g_audio_mutex.lock(); }
void host_audio_mutex_unlock() { g_audio_mutex.unlock(); }
