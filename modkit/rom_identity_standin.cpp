// Stand-in ROM identity check: digests of the headerless image matched against
// the rows, the archive test and the short texts. No header description.
#include "modkit/rom_identity_standin.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "host/digest.h"

namespace {

// Decides whether a ROM file is the expected one and words the answer for the player. The whole
// file is read into memory, a 512-byte header is skipped, and the digests of the rest are compared
// through same_hex and row_matches. The expected SHA-256 decides first, whatever the rows say.
// Only then does a matching row lead to the wrong-ROM text, and only without one are the archive
// signatures tried.
bool same_hex(const char* row, const char* given) { return given && given[0] && strcasecmp(row, given) == 0; }

bool row_matches(const RomRevision& r, const char* sha256, const char* sha1, const char* crc) {
  // Empty digests in a row are skipped and all the others must agree. named stays false for a row
  // with no digest at all, which would otherwise match every file.
  bool named = false;
  const char* texts[3] = {r.sha256_hex, r.sha1_hex, r.crc32_hex};
  const char* given[3] = {sha256, sha1, crc};
  for (int i = 0; i < 3; i++) {
    if (!texts[i] || !texts[i][0]) continue;
    named = true;
    if (!same_hex(texts[i], given[i])) return false;
  }
  return named;
}

void put(char* text, unsigned size, const char* s) {
  if (text && size) std::snprintf(text, size, "%s", s);
}

}  // namespace

unsigned snes_rom_identity_check_file(const char* path, const RomRevision* revisions, int revision_count,
                                      const char* expected_sha256, const char*, const char*, RomIdentityReport*,
                                      char* text, unsigned text_size) {
  put(text, text_size, "");
  // With nothing to compare against, the file is accepted without being opened.
  if (!expected_sha256 || !expected_sha256[0]) return 0;
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    put(text, text_size, "Cannot read this file.");
    return 4;
  }
  std::vector<unsigned char> bytes;
  unsigned char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 both at the end and on an error, so the error flag is asked for, and before
  // fclose ends the stream.
  bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) {
    put(text, text_size, "Cannot read this file.");
    return 4;
  }
  if (bytes.empty()) {
    put(text, text_size, "Cannot read this file (it is empty).");
    return 4;
  }
  // A file of 33280 bytes is 32 * 1024 + 512, so its first 512 bytes are taken as a header and
  // left out of the digests.
  size_t skip = bytes.size() % 1024 == 512 ? 512 : 0;
  const unsigned char* image = bytes.data() + skip;
  u64 size = bytes.size() - skip;
  u8 d256[32], d1[20];
  sha256_compute(image, size, d256);
  snes_sha1_compute(image, size, d1);
  char sha256[65], sha1[41], crc[9];
  digest_hex(d256, 32, sha256);
  digest_hex(d1, 20, sha1);
  std::snprintf(crc, sizeof crc, "%08X", crc32_compute(image, size));
  // The first matching row is kept unless a later one carries the expected SHA-256.
  const RomRevision* match = nullptr;
  for (int i = 0; revisions && i < revision_count; i++)
    if (row_matches(revisions[i], sha256, sha1, crc) &&
        (!match || same_hex(revisions[i].sha256_hex ? revisions[i].sha256_hex : "", expected_sha256)))
      match = &revisions[i];
  if (strcasecmp(sha256, expected_sha256) == 0) return 0;
  if (!match) {
    // Signatures are looked for at the start of the file, not of image, because an archive's size
    // may also leave 512 and the skip would then hide them.
    const unsigned char* b = bytes.data();
    const char* archive = nullptr;
    if (bytes.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
        ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
      archive = "ZIP";
    else if (bytes.size() >= 6 && std::memcmp(b, "\x37\x7A\xBC\xAF\x27\x1C", 6) == 0)
      archive = "7-Zip";
    else if (bytes.size() >= 6 && std::memcmp(b, "Rar!\x1A\x07", 6) == 0)
      archive = "RAR";
    else if (bytes.size() >= 2 && b[0] == 0x1F && b[1] == 0x8B)
      archive = "gzip";
    if (archive) {
      if (text && text_size) std::snprintf(text, text_size, "This is a %s archive: extract the ROM from it first.", archive);
      return 3;
    }
  }
  // Used when no row with the expected digest has a label.
  const char* want = "the original ROM";
  for (int i = 0; revisions && i < revision_count; i++)
    if (revisions[i].sha256_hex && same_hex(revisions[i].sha256_hex, expected_sha256) && revisions[i].label &&
        revisions[i].label[0]) {
      want = revisions[i].label;
      break;
    }
  char requirement[256];
  std::snprintf(requirement, sizeof requirement, "%s (SHA-256 %s)", want, expected_sha256);
  if (!match) {
    if (text && text_size) std::snprintf(text, text_size, "Not a known dump. Select %s.", requirement);
    return 2;
  }
  const char* label = match->label && match->label[0] ? match->label : "a different ROM";
  if (text && text_size) std::snprintf(text, text_size, "Wrong ROM: this is %s. Select %s.", label, requirement);
  return 1;
}
