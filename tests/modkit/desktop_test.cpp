// The player's program with packages in mods/preloaded beside it, run as a
// player starts it (build/zorvek under a private X server, a few frames): the
// exit status and every "mods: " line it prints, for a package that is picked
// up and for each refusal a first mod meets, and the README's example. The
// program is the shipped one, with its own game id, so a package must target
// "zorvek-usa"; the plugin test runs the shipped descriptor in this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "game/binding/game_host.h"
#include "host/startup/desktop_main.h"
#include "modkit/runtime/mod_runtime_c.h"
#include "modkit/runtime/package.h"
#include "base/digest.h"
#include "tests/e2e/desktop_session.h"
#include "tests/features/qol_fixture.h"
#include "tests/modkit/mod_fixture.h"

namespace fs = std::filesystem;

namespace {

std::string hex_of(const std::vector<uint8_t>& bytes) {
  u8 d[32];
  sha256_compute(bytes.data(), bytes.size(), d);
  char text[65];
  digest_hex(d, 32, text);
  return text;
}

// Lines 1-4 are the package keys and line 5 is blank; `line6` goes on line 6.
std::string quality_manifest(const std::string& game_id, const std::string& sha, const std::string& line6 = "",
                             const std::string& tail = "") {
  return "format_version = 1\nid = \"zorvek.quality\"\nversion = \"1.0.0\"\nname = \"Quality of life\"\n\n" + line6 +
         "\n[[target]]\ngame_id = \"" + game_id + "\"\nrom_sha256 = \"" + sha +
         "\"\n\n[[feature]]\nid = \"fast-menus\"\nname = \"Fast menus\"\ndefault_enabled = true\n"
         "\n[[feature]]\nid = \"quick-text\"\nname = \"Quick text\"\ndefault_enabled = true\n"
         "\n[[feature]]\nid = \"big-font\"\nname = \"Big font\"\n" +
         tail;
}

std::vector<std::string> mods_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("mods: ", 0) == 0) lines.push_back(line);
  return lines;
}

struct ModsDesktopTest : ::testing::Test {
  zvtest::Xvfb x;
  void SetUp() override {
    if (!fs::exists(fs::path(zvtest::build_dir()) / "zorvek")) GTEST_SKIP() << "build/zorvek is not built";
    if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  }
  // Runs the program copy on the ROM for three frames; its exit status, and
  // its error output in *err.
  int run(const zvtest::DesktopScratch& s, const std::string& rom, std::string* err,
          const std::map<std::string, std::string>& extra = {}) {
    modtest::write_file(s.dir / "config.ini", "[Sound]\nEnableAudio = 0\n");
    zvtest::Spawned p;
    std::map<std::string, std::string> env = {{"DISPLAY", x.display},
                                              {"SDL_VIDEODRIVER", "x11"},
                                              {"SDL_AUDIODRIVER", "dummy"},
                                              {"OSTRELVANE_RUN_FRAMES", "3"}};
    for (const auto& [k, v] : extra) env[k] = v;
    if (!zvtest::spawn_program({s.exe(), rom}, env, s.path(), s.path("out.txt"), s.path("err.txt"), &p)) return -1;
    const int status = p.wait(60);
    *err = zvtest::read_text(s.path("err.txt"));
    return status;
  }
};

}  // namespace

