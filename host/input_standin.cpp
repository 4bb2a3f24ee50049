// Stand-in keyboard input for player 1.
#include "host/input_standin.h"

#include <SDL.h>

u32 g_input_state = 0;
u32 g_pad_buttons = 0;
bool g_paused = false;
bool g_turbo = false;

namespace {
// Scancodes of the twelve buttons in pad-word bit order: B Y Select Start Up
// Down Left Right A X L R.
const SDL_Scancode kKeys[12] = {SDL_SCANCODE_Z,      SDL_SCANCODE_A,      SDL_SCANCODE_RSHIFT, SDL_SCANCODE_RETURN,
                                SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,   SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,
                                SDL_SCANCODE_X,      SDL_SCANCODE_S,      SDL_SCANCODE_C,      SDL_SCANCODE_V};
}  // namespace

bool HandleDeviceEvent(const SDL_Event*) { return false; }
void HandleCommand(int, bool) {}

void PollKeyboardControls(const u8* state) {
  u32 bits = 0;
  for (int i = 0; i < 12; i++)
    if (state && state[kKeys[i]]) bits |= 1u << i;
  g_input_state = (g_input_state & ~0xFFFu) | bits;
}

u32 GetActiveControllers() { return 0; }
void OpenAllGamepads() {}
void PushExtraSeats() {}
void OverlaySelftestPadAttach() {}
void PadGestureConfigure(const char*, const char*, const char*, const char*) {}
