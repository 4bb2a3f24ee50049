// The catalogue of linked native-block programs.
#include "generated/nb69_catalogue.h"

#include <cstdio>
#include <cstring>

#include "base/digest.h"
#include "runtime/rom_file.h"

namespace {
const NativeBlockProgram* s_programs[kNb69CatalogueCapacity];
u32 s_count;
}  // namespace

#ifdef ZV_TITLE_NATIVE_PROGRAMS
// The title's two programs are archived in this static library beside the catalogue,
// and nothing else names them: these entries make every program that consults the
// catalogue link them (and so run their own registration too).
extern const NativeBlockProgram zorvek_reset69_program;
extern const NativeBlockProgram zorvek_camera69_program;
namespace {
NativeProgramCatalogueEntry s_title_reset69(&zorvek_reset69_program);
NativeProgramCatalogueEntry s_title_camera69(&zorvek_camera69_program);
}  // namespace
#endif

void nb69_catalogue_add(const NativeBlockProgram* program) {
  if (!program) return;
  for (u32 i = 0; i < s_count; i++)
    if (s_programs[i] == program) return;
  if (s_count >= kNb69CatalogueCapacity) {
    std::fprintf(stderr, "[native-blocks69] program catalogue full; '%s' dropped\n", program->id ? program->id : "");
    return;
  }
  s_programs[s_count++] = program;
}

u32 nb69_catalogue_count() { return s_count; }

std::vector<const NativeBlockProgram*> nb69_catalogue_for_image(const u8* image, u64 size) {
  std::vector<const NativeBlockProgram*> out;
  if (!image || size == 0) return out;
  if (u64 header = snes_rom_copier_header_size(size)) {  // a copier header is not part of the image
    image += header;
    size -= header;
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
