// Input commands and controllers. Commands come from the key map (through the
// main loop) and from the pad map (here); controllers get seats as they are
// added and give them back, with their held commands released, as they go.
#include "host/settings/input.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/loop/audio_out.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/settings/input_script.h"
#include "hostbase/keybinds.h"
#include "hostbase/text_util.h"
#include "runtime/game.h"
#include "present/gl/gl_presenter.h"
#include "present/features/osd.h"
#include "present/renderer.h"
#include "present/features/runahead.h"
#include "present/sdl/sdl_presenter.h"
#include "runtime/save_slots.h"

// Turns key, button and stick input into controller bits for eight seats and into host commands
// such as save, pause or volume. Device events pass from HandleDeviceEvent to a seat and on to
// HandleGamepadInput, which looks up a command and either sets pad bits or calls HandleCommand.
// Key events mark taps and withheld keys, which PollKeyboardPad applies to SDL's key snapshot
// before the bindings are read. Keyboard and pad keep separate words, so a release on one cannot
// clear a button held on the other. A virtual pad can take the place of real ones for self-tests.
extern RendererFuncs g_renderer_funcs;

// Gathers the host's actions in a table of function pointers, so HandleCommand reaches them
// through g_input_host and an entry can be swapped or left null; a null entry makes its command
// skip that call.
InputHost InputHostDefaults() {
  InputHost h = {};
  h.ostrelvane_set_vsync = ostrelvane_set_vsync;
  h.LoadStateSlot = LoadStateSlot;
  h.ConsoleReset = ConsoleReset;
  h.ChangeWindowScale = ChangeWindowScale;
  h.RequestScreenshot = RequestScreenshot;
  h.HandleVolumeAdjustment = HandleVolumeAdjustment;
  h.snes_osd_toggle_fps = snes_osd_toggle_fps;
  h.snes_runahead_set_frames = snes_runahead_set_frames;
  h.state_dump = ScriptStateDump;
  return h;
}

InputHost g_input_host = InputHostDefaults();

// Maps a control's position in the command list to its bit in the controller word: position 0
// gives bit 4 and position 6 gives bit 8. Keyboard commands and pad commands share it, so both
// agree on the layout.
const u8 kKbdRemap[12] = {4, 5, 6, 7, 2, 3, 8, 0, 9, 1, 10, 11};

// Bits 0 to 11 belong to player 1 and bits 12 to 23 to player 2. g_pad_buttons has the same layout
// but is fed by pads.
u32 g_input_state;
u32 g_pad_buttons;
// Seats 3 to 8 have one word per source: polled keys here, key commands in g_seat_keymap and pad
// buttons in g_seat_pad. PushExtraSeats ORs them together.
u16 g_seat_keys[8];
u16 g_seat_keymap[8];
u16 g_seat_pad[8];
bool g_turbo, g_paused;
bool g_pause_dimmed = true;
bool g_savestate_menu_hotkey, g_rewind_hotkey, g_open_launcher_hotkey;
bool g_overlay_modal;
bool g_cursor = true;  // declared with the host's window state

// A joystick id of -1 marks a free seat. Zero would not do, because SDL hands out 0 as a real
// instance id.
PadSlot g_gamepad[8] = {{0, -1, nullptr, 0, 0, 0, {}, 0, 0}, {0, -1, nullptr, 0, 1, 0, {}, 0, 0},
                        {0, -1, nullptr, 0, 2, 0, {}, 0, 0}, {0, -1, nullptr, 0, 3, 0, {}, 0, 0},
                        {0, -1, nullptr, 0, 4, 0, {}, 0, 0}, {0, -1, nullptr, 0, 5, 0, {}, 0, 0},
                        {0, -1, nullptr, 0, 6, 0, {}, 0, 0}, {0, -1, nullptr, 0, 7, 0, {}, 0, 0}};
PadGesture g_rewind_gesture, g_launcher_gesture;

