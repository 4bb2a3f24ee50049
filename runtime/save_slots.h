// The player's files: the save root (and quick-save root), the savestate slot
// names, slot save and load by number, and the battery RAM file "save.srm" with
// its crash-safe write that keeps the previous file as "save.srm.bak". Paths that
// do not fit their buffers are refused, never cut.
#pragma once
#include "runtime/savestate.h"
#include "base/types.h"

constexpr u32 kSaveRootBytes = 96;   // at most 95 characters
constexpr u32 kSavePathBytes = 128;  // slot and battery RAM paths
constexpr u32 kLegacySramPathBytes = 64;
constexpr int kQuickSlot = 12;
// The slot autosave writes at quit and loads at start: a file of its own, never
// one of the numbered slots the player saves to.
constexpr int kAutosaveSlot = 13;

// A null or empty path restores "saves". Trailing "/" and "\" are dropped while
// more than one character remains. A longer root is refused (false) and the old
// one kept.
bool RtlSetSaveRoot(const char* path);
// Null means empty (the quick slot then shares the save root). Returns the
// length kept, or -1 when the path is too long (the old one is kept).
int RtlSetQuickSaveRoot(const char* path);
const char* RtlSaveRoot();
// Creates the save root (with any missing parents) and the quick-save root.
void RtlEnsureSaveDir();

// Formats the slot's file name; returns its length, or 0 (and an empty buffer)
// when it does not fit.
int RtlSaveSlotPath(int slot, char* buffer, u64 size);
// Operation 1 saves the slot, anything else loads it. Slots are numbered from 0
// here; every message names them as the player does ("slot 1" for slot 0).
bool RtlSaveLoad(int operation, int slot);
// What the player calls the slot: "Slot 3", "Quick slot", "Autosave".
void RtlSlotName(int slot, char* buffer, u64 size);
// Loads the slot. On failure `message` is what the player reads, naming the
// slot and why ("Slot 3 is empty", "Slot 3 belongs to another game image",
// "Slot 3 is damaged: ..."), and the session is unchanged.
bool RtlLoadSlot(int slot, char* message, u64 size);
// The slot's file as a load would find it, without loading it (empty for a
// path that does not fit); *reason says why a damaged one is.
SnapshotFileStatus RtlCheckSlot(int slot, char* reason, u64 size);
// Before a slot is written without the player asking (the autosave at quit): a file
// there that this image cannot load (another image's, or damaged) is moved to a free
// name beside it ("<file>.aside", then "<file>.aside2" ...), so the write replaces
// nothing the player had. False when such a file could not be moved: the slot must
// not be written then. `aside` (may be null) gets the new name, else "".
bool RtlSetAsideUnloadableSlot(int slot, char* aside, u64 size);
// Called with the slot after every slot saved through RtlSaveLoad (the host's
// keys, input scripts, autosave), so the slot's picture follows its state.
void RtlSetSlotSavedHook(void (*hook)(int slot));
bool RtlTrySaveLoad(int operation, int slot);

// "%s/save.srm" in the save root; false (empty buffer) when it does not fit.
bool RtlSramFilePath(char* buffer, u64 size);
// Reads the battery RAM at start-up: a missing or short "save.srm" falls back to
// a whole "save.srm.bak" left by an interrupted write. Also installs the battery
// RAM writer of the fixed-status exits.
void RtlReadSram();
bool RtlWriteSram();
bool RtlTryWriteSram();
// Crash-safe write of any byte image: a readable previous file is first copied
// to path + ".bak", then the new image goes through path + ".tmp", flushed to
// disk and renamed over the target. At every moment a complete file stands at
// `path`; the old one is never removed before the new one is in place.
bool RtlWriteSramImage(const char* path, const void* data, u64 length);
// Copies "saves/<title id>.srm" of the older naming to "saves/save.srm" once.
void RtlMigrateLegacySram(const char* title_id);

// Test hook: the battery RAM write stops dead (as if the process died) right
// before step `step` (1 = the backup copy, 2 = publishing the new file); 0 = off.
void rtl_sram_set_crash_before_step(int step);
