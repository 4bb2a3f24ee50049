// Stand-in for the presenters until they land: the presenter table, a small SDL
// presenter (a streaming texture scaled into the window with the picture's
// aspect kept), and the renderer choice, which always picks it.
#pragma once
#include "runtime/types.h"

struct SDL_Window;
struct SDL_Renderer;

struct RendererFuncs {
  bool (*Init)(SDL_Window* window);
  void (*Destroy)();
  void (*GetOutputSize)(int* width, int* height);
  // A buffer of width x height 0x00RRGGBB words, rows `pitch` bytes apart; a
  // null buffer skips the frame (EndDraw still follows).
  void (*BeginDraw)(int width, int height, u8** pixels, int* pitch);
  void (*EndDraw)();
  void (*Reconfigure)();
};

extern const RendererFuncs kSdlRendererFuncs;
extern SDL_Renderer* g_renderer;

bool SdlRenderer_Init();
// Fills the table with the OpenGL presenter; the stand-in has none and gives SDL.
void OpenGLRenderer_Create(RendererFuncs* out);
int RendererChoice();
void RendererApply(int index);
void ostrelvane_opengl_set_viewport(void (*viewport)(int frame_w, int frame_h, int out_w, int out_h, int* rect));
void ostrelvane_opengl_set_vsync(int interval);
