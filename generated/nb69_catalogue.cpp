// The catalogue of linked native-block programs.
#include "generated/nb69_catalogue.h"

#include <cstring>

#include "host/digest.h"

namespace {
constexpr u32 kCatalogueCapacity = 64;
const NativeBlockProgram* s_programs[kCatalogueCapacity];
u32 s_count;
}  // namespace

void nb69_catalogue_add(const NativeBlockProgram* program) {
  if (!program || s_count >= kCatalogueCapacity) return;
  for (u32 i = 0; i < s_count; i++)
    if (s_programs[i] == program) return;
  s_programs[s_count++] = program;
}

u32 nb69_catalogue_count() { return s_count; }

std::vector<const NativeBlockProgram*> nb69_catalogue_for_image(const u8* image, u64 size) {
  std::vector<const NativeBlockProgram*> out;
  if (!image || size == 0) return out;
  if (size % 0x8000 == 512) {  // a copier header is not part of the image
    image += 512;
    size -= 512;
  }
  u8 d[32];
  sha256_compute(image, size, d);
  char hex[65];
  digest_hex(d, 32, hex);
  for (u32 i = 0; i < s_count; i++)
    if (s_programs[i]->source_rom_sha256_hex && std::strcmp(s_programs[i]->source_rom_sha256_hex, hex) == 0)
      out.push_back(s_programs[i]);
  return out;
}
