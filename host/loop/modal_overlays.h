// The modal overlays: the rewind filmstrip, the savestate browser and the
// title's own overlay stop the emulation while they are open. Each modal loop
// pumps events, feeds its overlay with pad and key input, presents the frozen
// picture with the overlay on top and sleeps 8 ms per pump, until the overlay
// closes or the player quits; closing restores audio, keeps the still-held
// buttons from the guest and restarts the pacing clock.
#pragma once
#include "snes/joypad.h"
#include "base/types.h"

// g_overlay_modal (a modal loop runs) belongs to the input commands.

void RunRewindLoop(bool* running);
void RunSavestateMenuLoop(bool* running);
void RunTitleOverlayLoop(bool* running);
void PresentFrozenWithOverlay();
// True when the overlay acted on the press: the pad then does not see that key
// until it is released, so one press moves the overlay once.
typedef bool (*OverlayKeyHandler)(int key, bool repeat);
void PumpOverlayEvents(bool* running, OverlayKeyHandler handler);
bool RewindKeyDown(int key, bool repeat);
bool TitleOverlayKeyDown(int key, bool repeat);
bool BrowserKeyDown(int key, bool repeat);
bool TitleOverlayMusic(bool requested, bool closing);

// The main loop's self-test steps, each at the frame its switch names:
// OVERLAY_SELFTEST opens the savestate browser and drives it,
// OVERLAY_SELFTEST_LOADAT loads the state saved earlier through it.
void host_overlay_selftest_step(u32 frame);
void host_overlay_selftest_loadat_step(u32 frame);

// The overlay pad self-test (OVERLAY_SELFTEST_PAD names its first frame): the
// virtual pad makes the browser's and rewind's gestures, then closes each
// overlay from the pad. The main-loop step runs once per frame number, the
// tick once per pump of the rewind and browser loops.
void host_overlay_pad_selftest_frame(u32 frame);
void OverlaySelftestPadTick(u32 pump);
// Which overlay closes at a failing pump 40: 1 the browser, 2 rewind.
int host_overlay_pad_selftest_phase();

// The host's pad bits while a modal loop runs.
u32 host_overlay_pad_bits();

// Left/Right auto-repeat of the filmstrip: a step at the press, again 350 ms
// later, then every 90 ms while exactly one of the two is held.
struct OverlayRepeat {
  u32 held_bit;  // the direction being repeated (0: none)
  u32 pressed_ms;
  u32 last_step_ms;
  u32 previous_bits;
};
constexpr u32 kOverlayPadLeft = 1u << 6;
constexpr u32 kOverlayPadRight = 1u << 7;
constexpr u32 kOverlayPadA = 1u << 8;
constexpr u32 kOverlayPadB = 1u << 0;
constexpr u32 kRepeatDelayMs = 350;
constexpr u32 kRepeatIntervalMs = 90;
// The steps this pump makes: -1, 0 or +1 (for a new press or a repeat).
int host_overlay_repeat_step(OverlayRepeat* r, u32 bits, u32 now_ms);
// Where the title's overlay picture goes in the output: full width and bottom
// aligned, or full height and centred when that would be too tall.
void host_title_overlay_rect(int pic_w, int pic_h, int out_w, int out_h, int* x, int* y, int* w, int* h);
// The filmstrip's height at the bottom of the output.
int host_rewind_strip_height(int strip_h, int out_h);
