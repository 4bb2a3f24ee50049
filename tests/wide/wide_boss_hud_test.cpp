// The boss status field against the picture unit: a boss room scene drawn by
// the real renderer, the field captured from it, the fine gauge drawn over it
// (equal to a second render with the fine tiles in the tilemap), the refusals,
// and the detached copy at the bottom of a zoomed view.
#include "game/wide/wide_boss_hud.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "tests/snes/ppu_test_util.h"

namespace {

constexpr u32 kGaugeMap = 0x3F48;
constexpr u16 kEmpty = 0x2DD0, kFull = 0x2DD8;

u32 rom_offset(u32 pc) { return rom_contract_lorom_offset(pc); }

struct BossScene {
  std::vector<u8> rom = std::vector<u8>(1u << 20, 0);
  std::vector<u8> wram = std::vector<u8>(1u << 17, 0);
  std::vector<std::string> hex;
  std::vector<RomContractValue> values;
  RomContractTable table{};

  BossScene() {
    for (size_t i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 31 + (i >> 9));
    const u32 row = rom_offset(0x05B2DF + 56 * 70);
    for (int i = 0; i < 56; i++) wram[0x50 + i] = rom[row + i];
    wram[0x048E] = 70;
    wram[0x0098] = 1;
    wram[0x009A] = 64;
    wram[0x0540] = 0xC0;
    wram[0x0558] = 3;
    wram[0x055B] = 10;
    wram[0x0561] = 1;  // word $0560 = 256
    wram[0x0618] = 2;
    wram[0x061B] = 37;
    wram[0x0600] = 0xC0;
    set_hp(700);
  }
  void set_hp(u32 hp) {
    wram[0x0620] = (u8)hp;
    wram[0x0621] = (u8)(hp >> 8);
  }
  // The expected values: the image's spans and the gauge characters of `ppu`.
  void inject(const Ppu* ppu) {
    hex.assign(kBossHudSpans + 1, "");
    values.clear();
    for (u32 i = 0; i < kBossHudSpans; i++) {
      const RomContractField* f = rom_contract_field(kBossHudSpanIds[i]);
      ASSERT_TRUE(f) << kBossHudSpanIds[i];
      ASSERT_TRUE(rom_contract_read_field(*f, rom.data(), (u32)rom.size(), &hex[i]));
    }
    u64 h = 0xcbf29ce484222325ull;
    for (u32 w = 0x6E80; w < 0x6EC8; w++)
      for (u8 b : {(u8)ppu->vram[w], (u8)(ppu->vram[w] >> 8)}) h = (h ^ b) * 0x100000001b3ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    hex[kBossHudSpans] = text;
    for (u32 i = 0; i < kBossHudSpans; i++) values.push_back({kBossHudSpanIds[i], hex[i].c_str()});
    values.push_back({kBossHudGaugeChars, hex[kBossHudSpans].c_str()});
    table = {"", "", values.data(), (u32)values.size()};
    rom_contract_inject(&table);
  }
};

// Gauge character $1D0 + e: the top and bottom rows transparent, the first e
// columns colour 2, the rest colour 1, column 7 of the full one colour 3.
void gauge_chars(Ppu* ppu) {
  for (int e = 0; e <= 8; e++)
    for (int y = 0; y < 8; y++) {
      u16 w = 0;
      for (int x = 0; x < 8; x++) {
        const int c = (y == 0 || y == 7) ? 0 : e == 8 && x == 7 ? 3 : x < e ? 2 : 1;
        const int bit = 7 - x;
        if (c & 1) w |= (u16)(1 << bit);
        if (c & 2) w |= (u16)(1 << (bit + 8));
      }
      ppu->vram[0x6000 + 8 * (0x1D0 + e) + y] = w;
    }
}

void set_gauge(Ppu* ppu, const std::vector<u16>& tiles) {
  for (int n = 0; n < 16; n++) ppu->vram[kGaugeMap + n] = tiles[n];
}

// The tiles of a gauge with `full` full tiles, then `partial` when nonzero.
std::vector<u16> gauge(int full, u16 partial = 0) {
  std::vector<u16> t(16, kEmpty);
  for (int n = 0; n < full; n++) t[n] = kFull;
  if (partial && full < 16) t[full] = partial;
  return t;
}

// Room 70 as the game programs it: BG1/BG2 4-bit over 64 x 32 maps, the BG3
// gauge, sprites over and under the field.
void program(ppu_test::Harness& h) {
  Ppu* p = h.ppu;
  ppu_test::fill_cgram(p);
  ppu_test::fill_chars(p, 0x0000, 4, 1, 200);
  ppu_test::fill_chars(p, 0x4000, 4, 1, 255);
  ppu_test::fill_map(p, 0x7000, 64, 32, 200, 3);
  ppu_test::fill_map(p, 0x7800, 64, 32, 200, 8);
  gauge_chars(p);
  set_gauge(p, gauge(5, 0x2DD3));
  ppu_test::hide_sprites(p);
  ppu_test::set_sprite(p, 0, 100, 203, 0x22, 0x30 | 0x0C, true);   // priority 3, large, palette 6
  ppu_test::set_sprite(p, 1, 58, 206, 0x05, 0x00 | 0x40, false);   // priority 0, reaches column 64
  ppu_test::set_sprite(p, 2, 500, 206, 0x07, 0x20, true);          // x = -12: never reaches the field
  ppu_test::set_sprite(p, 3, 150, 210, 0x13, 0x30 | 0x80 | 0x01, true);  // second table, flipped
  // Where sprites overlap the lower OAM index wins, then goes under BG1.
  ppu_test::set_sprite(p, 4, 120, 200, 0x31, 0x00, true);
  ppu_test::set_sprite(p, 5, 120, 200, 0x41, 0x30, true);
  h.reg(0x00, 0x0F);
  h.reg(0x01, 0x02);
  h.reg(0x05, 0x09);
  h.reg(0x07, 0x71);
  h.reg(0x08, 0x79);
  h.reg(0x09, 0x3C);
  h.reg(0x0B, 0x00);
  h.reg(0x0C, 0x06);
  h.reg16(0x0D, 300);
  h.reg16(0x0E, 37);
  h.reg16(0x0F, 300);
  h.reg16(0x10, 37);
  h.reg(0x2C, 0x1F);
  h.reg(0x2D, 0x1F);
}

constexpr u32 kFlags = kPpuRenderOptimised | kPpuRenderNoSpriteLimits;

// The scene programmed into a picture unit, with its values injected.
struct Programmed {
  BossScene s;
  ppu_test::Harness h;
  std::vector<u32> drawn;
  explicit Programmed(u32 flags = kFlags) : h(0, flags) {
    program(h);
    s.inject(h.ppu);
  }
};

class BossField : public ::testing::Test {
 protected:
  void TearDown() override {
    rom_contract_inject(nullptr);
    ZorvekBossHud_Init(nullptr, 0);
  }
  // Renders the scene, captures it and draws; returns Draw's verdict with the
  // drawn frame in t.drawn.
  static int capture_and_draw(Programmed& t, u64 g = 5, u8 hdma = 0) {
    t.h.render();
    ZorvekBossHud_Init(t.s.rom.data(), (u32)t.s.rom.size());
    ZorvekBossHud_ObserveField(t.h.ppu, t.s.wram.data(), g, 1, hdma);
    t.drawn = t.h.frame;
    return ZorvekBossHud_Draw(t.drawn.data(), 256 * 4, t.h.frame.data(), 256, 224, 5);
  }
};

TEST_F(BossField, FineGaugeEqualsARenderWithTheFineTiles) {
  struct Case {
    u32 hp;
    std::vector<u16> game, fine;
  } cases[] = {
      // ceil(700 * 256 / 1280) = 140: eight full tiles, then 70 mod 8 = 6 eighths.
      {700, gauge(5, 0x2DD3), gauge(8, 0x2DD6)},
      {1280, gauge(16), gauge(16)},
      {0, gauge(0), gauge(0, kEmpty)},
      {1, gauge(0, 0x2DD1), gauge(0, kEmpty)},  // M = 1: half an eighth shows nothing
      {6, gauge(0), gauge(0, 0x2DD1)},          // M = ceil(1.2) = 2
      {1279, gauge(15, 0x2DD7), gauge(16)},     // M = ceil(255.8): full
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hp);
    Programmed t;
    t.s.set_hp(c.hp);
    set_gauge(t.h.ppu, c.game);
    ASSERT_EQ(capture_and_draw(t), 1);
    set_gauge(t.h.ppu, c.fine);
    t.h.render();
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 256; x++) ASSERT_EQ(t.drawn[y * 256 + x], t.h.frame[y * 256 + x]) << x << "," << y;
  }
}

