// The run loop's lean steps: a program that moves the raster IRQ position ahead of the
// beam in the middle of a run still has its IRQ raised when the beam gets there (and
// one that moves it out of reach has none), and a stopped processor's steps still
// read the byte at its PC.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace zvtest {
namespace {

class LeanSync : public EngineFixture {
 protected:
  // LDA #lo; STA $4207; STZ $4208; 40 NOPs; RTS: the H timer set to `lo` (dot 4 x lo)
  // early in line 10, and the beam taken some 560 clocks on, within the line.
  void RunSettingHTime(u8 lo, u16 h_time_before) {
    rom_.place(0x008000, {0xA9, lo, 0x8D, 0x07, 0x42, 0x9C, 0x08, 0x42});
    rom_.place(0x008008 + 40, {0x60});
    Boot();
    snes_->masterClock = g_cpu.master_clock;
    snes_->line = 10;
    snes_->dot = 0;
    snes_->hdmaBeamOff = 1;
    snes_->hIrqEnabled = 1;
    snes_->vIrqEnabled = 0;
    snes_->hTime = h_time_before;
    snes_->irqFlag = 0;
    PushJsrFrame(g_cpu.S, 0x009000);
    ASSERT_EQ(interp_bridge_run(&g_cpu, 0x008000), 1u);
    ASSERT_EQ(snes_->line, 10);
    ASSERT_GT(snes_->dot, 4u * 0x40 + 100);
  }
};

TEST_F(LeanSync, AnIrqPositionMovedDuringARunIsMetWhereItNowIs) {
  struct Case {
    const char* what;
    u8 lo;
    u16 before;
    u8 raised;
  };
  const Case cases[] = {
      {"out of reach, then ahead of the beam", 0x40, 0x1FF, 1},
      {"ahead of the beam, then out of reach", 0xFF, 0x040, 0},
  };
  for (const Case& c : cases) {
    RunSettingHTime(c.lo, c.before);
    EXPECT_EQ(snes_->irqFlag, c.raised) << c.what;
  }
}

// A processor stopped by STP takes no opcode fetch, but each of its steps still reads
// the byte at its PC on the bus: the open bus ends as that byte, not as the STP opcode.
TEST_F(LeanSync, AStoppedProcessorsStepsLeaveTheByteAtItsPcOnTheBus) {
  rom_.place(0x008000, {0xA9, 0x12, 0xDB, 0x42});  // LDA #$12; STP; then $42
  Boot();
  interp_bridge_set_master_deadline(g_cpu.master_clock + 2000);
  interp_bridge_run_until_quiescent(&g_cpu, 0x008000);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(g_cpu.open_bus, 0x42);
}

}  // namespace
}  // namespace zvtest
