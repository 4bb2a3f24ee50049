// The exploration map overlay on the synthetic image: the pad's pan repeat and
// held buttons, the view scale and its clamp, the paged exit list, and the
// picture of the explored layout (also written as a PNG for review).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "game/menus/exploration_map.h"
#include "runtime/save_slots.h"
#include "tests/menus/exploration_map_support.h"
#include "tests/support/png.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using maptest::Rom;
using maptest::Wram;

namespace {

// Drives the overlay through commands, pad ticks and image requests, and checks the view, the
// pixels and the saved file that result. A test first edits the synthetic ROM and work RAM where
// it needs to, then calls init_and_observe() and opens the map. That order matters, because open()
// expects room 2 to be current already. The overlay keeps its state outside the fixture, so each
// test starts it again with Init.
constexpr u32 kRight = 1u << 7, kB = 1u << 0, kSelect = 1u << 2, kA = 1u << 8;

struct MapOverlay : ::testing::Test {
  Rom rom;
  Wram w;
  // Declared before dir, because members are initialised in declaration order and dir binds to a
  // field of root.
  maptest::ScratchSaveRoot root{"zv_map_overlay"};
  const fs::path& dir = root.dir;
  void init_and_observe() {
    ZorvekMap_Init(rom.b.data(), (u32)rom.b.size());
    ZorvekMap_Observe(w.p(), 1);
    ASSERT_EQ(zorvek_map_current(), 2u);
  }
  // Command 1 asks for the overlay and the poll opens it; held gives the buttons already down at
  // that moment. The expected position is two little-endian words of work RAM. The room is fixed
  // as 02, so this helper fits only tests where room 2 is current.
  void open(u32 held = 0) {
    ZorvekMap_Command(1);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZorvekMap_PollOpen(held));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[zorvek_map] open room02 position" +
                                                          std::to_string(w.b[0x0502] | w.b[0x0503] << 8) + "," +
                                                          std::to_string(w.b[0x0504] | w.b[0x0505] << 8) + "\n");
  }
  struct View {
    u32 selected, page;
    int zoom;
    double x, y;
  };
  View view() {
    View v;
    zorvek_map_view(&v.selected, &v.zoom, &v.x, &v.y, &v.page);
    return v;
  }
  double cx() { return view().x; }
  u32 page() { return view().page; }
  // Copies the pixels out, so that two pictures can be compared after a later call has drawn
  // again. A null pointer gives an empty vector.
  std::vector<u32> image() {
    u32* px = nullptr;
    int width = 0, height = 0;
    EXPECT_TRUE(ZorvekMap_Image(&px, &width, &height));
    EXPECT_EQ(width, kMapPanelWidth);
    EXPECT_EQ(height, kMapPanelHeight);
    return px ? std::vector<u32>(px, px + kMapPanelWidth * kMapPanelHeight) : std::vector<u32>();
  }
};

TEST_F(MapOverlay, HeldPanButtonRepeatsAfter250ThenEvery45Milliseconds) {
  init_and_observe();
  open();
  for (int i = 0; i < 3; i++) ZorvekMap_Command(10);  // zoom 3: the room pans
  // One pan is 24 panel pixels, so it covers fewer room pixels as the zoom grows: at 8 * 372 / 512
  // = 5.8125 it is about 4.13.
  const double step = 24 / zorvek_map_view_scale();
  const double start = cx();
  // The press at 1000 moves at once, the first repeat is due at 1250 and the next ones at 1295 and
  // 1340. The release at 1400 restarts the delay, so 1401 moves at once and 1600, only 199 ms
  // later, does not.
  const struct {
    u32 buttons, now;
    int moves;  // total moves after this tick
  } ticks[] = {{kRight, 1000, 1}, {kRight, 1100, 1}, {kRight, 1249, 1}, {kRight, 1250, 2}, {kRight, 1290, 2},
               {kRight, 1295, 3}, {kRight, 1340, 4}, {0, 1400, 4},       {kRight, 1401, 5}, {kRight, 1600, 5}};
  for (const auto& t : ticks) {
    ZorvekMap_Tick(t.buttons, t.now);
    EXPECT_NEAR(cx(), start + t.moves * step, 1e-9) << "at " << t.now;
  }
}

