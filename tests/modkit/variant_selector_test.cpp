// The variant selector: when it shows, how the pad moves through a group of
// three (one of them not playable) and what reaches the game, switch requests
// and the guard on held buttons, and the band against golden pictures at
// widths 256 and 512, clipped to the picture inside a wider row pitch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "modkit/variants/variant_registry.h"
#include "modkit/variants/variant_selector.h"
#include "tests/support/png.h"
#include "tests/support/support.h"

namespace {

constexpr int kB = 1 << 0, kSelect = 1 << 2, kStart = 1 << 3, kUp = 1 << 4, kDown = 1 << 5, kLeft = 1 << 6,
              kRight = 1 << 7, kA = 1 << 8, kL = 1 << 10;

SnesVariantDeclaration declaration(const char* id, const char* name, int order) {
  SnesVariantDeclaration d;
  std::memset(&d, 0, sizeof d);
  std::snprintf(d.id, sizeof d.id, "%s", id);
  std::snprintf(d.display_name, sizeof d.display_name, "%s", name);
  std::snprintf(d.module, sizeof d.module, "m");
  std::snprintf(d.selector_group, sizeof d.selector_group, "zorvek");
  d.selector_order = order;
  d.has_selector = 1;
  d.selector_address = 0x100;
  d.selector_value = 7;
  return d;
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snes_variant_reset_for_tests();
    snes_variant_selector_reset_for_tests();
    wram_.assign(0x20000, 0);
    wram_[0x100] = 7;
  }
  void TearDown() override {
    snes_variant_reset_for_tests();
    snes_variant_selector_reset_for_tests();
  }
  // stock (active, order 0), hard (order 1, not playable), remix (order 2).
  void three() {
    snes_variant_register_builtin("stock", "Stock game", "main", "zorvek", 0, 1, 0x100, 7);
    SnesVariantDeclaration remix = declaration("remix", "Remix", 2), hard = declaration("hard", "Hard mode", 1);
    SnesVariant* r = snes_variant_register_declared(&remix);
    r->status = 1;
    r->status_text[0] = 0;
    SnesVariant* h = snes_variant_register_declared(&hard);
    std::snprintf(h->status_text, sizeof h->status_text, "enable it in Mods");
    variant_set_active(snes_variant_find("stock"), 2);
    snes_variant_selector_sync();
  }
  // Presses the buttons for one frame and releases them the next.
  int tap(int buttons) {
    int out = snes_variant_selector_filter_input(buttons, wram_.data());
    snes_variant_selector_filter_input(0, wram_.data());
    return out;
  }
  std::vector<uint8_t> wram_;
};

TEST_F(SelectorTest, ShowsOnlyForAGroupWithTheWramByteSet) {
  snes_variant_register_builtin("solo", nullptr, nullptr, "zorvek", 0, 1, 0x100, 7);
  snes_variant_selector_sync();
  EXPECT_EQ(snes_variant_selector_filter_input(kLeft | kA, wram_.data()), kLeft | kA);
  EXPECT_FALSE(snes_variant_selector_visible()) << "a group of one";

  SnesVariantDeclaration other = declaration("other", "Other", 1);
  snes_variant_register_declared(&other);
  EXPECT_EQ(snes_variant_selector_filter_input(0, wram_.data()), 0);
  EXPECT_TRUE(snes_variant_selector_visible());
  EXPECT_EQ(snes_variant_selector_filter_input(kA, nullptr), kA);
  EXPECT_FALSE(snes_variant_selector_visible()) << "no work RAM";
  wram_[0x100] = 6;
  EXPECT_EQ(snes_variant_selector_filter_input(kRight, wram_.data()), kRight);
  EXPECT_FALSE(snes_variant_selector_visible());
  EXPECT_EQ(snes_variant_selector_highlight_index(), 0);
  SnesVariantDeclaration elsewhere = declaration("elsewhere", "E", 0);
  std::snprintf(elsewhere.selector_group, sizeof elsewhere.selector_group, "another");
  snes_variant_register_declared(&elsewhere);
  wram_[0x100] = 7;
  tap(kLeft);
  EXPECT_EQ(snes_variant_selector_highlight_index(), 1) << "a group of two: the other group is not offered";
}

