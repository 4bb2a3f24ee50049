// Key and gamepad bindings. The key map is a small hash of packed key codes,
// the pad map one chain per seat and pad button with combinations first; both
// are filled once while the settings are read and then only looked up. The
// key-name table below holds SDL's key and scancode names so that [KeyMap]
// resolves before SDL starts.
#include "hostbase/keybinds.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SDL_keycode.h>
#include <SDL_keyboard.h>
#include <SDL_scancode.h>

#include "hostbase/config.h"
#include "hostbase/die.h"
#include "hostbase/text_util.h"
#include "platform/atomic_file.h"

// ---- key names ----

namespace {
struct KeyName {
  const char* name;
  u16 scancode;
  // Keys without a character carry bit 30 plus the scancode, so F1 with scancode 58 (0x3A) is
  // 0x4000003A; the other rows hold a character code.
  u32 key;  // SDL's default key code of the scancode
};
// SDL's scancode names in scancode order with the default key codes.
const KeyName kKeyNames[] = {
    {"A", 4, 0x61},
    {"B", 5, 0x62},
    {"C", 6, 0x63},
    {"D", 7, 0x64},
    {"E", 8, 0x65},
    {"F", 9, 0x66},
    {"G", 10, 0x67},
    {"H", 11, 0x68},
    {"I", 12, 0x69},
    {"J", 13, 0x6A},
    {"K", 14, 0x6B},
    {"L", 15, 0x6C},
    {"M", 16, 0x6D},
    {"N", 17, 0x6E},
    {"O", 18, 0x6F},
    {"P", 19, 0x70},
    {"Q", 20, 0x71},
    {"R", 21, 0x72},
    {"S", 22, 0x73},
    {"T", 23, 0x74},
    {"U", 24, 0x75},
    {"V", 25, 0x76},
    {"W", 26, 0x77},
    {"X", 27, 0x78},
    {"Y", 28, 0x79},
    {"Z", 29, 0x7A},
    {"1", 30, 0x31},
    {"2", 31, 0x32},
    {"3", 32, 0x33},
    {"4", 33, 0x34},
    {"5", 34, 0x35},
    {"6", 35, 0x36},
    {"7", 36, 0x37},
    {"8", 37, 0x38},
    {"9", 38, 0x39},
    {"0", 39, 0x30},
    {"Return", 40, 0xD},
    {"Escape", 41, 0x1B},
    {"Backspace", 42, 0x8},
    {"Tab", 43, 0x9},
    {"Space", 44, 0x20},
    {"-", 45, 0x2D},
    {"=", 46, 0x3D},
    {"[", 47, 0x5B},
    {"]", 48, 0x5D},
    {"\\", 49, 0x5C},
    {"#", 50, 0x23},
    {";", 51, 0x3B},
    {"'", 52, 0x27},
    {"`", 53, 0x60},
    {",", 54, 0x2C},
    {".", 55, 0x2E},
    {"/", 56, 0x2F},
    {"CapsLock", 57, 0x40000039},
    {"F1", 58, 0x4000003A},
    {"F2", 59, 0x4000003B},
    {"F3", 60, 0x4000003C},
    {"F4", 61, 0x4000003D},
    {"F5", 62, 0x4000003E},
    {"F6", 63, 0x4000003F},
    {"F7", 64, 0x40000040},
    {"F8", 65, 0x40000041},
    {"F9", 66, 0x40000042},
    {"F10", 67, 0x40000043},
    {"F11", 68, 0x40000044},
    {"F12", 69, 0x40000045},
    {"PrintScreen", 70, 0x40000046},
    {"ScrollLock", 71, 0x40000047},
    {"Pause", 72, 0x40000048},
    {"Insert", 73, 0x40000049},
    {"Home", 74, 0x4000004A},
    {"PageUp", 75, 0x4000004B},
    {"Delete", 76, 0x7F},
    {"End", 77, 0x4000004D},
    {"PageDown", 78, 0x4000004E},
    {"Right", 79, 0x4000004F},
    {"Left", 80, 0x40000050},
    {"Down", 81, 0x40000051},
    {"Up", 82, 0x40000052},
    {"Numlock", 83, 0x40000053},
    {"Keypad /", 84, 0x40000054},
    {"Keypad *", 85, 0x40000055},
    {"Keypad -", 86, 0x40000056},
    {"Keypad +", 87, 0x40000057},
    {"Keypad Enter", 88, 0x40000058},
    {"Keypad 1", 89, 0x40000059},
    {"Keypad 2", 90, 0x4000005A},
    {"Keypad 3", 91, 0x4000005B},
    {"Keypad 4", 92, 0x4000005C},
    {"Keypad 5", 93, 0x4000005D},
    {"Keypad 6", 94, 0x4000005E},
    {"Keypad 7", 95, 0x4000005F},
    {"Keypad 8", 96, 0x40000060},
    {"Keypad 9", 97, 0x40000061},
    {"Keypad 0", 98, 0x40000062},
    {"Keypad .", 99, 0x40000063},
    {"Application", 101, 0x40000065},
    {"Power", 102, 0x40000066},
    {"Keypad =", 103, 0x40000067},
    {"F13", 104, 0x40000068},
    {"F14", 105, 0x40000069},
    {"F15", 106, 0x4000006A},
    {"F16", 107, 0x4000006B},
    {"F17", 108, 0x4000006C},
    {"F18", 109, 0x4000006D},
    {"F19", 110, 0x4000006E},
    {"F20", 111, 0x4000006F},
    {"F21", 112, 0x40000070},
    {"F22", 113, 0x40000071},
    {"F23", 114, 0x40000072},
    {"F24", 115, 0x40000073},
    {"Execute", 116, 0x40000074},
    {"Help", 117, 0x40000075},
    {"Menu", 118, 0x40000076},
    {"Select", 119, 0x40000077},
    {"Stop", 120, 0x40000078},
    {"Again", 121, 0x40000079},
    {"Undo", 122, 0x4000007A},
    {"Cut", 123, 0x4000007B},
    {"Copy", 124, 0x4000007C},
    {"Paste", 125, 0x4000007D},
    {"Find", 126, 0x4000007E},
    {"Mute", 127, 0x4000007F},
    {"VolumeUp", 128, 0x40000080},
    {"VolumeDown", 129, 0x40000081},
    {"Keypad ,", 133, 0x40000085},
    {"Keypad = (AS400)", 134, 0x40000086},
    {"AltErase", 153, 0x40000099},
    {"SysReq", 154, 0x4000009A},
    {"Cancel", 155, 0x4000009B},
    {"Clear", 156, 0x4000009C},
    {"Prior", 157, 0x4000009D},
    {"Return", 158, 0x4000009E},
    {"Separator", 159, 0x4000009F},
    {"Out", 160, 0x400000A0},
    {"Oper", 161, 0x400000A1},
    {"Clear / Again", 162, 0x400000A2},
    {"CrSel", 163, 0x400000A3},
    {"ExSel", 164, 0x400000A4},
    {"Keypad 00", 176, 0x400000B0},
    {"Keypad 000", 177, 0x400000B1},
    {"ThousandsSeparator", 178, 0x400000B2},
    {"DecimalSeparator", 179, 0x400000B3},
    {"CurrencyUnit", 180, 0x400000B4},
    {"CurrencySubUnit", 181, 0x400000B5},
    {"Keypad (", 182, 0x400000B6},
    {"Keypad )", 183, 0x400000B7},
    {"Keypad {", 184, 0x400000B8},
    {"Keypad }", 185, 0x400000B9},
    {"Keypad Tab", 186, 0x400000BA},
    {"Keypad Backspace", 187, 0x400000BB},
    {"Keypad A", 188, 0x400000BC},
    {"Keypad B", 189, 0x400000BD},
    {"Keypad C", 190, 0x400000BE},
    {"Keypad D", 191, 0x400000BF},
    {"Keypad E", 192, 0x400000C0},
    {"Keypad F", 193, 0x400000C1},
    {"Keypad XOR", 194, 0x400000C2},
    {"Keypad ^", 195, 0x400000C3},
    {"Keypad %", 196, 0x400000C4},
    {"Keypad <", 197, 0x400000C5},
    {"Keypad >", 198, 0x400000C6},
    {"Keypad &", 199, 0x400000C7},
    {"Keypad &&", 200, 0x400000C8},
    {"Keypad |", 201, 0x400000C9},
    {"Keypad ||", 202, 0x400000CA},
    {"Keypad :", 203, 0x400000CB},
    {"Keypad #", 204, 0x400000CC},
    {"Keypad Space", 205, 0x400000CD},
    {"Keypad @", 206, 0x400000CE},
    {"Keypad !", 207, 0x400000CF},
    {"Keypad MemStore", 208, 0x400000D0},
    {"Keypad MemRecall", 209, 0x400000D1},
    {"Keypad MemClear", 210, 0x400000D2},
    {"Keypad MemAdd", 211, 0x400000D3},
    {"Keypad MemSubtract", 212, 0x400000D4},
    {"Keypad MemMultiply", 213, 0x400000D5},
    {"Keypad MemDivide", 214, 0x400000D6},
    {"Keypad +/-", 215, 0x400000D7},
    {"Keypad Clear", 216, 0x400000D8},
    {"Keypad ClearEntry", 217, 0x400000D9},
    {"Keypad Binary", 218, 0x400000DA},
    {"Keypad Octal", 219, 0x400000DB},
    {"Keypad Decimal", 220, 0x400000DC},
    {"Keypad Hexadecimal", 221, 0x400000DD},
    {"Left Ctrl", 224, 0x400000E0},
    {"Left Shift", 225, 0x400000E1},
    {"Left Alt", 226, 0x400000E2},
    {"Left GUI", 227, 0x400000E3},
    {"Right Ctrl", 228, 0x400000E4},
    {"Right Shift", 229, 0x400000E5},
    {"Right Alt", 230, 0x400000E6},
    {"Right GUI", 231, 0x400000E7},
    {"ModeSwitch", 257, 0x40000101},
    {"AudioNext", 258, 0x40000102},
    {"AudioPrev", 259, 0x40000103},
    {"AudioStop", 260, 0x40000104},
    {"AudioPlay", 261, 0x40000105},
    {"AudioMute", 262, 0x40000106},
    {"MediaSelect", 263, 0x40000107},
    {"WWW", 264, 0x40000108},
    {"Mail", 265, 0x40000109},
    {"Calculator", 266, 0x4000010A},
    {"Computer", 267, 0x4000010B},
    {"AC Search", 268, 0x4000010C},
    {"AC Home", 269, 0x4000010D},
    {"AC Back", 270, 0x4000010E},
    {"AC Forward", 271, 0x4000010F},
    {"AC Stop", 272, 0x40000110},
    {"AC Refresh", 273, 0x40000111},
    {"AC Bookmarks", 274, 0x40000112},
    {"BrightnessDown", 275, 0x40000113},
    {"BrightnessUp", 276, 0x40000114},
    {"DisplaySwitch", 277, 0x40000115},
    {"KBDIllumToggle", 278, 0x40000116},
    {"KBDIllumDown", 279, 0x40000117},
    {"KBDIllumUp", 280, 0x40000118},
    {"Eject", 281, 0x40000119},
    {"Sleep", 282, 0x4000011A},
    {"App1", 283, 0x4000011B},
    {"App2", 284, 0x4000011C},
    {"AudioRewind", 285, 0x4000011D},
    {"AudioFastForward", 286, 0x4000011E},
    {"SoftLeft", 287, 0x4000011F},
    {"SoftRight", 288, 0x40000120},
    {"Call", 289, 0x40000121},
    {"EndCall", 290, 0x40000122},
};
}  // namespace

