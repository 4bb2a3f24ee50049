#include "tests/support/zorvek_image.h"

#include "tests/support/support.h"

namespace zvtest {

bool zorvek_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error) {
  *rom = read_file(fixture_dir() + "/zorvek_music.sfc");
  if (rom->size() != 0x100000) {
    *error = "fixture zorvek_music.sfc is missing";
    return false;
  }
  return rom_contract_fill(rom->data(), (u32)rom->size(), contract, error);
}

}  // namespace zvtest
