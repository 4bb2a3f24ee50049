// Run-ahead: after each real frame the host runs one to four further frames with
// the same input, shows the picture of the last of them and rolls the console
// back to the end of the real frame, so a button press shows that many frames
// earlier. It changes latency, never results: after every host frame the game
// state, the frame counter and the audio producer position are those of the
// real frame. Main thread only.
#pragma once
#include "base/types.h"
#include "hostbase/config.h"

constexpr int kRunaheadRefusalLimit = 120;  // refused rollbacks in a row before it gives up

// The host's frame capture: final false lets the title draw the real frame,
// final true captures the current picture into the presenter's frame.
typedef void (*RunaheadCaptureFn)(void* context, bool final);

// Clamped to 0..4; prints the new count when it changes.
void snes_runahead_set_frames(int n);
// Applies OSTRELVANE_RUNAHEAD when it is set and not empty (over the host's setting).
void snes_runahead_configure();
int snes_runahead_frames();
// The count is above 0 and the console exists.
bool snes_runahead_active();
void snes_runahead_set_capture(RunaheadCaptureFn capture, void* context);
// Frees the rollback buffer; the once-only warnings may be printed again.
void snes_runahead_shutdown();
// Runs one host frame in place of RtlRunFrame; false when nothing was run (off,
// no console, no capture), and the host runs the frame itself. After true the
// frame has been captured: the host does not capture it again.
bool snes_runahead_run_frame(int input);
