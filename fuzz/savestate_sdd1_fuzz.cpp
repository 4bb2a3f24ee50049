// The savestate and rollback readers on an S-DD1 board: bank registers and both
// DMA enables set, then a counting loop (see savestate_board.h for the input).
#include "fuzz/savestate_board.h"

namespace {

std::vector<u8> fixture() {
  return fuzz::board_rom(0x20000, 0x22, 0x43, 3, 0x33, 0,
                         {0x78, 0x18, 0xFB, 0xA9, 0x81, 0x8D, 0x04, 0x48, 0xA9, 0x03, 0x8D, 0x00, 0x48, 0x8D, 0x01,
                          0x48, 0xEE, 0x00, 0x00, 0x80, 0xFB});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({nullptr, fixture, nullptr, 20}, data, size);
}
