// Stand-in for the timing record of the host descriptor's after-frame hook
// until the descriptor lands.
#pragma once
#include "runtime/types.h"

struct HostFrameTiming {
  u32 frame_number;        // frames simulated so far, this one included
  double elapsed_seconds;  // since the start time taken before the main loop
  double frame_seconds;    // since the start of this frame's simulation step
  u32 audio_rate_hz;       // 0 when audio is disabled
};
