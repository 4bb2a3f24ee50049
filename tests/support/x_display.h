// A real X display for the presenter tests: the one in $DISPLAY when SDL's x11
// video driver can open it, else a private Xvfb started with -displayfd (so
// parallel test processes never pick the same display), stopped at exit.
// OpenGL then runs on Mesa's llvmpipe.
#pragma once
#include <SDL.h>

#include <string>

namespace zvtest {

// True with SDL's video subsystem initialised on an X display; false with the
// reason in `why` when no display can be opened or started.
bool x_display_video_init(std::string* why);

// Skips the current test with a clear message when there is no X display.
#define ZV_REQUIRE_X_DISPLAY()                                            \
  do {                                                                    \
    std::string why_;                                                     \
    if (!zvtest::x_display_video_init(&why_)) GTEST_SKIP() << why_;       \
  } while (0)

// A shown window of the given size (OpenGL-capable when `gl`).
SDL_Window* x_display_window(int w, int h, bool gl);

}  // namespace zvtest
