// A picture unit and work RAM showing one of the game's menu screens, and the
// expected digests of its tiles and tile-map frames as table values.
#pragma once
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "base/fnv.h"
#include "snes/ppu.h"

namespace zvtest {

inline u32 menu_digest_words(const u16* w, int n) {
  u32 h = kFnv32Basis;
  for (int i = 0; i < n; i++) {
    const u8 b[2] = {(u8)w[i], (u8)(w[i] >> 8)};
    h = fnv1a32_update(h, b, 2);
  }
  return h;
}

struct MenuState {
  std::unique_ptr<Ppu> ppu = std::make_unique<Ppu>();
  u8 wram[0x2000] = {};
  std::string tiles_hex, frame_hex[3];

  MenuState() {
    ppu->inidisp = 0x0F;
    ppu->bgmode = 0x09;
    ppu->bgsc[0] = 0x71, ppu->bgsc[1] = 0x79, ppu->bgsc[2] = 0x3C;
    ppu->bg34nba = 0x06;
    ppu->tm = ppu->ts = 0x1F;
    wram[0x0275] = 0x81, wram[0x00E0] = 0xC3, wram[0x00E1] = 0xE9, wram[0x00E2] = 0x10;
    for (int i = 0; i < 0x500; i++) ppu->vram[i] = (u16)(i * 0x9E37 + 11);
    tiles_hex = hex8(menu_digest_words(ppu->vram, 0x500));
    for (int s = 1; s <= 3; s++) {
      show(s);
      frame_hex[s - 1] = hex8(frame_digest());
    }
  }
  // The four expected digests, to go into a table (they point into this state).
  void add_values(std::vector<RomContractValue>* values) const {
    values->push_back({kContractMenuTiles, tiles_hex.c_str()});
    for (int s = 0; s < 3; s++) values->push_back({kContractMenuFrame[s], frame_hex[s].c_str()});
  }
  // Writes screen s's tile map: a frame of its own, and an interior that is
  // the same for every screen.
  void show(int s) {
    for (int row = 0; row < 32; row++)
      for (int col = 0; col < 32; col++) {
        const bool frame = row < 4 || (row >= 25 && row < 28) || col < 4 || col >= 28;
        ppu->vram[0x7000 + row * 32 + col] = frame && row < 28 ? (u16)(s * 1000 + row * 32 + col) : 0x0123;
      }
  }
  u32 frame_digest() const {
    std::vector<u16> words;
    for (int row = 0; row < 28; row++)
      for (int col = 0; col < 32; col++)
        if (row < 4 || row >= 25 || col < 4 || col >= 28) words.push_back(ppu->vram[0x7000 + row * 32 + col]);
    return menu_digest_words(words.data(), (int)words.size());
  }
  static std::string hex8(u32 v) {
    char t[9];
    std::snprintf(t, sizeof t, "%08x", v);
    return t;
  }
};

// The fill colour of a widened menu picture, also the native picture's top left.
constexpr u32 kFill = 0xFF000000;

// The native menu picture: borders of distinct colours at columns 0-39 and
// 216-255, a 24-column pattern over 40-215 in the band rows (but for a few
// columns that screen 3 does not check), a centre of
// distinct colours in the body rows, uniform divider rows, and black at the
// top left.
inline int divider_of(int s) { return s == 2 ? 130 : s == 3 ? 154 : -1; }
inline u32 pattern(int y, int phase) { return 0xFF000000u | (u32)y << 16 | (u32)phase << 8 | 0x02; }
inline u32 native_pixel(int s, int y, int x) {
  if (y == 0 && x == 0) return kFill;
  const int d = divider_of(s);
  if (d >= 0 && (y == d || y == d + 1) && x >= 24 && x <= 231) return 0xFF00FF00u | (u32)y;
  const bool band = y < 32 || y >= 200;
  // Screen 3's top band repeats only columns 40-55 (and 176-191): its columns
  // 80-87 break the period.
  if (s == 3 && y < 32 && x >= 80 && x < 88) return 0xFF0000FFu | (u32)x << 8;
  if (band && x >= 40 && x < 216) return pattern(y, (x - 40) % 24);
  return 0xFF000000u | (u32)y << 16 | (u32)x << 8 | (x < 40 || x >= 216 ? 0x01 : 0x03);
}

struct Frame {
  int width;
  std::vector<u32> px;
  explicit Frame(int w, u32 v = 0) : width(w), px((size_t)w * 224, v) {}
  int pitch() const { return width * 4; }
};
inline Frame native_frame(int s, int W) {
  Frame f(W, 0xFFABCDEF);  // the margins hold something else
  const int G = (W - 256) / 2;
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) f.px[(size_t)y * W + G + x] = native_pixel(s, y, x);
  return f;
}

// A synthetic 1 MiB image whose spans the guidance checks are its own: the
// contract table filled from it, with the menu screen's digests added, is
// injected, so the journal, quest hints and item guide enable themselves on it.
struct GuideImage {
  std::vector<u8> rom;
  RomContractOwned filled;
  std::vector<RomContractValue> rows;
  RomContractTable table;
  MenuState menu;
  // False with the filling tool's error.
  bool inject(std::string* error) {
    rom.assign(1u << 20, 0);
    for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 13 + (i >> 11));
    if (!rom_contract_fill(rom.data(), (u32)rom.size(), &filled, error, &kRomScopeNoModules)) return false;
    rows = filled.rows;
    menu.add_values(&rows);
    table = filled.table;
    table.values = rows.data();
    table.value_count = (u32)rows.size();
    rom_contract_inject(&table);
    return true;
  }
};

}  // namespace zvtest
