// The audio lock with its per-thread depth and the producer's release hook.
#include "host/apu_lock.h"

#include <atomic>
#include <cstdio>
#include <mutex>

static std::recursive_mutex g_audio_mutex;
static thread_local i32 g_apu_lock_depth = 0;
static thread_local bool g_audio_producer_active = false;
static std::atomic<HostApuReleaseHook> s_release_hook{nullptr};

void RtlApuLock() {
  g_audio_mutex.lock();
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
  g_audio_mutex.unlock();
  if (g_apu_lock_depth == 0 && g_audio_producer_active) {
    HostApuReleaseHook hook = s_release_hook.load();
    if (hook) hook();
  }
}

i32 RtlApuLockDepth() { return g_apu_lock_depth; }

void host_audio_set_producer_active(bool active) { g_audio_producer_active = active; }
bool host_audio_producer_active() { return g_audio_producer_active; }

void host_apu_set_release_hook(HostApuReleaseHook hook) { s_release_hook.store(hook); }

void host_audio_mutex_lock() { g_audio_mutex.lock(); }
void host_audio_mutex_unlock() { g_audio_mutex.unlock(); }
