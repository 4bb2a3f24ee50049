// The settings file: g_config with its defaults, the reader of config.ini,
// config.local.ini and include lines, and the writer that rewrites the file's
// known keys in place. Reading never stops the program: bad lines are reported
// with their file and line number and the field keeps its value.
#include "hostbase/config.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hostbase/die.h"
#include "hostbase/keybinds.h"
#include "hostbase/text_util.h"
#include "platform/atomic_file.h"

// Holds the program's settings in one global Config and moves them between that and an INI file.
// ParseConfigFile resets everything, then ParseOneConfigFile walks each file line by line and
// HandleIniConfig stores one key at a time, so a later line overrides an earlier one. Problems
// travel back through s_value_note, which the line loop prints with the file and line.
// WriteConfigFile goes the other way: fill_rows turns g_config into a table of rows, which replace
// matching lines in the old text or are added to their section. The Config... setters choose which
// optional rows are written and should run before the write.
Config g_config;
bool g_config_dirty = false;
const char* g_active_config_file = nullptr;

// Written in the reader's own syntax, with sections and keys that HandleIniConfig and the key and
// pad parsers take. Renaming a key there means renaming it here, or a file made from this text
// would report lines that cannot be parsed.
const char kDefaultConfigIniContent[] =
    "[General]\n"
    "# Save the state on quit and load it on the next start (0 or 1)\n"
    "Autosave = 0\n"
    "# Leave out the wait between frames (1 only for a display at exactly 60 Hz)\n"
    "DisableFrameDelay = 0\n"
    "# Show the frame rate on screen (0 or 1)\n"
    "DisplayPerfInTitle = 0\n"
    "# Frames run ahead of the picture to cut input lag, 0 to 4\n"
    "RunAhead = 0\n"
    "# Kept for older files: this program has no launcher, it always starts the game\n"
    "SkipLauncher = 0\n"
    "\n"
    "[Graphics]\n"
    "# Window size (Auto or WidthxHeight); Auto takes WindowScale\n"
    "WindowSize = Auto\n"
    "# Fullscreen mode (0=windowed, 1=desktop fullscreen, 2=fullscreen w/mode change)\n"
    "Fullscreen = 0\n"
    "# Window scale (1=100%, 2=200%, 3=300%, etc., up to 10)\n"
    "WindowScale = 3\n"
    "# Picture renderer: auto, opengl, software or another SDL render driver\n"
    "Renderer = auto\n"
    "# Renderer used only while Renderer is empty: SDL, SDL-Software or OpenGL\n"
    "OutputMethod = SDL\n"
    "# Wait for the display's refresh: 0, 1 or adaptive\n"
    "VSync = 1\n"
    "# Blend each frame with the one before it (0 or 1)\n"
    "FrameBlend = 0\n"
    "# Smooth the picture when it is scaled (0 or 1)\n"
    "LinearFiltering = 0\n"
    "# A shader preset (.glslp) for the OpenGL renderer; empty for none\n"
    "Shader = \n"
    "# Use the optimized SNES PPU implementation\n"
    "NewRenderer = 1\n"
    "# Don't keep the aspect ratio\n"
    "IgnoreAspectRatio = 0\n"
    "# Aspect ratio: 4:3, 8:7 or 1:1\n"
    "DisplayAspect = 4:3\n"
    "# Remove the sprite limits per scan line\n"
    "NoSpriteLimits = 1\n"
    "# Draw Mode 7 at a higher resolution (0 or 1)\n"
    "Mode7Enabled = 1\n"
    "# The Mode 7 resolution multiplier, 1 to 64\n"
    "Mode7Scale = 8\n"
    "# A wider picture where the game draws one (0 or 1)\n"
    "Widescreen = 0\n"
    "\n"
    "[Sound]\n"
    "# Sound on (1) or off (0)\n"
    "EnableAudio = 1\n"
    "# 0..100; VolumeUp / VolumeDown move it in 5% steps and show a bar.\n"
    "Volume = 100\n"
    "# Output rate in Hz, 11025 to 48000 (32040 is the console's own)\n"
    "AudioFreq = 32040\n"
    "# 1 (mono) or 2 (stereo)\n"
    "AudioChannels = 2\n"
    "# Device buffer in frames, a power of two from 256 to 8192 (1024: 32 ms)\n"
    "AudioSamples = 1024\n"
    "\n"
    "[Rewind]\n"
    "# Keep snapshots to rewind to (0 or 1)\n"
    "Enabled = 1\n"
    "# Snapshots kept\n"
    "Depth = 60\n"
    "# Frames between two snapshots\n"
    "Interval = 6\n"
    "\n"
    "[KeyMap]\n"
    "# This section is for system-level shortcuts (save/load state,\n"
    "# fullscreen, pause, etc.). The 12 SNES controller buttons live\n"
    "# in keybinds.ini next to the executable.\n"
    "# Fullscreen on and off\n"
    "Fullscreen = Alt+Return\n"
    "# Reset the console\n"
    "Reset = Ctrl+r\n"
    "# Pause\n"
    "Pause = Shift+p\n"
    "# Pause with the picture dimmed\n"
    "PauseDimmed = p\n"
    "# Run as fast as possible while held\n"
    "Turbo = Tab\n"
    "# Window one scale step bigger\n"
    "WindowBigger = Ctrl+Up\n"
    "# Window one scale step smaller\n"
    "WindowSmaller = Ctrl+Down\n"
    "# Volume 5% up\n"
    "VolumeUp = Keypad +\n"
    "# Volume 5% down\n"
    "VolumeDown = Keypad -\n"
    "# Frame rate on screen, on and off\n"
    "DisplayPerf = f\n"
    "# Next picture renderer\n"
    "ToggleRenderer = r\n"
    "# Widescreen on and off\n"
    "ToggleWidescreen = Alt+w\n"
    "# Save a screenshot (no default key)\n"
    "Screenshot =\n"
    "# Run-ahead on and off (no default key)\n"
    "ToggleRunAhead =\n"
    "# VSync on and off (no default key)\n"
    "ToggleVSync =\n"
    "# Frame blending on and off (no default key)\n"
    "ToggleFrameBlend =\n"
    "# The savestate browser, the rewind filmstrip, then the ten load slots\n"
    "SaveStateMenu = F11\n"
    "Rewind = F12\n"
    "Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10\n"
    "# The ten save slots\n"
    "Save = Shift+F1,Shift+F2,Shift+F3,Shift+F4,Shift+F5,Shift+F6,Shift+F7,Shift+F8,Shift+F9,Shift+F10\n"
    "\n"
    "[GamepadMap]\n"
    "# Enable each player's gamepad slot. SDL_GameController-compatible\n"
    "# controllers (Xbox, PlayStation, Switch Pro, etc.) auto-detect\n"
    "# when plugged in. Set to false to force keyboard-only.\n"
    "EnableGamepad1 = true\n"
    "EnableGamepad2 = true\n"
    "# Stick travel ignored around the centre, 0 to 32767 (3277: 10%)\n"
    "GamepadDeadzone = 3277\n"
    "\n"
    "# Default Xbox-layout mapping. Order matches kKeys_Controls:\n"
    "#   Up, Down, Left, Right, Select, Start, A, B, X, Y, L, R\n"
    "# Edit + restart to rebind. Shoulder = L1/Lb (top), trigger = L2.\n"
    "Controls =   DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"
    "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"
    "\n"
    "[Controller]\n"
    "# Player 1's input: 0 none, 1 keyboard, 2 gamepad, 3 both\n"
    "SourceP1 = 3\n"
    "# Player 2's input: 0 none, 1 keyboard, 2 gamepad (with EnableGamepad2), 3 both\n"
    "SourceP2 = 2\n"
    "# A pad button chord that opens the rewind filmstrip (empty for none)\n"
    "RewindGesture =\n"
    "\n"
    "[Netplay]\n"
    "# The name shown to other players\n"
    "PlayerName = \n";

