// The player's program as a player meets it: a real window under a private X
// server, the picture compared with the headless runner's for the same frame,
// key presses sent to the window, the exit statuses and messages of the start-up,
// and the battery RAM written on quit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "tests/e2e/desktop_session.h"
#include "runtime/types.h"
#include "tests/support/png.h"

namespace {

namespace fs = std::filesystem;
using zvtest::DesktopScratch;
using zvtest::Spawned;
using zvtest::Xvfb;

std::string fixture(const char* name) { return zvtest::fixture_dir() + "/" + name; }

// The headless runner's picture of frame `frames`, optionally with pad 1's
// buttons held (snesrun's --press syntax).
std::vector<u32> snesrun_picture(const DesktopScratch& s, const char* rom, int frames, const char* press = nullptr) {
  std::vector<std::string> argv = {zvtest::build_dir() + "/tools/snesrun", fixture(rom), "--frames",
                                   std::to_string(frames), "--png", s.path("snesrun.png")};
  if (press) argv.insert(argv.end(), {"--press", press});
  Spawned p;
  EXPECT_TRUE(zvtest::spawn_program(argv, {}, s.path(), s.path("snesrun.out"), s.path("snesrun.err"), &p));
  EXPECT_EQ(p.wait(60), 0);
  std::vector<u32> px;
  int w = 0, h = 0;
  EXPECT_TRUE(zvtest::read_png(s.path("snesrun.png"), &px, &w, &h));
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 224);
  return px;
}

std::vector<u32> read_ppm(const std::string& path, int* w, int* h) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> *w >> *h >> maxval;
  in.get();
  std::vector<u32> px;
  if (magic != "P6" || maxval != 255) return px;
  for (int i = 0; i < *w * *h; i++) {
    unsigned char rgb[3];
    if (!in.read((char*)rgb, 3)) return {};
    px.push_back((u32)rgb[0] << 16 | (u32)rgb[1] << 8 | rgb[2]);
  }
  return px;
}

void write_config(const DesktopScratch& s, const std::string& name, const std::string& extra) {
  std::ofstream(s.path(name)) << "[Graphics]\nWindowSize = 256x224\n" << extra;
}

std::map<std::string, std::string> program_env(const Xvfb& x, const char* audio = "dummy") {
  return {{"DISPLAY", x.display}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_AUDIODRIVER", audio}};
}

struct DesktopTest : ::testing::Test {
  Xvfb x;
  void SetUp() override {
    if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
    if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  }
};

// Positions of the start-up breadcrumbs in the error output, in the order the
// steps leave them.
void expect_in_order(const std::string& log, const std::vector<std::string>& marks) {
  size_t at = 0;
  for (const std::string& m : marks) {
    const size_t found = log.find(m, at);
    ASSERT_NE(found, std::string::npos) << "'" << m << "' missing or out of order in:\n" << log;
    at = found + m.size();
  }
}

TEST_F(DesktopTest, RunFramesPresentsTheHeadlessPictureAndSavesBatteryRam) {
  DesktopScratch s("run_frames");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 1\n");
  auto env = program_env(x);
  env["OSTRELVANE_RUN_FRAMES"] = "30";
  env["OSTRELVANE_SCREENSHOT"] = s.path("shot.ppm");
  env["OSTRELVANE_SCREENSHOT_FRAME"] = "30";
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), fixture("desktop_pad.sfc")}, env, s.path(), s.path("out.txt"),
                                    s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"host_report: Zorvek 0.5.2", "config dir anchored: " + fs::canonical(s.dir).string(),
                        "config parsed: output=0", "not checked against the supported dump",
                        "rom resolved: " + fixture("desktop_pad.sfc"), "SDL init ok: video=x11 audio=dummy",
                        "rom loaded: 32768 bytes", "SnesInit: ok", "window created: 256x224",
                        "renderer initialized: opengl", "audio device opened: freq=", "entering main loop",
                        "first frame simulated", "screenshot: wrote", "exit: RUN_FRAMES reached after 30 frames",
                        "video totals: simulations=30 presentations=30"});
  EXPECT_EQ(err.find("verified"), std::string::npos);
  // Without identity digests the mods target the image the player chose.
  EXPECT_EQ(err.find("mods: "), std::string::npos) << err;
  // The ROM line comes first; the first start also writes the default
  // keybinds.ini and says so, and the gamepad scan reports what it found.
  const std::string out = zvtest::read_text(s.path("out.txt"));
  EXPECT_EQ(out.rfind("[Launcher] ROM: " + fixture("desktop_pad.sfc") + "\n", 0), 0u) << out;
  EXPECT_NE(out.find("[Keybinds] Wrote " + s.path("keybinds.ini") + "\n"), std::string::npos) << out;
  int w = 0, h = 0;
  const std::vector<u32> shot = read_ppm(s.path("shot.ppm"), &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  EXPECT_TRUE(shot == snesrun_picture(s, "desktop_pad.sfc", 30));
  // The player's files beside the program: the remembered ROM and the battery RAM.
  EXPECT_EQ(zvtest::read_text(s.path("rom.cfg")), fixture("desktop_pad.sfc") + "\n");
  const std::string sram = zvtest::read_text(s.path("saves/save.srm"));
  ASSERT_EQ(sram.size(), 2048u);
  EXPECT_EQ((u8)sram[0], 0xA5);
}

