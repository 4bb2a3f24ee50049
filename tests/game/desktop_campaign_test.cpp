// The campaign warp harness in the player's program: a bounded run with silent
// audio on the door-routine fixture (its room, name and door tables written by
// the test) replays the plan's warp; without silent audio it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/e2e/desktop_session.h"
#include "tests/features/return_fixture.h"

namespace {

namespace fs = std::filesystem;

TEST(CampaignDesktop, ABoundedSilentRunAppliesThePlannedWarpAndSummarises) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  const std::vector<u8> code = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_return.sfc");
  ASSERT_EQ(code.size(), zvreturn::kRomSize) << "fixture zorvek_return.sfc is missing";
  const std::vector<u8> rom = zvreturn::build_image(zvreturn::default_doors(), code);
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent);
    zvtest::DesktopScratch s(silent ? "campaign_silent" : "campaign_audible");
    std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
    std::ofstream(s.path("door.sfc"), std::ios::binary).write((const char*)rom.data(), (std::streamsize)rom.size());
    char plan[64];
    std::snprintf(plan, sizeof plan, "# warp the first door\n1 %06x\n", zvreturn::payload_of(rom, 2, 0));
    std::ofstream(s.path("plan.txt")) << plan;
    const std::map<std::string, std::string> env = {
        {"DISPLAY", x.display},
        {"SDL_VIDEODRIVER", "x11"},
        {"SDL_AUDIODRIVER", silent ? "dummy" : "disk"},
        {"SDL_DISKAUDIOFILE", s.path("audio.raw")},
        {"OSTRELVANE_RUN_FRAMES", "20"},
        {"ZORVEK_CAMPAIGN_WARPS", s.path("plan.txt")},
    };
    zvtest::Spawned p;
    ASSERT_TRUE(zvtest::spawn_program({s.exe(), s.path("door.sfc")}, env, s.path(), s.path("out.txt"),
                                      s.path("err.txt"), &p));
    ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
    const std::string err = zvtest::read_text(s.path("err.txt"));
    if (!silent) {
      EXPECT_NE(err.find("[campaign-warp] refused: bounded dummy-audio offline harness required\n"), std::string::npos)
          << err;
      EXPECT_EQ(err.find("[campaign-warp] summary"), std::string::npos) << err;
      continue;
    }
    EXPECT_NE(err.find("[campaign-warp] enabled explicit CHEAT plan entries=1\n"), std::string::npos) << err;
    char applied[128];
    std::snprintf(applied, sizeof applied, "[campaign-warp] applied index=0 requested=1 tick=1 old=04 new=03 descriptor=%06x",
                  zvreturn::payload_of(rom, 2, 0));
    EXPECT_NE(err.find(applied), std::string::npos) << err;
    EXPECT_NE(err.find("[campaign-warp] summary applied=1 planned=1 pending=0 guard_rejections=0 ticks=20\n"),
              std::string::npos)
        << err;
  }
}

}  // namespace

namespace {

TEST(ReturnDesktop, TheTravelTabOnAHomebrewRomSaysTheVersionIsUnsupported) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("return_travel");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {
      {"DISPLAY", x.display},
      {"SDL_VIDEODRIVER", "x11"},
      {"SDL_AUDIODRIVER", "dummy"},
      {"OSTRELVANE_RUN_FRAMES", "12"},
      {"ZORVEK_RETURN_SELFTEST_FRAME", "5"},
  };
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_pad.sfc"}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("[zorvek-return-test] frame=5 reason=1 Return is unavailable for this version of the game.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("[zorvek-return] request"), std::string::npos) << "the tab sends no request while unavailable";
}

}  // namespace

namespace {

using zvtest::wait_for_text;

// The supported image as a player starts it (no table compiled in or injected): the
// door-routine fixture with its room, name and door tables, started at its play
// start-up (the hero still in room 4 of the first dungeon, its boss beaten, the
// door step every frame). Ctrl+comma opens the options, Page Up goes to the Travel
// tab, which offers the return, and Return twice takes it: the next door step
// lands the hero in the entrance room through the game's own loader.
TEST(ReturnDesktop, TheTravelTabOffersTheReturnOnTheSupportedImageAndTakingItReturns) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  const std::vector<u8> code = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_return.sfc");
  ASSERT_EQ(code.size(), zvreturn::kRomSize) << "fixture zorvek_return.sfc is missing";
  const std::vector<zvreturn::TestDoor> doors = {{2, 3, 3, 2, zvreturn::kEntranceX, zvreturn::kEntranceY},
                                                 {3, 2, 3, 15, 100, 40},
                                                 {3, 4, 1, 1, 200, 200},
                                                 {4, 3, 6, 5, 50, 60}};
  std::vector<u8> rom = zvreturn::build_image(doors, code, true);
  rom[0x7FFC] = 0x00;  // the reset vector: the fixture's play start-up at $00:A000
  rom[0x7FFD] = 0xA0;
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("return_travel_supported");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  std::ofstream(s.path("dungeon.sfc"), std::ios::binary).write((const char*)rom.data(), (std::streamsize)rom.size());
  const std::map<std::string, std::string> env = {
      {"DISPLAY", x.display},
      {"SDL_VIDEODRIVER", "x11"},
      {"SDL_AUDIODRIVER", "dummy"},
      // The run ends by itself after these frames (the game's lines reach the file
      // when it ends); the return is taken at about frame 50.
      {"OSTRELVANE_RUN_FRAMES", "400"},
  };
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), s.path("dungeon.sfc")}, env, s.path(), s.path("out.txt"),
                                    s.path("err.txt"), &p));
  std::string id;
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"}, x.display,
                               s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "first frame simulated", 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the hero seen standing still
  auto key = [&](const char* k) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, k}, x.display, s.path())) << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  key("ctrl+comma");
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "title panel OPEN", 20)) << zvtest::read_text(s.path("err.txt"));
  key("Prior");
  key("Return");
  key("Return");
  // A sanitizer build runs the frames several times slower.
  ASSERT_EQ(p.wait(180), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  ASSERT_NE(err.find("[zorvek-return] applied"), std::string::npos) << err;
  EXPECT_NE(err.find("[Launcher] ROM: the supported image (every expected code byte holds)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("[zorvek-return] requested room=04 entrance=03"), std::string::npos) << err;
  char line[160];
  std::snprintf(line, sizeof line, "[zorvek-return] applied source=04 target=03 source_payload=%06x target_payload=%06x",
                zvreturn::payload_of(rom, 4, 0), zvreturn::payload_of(rom, 2, 0));
  EXPECT_NE(err.find(line), std::string::npos) << err;
}

}  // namespace
