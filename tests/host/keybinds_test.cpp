// Key and pad bindings: packed codes, duplicates and replacements, chain order,
// defaults, and the keybinds.ini file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <SDL_keycode.h>
#include <SDL_scancode.h>

#include <string>
#include <vector>

#include "platform/atomic_file_faults.h"
#include "hostbase/config.h"
#include "hostbase/keybinds.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace {

// Fixture for the tests that go through config.ini: each one runs in its own scratch folder and
// starts from a reset configuration. The file name is relative, so the parser reads the copy
// written there.
class BindingsTest : public ::testing::Test {
 protected:
  // The configuration outlives a fixture object, so it is reset on both sides of a test; otherwise
  // seat counts, default layouts or bindings chosen by one test would carry into the next.
  void SetUp() override { ConfigResetForTest(); }
  void TearDown() override { ConfigResetForTest(); }
  // Writes the text as config.ini, parses it and returns what the parser printed to stderr. An
  // empty result therefore means that no line was complained about. It does not reset the
  // configuration first, so settings made before the call still apply to it.
  static std::string parse(const std::string& text) {
    zvtest::write_scratch_file("config.ini", text);
    testing::internal::CaptureStderr();
    ParseConfigFile("config.ini");
    return testing::internal::GetCapturedStderr();
  }
  // in_dir_ is constructed from dir_, so dir_ has to be declared first; members are destroyed in
  // reverse, so in_dir_ goes before the folder it refers to.
  zvtest::ScratchDir dir_{"host"};
  zvtest::InDir in_dir_{dir_};
};

// The expected codes pin the 16-bit layout: 0x0400 is Alt, 0x0800 Shift, 0x1000 Ctrl, and 0x0200
// marks a key stored by scancode instead of by character. Ctrl+Up is 0x1000 + 0x0200 + scancode
// 0x52 = 0x1252.
TEST(KeyNames, PackedCodesOfTheWorkedExamples) {
  // Modifier order, letter case and repetition make no difference: the flags are combined, so
  // Ctrl+Ctrl+r is just 0x1000 + 0x72. AudioPlay has scancode 0x105, which gives 0x0200 + 0x105 =
  // 0x0305, so the scancode part needs nine bits.
  const struct {
    const char* text;
    u16 code;
  } cases[] = {
      {"Ctrl+Up", 0x1252}, {"Shift+p", 0x0870},    {"Keypad +", 0x0257}, {"Right Shift", 0x02E5},
      {"Alt+Return", 0x040D}, {"shift+ctrl+F1", 0x1A3A}, {"x", 0x0078}, {"X", 0x0078},
      {"Ctrl+Ctrl+r", 0x1072}, {"space", 0x0020},
      // One character names that character, letters in lower case; key codes
      // above 0xFF keep their ninth bit.
      {"Z", 0x007A}, {"<", 0x003C}, {"AudioPlay", 0x0305}, {"Alt+SoftLeft", 0x071F},
  };
  for (auto& c : cases) {
    u16 code = 0;
    EXPECT_TRUE(KeyCodeFromText(c.text, &code)) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
  }
  // 0x1252 is 4690, and 4690 - 18 * 255 = 100.
  EXPECT_EQ(0x1252 % 255, 100);  // Ctrl+Up's bucket
  u16 code = 0;
  // An unknown key name fails the whole text even when its modifier is valid, and so does a
  // modifier with no key after it.
  EXPECT_FALSE(KeyCodeFromText("Shift+NoSuchKey", &code));
  EXPECT_FALSE(KeyCodeFromText("Ctrl+", &code));
  // Names resolve without SDL in both directions.
  EXPECT_EQ(ScancodeFromName("escape"), SDL_SCANCODE_ESCAPE);
  EXPECT_STREQ(ScancodeName(SDL_SCANCODE_RSHIFT), "Right Shift");
  EXPECT_STREQ(ScancodeName(SDL_SCANCODE_KP_PLUS), "Keypad +");
  // Scancode 0 has no name; the result is an empty string and not a null pointer, so it can be
  // printed or compared directly.
  EXPECT_STREQ(ScancodeName(0), "");
}

