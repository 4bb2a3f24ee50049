// ROM resolution: settles on one ROM file before anything is emulated. An
// explicit candidate from the command line is used after its identity check
// (with a warning when it fails); otherwise the cached choice in rom.cfg or a
// file the player picks, re-asked until one is accepted or the player cancels.
// The caller remembers the accepted path in rom.cfg in the program's data
// folder (ostrelvane_rom_cache_write) once the image has loaded.
#pragma once
#include <cstddef>

#include "host/game_host.h"

typedef int (*RomValidator)(const char* path, int from_arguments, void* user_data);

struct RomIdentityRequest {
  const char* expected_sha256;  // 64 hex digits, or null: no identity requirement
  const RomRevision* revisions;
  i32 revision_count;
  const char* game_name;  // "This game" when null or empty
  const char* note;
};

int ostrelvane_launcher_resolve_rom_identity(int count, const char* const* arguments, char* path_buffer,
                                             size_t buffer_size, const RomIdentityRequest* request);
int resolve_rom_common(int count, const char* const* arguments, char* path_buffer, size_t buffer_size,
                       RomValidator validator, void* user_data);
// The identity validator the identity variant pairs with the resolver.
int validate_identity(const char* path, int from_arguments, void* user_data);
// Caption of a refusal verdict.
const char* ostrelvane_rom_verdict_caption(unsigned verdict);

// rom.cfg: one line, the last accepted path.
int ostrelvane_rom_cache_read(char* buffer, size_t size);
int ostrelvane_rom_cache_write(const char* path);
// Where rom.cfg lives (the program's data folder, ostrelvane_data_dir_path,
// else the working directory); a non-null path overrides it (tests), null
// restores it.
void ostrelvane_rom_cache_set_path(const char* path);

// The file picker: zenity when it is installed, else a prompt on a terminal,
// else nothing. 1 with the chosen path in the buffer, 0 on cancel (buffer empty).
int ostrelvane_pick_rom_file(char* buffer, size_t size);
typedef int (*RomPickerFn)(char* buffer, size_t size);
// Replaces the picker (tests); null restores the real one.
void ostrelvane_set_rom_picker(RomPickerFn picker);
// The warning box of a refused file; replaceable for tests (null restores).
typedef void (*RomMessageBoxFn)(const char* caption, const char* text);
void ostrelvane_set_rom_message_box(RomMessageBoxFn box);

int ostrelvane_rom_is_readable(const char* path);
// 0 when `path` is a non-empty file that opens for reading; otherwise 1 with
// one line for the player in `message`: "ROM not found: PATH" or "ROM not
// readable: PATH: why".
int ostrelvane_rom_problem(const char* path, char* message, size_t size);
