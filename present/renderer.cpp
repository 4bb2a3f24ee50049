// Renderer list and choice, and the rules all presenters share (vsync interval,
// aspect fit). Owns the list; reads and writes [Graphics] Renderer and
// OutputMethod and sets SDL's render-driver hint. Never touches a presenter.
#include "present/renderer.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "hostbase/host_report.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/text_util.h"
#include "hostbase/workdir.h"

// Turns SDL's driver names into a list of selectable rows, maps the settings to a row and back,
// and works out the vsync interval and the picture's rectangle. RendererChoice and RendererApply
// fill the list on first use through RendererEnumerate, so neither needs an earlier call. Row 0 is
// Auto, the fallback for unknown names and for indexes out of range.
PresentHostCalls g_present_host = {
    [] { return i32(kHostDefaultFrameWidth); },
    [] { return i32(kHostDefaultFrameHeight); },
    [] { return kHostDefaultSimulationHz; },
    [] { return u32(0); },
};

char g_renderer_id[kRendererMaxRows][32];
char g_renderer_label[kRendererMaxRows][32];
int g_renderer_count = 0;

namespace {

// Cuts to 31 characters and terminates, so dst needs 32 bytes.
void copy31(char* dst, const char* src) {
  const size_t n = strnlen(src, 31);
  memcpy(dst, src, n);
  dst[n] = 0;
}

const char* driver_label(const char* name) {
  static const char* const kLabels[][2] = {
      {"direct3d", "Direct3D 9"}, {"direct3d11", "Direct3D 11"}, {"direct3d12", "Direct3D 12"},
      {"vulkan", "Vulkan"},       {"metal", "Metal"},            {"gpu", "SDL3_GPU"},
      {"software", "Software"},
  };
  for (const auto& row : kLabels)
    if (strcmp(name, row[0]) == 0) return row[1];
  return name;
}

// Leaves the bounds check to the loop in RendererBuildList.
void add_row(const char* id, const char* label) {
  copy31(g_renderer_id[g_renderer_count], id);
  copy31(g_renderer_label[g_renderer_count], label);
  g_renderer_count++;
}

}  // namespace

void RendererBuildList(const char* const* drivers, int count) {
  g_renderer_count = 0;
  add_row("auto", "Auto");
  add_row("opengl", "OpenGL");
  for (int i = 0; i < count && g_renderer_count < kRendererMaxRows; i++) {
    const char* name = drivers[i];
    // OpenGL is offered only through its own presenter.
    if (!name || !*name || !strcmp(name, "opengl") || !strcmp(name, "opengles2") || !strcmp(name, "opengles"))
      continue;
    add_row(name, driver_label(name));
  }
}

void RendererEnumerate() {
  // A filled list is kept, so rows set earlier through RendererBuildList survive.
  if (g_renderer_count) return;
  int n = SDL_GetNumRenderDrivers();
  if (n < 0) n = 0;
  const char* names[64];
  int count = 0;
  for (int i = 0; i < n && count < 64; i++) {
    SDL_RendererInfo info;
    // A failed query becomes a null entry, which RendererBuildList skips.
    names[count++] = SDL_GetRenderDriverInfo(i, &info) == 0 ? info.name : nullptr;
  }
  RendererBuildList(names, count);
}

int RendererChoice() {
  RendererEnumerate();
  const char* name = g_config.renderer;
  // Renderer wins when set; otherwise OutputMethod decides.
  if (!*name) name = g_config.output_method == 2 ? "opengl" : g_config.output_method == 1 ? "software" : "auto";
  for (int i = 0; i < g_renderer_count; i++)
    if (strcmp(g_renderer_id[i], name) == 0) return i;
  if (strcmp(name, "auto") != 0) {
    // 33 bytes a row fit a 31-character id and its separator; the first row has no separator,
    // which leaves room for the terminator.
    char names[kRendererMaxRows * 33] = "";
    size_t used = 0;
    for (int i = 0; i < g_renderer_count && used < sizeof names; i++)
      used += (size_t)snprintf(names + used, sizeof names - used, "%s%s", i ? ", " : "", g_renderer_id[i]);
    fprintf(stderr, "[video] Renderer '%s' is not available in this build; using Auto (Renderer can be: %s)\n", name,
            names);
  }
  return 0;
}

void RendererApply(int index) {
  RendererEnumerate();
  if (index < 0 || index >= g_renderer_count) index = 0;
  const char* id = g_renderer_id[index];
  copy31(g_config.renderer, id);
  if (!strcmp(id, "opengl")) {
    g_config.output_method = 2;
  } else if (!strcmp(id, "software")) {
    g_config.output_method = 1;
  } else if (!strcmp(id, "auto")) {
    g_config.output_method = g_config.mode7_enabled ? 2 : 0;
  } else {
    g_config.output_method = 0;
    // SDL reads this hint when it creates a renderer, so it must be set before that.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, id);
    host_report_breadcrumb("renderer request: %s ([Graphics] Renderer)", id);
  }
}

int RendererVsyncInterval() {
  // A positive presentation rate from the game turns vsync off ahead of both settings.
  if (g_game && g_game->presentation_hz && g_game->presentation_hz(0.0) > 0.0) return 0;
  if (g_config.disable_frame_delay) return 0;
  switch (g_config.vsync) {
    case 0: return 0;
    case 2: return -1;
    default: return 1;
  }
}

void PresentPixelAspect(int display_aspect, int* num, int* den) {
  switch (display_aspect) {
    case 1: *num = 1, *den = 1; break;
    case 2: *num = 7, *den = 8; break;
    default: *num = 7, *den = 6; break;
  }
}

PresentRect PresentAspectFit(int width, int height, int out_w, int out_h, int display_aspect, bool title_ui,
                             bool ignore_aspect) {
  // Sides of at least 1 keep the early returns below from handing out an empty rectangle.
  PresentRect r{0, 0, out_w > 1 ? out_w : 1, out_h > 1 ? out_h : 1};
  if (out_w < 1 || out_h < 1 || width < 1 || height < 1) return r;
  if (ignore_aspect && !title_ui) return r;
  int num = 1, den = 1;
  if (!title_ui) PresentPixelAspect(display_aspect, &num, &den);
  const double dw = double(width) * num / den;
  // The smaller scale makes both sides fit. For 256x224 at 7/6 in 1920x1080, dw is about 298.67
  // and s about 4.82, giving 1440x1080 at x 240.
  const double sx = out_w / dw, sy = double(out_h) / height;
  const double s = sx < sy ? sx : sy;
  int w = int(s * dw + 0.5), h = int(s * height + 0.5);
  // A bar thinner than one scaled source pixel is never shown.
  if (out_w - w > 0 && out_w - w <= (width + out_w - 1) / width) w = out_w;
  // The gap counts both bars together, and the limit is output size over source size, rounded up.
  // In the width test, a 256-wide source scaled to 1440 in an output of 1446 leaves 6; the limit
  // is also 6, so the picture fills the width.
  if (out_h - h > 0 && out_h - h <= (height + out_h - 1) / height) h = out_h;
  r.x = (out_w - w) / 2;
  r.y = (out_h - h) / 2;
  r.w = w;
  r.h = h;
  return r;
}
