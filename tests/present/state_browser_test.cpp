// The save-state browser: the STHB thumbnail file, scripted pad, key and clock
// runs through navigation, save, load and close on a real test ROM, the input
// guard, the composer's size check and the panel's page line and thumbnails.
#include <gtest/gtest.h>

#include <SDL_keycode.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/atomic_file_faults.h"
#include "present/features/osd.h"
#include "present/features/state_browser.h"
#include "runtime/save_slots.h"
#include "tests/present/timeline_fixture.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const char* what) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  size_t h = std::hash<std::string>{}(std::string(t->test_suite_name()) + "." + t->name()) % 1000000;
  fs::path p = fs::path(zvtest::build_dir()) / (std::string(what) + std::to_string(h));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

std::vector<u32> pattern_thumb(u32 seed) {
  std::vector<u32> t(kThumbPixels);
  for (int i = 0; i < kThumbPixels; i++) t[i] = 0xFF000000u | (u32)(i * 2654435761u + seed) >> 8;
  return t;
}

// The picture's thumbnail handed to the browser, as the host hands it over.
void note_picture(const u32* pixels) {
  std::vector<u32> thumb(kThumbPixels);
  snes_ovl_downsample_thumbnail(thumb.data(), pixels, 256, 224);
  snes_savestate_menu_note_thumbnail(thumb.data());
}

// Runs n frames, the browser seeing each picture as the host hands it over.
void run_frames(timeline::Console& c, int n) {
  for (int i = 0; i < n; i++) {
    c.run(0);
    note_picture(c.frame.data());
  }
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    snes_savestate_menu_reset();
    snes_osd_reset();
  }
  void TearDown() override {
    snes_savestate_menu_reset();
    snes_osd_reset();
    RtlSetSaveRoot(nullptr);
  }
  static void open() {
    snes_savestate_menu_poll_open(0);
    ASSERT_TRUE(snes_savestate_menu_poll_open(kPadMenuChord));
  }
  // Presses and releases pad buttons at time now.
  static void tap(int buttons, int now) {
    snes_savestate_menu_poll_nav(buttons, now);
    snes_savestate_menu_poll_nav(0, now);
  }
};

TEST_F(Browser, ThumbnailFileRoundTripsAndEveryMalformedFileIsRefused) {
  const fs::path dir = scratch("sthb");
  const std::string path = (dir / "save0.sav.thumb").string();
  const std::vector<u32> thumb = pattern_thumb(7);
  ASSERT_TRUE(snes_thumbnail_write(path.c_str(), thumb.data()));
  EXPECT_EQ(fs::file_size(path), 57356u);
  std::vector<u32> back(kThumbPixels, 0);
  ASSERT_TRUE(snes_thumbnail_read(path.c_str(), back.data()));
  EXPECT_EQ(back, thumb);
  const std::vector<u8> good = zvtest::read_file(path);
  EXPECT_EQ(std::vector<u8>(good.begin(), good.begin() + 12),
            std::vector<u8>({'S', 'T', 'H', 'B', 128, 0, 0, 0, 112, 0, 0, 0}));

  struct Bad {
    const char* what;
    std::function<void(std::vector<u8>&)> spoil;
  };
  const Bad bad[] = {
      {"empty", [](std::vector<u8>& b) { b.clear(); }},
      {"header only", [](std::vector<u8>& b) { b.resize(12); }},
      {"short header", [](std::vector<u8>& b) { b.resize(10); }},
      {"pixel block one byte short", [](std::vector<u8>& b) { b.pop_back(); }},
      {"magic", [](std::vector<u8>& b) { b[3] = 'X'; }},
      {"width 127", [](std::vector<u8>& b) { b[4] = 127; }},
      {"height 111", [](std::vector<u8>& b) { b[8] = 111; }},
      {"height with a high byte", [](std::vector<u8>& b) { b[11] = 1; }},
  };
  for (const Bad& k : bad) {
    std::vector<u8> bytes = good;
    k.spoil(bytes);
    const std::string p = (dir / "bad.thumb").string();
    std::ofstream(p, std::ios::binary | std::ios::trunc).write((const char*)bytes.data(), (std::streamsize)bytes.size());
    EXPECT_FALSE(snes_thumbnail_read(p.c_str(), back.data())) << k.what;
  }
  EXPECT_FALSE(snes_thumbnail_read((dir / "missing.thumb").string().c_str(), back.data()));
}

