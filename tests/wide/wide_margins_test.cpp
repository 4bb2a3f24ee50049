// Margin cells: the sprite-table match, the hero's cells from the game's sprite
// packets, and the emission drawn by the picture unit's extra-object compositor
// against the same sprite drawn natively further right.
#include "game/wide/wide_margins.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/rom_builder.h"
#include "tests/support/support.h"
#include "tests/wide/margin_screen.h"

namespace {

using zwide::draw_cell_kind;
using zwide::find_cell;

void put_entry(u8* table, int i, const WideCell& c) { zvtest::put_sprite_entry(table, (u32)i, c); }

TEST(MarginCells, FindCellTakesTheFirstFreeEqualEntry) {
  u8 table[544];
  std::memset(table, 0, sizeof table);
  for (int i = 0; i < 128; i++) put_entry(table, i, {0, 240, 0, 8, 0});
  const WideCell a = {-8, 50, 0x3142, 16, 0};  // x -8 is 504 with bit 8 set
  put_entry(table, 9, a);
  put_entry(table, 40, a);
  put_entry(table, 5, {-8, 50, 0x3142, 8, 0});   // wrong size
  put_entry(table, 6, {248, 50, 0x3142, 16, 0});  // bit 8 clear
  put_entry(table, 7, {-8, 51, 0x3142, 16, 0});
  put_entry(table, 8, {-8, 50, 0x3143, 16, 0});
  u8 used[128] = {};
  EXPECT_EQ(find_cell(table, &a, used), 9);
  used[9] = 1;
  EXPECT_EQ(find_cell(table, &a, used), 40);
  used[40] = 1;
  EXPECT_EQ(find_cell(table, &a, used), -1);
  const WideCell wrapped = {-8 + 512, 50 - 256, 0x3142, 16, 0};  // equal modulo 512 and 256
  used[9] = 0;
  EXPECT_EQ(find_cell(table, &wrapped, used), 9);
  const WideCell right = {248, 50, 0x3142, 16, 0};
  EXPECT_EQ(find_cell(table, &right, used), 6);
}

// The console with a crafted image and the picture unit of a harness with
// 32-column margins: name base $4000 (OBSEL 2), random characters.
class MarginEmission : public ::testing::Test {
 protected:
  static constexpr int kMargin = 32;
  zvtest::MarginScreen screen_{kMargin};
  ppu_test::Harness& h = screen_.h;
  std::vector<u8> image_;
  RomContractOwned contract_;

  void SetUp() override {
    zvtest::RomBuilder rom(zvtest::RomMap::LoRom, 1u << 20, 0);
    build_rom(rom);
    rom.header(zvtest::RomHeaderSpec());
    image_ = rom.build();
    std::string error;
    ASSERT_TRUE(rom_contract_fill(image_.data(), (u32)image_.size(), &contract_, &error, &kRomScopeNoModules)) << error;
    rom_contract_inject(&contract_.table);
    ASSERT_TRUE(screen_.boot(image_, 77));
    zwide::margin_objects_clear();
    std::memset(zorvek_wide_frame_capture()->sprite_table, 0, kWideSpriteTableBytes);
  }
  void TearDown() override {
    zwide::margin_objects_clear();
    screen_.shutdown();
    rom_contract_inject(nullptr);
  }
  virtual void build_rom(zvtest::RomBuilder&) {}

