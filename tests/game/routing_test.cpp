// Key and pad routing to the game's overlays and the world zoom: which command
// each key reaches, what is consumed, and the zoom steps.
#include "game/binding/game_overlays.h"
#include "tests/game/game_fixture.h"

namespace {

using gametest::g_trace;
using gametest::trace_of;

// Each test puts one overlay up with open(), acts through the ZorvekHost_ entry points and
// compares commands() with the expected calls. The trace is the only record of those calls, so it
// has to be empty before the key or button under test is sent.
struct Routing : gametest::GameFixture {
  enum Open { kNone, kMap, kOptions, kAchievements, kCameo };
  // The resets come first, so an overlay left by the previous table row is gone before this row's
  // is opened. The zoom and WRAM are left as they are: tests below call open() in the middle and
  // still count on the zoom they reached and on the play state they wrote.
  void open(Open o) {
    zorvek_menus_reset_for_tests();
    g_zorvek_easter_egg_test_interacts = false;
    ZorvekEasterEgg_Close();
    if (o == kMap) zorvek_map_open_for_tests(12);
    if (o == kOptions) ZorvekSettings_Open();
    if (o == kAchievements) ZorvekAchievementUI_Open();
    if (o == kCameo) {
      // The interaction flag is up for this one call and down again afterwards, so no later key in
      // the test can start the cameo through it.
      g_zorvek_easter_egg_test_interacts = true;
      ZorvekEasterEgg_TryInteract(0);
      g_zorvek_easter_egg_test_interacts = false;
    }
    // Opening an overlay is itself traced, and ZorvekSettings_Open and ZorvekAchievementUI_Open
    // are among the names commands() looks for. Left in, they would count as calls made by the
    // key.
    g_trace.clear();
  }
  // The names are matched as prefixes, so "ZorvekMap_Command" finds the call with whatever
  // argument it carries. Calls outside this list, such as ZorvekSettings_SaveZoom, drop out and
  // cannot upset a comparison.
  std::vector<std::string> commands() {
    return trace_of({"ZorvekMap_Command", "ZorvekSettings_Command", "ZorvekAchievementUI_Command",
                     "ZorvekEasterEgg_Tick", "ZorvekEasterEgg_Close", "ZorvekAchievementUI_Close",
                     "ZorvekAchievementUI_Open", "ZorvekSettings_Open", "ZorvekSettings_Close"});
  }
};

TEST_F(Routing, KeysReachTheOpenOverlaysCommands) {
  struct Case {
    Open open;
    u32 key;
    u16 mods;
    int pressed;
    // In these rows 0 leaves the key to the caller, kHostKeyTaken marks a key turned into a
    // command of the overlay already open, and 1 covers the other consumed keys: toggles, plain
    // closes and keys without a command.
    int consumed;
    // The full list in order. An empty list demands that none of the watched calls was made.
    std::vector<std::string> calls;
  };
  // The rows differ by overlay where one might expect a common rule. Releasing an unmapped key
  // gives 0 over the map but 1 over the achievements page and the cameo. Ctrl+J from the map sends
  // the closing calls for the options and the cameo too, though just the map is open. A confirming
  // key in the cameo gives two ticks, 0 and then 256.
  const Case cases[] = {
      // The map.
      {kMap, kZorvekKeyTab, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(13)"}},
      {kMap, kZorvekKeyReturn, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(12)"}},
      {kMap, kZorvekKey0, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(12)"}},
      {kMap, kZorvekKeyEscape, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(2)"}},
      {kMap, kZorvekKeyEquals, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(10)"}},
      {kMap, kZorvekKeyX, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(11)"}},
      {kMap, kZorvekKeyLeftBracket, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(3)"}},
      {kMap, kZorvekKeyPageDown, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(4)"}},
      {kMap, kZorvekKeyHome, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(5)"}},
      {kMap, kZorvekKeyLeft, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(6)"}},
      {kMap, kZorvekKeyRight, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(7)"}},
      {kMap, kZorvekKeyUp, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(8)"}},
      {kMap, kZorvekKeyDown, 0, 1, kHostKeyTaken, {"ZorvekMap_Command(9)"}},
      {kMap, 'q', 0, 1, 1, {}},  // unmapped press: consumed, no command
      {kMap, 'q', 0, 0, 0, {}},  // unmapped release: not consumed
      {kNone, 'q', 0, 1, 0, {}},
      {kNone, kZorvekKeyM, 0, 1, 1, {"ZorvekMap_Command(1)"}},
      // The options.
      {kOptions, kZorvekKeyTab, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(7)"}},
      {kOptions, kZorvekKeySpace, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(6)"}},
      {kOptions, kZorvekKeyB, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(5)"}},
      {kOptions, kZorvekKeyPageUp, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(8)"}},
      {kOptions, kZorvekKeyPad6, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(4)"}},
      {kOptions, kZorvekKeyLeft, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(3)"}},
      {kOptions, kZorvekKeyPad2, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(2)"}},
      {kOptions, kZorvekKeyUp, 0, 1, kHostKeyTaken, {"ZorvekSettings_Command(1)"}},
      {kOptions, kZorvekKeyM, 0, 1, 1, {}},
      {kOptions, kZorvekKeyComma, kZorvekModCtrl, 1, 1, {"ZorvekSettings_Close"}},
      {kNone, kZorvekKeyComma, kZorvekModCtrl, 1, 1, {"ZorvekMap_Command(2)", "ZorvekSettings_Open"}},
      {kNone, kZorvekKeyComma, kZorvekModCtrl, 0, 1, {}},
      // The achievements page: every key is consumed.
      {kAchievements, kZorvekKeyEscape, 0, 1, 1, {"ZorvekAchievementUI_Close"}},
      {kAchievements, kZorvekKeyPad7, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(6)"}},
      {kAchievements, kZorvekKeyPageUp, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(3)"}},
      {kAchievements, kZorvekKeyEnd, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(7)"}},
      {kAchievements, kZorvekKeyRight, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(4)"}},
      {kAchievements, kZorvekKeyDown, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(2)"}},
      {kAchievements, kZorvekKeyPad8, 0, 1, kHostKeyTaken, {"ZorvekAchievementUI_Command(1)"}},
      {kAchievements, 'q', 0, 1, 1, {}},
      {kAchievements, 'q', 0, 0, 1, {}},
      {kAchievements, kZorvekKeyJ, kZorvekModCtrl, 1, 1, {"ZorvekAchievementUI_Close"}},
      {kMap, kZorvekKeyJ, kZorvekModCtrl, 1, 1,
       {"ZorvekMap_Command(2)", "ZorvekSettings_Close", "ZorvekEasterEgg_Close", "ZorvekAchievementUI_Open"}},
      // The cameo dialogue.
      {kCameo, kZorvekKeyReturn, 0, 1, kHostKeyTaken, {"ZorvekEasterEgg_Tick(0)", "ZorvekEasterEgg_Tick(256)"}},
      {kCameo, kZorvekKeyA, 0, 1, kHostKeyTaken, {"ZorvekEasterEgg_Tick(0)", "ZorvekEasterEgg_Tick(256)"}},
      {kCameo, kZorvekKeyB, 0, 1, 1, {"ZorvekEasterEgg_Close"}},
      {kCameo, 'q', 0, 0, 1, {}},
  };
  for (const Case& c : cases) {
    // Reopened for each row, because rows such as Escape or Ctrl+Comma close the overlay they
    // start with.
    open(c.open);
    EXPECT_EQ(ZorvekHost_MapKey(c.key, c.mods, c.pressed), c.consumed)
        << "open " << c.open << " key " << std::hex << c.key << " pressed " << c.pressed;
    EXPECT_EQ(commands(), c.calls) << "open " << c.open << " key " << std::hex << c.key;
  }
}

// The first press asks for the map and the repeat is consumed without undoing that, which the poll
// proves by opening it. The release in between is what makes the last M a new press, and that one
// closes the map.
TEST_F(Routing, MapKeyTogglesOncePerPress) {
  open(kNone);
  // The map opens just in a recognised room, so one has to be set before the poll.
  zorvek_map_set_current_for_tests(12, 8, 8);  // the hero's room is known
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyM, 0, 1), 1);
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyM, 0, 1), 1) << "a repeat";
  // Whatever the opening writes to stderr is not under test; it is captured and dropped to keep it
  // out of the test output.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ZorvekHost_PollOverlay(0), 1) << "the next poll opens the requested map";
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ZorvekMap_IsOpen());
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyM, 0, 0), 1);
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyM, 0, 1), 1);
  // Closing takes effect within the key call, while opening had to wait for a poll.
  EXPECT_FALSE(ZorvekMap_IsOpen());
}

TEST_F(Routing, CameoInteractionTakesTheEKeyUnlessDisabled) {
  const struct {
    const char* disable;  // null: unset
    bool opens;
  } cases[] = {{nullptr, true}, {"0", true}, {"", true}, {"1", false}};
  for (const auto& c : cases) {
    open(kNone);
    if (c.disable) setenv("ZORVEK_EASTER_EGG_DISABLE", c.disable, 1);
    // Raised after open(), which lowers it.
    g_zorvek_easter_egg_test_interacts = true;
    EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyE, 0, 1), c.opens ? 1 : 0) << (c.disable ? c.disable : "unset");
    EXPECT_EQ(ZorvekEasterEgg_IsOpen(), c.opens);
    // The environment belongs to the whole process, so a value left here would reach the next row
    // and the tests that run later.
    unsetenv("ZORVEK_EASTER_EGG_DISABLE");
  }
}

TEST_F(Routing, CtrlZStepsTheZoomOnlyInPlay) {
  make_ready();
  open(kNone);
  // From the 100 that SetUp() sets, the steps go to 125 and 150, wrap to 100 and reach 125 again.
  // The rest of the test starts from that last 125.
  const int steps[] = {125, 150, 100, 125};
  for (int expected : steps) {
    EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 1), 1);
    // If the repeat stepped as well, the first round would end at 150 instead of 125.
    EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 1), 1) << "a repeat keeps the press's answer";
    EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 0), 1);
    EXPECT_EQ(ZorvekWide_GetZoom(), expected);
  }
  EXPECT_EQ(trace_of({"ZorvekSettings_SaveZoom"}).back(), "ZorvekSettings_SaveZoom(125)");
  // Plain Z, Ctrl+Alt+Z, or any overlay open: no step, and plain Z goes on to the pad.
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, 0, 1), 0);
  // The release ends the press. Without it the next Z would count as a repeat and be given this
  // press's answer.
  ZorvekHost_MapKey(kZorvekKeyZ, 0, 0);
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl | kZorvekModAlt, 1), 0);
  ZorvekHost_MapKey(kZorvekKeyZ, 0, 0);
  open(kMap);
  // Over the map the shortcut is still consumed, but it must not step the zoom.
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 1), 1);
  ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 0);
  // Zero hit points make zorvek_gameplay_ready() false, and open() does not write them back, so
  // the next Ctrl+Z arrives out of play with no overlay in its way.
  g_ram[0x0520] = 0;  // out of play
  open(kNone);
  ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 1);
  ZorvekHost_MapKey(kZorvekKeyZ, kZorvekModCtrl, 0);
  // One check for all the refused presses since the loop: a single stray step would show here as
  // 150.
  EXPECT_EQ(ZorvekWide_GetZoom(), 125);
  // A zoom that is not one of the steps goes to a step: 90 gives 100, not the 115 that adding 25
  // would.
  EXPECT_EQ(zorvek_zoom_next(90), 100);
}

