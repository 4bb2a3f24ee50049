// The player's program as a player meets it: a real window under a private X
// server, the picture compared with the headless runner's for the same frame,
// key presses sent to the window, the exit statuses and messages of the start-up,
// and the battery RAM written on quit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/e2e/desktop_session.h"
#include "present/features/osd.h"
#include "present/features/overlay_kit.h"
#include "present/features/state_browser.h"
#include "base/types.h"
#include "tests/support/png.h"

namespace {

namespace fs = std::filesystem;
using zvtest::DesktopScratch;
using zvtest::read_ppm;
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

void write_config(const DesktopScratch& s, const std::string& name, const std::string& extra) {
  std::ofstream(s.path(name)) << "[Graphics]\nWindowSize = 256x224\n" << extra;
}

// A message box would wait for a click where the X server has fonts for it (a
// desktop machine): its text goes to a file in the program's folder instead.
std::map<std::string, std::string> program_env(const Xvfb& x, const char* audio = "dummy") {
  return {{"DISPLAY", x.display}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_AUDIODRIVER", audio},
          {"OSTRELVANE_MESSAGE_BOX_LOG", "message_boxes.txt"}};
}

// SDL's dummy video and audio drivers (asked for, so the program takes them)
// and a run that ends after `frames` frames: for the start-up and file tests.
std::map<std::string, std::string> dummy_env(const char* frames) {
  return {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"OSTRELVANE_RUN_FRAMES", frames}};
}

// Runs the program copy to its end with the arguments and environment, in the
// scratch folder (or a folder below it); its output is left in out.txt and
// err.txt. The exit status, -1 on a time-out.
int run_program(const DesktopScratch& s, std::vector<std::string> args, const std::map<std::string, std::string>& env,
                const std::string& cwd = "") {
  args.insert(args.begin(), s.exe());
  Spawned p;
  if (!zvtest::spawn_program(args, env, cwd.empty() ? s.path() : s.path(cwd), s.path("out.txt"), s.path("err.txt"),
                             &p))
    return -1;
  return p.wait(60);
}

// Starts the program copy on the fixture and waits for its window; the
// window's id, empty when none showed.
std::string start_in_window(const DesktopScratch& s, const Xvfb& x, const std::map<std::string, std::string>& env,
                            Spawned* p, const char* rom = "desktop_pad.sfc") {
  if (!zvtest::spawn_program({s.exe(), fixture(rom)}, env, s.path(), s.path("out.txt"),
                             s.path("err.txt"), p))
    return "";
  std::string id;
  if (!zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek"},
                        x.display, s.path(), &id))
    return "";
  return id.substr(0, id.find('\n'));
}

struct DesktopTest : ::testing::Test {
  Xvfb x;
  void SetUp() override {
    if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
    if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  }
};

// The pixels two pictures of one size differ in (colour only), or the most a
// size_t holds when their sizes differ.
size_t pixels_differing(const std::vector<u32>& a, const std::vector<u32>& b) {
  if (a.size() != b.size()) return (size_t)-1;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); i++) n += (a[i] & 0xFFFFFF) != (b[i] & 0xFFFFFF);
  return n;
}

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
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"host_report: Zorvek 0.5.2", "config dir anchored: " + fs::canonical(s.dir).string(),
                        "config parsed: output=0", "rom resolved: " + fixture("desktop_pad.sfc"),
                        "[Launcher] ROM: not the supported image (32768 bytes, the supported image has 1048576); "
                        "the game's own features are off",
                        "SDL init ok: video=x11", "rom loaded: 32768 bytes", "SnesInit: ok",
                        "window created: 256x224", "renderer initialized: opengl", "sound driver: dummy",
                        "audio device opened: freq=", "entering main loop",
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
  // The report of this normal end names the video and sound drivers the run had.
  const std::string report = zvtest::read_text(s.path("last_run_report.json"));
  EXPECT_NE(report.find("\"video_driver\": \"x11\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"audio_driver\": \"dummy\""), std::string::npos) << report;
}

// A sound device that cannot be opened costs the sound, not the game: one
// line says so and the run goes on; the sound library's own lines are dropped.
TEST_F(DesktopTest, NoSoundDeviceRunsWithoutSound) {
  struct Case {
    const char* driver;
    const char* variable;  // what points the driver at a device that cannot open
    const char* value;
    const char* line;  // the start of the line that says so
  };
  for (const Case& c : {Case{"alsa", "AUDIODEV", "zv_no_such_device", "audio device open FAILED: "},
                        Case{"disk", "SDL_DISKAUDIOFILE", "/nonexistent/zv/audio.raw", "audio device open FAILED: "},
                        // A driver that cannot start at all (no sound server).
                        Case{"pulseaudio", "PULSE_SERVER", "unix:/nonexistent/zv/pulse", "sound could not start ("}}) {
    SCOPED_TRACE(c.driver);
    DesktopScratch s(std::string("no_sound_") + c.driver);
    write_config(s, "config.ini", "[Sound]\nEnableAudio = 1\n");
    auto env = program_env(x, c.driver);
    env[c.variable] = c.value;
    env["OSTRELVANE_RUN_FRAMES"] = "20";
    ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0) << zvtest::read_text(s.path("err.txt"));
    const std::string err = zvtest::read_text(s.path("err.txt"));
    const std::string out = zvtest::read_text(s.path("out.txt"));
    expect_in_order(err, {c.line, "; the game runs without sound (EnableAudio = 0 in config.ini",
                          "entering main loop", "exit: RUN_FRAMES reached after 20 frames"});
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
    EXPECT_EQ(out.find("Failed to open audio device"), std::string::npos) << out;
    EXPECT_EQ(zvtest::read_text(s.path("saves/save.srm")).size(), 2048u);
  }
}

// With no display and no video driver asked for, SDL would fall back to a
// driver that shows nothing; the program refuses that in one line.
TEST(DesktopNoDisplay, NoDisplayIsRefusedInOneLine) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("no_display");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  // An empty value removes the variable.
  const std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                                  {"WAYLAND_DISPLAY", ""},
                                                  {"SDL_VIDEODRIVER", ""},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "600"}};
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 1) << zvtest::read_text(s.path("err.txt"));
  const std::string out = zvtest::read_text(s.path("out.txt"));
  EXPECT_NE(out.find("no display: "), std::string::npos) << out;
  EXPECT_NE(out.find("set SDL_VIDEODRIVER to choose a driver\n"), std::string::npos) << out;
  EXPECT_EQ(zvtest::read_text(s.path("err.txt")).find("entering main loop"), std::string::npos);
  // A driver the player names is honoured (the tests' own dummy runs).
  auto asked = env;
  asked["SDL_VIDEODRIVER"] = "dummy";
  asked["OSTRELVANE_RUN_FRAMES"] = "2";
  EXPECT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, asked), 0) << zvtest::read_text(s.path("err.txt"));
}

