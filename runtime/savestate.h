// Savestate images: the 8-byte header, the console walk, the title's extra bytes
// behind it and the optional "RSGUARD" integrity wrapper around everything; the
// save and load drivers in file and memory form, the measuring probes, and the
// rollback flags. A load that fails after live state was touched puts back the
// state from before the load, so the console is never left half-loaded.
#pragma once
#include "base/types.h"

struct StateStream;

constexpr u32 kSnapshotVersion = 10;
constexpr u32 kSnapshotOldestVersion = 6;
constexpr u64 kSnapshotMaxBytes = 16777216;  // files and memory images alike
constexpr u64 kSnapshotHeaderBytes = 8;
constexpr u64 kSnapshotGuardHeaderBytes = 48;
constexpr u64 kSnapshotGuardOverhead = 52;  // header plus the trailing CRC-32
constexpr u32 kSnapshotIdentityMax = 31;

// ---- drivers ----
// Writes the image to `path` through a ".tmp" sibling renamed over it, so a
// failed save keeps the previous file.
bool RtlSaveSnapshot(const char* path);
// Byte count written, 0 on failure; a null buffer measures.
u64 RtlSaveSnapshotToMemory(u8* buffer, u64 capacity);
// Reads a file of 1 to 16 MiB and loads it.
bool RtlLoadSnapshot(const char* path);

// ---- the image tag of savestate files ----
// A file written while the game image's digest is known opens with a tag:
// "RSIMAGE" 0x01, the image's SHA-256, the u32 length of the image behind the
// tag and a u32 CRC-32 of the tag's first 44 bytes and that image. Files of
// older builds (and those written with no digest) start with the image itself;
// they still load. Memory images never carry the tag.
constexpr u64 kSnapshotTagBytes = 48;
// Null: files are written untagged and every tag is accepted.
void RtlSetSnapshotImageDigest(const u8* sha256);
enum class SnapshotFileStatus : u8 { good, empty, damaged, foreign, refused };
// What a file holds, without loading it: empty (missing or no bytes), foreign
// (tagged by another image), damaged (cut short, a checksum, header, layout
// version or guard that does not hold) or good. *reason says why for damaged
// and refused ones (lower case, no full stop).
SnapshotFileStatus RtlCheckSnapshotFile(const char* path, char* reason, u64 reason_size);
// Checks and loads the file; a refused load leaves the session as it was.
SnapshotFileStatus RtlLoadSnapshotFile(const char* path, char* reason, u64 reason_size);
bool RtlLoadSnapshotFromMemory(const u8* buffer, u64 size);

// ---- measuring probes ----
// Size of header plus console walk a version-10 save would produce now (no
// guard, no extras); 0 when the walk failed or never met the WRAM block.
u64 RtlSnapshotGuestSize(u32* out_version);
// The same, plus where the 128 KiB WRAM block lies in the image (all ones when
// it was not met).
u64 RtlSnapshotGuestLayout(u32* out_version, u64* out_wram_offset);

// ---- rollback flags (set by the rollback code around its one call) ----
bool RtlIsRollbackLoad();
bool RtlIsRollbackSave();
// Each sets the flag and returns its previous value.
bool rtl_set_rollback_load(bool on);
bool rtl_set_rollback_save(bool on);

// ---- guard ----
bool snes_snapshot_guard_identity_valid(const char* identity);
// Writes the guard header in front of, and the CRC behind, a payload already at
// buffer + 48. Returns the total length, 0 on failure; a null buffer measures.
u64 snes_snapshot_guard_finish(u8* buffer, u64 capacity, u64 payload_length, const char* identity);
// Checks an image against the expected identity (null: the title has none) and
// finds its payload: a guarded image for a title with an identity, an unguarded
// one for a title without.
bool snes_snapshot_guard_open(const u8* buffer, u64 size, const char* identity, const u8** out_payload,
                              u64* out_payload_length);

// The renderer's fill target that a load trims the output ring to.
constexpr u32 kSnapshotRingFillFrames = 2136;

// Puts back the copy of the running state that the last successful load took
// before it touched anything (the rollback code uses it when the title refuses
// its rollback extras after the snapshot itself loaded), and lets the title's
// after-load hook apply its restored extras. False when there is none. Call it
// without the audio lock held.
bool rtl_snapshot_restore_pre_load();

// Called by the load driver after it restored the pre-load state (the rollback
// code drops an execution record read from the refused image). Null: none.
typedef void (*RtlSnapshotRestoredHook)();
void rtl_set_snapshot_restored_hook(RtlSnapshotRestoredHook fn);