// A binding matches only when Shift, Ctrl and Alt are exactly those it names. p alone and Shift+p
// are separate bindings, and Ctrl+p falls back to neither of them.
TEST_F(BindingsTest, LookupsUnderModifiers) {
  parse("[KeyMap]\nPause = Shift+p\nPauseDimmed = p\nWindowBigger = Ctrl+Up\nTurbo = Right Ctrl\nToggleRenderer = Left Alt\n");
  // Left and right modifiers count alike, while Caps Lock, Num Lock and the GUI key are ignored. A
  // result of 0 means no command. In the last row the low bits are those of x (0x78), so a lookup
  // that merely cut the code to 16 bits would wrongly answer with player 1's x binding.
  const struct {
    u32 key;
    u16 mods;
    u16 cmd;
  } cases[] = {
      {SDLK_p, KMOD_LSHIFT, kCmdPause},
      {SDLK_p, KMOD_RSHIFT | KMOD_CAPS | KMOD_NUM, kCmdPause},
      {SDLK_p, 0, kCmdPauseDimmed},
      {SDLK_p, KMOD_LGUI, kCmdPauseDimmed},
      {SDLK_p, KMOD_LCTRL, 0},
      {SDLK_UP, KMOD_RCTRL, kCmdWindowBigger},
      {SDLK_UP, 0, kCmdControls + 0},  // the default Up of player 1
      {SDLK_RSHIFT, KMOD_RSHIFT, kCmdControls + 4},  // the key's own Shift is not a modifier
      {SDLK_RCTRL, KMOD_RCTRL, kCmdTurbo},           // nor its own Ctrl or Alt
      {SDLK_LALT, KMOD_LALT, kCmdToggleRenderer},
      {SDLK_x, KMOD_CAPS, kCmdControls + 6},
      {0x10000078, 0, 0},  // a code with bits outside the packed range
  };
  for (auto& c : cases) EXPECT_EQ(FindCmdForSdlKey(c.key, c.mods), c.cmd) << std::hex << c.key << " " << c.mods;
}

// For Load, Save and Controls the position in the list selects the command: entry n binds the base
// command plus n. Fullscreen is a single command, so all the keys on its line lead to the same
// one.
TEST_F(BindingsTest, ListsTakeTheirPlacesAndSingleCommandsTakeEveryKey) {
  // In the Load line F1, F3 and F6 stand at positions 0, 2 and 5. An empty entry, None and
  // (unbound) each use up a position without binding a key. The Controls line has 13 keys for 12
  // places, and the surplus key causes no message.
  EXPECT_EQ(parse("[KeyMap]\nLoad = F1, ,F3,None,(unbound),F6\nFullscreen = F9, Alt+Return\nSave = Bogus,F8\n"
                  "Controls = a,b,c,d,e,f,g,h,i,j,k,l,m\n"),
            "config.ini:4: Unknown key: 'Bogus' for Save; keeping its default key\n");
  // A list takes as many keys as the command has places: the rest are dropped.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_l, 0), kCmdControls + 11);
  // m is the thirteenth key; without the cut-off it would run into the command number after player
  // 1's twelve controls.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_m, 0), 0);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F1, 0), kCmdLoad);
  // F2 is not given back to Load's second slot: the empty entry leaves that place unbound, because
  // naming the command turns its defaults off.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F2, 0), 0);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F3, 0), kCmdLoad + 2);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F6, 0), kCmdLoad + 5);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F9, 0), kCmdFullscreen);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_RETURN, KMOD_LALT), kCmdFullscreen);
  // The unknown first entry still counts as a position, so F8 is the second save slot and not the
  // first.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F8, 0), kCmdSave + 1);
  // Save was named, so its default Shift keys are not added, but for the place
  // the unknown key held.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F1, KMOD_LSHIFT), kCmdSave);
  // The second place was filled by F8, so its default Shift+F2 stays free.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F2, KMOD_LSHIFT), 0);
}