// The step waits for the release, because only then is it known whether another overlay action
// came while the button was down.
TEST_F(Routing, ZoomButtonStepsOnReleaseUnlessAnOverlayActionCameBetween) {
  make_ready();
  open(kNone);
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 1), 1);
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 0), 1);
  EXPECT_EQ(ZorvekWide_GetZoom(), 125);
  // L2 opens the map before the release: no step.
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 1), 1);
  zorvek_map_set_current_for_tests(12, 8, 8);
  // L2, like M, requests the map, and the poll below opens it while the right stick is still held.
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadL2, 1), 1);
  testing::internal::CaptureStderr();
  ZorvekHost_PollOverlay(0);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ZorvekMap_IsOpen());
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadL2, 0), 1);
  // The release is consumed as the press was, yet the zoom stays at 125 instead of going on to
  // 150.
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 0), 1);
  EXPECT_EQ(ZorvekWide_GetZoom(), 125);
  // Back held: the button stays the host's, no step.
  open(kNone);
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadBack, 1), 0);
  // While Back is down, both edges of the right stick are answered with 0, so the host sees the
  // whole press and not half of it.
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 1), 0);
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadRightStick, 0), 0);
  EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadBack, 0), 0);
  EXPECT_EQ(ZorvekWide_GetZoom(), 125);
  EXPECT_EQ(ZorvekHost_Gamepad(3, 1), 0) << "other buttons are the host's";
}

