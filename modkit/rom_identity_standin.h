// Stand-in for the desktop host's ROM identity report while it is being built:
// the known-ROM row and the file check with its short texts, as the mod runtime
// calls it. Delete this pair when the host's own identity check lands.
#pragma once

struct RomRevision {
  const char* label;
  const char* sha256_hex;
  const char* sha1_hex;
  const char* crc32_hex;
  const char* note;
};

struct RomIdentityReport;

// 0 when the file is the expected ROM or no expected digest is given, else 1
// (another known row), 2 (not a known dump), 3 (an archive) or 4 (unreadable or
// empty), with one line in `text`.
unsigned snes_rom_identity_check_file(const char* path, const RomRevision* revisions, int revision_count,
                                      const char* expected_sha256, const char* game_name, const char* note,
                                      RomIdentityReport* report, char* text, unsigned text_size);
