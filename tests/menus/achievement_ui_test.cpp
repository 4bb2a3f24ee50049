// The achievements page and the unlock toast: navigation by commands and pad
// ticks read back through the picture, text and bar probes at their fixed
// places against the UI kit's own rendering, the line breaking, and the
// toast's life with pauses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/menus/achievement_ui.h"
#include "game/menus/menus.h"
#include "game/menus/zorvek_ui.h"
#include "tests/support/achievement_profile.h"

namespace {

// Drives the achievements page and the toast by numbered commands or by button masks with a time
// in milliseconds, and judges the result mostly from the pixels they return. Pictures are copied,
// so one state can be compared with a later one, and a text probe redraws the expected string on a
// blank canvas and compares a single box. Both fixtures reset the UI around each test, because the
// open page, its selection, the latched buttons and the toast live outside the fixture objects.
// Tests that depend on progress set up a profile before they open the page or start a toast.
constexpr u32 kB = 1 << 0, kSelect = 1 << 2, kUp = 1 << 4, kDown = 1 << 5, kLeft = 1 << 6, kRight = 1 << 7;
constexpr u32 kA = 1 << 8;
constexpr u32 kBackground = 0xFF08090D, kLight = 0xFFF6F1DF, kAccent = 0xFFF2CE7C, kMuted = 0xFFBDB9AD;
constexpr u32 kRule = 0xFF4E5056, kSelected = 0xFF292A32;
constexpr int kW = 640, kH = 360;

// Copies the picture out, so a later redraw cannot change one already taken. Without an image it
// returns zeros of the full size: the probes can still index it, and zero equals none of the
// colours above.
std::vector<u32> page() {
  u32* px = nullptr;
  int w = 0, h = 0;
  EXPECT_TRUE(ZorvekAchievementUI_Image(&px, &w, &h));
  EXPECT_EQ(w, kW);
  EXPECT_EQ(h, kH);
  return px ? std::vector<u32>(px, px + kW * kH) : std::vector<u32>((size_t)kW * kH, 0);
}

// The slot (0-4) whose row has the selection fill, -1 for none.
int selected_slot(const std::vector<u32>& p) {
  // Slot n has its text baseline at 89 + 36 * n, and the probe sits 21 pixels above it: y 68 for
  // slot 0, y 176 for slot 3. Column 610 lies to the right of the progress bars, which end at 603.
  for (int n = 0; n < 5; n++)
    if (p[(size_t)(89 + 36 * n - 21) * kW + 610] == kSelected) return n;
  return -1;
}

// Whether the box (x, y, w, h) of `p` shows `text` as the UI kit draws it
// there over `background` (small font when `scale` is 0; `fit` > 0 fits it).
bool shows(const std::vector<u32>& p, int x, int y, int w, int h, const char* text, u32 color, int scale,
           u32 background, int fit = 0) {
  // The canvas has the size of the page, so the text is drawn at the same coordinates and meets
  // the same edges. Its flat fill means that anything else inside the box, such as a bar or
  // another row's fill, counts as a mismatch.
  std::vector<u32> expected((size_t)kW * kH, background);
  if (scale == 0) {
    if (fit) ZorvekUI_SmallFit(expected.data(), kW, kH, x, y, text, color, fit);
    else ZorvekUI_TextSmall(expected.data(), kW, kH, x, y, text, color);
  } else {
    if (fit) ZorvekUI_TextFit(expected.data(), kW, kH, x, y, text, color, scale, fit);
    else ZorvekUI_Text(expected.data(), kW, kH, x, y, text, color, scale);
  }
  // Pixels outside the box are ignored, so a text wider or taller than the box is checked only in
  // part.
  for (int yy = y; yy < y + h; yy++)
    for (int xx = x; xx < x + w; xx++)
      if (p[(size_t)yy * kW + xx] != expected[(size_t)yy * kW + xx]) return false;
  return true;
}

class Page : public ::testing::Test {
 protected:
  void SetUp() override { ZorvekAchievementUI_Reset(); }
  void TearDown() override { ZorvekAchievementUI_Reset(); }
  // A failed ASSERT in a helper leaves only the helper, so the test itself goes on. Polling with
  // no buttons held leaves nothing latched for the ticks that follow.
  void open() {
    ZorvekAchievementUI_Open();
    ASSERT_TRUE(ZorvekAchievementUI_PollOpen(0));
  }
  // The picture with row `index` selected, reached by Home and single steps.
  std::vector<u32> at(u32 index) {
    // Command 6 makes the result independent of the row selected before. The index must stay below
    // 26, since a further step down wraps to row 0.
    ZorvekAchievementUI_Command(6);
    for (u32 i = 0; i < index; i++) ZorvekAchievementUI_Command(2);
    return page();
  }
};

// Records one reference picture for each of the 26 rows, then checks every move by comparing the
// page with the picture of the row it should reach.
TEST_F(Page, MovesWrapOverRowsAndPages) {
  zvtest::AchievementProfile profile({});
  open();
  std::vector<std::vector<u32>> pictures;
  for (u32 i = 0; i < 26; i++) {
    pictures.push_back(at(i));
    ASSERT_EQ(selected_slot(pictures.back()), (int)(i % 5)) << i;
  }
  // The slot check repeats every five rows and cannot tell row 2 from row 7. The references
  // identify a row only if its page shows in the picture too.
  EXPECT_NE(pictures[2], pictures[7]) << "pages must differ";
  // A page move is five rows: 3 goes to 8. The sixth page holds row 25 alone, so 23 + 5 = 28 lands
  // on 25, and only a further page move from there wraps to 0. Going back from row 2 also lands on
  // 25.
  const struct {
    u32 from;
    int command;  // 1 up, 2 down, 3 previous page, 4 next page, 7 last row
    u32 to;
  } cases[] = {{23, 4, 25}, {25, 4, 0}, {7, 3, 2}, {2, 3, 25}, {0, 1, 25}, {25, 2, 0},
               {3, 4, 8},   {12, 3, 7}, {20, 4, 25}, {4, 7, 25}};
  for (const auto& c : cases) {
    at(c.from);
    ZorvekAchievementUI_Command(c.command);
    EXPECT_TRUE(page() == pictures[c.to]) << c.from << " command " << c.command << " -> " << c.to;
  }
  // The pad moves the same way: Right from row 23, then Up from row 0.
  at(23);
  // A tick without buttons comes first, so that Right counts as a fresh press in the next one.
  ZorvekAchievementUI_Tick(0, 0);
  ZorvekAchievementUI_Tick(kRight, 16);
  EXPECT_TRUE(page() == pictures[25]);
  at(0);
  ZorvekAchievementUI_Tick(0, 32);
  ZorvekAchievementUI_Tick(kUp, 48);
  EXPECT_TRUE(page() == pictures[25]);
  ZorvekAchievementUI_Command(5);
  EXPECT_FALSE(ZorvekAchievementUI_IsOpen());
  // Calls the image function directly, because page() expects an image and would fail on a closed
  // page.
  u32* px = nullptr;
  int w = 0, h = 0;
  EXPECT_FALSE(ZorvekAchievementUI_Image(&px, &w, &h));
}

TEST_F(Page, ButtonsHeldAtOpeningDoNothingUntilPressedAgain) {
  for (const u32 held : {kB, kSelect, kA | kB}) {
    ZorvekAchievementUI_Open();
    // No poll precedes this tick, so the tick itself has to take the held buttons as already down.
    ZorvekAchievementUI_Tick(held, 0);  // the first tick latches
    ZorvekAchievementUI_Tick(held, 16);
    EXPECT_TRUE(ZorvekAchievementUI_IsOpen()) << held;
    // The release clears the latch; the same buttons then close the page at 48 ms, which shows
    // that the latch alone kept it open before.
    ZorvekAchievementUI_Tick(0, 32);
    ZorvekAchievementUI_Tick(held, 48);
    EXPECT_FALSE(ZorvekAchievementUI_IsOpen()) << held;
  }
  // A poll latches as well; a held direction does not move either.
  ZorvekAchievementUI_Open();
  ZorvekAchievementUI_PollOpen(kDown | kB);
  ZorvekAchievementUI_Tick(kDown | kB, 0);
  EXPECT_TRUE(ZorvekAchievementUI_IsOpen());
  EXPECT_EQ(selected_slot(page()), 0);
}

TEST_F(Page, HeldDirectionRepeatsAfter350ThenEvery90Ms) {
  open();
  // This empty tick ends the latching, so the press at 2000 is a fresh one and moves at once.
  ZorvekAchievementUI_Tick(0, 1000);
  std::vector<u32> moves;
  int slot = selected_slot(page());
  // Each step down changes the slot, even across a page boundary, so comparing slots misses no
  // move as long as a tick makes at most one.
  for (u32 t = 0; t <= 1000; t += 10) {
    ZorvekAchievementUI_Tick(kDown, 2000 + t);
    const int now = selected_slot(page());
    if (now != slot) moves.push_back(t);
    slot = now;
  }
  // After the press at 0 and the first repeat at 350, the times are 350 + 90 * k; the next, 1070,
  // falls outside the loop. Nine moves leave row 9 selected.
  EXPECT_EQ(moves, (std::vector<u32>{0, 350, 440, 530, 620, 710, 800, 890, 980}));
  // Released, the repeat starts over.
  ZorvekAchievementUI_Tick(0, 3100);
  // This press moves from row 9 to row 10, which is slot 0 of the third page. The tick at 3400
  // comes only 290 ms later, too early for a repeat.
  ZorvekAchievementUI_Tick(kDown, 3110);
  ZorvekAchievementUI_Tick(kDown, 3400);
  EXPECT_EQ(selected_slot(page()), 0) << "row 10 after one fresh press, no repeat before 350 ms";
}

TEST_F(Page, PictureShowsCountsBarsAndRows) {
  // level.2 (row 7) unlocked; level.5 (8), level.30 (11), treasure.10 (13)
  // and gold.1000 (21) part way.
  zvtest::AchievementProfile profile({{7, 2}, {8, 4}, {11, 29}, {13, 3}, {21, 999}});
  open();
  // Selecting row 5 brings up the second page while rows 7 and 8 keep the plain background that
  // the probes below expect.
  std::vector<u32> p = at(5);
  EXPECT_TRUE(shows(p, 26, 14, 300, 40, "Achievements", kLight, 2, kBackground));
  // The count is aligned to the right: its x is 606 less the measured width, so the text ends at
  // the same column whatever its length. The page number below is placed the same way.
  const int earned_w = ZorvekUI_TextWidth("1 / 26 earned", 1);
  EXPECT_TRUE(shows(p, 606 - earned_w, 27, earned_w, 20, "1 / 26 earned", kAccent, 1, kBackground));
  EXPECT_TRUE(shows(p, 28, 324, 582, 12, ZorvekAchievements_Status(), kMuted, 0, kBackground, 582));
  EXPECT_TRUE(shows(p, 28, 342, 580, 12, "Up/Down: select    Left/Right: page    B / Esc: close", kLight, 0,
                    kBackground));
  const int page_w = ZorvekUI_SmallWidth("Page 2 / 6");
  EXPECT_TRUE(shows(p, 606 - page_w, 253, page_w, 12, "Page 2 / 6", kMuted, 0, kBackground));
  EXPECT_TRUE(shows(p, 28, 278, 586, 20, "Defeat Ruvenne in the sixth lair.", kMuted, 1, kBackground, 586));
  // Row 7 (slot 2, baseline 161): trophy and "Earned" in the accent colour.
  EXPECT_EQ(p[145 * kW + 49], kAccent);
  EXPECT_EQ(p[(145 + 12) * kW + 54], kAccent);
  EXPECT_EQ(p[(145 + 5) * kW + 46], kAccent) << "left handle";
  EXPECT_EQ(p[(145 + 5) * kW + 47], kBackground) << "the handles are outlines";
  EXPECT_TRUE(shows(p, 76, 161, 100, 12, "Earned", kAccent, 0, kBackground));
  EXPECT_TRUE(shows(p, 76, 141, 360, 20, "First Steps", kAccent, 1, kBackground, 360));
  EXPECT_EQ(p[154 * kW + 500], kBackground) << "an unlocked row has no bar";
  // Row 8 (slot 3, baseline 197): locked box, "4 / 5", a bar of 4 x 160 / 5.
  EXPECT_EQ(p[184 * kW + 49], kRule);
  EXPECT_EQ(p[187 * kW + 52], kMuted);
  EXPECT_TRUE(shows(p, 76, 197, 100, 12, "4 / 5", kMuted, 0, kBackground));
  EXPECT_TRUE(shows(p, 76, 177, 360, 20, "Seasoned", kLight, 1, kBackground, 360));
  // Bars: row 8 on this page, rows 11 and 13 on the next, row 21 on page 5.
  const struct {
    u32 select, row;
    int fill;
  } bars[] = {{5, 8, 128}, {10, 11, 154}, {10, 13, 48}, {20, 21, 159}};
  // The fill is progress * 160 / target, rounded down: 29 of 30 gives 154, and 999 of 1000 gives
  // 159, so an unfinished row still shows a pixel of empty bar at its end.
  for (const auto& b : bars) {
    p = at(b.select);
    const int y = 89 + 36 * (int)(b.row % 5) - 7;
    // Checks the last filled column and the first empty one on each of the bar's four lines, which
    // pins the fill to the exact pixel.
    for (int yy = y; yy < y + 4; yy++) {
      EXPECT_EQ(p[(size_t)yy * kW + 444 + b.fill - 1], kAccent) << b.row;
      EXPECT_EQ(p[(size_t)yy * kW + 444 + b.fill], kRule) << b.row;
    }
    EXPECT_EQ(p[(size_t)(y - 1) * kW + 500], b.row % 5 == b.select % 5 ? kSelected : kBackground) << b.row;
    // Column 604 is the first one past the bar, 444 + 160.
    EXPECT_EQ(p[(size_t)y * kW + 604], kBackground) << b.row;
  }
  // A target of 1 shows "Locked" and no bar (row 0, unselected on page 1).
  p = at(1);
  EXPECT_TRUE(shows(p, 76, 89, 100, 12, "Locked", kMuted, 0, kBackground));
  EXPECT_EQ(p[82 * kW + 500], kBackground);
}

TEST_F(Page, SecretRowKeepsItsTextsUntilUnlocked) {
  // Each pass builds its own profile and opens the page again, so the second picture is drawn with
  // the row unlocked.
  for (const bool unlocked : {false, true}) {
    zvtest::AchievementProfile profile(unlocked ? std::vector<std::pair<u32, u32>>{{25, 1}}
                                                : std::vector<std::pair<u32, u32>>{});
    open();
    // Row 25 is alone on the last page and is selected here, so its texts lie on the selection
    // colour, while the description below the list keeps the page background.
    const std::vector<u32> p = at(25);
    const char* title = unlocked ? "Wrong Game?" : "A familiar stranger";
    const char* text = unlocked ? "Meet a visitor who does not belong in this world."
                                : "Find a traveler who has taken a wrong turn.";
    EXPECT_TRUE(shows(p, 76, 69, 360, 20, title, unlocked ? kAccent : kLight, 1, kSelected, 360)) << unlocked;
    EXPECT_TRUE(shows(p, 28, 278, 586, 40, text, kMuted, 1, kBackground, 586)) << unlocked;
    EXPECT_TRUE(shows(p, 76, 89, 100, 11, unlocked ? "Earned" : "Locked", unlocked ? kAccent : kMuted, 0, kSelected))
        << unlocked;
  }
}

// A space just after a full line still counts as a break, and a word longer than the limit is cut.
// When text remains after the second line, its last three characters become dots: "title that"
// turns into "title t...", while "B" is too short and stays as it is. Leading spaces are dropped,
// and a null text gives two empty lines.
TEST(AchievementWrap, BreaksAtTheLastSpaceWithinTheLimit) {
  const struct {
    const char* text;
    size_t limit;
    const char *first, *second;
  } cases[] = {
      {"Tablet of Hope", 14, "Tablet of Hope", ""},
      {"The Long Road Home", 14, "The Long Road", "Home"},
      {"A very long title that goes on", 14, "A very long", "title t..."},
      {"ABCDEFGHIJKLMNOPQRST", 14, "ABCDEFGHIJKLMN", "OPQRST"},
      {"ABCDEFGHIJKLMN OP", 14, "ABCDEFGHIJKLMN", "OP"},
      {"AAAAAAAAAAAAAA B CCCCCCCCCCCCCCCCC", 14, "AAAAAAAAAAAAAA", "B"},
      {"   Hi  ", 14, "Hi  ", ""},
      {"A\x01" "B\xC3", 14, "A?B?", ""},
      {"", 14, "", ""},
      {nullptr, 14, "", ""},
  };
  for (const auto& c : cases) {
    char first[80], second[80];
    zorvek_achievement_wrap(c.text, c.limit, true, first, second);
    EXPECT_STREQ(first, c.first) << (c.text ? c.text : "(null)");
    EXPECT_STREQ(second, c.second) << (c.text ? c.text : "(null)");
  }
  // The page keeps the bytes; lines of 78 break at the last space.
  const std::string words = std::string(70, 'x') + " " + std::string(20, 'y') + " z";
  char first[80], second[80];
  zorvek_achievement_wrap(words.c_str(), 78, false, first, second);
  EXPECT_EQ(std::string(first), std::string(70, 'x'));
  EXPECT_EQ(std::string(second), std::string(20, 'y') + " z");
}

class Toast : public ::testing::Test {
 protected:
  void SetUp() override { ZorvekAchievementUI_Reset(); }
  void TearDown() override { ZorvekAchievementUI_Reset(); }
  // Returns false when no toast is to be shown, which is not the same as inactive: a paused or
  // covered toast is still active. `out` is filled only on success.
  bool image(std::vector<u32>* out = nullptr) {
    u32* px = nullptr;
    int w = 0, h = 0;
    if (!ZorvekAchievementUI_ToastImage(&px, &w, &h)) return false;
    EXPECT_EQ(w, 144);
    EXPECT_EQ(h, 32);
    if (out) out->assign(px, px + 144 * 32);
    return true;
  }
};

TEST_F(Toast, StartsOnlyForAnUnlockedRowAndLastsFiveAndAHalfSeconds) {
  zvtest::AchievementProfile profile({{7, 2}, {8, 3}, {17, 1}});
  EXPECT_FALSE(ZorvekAchievementUI_StartToast(26, 0)) << "no such row";
  // The return value tells that the row exists, not that a toast began, so a locked row gives true
  // and leaves nothing active.
  EXPECT_TRUE(ZorvekAchievementUI_StartToast(8, 0));
  EXPECT_FALSE(ZorvekAchievementUI_ToastActive()) << "row 8 is locked";
  EXPECT_FALSE(image());
  ASSERT_TRUE(ZorvekAchievementUI_StartToast(7, 1000));
  EXPECT_TRUE(ZorvekAchievementUI_ToastActive());
  EXPECT_TRUE(image());
  ZorvekAchievementUI_Tick(0, 1000 + 5499);
  EXPECT_TRUE(ZorvekAchievementUI_ToastActive());
  ZorvekAchievementUI_Tick(0, 1000 + 5500);
  EXPECT_FALSE(ZorvekAchievementUI_ToastActive());
  EXPECT_FALSE(image());
  // Started while the map is open: paused at once, then shown in full.
  ZorvekAchievementUI_StartToast(17, 20000);
  ZorvekAchievementUI_PauseToast(true, 20000);
  ZorvekAchievementUI_Tick(0, 40000);
  EXPECT_TRUE(ZorvekAchievementUI_ToastActive());
  EXPECT_FALSE(image()) << "paused";
  // The pause lasts from 20000 to 50000 and moves the end from 25500 to 55500. Had this call
  // replaced the first time, the end would be 30500 and the toast would be gone at the next tick.
  ZorvekAchievementUI_PauseToast(true, 45000);  // a second pause keeps the first time
  ZorvekAchievementUI_PauseToast(false, 50000);
  ZorvekAchievementUI_Tick(0, 50000 + 5499);
  EXPECT_TRUE(image());
  // The open page hides it without stopping the clock.
  ZorvekAchievementUI_Open();
  EXPECT_FALSE(image());
  ZorvekAchievementUI_Close();
  EXPECT_TRUE(image());
  ZorvekAchievementUI_Tick(0, 50000 + 5500);
  EXPECT_FALSE(ZorvekAchievementUI_ToastActive());
}

TEST_F(Toast, PictureHoldsTheTitleInTwoLines) {
  zvtest::AchievementProfile profile({{17, 1}, {24, 1}});
  const struct {
    u32 row;
    const char *first, *second;
  } cases[] = {{17, "Tablet of Hope", ""}, {24, "The Long Road", "Home"}};
  for (const auto& c : cases) {
    // The second pass starts its toast while the first is still running, so the new one must
    // replace it.
    ZorvekAchievementUI_StartToast(c.row, 0);
    std::vector<u32> t;
    ASSERT_TRUE(image(&t));
    std::vector<u32> expected(144 * 32, kBackground);
    ZorvekUI_SmallFit(expected.data(), 144, 32, 28, 0, "Unlocked", kAccent, 114);
    ZorvekUI_SmallFit(expected.data(), 144, 32, 28, 10, c.first, kLight, 114);
    ZorvekUI_SmallFit(expected.data(), 144, 32, 28, 20, c.second, kLight, 114);
    // Compares only the text area: the one-pixel frame and the icon's columns left of 28 are
    // excluded, as the expected canvas does not draw them.
    for (int y = 1; y < 31; y++)
      for (int x = 28; x < 143; x++) ASSERT_EQ(t[y * 144 + x], expected[y * 144 + x]) << c.row << " " << x << "," << y;
    EXPECT_EQ(t[0], kAccent);
    EXPECT_EQ(t[31 * 144 + 143], kAccent);
    EXPECT_EQ(t[12 * 144 + 5 + 3], kAccent) << "trophy";
    EXPECT_EQ(t[(12 + 12) * 144 + 5 + 8], kAccent) << "trophy stem";
  }
}

}  // namespace
