// The player's program with the game's own descriptor, under a private X server:
// with homebrew ROMs (never the supported image) the game's callbacks run every
// frame, every ROM gate declines, and the run ends normally with its reports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "game/menus/achievements.h"
#include "game/menus/exploration_map.h"
#include "game/menus/menus.h"
#include "game/menus/settings.h"
#include "host/loop/audio_out.h"
#include "host/loop/modal_overlays.h"
#include "present/features/overlay_kit.h"
#include "tests/e2e/desktop_session.h"
#include "tests/game/window_close.h"
#include "tests/menus/exploration_map_support.h"
#include "tests/support/achievement_profile.h"

namespace {

namespace fs = std::filesystem;

int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The callbacks run on every image; the binding's frame waits are declared on the
// supported image only (the contract image holds every expected code byte and the
// game's two frame-wait loops), never on homebrew ones. The fixtures that carry a
// native's routine show its work in its report line.
TEST(GameDesktop, CallbacksRunEveryFrameAndTheGatesFollowTheImage) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  const struct {
    const char* rom;
    bool supported;
    bool wide;             // run with [Graphics] Widescreen = 1: the wide view must end active
    const char* observed;  // what the test observation holds
    bool captures;         // run with Widescreen = 1: the wide view's sprite-table capture must have run
    std::vector<const char*> work = {};  // report lines whose first count must not be 0: the natives did work
  } images[] = {{"desktop_pad.sfc", false, false, "\"ready\":0", false},
                {"homebrew_1mib.sfc", false, false, "\"ready\":0", false},
                {"zorvek_contract.sfc", true, false, "\"ready\":0", false},
                {"zorvek_wide.sfc", true, true, "\"ready\":0", false},
                {"desktop_map.sfc", true, false, "\"room\":2,", false},
                {"zorvek_capture.sfc", true, false, "\"ready\":0", true},
                {"zorvek_wide_ai.sfc", true, false, "\"ready\":0", false},
                {"nb_camera.sfc", true, false, "\"ready\":0", false,
                 {"[native-camera68] entries=", "[native-scheduler67] entries="}},
                {"zorvek_menus.sfc", true, false, "\"ready\":0", false, {"[native-decode63] armed="}},
                {"zorvek_music.sfc", true, false, "\"room\":60,", false,
                 {"[native-spc63] armed=", "[native-sprites67] entries=", "[native-scheduler67] entries=",
                  "[native-player-intent68] entries=", "[actor-commands] seen="}}};
  for (const auto& image : images) {
    const char* rom = image.rom;
    SCOPED_TRACE(rom);
    zvtest::DesktopScratch s(std::string("game_") + rom);
    std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n"
                                        << (image.wide || image.captures ? "Widescreen = 1\n" : "") << "[Sound]\nEnableAudio = 0\n";
    const std::map<std::string, std::string> env = {
        {"DISPLAY", x.display},
        {"SDL_VIDEODRIVER", "x11"},
        {"SDL_AUDIODRIVER", "dummy"},
        {"OSTRELVANE_RUN_FRAMES", "40"},
        {"ZORVEK_FRAME_PROBE", s.path("probe.csv")},
        {"ZORVEK_TEST_OBSERVATION", s.path("observation.json")},
        {"ZORVEK_SWORD_REPORT", s.path("sword.json")},
        {"ZORVEK_IDLE_POLL_PROBE", "1"},
        {"ZORVEK_NATIVE_WAIT_REPORT", "1"},
        {"ZORVEK_WIDE_ENTITY_REPORT", "1"},
        {"ZORVEK_ACTOR_COMMANDS_REPORT", "1"},
    };
    zvtest::Spawned p;
    ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/" + rom}, env, s.path(),
                                      s.path("out.txt"), s.path("err.txt"), &p));
    ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find("exit: RUN_FRAMES reached after 40 frames"), std::string::npos) << err;
    EXPECT_EQ(err.find("mods: "), std::string::npos) << err;
    // The after-frame callback ran once per simulated frame (the frame probe
    // records from it), and the test observation came from the same callback.
    EXPECT_EQ(count_lines(zvtest::read_text(s.path("probe.csv"))), 1 + 40);
    const std::string observation = zvtest::read_text(s.path("observation.json"));
    EXPECT_EQ(observation.rfind("{\"frame\":", 0), 0u) << observation;
    EXPECT_NE(observation.find(image.observed), std::string::npos) << observation;
    // The begin-frame callback ran (the sword report is registered from it).
    EXPECT_EQ(zvtest::read_text(s.path("sword.json")), "{\"source_qualified_sword_frames\":0}\n");
    EXPECT_NE(err.find(image.supported ? "[Launcher] ROM: the supported image (every expected code byte holds)"
                                       : "[Launcher] ROM: not the supported image"),
              std::string::npos)
        << err;
    // The idle polls are declared from the contract taken at load, or not at all;
    // the shutdown callback wrote its reports in order.
    const char* declared = image.supported ? "declared=1" : "declared=0";
    const size_t wait = err.find("[native-wait57] pc=0081F7 mode=M1X0 actual_aot_entries=");
    const size_t wide = err.find("[zorvek-wide-ai] ai_reads=0 animation_reads=0\n");
    const size_t idle = err.find(std::string("[idle60] ") + declared + " interpreted_poll_ops=");
    const size_t frame_wait = err.find(std::string("[framewait62] ") + declared + " interpreted_poll_ops=");
    ASSERT_NE(wait, std::string::npos) << err;
    ASSERT_NE(wide, std::string::npos) << err;
    ASSERT_NE(idle, std::string::npos) << err;
    ASSERT_NE(frame_wait, std::string::npos) << err;
    EXPECT_LT(wait, wide);
    EXPECT_LT(wide, idle);
    EXPECT_LT(idle, frame_wait);
    // The synthetic image holds the game's frame-wait loops: the probes saw them
    // interpreted, undeclared.
    if (std::string(rom) == "zorvek_contract.sfc") {
      EXPECT_NE(err[idle + 41], '0') << err.substr(idle, 60);
      EXPECT_NE(err[frame_wait + 47], '0') << err.substr(frame_wait, 60);
    }
    for (const char* line : image.work) {
      const size_t at = err.find(line);
      ASSERT_NE(at, std::string::npos) << line << "\n" << err;
      EXPECT_GT(std::atoll(err.c_str() + at + std::strlen(line)), 0) << err.substr(at, 120);
    }
    // The music image's enemy: the actor-command native took its commands (the
    // hero's it declines).
    if (std::string(rom) == "zorvek_music.sfc") {
      const size_t at = err.find("[actor-commands] seen=");
      const size_t applied = at == std::string::npos ? at : err.find(" applied=", at);
      ASSERT_NE(applied, std::string::npos) << err;
      EXPECT_GT(std::atoll(err.c_str() + applied + 9), 0) << err.substr(at, 120);
    }
    // The wide view: the scene report (ZORVEK_WIDE_ENTITY_REPORT=1 writes 1.scene.tsv
    // in the run's directory) ends with the frame widened and no fallback.
    if (image.wide) {
      const std::string scene = zvtest::read_text(s.path("1.scene.tsv"));
      ASSERT_EQ(scene.rfind("frame\troom\tloading\t", 0), 0u) << scene.substr(0, 200);
      const size_t last = scene.rfind('\n', scene.size() - 2);
      std::vector<std::string> cells;
      std::istringstream cols(scene.substr(last + 1, scene.size() - last - 2));
      for (std::string cell; std::getline(cols, cell, '\t');) cells.push_back(cell);
      ASSERT_EQ(cells.size(), 41u) << scene.substr(last);
      EXPECT_EQ(cells[0], "40");
      EXPECT_EQ(cells[9], "1") << "the wide view is active";
      EXPECT_EQ(cells[10], "0") << "with no fallback";
    }
    // The capture: the entity report (written to the file "1") counts one sprite
    // table taken per draw call the game made.
    if (image.captures) {
      const std::string report = zvtest::read_text(s.path("1"));
      const size_t at = report.find(" captures=");
      ASSERT_NE(at, std::string::npos) << report;
      EXPECT_GE(std::atoi(report.c_str() + at + 10), 30) << report.substr(0, 120);
    }
  }
}