// The end of the message depends on what is left for the command: its default key when no key on
// the line was usable, "skipped" when another key on the line was bound, and "stays unbound" when
// it has no default.
TEST_F(BindingsTest, AnUnknownKeyNamesItsLineAndTheCommandKeepsItsKey) {
  const struct {
    const char* text;
    const char* message;
    u32 key;  // the key the command answers to afterwards
    u16 mods, cmd;
    u32 freed_key;  // its default key, free when another key of the line took over
    u16 freed_mods;
  } cases[] = {
      {"[KeyMap]\nPause = Ctrl+Banana\n",
       "config.ini:2: Unknown key: 'Ctrl+Banana' for Pause; keeping its default key\n", SDLK_p, KMOD_LSHIFT,
       kCmdPause, 0, 0},
      {"[Sound]\n\n[KeyMap]\nReset = Nope, Ctrl+t\n", "config.ini:4: Unknown key: 'Nope' for Reset; skipped\n",
       SDLK_t, KMOD_LCTRL, kCmdReset, SDLK_r, KMOD_LCTRL},
      {"[KeyMap]\nToggleVSync = Blah\n", "config.ini:2: Unknown key: 'Blah' for ToggleVSync; it stays unbound\n", 0,
       0, 0, 0, 0},
      // Every unknown name of the line is named.
      {"[KeyMap]\nPause = Foo, Bar\n",
       "config.ini:2: Unknown key: 'Foo' for Pause; keeping its default key\n"
       "config.ini:2: Unknown key: 'Bar' for Pause; keeping its default key\n",
       SDLK_p, KMOD_LSHIFT, kCmdPause, 0, 0},
  };
  for (auto& c : cases) {
    // Every row has to start from the defaults, since a kept default key is part of what is
    // checked.
    ConfigResetForTest();
    EXPECT_EQ(parse(c.text), c.message) << c.text;
    if (c.key) {
      EXPECT_EQ(FindCmdForSdlKey(c.key, c.mods), c.cmd) << c.text;
    }
    if (c.freed_key) {
      EXPECT_EQ(FindCmdForSdlKey(c.freed_key, c.freed_mods), 0) << c.text;
    }
  }
}

// Two rules meet here. In general the first binding of a key wins and the later line is reported.
// SaveStateMenu and Rewind instead take a key from a Load or Save list, without a message and
// whichever line comes first.
TEST_F(BindingsTest, DuplicatesAndMenuKeyReplacement) {
  // The last row shows that Null really occupies its keys: F3 gives no command, yet Reset cannot
  // have it.
  const struct {
    const char* text;
    u16 f3_cmd;
    const char* messages;
  } cases[] = {
      {"[KeyMap]\nSaveStateMenu = F3\nLoad = F1,F2,F3\n", kCmdSaveStateMenu, ""},
      {"[KeyMap]\nLoad = F1,F2,F3\nSaveStateMenu = F3\n", kCmdSaveStateMenu, ""},
      {"[KeyMap]\nSave = F1,F2,F3\nRewind = F3\n", kCmdRewind, ""},
      {"[KeyMap]\nReset = F3\nPause = F3\n", kCmdReset,
       "config.ini:3: Duplicate key: 'F3' for Pause; it keeps its earlier binding\n"},
      {"[KeyMap]\nNull = F2, F3\nReset = F3\n", 0,
       "config.ini:3: Duplicate key: 'F3' for Reset; it keeps its earlier binding\n"},
  };
  // There is no reset between rows, so each parse must drop the keys of the one before. Otherwise
  // Rewind's F3 from the third row would make Reset a duplicate in the fourth.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.messages);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F3, 0), c.f3_cmd);
  }
}

// Defaults are added after the file's own lines, and only for commands the file does not name. A
// default whose key is already in use is dropped without a message, unlike a duplicate written in
// the file.
TEST_F(BindingsTest, DefaultsFillOnlyUnnamedCommandsAndFreeKeys) {
  parse("[KeyMap]\nReset = r\n");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_p, KMOD_LSHIFT), kCmdPause);  // not named: default added
  EXPECT_EQ(FindCmdForSdlKey(SDLK_r, KMOD_LCTRL), 0);           // named: no default
  EXPECT_EQ(FindCmdForSdlKey(SDLK_r, 0), kCmdReset);            // ToggleRenderer's default r was taken, silently
  // Pause is not named here, but its default Shift+p now belongs to Reset, so Pause ends up
  // without that key.
  EXPECT_EQ(parse("[KeyMap]\nReset = Shift+p\n"), "");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_p, KMOD_LSHIFT), kCmdReset);
}

