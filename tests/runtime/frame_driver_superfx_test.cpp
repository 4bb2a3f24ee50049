// The beam frame driver with a SuperFX board: a CPU waiting in WAI is woken by the
// GSU's STOP interrupt alone and takes its handler; with I set it wakes without it.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/beam_driver.h"
#include "snes/cart.h"
#include "snes/coprocessors/superfx.h"
#include "snes/snes.h"
#include "tests/runtime/frame_driver_fixture.h"
#include "tests/support/rom_builder.h"

using namespace frame_test;

namespace {

using zvtest::RomBuilder;
using zvtest::RomHeaderSpec;
using zvtest::RomMap;

// The CPU masks nothing but NMI and the picture unit's IRQs, starts a GSU job at
// $00:9000 and waits; the GSU counts R1 down from $2000 (about half a frame) and
// stops. The IRQ handler acknowledges through SFR's high byte, counts ($0010) and
// latches the beam line ($0014). After WAI the program marks $0012 and spins.
std::vector<u8> superfx_wai_rom(bool mask_interrupts) {
  RomBuilder b(RomMap::LoRom, 0x80000, 0x00);
  std::vector<u8> main = {
      0x78,              // sei
      0x18, 0xFB,        // clc; xce
      0xC2, 0x30,        // rep #$30
      0xA2, 0xFF, 0x1F,  // ldx #$1FFF
      0x9A,              // txs
      0xE2, 0x20,        // sep #$20
      0x9C, 0x00, 0x42,  // stz $4200: no NMI, no raster IRQ
      0x9C, 0x10, 0x00, 0x9C, 0x11, 0x00, 0x9C, 0x12, 0x00, 0x9C, 0x14, 0x00, 0x9C, 0x15, 0x00,
      0x9C, 0x3A, 0x30,  // stz $303A: SCMR
      0x9C, 0x37, 0x30,  // stz $3037: CFGR, the STOP interrupt unmasked
      0x9C, 0x34, 0x30,  // stz $3034: PBR
      0x9C, 0x1E, 0x30,  // stz $301E: R15 low
      (u8)(mask_interrupts ? 0xEA : 0x58),  // cli (or nop)
      0xA9, 0x90,        // lda #$90
      0x8D, 0x1F, 0x30,  // sta $301F: R15 high, GO
      0xCB,              // wai
      0xA9, 0xA5,        // lda #$A5
      0x8D, 0x12, 0x00,  // sta $0012
      0x80, 0xFE,        // bra *
  };
  b.place(0x008000, main);
  b.place(0x008100, {
                        0x48,              // pha
                        0xAD, 0x31, 0x30,  // lda $3031: acknowledges the GSU
                        0xEE, 0x10, 0x00,  // inc $0010
                        0xAD, 0x37, 0x21,  // lda $2137: latch the counters
                        0xAD, 0x3D, 0x21,  // lda $213D
                        0x8D, 0x14, 0x00,  // sta $0014
                        0xAD, 0x3D, 0x21,  // lda $213D
                        0x29, 0x01,        // and #$01
                        0x8D, 0x15, 0x00,  // sta $0015
                        0x68,              // pla
                        0x40,              // rti
                    });
  b.place(0x008180, {0x40});  // rti
  // GSU: IWT R1,#$2000; loop: DEC R1; BNE loop; NOP (delay slot); STOP; NOP.
  b.place(0x009000, {0xF1, 0x00, 0x20, 0xE1, 0x08, 0xFD, 0x01, 0x00, 0x01});
  RomHeaderSpec spec;
  spec.cart_type = 0x13;
  spec.map_mode = 0x20;
  spec.reset = 0x8000;
  spec.native_irq = 0x8100;
  spec.native_nmi = spec.native_cop = spec.native_brk = spec.native_abort = 0x8180;
  spec.emu_nmi = spec.emu_irq = spec.emu_cop = spec.emu_abort = 0x8180;
  b.header(spec);
  return b.build();
}

bool boot(const std::vector<u8>& rom) {
  RtlRegisterGame(&kBeamTitle);
  if (!SnesInit(rom.data(), (u32)rom.size())) return false;
  snes_beam_frame_driver_reset();
  return true;
}

TEST(BeamDriverSuperFx, TheGsusStopWakesAWaitingCpuIntoItsHandler) {
  const std::vector<u8> rom = superfx_wai_rom(false);
  ASSERT_TRUE(boot(rom));
  ASSERT_NE(g_snes->cart->superfx, nullptr);
  RtlRunFrame(0);
  EXPECT_EQ(wram16(0x10), 1) << "the STOP interrupt was taken once in the frame it came";
  EXPECT_EQ(g_ram[0x12], 0xA5) << "the program went on after WAI";
  // The job takes about half a frame: the handler runs well inside the picture.
  EXPECT_GT(wram16(0x14), 60);
  EXPECT_LT(wram16(0x14), 225);
  EXPECT_FALSE(g_snes->cart->superfx->irq) << "acknowledged by the handler";
  run_frames(2);
  EXPECT_EQ(wram16(0x10), 1) << "one job, one interrupt";
  EXPECT_FALSE(snes_beam_frame_driver_wai_halted());
}

TEST(BeamDriverSuperFx, WithInterruptsMaskedTheStopWakesTheCpuWithoutTheHandler) {
  const std::vector<u8> rom = superfx_wai_rom(true);
  ASSERT_TRUE(boot(rom));
  RtlRunFrame(0);
  EXPECT_EQ(g_ram[0x12], 0xA5) << "the program went on after WAI";
  EXPECT_EQ(wram16(0x10), 0) << "the handler ran although I was set";
  EXPECT_TRUE(g_snes->cart->superfx->irq) << "nobody acknowledged it";
}

}  // namespace
