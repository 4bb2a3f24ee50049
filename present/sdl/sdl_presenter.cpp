// SDL presenter: owns its renderer and streaming texture. The buffer handed to
// the host is the texture's locked memory itself, so frames reach SDL without
// a copy here. Reads the settings and descriptor hooks; never ends the program
// while the game runs (a failed texture re-creation skips frames and retries).
#include "present/sdl/sdl_presenter.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostbase/host_report.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"

// Carries each frame from the host's pixels to the window through state shared by the functions
// below. SdlRenderer_BeginDraw matches the texture to the frame size, picks the target rectangle
// and locks the texture for the host to write into; SdlRenderer_EndDraw unlocks it, clears if
// borders show, copies it and presents. SdlRenderer_Init has to run first and SdlRenderer_Destroy
// resets the pointers, so drawing calls outside that span return early. Screenshots are read back
// between the copy and the present.
SDL_Renderer* g_renderer = nullptr;
u8 g_title_ui_frame = 0;

namespace {

SDL_Texture* s_texture = nullptr;
SDL_Window* s_window = nullptr;
u8 s_title_filter_override = 0;  // the texture carries nearest scaling for title-UI frames
// Set by Init for output method 1; keeps vsync calls away from the software renderer.
bool s_software = false;
// True from a successful lock until EndDraw, which also follows skipped frames and must not unlock
// then.
bool s_locked = false;
PresentRect s_present_rect{0, 0, 1, 1};
int s_output_w = 0, s_output_h = 0;  // the output size the present rect was fitted to
PresentRect s_source_rect{0, 0, 0, 0};

SDL_ScaleMode setting_scale_mode() { return g_config.linear_filtering ? SDL_ScaleModeLinear : SDL_ScaleModeNearest; }

// If the renderer refuses -1, plain vsync (1) is tried instead; a refusal of another interval
// leaves the setting as it was.
void apply_vsync(int interval) {
  if (SDL_RenderSetVSync(g_renderer, interval) != 0 && interval == -1) SDL_RenderSetVSync(g_renderer, 1);
}

// On failure s_texture is left null, which the other functions test for. A new texture carries the
// configured filter, so callers clear s_title_filter_override.
bool create_texture(int w, int h) {
  s_texture = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (!s_texture) return false;
  // The host's words have 0 in the alpha byte; with alpha blending the picture would be invisible.
  SDL_SetTextureBlendMode(s_texture, SDL_BLENDMODE_NONE);
  SDL_SetTextureScaleMode(s_texture, setting_scale_mode());
  return true;
}

// A missing texture or a failed query counts as a change, which sends BeginDraw down the
// re-creation path.
bool frame_size_changed(int w, int h) {
  int tw = 0, th = 0;
  if (!s_texture || SDL_QueryTexture(s_texture, nullptr, nullptr, &tw, &th) != 0) return true;
  return tw != w || th != h;
}

void save_display_screenshot(const char* path) {
  int w = 0, h = 0;
  if (SDL_GetRendererOutputSize(g_renderer, &w, &h) != 0 || w < 1 || h < 1) {
    host_report_breadcrumb("display screenshot: readback failed: %s", SDL_GetError());
    return;
  }
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface || SDL_RenderReadPixels(g_renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels,
                                       surface->pitch) != 0) {
    host_report_breadcrumb("display screenshot: readback failed: %s", SDL_GetError());
    // Also reached with a null surface when its creation failed; SDL_FreeSurface ignores null.
    SDL_FreeSurface(surface);
    return;
  }
  const bool ok = SDL_SaveBMP(surface, path) == 0;
  const bool fullscreen = s_window && (SDL_GetWindowFlags(s_window) & SDL_WINDOW_FULLSCREEN);
  host_report_breadcrumb("display screenshot: %s %s (%dx%d) frame=%u fullscreen=%d", ok ? "wrote" : "failed", path,
                         surface->w, surface->h, g_present_host.present_frame(), fullscreen ? 1 : 0);
  SDL_FreeSurface(surface);
}

}  // namespace

// Filled by position, so the order must match the fields of RendererFuncs.
const RendererFuncs kSdlRendererFuncs = {
    SdlRenderer_Init,      SdlRenderer_Destroy, SdlRenderer_GetOutputSize,
    SdlRenderer_BeginDraw, SdlRenderer_EndDraw, SdlRenderer_Reconfigure,
};

