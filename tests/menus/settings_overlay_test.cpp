// The options overlay: pad sequences and commands against the state they
// leave (read back through the picture and the requests), and probes of the
// picture at its fixed places.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/features/soundtrack_volume.h"
#include "game/menus/guidance.h"
#include "game/menus/settings.h"
#include "game/menus/zorvek_ui.h"
#include "host/loop/audio_out.h"
#include "tests/support/menu_state.h"

namespace fs = std::filesystem;

namespace {

// Bits of the pad word given to the tick. A word lists all buttons held at that moment, so buttons
// pressed together are ORed.
constexpr u32 kB = 1 << 0, kUp = 1 << 4, kDown = 1 << 5, kLeft = 1 << 6, kRight = 1 << 7, kA = 1 << 8;
constexpr u32 kL = 1 << 10, kR = 1 << 11;
// Colours are compared as whole 32-bit pixels, so a probe matches only the exact value.
constexpr u32 kHighlight = 0xFF292A32, kAccent = 0xFFF2CE7C, kPanel = 0xFF08090D, kRule = 0xFF4E5056;

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The overlay is global state. Each test starts with it open on the first row of the Sound tab,
// the soundtrack at 50 from the file and the master volume at 100.
class Options : public ::testing::Test {
 protected:
  fs::path dir, path;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv_options_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "config.ini";
    std::ofstream(path, std::ios::binary) << "[Zorvek]\nSoundtrackVolume = 50\n";
    ZorvekSettings_Configure(path.c_str());
    // The master volume isn't in the file written above, so it would otherwise keep the value the
    // previous test left.
    ostrelvane_desktop_set_volume(100);
    open();
  }
  void TearDown() override {
    ZorvekSettings_Configure("");
    // Puts the soundtrack back to its default of 100 for whatever test runs next in this process.
    ZorvekSoundtrack_SetVolume(100);
    fs::remove_all(dir);
  }
  // Polling with 0 tells the overlay that no button was down as it opened, so a test's first press
  // counts at once.
  void open() {
    ZorvekSettings_Open();
    ZorvekSettings_PollOpen(0);
  }
  // Asks for the picture anew on each call, so it shows the current state. Pixels lie row by row,
  // at y * 640 + x. The checks are EXPECT because ASSERT can't be used in a function that returns
  // a value; with the overlay closed the result is null, so callers must keep it open.
  const u32* picture() {
    u32* px = nullptr;
    int w = 0, h = 0;
    EXPECT_TRUE(ZorvekSettings_Image(&px, &w, &h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    return px;
  }
  u32 pixel(int x, int y) { return picture()[y * 640 + x]; }
  // The highlighted Sound row (-1: none), by its highlight at the right end.
  int sound_row() {
    const u32* p = picture();
    // Rows are 48 pixels apart, the first probed at y 88 and the last at 88 + 48 * 3 = 232.
    for (int r = 0; r < 4; r++)
      if (p[(88 + 48 * r) * 640 + 615] == kHighlight) return r;
    return -1;
  }
  // Finds the active tab by its accent underline, probed at the left edge of each name. The order
  // is Sound, Journal, Items, Display, Travel.
  int tab() {
    const int xs[5] = {200, 280, 360, 440, 520};
    const u32* p = picture();
    for (int t = 0; t < 5; t++)
      if (p[53 * 640 + xs[t]] == kAccent) return t;
    return -1;
  }
  bool quit_confirming() { return pixel(29, 91) == 0xFF6E7076; }  // the confirmation's frame
  // 0 is Cancel, 1 is Quit, and -1 means that neither is highlighted. Only meaningful while the
  // confirmation shows.
  int quit_choice() { return pixel(93, 224) == kHighlight ? 0 : pixel(345, 224) == kHighlight ? 1 : -1; }
};

// One tick: the buttons held and the clock in milliseconds. Presses and releases are told apart
// only by comparing with the tick before.
struct Press {
  u32 buttons, now;
};

// Runs each sequence on a freshly opened overlay. Down held from 0 moves at 0, at 350 and then at
// 440, so 439 still shows row 2 and 440 shows row 3. In the first case Down is pressed at 10, 30
// and 50 while A stays held, and the selection reaches the quit row without opening its
// confirmation.
TEST_F(Options, PadSequences) {
  struct Case {
    const char* what;
    u32 held_at_open;
    std::vector<Press> presses;
    // The row is -1 where it isn't checked: on other tabs and while the quit confirmation is up.
    int row, tab;
    bool quit;
  } cases[] = {
      {"held A is ignored until pressed again", kA, {{kA, 0}, {kA | kDown, 10}, {kA, 20}, {kA | kDown, 30},
                                                    {kA, 40}, {kA | kDown, 50}, {kDown, 60}}, 3, 0, false},
      {"held R changes no tab", kR, {{kR, 0}, {kR, 50}}, 0, 0, false},
      {"R pressed again after release", kR, {{kR, 0}, {0, 10}, {kR, 20}}, -1, 1, false},
      {"Down moves once, after 350 ms, then every 90 ms",
       0, {{kDown, 0}, {kDown, 100}, {kDown, 349}}, 1, 0, false},
      {"Down held 350 ms", 0, {{kDown, 0}, {kDown, 350}, {kDown, 439}}, 2, 0, false},
      {"Down held 440 ms", 0, {{kDown, 0}, {kDown, 350}, {kDown, 440}}, 3, 0, false},
      {"Down held 530 ms wraps", 0, {{kDown, 0}, {kDown, 350}, {kDown, 440}, {kDown, 530}}, 0, 0, false},
      {"release stops the repeat", 0, {{kDown, 0}, {0, 100}, {kDown, 100}, {kDown, 449}}, 2, 0, false},
      {"Up wraps to the last row", 0, {{kUp, 0}}, 3, 0, false},
      {"L and R at once go to the previous tab", 0, {{kL | kR, 0}}, -1, 4, false},
      {"A on row 3 opens the quit confirmation; Down the same tick is ignored", 0,
       {{kUp, 0}, {0, 10}, {kA | kDown, 20}}, -1, 0, true},
      {"B closes the confirmation, B held does not close the overlay", 0,
       {{kUp, 0}, {0, 10}, {kA, 20}, {kB, 30}, {kB, 40}}, 3, 0, false},
      {"a tab change closes the confirmation", 0, {{kUp, 0}, {0, 10}, {kA, 20}, {kR, 30}}, -1, 1, false},
  };
  for (const Case& c : cases) {
    // Opening also returns to the first tab and row, so a case that ends on another tab doesn't
    // affect the next.
    ZorvekSettings_Open();
    ZorvekSettings_PollOpen(c.held_at_open);
    for (const Press& p : c.presses) ZorvekSettings_Tick(p.buttons, p.now);
    // Must stop the test here, since the probes below would read through a null picture if the
    // overlay had closed.
    ASSERT_TRUE(ZorvekSettings_IsOpen()) << c.what;
    EXPECT_EQ(tab(), c.tab) << c.what;
    EXPECT_EQ(quit_confirming(), c.quit) << c.what;
    if (c.quit) {
      EXPECT_EQ(quit_choice(), 0) << c.what << ": Cancel is chosen";
    } else if (c.tab == 0) {
      EXPECT_EQ(sound_row(), c.row) << c.what;
    }
  }
}

TEST_F(Options, RepeatCountsTimeAcrossTheTickCounterWrap) {
  // This is 256 ms before the 32-bit counter wraps, so t0 + 349 is stored as 93 and t0 + 350 as
  // 94. Only an unsigned difference gives the true elapsed time; comparing the raw values would
  // take the later tick for an earlier one.
  const u32 t0 = 0xFFFFFF00u;
  ZorvekSettings_Tick(kDown, t0);
  ZorvekSettings_Tick(kDown, t0 + 349);
  EXPECT_EQ(sound_row(), 1);
  ZorvekSettings_Tick(kDown, t0 + 350);  // past the wrap
  EXPECT_EQ(sound_row(), 2);
}

TEST_F(Options, ConfirmOnTheZoomRowStepsOnceWhenRightComesWithIt) {
  ZorvekSettings_SetZoom(100);
  ZorvekSettings_Tick(kR, 0);
  // R has to be released between presses, because a held shoulder button changes the tab only
  // once.
  ZorvekSettings_Tick(0, 5);
  ZorvekSettings_Tick(kR, 10);
  ZorvekSettings_Tick(0, 15);
  ZorvekSettings_Tick(kR, 20);  // Display
  ZorvekSettings_Tick(kDown, 30);
  // A and Right each step the zoom up on this row. One step from 100 gives 125; acting on both
  // would give 150.
  ZorvekSettings_Tick(kA | kRight, 40);
  int zoom = 0;
  EXPECT_TRUE(ZorvekSettings_TakeZoomRequest(&zoom));
  EXPECT_EQ(zoom, 125);
  EXPECT_FALSE(ZorvekSettings_TakeZoomRequest(&zoom)) << "taken once";
  // Left from 100 wraps to 150; a pending request keeps its zoom shown.
  ZorvekSettings_SetZoom(100);
  ZorvekSettings_Command(3);
  // Arrives while the request for 150 is still pending and must not replace it.
  ZorvekSettings_SetZoom(125);
  EXPECT_TRUE(ZorvekSettings_TakeZoomRequest(&zoom));
  EXPECT_EQ(zoom, 150);
  // A null pointer is accepted here, where no request is left to hand over.
  EXPECT_FALSE(ZorvekSettings_TakeZoomRequest(nullptr));
}

TEST_F(Options, VolumesStepByFiveWithinTheirRange) {
  // Master volume, row 0: at 100 Right changes nothing; at 3 Left gives 0.
  ZorvekSettings_Command(4);
  EXPECT_EQ(ostrelvane_desktop_get_volume(), 100);
  // 3 - 5 would be negative, so the step has to stop at 0.
  ostrelvane_desktop_set_volume(3);
  ZorvekSettings_Command(3);
  EXPECT_EQ(ostrelvane_desktop_get_volume(), 0);
  ZorvekSettings_Command(3);
  EXPECT_EQ(ostrelvane_desktop_get_volume(), 0);
  // Soundtrack volume, row 1: written to the file; unchanged means unwritten.
  ZorvekSettings_Command(2);
  // The fixture's file set the soundtrack to 50, so one step right gives 55 and saves it.
  ZorvekSettings_Command(4);
  EXPECT_EQ(ZorvekSoundtrack_GetVolume(), 55);
  EXPECT_EQ(read_bytes(path), "[Zorvek]\nSoundtrackVolume = 55\n");
  ZorvekSoundtrack_SetVolume(100);
  // Memory holds 100 while the file now says 90. Right at 100 changes nothing, so the 90 survives;
  // a needless save would have put 100 there.
  std::ofstream(path, std::ios::binary) << "[Zorvek]\nSoundtrackVolume = 90\n";
  ZorvekSettings_Command(4);
  EXPECT_EQ(read_bytes(path), "[Zorvek]\nSoundtrackVolume = 90\n");
}

// Commands as their effects show: 1 up, 2 down, 3 left, 4 right, 5 back, 6 confirm, 7 next tab, 8
// previous tab. Requests are flags that are raised as the overlay closes and cleared by taking
// them.
TEST_F(Options, CommandsRaiseTheirRequests) {
  // Quit: Cancel first, then Quit.
  ZorvekSettings_Command(1);
  // The command before wrapped up from the first row to the quit row, so this confirm opens the
  // question.
  ZorvekSettings_Command(6);
  EXPECT_TRUE(quit_confirming());
  ZorvekSettings_Command(6);
  EXPECT_FALSE(quit_confirming()) << "Cancel closes the confirmation";
  ZorvekSettings_Command(6);
  ZorvekSettings_Command(4);
  EXPECT_EQ(quit_choice(), 1);
  ZorvekSettings_Command(5);
  EXPECT_TRUE(ZorvekSettings_IsOpen()) << "back closes only the confirmation";
  EXPECT_FALSE(quit_confirming());
  ZorvekSettings_Command(6);
  // Up moves from Cancel to Quit just as Right did above.
  ZorvekSettings_Command(1);
  ZorvekSettings_Command(6);
  EXPECT_FALSE(ZorvekSettings_IsOpen());
  EXPECT_TRUE(ZorvekSettings_TakeQuitRequest());
  EXPECT_FALSE(ZorvekSettings_TakeQuitRequest());
  u32* px = nullptr;
  int w = 1, h = 1;
  EXPECT_FALSE(ZorvekSettings_Image(&px, &w, &h)) << "closed: no picture";
  EXPECT_EQ(px, nullptr);
  ZorvekSettings_Command(7);  // ignored while closed
  // Achievements, row 2.
  open();
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(6);
  EXPECT_FALSE(ZorvekSettings_IsOpen());
  EXPECT_TRUE(ZorvekSettings_TakeAchievementsRequest());
  // Travel: nothing while unavailable; then a confirmation, then the request.
  open();
  // Previous from Sound wraps round to Travel, the last tab.
  ZorvekSettings_Command(8);
  ZorvekSettings_SetTravelStatus("", false);
  ZorvekSettings_Command(6);
  EXPECT_TRUE(ZorvekSettings_IsOpen());
  ZorvekSettings_SetTravelStatus(nullptr, true);
  // The first confirm only asks; the request comes with the second. No move is needed in between,
  // unlike the quit question, which starts on Cancel.
  ZorvekSettings_Command(6);
  EXPECT_TRUE(ZorvekSettings_IsOpen());
  EXPECT_FALSE(ZorvekSettings_TakeReturnRequest());
  ZorvekSettings_Command(6);
  EXPECT_FALSE(ZorvekSettings_IsOpen());
  EXPECT_TRUE(ZorvekSettings_TakeReturnRequest());
  // Opening clears requests not yet taken.
  open();
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(2);
  ZorvekSettings_Command(6);
  // Reopens without taking the achievements request that was just raised.
  open();
  EXPECT_FALSE(ZorvekSettings_TakeAchievementsRequest());
}

// The overlay compares a new status with the one it holds after cleaning and cutting it. If it
// compared raw text, the second call would look like a change and cancel the confirmation.
TEST_F(Options, TravelStatusIsCleanedAndAChangeCancelsTheConfirmation) {
  ZorvekSettings_Command(8);
  std::string raw;
  for (int i = 0; i < 30; i++) raw += "Gate\tten\nsteps";  // 14 x 30 = 420 bytes
  // 300 bytes is longer than what the overlay keeps, so both the cutting and the replaced control
  // characters are tested.
  raw.resize(300);
  ZorvekSettings_SetTravelStatus(raw.c_str(), true);
  ZorvekSettings_Command(6);
  const u32 frame = 0xFF6E7076;
  ASSERT_EQ(pixel(29, 91), frame) << "the return confirmation shows";
  // The same status, as kept (blanks for the tab and line break, 255 bytes):
  // unchanged, so the confirmation stays.
  std::string kept = raw.substr(0, 255);
  for (char& c : kept)
    if (c == '\t' || c == '\n') c = ' ';
  ZorvekSettings_SetTravelStatus(kept.c_str(), true);
  EXPECT_EQ(pixel(29, 91), frame);
  ZorvekSettings_SetTravelStatus("Another room", true);
  EXPECT_NE(pixel(29, 91), frame) << "a changed status cancels it";
  // Opens the confirmation again under the new status, so the next call changes only the
  // availability and not the text.
  ZorvekSettings_Command(6);
  ZorvekSettings_SetTravelStatus("Another room", false);
  EXPECT_NE(pixel(29, 91), frame) << "so does the return going away";
}

// Draws what the overlay should show at a place into a panel-coloured
// buffer and compares that band of the picture.
void expect_band(const u32* got, int y0, int y1, void (*draw)(u32*), const char* what, int x0 = 8, int x1 = 632) {
  // Everything the callback doesn't draw stays panel-coloured, so the band must have no highlight
  // behind it. y1 and x1 are exclusive, and the default columns leave out 8 pixels at either side.
  // ASSERT ends the helper at the first wrong pixel, but the calling test goes on.
  std::vector<u32> want(640 * 360, kPanel);
  draw(want.data());
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++)
      ASSERT_EQ(got[y * 640 + x], want[y * 640 + x]) << what << " at " << x << "," << y;
}

TEST_F(Options, PictureProbes) {
  // Tab underline as wide as the active tab's name.
  for (int t = 0; t < 5; t++) {
    const int xs[5] = {200, 280, 360, 440, 520};
    const char* names[5] = {"Sound", "Journal", "Items", "Display", "Travel"};
    const u32* p = picture();
    const int w = ZorvekUI_TextWidth(names[t], 1);
    // Goes two pixels past each end, so an underline that is too wide fails as well as one that is
    // too narrow.
    for (int x = xs[t] - 2; x < xs[t] + w + 2; x++)
      EXPECT_EQ(p[53 * 640 + x] == kAccent && p[54 * 640 + x] == kAccent, x >= xs[t] && x < xs[t] + w)
          << names[t] << " x " << x;
    // Next tab; the fifth time round it wraps back to Sound, where the bar checks need to be.
    ZorvekSettings_Command(7);
  }
  // Volume bars: the first volume x 550 / 100 pixels in accent.
  ostrelvane_desktop_set_volume(35);
  ZorvekSoundtrack_SetVolume(7);
  const u32* p = picture();
  for (int row = 0; row < 2; row++) {
    // Integer division rounds down: 35 * 550 / 100 is 192 and 7 * 550 / 100 is 38. The bars start
    // at x 50, so the accent ends at 241 and at 87.
    const int fill = (row == 0 ? 35 : 7) * 550 / 100, y = 114 + 48 * row;
    for (int x = 50; x < 600; x++) ASSERT_EQ(p[y * 640 + x], x < 50 + fill ? kAccent : kRule) << row << " " << x;
  }
  // Row hints, then failure messages, at (28, 341).
  ZorvekSettings_Command(1);
  expect_band(picture(), 338, 353, [](u32* b) {
    ZorvekUI_SmallFit(b, 640, 360, 28, 341, "A / Enter: choose quit", kAccent, 582);
  }, "row 3 hint");
  // Saving never creates a missing file, so deleting it makes each save below fail.
  fs::remove(path);  // every write now fails
  ZorvekSettings_Command(1);
  ZorvekSettings_Command(1);
  // Two moves up from the quit row led to the soundtrack row; Left takes 7 to 2 and the save
  // fails, so the message replaces the row's hint.
  ZorvekSettings_Command(3);
  expect_band(picture(), 338, 353, [](u32* b) {
    ZorvekUI_SmallFit(b, 640, 360, 28, 341, "Music volume couldn't be saved. Try again from the launcher.", kAccent,
                      582);
  }, "volume failure");
  // Backwards from Sound: first Travel, then Display.
  ZorvekSettings_Command(8);
  ZorvekSettings_Command(8);  // Display
  ZorvekSettings_Command(6);  // the sword cue flips, its write fails
  // The file never had this key, so the cue started off and one flip turns it on.
  EXPECT_TRUE(ZorvekSettings_SwordRangeEnabled()) << "the change holds for this run";
  expect_band(picture(), 338, 353, [](u32* b) {
    ZorvekUI_SmallFit(b, 640, 360, 28, 341, "Setting couldn't be saved. The range cue applies for this session.",
                      kAccent, 582);
  }, "sword failure");
  // Called directly, as the program would after applying a zoom; the overlay remembers the failure
  // and shows it on the zoom row.
  EXPECT_FALSE(ZorvekSettings_SaveZoom(150));
  // Also takes the highlight off the sword row, which the last band check needs, since it expects
  // plain panel colour behind the text.
  ZorvekSettings_Command(2);  // the zoom row: its own failure first
  expect_band(picture(), 338, 353, [](u32* b) {
    ZorvekUI_SmallFit(b, 640, 360, 28, 341,
                      "Zoom applies now but couldn't be saved. Try again after restarting the program.", kAccent,
                      582);
  }, "zoom failure");
  // Display rows: "On" right-aligned at 602.
  expect_band(picture(), 94, 114, [](u32* b) {
    ZorvekUI_TextFit(b, 640, 360, 50, 94, "Sword range cue", 0xFFF6F1DF, 1, 564);
    // The value is right-aligned, so its start depends on the measured width.
    const int w = ZorvekUI_TextWidth("On", 1);
    ZorvekUI_TextFit(b, 640, 360, 602 - w, 94, "On", kAccent, 1, w + 12);
  }, "sword row");
}

// With the journal and the item guide on (a synthetic image and a table
// filled from it), the Items tab pages through the 25 entries.
class GuideOptions : public Options, protected zvtest::GuideImage {
 protected:
  // The table has to be injected before the two modules are initialized from the image, and both
  // must be ready before the base class opens the overlay. A failed ASSERT here makes the test
  // body be skipped, while TearDown still runs.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(inject(&error)) << error;
    init(rom);
    ASSERT_EQ(ZorvekItemGuide_Count(), 25u);
    Options::SetUp();
  }
  void TearDown() override {
    Options::TearDown();
    // Withdrawn before init runs again, so both modules are set up under the same conditions that
    // later tests will find.
    rom_contract_inject(nullptr);
    init(rom);
  }
  static void init(const std::vector<u8>& image) {
    ZorvekJournal_Init(image.data(), (u32)image.size());
    ZorvekItemGuide_Init(image.data(), (u32)image.size());
  }
};

