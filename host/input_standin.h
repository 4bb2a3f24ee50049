// Stand-in for key bindings, input commands and controllers until they land:
// player 1 on the default keyboard keys (arrows, X A, Z B, S X, A Y, C L, V R,
// Return Start, Right Shift Select), no command keys, no gamepads.
#pragma once
#include "host/keybinds.h"
#include "runtime/types.h"

union SDL_Event;

extern u32 g_input_state;  // keyboard command bits of seats 1 and 2
extern u32 g_pad_buttons;  // gamepad buttons of seat 1
extern bool g_paused;
extern bool g_turbo;

bool HandleDeviceEvent(const SDL_Event* event);
void HandleCommand(int command, bool pressed);
// Seat 1's pad bits from SDL's keyboard state.
void PollKeyboardControls(const u8* keyboard_state);
u32 GetActiveControllers();
void OpenAllGamepads();
void PushExtraSeats();
void OverlaySelftestPadAttach();
void PadGestureConfigure(const char* text, const char* fallback, const char* purpose, const char* key);
