// Frame probe: after every simulated frame, a few of the game's variables go
// into a memory buffer (36,000 samples, ten minutes at 60 frames a second),
// written as one CSV file at exit. Off unless ZORVEK_FRAME_PROBE names the
// output file. Main thread only.
#pragma once
#include "hostbase/game_host.h"
#include "base/types.h"

constexpr u32 kFrameProbeSamples = 36000;

// Records one sample (the first call reads the switch and allocates).
void ZorvekFrameProbe_Record(const HostFrameTiming* timing);
// Writes the file and frees the buffer; registered with atexit on allocation.
void ZorvekFrameProbe_Finish();
// Writes what was recorded, then forgets the switch, so the next record
// reads it again (tests).
void ZorvekFrameProbe_ResetForTests();