TEST_F(DesktopTest, WindowShowsThePictureAndKeysReachThePad) {
  // Both presenters: SDL's 2D renderer (the automatic choice without the Mode 7
  // layer) and OpenGL (Mesa's software rasteriser here).
  struct Presenter {
    const char* name;
    const char* setting;
  };
  for (const Presenter& presenter : {Presenter{"sdl", "Mode7Enabled = 0"}, Presenter{"opengl", "OutputMethod = OpenGL"}}) {
    SCOPED_TRACE(presenter.name);
    DesktopScratch s(std::string("window_") + presenter.name);
    // Square pixels: the window then shows the picture pixel for pixel.
    write_config(s, "config.ini",
                 std::string("[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n") +
                     presenter.setting + "\n");
    Spawned p;
    const std::string id = start_in_window(s, x, program_env(x), &p);
    ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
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
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find(std::string("renderer initialized: ") + presenter.name + "\n"), std::string::npos) << err;
    EXPECT_NE(err.find("exit: SDL_QUIT event"), std::string::npos);
    EXPECT_EQ(zvtest::read_text(s.path("saves/save.srm")).size(), 2048u);
  }
}

TEST_F(DesktopTest, CommandLineAndStartUpStatuses) {
  DesktopScratch s("statuses");
  fs::create_directories(s.path("empty_path"));
  fs::create_directories(s.path("elsewhere"));
  std::ofstream(s.path("elsewhere/bad_script.txt")) << "wait 5\njump 3\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_err;  // a line the error output holds
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unknown option: --bogus\n\nusage: "},
      // A script that is not there or does not parse is a bad command line.
      {{"--script", "missing.txt", fixture("desktop_pad.sfc")}, 2,
       "--script " + s.path("elsewhere/missing.txt") + ": not a usable input script\n"},
      {{"--script", "bad_script.txt", fixture("desktop_pad.sfc")}, 2, "script: unknown command 'jump'\n"},
      {{"--rom"}, 2, "--rom requires a path\n\n"},
      {{"--coverage-capture=maybe"}, 2, "--coverage-capture requires on or off\n"},
      // No ROM and no picker (no zenity on PATH, no terminal): the run ends.
      {{}, 1, "[Launcher] No ROM selected - exiting.\n"},
  };
  for (const Case& c : cases) {
    auto env = program_env(x);
    env["PATH"] = s.path("empty_path");
    EXPECT_EQ(run_program(s, c.args, env, "elsewhere"), c.status) << c.in_err;
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
    if (c.status == 1) {
      EXPECT_NE(err.find("usage: "), std::string::npos);
      const std::string tail =
          "  --help, -h            this message.\n\nShortcut keys are in config.ini ([KeyMap]) and pad buttons in its\n"
          "[GamepadMap]; the twelve console buttons of each player on the\nkeyboard are in keybinds.ini beside the "
          "program.\n\nYou must legally own a copy of Zorvek.\n";
      EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
    }
    // A bad command line is not a run: no post-mortem report.
    if (c.status == 2) {
      EXPECT_FALSE(fs::exists(s.path("elsewhere/last_run_report.json"))) << c.in_err;
    }
  }
  // --help answers on standard output, ends with status 0 and leaves no report.
  auto env = program_env(x);
  EXPECT_EQ(run_program(s, {"--help"}, env, "elsewhere"), 0);
  const std::string out = zvtest::read_text(s.path("out.txt"));
  EXPECT_EQ(out.rfind("usage: " + s.exe() + " [options] [<rom>]\n\n  <rom>", 0), 0u) << out;
  // It names where a ROM comes from without one (there is no launcher), and the
  // game's own overlay keys.
  EXPECT_EQ(out.find("launcher or"), std::string::npos) << out;
  EXPECT_NE(out.find("Optional: the last ROM that\n                        loaded (rom.cfg) or a file picker"),
            std::string::npos)
      << out;
  for (const char* key : {"\n  Ctrl+comma            options", "\n  M                     exploration map.\n",
                          "\n  Ctrl+J                achievements page.\n", "\n  Ctrl+Z                zoom"})
    EXPECT_NE(out.find(key), std::string::npos) << key << "\n" << out;
  EXPECT_EQ(zvtest::read_text(s.path("err.txt")).find("usage:"), std::string::npos);
  EXPECT_FALSE(fs::exists(s.path("elsewhere/last_run_report.json")));
}

// --paused starts with the game paused: its first frame runs, for the pause
// picture to stand on, and no other until the Pause key.
TEST(DesktopPaused, PausedStartRunsOnlyItsFirstFrame) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("paused");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::map<std::string, std::string> env = dummy_env("5");
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), "--paused", fixture("desktop_pad.sfc")}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  // Five frames take under a tenth of a second; paused, only the first runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill(p.pid, SIGTERM);
  ASSERT_EQ(p.wait(30), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"starting paused (--paused)", "exit: SDL_QUIT event after 1 frames"});
}

// The window of a --paused start shows the first frame dimmed, "Paused" and the
// key that resumes over it, as the display composes them over the headless
// runner's first frame; it stays so while the game waits.
TEST_F(DesktopTest, PausedStartShowsItsFirstFrameWithThePausePicture) {
  DesktopScratch s("paused_window");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n");
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), "--paused", fixture("desktop_pad.sfc")}, program_env(x), s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  std::string id;
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek"}, x.display,
                               s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  std::vector<u32> want = snesrun_picture(s, "desktop_pad.sfc", 1);
  snes_osd_reset();
  snes_osd_set_paused(true, true);
  snes_osd_set_pause_hint("P resumes");
  snes_osd_compose(want.data(), 256 * 4, 256, 224, 2);
  snes_osd_reset();
  for (const char* name : {"paused_start.png", "paused_later.png"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(zvtest::run_tool({"import", "-window", id, s.path(name)}, x.display, s.path()));
    std::vector<u32> shown;
    int w = 0, h = 0;
    ASSERT_TRUE(zvtest::read_png(s.path(name), &shown, &w, &h)) << name;
    EXPECT_EQ(pixels_differing(shown, want), 0u) << s.path(name);
  }
  kill(p.pid, SIGTERM);
  ASSERT_EQ(p.wait(30), 0);
  expect_in_order(zvtest::read_text(s.path("err.txt")),
                  {"starting paused (--paused)", "exit: SDL_QUIT event after 1 frames"});
}