TEST_F(MapOverlay, ButtonsHeldAtOpeningActOnlyAfterARelease) {
  init_and_observe();
  open(kB | kA);
  ZorvekMap_Tick(kB | kA, 10);
  ZorvekMap_Tick(kB | kA, 2000);
  EXPECT_TRUE(ZorvekMap_IsOpen()) << "B held since opening does not close";
  // Only B is let go; A stays down throughout, so the close on the next tick comes from B's new
  // press.
  ZorvekMap_Tick(kA, 2010);
  ZorvekMap_Tick(kA | kB, 2020);
  EXPECT_FALSE(ZorvekMap_IsOpen()) << "pressed again, B closes";
  EXPECT_TRUE(fs::exists(dir / "zorvek-exploration.map")) << "closing saves";
}

TEST_F(MapOverlay, ScaleFollowsTheRoomAndZoomAndTheCentreIsClamped) {
  // Width and height are stored in units of 8 pixels: 256 * 8 = 2048 and 64 * 8 = 512. The smaller
  // of 668 / 2048 and 372 / 512 becomes the scale, so here the width decides.
  rom.w16(maptest::kTable + 5 * 56 + 3, 256);  // room 5: 2048 x 512
  rom.w16(maptest::kTable + 5 * 56 + 5, 64);
  init_and_observe();
  zorvek_map_open_for_tests(5);
  EXPECT_DOUBLE_EQ(zorvek_map_view_scale(), 668.0 / 2048);
  for (int i = 0; i < 4; i++) ZorvekMap_Command(10);
  EXPECT_DOUBLE_EQ(zorvek_map_view_scale(), 8 * 668.0 / 2048) << "zoom stops at 3";
  EXPECT_DOUBLE_EQ(cx(), 1024);
  // At scale 2.609 a pan covers about 9.2 room pixels and half the view is 128, so 98 pans take
  // the centre from 1024 to 1920. The remaining ones must change nothing.
  for (int i = 0; i < 200; i++) ZorvekMap_Command(7);
  EXPECT_DOUBLE_EQ(cx(), 2048 - 334 / zorvek_map_view_scale()) << "clamped to the right edge";
  ZorvekMap_Command(12);
  EXPECT_DOUBLE_EQ(zorvek_map_view_scale(), 668.0 / 2048);
  EXPECT_DOUBLE_EQ(cx(), 1024);

  // Command 5 without a known room only clamps; with one it centres on the hero.
  init_and_observe();
  open();
  for (int i = 0; i < 3; i++) ZorvekMap_Command(10);
  for (int i = 0; i < 100; i++) ZorvekMap_Command(7);
  const double edge = cx();
  EXPECT_GT(edge, 256);
  zorvek_map_set_current_for_tests(kMapRooms, 0, 0);
  ZorvekMap_Command(5);
  EXPECT_DOUBLE_EQ(cx(), edge);
  // Half the view is 334 / 5.8125, about 57.5 room pixels, so a centre at 8 would show space left
  // of the room and is moved to 57.5.
  zorvek_map_set_current_for_tests(2, 8, 8);
  ZorvekMap_Command(5);
  EXPECT_DOUBLE_EQ(cx(), 334 / zorvek_map_view_scale()) << "the hero's place, clamped";
}

TEST_F(MapOverlay, FourDestinationsPageThreeThenOneThenThreeAgain) {
  for (u32 i = 0; i < 4; i++) rom.exit(2, i, i % 2, i / 2, (u8)(10 + i));
  rom.exit(2, 4, 2, 0, 10);  // a second door to the first destination: no new number
  init_and_observe();
  open();
  const std::vector<u32> first = image();
  EXPECT_EQ(page(), 0u);
  ZorvekMap_Tick(kSelect, 10);
  const std::vector<u32> second = image();
  EXPECT_EQ(page(), 1u);
  EXPECT_NE(first, second);
  // The empty tick releases Select, so the next one counts as a new press.
  ZorvekMap_Tick(0, 20);
  ZorvekMap_Tick(kSelect, 30);
  EXPECT_EQ(image(), first) << "two pages: back to 1-3";
  EXPECT_EQ(page(), 0u);
}

