// Small services of the desktop host besides the main loop: frame questions, the
// exit request, display setters, the window-scale step and hit test, the fatal
// exit Die, console reset, screenshot requests, slot loads and the relaunch.
#pragma once
#include <string>
#include <vector>

#include "base/types.h"
#include "hostbase/die.h"

struct SDL_Window;

// ---- state shared by the host modules ----
extern SDL_Window* g_window;
extern u32 g_win_flags;  // SDL window flags of every creation
extern u8 g_current_window_scale;
extern char g_window_title[128];
extern i32 g_snes_width, g_snes_height;
extern double g_simulation_hz;
extern i32 g_ws_extra;
extern bool g_ws_active;
extern u32 g_ppu_render_flags;
extern bool g_reset_clock;  // request a pacing clock reset
extern bool g_cursor;       // the mouse cursor is shown (windowed)

constexpr u32 kHostWindowFullscreen = 0x1;
constexpr u32 kHostWindowOpenGL = 0x2;
constexpr u32 kHostWindowHidden = 0x8;
constexpr u32 kHostWindowBorderless = 0x10;
constexpr u32 kHostWindowResizable = 0x20;

bool ostrelvane_host_frame_is_live();
void ostrelvane_request_exit();
void ConsoleReset();
void RequestScreenshot();
void LoadStateSlot(int slot);
int VSyncInterval();
// [Graphics] VSync = mode (0..2), marked changed, handed to the presenters.
void ostrelvane_set_vsync(int mode);
void ChangeWindowScale(int delta);
int ostrelvane_desktop_frame_width();
int ostrelvane_desktop_frame_height();
void ostrelvane_desktop_request_clock_reset();

// Refresh rate of the display that holds the window; 60 without a window or mode.
double DisplayRefresh();

// Services compiled in for other titles (nothing in this one calls them).
void ostrelvane_desktop_set_widescreen(int on);  // stored and written to the settings file at once
void ostrelvane_set_fullscreen(int mode);
int ostrelvane_get_fullscreen();
int ostrelvane_get_vsync();
void ostrelvane_set_frame_blend(int on);
int ostrelvane_get_frame_blend();
void ostrelvane_set_run_ahead(int frames);  // at least 0
int ostrelvane_get_run_ahead();
void ostrelvane_set_window_scale(int scale);  // 1..10; nothing while fullscreen
int ostrelvane_get_window_scale();
int ostrelvane_desktop_new_renderer();
void ostrelvane_desktop_set_new_renderer(int on);
// The title's draw hook or the plain copy of the frame into dst; null does nothing.
void RtlDrawPpuFrame(u32* dst, size_t pitch);
// Creates a folder; 0 on success.
int MkDir(const char* path);

// A warning (or error) message box, falling back to stderr when none can be shown.
void host_show_message_box(bool warning, const char* caption, const char* text);
// Has the presenters read the frame size, the simulation rate and the
// presented frame's number from the host.
void host_install_present_calls();
// Has Die show its message in that box, captioned with the window title.
void host_install_die_message_box();

// ---- the pure rules behind the window services ----
enum HostHitKind {
  kHostHitNormal,
  kHostHitDraggable,
  kHostHitTopLeft,
  kHostHitTop,
  kHostHitTopRight,
  kHostHitRight,
  kHostHitBottomRight,
  kHostHitBottom,
  kHostHitBottomLeft,
  kHostHitLeft,
};
// Resize borders 20 pixels wide on every side; Ctrl drags; fullscreen is normal.
HostHitKind host_hit_test(int w, int h, int x, int y, bool fullscreen, bool ctrl);
// Installs HitTestCallback, which answers SDL with host_hit_test, on the window.
void host_install_hit_test(SDL_Window* window);
// The largest window scale (1..10) whose window with its borders fits the
// usable display area; 10 when the display is unknown (usable size 0).
int host_window_scale_limit(int base_w, int base_h, int usable_w, int usable_h, int top, int left, int bottom,
                            int right);
// Screenshot requests closer than 0.5 s to the last accepted one are dropped.
bool host_screenshot_debounce(double* last_accepted, double now);
// The vector the relaunch starts: the executable, then the arguments.
std::vector<std::string> host_relaunch_argv(const char* exe, int argc, const char* const* argv);
// A restart of the program asked for at shutdown (nothing in this build asks).
struct HostRelaunch {
  bool requested;
  bool with_resume_state;
  bool launcher;
  char rom_path[1024];
  char state_path[1024];
};
extern HostRelaunch g_relaunch;
// The arguments of the restart: the launch flag, then --config, --resume-state
// and --rom as recorded.
std::vector<std::string> host_relaunch_arguments(const HostRelaunch& r, const char* config_path);
// Starts the program again with the arguments (an argument vector, never a
// shell line); 1 when it started.
int ostrelvane_host_relaunch(int argc, const char* const* argv);
