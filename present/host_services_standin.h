// Stand-in for the desktop host's services that the presenters read: the
// settings fields of [Graphics] and [General] they use, the host descriptor's
// presentation hooks, the window and frame counters, the prefixed environment
// lookup, the whole-file reader and the settings-file text utilities. The real
// host (settings record, descriptor, start-up) replaces this file.
#pragma once
#include <cstddef>

#include "runtime/types.h"

struct SDL_Window;
struct RendererFuncs;

// The settings fields the presenters read (defaults as the settings parser sets them).
struct Config {
  char renderer[32] = "";      // [Graphics] Renderer
  u8 output_method = 0;        // [Graphics] OutputMethod: 0 SDL, 1 SDL-Software, 2 OpenGL
  bool mode7_enabled = true;   // [Graphics] Mode7Enabled
  int mode7_scale = 8;         // [Graphics] Mode7Scale, 1..64
  u8 vsync = 1;                // [Graphics] VSync: 0, 1, 2 adaptive
  bool linear_filtering = false;
  bool ignore_aspect_ratio = false;
  u8 display_aspect = 0;       // 0 4:3, 1 SquarePixels, 2 SquareFrame
  char* shader = nullptr;      // [Graphics] Shader, null when empty
  bool frame_blend = false;
  bool disable_frame_delay = false;  // [General] DisableFrameDelay
};
extern Config g_config;

// The descriptor fields the presenters read.
struct GameHost {
  const char* env_prefix = nullptr;
  int frame_width = 0;   // 0: 256
  int frame_height = 0;  // 0: 224
  bool (*renderer_factory)(const char* name, RendererFuncs* table) = nullptr;
  double (*presentation_hz)(double display_hz) = nullptr;
  void (*viewport)(int frame_w, int frame_h, int out_w, int out_h, int* rect) = nullptr;
  void (*title_ui)(int flag) = nullptr;
  void (*display_capture)(const char* path) = nullptr;
};
extern const GameHost* g_game;

extern SDL_Window* g_window;
extern double g_simulation_hz;
extern unsigned g_present_frame;
extern int g_snes_width;
extern int g_snes_height;

// "OSTRELVANE_<name>", then "<prefix>_<name>" with the descriptor's prefix; empty counts as unset.
const char* HostGetenv(const char* name);
// Fatal error: message, exit status 1.
[[noreturn]] void Die(const char* message);
// The whole file plus a NUL; null when it cannot be opened.
char* ReadWholeFile(const char* path, size_t* length);

// Settings-file text utilities.
char* NextLineStripComments(char** str);
char* SplitKeyValue(char* p);  // splits at the first '=', trims both; returns the value or null
char* NextDelim(char** str, int delim);
char* NextPossiblyQuotedString(char** str);
char* ReplaceFilenameWithNewPath(const char* old_path, const char* new_path);
bool StringEqualsNoCase(const char* a, const char* b);
const char* SkipPrefix(const char* big, const char* little);
void StrSet(char** rv, const char* s);
bool ParseBool(const char* value, bool* result);

struct ByteArray {
  u8* data;
  size_t size;
  size_t capacity;
};
void ByteArray_AppendData(ByteArray* arr, const u8* data, size_t size);
void ByteArray_Destroy(ByteArray* arr);
