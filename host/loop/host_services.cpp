// Host services and window control.
#include "host/loop/host_services.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/loop/audio_out.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_clock.h"
#include "host/settings/input.h"
#include "hostbase/host_report.h"
#include "runtime/frame_diag.h"
#include "present/features/runahead.h"
#include "platform/paths.h"
#include "host/loop/present_step.h"
#include "hostbase/workdir.h"
#include "platform/spawn.h"
#include "present/gl/gl_presenter.h"
#include "present/renderer.h"
#include "present/features/osd.h"
#include "runtime/audio_render.h"
#include "runtime/game.h"
#include "runtime/save_slots.h"

// Holds the window and frame state that the desktop host shares, and the services that act on it:
// messages, resets, slot loads, display settings, window scaling, relaunch and frame drawing. A
// console reset or a successful slot load replaces the running state, so both call the title's
// on_reset hook and raise g_reset_clock for the main loop to consume. The window rules, such as
// the hit test and the scale limit, are pure functions of sizes and positions, and their callers
// make the SDL calls.
extern RendererFuncs g_renderer_funcs;

SDL_Window* g_window = nullptr;
u32 g_win_flags = kHostWindowResizable;
// Counted in whole multiples of the base window size. ChangeWindowScale keeps it between 1 and the
// limit for the display.
u8 g_current_window_scale = 2;
char g_window_title[128] = "";
i32 g_snes_width = 256, g_snes_height = 224;
double g_simulation_hz = kHostDefaultSimulationHz;
i32 g_ws_extra = 0;
bool g_ws_active = false;
u32 g_ppu_render_flags = 0;
// host_main_loop_iterate answers this by moving both deadlines to the current time and then clears
// it, so time spent in a load or reset is not made up in a burst of frames.
bool g_reset_clock = false;
HostRelaunch g_relaunch = {};

bool ostrelvane_host_frame_is_live() { return !RtlSpeculativeFrame(); }

void ostrelvane_request_exit() {
  // A speculative frame must not end the program, so its request is dropped. A live one goes
  // through the event queue, and the loop stops when it next pumps events.
  if (RtlSpeculativeFrame()) return;
  SDL_Event e = {};
  e.type = SDL_QUIT;
  if (SDL_PushEvent(&e) < 0) host_report_breadcrumb("host exit request could not be queued: %s", SDL_GetError());
}

double DisplayRefresh() {
  if (!g_window) return 60;
  SDL_DisplayMode mode;
  const int display = SDL_GetWindowDisplayIndex(g_window);
  // SDL reports a refresh rate of 0 when it is unspecified, which takes the same fallback as a
  // failed query.
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0 || mode.refresh_rate <= 0) return 60;
  return mode.refresh_rate;
}

void host_show_message_box(bool warning, const char* caption, const char* text) {
  const Uint32 flags = warning ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_ERROR;
  // Automated runs name a file that takes the box's text instead of a box
  // nobody is there to close.
  if (const char* log = std::getenv("OSTRELVANE_MESSAGE_BOX_LOG"); log && *log) {
    // When the file cannot be opened, the text goes on to the routes below instead of being lost.
    if (std::FILE* f = std::fopen(log, "a")) {
      std::fprintf(f, "%s: %s\n", caption, text);
      std::fclose(f);
      return;
    }
  }
  // Without a display the box cannot be shown; the text then goes to stderr.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
    std::fprintf(stderr, "%s: %s\n", caption, text);
    return;
  }
  if (SDL_ShowSimpleMessageBox(flags, caption, text, g_window) != 0) std::fprintf(stderr, "%s: %s\n", caption, text);
}

void host_install_present_calls() {
  // The lambdas read the globals at each call, so a later change of size or rate reaches the
  // presenters without another install. They are matched to the members of g_present_host by
  // position.
  g_present_host = {
      [] { return g_snes_width; },
      [] { return g_snes_height; },
      [] { return g_simulation_hz; },
      [] { return g_present_frame; },
  };
}

void host_install_die_message_box() {
  host_set_die_message_box([](const char* message) { host_show_message_box(false, g_window_title, message); });
}

void ConsoleReset() {
  host_report_breadcrumb("console reset");
  RtlReset(kRtlResetKeepSram);
  if (g_game && g_game->on_reset) g_game->on_reset();
  g_reset_clock = true;
}

bool host_screenshot_debounce(double* last_accepted, double now) {
  // Time is measured from the last accepted request, and a dropped one does not extend it: after
  // one at 10.0, a request at 10.3 is dropped and one at 10.6 passes.
  if (*last_accepted >= 0 && now - *last_accepted < 0.5) return false;
  *last_accepted = now;
  return true;
}

