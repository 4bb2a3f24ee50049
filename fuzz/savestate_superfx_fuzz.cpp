// The savestate and rollback readers on a SuperFX board: the public plot-pixel
// demo mid-drawing, or without the shared test data a GSU loop started by the
// main CPU (see savestate_board.h for the input).
#include "fuzz/savestate_board.h"

namespace {

std::vector<u8> fixture() {
  // Main CPU: R0 = $5AA5, PBR = 0, R15 = $8100 (its high byte starts the GSU), then a counting loop.
  std::vector<u8> img = fuzz::board_rom(
      0x20000, 0x20, 0x13, 5, 0x00, 0,
      {0x78, 0x18, 0xFB, 0xA9, 0xA5, 0x8D, 0x00, 0x30, 0xA9, 0x5A, 0x8D, 0x01, 0x30, 0xA9, 0x00, 0x8D, 0x34, 0x30,
       0xA9, 0x00, 0x8D, 0x1E, 0x30, 0xA9, 0x81, 0x8D, 0x1F, 0x30, 0xEE, 0x00, 0x00, 0x80, 0xFB});
  // GSU at $00:8100: PLOT, INC R1, BRA back to the PLOT (a NOP in the delay slot).
  const u8 gsu[] = {0x4C, 0xD1, 0x05, 0xFC, 0x01};
  std::memcpy(&img[0x100], gsu, sizeof gsu);
  return img;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz::run_state_board({"superfx/GSU4BPP256x128PlotPixel.sfc", fixture, nullptr, 30}, data, size);
}
