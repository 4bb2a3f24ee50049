// The campaign warp harness: the plan file's rules, the first frame's checks,
// and a planned warp applied to the door routine of zorvek_return.sfc run
// interpreted, with its trace and the summary at exit.
#include "game/features/campaign_debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/bridge.h"
#include "engine/hooks.h"
#include "cpu65816/interp816.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/game.h"
#include "tests/features/return_fixture.h"
#include "tests/support/support.h"

namespace {

using namespace zvreturn;

// Stack pointer at the call. The JSR at $01:80A0 pushes two bytes, so inside the door routine S is
// $01EE and the return word is $80A2, the address of the JSR's last byte; the applied-warp line is
// matched against exactly these numbers.
constexpr u16 kStackTop = 0x01F0;

void put(u32 at, u16 v) {
  g_ram[at] = (u8)v;
  g_ram[at + 1] = (u8)(v >> 8);
}
u16 get(u32 at) { return (u16)(g_ram[at] | g_ram[at + 1] << 8); }

// The harness takes its settings from environment variables and works on global console state, so
// the fixture sets both up and undoes them around each test. Members are public because the
// death-test helpers below are free functions: they boot, run BeforeFrame to take in the plan,
// then run the door routine.
class CampaignHarness : public ::testing::Test {
 public:
  std::vector<u8> rom;
  // One file per test process: ctest runs the cases side by side.
  std::string plan_path = ::testing::TempDir() + "zorvek_campaign_plan." + std::to_string(getpid()) + ".txt";

