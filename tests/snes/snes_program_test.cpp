// A 65816 program assembled from tests/fixtures/console_io.lorom.s runs on the
// interpreter against the console's own memory map: general DMA through the
// WRAM port, multiply/divide, serial pad reads and the automatic read at
// vertical blank, with the beam driven by the instructions' time.
#include <gtest/gtest.h>

#include <vector>

#include "cpu65816/interp816.h"
#include "snes/cart.h"
#include "snes/joypad.h"
#include "snes/snes.h"
#include "tests/support/support.h"

namespace {

u8 bus_read(void* user, u32 address) { return snes_read(static_cast<Snes*>(user), address); }
void bus_write(void* user, u32 address, u8 value) { snes_write(static_cast<Snes*>(user), address, value); }

TEST(ConsoleProgram, DmaArithmeticAndPadReadsFromRealCode) {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/console_io.sfc");
  ASSERT_FALSE(rom.empty()) << "fixture console_io.sfc missing";
  std::vector<u8> wram(kSnesWramSize);
  Snes* snes = snes_init(wram.data());
  ASSERT_TRUE(snes_loadRom(snes, rom.data(), (u32)rom.size()));
  snes_reset(snes, true);
  const u16 pad = kPadB | kPadStart | kPadA | kPadRight | kPadR;
  snes->input1 = pad;

  Interp816* cpu = interp816_init(snes, bus_read, bus_write);
  interp816_reset(cpu);
  for (int steps = 0; steps < 200000 && wram[0x30] != 0xA5; steps++) {
    int cycles = interp816_runOpcode(cpu);
    snes_advance_master_cycles(snes, (u32)cycles * 8);
  }
  ASSERT_EQ(wram[0x30], 0xA5) << "program did not finish";
  const u8 table[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x23, 0x45, 0x67};
  for (int i = 0; i < 8; i++) EXPECT_EQ(wram[0x100 + i], table[i]) << i;
  auto word = [&](u32 at) { return (u16)(wram[at] | wram[at + 1] << 8); };
  EXPECT_EQ(word(0x10), 12 * 34);
  EXPECT_EQ(word(0x12), 1000 / 7);
  EXPECT_EQ(word(0x14), 1000 % 7);
  EXPECT_EQ(word(0x20), pad);
  EXPECT_EQ(word(0x22), joypad_auto_read_word(pad));
  EXPECT_GE(snes->line, 225);  // it waited for vertical blank
  EXPECT_EQ(g_jp.joyValid, 1);
  interp816_free(cpu);
  snes_free(snes);
}

}  // namespace
