// Menu screens on a crafted picture unit: recognition from registers and
// video memory, and the widened picture compared pixel for pixel with one
// built from the geometry of the widened menu.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/menu_presentation.h"
#include "base/fnv.h"
#include "snes/ppu.h"
#include "tests/support/png.h"
#include "tests/support/menu_state.h"
#include "tests/support/support.h"

namespace {

using zvtest::divider_of;
using zvtest::Frame;
using zvtest::kFill;
using zvtest::native_frame;
using zvtest::native_pixel;
using zvtest::pattern;

// The menu state with its digests in the table in force.
class MenuScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    state.add_values(&values);
    table = {"", "", values.data(), (u32)values.size()};
    rom_contract_inject(&table);
  }
  void TearDown() override { rom_contract_inject(nullptr); }
  void show(int s) { state.show(s); }

  zvtest::MenuState state;
  std::unique_ptr<Ppu>& ppu = state.ppu;
  u8 (&wram)[0x2000] = state.wram;
  std::vector<RomContractValue> values;
  RomContractTable table;
};

TEST_F(MenuScreen, IdentifiesEachScreenAndRefusesAnyOtherState) {
  for (int s = 1; s <= 3; s++) {
    show(s);
    EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), s);
  }
  show(2);
  // The tile map's interior is not part of the frame; its frame is.
  ppu->vram[0x7000 + 10 * 32 + 10] ^= 1;
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 2);
  ppu->vram[0x7000 + 10 * 32 + 2] ^= 1;
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 0);
  show(2);
  ppu->vram[0x7000 + 28 * 32] ^= 1;  // row 28 lies outside the frame
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 2);

  struct Change {
    const char* what;
    void (*apply)(Ppu*, u8*);
  } changes[] = {
      {"forced blank", [](Ppu* p, u8*) { p->inidisp = 0x8F; }},
      {"brightness 0", [](Ppu* p, u8*) { p->inidisp = 0x00; }},
      {"mode", [](Ppu* p, u8*) { p->bgmode = 0x01; }},
      {"BG1SC", [](Ppu* p, u8*) { p->bgsc[0] = 0x70; }},
      {"BG2SC", [](Ppu* p, u8*) { p->bgsc[1] = 0x78; }},
      {"BG3SC", [](Ppu* p, u8*) { p->bgsc[2] = 0x3D; }},
      {"BG12NBA", [](Ppu* p, u8*) { p->bg12nba = 0x01; }},
      {"BG34NBA", [](Ppu* p, u8*) { p->bg34nba = 0x07; }},
      {"SETINI", [](Ppu* p, u8*) { p->setini = 0x04; }},
      {"main screen", [](Ppu* p, u8*) { p->tm = 0x17; }},
      {"sub screen", [](Ppu* p, u8*) { p->ts = 0x0F; }},
      {"BG1 hscroll", [](Ppu* p, u8*) { p->bg_hofs[0] = 1; }},
      {"BG2 hscroll", [](Ppu* p, u8*) { p->bg_hofs[1] = 0x100; }},
      {"BG3 hscroll", [](Ppu* p, u8*) { p->bg_hofs[2] = 1; }},
      {"BG1 vscroll", [](Ppu* p, u8*) { p->bg_vofs[0] = 1; }},
      {"BG2 vscroll", [](Ppu* p, u8*) { p->bg_vofs[1] = 1; }},
      {"BG3 vscroll", [](Ppu* p, u8*) { p->bg_vofs[2] = 0x3FF; }},
      {"menu state", [](Ppu*, u8* w) { w[0x0275] = 0x80; }},
      {"decoder source", [](Ppu*, u8* w) { w[0x00E2] = 0x11; }},
      {"menu tiles", [](Ppu* p, u8*) { p->vram[0x4FF] ^= 0x100; }},
  };
  for (const Change& c : changes) {
    auto saved = std::make_unique<Ppu>(*ppu);
    u8 w[sizeof wram];
    std::memcpy(w, wram, sizeof w);
    c.apply(ppu.get(), wram);
    EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 0) << c.what;
    *ppu = *saved;
    std::memcpy(wram, w, sizeof w);
  }
  ppu->vram[0x500] ^= 1;  // past the menu tiles
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 2);
  EXPECT_EQ(ZorvekMenuPresentation_Identify(nullptr, wram), 0);
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), nullptr), 0);
  // The shipped (empty) table recognises no menu.
  rom_contract_inject(nullptr);
  EXPECT_EQ(ZorvekMenuPresentation_Identify(ppu.get(), wram), 0);
}