TEST_F(ModsDesktopTest, StartUpNamesEachPackageAndEveryRefusal) {
  const std::string rom = zvtest::fixture_dir() + "/hello.sfc";
  const std::vector<uint8_t> image = zvtest::read_file(rom);
  ASSERT_FALSE(image.empty());
  const std::string sha = hex_of(image);
  const std::string zero = modtest::kZeroRomSha;
  // A feature that cannot run is switched off for good (state.toml says so)
  // and the game starts: there is no launcher to resolve the plan in.
  const auto off = [](const std::string& feature, const std::string& why) {
    return "mods: zorvek.quality 1.0.0, feature " + feature + ": switched off: " + why +
           " To switch it on again, mend that and set enabled = true in its [[feature]] block of "
           "mods/preloaded/state.toml.";
  };
  const std::string wrong_game = "This feature does not support the selected stock ROM. Its [[target]] names game_id "
                                 "\"zorvek\"; this program is \"zorvek-usa\".";
  const std::string wrong_rom = "This feature does not support the selected stock ROM. Its [[target]] for "
                                "\"zorvek-usa\" names rom_sha256 " + zero + "; the ROM in use is " + sha + ".";
  const std::string no_plugin = "The executable does not provide this trusted plugin. Plugin \"zorvek.quick-text\" is "
                                "not built into this program.";
  const std::string plugin = "\n[[plugin]]\nfeature = \"quick-text\"\nid = \"zorvek.quick-text\"\n";
  struct Case {
    std::string name;
    std::string folder;    // the version folder, "" for no package
    std::string manifest;
    int status;
    std::vector<std::string> lines;
    std::vector<std::pair<std::string, std::string>> switched_off;  // feature, reason kept in state.toml
  } cases[] = {
      {"picked_up", "1.0.0", quality_manifest("zorvek-usa", sha), 0, {"mods: zorvek.quality 1.0.0: 2 features on"}, {}},
      {"no_packages", "", "", 0, {}, {}},
      {"wrong_game_id",
       "1.0.0",
       quality_manifest("zorvek", sha),
       0,
       {off("fast-menus", wrong_game), off("quick-text", wrong_game)},
       {{"fast-menus", wrong_game}, {"quick-text", wrong_game}}},
      {"wrong_rom",
       "1.0.0",
       quality_manifest("zorvek-usa", zero),
       0,
       {off("fast-menus", wrong_rom), off("quick-text", wrong_rom)},
       {{"fast-menus", wrong_rom}, {"quick-text", wrong_rom}}},
      {"missing_plugin",
       "1.0.0",
       quality_manifest("zorvek-usa", sha, "", plugin),
       0,
       {off("quick-text", no_plugin), "mods: zorvek.quality 1.0.0: 1 feature on"},
       {{"quick-text", no_plugin}}},
      // The game still runs without the mods.
      {"broken_line",
       "1.0.0",
       quality_manifest("zorvek-usa", sha, "fast menus please"),
       0,
       {"mods: unavailable: packages/zorvek.quality/1.0.0/manifest.toml:6: invalid manifest line 6"},
       {}},
      {"wrong_version_folder",
       "1.0",
       quality_manifest("zorvek-usa", sha),
       0,
       {"mods: unavailable: package directory does not match manifest: packages/zorvek.quality/1.0/manifest.toml "
        "(it declares zorvek.quality 1.0.0, which belongs in packages/zorvek.quality/1.0.0)"},
       {}},
  };
  for (const Case& c : cases) {
    zvtest::DesktopScratch s("mods_" + c.name);
    fs::create_directories(s.dir / "mods/preloaded/packages");
    if (!c.folder.empty())
      modtest::write_file(s.dir / "mods/preloaded/packages/zorvek.quality" / c.folder / "manifest.toml", c.manifest);
    std::string err;
    EXPECT_EQ(run(s, rom, &err), c.status) << c.name << "\n" << err;
    EXPECT_EQ(mods_lines(err), c.lines) << c.name << "\n" << err;
    if (c.status == 0) {
      EXPECT_NE(err.find("exit: RUN_FRAMES reached after 3 frames"), std::string::npos) << c.name;
    }
    if (c.switched_off.empty()) continue;
    const std::string saved = zvtest::read_text(s.path("mods/preloaded/state.toml"));
    const auto quoted = [](const std::string& text) {
      std::string out;
      for (char ch : text) out += ch == '"' ? std::string("\\\"") : std::string(1, ch);
      return out;
    };
    std::string listing = "zorvek.quality 1.0.0 (in use): Quality of life\n";
    for (const char* feature : {"fast-menus", "quick-text", "big-font"}) {
      std::string why;
      for (const auto& [f, reason] : c.switched_off)
        if (f == feature) why = reason;
      if (!why.empty()) {
        EXPECT_NE(saved.find(std::string("id = \"") + feature + "\"\nenabled = false\nswitched_off = \"" +
                             quoted(why) + "\"\n"),
                  std::string::npos)
            << c.name << saved;
      }
      listing += std::string("  ") + feature + (why.empty() ? (std::string(feature) == "fast-menus" ? " on" : " off")
                                                            : " off (switched off at start: " + why + ")") + "\n";
    }
    if (c.name == "wrong_game_id") listing += "  no [[target]] names game_id \"zorvek-usa\": the game refuses its features\n";
    // The mods tool marks them; the next start runs with them off and says nothing more.
    zvtest::Spawned tool;
    ASSERT_TRUE(zvtest::spawn_program({zvtest::build_dir() + "/tools/zorvek_mods", "--root", s.path("mods/preloaded"),
                                       "list"},
                                      {}, s.path(), s.path("list.txt"), s.path("list.err"), &tool));
    EXPECT_EQ(tool.wait(30), 0) << c.name;
    EXPECT_EQ(zvtest::read_text(s.path("list.txt")), listing) << c.name;
    EXPECT_EQ(run(s, rom, &err), 0) << c.name << err;
    std::vector<std::string> still;
    for (const std::string& line : c.lines)
      if (line.find(": switched off: ") == std::string::npos) still.push_back(line);
    EXPECT_EQ(mods_lines(err), still) << c.name << err;
  }
  // The plan that was picked up was committed: the next start reads it back.
  const std::string saved = zvtest::read_text((fs::path(zvtest::build_dir()) /
                                               "e2e/desktop_mods_picked_up/mods/preloaded/state.toml").string());
  EXPECT_NE(saved.find("id = \"fast-menus\"\nenabled = true\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("id = \"big-font\"\nenabled = false\n"), std::string::npos) << saved;
}

