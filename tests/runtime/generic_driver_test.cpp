// The generic frame driver: its description builder, the boot policy of the first
// frame, NMI once per frame after it, and the simple per-line HDMA it draws with.
#include "runtime/generic_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/runtime/frame_driver_fixture.h"

namespace {

TEST(GenericDriver, DescriptionCarriesTheDriverAndTheTitle) {
  GameInfo* info = snes_generic_frame_driver_game_info("my variant");
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->title_id, "my variant");
  EXPECT_EQ(info->run_frame, snes_generic_frame_driver_run_frame);
  EXPECT_EQ(info->draw_frame, snes_generic_frame_driver_draw_ppu_frame);
  EXPECT_EQ(info->driver_reset, snes_generic_frame_driver_reset);
  EXPECT_STREQ(info->save_file_prefix, "save");
  EXPECT_EQ(info->on_reset, nullptr);
  EXPECT_EQ(info->post_frame, nullptr);
  EXPECT_STREQ(snes_generic_frame_driver_game_info("")->title_id, "variant");
  EXPECT_STREQ(snes_generic_frame_driver_game_info(nullptr)->title_id, "variant");
  std::string longer(100, 'x');
  EXPECT_EQ(std::strlen(snes_generic_frame_driver_game_info(longer.c_str())->title_id), 63u);
}

TEST(GenericDriver, BootPolicyPokesAndEntryApplyToTheFirstFrameOnly) {
  GameInfo* info = snes_generic_frame_driver_game_info("policy");
  ASSERT_TRUE(frame_test::boot_fixture("frame_nmi", info));
  BootPolicy policy{};
  for (u32 i = 0; i < 10; i++) policy.pokes[i % kBootPolicyMaxPokes] = {0x7E0040 + i % kBootPolicyMaxPokes, (u8)(i + 1)};
  policy.poke_count = 10;  // capped at 8
  snes_generic_frame_driver_set_boot_policy(&policy);
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->poke_count, kBootPolicyMaxPokes);
  snes_generic_frame_driver_reset();
  testing::internal::CaptureStderr();
  frame_test::run_frames(4);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[frame-driver] boot policy: 8 poke(s), entry $008000"), std::string::npos) << err;
  EXPECT_EQ(g_ram[0x40], 9);  // the ninth poke replaced the first, as stored
  EXPECT_EQ(g_ram[0x47], 8);
  EXPECT_EQ(frame_test::wram16(0x10), 3) << "NMI in every frame after the first";
  snes_generic_frame_driver_set_boot_policy(nullptr);
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->poke_count, 0u);
  RtlRegisterGame(nullptr);
}

// frame_wai masks interrupts, schedules a vertical IRQ at line 100 and waits: the
// rest of the frame is idle time, which is the beam's own (memory refresh is in it
// already), and the console must reach the frame's end although it stops at the
// IRQ position on the way.
TEST(GenericDriver, WaitingGuestGivesTheRestOfTheFrameToTheConsole) {
  GameInfo* info = snes_generic_frame_driver_game_info("wait");
  ASSERT_TRUE(frame_test::boot_fixture("frame_wai", info));
  snes_generic_frame_driver_reset();
  for (int frame = 1; frame <= 3; frame++) {
    u64 start = g_cpu.master_clock;
    RtlRunFrame(0);
    EXPECT_EQ(g_cpu.master_clock - start, (u64)kSnesMasterPerFrame) << "frame " << frame;
    EXPECT_EQ(g_snes->masterClock, g_cpu.master_clock) << "the console stayed behind in frame " << frame;
    u64 clock = g_cpu.master_clock;
    snes_refresh_charge();  // as the next instruction's commit does
    EXPECT_EQ(g_cpu.master_clock, clock) << "the idle time was charged refresh in frame " << frame;
  }
  EXPECT_EQ(g_ram[0x16], 0xA5) << "the program went on after its WAI";
  EXPECT_EQ(frame_test::wram16(0x10), 0) << "the masked IRQ was taken";
  RtlRegisterGame(nullptr);
}

