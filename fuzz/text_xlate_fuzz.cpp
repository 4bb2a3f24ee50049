// Translation tables of packages: the table is read, then its patches are
// applied over a few frames to a ROM image, work RAM and video RAM.
#include <vector>

#include "fuzz/fuzz_support.h"
#include "modkit/translation/text_xlate.h"

using namespace TextXlate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::enter_scratch_dir();
  static std::vector<uint8_t> rom(0x20000), wram(0x20000);
  static std::vector<uint16_t> vram(32768);
  fuzz::write_file("table.toml", data, size);
  if (snes_text_xlate_init_c("table.toml", "fr")) {
    const Memory m{rom.data(), rom.size(), wram.data(), vram.data()};
    for (int i = 0; i < 3; i++) {
      frame_step(m);
      snes_text_xlate_on_vram_write_c((uint32_t)(i * 0x1234) & 0x7FFF);
    }
  }
  snes_text_xlate_shutdown_c();
  return 0;
}
