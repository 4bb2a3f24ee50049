// ROM resolution: settles on one ROM file before anything is emulated. An
// explicit candidate from the command line is used after its identity check
// (with a warning when it fails); otherwise the cached choice in rom.cfg or a
// file the player picks, re-asked until one is accepted or the player cancels.
// The caller remembers the accepted path in rom.cfg in the program's data
// folder (ostrelvane_rom_cache_write) once the image has loaded.
#pragma once
#include <cstddef>

#include "hostbase/game_host.h"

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

// The digest variants, for titles that check a dump by CRC-32 or SHA-256 alone.
// Each pairs the resolver with its own validator; an explicit candidate that
// fails is used after a warning, a cached or picked one is refused.
// CRC-32 of the headerless image; 0 checks nothing.
int ostrelvane_launcher_resolve_rom(int count, const char* const* arguments, char* path_buffer, size_t buffer_size,
                                    u32 expected_crc32);
// One SHA-256 (32 bytes, or null), checked as the identity variant checks it.
int ostrelvane_launcher_resolve_rom_sha256(int count, const char* const* arguments, char* path_buffer,
                                           size_t buffer_size, const u8* expected_digest);
// A table of SHA-256 values: a file matching none is used after a warning.
int ostrelvane_launcher_resolve_rom_sha256_multi(int count, const char* const* arguments, char* path_buffer,
                                                 size_t buffer_size, const u8 (*digests)[32], int digest_count);

// A ROM file read whole; `data` skips a 512-byte copier header (a file whose
// size modulo 1024 is 512). rom_image_free releases it.
struct RomImage {
  u8* owner = nullptr;
  const u8* data = nullptr;
  size_t size = 0;
};
int rom_image_load(const char* path, RomImage* image);
void rom_image_free(RomImage* image);
// 1 when `expected` is 0 or the CRC-32 of the headerless image equals it;
// otherwise a "Wrong ROM" box (none for a file that cannot be loaded) and 0.
int ostrelvane_rom_verify_crc32(const char* path, u32 expected);
// The same with a 32-byte SHA-256 (null checks nothing).
int ostrelvane_rom_verify_sha256(const char* path, const u8* expected_digest);
// Index of the first table entry equal to the image's SHA-256, or -1.
int ostrelvane_rom_match_sha256(const char* path, const u8 (*digests)[32], int digest_count);