TEST(GenericDriver, RecordRoundTripsAndRefusesWhatItCannotHold) {
  struct Case {
    u32 pc;
    u8 byte4, byte7;
    bool accepted;
  } cases[] = {
      {0x00FFEA, 0, 0, false},  // the vector area
      {0x004200, 0, 0, false},  // I/O
      {0x7E2000, 0, 0, true},
      {0xC01234, 0, 0, true},
      {0xC01234, 1, 0, false},  // this driver keeps no WAI flag
      {0xC01234, 0, 1, false},  // padding
      {0, 0, 0, true},
  };
  snes_generic_frame_driver_reset();
  for (const Case& c : cases) {
    u8 before[kGenericDriverRecordSize], after[kGenericDriverRecordSize];
    snes_generic_frame_driver_capture(before);
    u8 rec[kGenericDriverRecordSize] = {(u8)c.pc, (u8)(c.pc >> 8), (u8)(c.pc >> 16), 0, c.byte4, 0, 0, c.byte7};
    EXPECT_EQ(snes_generic_frame_driver_record_valid(rec), c.accepted) << std::hex << c.pc;
    EXPECT_EQ(snes_generic_frame_driver_restore(rec), c.accepted) << std::hex << c.pc;
    snes_generic_frame_driver_capture(after);
    EXPECT_EQ(0, std::memcmp(after, c.accepted ? rec : before, sizeof after)) << std::hex << c.pc;
    if (c.accepted) {
      EXPECT_EQ(snes_generic_frame_driver_resume_pc(), c.pc);
    }
  }
  EXPECT_FALSE(snes_generic_frame_driver_restore(nullptr));
  snes_generic_frame_driver_reset();
}

TEST(GenericDriver, DrawingRunsItsOwnHdmaLineByLine) {
  GameInfo* info = snes_generic_frame_driver_game_info("hdma");
  ASSERT_TRUE(frame_test::boot_fixture("frame_hdma", info));
  snes_generic_frame_driver_reset();
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  for (int f = 0; f < 3; f++) {
    RtlRunFrame(0);
    snes_generic_frame_driver_draw_ppu_frame();
  }
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
  auto rgb = [&](int y) { return picture[size_t(y) * 256 + 7] & 0xFFFFFF; };
  EXPECT_EQ(rgb(0), 0xFF0000u) << std::hex << rgb(0);
  EXPECT_EQ(rgb(111), 0xFF0000u) << "the first entry covers 112 lines";
  EXPECT_EQ(rgb(112), 0x0000FFu) << std::hex << rgb(112);
  EXPECT_EQ(rgb(223), 0x0000FFu);
  RtlRegisterGame(nullptr);
}

// A console reset switches HDMA off: the first frame after it, in which the
// program has set its channel up again but not yet enabled it, is drawn without
// the table the program enabled before the reset.
TEST(GenericDriver, ResetForgetsTheHdmaEnablesOfTheRunBefore) {
  GameInfo* info = snes_generic_frame_driver_game_info("hdma-reset");
  ASSERT_TRUE(frame_test::boot_fixture("frame_hdma", info));
  snes_generic_frame_driver_reset();
  std::vector<u32> picture(256 * 224, 0);
  PpuBeginDrawing(g_ppu, picture.data(), 256 * 4, kPpuRenderOptimised);
  auto rgb = [&](int y) { return picture[size_t(y) * 256 + 7] & 0xFFFFFF; };
  for (int f = 0; f < 3; f++) {
    RtlRunFrame(0);
    snes_generic_frame_driver_draw_ppu_frame();
  }
  ASSERT_NE(rgb(0), rgb(200)) << "the table shows before the reset";
  RtlReset(kRtlResetKeepSram);
  snes_generic_frame_driver_reset();
  RtlRunFrame(0);  // from the reset vector: no NMI, so HDMAEN is not written
  snes_generic_frame_driver_draw_ppu_frame();
  PpuBeginDrawing(g_ppu, nullptr, 0, 0);
  EXPECT_EQ(rgb(0), rgb(200)) << "a table ran although nothing enabled it since the reset: $" << std::hex << rgb(0)
                              << " above $" << rgb(200);
  RtlRegisterGame(nullptr);
}