  void install() { PpuSetExtraObjects(h.ppu, zwide::margin_objects(), zorvek_wide_emission()->object_count); }
  std::vector<u32> render() {
    h.render();
    return h.frame;
  }
  u32 at(const std::vector<u32>& f, int x, int y) const { return f[size_t(y) * h.width + kMargin + x]; }
};

// The shifted-native oracle: a 16-pixel sprite drawn by the game at x = 40 and
// the same cell emitted at x = -8 must show the same pixels in the kept columns.
TEST_F(MarginEmission, NearBandMatchesTheNativeSpriteShifted) {
  const u16 tile = 0x2254;  // palette 1, priority 2, name $54
  const int y = 60;
  ppu_test::set_sprite(h.ppu, 0, 40, y, tile & 0xFF, (u8)(tile >> 8), true);
  const std::vector<u32> native = render();
  ppu_test::hide_sprites(h.ppu);

  const WideCell cell = {-8, y, tile, 16, 0};
  EXPECT_EQ(draw_cell_kind(&cell, 0, 1, 2, false), 0) << "mode 2 clears the whole near band";
  ASSERT_EQ(draw_cell_kind(&cell, 0, 1, 1, false), 1);
  ASSERT_EQ(zorvek_wide_emission()->object_count, 1u);
  const PpuExtraObject& o = zwide::margin_objects()[0];
  EXPECT_EQ(o.priority, 2);
  EXPECT_EQ(o.color_math, 0);
  EXPECT_EQ(o.order_slot, 0);
  EXPECT_EQ(o.sequence, 1u);
  install();
  const std::vector<u32> wide = render();
  int differ = 0, drawn = 0;
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) {
      const u32 got = at(wide, -8 + j, y + i);
      if (j < 8) {
        differ += got != at(native, 40 + j, y + i);
        drawn += at(native, 40 + j, y + i) != at(native, 0, 0);
      } else {
        differ += got != at(wide, 200, 200);  // the native half stays the game's
      }
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(drawn, 0);
}

// Far cells beyond the near band: mode 2 keeps them, mode 1 leaves nothing;
// mode 0 keeps both.
TEST_F(MarginEmission, FarCellsAreKeptOnlyOutsideTheNearBand) {
  const u16 tile = 0x0860;  // palette 4, colour math bit set
  const int y = 100;
  ppu_test::set_sprite(h.ppu, 0, 64, y, tile & 0xFF, (u8)(tile >> 8), true);
  const std::vector<u32> native = render();
  ppu_test::hide_sprites(h.ppu);
  const WideCell far = {-30, y, tile, 16, 0};  // columns -30..-15: -16 and -15 are near
  EXPECT_EQ(draw_cell_kind(&far, 0, 2, 1, false), 1);
  zwide::margin_objects_clear();
  ASSERT_EQ(draw_cell_kind(&far, 0, 5 * 128 + 2, 2, false), 1);
  EXPECT_EQ(zwide::margin_objects()[0].color_math, 1);
  EXPECT_EQ(zwide::margin_objects()[0].sequence, 5u * 128 + 2);
  install();
  const std::vector<u32> wide = render();
  int differ = 0;
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) {
      const int col = -30 + j;
      if (col < -kMargin) continue;
      const u32 want = col < -16 ? at(native, 64 + j, y + i) : at(wide, 200, 200);
      differ += at(wide, col, y + i) != want;
    }
  EXPECT_EQ(differ, 0);
}

TEST_F(MarginEmission, TheNearBandEndsAtColumnsMinus16And271) {
  // A cell across each end of the band: mode 1 keeps its near columns, mode 2
  // its far ones, mode 0 both.
  const u16 tile = 0x0860;
  struct Edge {
    i32 x;
    i32 last_near, first_far;  // the columns either side of the band's end
  } edges[] = {{-30, -16, -17}, {260, 271, 272}};
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.x);
    const WideCell cell = {e.x, 100, tile, 16, 0};
    std::vector<u16> px[3];
    for (int mode = 0; mode < 3; mode++) {
      zwide::margin_objects_clear();
      ASSERT_EQ(draw_cell_kind(&cell, 0, 2, mode, false), 1) << mode;
      px[mode].assign(zwide::margin_objects()[0].pixels, zwide::margin_objects()[0].pixels + 256);
    }
    bool edge_drawn[2] = {};
    for (int i = 0; i < 16; i++)
      for (int j = 0; j < 16; j++) {
        const i32 col = e.x + j;
        const bool near = col >= -16 && col <= 271;
        const u16 all = px[0][i * 16 + j];
        EXPECT_EQ(px[1][i * 16 + j], near ? all : 0) << col;
        EXPECT_EQ(px[2][i * 16 + j], near ? 0 : all) << col;
        if (all && col == e.last_near) edge_drawn[0] = true;
        if (all && col == e.first_far) edge_drawn[1] = true;
      }
    EXPECT_TRUE(edge_drawn[0] && edge_drawn[1]) << "the cell shows pixels on both sides of the band's end";
  }
}