namespace {
SDL_Joystick* s_selftest_pad;  // the attached virtual pad, opened as a joystick
bool s_selftest_failed;
// Points into the environment's own storage, not at a copy.
const char* s_title_pad_file;
// The buttons last set on the virtual pad, kept so that only differences are sent.
u32 s_title_pad_mask;
// Names the gesture being configured in the parser's messages.
const char* s_gesture_tag = "gesture";
const char* s_gesture_key = "";

int seat_count() { return host_pad_seats(g_game ? g_game->pad_seats : 2); }

// "OSTRELVANE_" + name, then the title's prefix + "_" + name.
const char* host_env(const char* name) {
  // The common name wins even when it is set to an empty text, because the title's own variable is
  // tried only when the first lookup finds nothing. Callers test for empty text themselves.
  std::string full = std::string("OSTRELVANE_") + name;
  const char* v = std::getenv(full.c_str());
  if (!v && g_game && g_game->env_prefix && *g_game->env_prefix) {
    full = std::string(g_game->env_prefix) + "_" + name;
    v = std::getenv(full.c_str());
  }
  return v;
}

void set_bit(u32* word, int bit, bool on) {
  if (on) *word |= 1u << bit;
  else *word &= ~(1u << bit);
}

void set_bit16(u16* word, int bit, bool on) {
  if (on) *word = (u16)(*word | (1u << bit));
  else *word = (u16)(*word & ~(1u << bit));
}

// Seat-index of an SDL instance id, -1 for an unknown device.
int seat_of(SDL_JoystickID id) {
  for (int s = 0; s < 8; s++)
    if (g_gamepad[s].joystick_id == id) return s;
  return -1;
}

i32 selftest_id() { return s_selftest_pad ? SDL_JoystickInstanceID(s_selftest_pad) : -1; }

// Resets the bookkeeping only and closes no SDL handle. The id has to be put back to -1 after the
// reset, or the seat would not count as free.
void clear_seat(int seat) {
  g_gamepad[seat] = PadSlot{};
  g_gamepad[seat].joystick_id = -1;
  g_gamepad[seat].seat_index = (u8)seat;
}

// Plays back a release for each held button that has a latched command, so a pad unplugged
// mid-press leaves no control bit set. It reads the slot's held buttons and latches, so it must
// run before clear_seat.
void release_seat(int seat) {
  const PadSlot& pad = g_gamepad[seat];
  for (int b = 0; b < kPadButtonCount; b++)
    if ((pad.held_buttons & (1u << b)) && pad.latched_cmd[b]) HandleGamepadInput(seat, b, false);
  // Sticks give no direction once the pad is gone.
  g_gamepad[seat].stick_dirs = 0;
}
}  // namespace

// ---- commands ----

