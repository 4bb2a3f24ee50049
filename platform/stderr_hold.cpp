// Standard error redirected into a temporary file around one call.
#include "platform/stderr_hold.h"

#include <unistd.h>

// Points descriptor 2 at a temporary file, so text written straight to the descriptor is caught as
// well as stdio output, and keeps a copy of the old one for the release that must follow.
bool platform_stderr_hold(PlatformStderrHold* hold) {
  if (!hold) return false;
  *hold = {};
  std::fflush(stderr);
  std::FILE* held = std::tmpfile();
  if (!held) return false;
  const int saved = dup(STDERR_FILENO);
  if (saved < 0 || dup2(fileno(held), STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    std::fclose(held);
    return false;
  }
  hold->saved_fd = saved;
  hold->held = held;
  return true;
}

void platform_stderr_release(PlatformStderrHold* hold, bool replay) {
  if (!hold || hold->saved_fd < 0) return;
  std::fflush(stderr);
  dup2(hold->saved_fd, STDERR_FILENO);
  close(hold->saved_fd);
  if (replay) {
    // The writes left the shared file offset at the end, so reading has to start over from the
    // beginning.
    std::rewind(hold->held);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, hold->held)) > 0) std::fwrite(chunk, 1, n, stderr);
    std::fflush(stderr);
  }
  std::fclose(hold->held);
  *hold = {};
}