// Starts build/zorvek on desktop_pad.sfc in its window; the window's id.
std::string start_game(const zvtest::DesktopScratch& s, const zvtest::Xvfb& x,
                       const std::map<std::string, std::string>& env, zvtest::Spawned* p) {
  std::string id;
  if (!zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_pad.sfc"}, env, s.path(), s.path("out.txt"),
                             s.path("err.txt"), p) ||
      !zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"}, x.display, s.path(),
                        &id))
    return "";
  return id.substr(0, id.find('\n'));
}

// The game's overlay and zoom keys, pressed into the window of a homebrew game:
// the options overlay opens on Ctrl+comma, the achievements page on Ctrl+J,
// Escape closes each, nothing else takes the frame over, so the run reaches
// its frame count.
TEST(GameDesktop, OverlayAndZoomKeysKeepTheGameRunning) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_keys");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "240"},
                                                  {"OSTRELVANE_INPUT_TRACE", "1"}};
  zvtest::Spawned p;
  const std::string id = start_game(s, x, env, &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  // A key that opens or closes a page waits for that to show before the next key: keys
  // sent faster than a slow run's frames would otherwise open and close a page within
  // one pump of events, before any frame saw it open.
  auto shown = [&](const char* text) {
    const std::string err = zvtest::read_text(s.path("err.txt"));
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) n++;
    return n;
  };
  struct Key {
    const char* key;
    const char* shows;  // null: nothing to wait for
    size_t times;       // the count of `shows` once it has
  } keys[] = {{"m", nullptr, 0},
              {"ctrl+comma", "title panel OPEN", 1},
              {"Escape", "title panel CLOSED", 1},
              {"ctrl+j", "title panel OPEN", 2},
              {"Escape", "title panel CLOSED", 2},
              {"ctrl+z", nullptr, 0},
              {"e", nullptr, 0},
              {"m", nullptr, 0}};
  for (const Key& k : keys) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, k.key}, x.display, s.path())) << k.key;
    for (int i = 0; k.shows && i < 600 && shown(k.shows) < k.times; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("exit: RUN_FRAMES reached after 240 frames"), std::string::npos) << err;
  EXPECT_NE(err.find("[zorvek-host-key] key=6d modifiers="), std::string::npos) << "the M key reached the game";
  const size_t opened = err.find("title panel OPEN");
  EXPECT_NE(opened, std::string::npos) << "Ctrl+comma opens the options\n" << err;
  EXPECT_NE(err.find("title panel CLOSED", opened), std::string::npos) << "Escape closes them\n" << err;
  const size_t page = err.find("title panel OPEN", opened + 1);
  EXPECT_NE(page, std::string::npos) << "Ctrl+J opens the achievements page\n" << err;
  if (page != std::string::npos) {
    EXPECT_NE(err.find("title panel CLOSED", page), std::string::npos) << "Escape closes it\n" << err;
    EXPECT_EQ(err.find("title panel OPEN", page + 1), std::string::npos) << err;
  }
}

}  // namespace