namespace {
// Kept within 2 to 8. The writer uses it to decide which rows of players 3 to 8 it may touch.
int s_pad_seats = 2;
bool s_state_menu_defaults;
bool s_rewind_keys;
bool s_deadzone_migrated;
bool s_window_resized;
// Set per player index 0 to 7 once a SourceP line has been accepted, so a value from the file can
// be told from the default.
bool s_player_src_seen[8];
// Every file buffer read stays alive for the run (g_config.shader points into
// one); a plain list with no destructor keeps them reachable to the very end.
u8** s_kept_buffers;
size_t s_kept_count, s_kept_cap;

// Takes ownership of `buf`. The list grows by doubling from 8 entries, and running out of memory
// ends the program, since g_config could not rely on the text staying alive.
void keep_buffer(u8* buf) {
  if (s_kept_count == s_kept_cap) {
    size_t cap = s_kept_cap ? s_kept_cap * 2 : 8;
    u8** grown = (u8**)std::realloc(s_kept_buffers, cap * sizeof *grown);
    if (!grown) Die("memory allocation failed");
    s_kept_buffers = grown;
    s_kept_cap = cap;
  }
  s_kept_buffers[s_kept_count++] = buf;
}

// A new load replaces every value of the last one, so its buffers can go.
void release_kept_buffers() {
  for (size_t i = 0; i < s_kept_count; i++) std::free(s_kept_buffers[i]);
  s_kept_count = 0;
}

constexpr int kSectionNone = -1;     // before any header
constexpr int kSectionUnknown = -2;  // after a header the reader does not know
// The top file is depth 0. A file at depth 10 may still include one at depth 11, whose own include
// lines are refused.
constexpr int kMaxIncludeDepth = 10;
// Included files read in one load of the settings: a file that includes
// itself on several lines would otherwise be read exponentially often.
constexpr int kMaxIncludedFiles = 256;
int s_included_files = 0;

const char* s_accepted_sections[8];
int s_accepted_count = 0;

// "[Name]" for a section the title said it reads.
bool accepted_section(const char* header) {
  // The length check and the prefix comparison together make a whole-name match: "[Foo]" has 5
  // characters, so only an accepted name of exactly 3 is compared. A longer header such as
  // "[Foobar]" therefore does not pass for "Foo".
  const size_t n = std::strlen(header);
  if (n < 2) return false;
  for (int i = 0; i < s_accepted_count; i++) {
    const size_t k = std::strlen(s_accepted_sections[i]);
    if (k == n - 2 && StringStartsWithNoCase(header + 1, s_accepted_sections[i])) return true;
  }
  return false;
}

const char* skip_trailing(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// A decimal integer prefix ("12abc" is 12, "abc" is 0), saturated to int.
int parse_int(const char* s) {
  bool neg = false;
  if (*s == '-' || *s == '+') neg = *s++ == '-';
  long long v = 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    v = v * 10 + (*s - '0');
    // Capping after each digit keeps the sum far below the long long limit however long the number
    // is. The cap is one above INT_MAX so that a negative value can still reach INT_MIN;
    // "99999999999" ends as 2147483647.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return (int)v;
}

// What the last HandleIniConfig call made of a bad value: what it expected and
// the value used instead. Empty when the value was taken as written.
char s_value_note[192];

// Builds the text in two steps: the expectation, then the value in use. If the first part already
// fills the buffer there is no room for the second, and the cut text stands.
void note_value(const char* expected, const char* used_format, ...) {
  int n = std::snprintf(s_value_note, sizeof s_value_note, "expected %s; using ", expected);
  if (n < 0 || n >= (int)sizeof s_value_note) return;
  va_list ap;
  va_start(ap, used_format);
  std::vsnprintf(s_value_note + n, sizeof s_value_note - (size_t)n, used_format, ap);
  va_end(ap);
}

// A whole number from lo to hi, blanks after it allowed. Anything else is noted
// and keeps the field; out of range is clamped when `clamp`, else kept.
template <typename T>
bool read_number(const char* value, long lo, long hi, T* field, const char* expected, bool clamp = false) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(value, &end, 10);
  // All conditions must hold: at least one digit was read, the value does not start with a space,
  // strtol did not overflow and only blanks follow. A number too big for long is thus not clamped
  // but treated as no number, and the field stays.
  const bool number = end != value && *value != ' ' && errno == 0 && *skip_trailing(end) == 0;
  if (number && v >= lo && v <= hi) {
    *field = (T)v;
    return true;
  }
  if (number && clamp) {
    *field = (T)(v < lo ? lo : hi);
    note_value(expected, "%ld", (long)*field);
    return true;
  }
  // Reached with the field untouched, so the note names the value that stays in use.
  note_value(expected, "%ld", (long)*field);
  return false;
}

bool read_bool(const char* value, bool* field) {
  if (ParseBool(value, field)) return true;
  note_value("0, 1, true, false, yes, no, on or off", "%d", *field ? 1 : 0);
  return false;
}

// Blanks, an optional sign, then a digit.
bool starts_number(const char* s) {
  while (*s == ' ' || *s == '\t') s++;
  if (*s == '-' || *s == '+') s++;
  return *s >= '0' && *s <= '9';
}

void copy_text(char* field, size_t size, const char* value) {
  std::snprintf(field, size, "%s", value);
}

// Text for a fixed-size field: a value longer than the field holds is cut to
// fit, and the cut is named.
bool read_text(char* field, size_t size, const char* value) {
  copy_text(field, size, value);
  if (std::strlen(value) >= size) {
    char expected[48];
    std::snprintf(expected, sizeof expected, "at most %zu characters", size - 1);
    note_value(expected, "%s", field);
  }
  return true;
}

// "<prefix><digit>" with the digit 1..8 as the last character: the player
// index 0..7, else -1.
int player_key(const char* key, const char* prefix) {
  const char* d = StringStartsWithNoCase(key, prefix);
  if (!d || d[0] < '1' || d[0] > '8' || d[1]) return -1;
  return d[0] - '1';
}

// The field has three values, so "adaptive" and "2" are handled before the boolean reading, which
// can yield only 0 or 1. A refused value leaves the field alone.
bool read_vsync(const char* value, u8* out) {
  if (StringEqualsNoCase(value, "adaptive") || std::strcmp(value, "2") == 0) {
    *out = 2;
    return true;
  }
  bool b;
  if (!ParseBool(value, &b)) {
    note_value("0, 1 or adaptive", "%s", *out == 2 ? "adaptive" : *out ? "1" : "0");
    return false;
  }
  *out = b;
  return true;
}

constexpr int kMaxWindowSide = 16384;

constexpr const char kRunAheadRange[] = "a number of frames from 0 to 4";
// Stops the build when the limit changes, because the message text above spells the number out and
// cannot follow it.
static_assert(kRunaheadMaxFrames == 4, "kRunAheadRange names the limit");

bool is_absolute(const char* path) {
  // Setting bit 32 folds ASCII upper case to lower, so "C:" and "c:" both count as drive paths.
  // The second character is looked at only after a letter, which keeps an empty path within
  // bounds.
  return path[0] == '/' || path[0] == '\\' ||
         (((path[0] | 32) >= 'a' && (path[0] | 32) <= 'z') && path[1] == ':');
}

// Expects the whole header with its brackets. [Video] and [Emulation] share one kind and thus one
// set of keys, and names that begin with "[Controller." form a kind of their own.
int section_kind(const char* line) {
  static const struct {
    const char* name;
    int kind;
  } kSections[] = {
      {"[KeyMap]", kSectionKeyMap},         {"[Graphics]", kSectionGraphics},     {"[Sound]", kSectionSound},
      {"[General]", kSectionGeneral},       {"[Features]", kSectionFeatures},     {"[GamepadMap]", kSectionGamepadMap},
      {"[Netplay]", kSectionNetplay},       {"[Controller]", kSectionController}, {"[Video]", kSectionVideo},
      {"[Emulation]", kSectionVideo},       {"[Rewind]", kSectionRewind},         {"[Diagnostics]", kSectionDiagnostics},
  };
  for (auto& s : kSections)
    if (StringEqualsNoCase(line, s.name)) return s.kind;
  if (StringStartsWithNoCase(line, "[Controller.")) return kSectionControllerNamed;
  return kSectionUnknown;
}

// Whether a taken line of `section` sets a setting (a later line of the same
// file with the same key then replaces its value) rather than adding bindings
// or being passed over.
bool sets_value(int section, const char* key) {
  switch (section) {
    case kSectionKeyMap:
    case kSectionControllerNamed:
      return false;
    case kSectionGamepadMap:
      return player_key(key, "EnableGamepad") >= 0 || StringEqualsNoCase(key, "GamepadDeadzone");
    case kSectionController:
      return player_key(key, "SourceP") >= 0 || StringEqualsNoCase(key, "RewindGesture") ||
             StringEqualsNoCase(key, "LauncherGesture");
    default:
      return true;
  }
}
}  // namespace

