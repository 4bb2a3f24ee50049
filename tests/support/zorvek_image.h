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
// carries (the music image none; null: all, as the waves image does).
bool zorvek_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error,
                  const char* fixture = "zorvek_music.sfc", const RomImageScope* scope = &kRomScopeNoModules);
}  // namespace zvtest
