// The cameo on the synthetic image, drawn through the real picture unit: its
// state tables (site, actors, adjacency, ROM contract), the per-line capture
// and what breaks it, the occlusion mask against the picture unit's own sprite
// pixels, the drawing into views of two widths, and the dialogue.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/features/cameo_scene.h"
#include "tests/support/png.h"
#include "tests/support/support.h"

namespace {

using cameo_test::kGeneration;

// Puts the cameo on a synthetic console picture and compares its mask, pixels and dialogue with
// values worked out here. A test sets WRAM, registers and sprites, runs frame to capture them line
// by line, then draws into a view buffer or reads the feature's state through view. Talking needs
// a frame that was captured and also drawn, with the hero next to the cameo. The feature keeps its
// state between calls, so a changed ROM needs Init again, and changed WRAM needs Observe or a new
// frame before view shows it.
constexpr int kBoxLeft = 118, kBoxTop = 76;  // 1222 - 1104, 973 - 897
constexpr u32 kSentinel = 0x5A5A5A5A;

struct Cameo : cameo_test::Scene {
  // The hero below the cameo, facing up at it, with its sprites over the box
  // and two sprites that are not the hero's.
  void hero_in_front() {
    hero(1232, 1020, 3);
    ppu_test::set_sprite(h.ppu, 0, kBoxLeft + 2, kBoxTop + 18, 0x0F, 0xC0 | 0x30, true);
    ppu_test::set_sprite(h.ppu, 1, kBoxLeft + 14, kBoxTop + 30, 0x21, 0x80 | 0x32, false);
  }
  void strangers(bool on) {
    ppu_test::set_sprite(h.ppu, 2, kBoxLeft + 6, on ? kBoxTop + 5 : 240, 0x40, 0x30, true);
    ppu_test::set_sprite(h.ppu, 3, kBoxLeft - 4, on ? kBoxTop : 240, 0x05, 0x31, true);
  }
  // The pitch is in pixels here and in bytes for DrawView. Two rows beyond the height stay filled
  // with the sentinel, so a write just past the view is found.
  bool draw(std::vector<u32>* view, int width, int height, int pitch, int x_offset, u32 now = 0) {
    view->assign((size_t)pitch * (height + 2), kSentinel);
    return ZorvekEasterEgg_DrawView(view->data(), pitch * 4, width, height, now, kGeneration, x_offset, 0);
  }
  // The view as it must look: the art frame at the box minus the mask.
  std::vector<u32> expected(int width, int height, int pitch, int left, int top, int art) {
    std::vector<u32> want((size_t)pitch * (height + 2), kSentinel);
    const ZorvekEasterEggView v = view();
    for (int r = 0; r < kCameoHeight; r++)
      for (int c = 0; c < kCameoWidth; c++) {
        const int x = left + c, y = top + r;
        // Pixels cut off by the view, covered by the hero or of colour index 0 keep the sentinel.
        // At camera 1229 with no offset the box starts at 1222 - 1229 = -7, so its first 7 columns
        // are skipped.
        if (x < 0 || x >= width || y < 0 || y >= height || v.mask[r][c] || !kCameoFrames[art][r][c]) continue;
        want[(size_t)y * pitch + x] = kCameoPalette[kCameoFrames[art][r][c]];
      }
    return want;
  }
};

// The rows fit a zone of less than 64 px on both axes at once and a status of at least $C0: an
// actor at 63, 63 hides the cameo, one at 64, 0 does not.
TEST_F(Cameo, ActorsNearTheAnchorHideItAndRemoveItsBody) {
  frame();
  ASSERT_TRUE(ZorvekDialogueFont_Ready());
  const struct {
    const char* name;
    u8 status;
    i32 dx, dy;
    bool clear;
  } cases[] = {{"none", 0, 0, 0, true},           {"64 px right", 0xC0, 64, 0, true},
               {"63 px right and down", 0xC0, 63, 63, false}, {"64 px above", 0xC0, -40, -64, true},
               {"on the anchor", 0xC4, 0, 0, false},        {"inactive on the anchor", 0xBF, 0, 0, true}};
  for (const auto& c : cases) {
    actor(5, c.status, (u16)(kCameoAnchorX + c.dx), (u16)(kCameoAnchorY + c.dy));
    ZorvekEasterEgg_Observe(wram.data(), (u32)wram.size(), kGeneration, true);
    i32 x = 0, y = 0;
    EXPECT_EQ(view().site_clear, c.clear) << c.name;
    EXPECT_EQ(ZorvekEasterEgg_CollisionBody(wram.data(), kGeneration, &x, &y), c.clear) << c.name;
    if (c.clear) {
      EXPECT_TRUE(x == kCameoAnchorX && y == kCameoAnchorY) << c.name;
    }
  }
  actor(5, 0, 0, 0);
  i32 x, y;
  EXPECT_FALSE(ZorvekEasterEgg_CollisionBody(wram.data(), kGeneration + 1, &x, &y)) << "another generation";
  // No Observe follows this change, so CollisionBody has to look at the attributes and the room in
  // the WRAM it is handed at each call.
  wram[0x2000] = 0x01;  // the walkable metatile's first attribute: a wall
  EXPECT_FALSE(ZorvekEasterEgg_CollisionBody(wram.data(), kGeneration, &x, &y));
  wram[0x2000] = 0x05;
  EXPECT_TRUE(ZorvekEasterEgg_CollisionBody(wram.data(), kGeneration, &x, &y));
  wram[0x048E] = 3;  // another room
  EXPECT_FALSE(ZorvekEasterEgg_CollisionBody(wram.data(), kGeneration, &x, &y));
}

// The rows put the limit at 36 px from (1232, 1008) on either axis, inclusive: 1196 counts and
// 1195 does not. The hero must also stand still and face the anchor's side; on the anchor itself
// facing 0 passes, while 4 is refused.
TEST_F(Cameo, AdjacencyDependsOnWhereTheHeroFaces) {
  const struct {
    u16 x, y;
    u8 facing;
    u16 moving;
    bool adjacent;
  } cases[] = {{1232, 1020, 3, 0, true},  {1232, 1020, 1, 0, false}, {1232, 1008, 0, 0, true},
               {1232, 1008, 4, 0, false}, {1232, 1010, 2, 1, false}, {1196, 990, 0, 0, true},
               {1195, 990, 0, 0, false},  {1268, 1026, 2, 0, true},  {1214, 972, 1, 0, true},
               {1214, 972, 3, 0, false},  {1250, 1044, 3, 0, true},  {1250, 1045, 3, 0, false}};
  for (const auto& c : cases) {
    hero(c.x, c.y, c.facing);
    put16(0x0514, c.moving);
    ZorvekEasterEgg_Observe(wram.data(), (u32)wram.size(), kGeneration, true);
    EXPECT_EQ(view().adjacent, c.adjacent) << c.x << "," << c.y << " facing " << (int)c.facing;
  }
}

TEST_F(Cameo, AnyChangedByteOfItsSpansKeepsItOff) {
  for (u32 offset : {0x18000u, 0x183FFu, 0x2B2DFu, 0x8385u}) {
    rom[offset] ^= 0x40;
    // Qualification is decided in Init, so the flipped bit has no effect until it runs again.
    ZorvekEasterEgg_Init(rom.data(), (u32)rom.size());
    frame();
    std::vector<u32> px;
    EXPECT_FALSE(view().qualified) << std::hex << offset;
    EXPECT_FALSE(draw(&px, 256, 224, 256, 0)) << std::hex << offset;
    rom[offset] ^= 0x40;
  }
  // The ROM is whole again here, so the missing contract entry is the only reason left to refuse.
  rom_contract_inject(nullptr);  // the shipped, empty table
  ZorvekEasterEgg_Init(rom.data(), (u32)rom.size());
  frame();
  std::vector<u32> px;
  EXPECT_FALSE(draw(&px, 256, 224, 256, 0));
}

TEST_F(Cameo, FramesWhosePictureChangesMidwayShowNothing) {
  const struct {
    const char* name;
    int line;
    std::function<void(Cameo&)> change;
    int hdma_line;
  } cases[] = {
      {"a steady frame", -1, nullptr, -1},
      {"scroll changed at line 100", 100, [](Cameo& s) { s.scroll(1105, 896); }, -1},
      {"vertical scroll changed at line 200", 200, [](Cameo& s) { s.scroll(1104, 890); }, -1},
      {"HDMA active", -1, nullptr, 50},
      {"a window at line 80", 80, [](Cameo& s) { s.h.reg(0x23, 0x02); }, -1},
      {"colour math at line 120", 120, [](Cameo& s) { s.h.reg(0x31, 0x01); }, -1},
      {"display dimmed at line 10", 10, [](Cameo& s) { s.h.reg(0x00, 0x0E); }, -1},
      {"camera moved at line 150", 150, [](Cameo& s) { s.put16(0x0480, 1105); }, -1},
  };
  for (const auto& c : cases) {
    // Sets the scene up again, since a row's change to a register or the camera would otherwise
    // carry into the next row.
    program();
    put16(0x0480, cam_x);
    frame(c.line, [&] { c.change(*this); }, c.hdma_line);
    std::vector<u32> px;
    const bool steady = c.line < 0 && c.hdma_line < 0;
    EXPECT_EQ(view().kept_valid, steady) << c.name;
    EXPECT_EQ(draw(&px, 256, 224, 256, 0), steady) << c.name;
  }
}

TEST_F(Cameo, TheMaskIsWhatThePictureUnitDrawsOfTheHerosSprites) {
  hero_in_front();
  strangers(true);
  frame();
  // Copied before the strangers leave, so the mask was built with all four sprites present and
  // must still hold only the hero's two.
  const ZorvekEasterEggView v = view();
  // The hero's sprites alone, drawn by the picture unit.
  strangers(false);
  h.render();
  // (5, 5) is away from both hero sprites, which start at (120, 94) and (132, 106); a pixel in the
  // box that differs from it is taken as sprite.
  const u32 backdrop = h.px(5, 5);
  int covered = 0;
  for (int r = 0; r < kCameoHeight; r++)
    for (int c = 0; c < kCameoWidth; c++) {
      const bool opaque = h.px(kBoxLeft + c, kBoxTop + r) != backdrop;
      EXPECT_EQ(v.mask[r][c] != 0, opaque) << c << "," << r;
      covered += opaque;
    }
  EXPECT_GT(covered, 20);
  EXPECT_LT(covered, kCameoWidth * kCameoHeight / 2);
  // With the hero above the cameo, the cameo is drawn over the hero.
  hero(1232, 1000, 1);
  frame();
  const ZorvekEasterEggView above = view();
  EXPECT_EQ(std::count(&above.mask[0][0], &above.mask[0][0] + sizeof above.mask, 1), 0);
}

// The left edge is x_offset + 1222 - camera: 118 or 246 at 1104, -7 or 121 at 1229, and 380 or 508
// at 842. Of the last pair, 380 lies right of the 256 px view, and 508 leaves only 4 columns
// inside the 512 px one.
TEST_F(Cameo, DrawsTheArtFrameAtTheScrollMinusTheMaskInViewsOfBothWidths) {
  const struct {
    u16 cam_x;
    int width, pitch, x_offset;
  } cases[] = {{1104, 256, 256, 0}, {1104, 512, 520, 128}, {1229, 256, 300, 0},
               {1229, 512, 512, 128}, {842, 512, 512, 128}, {842, 256, 256, 0}};
  for (const auto& c : cases) {
    cam_x = c.cam_x;
    put16(0x0480, cam_x);
    program();
    hero_in_front();
    // hero_in_front places this sprite for camera 1104; moving it keeps it over the box at the
    // other cameras.
    ppu_test::set_sprite(h.ppu, 0, 1222 - cam_x + 2, kBoxTop + 18, 0x0F, 0xC0 | 0x30, true);
    frame();
    const ZorvekEasterEggView v = view();
    // The mask covers sprites of the 256 px console picture, so at camera 842 the wide view shows
    // the cameo with an empty mask.
    const bool on_screen = 1222 - cam_x < 256;
    EXPECT_EQ(std::count(&v.mask[0][0], &v.mask[0][0] + sizeof v.mask, 1) > 0, on_screen) << c.cam_x;
    ASSERT_TRUE(view().kept_valid);
    const int left = c.x_offset + 1222 - cam_x;
    const bool inside = left < c.width && left + kCameoWidth > 0;
    std::vector<u32> px;
    EXPECT_EQ(draw(&px, c.width, 224, c.pitch, c.x_offset), inside) << c.cam_x << " at " << c.width;
    EXPECT_EQ(px, expected(c.width, 224, c.pitch, left, kBoxTop, 0)) << c.cam_x << " at " << c.width;
  }
  // The animation: frames 0, 2, 1, 2, one step every 180 ms.
  cam_x = 1104;
  put16(0x0480, cam_x);
  program();
  hero_in_front();
  frame();
  const struct {
    u32 now;
    int art;
  } steps[] = {{0, 0}, {179, 0}, {180, 2}, {360, 1}, {540, 2}, {720, 0}, {900 + 180 * 4000, 2}};
  for (const auto& s : steps) {
    std::vector<u32> px;
    draw(&px, 256, 224, 256, 0, s.now);
    EXPECT_EQ(px, expected(256, 224, 256, kBoxLeft, kBoxTop, s.art)) << s.now;
  }
  // The console picture with the cameo, for review.
  std::vector<u32> picture(h.frame);
  ZorvekEasterEgg_DrawView(picture.data(), 256 * 4, 256, 224, 0, kGeneration, 0, 0);
  zvtest::write_png(zvtest::build_dir() + "/cameo_in_view.png", picture.data(), 256, 224, 256);
  std::vector<u32> bad;
  EXPECT_FALSE(draw(&bad, 254 + 1, 224, 256, 0)) << "an odd width";
  EXPECT_FALSE(draw(&bad, 256, 223, 256, 0));
  EXPECT_FALSE(draw(&bad, 256, 224, 255, 0)) << "a short pitch";
  // Reuses the buffer of the call before, 255 * 226 = 57630 pixels, which is enough for the 256 *
  // 224 = 57344 that the last call draws.
  EXPECT_FALSE(ZorvekEasterEgg_DrawView(bad.data(), 1024, 256, 224, 0, kGeneration + 1, 0, 0));
  EXPECT_FALSE(ZorvekEasterEgg_Draw(bad.data(), 1024, 256, 225, 0, kGeneration)) << "Draw is for 224 lines";
  EXPECT_TRUE(ZorvekEasterEgg_Draw(bad.data(), 1024, 256, 224, 0, kGeneration));
}

// ---- the dialogue ----

constexpr u32 kB = 1, kY = 2, kA = 256;

// The helpers build on each other: open needs the drawn frame from standing, and press needs the
// dialogue open. An ASSERT that fails in a helper ends only that helper, not the test.
struct Dialogue : Cameo {
  // A frame with the cameo drawn and the hero next to it, facing it.
  void standing() {
    hero_in_front();
    frame();
    std::vector<u32> px;
    ASSERT_TRUE(draw(&px, 256, 224, 256, 0));
  }
  void open() {
    standing();
    // Reports the button as up first, since a Y that was already held does not open the dialogue.
    ZorvekEasterEgg_TryInteract(0);
    ASSERT_TRUE(ZorvekEasterEgg_TryInteract(kY));
    ASSERT_TRUE(ZorvekEasterEgg_PollOpen(kY));
  }
  // Down and up at the same time; without the release the next press would count as a held button.
  void press(u32 buttons, u32 now) {
    ZorvekEasterEgg_Tick(buttons, now);
    ZorvekEasterEgg_Tick(0, now);
  }
};

TEST_F(Dialogue, OpensOnANewPressOfTheTalkButtonWhileTheCameoStandsInFront) {
  hero(1232, 1100, 3);
  frame();
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(kY)) << "too far away";
  standing();
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(kY)) << "held while walking up";
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(kY));
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(kA)) << "A is not the talk button";
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(0));
  EXPECT_TRUE(ZorvekEasterEgg_TryInteract(kY));
  EXPECT_TRUE(ZorvekEasterEgg_IsOpen());
  ZorvekEasterEgg_Close();
  // Not drawn in this frame: the frame ended and nothing was composed yet.
  frame();
  // Releases Y so that the missing draw is the only reason for the refusal.
  ZorvekEasterEgg_TryInteract(0);
  EXPECT_FALSE(ZorvekEasterEgg_TryInteract(kY));
}