TEST_F(Routing, R2ClosesTheTopOverlayOrOpensTheOptions) {
  // An open achievements page, cameo or options overlay is closed and nothing else happens.
  // Otherwise the map is told to close, whether it is open or not, and the options follow.
  const struct {
    Open open;
    std::vector<std::string> calls;
  } cases[] = {{kAchievements, {"ZorvekAchievementUI_Close"}},
               {kCameo, {"ZorvekEasterEgg_Close"}},
               {kOptions, {"ZorvekSettings_Close"}},
               {kMap, {"ZorvekMap_Command(2)", "ZorvekSettings_Open"}},
               {kNone, {"ZorvekMap_Command(2)", "ZorvekSettings_Open"}}};
  for (const auto& c : cases) {
    open(c.open);
    EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadR2, 1), 1);
    EXPECT_EQ(ZorvekHost_Gamepad(kZorvekPadR2, 0), 1);
    // Compared after the release too, so the release must add no call of its own.
    EXPECT_EQ(commands(), c.calls) << c.open;
  }
  // L2 leaves the map alone while the options are open.
  open(kOptions);
  ZorvekHost_Gamepad(kZorvekPadL2, 1);
  EXPECT_FALSE(ZorvekMap_IsOpen());
}

TEST_F(Routing, OptionsRequestsAreCarriedOut) {
  make_ready();
  // A zoom request from the Display tab's zoom row: two steps, 100 -> 150.
  open(kOptions);
  // Three Tabs reach the Display tab, Down reaches the zoom row, and each Return steps once: 100,
  // 125, 150. No releases are sent, so unlike M these keys act on every press call, repeats
  // included.
  for (u32 key : {kZorvekKeyTab, kZorvekKeyTab, kZorvekKeyTab, kZorvekKeyDown, kZorvekKeyReturn, kZorvekKeyReturn})
    ZorvekHost_MapKey(key, 0, 1);
  EXPECT_EQ(ZorvekWide_GetZoom(), 150);
  // A refused return request reopens the options on the Travel tab.
  open(kOptions);
  ZorvekHost_MapKey(kZorvekKeyPageUp, 0, 1);
  ZorvekSettings_SetTravelStatus(nullptr, true);
  ZorvekHost_MapKey(kZorvekKeyReturn, 0, 1);
  // Emptied between the two Returns, so the list below holds just what the second one sets off.
  g_trace.clear();
  ZorvekHost_MapKey(kZorvekKeyReturn, 0, 1);
  EXPECT_TRUE(ZorvekSettings_IsOpen());
  // The order matters: reopening comes first, then the zoom is handed over again, the Travel tab
  // is selected and the status set. The 150 is what the first part of this test reached.
  EXPECT_EQ(trace_of({"ZorvekReturnRuntime_Request", "ZorvekSettings_"}),
            (std::vector<std::string>{"ZorvekSettings_Command(6)", "ZorvekReturnRuntime_Request", "ZorvekSettings_Open",
                                      "ZorvekSettings_SetZoom(150)", "ZorvekSettings_Command(8)",
                                      "ZorvekSettings_SetTravelStatus(0)"}));
  // The achievements request (Sound tab, third row) closes everything and
  // opens the page.
  open(kMap);
  // Opened over the map, so that the request has two overlays to clear away.
  ZorvekSettings_Open();
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(6);
  EXPECT_FALSE(ZorvekSettings_IsOpen());
  // The commands above went straight to the options and not through ZorvekHost_MapKey, so the
  // request they left has to be carried out by this call.
  ZorvekHost_SettingsRequest();
  EXPECT_FALSE(ZorvekMap_IsOpen());
  EXPECT_TRUE(ZorvekAchievementUI_IsOpen());
}