namespace {

using zvtest::wait_for_text;

// The window's width and height as the X server has them (0 when unknown).
std::pair<int, int> window_size(const zvtest::Xvfb& x, const zvtest::DesktopScratch& s, const std::string& id) {
  std::string geometry;
  if (!zvtest::run_tool({"xdotool", "getwindowgeometry", "--shell", id}, x.display, s.path(), &geometry)) return {0, 0};
  auto value = [&](const char* key) {
    const size_t at = geometry.find(key);
    return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + std::strlen(key));
  };
  return {value("WIDTH="), value("HEIGHT=")};
}

// The supported image (the synthetic one that holds every expected code byte)
// as a player starts it, with no table compiled in: the start says so in one
// line and the game's own gates hold (both idle polls declared, where another
// image declares none); Alt+w switches the wide view on, the window takes the
// wide picture's shape at the same height, and config.ini keeps the setting.
TEST(GameDesktop, SupportedImageSwitchesTheGameOnAndAltWWidensTheWindow) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_supported_wide");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowScale = 2\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "300"},
                                                  {"ZORVEK_IDLE_POLL_PROBE", "1"}};
  zvtest::Spawned p;
  std::string id;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/zorvek_waves.sfc"}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"}, x.display,
                               s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  const auto narrow = window_size(x, s, id);
  EXPECT_EQ(narrow, std::make_pair(640, 480));
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "first frame simulated", 30));
  EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, "alt+w"}, x.display, s.path()));
  std::pair<int, int> wide = narrow;
  for (int i = 0; i < 200 && wide == narrow; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wide = window_size(x, s, id);
  }
  // The same height, and about 16:9 (the wide picture's shape at the game's pixel shape).
  EXPECT_EQ(wide.second, 480);
  EXPECT_GT(wide.first, 800) << wide.first;
  EXPECT_LT(wide.first, 900) << wide.first;
  ASSERT_EQ(p.wait(90), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("[Launcher] ROM: the supported image (every expected code byte holds); the game's own "
                     "features are on\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[idle60] declared=1 "), std::string::npos) << err;
  EXPECT_NE(err.find("[framewait62] declared=1 "), std::string::npos) << err;
  EXPECT_NE(zvtest::read_text(s.path("out.txt")).find("Widescreen = 1\n"), std::string::npos);
  EXPECT_NE(zvtest::read_text(s.path("config.ini")).find("Widescreen = 1"), std::string::npos);
}

// Places an overlay picture where the host puts overlays in a w x h window and
// counts the pixels of that rectangle in `shot` that differ from it; `rect` gets
// the rectangle (x, y, width, height).
int overlay_pixels_differing(const std::vector<u32>& shot, int w, int h, const u32* pic, int pw, int ph, int rect[4]) {
  int& rx = rect[0];
  int& ry = rect[1];
  int& rw = rect[2];
  int& rh = rect[3];
  host_title_overlay_rect(pw, ph, w, h, &rx, &ry, &rw, &rh);
  std::vector<u32> want((size_t)w * h, 0);
  snes_ovl_blit_panel_rect(want.data(), w * 4, w, h, pic, pw, ph, rx, ry, rw, rh);
  int differing = 0;
  for (int yy = ry; yy < ry + rh; yy++)
    for (int xx = rx; xx < rx + rw; xx++)
      differing += (shot[(size_t)yy * w + xx] & 0xFFFFFF) != (want[(size_t)yy * w + xx] & 0xFFFFFF);
  return differing;
}

