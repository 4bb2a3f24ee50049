// Host profiling and the FRAME_TIMING file.
#include "host/diag/host_profile.h"

#include <cstring>
#include <string>
#include <vector>

#include "host/loop/host_clock.h"
#include "hostbase/host_report.h"
#include "platform/clock.h"
#include "platform/cpu_number.h"
#include "snes/apu_lock.h"

// Measures the stages of a frame's host work and turns running totals into one row per
// presentation. ProfileStart and ProfileEnd bracket a stage and add to g_timings;
// host_profile_append_row stores how far those totals moved since the previous row.
// host_profile_configure must come first, then host_profile_frame_begins turns measuring on once
// the start frame is reached. The names here are indexed by ProfileStageId, so both lists must
// keep the same order.
const char* const kProfileStageNames[kProfileStageCount] = {
    "guest",       "raster-capture", "surface-acquire", "compose",       "upload-present",
    "state-trace", "game-hook",      "event-pump",      "deadline-wait",
};

// The 32 columns must match what host_profile_write_rows prints: 3 for the frame, 9 stage times, 9
// stage cycle counts, then 11 for the processor, audio and wait. A new stage therefore needs two
// new columns here.
const char kFrameTimingHeader[] =
    "frame,present_seconds,guest_periods,guest_ms,raster_ms,acquire_ms,compose_ms,present_ms,trace_ms,hook_ms,events_"
    "ms,wait_ms,guest_thread_cycles,raster_thread_cycles,acquire_thread_cycles,compose_thread_cycles,present_thread_"
    "cycles,trace_thread_cycles,hook_thread_cycles,events_thread_cycles,wait_thread_cycles,processor,audio_highwater_"
    "wait_ms,audio_sleep_ms,audio_mutex_wait_ms,audio_highwater_waits,audio_highwater_sleeps,audio_mutex_calls,audio_"
    "queue_peak,wait_requested_ms,wait_overshoot_ms,wait_calls\n";

ProfileStage g_timings[kProfileStageCount];
HostProfileAudio g_profile_audio;
u32 g_profile_audio_queue_peak = 0;
HostProfileWait g_profile_wait;
bool g_profile = false;
u32 g_profile_frame = 0;

namespace {

struct FrameTimingRow {
  u32 frame;
  double present_seconds;
  double guest_periods;
  double stage_seconds[kProfileStageCount];
  u64 stage_cycles[kProfileStageCount];
  u32 processor;
  HostProfileAudio audio;
  u32 audio_queue_peak;
  HostProfileWait wait;
};

bool s_enabled = false;
u32 s_start_frame = 1;
double s_start_seconds = 0;
std::string s_path;
std::vector<FrameTimingRow> s_rows;  // capacity reserved once
// Totals as they stood at the last row; the next row is the difference from them.
ProfileStage s_prev[kProfileStageCount];
HostProfileAudio s_prev_audio;

}  // namespace

void ProfileStart(ProfileMark* mark) {
  if (!g_profile) {
    // Zero seconds also serves as the "not started" mark: ProfileEnd drops it, so a stage already
    // running when profiling turns on is not charged with a bogus duration.
    mark->seconds = 0;
    mark->cycles = 0;
    return;
  }
  mark->seconds = MonotonicSeconds();
  mark->cycles = platform_thread_cpu_ns();
}

void ProfileEnd(int stage, ProfileMark mark) {
  if (!g_profile || mark.seconds == 0 || stage < 0 || stage >= kProfileStageCount) return;
  ProfileStage& s = g_timings[stage];
  const double elapsed = MonotonicSeconds() - mark.seconds;
  s.total += elapsed;
  // The strict comparison keeps the earliest frame when two are equally long.
  if (elapsed > s.longest) {
    s.longest = elapsed;
    s.longest_frame = g_profile_frame;
  }
  s.count++;
  const u64 cycles = platform_thread_cpu_ns();
  // A zero mark or a reading that has not advanced adds nothing, which also keeps the unsigned
  // subtraction from wrapping. Start and end must run on the same thread for the difference to
  // mean anything.
  if (mark.cycles && cycles > mark.cycles) s.thread_cycles += cycles - mark.cycles;
}

// The audio lock charges the producer's waits to the audio accumulators.
static const RtlApuLockProfile kApuLockProfile = {&g_profile, &g_profile_audio.mutex_wait_seconds,
                                                  &g_profile_audio.mutex_calls, &g_profile_audio_queue_peak};

void host_profile_configure(const char* frame_timing_path, bool host_profile, u32 start_frame) {
  // The record holds addresses, not values, so a later change of g_profile shows through it
  // without another call.
  rtl_apu_lock_set_profile(&kApuLockProfile);
  s_path = frame_timing_path ? frame_timing_path : "";
  s_enabled = !s_path.empty() || host_profile;
  s_start_frame = start_frame ? start_frame : 1;
  // Rows are reserved only when a path is given. host_profile_collecting tests the capacity, so
  // with host_profile alone on a fresh vector the stages are totalled but no rows are kept.
  if (!s_path.empty() && s_rows.capacity() < kFrameTimingMaxRows) s_rows.reserve(kFrameTimingMaxRows);
}

bool host_profile_enabled() { return s_enabled; }
u32 host_profile_start_frame() { return s_start_frame; }
const char* host_profile_path() { return s_path.empty() ? nullptr : s_path.c_str(); }

