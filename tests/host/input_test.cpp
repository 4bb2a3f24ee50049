// Input commands and controllers: command effects, the stick and trigger rules,
// gestures, and seats of SDL virtual gamepads (SDL_VIDEODRIVER=dummy).
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>
#include <vector>

#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "host/settings/input_script.h"
#include "hostbase/keybinds.h"
#include "present/features/osd.h"
#include "runtime/game.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/text_file.h"

namespace {

// What the commands asked of the host.
std::vector<std::string> s_calls;
// Input code acts on the rest of the host through the hooks in g_input_host. The tests replace
// hooks with lambdas that add a short text such as "load 3" here, and then compare the whole list,
// which checks the order and the absence of further calls as well as the arguments. Effects that
// stay inside the input code are read from its globals instead.
void note(const std::string& s) { s_calls.push_back(s); }

// The title's descriptor as far as input reads it.
GameHost s_title;

// Starts from an empty InputHost, so a hook not set here keeps its empty value; a test whose
// command needs another hook has to add it. g_game holds the address of s_title, so a test can
// change the descriptor afterwards, for example pad_seats or in_game_launcher, and the input code
// sees it at once.
void install_recording_host() {
  s_title = GameHost{};
  s_title.pad_seats = 2;
  g_game = &s_title;
  g_input_host = InputHost{};
  g_input_host.LoadStateSlot = [](int slot) { note("load " + std::to_string(slot)); };
  g_input_host.ConsoleReset = [] { note("reset"); };
  g_input_host.ChangeWindowScale = [](int d) { note("scale " + std::to_string(d)); };
  g_input_host.RequestScreenshot = [] { note("screenshot"); };
  g_input_host.ostrelvane_set_vsync = [](int m) { note("vsync " + std::to_string(m)); };
  g_input_host.HandleVolumeAdjustment = [](int s) { note("volume " + std::to_string(s)); };
  g_input_host.snes_osd_toggle_fps = [] { note("fps"); };
  g_input_host.snes_runahead_set_frames = [](int n) { note("runahead " + std::to_string(n)); };
}

// The input state is global and survives from test to test, so it is cleared by hand: the joypad
// words, the eight seats, the mode flags and the hotkey requests. g_pause_dimmed is not among
// them. The log is emptied last, which also drops anything noted during set-up.
void reset_input_state() {
  g_input_state = g_pad_buttons = 0;
  for (int i = 0; i < 8; i++) g_seat_keys[i] = g_seat_keymap[i] = g_seat_pad[i] = 0;
  g_turbo = g_paused = g_overlay_modal = false;
  g_savestate_menu_hotkey = g_rewind_hotkey = g_open_launcher_hotkey = false;
  InputMarkSeatsUnassigned();
  s_calls.clear();
}

// Gives each test default settings, recording hooks and its own folder. PadTest builds on it and
// adds SDL devices.
class InputTest : public ::testing::Test {
 protected:
  // The recording hooks are in place before the empty configuration file is parsed, and the state
  // is cleared after it, so a test begins with the default bindings and an empty log.
  void SetUp() override {
    ConfigResetForTest();
    install_recording_host();
    parse("");
    reset_input_state();
  }
  // UnloadScript also clears g_script_controllers, which the keyboard test sets by hand and which
  // would otherwise keep a player connected in later tests.
  void TearDown() override {
    g_input_host = InputHostDefaults();
    g_game = nullptr;
    UnloadScript();
    ConfigResetForTest();
  }
  // Goes through a real file, as the parser takes a file name. Messages on stderr are swallowed,
  // so a misspelt binding in a test shows only as a missing effect.
  static void parse(const std::string& text) {
    zvtest::write_scratch_file("config.ini", text);
    testing::internal::CaptureStderr();
    ParseConfigFile("config.ini");
    testing::internal::GetCapturedStderr();
  }
  // Declared before in_dir_, which is built from it. Members are destroyed in reverse order, so
  // in_dir_ ends while the folder still exists.
  zvtest::ScratchDir dir_{"host"};
  zvtest::InDir in_dir_{dir_};
};

TEST_F(InputTest, CommandEffects) {
  // Command offsets are not joypad bit numbers: offset 0 is Up at bit 4, offset 5 is Start at bit
  // 3 and offset 6 is A at bit 8.
  HandleCommand(kCmdControls + 6, true);    // A
  HandleCommand(kCmdControlsP2 + 0, true);  // player 2 Up
  HandleCommand(kCmdControlsP3 + 12 + 5, true);  // player 4 Start
  // Players 1 and 2 share one word with twelve bits each, so player 2's Up is bit 4 + 12 = 16.
  EXPECT_EQ(g_input_state, (1u << 8) | (1u << (4 + 12)));
  // From player 3 on, every player has a word of their own and the bits are not shifted. Offset 12
  // is the second block after kCmdControlsP3, so it lands in seat 3.
  EXPECT_EQ(g_seat_keymap[3], 1u << 3);
  HandleCommand(kCmdControls + 6, false);
  HandleCommand(kCmdControlsP3 + 12 + 5, false);
  // Player 2's Up was not released and must survive the release of player 1's A in the same word.
  EXPECT_EQ(g_input_state, 1u << 16);
  EXPECT_EQ(g_seat_keymap[3], 0u);

  HandleCommand(kCmdTurbo, true);
  EXPECT_TRUE(g_turbo);
  // Turbo lasts as long as the key is held, unlike pause, which changes on presses only.
  HandleCommand(kCmdTurbo, false);
  EXPECT_FALSE(g_turbo);
  HandleCommand(kCmdPause, true);
  HandleCommand(kCmdPause, false);  // releases do nothing
  EXPECT_TRUE(g_paused);
  EXPECT_FALSE(g_pause_dimmed);  // the plain pause key shows the clear picture
  HandleCommand(kCmdPause, true);
  EXPECT_FALSE(g_paused);
  HandleCommand(kCmdPauseDimmed, true);
  EXPECT_TRUE(g_paused);
  EXPECT_TRUE(g_pause_dimmed);
  HandleCommand(kCmdPauseDimmed, true);  // un-pausing keeps the last choice
  EXPECT_FALSE(g_paused);
  EXPECT_TRUE(g_pause_dimmed);
  HandleCommand(kCmdPause, true);

  HandleCommand(kCmdLoad + 3, true);
  // A release of a slot command must load nothing; the list below has no "load 4".
  HandleCommand(kCmdLoad + 4, false);
  HandleCommand(kCmdReset, true);
  EXPECT_STREQ(snes_osd_message(), "Console reset");
  HandleCommand(kCmdWindowSmaller, true);
  HandleCommand(kCmdVolumeUp, true);
  HandleCommand(kCmdDisplayPerf, true);
  HandleCommand(kCmdScreenshot, true);
  g_config.vsync = 2;  // adaptive counts as on
  HandleCommand(kCmdToggleVSync, true);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"load 3", "reset", "scale -1", "volume 1", "fps", "screenshot",
                                                "vsync 0"}));

  // These commands only raise a request flag and call no hook, so they leave no entry in s_calls.
  HandleCommand(kCmdSaveStateMenu, true);
  HandleCommand(kCmdRewind, true);
  HandleCommand(kCmdOpenLauncher, true);
  EXPECT_TRUE(g_savestate_menu_hotkey && g_rewind_hotkey);
  // The launcher request is refused until the title's descriptor says that it has an in-game
  // launcher.
  EXPECT_FALSE(g_open_launcher_hotkey);
  s_title.in_game_launcher = 1;
  HandleCommand(kCmdOpenLauncher, true);
  EXPECT_TRUE(g_open_launcher_hotkey);
}

