// Screen colour look-up table: kind names, activation and the mapping.
#include <gtest/gtest.h>

#include <vector>

#include "snes/color_lut.h"

namespace {

TEST(PpuColorLut, KindsAndNames) {
  const struct {
    const char* name;
    i32 kind;
    const char* display;
  } kinds[] = {{"raw", 0, "Raw"}, {"crt", 1, "CRT"}, {"composite", 2, "Composite"}, {"trinitron", 3, "Trinitron"}};
  for (const auto& k : kinds) {
    i32 kind = -1;
    EXPECT_TRUE(snes_color_lut_kind_from_name(k.name, &kind)) << k.name;
    EXPECT_EQ(kind, k.kind);
    EXPECT_STREQ(snes_color_lut_kind_name(u32(k.kind)), k.display);
  }
  i32 kind = 0;
  EXPECT_FALSE(snes_color_lut_kind_from_name("CRT", &kind));
  EXPECT_FALSE(snes_color_lut_kind_from_name(nullptr, &kind));
  EXPECT_STREQ(snes_color_lut_kind_name(9), "Raw");
}

TEST(PpuColorLut, MappingKeepsAlphaAndOrder) {
  EXPECT_EQ(snes_color_lut_setup_kind(7), -1);
  EXPECT_FALSE(snes_color_lut_active());
  std::vector<u32> src = {0x00000000, 0xFFFFFFFF, 0x80FF0000, 0x0000FF00};
  std::vector<u32> dst(src.size());
  snes_color_lut_map(src.data(), dst.data(), src.size());
  EXPECT_EQ(dst, src);  // inactive: a copy
  ASSERT_EQ(snes_color_lut_setup_kind(1), 1);
  EXPECT_TRUE(snes_color_lut_active());
  snes_color_lut_map(src.data(), dst.data(), src.size());
  EXPECT_EQ(dst[1] >> 24, 0xFFu);
  EXPECT_EQ(dst[2] >> 24, 0x80u);
  // Black lifts to the black level only; white stays bright and near neutral.
  EXPECT_LT(dst[0] & 0xFF, 24u);
  int r = (dst[1] >> 16) & 0xFF, g = (dst[1] >> 8) & 0xFF, b = dst[1] & 0xFF;
  EXPECT_GT(r, 200);
  EXPECT_GT(g, 200);
  EXPECT_GT(b, 200);
  // Pure red stays mostly red.
  EXPECT_GT((dst[2] >> 16) & 0xFF, 4 * (dst[2] & 0xFF));
  // More gamma, darker mid-tones: composite renders a mid grey below CRT.
  u32 grey = 0x00808080, crt = 0, comp = 0;
  snes_color_lut_map(&grey, &crt, 1);
  ASSERT_EQ(snes_color_lut_setup_kind(2), 1);
  snes_color_lut_map(&grey, &comp, 1);
  EXPECT_LT(comp & 0xFF00, crt & 0xFF00);
  EXPECT_EQ(snes_color_lut_setup_kind(0), 0);
  EXPECT_FALSE(snes_color_lut_active());
}

}  // namespace
