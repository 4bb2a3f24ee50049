// The audio lock with its per-thread depth and the producer's release hook.
#include "runtime/apu_lock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "platform/clock.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

static std::recursive_mutex g_audio_mutex;
static thread_local i32 g_apu_lock_depth = 0;
static thread_local bool g_audio_producer_active = false;
static std::atomic<RtlApuReleaseHook> s_release_hook{nullptr};
static std::atomic<const RtlApuLockProfile*> s_profile{nullptr};

static const RtlApuLockProfile* profiling() {
  const RtlApuLockProfile* p = s_profile.load(std::memory_order_relaxed);
  return p && p->active && *p->active ? p : nullptr;
}

void RtlApuLock() {
  // The producer's outermost acquisitions are timed for the host profiler.
  const RtlApuLockProfile* profile = g_audio_producer_active && g_apu_lock_depth == 0 ? profiling() : nullptr;
  if (profile) {
    const u64 start = platform_monotonic_ns();
    g_audio_mutex.lock();
    *profile->wait_seconds += (double)(platform_monotonic_ns() - start) / 1e9;
    (*profile->calls)++;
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
  const RtlApuLockProfile* profile = g_apu_lock_depth == 0 && g_audio_producer_active ? profiling() : nullptr;
  if (profile && g_snes && g_snes->apu && g_snes->apu->dsp) {
    const u32 queued = dsp_available(g_snes->apu->dsp);
    if (queued > *profile->queue_peak) *profile->queue_peak = queued;
  }
  g_audio_mutex.unlock();
  if (g_apu_lock_depth == 0 && g_audio_producer_active) {
    RtlApuReleaseHook hook = s_release_hook.load();
    if (hook) hook();
  }
}

i32 RtlApuLockDepth() { return g_apu_lock_depth; }

void rtl_apu_set_producer_active(bool active) { g_audio_producer_active = active; }
bool rtl_apu_producer_active() { return g_audio_producer_active; }

void rtl_apu_set_release_hook(RtlApuReleaseHook hook) { s_release_hook.store(hook); }

void rtl_apu_lock_set_profile(const RtlApuLockProfile* profile) { s_profile.store(profile); }

void rtl_apu_mutex_lock() { g_audio_mutex.lock(); }
void rtl_apu_mutex_unlock() { g_audio_mutex.unlock(); }