// The first and last button of every player's block of commands, from the
// keyboard and from a pad button bound to it, reach that player's word and
// no other.
TEST_F(InputTest, EveryPlayersFirstAndLastButton) {
  struct Case {
    u16 command;
    int seat;  // 0 and 1 share g_input_state (seat 1 in its upper twelve bits)
    u32 bit;
  };
  // Each block has twelve commands, from offset 0 at bit 4 to offset 11 at bit 11. Offset 60 after
  // kCmdControlsP3 is five blocks on, so it belongs to seat 2 + 5 = 7, and 71 is the last command
  // of that block.
  const Case cases[] = {
      {kCmdControls + 0, 0, 4},       {kCmdControls + 11, 0, 11},      {kCmdControlsP2 + 0, 1, 4},
      {kCmdControlsP2 + 11, 1, 11},   {kCmdControlsP3 + 0, 2, 4},      {kCmdControlsP3 + 11, 2, 11},
      {kCmdControlsP3 + 12, 3, 4},    {kCmdControlsP3 + 60, 7, 4},     {kCmdControlsP3 + 71, 7, 11},
  };
  // Brings both layouts to one form, a plain twelve-bit word per seat. For seat 1, bit 16 of the
  // shared word is shifted down by 12 and becomes bit 4.
  auto word = [](int seat, bool keyboard) -> u32 {
    if (seat < 2) return ((keyboard ? g_input_state : g_pad_buttons) >> (12 * seat)) & 0xFFF;
    return keyboard ? g_seat_keymap[seat] : g_seat_pad[seat];
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    reset_input_state();
    HandleCommand(c.command, true);
    // Looks at all eight seats, so a bit that spills into a neighbour's word fails as well as a
    // missing one.
    for (int s = 0; s < 8; s++) EXPECT_EQ(word(s, true), s == c.seat ? 1u << c.bit : 0u) << "seat " << s;
    HandleCommand(c.command, false);
    for (int s = 0; s < 8; s++) EXPECT_EQ(word(s, true), 0u) << "seat " << s;
  }
}

TEST_F(InputTest, ToggleCommandsMarkTheSettingsChanged) {
  g_config_dirty = false;
  for (int i = 0; i < 3; i++) HandleCommand(kCmdToggleRunAhead, true);
  EXPECT_EQ(g_config.run_ahead, 3);
  // A hand-edited settings file may hold a negative depth. The next toggle brings it to 0 instead
  // of counting up through -3.
  g_config.run_ahead = -4;
  HandleCommand(kCmdToggleRunAhead, true);
  EXPECT_EQ(g_config.run_ahead, 0);
  EXPECT_EQ(s_calls, (std::vector<std::string>{"runahead 1", "runahead 2", "runahead 3", "runahead 0"}));
  EXPECT_STREQ(snes_osd_message(), "Run-ahead off");
  // From 0, four presses reach the deepest setting, 4; the fifth one below wraps to 0.
  for (int i = 0; i < 4; i++) HandleCommand(kCmdToggleRunAhead, true);
  EXPECT_STREQ(snes_osd_message(), "Run-ahead: 4 frames");
  HandleCommand(kCmdToggleRunAhead, true);
  EXPECT_EQ(g_config.run_ahead, 0) << "past the deepest it turns off";
  EXPECT_TRUE(g_config_dirty);

  HandleCommand(kCmdToggleFrameBlend, true);
  EXPECT_TRUE(g_config.frame_blend);

  // Fullscreen from a settings value of 2: start-up set the window's bit.
  const u32 saved_flags = g_win_flags;
  // The setting and the window's flag word are separate, and the command has to change both
  // together.
  g_win_flags = kHostWindowResizable | kHostWindowFullscreen;
  // Any value other than 0 counts as fullscreen. The first toggle must therefore give 0, not 1 or
  // 3, and the second gives 1, not the old 2.
  g_config.fullscreen = 2;
  // Starts hidden, so that the toggle out of fullscreen has to bring the pointer back.
  g_cursor = false;
  HandleCommand(kCmdFullscreen, true);
  EXPECT_EQ(g_config.fullscreen, 0);
  EXPECT_EQ(g_win_flags, kHostWindowResizable);
  EXPECT_TRUE(g_cursor);
  EXPECT_STREQ(snes_osd_message(), "Fullscreen off");
  HandleCommand(kCmdFullscreen, true);
  EXPECT_EQ(g_config.fullscreen, 1);
  EXPECT_FALSE(g_cursor);
  EXPECT_STREQ(snes_osd_message(), "Fullscreen on");
  g_win_flags = saved_flags;

  const u32 saved_render = g_ppu_render_flags;
  g_ppu_render_flags = 8;  // sprite limits off, reference renderer
  // Unlike run-ahead, the renderer command leaves this flag alone; it is still false after both
  // toggles.
  g_config_dirty = false;
  testing::internal::CaptureStdout();
  HandleCommand(kCmdToggleRenderer, true);
  HandleCommand(kCmdToggleRenderer, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "New renderer = 1\nNew renderer = 0\n");
  EXPECT_STREQ(snes_osd_message(), "Renderer: reference PPU");
  // The other bit in the word has to survive both toggles, so the command may flip only the
  // renderer's bit.
  EXPECT_EQ(g_ppu_render_flags, 8u);
  EXPECT_FALSE(g_config.new_renderer);
  EXPECT_FALSE(g_config_dirty);
  g_ppu_render_flags = saved_render;
}

