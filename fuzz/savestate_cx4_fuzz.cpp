// The savestate and rollback readers on a CX4 board: the main CPU loads the
// chip's program page from ROM and starts a loop that adds and stores (see
// savestate_board.h for the input).
#include "fuzz/savestate_board.h"

namespace {

std::vector<u8> fixture() {
  // Cache base $00:8200, program bank 0, start at word 0; then the main CPU's loop.
  std::vector<u8> img = fuzz::board_rom(
      0x20000, 0x20, 0xF3, 3, 0x00, 0x10,
      {0x78, 0x18, 0xFB, 0xA9, 0x00, 0x8D, 0x49, 0x7F, 0xA9, 0x82, 0x8D, 0x4A, 0x7F, 0xA9, 0x00, 0x8D, 0x4B, 0x7F,
       0x8D, 0x4D, 0x7F, 0x8D, 0x4E, 0x7F, 0x8D, 0x4F, 0x7F, 0xEE, 0x00, 0x00, 0x80, 0xFB});
  // A = 5, A += 3, R0 = A, jump to word 0.
  const u16 words[] = {0x6405, 0x8403, 0xE060, 0x0800};
  for (size_t k = 0; k < 4; k++) {
    img[0x200 + 2 * k] = (u8)words[k];
    img[0x200 + 2 * k + 1] = (u8)(words[k] >> 8);
  }
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({nullptr, fixture, nullptr, 20}, data, size);
}
