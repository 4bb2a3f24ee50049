// The settings file: values and messages of the reader, include lines, the
// local overlay, the built-in default text, and the writer's in-place rewrite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL_keycode.h>

#include <functional>
#include <random>
#include <sstream>
#include <vector>
#include <string>

#include "platform/atomic_file_faults.h"
#include "hostbase/config.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"
#include "hostbase/keybinds.h"

namespace {

// Drives the settings reader and writer with real files in a scratch directory and checks three
// results: the global g_config, the key map lookups and the exact stderr text. parse() writes a
// text, loads it and hands back the messages, while the values stay in g_config for the test to
// read or change. The writer tests then save g_config over that same file and compare the new
// text. Both g_config and the key map are shared by the whole process, so the fixture resets them
// around each test.
class ConfigTest : public ::testing::Test {
 protected:
  // The key map too: a test that writes without reading a file first must not
  // see the keys, or their migration, of the test before.
  void SetUp() override {
    // The reset comes first, so a test that writes without loading a file, such as the one for
    // fresh.ini, saves plain defaults and not what the previous test left.
    ConfigResetForTest();
    KeyMapClear();
    // A static local is initialised once per process although SetUp runs for each test, so the
    // tests rely on the accepted section outliving the resets. Without the acceptance, [Zorvek]
    // would be named as an unknown section, as [Grafics] is below, and the expected messages would
    // not match.
    static const bool accepted = (ConfigAcceptSection("Zorvek"), true);  // as the program does
    (void)accepted;
  }
  // Cleans up again after the test, so that other suites linked into the same test program don't
  // start with this test's settings or keys.
  void TearDown() override {
    ConfigResetForTest();
    KeyMapClear();
  }
  // Parses `text` as config.ini and returns what went to stderr.
  static std::string parse(const std::string& text, const char* name = "config.ini") {
    // The file stays on disk after the load. The writer tests need that, since they rewrite the
    // file parse() left, and a config.local.ini written beforehand is picked up by the same load.
    zvtest::write_scratch_file(name, text);
    // googletest allows one stderr capture at a time, so parse() must not be called while a test
    // has its own capture open.
    testing::internal::CaptureStderr();
    ParseConfigFile(name);
    return testing::internal::GetCapturedStderr();
  }
  // Declared before in_dir_, which is built from it. Members are destroyed in reverse order, so
  // in_dir_ is undone while the directory object still exists.
  zvtest::ScratchDir dir_{"host"};
  zvtest::InDir in_dir_{dir_};
};

// One load: the text goes in as config.ini, check looks at the resulting settings, and messages is
// compared as a whole. An empty messages string therefore asserts that the load was silent, and an
// extra warning fails the case just as a missing one does.
struct ReadCase {
  const char* text;
  std::function<void(const Config&)> check;
  const char* messages;  // all of stderr
};

// The table pins down what a bad value does, which differs by setting. Volume, Depth and Interval
// are pulled to the nearest limit (250 gives 100, -40 gives 0), while AudioFreq, WindowSize,
// Mode7Scale and others keep the value they had. Either way the message ends with the value in
// force. A repeated key is named only when both lines gave a value.
TEST_F(ConfigTest, FileTextsGiveFieldsAndMessages) {
  const ReadCase cases[] = {
      {"# only a comment\n\n   \t# another\n",
       [](const Config& c) {
         EXPECT_EQ(c.volume, 100);
         EXPECT_EQ(c.audio_freq, 32040);
         EXPECT_EQ(c.vsync, 1);
         EXPECT_EQ(c.mode7_scale, 8u);
         EXPECT_EQ(c.gamepad_deadzone, 3277);
         // -1 means the file made no choice; CoverageCapture = on gives 1 further down.
         EXPECT_EQ(c.coverage_capture_setting, -1);
         // Pad 2 is on although source[1] is 0: the default source does not switch a pad off. A
         // SourceP line does decide it, as SourceP1 = 1 turns pad 1 off in a later case.
         EXPECT_TRUE(c.enable_gamepad[0] && c.enable_gamepad[1] && !c.enable_gamepad[2]);
         EXPECT_EQ(c.source[0], 3);
         EXPECT_EQ(c.source[1], 0);
         EXPECT_TRUE(c.rewind_enabled && c.enable_audio && c.mode7_enabled && c.enable_snes9x_oracle);
         EXPECT_EQ(c.rewind_depth, 60);
         EXPECT_EQ(c.rewind_interval, 6);
       },
       ""},
      {"[Sound]\nVolume = 250\n", [](const Config& c) { EXPECT_EQ(c.volume, 100); },
       "config.ini:2: Volume = 250: expected a volume from 0 to 100; using 100\n"},
      {"[Sound]\nVolume = 30\nVolume = -40\n", [](const Config& c) { EXPECT_EQ(c.volume, 0); },
       "config.ini:3: Volume = -40: expected a volume from 0 to 100; using 0\n"
       "config.ini:3: Volume was already set on line 2; this line's value is used\n"},
      // A number too long for the reader is a bad value, not the largest one.
      {"[Sound]\nVolume = 30\nVolume = 99999999999999999999\n", [](const Config& c) { EXPECT_EQ(c.volume, 30); },
       "config.ini:3: Volume = 99999999999999999999: expected a volume from 0 to 100; using 30\n"},
      {"[Sound]\nVolume = 30\nVolume = loud\n", [](const Config& c) { EXPECT_EQ(c.volume, 30); },
       "config.ini:3: Volume = loud: expected a volume from 0 to 100; using 30\n"},
      {"[Sound]\nVolume = 40%\nAudioFreq = 44100\nAudioFreq = 70000\nAudioChannels = 1\nAudioSamples = 1000\n"
       "AudioSamples = 2048\n",
       [](const Config& c) {
         // A trailing percent sign is accepted for the volume, unlike the x in WindowScale = 4x,
         // which makes the whole value bad.
         EXPECT_EQ(c.volume, 40);
         // 70000 is above the limit but is not pulled down to 48000; the 44100 from the line
         // before stays. The refused line does not count as a second setting, so no "already set"
         // message follows.
         EXPECT_EQ(c.audio_freq, 44100);
         EXPECT_EQ(c.audio_channels, 1);
         // 1000 is inside the range but not a power of two, so the default 1024 stays for that
         // line. As it set nothing, the 2048 on the next line is not reported as a repeat.
         EXPECT_EQ(c.audio_samples, 2048);
       },
       "config.ini:4: AudioFreq = 70000: expected a rate from 11025 to 48000; using 44100\n"
       "config.ini:6: AudioSamples = 1000: expected a power of two from 256 to 8192; using 1024\n"},
      // The settings a player mistypes: each is named with its file, line and the value used.
      {"[Graphics]\nWindowScale = banana\nFullscreen = 7\nWindowScale = 4x\n; a comment\n[Zorvek]\nWide = 1\n"
       "[General]\nRunAhead = 9\nAutosave = sometimes\n",
       [](const Config& c) {
         EXPECT_EQ(c.window_scale, 0);
         EXPECT_EQ(c.fullscreen, 0);
         EXPECT_EQ(c.run_ahead, 0);
         EXPECT_FALSE(c.autosave);
       },
       "config.ini:2: WindowScale = banana: expected a scale from 1 to 10 (0: automatic); using 0\n"
       "config.ini:3: Fullscreen = 7: expected 0 (windowed), 1 (desktop) or 2 (mode change); using 0\n"
       "config.ini:4: WindowScale = 4x: expected a scale from 1 to 10 (0: automatic); using 0\n"
       "config.ini:9: RunAhead = 9: expected a number of frames from 0 to 4; using 0\n"
       "config.ini:10: Autosave = sometimes: expected 0 or 1; using 0\n"},
      {"[Graphics]\nVSync = adaptive\n", [](const Config& c) { EXPECT_EQ(c.vsync, 2); }, ""},
      {"[Graphics]\nVSync = 2\n", [](const Config& c) { EXPECT_EQ(c.vsync, 2); }, ""},
      {"[Graphics]\nVSync = off\n", [](const Config& c) { EXPECT_EQ(c.vsync, 0); }, ""},
      {"[Graphics]\nVSync = 0\nVSync = sometimes\n", [](const Config& c) { EXPECT_EQ(c.vsync, 0); },
       "config.ini:3: VSync = sometimes: expected 0, 1 or adaptive; using 0\n"},
      {"[Graphics]\nWindowSize = +1280x+720\n",
       [](const Config& c) {
         // A plus sign before either number is allowed; a minus sign is refused in a later case.
         EXPECT_EQ(c.window_size_w, 1280);
         EXPECT_EQ(c.window_size_h, 720);
       },
       ""},
      {"[Graphics]\nWindowSize = 640x480\nWindowSize = 1280\nWindowSize = 1280x\nWindowSize = x720\n",
       [](const Config& c) {
         // Both halves and the x are required. 1280, 1280x and x720 each fail as a whole, so the
         // width is never changed without the height.
         EXPECT_EQ(c.window_size_w, 640);
         EXPECT_EQ(c.window_size_h, 480);
       },
       "config.ini:3: WindowSize = 1280: expected Auto or WIDTHxHEIGHT; using 640x480\n"
       "config.ini:4: WindowSize = 1280x: expected Auto or WIDTHxHEIGHT; using 640x480\n"
       "config.ini:5: WindowSize = x720: expected Auto or WIDTHxHEIGHT; using 640x480\n"},
      {"[Graphics]\nWindowSize = 640x480\nwindowsize = aUtO\n",
       [](const Config& c) { EXPECT_EQ(c.window_size_w + c.window_size_h, 0); },
       "config.ini:3: windowsize was already set on line 2; this line's value is used\n"},
      // Sizes no window can have keep the size before; huge numbers are not
      // read as small or negative ones.
      {"[Graphics]\nWindowSize = 800x600\nWindowSize = -640x480\nWindowSize = 640x16385\n"
       "WindowSize = 99999999999x720\nWindowSize = 4294967297x1\nWindowSize = 18446744073709551617x1\n"
       "WindowSize = 640x-480\n[Graphics]\nWindowSize = 16384x0\n",
       [](const Config& c) {
         EXPECT_EQ(c.window_size_w, 16384);
         EXPECT_EQ(c.window_size_h, 0);
       },
       "config.ini:3: WindowSize = -640x480: expected sizes from 1 to 16384 (0: automatic); using 800x600\n"
       "config.ini:4: WindowSize = 640x16385: expected sizes from 1 to 16384 (0: automatic); using 800x600\n"
       "config.ini:5: WindowSize = 99999999999x720: expected sizes from 1 to 16384 (0: automatic); using 800x600\n"
       "config.ini:6: WindowSize = 4294967297x1: expected sizes from 1 to 16384 (0: automatic); using 800x600\n"
       "config.ini:7: WindowSize = 18446744073709551617x1: expected sizes from 1 to 16384 (0: automatic); using "
       "800x600\n"
       "config.ini:8: WindowSize = 640x-480: expected sizes from 1 to 16384 (0: automatic); using 800x600\n"
       "config.ini:10: WindowSize was already set on line 2; this line's value is used\n"},
      {"[Graphics]\nMode7Scale = 64\nMode7Scale = 65\nMode7Scale = 0\nMode7Scale = 8x\nMode7Scale =\n",
       [](const Config& c) { EXPECT_EQ(c.mode7_scale, 64u); },
       "config.ini:3: Mode7Scale = 65: expected a scale from 1 to 64; using 64\n"
       "config.ini:4: Mode7Scale = 0: expected a scale from 1 to 64; using 64\n"
       "config.ini:5: Mode7Scale = 8x: expected a scale from 1 to 64; using 64\n"
       "config.ini:6: Mode7Scale = : expected a scale from 1 to 64; using 64\n"},
      {"[Graphics]\nDisplayAspect = squarepixels\nDisplayAspect = 16:9\n",
       [](const Config& c) { EXPECT_EQ(c.display_aspect, 1); }, "config.ini:3: DisplayAspect = 16:9: expected 4:3, 8:7 or 1:1; using 8:7\n"},
      {"[Graphics]\nOutputMethod = opengl\n", [](const Config& c) { EXPECT_EQ(c.output_method, 2); }, ""},
      {"[Graphics]\nOutputMethod = Vulkan\nFullscreen = 2\nWindowScale = 4\n",
       [](const Config& c) {
         // An unknown method name gives 0 with no message, unlike an unknown VSync value, which is
         // named.
         EXPECT_EQ(c.output_method, 0);
         EXPECT_EQ(c.fullscreen, 2);
         EXPECT_EQ(c.window_scale, 4);
       },
       ""},
      {"[Graphics]\nWidescreen = 2\nNewRenderer = yes\n",
       [](const Config& c) {
         // A switch of this kind takes words as well as 0 and 1, but not other numbers, so 2
         // leaves the default off.
         EXPECT_FALSE(c.widescreen_enabled);
         EXPECT_TRUE(c.new_renderer);
       },
       "config.ini:2: Widescreen = 2: expected 0, 1, true, false, yes, no, on or off; using 0\n"},
      {"[Graphics]\nShader = shaders/crt#lottes.glslp\n",
       [](const Config& c) {
         // A # starts a comment even inside a value, so the path ends at "crt" and the rest of the
         // line is dropped.
         EXPECT_STREQ(c.shader, "shaders/crt");
         EXPECT_STREQ(c.shader_source, "config.ini:2");  // named when the shader cannot be used
       },
       ""},
      {"[Graphics]\nShader = a.glslp\nShader =\n", [](const Config& c) { EXPECT_EQ(c.shader, nullptr); },
       "config.ini:3: Shader was already set on line 2; this line's value is used\n"},
      // Text longer than its field is cut, and the cut is named.
      {"[Graphics]\nRenderer = abcdefghijklmnopqrstuvwxyz012345\n[Video]\nRenderer = abcdefghijklmnopqrstuvwxyz01234\n",
       [](const Config& c) { EXPECT_STREQ(c.renderer, "abcdefghijklmnopqrstuvwxyz01234"); },
       "config.ini:2: Renderer = abcdefghijklmnopqrstuvwxyz012345: expected at most 31 characters; using "
       "abcdefghijklmnopqrstuvwxyz01234\n"},
      {"[Controller]\nSourceP2 = 2\nSourceP1 = 1\n",
       [](const Config& c) {
         // SourceP2 lands in source[1], and ConfigHasPlayerSource counts from 0 too, so 1 asks
         // about SourceP2 and 2 about SourceP3. The values combine as bits: 1 keyboard, 2 gamepad,
         // 3 both. That is why 2 keeps pad 2 on and 1 turns pad 1 off.
         EXPECT_EQ(c.source[1], 2);
         EXPECT_TRUE(c.enable_gamepad[1]);
         EXPECT_FALSE(c.enable_gamepad[0]);
         EXPECT_TRUE(ConfigHasPlayerSource(1));
         EXPECT_FALSE(ConfigHasPlayerSource(2));
       },
       ""},
      // A keyboard-only player 2 takes no pad, whatever EnableGamepad2 says.
      {"[GamepadMap]\nEnableGamepad2 = true\n[Controller]\nSourceP2 = 1\n",
       [](const Config& c) { EXPECT_FALSE(c.enable_gamepad[1]); }, ""},
      {"[Controller]\nSourceP2 = 4\nSourceP3 = -1\nSourceP9 = 1\nSomething = 1\n",
       [](const Config& c) {
         EXPECT_EQ(c.source[1], 0);
         // A refused SourceP2 = 4 does not count as a source given by the file, so the answer is
         // the same as with no line at all.
         EXPECT_FALSE(ConfigHasPlayerSource(1));
       },
       "config.ini:2: SourceP2 = 4: expected 0 (none), 1 (keyboard), 2 (gamepad) or 3 (both); using 0\n"
       "config.ini:3: SourceP3 = -1: expected 0 (none), 1 (keyboard), 2 (gamepad) or 3 (both); using 0\n"},
      {"[Controller]\nRewindGesture = Select+R3\n[Controller.Pad1]\nAnything = at all\n",
       [](const Config& c) { EXPECT_STREQ(c.rewind_gesture, "Select+R3"); }, ""},
      {"[General]\nSomething = 1\nAutosave = 2\nRunAhead = 3\n",
       [](const Config& c) {
         // Autosave accepts 2 as on, where Widescreen = 2 above is refused.
         EXPECT_TRUE(c.autosave);
         EXPECT_EQ(c.run_ahead, 3);
       },
       "config.ini:2: Can't parse 'Something'\n"},
      {"[Features]\nAnything = 1\n", [](const Config&) {}, "config.ini:2: Can't parse 'Anything'\n"},
      {"Volume = 3\n[Sound]\nno equals sign\n", [](const Config& c) { EXPECT_EQ(c.volume, 100); },
       "config.ini:1: Expecting [section]\nconfig.ini:3: Expecting 'key=value'\n"},
      {"[Sound] # the sound section\nVolume = 7\n", [](const Config& c) { EXPECT_EQ(c.volume, 7); }, ""},
      {"[Sound] extra\nVolume = 7\n[Zorvek]\nWide = 1\nbare line\n[sound]\nVolume = 9\n",
       [](const Config& c) { EXPECT_EQ(c.volume, 9); },
       // text after the ']' breaks the header; the game's own section is skipped quietly
       "config.ini:1: Broken section header '[Sound] extra' (it must end with ']'); the lines up to the next header "
       "are ignored\n"},
      {"[Diagnostics]\nCoverageCapture = on\nExposeCoverageMod = maybe\nOther = 1\n",
       [](const Config& c) {
         EXPECT_EQ(c.coverage_capture_setting, 1);
         // An unreadable value here gives the same "Can't parse" message as an unknown key and
         // leaves the setting off.
         EXPECT_FALSE(c.expose_coverage_setting);
       },
       "config.ini:3: Can't parse 'ExposeCoverageMod'\nconfig.ini:4: Can't parse 'Other'\n"},
      {"[Video]\nVsync = adaptive\nRunAhead = 2\nWhatever = x\n[Emulation]\nLinearFilter = yes\nFrameBlend = 1\n",
       [](const Config& c) {
         // [Video] and [Emulation] fill the same fields as [Graphics] and [General], and the
         // spelling Vsync matches VSync.
         EXPECT_EQ(c.vsync, 2);
         EXPECT_EQ(c.run_ahead, 2);
         EXPECT_TRUE(c.linear_filtering && c.frame_blend);
       },
       "config.ini:4: Can't parse 'Whatever'\n"},
      {"[Rewind]\nEnabled = no\nDepth = 30\nInterval = 2\nUnknown = x\n",
       [](const Config& c) {
         EXPECT_FALSE(c.rewind_enabled);
         EXPECT_EQ(c.rewind_depth, 30);
         EXPECT_EQ(c.rewind_interval, 2);
       },
       "config.ini:5: Can't parse 'Unknown'\n"},
      // More than the ring holds is named with the value used.
      {"[Rewind]\nDepth = 99999\nInterval = 600\n",
       [](const Config& c) {
         EXPECT_EQ(c.rewind_depth, 240);
         EXPECT_EQ(c.rewind_interval, 60);
       },
       "config.ini:2: Depth = 99999: expected a number of snapshots from 1 to 240; using 240\n"
       "config.ini:3: Interval = 600: expected a number of frames from 1 to 60; using 60\n"},
      // A section nobody reads is named (its lines with it); one the title
      // reads, and the controllers' named sections, are not.
      {"[Grafics]\nWindowScale = 5\n[Zorvek]\nWide = on\n[Controller.Pad1]\nA = 1\n",
       [](const Config& c) { EXPECT_EQ(c.window_scale, Config().window_scale); },
       "config.ini:1: Unknown section [Grafics]; its lines are ignored\n"},
      // A header without its ']' is named, and the lines under it are not read.
      {"[Sound]\nVolume = 30\n[Graphics\nWindowScale = 5\n[Sound]\nVolume = 40\n",
       [](const Config& c) {
         EXPECT_EQ(c.window_scale, Config().window_scale);
         EXPECT_EQ(c.volume, 40);
       },
       "config.ini:3: Broken section header '[Graphics' (it must end with ']'); the lines up to the next header "
       "are ignored\n"
       "config.ini:6: Volume was already set on line 2; this line's value is used\n"},
      {"[GamepadMap]\nEnableGamepad3 = yes\nEnableGamepad1 = off\nEnableGamepad9 = yes\nEnableGamepad12 = yes\n"
       "GamepadDeadzone = 5000\n",
       [](const Config& c) {
         // The number in the key counts from 1 and the array from 0. The whole number has to
         // match: EnableGamepad12 must not be taken for pad 1 with a stray 2 behind it.
         EXPECT_TRUE(c.enable_gamepad[2]);
         EXPECT_FALSE(c.enable_gamepad[0]);
         EXPECT_EQ(c.gamepad_deadzone, 5000);
         EXPECT_FALSE(ConfigDeadzoneMigrated());
       },
       "config.ini:4: Can't parse 'EnableGamepad9'\nconfig.ini:5: Can't parse 'EnableGamepad12'\n"},
      {"[GamepadMap]\nGamepadDeadzone = 10000\n",
       [](const Config& c) {
         // 10000 is within reach of the reader but is replaced by the default 3277. Nothing goes
         // to stderr; ConfigDeadzoneMigrated() is the only sign of the change. The 5000 in the
         // case before is kept and leaves the flag false.
         EXPECT_EQ(c.gamepad_deadzone, 3277);
         EXPECT_TRUE(ConfigDeadzoneMigrated());
       },
       ""},
      {"[Netplay]\nPlayerName = "
       "0123456789012345678901234567890123456789012345678901234567890123456789\nHost = x\n"
       "[Controller]\nRewindGesture = Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+L1\n",
       [](const Config& c) {
         EXPECT_EQ(std::string(c.player_name).size(), 63u);
         EXPECT_EQ(std::string(c.rewind_gesture).size(), 63u);
       },
       "config.ini:2: PlayerName = 0123456789012345678901234567890123456789012345678901234567890123456789: expected "
       "at most 63 characters; using 012345678901234567890123456789012345678901234567890123456789012\n"
       "config.ini:3: Can't parse 'Host'\n"
       "config.ini:5: RewindGesture = Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+L1: "
       "expected at most 63 characters; using Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Select+R3+Sel\n"},
      // A setting set twice in one file is named at its second line, whatever
      // the letter case; the same key in another section, more bindings for a
      // command, and keys the reader passes over are not settings set twice.
      {"[Sound]\nVolume = 10\n[Graphics]\nVSync = 0\n[Sound]\nvolume = 20\n[Video]\nVsync = 1\n[KeyMap]\n"
       "Pause = F5\nPause = F6\n[Controller]\nOther = 1\nOther = 2\nSourceP1 = 1\nSourceP1 = 2\n[GamepadMap]\n"
       "Rewind = R3\nRewind = L3\nGamepadDeadzone = 100\nGamepadDeadzone = 200\n[Controller.Pad1]\nA = 1\nA = 2\n"
       "[Sound]\nVOLUME = 25\n",
       [](const Config& c) {
         EXPECT_EQ(c.volume, 25);
         // [Graphics] VSync and [Video] Vsync write the same field, yet no repeat is reported,
         // because repeats are tracked per section. The later line still wins.
         EXPECT_EQ(c.vsync, 1);
         EXPECT_EQ(c.source[0], 2);
         EXPECT_EQ(c.gamepad_deadzone, 200);
         // Bindings add up where settings replace each other, so F5 still works after F6 is bound
         // to the same command.
         EXPECT_EQ(FindCmdForSdlKey(SDLK_F5, 0), kCmdPause);
         EXPECT_EQ(FindCmdForSdlKey(SDLK_F6, 0), kCmdPause);
       },
       "config.ini:6: volume was already set on line 2; this line's value is used\n"
       "config.ini:16: SourceP1 was already set on line 15; this line's value is used\n"
       "config.ini:21: GamepadDeadzone was already set on line 20; this line's value is used\n"
       "config.ini:26: VOLUME was already set on line 6; this line's value is used\n"},
      {"[KeyMap]\nNoSuchCommand = F1\n", [](const Config&) {}, "config.ini:2: Can't parse 'NoSuchCommand'\n"},
  };
  for (const ReadCase& rc : cases) {
    SCOPED_TRACE(rc.text);
    std::string err = parse(rc.text);
    // The cases run in one test with no reset between them. An expected volume of 100 after a case
    // that left 40 therefore also proves that each load starts from the defaults.
    rc.check(g_config);
    EXPECT_EQ(err, rc.messages);
  }
}

TEST_F(ConfigTest, CrLfFilesReadLikeLfFiles) {
  // Both the blank and the carriage return after 33 have to go before the number is read;
  // otherwise the value would be refused for its trailing text.
  std::string err = parse("[Sound]\r\nVolume = 33 \r\n[Graphics]\r\nVSync = adaptive\r\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_config.volume, 33);
  EXPECT_EQ(g_config.vsync, 2);
}

TEST_F(ConfigTest, MissingFileWarnsAndKeepsDefaults) {
  testing::internal::CaptureStderr();
  ParseConfigFile("nope.ini");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: Unable to read config file nope.ini\n");
  EXPECT_EQ(g_config.volume, 100);
  // The default keys are there all the same.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F1, 0), kCmdLoad);
}

TEST_F(ConfigTest, LocalOverlayOverridesKeyByKey) {
  // Written before parse(), because the load of config.ini reads the overlay itself. Volume ends
  // at 40 and not 80, and no repeat is reported since each file keeps its own record of the lines
  // it has set.
  zvtest::write_scratch_file("config.local.ini", "[Sound]\nVolume = 40\n");
  std::string err = parse("[Sound]\nVolume = 80\nAudioFreq = 44100\n[Graphics]\nWindowScale = 5\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(g_config.volume, 40);
  EXPECT_EQ(g_config.audio_freq, 44100);
  EXPECT_EQ(g_config.window_scale, 5);
  // The last file read, cut into lines in place.
  EXPECT_STREQ(g_config.config_text, "[Sound]");
}

TEST_F(ConfigTest, IncludesReadInPlaceRelativeToTheIncluder) {
  mkdir("sub", 0755);
  zvtest::write_scratch_file("sub/more.ini", "Volume = 1\n[Sound]\nVolume = 20\n");
  zvtest::write_scratch_file("sub/with space.ini", "[Graphics]\nWindowScale = 6\n");
  // The first include leaves [Sound] and the second moves to [Graphics], but neither affects the
  // includer: AudioFreq after the first is still read as a [Sound] key. A section does not pass
  // down either, so Volume = 1 at the top of more.ini is refused although the include stands under
  // [Sound].
  zvtest::write_scratch_file("sub/config.ini",
                    "[Sound]\n!include more.ini\nAudioFreq = 22050\n!include \"with space.ini\"\n"
                    "!include missing.ini\n[Sound]\n");
  testing::internal::CaptureStderr();
  ParseConfigFile("sub/config.ini");
  std::string err = testing::internal::GetCapturedStderr();
  // The included file starts before any section; the includer's section goes on after it.
  EXPECT_EQ(err, "sub/more.ini:1: Expecting [section]\nWarning: Unable to read sub/missing.ini\n");
  EXPECT_EQ(g_config.volume, 20);
  EXPECT_EQ(g_config.audio_freq, 22050);
  EXPECT_EQ(g_config.window_scale, 6);
}

TEST_F(ConfigTest, AbsoluteIncludePathIsUsedAsGiven) {
  mkdir("sub", 0755);
  std::string abs = dir_.str() + "/abs.ini";
  zvtest::write_scratch_file(abs, "[Sound]\nVolume = 12\n");
  zvtest::write_scratch_file("sub/config.ini", "!include " + abs + "\n!include C:\\no\\such.ini\n!include d:/x.ini\n");
  // parse() writes the text it is given, so the file is read back and rewritten with the same
  // content before loading.
  std::string err = parse(zvtest::read_text("sub/config.ini"), "sub/config.ini");
  // A drive letter makes a path absolute too: it is not put under sub/.
  EXPECT_EQ(err, "Warning: Unable to read C:\\no\\such.ini\nWarning: Unable to read d:/x.ini\n");
  EXPECT_EQ(g_config.volume, 12);
}

TEST_F(ConfigTest, IncludeChainStopsBelowElevenLevels) {
  // top includes inc1, inc1 includes inc2, ... each sets Depth to its level.
  for (int i = 1; i <= 12; i++)
    zvtest::write_scratch_file("inc" + std::to_string(i) + ".ini",
                      "[Rewind]\nDepth = " + std::to_string(i) + "\n!include inc" + std::to_string(i + 1) + ".ini\n");
  std::string err = parse("!include inc1.ini\n");
  // inc12.ini exists, so the warning about it comes from the depth limit and not from a missing
  // file. Depth is set once per file, which makes its final value the deepest level read: 11.
  EXPECT_EQ(g_config.rewind_depth, 11);
  EXPECT_EQ(err, "Warning: Unable to read inc12.ini\n");
}

TEST_F(ConfigTest, SelfIncludeIsReadElevenMoreTimes) {
  std::string err = parse("[General]\nBogus = 1\n!include config.ini\n");
  std::string once = "config.ini:2: Can't parse 'Bogus'\n", expected;
  // Twelve copies are the file itself and eleven nested reads. The include in the deepest copy is
  // refused, which gives the one warning at the end.
  for (int i = 0; i < 12; i++) expected += once;
  EXPECT_EQ(err, expected + "Warning: Unable to read config.ini\n");
}

TEST_F(ConfigTest, RepeatedSelfIncludesReadAtMost256MoreFiles) {
  // Three self-includes per level would be read 3^11 times over.
  std::string err = parse("[General]\nBogus = 1\n!include config.ini\n!include config.ini\n!include config.ini\n");
  const std::string once = "config.ini:2: Can't parse 'Bogus'\n";
  size_t reads = 0;
  for (size_t at = err.find(once); at != std::string::npos; at = err.find(once, at + 1)) reads++;
  // 257 is the file itself plus 256 includes. The depth limit alone would not hold this down, as
  // 3^11 is already 177147.
  EXPECT_EQ(reads, 257u);
  EXPECT_NE(err.find("Warning: Unable to read config.ini\n"), std::string::npos);
  // The next load starts a fresh count.
  err = parse("[General]\nBogus = 1\n!include config.ini\n");
  // Three messages in a row need two further nested reads, so this fails if the used-up count of
  // the load before were carried over.
  EXPECT_EQ(err.find(once + once + once), 0u);
}

// The generated file names every setting with its default under a comment, so
// a first exit writes it back unchanged instead of appending keys.
TEST_F(ConfigTest, DefaultTextNamesEverySettingAndWritesBackUnchanged) {
  const std::string text = kDefaultConfigIniContent;
  std::istringstream lines(text);
  std::string line, previous;
  // previous is updated in the loop header so that the continue for comments, blank lines and
  // headers still records them. Moved to the end of the body, it would never hold a comment.
  for (int n = 1; std::getline(lines, line); n++, previous = line) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    ASSERT_NE(line.find(" ="), std::string::npos) << "line " << n << ": " << line;
    // The three menu and slot lines share one comment (the state-menu variant swaps them whole).
    const bool grouped = line.starts_with("Rewind =") || line.starts_with("Load =") ||
                         line.starts_with("EnableGamepad2 =") || line.starts_with("ControlsP2 =");
    // Indexing an empty string at 0 gives the null character, so a blank line above a setting
    // counts as a missing comment and is not an out-of-range read.
    if (!grouped) { EXPECT_EQ(previous[0], '#') << "no comment above line " << n << ": " << line; }
  }
  EXPECT_NE(text.find("SaveStateMenu = F11\nRewind = F12\nLoad =      F1,     F2,     F3,"), std::string::npos);
  EXPECT_TRUE(text.starts_with("[General]\n# Save the state on quit and load it on the next start (0 or 1)\n"));
  EXPECT_TRUE(text.ends_with("\n"));
  // The comments describe this program: the frame rate is drawn on screen, and
  // there is no launcher to skip.
  EXPECT_EQ(text.find("window title"), std::string::npos);
  EXPECT_EQ(text.find("without the launcher"), std::string::npos);
  zvtest::write_scratch_file("config.ini", text);
  testing::internal::CaptureStderr();
  ParseConfigFile("config.ini");
  ASSERT_TRUE(WriteConfigFile("config.ini"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Byte equality needs two things: each key the writer saves by default is named in the text, or
  // it would be appended, and each value is spelled just as the writer spells it. A new written
  // setting must therefore be added to the default text too.
  EXPECT_EQ(zvtest::read_text("config.ini"), text);

  std::string err = parse(text);
  EXPECT_EQ(err, "");
  const Config& c = g_config;
  EXPECT_FALSE(c.autosave);
  EXPECT_FALSE(c.disable_frame_delay);
  EXPECT_EQ(c.window_size_w, 0);
  EXPECT_EQ(c.fullscreen, 0);
  // The generated file asks for scale 3, while a file without the key leaves 0, the automatic
  // scale.
  EXPECT_EQ(c.window_scale, 3);
  EXPECT_TRUE(c.new_renderer);
  EXPECT_FALSE(c.ignore_aspect_ratio);
  EXPECT_TRUE(c.no_sprite_limits);
  EXPECT_TRUE(c.enable_audio);
  EXPECT_EQ(c.volume, 100);
  EXPECT_EQ(c.audio_freq, 32040);
  EXPECT_EQ(c.audio_channels, 2);
  EXPECT_EQ(c.audio_samples, 1024);
  EXPECT_TRUE(c.enable_gamepad[0] && c.enable_gamepad[1]);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_RETURN, KMOD_LALT), kCmdFullscreen);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_UP, KMOD_RCTRL), kCmdWindowBigger);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_KP_PLUS, 0), kCmdVolumeUp);
  // Slot commands are consecutive numbers, so the tenth key, F10, is kCmdSave + 9.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F10, KMOD_LSHIFT), kCmdSave + 9);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F11, 0), kCmdSaveStateMenu);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_w, KMOD_LALT), kCmdToggleWidescreen);
  // The first argument is the pad's index times kPadButtonCount plus the button, and the second
  // carries that button's bit. Button 4 on the second pad is therefore kPadButtonCount + 4 with 1u
  // << 4.
  EXPECT_EQ(FindCmdForGamepadButton(0 * kPadButtonCount + 1, 1u << 1), kCmdControls + 6);   // east: A
  EXPECT_EQ(FindCmdForGamepadButton(1 * kPadButtonCount + 4, 1u << 4), kCmdControlsP2 + 4);  // back: Select
}

