// ROM identity: digests of the headerless image against the ROM catalogue and
// the expected SHA-256, and the sentence that tells the player what the file is.
#include "hostbase/rom_identity.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/digest.h"
#include "runtime/rom_file.h"

namespace {

// Indexed directly by the header's region byte (offset 0x19), so the order is the meaning. Both
// lookups first check that the byte is at most 17.
const char* const kRegions[18] = {"Japan",  "North America", "Europe",      "Sweden",        "Finland", "Denmark",
                                  "France", "Netherlands",   "Spain",       "Germany",       "Italy",   "China",
                                  "Indonesia", "South Korea", "International", "Canada", "Brazil", "Australia"};

// Null and "" count alike as absent, so catalogue rows and callers may leave out a digest, label
// or note either way.
bool empty(const char* s) { return !s || !*s; }


// Appends at the current terminator, so the buffer must already hold a terminated string; callers
// set text[0] to '\0' first. A message that does not fit is cut and stays terminated, and a full
// buffer is left as it is. The attribute makes the compiler check the arguments against the
// format.
void appendf(char* text, size_t text_size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void appendf(char* text, size_t text_size, const char* format, ...) {
  if (!text || text_size == 0) return;
  const size_t used = std::strlen(text);
  if (used + 1 >= text_size) return;
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text + used, text_size - used, format, ap);
  va_end(ap);
}

u32 read_le16(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8); }

// How much a 64-byte area looks like the internal header of its layout.
int score_header(const u8* image, size_t size, size_t at, bool lorom_layout) {
  // The header area is 0x40 bytes long; -1 ranks below every real score, so a place past the end
  // cannot win.
  if (at + 0x40 > size) return -1;
  const u8* h = image + at;
  int score = 0;
  // The checksum at 0x1E and its complement at 0x1C must differ in every bit, e.g. 0x1234 ^ 0xEDCB
  // = 0xFFFF. This is the strongest sign and weighs 4 of the 9 possible points.
  if ((read_le16(h + 0x1E) ^ read_le16(h + 0x1C)) == 0xFFFF) score += 4;
  const u8 mode = h[0x15];
  if (lorom_layout) {
    // Accepts low digits 0, 2 and 3 under 0x20 or 0x30, such as 0x20, 0x32 or 0x23.
    if (mode >= 0x20 && mode <= 0x3F && ((mode & 0x0D) == 0 || (mode & 0x0F) == 3)) score += 2;
  } else {
    // Accepts low digits 1 and 5 under 0x20 or 0x30, such as 0x21, 0x31 or 0x35.
    if ((mode & 0xE0) == 0x20 && (mode & 0x0B) == 1) score += 2;
  }
  // Counts title bytes that are ASCII or in the half-width katakana range; up to two odd bytes out
  // of 21 are tolerated.
  int printable = 0;
  for (int i = 0; i < 21; i++) {
    const u8 c = h[i];
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xDF)) printable++;
  }
  if (printable >= 19) score += 2;
  // High byte of the reset vector: code starts at 0x8000 or above when its top bit is set.
  if (h[0x3D] & 0x80) score += 1;
  return score;
}

// Sums the image as if its tail were repeated to fill a second block as large as the greatest
// power of two that fits. For 3 MB, l is 2 MB and rest is 1 MB, so the last megabyte is counted
// twice. Needs at least one byte, which the minimum sizes in describe_header guarantee.
bool checksum_holds(const u8* image, size_t size, u32 checksum) {
  size_t l = 1;
  while (l * 2 <= size) l *= 2;
  u32 sum = 0;
  for (size_t i = 0; i < l; i++) sum += image[i];
  if (size > l) {
    const size_t rest = size - l;
    for (size_t i = 0; i < l; i++) sum += image[l + i % rest];
  }
  return (sum & 0xFFFF) == checksum;
}

