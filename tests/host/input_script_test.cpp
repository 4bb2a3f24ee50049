// Input scripts: the buttons held on each frame, waits, pokes, untils with their
// time-outs, slot and reset entries, and the messages of bad lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hostbase/config.h"
#include "host/settings/input.h"
#include "host/settings/input_script.h"
#include "guest/cpu_bus.h"
#include "snes/snes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace {

std::vector<std::string> s_calls;

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnloadScript();
    g_input_host = InputHost{};
    g_input_host.LoadStateSlot = [](int slot) { s_calls.push_back("load " + std::to_string(slot)); };
    g_input_host.ConsoleReset = [] { s_calls.push_back("reset"); };
    g_input_host.state_dump = [](const char*, const char* name, u32) {
      s_calls.push_back(std::string("dump ") + name);
      return 0;
    };
    s_calls.clear();
    std::memset(g_ram, 0, kWramSize);
    snes_frame_counter = 0;
    g_turbo = false;
  }
  void TearDown() override {
    UnloadScript();
    g_input_host = InputHostDefaults();
  }
  // Loads `text`; returns stderr of the load (and whether the script parsed).
  static std::string load(const std::string& text, bool* usable = nullptr) {
    zvtest::write_scratch_file("s.txt", text);
    testing::internal::CaptureStderr();
    const bool ok = LoadScript("s.txt");
    if (usable) *usable = ok;
    return testing::internal::GetCapturedStderr();
  }
  // The buttons of the next `frames` frames.
  static std::vector<u32> run(int frames) {
    std::vector<u32> out;
    testing::internal::CaptureStderr();
    for (int i = 0; i < frames && !g_script_quit; i++) {
      out.push_back(TickScript());
      snes_frame_counter++;
    }
    testing::internal::GetCapturedStderr();
    return out;
  }
  zvtest::ScratchDir dir_{"host"};
  zvtest::InDir in_dir_{dir_};
};

constexpr u32 A = 1u << 8, B = 1u << 0, START = 1u << 3, P2A = 1u << 20;

TEST_F(ScriptTest, WaitsAddUpToTheLargestFrameCount) {
  const struct {
    const char* text;
    i32 lead_in;
  } cases[] = {
      {"wait 2147483647\nwait 2\npress a\n", INT32_MAX},
      {"wait 99999999999\nwait 99999999999\npress a\n", INT32_MAX},
      {"wait -2147483647\nwait -5\npress a\n", INT32_MIN},
      {"wait 5\nwait -2\npress a\n", 3},
      {"wait 4294967297\npress a\n", INT32_MAX},  // not read as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    load(c.text);
    ASSERT_GE(g_script_count, 1);
    EXPECT_EQ(g_script_entries[0].lead_in_frames, c.lead_in);
    UnloadScript();
  }
}