void ConfigAcceptSection(const char* name) {
  // Stores the pointer, not a copy, so the name must stay alive while settings are read. Names
  // beyond the eighth are dropped. Call it before ParseConfigFile, as it only silences messages
  // printed during the read.
  if (name && *name && s_accepted_count < 8) s_accepted_sections[s_accepted_count++] = name;
}

void ConfigSetPadSeats(int seats) { s_pad_seats = seats < 3 ? 2 : seats > 8 ? 8 : seats; }
int ConfigPadSeats() { return s_pad_seats; }
void ConfigUseStateMenuDefaults() {
  s_state_menu_defaults = true;
  KeyMapUseStateMenuDefaults();
}
void ConfigUseInGameLauncherDefaults() { KeyMapUseInGameLauncherDefaults(); }
// Lets the writer store the three [Rewind] rows; until then those lines in the file stay as they
// are.
void ConfigEnableRewindKeys() { s_rewind_keys = true; }
// Lets the writer store WindowSize, so a size the user typed is not rewritten unless the window
// was resized.
void ConfigNoteWindowResized() { s_window_resized = true; }
bool ConfigKeyMapMigrated() { return KeyMapVolumeMigrated(); }
bool ConfigDeadzoneMigrated() { return s_deadzone_migrated; }
bool ConfigHasPlayerSource(int player) { return player >= 0 && player < 8 && s_player_src_seen[player]; }