// The first match wins, which matters for "Return": it stands in the table twice, and the name
// gives scancode 40, not 158.
static const KeyName* key_name_row(const char* name) {
  for (const KeyName& k : kKeyNames)
    if (StringEqualsNoCase(k.name, name)) return &k;
  return nullptr;
}

// Returns 0 for a null, empty or unknown name, which callers take as "no such key".
u32 KeyFromName(const char* name) {
  if (!name || !*name) return 0;
  // This shortcut also accepts characters that the table lacks, such as "?", and makes "A" and "a"
  // the same key, 0x61.
  if (!name[1]) {  // one character names that character
    char c = name[0];
    // The cast through u8 keeps a byte above 0x7F from being sign-extended into the high bits.
    return (u32)(u8)((c >= 'A' && c <= 'Z') ? c + 32 : c);
  }
  const KeyName* k = key_name_row(name);
  return k ? k->key : 0;
}

// Unlike KeyFromName this knows the table's names only, so "?" gives 0. No row has scancode 0,
// which leaves 0 free to mean unknown.
int ScancodeFromName(const char* name) {
  if (!name || !*name) return 0;
  const KeyName* k = key_name_row(name);
  return k ? k->scancode : 0;
}

// The text belongs to the table and must not be freed. Callers test for the empty result
// themselves before printing it.
const char* ScancodeName(int scancode) {
  for (const KeyName& k : kKeyNames)
    if (k.scancode == scancode) return k.name;
  return "";
}

