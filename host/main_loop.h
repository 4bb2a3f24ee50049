// The main loop: one thread runs events, simulation and presentation. Each
// iteration pumps SDL events, asks the pacing clock whether a frame is due, runs
// at most one frame through RtlRunFrame, captures and presents it, and
// otherwise waits precisely for the next deadline.
#pragma once
#include <cstdio>

#include "host/host_clock.h"
#include "runtime/types.h"

struct HostLoop {
  bool running;
  u32 frames;              // frames simulated
  u64 presentations;
  const char* stop_reason;  // initially "loop ended"
  u32 frame_limit;          // RUN_FRAMES - 1, or 0xFFFFFFFF
  std::FILE* state_trace;
  u32 state_trace_start;
  double start_seconds;
  double start_cpu_seconds;
  double presentation_hz;
  HostClock clock;
  bool last_paused;
  double last_reading;  // monotonic time of the previous iteration (hiccup check)
};

// Loop preparation: reads the switches, takes the start times, resets the clock.
void host_main_loop_prepare(HostLoop* loop);
void host_main_loop_run(HostLoop* loop);
// Shutdown part of the loop: closes the state trace, writes the timing file.
void host_main_loop_finish(HostLoop* loop);

// Sleeps until the monotonic deadline (seconds).
void WaitUntil(double deadline);
// The frame limit from a RUN_FRAMES text: its value minus 1, or 0xFFFFFFFF
// without one (0 means no limit).
u32 host_frame_limit(const char* run_frames);
// The state trace line of one frame.
int host_state_trace_line(char* out, size_t size, u32 frame, u32 wram_crc);
// Takes the frame's picture through the title's hooks.
void CaptureSimulationFrame(u32 frame);
// The hiccup check: a gap of more than 0.05 s since the previous iteration's
// reading requests a clock reset.
bool host_hiccup(double previous, double now);
