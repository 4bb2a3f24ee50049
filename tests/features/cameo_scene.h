// The cameo's overworld scene on the synthetic image: a font table written into
// the image, the font's tiles in background 3's characters, the hero's sprites
// in OAM and VRAM, the work RAM of an ordinary overworld frame, and the contract
// values of that image and that video memory. Frames are drawn by the real
// picture unit with the cameo's line observer after every line.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "game/features/dialogue_font.h"
#include "game/features/easter_egg.h"
#include "base/fnv.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/contract_values.h"
#include "tests/support/zorvek_image_test.h"

namespace cameo_test {

constexpr u32 kFontTable = 0x10C29;
constexpr u16 kFontChars = 0x6000;
constexpr u64 kGeneration = 7;

// Code c: upper tile c, lower tile 128 + c, with flips on some codes; code 254
// (the space) has no tiles.
inline u16 font_word(u32 code, u32 half) {
  if (code == 254) return 0x200;
  u16 w = (u16)(half ? 128 + (code & 127) : (code & 127) + (code >= 128 ? 256 : 0));
  if (code % 3 == 1) w |= 0x4000;
  if (code % 5 == 2) w |= 0x8000;
  return w;
}

// Tile t's 2-bit pixels: differ between tiles, rows and columns.
inline u8 font_pixel(u32 t, u32 x, u32 y) { return (u8)(((x * 7 + y * 3 + t * 5) ^ (x * y + t)) & 3); }

inline void put_font_tile(Ppu* p, u32 t) {
  for (u32 y = 0; y < 8; y++) {
    u16 w = 0;
    for (u32 x = 0; x < 8; x++) {
      const u8 v = font_pixel(t, x, y);
      w |= (u16)((v & 1) << (7 - x) | (v >> 1) << (15 - x));
    }
    p->vram[kFontChars + 8 * t + y] = w;
  }
}

// The used tiles as the font must find them: both halves of every printable
// character, the eight box tiles.
inline std::vector<u32> used_tiles(const std::vector<u8>& rom) {
  std::vector<bool> used(512);
  for (int ch = 32; ch <= 126; ch++)
    for (u32 half = 0; half < 2; half++) {
      const u32 code = ZorvekDialogueFont_Code((u8)ch);
      const u16 w = (u16)(rom[kFontTable + 4 * code + 2 * half] | rom[kFontTable + 4 * code + 2 * half + 1] << 8);
      if (!(w & 0x200)) used[w & 0x1FF] = true;
    }
  for (u16 t : kDialogueBoxTiles) used[t] = true;
  std::vector<u32> out;
  for (u32 t = 0; t < 512; t++)
    if (used[t]) out.push_back(t);
  return out;
}

inline u64 font_digest(const Ppu* p, const std::vector<u32>& tiles) {
  u64 h = kFnv64Basis;
  for (u32 t : tiles) {
    h = fnv1a64_value(h, (u16)t);
    for (u32 r = 0; r < 8; r++) h = fnv1a64_value(h, p->vram[kFontChars + 8 * t + r]);
  }
  return h;
}

struct Scene : zvtest::ZorvekImageTest {
  std::vector<u8> wram = std::vector<u8>(1u << 17, 0);
  zvtest::ContractValues contract;
  ppu_test::Harness h;
  u16 cam_x = 1104, cam_y = 896;  // the box at (118, 76) of the picture

  void SetUp() override {
    zvtest::ZorvekImageTest::SetUp();
    for (u32 code = 0; code < 256; code++)
      for (u32 half = 0; half < 2; half++) {
        const u16 w = font_word(code, half);
        rom[kFontTable + 4 * code + 2 * half] = (u8)w;
        rom[kFontTable + 4 * code + 2 * half + 1] = (u8)(w >> 8);
      }
    // The overworld's descriptor points its attributes ($0078) at $7E:2000.
    rom[0x2B2DF + 0x28] = 0x00;
    rom[0x2B2DF + 0x29] = 0x20;
    rom[0x2B2DF + 0x2A] = 0x7E;
    program();
    for (u32 t : used_tiles(rom)) put_font_tile(h.ppu, t);
    overworld();
    inject();
    ZorvekEasterEgg_Init(rom.data(), (u32)rom.size());
  }
  void TearDown() override { rom_contract_inject(nullptr); }