// ---- command names ----

const KeyNameId kKeyNameId[kKeyNameIdCount] = {
    {"Null", 0, 65535},
    {"Controls", kCmdControls, 12},
    {"ControlsP2", kCmdControlsP2, 12},
    {"ControlsP3", 81, 12},
    {"ControlsP4", 93, 12},
    {"ControlsP5", 105, 12},
    {"ControlsP6", 117, 12},
    {"ControlsP7", 129, 12},
    {"ControlsP8", 141, 12},
    {"Load", kCmdLoad, 20},
    {"Save", kCmdSave, 20},
    {"Fullscreen", kCmdFullscreen, 1},
    {"Reset", kCmdReset, 1},
    {"Pause", kCmdPause, 1},
    {"PauseDimmed", kCmdPauseDimmed, 1},
    {"Turbo", kCmdTurbo, 1},
    {"WindowBigger", kCmdWindowBigger, 1},
    {"WindowSmaller", kCmdWindowSmaller, 1},
    {"VolumeUp", kCmdVolumeUp, 1},
    {"VolumeDown", kCmdVolumeDown, 1},
    {"DisplayPerf", kCmdDisplayPerf, 1},
    {"ToggleRenderer", kCmdToggleRenderer, 1},
    {"ToggleWidescreen", kCmdToggleWidescreen, 1},
    {"SaveStateMenu", kCmdSaveStateMenu, 1},
    {"Rewind", kCmdRewind, 1},
    {"Screenshot", kCmdScreenshot, 1},
    {"OpenLauncher", kCmdOpenLauncher, 1},
    {"ToggleVSync", kCmdToggleVSync, 1},
    {"ToggleFrameBlend", kCmdToggleFrameBlend, 1},
    {"ToggleRunAhead", kCmdToggleRunAhead, 1},
};

// Returns the row in kKeyNameId and not the command number. ParseGamepadMapLine derives the seat
// from this row, so the order of the Controls rows matters.
int KeyNameIdFind(const char* name) {
  for (int i = 0; i < kKeyNameIdCount; i++)
    if (StringEqualsNoCase(kKeyNameId[i].name, name)) return i;
  return -1;
}

// ---- key codes ----

u16 KeyCodePack(u32 sdl_key, u16 modifier_bits) {
  // Nine bits hold every scancode in the table (the highest is 290), and bit 30 moves to
  // kKeyScancodeBit so that the result fits 16 bits. F1, 0x4000003A, becomes 0x3A with
  // kKeyScancodeBit set; without that bit it would collide with the character 0x3A, a colon.
  return (u16)((sdl_key & 0x1FF) | ((sdl_key & (1u << 30)) ? kKeyScancodeBit : 0) | modifier_bits);
}

// *code is written on success only. Modifier prefixes may come in any order: "Shift+Ctrl+r" sets
// both bits and leaves "r" as the key.
bool KeyCodeFromText(const char* text, u16* code) {
  u16 mods = 0;
  for (;;) {
    const char* rest;
    if ((rest = StringStartsWithNoCase(text, "Shift+"))) mods |= kKeyShift;
    else if ((rest = StringStartsWithNoCase(text, "Ctrl+"))) mods |= kKeyCtrl;
    else if ((rest = StringStartsWithNoCase(text, "Alt+"))) mods |= kKeyAlt;
    else break;
    text = rest;
  }
  u32 key = KeyFromName(text);
  // Reached for an unknown name and also for a modifier with nothing after it, such as "Shift+".
  if (!key) return false;
  *code = KeyCodePack(key, mods);
  return true;
}

// ---- key map ----

namespace {
struct KeyMapEnt {
  // next is an index plus 1, with 0 ending the chain. Indices are used because realloc may move
  // the array, which would break pointers between entries.
  u16 code, cmd, next;
};
constexpr int kKeyBuckets = 255;
KeyMapEnt* keymap_hash;
int keymap_hash_size, keymap_hash_cap;
// The first entry of each bucket, again as index plus 1, so clearing the array to zero empties all
// buckets.
u16 keymap_hash_first[kKeyBuckets];
// Marks the command rows that the settings named; KeyMapAddDefaults leaves those alone.
bool has_keynameid[kKeyNameIdCount];

// Default key per command, built from key names on first use.
u16 kDefaultKbdControls[kCmdCount];
// Cleared whenever a default changes, so that the next build_defaults fills the table again.
bool s_defaults_built;
bool s_state_menu_defaults, s_in_game_launcher_defaults;
bool s_volume_migrated;
bool s_quiet;  // the reload paths print nothing
// The pointer is kept, not a copy of the text, so the path has to outlive the parsing of its
// lines.
const char* s_source_path;  // the file and line being read, for the messages
int s_source_line;

// The first text is the command number, the second its key. Commands missing here have no default
// unless build_defaults sets one below.
const char* const kDefaultKeyNames[][2] = {
    {"1", "Up"}, {"2", "Down"}, {"3", "Left"}, {"4", "Right"}, {"5", "Right Shift"}, {"6", "Return"},
    {"7", "x"}, {"8", "z"}, {"9", "s"}, {"10", "a"}, {"11", "c"}, {"12", "v"},
    {"65", "Alt+Return"}, {"66", "Ctrl+r"}, {"67", "Shift+p"}, {"68", "p"}, {"69", "Tab"},
    {"72", "f"}, {"73", "r"}, {"74", "Alt+w"}, {"75", "Keypad +"}, {"76", "Keypad -"},
    {"77", "F11"}, {"78", "F12"},
};

// An unknown name gives 0, which KeyMapHash_Add refuses, so a bad default simply stays unbound.
u16 code_of(const char* text) {
  u16 code = 0;
  KeyCodeFromText(text, &code);
  return code;
}

void build_defaults() {
  if (s_defaults_built) return;
  s_defaults_built = true;
  std::memset(kDefaultKbdControls, 0, sizeof kDefaultKbdControls);
  for (auto& row : kDefaultKeyNames) kDefaultKbdControls[std::atoi(row[0])] = code_of(row[1]);
  // F1 to F10 load the first ten slots and the same keys with Shift save them; the other ten slots
  // of each row get no default key.
  for (int i = 0; i < 10; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "F%d", i + 1);
    kDefaultKbdControls[kCmdLoad + i] = code_of(name);
    kDefaultKbdControls[kCmdSave + i] = (u16)(code_of(name) | kKeyShift);
  }
  // The state menu and rewind take F7 and F8, so the seventh and eighth load slots, which the loop
  // above put there, move to F11 and F12. This has to come after that loop, or the loop would undo
  // it.
  if (s_state_menu_defaults) {
    kDefaultKbdControls[kCmdSaveStateMenu] = code_of("F7");
    kDefaultKbdControls[kCmdRewind] = code_of("F8");
    kDefaultKbdControls[kCmdLoad + 6] = code_of("F11");
    kDefaultKbdControls[kCmdLoad + 7] = code_of("F12");
  }
  if (s_in_game_launcher_defaults) kDefaultKbdControls[kCmdOpenLauncher] = code_of("Ctrl+l");
}