TEST_F(MarginEmission, TheStatusFileCountsObjectsPastEitherEdge) {
  // Cells reaching into the rows above the picture, so each is emitted: at
  // x 0 and x + 16 = 256 they stay within the picture's columns.
  const std::string path = zvtest::build_dir() + "/tests/margin_status_edges.txt";
  std::remove(path.c_str());
  setenv("ZORVEK_WIDE_ENTITY_REPORT", path.c_str(), 1);
  const WideCell cells[] = {{0, -4, 0x0860, 16, 0}, {-1, -4, 0x0860, 16, 0}, {240, -4, 0x0860, 16, 0},
                            {241, -4, 0x0860, 16, 0}, {242, -4, 0x0860, 16, 0}};
  for (const WideCell& c : cells) ASSERT_EQ(draw_cell_kind(&c, 0, 2, 0, false), 1) << c.x;
  EXPECT_EQ(report_status("edges", 0, 0), 1);
  unsetenv("ZORVEK_WIDE_ENTITY_REPORT");
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  EXPECT_NE(line.find(" left=1 right=2 "), std::string::npos) << line;
  std::remove(path.c_str());
  std::remove((path + ".frames.tsv").c_str());
}

TEST_F(MarginEmission, RefusalsAddNothing) {
  struct Case {
    const char* what;
    WideCell cell;
    int mode;
  };
  const Case cases[] = {
      {"inside the native picture", {0, 0, 0x0054, 16, 0}, 0},
      {"inside at the right edge", {240, 208, 0x0054, 16, 0}, 0},
      {"left of the view", {-48, 40, 0x0054, 16, 0}, 0},
      {"right of the view", {256 + kMargin, 40, 0x0054, 16, 0}, 0},
      {"above the view", {-8, -16, 0x0054, 16, 0}, 0},
      {"below the view", {-8, 224, 0x0054, 16, 0}, 0},
      {"larger than 16", {-8, 40, 0x0054, 32, 0}, 0},
      {"characters in the range rows", {-8, 40, 0x0000, 16, 0}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(draw_cell_kind(&c.cell, 0, 1, c.mode, false), 0) << c.what;
    EXPECT_EQ(zorvek_wide_emission()->object_count, 0u) << c.what;
  }
  // Partly outside still draws: one row inside the view at the top.
  const WideCell top = {-8, -15, 0x0054, 16, 0};
  EXPECT_EQ(draw_cell_kind(&top, 0, 1, 0, false), 1);
}

TEST_F(MarginEmission, TheListHoldsAtMost512Objects) {
  const WideCell cell = {-12, 30, 0x0054, 8, 0};
  for (u32 i = 0; i < kWideMaxObjects; i++) ASSERT_EQ(draw_cell_kind(&cell, 0, i + 2, 0, false), 1) << i;
  EXPECT_EQ(draw_cell_kind(&cell, 0, 600, 0, false), 0);
  EXPECT_EQ(zorvek_wide_emission()->object_count, kWideMaxObjects);
  // Each object keeps its own pixels.
  EXPECT_NE(zwide::margin_objects()[0].pixels, zwide::margin_objects()[511].pixels);
}

// In the zoomed view the native picture ends at row 190: mode 1 keeps the near
// band's rows 0..189 only, mode 2 the rows above and below it.
TEST_F(MarginEmission, ZoomedRowsEndAt190) {
  ASSERT_TRUE(ZorvekWide_SetZoom(125));
  ASSERT_GT(ZorvekWide_ViewExtraY(), 0);
  const WideCell cell = {-8, 182, 0x0054, 16, 0};
  ASSERT_EQ(draw_cell_kind(&cell, 0, 1, 1, false), 1);
  ASSERT_EQ(draw_cell_kind(&cell, 0, 2, 2, false), 1);
  ASSERT_EQ(draw_cell_kind(&cell, 0, 3, 0, false), 1);
  const u16* near = zwide::margin_objects()[0].pixels;
  const u16* rest = zwide::margin_objects()[1].pixels;
  const u16* all = zwide::margin_objects()[2].pixels;
  for (int i = 0; i < 16; i++)
    for (int j = 0; j < 16; j++) {
      const int k = i * 16 + j;
      const bool kept_near = 182 + i < 190 && j < 8;  // columns 0..7 are the native picture
      const bool kept_rest = 182 + i >= 190;
      EXPECT_EQ(near[k], kept_near ? all[k] : 0) << i << "," << j;
      EXPECT_EQ(rest[k], kept_rest ? all[k] : 0) << i << "," << j;
    }
  // A cell inside the picture's rows 0..189 but reaching row 200 is no longer "inside".
  const WideCell low = {100, 180, 0x0054, 16, 0};
  EXPECT_EQ(draw_cell_kind(&low, 0, 4, 2, false), 1);
}

// The hero drawn from four sprite packets: frame 3, part 1 at frame 2, part 2
// hidden, part 3 at frame 1, screen position (140, 100), facing right.
class HeroPackets : public MarginEmission {
 protected:
  static constexpr u32 kFrame = 3, kPart1Frame = 2, kPart3Frame = 1;
  std::vector<u8> view_ = std::vector<u8>(kWideViewBytes, 0);

  static u8 attribute(u32 part, u32 t) { return (u8)(0x20 | (part << 1) | (t & 1) << 6); }
  void build_rom(zvtest::RomBuilder& rom) override {
    auto offset = [&](u32 table, i32 dx, i32 dy) {
      rom.put16(table + 4 * kFrame, (u16)dx);
      rom.put16(table + 4 * kFrame + 2, (u16)dy);
    };
    offset(0x01E1BC, -12, -20);
    offset(0x01E2D4, -4, -28);
    offset(0x01E3C4, 6, -30);
    auto attributes = [&](u32 part, u32 address, u32 stride, u32 frame, u32 tiles) {
      for (u32 t = 0; t < tiles; t++) {
        rom.put8(address + stride * (frame + 1) + 2 * t, 0xEE);
        rom.put8(address + stride * (frame + 1) + 2 * t + 1, attribute(part, t));
      }
    };
    attributes(0, 0x01E4A8, 50, kFrame, 25);
    attributes(1, 0x01F286, 8, kPart1Frame, 4);
    attributes(2, 0x01F2EE, 8, 0, 4);
    attributes(3, 0x01F3E6, 4, kPart3Frame, 2);
  }

  void SetUp() override {
    MarginEmission::SetUp();
    u8* w = view_.data();
    u8* hero = w + 0x0500;
    hero[0] = 0xC0;
    hero[2] = 140, hero[4] = 100;  // world position, camera at 0
    hero[12] = 140, hero[14] = 100;
    hero[10] = 1;
    hero[24] = 0;
    hero[28] = kFrame;
    hero[29] = kPart1Frame, hero[30] = 0x80, hero[31] = kPart3Frame;
    w[0x048C] = 1;  // the hero's own queue entry: entity 0, type 0
    packet(0, 0x03B8, 5, 5, 0);
    packet(1, 0x03EC, 2, 2, 25);
    packet(2, 0x03F6, 2, 2, 29);
    packet(3, 0x0400, 2, 1, 33);
  }
  // The packet's attribute bytes differ from the ROM's in bit 0 on odd tiles.
  void packet(u32 part, u32 at, u32 columns, u32 rows, u32 first) {
    u8* w = view_.data();
    w[at] = (u8)columns, w[at + 1] = (u8)rows;
    for (u32 t = 0; t < columns * rows; t++) {
      w[at + 2 + 2 * t] = (u8)(first + t);
      w[at + 3 + 2 * t] = (u8)(attribute(part, t) | (t & 1));
    }
  }
  // The cells the game's sprites show, in drawing order, with the given
  // attribute override; each placed at a scattered OAM index.
  std::vector<WideCell> expected(u8 keep, u8 set, bool part2 = false) {
    struct Part {
      u32 part, columns, rows, first;
      i32 x, y;
    };
    std::vector<Part> parts = {{1, 2, 2, 25, 136, 72}, {0, 5, 5, 0, 128, 80}, {3, 2, 1, 33, 132, 96}};
    if (part2) parts.insert(parts.begin(), Part{2, 2, 2, 29, 146, 70});
    std::vector<WideCell> cells;
    for (const Part& p : parts)
      for (u32 r = 0; r < p.rows; r++)
        for (u32 c = 0; c < p.columns; c++) {
          const u32 t = r * p.columns + c;
          const u8 a = (u8)(((attribute(p.part, t) | (t & 1)) & keep) | set);
          cells.push_back({p.x + 8 * (i32)c, p.y + 8 * (i32)r, (u16)((p.first + t) | a << 8), 8, 0});
        }
    return cells;
  }
  static int index_of(size_t k) { return (int)((k * 37 + 5) % 128); }
  void show(const std::vector<WideCell>& cells) {
    u8* table = zorvek_wide_frame_capture()->sprite_table;
    for (int i = 0; i < 128; i++) put_entry(table, i, {0, 240, 0x01FF, 16, 0});
    for (size_t k = 0; k < cells.size(); k++) put_entry(table, index_of(k), cells[k]);
  }
};

TEST_F(HeroPackets, CellsFollowThePacketsAndClaimTheirSprites) {
  struct Case {
    const char* what;
    void (*change)(u8* view);
    u8 keep, set;
    bool part2;
  };
  const Case cases[] = {
      {"plain", [](u8*) {}, 0xFF, 0, false},
      {"scene mode 2 raises the priority", [](u8* w) { w[0x0050] = 2; }, 0xCF, 0x30, false},
      {"status bit 7 takes palette 7", [](u8* w) { w[0x0501] = 0x80; }, 0xF1, 0x0E, false},
      {"hurt on an even tick takes palette 7", [](u8* w) { w[0x0501] = 0x04; }, 0xF1, 0x0E, false},
      {"hurt on an odd tick keeps the palette", [](u8* w) { w[0x0501] = 0x04, w[0x0408] = 4; }, 0xFF, 0, false},
      {"part 2 shown", [](u8* w) { w[0x051E] = 0; }, 0xFF, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> w = view_;
    c.change(w.data());
    const std::vector<WideCell> want = expected(c.keep, c.set, c.part2);
    show(want);
    u8 used[128] = {};
    used[127] = 1;
    int oam[64];
    WideCell cells[64];
    ASSERT_EQ(zwide::player_packet_cells(w.data(), used, oam, cells), (int)want.size());
    for (size_t k = 0; k < want.size(); k++) {
      EXPECT_EQ(cells[k].x, want[k].x) << k;
      EXPECT_EQ(cells[k].y, want[k].y) << k;
      EXPECT_EQ(cells[k].tile, want[k].tile) << k;
      EXPECT_EQ(oam[k], index_of(k)) << k;
      EXPECT_EQ(used[index_of(k)], 1) << k;
    }
  }
}

TEST_F(HeroPackets, AnyDoubtGivesNoCellsAndClaimsNothing) {
  struct Case {
    const char* what;
    void (*change)(u8* view, u8* sprite_table, u8* rom);
  };
  const Case cases[] = {
      {"a second hero queue entry", [](u8* w, u8*, u8*) { w[0x048C] = 2; }},
      {"a sprite missing", [](u8*, u8* t, u8*) { t[4 * 42 + 1] ^= 1; }},
      {"part 1 frame over 11", [](u8* w, u8*, u8*) { w[0x051D] = 12; }},
      {"hero frame over 69", [](u8* w, u8*, u8*) { w[0x051C] = 70; }},
      {"a packet header", [](u8* w, u8*, u8*) { w[0x03EC] = 3; }},
      {"a packet name", [](u8* w, u8*, u8*) { w[0x03B8 + 2 + 2 * 7] ^= 1; }},
      {"a packet attribute", [](u8* w, u8*, u8*) { w[0x03B8 + 3 + 2 * 7] ^= 2; }},
      {"screen position off its world position", [](u8* w, u8*, u8*) { w[0x050C] ^= 1; }},
      {"the hero absent", [](u8* w, u8*, u8*) { w[0x0500] = 0x80; }},
      {"an offset table changed", [](u8*, u8*, u8* rom) { rom[0x8000 + 0x61BC + 100] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<u8> w = view_;
    show(expected(0xFF, 0));
    std::vector<u8> rom(g_snes->cart->rom, g_snes->cart->rom + g_snes->cart->romSize);
    c.change(w.data(), zorvek_wide_frame_capture()->sprite_table, g_snes->cart->rom);
    u8 used[128] = {};
    int oam[64];
    WideCell cells[64];
    EXPECT_EQ(zwide::player_packet_cells(w.data(), used, oam, cells), 0);
    for (u8 u : used) ASSERT_EQ(u, 0);
    std::memcpy(g_snes->cart->rom, rom.data(), rom.size());
  }
}

}  // namespace
