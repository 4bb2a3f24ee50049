// Key and gamepad bindings: the command numbering, the key map filled from
// [KeyMap] (keyboard shortcuts with modifiers), the pad map filled from
// [GamepadMap] (pad buttons and combinations per seat), the key-name table that
// resolves SDL's key names before SDL starts, and the controller-port keyboard
// bindings of "keybinds.ini" (12 buttons per player as scancodes).
#pragma once
#include "base/types.h"

// ---- command ids (0 = none) ----
constexpr u16 kCmdControls = 1;     // 12: Up Down Left Right Select Start A B X Y L R
constexpr u16 kCmdControlsP2 = 13;  // 12
constexpr u16 kCmdLoad = 25;        // 20 slots
constexpr u16 kCmdSave = 45;        // 20 slots
constexpr u16 kCmdFullscreen = 65;
constexpr u16 kCmdReset = 66;
constexpr u16 kCmdPause = 67;
constexpr u16 kCmdPauseDimmed = 68;
constexpr u16 kCmdTurbo = 69;
constexpr u16 kCmdWindowBigger = 70;
constexpr u16 kCmdWindowSmaller = 71;
constexpr u16 kCmdDisplayPerf = 72;
constexpr u16 kCmdToggleRenderer = 73;
constexpr u16 kCmdToggleWidescreen = 74;
constexpr u16 kCmdVolumeUp = 75;
constexpr u16 kCmdVolumeDown = 76;
constexpr u16 kCmdSaveStateMenu = 77;
constexpr u16 kCmdRewind = 78;
constexpr u16 kCmdScreenshot = 79;
constexpr u16 kCmdOpenLauncher = 80;
constexpr u16 kCmdControlsP3 = 81;  // 12 per player, players 3 to 8 up to 152
constexpr u16 kCmdToggleVSync = 153;
constexpr u16 kCmdToggleFrameBlend = 154;
constexpr u16 kCmdToggleRunAhead = 155;
constexpr int kCmdCount = 156;

// Binding names of the settings files and the id range each covers.
struct KeyNameId {
  const char* name;
  u16 id;
  u16 size;
};
constexpr int kKeyNameIdCount = 30;
extern const KeyNameId kKeyNameId[kKeyNameIdCount];
// Row of a binding name (letters folded), -1 when unknown.
int KeyNameIdFind(const char* name);

// ---- key names (SDL's own names, resolved without SDL) ----
// SDL key code of a key name (letters folded; one character names that
// character), 0 when unknown.
u32 KeyFromName(const char* name);
// SDL scancode of a key name, 0 when unknown.
int ScancodeFromName(const char* name);
// SDL's name of a scancode, "" when it has none.
const char* ScancodeName(int scancode);

// ---- key map ----
// Packed key code: low 9 bits of the SDL key code, bit 9 for codes derived from
// a scancode (bit 30), then the modifiers.
constexpr u16 kKeyScancodeBit = 0x200;
constexpr u16 kKeyAlt = 0x400;
constexpr u16 kKeyShift = 0x800;
constexpr u16 kKeyCtrl = 0x1000;
u16 KeyCodePack(u32 sdl_key, u16 modifier_bits);
// Parses "Shift+Ctrl+F1" style text into a packed code; false for an unknown key.
bool KeyCodeFromText(const char* text, u16* code);

// Adds one binding; false for code 0 and for a refused duplicate. A duplicate
// of a slot key by SaveStateMenu/Rewind takes the key over (true); a slot key
// already held by SaveStateMenu/Rewind is ignored (true).
bool KeyMapHash_Add(u16 code, u16 command);
// Command of an SDL key code under an SDL modifier state, 0 when none.
u16 FindCmdForSdlKey(u32 key, u16 sdl_modifiers);
// Applies one [KeyMap] line; false when `name` is no binding name.
bool ParseKeyArray(const char* name, char* value);
// The file and line ParseKeyArray's messages name (nullptr: none).
void KeyMapSetSource(const char* path, int line);
// Completes the key map with the default keys of every name no file named.
void KeyMapAddDefaults();
// Empties the key map and the named-binding flags.
void KeyMapClear();
// Title defaults, before reading: SaveStateMenu F7, Rewind F8, load slots 6/7
// F11/F12, and the F7/F8 slot migration; OpenLauncher Ctrl+l.
void KeyMapUseStateMenuDefaults();
void KeyMapUseInGameLauncherDefaults();
// Restores the built-in default key table and clears the two title defaults.
void KeyMapResetDefaults();
// True once a [KeyMap] line migrated Shift+= / Shift+- to the keypad keys.
bool KeyMapVolumeMigrated();

// ---- pad map ----
// Pad buttons: 0..14 as SDL's gamepad buttons, 15 left trigger, 16 right trigger.
constexpr int kPadButtonCount = 17;
constexpr int kPadButtonLeftTrigger = 15;
constexpr int kPadButtonRightTrigger = 16;
// Adds the bindings of one [GamepadMap] value for `count` commands from `first`.
void ParseGamepadArray(int seat, char* text, int first, int count);
// Applies one [GamepadMap] binding line; false when `name` is no binding name.
bool ParseGamepadMapLine(const char* name, char* value);
// Default pad controls of every seat below the seat count that no line bound.
void AddDefaultGamepadControls();
// First entry of chain seat * 17 + button whose required buttons are all held.
u16 FindCmdForGamepadButton(int chain, u32 held);
void PadMapClear();

// Re-read only [KeyMap] or [GamepadMap] of `path` (null: "config.ini") and of
// "config.local.ini", then complete the defaults. Quiet; no includes.
void ConfigReloadKeyMap(const char* path);
void ConfigReloadGamepadMap(const char* path);

// ---- keybinds.ini ----
constexpr int kKeybindsPlayers = 8;
constexpr int kKeybindsButtons = 12;  // a b x y l r start select up down left right
struct KeybindsPlayer {
  u32 scancode[kKeybindsButtons];  // 0 = unbound
};
// Sets the path beside `exe_path`, loads the defaults and reads the file; a
// missing file is written with the defaults.
void keybinds_init(const char* exe_path);
// Writes the current bindings (false when the file cannot be written).
bool write_defaults();
bool keybinds_save();
const char* keybinds_path();
// The 12-bit port word (bit 0 B, 1 Y, 2 Select, 3 Start, 4-7 Up Down Left
// Right, 8 A, 9 X, 10 L, 11 R) of a player from SDL's keyboard state.
u16 keybinds_read_player_runner(const u8* keyboard_state, int player);
// The same buttons in reverse order (bit 0 R ... bit 11 B).
u16 keybinds_read_player(const u8* keyboard_state, int player);
const KeybindsPlayer* keybinds_get();
int keybinds_button_count();
const char* keybinds_button_name(int i);
u32 keybinds_get_button(int player, int i);
void keybinds_set_button(int player, int i, u32 scancode);
void keybinds_reset_player(int player);
