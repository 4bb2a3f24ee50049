// The main loop: one thread runs events, simulation and presentation. Each
// iteration pumps SDL events, asks the pacing clock whether a frame is due, runs
// at most one frame (through run-ahead or RtlRunFrame), captures and presents
// it, and otherwise waits precisely for the next deadline.
#pragma once
#include <cstddef>
#include <cstdio>

#include "host/loop/host_clock.h"
#include "base/types.h"

// Buttons still held when an overlay closed; kept from the guest until released.
// (The one-shot requests g_savestate_menu_hotkey, g_rewind_hotkey and
// g_open_launcher_hotkey belong to the input commands.)
extern u32 g_overlay_release_mask;  // buttons still held when an overlay closed

struct HostLoop {
  bool running;
  u32 frames;  // frames simulated
  u64 presentations;
  const char* stop_reason;  // initially "loop ended"
  u32 frame_limit;          // RUN_FRAMES - 1, or 0xFFFFFFFF
  std::FILE* state_trace;
  u32 state_trace_start;
  double start_seconds;
  double start_cpu_seconds;
  double presentation_hz;
  double next_refresh_poll;
  HostClock clock;
  bool last_paused;
  double idle_presented;  // when a paused or minimized loop last presented
  bool idle_events;       // an event arrived while it slept
  bool last_minimized;
  double last_reading;  // the previous iteration's clock reading (hiccup check)
  long volume_demo_frame;
  long launcher_selftest_frame;
  u32 volume_demo_done;
};

// What one iteration calls outside the host; tests replace them.
struct HostLoopOps {
  double (*now)();
  void (*wait_until)(double deadline);
  void (*sleep_ms)(u32 ms);
  bool (*pump_events)(HostLoop* loop);  // false when a quit arrived
  bool (*run_ahead)(u32 word);          // true when run-ahead ran the frame
  void (*run_frame)(u32 word);
  void (*capture)(u32 frame);
  void (*present)();
  double (*frame_periods)();
  bool (*rewind_open)();  // opens rewind; true when it opened
  void (*rewind_loop)(bool* running);
  void (*savestate_loop)(bool* running);
  void (*title_overlay_loop)(bool* running);
  // Sleeps until an event arrives or `ms` pass; true when one is waiting. Null:
  // sleep_ms.
  bool (*wait_events)(u32 ms);
};
extern const HostLoopOps kHostLoopOps;
// Null restores the real ones.
void host_main_loop_set_ops(const HostLoopOps* ops);

// Loop preparation: reads the switches, takes the start times, resets the clock.
void host_main_loop_prepare(HostLoop* loop);
// One iteration; false when the loop is to end.
bool host_main_loop_iterate(HostLoop* loop);
void host_main_loop_run(HostLoop* loop);
// Shutdown part of the loop: closes the state trace, writes the timing file and
// leaves the exit breadcrumbs.
void host_main_loop_finish(HostLoop* loop);

// Sleeps until the monotonic deadline (seconds), counted as a deadline wait.
void WaitUntil(double deadline);
// The frame limit from a RUN_FRAMES text: its value minus 1, or 0xFFFFFFFF
// without one (0 means no limit).
u32 host_frame_limit(const char* run_frames);
// The state trace line of one frame.
int host_state_trace_line(char* out, size_t size, u32 frame, u32 wram_crc);
// Takes the frame's picture through the title's hooks.
void CaptureSimulationFrame(u32 frame);
// Run-ahead's capture callback: 0 only draws, 1 captures the frame to be shown.
void RunaheadCapture(void* frame_counter, bool capture);
// Feeds rewind and the savestate thumbnails after a frame.
void NoteStateFrame();
// The savestate browser's thumbnail: true with the size when the title drew it.
bool ComposeStateThumbnail(u32* dst, int capacity_pixels, int* w, int* h);
// Records the runtime's state generation as seen (a rewind commit's load then
// does not restart rewind).
void host_main_loop_note_state_generation();
// A gap of more than 0.05 s since the previous iteration's reading.
bool host_hiccup(double previous, double now);
