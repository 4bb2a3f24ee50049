// The stand-in SDL presenter: one streaming texture, letterboxed into the window.
#include "present/renderer_standin.h"

#include <SDL.h>

SDL_Renderer* g_renderer = nullptr;
extern SDL_Window* g_window;  // the host's window

namespace {

SDL_Window* s_window = nullptr;
SDL_Texture* s_texture = nullptr;
int s_tex_w = 0, s_tex_h = 0;
int s_draw_w = 0, s_draw_h = 0;

bool init(SDL_Window* window) {
  s_window = window;
  // No vsync: the pacing clock paces the frames, and a present that waits for the
  // display would make frames late and cost the audio ring its margin.
  g_renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (!g_renderer) g_renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  return g_renderer != nullptr;
}

void destroy() {
  if (s_texture) SDL_DestroyTexture(s_texture);
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  s_texture = nullptr;
  g_renderer = nullptr;
  s_tex_w = s_tex_h = 0;
}

void output_size(int* w, int* h) {
  if (!g_renderer || SDL_GetRendererOutputSize(g_renderer, w, h) != 0) *w = *h = 0;
}

void begin_draw(int w, int h, u8** pixels, int* pitch) {
  *pixels = nullptr;
  if (!g_renderer || w <= 0 || h <= 0) return;
  if (!s_texture || w != s_tex_w || h != s_tex_h) {
    if (s_texture) SDL_DestroyTexture(s_texture);
    s_texture = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    s_tex_w = w;
    s_tex_h = h;
  }
  void* p = nullptr;
  if (!s_texture || SDL_LockTexture(s_texture, nullptr, &p, pitch) != 0) return;
  *pixels = (u8*)p;
  s_draw_w = w;
  s_draw_h = h;
}

void end_draw() {
  if (!g_renderer || !s_texture) return;
  SDL_UnlockTexture(s_texture);
  int ow = 0, oh = 0;
  output_size(&ow, &oh);
  SDL_Rect dst = {0, 0, ow, oh};
  if (s_draw_w > 0 && s_draw_h > 0 && ow > 0 && oh > 0) {
    // Aspect kept: the larger side that fits, centred.
    if ((long)ow * s_draw_h > (long)oh * s_draw_w) {
      dst.w = (int)((long)oh * s_draw_w / s_draw_h);
      dst.x = (ow - dst.w) / 2;
    } else {
      dst.h = (int)((long)ow * s_draw_h / s_draw_w);
      dst.y = (oh - dst.h) / 2;
    }
  }
  SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
  SDL_RenderClear(g_renderer);
  SDL_RenderCopy(g_renderer, s_texture, nullptr, &dst);
  SDL_RenderPresent(g_renderer);
}

void reconfigure() {}

}  // namespace

const RendererFuncs kSdlRendererFuncs = {init, destroy, output_size, begin_draw, end_draw, reconfigure};

bool SdlRenderer_Init() { return g_window ? init(g_window) : false; }
void OpenGLRenderer_Create(RendererFuncs* out) { *out = kSdlRendererFuncs; }
int RendererChoice() { return 0; }
void RendererApply(int) {}
void ostrelvane_opengl_set_viewport(void (*)(int, int, int, int, int*)) {}
void ostrelvane_opengl_set_vsync(int) {}
