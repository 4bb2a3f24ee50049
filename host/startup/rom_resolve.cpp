// The ROM resolver, the identity validator, rom.cfg and the file picker.
#include "host/startup/rom_resolve.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "host/loop/host_services.h"
#include "hostbase/rom_identity.h"
#include "hostbase/workdir.h"
#include "platform/atomic_file.h"
#include "platform/spawn.h"
#include "base/digest.h"
#include "runtime/rom_file.h"

namespace {

// Settles on one usable ROM path from the arguments, the remembered path or the player's choice,
// and loads and hashes ROM images. The public resolve functions hand a validator and its data to
// resolve_rom_common, which runs ostrelvane_rom_problem on a path before the validator sees it.
// The validators then ask the identity check or compare digests of the image bytes after any
// copier header. Their from_arguments flag tells a path the player typed as an argument from a
// remembered or picked one, which is judged more strictly. The cache override, picker and message
// box held here are process-wide, so a replacement stays in force until it is reset.
std::string s_cache_override;
RomPickerFn s_picker = nullptr;
RomMessageBoxFn s_message_box = nullptr;

// Worked out anew on each call, so an override set between a read and a write takes effect at
// once. Without an override or a data folder path the relative name lands in the working
// directory.
std::string cache_path() {
  if (!s_cache_override.empty()) return s_cache_override;
  char buf[1024];
  if (ostrelvane_data_dir_path("rom.cfg", buf, sizeof buf)) return buf;
  return "rom.cfg";
}

void show_box(const char* caption, const char* text) {
  if (s_message_box) s_message_box(caption, text);
  else host_show_message_box(true, caption, text);
}

// Copies all or nothing: the terminating zero must fit too, so a 10-byte buffer takes at most 9
// characters. On false the buffer is untouched, and callers that promise an empty one clear it
// themselves.
bool fits_copy(const char* path, char* buffer, size_t size) {
  const size_t n = std::strlen(path);
  if (n >= size) return false;
  std::memcpy(buffer, path, n + 1);
  return true;
}

void strip_line_end(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

// Returns 1 only when the dialog ran, ended with status 0 and gave a path that fits. `started`
// separates a dialog that could not be launched from one that gave no path, because only the first
// may fall through to the terminal prompt.
int pick_with_zenity(char* buffer, size_t size, bool* started) {
  const char* argv[] = {"zenity",
                        "--file-selection",
                        "--title=Select SNES ROM",
                        "--file-filter=SNES ROMs (*.sfc;*.smc) | *.sfc *.smc *.SFC *.SMC",
                        "--file-filter=All Files (*.*) | *",
                        nullptr};
  std::string out;
  int status = 0;
  *started = platform_spawn_capture(argv, &out, &status);
  if (!*started || status != 0) return 0;
  // The captured output may end in a line break, which would otherwise become part of the file
  // name.
  strip_line_end(&out);
  if (out.empty() || !fits_copy(out.c_str(), buffer, size)) return 0;
  return 1;
}

int pick_on_terminal(char* buffer, size_t size) {
  std::fprintf(stderr, "[Launcher] Path of the SNES ROM (.sfc or .smc), empty to cancel: ");
  std::fflush(stderr);
  std::string line;
  // Reads to the end of the line whatever its length, so no tail of a long path stays in stdin for
  // a later prompt to take as its answer.
  for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) line.push_back((char)c);
  strip_line_end(&line);
  if (line.empty()) return 0;
  char abs[1024];
  // Typed in the folder the player started the program from.
  const char* path = ostrelvane_abspath_typed(line.c_str(), abs, sizeof abs) ? abs : line.c_str();
  return fits_copy(path, buffer, size) ? 1 : 0;
}

}  // namespace

void ostrelvane_rom_cache_set_path(const char* path) { s_cache_override = path ? path : ""; }
void ostrelvane_set_rom_picker(RomPickerFn picker) { s_picker = picker; }
void ostrelvane_set_rom_message_box(RomMessageBoxFn box) { s_message_box = box; }

