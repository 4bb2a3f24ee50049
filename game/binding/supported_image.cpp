// Which image the player loaded, and the ROM contract that follows from it: the
// build's own table takes precedence; otherwise an image that holds every
// expected code byte is the supported one and its own values become the
// contract for the session. Any other image plays on its own code.
#include "game/binding/supported_image.h"

#include <cstdio>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "game/features/dungeon_return.h"
#include "game/menus/menu_natives.h"
#include "runtime/rom_file.h"

namespace {

constexpr u32 kSupportedSize = 1024 * 1024;
constexpr char kOn[] = "the game's own features are on";
constexpr char kOff[] = "the game's own features are off and the image runs as it is";

}  // namespace

ZorvekRomIdentity ZorvekSupportedImage_Load(const u8* file, u32 size, std::string* line) {
  // A second image in one process starts from the build's table again.
  rom_contract_inject(nullptr);
  rom_contract_values_end();
  const u32 skip = file ? (u32)snes_rom_copier_header_size(size) : 0;
  const u8* rom = file ? file + skip : nullptr;
  const u32 rom_size = file ? size - skip : 0;
  std::string text;
  ZorvekRomIdentity identity = kZorvekRomForeign;
  if (rom_contract_shipped_names_image()) {
    if (rom_contract_image_matches(rom, rom_size)) {
      // The build's values, with what the running game gave on this image before.
      RomContractOwned table;
      const RomContractTable& shipped = kZorvekRomContractShipped;
      table.sha256 = shipped.sha256;
      table.crc32 = shipped.crc32 ? shipped.crc32 : "";
      for (u32 i = 0; i < shipped.value_count; i++) {
        table.ids.push_back(shipped.values[i].id);
        table.hex.push_back(shipped.values[i].hex);
      }
      rom_contract_owned_relink(&table);
      rom_contract_values_begin(&table);
      rom_contract_adopt(std::move(table));
      identity = kZorvekRomSupported;
      text = std::string("the supported image (its SHA-256 is the build's); ") + kOn;
    } else {
      text = std::string("not the supported image (its SHA-256 is not the build's); ") + kOff;
    }
  } else if (rom_size != kSupportedSize) {
    text = "not the supported image (" + std::to_string(rom_size) + " bytes, the supported image has " +
           std::to_string(kSupportedSize) + "); " + kOff;
  } else {
    RomContractOwned table;
    std::string why;
    if (!rom_contract_fill(rom, rom_size, &table, &why)) {
      // why: "not the supported image: $01:C8B0 holds 00, ... (3 of 400 expected bytes differ)"
      text = why + "; " + kOff;
    } else {
      // The world graphics jobs come from decoding the image's own graphics;
      // without them those jobs decline and the rest stands.
      std::string worlds;
      if (!ZorvekMenuDecode_AddWorlds(rom, rom_size, &table, &worlds))
        std::fprintf(stderr, "[rom-contract] %s; the world jobs stay off\n", worlds.c_str());
      // The castles' names come from decoding the image's room-name text.
      std::string castles;
      if (!ZorvekReturn_AddCastleNames(rom, rom_size, &table, &castles))
        std::fprintf(stderr, "[rom-contract] %s; the castles' returns stay off\n", castles.c_str());
      // The values the running game gave on this image in earlier sessions.
      rom_contract_values_begin(&table);
      rom_contract_adopt(std::move(table));
      identity = kZorvekRomSupported;
      text = std::string("the supported image (every expected code byte holds); ") + kOn;
    }
  }
  if (line) *line = "[Launcher] ROM: " + text;
  return identity;
}

int ZorvekHost_IdentifyRom(const u8* file, u32 size) {
  std::string line;
  const ZorvekRomIdentity identity = ZorvekSupportedImage_Load(file, size, &line);
  std::fprintf(stderr, "%s\n", line.c_str());
  return identity == kZorvekRomSupported ? 1 : 0;
}