// A file that never opens a KeyMap section still gets the full set of default keys, in whichever
// of the two layouts was selected before parsing.
TEST_F(BindingsTest, DefaultKeysOfAFileWithoutKeys) {
  const struct {
    bool state_menu;
    u32 key;
    u16 mods, cmd;
  } cases[] = {
      {false, SDLK_F10, 0, kCmdLoad + 9},           {false, SDLK_F10, KMOD_LSHIFT, kCmdSave + 9},
      {false, SDLK_F7, 0, kCmdLoad + 6},            {false, SDLK_F11, 0, kCmdSaveStateMenu},
      {false, SDLK_F12, 0, kCmdRewind},             {false, SDLK_x, 0, kCmdControls + 6},
      // The state-menu layout puts the menus on F7 and F8 and those slots on F11 and F12.
      {true, SDLK_F7, 0, kCmdSaveStateMenu},        {true, SDLK_F8, 0, kCmdRewind},
      {true, SDLK_F11, 0, kCmdLoad + 6},            {true, SDLK_F12, 0, kCmdLoad + 7},
      {true, SDLK_F10, KMOD_LSHIFT, kCmdSave + 9},
  };
  for (const auto& c : cases) {
    ConfigResetForTest();
    // This has to come after the reset and before the parse: the reset would undo it, and the
    // parse is what fills in the defaults.
    if (c.state_menu) ConfigUseStateMenuDefaults();
    EXPECT_EQ(parse("[Sound]\n"), "");
    EXPECT_EQ(FindCmdForSdlKey(c.key, c.mods), c.cmd) << c.state_menu << " " << std::hex << c.key << " " << c.mods;
  }
}

// Ctrl+L is a default only once the in-game launcher defaults are selected. An empty file is
// enough to have the defaults added, and parsing again picks up the changed selection.
TEST_F(BindingsTest, InGameLauncherDefaultKey) {
  parse("");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_l, KMOD_LCTRL), 0);
  ConfigUseInGameLauncherDefaults();
  parse("");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_l, KMOD_LCTRL), kCmdOpenLauncher);
}

// The last button of a combination is the one that triggers it; those before it must be held. Each
// button has a chain of bindings that is searched in order, and the first whose held buttons are
// all down wins, so combinations with more buttons have to stand in front.
TEST_F(BindingsTest, PadChainsPutCombinationsFirst) {
  // Bit n of the mask is button n, matching the offsets within a seat's block of kPadButtonCount
  // chains: R3 is button 8 and bit 8. The lookups pass the pressed button's own bit too.
  const u32 kBack = 1u << 4, kStart = 1u << 6, kL3 = 1u << 7, kR3 = 1u << 8;
  // The unknown button discards the combination, and the message quotes it whole instead of only
  // the part that was not recognised. Spaces around the plus sign do not matter.
  EXPECT_EQ(parse("[GamepadMap]\nScreenshot = R3\nRewind = Back + R3\nToggleVSync = Back+Start+R3\n"
                  "ToggleFrameBlend = L3+R3\nReset = Guide+Nope\nNull = Back+A, Back+B\nPause = Start\n"),
            "config.ini:6: Unknown gamepad button: 'Guide+Nope'\n");
  const int r3 = 0 * kPadButtonCount + 8;
  EXPECT_EQ(FindCmdForGamepadButton(r3, kR3), kCmdScreenshot);
  EXPECT_EQ(FindCmdForGamepadButton(r3, kR3 | kBack), kCmdRewind);
  // Rewind needs only Back and would match this mask as well; ToggleVSync wins because it asks for
  // two held buttons.
  EXPECT_EQ(FindCmdForGamepadButton(r3, kR3 | kBack | kStart), kCmdToggleVSync);
  // Equal counts: the one added later comes first.
  EXPECT_EQ(FindCmdForGamepadButton(r3, kR3 | kBack | kL3), kCmdToggleFrameBlend);
  EXPECT_EQ(FindCmdForGamepadButton(1 * kPadButtonCount + 8, kR3 | kBack), 0);  // other names bind seat 0 only
  // Null takes every listed combination from the buttons' own bindings.
  EXPECT_EQ(FindCmdForGamepadButton(0, kBack | 1u << 0), 0);
  EXPECT_EQ(FindCmdForGamepadButton(1, kBack | 1u << 1), 0);
  // Null took only Back+B. Without Back the search goes on to the default binding of B.
  EXPECT_EQ(FindCmdForGamepadButton(1, 1u << 1), kCmdControls + 6);
  // A seat's default button binding goes before a plain binding of the same button.
  EXPECT_EQ(FindCmdForGamepadButton(6, kStart), kCmdControls + 5);
  // Chains past the last seat's are none.
  EXPECT_EQ(FindCmdForGamepadButton(8 * kPadButtonCount, ~0u), 0);
  // The mask has all bits set, so a 0 here comes from the chain index and not from a missing held
  // button.
  EXPECT_EQ(FindCmdForGamepadButton(-1, ~0u), 0);
}

