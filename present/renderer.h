// The presenter table, the renderer list the player chooses from, the choice
// made from [Graphics] Renderer and OutputMethod, and the two rules every
// presenter shares: the vsync interval and the aspect fit of the picture.
#pragma once
#include "base/types.h"

struct SDL_Window;

// Six slots, in this order; the host fills its live copy once at start-up.
struct RendererFuncs {
  bool (*Init)(SDL_Window* window);
  void (*Destroy)();
  void (*GetOutputSize)(int* width, int* height);
  // A buffer of width x height 0xAARRGGBB words, rows `pitch` bytes apart;
  // a null buffer skips the frame (EndDraw still follows).
  void (*BeginDraw)(int width, int height, u8** pixels, int* pitch);
  void (*EndDraw)();
  void (*Reconfigure)();
};

// What the presenters ask the host about the frame they show; the host fills
// it at start. Until then it answers the host's own starting values.
struct PresentHostCalls {
  i32 (*frame_width)();  // the console frame's size
  i32 (*frame_height)();
  double (*simulation_hz)();
  u32 (*present_frame)();  // number of the frame being presented
};
extern PresentHostCalls g_present_host;

extern const RendererFuncs kSdlRendererFuncs;
extern const RendererFuncs kOpenGLRendererFuncs;

// ---- renderer list ----
constexpr int kRendererMaxRows = 12;
extern char g_renderer_id[kRendererMaxRows][32];
extern char g_renderer_label[kRendererMaxRows][32];
extern int g_renderer_count;

// Builds the list from SDL's render drivers on the first call.
void RendererEnumerate();
// Builds the list from the given driver names (null entries allowed), replacing any list.
void RendererBuildList(const char* const* drivers, int count);
// Index of the row [Graphics] Renderer (or OutputMethod) asks for; 0 with a message when none matches.
int RendererChoice();
// Makes row `index` the settings' choice: Renderer, OutputMethod and SDL's render-driver hint.
void RendererApply(int index);

// ---- shared rules ----
// 0 off, 1 on, -1 adaptive, from the descriptor's presentation rate,
// [General] DisableFrameDelay and [Graphics] VSync.
int RendererVsyncInterval();

struct PresentRect {
  int x, y, w, h;
};
// Pixel aspect of [Graphics] DisplayAspect as a fraction: 7/6, 1/1, 7/8 (above 2 is 0).
void PresentPixelAspect(int display_aspect, int* num, int* den);
// The output rectangle of a width x height picture in an out_w x out_h output:
// aspect-fitted (square pixels for title-UI frames), bars thinner than one
// scaled source pixel absorbed, centred; the whole output with
// `ignore_aspect` (not for title-UI frames); 0, 0, max(out, 1) without a size.
PresentRect PresentAspectFit(int width, int height, int out_w, int out_h, int display_aspect, bool title_ui,
                             bool ignore_aspect);