void HandleCommand(u32 command, bool pressed) {
  const InputHost& h = g_input_host;
  // Control commands come first because they need both the press and the release; most later
  // commands act on the press alone.
  if (command >= kCmdControls && command < kCmdControls + 12) {
    set_bit(&g_input_state, kKbdRemap[command - kCmdControls], pressed);
    return;
  }
  if (command >= kCmdControlsP2 && command < kCmdControlsP2 + 12) {
    set_bit(&g_input_state, kKbdRemap[command - kCmdControlsP2] + 12, pressed);
    return;
  }
  if (command >= kCmdControlsP3 && command < kCmdControlsP3 + 72) {
    // The 72 commands are six seats of 12 controls. Offset 15, for example, gives seat index 15 /
    // 12 + 2 = 3, which is player 4, and control 15 % 12 = 3.
    u32 i = command - kCmdControlsP3;
    set_bit16(&g_seat_keymap[i / 12 + 2], kKbdRemap[i % 12], pressed);
    return;
  }
  if (command == kCmdTurbo) {
    g_turbo = pressed;
    return;
  }
  // Turbo above lasts as long as its key is held. From here on a release does nothing, so toggles
  // flip once per press.
  if (!pressed) return;
  if (command >= kCmdLoad && command < kCmdLoad + 20) {
    if (h.LoadStateSlot) h.LoadStateSlot((int)command - kCmdLoad);
    return;
  }
  if (command >= kCmdSave && command < kCmdSave + 20) {
    // The number the player sees is the key's: Shift+F1 saves slot 1.
    const int slot = (int)command - kCmdSave;
    if (RtlSaveLoad(1, slot)) {
      snes_osd_push_slot_saved(slot + 1);
    } else {
      char text[48];
      std::snprintf(text, sizeof text, "Slot %d could not be saved", slot + 1);
      snes_osd_push(text, 3500);
    }
    return;
  }
  switch (command) {
    case kCmdFullscreen: {
      g_win_flags ^= kHostWindowFullscreen;
      bool on = g_win_flags & kHostWindowFullscreen;
      // Without a window the flag and the setting still change; only the SDL call is skipped.
      if (g_window) SDL_SetWindowFullscreen(g_window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
      g_cursor = !g_cursor;
      SDL_ShowCursor(g_cursor ? SDL_ENABLE : SDL_DISABLE);
      g_config.fullscreen = on;
      g_config_dirty = true;
      snes_osd_push(on ? "Fullscreen on" : "Fullscreen off", kOsdMessageDefaultMs);
      break;
    }
    case kCmdReset:
      if (h.ConsoleReset) h.ConsoleReset();
      snes_osd_push("Console reset", kOsdMessageDefaultMs);
      break;
    case kCmdPause:
    case kCmdPauseDimmed:
      // The main loop shows the pause picture under every presenter.
      g_paused = !g_paused;
      // The dimming choice is taken only when pausing, so resuming with either pause key leaves it
      // as it was.
      if (g_paused) g_pause_dimmed = command == kCmdPauseDimmed;
      break;
    case kCmdWindowBigger:
    case kCmdWindowSmaller:
      if (h.ChangeWindowScale) h.ChangeWindowScale(command == kCmdWindowBigger ? 1 : -1);
      break;
    case kCmdDisplayPerf:
      if (h.snes_osd_toggle_fps) h.snes_osd_toggle_fps();
      break;
    case kCmdToggleRenderer: {
      // The presentation step takes the optimised unit from NewRenderer (and
      // keeps it while a widescreen margin is active).
      g_ppu_render_flags ^= 1;
      bool bit = g_ppu_render_flags & 1;
      g_config.new_renderer = bit;
      std::printf("New renderer = %x\n", (unsigned)bit);
      snes_osd_push(bit ? "Renderer: optimized PPU" : "Renderer: reference PPU", kOsdMessageDefaultMs);
      break;
    }
    case kCmdToggleWidescreen: {
      // The title draws the wide frame while the setting is on; the window takes
      // that frame's shape at the same scale, and the next start keeps it.
      if (!g_game || !g_game->widescreen) {
        snes_osd_push("This game has no widescreen view", kOsdMessageDefaultMs);
        break;
      }
      g_config.widescreen_enabled = !g_config.widescreen_enabled;
      g_config_dirty = true;
      std::printf("Widescreen = %d\n", g_config.widescreen_enabled ? 1 : 0);
      snes_osd_push(g_config.widescreen_enabled ? "Widescreen on" : "Widescreen off", kOsdMessageDefaultMs);
      if (h.ChangeWindowScale) h.ChangeWindowScale(0);
      break;
    }
    case kCmdVolumeUp:
    case kCmdVolumeDown:
      if (h.HandleVolumeAdjustment) h.HandleVolumeAdjustment(command == kCmdVolumeUp ? 1 : -1);
      break;
    case kCmdSaveStateMenu:
      // Raises a request flag and does no menu work here; the rewind and launcher keys below work
      // the same way.
      g_savestate_menu_hotkey = true;
      break;
    case kCmdRewind:
      g_rewind_hotkey = true;
      break;
    case kCmdScreenshot:
      if (h.RequestScreenshot) h.RequestScreenshot();
      break;
    case kCmdOpenLauncher:
      if (g_game && g_game->in_game_launcher) g_open_launcher_hotkey = true;
      break;
    case kCmdToggleVSync:
      // With the hook present, the wanted value is passed on and g_config is left alone here; the
      // fallback changes the setting and marks it for saving.
      if (h.ostrelvane_set_vsync) {
        h.ostrelvane_set_vsync(g_config.vsync ? 0 : 1);
      } else {
        g_config.vsync = g_config.vsync ? 0 : 1;
        g_config_dirty = true;
      }
      break;
    case kCmdToggleFrameBlend:
      g_config.frame_blend = !g_config.frame_blend;
      g_config_dirty = true;
      break;
    case kCmdToggleRunAhead: {
      // Steps through the depths and back to off.
      g_config.run_ahead = g_config.run_ahead < 0 || g_config.run_ahead >= kRunaheadMaxFrames ? 0 : g_config.run_ahead + 1;
      g_config_dirty = true;
      if (h.snes_runahead_set_frames) h.snes_runahead_set_frames(g_config.run_ahead);
      char text[40];
      if (g_config.run_ahead == 0) std::snprintf(text, sizeof text, "Run-ahead off");
      else std::snprintf(text, sizeof text, "Run-ahead: %d frame%s", g_config.run_ahead, g_config.run_ahead == 1 ? "" : "s");
      snes_osd_push(text, kOsdMessageDefaultMs);
      break;
    }
    default:
      break;
  }
}

// Rebuilds the polled words from scratch on each call, so a key that is up in `state` clears its
// bit without a release event. Seats whose source is neither 1 nor 3 read as no keys.
void PollKeyboardControls(const u8* state) {
  auto keyboard = [](int p) { return g_config.source[p] == 1 || g_config.source[p] == 3; };
  u32 p1 = keyboard(0) ? keybinds_read_player_runner(state, 1) : 0;
  u32 p2 = keyboard(1) ? keybinds_read_player_runner(state, 2) : 0;
  // Replaces the whole word, including bits HandleCommand set in it since the last poll.
  g_input_state = p1 | p2 << 12;
  for (int p = 2; p < 8; p++) g_seat_keys[p] = keyboard(p) ? keybinds_read_player_runner(state, p + 1) : 0;
}

namespace {
u8 s_key_tapped[SDL_NUM_SCANCODES];    // pressed since the last poll
u8 s_key_withheld[SDL_NUM_SCANCODES];  // a shortcut's or an overlay's until released

// Relies on SDL numbering the left and right Ctrl, Shift, Alt and GUI keys in one unbroken run.
bool is_modifier_key(int sc) { return sc >= SDL_SCANCODE_LCTRL && sc <= SDL_SCANCODE_RGUI; }
}  // namespace

// Remembers presses between polls. A release lifts the withholding but keeps the tap mark, so a
// key that goes down and up between two polls is still seen once.
void KeyboardNoteKey(int sc, bool down, bool repeat, u16 mods) {
  if (sc <= 0 || sc >= SDL_NUM_SCANCODES) return;
  if (!down) {
    s_key_withheld[sc] = 0;
    return;
  }
  // Auto-repeat is not a new press; counting it would mark a held key as tapped again after each
  // poll.
  if (repeat) return;
  s_key_tapped[sc] = 1;
  // Shift is left out of the test, so Shift with a key still reaches the pad. The modifier keys
  // themselves are exempt, so one bound to a pad button keeps working.
  if ((mods & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) && !is_modifier_key(sc)) s_key_withheld[sc] = 1;
}

// The press is the overlay's: held back while down, and a tap released before
// the next poll is not left for the pad to see again.
void KeyboardTakeKey(int sc) {
  if (sc <= 0 || sc >= SDL_NUM_SCANCODES) return;
  s_key_withheld[sc] = 1;
  s_key_tapped[sc] = 0;
}

void KeyboardForgetTaps() { std::memset(s_key_tapped, 0, sizeof s_key_tapped); }

// A key counts when it is down now or was tapped since the last poll, unless it is withheld. Taps
// are dropped afterwards, so a quick tap lasts exactly one poll. Both arrays need
// SDL_NUM_SCANCODES entries.
void KeyboardPadState(const u8* state, u8* out) {
  for (int i = 0; i < SDL_NUM_SCANCODES; i++) out[i] = (state[i] || s_key_tapped[i]) && !s_key_withheld[i];
  KeyboardForgetTaps();
}

void PollKeyboardPad() {
  u8 state[SDL_NUM_SCANCODES];
  int n = 0;
  const u8* sdl = SDL_GetKeyboardState(&n);
  u8 full[SDL_NUM_SCANCODES] = {};
  // SDL reports its own array length, so the copy stops at the shorter of the two and the rest
  // stays zero. With no array at all, every key reads as up.
  if (sdl) std::memcpy(full, sdl, (size_t)(n < SDL_NUM_SCANCODES ? n : SDL_NUM_SCANCODES));
  KeyboardPadState(full, state);
  PollKeyboardControls(state);
}

// ---- controllers ----

void InputMarkSeatsUnassigned() {
  // Only forgets who sits where; pads that are still open are not closed.
  for (int s = 0; s < 8; s++) clear_seat(s);
}

void OpenAllGamepads() {
  int count = SDL_NumJoysticks();
  const bool* e = g_config.enable_gamepad;
  std::printf("[Gamepad] SDL reports %d joystick(s). enable_gamepad=[%d,%d,%d,%d,%d]\n", count, e[0], e[1], e[2],
              e[3], e[4]);
  if (count <= 0) {
    std::printf("[Gamepad] No controllers found; one plugged in while playing takes the first free player.\n");
    return;
  }
  for (int i = 0; i < count; i++) {
    const char* name = SDL_JoystickNameForIndex(i);
    std::printf("[Gamepad]   #%d name=%s is_game_controller=%d\n", i, name ? name : "(null)",
                SDL_IsGameController(i) ? 1 : 0);
    // Devices of both kinds go this way, since OpenOneGamepad hands one without a controller
    // mapping to OpenOneJoystick.
    OpenOneGamepad(i);
  }
}

// Takes a device index, which can shift as devices come and go, so the seat stores the instance id
// instead.
void OpenOneGamepad(int index) {
  if (!SDL_IsGameController(index)) {
    OpenOneJoystick(index);
    return;
  }
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  if (!pad) {
    std::fprintf(stderr, "Could not open gamepad %d: %s\n", index, SDL_GetError());
    return;
  }
  SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
  bool selftest = s_selftest_pad && id == selftest_id();
  // A device can be announced again after it already has a seat. SDL counts opens, so this close
  // drops only the extra one. While the self-test pad is attached, every other pad is turned away.
  if (seat_of(id) >= 0 || (s_selftest_pad && !selftest)) {
    SDL_GameControllerClose(pad);
    return;
  }
  int n = seat_count();
  // The pad's own player number is preferred when that seat is enabled and free; otherwise the
  // first enabled free seat is used. SDL gives -1 when no number is set, which leads straight to
  // the search.
  int p = selftest ? 0 : SDL_GameControllerGetPlayerIndex(pad);
  int seat = -1;
  if (p >= 0 && p < n && g_config.enable_gamepad[p] && g_gamepad[p].joystick_id == -1) {
    seat = p;
  } else {
    for (int s = 0; s < n && seat < 0; s++)
      if (g_config.enable_gamepad[s] && g_gamepad[s].joystick_id == -1) seat = s;
  }
  const char* name = SDL_GameControllerName(pad);
  std::printf("Found controller '%s' assigning to player %d\n", name ? name : "(null)", seat + 1);
  if (seat < 0) {
    SDL_GameControllerClose(pad);  // not used; nothing keeps it open
    return;
  }
  clear_seat(seat);
  g_gamepad[seat].joystick_id = id;
}

void OpenOneJoystick(int index) {
  // SDL announces a mapped pad both as a joystick and as a controller. Dropping it here leaves it
  // to OpenOneGamepad.
  if (SDL_IsGameController(index)) return;
  SDL_Joystick* js = SDL_JoystickOpen(index);
  if (!js) {
    std::fprintf(stderr, "Could not open raw joystick %d: %s\n", index, SDL_GetError());
    return;
  }
  SDL_JoystickID id = SDL_JoystickInstanceID(js);
  if (seat_of(id) >= 0 || (s_selftest_pad && id != selftest_id())) {
    SDL_JoystickClose(js);
    return;
  }
  int seat = -1;
  for (int s = 0; s < seat_count() && seat < 0; s++)
    if (g_config.enable_gamepad[s] && g_gamepad[s].joystick_id == -1) seat = s;
  if (seat < 0) {
    SDL_JoystickClose(js);
    return;
  }
  clear_seat(seat);
  // Kept because a raw joystick is closed through this handle on removal, whereas a mapped pad is
  // looked up by its instance id.
  g_gamepad[seat].raw_joystick = js;
  g_gamepad[seat].is_raw = 1;
  g_gamepad[seat].joystick_id = id;
  const char* name = SDL_JoystickName(js);
  std::printf("Found unmapped raw joystick '%s' assigning to player %d\n", name ? name : "(null)", seat + 1);
}

namespace {

// Which seats hold a pad, one bit each.
u32 seats_in_use() {
  u32 used = 0;
  for (int s = 0; s < 8; s++)
    if (g_gamepad[s].joystick_id != -1) used |= 1u << s;
  return used;
}

// The player sees a pad that joins or leaves while playing.
void note_pad_change(u32 before, u32 after) {
  for (int s = 0; s < 8; s++) {
    const u32 bit = 1u << s;
    // The XOR leaves just the seats that changed: 1 before and 3 after leaves bit 1, reported as
    // player 2 connected.
    if ((before ^ after) & bit) {
      char text[48];
      std::snprintf(text, sizeof text, "Controller %s: player %d", after & bit ? "connected" : "removed", s + 1);
      snes_osd_push(text, 3000);
    }
  }
}

}  // namespace

// Claims the whole joystick and controller range of SDL event types and returns true even for
// those it ignores. Seats are compared before and after, so a message appears only when a seat is
// really filled or freed.
bool HandleDeviceEvent(const SDL_Event* e) {
  if (e->type < SDL_JOYAXISMOTION || e->type >= SDL_FINGERDOWN) return false;
  const u32 before = seats_in_use();
  switch (e->type) {
    case SDL_CONTROLLERDEVICEADDED:
      // For the two "added" events `which` is a device index; in the other events handled here it
      // is an instance id.
      OpenOneGamepad(e->cdevice.which);
      break;
    case SDL_JOYDEVICEADDED:
      OpenOneJoystick(e->jdevice.which);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      int seat = seat_of(e->cbutton.which);
      if (seat >= 0 && e->cbutton.button < 15)
        HandleGamepadInput(seat, e->cbutton.button, e->type == SDL_CONTROLLERBUTTONDOWN);
      break;
    }
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP: {
      int seat = seat_of(e->jbutton.which);
      // A mapped pad also sends plain joystick events whose button numbers follow the device, not
      // the controller layout. Accepting them only for raw seats avoids handling one press twice.
      if (seat >= 0 && g_gamepad[seat].is_raw && e->jbutton.button < 15)
        HandleGamepadInput(seat, e->jbutton.button, e->type == SDL_JOYBUTTONDOWN);
      break;
    }
    case SDL_CONTROLLERAXISMOTION: {
      int seat = seat_of(e->caxis.which);
      if (seat >= 0) HandleGamepadAxisInput(seat, e->caxis.axis, e->caxis.value);
      break;
    }
    case SDL_JOYAXISMOTION: {
      int seat = seat_of(e->jaxis.which);
      if (seat >= 0 && g_gamepad[seat].is_raw) HandleGamepadAxisInput(seat, e->jaxis.axis, e->jaxis.value);
      break;
    }
    case SDL_CONTROLLERDEVICEREMOVED: {
      int seat = seat_of(e->cdevice.which);
      // Both removal events arrive for a mapped pad; the raw flag makes sure that just the
      // matching one closes it.
      if (seat >= 0 && !g_gamepad[seat].is_raw) {
        release_seat(seat);
        if (SDL_GameController* pad = SDL_GameControllerFromInstanceID(e->cdevice.which)) SDL_GameControllerClose(pad);
        clear_seat(seat);
      }
      break;
    }
    case SDL_JOYDEVICEREMOVED: {
      int seat = seat_of(e->jdevice.which);
      if (seat >= 0 && g_gamepad[seat].is_raw) {
        release_seat(seat);
        SDL_JoystickClose(g_gamepad[seat].raw_joystick);
        clear_seat(seat);
      }
      break;
    }
    default:
      break;
  }
  note_pad_change(before, seats_in_use());
  return true;
}