// Restores the title's choices and the key map defaults. g_config, the accepted sections and the
// record of SourceP lines are left as they are.
void ConfigResetForTest() {
  s_pad_seats = 2;
  s_state_menu_defaults = s_rewind_keys = s_deadzone_migrated = s_window_resized = false;
  KeyMapResetDefaults();
}

bool SnesHdParseScale(const char* text) {
  if (!*text) return false;
  u32 v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (u32)(*p - '0');
    // Leaving as soon as the value passes 64 also prevents overflow, since v can then reach at
    // most 64 * 10 + 9 = 649. g_config changes only after the whole text has been accepted.
    if (v > 64) return false;
  }
  if (v < 1) return false;
  g_config.mode7_scale = v;
  return true;
}

// Accepts aliases for the same value: "CRT" stores 0 just as "4:3" does, and the writer later
// saves it as "4:3".
bool SnesDisplayAspect_Parse(const char* text) {
  static const struct {
    const char* name;
    u8 value;
  } kAspects[] = {{"4:3", 0}, {"CRT", 0}, {"8:7", 1}, {"SquarePixels", 1}, {"1:1", 2}, {"SquareFrame", 2}};
  for (auto& a : kAspects) {
    if (StringEqualsNoCase(text, a.name)) {
      g_config.display_aspect = a.value;
      return true;
    }
  }
  return false;
}