TEST_F(Browser, ChordOpensOnceAndHeldButtonsReachTheGameOnlyAfterRelease) {
  EXPECT_FALSE(snes_savestate_menu_poll_open(kPadSelect));
  EXPECT_TRUE(snes_savestate_menu_poll_open(kPadSelect | kPadR));
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_FALSE(snes_savestate_menu_poll_open(kPadSelect | kPadR));
  // B closes; Select+R still held does not open it again.
  snes_savestate_menu_poll_nav(kPadMenuChord | kPadB, 0);
  EXPECT_FALSE(snes_savestate_menu_is_open());
  EXPECT_FALSE(snes_savestate_menu_poll_open(kPadMenuChord));
  // The buttons held at closing are withheld until each is released.
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kPadMenuChord | kPadB | kPadA), kPadA);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kPadSelect | kPadA), kPadA);  // R and B released
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kPadSelect | kPadR), kPadR);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(0), 0);
  EXPECT_EQ(snes_savestate_menu_filter_guest_input(kPadSelect), kPadSelect);
  // Completing the chord again opens it; the chord pressed while open closes it.
  EXPECT_FALSE(snes_savestate_menu_poll_open(0));
  EXPECT_TRUE(snes_savestate_menu_poll_open(kPadMenuChord));
  snes_savestate_menu_poll_nav(kPadSelect, 0);
  snes_savestate_menu_poll_nav(kPadMenuChord, 0);
  EXPECT_FALSE(snes_savestate_menu_is_open());
}

TEST_F(Browser, NavigationWrapsAndRepeatsAfter350ThenEvery90Ms) {
  open();
  tap(kPadUp, 0);
  EXPECT_EQ(snes_savestate_menu_selected(), kBrowserQuickSlot);  // Up on slot 01
  tap(kPadDown, 10);
  EXPECT_EQ(snes_savestate_menu_selected(), 0);  // Down on the quick slot
  // Holding Down from t = 1000 (near the top of the tick range to cross its wrap).
  const int t0 = (int)0xFFFFFF00u;
  struct Step {
    int at, want;
  };
  const Step held[] = {{0, 1}, {349, 1}, {350, 2}, {439, 2}, {440, 3}, {529, 3}, {530, 4}, {620, 5}};
  for (const Step& s : held) {
    snes_savestate_menu_poll_nav(kPadDown, (int)((u32)t0 + (u32)s.at));
    EXPECT_EQ(snes_savestate_menu_selected(), s.want) << "at +" << s.at;
  }
  snes_savestate_menu_poll_nav(0, t0 + 700);
  snes_savestate_menu_poll_nav(kPadUp, t0 + 701);  // a new direction moves at once
  EXPECT_EQ(snes_savestate_menu_selected(), 4);

  struct Key {
    int key;
    bool repeat;
    int want;
  };
  const Key keys[] = {{'1', false, 0}, {'9', false, 8}, {'0', false, 9}, {SDLK_MINUS, false, 10},
                      {SDLK_EQUALS, false, 11}, {SDLK_q, false, 12}, {'3', true, 12}, {'x', false, 12}};
  for (const Key& k : keys) {
    snes_savestate_menu_handle_key(k.key, k.repeat);
    EXPECT_EQ(snes_savestate_menu_selected(), k.want) << k.key;
  }
  snes_savestate_menu_handle_key(SDLK_BACKSPACE, false);
  EXPECT_FALSE(snes_savestate_menu_is_open());
  snes_savestate_menu_handle_key('2', false);  // closed: ignored
  EXPECT_EQ(snes_savestate_menu_selected(), 12);
  open();  // the highlight survives closing
  EXPECT_EQ(snes_savestate_menu_selected(), 12);
  snes_savestate_menu_handle_key(SDLK_ESCAPE, false);
  EXPECT_FALSE(snes_savestate_menu_is_open());
}

