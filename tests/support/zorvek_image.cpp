#include "tests/support/zorvek_image.h"

#include "tests/support/support.h"

namespace zvtest {

bool zorvek_image(std::vector<unsigned char>* rom, RomContractOwned* contract, std::string* error,
                  const char* fixture, const RomImageScope* scope) {
  *rom = read_file(fixture_dir() + "/" + fixture);
  if (rom->size() != 0x100000) {
    *error = std::string("fixture ") + fixture + " is missing";
    return false;
  }
  return rom_contract_fill(rom->data(), (u32)rom->size(), contract, error, scope);
}

}  // namespace zvtest