// Carries one button change from pad to command. Triggers and releases made on removal come
// through here as well, so held_buttons covers them all.
void HandleGamepadInput(int seat, int button, bool pressed) {
  if (seat < 0 || seat >= 8 || button < 0 || button >= kPadButtonCount) return;
  PadSlot& pad = g_gamepad[seat];
  u32 bit = 1u << button;
  // Repeats of the current state stop here. Trigger axes rely on this, since they report pressed
  // on each motion above their threshold.
  if (((pad.held_buttons & bit) != 0) == pressed) return;
  pad.held_buttons ^= bit;
  // The title may claim buttons of the first seat before the pad map sees them. A claimed press
  // leaves no latched command, so its release ends at the zero test below even if the title
  // declines it.
  if (seat == 0 && g_game && g_game->gamepad && g_game->gamepad(button, pressed)) {
    pad.latched_cmd[button] = 0;
    return;
  }
  u16 cmd;
  // The command chosen on the press is kept for the release. If a lookup depends on another held
  // button and that one is let go first, the release still ends the same command. The button
  // itself is already in held_buttons at this point.
  if (pressed) cmd = pad.latched_cmd[button] = FindCmdForGamepadButton(seat * kPadButtonCount + button, pad.held_buttons);
  else cmd = pad.latched_cmd[button];
  if (cmd == 0) return;
  if (cmd >= kCmdControls && cmd < kCmdControls + 12) {
    set_bit(&g_pad_buttons, kKbdRemap[cmd - kCmdControls], pressed);
  } else if (cmd >= kCmdControlsP2 && cmd < kCmdControlsP2 + 12) {
    set_bit(&g_pad_buttons, kKbdRemap[cmd - kCmdControlsP2] + 12, pressed);
  } else if (cmd >= kCmdControlsP3 && cmd < kCmdControlsP3 + 72) {
    u32 i = cmd - kCmdControlsP3;
    set_bit16(&g_seat_pad[i / 12 + 2], kKbdRemap[i % 12], pressed);
  } else if (!g_overlay_modal) {
    // While an overlay is modal the control bits above still change, but other pad commands are
    // not run.
    HandleCommand(cmd, pressed);
  }
}