// "path:line: " of the settings line being read, empty outside a file.
std::string source_where() {
  if (!s_source_path) return "";
  return std::string(s_source_path) + ":" + std::to_string(s_source_line) + ": ";
}

// Covers 40 commands from kCmdLoad on, twice the 20 slots of the Load row.
bool is_slot(u16 cmd) { return cmd >= kCmdLoad && cmd < kCmdLoad + 40; }
bool is_menu_key(u16 cmd) { return cmd == kCmdSaveStateMenu || cmd == kCmdRewind; }
}  // namespace

// Has to be called before the settings are read: ParseKeyArray already consults the defaults, and
// keys in the map are not revisited. KeyMapClear leaves this choice alone, so it survives a
// reload.
void KeyMapUseStateMenuDefaults() {
  s_state_menu_defaults = true;
  s_defaults_built = false;
}
void KeyMapUseInGameLauncherDefaults() {
  s_in_game_launcher_defaults = true;
  s_defaults_built = false;
}
// Drops the title's choices only; bindings already in the map stay.
void KeyMapResetDefaults() {
  s_state_menu_defaults = s_in_game_launcher_defaults = false;
  s_defaults_built = false;
}
// True when a volume line read since the last KeyMapClear named Shift+= or Shift+- and was moved
// to the keypad.
bool KeyMapVolumeMigrated() { return s_volume_migrated; }

// Has to run before the settings are read again. Old entries would win over new ones, and old
// has_keynameid marks would keep defaults away from commands that the file no longer names.
void KeyMapClear() {
  std::free(keymap_hash);
  keymap_hash = nullptr;
  keymap_hash_size = keymap_hash_cap = 0;
  std::memset(keymap_hash_first, 0, sizeof keymap_hash_first);
  std::memset(has_keynameid, 0, sizeof has_keynameid);
  s_volume_migrated = false;
}

// Adds one key. The first binding of a key wins and a second one returns false, except between a
// slot and the state menu or rewind, where the menu command wins in either order. Code 0 means no
// key and is refused.
bool KeyMapHash_Add(u16 code, u16 command) {
  if (code == 0) return false;
  if (keymap_hash_size == keymap_hash_cap) {
    // Checked only when the array is full. It grows by 256, so it may reach 10240 entries and
    // stops there, well within what the 16-bit links can number.
    if (keymap_hash_size > 10000) Die("Too many keys");
    int cap = keymap_hash_cap + 256;
    KeyMapEnt* grown = (KeyMapEnt*)std::realloc(keymap_hash, sizeof(KeyMapEnt) * cap);
    if (!grown) Die("realloc failure");
    // Growth has to come before the walk below, because link may point into this array and would
    // dangle after a move.
    keymap_hash = grown;
    keymap_hash_cap = cap;
  }
  int bucket = code % kKeyBuckets;
  // link is the place that holds the next index, either the bucket head or an entry's next field,
  // so one store at the end appends in both cases.
  u16* link = &keymap_hash_first[bucket];
  while (*link) {
    KeyMapEnt& e = keymap_hash[*link - 1];
    if (e.code == code) {
      // A menu key takes over a key that a slot already holds, by changing the entry in place.
      if (is_menu_key(command) && is_slot(e.cmd)) {
        e.cmd = command;
        return true;
      }
      // A slot arriving after the menu key is dropped but still returns true, so the caller
      // reports no duplicate; any other clash returns false.
      return is_menu_key(e.cmd) && is_slot(command);
    }
    link = &e.next;
  }
  keymap_hash[keymap_hash_size] = KeyMapEnt{code, command, 0};
  *link = (u16)++keymap_hash_size;
  return true;
}

u16 FindCmdForSdlKey(u32 key, u16 mods) {
  // Refuses keys whose higher bits packing would lose. The euro sign, 0x20AC, would otherwise
  // become 0xAC and trigger whatever is bound to that code.
  if (key & ~((1u << 30) | 0x1FFu)) return 0;
  u16 code = KeyCodePack(key, 0);
  // Pressing Ctrl itself may already report Ctrl as held. Leaving the bit out for that key, and
  // likewise for Alt and Shift below, lets a binding to plain "Right Shift" be found.
  if ((mods & KMOD_CTRL) && key != SDLK_LCTRL && key != SDLK_RCTRL) code |= kKeyCtrl;
  if ((mods & KMOD_ALT) && key != SDLK_LALT && key != SDLK_RALT) code |= kKeyAlt;
  if ((mods & KMOD_SHIFT) && key != SDLK_LSHIFT && key != SDLK_RSHIFT) code |= kKeyShift;
  // The modifiers have to match exactly: with Shift held, a binding to plain "x" is not found. The
  // result 0 means unbound and is also what a key listed under Null gives.
  for (u16 i = keymap_hash_first[code % kKeyBuckets]; i; i = keymap_hash[i - 1].next)
    if (keymap_hash[i - 1].code == code) return keymap_hash[i - 1].cmd;
  return 0;
}

// A null path takes the "path:line: " prefix off later messages.
void KeyMapSetSource(const char* path, int line) {
  s_source_path = path;
  s_source_line = line;
}