// The options overlay in the player's window: Ctrl+comma shows the same
// picture the overlay draws in-process, scaled where the host puts it; on the
// Display tab Return turns the sword cue on in config.ini, Escape closes the
// overlay and the run goes on to its frame count.
TEST(GameDesktop, OptionsOverlayShowsItsPictureAndSavesTheSwordCue) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_options");
  const std::string config = "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  std::ofstream(s.path("config.ini")) << config;
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "300"},
                                                  {"OSTRELVANE_TITLE_OVERLAY_DUMP", s.path("options.ppm")}};
  zvtest::Spawned p;
  const std::string id = start_game(s, x, env, &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  auto key = [&](const char* name) {
    EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, name}, x.display, s.path())) << name;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  };
  key("ctrl+comma");
  // The dump is written at the overlay's first present.
  ASSERT_TRUE(wait_for_text(s.path("options.ppm"), "P6", 20)) << zvtest::read_text(s.path("err.txt"));
  for (const char* k : {"Tab", "Tab", "Tab", "Return"}) key(k);
  EXPECT_TRUE(wait_for_text(s.path("config.ini"), "ShowSwordRange = 1", 10)) << zvtest::read_text(s.path("config.ini"));
  key("Escape");
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("exit: RUN_FRAMES reached after 300 frames"), std::string::npos) << err;
  EXPECT_NE(err.find("title panel CLOSED"), std::string::npos) << err;
  const std::string saved = zvtest::read_text(s.path("config.ini"));
  EXPECT_NE(saved.find("[Zorvek]\nShowSwordRange = 1\n"), std::string::npos) << "kept by the exit rewrite: " << saved;

  // The picture as the overlay draws it on opening, placed as the host does.
  int w = 0, h = 0;
  const std::vector<u32> shot = zvtest::read_ppm(s.path("options.ppm"), &w, &h);
  ASSERT_FALSE(shot.empty());
  std::ofstream(s.path("in_process.ini")) << config;
  ZorvekSettings_Configure(s.path("in_process.ini").c_str());
  ostrelvane_desktop_set_volume(100);
  ZorvekSettings_Open();
  ZorvekSettings_SetZoom(100);
  u32* pic = nullptr;
  int pw = 0, ph = 0;
  ASSERT_TRUE(ZorvekSettings_Image(&pic, &pw, &ph));
  int rect[4];
  const int differing = overlay_pixels_differing(shot, w, h, pic, pw, ph, rect);
  ZorvekSettings_Configure("");
  ASSERT_GT(rect[2], 0);
  EXPECT_EQ(differing, 0) << "of " << rect[2] << " x " << rect[3] << " at " << rect[0] << "," << rect[1] << " in " << w
                          << " x " << h;
}

}  // namespace

namespace {

// The achievements page in the player's window: Ctrl+J shows the picture the
// page draws in-process for a diagnostic session (nothing earned, tracking off
// under a frame count), placed where the host puts overlays; Escape closes it.
TEST(GameDesktop, AchievementsPageShowsItsPicture) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_achievements");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "300"},
                                                  {"OSTRELVANE_TITLE_OVERLAY_DUMP", s.path("page.ppm")}};
  zvtest::Spawned p;
  const std::string id = start_game(s, x, env, &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  // The key goes to a program that reads its events: a slowed run can show its
  // window some time before its loop begins.
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "first frame simulated", 30)) << zvtest::read_text(s.path("err.txt"));
  EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, "ctrl+j"}, x.display, s.path()));
  ASSERT_TRUE(wait_for_text(s.path("page.ppm"), "P6", 20)) << zvtest::read_text(s.path("err.txt"));
  EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, "Escape"}, x.display, s.path()));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(zvtest::read_text(s.path("err.txt")).find("title panel CLOSED"), std::string::npos);

  int w = 0, h = 0;
  const std::vector<u32> shot = zvtest::read_ppm(s.path("page.ppm"), &w, &h);
  ASSERT_FALSE(shot.empty());
  ASSERT_TRUE(ZorvekAchievements_Init(nullptr, true));
  ZorvekAchievementUI_Reset();
  ZorvekAchievementUI_Open();
  u32* pic = nullptr;
  int pw = 0, ph = 0;
  ASSERT_TRUE(ZorvekAchievementUI_Image(&pic, &pw, &ph));
  EXPECT_STREQ(ZorvekAchievements_Status(), "Tracking disabled for this diagnostic session");
  int rect[4];
  const int differing = overlay_pixels_differing(shot, w, h, pic, pw, ph, rect);
  ZorvekAchievementUI_Reset();
  ZorvekAchievements_Shutdown();
  ASSERT_GT(rect[2], 0);
  EXPECT_EQ(differing, 0) << "of " << rect[2] << " x " << rect[3] << " at " << rect[0] << "," << rect[1] << " in " << w
                          << " x " << h;
}

}  // namespace