TEST_F(MapOverlay, SelfTestOpensOnceAtItsFrameAndClosesOnTheTwelfthTick) {
  setenv("ZORVEK_MAP_SELFTEST_FRAME", "5", 1);
  init_and_observe();
  ZorvekMap_AfterFrame(4);
  EXPECT_FALSE(ZorvekMap_PollOpen(0));
  ZorvekMap_AfterFrame(5);
  open();
  testing::internal::CaptureStderr();
  image();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[zorvek_map] view current=02 selected=02 scenery=0 last_seen=0 size=0x0 archived=0\n");
  for (u32 t = 1; t <= 11; t++) ZorvekMap_Tick(0, t);
  EXPECT_TRUE(ZorvekMap_IsOpen());
  ZorvekMap_Tick(0, 12);
  EXPECT_FALSE(ZorvekMap_IsOpen());
  EXPECT_TRUE(fs::exists(dir / "zorvek-exploration.map")) << "the self-test's close saves";
  ZorvekMap_AfterFrame(6);
  EXPECT_FALSE(ZorvekMap_PollOpen(0)) << "once per run";
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run later.
  unsetenv("ZORVEK_MAP_SELFTEST_FRAME");
}

u32 at(const std::vector<u32>& p, int x, int y) { return p[(size_t)y * kMapPanelWidth + x]; }

TEST_F(MapOverlay, ExploredLayoutShowsGroundKindsHeroAndDoors) {
  w.metatile(3, 2, 2);
  w.metatile(4, 2, 3);
  rom.exit(2, 0, 3, 0, 9);  // a door at room (112, 16)
  rom.chest(2, 0, 0, 3, 5);  // a chest at (16, 112)
  w.hero(40, 40);
  init_and_observe();
  u32* px = nullptr;
  int width = 1, height = 1;
  EXPECT_FALSE(ZorvekMap_Image(&px, &width, &height)) << "closed";
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(width, 0);
  open();
  const std::vector<u32> p = image();
  const double s = zorvek_map_view_scale();
  EXPECT_DOUBLE_EQ(s, 372.0 / 512);
  // Maps a room point to its panel pixel, with the room's centre (256, 256) drawn at (354, 270).
  // For x = 112 this is -144 * 0.7266 = -104.6, floored to -105, which gives 249. Left of and
  // above the centre a plain cast would round towards zero and land one pixel off.
  auto panel = [&](double rx, double ry) {
    return at(p, 354 + (int)std::floor((rx - 256) * s), 270 + (int)std::floor((ry - 256) * s));
  };
  EXPECT_EQ(at(p, 0, 0), 0xFF080808u);
  EXPECT_EQ(panel(3 * 16 + 8, 2 * 16 + 8), 0xFF777466u) << "all four attribute bits";
  EXPECT_EQ(panel(4 * 16 + 8, 2 * 16 + 8), 0xFF4E6656u) << "some";
  EXPECT_EQ(panel(6 * 16 + 8, 6 * 16 + 8), 0xFF293D2Eu) << "none";
  EXPECT_NE(panel(10 * 16 + 8, 9 * 16 + 8), 0xFF293D2Eu) << "row 9 is beyond the hero's reach";
  EXPECT_EQ(panel(40, 40), 0xFFF5F1DFu) << "the hero's white disc";
  EXPECT_EQ(panel(112, 16), 0xFF000000u) << "the door's dark middle";
  // Dividing by s turns 3 panel pixels into room units, so the sample sits at x = 246, three
  // pixels left of the door's middle.
  EXPECT_EQ(panel(112 - 3 / s, 16), 0xFFEDC977u) << "the door's gold";
  EXPECT_EQ(panel(16 - 2 / s, 112 - 2 / s), 0xFFEDC977u) << "an unopened chest";
  // The title, the side panel's texts and the help lines are drawn.
  auto inked = [&](int x0, int y0, int x1, int y1, u32 colour) {
    // One pixel of the exact colour is enough, so this proves ink in the area and not the wording.
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++)
        if (at(p, x, y) == colour) return true;
    return false;
  };
  EXPECT_TRUE(inked(30, 18, 680, 58, 0xFFF5F1DFu)) << "title";
  EXPECT_TRUE(inked(714, 28, 800, 48, 0xFFEDC977u)) << "Area map";
  EXPECT_TRUE(inked(728, 91, 940, 111, 0xFFEDC977u)) << "Explored layout";
  EXPECT_TRUE(inked(728, 241, 940, 261, 0xFFBDB8A7u)) << "explored share";
  EXPECT_TRUE(inked(28, 505, 940, 525, 0xFFBDB8A7u)) << "help line 2";
  EXPECT_TRUE(zvtest::write_png(zvtest::build_dir() + "/tests/exploration_map.png", p.data(), kMapPanelWidth,
                                kMapPanelHeight, kMapPanelWidth));
}

}  // namespace