TEST_F(ScriptTest, ButtonsHeldOnEachFrame) {
  const struct {
    const char* text;
    std::vector<u32> frames;
    u8 controllers;
  } cases[] = {
      {"press a 2\npress b\n", {A, A, 0, B, 0, 0}, 1},
      {"wait 2\nwait 1 # three frames\npress start\n", {0, 0, 0, START, 0}, 1},
      {"press p2:a+start\n", {P2A | START, 0}, 3},
      {"press a,b|x 1\n", {A | B | (1u << 9), 0}, 1},
      {"press a++b 2\n", {0, 0, 0}, 0},
      {"press a 0\npress b\n", {0, B, 0}, 1},
      {"press a -3\npress b\n", {0, B, 0}, 1},
      {"press\npress b\n", {0, 0, B}, 1},
      {"press a\nwait 5\n", {A, 0, 0}, 1},  // waits after the last entry are dropped
      {"press a\nwait 2\npress b\n", {A, 0, 0, 0, B, 0}, 1},  // the end of an entry takes a frame
      {"press p3:a+b\n", {B, 0}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    UnloadScript();
    load(c.text);
    EXPECT_EQ(run((int)c.frames.size()), c.frames);
    EXPECT_EQ(g_script_controllers, c.controllers);
    EXPECT_FALSE(g_script_failed);
  }
}

TEST_F(ScriptTest, UntilWaitsAndTimesOut) {
  // Holds at once: costs no frame, the press acts in the same frame.
  g_ram[0x1234] = 5;
  load("until 1234 == 5\npress a\n");
  EXPECT_EQ(run(2), (std::vector<u32>{A, 0}));

  // Timeout T: times out on the (T+1)-th frame on which it does not hold.
  UnloadScript();
  snes_frame_counter = 0;
  load("until 7E0 != 0 2\npress a\n");
  testing::internal::CaptureStderr();
  std::vector<u32> out;
  for (int i = 0; i < 5 && !g_script_quit; i++) out.push_back(TickScript());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "script f=0 until 007E0 timed out after 2 frames\n");
  EXPECT_EQ(out.size(), 3u);
  EXPECT_TRUE(g_script_failed && g_script_quit);

  // A 16-bit value that turns true later.
  UnloadScript();
  snes_frame_counter = 0;
  load("until16 100 == BEEF\npress b\n");
  EXPECT_EQ(run(2), (std::vector<u32>{0, 0}));
  g_ram[0x100] = 0xEF;
  g_ram[0x101] = 0xBE;
  testing::internal::CaptureStderr();
  EXPECT_EQ(TickScript(), B);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "script f=2 until 00100 ok after 2 frames\n");

  UnloadScript();
  load("until 0 == 1 0\n");
  run(1);
  EXPECT_TRUE(g_script_failed);
}

TEST_F(ScriptTest, PokesStayInsideWorkRam) {
  load("poke 10 AaBb\npokefor 20 01 3\nforcepoke 1FFFE CAFE\npoke 1FFFF 0102\npoke FFFFFFFF 01\n"
       "poke 30 ABC\npoke 30 zz\npoke 30\npoke 30 0g\npoke 0x 01\npoke 10000000000000010 01\nwait 1\npress a\n");
  EXPECT_EQ(g_script_count, 4);  // the poke lines after the third are ignored silently
  EXPECT_EQ(run(1), (std::vector<u32>{0}));
  EXPECT_EQ(g_ram[0x10], 0xAA);
  EXPECT_EQ(g_ram[0x11], 0xBB);
  g_ram[0x20] = 0;
  run(3);
  EXPECT_EQ(g_ram[0x20], 1);  // pokefor writes on each of its frames
  run(4);  // the last pokefor frame, then the permanent poke is taken up
  g_ram[0x20] = 0;
  g_ram[0x1FFFE] = 0;  // the game writes over the permanent poke
  ApplyScriptForcePokes();
  EXPECT_EQ(g_ram[0x1FFFE], 0xCA);
  EXPECT_EQ(g_ram[0x1FFFF], 0xFE);
  EXPECT_EQ(g_ram[0x20], 0);

  i32 n = 0;
  u8* last = ParseHexBytes(0x1FFFF, "01", &n);
  EXPECT_NE(last, nullptr);
  EXPECT_EQ(n, 1);
  std::free(last);
  EXPECT_EQ(ParseHexBytes(0x1FFFF, "0102", &n), nullptr);
  EXPECT_EQ(ParseHexBytes(0xFFFFFFFF, "01", &n), nullptr);
  EXPECT_EQ(ParseHexBytes(0, "", &n), nullptr);
}