namespace {

// A play session as the player meets it, on a fixture whose play state raises
// the level byte once: no frame count, so tracking runs; the unlock shows its
// toast at the top right of the presented picture and is kept in progress.json;
// closing the window ends the program normally.
TEST(GameDesktop, LevelRaisedInPlayShowsTheToastAndIsSaved) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_toast");
  // Square pixels in a window of the picture's size: the presented picture is the composed one, unscaled.
  std::ofstream(s.path("config.ini"))
      << "[Graphics]\nWindowSize = 256x224\nDisplayAspect = 8:7\n[Sound]\nEnableAudio = 0\n";
  fs::create_directories(s.path("shots"));
  // The level rises at the fixture's 120th frame; frame 200 is well inside the toast's 5.5 s.
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_DISPLAY_SCREENSHOT_DIR", s.path("shots")},
                                                  {"OSTRELVANE_DISPLAY_SCREENSHOT_FROM", "200"},
                                                  {"OSTRELVANE_DISPLAY_SCREENSHOT_TO", "200"}};
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_level.sfc"}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  std::string id;
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"}, x.display,
                               s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  const std::string progress = s.path("saves/Achievements/zorvek/native-qol/unseeded/progress.json");
  const std::string shot_bmp = s.path("shots/frame-00000200.bmp");
  ASSERT_TRUE(wait_for_text(progress, "{\"id\":\"level.2\",\"progress\":2,\"unlockedAt\":1", 30))
      << zvtest::read_text(progress) << zvtest::read_text(s.path("err.txt"));
  for (int i = 0; i < 200 && !fs::exists(shot_bmp); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A moment for the screenshot to be written out in full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(zvtest::close_window(x.display, id));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("exit: SDL_QUIT event"), std::string::npos) << err;
  EXPECT_EQ(err.find("RUN_FRAMES"), std::string::npos) << err;
  // The stored progress after the exit still holds the unlock.
  const std::string saved = zvtest::read_text(progress);
  EXPECT_NE(saved.find("{\"id\":\"level.2\",\"progress\":2,\"unlockedAt\":1"), std::string::npos) << saved;
  EXPECT_NE(saved.find("{\"id\":\"level.5\",\"progress\":2,\"unlockedAt\":0}"), std::string::npos) << saved;

  ASSERT_TRUE(zvtest::run_tool({"convert", shot_bmp, s.path("shot.ppm")}, x.display, s.path()));
  int w = 0, h = 0;
  const std::vector<u32> shot = zvtest::read_ppm(s.path("shot.ppm"), &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  // The toast the page kit draws for the same unlocked row, 4 pixels in from the top right corner.
  zvtest::AchievementProfile profile({{7, 2}});
  ZorvekAchievementUI_Reset();
  ASSERT_TRUE(ZorvekAchievementUI_StartToast(7, 0));
  u32* toast = nullptr;
  int tw = 0, th = 0;
  ASSERT_TRUE(ZorvekAchievementUI_ToastImage(&toast, &tw, &th));
  const int column = w - tw - 4;
  int differing = 0;
  for (int yy = 0; yy < th; yy++)
    for (int xx = 0; xx < tw; xx++)
      differing += (shot[(size_t)(4 + yy) * w + column + xx] & 0xFFFFFF) != (toast[yy * tw + xx] & 0xFFFFFF);
  EXPECT_EQ(differing, 0) << "of the " << tw << " x " << th << " toast at " << column << ",4";
  // Outside the toast the picture is the fixture's backdrop.
  EXPECT_EQ(shot[(size_t)100 * w + 20] & 0xFFFFFF, shot[(size_t)2 * w + 2] & 0xFFFFFF);
  EXPECT_NE(shot[(size_t)100 * w + 20] & 0xFFFFFF, toast[0] & 0xFFFFFF);
  ZorvekAchievementUI_Reset();
}

}  // namespace

