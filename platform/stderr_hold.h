// Holds back what a library prints on standard error during one call: the
// descriptor is pointed at a private temporary file and put back afterwards,
// and the held text is either replayed or dropped. Start-up uses it where a
// library answers a failure with many lines of its own and one line of ours
// says it better.
#pragma once
#include <cstdio>

struct PlatformStderrHold {
  int saved_fd = -1;
  std::FILE* held = nullptr;
};

// Flushes stderr and starts holding; false (nothing changed) when the
// temporary file or the descriptor copy cannot be made.
bool platform_stderr_hold(PlatformStderrHold* hold);
// Flushes stderr, restores the descriptor and, with `replay`, copies what was
// held to it. Harmless on a hold that did not start.
void platform_stderr_release(PlatformStderrHold* hold, bool replay);