void RequestScreenshot() {
  // Negative means that nothing has been accepted yet, so the first request passes whatever the
  // clock reads.
  static double s_last = -1;
  if (!host_screenshot_debounce(&s_last, MonotonicSeconds())) return;
  if (g_config.output_method == 2) {
    OpenGLRenderer_RequestScreenshot();
    return;
  }
  std::fprintf(stderr, "Screenshots require OutputMethod = OpenGL in config.ini (shaders share the same limitation).\n");
  snes_osd_push("Screenshots need the OpenGL renderer", 3000);
}

void LoadStateSlot(int slot) {
  char message[160];
  if (RtlLoadSlot(slot, message, sizeof message)) {
    if (g_game && g_game->on_reset) g_game->on_reset();
    g_reset_clock = true;
    // The audio timeline is restarted here, at the load. The main loop, on seeing the new state
    // generation, restarts it again only if the audio side still reports a different one.
    ResetAudioTimeline();
    if (slot == kAutosaveSlot) snes_osd_push("Autosave loaded", kOsdMessageDefaultMs);
    else if (slot == kQuickSlot) snes_osd_push("Quick state loaded", kOsdMessageDefaultMs);
    else snes_osd_push_slot_loaded(slot + 1);
  } else if (slot != kAutosaveSlot || std::strcmp(message, "Autosave is empty") != 0) {
    // The first start with autosave on has nothing to resume: that is no news.
    snes_osd_push(message, 3500);
  }
}

void ostrelvane_set_vsync(int mode) {
  // Clamped before the narrowing cast: -1 becomes 0 and 7 becomes 2.
  g_config.vsync = (u8)(mode < 0 ? 0 : mode > 2 ? 2 : mode);
  g_config_dirty = true;
  ostrelvane_opengl_set_vsync(VSyncInterval());
  if (g_renderer_funcs.Reconfigure) g_renderer_funcs.Reconfigure();
}

// Gives the swap interval in SDL's terms: 0 is off, 1 is synchronised and -1, for mode 2, is
// adaptive. It is 0 whenever the title presents at a rate of its own or the frame delay is
// disabled, because a swap that waits for the display would then hold back the loop.
int VSyncInterval() {
  if ((g_game && g_game->presentation_hz && g_game->presentation_hz(0) > 0) || g_config.disable_frame_delay) return 0;
  return g_config.vsync == 0 ? 0 : g_config.vsync == 1 ? 1 : -1;
}

int ostrelvane_desktop_frame_width() { return g_snes_width > 0 ? g_snes_width : 256; }
int ostrelvane_desktop_frame_height() { return g_snes_height > 0 ? g_snes_height : 224; }
void ostrelvane_desktop_request_clock_reset() { g_reset_clock = true; }

// The row is settled before the column, so the corners are squares of 20 by 20. In an 800 by 600
// window (10, 5) is the top left, (790, 300) the right border and (400, 300) normal. Ctrl is
// tested before the borders, so while it is held the edges drag the window instead of resizing it.
HostHitKind host_hit_test(int w, int h, int x, int y, bool fullscreen, bool ctrl) {
  if (fullscreen) return kHostHitNormal;
  if (ctrl) return kHostHitDraggable;
  const int b = 20;
  if (y < b) return x < b ? kHostHitTopLeft : x >= w - b ? kHostHitTopRight : kHostHitTop;
  if (y >= h - b) return x < b ? kHostHitBottomLeft : x >= w - b ? kHostHitBottomRight : kHostHitBottom;
  return x < b ? kHostHitLeft : x >= w - b ? kHostHitRight : kHostHitNormal;
}

namespace {
SDL_HitTestResult HitTestCallback(SDL_Window* window, const SDL_Point* point, void*) {
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  // SDL's desktop fullscreen flag includes this bit, so one test covers both kinds of fullscreen.
  const bool fullscreen = (SDL_GetWindowFlags(window) & SDL_WINDOW_FULLSCREEN) != 0;
  switch (host_hit_test(w, h, point->x, point->y, fullscreen, (SDL_GetModState() & KMOD_CTRL) != 0)) {
    case kHostHitDraggable: return SDL_HITTEST_DRAGGABLE;
    case kHostHitTopLeft: return SDL_HITTEST_RESIZE_TOPLEFT;
    case kHostHitTop: return SDL_HITTEST_RESIZE_TOP;
    case kHostHitTopRight: return SDL_HITTEST_RESIZE_TOPRIGHT;
    case kHostHitRight: return SDL_HITTEST_RESIZE_RIGHT;
    case kHostHitBottomRight: return SDL_HITTEST_RESIZE_BOTTOMRIGHT;
    case kHostHitBottom: return SDL_HITTEST_RESIZE_BOTTOM;
    case kHostHitBottomLeft: return SDL_HITTEST_RESIZE_BOTTOMLEFT;
    case kHostHitLeft: return SDL_HITTEST_RESIZE_LEFT;
    default: return SDL_HITTEST_NORMAL;
  }
}
}  // namespace