// Returns 1 with a sentence in text, or 0 with text empty when no place looks enough like a
// header. Expects an image without its copier header, since the places are fixed offsets.
int describe_header(const u8* image, size_t size, bool short_form, char* text, size_t text_size) {
  if (text && text_size) text[0] = '\0';
  if (!image || !text || text_size == 0) return 0;
  struct Place {
    size_t at, min_size;
    bool lorom;
  };
  // Each minimum size is the end of that header area, so a smaller image skips the place.
  const Place places[4] = {{0x7FC0, 0x8000, true},
                           {0xFFC0, 0x10000, false},
                           {0x40FFC0, 0x410000, false},
                           {0x407FC0, 0x408000, true}};
  int best = -1;
  size_t best_at = 0;
  for (const Place& p : places) {
    if (size < p.min_size) continue;
    const int s = score_header(image, size, p.at, p.lorom);
    // Strictly greater, so on a tie the earlier place in the table stays.
    if (s > best) best = s, best_at = p.at;
  }
  // Without the checksum pair a place reaches at most 2 + 2 + 1 = 5, so passing needs the pair and
  // at least one of the two-point signs.
  if (best <= 5) return 0;
  const u8* h = image + best_at;
  char title[22];
  for (int i = 0; i < 21; i++) {
    const u8 c = h[i];
    // Quotes become spaces because the title is printed between quotes; control and non-ASCII
    // bytes do too, keeping the message plain ASCII.
    title[i] = c < 0x20 || c > 0x7E || c == '"' ? ' ' : (char)c;
  }
  int n = 21;
  while (n > 0 && title[n - 1] == ' ') n--;
  title[n] = '\0';
  const u8 region = h[0x19];
  const u8 version = h[0x1B];
  const u32 checksum = read_le16(h + 0x1E);
  const bool complement_ok = (checksum ^ read_le16(h + 0x1C)) == 0xFFFF;
  // The whole image is summed only if the pair agrees.
  const bool holds = complement_ok && checksum_holds(image, size, checksum);
  if (short_form) {
    appendf(text, text_size, "header \"%s\" v1.%u", title, version);
    if (region <= 17) appendf(text, text_size, ", %s", kRegions[region]);
    if (!holds) appendf(text, text_size, ", checksum mismatch");
  } else {
    appendf(text, text_size, "Its header reads \"%s\" v1.%u", title, version);
    if (region <= 17) appendf(text, text_size, " (%s)", kRegions[region]);
    appendf(text, text_size, "%s",
            holds ? "." : ", but its checksum no longer matches, so it has been patched or is a bad dump.");
  }
  return 1;
}

// Names the wanted ROM by the label of the catalogue row with the expected SHA-256, or by a
// general phrase if there is no such row or it has no label. `out` must hold 256 bytes.
void requirement(const RomRevision* rows, int count, const char* expected, char* out /* 256 */) {
  const char* label = nullptr;
  for (int i = 0; rows && i < count; i++)
    if (snes_rom_hex_digest_equal(rows[i].sha256_hex, expected)) {
      label = rows[i].label;
      break;
    }
  std::snprintf(out, 256, "%s (SHA-256 %s)", empty(label) ? "the original ROM" : label, expected);
}

// Recognises an archive by its leading signature, checking the size before each read. ZIP has
// three: a local file, an empty archive and a spanned one. The result is a string literal, so it
// outlives the buffer.
const char* archive_kind(const u8* bytes, size_t size) {
  if (size >= 4 && bytes[0] == 'P' && bytes[1] == 'K' &&
      ((bytes[2] == 3 && bytes[3] == 4) || (bytes[2] == 5 && bytes[3] == 6) || (bytes[2] == 7 && bytes[3] == 8)))
    return "ZIP";
  static const u8 k7z[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
  static const u8 kRar[6] = {'R', 'a', 'r', '!', 0x1A, 0x07};
  if (size >= 6 && std::memcmp(bytes, k7z, 6) == 0) return "7-Zip";
  if (size >= 6 && std::memcmp(bytes, kRar, 6) == 0) return "RAR";
  if (size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B) return "gzip";
  return nullptr;
}

void clear_report(RomIdentityReport* r) {
  std::memset(r, 0, sizeof *r);
  // Zero would name the first catalogue row, so "no match" needs -1.
  r->revision_index = -1;
}

}  // namespace