// Returns false only when the name is no command. Unknown or duplicate keys are reported and
// passed over, and the line still counts as handled.
bool ParseKeyArray(const char* name, char* value) {
  int row = KeyNameIdFind(name);
  if (row < 0) return false;
  build_defaults();
  const KeyNameId& k = kKeyNameId[row];
  // Set before the list is read, so that "None" or a short list really unbinds: a Controls line
  // with three keys leaves its other nine places without a key.
  has_keynameid[row] = true;
  const u16 shift_eq = code_of("Shift+="), shift_minus = code_of("Shift+-");
  const u16 plain_f7 = code_of("F7"), plain_f8 = code_of("F8");
  // An unknown key name leaves its command on the default key: a list's place
  // at once, a one-key command when no other key of the line binds it.
  auto unknown = [&](const char* elem, const char* outcome) {
    if (s_quiet) return;
    std::fprintf(stderr, "%sUnknown key: '%s' for %s; %s\n", source_where().c_str(), elem, name, outcome);
  };
  auto kept = [](u16 fallback) { return fallback ? "keeping its default key" : "it stays unbound"; };
  // Held back until the end of the line, since a later key may still bind the command and make the
  // default unnecessary.
  std::vector<std::string> single_unknown;  // a one-key command's names not known
  bool single_bound = false;
  int n = 0;
  for (char* cursor = value; cursor;) {
    char* elem = NextDelim(&cursor, ',');
    int index = n++;
    // Keys beyond a list's places are ignored. One-key commands do not stop here, so such a line
    // may give several keys for the same command.
    if (k.size > 1 && index >= k.size) break;
    // An empty place has already been counted in n, so "Up,,Left" binds the first and third places
    // and leaves the second unbound.
    if (!*elem || StringEqualsNoCase(elem, "None") || StringEqualsNoCase(elem, "(unbound)")) continue;
    // Null binds every listed key to command 0, which does nothing.
    u16 cmd = (u16)(row == 0 ? 0 : k.size > 1 ? k.id + index : k.id);
    u16 code;
    if (!KeyCodeFromText(elem, &code)) {
      if (k.size == 1) {
        single_unknown.emplace_back(elem);
        continue;
      }
      const u16 fallback = row == 0 ? 0 : kDefaultKbdControls[cmd];
      // Entered now, in its place of the list, so that keys later on the line can't take the
      // default key first.
      if (fallback) KeyMapHash_Add(fallback, cmd);
      unknown(elem, kept(fallback));
      continue;
    }
    // A volume command on Shift+= or Shift+- is bound to the keypad key instead, and
    // KeyMapVolumeMigrated reports it.
    if (cmd == kCmdVolumeUp && code == shift_eq) {
      code = code_of("Keypad +");
      s_volume_migrated = true;
    } else if (cmd == kCmdVolumeDown && code == shift_minus) {
      code = code_of("Keypad -");
      s_volume_migrated = true;
    } else if (s_state_menu_defaults && cmd == kCmdLoad + 6 && code == plain_f7) {
      // Moves the slot as build_defaults does, so a line that spells out F1, F2 and so on leaves
      // F7 to the state menu; F8 follows in the next branch.
      code = code_of("F11");
    } else if (s_state_menu_defaults && cmd == kCmdLoad + 7 && code == plain_f8) {
      code = code_of("F12");
    }
    // Set before the add, so a key refused as a duplicate also counts and the default is not
    // brought back.
    single_bound = true;
    if (!KeyMapHash_Add(code, cmd) && !s_quiet)
      std::fprintf(stderr, "%sDuplicate key: '%s' for %s; it keeps its earlier binding\n", source_where().c_str(), elem,
                   name);
  }
  if (!single_unknown.empty()) {
    // The default comes back only if every key name on the line was unknown. Null has no default.
    const u16 fallback = row == 0 || single_bound ? 0 : kDefaultKbdControls[k.id];
    if (fallback) KeyMapHash_Add(fallback, k.id);
    for (const std::string& elem : single_unknown) unknown(elem.c_str(), single_bound ? "skipped" : kept(fallback));
  }
  return true;
}

// Has to run after all settings are read. The first binding of a key wins, so a default whose key
// the player gave to another command is dropped without a message. Row 0, Null, is left out.
void KeyMapAddDefaults() {
  build_defaults();
  for (int row = 1; row < kKeyNameIdCount; row++) {
    if (has_keynameid[row]) continue;
    for (int i = 0; i < kKeyNameId[row].size; i++) {
      u16 cmd = (u16)(kKeyNameId[row].id + i);
      if (kDefaultKbdControls[cmd]) KeyMapHash_Add(kDefaultKbdControls[cmd], cmd);
    }
  }
}

// ---- pad map ----

namespace {
struct JoyMapEnt {
  // The other buttons that must be held, one bit per button number; 0 marks a plain entry.
  u32 mask;
  u16 cmd, next;
};
// A chain's number is seat * kPadButtonCount + button, the form FindCmdForGamepadButton expects.
constexpr int kPadChains = 8 * kPadButtonCount;
JoyMapEnt* joymap_ents;
int joymap_size, joymap_cap;
// Index plus 1 of the first entry in each chain, 0 when the chain is empty, as in the key map.
u16 joymap_first[kPadChains];
// Bit n is set once a Controls line for seat n was read; that seat then gets no defaults.
u8 has_assigned_joypad_controls;

// Buttons in the order of a seat's twelve commands: the four Dpad directions, Back, Start, B, A,
// Y, X, L1, R1.
const u8 kDefaultGamepadCmds[12] = {11, 12, 13, 14, 4, 6, 1, 0, 3, 2, 9, 10};

struct PadButtonName {
  const char* name;
  u8 button;
};
// Names are matched as prefixes in this order, so "Back" has to stand before "B"; otherwise it
// would be read as B followed by a stray "ack". Lb and Rb are second names for L1 and R1.
const PadButtonName kPadButtonNames[] = {
    {"Back", 4},      {"Guide", 5},     {"Start", 6},      {"L3", 7},  {"R3", 8},  {"L1", 9},  {"R1", 10},
    {"DpadUp", 11},   {"DpadDown", 12}, {"DpadLeft", 13},  {"DpadRight", 14},      {"L2", 15}, {"R2", 16},
    {"Lb", 9},        {"Rb", 10},       {"A", 0},          {"B", 1},   {"X", 2},   {"Y", 3},
};

int popcount(u32 v) { return __builtin_popcount(v); }

// Keeps each chain sorted with the largest combinations first, which lets the lookup stop at its
// first match. Among equally large ones the newest goes in front, so a later plain entry hides an
// earlier one, the opposite of the key map.
void joymap_insert(int chain, u32 mask, u16 cmd) {
  if (joymap_size == joymap_cap) {
    // Growth goes by 64, so the array may reach 1024 entries before this stops the program.
    if (joymap_size > 1000) Die("Too many joypad keys");
    int cap = joymap_cap + 64;
    JoyMapEnt* grown = (JoyMapEnt*)std::realloc(joymap_ents, sizeof(JoyMapEnt) * cap);
    if (!grown) Die("realloc failure");
    joymap_ents = grown;
    joymap_cap = cap;
  }
  joymap_ents[joymap_size] = JoyMapEnt{mask, cmd, 0};
  u16 index = (u16)++joymap_size;
  u16* link = &joymap_first[chain];
  int count = popcount(mask);
  while (*link) {
    const JoyMapEnt& e = joymap_ents[*link - 1];
    // With masks of two, one and zero buttons in the chain, a new one-button mask passes the first
    // and goes in before the second.
    if (e.mask == 0 || popcount(e.mask) <= count) break;
    link = &joymap_ents[*link - 1].next;
  }
  joymap_ents[index - 1].next = *link;
  *link = index;
}

// One pad button name at `s`; its index, or -1. Moves `s` past the name.
int pad_button(const char** s) {
  for (const PadButtonName& b : kPadButtonNames) {
    // The rest after the name is not checked here; ParseGamepadArray decides whether what follows
    // is acceptable.
    if (const char* rest = StringStartsWithNoCase(*s, b.name)) {
      *s = rest;
      return b.button;
    }
  }
  return -1;
}

// Seats count from 0. Seat 2 starts at 81 and seat 7 at 81 + 5 * 12 = 141, the numbers of the
// ControlsP3 and ControlsP8 rows.
int seat_first_cmd(int seat) { return seat == 0 ? kCmdControls : seat == 1 ? kCmdControlsP2 : 81 + (seat - 2) * 12; }
}  // namespace