// The widened picture from the menu's geometry: the menu, widened by a
// multiple of 48 columns, centred in the frame (cropped when wider); its left
// border, its right border, the band pattern continued across the whole
// width between them, the native centre in the body with fill beside it, and
// the divider rows drawn across.
u32 expected_pixel(int s, int W, int y, int k) {
  const int M = (W - 240) / 48 * 48, I = 256 + M, G = (W - 256) / 2;
  int J = W - I;
  J = J >= 0 ? J / 2 : -((-J + 1) / 2);
  const int x = k - J;  // column within the widened menu
  const int n = k - G;  // column of the native picture at this frame column
  if (x < 0 || x >= I) return kFill;
  const int d = divider_of(s);
  if (d >= 0 && (y == d || y == d + 1) && x >= 24 && x < M + 232) return native_pixel(s, y, 40);
  if (x < 40) return native_pixel(s, y, x);
  const bool band = y < 32 || y >= 200;
  const int right = band || s != 3 ? 40 : 32;  // width of the right border
  if (x >= I - right) return native_pixel(s, y, x - M);
  if (band) {
    // The native band shows unchanged in a centre window (wider in screen 3's
    // top band); the 24-column period continues on both sides of it.
    const bool wide = s == 3 && y < 32;
    if (n >= (wide ? 56 : 88) && n < (wide ? 200 : 168)) return native_pixel(s, y, n);
    return pattern(y, ((n - 40) % 24 + 24) % 24);
  }
  const int centre_end = s == 3 ? 224 : 216;
  return n >= 40 && n < centre_end ? native_pixel(s, y, n) : kFill;
}

TEST_F(MenuScreen, WidenedPictureFollowsTheMenuGeometry) {
  for (int s = 1; s <= 3; s++) {
    show(s);
    for (int W : {258, 288, 512, 800}) {
      SCOPED_TRACE("screen " + std::to_string(s) + " width " + std::to_string(W));
      const Frame src = native_frame(s, W);
      Frame dst(W, 0x12345678);
      ASSERT_TRUE(ZorvekMenuPresentation_Draw(dst.px.data(), dst.pitch(), src.px.data(), src.pitch(), W, 224,
                                              ppu.get(), wram, true));
      int wrong = 0;
      for (int y = 0; y < 224; y++)
        for (int k = 0; k < W; k++)
          if (dst.px[(size_t)y * W + k] != expected_pixel(s, W, y, k) && wrong++ < 3)
            ADD_FAILURE() << "y " << y << " k " << k << std::hex << ": " << dst.px[(size_t)y * W + k] << " want "
                          << expected_pixel(s, W, y, k);
      EXPECT_EQ(wrong, 0);
      if (W == 800 && s == 2) {
        EXPECT_TRUE(zvtest::write_png(zvtest::build_dir() + "/tests/menu_presentation_800.png", dst.px.data(), W,
                                      224, W));
      }
    }
  }
  // Geometry spot checks: 258 keeps the native menu with one fill column at
  // each edge; 288 crops 8 columns at each side.
  show(1);
  Frame src = native_frame(1, 258), dst(258);
  ASSERT_TRUE(ZorvekMenuPresentation_Draw(dst.px.data(), dst.pitch(), src.px.data(), src.pitch(), 258, 224,
                                          ppu.get(), wram, true));
  EXPECT_EQ(dst.px[100 * 258 + 0], kFill);
  EXPECT_EQ(dst.px[100 * 258 + 257], kFill);
  EXPECT_EQ(dst.px[100 * 258 + 1], native_pixel(1, 100, 0));
  Frame src288 = native_frame(1, 288), dst288(288);
  ASSERT_TRUE(ZorvekMenuPresentation_Draw(dst288.px.data(), dst288.pitch(), src288.px.data(), src288.pitch(), 288,
                                          224, ppu.get(), wram, true));
  EXPECT_EQ(dst288.px[100 * 288 + 0], native_pixel(1, 100, 8));
  EXPECT_EQ(dst288.px[100 * 288 + 287], native_pixel(1, 100, 247));
}