namespace {

// The options' Travel tab in the player's window, in play on a homebrew image:
// the return planner does not know the image, so the tab shows the version
// refusal; the overlay as presented equals the tab drawn in-process with that
// status. The menu self-test opens the tab at frame 10 of the play fixture.
TEST(GameDesktop, TravelTabOnAHomebrewRomShowsTheReturnUnavailable) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_travel");
  const std::string config = "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  std::ofstream(s.path("config.ini")) << config;
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "60"},
                                                  {"ZORVEK_MENU_SELFTEST_FRAME", "10"},
                                                  {"ZORVEK_MENU_SELFTEST_PAGE", "5"},
                                                  {"OSTRELVANE_TITLE_OVERLAY_DUMP", s.path("travel.ppm")}};
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/desktop_level.sfc"}, env, s.path(),
                                    s.path("out.txt"), s.path("err.txt"), &p));
  ASSERT_TRUE(wait_for_text(s.path("travel.ppm"), "P6", 30)) << zvtest::read_text(s.path("err.txt"));
  std::string id;
  if (zvtest::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^Zorvek$"}, x.display, s.path(), &id) &&
      !id.empty())
    zvtest::run_tool({"xdotool", "key", "--window", id.substr(0, id.find('\n')), "Escape"}, x.display, s.path());
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  EXPECT_EQ(zvtest::read_text(s.path("err.txt")).find("[zorvek-return] request"), std::string::npos);

  int w = 0, h = 0;
  const std::vector<u32> shot = zvtest::read_ppm(s.path("travel.ppm"), &w, &h);
  ASSERT_FALSE(shot.empty());
  std::ofstream(s.path("in_process.ini")) << config;
  ZorvekSettings_Configure(s.path("in_process.ini").c_str());
  ostrelvane_desktop_set_volume(100);
  ZorvekSettings_Open();
  ZorvekSettings_SetZoom(100);
  for (int i = 0; i < 4; i++) ZorvekSettings_Command(7);
  ZorvekSettings_SetTravelStatus("Return is unavailable for this version of the game.", false);
  u32* pic = nullptr;
  int pw = 0, ph = 0;
  ASSERT_TRUE(ZorvekSettings_Image(&pic, &pw, &ph));
  int rect[4];
  const int differing = overlay_pixels_differing(shot, w, h, pic, pw, ph, rect);
  ZorvekSettings_Close();
  ZorvekSettings_Configure("");
  ASSERT_GT(rect[2], 0);
  EXPECT_EQ(differing, 0) << "of " << rect[2] << " x " << rect[3] << " at " << rect[0] << "," << rect[1] << " in " << w
                          << " x " << h;
}

}  // namespace