// Tests only that the path opens. It does not look at the file's type or size;
// ostrelvane_rom_problem does that.
int ostrelvane_rom_is_readable(const char* path) {
  std::FILE* f = path && *path ? std::fopen(path, "rb") : nullptr;
  if (!f) return 0;
  std::fclose(f);
  return 1;
}

int ostrelvane_rom_cache_read(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  // Emptied before anything can fail, so a caller that sees 0 never finds an old path in the
  // buffer.
  buffer[0] = '\0';
  std::FILE* f = std::fopen(cache_path().c_str(), "r");
  if (!f) return 0;
  if (!std::fgets(buffer, (int)size, f)) buffer[0] = '\0';
  size_t n = std::strlen(buffer);
  // A line longer than the buffer would name another file when cut; one whose
  // line break alone did not fit is whole.
  int next = n > 0 && buffer[n - 1] != '\n' ? std::fgetc(f) : EOF;
  // Handles a CRLF line whose text exactly fills the buffer. With size 8 and "abc.sfc\r\n", fgets
  // stores the 7 characters, the next byte is '\r' and the one after it '\n', so the path counts
  // as whole. With "abcd.sfc" the next byte is 'c' and the line is refused.
  if (next == '\r' && buffer[n - 1] != '\r') next = std::fgetc(f);
  if (next != EOF && next != '\n') {
    std::fprintf(stderr, "[Launcher] rom.cfg names a path longer than %zu characters; ignored.\n", size - 1);
    buffer[0] = '\0';
    n = 0;
  }
  std::fclose(f);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r')) buffer[--n] = '\0';
  return n > 0 ? 1 : 0;
}

int ostrelvane_rom_cache_write(const char* path) {
  if (!path || !*path) return 0;
  // Crash-safe: an interrupted write leaves the previous line, never half a path.
  const std::string line = std::string(path) + "\n";
  return platform_replace_file(cache_path().c_str(), line.data(), line.size()) ? 1 : 0;
}

// The return value is inverted compared with its neighbours: 1 means there is a problem. `message`
// may be null when only the answer matters, and it is emptied first so that success leaves no old
// text.
int ostrelvane_rom_problem(const char* path, char* message, size_t size) {
  if (message && size) message[0] = '\0';
  if (!path || !*path) {
    if (message) std::snprintf(message, size, "ROM not found: (no path)");
    return 1;
  }
  struct stat st;
  std::FILE* f = std::fopen(path, "rb");
  // Saved at once, because later library calls may change errno before the message is built.
  const int error = f ? 0 : errno;
  if (!f) {
    if (message) {
      if (error == ENOENT || error == ENOTDIR) std::snprintf(message, size, "ROM not found: %s", path);
      else std::snprintf(message, size, "ROM not readable: %s: %s", path, std::strerror(error));
    }
    return 1;
  }
  // Asks the open stream rather than the path, so the answer is about the very file that was
  // opened. The type check matters because on Linux opening a directory for reading succeeds.
  const bool regular = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  std::fclose(f);
  if (!regular) {
    if (message) std::snprintf(message, size, "ROM not readable: %s: not a file", path);
    return 1;
  }
  if (st.st_size == 0) {
    if (message) std::snprintf(message, size, "ROM not readable: %s: the file is empty", path);
    return 1;
  }
  return 0;
}

int ostrelvane_pick_rom_file(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = '\0';
  // A replacement picker takes over completely: neither zenity nor the terminal is tried after it,
  // even when it returns 0.
  if (s_picker) {
    const int ok = s_picker(buffer, size);
    if (!ok) buffer[0] = '\0';
    return ok;
  }
  bool started = false;
  if (pick_with_zenity(buffer, size, &started)) return 1;
  // Clears the buffer on the way to the terminal prompt and on both paths that return 0, which
  // keeps the promise of an empty buffer on cancel.
  buffer[0] = '\0';
  if (started) return 0;  // the player closed the dialog
  if (platform_stdio_is_terminal()) return pick_on_terminal(buffer, size);
  std::fprintf(stderr, "[Launcher] No file picker here; name the ROM on the command line or with --rom <path>.\n");
  return 0;
}

