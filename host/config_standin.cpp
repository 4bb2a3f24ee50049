// Stand-in for the settings component: the fields the desktop host reads, the
// built-in default config.ini, and a small reader for the keys the host uses.
#include "host/config_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Builds the settings record from ini text. ParseConfigFile resets g_config to its defaults, then
// read_one splits each file into sections and key=value lines and hands them to apply, which
// stores the fields it knows. The second file is read over the first, so its keys win. Unknown
// keys and sections are skipped without a message, and that includes the key and gamepad maps.
Config g_config;
bool g_config_dirty = false;
const char* g_active_config_file = nullptr;

// ParseConfigFile does not read this text. With no file present the values come from the Config
// initialisers, which differ in places: window_scale is then 0 rather than 3, and audio_freq 32040
// rather than 32000.
const char kDefaultConfigIniContent[] =
    "[General]\n"
    "# Automatically save state on quit and reload on start\n"
    "Autosave = 0\n"
    "\n"
    "# Disable the SDL_Delay that happens each frame (slightly better\n"
    "# perf if your display is set to exactly 60hz)\n"
    "DisableFrameDelay = 0\n"
    "\n"
    "[Graphics]\n"
    "# Window size (Auto or WidthxHeight)\n"
    "WindowSize = Auto\n"
    "\n"
    "# Fullscreen mode (0=windowed, 1=desktop fullscreen, 2=fullscreen w/mode change)\n"
    "Fullscreen = 0\n"
    "\n"
    "# Window scale (1=100%, 2=200%, 3=300%, etc.)\n"
    "WindowScale = 3\n"
    "\n"
    "# Use the optimized SNES PPU implementation\n"
    "NewRenderer = 1\n"
    "\n"
    "# Don't keep the aspect ratio\n"
    "IgnoreAspectRatio = 0\n"
    "\n"
    "# Remove the sprite limits per scan line\n"
    "NoSpriteLimits = 1\n"
    "\n"
    "[Sound]\n"
    "EnableAudio = 1\n"
    "# 0..100; VolumeUp / VolumeDown move it in 5% steps and show a bar.\n"
    "Volume = 100\n"
    "AudioFreq = 32000\n"
    "AudioChannels = 2\n"
    "AudioSamples = 512\n"
    "\n"
    "[KeyMap]\n"
    "# This section is for system-level shortcuts (save/load state,\n"
    "# fullscreen, pause, etc.). The 12 SNES controller buttons live\n"
    "# in keybinds.ini next to the executable.\n"
    "Fullscreen = Alt+Return\n"
    "Reset = Ctrl+r\n"
    "Pause = Shift+p\n"
    "PauseDimmed = p\n"
    "Turbo = Tab\n"
    "WindowBigger = Ctrl+Up\n"
    "WindowSmaller = Ctrl+Down\n"
    "VolumeUp = Keypad +\n"
    "VolumeDown = Keypad -\n"
    "DisplayPerf = f\n"
    "ToggleRenderer = r\n"
    "SaveStateMenu = F11\n"
    "Rewind = F12\n"
    "Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10\n"
    "Save = Shift+F1,Shift+F2,Shift+F3,Shift+F4,Shift+F5,Shift+F6,Shift+F7,Shift+F8,Shift+F9,Shift+F10\n"
    "\n"
    "[GamepadMap]\n"
    "# Enable each player's gamepad slot. SDL_GameController-compatible\n"
    "# controllers (Xbox, PlayStation, Switch Pro, etc.) auto-detect\n"
    "# when plugged in. Set to false to force keyboard-only.\n"
    "EnableGamepad1 = true\n"
    "EnableGamepad2 = true\n"
    "\n"
    "# Default Xbox-layout mapping. Order matches kKeys_Controls:\n"
    "#   Up, Down, Left, Right, Select, Start, A, B, X, Y, L, R\n"
    "# Edit + restart to rebind. Shoulder = L1/Lb (top), trigger = L2.\n"
    "Controls =   DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"
    "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n";

