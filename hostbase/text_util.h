// Text, file and buffer helpers of the desktop host: in-place tokenising of
// writable NUL-terminated byte strings (a cursor is a pointer to a text pointer
// that the function advances; returned tokens point into the same buffer),
// whole-file reads, a growable byte buffer, the BPS patch applier and two
// lookups in packed data blocks. Blanks are space and tab; letter-case folding
// is ASCII only. Owns no state.
#pragma once
#include <cstddef>

#include "base/types.h"

// Skips leading blanks, cuts the text at the next `ch` and moves the cursor past
// it (to null when there is none). Null when the cursor is null.
char* NextDelim(char** cursor, char ch);
bool StringEqualsNoCase(const char* a, const char* b);
// The position just after `prefix` when `text` begins with it (letters folded),
// else null. An empty prefix gives `text`.
const char* StringStartsWithNoCase(const char* text, const char* prefix);
// The same with exact comparison.
const char* SkipPrefix(const char* text, const char* prefix);

// The whole file plus a terminating NUL in a new malloc buffer, its length in
// `length` when asked; null when the file cannot be opened (or is no regular
// file, such as a folder). A failed allocation
// ends the program ("malloc failed"), a short read too ("fread failed").
u8* ReadWholeFile(const char* path, size_t* length);
// The same without ending the program: null with `failure` saying why. A path
// that is there but is no regular file counts as one that cannot be opened.
enum ReadWholeFileFailure {
  kReadOk = 0,
  kReadMissing,     // nothing at the path
  kReadOpenFailed,  // there, but not a file that opens for reading
  kReadAllocFailed,
  kReadShortRead,
};
u8* ReadWholeFileChecked(const char* path, size_t* length, ReadWholeFileFailure* failure);

// The text up to the next LF (cursor moved past it, null when there is none),
// cut at its first '#', trailing spaces, tabs and CRs removed, leading blanks
// skipped. Null when the cursor is null.
char* NextLineStripComments(char** cursor);
// Skips blanks; a token in double quotes runs to the next quote (or the end)
// without the quotes, any other token to the next blank. The character ending
// the token becomes NUL; following blanks are skipped.
char* NextPossiblyQuotedString(char** cursor);
// New heap string: the directory part of `base` (through its last '/' or '\')
// followed by `name`. The caller frees it.
char* ReplaceFilenameWithNewPath(const char* base, const char* name);
// Null when the line has no '='; else ends the key at the first '=' (dropping
// the blanks before it) and returns the value from its first non-blank.
char* SplitKeyValue(char* line);
// Replaces an owned text field by a new copy of `text` (null clears it).
void StrSet(char** field, const char* text);
// "0" "1" "false" "true" "no" "yes" "off" "on", letters folded. With `out`:
// stores the value and returns true, or returns false leaving it alone. Without:
// returns the value (false for other text).
bool ParseBool(const char* text, bool* out);

// A growable byte buffer owned by its holder.
struct ByteArray {
  u8* data;
  size_t size;
  size_t capacity;
};
void ByteArray_AppendData(ByteArray* array, const void* bytes, size_t n);
void ByteArray_AppendByte(ByteArray* array, u8 byte);
void ByteArray_Resize(ByteArray* array, size_t n);
void ByteArray_Destroy(ByteArray* array);

// Largest target a BPS patch may declare; patches come from packages.
constexpr u64 kBpsMaxTargetSize = 64ull << 20;
// The one BPS applier of the program, with its reasons. Checks in this order:
// the magic and the patch's own CRC-32 (kBpsInvalid), the three header numbers
// (at most 9 bytes each, so they never overflow) and the metadata (kBpsInvalid),
// the source size and CRC-32 (kBpsWrongSource), the declared target size
// against `limit` (kBpsTooLarge), then every action (kBpsInvalid when one
// would read or write outside its buffer) and the target's CRC-32
// (kBpsTargetChecksum). On kBpsOk *out holds a new malloc buffer of *out_size
// bytes; otherwise both are null and 0. `declared` (when given) receives the
// target size once the source checks have passed, else 0.
enum BpsStatus {
  kBpsOk = 0,
  kBpsInvalid,
  kBpsWrongSource,
  kBpsTargetChecksum,
  kBpsTooLarge,
  kBpsNoMemory,
};
BpsStatus BpsApply(const u8* source, size_t source_length, const u8* patch, size_t patch_length, u64 limit, u8** out,
                   size_t* out_size, u64* declared);
// Applies a BPS patch to `source`. A new malloc buffer of the target, or null
// when the magic, a checksum, a size or any action does not hold. The declared
// target size is reported through `target_size` (when given) before the
// actions run; a declared size above kBpsMaxTargetSize is refused unallocated.
u8* ApplyBps(const u8* source, size_t source_length, const u8* patch, size_t patch_length, size_t* target_size);

// Read-only bytes of a packed data block.
struct MemBlk {
  const u8* ptr;
  size_t size;
};
// The index-th element of a packed array; an empty block when there is none.
MemBlk FindIndexInMemblk(MemBlk block, size_t index);
// The data of `address` in a packed address map; null when there is none.
const u8* FindAddrInMemblk(MemBlk block, u32 address);