TEST_F(Browser, PageLineAndRowsFollowTheHighlight) {
  open();
  auto page_matches = [](const char* text) {
    u32* px = nullptr;
    int w = 0, h = 0;
    EXPECT_TRUE(snes_savestate_menu_overlay_image(&px, &w, &h));
    EXPECT_EQ(w, 512);
    EXPECT_EQ(h, 448);
    std::vector<u32> want(512 * 10, 0xFF0F1118u);
    snes_ovl_draw_text(want.data(), 512, 10, 20, 0, text, 0xFF7F8796u, 1);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 200; x++)
        if (px[(42 + y) * 512 + x] != want[y * 512 + x]) return false;
    return true;
  };
  EXPECT_TRUE(page_matches("01-03 / 13"));
  snes_savestate_menu_handle_key(SDLK_EQUALS, false);  // index 11
  EXPECT_TRUE(page_matches("11-13 / 13"));
  snes_savestate_menu_handle_key(SDLK_q, false);
  EXPECT_TRUE(page_matches("11-13 / 13"));
  snes_savestate_menu_handle_key('5', false);
  EXPECT_TRUE(page_matches("04-06 / 13"));
  // The highlighted row (the middle one here) is framed in gold.
  u32* px = nullptr;
  snes_savestate_menu_overlay_image(&px, nullptr, nullptr);
  EXPECT_EQ(px[(112 + 52) * 512 + 20], 0xFFFFD24Du);
  EXPECT_EQ(px[52 * 512 + 20], 0xFF303746u);
  snes_savestate_menu_close();
  EXPECT_FALSE(snes_savestate_menu_overlay_image(&px, nullptr, nullptr));
  EXPECT_EQ(px, nullptr);
}

u32 g_browser_ticks = 0;
u32 browser_ticks() { return g_browser_ticks; }

// The display draws no message over the browser; the panel's status line, under
// the key hints, shows it while it lasts and then the panel's own status again.
TEST_F(Browser, TheStatusLineShowsTheDisplaysMessageWhileItLasts) {
  const OsdClock clock = {browser_ticks, nullptr, nullptr};
  g_browser_ticks = 1000;
  snes_osd_set_clock(&clock);
  open();
  // The panel's own status line, as it is before any message: an empty slot chosen.
  snes_savestate_menu_handle_key('5', false);
  snes_osd_set_overlay(OsdOverlay::Browser);
  tap(kPadA, 0);
  ASSERT_STREQ(snes_savestate_menu_status(), "SLOT 05 IS EMPTY");
  g_browser_ticks += 5000;  // its own message has gone
  auto line_is = [](const char* text, int y) {
    u32* px = nullptr;
    EXPECT_TRUE(snes_savestate_menu_overlay_image(&px, nullptr, nullptr));
    std::vector<u32> want(512 * 10, 0xFF171B25u);
    snes_ovl_draw_text(want.data(), 512, 10, 20, 0, text, y == 436 ? 0xFFFFD24Du : 0xFFB8BDC8u, 1);
    for (int r = 0; r < 8; r++)
      for (int x = 0; x < 512; x++)
        if (px[(y + r) * 512 + x] != want[r * 512 + x]) return false;
    return true;
  };
  const char* hints = "KEYS: ARROWS SLOT  X LOAD  S SAVE  ESC BACK  Q QUICK";
  EXPECT_TRUE(line_is("SLOT 05 IS EMPTY", 436));
  snes_osd_push("Window scale 2x", 2000);
  EXPECT_TRUE(line_is("WINDOW SCALE 2X", 436));
  EXPECT_TRUE(line_is(hints, 422));
  int w = 0, h = 0;
  EXPECT_FALSE(snes_osd_image(nullptr, &w, &h)) << "a message picture over the panel";
  // Longer than the line (58 characters): what fits of it.
  snes_osd_push("Slot 3 is damaged: its integrity check failed at the end of the file", 2000);
  EXPECT_TRUE(line_is("SLOT 3 IS DAMAGED: ITS INTEGRITY CHECK FAILED AT THE END O", 436));
  g_browser_ticks += 2001;
  EXPECT_TRUE(line_is("SLOT 05 IS EMPTY", 436));
  snes_osd_set_overlay(OsdOverlay::None);
  snes_osd_set_clock(nullptr);
}

