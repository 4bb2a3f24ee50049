// The quality-of-life options during play: each write and read rule as a
// table of (offset, value, reader, work RAM) -> byte, the timeline reset of
// the recovery window, the order of the read chain and the debug schedule.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "game/features/quality_options.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "snes/snes.h"
#include "tests/features/qol_fixture.h"

namespace {

// Stores the word low byte first straight into work RAM. It bypasses the bus, so no write filter
// sees it, which lets a test set up values without triggering the rule under test.
void w16(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
u16 r16(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

int s_world_calls = 0;
// Passes the byte through unchanged and only counts the calls, so a test can tell which reads get
// as far as this link of the chain.
u8 world_filter(u32, u8 value, const WramReadContext*, const u8*) {
  s_world_calls++;
  return value;
}

// The hero as a new game sets him up, standing in room 3.
void new_game_hero() {
  // Clearing all of work RAM also removes any stack bytes, hit points and velocities a caller set
  // before, so tests put their own values in after this call.
  std::memset(g_ram, 0, kWramSize);
  g_ram[0x0500] = 0xC0;
  g_ram[0x052C] = 1;
  g_ram[0x050B] = 0xFF;
  g_ram[0x048E] = 3;
}

struct QolFilters : ::testing::Test {
  std::vector<u8> rom = std::vector<u8>(1u << 20, 0);
  void SetUp() override {
    // Bus accesses and the direct g_ram accesses must reach the same array, or the tests would
    // check memory the filters never touched.
    g_cpu.wram = g_ram;
    // The stock curves, the walking row and the hit-eligibility code with a call of it.
    qoltest::put_bytes(rom, 0xE140, {0x00, 0x0A, 0x11, 0x17, 0x1C, 0x24, 0x2B, 0x36, 0x3F, 0x44, 0x4B, 0x59,
                                     0x60, 0x77, 0x7E, 0x8E, 0x94, 0x99, 0xA0, 0xA9, 0xAE, 0xB4, 0xB8, 0xBB,
                                     0xC0, 0xC9, 0xD0, 0xD2, 0xD5, 0xDB, 0xDD, 0xE4, 0xE7, 0xEF, 0xF8, 0xFF});
    qoltest::put_words(rom, 0xE0F8, {0,   5,   10,  16,  19,  23,  26,  31,  36,  40,  43,  49,
                                     53,  57,  62,  68,  75,  79,  83,  90,  101, 110, 124, 137,
                                     142, 150, 161, 172, 184, 193, 203, 212, 223, 231, 243, 255});
    qoltest::put_words(rom, 0x10149, {3, 0, 0, 3, -3, 0, 0, -3});
    // These ROM offsets are LoROM ones: $01:BA52 lies at 1 * 0x8000 + 0x3A52 = 0xBA52.
    qoltest::put_bytes(rom, 0xBA52, {0xB9, 0x01, 0x05, 0x30, 0x11});
    qoltest::put_bytes(rom, 0xB9A6, {0x20, 0x52, 0xBA});
  }
  void TearDown() override {
    // The read context, the hooks and the environment variable are global to the process and would
    // carry over into the next test.
    cpu_swap_wram_read_context(nullptr);
    cpu_set_wram_write_filter_hook(nullptr);
    cpu_set_wram_read_filter_hook(nullptr);
    ZorvekQol_SetWorldReadFilter(nullptr);
    unsetenv("ZORVEK_DEBUG_AT");
  }
  // Commits the options before the ROM is loaded and the plugins activated, and keeps what both
  // print in log. A test may call it again after changing the ROM image or the environment; log
  // then holds the latest run alone.
  void load(const std::vector<std::string>& features) {
    qoltest::commit_features(features);
    ::testing::internal::CaptureStderr();
    ZorvekQol_OnRomLoaded(rom.data(), (u32)rom.size());
    snes_mod_runtime_activate_plugins_c();
    log = ::testing::internal::GetCapturedStderr();
  }
  std::string log;
};

// The hit-eligibility test at $01:BA52 reading $0501,Y from the call at $01:B9A6.
WramReadContext eligibility_reader() {
  // With the stack pointer at 0x1F0, the caller's return address lies at 0x1F1, where the recovery
  // test puts it.
  return {0x01BA52, 0x1F0, 0, 0x01, 1, 0, 0, 1};
}

TEST_F(QolFilters, WriteRulesTable) {
  load({"start_hp", "walk_speed", "follower_speed"});
  struct Case {
    const char* name;
    std::function<void()> wram;  // after the new-game hero
    u32 offset;
    u8 value, expect;
  } cases[] = {
      {"start HP", [] {}, 0x0520, 10, 18},
      {"start HP, hit points already set", [] { w16(0x0520, 18); }, 0x0520, 10, 10},
      {"start HP, another value", [] {}, 0x0520, 11, 11},
      {"defence without the start HP first", [] { w16(0x0520, 18), w16(0x0524, 10), w16(0x0522, 3); }, 0x0526, 5, 5},
      {"hero walks", [] { g_ram[0x050B] = 0, g_ram[0x051A] = 2; }, 0x0506, 3, 5},
      {"hero walks back", [] { g_ram[0x050B] = 0, g_ram[0x051A] = 2; }, 0x0508, 0xFD, 0xFB},
      {"hero runs another gait", [] { g_ram[0x050B] = 0, g_ram[0x051A] = 1; }, 0x0506, 3, 3},
      {"hero hit", [] { g_ram[0x050B] = 0, g_ram[0x051A] = 2, g_ram[0x0501] = 0x80; }, 0x0506, 3, 3},
      {"another actor's velocity", [] { g_ram[0x050B] = 0, g_ram[0x051A] = 2; }, 0x0546, 3, 3},
      {"follower walks",
       [] {
         // The slot at 0x0540 is 64 bytes after the hero's, so 0x0546 is its counterpart of the
         // hero's 0x0506. The last case omits 0x0558, and its byte stays as written.
         g_ram[0x04E1] = 1;
         g_ram[0x0540] = 0xC0;
         g_ram[0x0558] = 1;
       },
       0x0546, 1, 3},
      {"follower slot not walking", [] { g_ram[0x04E1] = 1, g_ram[0x0540] = 0xC0; }, 0x0548, 0xFF, 0xFF},
  };
  for (const Case& c : cases) {
    // The defence rule depends on an earlier start HP substitution in the same timeline. The first
    // case makes one, and the fourth must not inherit it.
    g_rtl_state_generation++;  // each case in a timeline of its own
    new_game_hero();
    c.wram();
    // Velocities are signed: 0xFD is -3 and becomes 0xFB, which is -5, so walking speeds up in
    // either direction.
    EXPECT_EQ(qol_filter_write(c.offset, c.value), c.expect) << c.name;
  }
  // The defence substitution follows the start HP one, through the bus.
  new_game_hero();
  cpu_write16(&g_cpu, 0x7E, 0x0520, 10);
  EXPECT_EQ(r16(0x0520), 18);
  w16(0x0524, 10);
  w16(0x0522, 3);
  cpu_write16(&g_cpu, 0x7E, 0x0526, 5);
  EXPECT_EQ(r16(0x0526), 11);
  // A second new game in the same timeline: the step is done, the hit points change.
  w16(0x0520, 0);
  w16(0x0522, 0);
  w16(0x0524, 0);
  w16(0x0526, 0);
  cpu_write16(&g_cpu, 0x7E, 0x0520, 10);
  EXPECT_EQ(r16(0x0520), 18);
}

TEST_F(QolFilters, RecoveryWindowOpensAfterAHitAndNotAcrossALoad) {
  load({"recovery_time"});
  ASSERT_EQ(log.find("recovery_time refused"), std::string::npos) << log;
  auto hit_and_recover = [](bool load_between) {
    new_game_hero();
    // A JSR pushes the address of its own last byte: the call at $01:B9A6 is three bytes long, so
    // 0xB9A8 is on the stack.
    w16(0x1F1, 0xB9A8);  // the eligibility test's return into $01:B9A8
    w16(0x0520, 20);
    cpu_write8(&g_cpu, 0x7E, 0x0501, 0x80);  // the hit begins
    // A new generation here puts the hit and its end in different timelines, so the end must not
    // open a window.
    if (load_between) g_rtl_state_generation++;
    g_ram[0x0512] = 6;
    cpu_write8(&g_cpu, 0x7E, 0x0501, 0x00);  // and ends
  };
  const WramReadContext c = eligibility_reader();
  snes_frame_counter = 100;
  hit_and_recover(false);
  cpu_swap_wram_read_context(&c);
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x80) << "the hero still counts as hit";
  WramReadContext other = c;
  other.pc = 0x01BA60;
  cpu_swap_wram_read_context(&other);
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x00) << "another reader";
  // The matching reader is restored first, so the 0x00 that follows comes from the elapsed frames
  // and not from the reader.
  cpu_swap_wram_read_context(&c);
  snes_frame_counter = 108;
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x00) << "eight frames later";
  // Back at frame 100 an opened window would still be running, so only the generation change can
  // explain the 0x00.
  snes_frame_counter = 100;
  hit_and_recover(true);
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x00) << "a load between hit and recovery";
  // The mechanics callback counts the window down each frame.
  hit_and_recover(false);
  snes_frame_counter = 104;
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x80);
  g_ram[0x048E] = 4;  // a room change closes it
  snes_mod_runtime_frame_tick_c();
  // The room is put back before the read, which shows that the tick itself closed the window and
  // that returning does not reopen it.
  g_ram[0x048E] = 3;
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x0501), 0x00);

  // An unknown hit test refuses the option.
  rom[0xBA52] = 0;
  load({"recovery_time"});
  EXPECT_NE(log.find("[zorvek-qol] recovery_time refused: unknown hit eligibility code\n"), std::string::npos);
}