namespace {

// The exploration map in the player's window, on a fixture in play in room 2
// whose hero walks from (40, 40) to (104, 40): M shows the overlay the map draws
// in-process after the same walk, Escape closes it, and closing the window
// leaves the walk's explored cells in saves/zorvek-exploration.map.
TEST(GameDesktop, ExplorationMapShowsTheWalkAndKeepsItsCells) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  const std::string rom_path = zvtest::fixture_dir() + "/desktop_map.sfc";
  std::vector<u8> rom;
  {
    std::ifstream in(rom_path, std::ios::binary);
    rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_EQ(rom.size(), 1048576u) << rom_path;

  // The fixture's tables give the catalogue the synthetic image gives with its door and chest.
  {
    maptest::ScratchSaveRoot root("zv_desktop_map_catalogue");
    maptest::Rom synthetic;
    synthetic.exit(2, 0, 3, 0, 9);
    synthetic.chest(2, 0, 0, 3, 5);
    ZorvekMap_Init(synthetic.b.data(), (u32)synthetic.b.size());
    ASSERT_TRUE(zorvek_map_available());
    std::vector<MapRoom> rooms;
    for (u32 r = 0; r < kMapRooms; r++) rooms.push_back(*zorvek_map_room(r));
    const MapChest chest = *zorvek_map_chest(0);
    ZorvekMap_Init(rom.data(), (u32)rom.size());
    ASSERT_TRUE(zorvek_map_available());
    for (u32 r = 0; r < kMapRooms; r++)
      EXPECT_EQ(std::memcmp(zorvek_map_room(r), &rooms[r], sizeof(MapRoom)), 0) << "room " << r;
    ASSERT_EQ(zorvek_map_chest_count(), 1u);
    EXPECT_EQ(std::memcmp(zorvek_map_chest(0), &chest, sizeof chest), 0);
    EXPECT_EQ(zorvek_map_room(2)->exit_count, 1u);
  }

  zvtest::DesktopScratch s("game_map");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"ZORVEK_TEST_OBSERVATION", s.path("observation.json")},
                                                  {"OSTRELVANE_TITLE_OVERLAY_DUMP", s.path("map.ppm")}};
  zvtest::Spawned p;
  ASSERT_TRUE(zvtest::spawn_program({s.exe(), rom_path}, env, s.path(), s.path("out.txt"), s.path("err.txt"), &p));
  std::string id;
  ASSERT_TRUE(zvtest::run_tool({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^Zorvek$"}, x.display,
                               s.path(), &id))
      << zvtest::read_text(s.path("err.txt"));
  id = id.substr(0, id.find('\n'));
  // The walk is over before the map opens, so the picture and the file hold all of it.
  ASSERT_TRUE(wait_for_text(s.path("observation.json"), "\"room\":2,\"x\":104,\"y\":40,", 30))
      << zvtest::read_text(s.path("observation.json")) << zvtest::read_text(s.path("err.txt"));
  EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, "m"}, x.display, s.path()));
  ASSERT_TRUE(wait_for_text(s.path("map.ppm"), "P6", 20)) << zvtest::read_text(s.path("err.txt"));
  // A moment for the dump to be written out in full.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(zvtest::run_tool({"xdotool", "key", "--window", id, "Escape"}, x.display, s.path()));
  const std::string saved = s.path("saves/zorvek-exploration.map");
  for (int i = 0; i < 200 && !fs::exists(saved); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(saved)) << "closing the map saves";
  ASSERT_TRUE(zvtest::close_window(x.display, id));
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("[zorvek_map] open room02 position104,40\n"), std::string::npos) << err;
  EXPECT_NE(err.find("exit: SDL_QUIT event"), std::string::npos) << err;
  EXPECT_EQ(err.find("invalid exploration"), std::string::npos) << err;

  // The same walk in-process: the map's cells and its picture on opening.
  std::vector<u8> cells;
  std::vector<u32> want;
  {
    maptest::ScratchSaveRoot root("zv_desktop_map_walk");
    maptest::Wram w;
    w.metatile(3, 2, 2);
    w.metatile(4, 2, 3);
    ZorvekMap_Init(rom.data(), (u32)rom.size());
    for (u32 hx = 40; hx <= 104; hx++) {
      w.hero(hx, 40);
      ZorvekMap_Observe(w.p(), 1);
    }
    ASSERT_EQ(zorvek_map_current(), 2u);
    cells.assign(zorvek_map_cells(), zorvek_map_cells() + kMapCellBytes);
    ZorvekMap_Command(1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZorvekMap_PollOpen(0));
    testing::internal::GetCapturedStderr();
    u32* pic = nullptr;
    int pw = 0, ph = 0;
    ASSERT_TRUE(ZorvekMap_Image(&pic, &pw, &ph));
    ASSERT_EQ(pw, kMapPanelWidth);
    ASSERT_EQ(ph, kMapPanelHeight);
    want.assign(pic, pic + (size_t)pw * ph);
  }
  // The walk touched rows 0-7 and columns 0-12: the hero's cells stood on, the two other ground kinds.
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 2 * 128 + 2], 0x81);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 2 * 128 + 6], 0x81);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 2 * 128 + 3], 0x82);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 2 * 128 + 4], 0x83);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 7 * 128 + 12], 0x01);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 8 * 128 + 12], 0x00);
  EXPECT_EQ(cells[2 * kMapCellsPerRoom + 7 * 128 + 13], 0x00);

  // The overlay fills the window's picture unscaled: the dump is the map's own picture.
  int w = 0, h = 0;
  const std::vector<u32> shot = zvtest::read_ppm(s.path("map.ppm"), &w, &h);
  ASSERT_EQ(w, kMapPanelWidth);
  ASSERT_EQ(h, kMapPanelHeight);
  int differing = 0;
  for (size_t i = 0; i < shot.size(); i++) differing += (shot[i] & 0xFFFFFF) != (want[i] & 0xFFFFFF);
  EXPECT_EQ(differing, 0) << "of " << w << " x " << h;

  // The saved file, read back by the map itself, holds the walk's cells.
  RtlSetSaveRoot(s.path("saves").c_str());
  zorvek_map_reset_for_tests();
  ZorvekMap_Init(rom.data(), (u32)rom.size());
  maptest::Wram away;
  away.b[0x0500] = 0;  // no live hero: the observation only loads the file
  ZorvekMap_Observe(away.p(), 1);
  EXPECT_FALSE(zorvek_map_save_invalid());
  EXPECT_TRUE(std::memcmp(zorvek_map_cells(), cells.data(), kMapCellBytes) == 0);
  ZorvekMap_Init(nullptr, 0);
  zorvek_map_reset_for_tests();
  RtlSetSaveRoot(nullptr);
}

}  // namespace

