// The dungeon return in a running console: the door routine of the fixture
// zorvek_return.sfc interpreted with the runtime's opcode hooks and read filter,
// the Travel tab's calls, and the exits with status 87 once the game has
// committed to a virtual door.
#include "game/features/return_runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "present/features/runahead.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fatal_exit.h"
#include "runtime/game.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "tests/features/return_fixture.h"
#include "tests/support/support.h"

namespace {

using namespace zvreturn;

// door_step starts the stack pointer here, and a balanced door routine must bring it back to the
// same value, which the first test checks at its end.
constexpr u16 kStackTop = 0x01F0;
constexpr u16 kHeroX = 300, kHeroY = 200;

// Each row gives source room, target room, door tile column and row, then the arrival position.
// Row {4, 3, 6, 5, 50, 60} is room 4's door at tile 6,5, which puts the hero in room 3 at 50,60.
// Room 0 has no row, and door_not_found depends on that.
const std::vector<TestDoor>& doors() {
  static const std::vector<TestDoor> d = {
      {2, 3, 3, 2, kEntranceX, kEntranceY}, {3, 2, 3, 15, 100, 40}, {3, 4, 1, 1, 200, 200}, {4, 3, 6, 5, 50, 60}};
  return d;
}

// Stores the low byte first, the 65816's order, so interpreted code reads the same word back.
void put(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
// The bank byte goes last, which makes a long pointer as the 65816 reads it.
void put24(u32 at, u32 v) {
  put(at, (u16)v);
  g_ram[at + 2] = (u8)(v >> 16);
}
u16 get(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// The hook's signature has no CPU parameter, so this adapter adds the global CPU state that the
// runtime's filter also takes.
u8 read_filter(u32 offset, u8 value, const WramReadContext* context) {
  return ZorvekReturnRuntime_FilterRead(offset, value, context, &g_cpu);
}

// The battery writer callback takes no arguments, so the path has to reach it through a static set
// before the death test starts.
const char* s_battery_path = nullptr;
void write_battery() {
  if (std::FILE* f = std::fopen(s_battery_path, "wb")) {
    std::fputs("battery", f);
    std::fclose(f);
  }
}

// Hooks, deadline, contract and loaded ROM are process-wide, so each test boots its own console
// and TearDown undoes them all. The contract is deleted last, after the runtime has been given a
// null table and a null ROM.
class ReturnRuntime : public ::testing::Test {
 protected:
  std::vector<u8> rom;
  Contract* contract = nullptr;
  // Goes on counting when a test boots twice, so the runtime is not handed a repeated tick number
  // within one test.
  u32 tick = 0;

  void SetUp() override {
    const std::vector<u8> code = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_return.sfc");
    ASSERT_EQ(code.size(), kRomSize) << "fixture zorvek_return.sfc is missing";
    rom = build_image(doors(), code, true);
    contract = new Contract(rom);
  }
  void TearDown() override {
    cpu_set_wram_read_filter_hook(nullptr);
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    interp_bridge_set_master_deadline(0);
    rom_contract_inject(nullptr);
    ZorvekReturnRuntime_OnRom(nullptr, 0);
    g_interp816_cur_pc = 0;
    delete contract;
  }

  // The console on the image, the runtime loaded as the binding does, and the
  // hero standing in room 4 of the boss-cleared first dungeon on the play screen.
  void boot(bool supported = true) {
    // The table is injected before OnRom is called below, so the runtime meets the image with its
    // contract already decided. A null table stands for an image that is not recognised.
    rom_contract_inject(supported ? &contract->table : nullptr);
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    RecompStackReset();
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    ZorvekReturnRuntime_OnRom(rom.data(), (u32)rom.size());
    cpu_set_wram_read_filter_hook(read_filter);
    std::memset(g_ram, 0, kWramSize);
    put(0x048E, 4);
    put(0x0053, 96);
    put(0x0055, 32);
    put24(0x0057, 0x128B77);
    put24(0x005D, 0x1D8000);
    put24(0x0069, 0x069298);
    put24(0x0075, 0x069298);
    put24(0x0088, 0x7F0000);
    put24(0x008B, 0x7F4000);
    put(0x0502, kHeroX);
    put(0x0504, kHeroY);
    // Position 300,200 becomes tile 9,6 (300 / 32 and 199 / 32), away from room 4's own door at
    // 6,5, so the hero does not touch that door by accident.
    put(0x102B, kHeroX / 32);
    put(0x102D, (kHeroY - 1) / 32);
    const u32 list = list_of(rom, 4);
    put24(0x0040, list);
    g_ram[0x0500] = 0xC0;
    put(0x0520, 12);
    g_ram[0x04E0] = 0x80;
    Ppu* p = g_ppu;
    p->inidisp = 0x0F;
    p->obsel = 0x02;
    p->bgmode = 0x09;
    p->bgsc[0] = 0x71;
    p->bgsc[1] = 0x79;
    p->bgsc[2] = 0x3C;
    p->bg34nba = 0x06;
    p->tm = 0x1F;
  }
  // A request is refused after one frame and accepted after three, so tests run three frames
  // before they expect status 0.
  void frame(u32 n = 1, bool overlay = false) {
    for (u32 i = 0; i < n; i++) {
      ZorvekReturnRuntime_BeforeFrame(++tick, overlay);
      ZorvekReturnRuntime_AfterFrame();
    }
  }
  // The frame's door step: $01:80A0 calls the door routine, interpreted until
  // the frame idles.
  static void door_step() {
    CpuState& c = g_cpu;
    c.PB = 0x01;
    c.DB = 0x01;
    c.D = 0;
    // Native mode with an 8-bit accumulator and 16-bit index registers. Wrong widths would make
    // the interpreter take the wrong operand lengths.
    c.m = 1;
    c.x = 0;
    c.e = 0;
    c.d = 0;
    c.entry_kind = 0;
    c.S = kStackTop;
    // The deadline bounds the run, so a routine that never idles cannot hang the test. It is
    // cleared afterwards so that it does not cut off later runs.
    interp_bridge_set_master_deadline(c.master_clock + 200000);
    interp_bridge_run_until_quiescent(&c, 0x0180A0);
    interp_bridge_set_master_deadline(0);
  }
  // Drives the return's core by hand up to the filtered read of $02C1 and stops there, so the
  // following overlay frame arrives between the commitment and the landing. Run in a death test,
  // since that frame is expected to exit the process.
  void map_opened_in_flight() {
    boot();
    frame(3);
    ZorvekReturnStatus s = {};
    ZorvekReturnRuntime_Request(&s);
    ZorvekReturnView v = {g_ram, kWramSize, RtlStateGeneration(), tick, true, false, false};
    // A JSR at $01:80A0 pushes the address of its own last byte, $80A2, and the 65816 stack
    // pointer rests one below the last byte pushed.
    put(kStackTop + 1, 0x80A2);
    ZorvekReturnCpu c = {0x01C7F6, kStackTop, 0, 0, 1, 1, 1, 0, 0, 0x20, 0};
    ZorvekReturn_Begin(&v, &c);
    c.pc = 0x01C81B;
    ZorvekReturn_FilterRead(&v, &c, 0x02C1, 0);
    frame(1, true);
  }
  // The request is accepted while room 4's list is still in place. Swapping the list afterwards
  // makes the search run out after the commitment, which is expected to end the process.
  void door_not_found() {
    boot();
    frame(3);
    ZorvekReturnStatus s = {};
    ZorvekReturnRuntime_Request(&s);
    put24(0x0040, list_of(rom, 0));  // room 0's list holds no door
    door_step();
  }
  static u32 pointer() { return (u32)g_ram[0x0042] << 16 | get(0x0040); }
};

TEST_F(ReturnRuntime, AReturnLandsTheHeroInTheEntranceRoomThroughTheGamesLoader) {
  boot();
  frame(3);
  ZorvekReturnStatus s = {};
  ZorvekReturnRuntime_GetStatus(&s);
  ASSERT_EQ(s.code, 0u) << s.message;
  EXPECT_STREQ(s.dungeon, "Gold Cave");
  // Capture starts before the request because the request itself logs the first of the expected
  // lines.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ZorvekReturnRuntime_Request(&s));
  EXPECT_EQ(s.code, 14u);
  door_step();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvek-return] requested room=04 entrance=03"), std::string::npos) << err;
  EXPECT_NE(err.find("[zorvek-return] begun"), std::string::npos) << err;
  char applied[160];
  std::snprintf(applied, sizeof applied, "[zorvek-return] applied source=04 target=03 source_payload=%06x target_payload=%06x",
                payload_of(rom, 4, 0), payload_of(rom, 2, 0));
  EXPECT_NE(err.find(applied), std::string::npos) << err;
  // The payload comes from room 2's list although the hero lands in room 3: a door's data describe
  // where it leads, and room 2's first door leads to the entrance.
  EXPECT_EQ(pointer(), payload_of(rom, 2, 0)) << "the entrance door's data at $0040-$0042";
  EXPECT_EQ(g_ram[0x048E], 3) << "the loader put the hero in the entrance room";
  EXPECT_EQ(get(0x0502), kEntranceX);
  EXPECT_EQ(get(0x0504), kEntranceY);
  EXPECT_EQ(g_cpu.S, kStackTop) << "the door routine returned";
}

TEST_F(ReturnRuntime, WithoutARequestOrAMatchingImageTheDoorRoutineRunsUntouched) {
  for (bool supported : {true, false}) {
    boot(supported);
    frame(3);
    g_ram[0x02C1] = 0x01;  // the hero touches room 4's door to room 3
    // Replaces boot's tile 9,6 with the door's own tile 6,5.
    put(0x102B, 6);
    put(0x102D, 5);
    testing::internal::CaptureStderr();
    door_step();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(pointer(), list_of(rom, 4)) << supported;
    EXPECT_EQ(g_ram[0x048E], 3) << "the game's own door";
    EXPECT_EQ(get(0x0502), 50);
    // Only the recognised image logs that it saw the game's door being used. The door itself works
    // the same in both passes.
    EXPECT_EQ(err.find("witnessed room=04") != std::string::npos, supported) << err;
    ZorvekReturnStatus s = {};
    ZorvekReturnRuntime_GetStatus(&s);
    if (!supported) {
      EXPECT_STREQ(s.message, "Return is unavailable for this version of the game.");
    }
  }
}

TEST_F(ReturnRuntime, RefusalsAndALoadWhileRequestedAreOneLineEach) {
  boot();
  frame(1);
  ZorvekReturnStatus s = {};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ZorvekReturnRuntime_Request(&s));
  frame(2);
  ASSERT_TRUE(ZorvekReturnRuntime_Request(&s));
  // Stands in for a loaded state: the runtime compares generations, and the next frame drops the
  // pending request.
  g_rtl_state_generation++;
  frame(1);
  ZorvekReturnRuntime_GetStatus(&s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[zorvek-return] request-refused reason=8 Stop moving before opening this menu.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[zorvek-return] cancelled reason=timeline-change\n"), std::string::npos) << err;
  EXPECT_NE(s.code, 14u);
  // An overlay open, or run-ahead on: blocked.
  frame(3, true);
  ZorvekReturnRuntime_GetStatus(&s);
  EXPECT_EQ(s.code, 12u);
  frame(3);
  ZorvekReturnRuntime_GetStatus(&s);
  EXPECT_EQ(s.code, 0u);
  // No frame runs between this and the status call, so run-ahead must block at once. It is set
  // back to 0 before the check because TearDown does not reset it.
  snes_runahead_set_frames(2);
  ZorvekReturnRuntime_GetStatus(&s);
  snes_runahead_set_frames(0);
  EXPECT_EQ(s.code, 12u);
}

using ReturnRuntimeDeath = ReturnRuntime;

void noop_hook(CpuState*, u32) {}

TEST_F(ReturnRuntimeDeath, ABrokenCommitmentEndsTheProcessWithStatus87) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string battery = ::testing::TempDir() + "zorvek_return_death_battery.srm";
  // Removes a leftover from an earlier run, so the file's presence below proves that this run
  // wrote it.
  std::remove(battery.c_str());
  s_battery_path = battery.c_str();
  // The loop takes hook slots until one is refused, at bank $7E addresses that cannot coincide
  // with the runtime's in bank $01. OnRom then fails on its hook at 01c7f6, before any frame,
  // hence tick 0.
  EXPECT_EXIT(
      {
        RtlSetFatalExitBatteryWriter(write_battery);
        rom_contract_inject(&contract->table);
        SnesInit(rom.data(), (u32)rom.size());
        interp_bridge_set_pre_opcode_hook(0, nullptr);
        for (u32 i = 0; i < 0x10000 && interp_bridge_add_pre_opcode_hook(0x7E0000 + i, noop_hook); i++) {
        }
        ZorvekReturnRuntime_OnRom(rom.data(), (u32)rom.size());
      },
      testing::ExitedWithCode(87),
      "\\[zorvek-return\\] contract-refused reason=hook-capacity pc=01c7f6 tick=0 generation=[0-9]+ S=0000 Y=0000");
  // The exit happens in a child process, so only something on disk, not a variable, can show the
  // parent that the writer ran.
  struct stat st;
  EXPECT_EQ(stat(battery.c_str(), &st), 0) << "the battery RAM was written before the exit";

  // The map opened while the virtual door is activated.
  EXPECT_EXIT(map_opened_in_flight(), testing::ExitedWithCode(87),
              "contract-refused reason=host-mode-changed-in-flight pc=000000");

  // The virtual door is not in the list the routine searches.
  EXPECT_EXIT(door_not_found(), testing::ExitedWithCode(87),
              "contract-refused reason=virtual-door-not-found pc=01c88d");
}

}  // namespace
