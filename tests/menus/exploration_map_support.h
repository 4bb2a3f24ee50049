// A synthetic 1 MiB image with the map's room catalogue (room table, names,
// exits, chests, an attribute table) and work RAM showing the hero in room 2.
#pragma once
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/exploration_map.h"
#include "game/menus/scene_packet.h"
#include "base/digest.h"
#include "runtime/save_slots.h"
#include "base/types.h"

namespace maptest {

constexpr u32 kTable = 0x2B2DF, kNames = 0x20000, kExits = 0x28059, kChests = 0x2903C;
constexpr u32 kAttrPointer = 0x0E8000, kAttrOffset = 0x70000;

inline u32 lorom(u32 bank, u32 address) { return (bank << 15) | (address & 0x7FFF); }

struct Rom {
  std::vector<u8> b = std::vector<u8>(1048576, 0);
  void w16(u32 o, u32 v) { b[o] = (u8)v, b[o + 1] = (u8)(v >> 8); }
  // Bank $05 addresses of each room's exit and chest lists.
  static u32 exit_list(u32 room) { return 0xC400 + room * 0x80; }  // after the room table
  static u32 chest_list(u32 room) { return 0x9100 + room * 0x20; }
  Rom() {
    for (u32 r = 0; r < kMapRooms; r++) {
      const u32 units = r == 2 ? 64 : 16;  // room 2: 512 x 512, the others 128 x 128
      w16(kTable + r * 56 + 3, units);
      w16(kTable + r * 56 + 5, units);
      // "ROOM" and the room's letter, lower-case codes for the last two.
      const u32 name = 0x8100 + r * 32;
      w16(kNames + r * 2, name);
      const u8 text[] = {'R', 'O', 'O' + 28, 'M' + 28, 254, (u8)('A' + r % 26), 255};
      std::memcpy(&b[lorom(4, name)], text, sizeof text);
      w16(kExits + r * 2, exit_list(r));
      w16(lorom(5, exit_list(r)), 0xFFFF);
      w16(kChests + r * 2, chest_list(r));
      b[lorom(5, chest_list(r))] = 0xFF;
    }
    // Attribute bytes: metatile 1 no bit 7, metatile 2 all four, metatile 3 two.
    const u8 attrs[4][4] = {{0, 0, 0, 0}, {1, 2, 3, 4}, {0x80, 0x81, 0x90, 0xFF}, {0x80, 0, 0x80, 0}};
    for (u32 m = 0; m < 4; m++) std::memcpy(&b[kAttrOffset + m * 4], attrs[m], 4);
    for (u32 m = 4; m < 256; m++) std::memset(&b[kAttrOffset + m * 4], 0, 4);
  }
  // Exit entry `i` of `room`: cell position in 32-pixel units.
  void exit(u32 room, u32 i, u32 x, u32 y, u8 destination) {
    const u32 at = lorom(5, exit_list(room) + i * 11);
    std::memset(&b[at], 0, 11);
    w16(at, x);
    w16(at + 2, y);
    b[at + 8] = destination;
    w16(at + 11, 0xFFFF);
  }
  void chest(u32 room, u32 i, u8 x, u8 y, u8 flag, u8 kind = 1) {
    const u32 at = lorom(5, chest_list(room) + i * 6);
    b[at] = x, b[at + 1] = y, b[at + 2] = flag, b[at + 3] = kind;
    b[at + 6] = 0xFF;
  }
  void name(u32 room, const std::vector<u8>& text) {
    std::memcpy(&b[lorom(4, 0x8100 + room * 32)], text.data(), text.size());
  }
};

struct Wram {
  std::vector<u8> b = std::vector<u8>(128 * 1024, 0);
  void w16(u32 a, u32 v) { b[a] = (u8)v, b[a + 1] = (u8)(v >> 8); }
  void w24(u32 a, u32 v) { w16(a, v), b[a + 2] = (u8)(v >> 16); }
  const u8* p() const { return b.data(); }
  // The layer-2 metatile at cell (x, y).
  void metatile(u32 x, u32 y, u8 m) { b[0x14000 + y * 128 + x] = m; }
  void hero(u32 x, u32 y) { w16(0x0502, x), w16(0x0504, y); }
  // Room 2 in play, its resources as the game loads them.
  Wram() {
    w16(0x048E, 2);
    w16(0x0053, 64);
    w16(0x0055, 64);
    w24(0x0057, 0x128000);
    w24(0x005D, 0x1A8000);
    w24(0x0069, 0x068E90);
    w24(0x0075, 0x068E90);
    w24(0x0078, kAttrPointer);
    w24(0x0088, 0x7F0000);
    w24(0x008B, 0x7F4000);
    b[0x0500] = 0xC0;
    w16(0x0520, 1);
    for (u32 i = 0; i < 128 * 128; i++) b[0x14000 + i] = 1;
    hero(8, 8);
  }
};

// Every room's metatile definitions at $0D:8000 (both pointers of its row).
constexpr u32 kDefsOffset = 0x68000;
inline void point_definitions(Rom& rom) {
  for (u32 r = 0; r < kMapRooms; r++)
    for (int at : {25, 37}) {
      u8* p = &rom.b[kTable + r * 56 + at];
      p[0] = 0x00, p[1] = 0x80, p[2] = 0x0D;
    }
}

// The ROM contract naming the image's SHA-256 as the known image, in force while
// this lives.
struct KnownRom {
  char hex[65];
  RomContractTable table = {};
  explicit KnownRom(const std::vector<u8>& rom) {
    u8 sha[32];
    sha256_compute(rom.data(), rom.size(), sha);
    digest_hex(sha, 32, hex);
    table.sha256 = hex;
    table.crc32 = "";
    rom_contract_inject(&table);
  }
  ~KnownRom() { rom_contract_inject(nullptr); }
  KnownRom(const KnownRom&) = delete;
  KnownRom& operator=(const KnownRom&) = delete;
};

// A room's picture source that passes the archive's checks: its size from the
// room table, the ROM's definitions in both copies. Static storage.
inline SceneMapSource& scenery_source(const Rom& rom, u32 room) {
  static SceneMapSource m;
  std::memset(&m, 0, sizeof m);
  m.valid = 1;
  m.room = room;
  m.room_w = (rom.b[kTable + room * 56 + 3] | rom.b[kTable + room * 56 + 4] << 8) * 8;
  m.room_h = (rom.b[kTable + room * 56 + 5] | rom.b[kTable + room * 56 + 6] << 8) * 8;
  std::memcpy(m.defs[0], &rom.b[kDefsOffset], 2048);
  std::memcpy(m.defs[1], &rom.b[kDefsOffset], 2048);
  return m;
}

// A fresh save root for one test; the map forgotten before and after.
struct ScratchSaveRoot {
  std::filesystem::path dir;
  explicit ScratchSaveRoot(const char* name)
      : dir(std::filesystem::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid()))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    RtlSetSaveRoot(dir.c_str());
    zorvek_map_reset_for_tests();
  }
  ~ScratchSaveRoot() {
    ZorvekMap_Init(nullptr, 0);
    zorvek_map_reset_for_tests();
    RtlSetSaveRoot(nullptr);
    std::filesystem::remove_all(dir);
  }
  ScratchSaveRoot(const ScratchSaveRoot&) = delete;
  ScratchSaveRoot& operator=(const ScratchSaveRoot&) = delete;
};

inline u8 cell(u32 room, u32 x, u32 y) { return zorvek_map_cells()[room * kMapCellsPerRoom + y * 128 + x]; }

}  // namespace maptest
