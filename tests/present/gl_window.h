// The OpenGL presenter in a real window for tests: creates the window, runs
// Init and presents frames, reading each one back through a display
// screenshot (taken from the drawable before the swap).
#pragma once
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "present/gl/gl_presenter.h"
#include "tests/present/present_pixels.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/x_display.h"

namespace zvtest {

inline std::string gl_temp_path(const std::string& name) {
  return temp_file_path("zv_gl_present_" + std::to_string(getpid()) + "_" + name);
}

class GlWindow {
 public:
  ~GlWindow() { close(); }
  // 0 when open; 1 without an X display; 2 when the window or the presenter
  // cannot start on it (the reason in `why`).
  int open(int w, int h, std::string* why) {
    if (!x_display_video_init(why)) return 1;
    RendererFuncs table{};
    OpenGLRenderer_Create(&table);
    window_ = x_display_window(w, h, true);
    if (!window_) {
      *why = std::string("no OpenGL window: ") + SDL_GetError();
      return 2;
    }
    if (!table.Init(window_)) {
      *why = "the OpenGL presenter cannot start on this display";
      SDL_DestroyWindow(window_);
      window_ = nullptr;
      return 2;
    }
    return 0;
  }
  void close() {
    if (!window_) return;
    OpenGLRenderer_Destroy();
    SDL_DestroyWindow(window_);
    window_ = nullptr;
  }
  // Presents one w x h frame filled by `fill` (the pattern when empty) and
  // returns the drawable as it was before the swap.
  Picture present(int w, int h, int seed, const std::function<void(u8*, int)>& fill = {}) {
    const std::string shot = gl_temp_path("frame.bmp");
    u8* pixels = nullptr;
    int pitch = 0;
    OpenGLRenderer_BeginDraw(w, h, &pixels, &pitch);
    if (pixels) {
      if (fill) fill(pixels, pitch);
      else fill_pattern(pixels, pitch, w, h, seed);
    }
    if (before_end) before_end();
    OpenGLRenderer_RequestScreenshotPath(shot.c_str());
    OpenGLRenderer_EndDraw();
    Picture p = load_bmp(shot);
    remove(shot.c_str());
    return p;
  }
  std::function<void()> before_end;
  SDL_Window* window() const { return window_; }

 private:
  SDL_Window* window_ = nullptr;
};

#define ZV_OPEN_GL_WINDOW(win, w, h)                 \
  do {                                                \
    std::string why_;                                 \
    const int state_ = (win).open((w), (h), &why_);   \
    if (state_ == 1) GTEST_SKIP() << why_;            \
    ASSERT_EQ(state_, 0) << why_;                     \
  } while (0)

}  // namespace zvtest