// A seat is numbered from 0 while the names count players from 1, so ControlsP3 is seat 2. Its
// commands start at kCmdControlsP3, and each later seat's follow 12 further on.
TEST_F(BindingsTest, ControlsLinesSuppressOnlyTheirSeatsDefaults) {
  // The seat count comes before the parse because it decides which seats receive default bindings.
  ConfigSetPadSeats(4);
  parse("[GamepadMap]\nControlsP3 = A, , X+B\n");
  const int seat2 = 2 * kPadButtonCount, seat3 = 3 * kPadButtonCount;
  EXPECT_EQ(FindCmdForGamepadButton(seat2 + 0, 1u << 0), kCmdControlsP3 + 0);
  EXPECT_EQ(FindCmdForGamepadButton(seat2 + 1, 1u << 1), 0);  // only with X held
  // The empty second entry keeps its place, so X+B is the third control, kCmdControlsP3 + 2.
  EXPECT_EQ(FindCmdForGamepadButton(seat2 + 1, (1u << 1) | (1u << 2)), kCmdControlsP3 + 2);
  EXPECT_EQ(FindCmdForGamepadButton(seat2 + 11, 1u << 11), 0);  // no default d-pad on seat 2
  EXPECT_EQ(FindCmdForGamepadButton(seat3 + 11, 1u << 11), kCmdControlsP3 + 12);  // seat 3 keeps its defaults
  EXPECT_EQ(FindCmdForGamepadButton(0 + 0, 1u << 0), kCmdControls + 7);        // south: B
  EXPECT_EQ(FindCmdForGamepadButton(4 * kPadButtonCount + 0, 1u << 0), 0);     // beyond the seat count
  // The last seat's line too.
  ConfigSetPadSeats(8);
  parse("[GamepadMap]\nControlsP8 = A\n");
  const int seat6 = 6 * kPadButtonCount, seat7 = 7 * kPadButtonCount;
  // Player 8 is the sixth player counted from player 3, hence 5 * 12 = 60 past kCmdControlsP3.
  EXPECT_EQ(FindCmdForGamepadButton(seat7 + 0, 1u << 0), kCmdControlsP3 + 5 * 12);
  EXPECT_EQ(FindCmdForGamepadButton(seat7 + 11, 1u << 11), 0);
  EXPECT_EQ(FindCmdForGamepadButton(seat6 + 11, 1u << 11), kCmdControlsP3 + 4 * 12);
}

// Running out of room for pad bindings is fatal: the program prints a message and exits with code
// 1 instead of dropping the rest.
TEST_F(BindingsTest, TooManyPadBindingsEndTheProgram) {
  // One A plus 1100 more gives 1101 entries. Repeating the same button works because each entry
  // takes up room even when it equals an earlier one.
  std::string many = "[GamepadMap]\nNull = A";
  for (int i = 0; i < 1100; i++) many += ",A";
  zvtest::write_scratch_file("config.ini", many + "\n");
  // The statement runs in a child process whose stderr is matched against the text. The parse
  // helper cannot be used here, as its own capture would take the message away.
  EXPECT_EXIT(ParseConfigFile("config.ini"), testing::ExitedWithCode(1), "Too many joypad keys");
}