// Turns a stick position into direction bits: 0x10 up, 0x20 down, 0x40 left and 0x80 right, with
// two set on a diagonal. SDL's y axis grows downwards.
u8 StickDirections(int x, int y, int deadzone) {
  static const u8 kSegmentToButtons[8] = {0x10, 0x90, 0x80, 0xA0, 0x20, 0x60, 0x40, 0x50};
  u64 dz = deadzone < 0 ? 0 : (u64)deadzone;
  // Compares squared lengths, which avoids a root. The 64-bit products matter because -32768
  // squared twice over no longer fits in 32 signed bits.
  if ((u64)((i64)x * x + (i64)y * y) < dz * dz) return 0;
  float fx = (float)x, fy = (float)y;
  float a = std::fabs(0.596227f * fx * fy);
  // Approximates the angle without trigonometry: q runs from 0 on the x axis to 1 on the y axis,
  // and is 0.5 when x equals y.
  float q = (fy * fy + a) / (fx * fx + fy * fy + 2 * a + 0.000001f);
  if ((x < 0) != (y < 0)) q = -q;
  // Sign and offset place the quarter turn on a circle of 4 units, so t goes round in 256 steps.
  float offset = x < 0 ? 2.0f : y < 0 ? 4.0f : 0.0f;
  int t = (int)(64 * (q + offset) + 0.5f);
  // Each of the eight directions spans 32 steps; adding 80 turns the start by two segments and
  // centres each one by half. Fully right gives t = 0 and 80 / 32 = 2, so 0x80. Fully up gives t =
  // 192 and 272 / 32 = 8, which wraps to 0, so 0x10.
  return kSegmentToButtons[((t + 80) / 32) % 8];
}

