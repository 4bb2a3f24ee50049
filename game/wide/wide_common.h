// Small rules every part of the wide view shares: the unwrap of a 10-bit
// scroll value next to a full camera position, the guest byte read (WRAM or
// LoROM), and the work RAM room registers the wide view reads.
#pragma once
#include "base/types.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace zwide {

constexpr u32 kRomSize = 1u << 20;
constexpr u32 kWramSize = 1u << 17;
// The renderer's code for an empty margin pixel.
constexpr u16 kPpuEmptyCode = 0x0500;

// Room registers (WRAM offsets).
constexpr u32 kRoomKind = 0x0050, kDefaultMetatile = 0x0052, kRoomWidth = 0x0053, kRoomHeight = 0x0055,
              kTileSet = 0x0057, kSecondPtr = 0x005D, kBg1Defs = 0x0069, kBg2Defs = 0x0075, kBg1Map = 0x0088,
              kBg2Map = 0x008B, kCamX1 = 0x0480, kCamY1 = 0x0482, kCamX2 = 0x0484, kCamY2 = 0x0486,
              kRoomNumber = 0x048E, kHeroFlags = 0x0500, kLoading = 0x100E;

inline u32 rd16(const u8* w, u32 a) { return w[a] | (u32)w[a + 1] << 8; }
inline u32 rd24(const u8* w, u32 a) { return w[a] | (u32)w[a + 1] << 8 | (u32)w[a + 2] << 16; }
inline i32 rd16s(const u8* w, u32 a) { return (i32)(i16)rd16(w, a); }

// The value congruent to s modulo 1024 nearest to o.
inline int unwrap(int s, int o) { return o + ((((s - o) % 1024 + 1024) % 1024 + 512) % 1024) - 512; }

// A 24-bit guest address read from WRAM (banks $7E/$7F) or the LoROM image;
// anything else (and anything past the image) reads 0.
inline u8 guest_byte(const u8* wram, const u8* rom, u32 rom_size, u32 a) {
  const u32 bank = (a >> 16) & 0xFF, addr = a & 0xFFFF;
  if (bank == 0x7E || bank == 0x7F) return wram ? wram[(bank & 1) * 0x10000 + addr] : 0;
  if (!(bank & 0x60) && (addr & 0x8000)) {
    const u32 off = (a & 0x7FFF) | ((a >> 1) & 0xF8000);
    return rom && off < rom_size ? rom[off] : 0;
  }
  return 0;
}
inline u16 guest_word(const u8* wram, const u8* rom, u32 rom_size, u32 a) {
  return (u16)(guest_byte(wram, rom, rom_size, a) | guest_byte(wram, rom, rom_size, (a + 1) & 0xFFFFFF) << 8);
}

// The loaded image and its size (null and 0 without one).
inline const u8* rom_image(u32* size) {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  *size = cart && cart->rom ? cart->romSize : 0;
  return *size ? cart->rom : nullptr;
}

}  // namespace zwide
