// Text, file and buffer helpers shared by the settings reader, the binding
// reader, the shader presets and the package checks; the BPS applier and the
// packed-block lookups. Every reader of outside bytes here (files, patches,
// blocks) stays inside the buffers it was given.
#include "hostbase/text_util.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostbase/die.h"
#include "platform/paths.h"
#include "base/digest.h"

// Cuts writable text into tokens, loads files, grows byte buffers, applies binary patches and
// finds elements in packed blocks. The tokenisers write NULs over delimiters and return pointers
// into the caller's buffer, so a token lives only as long as that buffer. They can be chained: one
// cuts a line, SplitKeyValue parts it into key and value, and others split the value further.
// Running out of memory in the string and ByteArray helpers ends the program through Die, whereas
// the checked file read and BpsApply report it to the caller.
static bool is_blank(char c) { return c == ' ' || c == '\t'; }
static char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }
static char* skip_blanks(char* s) {
  while (is_blank(*s)) s++;
  return s;
}

// Blanks before a token go, those after it stay. With ',' the text "a," gives "a", then an empty
// token, then null, so a trailing delimiter still counts.
char* NextDelim(char** cursor, char ch) {
  char* s = *cursor;
  if (!s) return nullptr;
  s = skip_blanks(s);
  char* end = std::strchr(s, ch);
  if (end) {
    *end = 0;
    *cursor = end + 1;
  } else {
    *cursor = nullptr;
  }
  return s;
}

bool StringEqualsNoCase(const char* a, const char* b) {
  for (;; a++, b++) {
    if (fold(*a) != fold(*b)) return false;
    // Both characters are equal here once folded, so one NUL test finds the end of both texts.
    if (!*a) return true;
  }
}

const char* StringStartsWithNoCase(const char* text, const char* prefix) {
  // A text shorter than the prefix fails at its own NUL, so nothing beyond its end is read.
  for (; *prefix; text++, prefix++)
    if (fold(*text) != fold(*prefix)) return nullptr;
  return text;
}

const char* SkipPrefix(const char* text, const char* prefix) {
  size_t n = std::strlen(prefix);
  return std::strncmp(text, prefix, n) == 0 ? text + n : nullptr;
}

// Writes the failure reason on every path but the length only on success. The caller frees the
// buffer.
u8* ReadWholeFileChecked(const char* path, size_t* length, ReadWholeFileFailure* failure) {
  ReadWholeFileFailure dummy;
  if (!failure) failure = &dummy;
  *failure = kReadOk;
  // Cleared so that an older ENOENT cannot be taken for this call's result.
  errno = 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    *failure = errno == ENOENT ? kReadMissing : kReadOpenFailed;
    return nullptr;
  }
  // On POSIX systems fopen can open a folder for reading, so a successful open does not prove this
  // is a file.
  if (!platform_is_regular_file(path)) {
    std::fclose(f);
    *failure = kReadOpenFailed;
    return nullptr;
  }
  // Stays -1 when the seek fails, so one test covers a failed seek and a failed ftell.
  long size = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
  if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    *failure = kReadShortRead;
    return nullptr;
  }
  // The extra byte holds the NUL and keeps the request above zero for an empty file, so null here
  // means failure.
  u8* buf = (u8*)std::malloc((size_t)size + 1);
  if (!buf) {
    std::fclose(f);
    *failure = kReadAllocFailed;
    return nullptr;
  }
  size_t got = std::fread(buf, 1, (size_t)size, f);
  std::fclose(f);
  if (got != (size_t)size) {
    std::free(buf);
    *failure = kReadShortRead;
    return nullptr;
  }
  buf[size] = 0;
  if (length) *length = (size_t)size;
  return buf;
}

// Only a missing or unopenable file comes back as null; the other two failures do not return.
u8* ReadWholeFile(const char* path, size_t* length) {
  ReadWholeFileFailure failure;
  u8* buf = ReadWholeFileChecked(path, length, &failure);
  if (failure == kReadAllocFailed) Die("malloc failed");
  if (failure == kReadShortRead) Die("fread failed");
  return buf;
}