// The result uses the joypad's own bits: 0x10 up, 0x20 down, 0x40 left, 0x80 right, with positive
// y pointing down as in SDL. A length of 3276 is inside the dead zone and 3277 is outside. Each of
// the eight sectors spans 45 degrees, so right turns into down-right at 22.5 degrees: (30000,
// 10000) lies at about 18 degrees and gives right alone, (30000, 14000) at about 25 degrees gives
// both. The -32768 cases matter because that value has no positive counterpart in 16 bits.
TEST(Stick, EightSectorsAndTheDeadZone) {
  const struct {
    int x, y;
    u8 dirs;
  } cases[] = {
      {32767, 0, 0x80},       {0, -32768, 0x10},      {0, 32767, 0x20},      {-32768, 0, 0x40},
      {20000, 20000, 0xA0},   {-20000, 20000, 0x60},  {-20000, -20000, 0x50}, {20000, -20000, 0x90},
      {-32768, -32768, 0x50}, {32767, -32768, 0x90},  {0, 1000, 0},           {3276, 0, 0},
      {3277, 0, 0x80},        {30000, 10000, 0x80},   {30000, 14000, 0xA0},  {10000, -30000, 0x10},
  };
  for (auto& c : cases) EXPECT_EQ(StickDirections(c.x, c.y, 3277), c.dirs) << c.x << "," << c.y;
}

// ---- gestures ----

TEST_F(InputTest, GestureTextsAndFallbacks) {
  const struct {
    const char* text;
    // Names the joypad knows go into port_bits under their joypad bit, the others into pad_bits
    // under SDL's button number. The same value therefore means different things: 1 << 8 is A in
    // the first and R3 in the second.
    u32 port_bits, pad_bits;
    // Only "none" turns a gesture off. Text that can't be used falls back to the default gesture,
    // and a single button such as "start" counts as unusable because a gesture needs at least two.
    bool enabled;
    // Empty text takes the default without a message; a misspelt one says so, after naming the
    // unknown button if there is one.
    const char* messages;
  } cases[] = {
      {"Select + R3", 1u << 2, 1u << 8, true, ""},
      {"back+L3+a", (1u << 2) | (1u << 8), 1u << 7, true, ""},
      {"", 1u << 2, 1u << 8, true, ""},
      {"Select R3", 1u << 2, 1u << 8, true, "[rewind] \"Select R3\" is not a usable gesture; using Select+R3\n"},
      {"start", 1u << 2, 1u << 8, true, "[rewind] \"start\" is not a usable gesture; using Select+R3\n"},
      {"select+bogus", 1u << 2, 1u << 8, true,
       "[rewind] unknown button \"bogus\" in [Controller] RewindGesture\n"
       "[rewind] \"select+bogus\" is not a usable gesture; using Select+R3\n"},
      {"None", 0, 0, false, "[rewind] pad gesture disabled ([Controller] RewindGesture = none)\n"},
      // A name too long for any button is named by its first 23 letters.
      {"select+abcdefghijklmnopqrstuvwxyz", 1u << 2, 1u << 8, true,
       "[rewind] unknown button \"abcdefghijklmnopqrstuvw\" in [Controller] RewindGesture\n"
       "[rewind] \"select+abcdefghijklmnopqrstuvwxyz\" is not a usable gesture; using Select+R3\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    PadGesture g;
    testing::internal::CaptureStderr();
    PadGestureConfigure(&g, c.text, "Select+R3", "rewind", "RewindGesture");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages);
    EXPECT_EQ(g.port_bits, c.port_bits);
    EXPECT_EQ(g.pad_bits, c.pad_bits);
    EXPECT_EQ(g.gesture_enabled, c.enabled);
  }
}

