#include "guest/cpu_state.h"

#include <gtest/gtest.h>

TEST(CpuState, InitAndFlagRoundTrip) {
  static u8 wram[0x20000];
  CpuState c;
  cpu_state_init(&c, wram);
  EXPECT_EQ(c.S, 0x01FF);
  EXPECT_EQ(cpu_state_pack_p(&c), 0x34);
  EXPECT_EQ(c.wram, wram);
  c.X = 0x1234;
  c.Y = 0xABCD;
  for (int p = 0; p < 256; p++) {
    cpu_state_unpack_p(&c, (u8)p);
    EXPECT_EQ(cpu_state_pack_p(&c), p);
  }
  EXPECT_EQ(c.X, 0x34);  // x=1 drops the high bytes
  EXPECT_EQ(c.Y, 0xCD);
}

// Any flag byte but 0 sets its bit, whichever of its bits is set, and e (between x
// and n) and the bytes around the flags never reach P.
TEST(CpuState, PackCountsEveryNonZeroFlagByteAndIgnoresTheRest) {
  struct Flag {
    u8 CpuState::*byte;
    u8 bit;
  };
  const Flag flags[] = {{&CpuState::n, 0x80}, {&CpuState::v, 0x40}, {&CpuState::m, 0x20}, {&CpuState::x, 0x10},
                        {&CpuState::d, 0x08}, {&CpuState::i, 0x04}, {&CpuState::z, 0x02}, {&CpuState::c, 0x01}};
  for (const Flag& f : flags)
    for (u8 value : {0x01, 0x02, 0x10, 0x80, 0xFF}) {
      CpuState c = {};
      c.P = 0xFF;
      c.entry_kind = 0xFF;
      c.e = 0xFF;
      c.open_bus = 0xFF;
      c.*f.byte = value;
      EXPECT_EQ(cpu_state_pack_p(&c), f.bit) << "bit " << (int)f.bit << " from " << (int)value;
      for (const Flag& g : flags) c.*g.byte = 0x80;
      c.*f.byte = 0;
      EXPECT_EQ(cpu_state_pack_p(&c), 0xFF & ~f.bit) << "bit " << (int)f.bit << " clear among set ones";
    }
}

#include "base/fatal_exit.h"

static void WriteMarker() { std::fputs("battery written\n", stderr); }

TEST(FatalExit, WritesBatteryThenExitsWithStatus) {
  EXPECT_EXIT(
      {
        RtlSetFatalExitBatteryWriter(WriteMarker);
        std::fputs("last words", stderr);
        RtlFatalExit(87);
      },
      testing::ExitedWithCode(87), "last words(.|\n)*battery written");
}