TEST_F(Dialogue, RevealsACharacterEvery50MsAndPressesFinishOrTurnThePage) {
  open();
  ZorvekEasterEgg_Tick(kY, 1000);  // the clock starts; the held button does nothing
  ZorvekEasterEgg_Tick(kY, 1100);
  EXPECT_EQ(view().revealed, 2u);
  // The time since the first Tick is divided by 50 and rounded down: 3549 gives 70 characters and
  // 3550 gives 71.
  ZorvekEasterEgg_Tick(0, 3549 + 1000);
  EXPECT_EQ(view().revealed, 70u);
  ZorvekEasterEgg_Tick(0, 3550 + 1000);
  EXPECT_EQ(view().revealed, 71u) << "the whole first page at 3,550 ms";
  press(kA, 5000);
  EXPECT_EQ(view().page, 1u);
  EXPECT_EQ(view().revealed, 0u);
  ZorvekEasterEgg_Tick(0, 5200);
  EXPECT_EQ(view().revealed, 4u) << "the clock restarts with the page";
  // Only 5 characters are out after 250 ms, so this press completes the page instead of leaving
  // it.
  press(kA, 5250);
  EXPECT_EQ(view().revealed, 135u) << "A during the reveal shows the page";
  EXPECT_EQ(view().page, 1u);
  ZorvekEasterDiscovery d{};
  EXPECT_FALSE(ZorvekEasterEgg_TakeDiscovery(&d));
  press(kY, 5300);
  EXPECT_FALSE(ZorvekEasterEgg_IsOpen());
  ASSERT_TRUE(ZorvekEasterEgg_TakeDiscovery(&d));
  EXPECT_EQ(d.generation, kGeneration);
  EXPECT_FALSE(ZorvekEasterEgg_TakeDiscovery(&d)) << "taken once";
}