// Keys and pad buttons are reloaded by separate calls, each replacing its own map completely and
// leaving the other as it was.
TEST_F(BindingsTest, ReloadReplacesOnlyItsMap) {
  parse("[KeyMap]\nReset = F5\n[GamepadMap]\nReset = Guide\n");
  // The new text contains a duplicate key, an unknown key and an unknown button on purpose: a
  // normal parse reports them, whereas a reload must stay silent.
  zvtest::write_scratch_file("config.ini",
                             "[KeyMap]\nReset = F6\nPause = F6\nLoad = Bogus\n[GamepadMap]\nReset = R3\nPause = Nope\n");
  zvtest::write_scratch_file("config.local.ini", "[KeyMap]\nToggleVSync = F7\n[GamepadMap]\nToggleVSync = L3\n");
  testing::internal::CaptureStderr();
  ConfigReloadKeyMap(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The old Reset key is gone, and F5 does not return to the load slots either: the new file names
  // Load, which turns off its defaults apart from the place held by the unknown key.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F5, 0), 0);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F6, 0), kCmdReset);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F7, 0), kCmdToggleVSync);  // the local file is read again too
  // Button 5 is Guide, the binding from the first file, although the file on disk already says R3.
  EXPECT_EQ(FindCmdForGamepadButton(5, 1u << 5), kCmdReset);  // pad map untouched
  testing::internal::CaptureStderr();
  ConfigReloadGamepadMap(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(FindCmdForGamepadButton(7, 1u << 7), kCmdToggleVSync);
  EXPECT_EQ(FindCmdForGamepadButton(5, 1u << 5), 0);
  EXPECT_EQ(FindCmdForGamepadButton(8, 1u << 8), kCmdReset);
}

// ---- keybinds.ini ----

const char kHeader[] =
    "# SNES Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

// The twelve buttons in index order, a = 0 to right = 11, which is also the order the file is
// written in. Names are padded to eight columns before the equals sign. Players 1 and 2 share this
// text because they have the same defaults.
const char kDefaultSection[] =
    "a       = X\nb       = Z\nx       = S\ny       = A\nl       = C\nr       = V\n"
    "start   = Return\nselect  = Right Shift\nup      = Up\ndown    = Down\nleft    = Left\nright   = Right\n\n";

// Runs keybinds_init for the given program path and returns only its stdout. Warnings go to
// stderr, so a test that checks them starts its own capture around this call.
std::string init_quiet(const std::string& exe) {
  testing::internal::CaptureStdout();
  keybinds_init(exe.c_str());
  return testing::internal::GetCapturedStdout();
}

// With no file present, init writes one beside the program, and its content is compared exactly,
// including the blank line that ends each section.
TEST(Keybinds, MissingFileIsWrittenWithTheDefaults) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  // sizeof counts the terminating zero, so one is taken off to get the text length.
  EXPECT_EQ(sizeof kHeader - 1, 497u);
  std::string out = init_quiet(dir.str() + "/zorvek");
  EXPECT_EQ(out, "[Keybinds] Wrote " + dir.str() + "/keybinds.ini\n");
  EXPECT_EQ(zvtest::read_text("keybinds.ini"),
            std::string(kHeader) + "[player1]\n" + kDefaultSection + "[player2]\n" + kDefaultSection);
  // A program path without a folder puts the file in the working directory.
  init_quiet("zorvek");
  EXPECT_STREQ(keybinds_path(), "keybinds.ini");
}

// Names of buttons, keys and sections are checked together with the line numbers of the messages.
// Button and key names are read without regard to case or surrounding spaces, and aliases such as
// esc and lshift are accepted.
TEST(Keybinds, ReadValuesAliasesAndRoundTrip) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  zvtest::write_scratch_file("keybinds.ini",
                    "; comment\n"
                    "a = Q\n"  // before any section: ignored
                    "[player1]\n"
                    "  START = esc \n"
                    "a = None\n"
                    "b = no such key\n"
                    "x =\n"
                    "y = lshift\n"
                    "turbo = T\n"
                    "[player2]\n"
                    "l = keypad +\n"
                    "[player5]\n"
                    "a=\nb=\nx=\ny=\nl=\nr=\nstart=\nselect=\nup=\ndown=\nleft=\nright=\n"
                    "[player9]\n"
                    "a = W\n"
                    "[player33]\n"
                    "a = W\n");
  testing::internal::CaptureStderr();
  std::string out = init_quiet(dir.str() + "/zorvek");
  const std::string at = "[Keybinds] " + dir.str() + "/keybinds.ini:";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            at + "2: 'a = Q' comes before any [playerN] header; ignored\n" +
            at + "6: unknown key 'no such key' for b; keeping Z\n" +
            at + "9: unknown button 'turbo' (a, b, x, y, l, r, start, select, up, down, left or right); ignored\n" +
            at + "25: unknown section [player9] (player1 to player8); its lines are ignored\n" +
            at + "27: unknown section [player33] (player1 to player8); its lines are ignored\n");
  EXPECT_EQ(out, "[Keybinds] Loaded " + dir.str() + "/keybinds.ini\n");
  // Players count from 1 and buttons from 0, so (1, 6) is player 1's start. A value of 0 means
  // unbound.
  EXPECT_EQ(keybinds_get_button(1, 6), (u32)SDL_SCANCODE_ESCAPE);
  EXPECT_EQ(keybinds_get_button(1, 0), 0u);
  EXPECT_EQ(keybinds_get_button(1, 1), (u32)SDL_SCANCODE_Z);  // an unknown name keeps the default
  EXPECT_EQ(keybinds_get_button(1, 2), 0u);
  EXPECT_EQ(keybinds_get_button(1, 3), (u32)SDL_SCANCODE_LSHIFT);
  EXPECT_EQ(keybinds_get_button(2, 4), (u32)SDL_SCANCODE_KP_PLUS);
  EXPECT_EQ(keybinds_get_button(2, 0), (u32)SDL_SCANCODE_X);  // untouched default

  // Player 5 was named (all unbound) and is written back; 3, 4 and 6-8 are not.
  ASSERT_TRUE(write_defaults());
  std::string text = zvtest::read_text("keybinds.ini");
  EXPECT_TRUE(text.starts_with(std::string(kHeader) + "[player1]\na       = None\nb       = Z\nx       = None\n"
                                                       "y       = Left Shift\nl       = C\nr       = V\n"
                                                       "start   = Escape\n"));
  EXPECT_NE(text.find("[player2]\na       = X\nb       = Z\nx       = S\ny       = A\nl       = Keypad +\n"),
            std::string::npos);
  EXPECT_NE(text.find("[player5]\na       = None\n"), std::string::npos);
  EXPECT_EQ(text.find("[player3]"), std::string::npos);
  EXPECT_EQ(text.find("[player9]"), std::string::npos);
  // Neither the header nor a bound key has a capital W, so finding none shows that the lines under
  // the two unknown sections bound nothing.
  EXPECT_EQ(text.find("W"), std::string::npos);

  // Reading what was written gives the same file again.
  init_quiet(dir.str() + "/zorvek");
  // Player 5 has to survive this round although it has no key at all, so being named in the file
  // must be remembered apart from the bindings.
  ASSERT_TRUE(write_defaults());
  EXPECT_EQ(zvtest::read_text("keybinds.ini"), text);
}