namespace {

// Each key press does one thing: in the options overlay one Left moves the
// master volume one step (75 -> 70, kept in config.ini), and a key held with a
// shortcut's modifier (Ctrl+Up, the window scale; Ctrl+z, the zoom) never
// reaches the game's pad, where a plain Up does.
TEST(GameDesktop, OnePressIsOneStepAndShortcutsKeepTheirKeys) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_one_press");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\n[Sound]\nEnableAudio = 0\nVolume = 75\n";
  const std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                                  {"SDL_VIDEODRIVER", "x11"},
                                                  {"SDL_AUDIODRIVER", "dummy"},
                                                  {"OSTRELVANE_RUN_FRAMES", "300"},
                                                  {"OSTRELVANE_INPUT_TRACE", "1"}};
  zvtest::Spawned p;
  const std::string id = start_game(s, x, env, &p);
  ASSERT_FALSE(id.empty()) << zvtest::read_text(s.path("err.txt"));
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "first frame simulated", 30)) << zvtest::read_text(s.path("err.txt"));
  auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    EXPECT_TRUE(zvtest::run_tool(args, x.display, s.path())) << args[1] << " " << args.back();
  };
  // Held for a few frames each, so the pad's poll sees the keys down.
  auto hold = [&](const char* keys) {
    xdo({"keydown", "--window", id, keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    xdo({"keyup", "--window", id, keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  hold("ctrl+Up");
  hold("ctrl+Down");
  hold("ctrl+z");
  const std::string before_plain = zvtest::read_text(s.path("err.txt"));
  hold("Up");
  xdo({"key", "--window", id, "ctrl+comma"});
  ASSERT_TRUE(wait_for_text(s.path("err.txt"), "title panel OPEN", 20)) << zvtest::read_text(s.path("err.txt"));
  hold("Left");
  xdo({"key", "--window", id, "Escape"});
  ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
  const std::string err = zvtest::read_text(s.path("err.txt"));
  EXPECT_NE(err.find("title panel CLOSED"), std::string::npos) << err;
  // The guest words the trace saw before the plain Up: none holds Up or B.
  auto words = [](const std::string& text) {
    std::vector<unsigned> out;
    for (size_t at = text.find("guest word "); at != std::string::npos; at = text.find("guest word ", at + 1))
      out.push_back((unsigned)std::strtoul(text.c_str() + at + 11, nullptr, 16));
    return out;
  };
  for (unsigned w : words(before_plain)) EXPECT_EQ(w & 0x11u, 0u) << std::hex << w << "\n" << before_plain;
  bool up_seen = false;
  for (unsigned w : words(err.substr(before_plain.size()))) up_seen |= (w & 0x10u) != 0;
  EXPECT_TRUE(up_seen) << "the plain Up reaches the game\n" << err;
  EXPECT_NE(zvtest::read_text(s.path("config.ini")).find("Volume = 70\n"), std::string::npos)
      << zvtest::read_text(s.path("config.ini"));
}

}  // namespace

namespace {

// The menus image as a player starts it with the wide view on: its start-up shows
// a menu screen (the picture unit's menu registers, the game's menu state, the
// menu graphics job decoded every frame), so the program recognises the screen,
// records its tiles and its frame (screen 1: the picture has no divider) beside
// the saves and draws it widened; the next start checks them and records nothing
// again.
TEST(GameDesktop, TheMenusImageShowsItsMenuScreenWidenedAndRecordsItOnce) {
  if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
  zvtest::Xvfb x;
  if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  zvtest::DesktopScratch s("game_wide_menus");
  std::ofstream(s.path("config.ini")) << "[Graphics]\nWindowSize = 256x224\nWidescreen = 1\n[Sound]\nEnableAudio = 0\n";
  const std::map<std::string, std::string> env = {
      {"DISPLAY", x.display}, {"SDL_VIDEODRIVER", "x11"}, {"SDL_AUDIODRIVER", "dummy"}, {"OSTRELVANE_RUN_FRAMES", "30"}};
  std::string saved;
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start);
    zvtest::Spawned p;
    ASSERT_TRUE(zvtest::spawn_program({s.exe(), zvtest::fixture_dir() + "/zorvek_menus.sfc"}, env, s.path(),
                                      s.path("out.txt"), s.path("err.txt"), &p));
    ASSERT_EQ(p.wait(60), 0) << zvtest::read_text(s.path("err.txt"));
    const std::string err = zvtest::read_text(s.path("err.txt"));
    EXPECT_NE(err.find("[Launcher] ROM: the supported image (every expected code byte holds)"), std::string::npos)
        << err;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(s.path("saves")))
      if (e.path().filename().string().rfind("contract-", 0) == 0) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u) << err;
    const std::string values = zvtest::read_text(files[0].string());
    EXPECT_TRUE(std::regex_match(values, std::regex("menu\\.tiles [0-9a-f]{8}\nmenu\\.frame1 [0-9a-f]{8}\n"))) << values;
    if (start == 0) saved = values;
    else EXPECT_EQ(values, saved) << "the next start checks the values it recorded";
  }
}

}  // namespace
