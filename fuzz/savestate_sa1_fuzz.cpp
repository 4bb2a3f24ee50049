// The savestate and rollback readers on an SA-1 board: the main CPU points the
// SA-1's reset vector at a counting loop in ROM and lets it run (see
// savestate_board.h for the input).
#include "fuzz/savestate_board.h"

namespace {

std::vector<u8> fixture() {
  // CRV = $8100, CCNT = 0 (the SA-1 leaves reset), then the main CPU's own loop.
  std::vector<u8> img = fuzz::board_rom(0x20000, 0x23, 0x34, 3, 0x00, 0,
                                        {0x78, 0x18, 0xFB, 0xA9, 0x00, 0x8D, 0x03, 0x22, 0xA9, 0x81, 0x8D, 0x04, 0x22,
                                         0xA9, 0x00, 0x8D, 0x00, 0x22, 0xEE, 0x00, 0x00, 0x80, 0xFB});
  const u8 sa1[] = {0xEE, 0x00, 0x00, 0x80, 0xFB};  // INC $0000 (I-RAM), BRA
  std::memcpy(&img[0x100], sa1, sizeof sa1);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({nullptr, fixture, nullptr, 20}, data, size);
}