TEST_F(MenuScreen, RefusesAndLeavesTheFrameUntouched) {
  show(2);
  const int W = 512;
  struct Case {
    const char* what;
    int width, dst_pitch, src_pitch, height;
    bool enabled;
    void (*apply)(Frame&, Ppu*);
  } cases[] = {
      {"odd width", 511, W * 4, W * 4, 224, true, nullptr},
      {"width 256", 256, W * 4, W * 4, 224, true, nullptr},
      {"width 802", 802, 802 * 4, 802 * 4, 224, true, nullptr},
      {"height 223", W, W * 4, W * 4, 223, true, nullptr},
      {"disabled", W, W * 4, W * 4, 224, false, nullptr},
      {"destination pitch too small", W, W * 4 - 4, W * 4, 224, true, nullptr},
      {"source pitch too small", W, W * 4, W * 4 - 4, 224, true, nullptr},
      {"pitch not whole pixels", W, W * 4 + 2, W * 4, 224, true, nullptr},
      {"top left not black", W, W * 4, W * 4, 224, true, [](Frame& f, Ppu*) { f.px[128] = 0xFF000001; }},
      {"divider pixel at column 100", W, W * 4, W * 4, 224, true,
       [](Frame& f, Ppu*) { f.px[(size_t)131 * f.width + 128 + 100] ^= 0x10; }},
      {"top band not repeating", W, W * 4, W * 4, 224, true,
       [](Frame& f, Ppu*) { f.px[(size_t)5 * f.width + 128 + 63] ^= 0x10; }},
      {"bottom band not repeating", W, W * 4, W * 4, 224, true,
       [](Frame& f, Ppu*) { f.px[(size_t)223 * f.width + 128 + 168] ^= 0x10; }},
      {"scrolled", W, W * 4, W * 4, 224, true, [](Frame&, Ppu* p) { p->bg_vofs[2] = 1; }},
      {"forced blank", W, W * 4, W * 4, 224, true, [](Frame&, Ppu* p) { p->inidisp = 0x8F; }},
  };
  for (const Case& c : cases) {
    // A picture of the case's width where that is a valid one (else wide
    // enough for every pitch).
    Frame src = native_frame(2, c.width >= 258 && c.width <= 800 && c.width % 2 == 0 ? c.width : 800);
    auto saved = std::make_unique<Ppu>(*ppu);
    if (c.apply) c.apply(src, ppu.get());
    std::vector<u32> dst(800 * 224, 0x5A5A5A5A);
    const std::vector<u32> before = dst;
    EXPECT_FALSE(ZorvekMenuPresentation_Draw(dst.data(), c.dst_pitch, src.px.data(), c.src_pitch, c.width,
                                             c.height, ppu.get(), wram, c.enabled))
        << c.what;
    EXPECT_EQ(dst, before) << c.what;
    *ppu = *saved;
  }
  // Screen 2 with a non-repeating top band at column 60 refuses; screen 3
  // checks only columns 40-55 there and widens it.
  for (int s : {2, 3}) {
    show(s);
    Frame src = native_frame(s, W), dst(W);
    src.px[(size_t)5 * W + 128 + 60] ^= 0x10;
    EXPECT_EQ(ZorvekMenuPresentation_Draw(dst.px.data(), dst.pitch(), src.px.data(), src.pitch(), W, 224, ppu.get(),
                                          wram, true),
              s == 3);
  }
}

}  // namespace