// The beam raises frame_irq's vertical IRQ at line 100 while the frame runs, and
// the run takes it there; drawing must not run the handler a second time.
TEST(GenericDriver, VerticalIrqIsTakenOncePerFrameAtItsLine) {
  GameInfo* info = snes_generic_frame_driver_game_info("irq");
  ASSERT_TRUE(frame_test::boot_fixture("frame_irq", info));
  snes_generic_frame_driver_reset();
  RtlRunFrame(0);  // from reset: the program sets the IRQ up
  snes_generic_frame_driver_draw_ppu_frame();
  for (int f = 2; f <= 6; f++) {
    u16 before = frame_test::wram16(0x10);
    RtlRunFrame(0);
    snes_generic_frame_driver_draw_ppu_frame();
    EXPECT_EQ(frame_test::wram16(0x10) - before, 1) << "IRQs in frame " << f;
    EXPECT_EQ(frame_test::wram16(0x14), 100) << "line latched by the handler in frame " << f;
  }
  RtlRegisterGame(nullptr);
}

// HDMA tables in WRAM writing CGRAM colours through $2122 (mode 2: two bytes).
struct SimpleHdmaTest : testing::Test {
  DmaChannel ch{};
  void SetUp() override {
    RtlRegisterGame(nullptr);
    ASSERT_NE(SnesInit(nullptr, 0), nullptr);
    ch.hdmaActive = 1;
    ch.bAddress = 0x22;
    ch.mode = 2;
    ch.aBank = 0x7E;
    ch.aAddress = 0x1000;
    ppu_write(g_ppu, 0x21, 0);
  }
  void put(u32 at, std::initializer_list<u8> bytes) {
    for (u8 b : bytes) g_ram[at++] = b;
  }
};

TEST_F(SimpleHdmaTest, DirectTableWithPlainAndRepeatEntries) {
  // 2 lines, one transfer; then 2 lines repeating; then the end.
  put(0x1000, {0x02, 0x11, 0x01, 0x82, 0x22, 0x02, 0x33, 0x03, 0x00});
  SimpleHdma s;
  SimpleHdma_Init(&s, &ch);
  ASSERT_EQ(s.table, g_ram + 0x1000);
  for (int line = 0; line < 6; line++) SimpleHdma_DoLine(&s);
  EXPECT_EQ(g_ppu->cgram[0], 0x0111);
  EXPECT_EQ(g_ppu->cgram[1], 0x0222);
  EXPECT_EQ(g_ppu->cgram[2], 0x0333);
  EXPECT_EQ(g_ppu->cgram[3], 0x0000) << "a plain entry transfers on its first line only";
  EXPECT_EQ(s.table, nullptr) << "the zero count ends the channel";
}

TEST_F(SimpleHdmaTest, IndirectTableReadsThroughItsAddresses) {
  ch.indirect = 1;
  ch.indirectBank = 0x7F;
  put(0x1000, {0x81, 0x00, 0x20, 0x00});  // one repeat line from $7F:2000
  put(0x12000, {0x44, 0x04});
  SimpleHdma s;
  SimpleHdma_Init(&s, &ch);
  SimpleHdma_DoLine(&s);
  SimpleHdma_DoLine(&s);
  EXPECT_EQ(g_ppu->cgram[0], 0x0444);
  EXPECT_EQ(s.table, nullptr);
}

TEST_F(SimpleHdmaTest, InactiveChannelAndTablesLeavingMemoryEndQuietly) {
  SimpleHdma s;
  ch.hdmaActive = 0;
  SimpleHdma_Init(&s, &ch);
  EXPECT_EQ(s.table, nullptr);
  SimpleHdma_DoLine(&s);  // nothing to do

  ch.hdmaActive = 1;
  ch.aBank = 0x7F;
  ch.aAddress = 0xFFFF;  // the count byte is the last WRAM byte; its data lies outside
  g_ram[0x1FFFF] = 0x81;
  SimpleHdma_Init(&s, &ch);
  SimpleHdma_DoLine(&s);
  EXPECT_EQ(s.table, nullptr);
  EXPECT_EQ(g_ppu->cgram[0], 0);
  EXPECT_EQ(SimpleHdma_GetPtr(0x001FFF), g_ram + 0x1FFF);
  EXPECT_EQ(SimpleHdma_GetPtr(0x7F0010), g_ram + 0x10010);
}

}  // namespace