const char* ostrelvane_rom_verdict_caption(unsigned verdict) {
  switch (verdict) {
    case kRomIdentityWrongRom: return "Wrong ROM";
    case kRomIdentityUnknown: return "ROM not recognized";
    case kRomIdentityArchive: return "Archive, not a ROM";
    case kRomIdentityUnreadable: return "ROM unreadable";
    default: return "ROM not accepted";
  }
}

// A RomValidator whose user_data is a RomIdentityRequest, or null for no requirements. It returns
// 1 to use the file and 0 to make the resolver ask again. A failed check of an argument is only
// logged, since the player named that file explicitly.
int validate_identity(const char* path, int from_arguments, void* user_data) {
  static const RomIdentityRequest kNone = {};
  const RomIdentityRequest* req = user_data ? (const RomIdentityRequest*)user_data : &kNone;
  const char* game = req->game_name && *req->game_name ? req->game_name : "This game";
  RomIdentityReport report;
  char text[1536];
  const u32 verdict = snes_rom_identity_check_file(path, req->revisions, req->revision_count, req->expected_sha256,
                                                   game, req->note, &report, text, sizeof text);
  if (verdict == kRomIdentityOk) return 1;
  const char* caption = ostrelvane_rom_verdict_caption(verdict);
  std::fprintf(stderr, "[Launcher] %s: '%s'\n[Launcher] %s\n", caption, path, text);
  if (from_arguments) {
    std::fprintf(stderr, "[Launcher] Warning: continuing anyway with an unverified ROM\n");
    return 1;
  }
  // A file that cannot be opened gets no "select the correct ROM" box; returning 0 is enough for
  // the resolver to ask again.
  if (verdict == kRomIdentityUnreadable && !ostrelvane_rom_is_readable(path)) return 0;
  char box[1700];
  std::snprintf(box, sizeof box, "%s\n\nPlease select the correct ROM file.", text);
  show_box(caption, box);
  return 0;
}

// An argument is final: if it is unusable or refused, the result is 0 and neither rom.cfg nor the
// picker is consulted. Without one, the remembered path is tried first and the picker after it.
// `path_buffer` holds the path on 1 and is empty on 0.
int resolve_rom_common(int count, const char* const* arguments, char* path_buffer, size_t buffer_size,
                       RomValidator validator, void* user_data) {
  if (!path_buffer || buffer_size == 0) return 0;
  path_buffer[0] = '\0';
  const char* candidate = nullptr;
  // Starts at 1 because entry 0 is the program name. The first non-empty entry without a leading
  // '-' wins and later ones are ignored.
  for (int i = 1; arguments && i < count; i++) {
    const char* a = arguments[i];
    if (a && a[0] && a[0] != '-') {
      candidate = a;
      break;
    }
  }
  // rom.cfg is written by the caller once the image has loaded: a path that
  // turns out unusable is never remembered.
  auto accept = [&]() {
    std::printf("[Launcher] ROM: %s\n", path_buffer);
    return 1;
  };
  char problem[1200];
  if (candidate) {
    // A path that does not fit is refused: cutting it would name another file.
    if (!ostrelvane_abspath(candidate, path_buffer, buffer_size) && !fits_copy(candidate, path_buffer, buffer_size)) {
      path_buffer[0] = '\0';
      std::fprintf(stderr, "[Launcher] ROM path is too long (%zu characters): '%s'\n", std::strlen(candidate),
                   candidate);
      return 0;
    }
    // A file that is not there cannot be used "anyway".
    if (ostrelvane_rom_problem(path_buffer, problem, sizeof problem)) {
      std::fprintf(stderr, "%s\n", problem);
      path_buffer[0] = '\0';
      return 0;
    }
    if (!validator || validator(path_buffer, 1, user_data)) return accept();
    path_buffer[0] = '\0';
    return 0;
  }
  // Short-circuit order matters: the picker opens only when rom.cfg gives no path.
  if (ostrelvane_rom_cache_read(path_buffer, buffer_size) || ostrelvane_pick_rom_file(path_buffer, buffer_size)) {
    // Ends in two ways: a path passes both checks, or the picker returns 0. A refused rom.cfg path
    // is not read again, because each further round takes its path from the picker.
    for (;;) {
      // A remembered or picked file that has gone or cannot be read: say so
      // and ask again, whatever the validator would say of it.
      if (ostrelvane_rom_problem(path_buffer, problem, sizeof problem)) {
        std::fprintf(stderr, "%s\n", problem);
      } else if (!validator || validator(path_buffer, 0, user_data)) {
        return accept();
      }
      path_buffer[0] = '\0';
      if (!ostrelvane_pick_rom_file(path_buffer, buffer_size)) break;
    }
  }
  std::fprintf(stderr, "[Launcher] No ROM selected - exiting.\n");
  path_buffer[0] = '\0';
  return 0;
}