TEST_F(GuideOptions, ItemsWrapAndPageByFive) {
  ZorvekSettings_Command(7);
  ZorvekSettings_Command(7);  // Items
  ZorvekSettings_Command(1);  // up from the first: the 25th
  const u32* p = picture();
  // Entry 25 is the fifth on its page, as 24 % 5 is 4. List rows are 34 pixels apart, so it is
  // probed at 91 + 4 * 34 = 227.
  EXPECT_EQ(p[227 * 640 + 262], kHighlight) << "the fifth entry of the last page";
  EXPECT_NE(p[91 * 640 + 262], kHighlight);
  expect_band(p, 274, 286, [](u32* b) { ZorvekUI_TextSmall(b, 640, 360, 28, 274, "Items 21-25 of 25", 0xFFBDB9AD); },
              "footer", 8, 270);
  ZorvekSettings_Command(2);  // wraps to the first
  // Fetched again after the command, because the earlier pointer isn't known to show the new
  // state.
  p = picture();
  EXPECT_EQ(p[91 * 640 + 262], kHighlight);
  expect_band(p, 274, 286, [](u32* b) { ZorvekUI_TextSmall(b, 640, 360, 28, 274, "Items 1-5 of 25", 0xFFBDB9AD); },
              "footer", 8, 270);
}