// Each line the reader cannot use is named with its file and line; the lines
// around it still bind their buttons.
TEST(Keybinds, BrokenLinesAreNamedAndTheRestIsRead) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  // "x = D" has 5 characters, so 251 spaces make 256, one over the limit, and 250 make exactly
  // 255, which passes without a message. The key is at the start, so the cut line still binds D.
  zvtest::write_scratch_file("keybinds.ini",
                             "[player1]\n"
                             "a = W\n"
                             "turbo = T\n"
                             "b Q\n"
                             "A = E\n"
                             "x = D" + std::string(251, ' ') + "\n"  // 256 characters
                             "y = G" + std::string(250, ' ') + "\n"  // 255 characters
                             "[Player 1]\n"
                             "b = R\n"
                             "[player2\n"
                             "a = Y\n"
                             "[player2]\n"
                             "l = K\n"
                             "[player1]\n"
                             "a = F\n"
                             "select = Right Sh");  // the file ends in the middle of a line
  testing::internal::CaptureStderr();
  init_quiet(dir.str() + "/zorvek");
  const std::string at = "[Keybinds] " + dir.str() + "/keybinds.ini:";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            at + "3: unknown button 'turbo' (a, b, x, y, l, r, start, select, up, down, left or right); ignored\n" +
            at + "4: expected 'button = key', not 'b Q'; ignored\n" +
            at + "5: a of player1 was already set on line 2; this line is used\n" +
            at + "6: line longer than 255 characters; only its first 255 are read\n" +
            at + "8: unknown section [Player 1] (player1 to player8); its lines are ignored\n" +
            at + "10: broken section header '[player2' (it must end with ']'); the lines up to the next header are "
                 "ignored\n" +
            at + "15: a of player1 was already set on line 5; this line is used\n" +
            at + "16: unknown key 'Right Sh' for select; keeping Right Shift\n");
  EXPECT_EQ(keybinds_get_button(1, 0), (u32)SDL_SCANCODE_F);
  // b keeps its default: "b Q" has no equals sign, and "b = R" stands under the unknown section
  // [Player 1].
  EXPECT_EQ(keybinds_get_button(1, 1), (u32)SDL_SCANCODE_Z);
  EXPECT_EQ(keybinds_get_button(1, 2), (u32)SDL_SCANCODE_D);
  EXPECT_EQ(keybinds_get_button(1, 3), (u32)SDL_SCANCODE_G);
  EXPECT_EQ(keybinds_get_button(1, 7), (u32)SDL_SCANCODE_RSHIFT);
  // A broken header also closes the section before it, so "a = Y" goes neither to player 2 nor to
  // player 1.
  EXPECT_EQ(keybinds_get_button(2, 0), (u32)SDL_SCANCODE_X);
  EXPECT_EQ(keybinds_get_button(2, 4), (u32)SDL_SCANCODE_K);
}