TEST_F(QolFilters, JumpHoldKeepsTheRiseForItsFrames) {
  load({"jump_hold"});
  new_game_hero();
  g_ram[0x0501] = 0x20;
  EXPECT_EQ(qol_filter_write(0x0517, 5), 5);  // the jump starts: armed
  g_ram[0x0516] = 0x80;
  // Together with the 0x80 at 0x0516 the word would be 0xFF80, or -128. Replacing the high byte
  // alone would leave 0x0080, so the filter has to clear the low byte too.
  EXPECT_EQ(qol_filter_write(0x0517, 0xFF), 0) << "the rise goes on";
  EXPECT_EQ(g_ram[0x0516], 0);
  for (int i = 0; i < 8; i++) snes_mod_runtime_frame_tick_c();
  // The earlier hold cleared this byte, so it is set again to offer the same negative word.
  g_ram[0x0516] = 0x80;
  EXPECT_EQ(qol_filter_write(0x0517, 0xFF), 0xFF) << "no frames left";
  EXPECT_EQ(qol_filter_write(0x0517, 0xFF), 0xFF) << "disarmed";
}

TEST_F(QolFilters, TheFrameWaitReadGoesToTheFastMenusAlone) {
  load({});
  ZorvekQol_SetWorldReadFilter(world_filter);
  s_world_calls = 0;
  g_ram[0x023C] = 1;
  EXPECT_EQ(cpu_read8(&g_cpu, 0x7E, 0x023C), 1);
  EXPECT_EQ(s_world_calls, 0);
  // The neighbouring address proves that the world filter is installed; without it the zero count
  // above would show nothing.
  cpu_read8(&g_cpu, 0x7E, 0x023D);
  EXPECT_EQ(s_world_calls, 1);
}

