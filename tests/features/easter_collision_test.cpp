// The cameo's collision body: the axis decision as a table around the anchor
// (1232, 1008).
#include <gtest/gtest.h>

#include "game/features/easter_collision.h"

namespace {

constexpr i32 kBx = 1232, kBy = 1008;

TEST(EasterCollision, OnlyTheAxisThatWouldEnterTheBodyIsBlocked) {
  const struct {
    const char* name;
    i32 x, y, vx, vy;
    bool block_x, block_y;
  } cases[] = {
      {"from the left, 2 px into reach", 1214, kBy, 2, 0, true, false},
      {"from the left, still outside", 1212, kBy, 2, 0, false, false},
      {"from the right, 2 px into reach", 1250, kBy, -2, 0, true, false},
      {"from the right, still outside", 1252, kBy, -2, 0, false, false},
      {"walking away on the left", 1214, kBy, -2, 0, false, false},
      {"inside, walking towards", 1220, kBy, 1, 0, true, false},
      {"inside, walking away", 1220, kBy, -1, 0, false, false},
      {"on the anchor column", kBx, kBy, 3, 0, false, false},
      {"no horizontal step", 1214, kBy, 0, 0, false, false},
      {"a row 10 px below", 1214, kBy + 10, 2, 0, false, false},
      {"from above", kBx, kBy - 11, 0, 3, false, true},
      {"from above, still outside", kBx, kBy - 13, 0, 3, false, false},
      {"from below", kBx, kBy + 10, 0, -1, false, true},
      {"diagonal into the top corner: only y enters", 1214, kBy - 11, 2, 2, false, true},
      {"diagonal into the side: only x enters", 1214, kBy, 2, 1, true, false},
      {"diagonal, x clear of the body", 1212, kBy - 11, 2, 3, false, false},
      {"sliding down the body's side", 1214, kBy - 5, 0, 2, false, false},
      {"sliding along the top, pushing down", 1225, kBy - 10, 1, 2, false, true},
  };
  for (const auto& c : cases) {
    const ZorvekCameoAxes a = ZorvekEasterCollision_Decide(c.x, c.y, c.vx, c.vy, kBx, kBy);
    EXPECT_EQ(a.x, c.block_x) << c.name;
    EXPECT_EQ(a.y, c.block_y) << c.name;
  }
}

}  // namespace
