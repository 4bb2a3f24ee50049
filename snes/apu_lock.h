// The audio lock: one mutex that serialises everything the audio thread reads
// (audio unit, port queue, DSP output ring, MSU-1, mod voices). Each thread
// counts how deep it holds it and takes the mutex only on its outermost
// acquisition; the outermost release on a thread that produces audio lets the
// producer wait for the consumer. While no other thread is announced the lock
// is only counted (no other thread can be waiting then).
#pragma once
#include "base/types.h"

void RtlApuLock();
void RtlApuUnlock();
// How many times the calling thread holds the lock through RtlApuLock.
i32 RtlApuLockDepth();

// This thread is the audio producer (the host's main loop marks it around each
// paced frame with audio open).
void rtl_apu_set_producer_active(bool active);
bool rtl_apu_producer_active();

// Called, without the lock held, after the outermost RtlApuUnlock of a producer
// thread; the audio renderer installs its wait for the consumer. Null: none.
typedef void (*RtlApuReleaseHook)();
void rtl_apu_set_release_hook(RtlApuReleaseHook hook);

// The audio callback takes the mutex directly, outside the depth RtlApuLockDepth
// reports (levels it holds this way are kept when the thread drops its counted
// ones); calls nest, and a release without a matching take is ignored.
void rtl_apu_mutex_lock();
void rtl_apu_mutex_unlock();

// Another thread (the audio device's callback) may take the lock from now on /
// no longer. The emulation thread announces it before that thread can start and
// ends it after that thread has stopped; levels it holds meanwhile stay held
// across the change. Announcements nest. A second thread found taking the lock
// while another holds it unannounced stops the program with a message (the
// check uses no read-modify-write, so it catches the misuse but cannot prevent it).
void rtl_apu_lock_begin_sharing();
void rtl_apu_lock_end_sharing();

// Counters of the host profiler. While `active` points at true, each outermost
// acquisition by a producer thread adds its wait and one call, and each
// outermost release by one raises `queue_peak` to the DSP samples queued. The
// host installs the record at start-up; null (the default) counts nothing.
struct RtlApuLockProfile {
  const bool* active;
  double* wait_seconds;
  u64* calls;
  u32* queue_peak;
};
void rtl_apu_lock_set_profile(const RtlApuLockProfile* profile);