u32 g_composed = 0;
int g_compose_w = 0, g_compose_h = 0;
bool composer(u32* buffer, int capacity, int* w, int* h) {
  if (g_compose_w > 0 && g_compose_h > 0 && (i64)g_compose_w * g_compose_h <= capacity)
    for (int i = 0; i < g_compose_w * g_compose_h; i++) buffer[i] = g_composed;
  *w = g_compose_w;
  *h = g_compose_h;
  return true;
}

TEST_F(Browser, SaveLoadAndEmptySlotsOnATestRom) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  const fs::path root = scratch("brw");
  ASSERT_TRUE(RtlSetSaveRoot(root.string().c_str()));
  auto frame = [&](int n) { run_frames(c, n); };
  frame(5);
  std::vector<u32> thumb_then(kThumbPixels);
  snes_ovl_downsample_thumbnail(thumb_then.data(), c.frame.data(), 256, 224);
  const std::vector<u8> wram_then(g_ram, g_ram + kSnesWramSize);

  open();
  snes_savestate_menu_handle_key('5', false);
  tap(kPadA, 0);  // slot index 4 has no file
  EXPECT_STREQ(snes_savestate_menu_status(), "SLOT 05 IS EMPTY");
  EXPECT_TRUE(snes_savestate_menu_is_open());
  int w = 0, h = 0;
  ASSERT_TRUE(snes_osd_image(nullptr, &w, &h));
  EXPECT_EQ(w, 15 * 16 + 8);  // "Slot 5 is empty"

  snes_savestate_menu_handle_key('1', false);
  tap(kPadX, 10);
  EXPECT_STREQ(snes_savestate_menu_status(), "SAVED SLOT 01");
  EXPECT_TRUE(snes_savestate_menu_is_open());
  ASSERT_TRUE(snes_osd_image(nullptr, &w, &h));
  EXPECT_EQ(w, 12 * 16 + 8);  // "Slot 1 saved"
  EXPECT_TRUE(fs::file_size(root / "save0.sav") > 0);
  ASSERT_EQ(fs::file_size(root / "save0.sav.thumb"), 57356u);
  std::vector<u32> stored(kThumbPixels);
  ASSERT_TRUE(snes_thumbnail_read((root / "save0.sav.thumb").string().c_str(), stored.data()));
  EXPECT_EQ(stored, thumb_then);
  // The panel shows it in the first row's picture area, inside its outline.
  u32* px = nullptr;
  ASSERT_TRUE(snes_savestate_menu_overlay_image(&px, nullptr, nullptr));
  EXPECT_EQ(px[55 * 512 + 108], 0xFF3A4352u);
  EXPECT_EQ(px[56 * 512 + 109], stored[1 * 128 + 1]);
  EXPECT_EQ(px[(55 + 98) * 512 + 108 + 114], stored[(98 * 112 / 100) * 128 + 114 * 128 / 116]);

  // The quick slot saves with its own texts.
  snes_savestate_menu_handle_key(SDLK_q, false);
  tap(kPadX, 20);
  EXPECT_STREQ(snes_savestate_menu_status(), "QUICK STATE SAVED");
  EXPECT_TRUE(fs::exists(root / "savequick.sav.thumb"));

  tap(kPadB, 30);
  ASSERT_FALSE(snes_savestate_menu_is_open());
  frame(20);
  g_ram[0x1F000] ^= 0xFF;  // the game moved on
  open();
  snes_savestate_menu_handle_key('1', false);
  tap(kPadA, 40);
  EXPECT_FALSE(snes_savestate_menu_is_open());  // a successful load closes
  EXPECT_TRUE(std::vector<u8>(g_ram, g_ram + kSnesWramSize) == wram_then);
  ASSERT_TRUE(snes_osd_image(nullptr, &w, &h));
  EXPECT_EQ(w, 13 * 16 + 8);  // "Slot 1 loaded"

  // Slots that cannot be loaded say so in their rows before they are chosen,
  // and choosing one keeps the browser open with the slot and the reason.
  std::ofstream(root / "save2.sav", std::ios::binary) << "not a state";
  u8 other[32];
  std::memset(other, 0x5A, 32);
  RtlSetSnapshotImageDigest(other);
  ASSERT_TRUE(RtlSaveSnapshot((root / "save3.sav").string().c_str()));
  u8 mine[32];
  std::memset(mine, 0x11, 32);
  RtlSetSnapshotImageDigest(mine);
  open();
  snes_savestate_menu_handle_key('3', false);  // rows 2 to 4 in view
  ASSERT_TRUE(snes_savestate_menu_overlay_image(&px, nullptr, nullptr));
  // The note under each row's date: red for damage, amber for another image's.
  auto row_has = [&](int row, u32 colour) {
    for (int y = 52 + 112 * row + 58; y < 52 + 112 * row + 68; y++)
      for (int x = 242; x < 492; x++)
        if (px[y * 512 + x] == colour) return true;
    return false;
  };
  EXPECT_FALSE(row_has(0, 0xFFFF6B6Bu) || row_has(0, 0xFFFFB04Du)) << "slot 2 is empty";
  EXPECT_TRUE(row_has(1, 0xFFFF6B6Bu)) << "slot 3 shows as damaged";
  EXPECT_TRUE(row_has(2, 0xFFFFB04Du)) << "slot 4 shows as another image's";
  tap(kPadA, 50);
  EXPECT_STREQ(snes_savestate_menu_status(), "SLOT 3 IS DAMAGED: ITS INTEGRITY CHECK FAILED");
  EXPECT_STREQ(snes_osd_message(), "Slot 3 is damaged: its integrity check failed");
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_TRUE(std::vector<u8>(g_ram, g_ram + kSnesWramSize) == wram_then);
  snes_savestate_menu_handle_key('4', false);
  tap(kPadA, 60);
  EXPECT_STREQ(snes_savestate_menu_status(), "SLOT 4 BELONGS TO ANOTHER GAME IMAGE");
  EXPECT_STREQ(snes_osd_message(), "Slot 4 belongs to another game image");
  EXPECT_TRUE(snes_savestate_menu_is_open());
  EXPECT_TRUE(std::vector<u8>(g_ram, g_ram + kSnesWramSize) == wram_then);
  RtlSetSnapshotImageDigest(nullptr);
}