int ostrelvane_launcher_resolve_rom_identity(int count, const char* const* arguments, char* path_buffer,
                                             size_t buffer_size, const RomIdentityRequest* request) {
  // The cast drops const only to fit the validator signature; validate_identity casts back to a
  // const request.
  return resolve_rom_common(count, arguments, path_buffer, buffer_size, validate_identity, (void*)request);
}

// ---- the digest variants: one expected CRC-32, one SHA-256, or a table ----

int rom_image_load(const char* path, RomImage* image) {
  if (!image) return 0;
  *image = {};
  std::FILE* f = path && *path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    std::fprintf(stderr, "[Launcher] Cannot open '%s'\n", path ? path : "");
    return 0;
  }
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size <= 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    return 0;
  }
  u8* bytes = (u8*)std::malloc((size_t)size);
  const bool read = bytes && std::fread(bytes, 1, (size_t)size, f) == (size_t)size;
  std::fclose(f);
  if (!read) {
    std::free(bytes);
    return 0;
  }
  // For a file of 524800 bytes, which is 512 * 1024 + 512, the header takes 512 bytes, so `data`
  // starts at offset 512 and `size` is 524288.
  const size_t skip = snes_rom_copier_header_size((size_t)size);
  // `owner` is the start of the allocation and the pointer to free; `data` may point inside it and
  // must not be used after rom_image_free.
  image->owner = bytes;
  image->data = bytes + skip;
  image->size = (size_t)size - skip;
  return 1;
}

void rom_image_free(RomImage* image) {
  if (!image) return;
  std::free(image->owner);
  *image = {};
}

namespace {

bool image_sha256(const char* path, u8 out[32]) {
  RomImage image;
  if (!rom_image_load(path, &image)) return false;
  sha256_compute(image.data, image.size, out);
  rom_image_free(&image);
  return true;
}

void refuse_with_box(const char* text) {
  std::fprintf(stderr, "[Launcher] %s\n", text);
  show_box("Wrong ROM", text);
}

// user_data points to the expected CRC. The verify function has already shown the mismatch box, so
// an argument gets that box as well as the warning printed here before it is used.
int validate_crc(const char* path, int from_arguments, void* user_data) {
  const u32 expected = *(const u32*)user_data;
  if (ostrelvane_rom_verify_crc32(path, expected)) return 1;
  if (!from_arguments) return 0;
  std::fprintf(stderr, "[Launcher] Warning: CRC mismatch for '%s' - continuing anyway\n", path);
  return 1;
}

struct DigestTable {
  const u8 (*digests)[32];
  int count;
};

// Refuses only a remembered or picked file that cannot be opened. A file that matches no entry is
// accepted with a warning, and an empty or null table skips the hashing altogether.
int validate_sha_multi(const char* path, int from_arguments, void* user_data) {
  const DigestTable* table = (const DigestTable*)user_data;
  if (!from_arguments && !ostrelvane_rom_is_readable(path)) {
    std::fprintf(stderr, "[Launcher] '%s' is not readable - pick again.\n", path);
    return 0;
  }
  if (table->digests && table->count > 0 && ostrelvane_rom_match_sha256(path, table->digests, table->count) < 0)
    std::fprintf(stderr,
                 "[Launcher] Warning: '%s' is not a recognized ROM for this build - loading anyway; the game may "
                 "misbehave.\n",
                 path);
  return 1;
}

}  // namespace