// PadGesturePressed remembers whether the gesture was held at the last call, so it has to be
// called regularly, also while nothing is held: the call that sees it incomplete is what allows
// the next edge.
TEST_F(InputTest, GestureFiresOnItsRisingEdge) {
  PadGesture g;
  PadGestureConfigure(&g, "select+r3", "Select+R3", "rewind", "RewindGesture");
  EXPECT_FALSE(PadGesturePressed(&g));
  g_gamepad[0].held_buttons = 1u << 8;  // R3
  EXPECT_FALSE(PadGesturePressed(&g));
  g_input_state = 1u << 2;  // Select from the keyboard counts too
  EXPECT_TRUE(PadGesturePressed(&g));
  EXPECT_FALSE(PadGesturePressed(&g));  // still held: no new edge
  g_input_state = 0;
  // This call sees the gesture broken. Without it, Select moving from keyboard to pad would look
  // like one long hold and the next check would give no edge.
  EXPECT_FALSE(PadGesturePressed(&g));
  g_pad_buttons = 1u << 2;
  EXPECT_TRUE(PadGesturePressed(&g));
  // Select alone, R3 let go: not the gesture, and no edge when R3 comes back
  // would be missed.
  g_gamepad[0].held_buttons = 0;
  EXPECT_FALSE(PadGesturePressed(&g));
  g_gamepad[0].held_buttons = 1u << 8;
  EXPECT_TRUE(PadGesturePressed(&g));

  PadGesture d;
  PadGestureConfigure(&d, "select+down", "Select+L3", "launcher", "LauncherGesture");
  // A stick direction counts like the d-pad: 0x20 is bit 5, Down. The Select half is still held in
  // g_pad_buttons from above, and each PadGesture keeps its own edge, so the first one's state has
  // no influence here.
  g_gamepad[0].stick_dirs = 0x20;  // the stick's Down
  EXPECT_TRUE(PadGesturePressed(&d));
}

// ---- keyboard words and connection bits ----

TEST_F(InputTest, KeyboardWordsFollowTheInputSources) {
  // Only player 3's key is changed; players 1 and 2 keep their default keys, on which X is A for
  // both.
  zvtest::write_scratch_file("keybinds.ini", "[player3]\na = K\n");
  testing::internal::CaptureStdout();
  // Given a path inside the scratch folder, so that the keybinds.ini written there is the one
  // read.
  keybinds_init((dir_.str() + "/zorvek").c_str());
  testing::internal::GetCapturedStdout();
  // PollKeyboardControls indexes this by scancode, as with SDL's own state array, so it needs the
  // full length.
  std::vector<u8> keys(SDL_NUM_SCANCODES, 0);
  keys[SDL_SCANCODE_X] = 1;  // a of players 1 and 2
  keys[SDL_SCANCODE_K] = 1;  // a of player 3
  // Source 1 reads the keyboard and 2 a gamepad. Player 3's value of 3 still lets the keyboard
  // through, as the check of g_seat_keys[2] shows.
  g_config.source[0] = 1;
  g_config.source[1] = 2;
  g_config.source[2] = 3;
  g_input_state = 1u << 5;  // command bits are replaced
  PollKeyboardControls(keys.data());
  // Player 2's A would be bit 20. X is that player's key too, but source 2 keeps the keyboard out.
  // Bit 5 from before the poll is gone.
  EXPECT_EQ(g_input_state, 1u << 8);
  EXPECT_EQ(g_seat_keys[2], 1u << 8);

  // Bit 30 stands for player 1 and bit 31 for player 2. A keyboard player counts as connected at
  // once, a gamepad player only when a pad sits in the seat.
  EXPECT_EQ(GetActiveControllers(), 1u << 30);
  // Any id other than -1 marks the seat as taken; no device is opened.
  g_gamepad[1].joystick_id = 7;
  EXPECT_EQ(GetActiveControllers(), 3u << 30);
  g_gamepad[1].joystick_id = -1;
  g_config.source[0] = 2;
  // A script's mask has player 1 in bit 0, so 2 is player 2 and appears as bit 31. Player 1 is now
  // set to a gamepad that isn't there and drops out.
  g_script_controllers = 2;
  EXPECT_EQ(GetActiveControllers(), 1u << 31);
}

