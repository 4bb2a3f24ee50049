// The audio lock: one recursive mutex that serialises everything the audio
// thread reads (audio unit, port queue, DSP output ring, MSU-1, mod voices).
// Each thread counts how deep it holds it; the outermost release on a thread
// that produces audio lets the producer wait for the consumer.
#pragma once
#include "runtime/types.h"

void RtlApuLock();
void RtlApuUnlock();
// How many times the calling thread holds the lock through RtlApuLock.
i32 RtlApuLockDepth();

// This thread is the audio producer (the main loop marks it around each paced
// frame with audio open).
void host_audio_set_producer_active(bool active);
bool host_audio_producer_active();

// Called, without the lock held, after the outermost RtlApuUnlock of a producer
// thread; the host installs the runtime's wait for the audio consumer. Null: none.
typedef void (*HostApuReleaseHook)();
void host_apu_set_release_hook(HostApuReleaseHook hook);

// The audio callback takes the mutex directly, without the depth count.
void host_audio_mutex_lock();
void host_audio_mutex_unlock();
