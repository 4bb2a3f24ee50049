// The on-screen display: a status line (frame rate, turbo), one timed message
// and, for a moment after a change, a vertical volume bar. Drawn in software
// into two static buffers and handed out as OverlayImage producers; the host's
// compositor scales them into every presented frame. Main thread only.
#pragma once
#include "present/features/overlay_kit.h"
#include "base/types.h"

struct SDL_Renderer;

constexpr int kOsdTextMax = 63;  // status line and message, characters
constexpr int kOsdImageMaxWidth = 64 * 16 + 8;
constexpr int kOsdMessageLines = 3;  // a long message wraps onto up to three lines
constexpr int kOsdImageMaxHeight = (1 + kOsdMessageLines) * 18 - 2 + 8;
constexpr int kOsdVolumeWidth = 72;  // "100%" and a margin
constexpr int kOsdVolumeHeight = 160;
constexpr int kOsdMessageDefaultMs = 2000;
constexpr int kOsdVolumeShowMs = 1500;

// ---- frame rate and turbo ----
void snes_osd_toggle_fps();
void snes_osd_set_fps_visible(bool on);
bool snes_osd_fps_visible();
bool snes_osd_turbo();
float snes_osd_fps();
// Once after every simulated frame: one sample of the rate ring.
void snes_osd_note_frame();
void snes_osd_set_turbo(bool on);

// ---- messages ----
// ms <= 0 shows the text for 2000 ms; null or empty texts are ignored.
void snes_osd_push(const char* text, int ms);
// The timed message on screen now, empty when none.
const char* snes_osd_message();
// n is the slot number the player sees.
void snes_osd_push_slot_saved(int n);
void snes_osd_push_slot_loaded(int n);
void snes_osd_push_slot_empty(int n);

// The widest picture the status and message may take, in picture pixels (the
// compositor's output width at the picture's scale); a longer message wraps at
// its spaces. 0: no limit but the 64 characters of a line.
void snes_osd_set_width(int picture_pixels);

// ---- pause ----
// While set, every presented frame is dimmed (when `dimmed`) and says "Paused".
void snes_osd_set_paused(bool paused, bool dimmed);
// The line under "Paused" (the key that resumes); at most 40 characters.
void snes_osd_set_pause_hint(const char* text);
bool snes_osd_paused();
// The pause picture over a frame at 1 / scale: the dim over all of it, the
// label centred.
void snes_osd_compose_pause(u32* frame, int pitch_bytes, int width, int height, int scale);

// ---- modal overlays ----
// What a modal overlay covers decides where the display may draw: over any of
// them no pause picture; over the savestate browser no message picture (every
// line of the panel is taken: the panel's status line shows the message); over
// the game's panel (the options) no volume bar, which would cover the values it
// changes.
enum class OsdOverlay { None, Browser, Panel, Rewind };
void snes_osd_set_overlay(OsdOverlay overlay);
// The top of the message picture, `image_h` frame pixels tall, in a frame
// `height` tall at 1 / scale.
int snes_osd_image_top(int height, int image_h, int scale);
// Whether the volume bar may be drawn now.
bool snes_osd_volume_allowed();

// ---- volume ----
void snes_osd_note_volume(int percent);

// ---- pictures ----
bool snes_osd_image(u32** pixels, int* width, int* height);
bool snes_osd_volume_image(u32** pixels, int* width, int* height);
void snes_osd_present_done();
bool snes_osd_needs_present();
// Composes the display into a presented frame (rows pitch_bytes apart): the OSD
// image at (4 / scale, 4 / scale) at 1 / scale of its size, the volume bar at the
// right edge, 4 / scale pixels in, centred vertically; then snes_osd_present_done.
// Scale is 2 for outputs narrower than 512 pixels, else 1 (snes_osd_compose_scale).
void snes_osd_compose(u32* frame, int pitch_bytes, int width, int height, int scale);
int snes_osd_compose_scale(int width);
void snes_osd_draw_sdl(SDL_Renderer* renderer);

// ---- clocks ----
// The millisecond tick clock (compared by the sign of the 32-bit difference) and
// the performance counter with its frequency. Null entries use SDL's.
struct OsdClock {
  u32 (*ticks_ms)();
  u64 (*counter)();
  u64 (*frequency)();
};
void snes_osd_set_clock(const OsdClock* clock);
// Puts every piece of display state back to how the process starts (tests).
void snes_osd_reset();
