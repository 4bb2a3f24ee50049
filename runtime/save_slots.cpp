// Save roots, slot file names, slot save/load and the battery RAM file.
#include "runtime/save_slots.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/rename_noreplace.h"
#include "guest/cpu_bus.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "runtime/report_hooks.h"
#include "runtime/savestate.h"

// Builds the file paths for savestate slots and battery RAM from two configurable roots, and
// saves, loads and checks those files. The roots are static buffers that each path is formatted
// from at the moment of use, so a root set later applies from the next call on. Slot operations
// turn a number into a path and a spoken name, then hand the path to the snapshot code. Battery
// RAM is read into g_sram at start-up, after an older file name has been migrated, and written
// back through a backup copy followed by a replace.
static char s_save_root[kSaveRootBytes] = "saves";
static char s_quick_root[kSaveRootBytes] = "";
// Compared only inside RtlWriteSramImage, which returns false at the chosen step and leaves the
// files as they stand there; the process itself goes on.
static int s_crash_before_step = 0;

void rtl_sram_set_crash_before_step(int step) { s_crash_before_step = step; }

// The path formats add their own "/", so trailing separators would double up. The size test keeps
// a lone "/" intact: "saves//" becomes "saves", while "/" stays "/".
static std::string strip_separators(const char* path) {
  std::string p(path);
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

bool RtlSetSaveRoot(const char* path) {
  if (!path || !*path) {
    std::strcpy(s_save_root, "saves");
    return true;
  }
  std::string p = strip_separators(path);
  // The terminator needs the last byte, so 95 characters fit and 96 are refused. The test runs
  // after stripping, so trailing separators do not count toward the limit.
  if (p.size() >= kSaveRootBytes) {
    std::fprintf(stderr, "[saves] save root of %zu characters is too long (at most %u); keeping %s\n", p.size(),
                 kSaveRootBytes - 1, s_save_root);
    return false;
  }
  // size() + 1 copies the terminator too, which ends the string correctly when a shorter root
  // replaces a longer one.
  std::memcpy(s_save_root, p.c_str(), p.size() + 1);
  return true;
}

int RtlSetQuickSaveRoot(const char* path) {
  std::string p = path ? strip_separators(path) : std::string();
  if (p.size() >= kSaveRootBytes) {
    std::fprintf(stderr, "[saves] quick-save root of %zu characters is too long (at most %u); keeping it unchanged\n",
                 p.size(), kSaveRootBytes - 1);
    return -1;
  }
  // An empty string is stored like any other and gives the result 0. RtlSaveSlotPath and
  // RtlEnsureSaveDir test the first byte to see whether a separate quick root is set.
  std::memcpy(s_quick_root, p.c_str(), p.size() + 1);
  return (int)p.size();
}

const char* RtlSaveRoot() { return s_save_root; }

void RtlEnsureSaveDir() {
  // Failures surface later, when a file in the folder cannot be opened.
  platform_make_dirs(s_save_root);
  if (s_quick_root[0] && std::strcmp(s_quick_root, s_save_root) != 0) platform_make_dirs(s_quick_root);
}

// snprintf into a fixed buffer, refusing instead of cutting.
__attribute__((format(printf, 3, 4))) static int format_path(char* buffer, u64 size, const char* format, ...) {
  if (!buffer || size == 0) return 0;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would need, without its terminator. With a
  // 128-byte buffer 127 fits, while 128 means the text was cut. The buffer is then emptied so that
  // no caller opens a shortened path, and 0 serves as the failure value.
  if (n < 0 || (u64)n >= size) {
    buffer[0] = 0;
    return 0;
  }
  return n;
}

// The game's file prefix wins over its title id, and a plain name is the last resort. For slot 2
// under "saves", prefix "ab" gives "saves/ab2.sav", title "ab" gives "saves/ab_save2.sav", and
// neither gives "saves/save2.sav". The file keeps the zero-based number, although the player sees
// "Slot 3".
int RtlSaveSlotPath(int slot, char* buffer, u64 size) {
  const GameInfo* gi = g_rtl_game_info;
  const char* prefix = gi && gi->save_file_prefix && gi->save_file_prefix[0] ? gi->save_file_prefix : nullptr;
  const char* title = gi && gi->title_id && gi->title_id[0] ? gi->title_id : nullptr;
  int n;
  if (slot == kAutosaveSlot) {
    // Neither prefix nor title enters this name, so games that share a save root also share this
    // one file. RtlSetAsideUnloadableSlot can move another image's autosave away before it is
    // written over.
    n = format_path(buffer, size, "%s/autosave.sav", s_save_root);
  } else if (slot == kQuickSlot) {
    const char* root = s_quick_root[0] ? s_quick_root : s_save_root;
    if (prefix)
      n = format_path(buffer, size, "%s/%squick.sav", root, prefix);
    else if (title)
      n = format_path(buffer, size, "%s/%s_quick.sav", root, title);
    else
      n = format_path(buffer, size, "%s/quick.sav", root);
  } else if (prefix) {
    n = format_path(buffer, size, "%s/%s%d.sav", s_save_root, prefix, slot);
  } else if (title) {
    n = format_path(buffer, size, "%s/%s_save%d.sav", s_save_root, title, slot);
  } else {
    n = format_path(buffer, size, "%s/save%d.sav", s_save_root, slot);
  }
  return n;
}

void RtlSlotName(int slot, char* buffer, u64 size) {
  if (!buffer || size == 0) return;
  if (slot == kQuickSlot)
    std::snprintf(buffer, size, "Quick slot");
  else if (slot == kAutosaveSlot)
    std::snprintf(buffer, size, "Autosave");
  else
    std::snprintf(buffer, size, "Slot %d", slot + 1);
}

// Starts zeroed, so each use here tests the breadcrumb pointer before calling it.
RtlReportHooks g_rtl_report_hooks = {};

// Null until a host installs one; a later call replaces the earlier hook, and passing null turns
// it off.
static void (*s_slot_saved_hook)(int slot) = nullptr;

void RtlSetSlotSavedHook(void (*hook)(int slot)) { s_slot_saved_hook = hook; }

bool RtlSaveLoad(int operation, int slot) {
  // Loading takes this early exit with no message buffer, so the reason for a failure goes to
  // stderr only.
  if (operation != 1) return RtlLoadSlot(slot, nullptr, 0);
  RtlEnsureSaveDir();
  char name[32], path[kSavePathBytes];
  RtlSlotName(slot, name, sizeof name);
  if (RtlSaveSlotPath(slot, path, sizeof path) == 0) {
    std::fprintf(stderr, "[saves] the path of %s would be longer than %u characters; refused\n", name,
                 kSavePathBytes - 1);
    return false;
  }
  // The name now stands in mid-sentence, so "Slot 1" is printed as "slot 1".
  name[0] = (char)std::tolower((unsigned char)name[0]);
  std::printf("*** Saving %s: %s\n", name, path);
  if (g_rtl_report_hooks.breadcrumb) {
    char note[kSavePathBytes + 32];
    std::snprintf(note, sizeof note, "savestate save: %s", path);
    g_rtl_report_hooks.breadcrumb(note);
  }
  const bool saved = RtlSaveSnapshot(path);
  // Runs only after the snapshot was written, so a failed save does not trigger whatever follows
  // the slot's state.
  if (saved && s_slot_saved_hook) s_slot_saved_hook(slot);
  return saved;
}

// The message is emptied first and filled only on failure, so a caller can show it whenever it is
// not empty. Path, name and status come from the same helpers as a save, which keeps both
// directions on the same file.
bool RtlLoadSlot(int slot, char* message, u64 size) {
  if (message && size) message[0] = 0;
  char name[32], path[kSavePathBytes], reason[96] = "";
  RtlSlotName(slot, name, sizeof name);
  SnapshotFileStatus status = SnapshotFileStatus::empty;
  if (RtlSaveSlotPath(slot, path, sizeof path) == 0) {
    std::fprintf(stderr, "[saves] the path of %s would be longer than %u characters; refused\n", name,
                 kSavePathBytes - 1);
    status = SnapshotFileStatus::refused;
    // A path that does not fit is reported as refused rather than empty, so the default case below
    // tells the player why instead of claiming that nothing was saved.
    std::snprintf(reason, sizeof reason, "its file name is too long");
  } else {
    std::printf("*** Loading %c%s: %s\n", (char)std::tolower((unsigned char)name[0]), name + 1, path);
    if (g_rtl_report_hooks.breadcrumb) {
      char note[kSavePathBytes + 32];
      std::snprintf(note, sizeof note, "savestate load: %s", path);
      g_rtl_report_hooks.breadcrumb(note);
    }
    status = RtlLoadSnapshotFile(path, reason, sizeof reason);
  }
  if (status == SnapshotFileStatus::good) return true;
  char text[160];
  switch (status) {
    case SnapshotFileStatus::empty: std::snprintf(text, sizeof text, "%s is empty", name); break;
    case SnapshotFileStatus::foreign:
      std::snprintf(text, sizeof text, "%s belongs to another game image", name);
      break;
    case SnapshotFileStatus::damaged: std::snprintf(text, sizeof text, "%s is damaged: %s", name, reason); break;
    default: std::snprintf(text, sizeof text, "%s could not be loaded: %s", name, reason); break;
  }
  std::fprintf(stderr, "[saves] %s; session unchanged\n", text);
  // The text is cut to the caller's buffer if that is smaller, while stderr has already received
  // it in full.
  if (message && size) std::snprintf(message, size, "%s", text);
  return false;
}

SnapshotFileStatus RtlCheckSlot(int slot, char* reason, u64 size) {
  if (reason && size) reason[0] = 0;
  char path[kSavePathBytes];
  if (RtlSaveSlotPath(slot, path, sizeof path) == 0) return SnapshotFileStatus::empty;
  return RtlCheckSnapshotFile(path, reason, size);
}

bool RtlSetAsideUnloadableSlot(int slot, char* aside, u64 size) {
  if (aside && size) aside[0] = 0;
  char path[kSavePathBytes], reason[96] = "";
  if (RtlSaveSlotPath(slot, path, sizeof path) == 0) return true;  // (nothing can be written there either)
  const SnapshotFileStatus status = RtlCheckSnapshotFile(path, reason, sizeof reason);
  // A good file may be replaced by the coming write and an empty slot has nothing to lose, so both
  // return true with no move. Other statuses go on to the renaming loop.
  if (status == SnapshotFileStatus::good || status == SnapshotFileStatus::empty) return true;
  char name[32];
  RtlSlotName(slot, name, sizeof name);
  const char* why = status == SnapshotFileStatus::foreign ? "belongs to another game image" : "cannot be loaded";
  // Tries "x.sav.aside", then "x.sav.aside2" up to "x.sav.aside99". The rename itself refuses an
  // existing target, so a name taken between the check and the move is not overwritten. When all
  // 99 fail, the file stays in place and the result is false.
  for (int i = 1; i <= 99; i++) {
    char to[kSavePathBytes + 16];
    if (i == 1)
      std::snprintf(to, sizeof to, "%s.aside", path);
    else
      std::snprintf(to, sizeof to, "%s.aside%d", path, i);
    // (A name taken, or a move refused: the next name.)
    if (platform_is_regular_file(to) || !platform_rename_noreplace(path, to)) continue;
    std::fprintf(stderr, "[saves] %s (%s) %s; it was set aside as %s\n", name, path, why, to);
    if (aside && size) std::snprintf(aside, size, "%s", to);
    return true;
  }
  std::fprintf(stderr, "[saves] %s (%s) %s and could not be set aside; it is not written this run\n", name, path,
               why);
  return false;
}

bool RtlTrySaveLoad(int operation, int slot) { return RtlSaveLoad(operation, slot); }

bool RtlSramFilePath(char* buffer, u64 size) { return format_path(buffer, size, "%s/save.srm", s_save_root) != 0; }

// ---- battery RAM ----

// No battery RAM is larger; a bigger file at the target is moved, not copied.
constexpr u64 kSramCopyLimit = 16777216;

// Reads at most `limit` bytes of a regular file; false when it is missing or
// unreadable. *longer is set when the file holds more than that, so a huge or
// sparse file never turns into a huge allocation.
static bool read_bounded(const char* path, u64 limit, std::vector<u8>* out, bool* longer = nullptr) {
  if (longer) *longer = false;
  if (!platform_is_regular_file(path)) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  out->clear();
  // A caller that asks whether the file is longer does not use its bytes then,
  // so a file known to be longer is not read at all.
  if (longer && std::fseek(f, 0, SEEK_END) == 0) {
    // ftell reports -1 on failure; the size is then ignored and the bounded loop below decides
    // instead.
    const long size = std::ftell(f);
    if (size >= 0 && (u64)size > limit) {
      std::fclose(f);
      *longer = true;
      return true;
    }
    // Back to the start after measuring the end, otherwise the loop would read nothing.
    std::rewind(f);
  }
  u8 chunk[4096];
  while (out->size() < limit) {
    // The last piece shrinks to what the limit still allows: with a limit of 5000, the reads ask
    // for 4096 and then 904 bytes.
    u64 want = limit - out->size() < sizeof chunk ? limit - out->size() : sizeof chunk;
    size_t n = std::fread(chunk, 1, (size_t)want, f);
    if (n == 0) break;
    out->insert(out->end(), chunk, chunk + n);
  }
  // A zero-length read ends the loop both at end of file and on an error, and only ferror tells
  // them apart. A short file is therefore a success, and callers compare the size themselves.
  bool ok = !std::ferror(f);
  // Catches a longer file whose size could not be measured: once the limit is filled, one more
  // readable byte proves there is more.
  if (ok && longer && out->size() == limit) *longer = std::fgetc(f) != EOF;
  std::fclose(f);
  return ok;
}

// Drops the bool result so that the function fits the callback RtlSetFatalExitBatteryWriter takes.
static void write_sram_at_exit() { RtlWriteSram(); }

void RtlMigrateLegacySram(const char* title_id) {
  // Migration applies to the default root only, since both paths below are spelled with "saves".
  if (!title_id || !*title_id || std::strcmp(s_save_root, "saves") != 0) return;
  const char* target = "saves/save.srm";
  // A save.srm that can be opened ends the migration, so later runs do not overwrite newer
  // progress with the old file, which is left where it was.
  if (FILE* t = std::fopen(target, "rb")) {
    std::fclose(t);
    return;
  }
  char legacy[kLegacySramPathBytes];
  if (format_path(legacy, sizeof legacy, "saves/%s.srm", title_id) == 0) return;
  // A title id of "save" makes both names the same, so there is nothing to migrate.
  if (std::strcmp(legacy, target) == 0) return;
  std::vector<u8> bytes;
  bool longer = false;
  if (!read_bounded(legacy, kSramCopyLimit, &bytes, &longer)) return;
  if (longer) {
    std::fprintf(stderr, "[saves] %s is larger than any battery RAM; not migrated\n", legacy);
    return;
  }
  RtlEnsureSaveDir();
  // Through the crash-safe path, so a cut copy never stands as save.srm.
  if (!platform_replace_file(target, bytes.data(), bytes.size())) return;
  std::fprintf(stderr, "[saves] migrated legacy %s -> %s\n", legacy, target);
}

void RtlReadSram() {
  if (!g_sram || g_sram_size == 0) return;
  // Installed before any file is touched, so the early returns below still leave the exit writer
  // in place.
  RtlSetFatalExitBatteryWriter(write_sram_at_exit);
  const GameInfo* gi = g_rtl_game_info;
  RtlMigrateLegacySram(gi ? gi->title_id : nullptr);
  char path[kSavePathBytes];
  if (!RtlSramFilePath(path, sizeof path)) {
    std::fprintf(stderr, "[saves] battery RAM path in %s is too long; not read\n", s_save_root);
    return;
  }
  std::string bak = std::string(path) + ".bak";
  std::vector<u8> bytes;
  // No `longer` pointer is passed, so a file larger than the battery RAM simply yields its first
  // g_sram_size bytes.
  bool have = read_bounded(path, g_sram_size, &bytes);
  if (!have || bytes.size() < g_sram_size) {
    // An interrupted write of an older build can leave only the backup whole.
    std::vector<u8> backup;
    if (read_bounded(bak.c_str(), g_sram_size, &backup) && backup.size() >= g_sram_size) {
      std::fprintf(stderr, "[saves] %s %s; battery RAM recovered from %s\n", path, have ? "is short" : "is missing",
                   bak.c_str());
      std::memcpy(g_sram, backup.data(), g_sram_size);
      return;
    }
  }
  if (!have) return;  // no file yet: the battery RAM keeps its start-up content
  // Reached with a short file when no whole backup exists. With 8192 bytes of RAM and a 5000-byte
  // file, the first 5000 are loaded, the other 3192 keep their start-up content, and the message
  // below is printed.
  u64 n = bytes.size() < g_sram_size ? bytes.size() : g_sram_size;
  if (n) std::memcpy(g_sram, bytes.data(), n);  // an empty file holds no bytes at all
  if (n < g_sram_size) std::fprintf(stderr, "Error reading %s\n", path);
}

bool RtlWriteSram() {
  // A game without battery RAM has nothing to write, which counts as success.
  if (!g_sram || g_sram_size == 0) return true;
  RtlEnsureSaveDir();
  char path[kSavePathBytes];
  if (!RtlSramFilePath(path, sizeof path)) {
    std::fprintf(stderr, "[saves] battery RAM path in %s is too long; not written\n", s_save_root);
    return false;
  }
  return RtlWriteSramImage(path, g_sram, g_sram_size);
}

bool RtlTryWriteSram() { return RtlWriteSram(); }

bool RtlWriteSramImage(const char* path, const void* data, u64 length) {
  // Null data is accepted with length 0, which writes an empty image.
  if (!path || !*path || (!data && length)) return false;
  std::string target(path);
  std::string bak = target + ".bak";
  std::string tmp = target + ".tmp";
  // ".tmp" and ".bak" are equally long, so this one test covers both siblings. The path itself may
  // have at most 123 characters; the longest save root, 95, gives 104.
  if (tmp.size() >= kSavePathBytes) {
    std::fprintf(stderr, "[saves] %s is too long for a battery RAM file; not written\n", path);
    return false;
  }
  // Keep the previous generation. Only a readable file is copied, so a missing
  // target (after an interrupted write) never costs the backup.
  std::vector<u8> previous;
  bool longer = false;
  // When there is no readable previous file, the whole rotation is skipped and an existing backup
  // stays untouched.
  if (read_bounded(path, kSramCopyLimit, &previous, &longer)) {
    if (s_crash_before_step == 1) return false;
    // An oversized file is renamed instead, and put back if the publish fails.
    bool rotated = longer ? platform_rename_file(path, bak.c_str())
                          : platform_replace_file(bak.c_str(), previous.data(), previous.size());
    // Without a fresh backup the new image is not published, so the current file remains the valid
    // one.
    if (!rotated) {
      std::fprintf(stderr, "Unable to rotate %s to %s\n", path, bak.c_str());
      return false;
    }
  }
  if (s_crash_before_step == 2) return false;
  // Written to the ".tmp" sibling, flushed, renamed over the target.
  if (!platform_replace_file(path, data, length)) {
    std::fprintf(stderr, "Unable to write %s\n", tmp.c_str());
    // Only the oversized case moved the target away, so only then must it be renamed back. After a
    // copy, the previous file was never taken from its path.
    if (longer && !platform_rename_file(bak.c_str(), path))
      std::fprintf(stderr, "[saves] the previous %s stays at %s\n", path, bak.c_str());
    return false;
  }
  return true;
}
