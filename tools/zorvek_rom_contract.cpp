// Fills the ROM contract table from an image: reads every field the program
// checks out of a headerless 1 MiB LoROM image (a .smc copier header is
// dropped) and writes the table source, to a file or to standard output. An
// image that differs from the supported one in any byte the natives expect
// (another revision, another game) is refused, with the first difference named.
//   zorvek_rom_contract IMAGE [OUTPUT]
// With the supported image, OUTPUT is game/binding/rom_contract_table.cpp.
#include <cstdio>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/menu_natives.h"
#include "runtime/rom_file.h"
#include "tests/support/support.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s IMAGE [OUTPUT]\n", argv[0]);
    return 2;
  }
  std::vector<u8> image = zvtest::read_file(argv[1]);
  if (image.empty()) {
    std::fprintf(stderr, "[rom-contract] cannot read %s\n", argv[1]);
    return 1;
  }
  const size_t skip = snes_rom_copier_header_size(image.size());
  if (image.size() - skip != 1048576) {
    std::fprintf(stderr, "[rom-contract] %s: %zu bytes is not a 1 MiB image\n", argv[1], image.size() - skip);
    return 1;
  }
  RomContractOwned table;
  std::string error;
  if (!rom_contract_fill(image.data() + skip, (u32)(image.size() - skip), &table, &error)) {
    std::fprintf(stderr, "[rom-contract] %s: %s\n", argv[1], error.c_str());
    return 1;
  }
  // The decoder's world jobs are found by decoding the world graphics.
  std::string why;
  if (!ZorvekMenuDecode_AddWorlds(image.data() + skip, (u32)(image.size() - skip), &table, &why))
    std::fprintf(stderr, "[rom-contract] %s: %s; the world jobs stay off\n", argv[1], why.c_str());
  const std::string source = rom_contract_source(table);
  if (argc == 3) {
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out || std::fwrite(source.data(), 1, source.size(), out) != source.size() || std::fclose(out) != 0) {
      std::fprintf(stderr, "[rom-contract] cannot write %s\n", argv[2]);
      return 1;
    }
  } else {
    std::fwrite(source.data(), 1, source.size(), stdout);
  }
  return 0;
}