// A blank or comment-only line comes back as an empty string, so null alone marks the end of the
// text. The '#' cut takes no account of quotes.
char* NextLineStripComments(char** cursor) {
  char* s = *cursor;
  if (!s) return nullptr;
  char* lf = std::strchr(s, '\n');
  if (lf) {
    *lf = 0;
    *cursor = lf + 1;
  } else {
    *cursor = nullptr;
  }
  char* hash = std::strchr(s, '#');
  if (hash) *hash = 0;
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r')) s[--n] = 0;
  return skip_blanks(s);
}

// Unlike the line and delimiter readers, this never sets the cursor to null: at the end it rests
// on the NUL and further calls return empty tokens.
char* NextPossiblyQuotedString(char** cursor) {
  char* s = skip_blanks(*cursor);
  char* token;
  char* end;
  if (*s == '"') {
    token = s + 1;
    end = std::strchr(token, '"');
  } else {
    token = s;
    end = token;
    while (*end && !is_blank(*end)) end++;
  }
  // False for a missing closing quote (null) and for a token that ends with the text; neither has
  // a character to step over.
  if (end && *end) {
    *end = 0;
    *cursor = skip_blanks(end + 1);
  } else {
    *cursor = token + std::strlen(token);
  }
  return token;
}

// Base "a/b/c.txt" with name "d.png" keeps 4 bytes and gives "a/b/d.png"; a base without a
// separator gives the name alone.
char* ReplaceFilenameWithNewPath(const char* base, const char* name) {
  size_t dir = 0;
  for (size_t i = 0; base[i]; i++)
    if (base[i] == '/' || base[i] == '\\') dir = i + 1;
  size_t n = std::strlen(name);
  char* out = (char*)std::malloc(dir + n + 1);
  if (!out) Die("memory allocation failed");
  std::memcpy(out, base, dir);
  std::memcpy(out + dir, name, n + 1);
  return out;
}

// Only the first '=' splits, so "k = v=w" gives key "k" and value "v=w". Blanks after the value
// are kept.
char* SplitKeyValue(char* line) {
  char* eq = std::strchr(line, '=');
  if (!eq) return nullptr;
  char* k = eq;
  while (k > line && is_blank(k[-1])) k--;
  *k = 0;
  return skip_blanks(eq + 1);
}

void StrSet(char** field, const char* text) {
  char* copy = nullptr;
  if (text) {
    size_t n = std::strlen(text);
    copy = (char*)std::malloc(n + 1);
    if (!copy) Die("memory allocation failed");
    std::memcpy(copy, text, n + 1);
  }
  // Freed only after the copy is made, so the text may point into the old field value.
  std::free(*field);
  *field = copy;
}

bool ParseBool(const char* text, bool* out) {
  // Order matters: words at odd positions mean true, and the index parity below is the result.
  static const char* const kWords[] = {"0", "1", "false", "true", "no", "yes", "off", "on"};
  for (int i = 0; i < 8; i++) {
    if (StringEqualsNoCase(text, kWords[i])) {
      if (out) {
        *out = (i & 1) != 0;
        return true;
      }
      return (i & 1) != 0;
    }
  }
  return false;
}

// Grows by half plus 8 (0, 8, 20, 38) so that repeated small appends seldom reallocate. A zeroed
// ByteArray is a valid start, since realloc of null allocates.
static void byte_array_reserve(ByteArray* array, size_t n) {
  if (n <= array->capacity) return;
  size_t grown = array->capacity + array->capacity / 2 + 8;
  size_t cap = n > grown ? n : grown;
  u8* data = (u8*)std::realloc(array->data, cap);
  if (!data) Die("memory allocation failed");
  array->data = data;
  array->capacity = cap;
}

void ByteArray_AppendData(ByteArray* array, const void* bytes, size_t n) {
  // Returning early keeps memcpy away from null pointers when nothing is appended.
  if (n == 0) return;
  byte_array_reserve(array, array->size + n);
  std::memcpy(array->data + array->size, bytes, n);
  array->size += n;
}

void ByteArray_AppendByte(ByteArray* array, u8 byte) { ByteArray_AppendData(array, &byte, 1); }

// Bytes gained by growing are not initialised; shrinking keeps the capacity.
void ByteArray_Resize(ByteArray* array, size_t n) {
  byte_array_reserve(array, n);
  array->size = n;
}

// Leaves an empty array that can be filled again.
void ByteArray_Destroy(ByteArray* array) {
  std::free(array->data);
  array->data = nullptr;
  array->size = array->capacity = 0;
}

// ---- BPS ----

static u32 le32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((u32)p[3] << 24); }