// Started by a relative path from another folder, the program still finds its
// own folder after moving there: its files are written beside it.
TEST(DesktopFolders, RelativeStartWritesBesideTheProgram) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("relative_start");
  fs::create_directories(s.path("bin"));
  fs::copy_file(s.exe(), s.path("bin/zorvek"));
  write_config(s, "bin/config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::map<std::string, std::string> env = dummy_env("2");
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({"bin/zorvek", fixture("desktop_pad.sfc")}, env, s.path(), s.path("out.txt"),
                                    s.path("err.txt"), &p));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_EQ(err.find("cannot create"), std::string::npos) << err;
  for (const char* name : {"bin/keybinds.ini", "bin/rom.cfg", "bin/saves/save.srm"})
    EXPECT_TRUE(fs::exists(s.path(name))) << name;
  EXPECT_FALSE(fs::exists(s.path("keybinds.ini")));
}

// A program folder the player cannot write (an installed copy): everything
// the program writes goes to the working directory, and a mods folder beside
// the program does not stop the start. Run as an unprivileged user, since the
// owner of a folder may write it whatever its mode says.
TEST(DesktopFolders, ReadOnlyProgramFolderWritesInTheWorkingDirectory) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  std::vector<std::string> as_user;
  if (geteuid() == 0) {
    if (std::system("setpriv --help >/dev/null 2>&1") != 0) GTEST_SKIP() << "running as root without setpriv";
    as_user = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  DesktopScratch s("read_only_folder");
  fs::create_directories(s.path("install/mods/preloaded"));
  fs::create_directories(s.path("play"));
  fs::copy_file(s.exe(), s.path("install/zorvek"));
  fs::permissions(s.path("play"), fs::perms::all);
  fs::permissions(s.path("install"), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(s.path("play/config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  fs::permissions(s.path("play/config.ini"), fs::perms::all);
  std::vector<std::string> argv = as_user;
  argv.insert(argv.end(), {s.path("install/zorvek"), fixture("desktop_pad.sfc")});
  const std::map<std::string, std::string> env = dummy_env("2");
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program(argv, env, s.path("play"), s.path("out.txt"), s.path("err.txt"), &p));
  const int status = p.wait(60);
  fs::permissions(s.path("install"), fs::perms::owner_all, fs::perm_options::add);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  ASSERT_EQ(status, 0) << err;
  EXPECT_NE(err.find("is not writable; config and saves stay in the current directory"), std::string::npos) << err;
  EXPECT_EQ(err.find("Permission denied"), std::string::npos) << err;
  EXPECT_EQ(err.find("mods: "), std::string::npos) << err;
  for (const char* name : {"play/keybinds.ini", "play/rom.cfg", "play/saves/save.srm"})
    EXPECT_TRUE(fs::exists(s.path(name))) << name;
  std::vector<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(s.path("install"))) installed.push_back(e.path().string());
  EXPECT_EQ(installed.size(), 3u) << "the program, mods and mods/preloaded only";
}

// A mistyped ROM path is one line and is not remembered; a remembered path
// that has since gone asks again instead of failing every later start.
TEST_F(DesktopTest, BadRomPathIsOneLineAndDoesNotStick) {
  DesktopScratch s("bad_rom_path");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  fs::create_directories(s.path("empty_path"));
  auto env = program_env(x);
  env["PATH"] = s.path("empty_path");  // no zenity, and no terminal: no picker
  env["OSTRELVANE_RUN_FRAMES"] = "2";
  auto no_crash_report = [&] {
    for (const auto& e : fs::directory_iterator(s.dir))
      EXPECT_NE(e.path().filename().string().rfind("crash_report_", 0), 0u) << e.path();
  };
  const std::string typo = s.path("mistyped.sfc");
  ASSERT_EQ(run_program(s, {typo}, env), 1);
  std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("\nROM not found: " + typo + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("usage:"), std::string::npos) << err;
  EXPECT_EQ(err.find("mods"), std::string::npos) << err;
  EXPECT_EQ(err.find("unable to load rom"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(s.path("rom.cfg")));
  no_crash_report();
  // A good start is remembered; once the file has gone, the next start without
  // arguments says so and asks for another (here: no picker, so it ends).
  fs::copy_file(fixture("desktop_pad.sfc"), s.path("game.sfc"));
  ASSERT_EQ(run_program(s, {s.path("game.sfc")}, env), 0) << zvtest::read_text(s.path("err.txt"));
  EXPECT_EQ(zvtest::read_text(s.path("rom.cfg")), s.path("game.sfc") + "\n");
  ASSERT_EQ(run_program(s, {}, env), 0) << zvtest::read_text(s.path("err.txt"));
  fs::remove(s.path("game.sfc"));
  ASSERT_EQ(run_program(s, {}, env), 1);
  err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"ROM not found: " + s.path("game.sfc") + "\n", "[Launcher] No ROM selected - exiting.\n"});
  EXPECT_EQ(err.find("unable to load rom"), std::string::npos) << err;
  no_crash_report();
}

// A file that is no cartridge image is refused at start as an ordinary end: one
// line and a box naming the file and the reason, status 1, no crash report, and
// nothing remembered or created for it. A path that is not there gets the box
// too, for a player who started the program from a desktop.
TEST_F(DesktopTest, AFileThatIsNoCartridgeIsRefusedByName) {
  DesktopScratch s("not_a_cartridge");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  fs::create_directories(s.path("empty_path"));
  auto env = program_env(x);
  env["PATH"] = s.path("empty_path");
  env["OSTRELVANE_RUN_FRAMES"] = "2";
  env["OSTRELVANE_MESSAGE_BOX_LOG"] = s.path("boxes.txt");
  std::vector<u8> random(1u << 20);
  u32 seed = 88;
  for (u8& b : random) b = (u8)((seed = seed * 1664525u + 1013904223u) >> 24);
  std::vector<u32> picture(64 * 64, 0x336699);
  ASSERT_TRUE(zvtest::write_png(s.path("shot.png"), picture.data(), 64, 64, 64));
  fs::rename(s.path("shot.png"), s.path("renamed_png.sfc"));
  std::ofstream(s.path("short.sfc"), std::ios::binary) << std::string(1000, '\xEA');
  std::ofstream(s.path("random.sfc"), std::ios::binary).write((const char*)random.data(), (std::streamsize)random.size());
  const std::string no_header =
      "it holds no cartridge header (no map mode, reset vector and checksum or title at $7FC0 or $FFC0)";
  const struct {
    const char* file;
    std::string line;  // after the path
  } cases[] = {
      {"short.sfc", " cannot be played: it is too small for a cartridge image (1000 bytes, at least 32768)."},
      {"renamed_png.sfc", " cannot be played: it is too small for a cartridge image (" +
                              std::to_string(fs::file_size(s.path("renamed_png.sfc"))) + " bytes, at least 32768)."},
      {"random.sfc", " cannot be played: " + no_header + "."},
      {"missing.sfc", ""},
  };
  for (const auto& c : cases) {
    fs::remove(s.path("boxes.txt"));
    const std::string path = s.path(c.file);
    EXPECT_EQ(run_program(s, {path}, env), 1) << c.file;
    const std::string err = zvtest::read_text(s.path("err.txt"));
    const std::string text = c.line.empty() ? "ROM not found: " + path : path + c.line;
    if (!c.line.empty()) {
      EXPECT_NE(err.find("\nROM refused: " + text + "\n"), std::string::npos) << err;
    }
    EXPECT_EQ(zvtest::read_text(s.path("boxes.txt")), "Zorvek: " + text + "\n") << c.file << "\n" << err;
    EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
    for (const auto& e : fs::directory_iterator(s.dir))
      EXPECT_NE(e.path().filename().string().rfind("crash_report_", 0), 0u) << c.file << ": " << e.path();
    EXPECT_FALSE(fs::exists(s.path("rom.cfg"))) << c.file;
    EXPECT_FALSE(fs::exists(s.path("saves/save.srm"))) << c.file;
  }
}