TEST_F(ConfigTest, StateMenuDefaultsMoveTheMenuKeysAndOldSlotKeys) {
  // Has to come before the load, which applies the moved defaults. F7 and F8 now open the menu and
  // rewind, so the seventh and eighth keys of an old Load line move to F11 and F12, without a
  // message.
  ConfigUseStateMenuDefaults();
  std::string err = parse("[KeyMap]\nLoad = F1,F2,F3,F4,F5,F6,F7,F8\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F7, 0), kCmdSaveStateMenu);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F8, 0), kCmdRewind);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F11, 0), kCmdLoad + 6);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F12, 0), kCmdLoad + 7);
}

// ---- writer ----

class ConfigWriteTest : public ConfigTest {
 protected:
  // Saves the current g_config and returns the new file text. It also expects silence on stderr,
  // so the failure cases below call WriteConfigFile directly.
  std::string write(const char* path = "config.ini") {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(WriteConfigFile(path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return zvtest::read_text(path);
  }
};

TEST_F(ConfigWriteTest, RewriteKeepsOtherLinesAndTurnsCrLfIntoLf) {
  const std::string old =
      "# my settings\r\n"
      "[Graphics]\r\n"
      "  windowscale   = 5 # old value\r\n"
      "UnknownKey = 1\r\n"
      "[Zorvek]\r\n"
      "Wide = on ; kept as is\r\n"
      "\r\n"
      "[Sound]\r\n"
      "Msu1Enabled = 1\r\n"
      "Volume=10\r\n"
      "Volume = 20\r\n"
      "Msu1Dir = msu";  // no line end at the end
  // The returned messages are dropped on purpose: this input holds lines the reader complains
  // about, and only the rewrite matters here.
  parse(old);
  g_config.window_scale = 4;
  g_config.volume = 55;
  g_config.vsync = 2;
  g_config.display_aspect = 2;
  g_config.output_method = 1;  // the presenter of this run; the file names none
  // A known key is replaced where it stands, in the writer's own spelling and without its trailing
  // comment. Keys a section lacks go in after its last line, so the [Graphics] additions come
  // before [Zorvek]. Sections the file lacks follow at the end, each after a blank line. The Msu1
  // lines are removed, while unknown keys and [Zorvek] pass through.
  EXPECT_EQ(write(),
            "# my settings\n"
            "[Graphics]\n"
            "WindowScale = 4\n"
            "UnknownKey = 1\n"
            "Mode7Enabled = 1\n"
            "Mode7Scale = 8\n"
            "Fullscreen = 0\n"
            "DisplayAspect = 1:1\n"
            "OutputMethod = SDL\n"
            "LinearFiltering = 0\n"
            "Shader = \n"
            "Widescreen = 0\n"
            "FrameBlend = 0\n"
            "VSync = adaptive\n"
            "Renderer = auto\n"
            "[Zorvek]\n"
            "Wide = on ; kept as is\n"
            "\n"
            "[Sound]\n"
            "Volume = 55\n"
            "Volume = 20\n"
            "EnableAudio = 1\n"
            "AudioFreq = 32040\n"
            "\n[GamepadMap]\nEnableGamepad1 = true\nEnableGamepad2 = true\nGamepadDeadzone = 3277\n"
            "\n[General]\nSkipLauncher = 0\nRunAhead = 0\n"
            "\n[Netplay]\nPlayerName = \n"
            "\n[Controller]\nSourceP1 = 3\nSourceP2 = 0\n");
}

// The presenter a run ends up with (Auto with Mode 7 on is OpenGL, a failed
// OpenGL window is SDL) is never written back: OutputMethod stays as the player
// wrote it.
TEST_F(ConfigWriteTest, OutputMethodIsWrittenAsTheFileGaveIt) {
  const struct {
    const char* file;
    u8 presented;
    const char* written;
  } cases[] = {
      {"SDL", 2, "OutputMethod = SDL\n"},
      {"OpenGL", 0, "OutputMethod = OpenGL\n"},
      {"SDL-Software", 2, "OutputMethod = SDL-Software\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.file);
    ConfigResetForTest();
    parse(std::string("[Graphics]\nMode7Enabled = 1\nOutputMethod = ") + k.file + "\n");
    // Plays the part of a run that ended with another presenter. In the first row the file says
    // SDL and the field becomes 2, the value opengl reads as, yet SDL must be written.
    g_config.output_method = k.presented;
    g_config.new_renderer = !g_config.new_renderer;  // what the renderer key changes
    const std::string text = write();
    EXPECT_NE(text.find(k.written), std::string::npos) << text;
  }
}

// A window resized by its keys is saved: the size named in the file gives way
// to the scale the keys chose; without a resize the size line stays as written.
TEST_F(ConfigWriteTest, WindowResizedByKeysIsWrittenAsItsScale) {
  parse("[Graphics]\nWindowSize = 1280x720\nWindowScale = 2\n");
  std::string text = write();
  EXPECT_NE(text.find("WindowSize = 1280x720\nWindowScale = 2\n"), std::string::npos) << text;
  g_config.window_scale = 4;  // what the resize keys leave
  g_config.window_size_w = g_config.window_size_h = 0;
  // Lets the writer replace the size line. The size was set to 0 first, which is written as Auto,
  // so the chosen scale takes effect when the file is read again.
  ConfigNoteWindowResized();
  text = write();
  EXPECT_NE(text.find("WindowSize = Auto\nWindowScale = 4\n"), std::string::npos) << text;
  parse(text);
  EXPECT_EQ(g_config.window_scale, 4);
  EXPECT_EQ(g_config.window_size_w, 0);
}

// The automatic scale is saved as the default scale, and a key line without
// '=' is the player's text, not the setting: it stays and the setting is added.
TEST_F(ConfigWriteTest, AutomaticScaleAndBareKeyLines) {
  parse("[Graphics]\nWindowScale = 0\n[Sound]\nVolume\nEnableAudio = 1\n");
  g_config.volume = 35;
  const std::string text = write();
  EXPECT_TRUE(text.starts_with("[Graphics]\nWindowScale = 3\n")) << text;
  // Missing keys are added in the writer's order, so the new Volume line follows AudioFreq and not
  // the bare word.
  EXPECT_NE(text.find("[Sound]\nVolume\nEnableAudio = 1\nAudioFreq = 32040\nVolume = 35\n"), std::string::npos) << text;
}

TEST_F(ConfigWriteTest, MissingFileGetsOnlyAppendedSections) {
  // A missing file is not an error: the output is only the appended sections, hence the blank line
  // at the very start. Key bindings, rewind rows and seats beyond the second are left out by
  // default.
  std::string out = write("fresh.ini");
  EXPECT_TRUE(out.starts_with("\n[Graphics]\nMode7Enabled = 1\nMode7Scale = 8\n")) << out;
  EXPECT_EQ(out.find("[Rewind]"), std::string::npos);
  EXPECT_EQ(out.find("VolumeUp"), std::string::npos);
  EXPECT_EQ(out.find("SourceP3"), std::string::npos);
}

TEST_F(ConfigWriteTest, RewindRowsAreAppendedOnlyWhenTheTitleEnablesThem) {
  parse("[Sound]\nVolume = 5\n");
  // Without this call the writer leaves [Rewind] out, as the test before shows. Depth is the
  // changed value and Interval the default 6.
  ConfigEnableRewindKeys();
  g_config.rewind_depth = 90;
  std::string out = write();
  const std::string tail = "\n[Rewind]\nEnabled = 1\nDepth = 90\nInterval = 6\n";
  EXPECT_TRUE(out.ends_with(tail)) << out;
}

TEST_F(ConfigWriteTest, SeatRowsFollowTheSeatCount) {
  parse("[GamepadMap]\nEnableGamepad5 = yes # mine\n");
  std::string two = write();
  // With two seats the row for pad 5 is not the writer's, so even its spelling and comment stay.
  EXPECT_NE(two.find("EnableGamepad5 = yes # mine\n"), std::string::npos);
  EXPECT_EQ(two.find("SourceP3"), std::string::npos);
  EXPECT_EQ(two.find("EnableGamepad3"), std::string::npos);

  ConfigSetPadSeats(5);
  parse(two);
  std::string five = write();
  // With five seats the same row belongs to the writer: yes becomes true and the comment goes.
  EXPECT_NE(five.find("EnableGamepad5 = true\n"), std::string::npos);
  EXPECT_NE(five.find("SourceP5 = 0\n"), std::string::npos);
  EXPECT_EQ(five.find("SourceP6"), std::string::npos);
}

TEST_F(ConfigWriteTest, VolumeKeyMigrationIsRewritten) {
  parse("[KeyMap]\nVolumeUp = Shift+=\nVolumeDown = Shift+-\n");
  EXPECT_TRUE(ConfigKeyMapMigrated());
  EXPECT_EQ(FindCmdForSdlKey(SDLK_KP_PLUS, 0), kCmdVolumeUp);
  // The old binding is removed, not kept beside the new one; 0 means no command.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_EQUALS, KMOD_LSHIFT), 0);
  std::string out = write();
  EXPECT_TRUE(out.starts_with("[KeyMap]\nVolumeUp = Keypad +\nVolumeDown = Keypad -\n")) << out;
  // A later file without the old keys is not migrated, and its keys stay as written.
  parse("[KeyMap]\nVolumeUp = F5\n");
  // The flag describes the latest load only. If it stayed set, the writer would replace the
  // player's F5.
  EXPECT_FALSE(ConfigKeyMapMigrated());
  out = write();
  EXPECT_TRUE(out.starts_with("[KeyMap]\nVolumeUp = F5\n")) << out;
}

TEST_F(ConfigWriteTest, LongLinesAreKeptWhole) {
  std::string long_line = "Comment = " + std::string(5000, 'x');
  parse("[Zorvek]\n" + long_line + "\n");
  std::string out = write();
  EXPECT_NE(out.find("[Zorvek]\n" + long_line + "\n"), std::string::npos);
}

TEST_F(ConfigWriteTest, FailedWritesLeaveThePlayersFileByteForByte) {
  // The line ends are CRLF on purpose: a completed rewrite would turn them into LF, so byte
  // equality shows that nothing was written.
  const std::string old = "[Sound]\r\nVolume = 10\r\n[Zorvek]\r\nX = 1\r\n";
  parse(old);
  g_config.volume = 90;
  // The temporary sibling cannot be created.
  PlatformFileFault no_temporary;
  no_temporary.by_op = true;
  // Makes the first file operation after arming fail, which here is creating the temporary file.
  no_temporary.fail_at = 1;
  platform_file_faults_arm(no_temporary);
  testing::internal::CaptureStderr();
  // EXPECT and not ASSERT: an ASSERT would leave the test before the disarm, and later file
  // operations would still meet the fault.
  EXPECT_FALSE(WriteConfigFile("config.ini"));
  platform_file_faults_disarm();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: unable to write config file config.ini\n"),
            std::string::npos);
  EXPECT_EQ(zvtest::read_text("config.ini"), old);

  // A settings path that opens but cannot be read is never replaced.
  mkdir("folder.ini", 0755);
  testing::internal::CaptureStderr();
  // Unlike a missing file, which is created, a path that exists but cannot be read is refused,
  // because its old content could not be carried over.
  EXPECT_FALSE(WriteConfigFile("folder.ini"));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not rewriting it"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat("folder.ini", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(ConfigWriteTest, EveryLineThatSetsNoWrittenKeyIsKeptInOrder) {
  // Settings files made of known and unknown sections, keys, comments and junk.
  const char* const kPieces[] = {"[Graphics]",  "[Sound]",     "[Zorvek]",       "  [GamepadMap] # pads", "[Rewind]",
                                 "[KeyMap]",    "Volume = 5",  "WindowScale=2",  "# a comment",          "",
                                 "Foo = bar",   "junk",        "=",              "EnableGamepad2 = no",  "Renderer = x",
                                 "Depth = 9",   "Msu1Dir = a", "[Netplay]",      "PlayerName = me",      "\tShader = a.glsl",
                                 "[general]",   "RunAhead=1",  "x = y = z",      "[Controller.P1]",      "SourceP2 = 1"};
  // Matched as plain substrings, so EnableGamepad covers each pad's row and Msu1 each key starting
  // with it. Depth is left out because [Rewind] rows are not written unless enabled, so that line
  // must survive. A new written key has to be added here.
  const char* const kWrittenKeys[] = {"Mode7Enabled", "Mode7Scale",     "WindowScale",  "Fullscreen", "DisplayAspect",
                                      "OutputMethod", "LinearFiltering", "Shader",       "Widescreen", "EnableAudio",
                                      "AudioFreq",    "EnableGamepad",   "SkipLauncher", "GamepadDeadzone",
                                      "PlayerName",   "FrameBlend",      "VSync",        "Renderer",   "RunAhead",
                                      "Volume",       "SourceP",         "Msu1"};
  // A fixed seed gives the same 30 files on each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 30; trial++) {
    std::vector<std::string> lines;
    std::string text;
    for (int n = (int)(rng() % 30); n > 0; n--) {
      lines.push_back(kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]);
      text += lines.back() + (rng() % 2 ? "\r\n" : "\n");
    }
    parse(text);
    std::string out = write();
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    size_t at = 0;
    for (const std::string& l : lines) {
      bool may_change = false;
      for (const char* k : kWrittenKeys) may_change |= l.find(k) != std::string::npos;
      // These lines may be rewritten or removed, so nothing is claimed about them.
      if (may_change) continue;
      while (at < got.size() && got[at] != l) at++;
      ASSERT_LT(at, got.size()) << "line '" << l << "' lost from:\n" << text << "\ngave:\n" << out;
      // Stepping past the match makes two equal lines need two copies in the output, and keeps the
      // search moving forward, which is what checks the order.
      at++;
    }
  }
}

}  // namespace
