// The desktop program with a package in mods/preloaded, run as a player starts
// it (SDL's dummy drivers, a few frames): the package's feature is on and its
// plugin runs; a broken manifest leaves the mods unavailable with its message
// while the game still runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "host/desktop_main.h"
#include "host/digest.h"
#include "modkit/mod_runtime_c.h"
#include "runtime/beam_driver.h"
#include "tests/modkit/mod_fixture.h"

namespace fs = std::filesystem;

namespace {

int s_frames_seen = 0;
void quick_text_frame() {
  if (++s_frames_seen == 1)
    std::fprintf(stderr, "[test] quick-text frame callback, feature on=%d\n",
                 snes_mod_runtime_feature_enabled_c("zorvek.extras", "quick-text"));
}
void quick_text_activate() {
  std::fprintf(stderr, "[test] quick-text activated\n");
  snes_mod_register_frame_callback(quick_text_frame);
}
const int s_registered = snes_mod_register_activation_plugin("test.desktop-quick-text", quick_text_activate);

std::string hex_of(const std::vector<uint8_t>& bytes) {
  u8 d[32];
  sha256_compute(bytes.data(), bytes.size(), d);
  char text[65];
  digest_hex(d, 32, text);
  return text;
}

// Sets up a scratch folder with the ROM, a settings file and mods/preloaded
// holding the fixture package retargeted at that ROM; returns the folder.
fs::path stage(const std::string& name, const std::string& rom_sha, bool broken) {
  fs::path dir = modtest::scratch_dir(name);
  fs::path pkg = dir / "mods/preloaded/packages/zorvek.extras/1.0.0";
  std::string text = modtest::read_text(modtest::fixture("preloaded/packages/zorvek.extras/1.0.0/manifest.toml"));
  text.replace(text.find(modtest::kZeroRomSha), 64, rom_sha);
  text.replace(text.find("test.quick-text"), 15, "test.desktop-quick-text");
  modtest::write_file(pkg / "manifest.toml", text);
  if (broken) {
    fs::create_directories(dir / "mods/preloaded/packages/zorvek.broken");
    fs::copy(modtest::fixture("broken/packages/zorvek.broken/1.0.0"),
             dir / "mods/preloaded/packages/zorvek.broken/1.0.0", fs::copy_options::recursive);
  }
  modtest::write_file(dir / "config.ini", "[Sound]\nEnableAudio = 0\n");
  return dir;
}

[[noreturn]] void run_desktop(const fs::path& dir, const std::string& rom_sha) {
  static GameInfo info = snes_beam_frame_driver_title("zorvek");
  static std::string sha;
  sha = rom_sha;
  static GameHost host = {};
  host.display_name = "Zorvek";
  host.game_id = "zorvek";
  host.rom_sha256 = sha.c_str();
  host.game_info = &info;
  if (::chdir(dir.c_str()) != 0) _exit(90);
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("OSTRELVANE_RUN_FRAMES", "3", 1);
  std::string rom = (fs::path(zvtest::fixture_dir()) / "hello.sfc").string();
  std::string config = (dir / "config.ini").string();
  const char* argv[] = {"zorvek", "--config", config.c_str(), "--rom", rom.c_str(), nullptr};
  int status = ostrelvane_desktop_main(&host, 5, const_cast<char**>(argv));
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace

TEST(ModDesktop, PreloadedPackageIsOnAndABrokenOneLeavesTheGameRunning) {
  ASSERT_EQ(s_registered, 1);
  std::vector<uint8_t> rom = zvtest::read_file(zvtest::fixture_dir() + "/hello.sfc");
  ASSERT_FALSE(rom.empty());
  std::string sha = hex_of(rom);

  fs::path good = stage("desktop_good", sha, false);
  EXPECT_EXIT(run_desktop(good, sha), testing::ExitedWithCode(0),
              "\\[test\\] quick-text activated\n(.|\n)*\\[test\\] quick-text frame callback, feature on=1\n");
  EXPECT_NE(modtest::read_text(good / "mods/preloaded/state.toml").find("id = \"quick-text\"\nenabled = true\n"),
            std::string::npos);

  fs::path bad = stage("desktop_bad", sha, true);
  EXPECT_EXIT(run_desktop(bad, sha), testing::ExitedWithCode(0),
              "mods: unavailable: invalid manifest line 10\n(.|\n)*exit: RUN_FRAMES reached after 3 frames\n");
  EXPECT_FALSE(fs::exists(bad / "mods/preloaded/state.toml"));
  fs::remove_all(good);
  fs::remove_all(bad);
}

// A build without identity digests: the mods target the ROM the player chose,
// so a package for that image is on.
TEST(ModDesktop, UnconfiguredDigestTargetsTheChosenRom) {
  std::vector<uint8_t> rom = zvtest::read_file(zvtest::fixture_dir() + "/hello.sfc");
  ASSERT_FALSE(rom.empty());
  fs::path dir = stage("desktop_unconfigured", hex_of(rom), false);
  EXPECT_EXIT(run_desktop(dir, ""), testing::ExitedWithCode(0),
              "\\[test\\] quick-text activated\n(.|\n)*\\[test\\] quick-text frame callback, feature on=1\n");
  fs::remove_all(dir);
}