namespace {

bool s_state_menu_defaults = false;

// Also removes the newline that fgets keeps and the carriage return of a CRLF file. Text made only
// of blanks has no first character to find and gives an empty string.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The match is exact and case-sensitive: "TRUE" and "on" both read as false.
bool as_bool(const std::string& v) { return v == "1" || v == "true" || v == "True" || v == "yes"; }

void apply(const std::string& section, const std::string& key, const std::string& value) {
  // Parsed once for all the numeric keys; text that does not start with a number gives 0. The
  // casts below do no range check, so a value has to fit its field.
  const long n = std::strtol(value.c_str(), nullptr, 10);
  if (section == "Graphics") {
    if (key == "WindowScale") g_config.window_scale = (u8)n;
    else if (key == "Fullscreen") g_config.fullscreen = (u8)n;
    else if (key == "OutputMethod") g_config.output_method = value == "OpenGL" ? 2 : value == "SDL-Software" ? 1 : 0;
    else if (key == "NewRenderer") g_config.new_renderer = as_bool(value);
    else if (key == "NoSpriteLimits") g_config.no_sprite_limits = as_bool(value);
    else if (key == "WindowSize") {
      int w = 0, h = 0;
      // Both numbers must parse: "1280x720" sets 1280 and 720, while "Auto" matches neither and
      // stores 0 by 0, the automatic size.
      if (std::sscanf(value.c_str(), "%dx%d", &w, &h) == 2) g_config.window_size_w = w, g_config.window_size_h = h;
      else g_config.window_size_w = g_config.window_size_h = 0;
    }
  } else if (section == "Sound") {
    if (key == "EnableAudio") g_config.enable_audio = as_bool(value);
    else if (key == "Volume") g_config.volume = (i32)n;
    else if (key == "AudioFreq") g_config.audio_freq = (u16)n;
    else if (key == "AudioChannels") g_config.audio_channels = (u8)n;
    else if (key == "AudioSamples") g_config.audio_samples = (u16)n;
  } else if (section == "General") {
    if (key == "Autosave") g_config.autosave = as_bool(value);
    else if (key == "DisableFrameDelay") g_config.disable_frame_delay = as_bool(value);
    else if (key == "DisplayPerfInTitle") g_config.display_perf_in_title = as_bool(value);
  }
}

bool read_one(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (!f) return false;
  char line[1024];
  std::string section;
  while (std::fgets(line, sizeof line, f)) {
    std::string l = trim(line);
    // Comments are recognised only at the start of a line; a # after a value stays part of the
    // value.
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      size_t e = l.find(']');
      // In "[Sound]" the bracket is at index 6, so 5 characters are taken. Without a closing
      // bracket the rest of the line is the name.
      section = l.substr(1, e == std::string::npos ? std::string::npos : e - 1);
      continue;
    }
    // The first = splits the line, so a value may itself contain one.
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    apply(section, trim(l.substr(0, eq)), trim(l.substr(eq + 1)));
  }
  std::fclose(f);
  return true;
}

}  // namespace

void ConfigSetPadSeats(int) {}
void ConfigUseStateMenuDefaults() { s_state_menu_defaults = true; }
void ConfigUseInGameLauncherDefaults() {}
void ConfigEnableRewindKeys() {}

void ParseConfigFile(const char* path) {
  // Starting from a fresh record keeps values of an earlier parse from surviving when the new file
  // omits their keys.
  g_config = Config();
  const char* p = path ? path : "config.ini";
  if (!read_one(p)) std::fprintf(stderr, "Warning: Unable to read config file %s\n", p);
  // This file is optional, so its absence gives no warning.
  read_one("config.local.ini");
}

bool WriteConfigFile(const char*) { return true; }
bool ConfigKeyMapMigrated() { return false; }
bool ConfigDeadzoneMigrated() { return false; }