// Applies one key to g_config. True means the line was taken, false that it was refused or
// unknown; a note left in s_value_note gives the caller a better message and can accompany either
// result. `value` is writable and may be changed in place or, for Shader, kept by pointer, so it
// must live as long as the file buffer.
bool HandleIniConfig(int section, const char* key, char* value) {
  Config& c = g_config;
  auto is = [key](const char* name) { return StringEqualsNoCase(key, name); };
  switch (section) {
    case kSectionKeyMap:
      return ParseKeyArray(key, value);
    case kSectionGraphics:
      if (is("FrameBlend")) return read_bool(value, &c.frame_blend);
      if (is("VSync")) return read_vsync(value, &c.vsync);
      if (is("Renderer")) return read_text(c.renderer, sizeof c.renderer, value);
      if (is("WindowSize")) {
        if (StringEqualsNoCase(value, "Auto")) {
          // Zero for both sides stands for automatic; the writer likewise saves a size only when
          // both sides are non-zero.
          c.window_size_w = c.window_size_h = 0;
          return true;
        }
        // A refused value keeps the size before, which the note names.
        const auto refuse = [&](const char* expected) {
          if (c.window_size_w && c.window_size_h)
            note_value(expected, "%dx%d", c.window_size_w, c.window_size_h);
          else
            note_value(expected, "Auto");
          return false;
        };
        const char* x = std::strchr(value, 'x');
        // The separator is a lower-case 'x', and a number must begin on each side. For "800x600",
        // parse_int stops at the 'x' and gives 800, and the text after it gives 600. Checking both
        // sides first matters because parse_int would turn plain text into 0.
        if (!x || !starts_number(value) || !starts_number(x + 1)) return refuse("Auto or WIDTHxHEIGHT");
        // The window layer refuses a window wider or taller than 16384, and
        // one of a negative size would shrink to a pixel.
        const int w = parse_int(value), h = parse_int(x + 1);
        // Both sides are checked before either is stored, so a refused size cannot leave a new
        // width beside an old height.
        if (w < 0 || h < 0 || w > kMaxWindowSide || h > kMaxWindowSide)
          return refuse("sizes from 1 to 16384 (0: automatic)");
        c.window_size_w = w;
        c.window_size_h = h;
        return true;
      }
      if (is("NewRenderer")) return read_bool(value, &c.new_renderer);
      if (is("Mode7Enabled")) return read_bool(value, &c.mode7_enabled);
      if (is("Mode7Scale")) {
        if (SnesHdParseScale(value)) return true;
        note_value("a scale from 1 to 64", "%u", c.mode7_scale);
        return false;
      }
      if (is("IgnoreAspectRatio")) return read_bool(value, &c.ignore_aspect_ratio);
      if (is("DisplayAspect")) {
        if (SnesDisplayAspect_Parse(value)) return true;
        static const char* const kAspect[] = {"4:3", "8:7", "1:1"};
        // The index check guards the table should display_aspect hold a value above 2.
        note_value("4:3, 8:7 or 1:1", "%s", kAspect[c.display_aspect <= 2 ? c.display_aspect : 0]);
        return false;
      }
      if (is("Fullscreen")) return read_number(value, 0, 2, &c.fullscreen, "0 (windowed), 1 (desktop) or 2 (mode change)");
      if (is("WindowScale")) return read_number(value, 0, 10, &c.window_scale, "a scale from 1 to 10 (0: automatic)");
      if (is("OutputMethod")) {
        // A name other than the two tested here selects 0, SDL, without a message. The writer
        // saves output_method_setting rather than output_method, so this line has to set both.
        c.output_method = StringEqualsNoCase(value, "SDL-Software") ? 1 : StringEqualsNoCase(value, "OpenGL") ? 2 : 0;
        c.output_method_setting = c.output_method;
        return true;
      }
      if (is("LinearFiltering")) return read_bool(value, &c.linear_filtering);
      if (is("NoSpriteLimits")) return read_bool(value, &c.no_sprite_limits);
      if (is("Widescreen")) return read_bool(value, &c.widescreen_enabled);
      // Keeps a pointer into the file buffer instead of a copy, which is why keep_buffer holds
      // that buffer until the next load. An empty value becomes null, meaning no shader.
      if (is("Shader")) return c.shader = *value ? value : nullptr, true;
      return false;
    case kSectionSound:
      if (is("Volume")) {
        const size_t n = std::strlen(value);
        // Requires at least one character before the '%', so a lone "%" is left as it is and
        // refused as not being a number.
        if (n > 1 && value[n - 1] == '%') value[n - 1] = 0;  // "40%" is 40
        return read_number(value, 0, 100, &c.volume, "a volume from 0 to 100", true);
      }
      if (is("EnableAudio")) return read_bool(value, &c.enable_audio);
      if (is("AudioFreq")) return read_number(value, 11025, 48000, &c.audio_freq, "a rate from 11025 to 48000");
      if (is("AudioChannels")) return read_number(value, 1, 2, &c.audio_channels, "1 or 2");
      if (is("AudioSamples")) {
        // Works on a copy, because a number can pass the range check and still be no power of two,
        // and then the field must not change. It starts from the current setting so that a note
        // from read_number names the value really in use.
        u16 n = c.audio_samples;
        const char* expected = "a power of two from 256 to 8192";
        if (!read_number(value, 256, 8192, &n, expected)) return false;
        // A power of two has a single bit set, so 1024 & 1023 is 0 and passes, while 3000 & 2999
        // is not 0 and is refused.
        if (n & (n - 1)) return note_value(expected, "%d", c.audio_samples), false;
        c.audio_samples = n;
        return true;
      }
      return false;
    case kSectionGeneral:
      if (is("RunAhead")) return read_number(value, 0, kRunaheadMaxFrames, &c.run_ahead, kRunAheadRange);
      if (is("Autosave")) {
        // Reads a whole number instead of a boolean word: 5 turns autosave on, while "true" is
        // refused with a note.
        int on = c.autosave;
        if (!read_number(value, INT_MIN, INT_MAX, &on, "0 or 1")) return false;
        c.autosave = on != 0;
        return true;
      }
      if (is("DisplayPerfInTitle")) return read_bool(value, &c.display_perf_in_title);
      if (is("DisableFrameDelay")) return read_bool(value, &c.disable_frame_delay);
      if (is("EnableSnes9xOracle")) return read_bool(value, &c.enable_snes9x_oracle);
      if (is("SkipLauncher")) return read_bool(value, &c.skip_launcher);
      return false;
    case kSectionFeatures:
      return false;
    case kSectionGamepadMap: {
      int p = player_key(key, "EnableGamepad");
      if (p >= 0) return read_bool(value, &c.enable_gamepad[p]);
      if (is("GamepadDeadzone")) {
        if (!read_number(value, 0, 32767, &c.gamepad_deadzone, "a dead zone from 0 to 32767")) return false;
        // Exactly 10000 is taken as the old default and replaced, even if the player typed it. The
        // flag lets the caller learn of the change through ConfigDeadzoneMigrated.
        if (c.gamepad_deadzone == 10000) {  // the former default, 30 %
          c.gamepad_deadzone = 3277;
          s_deadzone_migrated = true;
        }
        return true;
      }
      return ParseGamepadMapLine(key, value);
    }
    case kSectionNetplay:
      if (is("PlayerName")) return read_text(c.player_name, sizeof c.player_name, value);
      return false;
    case kSectionController: {
      if (is("RewindGesture")) return read_text(c.rewind_gesture, sizeof c.rewind_gesture, value);
      if (is("LauncherGesture")) return read_text(c.launcher_gesture, sizeof c.launcher_gesture, value);
      int p = player_key(key, "SourceP");
      if (p >= 0) {
        if (!read_number(value, 0, 3, &c.source[p], "0 (none), 1 (keyboard), 2 (gamepad) or 3 (both)")) return false;
        // Set only after the number was accepted, so a refused line does not let the default
        // source override EnableGamepad in ParseConfigFile.
        s_player_src_seen[p] = true;
      }
      // Other keys of this section are passed over without a message.
      return true;
    }
    case kSectionControllerNamed:
      return true;
    case kSectionVideo:
      if (is("FrameBlend")) return read_bool(value, &c.frame_blend);
      if (is("Vsync")) return read_vsync(value, &c.vsync);
      if (is("Renderer")) return read_text(c.renderer, sizeof c.renderer, value);
      if (is("LinearFilter")) return read_bool(value, &c.linear_filtering);
      if (is("RunAhead")) return read_number(value, 0, kRunaheadMaxFrames, &c.run_ahead, kRunAheadRange);
      return false;
    case kSectionRewind:
      if (is("Enabled")) return read_bool(value, &c.rewind_enabled);
      if (is("Depth"))
        return read_number(value, 1, kRewindMaxDepth, &c.rewind_depth, "a number of snapshots from 1 to 240", true);
      if (is("Interval"))
        return read_number(value, 1, kRewindMaxInterval, &c.rewind_interval, "a number of frames from 1 to 60", true);
      return false;
    case kSectionDiagnostics: {
      bool b;
      // The value is checked before the key, so an unknown key and a value that is no boolean end
      // in the same general "Can't parse" message.
      if (!ParseBool(value, &b)) return false;
      if (is("ExposeCoverageMod")) return c.expose_coverage_setting = b, true;
      if (is("CoverageCapture")) return c.coverage_capture_setting = b, true;
      return false;
    }
  }
  return false;
}

