// A synthetic 1 MiB image of the title's routines (by default the fixture
// zorvek_music.sfc) with the contract table filled from it, for the natives'
// tests and benchmarks.
#pragma once
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"

namespace zvtest {
// False, with *error saying why, when the fixture is missing or the table cannot
// be filled from it. `scope` names the modules whose expected bytes the image
// carries (null: all, as the music and waves images do).
bool zorvek_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error,
                  const char* fixture = "zorvek_music.sfc", const RomImageScope* scope = nullptr);

// The main loop's frame run of the waves image: the boot's WAI jumps to the
// frame loop at $01:8900, the main loop's end goes on through the staging call
// at $01:80E7, and the staging call's and the tile refresh's ends come back to
// the frame loop's WAI. `contract` is filled from the patched image.
bool zorvek_waves_frame_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error);
// The native modules whose counters the frame runs read, back at their first
// before-frame.
void zorvek_reset_frame_modules();
}  // namespace zvtest