// Also forgets which seats had Controls lines, so that AddDefaultGamepadControls serves them
// again.
void PadMapClear() {
  std::free(joymap_ents);
  joymap_ents = nullptr;
  joymap_size = joymap_cap = 0;
  std::memset(joymap_first, 0, sizeof joymap_first);
  has_assigned_joypad_controls = 0;
}

// Each list element is one button or a combination joined by '+', and its place in the list picks
// the command first + n. With first 0, the Null row, all elements go to command 0.
void ParseGamepadArray(int seat, char* text, int first, int count) {
  int n = 0;
  // n advances in the loop header, so empty and unreadable elements still use up their place. A
  // one-command row has count 1, so only its first element is read, unlike a key line.
  for (char* cursor = text; cursor && n < count; n++) {
    char* elem = NextDelim(&cursor, ',');
    size_t len = std::strlen(elem);
    while (len > 0 && (elem[len - 1] == ' ' || elem[len - 1] == '\t')) elem[--len] = 0;
    if (!*elem) continue;
    const char* s = elem;
    u32 mask = 0;
    int button = -1;
    // The last button of a combination selects the chain and those before it form the mask:
    // "L1+R1+A" gives button 0 with bits 9 and 10, mask 0x600.
    for (;;) {
      while (*s == ' ' || *s == '\t') s++;
      int b = pad_button(&s);
      while (*s == ' ' || *s == '\t') s++;
      // Also catches text left over after a name and a '+' with nothing behind it. One bad part
      // rejects the whole combination.
      if (b < 0 || (*s && *s != '+')) {
        button = -1;
        break;
      }
      if (button >= 0) mask |= 1u << button;
      button = b;
      if (!*s) break;
      s++;  // past '+'
    }
    // The place stays unbound: once a Controls line has been read, its seat gets no defaults to
    // fill the gap.
    if (button < 0) {
      if (!s_quiet) std::fprintf(stderr, "%sUnknown gamepad button: '%s'\n", source_where().c_str(), elem);
      continue;
    }
    joymap_insert(seat * kPadButtonCount + button, mask, (u16)(first == 0 ? 0 : first + n));
  }
}

bool ParseGamepadMapLine(const char* name, char* value) {
  int row = KeyNameIdFind(name);
  if (row < 0) return false;
  const KeyNameId& k = kKeyNameId[row];
  int seat = 0;
  // Rows 1 to 8 are Controls to ControlsP8, so row - 1 is the seat. All other commands go to seat
  // 0 and therefore answer to the first pad only.
  if (row >= 1 && row <= 8) {
    seat = row - 1;
    has_assigned_joypad_controls |= (u8)(1u << seat);
  }
  ParseGamepadArray(seat, value, k.id, k.size);
  return true;
}

// Run this after the settings are read, when the marks show which seats are still without a
// Controls line. One such line, even a short one, keeps all twelve defaults away from its seat.
void AddDefaultGamepadControls() {
  int seats = ConfigPadSeats();
  for (int seat = 0; seat < seats && seat < 8; seat++) {
    if (has_assigned_joypad_controls & (1u << seat)) continue;
    for (int i = 0; i < 12; i++) {
      // A plain entry goes after the combinations, before the plain entries.
      joymap_insert(seat * kPadButtonCount + kDefaultGamepadCmds[i], 0, (u16)(seat_first_cmd(seat) + i));
    }
  }
}

u16 FindCmdForGamepadButton(int chain, u32 held) {
  if (chain < 0 || chain >= kPadChains) return 0;
  for (u16 i = joymap_first[chain]; i; i = joymap_ents[i - 1].next) {
    const JoyMapEnt& e = joymap_ents[i - 1];
    // All buttons of the mask must be held, and others may be. With entries for L1+A and plain A,
    // pressing A gives the first while L1 is held and the second otherwise, since a mask of 0 fits
    // any state.
    if ((e.mask & held) == e.mask) return e.cmd;
  }
  return 0;
}

// ---- reloads ----

// Walks only the lines of `section` in `path`: no includes, no messages.
static void reload_section(const char* path, const char* section, bool pad) {
  u8* buf = ReadWholeFileChecked(path, nullptr, nullptr);
  // A file that can't be read adds nothing and is no error here; the callers fill the gaps with
  // defaults.
  if (!buf) return;
  bool inside = false;
  for (char* cursor = (char*)buf; cursor;) {
    char* line = NextLineStripComments(&cursor);
    if (*line == '[') {
      // The whole line is compared, brackets included, and any other header ends the section. The
      // section may appear more than once.
      inside = StringEqualsNoCase(line, section);
      continue;
    }
    if (!inside) continue;
    char* value = SplitKeyValue(line);
    if (!value) continue;
    // The three names tested in the pad branch are settings that share the section and bind
    // nothing.
    if (!pad) {
      ParseKeyArray(line, value);
    } else if (!StringEqualsNoCase(line, "EnableGamepad1") && !StringEqualsNoCase(line, "EnableGamepad2") &&
               !StringEqualsNoCase(line, "GamepadDeadzone")) {
      ParseGamepadMapLine(line, value);
    }
  }
  std::free(buf);
}

static void reload(const char* path, bool pad) {
  // The messages are silenced for both files and switched on again at the end, as the flag is
  // shared with the normal reading of the settings.
  s_quiet = true;
  const char* section = pad ? "[GamepadMap]" : "[KeyMap]";
  reload_section(path ? path : "config.ini", section, pad);
  reload_section("config.local.ini", section, pad);
  s_quiet = false;
}