  void SetUp() override {
    const std::vector<u8> code = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_return.sfc");
    ASSERT_EQ(code.size(), kRomSize) << "fixture zorvek_return.sfc is missing";
    rom = build_image(default_doors(), code);
    campaign_debug_reset();
    setenv("OSTRELVANE_RUN_FRAMES", "100", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("ZORVEK_CAMPAIGN_WARPS", plan_path.c_str(), 1);
    unsetenv("ZORVEK_CAMPAIGN_FIXTURE_ROOM");
  }
  void TearDown() override {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    interp_bridge_set_master_deadline(0);
    campaign_debug_reset();
    unsetenv("ZORVEK_CAMPAIGN_WARPS");
    unsetenv("OSTRELVANE_RUN_FRAMES");
    unsetenv("SDL_AUDIODRIVER");
    std::remove(plan_path.c_str());
    g_interp816_cur_pc = 0;
  }
  void write_plan(const std::string& text) {
    std::FILE* f = std::fopen(plan_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  std::string descriptor(u32 room, u32 door) {
    char text[16];
    std::snprintf(text, sizeof text, "%06x", payload_of(rom, room, door));
    return text;
  }
  // The console on the image, the hero in room 4 touching its door to room 3.
  void boot() {
    ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
    RecompStackReset();
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    // Cleared after the console is up and before touch, so the bytes touch writes are the only
    // nonzero ones when a test starts.
    std::memset(g_ram, 0, kWramSize);
    touch();
  }
  // Writes the scene afresh, so it can be repeated before each attempt. The 24-bit pointer to room
  // 4's door list is split into a word at $40 and a bank byte at $42, and 6,15 is the cell of that
  // room's first door.
  void touch() {
    g_ram[0x048E] = 4;
    const u32 list = list_of(rom, 4);
    put(0x0040, (u16)list);
    g_ram[0x0042] = (u8)(list >> 16);
    put(0x102B, 6);
    put(0x102D, 15);
    g_ram[0x02C1] = 1;
    g_ram[0x0500] = 0xC0;
  }
  // Runs the game's call of the door routine, starting in native mode with an 8-bit accumulator
  // and 16-bit index registers. The applied-warp line shows M0 instead, because the routine has
  // gone over to a 16-bit accumulator by the time it loads the door's pointer.
  static void door_step() {
    CpuState& c = g_cpu;
    c.PB = c.DB = 0x01;
    c.D = 0;
    c.m = 1;
    c.x = c.e = c.d = 0;
    c.S = kStackTop;
    interp_bridge_set_master_deadline(c.master_clock + 200000);
    interp_bridge_run_until_quiescent(&c, 0x0180A0);
    interp_bridge_set_master_deadline(0);
  }
};

TEST_F(CampaignHarness, PlanLinesMustRiseStayInsideTheRunAndNameARealDoor) {
  const std::string door = descriptor(2, 0), other = descriptor(4, 1);
  // The hex digits whose negation, cut to 32 bits, is the door.
  auto wrapped = [](const std::string& hex) {
    // Unsigned subtraction wraps modulo 2^32: 05c561 becomes fffa3a9f, and a parser that took the
    // minus sign and kept 32 bits would read -fffa3a9f as 05c561 again.
    char text[16];
    std::snprintf(text, sizeof text, "%x", 0u - (u32)std::stoul(hex, nullptr, 16));
    return std::string(text);
  };
  // The number cases fail for their form although the wrapped value would pass:
  // -18446744073709551611 is 5 modulo 2^64, and 100 before six digits makes nine, whose low 32
  // bits are the door again. A 256-byte buffer holds 255 characters and the terminator, so a # and
  // 254 x fill it exactly; a reader that took the rest as a new line would find a warp for tick 5
  // there, but only the entry for tick 9 may count.
  const struct {
    const char* name;
    std::string text;
    // Counted from 1 with comment and blank lines included. A file with no warp at all reports its
    // last line: 3 for comments only, 0 when empty.
    u32 bad_line;
    u32 entries;
  } cases[] = {
      {"two warps with comments", "# plan\n\n  5 " + door + "  # first\n9 " + other + "\n", 0, 2},
      {"the second tick smaller", "5 " + door + "\n3 " + other + "\n", 2, 0},
      {"the same tick twice", "5 " + door + "\n5 " + other + "\n", 2, 0},
      {"a tick past the run", "# x\n101 " + door + "\n", 2, 0},
      {"tick 0", "0 " + door + "\n", 1, 0},
      {"comments only", "# one\n# two\n\n", 3, 0},
      {"an empty file", "", 0, 0},
      {"not a door's payload", "5 05c561\n", 1, 0},
      {"words after the descriptor", "5 " + door + " soon\n", 1, 0},
      {"no descriptor", "5\n", 1, 0},
      // Signs and widths that would wrap a number onto a tick or a door.
      {"a negative tick", "-18446744073709551611 " + door + "\n", 1, 0},
      {"a signed descriptor", "5 -" + wrapped(door) + "\n", 1, 0},
      {"a descriptor of nine digits", "5 100" + door + "\n", 1, 0},
      // Lines longer than the 256-byte buffer: the rest of one is never a line.
      {"a long comment's tail", "#" + std::string(254, 'x') + "5 " + door + "\n9 " + other + "\n", 0, 1},
      {"a long comment after a warp", "5 " + door + " # " + std::string(300, 'x') + "\n", 0, 1},
      {"a warp cut before its end", "5 " + door + std::string(300, ' ') + "7 " + other + "\n", 1, 0},
  };
  for (const auto& c : cases) {
    write_plan(c.text);
    ::CampaignWarp plan[256];
    u32 count = 99, line = 99;
    bool unreadable = true;
    const bool ok =
        campaign_debug_parse_plan(plan_path.c_str(), 100, rom.data(), (u32)rom.size(), plan, &count, &line, &unreadable);
    EXPECT_EQ(ok, c.entries > 0) << c.name;
    if (!ok) {
      EXPECT_EQ(line, c.bad_line) << c.name;
    }
    EXPECT_FALSE(unreadable) << c.name;
    EXPECT_EQ(count, c.entries) << c.name;
  }
  ::CampaignWarp plan[256];
  u32 count = 0, line = 0;
  bool unreadable = false;
  campaign_debug_parse_plan("/nonexistent/plan", 100, rom.data(), (u32)rom.size(), plan, &count, &line, &unreadable);
  EXPECT_TRUE(unreadable);
}

// Each case gets its verdict from the first BeforeFrame. The second call follows at once and the
// captured text is compared whole, so a verdict logged twice fails as well as a wrong one.
TEST_F(CampaignHarness, TheFirstFrameRefusesUnboundedOrAudibleRunsAndForeignCode) {
  write_plan("1 " + descriptor(2, 0) + "\n");
  const struct {
    const char* name;
    const char* frames;
    const char* audio;
    bool patch_code;
    const char* fixture_room;
    const char* line;
  } cases[] = {
      {"enabled", "100", "dummy", false, nullptr, "[campaign-warp] enabled explicit CHEAT plan entries=1\n"},
      {"no frame bound", nullptr, "dummy", false, nullptr,
       "[campaign-warp] refused: bounded dummy-audio offline harness required\n"},
      {"a frame bound with a suffix", "100x", "dummy", false, nullptr,
       "[campaign-warp] refused: bounded dummy-audio offline harness required\n"},
      {"real audio", "100", "pulseaudio", false, nullptr,
       "[campaign-warp] refused: bounded dummy-audio offline harness required\n"},
      {"another door routine", "100", "dummy", true, nullptr, "[campaign-warp] refused: source instruction identity\n"},
      {"another fixture room", "100", "dummy", false, "3E",
       "[campaign-warp] refused: only exact3F resource fixture via realC561 payload allowed\n"},
      {"the fixture room for an ordinary door", "100", "dummy", false, "3f",
       "[campaign-warp] refused: only exact3F resource fixture via realC561 payload allowed\n"},
  };
  for (const auto& c : cases) {
    campaign_debug_reset();
    if (c.frames) setenv("OSTRELVANE_RUN_FRAMES", c.frames, 1);
    else unsetenv("OSTRELVANE_RUN_FRAMES");
    setenv("SDL_AUDIODRIVER", c.audio, 1);
    if (c.fixture_room) setenv("ZORVEK_CAMPAIGN_FIXTURE_ROOM", c.fixture_room, 1);
    else unsetenv("ZORVEK_CAMPAIGN_FIXTURE_ROOM");
    std::vector<u8> image = rom;
    if (c.patch_code) image[0xC8B5] = 0xEA;
    // boot reads the member rom, so the patched copy takes its place for that call only. Swapping
    // vectors exchanges their buffers without moving a byte, so the pointer given to SnesInit
    // stays valid: the buffer is back in image, which lives until both frames are done.
    rom.swap(image);
    boot();
    rom.swap(image);
    testing::internal::CaptureStderr();
    ZorvekCampaignDebug_BeforeFrame();
    ZorvekCampaignDebug_BeforeFrame();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.name;
  }
  campaign_debug_reset();
  unsetenv("ZORVEK_CAMPAIGN_WARPS");
  testing::internal::CaptureStderr();
  ZorvekCampaignDebug_BeforeFrame();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "off without a plan";
}

// Runs in the death test's child process. The parent sees only its exit code and stderr, hence the
// printed room and position. Leaving through std::exit runs the exit handlers, and the summary
// comes out at exit.
void warp_and_exit(CampaignHarness* t) {
  t->boot();
  ZorvekCampaignDebug_BeforeFrame();
  CampaignHarness::door_step();
  std::fprintf(stderr, "room=%u xy=%u,%u\n", g_ram[0x048E], get(0x0502), get(0x0504));
  std::exit(0);
}

void guarded_and_exit(CampaignHarness* t) {
  t->boot();
  ZorvekCampaignDebug_BeforeFrame();
  for (u32 i = 0; i < 10; i++) {
    t->touch();
    g_ram[0x0500] = 0x80;  // the hero not in control
    CampaignHarness::door_step();
  }
  std::exit(0);
}

// The script's payload at $05:C561 (room $2A at 176,1040) behind its source
// word at ROM 0x2C359, and room $2A tall enough for it.
void add_script_payload(std::vector<u8>& rom) {
  put16(rom, 0x2C359, 0xC553);
  // The filler covers $05:C553 to $05:C569 and so includes the payload's own bytes; it must be
  // written before them.
  for (u32 i = 0; i < 23; i++) rom[0x2C553 + i] = (u8)(0x10 + i);
  put16(rom, 0x2C561, 176);
  put16(rom, 0x2C563, 1040);
  rom[0x2C565] = 0x2A;
  rom[0x2C566] = 1;
  put16(rom, 0x2B2DF + 56 * 0x2A + 5, 140);
}

void fixture_and_exit(CampaignHarness* t) {
  t->boot();
  ZorvekCampaignDebug_BeforeFrame();
  CampaignHarness::door_step();
  std::fprintf(stderr, "room=%02x\n", g_ram[0x048E]);
  std::exit(0);
}

TEST_F(CampaignHarness, TheFixtureModeTurnsTheScriptRoomIntoTheResourceRoomAtTheStore) {
  // In this style the child starts the test program again and runs the test from its beginning, so
  // the image, the contract, the environment and a plan file named after the child's own process
  // are made anew there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_script_payload(rom);
  Contract contract(rom);
  rom_contract_inject(&contract.table);
  write_plan("1 05c561\n");
  setenv("ZORVEK_CAMPAIGN_FIXTURE_ROOM", "3F", 1);
  EXPECT_EXIT(fixture_and_exit(this), testing::ExitedWithCode(0),
              "explicit synthetic3F resource fixture; not natural campaign reachability\n.*"
              "applied index=0 requested=1 tick=1 old=04 new=2a descriptor=05c561.*"
              "synthetic resource selector2A->3F at originalC8CA; original loader continues\n.*room=3f\n");
  // The same plan without the fixture's contract is refused at the first frame.
  rom_contract_inject(nullptr);
  campaign_debug_reset();
  boot();
  testing::internal::CaptureStderr();
  ZorvekCampaignDebug_BeforeFrame();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[campaign-warp] refused: invalid plan at line1\n") << "$05:C561 is no descriptor without its source";
}

TEST_F(CampaignHarness, APlannedWarpSendsTheTouchedDoorToThePlannedDestination) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One BeforeFrame reaches tick 1 only, so the entry for tick 50 stays pending in the summary.
  // The touched door and the planned one both lead to room 3, so new=03 alone would not tell them
  // apart; the logged descriptor does.
  write_plan("1 " + descriptor(2, 0) + "\n50 " + descriptor(3, 1) + "\n");
  char applied[200];
  std::snprintf(applied, sizeof applied,
                "\\[campaign-warp\\] applied index=0 requested=1 tick=1 old=04 new=03 descriptor=%06x sp=01ee "
                "return=0180a2 M0X0E0D0DB01 matched-door",
                payload_of(rom, 2, 0));
  EXPECT_EXIT(warp_and_exit(this), testing::ExitedWithCode(0),
              std::string("enabled explicit CHEAT plan entries=2\n.*") + applied +
                  ".*\\[campaign-trace\\] tick=1 pc=01c8b5 .*ptr=" + descriptor(2, 0).substr(0, 6) +
                  ".*room=3 xy=96,400\n.*summary applied=1 planned=2 pending=1 guard_rejections=0 ticks=1");
  // Guard lines stop after eight while the count keeps growing.
  write_plan("1 " + descriptor(2, 0) + "\n");
  // A rejected attempt does not use up the entry: ten rejections leave it pending, with eight
  // lines printed.
  EXPECT_EXIT(guarded_and_exit(this), testing::ExitedWithCode(0),
              "(\\[campaign-warp\\] guard tick=1 pc=01c8b5 [^\n]*player=80/00[^\n]*\n){8}"
              "\\[campaign-warp\\] summary applied=0 planned=1 pending=1 guard_rejections=10 ticks=1");
}

}  // namespace
