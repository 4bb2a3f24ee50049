// The host profiler: nine stages of a frame's host work, the audio and deadline
// wait accumulators, and the FRAME_TIMING rows (one per presentation, at most
// 36,000, allocated once when the file is asked for).
#pragma once
#include <cstdio>

#include "base/types.h"

enum ProfileStageId : int {
  kStageGuest,
  kStageRasterCapture,
  kStageSurfaceAcquire,
  kStageCompose,
  kStageUploadPresent,
  kStageStateTrace,
  kStageGameHook,
  kStageEventPump,
  kStageDeadlineWait,
  kProfileStageCount,
};
extern const char* const kProfileStageNames[kProfileStageCount];

struct ProfileStage {
  double total;
  double longest;
  u32 count;
  u32 longest_frame;
  u64 thread_cycles;
};
extern ProfileStage g_timings[kProfileStageCount];

struct HostProfileAudio {
  double highwater_wait_seconds, sleep_seconds, mutex_wait_seconds;
  u64 highwater_waits, sleeps, mutex_calls;
};
extern HostProfileAudio g_profile_audio;
extern u32 g_profile_audio_queue_peak;
struct HostProfileWait {
  double requested_seconds, overshoot_seconds;
  u64 calls;
};
extern HostProfileWait g_profile_wait;

extern bool g_profile;      // profiling is active
extern u32 g_profile_frame;  // the frame the stages are charged to

constexpr u32 kFrameTimingMaxRows = 36000;
extern const char kFrameTimingHeader[];

struct ProfileMark {
  double seconds;
  u64 cycles;
};
// Both readings are 0 while profiling is off.
void ProfileStart(ProfileMark* mark);
void ProfileEnd(int stage, ProfileMark mark);

// Profiling set-up from the switches: FRAME_TIMING (also allocates the rows),
// HOST_PROFILE and HOST_PROFILE_START_FRAME.
void host_profile_configure(const char* frame_timing_path, bool host_profile, u32 start_frame);
bool host_profile_enabled();
u32 host_profile_start_frame();
// Turns profiling on once frame `frame` is reached.
void host_profile_frame_begins(u32 frame, double now);
// Timing rows are being collected (active, rows allocated, room left).
bool host_profile_collecting();
// One row for the presentation that just ended.
void host_profile_append_row(u32 frame, double present_seconds, double guest_periods);
u32 host_profile_row_count();
// The rows as the FRAME_TIMING file; false when the file cannot be written.
bool host_profile_write_rows(const char* path);
const char* host_profile_path();
// The exit breadcrumbs (only when profiling became active).
void host_profile_report(u32 frames, double now);
// Forgets everything (tests).
void host_profile_reset();