// False means that the file could not be read; bad lines inside it are reported and still give
// true. Settings read before a failing include line stay in force.
bool ParseOneConfigFile(const char* path, int depth) {
  size_t length;
  ReadWholeFileFailure failure;
  u8* buf = ReadWholeFileChecked(path, &length, &failure);
  if (failure == kReadShortRead || failure == kReadAllocFailed)
    std::fprintf(stderr, "Warning: %s could not be read in full\n", path);
  if (!buf) return false;
  // The budget of included files is per top-level file, so config.local.ini starts again from
  // zero.
  if (depth == 0) s_included_files = 0;
  keep_buffer(buf);
  g_config.config_text = (const char*)buf;
  // Local to this call: an included file starts outside any section, and the including file goes
  // on in its own section after the include line.
  int section = kSectionNone;
  int line_no = 0;
  // The settings this file set so far (section, key) and the line of each, to name a
  // second line that sets one again (keys match in any case).
  struct SetHere {
    int section;
    std::string key;
    int line;
  };
  std::vector<SetHere> set_here;
  for (char* cursor = (char*)buf; cursor;) {
    char* line = NextLineStripComments(&cursor);
    line_no++;
    // A line that starts with ';' is a comment too (files written for other
    // programs use them); inside a value ';' stays text.
    if (!*line || *line == ';') continue;
    if (const char* rest = SkipPrefix(line, "!include ")) {
      char* name_cursor = (char*)rest;
      const char* name = NextPossiblyQuotedString(&name_cursor);
      // An absolute name is passed with an empty base so that the folder of the including file is
      // not put in front of it. The result is heap memory, released below once the warning no
      // longer needs it.
      char* resolved = is_absolute(name) ? ReplaceFilenameWithNewPath("", name) : ReplaceFilenameWithNewPath(path, name);
      // The order of the tests matters: an include refused for its depth does not use up the file
      // budget, and the file is opened only when both limits allow it.
      if (depth > kMaxIncludeDepth || ++s_included_files > kMaxIncludedFiles ||
          !ParseOneConfigFile(resolved, depth + 1))
        std::fprintf(stderr, "Warning: Unable to read %s\n", resolved);
      std::free(resolved);
      continue;
    }
    if (*line == '[') {
      // A section this reader does not know is skipped (and named unless the
      // title reads it); the writer keeps it as it stands. A header without its
      // ']' is named: the lines under it would otherwise vanish unseen.
      const size_t n = std::strlen(line);
      if (line[n - 1] != ']') {
        std::fprintf(stderr, "%s:%d: Broken section header '%s' (it must end with ']'); the lines up to the next header are ignored\n",
                     path, line_no, line);
        // Treating the broken header as an unknown section keeps the lines below it from being
        // applied to the section before.
        section = kSectionUnknown;
        continue;
      }
      section = section_kind(line);
      if (section == kSectionUnknown && !accepted_section(line))
        std::fprintf(stderr, "%s:%d: Unknown section %s; its lines are ignored\n", path, line_no, line);
      continue;
    }
    if (section == kSectionUnknown) continue;
    if (section == kSectionNone) {
      std::fprintf(stderr, "%s:%d: Expecting [section]\n", path, line_no);
      continue;
    }
    // Splits in place: from here on `line` is just the key and `value` points into the same
    // buffer.
    char* value = SplitKeyValue(line);
    if (!value) {
      std::fprintf(stderr, "%s:%d: Expecting 'key=value'\n", path, line_no);
      continue;
    }
    // Must be cleared for each line, since HandleIniConfig writes a note only when something is
    // wrong and an old one would be printed for a good line.
    s_value_note[0] = 0;
    KeyMapSetSource(path, line_no);
    const bool taken = HandleIniConfig(section, line, value);
    KeyMapSetSource(nullptr, 0);
    if (taken && section == kSectionGraphics && StringEqualsNoCase(line, "Shader"))
      std::snprintf(g_config.shader_source, sizeof g_config.shader_source, "%s:%d", path, line_no);
    // A note wins over the general message, and it is printed for accepted lines too, such as a
    // clamped volume or a text cut to fit.
    if (s_value_note[0])
      std::fprintf(stderr, "%s:%d: %s = %s: %s\n", path, line_no, line, value, s_value_note);
    else if (!taken)
      std::fprintf(stderr, "%s:%d: Can't parse '%s'\n", path, line_no, line);
    if (taken && sets_value(section, line)) {
      bool again = false;
      for (SetHere& seen : set_here) {
        // Compares section kind and key, so FrameBlend under [Video] and again under [Emulation]
        // is reported, while [Graphics] and [Video] count as different sections.
        if (seen.section != section || !StringEqualsNoCase(seen.key.c_str(), line)) continue;
        std::fprintf(stderr, "%s:%d: %s was already set on line %d; this line's value is used\n", path, line_no, line,
                     seen.line);
        seen.line = line_no;
        again = true;
        break;
      }
      if (!again) set_here.push_back(SetHere{section, line, line_no});
    }
  }
  return true;
}

// Starts each load from a clean state, so keys absent from the files take their defaults rather
// than values of the previous load. An unreadable main file is only a warning; the local file and
// the defaults still apply.
void ParseConfigFile(const char* path) {
  if (!path) path = "config.ini";
  // Comes before the buffers are released, because the old g_config may point into them through
  // shader and config_text. A copy of those pointers held elsewhere ends with this call too.
  g_config = Config();
  release_kept_buffers();
  std::memset(s_player_src_seen, 0, sizeof s_player_src_seen);
  s_deadzone_migrated = false;
  KeyMapClear();
  PadMapClear();
  if (!ParseOneConfigFile(path, 0)) std::fprintf(stderr, "Warning: Unable to read config file %s\n", path);
  // Opened once just to see whether it exists, so a missing local file causes no warning. It is
  // read second, which lets its lines override the main file.
  if (FILE* f = std::fopen("config.local.ini", "rb")) {
    std::fclose(f);
    ParseOneConfigFile("config.local.ini", 0);
  }
  for (int p = 0; p < 2; p++)
    if (s_player_src_seen[p]) g_config.enable_gamepad[p] = g_config.source[p] == 2 || g_config.source[p] == 3;
  KeyMapAddDefaults();
  AddDefaultGamepadControls();
}