TEST_F(DesktopTest, WindowShowsThePictureAndKeysReachThePad) {
  DesktopScratch s("window");
  // Square pixels: the window then shows the picture pixel for pixel.
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n");
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), fixture("desktop_pad.sfc")}, program_env(x), s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  std::string id;
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"},
                               x.display, s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  // The window's own pixels, once the picture has settled.
  auto capture = [&](const char* name) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(zvtest::run_tool({"import", "-window", id, s.path(name)}, x.display, s.path()));
    std::vector<u32> px;
    int w = 0, h = 0;
    EXPECT_TRUE(zvtest::read_png(s.path(name), &px, &w, &h)) << name;
    EXPECT_EQ(w, 256);
    EXPECT_EQ(h, 224);
    return px;
  };
  const std::vector<u32> idle = capture("idle.png");
  EXPECT_TRUE(idle == snesrun_picture(s, "desktop_pad.sfc", 60)) << "the window does not show the headless picture";
  // x is the pad's A button: the backdrop colour follows JOY1.
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "keydown", "--window", id, "x"}, x.display, s.path()));
  const std::vector<u32> held = capture("held.png");
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "keyup", "--window", id, "x"}, x.display, s.path()));
  EXPECT_FALSE(held == idle) << "the key press did not reach the guest";
  EXPECT_TRUE(held == snesrun_picture(s, "desktop_pad.sfc", 60, "A@1-60"));
  // Closing ends the run normally, with the battery RAM written.
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(30), 0);
  EXPECT_NE(zvtest::read_text(s.path("err.txt")).find("exit: SDL_QUIT event"), std::string::npos);
  EXPECT_EQ(zvtest::read_text(s.path("saves/save.srm")).size(), 2048u);
}

TEST_F(DesktopTest, CommandLineAndStartUpStatuses) {
  DesktopScratch s("statuses");
  fs::create_directories(s.path("empty_path"));
  fs::create_directories(s.path("elsewhere"));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;  // a line the error output holds
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: " + s.exe() + " [options] [<rom>]\n\n  <rom>"},
      {{"--bogus"}, 2, "unknown option: --bogus\n\nusage: "},
      {{"--rom"}, 2, "--rom requires a path\n\n"},
      {{"--coverage-capture=maybe"}, 2, "--coverage-capture requires on or off\n"},
      // No ROM and no picker (no zenity on PATH, no terminal): the run ends.
      {{}, 1, "[Launcher] No ROM selected - exiting.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {s.exe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto env = program_env(x);
    env["PATH"] = s.path("empty_path");
    Spawned p;
    ASSERT_TRUE(zvtest::spawn_program(argv, env, s.path("elsewhere"), s.path("out.txt"), s.path("err.txt"), &p));
    EXPECT_EQ(p.wait(30), c.status) << c.in_err;
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
    if (c.status == 1) {
      EXPECT_NE(err.find("usage: "), std::string::npos);
      const std::string tail = "  --help, -h            this message.\n\nYou must legally own a copy of Zorvek.\n";
      EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    }
  }
}