TEST_F(Dialogue, BClosesWithoutADiscoveryAndALoadDropsAnUntakenOne) {
  open();
  ZorvekEasterEgg_Tick(0, 0);
  press(kA, 10);
  press(kA, 20);
  ASSERT_EQ(view().page, 1u);
  press(kB, 30);
  EXPECT_FALSE(ZorvekEasterEgg_IsOpen());
  ZorvekEasterDiscovery d{};
  EXPECT_FALSE(ZorvekEasterEgg_TakeDiscovery(&d));
  open();
  ZorvekEasterEgg_Tick(0, 0);
  // Four presses: show page 0, turn, show page 1, close. That leaves a discovery which the next
  // Observe must drop.
  for (u32 t = 10; t <= 40; t += 10) press(kA, t);
  ASSERT_FALSE(ZorvekEasterEgg_IsOpen());
  ZorvekEasterEgg_Observe(nullptr, 0, kGeneration + 1, false);  // a savestate loaded
  EXPECT_FALSE(ZorvekEasterEgg_TakeDiscovery(&d));
  // Leaving the overworld closes an open dialogue.
  ZorvekEasterEgg_Init(rom.data(), (u32)rom.size());
  open();
  wram[0x100E] = 1;
  ZorvekEasterEgg_Observe(wram.data(), (u32)wram.size(), kGeneration, true);
  EXPECT_FALSE(ZorvekEasterEgg_IsOpen());
}