TEST_F(DesktopTest, ConfigOptionKeepsTheWorkingDirectory) {
  DesktopScratch s("config_option");
  fs::create_directories(s.path("play/cfg"));
  write_config(s, "play/cfg/my.ini", "[Sound]\nEnableAudio = 0\n");
  auto env = program_env(x);
  env["OSTRELVANE_RUN_FRAMES"] = "2";
  ASSERT_EQ(run_program(s, {"--config", "cfg/my.ini", fixture("desktop_pad.sfc")}, env, "play"), 0)
      << zvtest::read_text(s.path("err.txt"));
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

// The seconds of the run's "video totals" line.
double loop_seconds(const std::string& err) {
  const size_t at = err.find("presentations=600 seconds=");
  return at == std::string::npos ? -1 : std::atof(err.c_str() + at + std::strlen("presentations=600 seconds="));
}

// The presentation times (the second column) of a FRAME_TIMING file, in order.
std::vector<double> presentation_times(const std::string& csv) {
  std::istringstream rows(csv);
  std::string line;
  std::getline(rows, line);
  std::vector<double> times;
  while (std::getline(rows, line)) times.push_back(std::atof(line.c_str() + line.find(',') + 1));
  return times;
}

// The longest time between two presentations of a FRAME_TIMING file, counting
// only presentations from `from` seconds into the run on.
double longest_presentation_gap(const std::string& csv, double from = 0) {
  double previous = -1, longest = 0;
  for (const double at : presentation_times(csv)) {
    if (previous >= from) longest = std::max(longest, at - previous);
    previous = at;
  }
  return longest;
}

constexpr double kConsolePeriod = 1 / 60.098811862;

// The time frames came late (more than 1.2 periods after the previous one),
// summed over the rows presented before `until` seconds.
double late_seconds(const std::string& csv, double until = 1e30) {
  double previous = -1, late = 0;
  for (const double at : presentation_times(csv)) {
    if (at >= until) break;
    if (previous >= 0 && at - previous > 1.2 * kConsolePeriod) late += at - previous - kConsolePeriod;
    previous = at;
  }
  return late;
}

TEST_F(DesktopTest, PacedFramesKeepTheConsoleRate) {
  DesktopScratch s("paced");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  auto env = program_env(x);
  env["OSTRELVANE_RUN_FRAMES"] = "600";
  env["OSTRELVANE_FRAME_TIMING"] = s.path("timing.csv");
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  // 600 frames at 60.098811862 Hz: 9.98 s. Never faster; slower only by the
  // time of frames the machine made late (each re-bases the schedule).
  const double nominal = 600 * kConsolePeriod;
  const double seconds = loop_seconds(err);
  EXPECT_GT(seconds, 0.99 * nominal) << err;
  const std::string csv = zvtest::read_text(s.path("timing.csv"));
  ASSERT_EQ(std::count(csv.begin(), csv.end(), '\n'), 601) << "600 rows after the header";
  const double late = late_seconds(csv);
  EXPECT_LT(seconds, 1.01 * nominal + late) << "late frames account for " << late << " s";
}

// Between paced frames the program sleeps until the next one is due: the CPU
// time of a run stays well below its length. A wait that spins on the clock
// instead keeps a core busy for the whole run (cpu_seconds close to seconds).
TEST(DesktopPacing, WaitingForTheNextFrameSleeps) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("wait_sleeps");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::map<std::string, std::string> env = dummy_env("180");
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  const size_t at = err.find("frame service: implementation=HLE seconds=");
  ASSERT_NE(at, std::string::npos) << err;
  const double seconds = std::atof(err.c_str() + at + std::strlen("frame service: implementation=HLE seconds="));
  const size_t cpu_at = err.find("cpu_seconds=", at);
  ASSERT_NE(cpu_at, std::string::npos);
  const double cpu = std::atof(err.c_str() + cpu_at + std::strlen("cpu_seconds="));
  ASSERT_GT(seconds, 2.5) << "180 paced frames take three seconds";
  // The fixture's frames cost a few milliseconds of the 16.6 (more under the
  // sanitizers); a spinning wait makes it the whole period.
  EXPECT_LT(cpu, 0.8 * seconds) << "cpu_seconds=" << cpu << " of " << seconds << " s: the wait spins";
}

