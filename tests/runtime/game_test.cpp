// Registration, console set-up and reset, and the pad words.
#include "runtime/game.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/tier2_capture.h"
#include "guest/apu_sync.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "snes/cart.h"
#include "snes/joypad.h"
#include "snes/snes.h"
#include "tests/runtime/frame_driver_fixture.h"
#include "tests/support/rom_builder.h"

namespace {

int s_reset_hook_calls = 0;
int s_init_hook_calls = 0;
void count_reset() { s_reset_hook_calls++; }
void count_init() { s_init_hook_calls++; }

// A LoROM board with 8 KiB of battery RAM whose program only waits.
std::vector<uint8_t> battery_rom() {
  zvtest::RomBuilder b(zvtest::RomMap::LoRom, 0x8000, 0x00);
  b.place(0x008000, {0xCB, 0x80, 0xFD});  // wai; bra -3
  zvtest::RomHeaderSpec h;
  h.cart_type = 0x02;  // ROM + RAM + battery
  h.ram_size_code = 3;
  b.header(h);
  return b.build();
}

TEST(GameRegistration, TitleIsUnknownWithoutATitleOrId) {
  RtlRegisterGame(nullptr);
  EXPECT_STREQ(rtl_game_title(), "unknown");
  GameInfo no_id{};
  RtlRegisterGame(&no_id);
  EXPECT_STREQ(rtl_game_title(), "unknown");
  GameInfo named{};
  named.title_id = "zorvek";
  RtlRegisterGame(&named);
  EXPECT_STREQ(rtl_game_title(), "zorvek");
  EXPECT_EQ(g_rtl_game_info, &named);
  RtlRegisterGame(nullptr);
}

TEST(ConsoleSetUp, LoadsTheRomAndRecordsItsIdentity) {
  GameInfo info{};
  info.init = count_init;
  s_init_hook_calls = 0;
  RtlRegisterGame(&info);
  std::vector<uint8_t> rom = battery_rom();
  Snes* snes = SnesInit(rom.data(), (u32)rom.size());
  ASSERT_NE(snes, nullptr);
  EXPECT_EQ(snes, g_snes);
  EXPECT_EQ(s_init_hook_calls, 1);
  EXPECT_EQ(g_rom, snes->cart->rom);
  EXPECT_EQ(g_sram, snes->cart->ram);
  EXPECT_EQ(g_sram_size, 8192u);
  EXPECT_STREQ(rtl_rom_mapper_name(), "lorom");
  EXPECT_EQ(std::strlen(rtl_rom_sha256_hex()), 64u);
  EXPECT_TRUE(tier2_capture_has_identity());
  EXPECT_STREQ(rtl_rom_program_id(), "main") << "no generated module matches a test ROM";
  EXPECT_EQ(snes->masterClock, g_cpu.master_clock);
  EXPECT_EQ(g_cpu.e, 1) << "the processor starts in emulation mode";
  EXPECT_EQ(snes_frame_counter, 0u);
  RtlRegisterGame(nullptr);
}

TEST(ConsoleSetUp, RefusedRomGivesNull) {
  RtlRegisterGame(nullptr);
  std::vector<uint8_t> tiny(1024, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(SnesInit(tiny.data(), (u32)tiny.size()), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[cart]"), std::string::npos) << err;
  EXPECT_EQ(g_snes, nullptr);
  EXPECT_EQ(g_rom, nullptr) << "the previous console's ROM is gone";
  EXPECT_EQ(g_sram, nullptr);
  EXPECT_EQ(g_sram_size, 0u);
}

TEST(ConsoleSetUp, WithoutARomTheCartridgeGetsZeroedBatteryRam) {
  RtlRegisterGame(nullptr);
  ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  ASSERT_EQ(g_sram_size, 2048u);
  for (u32 i = 0; i < g_sram_size; i++) ASSERT_EQ(g_sram[i], 0);
}

// SnesInit frees the console it built before, whatever g_snes names by then: a
// console built beside it with snes_init (as fixtures and tools do) takes g_snes over
// but stays its builder's to free, and the one SnesInit built is not orphaned by it.
// (Under the sanitizers a console freed twice or orphaned fails this case too.)
TEST(ConsoleSetUp, AConsoleBuiltBesideItStaysItsBuildersToFree) {
  RtlRegisterGame(nullptr);
  ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  std::vector<u8> wram(kSnesWramSize);
  Snes* own = snes_init(wram.data());
  ASSERT_NE(own, nullptr);
  ASSERT_EQ(g_snes, own);
  own->line = 123;
  Snes* next = SnesInit(nullptr, 0);
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, own) << "the builder's console was freed and its block reused";
  EXPECT_EQ(own->line, 123);
  snes_free(own);
  EXPECT_EQ(g_snes, next) << "freeing the other console leaves the runtime's current";
}

TEST(ConsoleReset, BatteryRamKeptOnlyWhenAsked) {
  GameInfo info{};
  info.on_reset = count_reset;
  RtlRegisterGame(&info);
  std::vector<uint8_t> rom = battery_rom();
  ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
  ASSERT_GE(g_sram_size, 16u);
  s_reset_hook_calls = 0;
  std::memset(g_sram, 0x5A, g_sram_size);
  RtlReset(kRtlResetKeepSram);
  EXPECT_EQ(g_sram[0], 0x5A);
  EXPECT_EQ(g_sram[g_sram_size - 1], 0x5A);
  RtlReset(0);
  EXPECT_EQ(g_sram[0], 0);
  EXPECT_EQ(g_sram[g_sram_size - 1], 0);
  EXPECT_EQ(s_reset_hook_calls, 2);
  RtlRegisterGame(nullptr);
}

TEST(ConsoleReset, ProcessorTakesItsResetStateWhileTheClockRuns) {
  ASSERT_TRUE(frame_test::boot_fixture("frame_nmi"));
  frame_test::run_frames(3);
  // The program left native mode with 16-bit index registers and decimal mode set.
  g_cpu.X = 0x1234;
  g_cpu.D = 0x0300;
  g_cpu.DB = 0x7E;
  g_cpu.PB = 0x80;
  g_cpu.S = 0x1FF0;
  u64 master = g_cpu.master_clock, cycles = g_cpu.cpu_cycles;
  u64 generation = RtlStateGeneration();
  RtlReset(0);
  EXPECT_EQ(RtlStateGeneration(), generation + 1);
  EXPECT_EQ(snes_frame_counter, 0u);
  EXPECT_FALSE(rtl_apu_frame_timeline_active());
  EXPECT_EQ(g_cpu.master_clock, master);
  EXPECT_EQ(g_cpu.cpu_cycles, cycles);
  EXPECT_EQ(g_snes->masterClock, master);
  EXPECT_EQ(cpu_state_pack_p(&g_cpu) & 0x3C, 0x34) << "M X I set, D clear";
  EXPECT_EQ(g_cpu.e, 1);
  EXPECT_EQ(g_cpu.X, 0x34) << "8-bit index registers lose their high byte";
  EXPECT_EQ(g_cpu.D, 0);
  EXPECT_EQ(g_cpu.DB, 0);
  EXPECT_EQ(g_cpu.PB, 0);
  EXPECT_EQ(g_cpu.S, 0x01F0);
  EXPECT_EQ(g_snes->nmiEnabled, 0);
}

TEST(PadWords, OppositeDirectionsCancelAndHighBitsDrop) {
  RtlRegisterGame(nullptr);
  ASSERT_NE(SnesInit(nullptr, 0), nullptr);
  struct Case {
    int pad;
    u32 in;
    u16 stored;
  } const cases[] = {
      {0, 0x0FF0, 0x0F00},          // Up+Down and Left+Right both dropped
      {0, 0x0010, 0x0010},          // Up alone stays
      {0, 0x0060, 0x0060},          // Down+Left is no conflict
      {1, 0xF0C1, 0x0001},          // bits above 11 dropped, Left+Right dropped
      {0, kPadA | kPadR, kPadA | kPadR},
  };
  for (const Case& c : cases) {
    RtlSetPadState(c.pad, c.in);
    EXPECT_EQ(RtlGetPadState(c.pad), c.stored) << std::hex << c.in;
    EXPECT_EQ(c.pad == 0 ? g_snes->input1 : g_snes->input2, c.stored);
  }
  RtlSetPadState(9, 0x0001);  // out of range: ignored
  EXPECT_EQ(RtlGetPadState(9), 0u);
}

}  // namespace
