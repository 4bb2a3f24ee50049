// The player's program: fills the host descriptor and hands it, with the
// command line, to the desktop host.
#include "host/desktop_main.h"
#include "runtime/beam_driver.h"
#include "runtime/driver_state.h"
#include "runtime/game.h"

#ifndef ZORVEK_ROM_SHA256
#define ZORVEK_ROM_SHA256 ""
#endif
#ifndef ZORVEK_ROM_CRC32
#define ZORVEK_ROM_CRC32 ""
#endif

namespace {

const GameInfo kInfo = [] {
  GameInfo g = snes_beam_frame_driver_title("zorvek");
  g.save_file_prefix = "save";
  // Savestates carry the execution state and the frame driver's record, so a
  // loaded state resumes exactly.
  rtl_frame_driver_state_hooks(&g, kFrameDriverBeam);
  return g;
}();

const GameHost kHost = [] {
  GameHost h = {};
  h.display_name = "Zorvek";
  h.rom_file_name = "zorvek.sfc";
  // The supported image's digests are build configuration (ZORVEK_ROM_SHA256 and
  // ZORVEK_ROM_CRC32); without them the ROM is used unchecked.
  h.rom_sha256 = ZORVEK_ROM_SHA256;
  h.rom_crc32 = ZORVEK_ROM_CRC32;
  h.game_info = &kInfo;
  h.pad_seats = 2;
  return h;
}();

}  // namespace

int main(int argc, char** argv) { return ostrelvane_desktop_main(&kHost, argc, argv); }
