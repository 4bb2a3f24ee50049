// The settings record g_config and its file, "config.ini": the reader (twelve
// section kinds, include lines, the "config.local.ini" overlay, migrations),
// the writer that rewrites about forty keys in place while keeping every other
// line, and the built-in default file text.
#pragma once
#include <cstdarg>

#include "base/types.h"

// The bounds the settings file keeps run-ahead and rewind within.
constexpr int kRunaheadMaxFrames = 4;
constexpr int kRewindMaxDepth = 240;
constexpr int kRewindMaxInterval = 60;

struct Config {
  i32 window_size_w = 0, window_size_h = 0;  // [Graphics] WindowSize (0: automatic)
  bool new_renderer = false;
  bool ignore_aspect_ratio = false;
  u8 display_aspect = 0;  // 0 4:3, 1 8:7, 2 1:1
  u8 fullscreen = 0;      // 0 windowed, 1 desktop, 2 with mode change
  u8 window_scale = 0;
  bool enable_audio = true;
  bool linear_filtering = false;
  bool mode7_enabled = true;
  u32 mode7_scale = 8;
  u8 output_method = 0;  // 0 SDL, 1 SDL software, 2 OpenGL
  // OutputMethod as config.ini gives it: the presenter chosen at start may
  // differ (Auto, a failed OpenGL window) and is never written back.
  u8 output_method_setting = 0;
  u16 audio_freq = 32040;
  u8 audio_channels = 2;
  u16 audio_samples = 1024;  // 32 ms at 32,040 Hz: a sound server leaves a buffer a quarter of it to spare
  bool autosave = false;
  bool no_sprite_limits = false;
  bool widescreen_enabled = false;
  bool display_perf_in_title = false;
  bool disable_frame_delay = false;
  bool skip_launcher = false;
  bool expose_coverage_setting = false;
  i32 coverage_capture_setting = -1;  // -1 unset, 0 off, 1 on
  char player_name[64] = "";
  char rewind_gesture[64] = "";
  char launcher_gesture[64] = "";
  bool frame_blend = false;
  u8 vsync = 1;  // 0 off, 1 on, 2 adaptive
  bool rewind_enabled = true;
  i32 rewind_depth = 60;
  i32 rewind_interval = 6;
  i32 run_ahead = 0;
  char renderer[32] = "";
  i32 volume = 100;  // 0..100
  bool enable_snes9x_oracle = true;
  // The text of the last settings file read; buffers are never freed, so
  // `shader` (which points into one of them) stays valid for the whole run.
  const char* config_text = nullptr;
  const char* shader = nullptr;
  // Where Shader was set ("config.ini:12"), for the message when it cannot be used.
  char shader_source[160] = "";
  bool enable_gamepad[8] = {true, true, false, false, false, false, false, false};
  i32 source[8] = {3, 0, 0, 0, 0, 0, 0, 0};  // 0 none, 1 keyboard, 2 gamepad, 3 both
  i32 gamepad_deadzone = 3277;
};
extern Config g_config;
// A setting changed at run time; shutdown rewrites the file.
extern bool g_config_dirty;
// The settings path in use (null means "config.ini").
extern const char* g_active_config_file;

// The built-in default config.ini (1,983 characters).
extern const char kDefaultConfigIniContent[];

// Section kinds of HandleIniConfig.
enum ConfigSection {
  kSectionKeyMap = 0,
  kSectionGraphics,
  kSectionSound,
  kSectionGeneral,
  kSectionFeatures,
  kSectionGamepadMap,
  kSectionNetplay,
  kSectionController,
  kSectionControllerNamed,  // "[Controller." + name
  kSectionVideo,            // also [Emulation]
  kSectionRewind,
  kSectionDiagnostics,
};

// Title defaults, before reading.
void ConfigSetPadSeats(int seats);  // below 3 gives 2, above 8 gives 8
int ConfigPadSeats();
void ConfigUseStateMenuDefaults();
void ConfigUseInGameLauncherDefaults();
// After reading: the writer then also rewrites [Rewind].
void ConfigEnableRewindKeys();

// Reads `path` (null: "config.ini"), then "config.local.ini" when it exists,
// then completes the key and pad bindings with their defaults.
// A section the title reads itself ("Zorvek" for [Zorvek]): its header is not
// named as unknown. Before ParseConfigFile; up to eight.
void ConfigAcceptSection(const char* name);
void ParseConfigFile(const char* path);
// One file and its includes; false only when `path` cannot be read.
bool ParseOneConfigFile(const char* path, int depth);
// Applies one key of one section kind; false rejects the line.
bool HandleIniConfig(int section, const char* key, char* value);
// Mode7Scale (digits only, 1..64) and DisplayAspect values; both leave the
// field unchanged and return false on bad input.
bool SnesHdParseScale(const char* text);
bool SnesDisplayAspect_Parse(const char* text);

// The window was resized while playing (the window size keys): the writer then
// also rewrites [Graphics] WindowSize, so the next start opens it as it was left.
void ConfigNoteWindowResized();
bool ConfigKeyMapMigrated();
bool ConfigDeadzoneMigrated();
bool ConfigHasPlayerSource(int player);

// Rewrites `path` (null: "config.ini") with the current values, keeping every
// other line. The old file is replaced through a temporary sibling; a file that
// exists but cannot be read in full is left alone. False when nothing was written.
bool WriteConfigFile(const char* path);

// One row of the writer.
struct CfgRow {
  const char* section;
  const char* key;
  char value[600];
  bool done;
};
constexpr int kCfgRowCount = 41;
// Formats one value into the row of that section and key (at most 599
// characters); a missing row ends the program.
void CfgSet(CfgRow* rows, const char* section, const char* key, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Tests: forget the title defaults and migrations set so far.
void ConfigResetForTest();
