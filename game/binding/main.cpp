// The player's program. Until the desktop window exists it loads the ROM through
// the runtime's own path (read, identify the board, build the console), runs it
// for a moment headless and reports what it found.
#include <cstdio>
#include <cstring>

#include "runtime/apu_sync.h"
#include "runtime/beam_driver.h"
#include "runtime/driver_state.h"
#include "runtime/frame.h"
#include "runtime/game.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

const GameInfo kInfo = [] {
  GameInfo g = snes_beam_frame_driver_title("zorvek");
  g.save_file_prefix = "save";
  // Savestates carry the execution state and the frame driver's record, so a
  // loaded state resumes exactly.
  rtl_frame_driver_state_hooks(&g, kFrameDriverBeam);
  return g;
}();

int usage(int status) {
  std::fprintf(stderr, "usage: zorvek [--rom] <path to the game's ROM image>\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* rom = nullptr;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return usage(0);
    if (std::strcmp(argv[i], "--rom") == 0) {
      if (i + 1 >= argc) return usage(1);
      rom = argv[++i];
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "zorvek: unknown option %s\n", argv[i]);
      return usage(1);
    } else {
      rom = argv[i];
    }
  }
  if (!rom) return usage(1);

  RtlRegisterGame(&kInfo);
  RtlEnableExtendedFrameTiming();
  Snes* snes = RtlLoadRomFile(rom);
  if (!snes) {
    std::fprintf(stderr, "zorvek: the ROM could not be loaded\n");
    return 1;
  }
  snes_beam_frame_driver_reset();
  // One second of the console, headless: proves the ROM boots on this build.
  for (int f = 0; f < 60; f++) RtlRunFrame(0);
  std::printf("zorvek: ROM '%s' loaded (%s board, %u bytes, SHA-256 %s); ran %u frames headless.\n", rom,
              rtl_rom_mapper_name(), snes->cart->romFileSize, rtl_rom_sha256_hex(), snes_frame_counter);
  std::printf("zorvek: the desktop window is not part of this build yet; use tools/snesrun to capture pictures.\n");
  return 0;
}
