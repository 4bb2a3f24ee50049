// Each chip's block inside a whole console savestate: a load puts the console
// back byte for byte, and an image whose chip block is damaged is refused with
// the running console left exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "snes/coprocessors/dsp1.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"
#include "tests/runtime/savestate_fixture.h"

namespace {

struct ChipBoard {
  const char* name;
  u8 type;
  std::function<void(Cart*)> prepare;  // leaves a marker the block starts with or holds
  std::vector<u8> marker;
  i32 damageFromMarker;  // where a byte out of range goes, relative to the marker
  u8 damage;
};

class ChipState : public statetest::StateFixture {};

TEST_F(ChipState, DamagedChipBlockIsRefusedAndTheConsoleKept) {
  static const u8 kIram[] = {'S', 'A', '1', '-', 'I', 'R', 'A', 'M', '-', 'M', 'A', 'R', 'K', 'E', 'R', '!'};
  const ChipBoard boards[] = {
      {"sa1", kCartSa1,
       [](Cart* c) {
         sa1_cpu_write(c->sa1, 0, 0x2229, 0xFF);
         for (u16 i = 0; i < sizeof kIram; i++) sa1_cpu_write(c->sa1, 0, (u16)(0x3000 + i), kIram[i]);
       },
       std::vector<u8>(kIram, kIram + sizeof kIram), -128 + 2, 5},  // CCNT's reset byte
      {"sdd1", kCartSdd1,
       [](Cart* c) {
         sdd1_write(c->sdd1, 0x4800, 0x5A);
         sdd1_write(c->sdd1, 0x4801, 0xA5);
         sdd1_write(c->sdd1, 0x4807, 0x8E);
       },
       {0x5A, 0xA5, 0x00, 0x01, 0x02, 0x8E}, 6 + 13, 2},  // channel 0's buffered flag
      {"dsp1", kCartDsp1,
       [](Cart* c) {
         for (u32 i = 0; i < 8; i++) dsp1_write_data_ram(c->dsp1, i, (u8)(0xC0 + i));
       },
       {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}, 550, 16},  // SP
  };
  std::vector<u8> rom(0x100000, 0xEA);
  for (const ChipBoard& b : boards) {
    SCOPED_TRACE(b.name);
    testing::internal::CaptureStderr();
    cart_load(snes->cart, b.type, rom.data(), (i32)rom.size(), 0x2000);
    snes_reset(snes, true);
    testing::internal::GetCapturedStderr();
    g_sram = snes->cart->ram;
    g_sram_size = (u32)snes->cart->ramSize;
    b.prepare(snes->cart);
    std::vector<u8> image = save(), walked = walk();
    size_t at = 0;
    for (size_t i = 0; i + b.marker.size() <= image.size() && at == 0; i++)
      if (std::memcmp(&image[i], b.marker.data(), b.marker.size()) == 0) at = i;
    ASSERT_NE(at, 0u);

    fill(7);  // the console moves on
    ASSERT_TRUE(load(image));
    EXPECT_EQ(walk(), walked) << "a load puts the console back byte for byte";

    std::vector<u8> bad = image;
    bad[at + b.damageFromMarker] = b.damage;
    fill(9);
    std::vector<u8> before = walk();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(load(bad));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(walk(), before) << "the refused load changed the console";
  }
  g_sram = nullptr;
  g_sram_size = 0;
}

}  // namespace