// ---- writer ----

void CfgSet(CfgRow* rows, const char* section, const char* key, const char* format, ...) {
  for (int i = 0; i < kCfgRowCount; i++) {
    if (StringEqualsNoCase(rows[i].section, section) && StringEqualsNoCase(rows[i].key, key)) {
      va_list ap;
      va_start(ap, format);
      std::vsnprintf(rows[i].value, sizeof rows[i].value, format, ap);
      va_end(ap);
      return;
    }
  }
  Die("WriteConfigFile: no kvs row for the requested key");
}

static void CfgBuf_EmitKV(std::string& out, const CfgRow& row) {
  out += row.key;
  out += " = ";
  out += row.value;
  out += '\n';
}

// Appends the rows of one section that are not done and marks them, so a second call for the same
// section adds nothing.
static void emit_section_rows(std::string& out, CfgRow* rows, const char* section) {
  for (int i = 0; i < kCfgRowCount; i++) {
    if (!rows[i].done && StringEqualsNoCase(rows[i].section, section)) {
      CfgBuf_EmitKV(out, rows[i]);
      rows[i].done = true;
    }
  }
}

// The key at the start of `line` (after blanks) followed by optional blanks
// and '='.
static bool line_sets_key(const char* line, const char* key) {
  while (*line == ' ' || *line == '\t') line++;
  const char* rest = StringStartsWithNoCase(line, key);
  if (!rest) return false;
  while (*rest == ' ' || *rest == '\t') rest++;
  // Requiring '=' after the key keeps "Volume" from matching a "VolumeUp" line. A line commented
  // out with '#' does not match either, as the key must come first.
  return *rest == '=';
}

// Builds the rows from g_config. The order of kRowKeys matters, because the end of this function
// switches rows off by index; insert a key in the middle and those ranges must move with it.
static void fill_rows(CfgRow* rows) {
  static const char* const kRowKeys[kCfgRowCount][2] = {
      {"Graphics", "Mode7Enabled"},   {"Graphics", "Mode7Scale"},   {"Graphics", "WindowScale"},
      {"Graphics", "Fullscreen"},     {"Graphics", "DisplayAspect"}, {"Graphics", "OutputMethod"},
      {"Graphics", "LinearFiltering"}, {"Graphics", "Shader"},      {"Graphics", "Widescreen"},
      {"Sound", "EnableAudio"},       {"Sound", "AudioFreq"},       {"GamepadMap", "EnableGamepad1"},
      {"GamepadMap", "EnableGamepad2"}, {"General", "SkipLauncher"}, {"GamepadMap", "GamepadDeadzone"},
      {"Netplay", "PlayerName"},      {"Graphics", "FrameBlend"},   {"Graphics", "VSync"},
      {"Graphics", "Renderer"},       {"General", "RunAhead"},      {"Sound", "Volume"},
      {"Controller", "SourceP1"},     {"Controller", "SourceP2"},   {"GamepadMap", "EnableGamepad3"},
      {"Controller", "SourceP3"},     {"GamepadMap", "EnableGamepad4"}, {"Controller", "SourceP4"},
      {"GamepadMap", "EnableGamepad5"}, {"Controller", "SourceP5"}, {"GamepadMap", "EnableGamepad6"},
      {"Controller", "SourceP6"},     {"GamepadMap", "EnableGamepad7"}, {"Controller", "SourceP7"},
      {"GamepadMap", "EnableGamepad8"}, {"Controller", "SourceP8"}, {"Rewind", "Enabled"},
      {"Rewind", "Depth"},            {"Rewind", "Interval"},       {"KeyMap", "VolumeUp"},
      {"KeyMap", "VolumeDown"},     {"Graphics", "WindowSize"},
  };
  for (int i = 0; i < kCfgRowCount; i++) {
    rows[i].section = kRowKeys[i][0];
    rows[i].key = kRowKeys[i][1];
    rows[i].value[0] = 0;
    rows[i].done = false;
  }
  const Config& c = g_config;
  static const char* const kAspect[] = {"4:3", "8:7", "1:1"};
  static const char* const kOutput[] = {"SDL", "SDL-Software", "OpenGL"};
  CfgSet(rows, "Graphics", "Mode7Enabled", "%d", c.mode7_enabled);
  CfgSet(rows, "Graphics", "Mode7Scale", "%u", c.mode7_scale);
  CfgSet(rows, "Graphics", "WindowScale", "%d", c.window_scale ? c.window_scale : 3);
  CfgSet(rows, "Graphics", "Fullscreen", "%d", c.fullscreen);
  CfgSet(rows, "Graphics", "DisplayAspect", "%s", kAspect[c.display_aspect <= 2 ? c.display_aspect : 0]);
  CfgSet(rows, "Graphics", "OutputMethod", "%s", kOutput[c.output_method_setting <= 2 ? c.output_method_setting : 0]);
  CfgSet(rows, "Graphics", "LinearFiltering", "%d", c.linear_filtering);
  CfgSet(rows, "Graphics", "Shader", "%s", c.shader ? c.shader : "");
  CfgSet(rows, "Graphics", "Widescreen", "%d", c.widescreen_enabled);
  CfgSet(rows, "Sound", "EnableAudio", "%d", c.enable_audio);
  CfgSet(rows, "Sound", "AudioFreq", "%d", c.audio_freq);
  CfgSet(rows, "General", "SkipLauncher", "%d", c.skip_launcher);
  CfgSet(rows, "GamepadMap", "GamepadDeadzone", "%d", c.gamepad_deadzone);
  CfgSet(rows, "Netplay", "PlayerName", "%s", c.player_name);
  CfgSet(rows, "Graphics", "FrameBlend", "%d", c.frame_blend);
  CfgSet(rows, "Graphics", "VSync", "%s", c.vsync == 2 ? "adaptive" : c.vsync ? "1" : "0");
  CfgSet(rows, "Graphics", "Renderer", "%s", c.renderer[0] ? c.renderer : "auto");
  CfgSet(rows, "General", "RunAhead", "%d", c.run_ahead);
  CfgSet(rows, "Sound", "Volume", "%d", c.volume);
  for (int p = 0; p < 8; p++) {
    char key[32];
    std::snprintf(key, sizeof key, "EnableGamepad%d", p + 1);
    CfgSet(rows, "GamepadMap", key, "%s", c.enable_gamepad[p] ? "true" : "false");
    std::snprintf(key, sizeof key, "SourceP%d", p + 1);
    CfgSet(rows, "Controller", key, "%d", c.source[p]);
  }
  CfgSet(rows, "Rewind", "Enabled", "%d", c.rewind_enabled);
  CfgSet(rows, "Rewind", "Depth", "%d", c.rewind_depth);
  CfgSet(rows, "Rewind", "Interval", "%d", c.rewind_interval);
  CfgSet(rows, "KeyMap", "VolumeUp", "%s", "Keypad +");
  CfgSet(rows, "KeyMap", "VolumeDown", "%s", "Keypad -");
  // Rows 24-35 belong to players 3 to 8, two per player.
  for (int i = 23; i < 35; i++) rows[i].done = 3 + (i - 23) / 2 > s_pad_seats;
  for (int i = 35; i < 38; i++) rows[i].done = !s_rewind_keys;
  // The fixed volume keys go out only after the key map reports its migration; otherwise the
  // player's own bindings stay untouched.
  for (int i = 38; i < 40; i++) rows[i].done = !KeyMapVolumeMigrated();
  if (c.window_size_w && c.window_size_h) CfgSet(rows, "Graphics", "WindowSize", "%dx%d", c.window_size_w, c.window_size_h);
  else CfgSet(rows, "Graphics", "WindowSize", "Auto");
  rows[40].done = !s_window_resized;
}