TEST_F(DesktopTest, SoundThroughTheAudioCallbackHasTheTone) {
  DesktopScratch s("sound");
  // SDL's disk driver writes what the callback gives into a file, at a pace of
  // samples x 1000 / rate whole milliseconds per buffer: 512 at 32,000 Hz keeps
  // it exact (16 ms).
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 1\nAudioFreq = 32000\nAudioSamples = 512\n");
  auto env = program_env(x, "disk");
  env["SDL_DISKAUDIOFILE"] = s.path("audio.raw");
  env["OSTRELVANE_RUN_FRAMES"] = "240";
  env["OSTRELVANE_FRAME_TIMING"] = s.path("timing.csv");
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  // The ring holds about 50 ms beyond a block: a machine too busy to run the
  // program steadily (frames more than 25 ms apart) can empty it whatever the
  // program does, so the gap check needs a steady run.
  const std::string csv = zvtest::read_text(s.path("timing.csv"));
  const double stall = longest_presentation_gap(csv, 0.5);
  const bool steady_run = stall <= 0.025;
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("audio device opened: freq=32000 (want 32000) ch=2 samples=512 frames_per_block=533"),
            std::string::npos)
      << err;
  const std::string raw = zvtest::read_text(s.path("audio.raw"));
  std::vector<i16> left;
  for (size_t i = 0; i + 3 < raw.size(); i += 4) left.push_back((i16)((u8)raw[i] | (u8)raw[i + 1] << 8));
  ASSERT_GT(left.size(), 32000u * 3);
  // Silence while the ring primes, then the tone without a gap.
  size_t first = 0;
  while (first < left.size() && left[first] == 0) first++;
  ASSERT_LT(first, left.size());
  // The ring primes within 250 ms of steady frames; frames the machine made late
  // before the tone could start delay it by as much.
  const double start_late = late_seconds(csv, 1.0);
  EXPECT_LT(first, size_t(32000 * (0.25 + start_late)))
      << "more than 250 ms of silence before the tone (late frames: " << start_late << " s)";
  // The first frames of a run can come late on a busy machine (the window and
  // presenter are still settling), which may cost one re-priming; from half a
  // second into the sound on, nothing may be missing.
  const size_t steady = first + 32000 / 2;
  ASSERT_LT(steady, left.size());
  size_t longest_zero = 0, run = 0, rises = 0, first_rise = 0, last_rise = 0;
  for (size_t i = steady; i < left.size(); i++) {
    run = left[i] == 0 ? run + 1 : 0;
    longest_zero = std::max(longest_zero, run);
    if (left[i - 1] < 0 && left[i] >= 0) {
      if (!rises) first_rise = i;
      last_rise = i;
      rises++;
    }
  }
  if (steady_run) EXPECT_LE(longest_zero, 4u) << "a gap in the sound after priming";
  else std::printf("note: frames came up to %.0f ms apart; the gap check was left out\n", stall * 1000);
  if (!steady_run && longest_zero > 4) return;  // the frequency needs an unbroken tone
  ASSERT_GT(rises, 100u);
  // 32 samples per period at the S-DSP's 32,040 Hz: 1,001.25 Hz.
  const double hz = 32000.0 * (double)(rises - 1) / (double)(last_rise - first_rise);
  EXPECT_NEAR(hz, 32040.0 / 32, 0.01 * 32040.0 / 32);
}

// The filmstrip from its key: the big picture above the strip is the selected
// moment's (its thumbnail at the window's size), and the commit says how far
// back it went, over the game's picture.
TEST_F(DesktopTest, RewindFilmstripOpensFromItsKeyAndCommits) {
  DesktopScratch s("rewind");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n");
  auto env = program_env(x);
  env["OSTRELVANE_REWIND_DUMP"] = s.path("filmstrip.ppm");
  Spawned p;
  const std::string id = start_in_window(s, x, env, &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a few snapshots to go back to
  auto key = [&](const char* name) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, name}, x.display, s.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  };
  key("F12");  // the default Rewind key
  key("Left");
  key("Return");  // commits the selected snapshot
  EXPECT_TRUE(zvtest::run_tool({"import", "-window", id, s.path("committed.png")}, x.display, s.path()));
  kill(p.pid, SIGTERM);
  ASSERT_EQ(p.wait(30), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"rewind filmstrip OPEN - guest frozen until it closes",
                        "[overlay_dump] wrote " + s.path("filmstrip.ppm") + " (512x448, rewind filmstrip)",
                        "rewind filmstrip CLOSED after ", "exit: SDL_QUIT event"});
  int w = 0, h = 0;
  const std::vector<u32> strip = read_ppm(s.path("filmstrip.ppm"), &w, &h);
  ASSERT_EQ(strip.size(), 512u * 448u);
  // The game's picture stands still, so every moment's thumbnail is the picture
  // at half size: above the strip each thumbnail pixel covers 4 x 4.
  const std::vector<u32> game = snesrun_picture(s, "desktop_pad.sfc", 60);
  size_t off = 0;
  for (int y = 0; y < 256; y++)
    for (int x0 = 0; x0 < 512; x0++)
      off += (strip[(size_t)y * 512 + x0] & 0xFFFFFF) != (game[(size_t)(2 * (y / 4)) * 256 + 2 * (x0 / 4)] & 0xFFFFFF);
  EXPECT_EQ(off, 0u) << "the big picture is not the selected moment's";
  std::vector<u32> shown;
  ASSERT_TRUE(zvtest::read_png(s.path("committed.png"), &shown, &w, &h));
  std::vector<u32> want = game;
  snes_osd_reset();
  snes_osd_push("Rewound 0.1 s", 60000);
  snes_osd_compose(want.data(), 256 * 4, 256, 224, 2);
  snes_osd_reset();
  EXPECT_EQ(pixels_differing(shown, want), 0u) << s.path("committed.png");
}

// A --resume-state file is loaded before the first frame and kept afterwards
// (it is the player's savestate); one that does not load is kept as well.
TEST(DesktopResume, ResumeStateIsLoadedAndKept) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("resume");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  std::ofstream(s.path("save.txt")) << "wait 20\nsavestate 3\nquit\n";
  const std::map<std::string, std::string> env = dummy_env("30");
  auto run = [&](std::vector<std::string> args) {
    args.push_back(fixture("desktop_pad.sfc"));
    EXPECT_EQ(run_program(s, args, env), 0);
    return zvtest::read_text(s.path("err.txt"));
  };
  run({"--script", "save.txt"});
  ASSERT_TRUE(fs::exists(s.path("saves/save3.sav")));
  fs::copy_file(s.path("saves/save3.sav"), s.path("resume.state"));
  const std::string loaded = run({"--resume-state", "resume.state"});
  EXPECT_NE(loaded.find("resume state loaded: " + s.path("resume.state")), std::string::npos) << loaded;
  EXPECT_TRUE(fs::exists(s.path("resume.state")));
  std::ofstream(s.path("bad.state")) << "not a savestate";
  const std::string refused = run({"--resume-state", "bad.state"});
  EXPECT_NE(refused.find("resume state FAILED to load (kept): " + s.path("bad.state")), std::string::npos) << refused;
  EXPECT_EQ(zvtest::read_text(s.path("bad.state")), "not a savestate");
}

// A slot saved from a script gets the thumbnail of the frame the player saw: the
// game's picture (which stands still) at the thumbnail's size, beside the state.
TEST(DesktopStateThumbnail, ASavedSlotKeepsThePictureOfItsFrame) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("state_thumbnail");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  std::ofstream(s.path("save.txt")) << "wait 40\nsavestate 2\nquit\n";
  ASSERT_EQ(run_program(s, {"--script", "save.txt", fixture("desktop_pad.sfc")}, dummy_env("60")), 0)
      << zvtest::read_text(s.path("err.txt"));
  std::vector<u32> thumb(kThumbPixels), want(kThumbPixels);
  ASSERT_TRUE(snes_thumbnail_read(s.path("saves/save2.sav.thumb").c_str(), thumb.data()))
      << zvtest::read_text(s.path("err.txt"));
  const std::vector<u32> game = snesrun_picture(s, "desktop_pad.sfc", 60);
  snes_ovl_downsample_thumbnail(want.data(), game.data(), 256, 224);
  size_t off = 0;
  for (int i = 0; i < kThumbPixels; i++) off += (thumb[i] & 0xFFFFFF) != (want[i] & 0xFFFFFF);
  EXPECT_EQ(off, 0u) << "the slot's thumbnail is not the picture of its frame";
}