// What the pad sees of the keyboard: SDL's state, less the keys a shortcut or an
// overlay holds, plus the taps that ended before the poll.
TEST(KeyboardPad, ShortcutsAndOverlaysKeepTheirKeysAndTapsCountOnce) {
  // The first three are key events as SDL reports them, kTake is an overlay claiming the key, and
  // kPoll is one reading of the keyboard for the pad.
  enum Step { kDown, kUp, kRepeat, kTake, kPoll };
  struct Event {
    Step step;
    int sc;
    u16 mods;
    bool held;  // SDL's state of the key at this point
    int seen;   // kPoll: what the pad sees (-1: not a poll)
  };
  const int up = SDL_SCANCODE_UP, z = SDL_SCANCODE_Z, rshift = SDL_SCANCODE_RSHIFT;
  const struct {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"Ctrl+Up changes the window scale, not the pad",
       {{kDown, up, KMOD_LCTRL, true, -1}, {kPoll, up, 0, true, 0}, {kUp, up, 0, false, -1}, {kPoll, up, 0, false, 0},
        {kDown, up, 0, true, -1}, {kPoll, up, 0, true, 1}, {kUp, up, 0, false, -1}}},
      {"Ctrl let go first: Z stays the shortcut's until released",
       {{kDown, z, KMOD_LCTRL, true, -1}, {kRepeat, z, 0, true, -1}, {kPoll, z, 0, true, 0}, {kUp, z, 0, false, -1},
        {kPoll, z, 0, false, 0}}},
      {"Alt and GUI are shortcut modifiers too, Shift is not",
       {{kDown, z, KMOD_LALT, true, -1}, {kPoll, z, 0, true, 0}, {kUp, z, 0, false, -1}, {kPoll, z, 0, false, 0},
        {kDown, z, KMOD_RGUI, true, -1}, {kPoll, z, 0, true, 0}, {kUp, z, 0, false, -1}, {kPoll, z, 0, false, 0},
        {kDown, z, KMOD_LSHIFT, true, -1}, {kPoll, z, 0, true, 1}, {kUp, z, 0, false, -1}, {kPoll, z, 0, false, 0}}},
      {"a modifier key is never held back",
       {{kDown, rshift, KMOD_LCTRL | KMOD_RSHIFT, true, -1}, {kPoll, rshift, 0, true, 1}, {kUp, rshift, 0, false, -1}}},
      {"a key an overlay took stays the overlay's until released",
       {{kDown, up, 0, true, -1}, {kTake, up, 0, true, -1}, {kPoll, up, 0, true, 0}, {kPoll, up, 0, true, 0},
        {kUp, up, 0, false, -1}, {kDown, up, 0, true, -1}, {kPoll, up, 0, true, 1}, {kUp, up, 0, false, -1}}},
      {"a tap an overlay took inside one poll is the overlay's alone (one Left, one step)",
       {{kDown, up, 0, true, -1}, {kTake, up, 0, true, -1}, {kUp, up, 0, false, -1}, {kPoll, up, 0, false, 0}}},
      {"a tap inside one poll counts for that poll only",
       {{kDown, z, 0, true, -1}, {kUp, z, 0, false, -1}, {kPoll, z, 0, false, 1}, {kPoll, z, 0, false, 0}}},
      {"a repeat is no new tap",
       {{kDown, z, 0, true, -1}, {kPoll, z, 0, true, 1}, {kRepeat, z, 0, false, -1}, {kPoll, z, 0, false, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<u8> state(SDL_NUM_SCANCODES, 0), seen(SDL_NUM_SCANCODES, 0);
    // Taps are kept in global state, and one left over from the case before would count in this
    // case's first poll.
    KeyboardForgetTaps();
    int n = 0;
    for (const Event& e : c.events) {
      // SDL's key state changes before the event is handled, so the array is brought up to date
      // first. For a tap inside one poll it is already 0 again at the poll, and only the noted
      // press can make the pad see 1.
      state[e.sc] = e.held;
      if (e.step == kDown || e.step == kRepeat || e.step == kUp)
        KeyboardNoteKey(e.sc, e.step != kUp, e.step == kRepeat, e.mods);
      else if (e.step == kTake)
        KeyboardTakeKey(e.sc);
      else {
        // Also uses up the noted taps: the second of two polls after a tap must give 0.
        KeyboardPadState(state.data(), seen.data());
        EXPECT_EQ(seen[e.sc], e.seen) << c.name << ", poll " << n;
        n++;
      }
    }
  }
}

TEST_F(InputTest, ExtraSeatsReachTheJoypads) {
  // The recording title has two seats; seats 2 and 3 need a title with four.
  s_title.pad_seats = 4;
  RtlSetMultitap(1, true);
  // Keyboard and pad bits of one seat are joined, so A from one and B from the other arrive
  // together.
  g_seat_keymap[2] = 1u << 8;
  g_seat_pad[2] = 1u << 0;
  g_gamepad[3].stick_dirs = 0x10;
  PushExtraSeats();
  EXPECT_EQ(RtlGetPadState(2), (1u << 8) | 1u);
  // Seat 3 has no buttons held, only the stick, whose direction bits are joypad bits already: 0x10
  // is Up.
  EXPECT_EQ(RtlGetPadState(3), 0x10u);
  // The joypad words and the multitap belong to the runtime and are not covered by
  // reset_input_state, so they are put back here.
  RtlSetMultitap(1, false);
  RtlSetPadState(2, 0);
  RtlSetPadState(3, 0);
}

// ---- SDL virtual gamepads ----

class PadTest : public InputTest {
 protected:
  // SDL is started once for all the pad tests; devices are attached and removed per test.
  static void SetUpTestSuite() {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_Init(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  static void TearDownTestSuite() { SDL_Quit(); }
  // The order matters. Handles are closed before their devices are detached, and the removal
  // events are pumped while the recording hooks and the title are still in place, because giving
  // up a seat may release commands. Only then may the base class take them away.
  void TearDown() override {
    for (SDL_Joystick* j : handles_) SDL_JoystickClose(j);
    while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
    pump_all();
    InputTest::TearDown();
  }
  // Attaches a virtual gamepad; returns its device index and keeps a handle
  // for setting its buttons and axes.
  int attach(bool raw = false) {
    // Six axes and fifteen buttons cover SDL's standard controller layout. SDL supplies a mapping
    // for the gamecontroller type by itself; a wheel gets none and so takes the input code's raw
    // joystick path.
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = raw ? SDL_JOYSTICK_TYPE_WHEEL : SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.name = raw ? "test wheel" : "test pad";
    int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    // SDL sets the state of a virtual device through an open joystick, so the test needs this
    // handle in addition to the one the input code opens.
    handles_.push_back(SDL_JoystickOpen(index));
    return index;
  }
  // Counts in the order of attach calls and is not an SDL device index, which shifts when a device
  // goes.
  SDL_Joystick* pad(int i) { return handles_[i]; }
  SDL_JoystickID id(int i) { return SDL_JoystickInstanceID(handles_[i]); }
  // Feeds every pending event to the input code; `keep` may drop some.
  static std::string pump_all(bool (*keep)(const SDL_Event&) = nullptr) {
    // Returns what the handlers print, since seat assignments are announced on stdout.
    testing::internal::CaptureStdout();
    SDL_Event e;
    // Polling is also what makes SDL take over the virtual buttons and axes set before, so nothing
    // a test sets has an effect until this runs.
    while (SDL_PollEvent(&e))
      if (!keep || keep(e)) HandleDeviceEvent(&e);
    return testing::internal::GetCapturedStdout();
  }
  std::vector<SDL_Joystick*> handles_;
};

TEST_F(PadTest, SeatsFollowTheEnabledFlagsAndPlayerIndexes) {
  // With seat 0 closed to gamepads, the first pad has to skip it and go to player 2.
  g_config.enable_gamepad[0] = false;
  attach();
  EXPECT_EQ(pump_all(), "Found controller 'test pad' assigning to player 2\n");
  EXPECT_STREQ(snes_osd_message(), "Controller connected: player 2");
  EXPECT_EQ(g_gamepad[1].joystick_id, id(0));
  EXPECT_EQ(g_gamepad[0].joystick_id, -1);
  // It drives player 2: east is A by default.
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_B, 1);
  pump_all();
  // A is bit 8, and player 2's half of the shared word begins at bit 12.
  EXPECT_EQ(g_pad_buttons, 1u << (8 + 12));
  EXPECT_EQ(GetActiveControllers() & (1u << 31), 1u << 31);
}

TEST_F(PadTest, StartUpListsAndSeatsThePadsAlreadyThere) {
  // Clears any older message, so that the empty text expected below shows that pads found at
  // start-up are not announced on screen.
  snes_osd_reset();
  attach();
  testing::internal::CaptureStdout();
  // Called before any event is pumped, as at start-up; SDL's arrival event is still in the queue
  // and comes second.
  OpenAllGamepads();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[Gamepad] SDL reports 1 joystick(s). enable_gamepad=[1,1,0,0,0]\n"
            "[Gamepad]   #0 name=test pad is_game_controller=1\n"
            "Found controller 'test pad' assigning to player 1\n");
  // SDL's own arrival event for the same pad changes nothing, on screen either.
  EXPECT_EQ(pump_all(), "");
  EXPECT_STREQ(snes_osd_message(), "");
  EXPECT_EQ(g_gamepad[0].joystick_id, id(0));
  EXPECT_EQ(g_gamepad[1].joystick_id, -1);
}

TEST_F(PadTest, APlayerIndexOfOneTakesSeatOneWhileSeatZeroIsFree) {
  attach();
  attach();  // SDL gives it player index 1
  static SDL_JoystickID second;
  second = (SDL_JoystickID)SDL_JoystickGetDeviceInstanceID(1);
  // Only the second pad's arrival is handled.
  pump_all([](const SDL_Event& e) { return e.type == SDL_CONTROLLERDEVICEADDED && e.cdevice.which == 1; });
  // An arrival event carries the device index, not the instance id, which is why the filter
  // compares with 1 while the seat is compared with the id. The pad's player index picks seat 1
  // although seat 0 is free.
  EXPECT_EQ(g_gamepad[1].joystick_id, second);
  EXPECT_EQ(g_gamepad[0].joystick_id, -1);
  OpenOneGamepad(0);
  EXPECT_EQ(g_gamepad[0].joystick_id, id(0));
  // Adding a seated device again changes nothing.
  OpenOneGamepad(1);
  EXPECT_EQ(g_gamepad[1].joystick_id, second);
}

TEST_F(PadTest, AThirdPadWithTwoSeatsIsAnnouncedAndUnused) {
  attach();
  attach();
  attach();
  std::string out = pump_all();
  EXPECT_EQ(out,
            "Found controller 'test pad' assigning to player 1\n"
            "Found controller 'test pad' assigning to player 2\n"
            "Found controller 'test pad' assigning to player 0\n");
  // "Player 0" in the output means that no seat was found. All eight seats are searched, so the
  // pad can't have slipped into one beyond the two.
  for (int s = 0; s < 8; s++) EXPECT_NE(g_gamepad[s].joystick_id, id(2));
  SDL_JoystickSetVirtualButton(pad(2), SDL_CONTROLLER_BUTTON_B, 1);
  pump_all();
  EXPECT_EQ(g_pad_buttons, 0u);
}

TEST_F(PadTest, UnpluggingReleasesHeldButtonsAndCommands) {
  // One held button gives a joypad bit and the other a command, since the removal has to undo both
  // kinds.
  parse("[GamepadMap]\nTurbo = Guide\n");
  attach();
  pump_all();
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_B, 1);      // A
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_GUIDE, 1);  // Turbo
  pump_all();
  ASSERT_EQ(g_pad_buttons, 1u << 8);
  ASSERT_TRUE(g_turbo);
  SDL_JoystickID gone = id(0);
  SDL_JoystickClose(pad(0));
  // Emptied by hand, or TearDown would close the same joystick a second time.
  handles_.clear();
  SDL_JoystickDetachVirtual(0);
  // Only the removal itself is handled, not SDL's own button-up events.
  pump_all([](const SDL_Event& e) { return e.type == SDL_CONTROLLERDEVICEREMOVED; });
  // The button-up events were filtered out, so the removal handler itself must clear the bits and
  // release Turbo.
  EXPECT_EQ(g_pad_buttons, 0u);
  EXPECT_FALSE(g_turbo);
  EXPECT_EQ(g_gamepad[0].joystick_id, -1);
  EXPECT_EQ(g_gamepad[0].held_buttons, 0u);
  EXPECT_STREQ(snes_osd_message(), "Controller removed: player 1");
  (void)gone;
}