TEST_F(SelectorTest, MovingThroughTheGroup) {
  three();
  EXPECT_EQ(snes_variant_selector_highlight_index(), 0);
  EXPECT_EQ(snes_variant_selector_highlight_profile(), 2);
  // On the active variant Up, Down and A reach the game and change nothing.
  EXPECT_EQ(tap(kUp), kUp);
  EXPECT_EQ(tap(kDown | kA | kStart), kDown | kA | kStart);
  EXPECT_EQ(snes_variant_selector_highlight_profile(), 2);
  EXPECT_FALSE(snes_variant_selector_take_switch(nullptr, nullptr));

  // Left from index 0 of three: index 2, profile 1; the pad is withheld but for
  // Select, L and R.
  EXPECT_EQ(tap(kLeft | kSelect | kL | kB), kSelect | kL);
  EXPECT_EQ(snes_variant_selector_highlight_index(), 2);
  EXPECT_EQ(snes_variant_selector_highlight_profile(), 1);
  const struct {
    int press, index, profile;
  } steps[] = {
      {kUp, 2, 3}, {kUp, 2, 2}, {kDown, 2, 3}, {kDown, 2, 1},  // profiles wrap both ways
      {kLeft, 1, 1},                                           // the unplayable one
      {kRight, 2, 1}, {kRight, 0, 2},                          // back on the active one: its profile
      {kRight, 1, 1},
  };
  for (const auto& s : steps) {
    tap(s.press);
    EXPECT_EQ(snes_variant_selector_highlight_index(), s.index) << s.press;
    EXPECT_EQ(snes_variant_selector_highlight_profile(), s.profile) << s.press;
  }
  tap(kA);
  EXPECT_FALSE(snes_variant_selector_take_switch(nullptr, nullptr)) << "not playable: no switch";
  tap(kB);
  EXPECT_EQ(snes_variant_selector_highlight_index(), 0) << "B goes back to the active variant";
  EXPECT_EQ(snes_variant_selector_highlight_profile(), 2);
}

TEST_F(SelectorTest, ASwitchRequestAndTheGuardOnHeldButtons) {
  three();
  tap(kLeft);
  tap(kDown);
  EXPECT_EQ(snes_variant_selector_filter_input(kA | kSelect, wram_.data()), kSelect);
  SnesVariant* chosen = nullptr;
  int profile = 0;
  ASSERT_TRUE(snes_variant_selector_take_switch(&chosen, &profile));
  EXPECT_STREQ(chosen->decl.id, "remix");
  EXPECT_EQ(profile, 2);
  EXPECT_FALSE(snes_variant_selector_take_switch(&chosen, &profile)) << "taken once";

  // The host switches; A is still held and must not reach the game until released.
  variant_set_active(chosen, profile);
  snes_variant_selector_sync();
  EXPECT_EQ(snes_variant_selector_filter_input(kA, wram_.data()), kA)
      << "sync clears the guard: the host decides when the game sees the pad again";
  snes_variant_selector_filter_input(0, wram_.data());
  tap(kRight);  // from remix to stock
  EXPECT_EQ(snes_variant_selector_highlight_index(), 0);
  EXPECT_EQ(snes_variant_selector_filter_input(kStart, wram_.data()), 0);
  EXPECT_TRUE(snes_variant_selector_take_switch(nullptr, nullptr));
  EXPECT_EQ(snes_variant_selector_filter_input(kStart, wram_.data()), 0) << "Start is held";
  wram_[0x100] = 0;  // the title screen is gone: Start stays withheld while held
  EXPECT_EQ(snes_variant_selector_filter_input(kStart | kUp, wram_.data()), kUp);
  EXPECT_EQ(snes_variant_selector_filter_input(0, wram_.data()), 0);
  EXPECT_EQ(snes_variant_selector_filter_input(kStart, wram_.data()), kStart) << "released, then pressed again";
}

