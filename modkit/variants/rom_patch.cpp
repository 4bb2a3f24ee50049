// IPS and BPS application. IPS images grow by doubling from 32 KiB and never
// beyond the caller's limit; every offset and size is checked against the
// patch's and the image's ends before a byte moves.
#include "modkit/variants/rom_patch.h"

#include <cstdlib>
#include <cstring>

#include "hostbase/text_util.h"

namespace {

// Builds a patched copy of a ROM image and leaves the source bytes untouched. snes_rom_patch_apply
// clears the outputs, checks the arguments and chooses by the leading magic: IPS records are
// replayed here, while BPS goes to BpsApply, whose codes are mapped to this interface's. The IPS
// path works in an IpsImage, which owns its buffer until success hands it to the caller, so an
// early return frees it.
constexpr size_t kInitialCapacity = 32768;

// Expects need to be within limit. With current 32768, need 90000 and limit 100000, cap doubles
// once to 65536, may not double again as that is over half the limit, and becomes 100000. The
// halved comparison also keeps the doubling from overflowing.
size_t grown_capacity(size_t current, size_t need, size_t limit) {
  size_t cap = current ? current : kInitialCapacity;
  while (cap < need && cap <= limit / 2) cap *= 2;
  if (cap < need || cap > limit) cap = limit;
  return cap ? cap : 1;
}

// Bytes from size up to capacity are kept zero, by calloc at the start and memset at each growth,
// so a record that starts past the end leaves a zero-filled gap.
struct IpsImage {
  uint8_t* data = nullptr;
  size_t size = 0, capacity = 0;
  size_t limit = 0;
  ~IpsImage() { std::free(data); }
  // Makes the image reach `end`: 4 past the limit, 5 when memory runs out,
  // else 0 with the new part reading zero.
  int reach(size_t end) {
    if (end > limit) return kRomPatchTooLarge;
    if (end > capacity) {
      size_t cap = grown_capacity(capacity, end, limit);
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(data, cap));
      // A failed realloc leaves the old block valid and still in data, so the destructor frees it.
      if (!grown) return kRomPatchNoMemory;
      std::memset(grown + capacity, 0, cap - capacity);
      data = grown;
      capacity = cap;
    }
    if (end > size) size = end;
    return kRomPatchOk;
  }
};

uint32_t be24(const uint8_t* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }
uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

int apply_ips(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, size_t limit,
              uint8_t** out_image, size_t* out_size) {
  if (limit < source_size) return kRomPatchTooLarge;
  IpsImage img;
  img.limit = limit;
  img.capacity = grown_capacity(0, source_size ? source_size : 1, limit);
  img.data = static_cast<uint8_t*>(std::calloc(img.capacity, 1));
  if (!img.data) return kRomPatchNoMemory;
  if (source_size) std::memcpy(img.data, source, source_size);
  img.size = source_size;
  // Every read below is checked against what is left after `pos`.
  size_t pos = 5;
  // Three bytes are there at each test: the caller demands 8, of which the magic takes 5, and the
  // check at the loop's end covers later rounds.
  while (std::memcmp(patch + pos, "EOF", 3) != 0) {
    const size_t left = patch_size - pos;
    if (left < 5) return kRomPatchInvalid;
    // A record is a 3-byte offset, a 2-byte size and the data: 00 80 00 00 02 AA BB writes two
    // bytes at 0x8000 and moves pos on by 7.
    const size_t offset = be24(patch + pos), size = be16(patch + pos + 3);
    if (size) {
      if (left - 5 < size) return kRomPatchInvalid;
      if (int r = img.reach(offset + size)) return r;
      std::memcpy(img.data + offset, patch + pos + 5, size);
      pos += 5 + size;
    } else {
      // Size 0 marks a run, a 2-byte count and one fill byte: 00 01 00 00 00 00 10 FF puts sixteen
      // FF bytes at 0x100.
      if (left - 5 < 3) return kRomPatchInvalid;
      const size_t run = be16(patch + pos + 5);
      if (run == 0) return kRomPatchInvalid;
      if (int r = img.reach(offset + run)) return r;
      std::memset(img.data + offset, patch[pos + 7], run);
      pos += 8;
    }
    if (patch_size - pos < 3) return kRomPatchInvalid;
  }
  const size_t tail = patch_size - pos - 3;
  // Three bytes after the marker give a final length, which can only shorten the image; a larger
  // value changes nothing.
  if (tail == 3) {
    const size_t cut = be24(patch + pos + 3);
    if (cut < img.size) img.size = cut;
  } else if (tail != 0) {
    return kRomPatchInvalid;
  }
  *out_image = img.data;
  *out_size = img.size;
  // The caller owns the buffer now; without this the destructor would free it on return.
  img.data = nullptr;
  return kRomPatchOk;
}

}  // namespace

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