void HandleGamepadAxisInput(int seat, int axis, int value) {
  if (seat < 0 || seat >= 8) return;
  PadSlot& pad = g_gamepad[seat];
  if (axis == 0 || axis == 1) {
    if (axis == 0) pad.stick_x = (i16)value;
    else pad.stick_y = (i16)value;
    // An event carries one axis only, so the direction is worked out from both stored values.
    pad.stick_dirs = StickDirections(pad.stick_x, pad.stick_y, g_config.gamepad_deadzone);
  } else if (axis == 4 || axis == 5) {
    int button = axis == 4 ? kPadButtonLeftTrigger : kPadButtonRightTrigger;
    // The gap between the thresholds stops a trigger from flickering: 16500 presses it, 14000
    // keeps it pressed and 11999 releases it.
    if (value >= 16000) HandleGamepadInput(seat, button, true);
    else if (value < 12000) HandleGamepadInput(seat, button, false);
  }
}

// ---- gestures ----

int PadGestureParse(const char* text, PadGesture* g) {
  // Expects lower-case names joined by '+', and adds their bits to the gesture. "select+r" sets
  // port bits 2 and 11 and returns 2. An unknown name makes the result -1, though bits of the
  // known names stay set, so the caller has to reset the gesture. The stick buttons have no port
  // bit and are tested against the pad's own held buttons.
  static const struct {
    const char* name;
    int port_bit;  // -1: a pad button
    int pad_button;
  } kNames[] = {{"b", 0, 0},     {"y", 1, 0},     {"select", 2, 0}, {"back", 2, 0}, {"start", 3, 0},
                {"up", 4, 0},    {"down", 5, 0},  {"left", 6, 0},   {"right", 7, 0}, {"a", 8, 0},
                {"x", 9, 0},     {"l", 10, 0},    {"r", 11, 0},     {"l3", -1, 7},  {"r3", -1, 8}};
  int count = 0;
  bool bad = false;
  const char* s = text;
  for (;;) {
    while (*s == ' ' || *s == '\t' || *s == '+') s++;
    if (!*s) break;
    char name[24];
    size_t n = 0;
    while (*s && *s != ' ' && *s != '\t' && *s != '+') {
      // Longer names are cut to 23 characters but read to their end, so the remainder is not taken
      // for another name.
      if (n < sizeof name - 1) name[n++] = *s;
      s++;
    }
    name[n] = 0;
    while (*s && *s != '+') s++;  // anything up to the next '+' is ignored
    bool found = false;
    for (auto& k : kNames) {
      if (std::strcmp(name, k.name) == 0) {
        if (k.port_bit >= 0) g->port_bits |= 1u << k.port_bit;
        else g->pad_bits |= 1u << k.pad_button;
        found = true;
        break;
      }
    }
    if (!found) {
      std::fprintf(stderr, "[%s] unknown button \"%s\" in [Controller] %s\n", s_gesture_tag, name, s_gesture_key);
      bad = true;
    }
    count++;
  }
  return bad ? -1 : count;
}