TEST_F(GuideOptions, ObserveGivesTheJournalAndOwnershipAGameInPlay) {
  std::vector<u8> wram(131072, 0);
  // True as soon as one pixel in the area differs from the panel colour; it tests that something
  // is drawn, not what it says.
  auto carried_line_drawn = [&] {
    const u32* p = picture();
    for (int y = 135; y < 147; y++)
      for (int x = 294; x < 400; x++)
        if (p[y * 640 + x] != kPanel) return true;
    return false;
  };
  ZorvekSettings_Command(7);
  ZorvekSettings_Command(7);
  ZorvekSettings_Observe(wram.data(), (u32)wram.size());
  EXPECT_TRUE(carried_line_drawn());
  // 1264 bytes is the smallest block taken as a game in play, so one byte less is treated like
  // none, even with a valid pointer.
  ZorvekSettings_Observe(wram.data(), 1263);
  EXPECT_FALSE(carried_line_drawn()) << "too short: no game in play";
  ZorvekSettings_Observe(wram.data(), 1264);
  EXPECT_TRUE(carried_line_drawn());
  ZorvekSettings_Observe(nullptr, 0);
  EXPECT_FALSE(carried_line_drawn());
  // The journal shows its chapter only with a game in play.
  ZorvekSettings_Command(8);
  // Copies the pixels, since both pictures may come from the same buffer and comparing pointers
  // later would prove nothing. The null block above means no game is in play yet.
  const std::vector<u32> without(picture(), picture() + 640 * 360);
  ZorvekSettings_Observe(wram.data(), (u32)wram.size());
  const std::vector<u32> with(picture(), picture() + 640 * 360);
  EXPECT_NE(with, without);
}

}  // namespace