// The shipped options package as a player meets it: one option switched on in
// state.toml. The supported image (the synthetic one that holds every expected
// code byte) runs the option's own check at start; another image plays with the
// package off for that run, one line naming it, and the choice stays saved.
TEST_F(ModsDesktopTest, TheShippedOptionsPackageServesTheSupportedImageOnly) {
  const std::string manifest = zvtest::read_text(
      (fs::path(zvtest::build_dir()) / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml").string());
  ASSERT_NE(manifest.find("id = \"zorvek.quality\""), std::string::npos) << "the build ships no options package";
  const std::string state = "[[feature]]\npackage_id = \"zorvek.quality\"\nid = \"walk_speed\"\nenabled = true\n";
  const struct {
    const char* name;
    const char* fixture;
    const char* identity;
    const char* mods;
    bool checked;  // the option's own check ran
  } cases[] = {
      {"supported", "zorvek_waves.sfc",
       "[Launcher] ROM: the supported image (every expected code byte holds); the game's own features are on\n",
       "mods: zorvek.quality 1.0.0: 1 feature on", true},
      {"foreign", "homebrew_1mib.sfc", "[Launcher] ROM: not the supported image: $00:8033 holds ",
       "mods: zorvek.quality 1.0.0: off for this run (1 feature switched on): it serves only the supported image, "
       "and the ROM in use is not it",
       false},
  };
  for (const auto& c : cases) {
    zvtest::DesktopScratch s(std::string("mods_quality_") + c.name);
    modtest::write_file(s.dir / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml", manifest);
    modtest::write_file(s.dir / "mods/preloaded/state.toml", state);
    std::string err;
    EXPECT_EQ(run(s, zvtest::fixture_dir() + "/" + c.fixture, &err), 0) << c.name << err;
    EXPECT_NE(err.find(c.identity), std::string::npos) << c.name << err;
    EXPECT_EQ(err.find("no identity digests"), std::string::npos) << c.name << err;
    EXPECT_EQ(mods_lines(err), (std::vector<std::string>{c.mods})) << c.name << err;
    EXPECT_EQ(err.find("zorvek.qol: walk_speed refused, $02:8149 does not hold the proven stock row\n") !=
                  std::string::npos,
              c.checked)
        << c.name << err;
    EXPECT_NE(err.find("exit: RUN_FRAMES reached after 3 frames"), std::string::npos) << c.name << err;
    const std::string saved = zvtest::read_text((s.dir / "mods/preloaded/state.toml").string());
    EXPECT_NE(saved.find("id = \"walk_speed\"\nenabled = true\n"), std::string::npos) << c.name << saved;
  }
}

namespace {

// The first fenced block after `marker` in the README, without its fences.
std::string readme_block(const std::string& readme, const std::string& marker) {
  size_t at = readme.find(marker);
  if (at == std::string::npos) return "";
  at = readme.find("```", at);
  if (at == std::string::npos) return "";
  at = readme.find('\n', at) + 1;
  return readme.substr(at, readme.find("```", at) - at);
}

}  // namespace

// The README's "Writing a mod" example, taken from the README's own text:
// exported and installed with zorvek_mods, the program picks it up and prints
// the line the README promises; the README's state.toml snippet switches it off.
TEST_F(ModsDesktopTest, TheReadmeExampleInstallsAndRuns) {
  const std::string readme = zvtest::read_text(zvtest::source_dir() + "/README.md");
  const size_t section = readme.find("\n## Writing a mod\n");
  ASSERT_NE(section, std::string::npos) << "README has no \"Writing a mod\" section";
  std::string manifest = readme_block(readme.substr(section), "```toml");
  const std::string state_snippet = readme_block(readme.substr(section), "Features and options are switched");
  const size_t says = readme.find("it says `", section);
  ASSERT_NE(says, std::string::npos);
  const std::string promised = readme.substr(says + 9, readme.find('`', says + 9) - says - 9);
  ASSERT_FALSE(manifest.empty());
  ASSERT_FALSE(state_snippet.empty());

  // The example's digest stands for the player's ROM: here the fixture's.
  const std::string rom = zvtest::fixture_dir() + "/hello.sfc";
  const std::string placeholder = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  ASSERT_NE(manifest.find(placeholder), std::string::npos);
  manifest.replace(manifest.find(placeholder), placeholder.size(), hex_of(zvtest::read_file(rom)));
  Ostrelvane::Package pkg;
  std::string error;
  ASSERT_TRUE(Ostrelvane::read_manifest_text(manifest, pkg, &error)) << error;

  zvtest::DesktopScratch s("mods_readme");
  const fs::path authoring = s.dir / "authoring";
  modtest::write_file(authoring / "packages" / pkg.id / pkg.version / "manifest.toml", manifest);
  const std::string tool = zvtest::build_dir() + "/tools/zorvek_mods";
  const std::string archive = s.path(pkg.id + ".snesmod");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{tool, "--root", authoring.string(), "export", pkg.id, pkg.version, archive},
        std::vector<std::string>{tool, "--root", s.path("mods/preloaded"), "install", archive}}) {
    zvtest::Spawned p;
    ASSERT_TRUE(zvtest::spawn_program(args, {}, s.path(), s.path("tool.out"), s.path("tool.err"), &p));
    ASSERT_EQ(p.wait(60), 0) << args[4] << ": " << zvtest::read_text(s.path("tool.err"));
  }

  std::string err;
  ASSERT_EQ(run(s, rom, &err), 0) << err;
  EXPECT_EQ(mods_lines(err), std::vector<std::string>{promised}) << err;

  // The README's way of switching the feature off, after the written plan.
  const fs::path state = s.dir / "mods/preloaded/state.toml";
  modtest::write_file(state, zvtest::read_text(state.string()) + "\n" + state_snippet);
  ASSERT_EQ(run(s, rom, &err), 0) << err;
  EXPECT_EQ(mods_lines(err), std::vector<std::string>{}) << err;
  EXPECT_NE(zvtest::read_text(state.string()).find("greeting = \"hello\""), std::string::npos);
}

// The shipped descriptor in this test program, which registers one trusted
// plugin of its own (the program registers none): a package feature claiming
// it is activated by the host's start-up and its frame callback runs.
namespace {

int s_frames_seen = 0;
void quick_text_frame() {
  if (++s_frames_seen == 1)
    std::fprintf(stderr, "[test] quick-text frame callback, feature on=%d\n",
                 snes_mod_runtime_feature_enabled_c("zorvek.quality", "quick-text"));
}
void quick_text_activate() {
  std::fprintf(stderr, "[test] quick-text activated\n");
  snes_mod_register_frame_callback(quick_text_frame);
}
const int s_registered = snes_mod_register_activation_plugin("zorvek.quick-text", quick_text_activate);

[[noreturn]] void run_shipped_host(const fs::path& dir, const std::string& rom) {
  if (::chdir(dir.c_str()) != 0) _exit(90);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("OSTRELVANE_RUN_FRAMES", "3", 1);
  const std::string config = (dir / "config.ini").string();
  const char* argv[] = {"zorvek", "--config", config.c_str(), "--rom", rom.c_str(), nullptr};
  const int status = ostrelvane_desktop_main(&kGameHost, 5, const_cast<char**>(argv));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

TEST(ModDesktopPlugin, AClaimedPluginIsActivatedAndRunsEachFrame) {
  ASSERT_EQ(s_registered, 1);
  const std::string rom = zvtest::fixture_dir() + "/hello.sfc";
  const std::string sha = hex_of(zvtest::read_file(rom));
  const fs::path dir = modtest::scratch_dir("desktop_plugin");
  modtest::write_file(dir / "config.ini", "[Sound]\nEnableAudio = 0\n");
  modtest::write_file(dir / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml",
                      quality_manifest("zorvek-usa", sha, "",
                                       "\n[[plugin]]\nfeature = \"quick-text\"\nid = \"zorvek.quick-text\"\n"));
  EXPECT_EXIT(run_shipped_host(dir, rom), testing::ExitedWithCode(0),
              "mods: zorvek.quality 1.0.0: 2 features on\n(.|\n)*\\[test\\] quick-text activated\n(.|\n)*\\[test\\] "
              "quick-text frame callback, feature on=1\n");
  fs::remove_all(dir);
}

namespace {

std::vector<u8> quality_image() {
  std::vector<u8> rom = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_contract.sfc");
  if (rom.size() != 0x100000) return {};
  qoltest::put_stock_tables(rom);
  qoltest::put_stock_code(rom);
  return rom;
}

}  // namespace

// Each option of the shipped options package switched on in state.toml on the
// supported image (the contract fixture with the options' stock data and code)
// applies at start with its own line (one EXP and one gold multiplier a run).
// The debug placement needs its variable and is left out.
TEST_F(ModsDesktopTest, EachShippedOptionAppliesOnTheSupportedImageWithItsLine) {
  const std::string manifest = zvtest::read_text(
      (fs::path(zvtest::build_dir()) / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml").string());
  ASSERT_NE(manifest.find("id = \"zorvek.quality\""), std::string::npos) << "the build ships no options package";
  const std::vector<uint8_t> rom = quality_image();
  ASSERT_FALSE(rom.empty()) << "fixture zorvek_contract.sfc is missing";
  struct Run {
    std::vector<std::string> features;
    std::vector<std::string> lines;
  };
  std::vector<Run> runs = {
      {{"walk_speed", "camera_center", "start_hp", "sword_reach", "magic_power", "exp_boost", "follower_speed",
        "recovery_time", "jump_hold", "fast_menus"},
       {"zorvek.qol: walk_speed active, Kavel walks +-5 px; shared tier 2 remains stock",
        "zorvek.qol: camera_center applied, native strip streaming retained",
        "zorvek.qol: start_hp applied, level curve is now 18 at level 1 and 21 at level 2 (was 10 and 17)",
        "zorvek.qol: start_hp applied, defence is now 11 at level 1 and 13 at level 2 (was 5 and 10)",
        "zorvek.qol: sword_reach applied, 38px reach and 3px lateral cleave per side",
        "zorvek.qol: magic_power applied, all nonzero player powers +50%",
        "zorvek.qol: exp rewards applied, 3/2 of original enemy/boss rewards",
        "zorvek.qol: fast_menus applied, menu and door fades take a third of the time",
        "zorvek.qol: follower_speed applied, the escorted follower keeps up with Kavel",
        "zorvek.qol: jump_hold applied, holding the jump keeps Kavel rising a little longer",
        "zorvek.qol: recovery_time applied, Kavel stays safe for eight frames after a hit ends"}},
  };
  for (int n = 2; n <= 8; n++) {
    const std::string k = std::to_string(n);
    runs.push_back({{"exp_" + k + "x", "gold_" + k + "x"},
                    {"zorvek.qol: exp rewards applied, " + k + "/1 of original enemy/boss rewards",
                     "zorvek.qol: gold rewards applied, " + k + "/1 of original enemy/boss rewards"}});
  }
  for (const Run& r : runs) {
    const std::string name = r.features[0];
    SCOPED_TRACE(name);
    zvtest::DesktopScratch s("mods_quality_apply_" + name);
    modtest::write_file(s.dir / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml", manifest);
    std::string state;
    for (const std::string& f : r.features)
      state += "[[feature]]\npackage_id = \"zorvek.quality\"\nid = \"" + f + "\"\nenabled = true\n\n";
    modtest::write_file(s.dir / "mods/preloaded/state.toml", state);
    modtest::write_file(s.dir / "quality.sfc", std::string(rom.begin(), rom.end()));
    std::string err;
    ASSERT_EQ(run(s, s.path("quality.sfc"), &err), 0) << err;
    EXPECT_NE(err.find("[Launcher] ROM: the supported image (every expected code byte holds)"), std::string::npos)
        << err;
    EXPECT_EQ(mods_lines(err),
              (std::vector<std::string>{"mods: zorvek.quality 1.0.0: " + std::to_string(r.features.size()) +
                                        " features on"}))
        << err;
    std::vector<std::string> qol;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("zorvek.qol: ", 0) == 0) qol.push_back(line);
    EXPECT_EQ(qol, r.lines) << err;
  }
}

// The centred camera on the camera fixture, which holds the game's stock camera
// code: switched on in state.toml, the option patches the image in memory at start
// and the camera native then runs the centred routine, where without it it runs
// the stock one.
TEST_F(ModsDesktopTest, TheCentredCameraOptionTurnsTheCameraNativeToTheCentredRoutine) {
  const std::string manifest = zvtest::read_text(
      (fs::path(zvtest::build_dir()) / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml").string());
  ASSERT_NE(manifest.find("id = \"zorvek.quality\""), std::string::npos) << "the build ships no options package";
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    zvtest::DesktopScratch s(on ? "mods_quality_camera_on" : "mods_quality_camera_off");
    modtest::write_file(s.dir / "mods/preloaded/packages/zorvek.quality/1.0.0/manifest.toml", manifest);
    modtest::write_file(s.dir / "mods/preloaded/state.toml",
                        std::string("[[feature]]\npackage_id = \"zorvek.quality\"\nid = \"camera_center\"\nenabled = ") +
                            (on ? "true" : "false") + "\n");
    std::string err;
    ASSERT_EQ(run(s, zvtest::fixture_dir() + "/nb_camera.sfc", &err,
                  {{"OSTRELVANE_RUN_FRAMES", "30"}, {"ZORVEK_NATIVE_WAIT_REPORT", "1"}}),
              0)
        << err;
    EXPECT_EQ(err.find("zorvek.qol: camera_center applied, native strip streaming retained\n") != std::string::npos, on)
        << err;
    const size_t at = err.find("[native-camera68] entries=");
    ASSERT_NE(at, std::string::npos) << err;
    std::smatch m;
    const std::string line = err.substr(at, err.find('\n', at) - at);
    ASSERT_TRUE(std::regex_search(line, m, std::regex("entries=([0-9]+) stock=([0-9]+) center=([0-9]+)"))) << line;
    EXPECT_GT(std::stoll(m[1].str()), 0) << line;
    EXPECT_EQ(std::stoll(m[2].str()) > 0, !on) << line;
    EXPECT_EQ(std::stoll(m[3].str()) > 0, on) << line;
  }
}