// A file that exists but cannot be read is treated differently from a missing one: the defaults
// are used in memory only, and nothing is written over it.
TEST(Keybinds, AnUnreadableFileIsNeverReplaced) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  // A folder of that name gives a path that exists but fails to read, without depending on file
  // permissions.
  mkdir("keybinds.ini", 0755);  // there, but cannot be read as a file
  testing::internal::CaptureStderr();
  init_quiet(dir.str() + "/zorvek");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("keeping the file"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat("keybinds.ini", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(keybinds_get_button(1, 0), (u32)SDL_SCANCODE_X);  // defaults in memory
}

// A save that fails must return false and leave the old file untouched.
TEST(Keybinds, AFailedSaveLeavesTheFileByteForByte) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  // The comment, the mixed line ends and the missing players would not survive a rewrite, so
  // comparing the text shows whether the file was touched at all.
  const std::string mine = "# my keys\r\n[player1]\nstart = Space\n";
  zvtest::write_scratch_file("keybinds.ini", mine);
  init_quiet(dir.str() + "/zorvek");
  keybinds_set_button(1, 0, SDL_SCANCODE_Q);
  PlatformFileFault no_temporary;  // the new file cannot be created
  no_temporary.by_op = true;
  no_temporary.fail_at = 1;
  // Armed only after init and disarmed before the file is read back, so that the save is the
  // operation that meets the fault.
  platform_file_faults_arm(no_temporary);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(keybinds_save());
  platform_file_faults_disarm();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(zvtest::read_text("keybinds.ini"), mine);
}

// Builds a player's button word from an array of key states indexed by scancode. Setting a binding
// takes effect at once, without a save.
TEST(Keybinds, PortWordsFromTheKeyboardState) {
  zvtest::ScratchDir dir("host");
  zvtest::InDir in_dir(dir);
  init_quiet(dir.str() + "/zorvek");
  keybinds_set_button(3, 0, SDL_SCANCODE_K);
  keybinds_set_button(8, 1, SDL_SCANCODE_J);
  EXPECT_EQ(keybinds_get_button(8, 1), (u32)SDL_SCANCODE_J);
  EXPECT_EQ(keybinds_get_button(1, 1), (u32)SDL_SCANCODE_Z);
  std::vector<u8> state(SDL_NUM_SCANCODES, 0);
  state[SDL_SCANCODE_X] = 1;       // a
  state[SDL_SCANCODE_RETURN] = 1;  // start
  state[SDL_SCANCODE_LEFT] = 1;    // left
  state[SDL_SCANCODE_K] = 1;       // player 3's a
  // a is bit 8, start bit 3 and left bit 6. Player 2 gives the same word because both players
  // share their default keys.
  EXPECT_EQ(keybinds_read_player_runner(state.data(), 1), (1u << 8) | (1u << 3) | (1u << 6));
  EXPECT_EQ(keybinds_read_player_runner(state.data(), 2), (1u << 8) | (1u << 3) | (1u << 6));
  EXPECT_EQ(keybinds_read_player_runner(state.data(), 3), 1u << 8);
  // A player number outside 1 to 8 is read as player 1.
  EXPECT_EQ(keybinds_read_player_runner(state.data(), 9), keybinds_read_player_runner(state.data(), 1));
  // The reversed order: bit 11 - n.
  EXPECT_EQ(keybinds_read_player(state.data(), 1), (1u << 3) | (1u << 8) | (1u << 5));
  keybinds_reset_player(3);
  // K is still held, so the 0 shows that the reset removed the binding.
  EXPECT_EQ(keybinds_read_player_runner(state.data(), 3), 0u);
  // Buttons run from 0 to 11; the first index past them gives a printable placeholder.
  EXPECT_STREQ(keybinds_button_name(12), "?");
}

}  // namespace
