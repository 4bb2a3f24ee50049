// Stand-in for the settings record and its reader/writer until the settings
// component lands: only the fields the desktop host reads, with their default
// values, and the entry points the start-up calls in its fixed order.
#pragma once
#include "runtime/types.h"

struct Config {
  i32 window_size_w = 0, window_size_h = 0;  // [Graphics] WindowSize (0: automatic)
  bool new_renderer = false;
  u8 fullscreen = 0;
  u8 window_scale = 0;
  bool enable_audio = true;
  u8 output_method = 0;  // 0 SDL, 1 SDL software, 2 OpenGL
  u16 audio_freq = 32040;
  u8 audio_channels = 2;
  u16 audio_samples = 512;
  bool autosave = false;
  bool no_sprite_limits = false;
  bool display_perf_in_title = false;
  bool disable_frame_delay = false;
  bool expose_coverage_setting = false;
  i32 coverage_capture_setting = -1;
  char rewind_gesture[64] = "";
  char launcher_gesture[64] = "";
  bool frame_blend = false;
  u8 vsync = 1;
  bool rewind_enabled = true;
  i32 rewind_depth = 60;
  i32 rewind_interval = 6;
  i32 run_ahead = 0;
  char renderer[32] = "";
  i32 volume = 100;
  bool mode7_enabled = true;
};
extern Config g_config;
extern bool g_config_dirty;
extern const char* g_active_config_file;

// The built-in default config.ini (1,983 characters).
extern const char kDefaultConfigIniContent[];

void ConfigSetPadSeats(int seats);
void ConfigUseStateMenuDefaults();
void ConfigUseInGameLauncherDefaults();
void ConfigEnableRewindKeys();
// Reads `path` (null: "config.ini") and then config.local.ini.
void ParseConfigFile(const char* path);
bool WriteConfigFile(const char* path);
bool ConfigKeyMapMigrated();
bool ConfigDeadzoneMigrated();
