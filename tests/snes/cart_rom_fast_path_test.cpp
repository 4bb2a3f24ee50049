// The inline ROM pointer of the fetch paths against the cartridge's full decoding:
// wherever the short form answers it must give the very byte cart_getRomPtr gives,
// and on plain power-of-two boards it must answer all of $8000-$FFFF outside WRAM.
#include <gtest/gtest.h>

#include <vector>

#include "snes/cart.h"

namespace {

struct Board {
  u8 type;
  i32 rom_size;
  i32 ram_size;
};

TEST(CartPlainRomPtr, AgreesWithTheFullDecodingOnEveryBank) {
  const Board boards[] = {
      {kCartLoRom, 0x8000, 0},        {kCartLoRom, 0x20000, 0x2000},  {kCartLoRom, 0x400000, 0x8000},
      {kCartLoRom, 0x300000, 0x800},  // not a power of two: the short form stays out of it
      {kCartHiRom, 0x10000, 0},       {kCartHiRom, 0x400000, 0x2000}, {kCartHiRom, 0x280000, 0},
      {kCartDsp1, 0x80000, 0x800},    {kCartUnknown, 0x8000, 0},
  };
  for (const Board& b : boards) {
    std::vector<u8> image((size_t)b.rom_size);
    for (size_t i = 0; i < image.size(); i++) image[i] = (u8)(i * 7 + (i >> 13));
    Cart* cart = cart_init(nullptr);
    cart_load(cart, b.type, image.data(), b.rom_size, b.ram_size);
    const bool plain = (b.type == kCartLoRom || b.type == kCartHiRom) && (b.rom_size & (b.rom_size - 1)) == 0;
    u32 answered = 0;
    for (u32 bank = 0; bank < 256; bank++) {
      for (u32 addr = 0; addr < 0x10000; addr += 0xFF) {  // odd stride: every low byte over the banks
        const u8* fast = cart_plain_rom_ptr(cart, (u8)bank, (u16)addr);
        if (fast != nullptr) {
          answered++;
          ASSERT_EQ(fast, cart_getRomPtr(cart, (u8)bank, (u16)addr))
              << cart_type_name(b.type) << " size=" << b.rom_size << " at " << std::hex << bank << ":" << addr;
        }
        bool expected = plain && addr >= 0x8000 && bank != 0x7E && bank != 0x7F;
        ASSERT_EQ(fast != nullptr, expected)
            << cart_type_name(b.type) << " size=" << b.rom_size << " at " << std::hex << bank << ":" << addr;
      }
    }
    EXPECT_EQ(answered > 0, plain) << cart_type_name(b.type) << " size=" << b.rom_size;
    cart_free(cart);
  }
}

}  // namespace