// Battery saves per ROM image: two images that both keep battery RAM and a
// third, random file. Each image's save survives the others' runs and comes
// back when that image is loaded again.
TEST(DesktopBattery, EachImageKeepsItsOwnBatterySave) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("battery_per_image");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  std::string image = zvtest::read_text(fixture("desktop_pad.sfc"));
  std::ofstream(s.path("a.sfc"), std::ios::binary) << image;
  image[0x6000] = 0;  // unused padding: the same game, another image
  std::ofstream(s.path("b.sfc"), std::ios::binary) << image;
  std::string noise(32768, '\0');
  u32 seed = 12345;
  for (char& c : noise) c = (char)((seed = seed * 1103515245u + 12345u) >> 16);
  // With the fixture's header, so that the random program keeps battery RAM too.
  noise.replace(0x7FC0, 0x40, image.substr(0x7FC0, 0x40));
  std::ofstream(s.path("random.sfc"), std::ios::binary) << noise;
  const std::map<std::string, std::string> env = dummy_env("5");
  // Runs one image and then marks its save the way a player's progress would.
  auto play = [&](const char* rom, const char* mark) {
    EXPECT_EQ(run_program(s, {s.path(rom)}, env), 0) << zvtest::read_text(s.path("err.txt"));
    std::string save = zvtest::read_text(s.path("saves/save.srm"));
    if (!mark) return save;
    EXPECT_EQ(save.size(), 2048u) << rom;
    if (save.size() == 2048u) save.replace(1000, 4, mark);
    std::ofstream(s.path("saves/save.srm"), std::ios::binary) << save;
    return save;
  };
  auto marker = [&](const std::string& path) { return zvtest::read_text(path).substr(1000, 4); };
  play("a.sfc", "AAAA");
  const std::string b = play("b.sfc", nullptr);
  EXPECT_NE(b.substr(1000, 4), "AAAA") << "image b read image a's battery save";
  play("b.sfc", "BBBB");
  EXPECT_NE(play("random.sfc", nullptr).substr(1000, 4), "BBBB") << "the random file read image b's battery save";
  // Both saves are whole, set aside under their images' names.
  std::vector<std::string> saves;
  for (const auto& e : fs::directory_iterator(s.path("saves")))
    if (e.path().extension() == ".srm") saves.push_back(marker(e.path().string()));
  EXPECT_EQ(std::count(saves.begin(), saves.end(), "AAAA"), 1);
  EXPECT_EQ(std::count(saves.begin(), saves.end(), "BBBB"), 1);
  EXPECT_EQ(saves.size(), 3u) << "a, b and the random file's own";
  EXPECT_EQ(play("a.sfc", nullptr).substr(1000, 4), "AAAA") << zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(zvtest::read_text(s.path("err.txt")).find("[saves] the battery save of this ROM image was brought back"),
            std::string::npos);
  EXPECT_EQ(play("b.sfc", nullptr).substr(1000, 4), "BBBB");
  // The record beside the file names the image that wrote it.
  EXPECT_EQ(zvtest::read_text(s.path("saves/save.srm.sha256")).size(), 65u);
  EXPECT_TRUE(fs::exists(s.path("saves/save.srm.bak")));
}

// The savestate browser's self-test through the modal loop, under SDL's dummy
// video and audio drivers: it opens, saves a slot, loads it and closes.
TEST(DesktopSelftest, OverlaySelftestSavesLoadsAndCloses) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("overlay_selftest");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::map<std::string, std::string> env = {{"SDL_VIDEODRIVER", "dummy"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "40"},
                                                  {"OSTRELVANE_OVERLAY_SELFTEST", "30"},
                                                  {"OSTRELVANE_OVERLAY_SELFTEST_SAVELOAD", "1"},
                                                  {"OSTRELVANE_OVERLAY_DUMP", s.path("browser.ppm")}};
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"[overlay_selftest] opening save-state browser at frame 30\n",
                        "[overlay_dump] wrote " + s.path("browser.ppm") + " (512x448, save-state browser)\n",
                        "[overlay_selftest] pad X (save)...\n", "[overlay_selftest] pad A (load)...\n",
                        "[overlay_selftest] after load, menu is closed\n",
                        "[overlay_selftest] pumped 30 present passes, closed: ok\n",
                        "exit: RUN_FRAMES reached after 40 frames"});
  EXPECT_TRUE(fs::exists(s.path("saves/save0.sav")));
  int w = 0, h = 0;
  EXPECT_EQ(read_ppm(s.path("browser.ppm"), &w, &h).size(), 512u * 448u);
}

// The overlay pad self-test: the virtual pad's Select+R opens the browser and
// Select+R3 rewind, each closed again from the pad, through the modal loops.
TEST(DesktopSelftest, PadGesturesOpenAndCloseBothOverlays) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("pad_selftest");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::map<std::string, std::string> env = {{"SDL_VIDEODRIVER", "dummy"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "160"},
                                                  {"OSTRELVANE_OVERLAY_SELFTEST_PAD", "20"}};
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"[overlay_selftest_pad] frame 20: holding Select+R on the pad", "save-state browser OPEN",
                        "save-state browser CLOSED", "[overlay_selftest_pad] frame 80: holding Select+R3 on the pad",
                        "rewind filmstrip OPEN", "rewind filmstrip CLOSED",
                        "[overlay_selftest_pad] ok: browser and rewind both opened and closed from the pad"});
  EXPECT_EQ(err.find("FAIL"), std::string::npos) << err;
}

// A run killed outright leaves no report: the next start says so in one line
// (and that the report there is the run before's); a clean end leaves no mark
// and the start after it says nothing.
TEST(DesktopSettings, AKilledRunIsNamedAtTheNextStart) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("killed_run");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  const std::string line =
      "The last run ended without closing (killed, or the power went); last_run_report.json describes the run "
      "before it\n";
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, dummy_env("2")), 0);
  EXPECT_TRUE(fs::exists(s.path("last_run_report.json")));
  EXPECT_FALSE(fs::exists(s.path("run_in_progress"))) << "a clean end leaves no mark";
  Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), fixture("desktop_pad.sfc")}, dummy_env("100000"), s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  for (int i = 0; i < 100 && !fs::exists(s.path("run_in_progress")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(s.path("run_in_progress")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(p.pid, SIGKILL);
  p.wait(30);
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, dummy_env("2")), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find("The last run ended"), err.rfind("The last run ended")) << "one line";
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, dummy_env("2")), 0);
  EXPECT_EQ(zvtest::read_text(s.path("err.txt")).find("The last run ended"), std::string::npos);
}

