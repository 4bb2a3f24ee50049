// Input commands and controllers: what each bound command does, the per-player
// button words the main loop turns into the guest's input, the controller seats
// with their buttons, sticks and triggers, the two pad gestures, the reading of
// "keybinds.ini" keys every frame, and the virtual self-test pad. Main thread only.
#pragma once
#include <SDL.h>

#include "base/types.h"

// The host services the commands call. They start out as the real services;
// tests put their own in. A null entry does nothing.
struct InputHost {
  void (*LoadStateSlot)(int slot);
  void (*ConsoleReset)();
  void (*ChangeWindowScale)(int delta);
  void (*RequestScreenshot)();
  void (*ostrelvane_set_vsync)(int mode);
  void (*HandleVolumeAdjustment)(int steps);
  void (*snes_osd_toggle_fps)();
  void (*snes_runahead_set_frames)(int frames);
  // A state dump of the current frame into `directory`; 0 when complete.
  int (*state_dump)(const char* directory, const char* name, u32 frame);
};
// The real services.
InputHost InputHostDefaults();
extern InputHost g_input_host;

// Port word: bit 0 B, 1 Y, 2 Select, 3 Start, 4 Up, 5 Down, 6 Left, 7 Right,
// 8 A, 9 X, 10 L, 11 R. Controller command n (Up Down Left Right Select Start A
// B X Y L R) sets bit kKbdRemap[n].
extern const u8 kKbdRemap[12];

extern u32 g_input_state;   // keyboard port words, player 1 in bits 0-11, player 2 in 12-23
extern u32 g_pad_buttons;   // pad port words of seats 0 and 1, same halves
extern u16 g_seat_keys[8];  // "keybinds.ini" words of players 3 to 8 (entries 2-7)
extern u16 g_seat_keymap[8];
extern u16 g_seat_pad[8];
extern bool g_turbo, g_paused;
// The pause picture dims the frame (the dimmed pause key, a paused start); the
// plain pause key only labels it.
extern bool g_pause_dimmed;
extern bool g_savestate_menu_hotkey, g_rewind_hotkey, g_open_launcher_hotkey;
extern bool g_overlay_modal;  // set by the modal overlay loops

struct PadSlot {
  u32 held_buttons;  // bit per pad button 0-16
  i32 joystick_id;   // SDL instance id, -1 when the seat is free
  SDL_Joystick* raw_joystick;
  u8 is_raw;
  u8 seat_index;
  u8 stick_dirs;     // port-word direction bits of the left stick
  u16 latched_cmd[17];
  i16 stick_x, stick_y;
};
extern PadSlot g_gamepad[8];

struct PadGesture {
  u32 port_bits;  // port-word bits that must be held
  u32 pad_bits;   // seat-0 pad buttons that must be held (7 L3, 8 R3)
  u8 gesture_enabled;
  u8 was_complete;
};
extern PadGesture g_rewind_gesture, g_launcher_gesture;

void HandleCommand(u32 command, bool pressed);
// Once per simulated frame with SDL's keyboard state.
void PollKeyboardControls(const u8* keyboard_state);

// What the pad sees of the keyboard beyond SDL's state: a key pressed with
// Ctrl, Alt or GUI held belongs to a shortcut and a key an overlay acted on
// belongs to that overlay, each until it is released; a key pressed and
// released between two polls still counts as held for one poll.
void KeyboardNoteKey(int scancode, bool down, bool repeat, u16 sdl_modifiers);
void KeyboardTakeKey(int scancode);
// Forgets the taps not yet polled (a pause drops them).
void KeyboardForgetTaps();
// `state` (SDL_NUM_SCANCODES entries) as the pad sees it, into `out`; forgets
// the taps it counted.
void KeyboardPadState(const u8* state, u8* out);
// PollKeyboardControls over SDL's state as the pad sees it.
void PollKeyboardPad();
// True for every joystick and gamepad event (handled here), false otherwise.
bool HandleDeviceEvent(const SDL_Event* event);
// Marks the eight seats as unassigned.
void InputMarkSeatsUnassigned();
void OpenAllGamepads();
void OpenOneGamepad(int device_index);
void OpenOneJoystick(int device_index);
void HandleGamepadInput(int seat, int button, bool pressed);
void HandleGamepadAxisInput(int seat, int axis, int value);
// Direction bits of a left-stick position under the dead zone.
u8 StickDirections(int x, int y, int deadzone);

int PadGestureParse(const char* text, PadGesture* gesture);
void PadGestureConfigure(PadGesture* gesture, const char* text, const char* fallback, const char* tag,
                         const char* key);
bool PadGesturePressed(PadGesture* gesture);

void PushExtraSeats();
// Bit 30: player 1 has a keyboard source, script presses or a device; bit 31
// the same for player 2.
u32 GetActiveControllers();
bool InputTraceEnabled();

// The virtual self-test pad.
void OverlaySelftestPadAttach();
void TitleSelftestPadPoll();
void SelftestPadReleaseAll();
// Holds exactly the virtual pad's buttons in `mask` (SDL's standard button numbers).
void SelftestPadSetButtons(u32 mask);
bool SelftestPadAttached();
bool SelftestPadFailed();
// Detaches the pad again (tests, shutdown).
void SelftestPadDetach();
// The mask a pad file holds: optional blanks, a decimal number below 32768,
// optional blanks or line ends; anything else (or no file) is 0.
u32 SelftestPadReadFile(const char* path);