bool snes_rom_hex_digest_equal(const char* a, const char* b) {
  if (!a || !b) return false;
  // Stops at the first terminator; the final comparison then rejects a digest that is only a
  // prefix of the other. The casts matter because tolower is undefined for negative char values.
  for (; *a && *b; a++, b++)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  return *a == *b;
}

bool snes_rom_hex_digest_valid(const char* text, size_t digits) {
  if (!text || std::strlen(text) != digits) return false;
  for (size_t i = 0; i < digits; i++)
    if (!std::isxdigit((unsigned char)text[i])) return false;
  return true;
}

// Every digest the row carries must be given and equal; those it lacks are ignored. A row with
// only a CRC32 matches on that alone, while a row with no digest matches nothing.
int snes_rom_revision_matches(const RomRevision* row, const char* sha256_hex, const char* sha1_hex,
                              const char* crc32_hex) {
  if (!row) return 0;
  const char* mine[3] = {row->sha256_hex, row->sha1_hex, row->crc32_hex};
  const char* given[3] = {sha256_hex, sha1_hex, crc32_hex};
  bool named = false;
  for (int i = 0; i < 3; i++) {
    if (empty(mine[i])) continue;
    named = true;
    if (empty(given[i]) || !snes_rom_hex_digest_equal(mine[i], given[i])) return 0;
  }
  return named ? 1 : 0;
}

int snes_rom_revision_find_sha256(const RomRevision* rows, int count, const char* sha256_hex) {
  if (!rows || count <= 0 || empty(sha256_hex)) return -1;
  for (int i = 0; i < count; i++)
    if (snes_rom_hex_digest_equal(rows[i].sha256_hex, sha256_hex)) return i;
  return -1;
}

int snes_rom_describe_header(const u8* image, size_t size, char* text, size_t text_size) {
  return describe_header(image, size, false, text, text_size);
}