int ostrelvane_rom_verify_crc32(const char* path, u32 expected) {
  // Zero means no requirement, so the file is not even opened and a bad path passes here.
  if (expected == 0) return 1;
  RomImage image;
  if (!rom_image_load(path, &image)) return 0;
  const u32 got = crc32_compute(image.data, image.size);
  rom_image_free(&image);
  if (got == expected) return 1;
  char text[256];
  std::snprintf(text, sizeof text,
                "ROM CRC32 mismatch.\n\nExpected: %08X\nGot:      %08X\n\nPlease select the correct ROM file.",
                expected, got);
  refuse_with_box(text);
  return 0;
}

// Three results to tell apart: a null digest passes without opening the file, a load failure
// returns 0 silently, and a mismatch returns 0 after the box with both digests.
int ostrelvane_rom_verify_sha256(const char* path, const u8* expected_digest) {
  if (!expected_digest) return 1;
  u8 got[32];
  if (!image_sha256(path, got)) return 0;
  if (std::memcmp(got, expected_digest, 32) == 0) return 1;
  char want_hex[65], got_hex[65], text[512];
  digest_hex(expected_digest, 32, want_hex);
  digest_hex(got, 32, got_hex);
  std::snprintf(text, sizeof text,
                "ROM SHA-256 mismatch.\n\nExpected:\n%s\n\nGot:\n%s\n\nPlease select the correct ROM file.",
                want_hex, got_hex);
  refuse_with_box(text);
  return 0;
}

// Hashes the image once and compares it with each entry in turn, so with duplicate entries the
// lowest index is returned. -1 covers both a failed load and no match; only the latter prints the
// digest.
int ostrelvane_rom_match_sha256(const char* path, const u8 (*digests)[32], int digest_count) {
  u8 got[32];
  if (!image_sha256(path, got)) return -1;
  for (int i = 0; digests && i < digest_count; i++)
    if (std::memcmp(got, digests[i], 32) == 0) return i;
  char hex[65];
  digest_hex(got, 32, hex);
  std::fprintf(stderr, "[Launcher] ROM SHA-256 %s matches no known hash.\n", hex);
  return -1;
}

int ostrelvane_launcher_resolve_rom(int count, const char* const* arguments, char* path_buffer, size_t buffer_size,
                                    u32 expected_crc32) {
  // The address of the by-value parameter stays valid because the resolver calls the validator
  // before it returns.
  return resolve_rom_common(count, arguments, path_buffer, buffer_size, validate_crc, &expected_crc32);
}

int ostrelvane_launcher_resolve_rom_sha256(int count, const char* const* arguments, char* path_buffer,
                                           size_t buffer_size, const u8* expected_digest) {
  // Holds 64 hex digits and the terminating zero. The request borrows this array, so it has to
  // outlive the resolve call below.
  char hex[65];
  RomIdentityRequest request = {};
  if (expected_digest) {
    digest_hex(expected_digest, 32, hex);
    request.expected_sha256 = hex;
  }
  return ostrelvane_launcher_resolve_rom_identity(count, arguments, path_buffer, buffer_size, &request);
}

int ostrelvane_launcher_resolve_rom_sha256_multi(int count, const char* const* arguments, char* path_buffer,
                                                 size_t buffer_size, const u8 (*digests)[32], int digest_count) {
  DigestTable table = {digests, digest_count};
  return resolve_rom_common(count, arguments, path_buffer, buffer_size, validate_sha_multi, &table);
}