TEST_F(DesktopTest, ConfigOptionKeepsTheWorkingDirectory) {
  DesktopScratch s("config_option");
  fs::create_directories(s.path("play/cfg"));
  write_config(s, "play/cfg/my.ini", "[Sound]\nEnableAudio = 0\n");
  auto env = program_env(x);
  env["OSTRELVANE_RUN_FRAMES"] = "2";
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), "--config", "cfg/my.ini", fixture("desktop_pad.sfc")}, env,
                                    s.path("play"), s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_EQ(err.find("anchored"), std::string::npos);
  EXPECT_NE(err.find("window created: 256x224"), std::string::npos) << "the named settings file was not read";
  EXPECT_NE(err.find("audio disabled in config"), std::string::npos);
  // No default settings beside the program; the saves in the working directory.
  EXPECT_FALSE(fs::exists(s.path("config.ini")));
  EXPECT_FALSE(fs::exists(s.path("play/config.ini")));
  EXPECT_TRUE(fs::exists(s.path("play/saves/save.srm")));
  EXPECT_FALSE(fs::exists(s.path("saves")));
}

TEST_F(DesktopTest, InputScriptsPokeDumpQuitAndTimeOut) {
  DesktopScratch s("script");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  std::ofstream(s.path("ok.txt")) << "until 10 == 5A 600  # set-up done\npoke 1F00 C0FFEE\nwait 1\ndump snap\nquit\n";
  std::ofstream(s.path("late.txt")) << "until 10 == 77 3\n";
  auto env = program_env(x);
  env["OSTRELVANE_DUMP_DIR"] = s.path();
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), "--script", s.path("ok.txt"), fixture("desktop_pad.sfc")}, env,
                                    s.path(), s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"script: loaded 4 entries", "until 00010 ok after", "dump snap ok", "quit",
                        "exit: script quit"});
  const std::string wram = zvtest::read_text(s.path("snap.wram.bin"));
  ASSERT_EQ(wram.size(), 131072u);
  EXPECT_EQ(wram.substr(0x1F00, 3), "\xC0\xFF\xEE");

  // A value that never comes: the run stops with status 3.
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), "--script", s.path("late.txt"), fixture("desktop_pad.sfc")}, env,
                                    s.path(), s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 3) << zvtest::read_text(s.path("err.txt"));
  const std::string late = zvtest::read_text(s.path("err.txt"));
  expect_in_order(late, {"until 00010 timed out after 3 frames", "exit: script until timed out after 3 frames"});
}

TEST_F(DesktopTest, TheSelfTestPadDrivesPlayerOne) {
  DesktopScratch s("selftest_pad");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  std::ofstream(s.path("pad.txt")) << "2\n";  // the east button: A by default
  auto env = program_env(x);
  env["OSTRELVANE_RUN_FRAMES"] = "30";
  env["OSTRELVANE_SCREENSHOT"] = s.path("shot.ppm");
  env["OSTRELVANE_SCREENSHOT_FRAME"] = "30";
  env["OSTRELVANE_TITLE_SELFTEST_PAD_FILE"] = s.path("pad.txt");
  env["OSTRELVANE_INPUT_TRACE"] = "1";
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), fixture("desktop_pad.sfc")}, env, s.path(), s.path("out.txt"),
                                    s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string out = zvtest::read_text(s.path("out.txt"));
  expect_in_order(out, {"[overlay_selftest_pad] virtual gamepad attached",
                        "Found controller 'ostrelvane self-test pad' assigning to player 1"});
  // The trace shows the pad's buttons and the guest word with A (bit 8) held.
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"[title_selftest_pad] SDL buttons=2", "[input_trace] frame 0 guest word 000100"});
  int w = 0, h = 0;
  const std::vector<u32> shot = read_ppm(s.path("shot.ppm"), &w, &h);
  ASSERT_EQ(w, 256);
  EXPECT_TRUE(shot == snesrun_picture(s, "desktop_pad.sfc", 30, "A@1-30")) << "the pad's A did not reach the guest";
  EXPECT_FALSE(shot == snesrun_picture(s, "desktop_pad.sfc", 30));
}

}  // namespace