// Sets up a gesture from its setting, or from the fallback when that is empty or unusable. The
// fallback must be a valid gesture text, since its own parse result is not checked.
void PadGestureConfigure(PadGesture* g, const char* text, const char* fallback, const char* tag, const char* key) {
  *g = PadGesture{};
  s_gesture_tag = tag;
  s_gesture_key = key;
  if (!text || !*text) text = fallback;
  char lower[64];
  size_t n = 0;
  for (; text[n] && n < sizeof lower - 1; n++) lower[n] = (text[n] >= 'A' && text[n] <= 'Z') ? text[n] + 32 : text[n];
  lower[n] = 0;
  // The gesture was reset above, so returning here leaves it disabled and PadGesturePressed stays
  // false.
  if (std::strcmp(lower, "none") == 0) {
    std::fprintf(stderr, "[%s] pad gesture disabled ([Controller] %s = none)\n", tag, key);
    return;
  }
  // Fewer than two names, or an unknown one, is refused. "l r" counts as one name because there is
  // no '+', so it falls back too.
  if (PadGestureParse(lower, g) < 2) {
    std::fprintf(stderr, "[%s] \"%s\" is not a usable gesture; using %s\n", tag, text, fallback);
    *g = PadGesture{};
    std::string def = fallback;
    for (char& c : def) c = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    PadGestureParse(def.c_str(), g);
  }
  g->gesture_enabled = 1;
}

// Reports true once when the last button of the gesture goes down, and again only after a call has
// seen it incomplete. It stores that state, so a gesture should be polled from one place.
bool PadGesturePressed(PadGesture* g) {
  if (!g->gesture_enabled) return false;
  // Keyboard, pad and stick of player 1 count together. Player 2's lowest bits are also inside the
  // mask, but gesture names go no higher than bit 11, so they have no effect.
  u32 held = (g_pad_buttons | g_input_state | g_gamepad[0].stick_dirs) & 0xFFFF;
  bool complete = (g->port_bits & held) == g->port_bits && (g->pad_bits & g_gamepad[0].held_buttons) == g->pad_bits;
  bool rising = complete && !g->was_complete;
  g->was_complete = complete;
  return rising;
}

// ---- seats 3 to 8, connection bits, tracing ----

void PushExtraSeats() {
  // Sends seats 3 and up, limited by both the player count and the seat count: 4 players with 8
  // seats updates indexes 2 and 3. With two players or fewer nothing is sent.
  int players = RtlPlayerCount();
  int n = seat_count();
  if (players < 2) players = 2;
  if (players < n) n = players;
  for (int s = 2; s < n; s++)
    RtlSetPadState(s, (u32)(g_seat_keymap[s] | g_seat_keys[s] | g_seat_pad[s] | g_gamepad[s].stick_dirs));
}