// A slot saved again whose picture cannot be written, or that has no picture to
// write, keeps no picture of the state it replaced.
TEST_F(Browser, ASlotSavedWithoutItsOwnPictureKeepsNoOlderOne) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  const fs::path root = scratch("brw_stale");
  ASSERT_TRUE(RtlSetSaveRoot(root.string().c_str()));
  auto frame = [&](int n) { run_frames(c, n); };
  auto save_slot_1 = [&](int now) {
    open();
    snes_savestate_menu_handle_key('1', false);
    tap(kPadX, now);
    EXPECT_STREQ(snes_savestate_menu_status(), "SAVED SLOT 01");
    tap(kPadB, now + 1);
  };
  const fs::path thumb = root / "save0.sav.thumb";
  frame(5);
  save_slot_1(0);
  ASSERT_TRUE(fs::exists(thumb));

  // The picture's temporary file cannot be made: the state is saved, its picture is not.
  frame(5);
  PlatformFileFault no_picture;  // the state's file is created first, then the picture's
  no_picture.by_op = true;
  no_picture.fail_at = 2;
  platform_file_faults_arm(no_picture);
  testing::internal::CaptureStderr();
  save_slot_1(10);
  const std::string said = testing::internal::GetCapturedStderr();
  platform_file_faults_disarm();
  EXPECT_FALSE(fs::exists(thumb)) << "the older picture stood beside the new state";
  EXPECT_NE(said.find("could not be written; the older one is removed"), std::string::npos) << said;

  // With a picture again, and then saved before any frame was seen.
  frame(1);
  save_slot_1(20);
  ASSERT_TRUE(fs::exists(thumb));
  snes_savestate_menu_reset();
  save_slot_1(30);
  EXPECT_FALSE(fs::exists(thumb));
}