// Returns false without changing the file when the old text cannot be read in full or the
// replacement fails. Comments, unknown keys and unknown sections are carried over line by line.
bool WriteConfigFile(const char* path) {
  if (!path) path = "config.ini";
  // Static and refilled at each call, so two writes must not overlap.
  static CfgRow rows[kCfgRowCount];
  fill_rows(rows);

  size_t length = 0;
  ReadWholeFileFailure failure;
  u8* old = ReadWholeFileChecked(path, &length, &failure);
  if (!old) {
    // Only a missing file is written from the rows alone; one that is there
    // but cannot be read in full keeps every line it has.
    if (failure != kReadMissing) {
      std::fprintf(stderr, "Warning: unable to read config file %s in full; not rewriting it\n", path);
      return false;
    }
  }

  std::string out;
  out.reserve(length + 1024);
  char current[64] = "";
  const char* p = (const char*)old;
  // A missing file leaves both pointers null, the copy loop is skipped, and the rows are written
  // by the last loop under new headers.
  const char* end = p ? p + length : nullptr;
  while (p && p < end) {
    const char* lf = (const char*)std::memchr(p, '\n', (size_t)(end - p));
    const char* line_end = lf ? lf : end;
    std::string line(p, (size_t)(line_end - p));
    p = lf ? lf + 1 : end;
    // Removes the carriage return of a CRLF line; since each line is put back with '\n' alone, the
    // whole file ends up with LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '[') {
      // Before the next header is copied, the section just finished receives the rows it had no
      // line for. After this point they would land under the wrong header.
      if (current[0]) emit_section_rows(out, rows, current);
      size_t close = line.find(']', first + 1);
      // Without a closing ']' the rest of the line is taken as the name, and the header line
      // itself is still copied as it stands.
      std::string name = line.substr(first + 1, close == std::string::npos ? std::string::npos : close - first - 1);
      copy_text(current, sizeof current, name.c_str());
      out += line;
      out += '\n';
      continue;
    }
    if (current[0]) {
      bool replaced = false;
      for (int i = 0; i < kCfgRowCount && !replaced; i++) {
        // Skipping finished rows means one row replaces one line at most. The section test is
        // needed because rows are told apart by section and key together.
        if (!rows[i].done && StringEqualsNoCase(rows[i].section, current) && line_sets_key(line.c_str(), rows[i].key)) {
          CfgBuf_EmitKV(out, rows[i]);
          rows[i].done = replaced = true;
        }
      }
      if (replaced) continue;
      // These two [Sound] keys are dropped from the rewritten file instead of being copied.
      if (StringEqualsNoCase(current, "Sound") &&
          (line_sets_key(line.c_str(), "Msu1Enabled") || line_sets_key(line.c_str(), "Msu1Dir")))
        continue;
    }
    out += line;
    out += '\n';
  }
  std::free(old);
  // The last section has no following header to trigger this, so its missing rows are added here.
  if (current[0]) emit_section_rows(out, rows, current);
  // What remains belongs to sections the old file did not have. The first such row writes the
  // header and emit_section_rows then finishes the other rows of that section, so each new header
  // appears once.
  for (int i = 0; i < kCfgRowCount; i++) {
    if (rows[i].done) continue;
    out += "\n[";
    out += rows[i].section;
    out += "]\n";
    emit_section_rows(out, rows, rows[i].section);
  }
  // The new text is built completely in memory before the file is touched, so a failure up to this
  // point leaves the old settings in place.
  if (!platform_replace_file(path, out.data(), out.size())) {
    std::fprintf(stderr, "Warning: unable to write config file %s\n", path);
    return false;
  }
  return true;
}