u32 GetActiveControllers() {
  u32 bits = 0;
  for (int p = 0; p < 2; p++) {
    bool keyboard = g_config.source[p] == 1 || g_config.source[p] == 3;
    // Player 1 is bit 30 and player 2 bit 31. A keyboard source, a script or a seated pad is
    // enough to count as connected.
    if (keyboard || (g_script_controllers & (1u << p)) || g_gamepad[p].joystick_id != -1) bits |= 1u << (30 + p);
  }
  return bits;
}

bool InputTraceEnabled() {
  // The variable is read on the first call and then remembered, so later changes have no effect.
  // Any non-empty text turns tracing on, "0" included.
  static int cached = -1;
  if (cached < 0) {
    const char* v = host_env("INPUT_TRACE");
    cached = v && *v;
  }
  return cached == 1;
}

// ---- the self-test pad ----

void OverlaySelftestPadAttach() {
  const char* frame = host_env("OVERLAY_SELFTEST_PAD");
  // Base 0 lets the number be decimal, octal or hexadecimal; a negative one does not ask for the
  // pad.
  bool overlay = frame && *frame && std::strtol(frame, nullptr, 0) >= 0;
  const char* file = host_env("TITLE_SELFTEST_PAD_FILE");
  s_title_pad_file = file && *file ? file : nullptr;
  if (!overlay && !s_title_pad_file) return;
  SDL_VirtualJoystickDesc desc;
  SDL_zero(desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  // Six axes and 15 buttons cover the axis numbers and the button limit that the event handlers
  // accept.
  desc.naxes = 6;
  desc.nbuttons = 15;
  desc.name = "ostrelvane self-test pad";
  int device = SDL_JoystickAttachVirtualEx(&desc);
  if (device >= 0) s_selftest_pad = SDL_JoystickOpen(device);
  // A device that attached but could not be opened is taken away again, so no unusable pad stays
  // in SDL's list.
  if (!s_selftest_pad && device >= 0) SDL_JoystickDetachVirtual(device);
  s_selftest_failed = !s_selftest_pad;
  s_title_pad_mask = 0;
  std::printf("[overlay_selftest_pad] virtual gamepad %s\n", s_selftest_pad ? "attached" : "FAILED to attach");
}

bool SelftestPadAttached() { return s_selftest_pad != nullptr; }
bool SelftestPadFailed() { return s_selftest_failed; }

static void set_virtual_buttons(u32 mask) {
  // Sends only the buttons that differ from the last mask: going from 5 to 6 changes buttons 0 and
  // 1 and leaves button 2 alone. The caller makes sure the pad exists.
  for (int b = 0; b < 15; b++)
    if (((mask ^ s_title_pad_mask) >> b) & 1) SDL_JoystickSetVirtualButton(s_selftest_pad, b, (mask >> b) & 1);
  s_title_pad_mask = mask;
}

// Reads a button mask written as one decimal number with optional blanks around it. A missing file
// or malformed text gives 0, which means all buttons up. "5" with a line end gives 5, while "5 x"
// gives 0.
u32 SelftestPadReadFile(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  char buf[66];
  // Asks for one byte more than the 64 allowed, so a file that is too long can be told from one
  // that just fits.
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  if (n > 64) return 0;
  buf[n] = 0;
  const char* s = buf;
  while (*s == ' ' || *s == '\t') s++;
  if (*s < '0' || *s > '9') return 0;
  u32 v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (u32)(*s - '0');
    // 15 buttons give masks up to 32767. Testing after each digit also keeps v from overflowing on
    // a long number.
    if (v >= 32768) return 0;
  }
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  return *s ? 0 : v;
}

void SelftestPadSetButtons(u32 mask) {
  if (s_selftest_pad) set_virtual_buttons(mask);
}

void TitleSelftestPadPoll() {
  if (!s_selftest_pad || !s_title_pad_file) return;
  u32 mask = SelftestPadReadFile(s_title_pad_file);
  if (mask == s_title_pad_mask) return;
  set_virtual_buttons(mask);
  if (InputTraceEnabled()) std::fprintf(stderr, "[title_selftest_pad] SDL buttons=%u\n", mask);
}

void SelftestPadReleaseAll() {
  if (!s_selftest_pad) return;
  // Writes every button instead of comparing with the stored mask, so the pad ends up released
  // whatever that mask says.
  for (int b = 0; b < 15; b++) SDL_JoystickSetVirtualButton(s_selftest_pad, b, 0);
  s_title_pad_mask = 0;
}

void SelftestPadDetach() {
  if (!s_selftest_pad) return;
  // The id has to be read while the joystick is open, because it is what identifies the device in
  // the search after closing.
  SDL_JoystickID id = SDL_JoystickInstanceID(s_selftest_pad);
  SDL_JoystickClose(s_selftest_pad);
  // Device indexes move as devices come and go; find the pad's own.
  for (int i = 0; i < SDL_NumJoysticks(); i++)
    if (SDL_JoystickGetDeviceInstanceID(i) == id && SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
  s_selftest_pad = nullptr;
}