TEST_F(Routing, PollAndTickServeTheOverlayOfHighestPriority) {
  open(kNone);
  EXPECT_EQ(ZorvekHost_PollOverlay(0), 0) << "nothing open";
  ZorvekSettings_Open();
  ZorvekMap_Command(1);
  EXPECT_EQ(ZorvekHost_PollOverlay(0), 1);
  g_trace.clear();
  ZorvekHost_TickOverlay(0, 100);
  // Exactly one overlay is ticked; a second name in the list would mean that two of them ran in
  // the same frame.
  EXPECT_EQ(trace_of({"ZorvekSettings_Tick", "ZorvekMap_Tick", "ZorvekAchievementUI_Tick"}),
            (std::vector<std::string>{"ZorvekSettings_Tick"}));
  // Opened directly, without the closing calls that Ctrl+J makes first. The page then takes the
  // tick from the options.
  ZorvekAchievementUI_Open();
  g_trace.clear();
  ZorvekHost_TickOverlay(0, 100);
  EXPECT_EQ(trace_of({"ZorvekSettings_Tick", "ZorvekMap_Tick", "ZorvekAchievementUI_Tick"}),
            (std::vector<std::string>{"ZorvekAchievementUI_Tick"}));
}

}  // namespace

namespace {

// In the program the map opens only in a recognised room (none here); the
// options overlay and the achievements page open and Escape closes them. The
// keys the pad uses then reach the game again, so nothing keeps the frame.
TEST(RoutingProgram, OverlayKeysNeverFreezeTheGameWithoutOverlays) {
  // This test does not use the fixture, so it has to clear the overlay state that earlier tests
  // left.
  zorvek_menus_reset_for_tests();
  zorvek_overlays_reset_for_tests();
  ZorvekHost_MapKey(kZorvekKeyM, 0, 1);
  ZorvekHost_MapKey(kZorvekKeyM, 0, 0);
  ZorvekHost_MapKey(kZorvekKeyComma, kZorvekModCtrl, 1);
  EXPECT_TRUE(ZorvekSettings_IsOpen());
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyLeft, 0, 1), kHostKeyTaken) << "the open options take the arrows";
  ZorvekHost_MapKey(kZorvekKeyEscape, 0, 1);
  EXPECT_FALSE(ZorvekSettings_IsOpen());
  ZorvekHost_MapKey(kZorvekKeyJ, kZorvekModCtrl, 1);
  EXPECT_TRUE(ZorvekAchievementUI_IsOpen()) << "the achievements page draws itself";
  ZorvekHost_MapKey(kZorvekKeyEscape, 0, 1);
  EXPECT_FALSE(ZorvekAchievementUI_IsOpen());
  ZorvekHost_Gamepad(kZorvekPadL2, 1);
  ZorvekHost_Gamepad(kZorvekPadR2, 1);
  EXPECT_TRUE(ZorvekSettings_IsOpen()) << "R2 opens the options";
  ZorvekHost_MapKey(kZorvekKeyEscape, 0, 1);
  EXPECT_FALSE(ZorvekMap_IsOpen() || ZorvekSettings_IsOpen() || ZorvekAchievementUI_IsOpen());
  EXPECT_EQ(ZorvekHost_PollOverlay(0), 0);
  // The same key was taken at the open options above; the 0 here shows that nothing still holds
  // it.
  EXPECT_EQ(ZorvekHost_MapKey(kZorvekKeyLeft, 0, 1), 0) << "the arrows stay the pad's";
}

}  // namespace
