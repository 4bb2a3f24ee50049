// Whether a candidate ROM file is the dump the title needs and, when it is not,
// one sentence naming what it is: another known revision, an unknown dump (with
// what its internal header says), an archive, or an unreadable or empty file.
#pragma once
#include <cstddef>

#include "hostbase/game_host.h"
#include "base/types.h"

enum RomIdentityVerdict : u32 {
  kRomIdentityOk = 0,          // matches the expected SHA-256, or none was expected
  kRomIdentityWrongRom = 1,    // another known revision
  kRomIdentityUnknown = 2,     // matches no catalogue row
  kRomIdentityArchive = 3,     // an archive, not a ROM
  kRomIdentityUnreadable = 4,  // empty or unreadable
};

struct RomIdentityReport {
  u32 verdict;
  const char* archive_kind;  // "ZIP", "7-Zip", "RAR" or "gzip" with verdict 3
  i32 revision_index;        // matched catalogue row, -1 for none
  char sha256_hex[65];       // lower case
  char sha1_hex[41];         // lower case
  char crc32_hex[9];         // upper case
};

// With a null or empty expected SHA-256: verdict 0 without opening the file.
// A `game_name` selects the long texts meant for a message box; null the short ones.
u32 snes_rom_identity_check_file(const char* path, const RomRevision* revisions, int revision_count,
                                 const char* expected_sha256, const char* game_name, const char* note,
                                 RomIdentityReport* report, char* text, size_t text_size);
u32 snes_rom_identity_check_image(const u8* image, size_t size, const RomRevision* revisions, int revision_count,
                                  const char* expected_sha256, const char* game_name, const char* note,
                                  RomIdentityReport* report, char* text, size_t text_size);
// 1 when the row names a digest and every digest it names equals the given one.
int snes_rom_revision_matches(const RomRevision* row, const char* sha256_hex, const char* sha1_hex,
                              const char* crc32_hex);
// Index of the first row with this SHA-256, -1 when none.
int snes_rom_revision_find_sha256(const RomRevision* rows, int count, const char* sha256_hex);
// The long description of the image's internal header; 1 when one was found.
int snes_rom_describe_header(const u8* image, size_t size, char* text, size_t text_size);
// 1 when `text` is exactly `digits` hex digits (either case).
bool snes_rom_hex_digest_valid(const char* text, size_t digits);
// True when both texts are the same hex digits, whatever the case of their letters.
bool snes_rom_hex_digest_equal(const char* a, const char* b);