void host_install_hit_test(SDL_Window* window) { SDL_SetWindowHitTest(window, HitTestCallback, nullptr); }

int host_window_scale_limit(int base_w, int base_h, int usable_w, int usable_h, int top, int left, int bottom,
                            int right) {
  if (base_w <= 0 || base_h <= 0 || usable_w <= 0 || usable_h <= 0) return 10;
  // A quarter of the base size is added before the division, so a scale that overshoots by up to
  // that much still counts. With a base height of 224 and 1078 pixels left after the borders, (56
  // + 1078) / 224 gives 5, although five times 224 is 1120.
  const int by_w = (base_w / 4 + usable_w - left - right) / base_w;
  const int by_h = (base_h / 4 + usable_h - top - bottom) / base_h;
  int limit = by_w < by_h ? by_w : by_h;
  if (limit > 10) limit = 10;
  return limit < 1 ? 1 : limit;
}

void ChangeWindowScale(int delta) {
  if (!g_window) return;
  const Uint32 flags = SDL_GetWindowFlags(g_window);
  // In these states the step is ignored altogether, so neither the scale nor the settings change.
  if (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED | SDL_WINDOW_MAXIMIZED)) return;
  const int base_w = host_base_window_width(g_game, host_title_frame_width(g_game, g_snes_width)),
            base_h = host_base_window_height(g_game);
  int limit = 10;
  SDL_Rect usable = {};
  int top = 31, left = 1, bottom = 1, right = 1;
  const int display = SDL_GetWindowDisplayIndex(g_window);
  const bool known = display >= 0 && SDL_GetDisplayUsableBounds(display, &usable) == 0;
  if (known) {
    // A failed query may have overwritten the border sizes, so the assumed ones are put back
    // before the limit is computed.
    if (SDL_GetWindowBordersSize(g_window, &top, &left, &bottom, &right) != 0) top = 31, left = bottom = right = 1;
    limit = host_window_scale_limit(base_w, base_h, usable.w, usable.h, top, left, bottom, right);
  }
  int scale = g_current_window_scale + delta;
  if (scale > limit) scale = limit;
  if (scale < 1) scale = 1;
  g_current_window_scale = (u8)scale;
  // A delta of 0 re-applies the current scale: it is clamped, and the window is resized and
  // placed, without a message or a change to the settings.
  if (delta != 0) {
    // Kept like the other settings changed while playing: the next start opens
    // the window at this scale.
    g_config.window_scale = (u8)scale;
    g_config.window_size_w = g_config.window_size_h = 0;
    g_config_dirty = true;
    ConfigNoteWindowResized();
    char text[32];
    std::snprintf(text, sizeof text, "Window scale %dx", scale);
    snes_osd_push(text, kOsdMessageDefaultMs);
  }
  const int w = base_w * scale, h = base_h * scale;
  SDL_SetWindowSize(g_window, w, h);
  // Without the display's bounds there is nothing to clamp a position against.
  if (!known) {
    SDL_SetWindowPosition(g_window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    return;
  }
  int mx = 0, my = 0;
  SDL_GetGlobalMouseState(&mx, &my);
  // The window is centred on the mouse pointer and then pushed into the usable area. The lower
  // bounds are applied last, so a window too large for the area keeps its top and left borders on
  // screen rather than the opposite ones.
  int x = mx - w / 2, y = my - h / 2;
  const int x_max = usable.x + usable.w - w - left - right, y_max = usable.y + usable.h - h - top - bottom;
  if (x > x_max) x = x_max;
  if (x < usable.x + left) x = usable.x + left;
  if (y > y_max) y = y_max;
  if (y < usable.y + top) y = usable.y + top;
  SDL_SetWindowPosition(g_window, x, y);
}

// argv must hold the arguments alone, since the executable is put in front here. A null entry
// becomes an empty string, so the entries after it keep their positions.
std::vector<std::string> host_relaunch_argv(const char* exe, int argc, const char* const* argv) {
  std::vector<std::string> v;
  v.emplace_back(exe ? exe : "");
  for (int i = 0; argv && i < argc; i++) v.emplace_back(argv[i] ? argv[i] : "");
  return v;
}