// If only the texture fails, g_renderer stays set and SdlRenderer_Destroy releases it.
bool SdlRenderer_Init(SDL_Window* window) {
  s_title_filter_override = 0;
  s_window = window;
  if (g_config.shader && *g_config.shader)
    fprintf(stderr, "Warning: Shaders are supported only with the OpenGL backend\n");
  const int interval = RendererVsyncInterval();
  s_software = g_config.output_method == 1;
  g_renderer = SDL_CreateRenderer(window, -1, s_software ? SDL_RENDERER_SOFTWARE : 0);
  if (!g_renderer) {
    printf("Failed to create renderer: %s\n", SDL_GetError());
    return false;
  }
  if (!s_software) apply_vsync(interval);

  if (HostGetenv("HOST_PROFILE") || HostGetenv("FRAME_TIMING")) {
    SDL_RendererInfo info;
    const bool have_info = SDL_GetRendererInfo(g_renderer, &info) == 0;
    // -2 marks renderer information that could not be read, apart from the real answers 0 and 1.
    const int vsync = have_info ? ((info.flags & SDL_RENDERER_PRESENTVSYNC) ? 1 : 0) : -2;
    SDL_DisplayMode mode;
    const int display = SDL_GetWindowDisplayIndex(window);
    double hz = 60.0;
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
      hz = mode.refresh_rate;
    printf("Renderer: %s (vsync=%d display_hz=%.3f simulation_hz=%.6f)\n",
           have_info && info.name ? info.name : "(unknown)", vsync, hz, g_present_host.simulation_hz());
  }

  const int snes_w = g_present_host.frame_width(), snes_h = g_present_host.frame_height();
  // Before the host knows its frame size, 256x224 serves; BeginDraw replaces the texture if the
  // first frame differs.
  const int w = snes_w > 0 ? snes_w : 256, h = snes_h > 0 ? snes_h : 224;
  if (!create_texture(w, h)) {
    printf("Failed to create texture: %s\n", SDL_GetError());
    return false;
  }
  return true;
}

void SdlRenderer_Destroy() {
  // The texture goes first: destroying the renderer frees its textures, so the pointer would be
  // stale afterwards.
  if (s_texture) SDL_DestroyTexture(s_texture);
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  s_texture = nullptr;
  g_renderer = nullptr;
  s_window = nullptr;
  s_locked = false;
}

void SdlRenderer_GetOutputSize(int* w, int* h) {
  if (!g_renderer || SDL_GetRendererOutputSize(g_renderer, w, h) != 0) *w = *h = 0;
}

void SdlRenderer_BeginDraw(int width, int height, u8** pixels, int* pitch) {
  *pixels = nullptr;
  *pitch = 0;
  if (!g_renderer || width < 1 || height < 1) return;
  if (frame_size_changed(width, height)) {
    if (s_texture) SDL_DestroyTexture(s_texture);
    s_texture = nullptr;
    s_title_filter_override = 0;
    // A failed re-creation skips this frame and is tried again with the next.
    if (!create_texture(width, height)) {
      fprintf(stderr, "[sdl] texture allocation failed (%dx%d): %s\n", width, height, SDL_GetError());
      // EndDraw then finds no texture, clears the window and presents it without a picture.
      return;
    }
  }
  // Runs on title-UI frames and once more on the first ordinary frame after them, which restores
  // the configured filter and drops the override. Later ordinary frames skip these calls.
  if (g_title_ui_frame || s_title_filter_override) {
    SDL_SetTextureScaleMode(s_texture, g_title_ui_frame ? SDL_ScaleModeNearest : setting_scale_mode());
    s_title_filter_override = g_title_ui_frame;
    SDL_SetTextureBlendMode(s_texture, SDL_BLENDMODE_NONE);
  }
  int out_w = 0, out_h = 0;
  SdlRenderer_GetOutputSize(&out_w, &out_h);
  PresentRect r = PresentAspectFit(width, height, out_w, out_h, g_config.display_aspect, g_title_ui_frame != 0,
                                   g_config.ignore_aspect_ratio);
  // The game's hook receives the fitted rectangle and may change it in place; title-UI frames keep
  // the plain fit.
  if (!g_title_ui_frame && g_game && g_game->viewport) {
    int rect[4] = {r.x, r.y, r.w, r.h};
    g_game->viewport(width, height, out_w, out_h, rect);
    r = PresentRect{rect[0], rect[1], rect[2], rect[3]};
  }
  s_present_rect = r;
  s_output_w = out_w;
  s_output_h = out_h;
  s_source_rect = PresentRect{0, 0, width, height};
  SDL_Rect src{0, 0, width, height};
  void* p = nullptr;
  // SDL writes the row pitch straight into the caller's variable. Locked memory need not hold the
  // previous picture, so the host has to write every pixel.
  if (SDL_LockTexture(s_texture, &src, &p, pitch) != 0) {
    printf("Failed to lock texture: %s\n", SDL_GetError());
    *pitch = 0;
    return;
  }
  s_locked = true;
  *pixels = static_cast<u8*>(p);
}