// The order matters: clear the old map, read the files, then add defaults for commands that no
// line named.
void ConfigReloadKeyMap(const char* path) {
  KeyMapClear();
  reload(path, false);
  KeyMapAddDefaults();
}

// Works like the key map's reload, with the seat marks deciding which defaults are added.
void ConfigReloadGamepadMap(const char* path) {
  PadMapClear();
  reload(path, true);
  AddDefaultGamepadControls();
}

// ---- keybinds.ini ----

namespace {
// This order is the index of every scancode array here, of the default keys and of the bit table
// in keybinds_read_player_runner; change them together.
const char* const s_buttons[kKeybindsButtons] = {"a",  "b",    "x",    "y",    "l",    "r",
                                                 "start", "select", "up", "down", "left", "right"};
KeybindsPlayer s_binds[kKeybindsPlayers];
u8 s_extra_named;  // players 3 to 8 named by the file, bit 0 = player 3
char s_ini_path[512];

const char kKeybindsHeader[] =
    "# SNES Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

void default_player(int p, KeybindsPlayer* out) {
  static const u32 kDefault[kKeybindsButtons] = {
      SDL_SCANCODE_X,      SDL_SCANCODE_Z,      SDL_SCANCODE_S,  SDL_SCANCODE_A,    SDL_SCANCODE_C,    SDL_SCANCODE_V,
      SDL_SCANCODE_RETURN, SDL_SCANCODE_RSHIFT, SDL_SCANCODE_UP, SDL_SCANCODE_DOWN, SDL_SCANCODE_LEFT, SDL_SCANCODE_RIGHT};
  // Players 1 and 2 share the same keys; the others start with 0, which means unbound.
  for (int i = 0; i < kKeybindsButtons; i++) out->scancode[i] = p < 2 ? kDefault[i] : 0;
}

// Turns a player number counted from 1 into an index. Anything outside 2 to 8 gives the first
// player, so the result always fits s_binds.
int player_index(int player) { return player >= 2 && player <= 8 ? player - 1 : 0; }

// SDL's names are tried first, then a few short aliases: "lshift" gives 225, the same as "Left
// Shift". The result 0 means empty or unknown, and read_ini tells the two apart.
u32 scancode_of_value(const char* value) {
  if (!*value) return 0;
  if (int sc = ScancodeFromName(value)) return (u32)sc;
  char low[31];
  size_t n = 0;
  // Lowered here because the aliases are compared with strcmp; 30 characters are more than the
  // longest alias needs.
  for (; value[n] && n < 30; n++) low[n] = (value[n] >= 'A' && value[n] <= 'Z') ? value[n] + 32 : value[n];
  low[n] = 0;
  static const struct {
    const char* name;
    u32 sc;
  } kAliases[] = {{"enter", 40},  {"return", 40},   {"tab", 43},   {"space", 44},     {"lshift", 225},
                  {"rshift", 229}, {"lctrl", 224},  {"rctrl", 228}, {"backslash", 49}, {"esc", 41},
                  {"escape", 41}, {"backspace", 42}};
  for (auto& a : kAliases)
    if (std::strcmp(low, a.name) == 0) return a.sc;
  return 0;
}

// Cuts the end in place and returns a pointer into the same text, which must not be freed by
// itself.
char* trim(char* s) {
  while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n') s++;
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = 0;
  return s;
}

// Reads keybinds.ini. Every line it cannot use is named with its file and line
// number; the bindings of the other lines are kept.
bool read_ini(const char* path, ReadWholeFileFailure* failure) {
  u8* buf = ReadWholeFileChecked(path, nullptr, failure);
  if (!buf) return false;
  // The player whose section is being read, or null while lines have to be ignored.
  KeybindsPlayer* current = nullptr;
  bool any_header = false;
  // The line that last set each button, 0 for none yet, so that a repeated setting can name the
  // earlier line.
  int set_on_line[kKeybindsPlayers][kKeybindsButtons] = {};
  int line_no = 0;
  for (char* cursor = (char*)buf; cursor;) {
    char* line = cursor;
    line_no++;
    char* lf = std::strchr(cursor, '\n');
    if (lf) *lf = 0;
    // Null after a last line without a newline, which ends the loop. A carriage return before the
    // newline is removed by trim.
    cursor = lf ? lf + 1 : nullptr;
    if (std::strlen(line) > 255) {
      line[255] = 0;
      std::fprintf(stderr, "[Keybinds] %s:%d: line longer than 255 characters; only its first 255 are read\n", path,
                   line_no);
    }
    line = trim(line);
    // Comments count only at the start of a line, so "a = #" binds the # key.
    if (!*line || *line == '#' || *line == ';') continue;
    size_t n = std::strlen(line);
    if (line[0] == '[') {
      // Dropped before the header is judged, so that lines under a broken or unknown one do not
      // change the previous player.
      current = nullptr;
      any_header = true;
      if (line[n - 1] != ']') {
        std::fprintf(stderr,
                     "[Keybinds] %s:%d: broken section header '%s' (it must end with ']'); the lines up to the next "
                     "header are ignored\n",
                     path, line_no, line);
        continue;
      }
      line[n - 1] = 0;
      const char* name = line + 1;
      if (StringEqualsNoCase(name, "player1")) current = &s_binds[0];
      else if (StringEqualsNoCase(name, "player2")) current = &s_binds[1];
      else if (const char* d = StringStartsWithNoCase(name, "player")) {
        if (d[0] >= '3' && d[0] <= '8' && !d[1]) {
          // The digit '3' gives index 2 here and bit 0 below, which makes write_defaults keep the
          // section even when it binds nothing.
          current = &s_binds[d[0] - '1'];
          s_extra_named |= (u8)(1u << (d[0] - '3'));
        }
      }
      if (!current)
        std::fprintf(stderr, "[Keybinds] %s:%d: unknown section [%s] (player1 to player8); its lines are ignored\n",
                     path, line_no, name);
      continue;
    }
    if (!current) {
      // Lines under a section already named as unknown go without a word.
      if (!any_header)
        std::fprintf(stderr, "[Keybinds] %s:%d: '%s' comes before any [playerN] header; ignored\n", path, line_no,
                     line);
      continue;
    }
    char* eq = std::strchr(line, '=');
    if (!eq) {
      std::fprintf(stderr, "[Keybinds] %s:%d: expected 'button = key', not '%s'; ignored\n", path, line_no, line);
      continue;
    }
    *eq = 0;
    char* key = trim(line);
    char* value = trim(eq + 1);
    const int player = (int)(current - s_binds);
    bool known = false;
    for (int i = 0; i < kKeybindsButtons; i++) {
      if (!StringEqualsNoCase(key, s_buttons[i])) continue;
      known = true;
      // A reference, so the store below updates the table; when a button is set twice, the later
      // line wins.
      int& first = set_on_line[player][i];
      if (first)
        std::fprintf(stderr, "[Keybinds] %s:%d: %s of player%d was already set on line %d; this line is used\n", path,
                     line_no, s_buttons[i], player + 1, first);
      first = line_no;
      const u32 sc = scancode_of_value(value);
      // 0 alone doesn't tell a wish to unbind from an unknown name, so the accepted ways of
      // unbinding are tested here.
      if (sc || !*value || StringEqualsNoCase(value, "None") || StringEqualsNoCase(value, "(unbound)")) {
        current->scancode[i] = sc;
      } else {
        // A name this reader does not know leaves the button on its key.
        const char* kept = ScancodeName((int)current->scancode[i]);
        std::fprintf(stderr, "[Keybinds] %s:%d: unknown key '%s' for %s; keeping %s\n", path, line_no, value,
                     s_buttons[i], current->scancode[i] && *kept ? kept : "it unbound");
      }
    }
    if (!known)
      std::fprintf(stderr,
                   "[Keybinds] %s:%d: unknown button '%s' (a, b, x, y, l, r, start, select, up, down, left or right); "
                   "ignored\n",
                   path, line_no, key);
  }
  std::free(buf);
  std::printf("[Keybinds] Loaded %s\n", path);
  return true;
}
}  // namespace