TEST_F(Dialogue, TheImageHoldsTheBoxesNamePortraitAndRevealedText) {
  u32* px = nullptr;
  int w = 0, hgt = 0;
  EXPECT_FALSE(ZorvekEasterEgg_Image(&px, &w, &hgt)) << "closed";
  open();
  ZorvekEasterEgg_Tick(0, 0);
  ZorvekEasterEgg_Tick(0, 50 * 20);  // 20 characters
  ASSERT_TRUE(ZorvekEasterEgg_Image(&px, &w, &hgt));
  ASSERT_EQ(w, 512);
  ASSERT_EQ(hgt, 448);
  // Captures px by reference, so after the second Image call it reads from the pointer returned
  // then.
  auto at = [&](int x, int y) { return px[y * 512 + x]; };
  auto white_in = [&](int x, int y, int cw, int ch) {
    int n = 0;
    for (int j = y; j < y + ch; j++)
      for (int i = x; i < x + cw; i++) n += at(i, j) == 0xFFFFFFFFu;
    return n;
  };
  EXPECT_EQ(at(130, 10), 0u) << "outside the boxes";
  EXPECT_EQ(at(300, 40), 0xFF000000u) << "inside the name box";
  for (int k = 0; k < 5; k++) EXPECT_GT(white_in(160 + 16 * k, 16, 16, 32), 0) << "name letter " << k;
  EXPECT_EQ(white_in(240, 16, 160, 32), 0) << "nothing after the name";
  // Portrait pixels are sampled 2 image pixels apart from (17, 97): column 5, row 7 is read at
  // (27, 111).
  for (int i = 0; i < 48; i += 7)
    for (int j = 0; j < 48; j += 5)
      EXPECT_EQ(at(17 + 2 * j, 97 + 2 * i), kCameoPortraitPalette[kCameoPortrait[i][j]]) << j << "," << i;
  // Page 0's first line is 13 characters, then the second starts 32 px lower.
  EXPECT_GT(white_in(160, 88, 16, 32), 0);
  // 20 characters less the 13 of the first line leave at most 7, of which the first six cells are
  // checked.
  EXPECT_GT(white_in(160, 120, 16 * 6, 32), 0) << "the second line";
  EXPECT_EQ(white_in(160, 152, 300, 32), 0) << "the third line is not revealed yet";
  EXPECT_EQ(white_in(480, 426, 12, 6), 0) << "no page marker during the reveal";
  ZorvekEasterEgg_Tick(0, 50 * 71);
  ASSERT_TRUE(ZorvekEasterEgg_Image(&px, &w, &hgt));
  // The sum is 48: two rows each of 12, 8 and 4 px, in an area 12 wide and 6 high.
  EXPECT_EQ(white_in(480, 426, 12, 6), 12 * 2 + 8 * 2 + 4 * 2) << "the page marker";
  zvtest::write_png(zvtest::build_dir() + "/cameo_dialogue.png", px, 512, 448, 512);
}

}  // namespace
