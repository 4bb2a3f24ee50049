// Start-up: the descriptor check, its defaults and the clamps of the settings.
#include "host/startup/desktop_main.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/loop/present_step.h"

namespace {

// The three descriptors are null, one without a name and one without game info, and each must end
// in status 2 with the same single line on stderr.
TEST(DesktopMain, DescriptorWithoutNameOrTitleIsRefused) {
  const GameInfo info = {};
  GameHost no_name = {};
  no_name.game_info = &info;
  GameHost no_info = {};
  no_info.display_name = "Zorvek";
  char arg0[] = "zorvek";
  char* argv[] = {arg0, nullptr};
  // The casts give the braced list one element type; a bare nullptr beside GameHost pointers would
  // not deduce.
  for (const GameHost* h : {(const GameHost*)nullptr, (const GameHost*)&no_name, (const GameHost*)&no_info}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ostrelvane_desktop_main(h, 1, argv), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ostrelvane_desktop_main: descriptor needs display_name and game_info\n");
  }
}

// Out-of-range audio settings fall back to a default, while volume and pad seats move to the
// nearest bound: 11024 Hz becomes 44100, not 11025, but volume 101 becomes 100. A sample count
// that is no power of two, such as 500, becomes 2048.
TEST(DesktopMain, SettingClamps) {
  struct Case {
    i32 (*fn)(i32);
    i32 in, out;
  };
  const Case cases[] = {
      {host_clamp_audio_freq, 11025, 11025}, {host_clamp_audio_freq, 48000, 48000}, {host_clamp_audio_freq, 11024, 44100},
      {host_clamp_audio_freq, 48001, 44100}, {host_clamp_audio_freq, 0, 44100},
      {host_clamp_audio_samples, 512, 512},  {host_clamp_audio_samples, 0, 2048},   {host_clamp_audio_samples, 500, 2048},
      {host_clamp_audio_samples, 1, 1},
      {host_clamp_audio_channels, 1, 1},     {host_clamp_audio_channels, 3, 2},     {host_clamp_audio_channels, 0, 2},
      {host_clamp_volume, -5, 0},            {host_clamp_volume, 101, 100},         {host_clamp_volume, 37, 37},
      {host_pad_seats, 0, 2},                {host_pad_seats, 1, 2},                {host_pad_seats, 2, 2},
      {host_pad_seats, 3, 3},                {host_pad_seats, 9, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
  // Scale 0 counts as not set and gives 2, while 15 is cut to the upper bound of 10.
  EXPECT_EQ(host_window_scale_setting(0), 2);
  EXPECT_EQ(host_window_scale_setting(15), 10);
  EXPECT_EQ(host_window_scale_setting(3), 3);
}

TEST(DesktopMain, DescriptorDefaults) {
  GameHost h = {};
  h.display_name = "Zorvek";
  char title[128];
  host_window_title(&h, title, sizeof title);
  EXPECT_STREQ(title, "Zorvek (Recompiled)");
  // An empty window title must act like a null one and build the title from the display name.
  h.window_title = "";
  host_window_title(&h, title, sizeof title);
  EXPECT_STREQ(title, "Zorvek (Recompiled)");
  host_launcher_title(&h, title, sizeof title);
  EXPECT_STREQ(title, "Zorvek — Launcher");
  // A 256 x 224 frame, a 320 x 240 window at scale 1.
  const HostFrameGeometry g = host_frame_geometry(&h, 0, 0);
  // Both size arguments were 0 and the descriptor sets no size, so these are the built-in
  // dimensions.
  EXPECT_EQ(g.width, 256);
  EXPECT_EQ(g.height, 224);
  EXPECT_EQ(host_base_window_width(&h, 256), 320);
  EXPECT_EQ(host_base_window_height(&h), 240);
  EXPECT_DOUBLE_EQ(kHostDefaultSimulationHz, 60.098811862);
  // 800 wide: 272 per side with widescreen, none without.
  EXPECT_EQ(host_widescreen_margin(&h, 800), 0);
  h.widescreen = 1;
  // The margin is what remains beside the 256-pixel frame, halved: (800 - 256) / 2 = 272.
  EXPECT_EQ(host_widescreen_margin(&h, 800), 272);
}

TEST(DesktopMain, IdentityDigestsAndDebugPort) {
  GameHost h = {};
  EXPECT_FALSE(host_rom_identity_ok(&h));  // not configured
  // Both strings own the text that rom_sha256 points at, so they must outlive the checks. The
  // second has the right length, 64, which leaves its digits as the reason for refusal.
  const std::string sha(64, 'A'), not_hex(64, 'z');
  h.rom_sha256 = sha.c_str();
  h.rom_crc32 = "0123abCD";
  EXPECT_TRUE(host_rom_identity_ok(&h));
  h.rom_sha256 = not_hex.c_str();
  EXPECT_FALSE(host_rom_identity_ok(&h));
  // The good digest goes back first, so the empty CRC alone decides the next result.
  h.rom_sha256 = sha.c_str();
  h.rom_crc32 = "";
  EXPECT_FALSE(host_rom_identity_ok(&h));
  // Hexadecimal is accepted (0x1F90 is 8080), and so is a leading zero. The bounds 1 and 65535 are
  // both valid.
  for (const char* ok : {"1", "65535", "0x1F90", "017"}) EXPECT_TRUE(host_debug_port_valid(ok)) << ok;
  for (const char* bad : {"0", "65536", "80x", "", "-1", "http"}) EXPECT_FALSE(host_debug_port_valid(bad)) << bad;
}

}  // namespace

#include "hostbase/config.h"
#include "tests/host/desktop_test_dirs.h"

namespace {

TEST(DesktopMain, KeymapDumpNamesTheProbedKeys) {
  zvtest::CwdGuard cwd;
  zvtest::ScratchDir dir("keymap");
  std::filesystem::current_path(dir.path);
  { std::ofstream("empty.ini") << "# nothing\n"; }
  testing::internal::CaptureStderr();
  ParseConfigFile("empty.ini");
  // The parser's own output is dropped here. This capture must end before the next begins, because
  // GoogleTest allows one stderr capture at a time.
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  host_keymap_dump();
  const std::string out = testing::internal::GetCapturedStderr();
  // The parsed file holds just a comment, so these bindings are the defaults.
  EXPECT_EQ(out,
            "[keymap] VolumeUp = Keypad +\n"
            "[keymap] VolumeDown = Keypad -\n"
            "[keymap] SaveStateMenu = F11\n"
            "[keymap] Rewind = F12\n"
            "[keymap] Screenshot = (unbound among the probed keys)\n"
            "[keymap] DisplayPerf = f\n"
            "[keymap] Pause = Shift+p\n"
            "[keymap] Reset = Ctrl+r\n"
            "[keymap] OpenLauncher = (unbound among the probed keys)\n");
}

}  // namespace
