// The savestate and rollback readers on a DSP-1 board: a firmware image that
// stores $5AA5 in data RAM and runs NOPs, and a main-CPU loop that reads the
// status port and writes the data port (see savestate_board.h for the input).
#include "fuzz/savestate_board.h"
#include "snes/coprocessors/dsp1.h"

namespace {

std::vector<u8> fixture() {
  return fuzz::board_rom(0x20000, 0x20, 0x03, 3, 0x00, 0,
                         {0x78, 0x18, 0xFB, 0xAD, 0x00, 0x70, 0x8D, 0x00, 0x60, 0xEE, 0x00, 0x00, 0x80, 0xF5});
}

void firmware() {
  std::vector<u8> image(kDsp1FirmwareBytes, 0);
  const u32 ld = 3u << 22 | 0x5AA5u << 6 | 15;
  image[0] = (u8)ld;
  image[1] = (u8)(ld >> 8);
  image[2] = (u8)(ld >> 16);
  fuzz::write_file("dsp1.rom", image.data(), image.size());
  setenv("OSTRELVANE_DSP1_ROM", "dsp1.rom", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({nullptr, fixture, firmware, 20}, data, size);
}
