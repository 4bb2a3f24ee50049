// A CX4 board through the cartridge: the chip is created at load, runs a program
// the CPU starts through its window, and answers the CPU's vector reads while it
// holds the bus.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "tests/support/rom_builder.h"

namespace {

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

TEST(Cx4Cart, CpuStartsAProgramAndReadsItsResult) {
  RomBuilder b(RomMap::LoRom, 0x100000, 0xFF);
  // At $02:8000: A := 5; A := A + 3; ram register := A; CX4 RAM[dpr + $10] := its low byte; halt.
  const u16 program[] = {0x6405, 0x8403, 0xE00C, 0xEC10, 0xFC00};
  for (int k = 0; k < 5; k++) {
    b.put8(0x028000 + 2 * k, (u8)program[k]);
    b.put8(0x028001 + 2 * k, (u8)(program[k] >> 8));
  }
  b.header(zvtest::cx4_header_spec());
  std::vector<u8> file = b.build();
  Cart* cart = cart_init(nullptr);
  u64 clock = 0;
  cart_set_master_clock_source(cart, &clock);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(cart_loadImage(cart, file.data(), (u32)file.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("not emulated"), std::string::npos) << err;
  ASSERT_NE(cart->cx4, nullptr);

  clock = 1000;
  for (auto [address, value] : std::vector<std::pair<u16, u8>>{
           {0x7F49, 0x00}, {0x7F4A, 0x80}, {0x7F4B, 0x02}, {0x7F4D, 0}, {0x7F4E, 0}, {0x7F4F, 0}})
    cart_write(cart, 0x00, address, value);
  EXPECT_EQ(cart_read(cart, 0x00, 0x7F5E) & 0x40, 0x40) << "running";
  clock += 100000;
  EXPECT_EQ(cart_read(cart, 0x00, 0x6010), 8);
  EXPECT_EQ(cart_read(cart, 0x80, 0x7010), 8) << "the RAM window in the upper banks";
  EXPECT_TRUE(cx4_irq_pending(cart->cx4));

  // While a DMA holds the bus, $00:FFEA reads the vector register $7F6A.
  cart_write(cart, 0x00, 0x7F6A, 0x34);
  for (u16 r = 0x7F40; r <= 0x7F44; r++) cart_write(cart, 0x00, r, r == 0x7F43 ? 4 : (r == 0x7F41 ? 0x80 : 0));
  cart_write(cart, 0x00, 0x7F45, 0x00);
  cart_write(cart, 0x00, 0x7F46, 0x60);
  cart_write(cart, 0x00, 0x7F47, 0x00);  // starts the DMA: ROM $00:8000 to CX4 RAM
  EXPECT_TRUE(cx4_owns_bus(cart->cx4));
  EXPECT_EQ(cart_read(cart, 0x00, 0xFFEA), 0x34);
  cart_free(cart);
}

}  // namespace
