// The savestate and rollback readers on a LoROM board with MSU-1 enabled and a
// track playing on repeat (see savestate_board.h for the input).
#include "fuzz/savestate_board.h"

namespace {

std::vector<u8> fixture() {
  // Track 1, volume $FF, play with repeat; then a counting loop.
  return fuzz::board_rom(0x20000, 0x20, 0x02, 3, 0x00, 0,
                         {0x78, 0x18, 0xFB, 0xA9, 0x01, 0x8D, 0x04, 0x20, 0xA9, 0x00, 0x8D, 0x05, 0x20, 0xA9, 0xFF,
                          0x8D, 0x06, 0x20, 0xA9, 0x03, 0x8D, 0x07, 0x20, 0xEE, 0x00, 0x00, 0x80, 0xFB});
}

void pack() {
  std::vector<u8> track = {'M', 'S', 'U', '1', 16, 0, 0, 0};
  for (int i = 0; i < 4 * 256; i++) track.push_back((u8)(i * 37));
  fuzz::write_file("t-1.pcm", track.data(), track.size());
  setenv("OSTRELVANE_MSU1", "t", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({nullptr, fixture, pack, 20}, data, size);
}