// A slot saved outside the browser (the host's save keys, input scripts) gets
// the picture of the frame it holds too, through the hook the host installs.
TEST_F(Browser, ASlotSavedByItsKeyGetsItsPicture) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  const fs::path root = scratch("brw_key");
  ASSERT_TRUE(RtlSetSaveRoot(root.string().c_str()));
  const fs::path thumb = root / "save3.sav.thumb";
  std::ofstream(thumb, std::ios::binary) << "an older picture";
  RtlSetSlotSavedHook(snes_savestate_menu_note_slot_saved);
  run_frames(c, 5);
  std::vector<u32> shown(kThumbPixels);
  snes_ovl_downsample_thumbnail(shown.data(), c.frame.data(), 256, 224);
  testing::internal::CaptureStdout();
  const bool saved = RtlSaveLoad(1, 3);
  testing::internal::GetCapturedStdout();
  RtlSetSlotSavedHook(nullptr);
  ASSERT_TRUE(saved);
  std::vector<u32> stored(kThumbPixels);
  ASSERT_TRUE(snes_thumbnail_read(thumb.string().c_str(), stored.data()));
  EXPECT_EQ(stored, shown);
}

TEST_F(Browser, ComposedThumbnailsAreTakenOnlyWhenTheyFit) {
  timeline::Console c;
  TIMELINE_BOOT(c, "CPUMSC");
  const fs::path root = scratch("cmp");
  ASSERT_TRUE(RtlSetSaveRoot(root.string().c_str()));
  c.run(0);
  note_picture(c.frame.data());
  std::vector<u32> live(kThumbPixels);
  snes_ovl_downsample_thumbnail(live.data(), c.frame.data(), 256, 224);
  snes_savestate_menu_set_compose(composer);
  struct Case {
    int w, h;
    bool taken;
  };
  // 65,536 x 65,537 wraps to 65,536 in 32 bits; the check is made in 64.
  const Case cases[] = {{512, 448, true}, {513, 512, false}, {65536, 65537, false}, {0, 224, false}};
  for (const Case& k : cases) {
    g_compose_w = k.w;
    g_compose_h = k.h;
    g_composed = 0xFF00AA00u + (u32)k.w;
    open();
    tap(kPadX, 0);
    ASSERT_STREQ(snes_savestate_menu_status(), "SAVED SLOT 01");
    std::vector<u32> stored(kThumbPixels);
    ASSERT_TRUE(snes_thumbnail_read((root / "save0.sav.thumb").string().c_str(), stored.data()));
    if (k.taken) {
      EXPECT_EQ(stored, std::vector<u32>(kThumbPixels, g_composed)) << k.w << "x" << k.h;
      live = stored;  // the composed picture is the live thumbnail from now on
    } else {
      EXPECT_EQ(stored, live) << k.w << "x" << k.h;
    }
    snes_savestate_menu_close();
  }
}

TEST_F(Browser, ViewportIsTheLargestCentredFourByThree) {
  int x, y, w, h;
  snes_savestate_menu_viewport(1920, 1080, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({240, 0, 1440, 1080}));
  snes_savestate_menu_viewport(800, 1000, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 200, 800, 600}));
  snes_savestate_menu_viewport(0, 1000, &x, &y, &w, &h);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({0, 0, 0, 0}));
  snes_savestate_menu_viewport(640, 480, nullptr, nullptr, &w, nullptr);
  EXPECT_EQ(w, 640);
}

}  // namespace
