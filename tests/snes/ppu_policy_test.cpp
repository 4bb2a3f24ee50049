// Widescreen margin policies and span adjustments of the background layers,
// checked against the same layer drawn plainly.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/snes/ppu_test_util.h"

using ppu_test::Harness;

namespace {

void layer_fixture(Harness& h) {
  ppu_test::Lcg rng(31);
  for (auto& w : h.ppu->vram) w = u16(rng.next());
  h.ppu->bgsc[1] = 0x29;  // BG2: 64 x 32 map at 0x2800
  h.ppu->bgsc[2] = 0x30;
  h.ppu->bg12nba = 0x00;
  h.ppu->bg34nba = 0x04;
  h.ppu->bg_hofs[1] = 37;
  h.ppu->bg_vofs[1] = 5;
  h.ppu->bgmode = 1;
  h.ppu->tm = 0x06;
}

// BG2 of the fixture drawn plainly at a margin: entry = column + 272.
std::vector<u16> plain_line(int margin, int line, int layer, int bits) {
  Harness h(margin);
  layer_fixture(h);
  if (layer == 2) PpuSetWidescreenBg3Widen(h.ppu, 1);
  std::vector<u16> out(kPpuLineColumns, kPpuBackdropCode);
  if (bits == 4) PpuDrawBackground_4bpp(h.ppu, out.data(), line, 0, layer, 0xB100, 0x7100);
  else PpuDrawBackground_2bpp(h.ppu, out.data(), line, 0, layer, 0x3200, 0x1200);
  return out;
}

struct PolicyCase {
  const char* name;
  int margin;
  std::function<void(Ppu*)> setup;
  std::function<int(int)> source;  // native column shown at screen column x, or -1 for nothing
};

TEST(PpuPolicy, MarginPoliciesCopyNativeColumns) {
  const int line = 50;
  const std::vector<PolicyCase> cases = {
      {"repeat", 64, [](Ppu* p) { PpuSetWidescreenLayerRepeat(p, 0x02); },
       [](int x) { return x < 0 ? x + 256 : x > 255 ? x - 256 : x; }},
      {"mirror", 64, [](Ppu* p) { PpuSetWidescreenLayerMirror(p, 0x02); },
       [](int x) { return x < 0 ? -x : x > 255 ? 510 - x : x; }},
      {"mirror and repeat repeat", 64,
       [](Ppu* p) {
         PpuSetWidescreenLayerMirror(p, 0x02);
         PpuSetWidescreenLayerRepeat(p, 0x02);
       },
       [](int x) { return x < 0 ? x + 256 : x > 255 ? x - 256 : x; }},
      {"stretch", 32, [](Ppu* p) { PpuSetWidescreenLayerStretchBand(p, 1, 1, 225 - 1); },
       [](int x) {
         int u = (256 * (x + 32)) / 320;
         return u > 255 ? 255 : u;
       }},
      {"elastic", 32,
       [](Ppu* p) {
         const PpuElasticSegment seg[1] = {{0, 256, -32, 288}};
         PpuSetWidescreenLayerElasticBand(p, 1, 1, 224, seg, 1);
       },
       [](int x) { return ((2 * (x + 32) + 1) * 256) / (2 * 320); }},
      {"clamp", 32, [](Ppu* p) { PpuSetWidescreenLayerClamp(p, 0x02); },
       [](int x) { return x >= 0 && x < 256 ? x : -1; }},
  };
  std::vector<u16> native = plain_line(0, line, 1, 4);
  for (const auto& c : cases) {
    Harness h(c.margin);
    layer_fixture(h);
    c.setup(h.ppu);
    std::vector<u16> out(kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_4bpp_policy(h.ppu, out.data(), line, 0, 1, 0xB100, 0x7100, false);
    for (int x = -c.margin; x < 256 + c.margin; x++) {
      int u = c.source(x);
      u16 want = u < 0 ? kPpuBackdropCode : native[u + kPpuLineOrigin];
      ASSERT_EQ(out[x + kPpuLineOrigin], want) << c.name << " at column " << x;
    }
  }
  // Spot checks of the mappings themselves.
  EXPECT_EQ(cases[0].source(-1), 255);
  EXPECT_EQ(cases[0].source(-64), 192);
  EXPECT_EQ(cases[1].source(319), 191);
  EXPECT_EQ(cases[3].source(-30), 1);
  EXPECT_EQ(cases[3].source(287), 255);
}

TEST(PpuPolicy, WorldMirrorReflectsAtTheRangeEdges) {
  const int line = 30;
  struct Case {
    int world0, world1;  // world columns; screen columns are 37 (HOFS) less
  };
  // [47, 300): screen columns 10 to 262. [137, 177): a range so narrow that its
  // reflections run past its other edge on both sides, where nothing shows.
  for (const Case& c : {Case{47, 300}, Case{137, 177}}) {
    Harness h(32);
    layer_fixture(h);
    PpuSetWidescreenLayerWorldMirrorBand(h.ppu, 1, 1, 224, u16(c.world0), u16(c.world1));
    std::vector<u16> wide = plain_line(32, line, 1, 4);
    std::vector<u16> out(kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_4bpp_policy(h.ppu, out.data(), line, 0, 1, 0xB100, 0x7100, false);
    const int p = c.world0 - 37, q = c.world1 - 37;
    for (int x = -32; x < 288; x++) {
      int u = x < p ? 2 * p - 1 - x : x >= q ? 2 * q - 1 - x : x;
      bool shown = u >= p && u < q && u >= -32 && u < 288;
      u16 want = shown ? wide[u + kPpuLineOrigin] : kPpuBackdropCode;
      ASSERT_EQ(out[x + kPpuLineOrigin], want) << "range " << c.world0 << " column " << x;
    }
  }
}

TEST(PpuPolicy, SpanAdjustments) {
  const int line = 12;
  {  // anchor band: [40, 200) stays, the rest moves out to the edges
    Harness h(32);
    layer_fixture(h);
    PpuSetWidescreenLayerAnchorBand(h.ppu, 1, 1, 100, 40, 200);
    std::vector<u16> out(kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_4bpp(h.ppu, out.data(), line, 0, 1, 0xB100, 0x7100);
    std::vector<u16> native = plain_line(0, line, 1, 4);
    for (int x = -32; x < 288; x++) {
      int u = x < 8 ? x + 32 : x < 40 ? -1 : x < 200 ? x : x < 232 ? -1 : x - 32;
      u16 want = u < 0 ? kPpuBackdropCode : native[u + kPpuLineOrigin];
      ASSERT_EQ(out[x + kPpuLineOrigin], want) << "anchor " << x;
    }
  }
  {  // margin gap: the margins show content a gap further out
    Harness h(32);
    layer_fixture(h);
    PpuSetWidescreenLayerMarginGap(h.ppu, 1, 8, 5);
    std::vector<u16> out(kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_4bpp(h.ppu, out.data(), line, 0, 1, 0xB100, 0x7100);
    std::vector<u16> wide = plain_line(64, line, 1, 4);
    for (int x = -32; x < 288; x++) {
      int u = x < 0 ? x - 8 : x > 255 ? x + 5 : x;
      ASSERT_EQ(out[x + kPpuLineOrigin], wide[u + kPpuLineOrigin]) << "gap " << x;
    }
  }
  {  // HUD split of BG3: native 0-39 at the far left, 216-255 at the far right
    Harness h(64);
    layer_fixture(h);
    h.ppu->tm = 0x04;
    PpuSetWidescreenHudSplit(h.ppu, 20, 40, 216);
    std::fill(h.ppu->main_line, h.ppu->main_line + kPpuLineColumns, kPpuBackdropCode);
    PpuDrawBackground_2bpp(h.ppu, h.ppu->main_line, line, 0, 2, 0x3200, 0x1200);
    std::vector<u16> native = plain_line(0, line, 2, 2);
    for (int x = -64; x < 320; x++) {
      int u = x < -24 ? x + 64 : x < 40 ? -1 : x < 216 ? x : x < 280 ? -1 : x - 64;
      u16 want = u < 0 ? kPpuBackdropCode : native[u + kPpuLineOrigin];
      ASSERT_EQ(h.ppu->main_line[x + kPpuLineOrigin], want) << "hud " << x;
    }
  }
}

TEST(PpuPolicy, BandLookupsNeedMargins) {
  Harness h(0);
  layer_fixture(h);
  const PpuElasticSegment seg[1] = {{0, 256, 0, 256}};
  PpuSetWidescreenLayerElasticBand(h.ppu, 1, 1, 224, seg, 1);
  PpuSetWidescreenLayerWorldMirrorBand(h.ppu, 1, 1, 224, 0, 100);
  EXPECT_EQ(PpuWidescreenLayerElasticBandAt(h.ppu, 1, 10), -1);
  EXPECT_EQ(PpuWidescreenLayerWorldBandAt(h.ppu, 1, 10), -1);
  h.ppu->margin_left = h.ppu->margin_right = h.ppu->margin_max = 16;
  EXPECT_EQ(PpuWidescreenLayerElasticBandAt(h.ppu, 1, 10), 0);
  EXPECT_EQ(PpuWidescreenLayerWorldBandAt(h.ppu, 1, 10), 0);
  EXPECT_EQ(PpuWidescreenLayerElasticBandAt(h.ppu, 1, 224), -1);
}

// Repeat and stretch bands hold on their lines [start, end) only, take the whole
// margin the unit has room for (not only the side space in use), and merge with
// what the line already holds by depth key, as a plain draw does.
TEST(PpuPolicy, BandsHoldOnTheirLinesAndFillTheWholeMargins) {
  constexpr int kMargin = 64, kStart = 40, kEnd = 60;
  struct Case {
    const char* name;
    void (*set)(Ppu*, u8, u8, u8);
    std::function<int(int)> source;  // native column shown at screen column x
  };
  const Case cases[] = {
      {"repeat band", PpuSetWidescreenLayerRepeatBand,
       [](int x) { return x < 0 ? x + 256 : x > 255 ? x - 256 : x; }},
      {"stretch band", PpuSetWidescreenLayerStretchBand,
       [](int x) {
         int u = (256 * (x + kMargin)) / (256 + 2 * kMargin);
         return u > 255 ? 255 : u;
       }},
  };
  // A line already holding something above every layer in every third column.
  std::vector<u16> held(kPpuLineColumns, kPpuBackdropCode);
  for (int j = 0; j < kPpuLineColumns; j += 3) held[j] = 0xF000;
  for (const Case& c : cases) {
    for (int line : {kStart - 1, kStart, kEnd - 1, kEnd}) {
      const bool in_band = line >= kStart && line < kEnd;
      const std::string at = std::string(c.name) + " line " + std::to_string(line);
      Harness h(kMargin);
      layer_fixture(h);
      PpuSetExtraSideSpace(h.ppu, 16, 8);  // less side space in use than the unit has
      c.set(h.ppu, 1, kStart, kEnd);
      std::vector<u16> out = held;
      PpuDrawBackground_4bpp_policy(h.ppu, out.data(), line, 0, 1, 0xB100, 0x7100, false);
      if (!in_band) {
        std::vector<u16> plain = held;
        PpuDrawBackground_4bpp(h.ppu, plain.data(), line, 0, 1, 0xB100, 0x7100);
        ASSERT_EQ(out, plain) << at;
        continue;
      }
      const std::vector<u16> native = plain_line(0, line, 1, 4);
      int shown = 0;
      for (int x = -kMargin; x < 256 + kMargin; x++) {
        const int j = x + kPpuLineOrigin;
        const u16 want = std::max(held[j], native[c.source(x) + kPpuLineOrigin]);
        ASSERT_EQ(out[j], want) << at << " column " << x;
        shown += x < -16 && out[j] != held[j];
      }
      EXPECT_GT(shown, 0) << at << ": nothing beyond the side space in use";
    }
  }
}

}  // namespace