TEST_F(BossField, SecondBossUsesItsOwnScale) {
  Programmed t;
  BossScene& s = t.s;
  const u32 row = rom_offset(0x05B2DF + 56 * 71);
  for (int i = 0; i < 56; i++) s.wram[0x50 + i] = s.rom[row + i];
  s.wram[0x048E] = 71;
  s.wram[0x0540] = 63;
  s.wram[0x0558] = 1;
  s.wram[0x055B] = 2;
  s.wram[0x0561] = 0;
  s.wram[0x0598] = 2;
  s.wram[0x059B] = 38;
  s.wram[0x0580] = 0xC0;
  s.wram[0x05A0] = 245;  // ceil(245 * 256 / 500) = 126: seven full tiles, then 63 mod 8 = 7 eighths
  ASSERT_EQ(capture_and_draw(t), 1);
  set_gauge(t.h.ppu, gauge(7, 0x2DD7));
  t.h.render();
  EXPECT_EQ(t.drawn, t.h.frame);
  s.wram[0x05A1] = 2;  // 757 > 500
  EXPECT_EQ(capture_and_draw(t), 0);
  s.wram[0x05A1] = 0;
  s.rom[rom_offset(0x05AD99 + 28)] ^= 1;  // the last byte of the second boss's data
  EXPECT_EQ(capture_and_draw(t), 0);
}

