// The game's options overlay and its three settings in the [Zorvek] section of
// the host's settings file (SoundtrackVolume, ShowSwordRange, ViewExtent).
// settings_file.cpp reads them once and writes single keys back by editing the
// file's bytes in place; settings_overlay.cpp is the 640 x 360 overlay with its
// five tabs, which leaves quit, zoom, achievements and return as one-shot
// requests for the game binding. Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdio>

#include "base/types.h"

// ---- settings_file.cpp ----
// Resets the overlay and every failure flag, keeps `path` (when shorter than
// 1,024 bytes) and reads SoundtrackVolume and ShowSwordRange from it.
void ZorvekSettings_Configure(const char* path);
// Writes ViewExtent for 100, 125 or 150; false (and the failure shown on the
// Display tab) for any other zoom or a file that cannot be edited safely.
bool ZorvekSettings_SaveZoom(int zoom);
bool ZorvekSettings_SwordRangeEnabled();

// ---- settings_overlay.cpp ----
void ZorvekSettings_Open();
void ZorvekSettings_Close();
bool ZorvekSettings_IsOpen();
bool ZorvekSettings_PollOpen(u32 buttons);
// Pad buttons in console order (bit 0 B, 1 Y, 2 Select, 3 Start, 4-7 Up, Down,
// Left, Right, 8 A, 9 X, 10 L, 11 R) and the host's millisecond tick.
void ZorvekSettings_Tick(u32 buttons, u32 now);
// 1-4 up/down/left/right, 5 back, 6 confirm, 7/8 next/previous tab.
void ZorvekSettings_Command(int command);
bool ZorvekSettings_Image(u32** pixels, int* width, int* height);
void ZorvekSettings_SetTravelStatus(const char* text, bool available);
void ZorvekSettings_SetZoom(int zoom);
bool ZorvekSettings_TakeZoomRequest(int* zoom);
bool ZorvekSettings_TakeAchievementsRequest();
bool ZorvekSettings_TakeReturnRequest();
bool ZorvekSettings_TakeQuitRequest();
// The work RAM while a game is in play (null and 0 otherwise).
void ZorvekSettings_Observe(const u8* wram, u32 length);

// The overlay picture's size.
constexpr int kZorvekSettingsWidth = 640;
constexpr int kZorvekSettingsHeight = 360;

// Closes the overlay and forgets requests, selections and failure flags
// without touching the settings file (tests).
void zorvek_settings_reset_for_tests();

// The pieces of the settings edits, open to tests.
namespace zorvek_settings {

constexpr size_t kMaxFileBytes = 262144;

struct Located {
  size_t line_start = 0, line_end = 0;  // the key line, through its line break
  size_t insert_at = 0;                 // where a missing key line goes
  bool section_found = false;
  bool key_found = false;
  unsigned value = 0;  // the default when the key is absent
  const char* eol = "\n";
};

// Whether [begin, end), blanks around it dropped, is `name` in any ASCII case.
bool same_name(const char* begin, const char* end, const char* name);
// Finds `name` in the [Zorvek] section; false for a file the edits refuse or
// a key line that does not parse (two of them, no value, above `maximum`).
bool locate(const u8* bytes, size_t length, const char* name, unsigned def, unsigned maximum, Located* out);
// Opens a UTF-8 path; null for invalid UTF-8 in the path or the mode.
FILE* file_open(const char* path, const char* mode);
// The whole settings file with a NUL appended (free with std::free); null
// without a path, when it cannot be read or holds more than 256 KiB.
u8* file_read(size_t* length);
bool persist_setting(const char* name, unsigned value, unsigned def, unsigned maximum);
// Replaces the settings file, which held `read` when the edit began, by
// `data`, unless it changed on disk in the meantime.
bool commit_setting_bytes(const u8* read, size_t read_length, const u8* data, size_t length);
// Runs after the temporary file is written, just before the settings file is
// read again for the comparison (tests change the file there).
extern void (*g_commit_hook)();

// State shared by the two halves of the module.
struct FileState {
  char config_file[1024];
  int sword_range_enabled;
  int zoom_save_failed;
  int save_failed;
  int range_save_failed;
};
extern FileState g_file;
// Puts the overlay back to its state after configuration.
void overlay_reset();

}  // namespace zorvek_settings