namespace {
// Once false, ok stays false, so several numbers can be read in a row and checked once.
struct BpsReader {
  const u8* p;
  size_t pos, end;  // reads stop at `end` (the footer)
  bool ok = true;
  // Nine bytes carry at most 63 bits, so the sum cannot wrap.
  u64 number() {
    // Seven bits per byte, lowest first, with the high bit marking the last byte. Each further
    // byte also adds its own shift: 0x80 is 0, and 0x7f 0x80 is 127 + 128 = 255.
    u64 data = 0, shift = 1;
    for (int i = 0; i < 9; i++) {
      if (pos >= end) break;
      u8 x = p[pos++];
      data += (x & 0x7f) * shift;
      if (x & 0x80) return data;
      shift <<= 7;
      data += shift;
    }
    ok = false;
    return 0;
  }
};
}  // namespace

// The outputs are cleared first and the buffer is handed over only after the target checksum
// holds, so a caller never sees a partial result.
BpsStatus BpsApply(const u8* source, size_t source_length, const u8* patch, size_t patch_length, u64 limit, u8** out,
                   size_t* out_size, u64* declared) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  if (declared) *declared = 0;
  if (!out || !out_size || !patch || (!source && source_length)) return kBpsInvalid;
  // Four bytes of magic and a 12-byte footer are the least a patch can have; the footer pointer
  // below relies on it.
  if (patch_length < 16 || std::memcmp(patch, "BPS1", 4) != 0) return kBpsInvalid;
  // Three little-endian CRC-32 values: source, target, then the patch itself without its last four
  // bytes.
  const u8* footer = patch + patch_length - 12;
  if (crc32_compute(patch, patch_length - 4) != le32(footer + 8)) return kBpsInvalid;
  BpsReader r{patch, 4, patch_length - 12};
  u64 src_size = r.number();
  u64 dst_size = r.number();
  u64 meta_size = r.number();
  if (!r.ok || meta_size > r.end - r.pos) return kBpsInvalid;
  r.pos += (size_t)meta_size;
  if (src_size != source_length || crc32_compute(source, source_length) != le32(footer)) return kBpsWrongSource;
  if (declared) *declared = dst_size;
  if (dst_size > limit || dst_size > SIZE_MAX - 1) return kBpsTooLarge;
  // At least one byte is requested, so an empty target still yields a non-null buffer.
  u8* dst = (u8*)std::calloc(dst_size ? (size_t)dst_size : 1, 1);
  if (!dst) return kBpsNoMemory;
  // Output position and two copy cursors. Each cursor keeps its place between actions, and offsets
  // are relative to it.
  u64 pos = 0, src_rel = 0, dst_rel = 0;
  while (r.ok && r.pos < r.end) {
    u64 action = r.number();
    if (!r.ok) break;
    // The low two bits pick the action and the rest is length minus one: 13 gives 3 + 1 = 4 bytes
    // of action 1.
    u64 len = (action >> 2) + 1;
    // Since pos never exceeds dst_size, the subtraction cannot wrap, and this one test bounds
    // every write below.
    if (len > dst_size - pos) {
      r.ok = false;
      break;
    }
    switch (action & 3) {
      case 0:  // SourceRead: the source bytes at the output position
        if (pos > source_length || len > source_length - pos) r.ok = false;
        else std::memcpy(dst + pos, source + pos, (size_t)len);
        break;
      case 1:  // TargetRead: literal bytes from the patch
        if (len > r.end - r.pos) r.ok = false;
        else {
          std::memcpy(dst + pos, patch + r.pos, (size_t)len);
          r.pos += (size_t)len;
        }
        break;
      default: {  // SourceCopy / TargetCopy with a signed relative offset
        // The low bit is the sign and the rest the distance: 4 moves forward by 2, 5 moves back by
        // 2.
        u64 d = r.number();
        if (!r.ok) break;
        bool from_source = (action & 3) == 2;
        u64& rel = from_source ? src_rel : dst_rel;
        u64 mag = d >> 1;  // below 2^62, and rel stays below the buffer sizes
        if (d & 1) {
          if (mag > rel) r.ok = false;
          else rel -= mag;
        } else {
          rel += mag;
        }
        if (!r.ok) break;
        // A target copy starting one byte behind the output repeats that byte len times, which
        // memcpy could not promise.
        if (from_source) {
          if (rel > source_length || len > source_length - rel) r.ok = false;
          else std::memcpy(dst + pos, source + rel, (size_t)len);
        } else {
          // Byte by byte: a copy may overlap what it writes, but never reads
          // ahead of what has been written.
          if (rel >= pos) r.ok = false;
          else
            for (u64 i = 0; i < len; i++) dst[pos + i] = dst[rel + i];
        }
        rel += len;
        break;
      }
    }
    if (r.ok) pos += len;
  }
  // An action list that ends early is refused as well, even if each action was valid.
  if (!r.ok || pos != dst_size) {
    std::free(dst);
    return kBpsInvalid;
  }
  if (crc32_compute(dst, dst_size) != le32(footer + 4)) {
    std::free(dst);
    return kBpsTargetChecksum;
  }
  *out = dst;
  *out_size = (size_t)dst_size;
  return kBpsOk;
}

