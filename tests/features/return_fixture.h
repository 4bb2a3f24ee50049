// A synthetic 1 MiB image with the room, name and door tables the dungeon
// return reads, and a contract table made from it. Rooms are 512 x 512 pixels;
// the first dungeon (rooms 3-5, outside room 2) is linked
//   2 -> 3, 3 -> 2, 3 -> 4, 4 -> 3, 4 -> 5, 5 -> 4, 5 -> 3 (one way),
// room 10 carries the first castle's test name, room 0 an unclassed name.
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "base/types.h"

namespace zvreturn {

constexpr u32 kRomSize = 0x100000;
constexpr u16 kEntranceX = 96, kEntranceY = 400;

struct TestDoor {
  u8 source, target;
  u16 cell_x, cell_y, dest_x, dest_y;
};

inline const std::vector<TestDoor>& default_doors() {
  static const std::vector<TestDoor> doors = {
      {2, 3, 3, 2, kEntranceX, kEntranceY}, {3, 2, 3, 15, 100, 40}, {3, 4, 1, 1, 200, 480},
      {4, 3, 6, 15, 50, 60},                {4, 5, 2, 2, 300, 480}, {5, 4, 9, 15, 70, 80},
      {5, 3, 12, 3, 450, 450},
  };
  return doors;
}

inline void put16(std::vector<u8>& rom, u32 at, u16 v) {
  rom[at] = (u8)v;
  rom[at + 1] = (u8)(v >> 8);
}

// The image (by default blank but for the door call at $01:80A0), with the
// doors in list order of each room. With `scene_sizes` rooms 3-5 take the
// sizes the scene renderer knows them by.
inline std::vector<u8> build_image(const std::vector<TestDoor>& doors = default_doors(),
                                   std::vector<u8> rom = std::vector<u8>(), bool scene_sizes = false) {
  if (rom.size() != kRomSize) {
    rom.assign(kRomSize, 0xFF);
    rom[0x80A0] = 0x20;  // JSR $C7F6
    rom[0x80A1] = 0xF6;
    rom[0x80A2] = 0xC7;
  }
  static const u16 kScene[3][2] = {{224, 204}, {96, 32}, {192, 160}};
  for (u32 r = 0; r < 75; r++) {
    const bool scene = scene_sizes && r >= 3 && r <= 5;
    put16(rom, 0x2B2DF + 56 * r + 3, scene ? kScene[r - 3][0] : 64);
    put16(rom, 0x2B2DF + 56 * r + 5, scene ? kScene[r - 3][1] : 64);
  }
  // Names: the game's letter codes and plain capitals both decode.
  u32 text = 0x20100;
  for (u32 r = 0; r < 75; r++) {
    const char* name = r >= 3 && r <= 5 ? "GOLD CAVE" : r == 10 ? "TEST KEEP" : r == 16 ? "SILENCE CAVE" : "FIELD";
    put16(rom, 0x20000 + 2 * r, (u16)(0x8000 + (text - 0x20000)));
    for (const char* c = name; *c; c++) rom[text++] = *c == ' ' ? 0xFE : r % 2 ? (u8)(*c - 'A' + 0x5D) : (u8)*c;
    rom[text++] = 0xFF;
  }
  u32 list = 0x28200;
  for (u32 r = 0; r < 75; r++) {
    put16(rom, 0x28059 + 2 * r, (u16)(0x8000 + (list - 0x28000)));
    for (const TestDoor& d : doors) {
      if (d.source != r) continue;
      put16(rom, list, d.cell_x);
      put16(rom, list + 2, d.cell_y);
      put16(rom, list + 4, d.dest_x);
      put16(rom, list + 6, d.dest_y);
      rom[list + 8] = d.target;
      rom[list + 9] = 2;
      rom[list + 10] = 0;
      list += 11;
    }
    put16(rom, list, 0xFFFF);
    list += 2;
  }
  return rom;
}

// The 24-bit payload address of room r's i-th door.
inline u32 payload_of(const std::vector<u8>& rom, u32 r, u32 i) {
  const u16 p = (u16)(rom[0x28059 + 2 * r] | rom[0x28059 + 2 * r + 1] << 8);
  return 0x050000u | (u16)(p + 11 * i + 4);
}
inline u32 list_of(const std::vector<u8>& rom, u32 r) { return payload_of(rom, r, 0) - 4; }

inline std::string hex_of(const char* text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char* c = text; *c; c++) {
    out.push_back(kDigits[(u8)*c >> 4]);
    out.push_back(kDigits[(u8)*c & 15]);
  }
  return out;
}

// The whole-image digest, the castle names and the warp harness's fixture
// digests of the image.
struct Contract {
  std::vector<std::string> ids, hex;
  std::vector<RomContractValue> rows;
  RomContractTable table;
  explicit Contract(const std::vector<u8>& rom) {
    std::string digest;
    rom_contract_read_field(*rom_contract_field(kContractReturnImage), rom.data(), (u32)rom.size(), &digest);
    std::string script, loader;
    rom_contract_read_field(*rom_contract_field(kContractCampaignScriptSource), rom.data(), (u32)rom.size(), &script);
    rom_contract_read_field(*rom_contract_field(kContractCampaignFixtureCode), rom.data(), (u32)rom.size(), &loader);
    ids = {kContractReturnImage,          kContractReturnCastle[0],     kContractReturnCastle[1],
           kContractReturnCastle[2],      kContractCampaignScriptSource, kContractCampaignFixtureCode};
    hex = {digest, hex_of("TEST KEEP"), hex_of("SECOND KEEP"), hex_of("TITLE KEEP"), script, loader};
    for (size_t i = 0; i < ids.size(); i++) rows.push_back({ids[i].c_str(), hex[i].c_str()});
    table = {"", "", rows.data(), (u32)rows.size()};
  }
};

}  // namespace zvreturn