TEST_F(ScriptTest, PokesOfEveryShape) {
  std::string long_poke = "poke 0x100 ";  // a line of 211 characters, read whole
  for (int i = 0; i < 100; i++) long_poke += "5A";
  load(long_poke + "\npokefor 0X40 07 0\n" + "forcepoke 50 01\nforcepoke 51 02\nforcepoke 52 03\nforcepoke 53 04\n"
       "forcepoke 54 05\nforcepoke 55 06\nforcepoke 56 07\nforcepoke 57 08\nforcepoke 58 09\nforcepoke 59 0A\n"
       "wait 1\npress a\n");
  ASSERT_EQ(g_script_count, 13);
  run(40);
  EXPECT_EQ(g_ram[0x100], 0x5A);
  EXPECT_EQ(g_ram[0x100 + 99], 0x5A);
  EXPECT_EQ(g_ram[0x40], 7);  // a pokefor of 0 frames pokes once
  std::memset(g_ram + 0x50, 0, 10);
  ApplyScriptForcePokes();
  for (int i = 0; i < 10; i++) EXPECT_EQ(g_ram[0x50 + i], i + 1) << i;  // more permanent pokes than the first list holds
}

TEST_F(ScriptTest, SlotsResetsTogglesAndQuit) {
  load("savestate 2\nloadstate 3\nloadstate 9\nreset\nturbo on\ndump snap\nquit\npress a\n");
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  std::vector<u32> out;
  for (int i = 0; i < 10 && !g_script_quit; i++) out.push_back(TickScript());
  // The player's number: the script's slot 2 is the one Shift+F3 saves.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("*** Saving slot 3"), std::string::npos);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_calls, (std::vector<std::string>{"load 3", "load 9", "reset", "dump snap"}));
  EXPECT_TRUE(g_turbo);
  EXPECT_TRUE(g_script_quit);
  EXPECT_FALSE(g_script_failed);
  EXPECT_NE(err.find("script f=0 turbo on\nscript f=0 dump snap ok\nscript f=0 quit\n"), std::string::npos);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), 0u);
}

TEST_F(ScriptTest, BadLinesAndTheirMessages) {
  const struct {
    const char* text;
    const char* messages;
    bool failed;
    bool usable;  // false: a bad --script on the command line
  } cases[] = {
      {"turbo maybe\n", "script: expected 'turbo on' or 'turbo off': turbo maybe\n", true, false},
      {"renderer flip\n", "script: expected 'renderer toggle': renderer flip\n", true, false},
      {"loadstate 10\n", "script: loadstate requires a slot from 0 to 9\n", true, false},
      {"savestate 1 now\n", "script: savestate requires a slot from 0 to 9\n", true, false},
      {"loadstate\n", "script: loadstate requires a slot from 0 to 9\n", true, false},
      {"until16 1FFFF == 0\n", "script: bad until16 line: until16 1FFFF == 0\n", false, false},
      {"until 10 = 0\n", "script: bad until line: until 10 = 0\n", false, false},
      {"until 10 ==\n", "script: bad until line: until 10 ==\n", false, false},
      {"until 1FFFF == 0\n", "script: loaded 1 entries from 's.txt'\n", false, true},
      {"jump 3\n", "script: unknown command 'jump'\n", false, false},
      {"press a+jump\n", "script: unknown button 'jump'\nscript: loaded 1 entries from 's.txt'\n", false, true},
      // An element of 32 characters or more spoils the list without a word.
      {"press a+abcdefghijklmnopqrstuvwxyz012345\n", "script: loaded 1 entries from 's.txt'\n", false, true},
      {"until 0x == 0\n", "script: bad until line: until 0x == 0\n", false, false},
      {"dump\n# only a comment\n\n", "", false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    UnloadScript();
    bool usable = true;
    EXPECT_EQ(load(c.text, &usable), c.messages);
    EXPECT_EQ(usable, c.usable);
    EXPECT_EQ(g_script_failed, c.failed);
    EXPECT_EQ(g_script_quit, c.failed);
  }
  UnloadScript();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(LoadScript("missing.txt"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "script: cannot open 'missing.txt'\n");
  EXPECT_FALSE(g_script_quit);
  EXPECT_EQ(TickScript(), 0u);
}

}  // namespace