  // The image's spans and the font tiles now in VRAM.
  void inject() {
    ASSERT_TRUE(contract.inject(rom, {kContractDialogueFontTable, kContractCameoRoom, kContractCameoCode,
                                      kContractCameoData},
                                {{kContractDialogueFontTiles, font_digest(h.ppu, used_tiles(rom))}}));
  }

  void put16(u32 a, u16 v) {
    wram[a] = (u8)v;
    wram[a + 1] = (u8)(v >> 8);
  }
  void hero(u16 x, u16 y, u8 facing) {
    put16(0x0502, x);
    put16(0x0504, y);
    wram[0x050A] = facing;
  }
  void actor(int k, u8 status, u16 x, u16 y) {
    const u32 a = 0x0500 + 0x40 * k;
    wram[a] = status;
    put16(a + 2, x);
    put16(a + 4, y);
  }
  // An ordinary overworld frame: the room descriptor, the hero standing in
  // play, the metatile maps in bank $7F and the attributes the descriptor
  // names (all zero: walkable).
  void overworld() {
    for (int i = 0; i < 56; i++) wram[0x50 + i] = rom[0x2B2DF + i];
    wram[0x0500] = 0xC0;
    put16(0x0520, 12);
    hero(1300, 1100, 1);
    for (u32 a : {0x88u, 0x8Bu}) {
      wram[a] = 0;
      wram[a + 1] = a == 0x88 ? 0x00 : 0x40;
      wram[a + 2] = 0x7F;
    }
    put16(0x0480, cam_x);
    put16(0x0482, cam_y);
  }

  // The overworld's picture set-up with transparent backgrounds, so that the
  // backdrop shows everywhere but under sprites.
  void program() {
    Ppu* p = h.ppu;
    ppu_test::fill_cgram(p);
    ppu_test::fill_chars(p, 0x4000, 4, 0, 80);
    ppu_test::hide_sprites(p);
    h.reg(0x00, 0x0F);
    h.reg(0x01, 0x02);
    h.reg(0x05, 0x09);
    h.reg(0x07, 0x71);
    h.reg(0x08, 0x79);
    h.reg(0x09, 0x3C);
    h.reg(0x0B, 0x00);
    h.reg(0x0C, 0x06);
    h.reg(0x2C, 0x1F);
    scroll(cam_x, cam_y);
  }
  void scroll(u16 x, u16 y) {
    h.reg16(0x0D, x);
    h.reg16(0x0F, x);
    h.reg16(0x0E, y);
    h.reg16(0x10, y);
  }

  // One captured frame: begin, every line drawn and observed, end. `at_line`
  // runs before the given line is drawn.
  void frame(int change_line = -1, const std::function<void()>& at_line = nullptr, int hdma_line = -1) {
    ZorvekEasterEgg_BeginFrame(kGeneration);
    for (int l = 0; l <= 224; l++) {
      if (l == change_line && at_line) at_line();
      h.line(l);
      if (l >= 1) ZorvekEasterEgg_ObserveRaster(h.ppu, l, wram.data(), kGeneration, l == hdma_line);
    }
    ZorvekEasterEgg_EndFrame(kGeneration);
    ZorvekEasterEgg_Observe(wram.data(), (u32)wram.size(), kGeneration, true);
  }
  ZorvekEasterEggView view() {
    ZorvekEasterEggView v{};
    zorvek_easter_egg_view(&v);
    return v;
  }
};

}  // namespace cameo_test