void host_profile_frame_begins(u32 frame, double now) {
  g_profile_frame = frame;
  // Using >= copes with skipped numbers: with start frame 100 and calls for 99 and then 102,
  // profiling begins at 102. The g_profile test makes this happen once, so the time origin stays
  // fixed.
  if (s_enabled && !g_profile && frame >= s_start_frame) {
    g_profile = true;
    s_start_seconds = now;
  }
}

// After 36000 rows no more are added, but the stage totals go on growing for host_profile_report.
bool host_profile_collecting() { return g_profile && s_rows.capacity() > 0 && s_rows.size() < kFrameTimingMaxRows; }

void host_profile_append_row(u32 frame, double present_seconds, double guest_periods) {
  if (!host_profile_collecting()) return;
  FrameTimingRow r = {};
  r.frame = frame;
  r.present_seconds = present_seconds - s_start_seconds;
  r.guest_periods = guest_periods;
  for (int i = 0; i < kProfileStageCount; i++) {
    // A total of 0.050 s at the last row and 0.058 s now gives 0.008 s. A stage that ran several
    // times in between is summed into one figure.
    r.stage_seconds[i] = g_timings[i].total - s_prev[i].total;
    r.stage_cycles[i] = g_timings[i].thread_cycles - s_prev[i].thread_cycles;
    s_prev[i] = g_timings[i];
  }
  r.processor = platform_current_processor();
  r.audio.highwater_wait_seconds = g_profile_audio.highwater_wait_seconds - s_prev_audio.highwater_wait_seconds;
  r.audio.sleep_seconds = g_profile_audio.sleep_seconds - s_prev_audio.sleep_seconds;
  r.audio.mutex_wait_seconds = g_profile_audio.mutex_wait_seconds - s_prev_audio.mutex_wait_seconds;
  r.audio.highwater_waits = g_profile_audio.highwater_waits - s_prev_audio.highwater_waits;
  r.audio.sleeps = g_profile_audio.sleeps - s_prev_audio.sleeps;
  r.audio.mutex_calls = g_profile_audio.mutex_calls - s_prev_audio.mutex_calls;
  s_prev_audio = g_profile_audio;
  r.audio_queue_peak = g_profile_audio_queue_peak;
  // A peak cannot be had by subtracting totals, so it starts again from 0 for each row. The wait
  // record below is likewise taken whole and cleared.
  g_profile_audio_queue_peak = 0;
  r.wait = g_profile_wait;
  g_profile_wait = HostProfileWait();
  s_rows.push_back(r);  // within the reserved capacity: no allocation
}

u32 host_profile_row_count() { return (u32)s_rows.size(); }

bool host_profile_write_rows(const char* path) {
  std::FILE* f = std::fopen(path, "w");
  if (!f) return false;
  std::fputs(kFrameTimingHeader, f);
  for (const FrameTimingRow& r : s_rows) {
    std::fprintf(f, "%u,%.9f,%.6f", r.frame, r.present_seconds, r.guest_periods);
    // Seconds are kept internally and become milliseconds only on output.
    for (double s : r.stage_seconds) std::fprintf(f, ",%.6f", s * 1000.0);
    for (u64 c : r.stage_cycles) std::fprintf(f, ",%llu", (unsigned long long)c);
    std::fprintf(f, ",%u,%.6f,%.6f,%.6f,%llu,%llu,%llu,%u,%.6f,%.6f,%llu\n", r.processor,
                 r.audio.highwater_wait_seconds * 1000.0, r.audio.sleep_seconds * 1000.0,
                 r.audio.mutex_wait_seconds * 1000.0, (unsigned long long)r.audio.highwater_waits,
                 (unsigned long long)r.audio.sleeps, (unsigned long long)r.audio.mutex_calls, r.audio_queue_peak,
                 r.wait.requested_seconds * 1000.0, r.wait.overshoot_seconds * 1000.0,
                 (unsigned long long)r.wait.calls);
  }
  // Closing writes out what stdio still buffers, so a full disk may first show up here.
  return std::fclose(f) == 0;
}

void host_profile_report(u32 frames, double now) {
  // If the start frame was never reached there is nothing to report.
  if (!g_profile) return;
  host_report_breadcrumb("video profile window: first=%u last=%u seconds=%.6f presentations=%u", s_start_frame, frames,
                         now - s_start_seconds, g_timings[kStageUploadPresent].count);
  for (int i = 0; i < kProfileStageCount; i++) {
    const ProfileStage& s = g_timings[i];
    // A stage that never ran has count 0 and prints a mean of 0 instead of dividing by it. A total
    // of 0.010 s over 4 runs prints 2.500.
    host_report_breadcrumb("video profile: stage=%s count=%u total_ms=%.3f mean_ms=%.3f max_ms=%.3f max_frame=%u",
                           kProfileStageNames[i], s.count, s.total * 1000.0,
                           s.count ? s.total * 1000.0 / s.count : 0.0, s.longest * 1000.0, s.longest_frame);
  }
}

void host_profile_reset() {
  // The totals and their previous copies must be cleared together, or the first row afterwards
  // would subtract old values from new ones.
  std::memset(g_timings, 0, sizeof g_timings);
  std::memset(s_prev, 0, sizeof s_prev);
  g_profile_audio = HostProfileAudio();
  s_prev_audio = HostProfileAudio();
  g_profile_audio_queue_peak = 0;
  g_profile_wait = HostProfileWait();
  g_profile = false;
  g_profile_frame = 0;
  s_enabled = false;
  s_start_frame = 1;
  s_path.clear();
  s_rows.clear();
}