// ---- pictures

std::vector<uint32_t> backdrop(int width, int height, int pitch) {
  std::vector<uint32_t> frame((size_t)pitch * height);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < pitch; x++)
      frame[(size_t)y * pitch + x] = x >= width ? 0xDEADBEEFu : (((x >> 3) ^ (y >> 3)) & 1) ? 0xFF305070u : 0xFF204060u;
  return frame;
}

void expect_golden(const std::string& name, const std::vector<uint32_t>& frame, int width, int height) {
  const std::string path = zvtest::source_dir() + "/tests/modkit/golden/" + name + ".png";
  const char* update = std::getenv("ZV_UPDATE_GOLDEN");
  if (update && update[0] == '1') {
    ASSERT_TRUE(zvtest::write_png(path, frame.data(), width, height, width));
  }
  std::vector<uint32_t> want;
  int w = 0, h = 0;
  ASSERT_TRUE(zvtest::read_png(path, &want, &w, &h)) << "missing golden " << path;
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  int bad = 0;
  for (size_t i = 0; i < want.size(); i++) bad += (frame[i] & 0xFFFFFF) != want[i];
  if (bad) zvtest::write_png(zvtest::build_dir() + "/" + name + ".actual.png", frame.data(), width, height, width);
  EXPECT_EQ(bad, 0) << name;
}

TEST_F(SelectorTest, BandAt256And512MatchesTheGoldenPictures) {
  three();
  tap(kLeft);  // remix: another playable variant
  std::vector<uint32_t> frame = backdrop(256, 64, 256);
  snes_variant_selector_draw(frame.data(), 256 * 4, 256, 64);
  expect_golden("selector_256", frame, 256, 64);

  tap(kLeft);  // hard: not playable, its status text in the second line
  frame = backdrop(512, 96, 512);
  snes_variant_selector_draw(frame.data(), 512 * 4, 512, 96);
  expect_golden("selector_512", frame, 512, 96);

  // 511 is still scale 1: the band is 26 pixels tall from row 4.
  frame = backdrop(511, 64, 511);
  snes_variant_selector_draw(frame.data(), 511 * 4, 511, 64);
  EXPECT_EQ(frame[3 * 511], backdrop(511, 64, 511)[3 * 511]);
  EXPECT_EQ(frame[4 * 511], 0xC0101018u);
  EXPECT_EQ(frame[29 * 511], 0xC0101018u);
  EXPECT_NE(frame[30 * 511], 0xC0101018u);
}

TEST_F(SelectorTest, TextIsClippedToThePictureNotThePitch) {
  three();
  SnesVariant* remix = snes_variant_find("remix");
  std::snprintf(remix->decl.display_name, sizeof remix->decl.display_name, "%s", std::string(60, 'W').c_str());
  tap(kLeft);
  const int width = 256, pitch = 320, height = 40;
  std::vector<uint32_t> frame = backdrop(width, height, pitch);
  snes_variant_selector_draw(frame.data(), pitch * 4, width, height);
  for (int y = 0; y < height; y++)
    for (int x = width; x < pitch; x++) ASSERT_EQ(frame[(size_t)y * pitch + x], 0xDEADBEEFu) << x << "," << y;
  EXPECT_EQ(frame[(size_t)5 * pitch + 10], 0xC0101018u) << "the band is drawn";

  snes_variant_selector_draw(nullptr, pitch * 4, width, height);
  snes_variant_selector_draw(frame.data(), 8, width, height);  // a pitch narrower than the picture: nothing
  wram_[0x100] = 0;
  tap(0);
  std::vector<uint32_t> untouched = backdrop(width, height, pitch);
  frame = untouched;
  snes_variant_selector_draw(frame.data(), pitch * 4, width, height);
  EXPECT_EQ(frame, untouched) << "hidden: nothing drawn";
}

}  // namespace