TEST_F(BossField, RefusalsKeepTheGamesField) {
  struct Case {
    const char* name;
    std::function<void(BossScene&, ppu_test::Harness&)> change;
  };
  const Case cases[] = {
      {"1281 hit points", [](BossScene& s, ppu_test::Harness&) { s.set_hp(1281); }},
      {"a partial tile before a full one",
       [](BossScene&, ppu_test::Harness& h) {
         auto t = gauge(3, 0x2DD4);
         t[4] = kFull;
         set_gauge(h.ppu, t);
       }},
      {"a tile that is no gauge tile", [](BossScene&, ppu_test::Harness& h) { h.ppu->vram[kGaugeMap + 15] = 0x2DD9; }},
      {"another room", [](BossScene& s, ppu_test::Harness&) { s.wram[0x048E] = 69; }},
      {"the room row differs", [](BossScene& s, ppu_test::Harness&) { s.wram[0x0087] ^= 1; }},
      {"loading", [](BossScene& s, ppu_test::Harness&) { s.wram[0x100E] = 1; }},
      {"the boss is another", [](BossScene& s, ppu_test::Harness&) { s.wram[0x061B] = 36; }},
      {"a code byte differs", [](BossScene& s, ppu_test::Harness&) { s.rom[rom_offset(0x01C59F + 77)] ^= 1; }},
      {"a boss data byte differs", [](BossScene& s, ppu_test::Harness&) { s.rom[rom_offset(0x05C25A)] ^= 1; }},
      {"a gauge character differs", [](BossScene&, ppu_test::Harness& h) { h.ppu->vram[0x6EC7] ^= 1; }},
      {"BG1 and BG2 scroll apart", [](BossScene&, ppu_test::Harness& h) { h.reg16(0x0F, 301); }},
      {"colour math on", [](BossScene&, ppu_test::Harness& h) { h.reg(0x31, 0x01); }},
      {"dimmed", [](BossScene&, ppu_test::Harness& h) { h.reg(0x00, 0x0E); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Programmed t;
    c.change(t.s, t.h);
    EXPECT_EQ(capture_and_draw(t), 0);
    EXPECT_EQ(t.drawn, t.h.frame);
  }
  {
    SCOPED_TRACE("sprite limits on");
    Programmed t(kPpuRenderOptimised);
    EXPECT_EQ(capture_and_draw(t), 0);
  }
  {
    SCOPED_TRACE("HDMA active, another generation");
    Programmed t;
    EXPECT_EQ(capture_and_draw(t, 5, 0x04), 0);
    EXPECT_EQ(capture_and_draw(t, 6), 0);
    EXPECT_EQ(capture_and_draw(t), 1);
  }
}

TEST_F(BossField, AGaugeChangedAfterTheCaptureKeepsTheGamesField) {
  Programmed t;
  ASSERT_EQ(capture_and_draw(t), 1);
  set_gauge(t.h.ppu, gauge(6));
  t.h.render();
  std::vector<u32> again = t.h.frame;
  EXPECT_EQ(ZorvekBossHud_Draw(again.data(), 256 * 4, t.h.frame.data(), 256, 224, 5), 0);
  EXPECT_EQ(again, t.h.frame);
}

TEST_F(BossField, DetachedCopyOnlyWhileTheReplacementIsShown) {
  Programmed t;
  ASSERT_EQ(capture_and_draw(t), 1);
  const std::vector<u32> replaced = t.drawn;
  set_gauge(t.h.ppu, gauge(8, 0x2DD6));
  t.h.render();
  const std::vector<u32> fine = t.h.frame;

  constexpr int ow = 600, oh = 300;
  std::vector<u32> out(ow * oh, 0x123456);
  EXPECT_EQ(ZorvekBossHud_DrawDetached(out.data(), ow * 4, ow, oh, replaced.data(), 256 * 4, 256, 6), 0)
      << "another generation";
  set_gauge(t.h.ppu, gauge(5, 0x2DD3));
  EXPECT_EQ(capture_and_draw(t), 1);
  EXPECT_EQ(ZorvekBossHud_DrawDetached(out.data(), ow * 4, ow, oh, t.h.frame.data(), 256 * 4, 256, 5), 0)
      << "the game's own field is no replacement";
  for (u32 p : out) ASSERT_EQ(p, 0x123456u);
  ASSERT_EQ(ZorvekBossHud_DrawDetached(out.data(), ow * 4, ow, oh, replaced.data(), 256 * 4, 256, 5), 1);
  for (int y = 0; y < oh; y++)
    for (int x = 0; x < ow; x++) {
      const int r = y - (oh - 17), k = x - (ow / 2 - 64);
      u32 want = 0x123456;
      if (r >= 0 && r < 8 && k >= 0 && k < 128) want = r == 0 || r == 7 ? 0 : fine[(207 + r) * 256 + 64 + k];
      ASSERT_EQ(out[y * ow + x], want) << x << "," << y;
    }
}

TEST(BossFieldPixel, CharacterPixelsAndColours) {
  std::vector<u16> vram(0x8000, 0);
  // 4-bit character 3 at base $1000: planes 0/1 in word 0 of the row, 2/3 eight words on.
  vram[0x1000 + 3 * 16 + 2] = 0x0180;      // row 2: column 0 plane 0, column 7 plane 1
  vram[0x1000 + 3 * 16 + 8 + 2] = 0x8001;  // column 0 plane 3, column 7 plane 2
  struct Case {
    u16 tile;
    int column, row, bpp;
    u32 want;
  } cases[] = {
      {3, 0, 2, 4, 0x9}, {3, 7, 2, 4, 0x6}, {3, 3, 2, 4, 0},          {0x4003, 7, 2, 4, 0x9},
      {0x8003, 0, 5, 4, 0x9}, {0xC003, 0, 5, 4, 0x6}, {3, 0, 3, 4, 0},
      {6, 0, 2, 2, 0x1},  // 2-bit character 6 at the same base: the same word
  };
  for (const Case& c : cases)
    EXPECT_EQ(zorvek_boss_hud_pixel(vram.data(), c.tile, c.column, c.row, 0x1000, c.bpp), c.want)
        << std::hex << c.tile << " " << c.column << "," << c.row;
  EXPECT_EQ(zorvek_boss_hud_rgb(0x7FFF), 0xFFFFFFu);
  EXPECT_EQ(zorvek_boss_hud_rgb(0x0001 | 0x0010 << 5 | 0x0002 << 10), 0x088410u);
}

}  // namespace