// Takes keybinds.ini from the folder of exe_path, or from the working directory when the path is
// null or has no separator.
void keybinds_init(const char* exe_path) {
  size_t dir = 0;
  if (exe_path)
    for (size_t i = 0; exe_path[i]; i++)
      if (exe_path[i] == '/' || exe_path[i] == '\\') dir = i + 1;
  // With 498 characters of folder, the 12 of the file name and the terminator, 511 of the 512
  // bytes are used. A longer folder falls back to the working directory.
  if (dir > 498) dir = 0;
  if (dir) std::memcpy(s_ini_path, exe_path, dir);
  std::snprintf(s_ini_path + dir, sizeof s_ini_path - dir, "keybinds.ini");
  // Filled in before the file is read, because the file changes only the buttons it names.
  for (int p = 0; p < kKeybindsPlayers; p++) default_player(p, &s_binds[p]);
  s_extra_named = 0;
  ReadWholeFileFailure failure;
  if (read_ini(s_ini_path, &failure)) return;
  // A file that is there but cannot be read is the player's: leave it alone.
  if (failure != kReadMissing) {
    std::fprintf(stderr, "[Keybinds] Could not read %s; using the default keys and keeping the file\n", s_ini_path);
    return;
  }
  // Only a missing file gets here, so the player finds a complete file to edit.
  write_defaults();
}

// Writes the bindings now in s_binds, which are the defaults only right after keybinds_init found
// no file. The text is rebuilt from scratch, so comments the player added are not carried over.
bool write_defaults() {
  std::string out = kKeybindsHeader;
  for (int p = 0; p < kKeybindsPlayers; p++) {
    if (p >= 2) {
      bool any = false;
      for (u32 sc : s_binds[p].scancode) any |= sc != 0;
      // Players 3 to 8 are written only when they have a key or their section stood in the file.
      if (!any && !(s_extra_named & (1u << (p - 2)))) continue;
    }
    char line[128];
    std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
    out += line;
    for (int i = 0; i < kKeybindsButtons; i++) {
      const char* name = ScancodeName((int)s_binds[p].scancode[i]);
      // A scancode without a name in the table can't be read back, so it is written as "None" too.
      std::snprintf(line, sizeof line, "%-7s = %s\n", s_buttons[i],
                    s_binds[p].scancode[i] && *name ? name : "None");
      out += line;
    }
    out += "\n";
  }
  if (!platform_replace_file(s_ini_path, out.data(), out.size())) return false;
  std::printf("[Keybinds] Wrote %s\n", s_ini_path);
  return true;
}

bool keybinds_save() {
  // Without an earlier keybinds_init the path is still empty, and the file goes to the working
  // directory.
  if (!s_ini_path[0]) std::snprintf(s_ini_path, sizeof s_ini_path, "keybinds.ini");
  return write_defaults();
}

const char* keybinds_path() { return s_ini_path; }

// state is indexed by scancode and needs SDL_NUM_SCANCODES entries, as SDL_GetKeyboardState
// provides. A held key for a sets bit 8 and one for start sets bit 3.
u16 keybinds_read_player_runner(const u8* state, int player) {
  // Port-word bit of each record place: a b x y l r start select up down left right.
  static const u8 kBit[kKeybindsButtons] = {8, 0, 9, 1, 10, 11, 3, 2, 4, 5, 6, 7};
  const KeybindsPlayer& b = s_binds[player_index(player)];
  u16 word = 0;
  for (int i = 0; i < kKeybindsButtons; i++) {
    u32 sc = b.scancode[i];
    // The bound is tested because keybinds_set_button stores any number it is given.
    if (sc && sc < SDL_NUM_SCANCODES && state[sc]) word |= (u16)(1u << kBit[i]);
  }
  return word;
}

u16 keybinds_read_player(const u8* state, int player) {
  u16 runner = keybinds_read_player_runner(state, player), word = 0;
  for (int i = 0; i < 12; i++)
    if (runner & (1u << i)) word |= (u16)(1u << (11 - i));
  return word;
}

// Points at the first of kKeybindsPlayers live records, so later changes show through it.
const KeybindsPlayer* keybinds_get() { return &s_binds[0]; }
int keybinds_button_count() { return kKeybindsButtons; }
const char* keybinds_button_name(int i) { return i >= 0 && i < kKeybindsButtons ? s_buttons[i] : "?"; }
// A bad index gives 0, the same answer as an unbound button.
u32 keybinds_get_button(int player, int i) {
  return i >= 0 && i < kKeybindsButtons ? s_binds[player_index(player)].scancode[i] : 0;
}
// Changes memory only, and a bad index is ignored; keybinds_save puts the change in the file.
void keybinds_set_button(int player, int i, u32 scancode) {
  if (i >= 0 && i < kKeybindsButtons) s_binds[player_index(player)].scancode[i] = scancode;
}
// Restores the shared keys for players 1 and 2 and unbinds everything for the others. The file
// stays as it is until keybinds_save.
void keybinds_reset_player(int player) { default_player(player_index(player), &s_binds[player_index(player)]); }