std::vector<std::string> host_relaunch_arguments(const HostRelaunch& r, const char* config_path) {
  std::vector<std::string> v = {r.launcher ? "--launcher" : "--no-launcher"};
  if (config_path && *config_path) v.insert(v.end(), {"--config", config_path});
  // A recorded state path is not enough by itself: it is passed on only when resuming was asked
  // for too.
  if (r.with_resume_state && r.state_path[0]) v.insert(v.end(), {"--resume-state", r.state_path});
  if (r.rom_path[0]) v.insert(v.end(), {"--rom", r.rom_path});
  return v;
}

int ostrelvane_host_relaunch(int argc, const char* const* argv) {
  char exe[1024];
  if (!ostrelvane_exe_path(exe, sizeof exe)) {
    std::fprintf(stderr, "[relaunch] cannot determine this executable's path\n");
    return 0;
  }
  const std::vector<std::string> args = host_relaunch_argv(exe, argc, argv);
  std::vector<const char*> v;
  // v borrows the storage of the strings, so args must stay alive and unchanged until the spawn
  // returns. The closing null marks the end of the vector.
  for (const std::string& a : args) v.push_back(a.c_str());
  v.push_back(nullptr);
  if (!platform_spawn_detached(exe, v.data())) {
    std::fprintf(stderr, "[relaunch] posix_spawn failed: %s\n", exe);
    return 0;
  }
  return 1;
}

void ostrelvane_desktop_set_widescreen(int on) {
  g_config.widescreen_enabled = on != 0;
  WriteConfigFile(g_active_config_file);
}

// The choice is recorded even without a window: g_win_flags carries it to later window creations,
// and the event pump reads it to refuse border toggles. The cursor is shown only when windowed.
void ostrelvane_set_fullscreen(int mode) {
  g_config.fullscreen = mode > 0 ? 1 : 0;
  g_config_dirty = true;
  if (g_config.fullscreen) g_win_flags |= kHostWindowFullscreen;
  else g_win_flags &= ~kHostWindowFullscreen;
  if (g_window) SDL_SetWindowFullscreen(g_window, g_config.fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  g_cursor = !g_config.fullscreen;
  SDL_ShowCursor(g_cursor ? SDL_ENABLE : SDL_DISABLE);
}

int ostrelvane_get_fullscreen() { return g_config.fullscreen; }
int ostrelvane_get_vsync() { return g_config.vsync; }

void ostrelvane_set_frame_blend(int on) {
  g_config.frame_blend = on != 0;
  g_config_dirty = true;
}

int ostrelvane_get_frame_blend() { return g_config.frame_blend ? 1 : 0; }

void ostrelvane_set_run_ahead(int frames) {
  g_config.run_ahead = frames > 0 ? frames : 0;
  g_config_dirty = true;
  snes_runahead_set_frames(g_config.run_ahead);
}

int ostrelvane_get_run_ahead() { return g_config.run_ahead; }

void ostrelvane_set_window_scale(int scale) {
  if (g_config.fullscreen) return;
  g_current_window_scale = (u8)(scale < 1 ? 1 : scale > 10 ? 10 : scale);
  // The zero step cuts the scale to what the display allows, and only then is it stored: asking
  // for 10 where 4 is the limit stores 4.
  ChangeWindowScale(0);
  g_config.window_scale = g_current_window_scale;
  g_config_dirty = true;
}

int ostrelvane_get_window_scale() { return g_config.window_scale; }

int ostrelvane_desktop_new_renderer() { return (int)(g_ppu_render_flags & 1u); }

void ostrelvane_desktop_set_new_renderer(int on) {
  g_config.new_renderer = on != 0;
  // Only bit 0 is replaced; the other render flags keep their values.
  g_ppu_render_flags = (g_ppu_render_flags & ~1u) | (on ? 1u : 0u);
}

void RtlDrawPpuFrame(u32* dst, size_t pitch) {
  if (!dst) return;
  // Cleared first, so the flag tells whether this very frame came from the title's hook. A missing
  // hook, or one that returns false, leaves the frame to the plain path below.
  g_custom_frame = false;
  if (g_game && g_game->draw_frame &&
      g_game->draw_frame(dst, (int)pitch, g_my_pixels, g_snes_width, g_snes_height, g_present_alpha)) {
    g_custom_frame = true;
    return;
  }
  RtlWidescreenPresent(dst, pitch, g_my_pixels, g_snes_width, g_snes_height);
}

// The && binds tighter than the ?:, so a null path yields -1 without a call.
int MkDir(const char* path) { return path && platform_make_dirs(path) ? 0 : -1; }
