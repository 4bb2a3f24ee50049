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