// A device without a mapping sends joystick events, not controller events, so its buttons, axes
// and removal take another way through HandleDeviceEvent to the same seat state.
TEST_F(PadTest, RawJoysticksTakeAFreeSeatAndUseTheirOwnNumbers) {
  attach(true);
  EXPECT_EQ(pump_all(), "Found unmapped raw joystick 'test wheel' assigning to player 1\n");
  ASSERT_EQ(g_gamepad[0].joystick_id, id(0));
  EXPECT_EQ(g_gamepad[0].is_raw, 1);
  SDL_JoystickSetVirtualButton(pad(0), 1, 1);  // raw button 1 is the east button
  SDL_JoystickSetVirtualAxis(pad(0), 1, -32768);
  pump_all();
  EXPECT_EQ(g_pad_buttons, 1u << 8);
  EXPECT_EQ(g_gamepad[0].stick_dirs, 0x10);
  SDL_JoystickClose(pad(0));
  handles_.clear();
  SDL_JoystickDetachVirtual(0);
  pump_all([](const SDL_Event& e) { return e.type == SDL_JOYDEVICEREMOVED; });
  EXPECT_EQ(g_pad_buttons, 0u);
  EXPECT_EQ(g_gamepad[0].joystick_id, -1);
  // The pointer must be cleared with the id, or the empty seat would keep a joystick that is gone.
  EXPECT_EQ(g_gamepad[0].raw_joystick, nullptr);
}

