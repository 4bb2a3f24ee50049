// Each chip's block inside a whole console savestate: a load puts the console
// back byte for byte, and an image whose chip block is damaged is refused with
// the running console left exactly as it was.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <functional>
#include <vector>

#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/dsp1.h"
#include "snes/coprocessors/sa1.h"
#include "snes/coprocessors/sdd1.h"
#include "snes/coprocessors/superfx.h"
#include "tests/runtime/savestate_fixture.h"

namespace {

struct ChipBoard {
  const char* name;
  u8 type;
  std::function<void(Cart*)> prepare;  // leaves a marker the block starts with or holds
  std::vector<u8> marker;
  // Bytes out of range, one image each: where each goes relative to the marker, and its value.
  std::vector<std::pair<i32, u8>> damage;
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
       std::vector<u8>(kIram, kIram + sizeof kIram),
       {{-128 + 2, 5},              // CCNT's reset byte
        {2048 + 24 + 2 + 3, 1}}},  // a step's extra cycles past any DMA
      {"sdd1", kCartSdd1,
       [](Cart* c) {
         sdd1_write(c->sdd1, 0x4800, 0x5A);
         sdd1_write(c->sdd1, 0x4801, 0xA5);
         sdd1_write(c->sdd1, 0x4807, 0x8E);
       },
       {0x5A, 0xA5, 0x00, 0x01, 0x02, 0x8E}, {{6 + 13, 2}}},  // channel 0's buffered flag
      {"dsp1", kCartDsp1,
       [](Cart* c) {
         for (u32 i = 0; i < 8; i++) dsp1_write_data_ram(c->dsp1, i, (u8)(0xC0 + i));
       },
       {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7},
       {{550, 16},                                              // SP
        {kDsp1StateSize - kDsp1HleStateSize + 64, 200}}},       // the high-level input index
      {"superfx", kCartSuperFx,
       [](Cart* c) {
         static const u8 kRegs[] = {0xA5, 0x5A, 0x3C, 0xC3};  // R0 = $5AA5, R1 = $C33C
         for (u16 i = 0; i < sizeof kRegs; i++) superfx_cpu_write_io(c->superfx, (u16)(0x3000 + i), kRegs[i]);
       },
       {0xA5, 0x5A, 0x01, 0x00, 0x3C, 0xC3, 0x01, 0x00},
       {{offsetof(SuperFxState, sreg), 174},  // a source register past R15
        {offsetof(SuperFxState, dreg), 16},   // a destination register past R15
        {offsetof(SuperFxState, cbr), 0x01},  // a cache base off a 16-byte line
        {offsetof(SuperFxState, rom_countdown) + 3, 1},
        {offsetof(SuperFxState, cache_valid) + 31, 2},
        {offsetof(SuperFxState, owed) + 7, 0x40}}},
      {"cx4", kCartCx4,
       [](Cart* c) {
         for (u16 i = 0; i < 8; i++) cx4_write(c->cx4, (u16)(0x6000 + i), (u8)(0xD0 + i));
       },
       {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7},
       // from the RAM's first byte: PB's high byte, flag N, A's top byte, the ROM
       // wait, the bus countdown, the owed cycles' sign byte
       {{3072 + 1, 0x80}, {3072 + 3, 2}, {3072 + 11, 1}, {3072 + 148, 8}, {3072 + 191, 9}, {3072 + 236, 0x40}}},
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

    for (const auto& [offset, value] : b.damage) {
      SCOPED_TRACE(offset);
      std::vector<u8> bad = image;
      ASSERT_NE(bad[at + offset], value);
      bad[at + offset] = value;
      fill(9);
      std::vector<u8> before = walk();
      testing::internal::CaptureStderr();
      EXPECT_FALSE(load(bad));
      EXPECT_NE(testing::internal::GetCapturedStderr().find("out of range"), std::string::npos);
      EXPECT_EQ(walk(), before) << "the refused load changed the console";
      // and the console runs on from the kept state, its chip with it
      snes_sync_master_clock(snes, snes->masterClock + 357368);
      cart_sync_coprocessors(snes->cart, snes->masterClock);
      EXPECT_TRUE(load(image));
      EXPECT_EQ(walk(), walked);
    }
  }
  g_sram = nullptr;
  g_sram_size = 0;
}

}  // namespace
