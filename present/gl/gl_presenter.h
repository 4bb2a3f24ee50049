// The OpenGL presenter (kOpenGLRendererFuncs): GL 3.3 core through SDL with
// functions from libepoxy. Each frame is uploaded into one texture, or drawn by
// the high-definition compositor from the frame's captured layers, then drawn
// into the aspect-fitted rectangle through the loaded shader preset or a
// textured quad. BMP screenshots with a short white flash, display screenshots
// to named files, and per-present timings as CSV.
#pragma once
#include <cstddef>

#include "present/renderer.h"

struct SnesHdFrame;

typedef void (*OpenGLViewportHook)(int frame_w, int frame_h, int drawable_w, int drawable_h, int* rect);

// Requests the core 3.3 context attributes and copies kOpenGLRendererFuncs into the table.
void OpenGLRenderer_Create(RendererFuncs* table);
// 0, 1 or -1 (adaptive); applied at the next Init or Reconfigure.
void ostrelvane_opengl_set_vsync(int interval);
void ostrelvane_opengl_set_viewport(OpenGLViewportHook hook);
// The next EndDraw is a title-UI frame: no preset, no compositor, square
// pixels, nearest filtering, no viewport hook.
void ostrelvane_opengl_set_title_ui_frame(bool on);
// A sealed high-definition frame and the frame-sized overlay picture, for the current frame only.
void ostrelvane_opengl_set_hd(const SnesHdFrame* frame, const u32* overlay, size_t overlay_pitch);
void OpenGLRenderer_RequestScreenshot();
// Ignored for a null, empty or overlong (1024 or more characters) path.
void OpenGLRenderer_RequestScreenshotPath(const char* path);

bool OpenGLRenderer_Init(SDL_Window* window);
void OpenGLRenderer_Destroy();
void OpenGLRenderer_GetOutputSize(int* w, int* h);
void OpenGLRenderer_BeginDraw(int width, int height, u8** pixels, int* pitch);
void OpenGLRenderer_EndDraw();
void OpenGLRenderer_Reconfigure();

// What the last drawn frame used (for the host's diagnostics and tests).
struct OpenGLFrameInfo {
  PresentRect rect;
  bool shader;          // the preset drew it
  bool hd;              // the compositor drew its source
  bool resized_texture; // the upload redefined the texture
  bool swapped;
};
OpenGLFrameInfo OpenGLRenderer_LastFrame();

// ---- GL timing ----
// Takes the OSTRELVANE_GL_TIMING value: false when off or refused; true with
// rows allocated and the CSV written by GlTimingFinish (registered at exit).
bool GlTimingConfigure(const char* value);
// Writes the CSV once (an existing file is kept) and frees the rows.
void GlTimingFinish();

// ---- BMP ----
// Writes a 32-bit BMP of rows stored bottom row first (BGRA bytes); true only
// when every byte was written and the file closed.
bool PresentWriteBmp(const char* path, const u8* bottom_up_bgra, int width, int height);