TEST_F(PadTest, TriggersPressAt16000AndReleaseBelow12000) {
  parse("[GamepadMap]\nTurbo = L2\n");
  attach();
  pump_all();
  // Two thresholds keep a trigger resting near one of them from flickering. 14000 does not press
  // on the way up, but 13000 holds once 16000 was reached; 12000 still holds, 11999 releases, and
  // then 15999 is too little to press again.
  const struct {
    int value;
    bool turbo;
  } steps[] = {{0, false}, {14000, false}, {16000, true}, {13000, true}, {12000, true}, {11999, false}, {15999, false}};
  for (auto& s : steps) {
    // Built by hand, so that the exact value reaches the threshold check without SDL's axis
    // mapping in between.
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = id(0);
    e.caxis.axis = SDL_CONTROLLER_AXIS_TRIGGERLEFT;
    e.caxis.value = (i16)s.value;
    EXPECT_TRUE(HandleDeviceEvent(&e));
    EXPECT_EQ(g_turbo, s.turbo) << s.value;
  }
  // Through SDL itself: a trigger pulled all the way.
  SDL_JoystickSetVirtualAxis(pad(0), SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  pump_all();
  EXPECT_TRUE(g_turbo);
}

TEST_F(PadTest, StickEventsGiveDirectionsAndPadCombinations) {
  // R3 is bound alone and together with Back, so the held buttons decide which command a press
  // means.
  parse("[GamepadMap]\nRewind = Back+R3\nScreenshot = R3\n");
  attach();
  pump_all();
  SDL_JoystickSetVirtualAxis(pad(0), SDL_CONTROLLER_AXIS_LEFTY, -32768);
  pump_all();
  EXPECT_EQ(g_gamepad[0].stick_dirs, 0x10);
  SDL_JoystickSetVirtualAxis(pad(0), SDL_CONTROLLER_AXIS_LEFTX, 32767);
  pump_all();
  // The vertical axis is still pushed, so Right (0x80) joins Up (0x10).
  EXPECT_EQ(g_gamepad[0].stick_dirs, 0x90);

  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_RIGHTSTICK, 1);
  pump_all();
  // Without Back, R3 takes its single binding.
  EXPECT_EQ(s_calls, std::vector<std::string>{"screenshot"});
  EXPECT_FALSE(g_rewind_hotkey);
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_RIGHTSTICK, 0);
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_BACK, 1);
  pump_all();
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_RIGHTSTICK, 1);
  pump_all();
  // The same press with Back held takes the longer binding instead.
  EXPECT_TRUE(g_rewind_hotkey);
  // Being part of a combination does not hide the button from the game.
  EXPECT_EQ(g_pad_buttons, 1u << 2);  // back is also Select
}

// A button's release ends what its press began, whatever is held by then, and
// a press repeated without a release in between counts once.
TEST_F(PadTest, AReleaseEndsWhatItsPressBegan) {
  parse("[GamepadMap]\nTurbo = Back+X\n");
  attach();
  pump_all();
  // Events go straight to the handler, because SDL drops a second press without a release and
  // would never deliver the repeat tested below.
  auto send = [&](int button, bool down) {
    SDL_Event e;
    SDL_zero(e);
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    e.cbutton.which = id(0);
    e.cbutton.button = (u8)button;
    EXPECT_TRUE(HandleDeviceEvent(&e));
  };
  send(SDL_CONTROLLER_BUTTON_BACK, true);
  send(SDL_CONTROLLER_BUTTON_X, true);
  EXPECT_TRUE(g_turbo);
  // Back goes first, so at X's release Back+X no longer matches. Turbo must end all the same,
  // which means the release goes by what the press began and not by a new look at the bindings.
  send(SDL_CONTROLLER_BUTTON_BACK, false);
  send(SDL_CONTROLLER_BUTTON_X, false);
  EXPECT_FALSE(g_turbo);
  EXPECT_EQ(g_pad_buttons, 0u);
  EXPECT_EQ(g_gamepad[0].held_buttons, 0u);

  send(SDL_CONTROLLER_BUTTON_A, true);
  send(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(g_pad_buttons, 1u << 0);
  // One release is enough for the two presses; a count of presses would leave the bit set.
  send(SDL_CONTROLLER_BUTTON_A, false);
  EXPECT_EQ(g_pad_buttons, 0u);
  EXPECT_EQ(g_gamepad[0].held_buttons, 0u);

  // Every button SDL names reaches the pad, the d-pad's last one too.
  const struct {
    int button;
    u32 port_bit;
  } dpad[] = {{SDL_CONTROLLER_BUTTON_DPAD_UP, 4}, {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 5},
              {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 6}, {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 7}};
  for (const auto& d : dpad) {
    SCOPED_TRACE(d.button);
    send(d.button, true);
    EXPECT_EQ(g_pad_buttons, 1u << d.port_bit);
    send(d.button, false);
    EXPECT_EQ(g_pad_buttons, 0u);
  }
}

TEST_F(PadTest, ModalOverlaysBlockPadCommandsButNotPadButtons) {
  // (SDL holds back a quick release of the guide button, so L3 it is.)
  parse("[GamepadMap]\nLoad = L3\n");
  attach();
  pump_all();
  g_overlay_modal = true;
  // Pressed while the overlay is open: the binding to Load must stay silent, while B below still
  // reaches the joypad word.
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_LEFTSTICK, 1);
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_A, 1);  // south: B
  pump_all();
  EXPECT_TRUE(s_calls.empty());
  EXPECT_EQ(g_pad_buttons, 1u << 0);
  g_overlay_modal = false;
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_LEFTSTICK, 0);
  // Pumped between release and press. Without it SDL would see the button down before and after,
  // and send no event at all.
  pump_all();
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_LEFTSTICK, 1);
  pump_all();
  // A single name after Load binds the first slot, 0.
  EXPECT_EQ(s_calls, std::vector<std::string>{"load 0"});
}

