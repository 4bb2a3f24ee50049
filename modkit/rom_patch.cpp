// IPS and BPS application. IPS images grow by doubling from 32 KiB and never
// beyond the caller's limit; every offset and size is checked against the
// patch's and the image's ends before a byte moves.
#include "modkit/rom_patch.h"

#include <cstdlib>
#include <cstring>

#include "host/text_util.h"

namespace {

// Recognises IPS and BPS patches by their opening bytes and applies them to a ROM image in memory.
// snes_rom_patch_apply checks the arguments, sends IPS to apply_ips and BPS to BpsApply, and turns
// the outcome into one set of status codes. apply_ips edits its own copy of the source, which
// IpsImage enlarges in steps from grown_capacity. The caller gets that buffer only on success and
// must then release it with free.
constexpr size_t kInitialCapacity = 32768;

size_t grown_capacity(size_t current, size_t need, size_t limit) {
  // Stopping at limit / 2 keeps the doubling from overflowing or passing the limit. For a need of
  // 70000 and a limit of 100000, 32768 becomes 65536, doubling stops, and the whole limit is used.
  size_t cap = current ? current : kInitialCapacity;
  while (cap < need && cap <= limit / 2) cap *= 2;
  if (cap < need || cap > limit) cap = limit;
  return cap ? cap : 1;
}

struct IpsImage {
  uint8_t* data = nullptr;
  size_t size = 0, capacity = 0;
  // Makes room for `end` bytes (end <= limit); the new part reads zero.
  bool reserve(size_t end, size_t limit) {
    if (end <= capacity) return true;
    size_t cap = grown_capacity(capacity, end, limit);
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(data, cap));
    // A failed realloc leaves the old block alive and data still pointing to it, so the caller can
    // free it.
    if (!grown) return false;
    // A record may start beyond the current end of the image, and the gap it leaves must read as
    // zero.
    std::memset(grown + capacity, 0, cap - capacity);
    data = grown;
    capacity = cap;
    return true;
  }
};

uint32_t be24(const uint8_t* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

int apply_ips(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, size_t limit,
              uint8_t** out_image, size_t* out_size) {
  if (limit < source_size) return kRomPatchTooLarge;
  IpsImage img;
  size_t first = grown_capacity(0, source_size ? source_size : 1, limit);
  img.data = static_cast<uint8_t*>(std::calloc(first, 1));
  if (!img.data) return kRomPatchNoMemory;
  img.capacity = first;
  if (source_size) std::memcpy(img.data, source, source_size);
  img.size = source_size;
  // The default result, so a malformed record only has to jump to fail.
  int result = kRomPatchInvalid;
  // Skips "PATCH". The caller has made sure of at least 8 bytes, so three remain here, and the
  // check at the loop's end keeps that true; patch_size - pos therefore never wraps.
  size_t pos = 5;
  for (;;) {
    if (patch_size - pos >= 3 && std::memcmp(patch + pos, "EOF", 3) == 0) break;
    if (patch_size - pos < 5) goto fail;
    {
      size_t offset = be24(patch + pos), size = be16(patch + pos + 3), end;
      // Size 0 marks a run: a two-byte count and one value follow. The record 00 01 00 00 00 00 10
      // FF writes sixteen FF bytes at offset 256.
      if (size) {
        if (patch_size - pos - 5 < size) goto fail;
        end = offset + size;
        if (end > limit) {
          result = kRomPatchTooLarge;
          goto fail;
        }
        if (!img.reserve(end, limit)) {
          result = kRomPatchNoMemory;
          goto fail;
        }
        std::memcpy(img.data + offset, patch + pos + 5, size);
        pos += 5 + size;
      } else {
        if (patch_size - pos - 5 < 3) goto fail;
        size_t run = be16(patch + pos + 5);
        if (run == 0) goto fail;
        end = offset + run;
        if (end > limit) {
          result = kRomPatchTooLarge;
          goto fail;
        }
        if (!img.reserve(end, limit)) {
          result = kRomPatchNoMemory;
          goto fail;
        }
        std::memset(img.data + offset, patch[pos + 7], run);
        pos += 8;
      }
      // size is the real length of the result, while capacity may be larger. A write inside the
      // image leaves size alone.
      if (end > img.size) img.size = end;
    }
    if (patch_size - pos < 3) goto fail;
  }
  {
    size_t tail = patch_size - pos - 3;
    // Three bytes after "EOF" give a final length, which can shorten the image but not extend it.
    // Any other remainder makes the patch invalid.
    if (tail == 3) {
      size_t cut = be24(patch + pos + 3);
      if (cut < img.size) img.size = cut;
    } else if (tail != 0) {
      goto fail;
    }
  }
  *out_image = img.data;
  *out_size = img.size;
  return kRomPatchOk;
fail:
  std::free(img.data);
  return result;
}

}  // namespace

// Looks only at the opening bytes and the least possible size, so 1 or 2 does not promise that the
// patch will apply. An IPS file needs 5 + 3 bytes for its two markers, a BPS file 4 for its marker
// and 12 for three checksums.
int snes_rom_patch_detect(const uint8_t* data, size_t size) {
  if (!data) return 0;
  if (size >= 8 && std::memcmp(data, "PATCH", 5) == 0) return 1;
  if (size >= 16 && std::memcmp(data, "BPS1", 4) == 0) return 2;
  return 0;
}

const char* snes_rom_patch_status_text(int code) {
  switch (code) {
    case kRomPatchOk: return "ok";
    case kRomPatchInvalid: return "patch is not a valid IPS or BPS file";
    case kRomPatchWrongSource: return "patch was made for a different source ROM";
    case kRomPatchTargetChecksum: return "patched result failed its own checksum";
    case kRomPatchTooLarge: return "patched result exceeds the size limit";
    case kRomPatchNoMemory: return "out of memory";
    default: return "unknown patch error";
  }
}

int snes_rom_patch_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size,
                         size_t limit, uint8_t** out_image, size_t* out_size) {
  // Cleared before any check, so an early return leaves no stale pointer or size with the caller.
  if (out_image) *out_image = nullptr;
  if (out_size) *out_size = 0;
  if (!out_image || !out_size || limit == 0 || !patch || !source) return kRomPatchInvalid;
  if (patch_size < 8) return kRomPatchInvalid;
  if (std::memcmp(patch, "PATCH", 5) == 0)
    return apply_ips(source, source_size, patch, patch_size, limit, out_image, out_size);
  if (patch_size < 16 || std::memcmp(patch, "BPS1", 4) != 0) return kRomPatchInvalid;
  switch (BpsApply(source, source_size, patch, patch_size, limit, out_image, out_size, nullptr)) {
    case kBpsOk: return kRomPatchOk;
    case kBpsWrongSource: return kRomPatchWrongSource;
    case kBpsTargetChecksum: return kRomPatchTargetChecksum;
    case kBpsTooLarge: return kRomPatchTooLarge;
    case kBpsNoMemory: return kRomPatchNoMemory;
    default: return kRomPatchInvalid;
  }
}