void SdlRenderer_EndDraw() {
  if (!g_renderer) return;
  // Unlocking hands the written pixels to the renderer, so it must come before the copy.
  if (s_locked) SDL_UnlockTexture(s_texture);
  s_locked = false;
  // The picture covering the whole output leaves nothing to clear; clearing
  // anyway costs a full-window fill on software GL.
  const PresentRect& r = s_present_rect;
  // In a 1920x1080 output, a picture at x 240 and 1440 wide leaves side bars and is cleared; one
  // at 0,0 of 1920x1080 is not.
  if (!s_texture || r.x > 0 || r.y > 0 || r.x + r.w < s_output_w || r.y + r.h < s_output_h)
    SDL_RenderClear(g_renderer);
  if (s_texture) {
    const SDL_Rect src{s_source_rect.x, s_source_rect.y, s_source_rect.w, s_source_rect.h};
    const SDL_FRect dst{float(s_present_rect.x), float(s_present_rect.y), float(s_present_rect.w),
                        float(s_present_rect.h)};
    // A source width of 0 means no BeginDraw has set one yet, and the whole texture is drawn.
    SDL_RenderCopyF(g_renderer, s_texture, src.w > 0 ? &src : nullptr, &dst);
  }
  // Read back before presenting, because the back buffer's contents are undefined afterwards.
  if (const char* path = DisplayScreenshotPath(g_present_host.present_frame())) save_display_screenshot(path);
  SDL_RenderPresent(g_renderer);
}

void SdlRenderer_Reconfigure() {
  if (!g_renderer) return;
  if (!s_software) apply_vsync(RendererVsyncInterval());
  // While the title override is in force the texture stays nearest; the next ordinary BeginDraw
  // applies the new setting.
  if (s_texture) SDL_SetTextureScaleMode(s_texture, s_title_filter_override ? SDL_ScaleModeNearest : setting_scale_mode());
}

PresentRect SdlRenderer_PresentRect() { return s_present_rect; }

// ---- display screenshots ----

namespace {
bool s_single_shot_taken = false;

unsigned env_number(const char* name, unsigned fallback) {
  const char* v = HostGetenv(name);
  // The fallback covers only an unset variable; text without leading digits gives 0.
  return v ? unsigned(strtoul(v, nullptr, 10)) : fallback;
}
}  // namespace

const char* DisplayScreenshotPath(unsigned frame) {
  if (!s_single_shot_taken) {
    const char* single = HostGetenv("DISPLAY_SCREENSHOT");
    if (single && frame >= env_number("DISPLAY_SCREENSHOT_FRAME", 1)) {
      // Marked when the path is handed out, so a failed save is not tried again.
      s_single_shot_taken = true;
      return single;
    }
  }
  const char* dir = HostGetenv("DISPLAY_SCREENSHOT_DIR");
  if (!dir) return nullptr;
  const unsigned from = env_number("DISPLAY_SCREENSHOT_FROM", 1);
  const unsigned to = env_number("DISPLAY_SCREENSHOT_TO", from);
  // The first two tests establish from <= to, so the unsigned difference cannot wrap. FROM 100
  // with TO 1600 is accepted; TO 1601 yields no files at all.
  if (frame < from || frame > to || to - from > 1500) return nullptr;
  static char path[1024];
  const int n = snprintf(path, sizeof(path), "%s/frame-%08u.bmp", dir, frame);
  // A path that would be cut short is refused. The returned buffer is static and is overwritten by
  // the next directory shot.
  if (n < 0 || n >= int(sizeof(path))) return nullptr;
  return path;
}

void DisplayScreenshotReset() { s_single_shot_taken = false; }
