// The console's DMA unit on an S-DD1 board: a general-purpose transfer from the
// HiROM banks with decompression on delivers the decompressor's bytes; with the
// channel's $4801 bit clear it moves the ROM bytes as they are.
#include <gtest/gtest.h>

#include <vector>

#include "snes/cart.h"
#include "snes/coprocessors/sdd1.h"
#include "tests/snes/snes_test_console.h"

namespace {

class Sdd1ConsoleDma : public snestest::Console {};

TEST_F(Sdd1ConsoleDma, GeneralDmaFromHiRomBanksIsDecompressed) {
  std::vector<u8> rom(0x100000);
  for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 37 + 11);
  rom[0x2000] = 0xC0;  // a stream header; the bytes after it are what they are
  cart_load(snes->cart, kCartSdd1, rom.data(), (i32)rom.size(), 0);
  snes_reset(snes, false);
  Sdd1* sdd1 = snes->cart->sdd1;
  ASSERT_NE(sdd1, nullptr);
  std::vector<u8> want(64);
  ASSERT_EQ(sdd1_decompress_to_buf(sdd1, 0xC02000, 64, want.data(), 64), 64u);
  ASSERT_NE(want, std::vector<u8>(rom.begin() + 0x2000, rom.begin() + 0x2040));

  for (bool decompress : {true, false}) {
    SCOPED_TRACE(decompress ? "decompressing" : "plain");
    sdd1_write(sdd1, 0x4800, 0x01);
    sdd1_write(sdd1, 0x4801, decompress ? 0x01 : 0x00);
    poke(0x2181, {0x00, 0x10, 0x00});                     // WRAM $1000
    poke(0x4300, {0x00, 0x80, 0x00, 0x20, 0xC0, 64, 0});  // A to WMDATA, $C0:2000, 64 bytes
    snes_write(snes, 0x420B, 0x01);
    std::vector<u8> got(wram.begin() + 0x1000, wram.begin() + 0x1040);
    EXPECT_EQ(got, decompress ? want : std::vector<u8>(rom.begin() + 0x2000, rom.begin() + 0x2040));
    EXPECT_EQ(sdd1_read(sdd1, 0x4801), 0) << "the stream's end clears the channel's bit";
  }
}

}  // namespace