// Fills the report, then writes a message for any verdict but OK, which leaves text empty. A null
// game_name selects the short wording; report and text may both be null.
u32 snes_rom_identity_check_image(const u8* image, size_t size, const RomRevision* revisions, int revision_count,
                                  const char* expected_sha256, const char* game_name, const char* note,
                                  RomIdentityReport* report, char* text, size_t text_size) {
  RomIdentityReport local;
  RomIdentityReport* r = report ? report : &local;
  clear_report(r);
  if (text && text_size) text[0] = '\0';
  const bool long_form = game_name != nullptr;
  if (!image || size == 0) {
    r->verdict = kRomIdentityUnreadable;
    appendf(text, text_size, "%s", long_form ? "This file is empty." : "Cannot read this file (it is empty).");
    return r->verdict;
  }
  // Digests cover only the bytes after a copier header, so a dump gives the same result with or
  // without one.
  const size_t copier = snes_rom_copier_header_size(size);
  const u8* body = image + copier;
  const size_t body_size = size - copier;
  u8 sha256[32], sha1[20];
  sha256_compute(body, body_size, sha256);
  snes_sha1_compute(body, body_size, sha1);
  digest_hex(sha256, 32, r->sha256_hex);
  digest_hex(sha1, 20, r->sha1_hex);
  std::snprintf(r->crc32_hex, sizeof r->crc32_hex, "%08X", crc32_compute(body, body_size));

  if (revisions && revision_count > 0) {
    for (int i = 0; i < revision_count; i++) {
      if (!snes_rom_revision_matches(&revisions[i], r->sha256_hex, r->sha1_hex, r->crc32_hex)) continue;
      // The first matching row is kept unless a later one carries the expected SHA-256. If rows 0
      // and 2 both match and row 2 has that digest, the index ends at 2.
      if (r->revision_index < 0 || (!empty(expected_sha256) && snes_rom_hex_digest_equal(revisions[i].sha256_hex, expected_sha256)))
        r->revision_index = i;
    }
  }
  // With no expected digest any non-empty image passes, but its digests and row are still
  // reported.
  if (empty(expected_sha256) || snes_rom_hex_digest_equal(r->sha256_hex, expected_sha256)) {
    r->verdict = kRomIdentityOk;
    return r->verdict;
  }
  // Tested only when no row matched, so a catalogued image is never called an archive. It looks at
  // `image`, not `body`, because the signature stands at the start of the file.
  if (r->revision_index < 0) {
    if (const char* kind = archive_kind(image, size)) {
      r->verdict = kRomIdentityArchive;
      r->archive_kind = kind;
      if (long_form)
        appendf(text, text_size,
                "This is a %s archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
                kind);
      else
        appendf(text, text_size, "This is a %s archive: extract the ROM from it first.", kind);
      return r->verdict;
    }
  }
  r->verdict = r->revision_index < 0 ? kRomIdentityUnknown : kRomIdentityWrongRom;
  // The verdict is already settled; the rest only builds the message.
  if (!text || text_size == 0) return r->verdict;
  char need[256];
  requirement(revisions, revision_count, expected_sha256, need);
  char header[320];
  if (r->verdict == kRomIdentityUnknown) {
    if (long_form) {
      if (describe_header(body, body_size, false, header, sizeof header)) appendf(text, text_size, "%s ", header);
      appendf(text, text_size,
              "This file does not match any known dump (its SHA-256 is %s). It may be another revision or region, a "
              "hack, a translation or a bad dump. %s needs %s.",
              r->sha256_hex, game_name, need);
    } else {
      appendf(text, text_size, "Not a known dump");
      if (describe_header(body, body_size, true, header, sizeof header)) appendf(text, text_size, " (%s)", header);
      appendf(text, text_size, ". Select %s.", need);
    }
  } else {
    const RomRevision& row = revisions[r->revision_index];
    const char* label = empty(row.label) ? "a different ROM" : row.label;
    if (!long_form) {
      appendf(text, text_size, "Wrong ROM: this is %s. Select %s.", label, need);
      return r->verdict;
    }
    appendf(text, text_size, "This is %s. %s needs %s.", label, game_name, need);
    if (!empty(row.note)) appendf(text, text_size, " %s", row.note);
  }
  // The caller's note closes both long messages, after the row's own note if there is one.
  if (long_form && !empty(note)) appendf(text, text_size, " %s", note);
  return r->verdict;
}

u32 snes_rom_identity_check_file(const char* path, const RomRevision* revisions, int revision_count,
                                 const char* expected_sha256, const char* game_name, const char* note,
                                 RomIdentityReport* report, char* text, size_t text_size) {
  RomIdentityReport local;
  RomIdentityReport* r = report ? report : &local;
  // Nothing to compare against, so the file is not even opened: a missing path also gives OK, and
  // the report holds no digests.
  if (empty(expected_sha256)) {
    clear_report(r);
    if (text && text_size) text[0] = '\0';
    return kRomIdentityOk;
  }
  // Shared by every failure before the image check; it resets the report and text, so nothing from
  // an earlier call remains.
  auto unreadable = [&]() {
    clear_report(r);
    r->verdict = kRomIdentityUnreadable;
    if (text && text_size) {
      text[0] = '\0';
      appendf(text, text_size, "%s",
              game_name ? "This file could not be read. It may have been moved or deleted." : "Cannot read this file.");
    }
    return r->verdict;
  };
  std::FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) return unreadable();
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return unreadable();
  }
  // An empty file allocates nothing and goes on with null data, which the image check reports as
  // empty rather than unreadable here.
  u8* data = size > 0 ? (u8*)std::malloc((size_t)size) : nullptr;
  if (size > 0 && (!data || std::fread(data, 1, (size_t)size, f) != (size_t)size)) {
    std::free(data);
    std::fclose(f);
    return unreadable();
  }
  std::fclose(f);
  const u32 verdict = snes_rom_identity_check_image(data, (size_t)size, revisions, revision_count, expected_sha256,
                                                    game_name, note, r, text, text_size);
  // The report keeps digests as text, an index and a literal, none of which point into this
  // buffer.
  std::free(data);
  return verdict;
}