TEST_F(PadTest, TheTitleMayTakeSeatZeroButtons) {
  // The hook is asked before the input code uses the button, and a result other than 0 keeps it
  // from the joypad.
  s_title.gamepad = [](int button, int pressed) {
    note("title " + std::to_string(button) + (pressed ? " down" : " up"));
    return button == SDL_CONTROLLER_BUTTON_START ? 1 : 0;
  };
  attach();
  pump_all();
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_START, 1);
  pump_all();
  EXPECT_EQ(g_pad_buttons, 0u);
  SDL_JoystickSetVirtualButton(pad(0), SDL_CONTROLLER_BUTTON_B, 1);
  pump_all();
  EXPECT_EQ(g_pad_buttons, 1u << 8);
  // Start (6) was taken and B (1) passed on, but the hook sees both.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"title 6 down", "title 1 down"}));
}

// The self-test pad's file: one decimal mask of the fifteen buttons, blanks
// around it; anything else, or a file too long to be one, holds nothing.
TEST_F(InputTest, SelfTestPadFileForms) {
  // Fifteen buttons give masks up to 32767; 32768 would need a sixteenth and is refused whole, not
  // cut down. Signs, letters and a blank between digits spoil the text too. The length limit
  // counts blanks: two digits and 62 blanks make 64 bytes and are read, one blank more is not.
  const struct {
    std::string text;
    u32 mask;
  } cases[] = {
      {"17", 17},
      {" \t17 \r\n", 17},
      {"0", 0},
      {"9", 9},
      {"32767", 32767},
      {"32768", 0},
      {"99999999999", 0},
      {"17x", 0},
      {"1 7", 0},
      {"-1", 0},
      {"x17", 0},
      {"", 0},
      {"17" + std::string(62, ' '), 17},  // 64 bytes
      {"17" + std::string(63, ' '), 0},   // 65: longer than any mask
      {"17" + std::string(200, ' '), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    zvtest::write_scratch_file("pad.txt", c.text);
    EXPECT_EQ(SelftestPadReadFile("pad.txt"), c.mask);
  }
  // A missing file is the same as no button held, so the pad may be polled before the file exists.
  EXPECT_EQ(SelftestPadReadFile("no_such_pad.txt"), 0u);
}

TEST_F(PadTest, TheSelfTestPadTakesSeatZeroAndFollowsItsFile) {
  zvtest::write_scratch_file("pad.txt", "  17\r\n");  // south and back: bits 0 and 4
  setenv("OSTRELVANE_TITLE_SELFTEST_PAD_FILE", (dir_.str() + "/pad.txt").c_str(), 1);
  g_config.enable_gamepad[0] = true;
  // Its arrival event is not handled yet, so both pads wait in the queue when the self-test pad
  // appears.
  attach();  // an ordinary pad first
  testing::internal::CaptureStdout();
  OverlaySelftestPadAttach();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[overlay_selftest_pad] virtual gamepad attached\n");
  // Polling goes on following the file after this, so the path is needed only when the pad is
  // attached.
  unsetenv("OSTRELVANE_TITLE_SELFTEST_PAD_FILE");
  ASSERT_TRUE(SelftestPadAttached());
  std::string out = pump_all();
  EXPECT_EQ(out, "Found controller 'ostrelvane self-test pad' assigning to player 1\n");
  // Seat 1 is open by default and the ordinary pad would have taken it.
  EXPECT_EQ(g_gamepad[1].joystick_id, -1);  // no other device while it is attached

  // Reads the file and sets the virtual buttons; the seat changes only when the resulting events
  // are pumped.
  TitleSelftestPadPoll();
  pump_all();
  // 17 is 16 + 1. The mask uses SDL's button numbers, as held_buttons does, so no translation is
  // needed.
  EXPECT_EQ(g_gamepad[0].held_buttons, (1u << 0) | (1u << 4));
  zvtest::write_scratch_file("pad.txt", "32768");  // out of range: nothing held
  TitleSelftestPadPoll();
  pump_all();
  EXPECT_EQ(g_gamepad[0].held_buttons, 0u);
  zvtest::write_scratch_file("pad.txt", "2");
  TitleSelftestPadPoll();
  pump_all();
  EXPECT_EQ(g_gamepad[0].held_buttons, 1u << 1);
  // The file still says 2, so this release does not come from reading it again.
  SelftestPadReleaseAll();
  pump_all();
  EXPECT_EQ(g_gamepad[0].held_buttons, 0u);
  // The seat is given up through the usual removal event, so it is empty only after the pump.
  SelftestPadDetach();
  pump_all();
  EXPECT_EQ(g_gamepad[0].joystick_id, -1);
}

}  // namespace
