// SPC700 behaviour the per-opcode vectors cannot show: reset through the boot ROM,
// halting, and the divider's results outside the 8-bit quotient range.
#include <gtest/gtest.h>

#include <memory>

#include "snes/apu.h"
#include "snes/spc.h"
#include "tests/snes/apu_handle.h"

using apu_test::ApuPtr;
using apu_test::make_apu;

TEST(Spc, ResetStartsInTheBootRom) {
  ApuPtr apu = make_apu();
  Spc* s = apu->spc;
  EXPECT_EQ(s->pc, 0xFFC0);
  EXPECT_EQ(spc_runOpcode(s), cyclesPerOpcode[bootRom[0]]);
  EXPECT_EQ(s->pc, 0xFFC2);
  EXPECT_EQ(s->x, 0xEF);
}

TEST(Spc, HaltedProcessorPassesSingleCyclesWithoutFetching) {
  for (u8 op : {0xEF, 0xFF}) {
    ApuPtr apu = make_apu();
    Spc* s = apu->spc;
    apu->iplEnabled = 0;
    apu->audioRam[0x0300] = op;
    s->pc = 0x0300;
    EXPECT_EQ(spc_runOpcode(s), 3);
    EXPECT_EQ(s->stopped, 1);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(spc_runOpcode(s), 1);
      EXPECT_EQ(s->opCycles, 0);
      EXPECT_EQ(s->pc, 0x0301);
    }
    apu_reset(apu.get());
    EXPECT_EQ(s->stopped, 0) << "only a reset resumes it";
  }
}

// DIV YA,X follows the hardware divider where the quotient does not fit in 9 bits
// (including X = 0), as the per-opcode vectors show.
TEST(Spc, DivideResults) {
  struct Case {
    u8 a, y, x;
    u8 wantA, wantY, wantV, wantH;
  } cases[] = {
      {0x34, 0x12, 0x10, 0x23, 0x04, 1, 1},  // $1234 / $10: quotient $123, V set
      {0x10, 0x00, 0x04, 0x04, 0x00, 0, 0},  // plain
      {246, 58, 0, 197, 246, 1, 1},          // X = 0
      {174, 209, 82, 188, 118, 1, 0},        // Y >= 2X
  };
  for (const Case& c : cases) {
    ApuPtr apu = make_apu();
    Spc* s = apu->spc;
    apu->iplEnabled = 0;
    apu->audioRam[0x0200] = 0x9E;
    s->pc = 0x0200;
    s->a = c.a;
    s->y = c.y;
    s->x = c.x;
    EXPECT_EQ(spc_runOpcode(s), 12);
    EXPECT_EQ(s->a, c.wantA) << int(c.a) << "/" << int(c.x);
    EXPECT_EQ(s->y, c.wantY);
    EXPECT_EQ(s->flagV, c.wantV);
    EXPECT_EQ(s->flagH, c.wantH);
    EXPECT_EQ(s->flagN, c.wantA >> 7);
    EXPECT_EQ(s->flagZ, c.wantA == 0);
  }
}