// The declared size can be non-zero when the result is null, so success must be judged by the
// pointer.
u8* ApplyBps(const u8* source, size_t source_length, const u8* patch, size_t patch_length, size_t* target_size) {
  u8* out = nullptr;
  size_t size = 0;
  u64 declared = 0;
  BpsStatus status = BpsApply(source, source_length, patch, patch_length, kBpsMaxTargetSize, &out, &size, &declared);
  if (target_size) *target_size = (size_t)declared;
  return status == kBpsOk ? out : nullptr;
}

// ---- packed data blocks ----

static u32 le16(const u8* p) { return p[0] | (p[1] << 8); }
static u32 le24(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

// Layout, read from the end: a final word with flags and the last index n, an optional remap table
// before it, and n offsets at the front of the block.
MemBlk FindIndexInMemblk(MemBlk block, size_t index) {
  const MemBlk none = {nullptr, 0};
  if (block.size < 2) return none;
  size_t end = block.size - 2;
  u32 t = le16(block.ptr + end);
  size_t n = t & 0xFFF;
  // The remap turns the caller's index into a stored one. The word before the final one is the
  // last stored index and decides whether remap entries take one byte or two.
  if (t & 0x4000) {
    if (end < 2 || index > n) return none;
    size_t m = le16(block.ptr + end - 2);
    size_t remap_bytes = m < 256 ? n + 1 : 2 * (n + 1);
    if (remap_bytes > end - 2) return none;
    const u8* remap = block.ptr + end - 2 - remap_bytes;
    index = m < 256 ? remap[index] : le16(remap + 2 * index);
    end = end - 2 - remap_bytes;
    n = m;
  }
  // Checked again because a remapped index comes from the block itself.
  if (index > n) return none;
  size_t entry = (t & 0x8000) ? 2 : 4;
  size_t table = n * entry;
  if (table > end) return none;
  auto offset = [&](size_t i) -> size_t {
    const u8* p = block.ptr + i * entry;
    return entry == 2 ? le16(p) : le32(p);
  };
  // Offsets count from the end of the table and element 0 has none. With n = 2 and 2-byte entries,
  // element 0 starts at byte 4 and the last one runs to the end.
  size_t start = table + (index == 0 ? 0 : offset(index - 1));
  size_t stop = index == n ? end : table + offset(index);
  if (start > stop || stop > end) return none;
  return MemBlk{block.ptr + start, stop - start};
}

// The block holds a count, that many 3-byte keys, then as many 3-byte values. The binary search
// needs the keys in ascending order.
const u8* FindAddrInMemblk(MemBlk block, u32 address) {
  if (block.size < 2) return nullptr;
  size_t n = le16(block.ptr);
  if (block.size < 6 * n + 2) return nullptr;
  const u8* keys = block.ptr + 2;
  const u8* values = keys + 3 * n;
  size_t lo = 0, hi = n;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (le24(keys + 3 * mid) < address) lo = mid + 1;
    else hi = mid;
  }
  // Without an exact match the nearest lower key serves; an address below the first key has none.
  if (lo == n || le24(keys + 3 * lo) != address) {
    if (lo == 0) return nullptr;
    lo--;
  }
  // The distance from the key carries over: key 0x8000 with value 0x20 puts address 0x8005 at
  // block offset 0x25.
  u64 off = (u64)(address - le24(keys + 3 * lo)) + le24(values + 3 * lo);
  return off < block.size ? block.ptr + off : nullptr;
}