// Settings of older versions are moved on at start-up and the file rewritten.
TEST(DesktopSettings, OldBindingsAndDeadZoneAreMigrated) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("migrate");
  write_config(s, "config.ini",
               "[Sound]\nEnableAudio = 0\n[KeyMap]\nVolumeUp = Shift+=\nVolumeDown = Shift+-\n"
               "[GamepadMap]\nGamepadDeadzone = 10000\n");
  const std::map<std::string, std::string> env = dummy_env("1");
  ASSERT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"config: VolumeUp/VolumeDown moved from Shift+= / Shift+- to Keypad + / Keypad - "
                        "(rewriting config.ini)",
                        "config: GamepadDeadzone moved from the former default 10000 (30%) to 3277 (10%) "
                        "(rewriting config.ini)",
                        "config parsed: "});
  const std::string ini = zvtest::read_text(s.path("config.ini"));
  EXPECT_NE(ini.find("VolumeUp = Keypad +"), std::string::npos) << ini;
  EXPECT_NE(ini.find("GamepadDeadzone = 3277"), std::string::npos) << ini;
}

// Fatal ends keep the last lines of both fully buffered streams: Die exits 1;
// a fault is reported and the process then ends by its signal (-1 here).
TEST(DesktopFatal, FatalEndsFlushBothStreams) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  DesktopScratch s("fatal");
  write_config(s, "config.ini", "[Sound]\nEnableAudio = 0\n");
  struct Case {
    const char* drill;
    int status;
    const char* in_err;
  };
  for (const Case& c : {Case{"die", 1, "Error: OSTRELVANE_CRASH_TEST=die drill"}, Case{"segv", -1, "*** CRASH signal=0x0000000B"}}) {
    std::map<std::string, std::string> env = {
        {"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"OSTRELVANE_CRASH_TEST", c.drill}};
    const bool die = c.status == 1;
    if (die) env["OSTRELVANE_MESSAGE_BOX_LOG"] = s.path("boxes.txt");
    EXPECT_EQ(run_program(s, {fixture("desktop_pad.sfc")}, env), c.status) << c.drill;
    // Die's text also goes to the program's message box, captioned with the window title.
    if (die) {
      EXPECT_NE(zvtest::read_text(s.path("boxes.txt")).find(": OSTRELVANE_CRASH_TEST=die drill\n"), std::string::npos);
    }
    EXPECT_EQ(zvtest::read_text(s.path("out.txt")).rfind("[Launcher] ROM: " + fixture("desktop_pad.sfc") + "\n", 0), 0u)
        << c.drill;
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find(c.in_err), std::string::npos) << err;
    EXPECT_NE(err.find("entering main loop"), std::string::npos) << c.drill;
  }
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

// What the player does shows on screen under every presenter: the pause picture,
// the slot saved and loaded by key with the number pressed, a failed load wrapped
// to the picture and replaced by the next message, the renderer and run-ahead
// switched. Each capture is the headless picture with the display's own
// composition of the expected message over it, pixel for pixel.
TEST_F(DesktopTest, EveryActionShowsItsMessageUnderEveryPresenter) {
  struct Presenter {
    const char* name;
    const char* setting;
  };
  for (const Presenter& presenter : {Presenter{"sdl", "Mode7Enabled = 0"}, Presenter{"opengl", "OutputMethod = OpenGL"},
                                     Presenter{"software", "Renderer = software"}}) {
    SCOPED_TRACE(presenter.name);
    DesktopScratch s(std::string("feedback_") + presenter.name);
    write_config(s, "config.ini",
                 std::string("[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n") +
                     presenter.setting + "\n[KeyMap]\nToggleRunAhead = Ctrl+e\n");
    Spawned p;
    const std::string id = start_in_window(s, x, program_env(x), &p);
    ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
    const std::vector<u32> game = snesrun_picture(s, "desktop_pad.sfc", 60);
    // The picture the display makes of `message` (and the pause) over the game's.
    auto expected = [&](const char* message, bool paused) {
      std::vector<u32> px = game;
      snes_osd_reset();
      snes_osd_set_paused(paused, true);
      snes_osd_set_pause_hint("P resumes");  // the default key map's Pause key
      if (message) snes_osd_push(message, 60000);
      snes_osd_compose(px.data(), 256 * 4, 256, 224, 2);
      snes_osd_reset();
      for (u32& c : px) c &= 0xFFFFFF;
      return px;
    };
    auto key_then_capture = [&](const char* keys, const char* name) {
      EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, keys}, x.display, s.path()));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      EXPECT_TRUE(zvtest::run_tool({"import", "-window", id, s.path(name)}, x.display, s.path()));
      std::vector<u32> px;
      int w = 0, h = 0;
      EXPECT_TRUE(zvtest::read_png(s.path(name), &px, &w, &h)) << name;
      return px;
    };
    const auto differing = pixels_differing;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(differing(key_then_capture("p", "paused.png"), expected(nullptr, true)), 0u) << "the pause picture";
    // Paused, the picture stays up and keeps being presented.
    EXPECT_EQ(differing(key_then_capture("shift+F1", "paused_save.png"), expected("Saved slot 1", true)), 0u);
    key_then_capture("p", "resumed.png");
    const struct {
      const char* keys;
      const char* message;
    } steps[] = {
        {"shift+F2", "Saved slot 2"},
        {"F2", "Loaded slot 2"},
        {"F5", "Slot 5 is empty"},
        {"shift+F5", "Saved slot 5"},                           // replaces the failure at once
        {"F5", "Loaded slot 5"},
        {"ctrl+e", "Run-ahead: 1 frame"},
        {"r", "Renderer: optimized PPU"},
    };
    int n = 0;
    for (const auto& step : steps) {
      const std::string file = "step" + std::to_string(++n) + ".png";
      EXPECT_EQ(differing(key_then_capture(step.keys, file.c_str()), expected(step.message, false)), 0u)
          << step.keys << ": " << step.message << " (" << s.path(file) << ")";
    }
    kill(p.pid, SIGTERM);
    EXPECT_EQ(p.wait(30), 0);
  }
}