TEST_F(QolFilters, DebugPositionSchedule) {
  // An entry without a frame is due at frame 1, so the moves fall on ticks 1 and 5. The variable
  // has to be set before load, which parses it.
  setenv("ZORVEK_DEBUG_AT", "10,20;30,40,5", 1);
  load({"debug_position"});
  EXPECT_NE(log.find("zorvek.qol: debug_position armed with 2 move(s) from ZORVEK_DEBUG_AT\n"), std::string::npos)
      << log;
  new_game_hero();
  w16(0x0506, 7);
  std::vector<std::pair<u16, u16>> seen;
  ::testing::internal::CaptureStderr();
  for (int tick = 1; tick <= 6; tick++) {
    snes_mod_runtime_frame_tick_c();
    seen.push_back({r16(0x0502), r16(0x0504)});
  }
  const std::string moved = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen, (std::vector<std::pair<u16, u16>>{{10, 20}, {10, 20}, {10, 20}, {10, 20}, {30, 40}, {30, 40}}));
  // A move also clears the velocity of 7 set above.
  EXPECT_EQ(r16(0x0506), 0);
  EXPECT_EQ(moved,
            "zorvek.qol: debug_position frame 1 moved Kavel to (10,20)\n"
            "zorvek.qol: debug_position frame 5 moved Kavel to (30,40)\n");

  // 70000 does not fit a 16-bit coordinate, and that one bad entry discards the valid "1,2" before
  // it. Frames count from 1, so 0 is refused, and an empty value counts as unset.
  const struct {
    const char* value;
    const char* line;
  } refused[] = {
      {"7", "zorvek.qol: debug_position refused, ZORVEK_DEBUG_AT=\"7\" is not \"x,y[,frame][;...]\"\n"},
      {"1,2;70000,1", "zorvek.qol: debug_position refused, bad entry in \"1,2;70000,1\"\n"},
      {"1,2,0", "zorvek.qol: debug_position refused, bad entry in \"1,2,0\"\n"},
      {"", "zorvek.qol: debug_position enabled but ZORVEK_DEBUG_AT is unset, nothing moved\n"},
  };
  for (const auto& r : refused) {
    setenv("ZORVEK_DEBUG_AT", r.value, 1);
    load({"debug_position"});
    EXPECT_NE(log.find(r.line), std::string::npos) << r.value << ": " << log;
    // A surviving move due at frame 1 would overwrite this 99 on the very next tick.
    w16(0x0502, 99);
    snes_mod_runtime_frame_tick_c();
    EXPECT_EQ(r16(0x0502), 99) << r.value << ": nothing registered";
  }
}

}  // namespace