// The browser opened while paused looks as it does unpaused (no pause label
// over its slots, none baked into the picture behind it); the renderer key
// pressed twice and a changed setting's save leave the player's OutputMethod
// as written, though Auto presents through OpenGL.
TEST_F(DesktopTest, TheBrowserShowsNoPauseLabelAndTheRendererKeyKeepsOutputMethod) {
  DesktopScratch s("window_keys");
  write_config(s, "config.ini",
               "[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\nWindowScale = 1\n"
               "OutputMethod = SDL\nLinearFiltering = 0\n[KeyMap]\nSaveStateMenu = Ctrl+b\n");
  Spawned p;
  const std::string id = start_in_window(s, x, program_env(x), &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  auto key = [&](const char* keys) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, keys}, x.display, s.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  auto capture = [&](const char* name, int* w, int* h) {
    EXPECT_TRUE(zvtest::run_tool({"import", "-window", id, s.path(name)}, x.display, s.path()));
    std::vector<u32> px;
    EXPECT_TRUE(zvtest::read_png(s.path(name), &px, w, h)) << name;
    return px;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int w = 0, h = 0;
  key("ctrl+b");
  const std::vector<u32> browser = capture("browser.png", &w, &h);
  key("Escape");
  key("p");
  key("ctrl+b");
  EXPECT_EQ(pixels_differing(capture("browser_paused.png", &w, &h), browser), 0u)
      << "the browser opened while paused differs (" << s.path("browser_paused.png") << ")";
  key("Escape");
  key("p");
  key("r");
  key("r");
  key("KP_Subtract");  // a changed setting: the file is written at the end
  kill(p.pid, SIGTERM);
  EXPECT_EQ(p.wait(30), 0);
  const std::string ini = zvtest::read_text(s.path("config.ini"));
  EXPECT_NE(ini.find("Volume = "), std::string::npos) << ini;
  EXPECT_NE(ini.find("OutputMethod = SDL\n"), std::string::npos) << ini;
  EXPECT_EQ(ini.find("OpenGL"), std::string::npos) << ini;
}

// Savestates belong to the image that made them. Image A saves slot 1 and
// quits with autosave on (its own file: slot 1 stays as saved); image B then
// refuses A's autosave and slot 1 with the session unchanged, names an empty and
// a cut slot with the reason, and loads a slot an older build wrote (no image
// record). Each message is the display's own composition over B's picture.
// A's autosave is set aside before B's quit writes B's own.
TEST_F(DesktopTest, SlotsOfAnotherImageAreRefusedAndEveryFailureSaysWhy) {
  DesktopScratch s("slot_images");
  write_config(s, "config.ini", "[General]\nAutosave = 1\n[Sound]\nEnableAudio = 0\n[Graphics]\nDisplayAspect = SquarePixels\n");
  auto key = [&](const std::string& id, const char* keys) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, keys}, x.display, s.path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
  };
  {
    Spawned a;
    const std::string id = start_in_window(s, x, program_env(x), &a, "desktop_pad.sfc");
    ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    key(id, "shift+F1");
    ASSERT_TRUE(fs::exists(s.path("saves/save0.sav")));
    const std::string slot1 = zvtest::read_text(s.path("saves/save0.sav"));
    kill(a.pid, SIGTERM);
    ASSERT_EQ(a.wait(30), 0);
    EXPECT_NE(zvtest::read_text(s.path("out.txt")).find("*** Saving slot 1: saves/save0.sav\n"), std::string::npos)
        << zvtest::read_text(s.path("out.txt"));
    EXPECT_TRUE(fs::exists(s.path("saves/autosave.sav"))) << "autosave writes its own file";
    EXPECT_EQ(zvtest::read_text(s.path("saves/save0.sav")), slot1) << "autosave left the player's slot 1 alone";
  }
  const std::string a_autosave = zvtest::read_text(s.path("saves/autosave.sav"));
  // Slots under image B: one cut short, one empty.
  const std::string a_state = zvtest::read_text(s.path("saves/save0.sav"));
  std::ofstream(s.path("saves/save2.sav"), std::ios::binary) << a_state.substr(0, a_state.size() / 2);
  std::ofstream(s.path("saves/save3.sav"), std::ios::binary).flush();
  const std::string a_slot1 = zvtest::read_text(s.path("saves/save0.sav"));
  const std::vector<u32> game = snesrun_picture(s, "hello.sfc", 60);
  auto expected = [&](const char* message) {
    std::vector<u32> px = game;
    snes_osd_reset();
    snes_osd_push(message, 60000);
    snes_osd_compose(px.data(), 256 * 4, 256, 224, 2);
    snes_osd_reset();
    for (u32& c : px) c &= 0xFFFFFF;
    return px;
  };
  const auto differing = pixels_differing;
  Spawned b;
  const std::string id = start_in_window(s, x, program_env(x), &b, "hello.sfc");
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Slot 5 as an older build wrote it: B's own state without the image record.
  key(id, "shift+F6");
  const std::string b_state = zvtest::read_text(s.path("saves/save5.sav"));
  ASSERT_GT(b_state.size(), 48u);
  ASSERT_EQ(b_state.substr(0, 7), "RSIMAGE");
  std::ofstream(s.path("saves/save4.sav"), std::ios::binary) << b_state.substr(48);
  const struct {
    const char* keys;
    const char* message;
  } steps[] = {
      {"F1", "Slot 1 belongs to another game image"},
      {"F3", "Slot 3 is damaged: the file is cut short"},
      {"F4", "Slot 4 is empty"},
      {"F5", "Loaded slot 5"},
      {"F6", "Loaded slot 6"},
  };
  int n = 0;
  for (const auto& step : steps) {
    key(id, step.keys);
    const std::string file = s.path("image_b" + std::to_string(++n) + ".png");
    EXPECT_TRUE(zvtest::run_tool({"import", "-window", id, file}, x.display, s.path()));
    std::vector<u32> px;
    int w = 0, h = 0;
    EXPECT_TRUE(zvtest::read_png(file, &px, &w, &h));
    EXPECT_EQ(differing(px, expected(step.message)), 0u) << step.keys << ": " << step.message << " (" << file << ")";
  }
  kill(b.pid, SIGTERM);
  EXPECT_EQ(b.wait(30), 0);
  const std::string err = zvtest::read_text(s.path("err.txt"));
  expect_in_order(err, {"[saves] Autosave belongs to another game image; session unchanged\n",
                        "[saves] Autosave (saves/autosave.sav) belongs to another game image; it was set aside as "
                        "saves/autosave.sav.aside\n",
                        "[saves] Slot 1 belongs to another game image; session unchanged\n",
                        "[saves] Slot 3 is damaged: the file is cut short; session unchanged\n",
                        "[saves] Slot 4 is empty; session unchanged\n"});
  EXPECT_EQ(zvtest::read_text(s.path("saves/save0.sav")), a_slot1) << "image A's slot 1 is kept";
  // B's quit wrote B's autosave; A's was set aside first, byte for byte.
  EXPECT_EQ(zvtest::read_text(s.path("saves/autosave.sav.aside")), a_autosave) << "image A's autosave is kept";
  const std::string b_autosave = zvtest::read_text(s.path("saves/autosave.sav"));
  EXPECT_EQ(b_autosave.substr(0, 7), "RSIMAGE");
  EXPECT_NE(b_autosave, a_autosave);
}

}  // namespace
