// The follower's trail, jump recording and planner on a room built in work RAM:
// metatile maps at $7F:0000 through $008B, attributes at $7E:6000 through
// $0078. The planner is driven frame after frame, the ally moved by the
// velocity it asks for, as the game's movement step would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <deque>
#include <random>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/features/follower_internal.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "tests/support/zorvek_image.h"

namespace {

using namespace zorvek_follower;

constexpr u64 kGeneration = 77;
constexpr u32 kAlly = 2048;
// Metatiles: 0 ground, 1 solid, 2 an edge that only a jump crosses.
enum : u8 { kGround = 0, kSolid = 1, kEdge = 2 };

struct Room {
  std::vector<u8> w = std::vector<u8>(kWramSize, 0);

  void put16(u32 at, u16 v) {
    w[at] = (u8)v;
    w[at + 1] = (u8)(v >> 8);
  }
  u16 get16(u32 at) const { return (u16)(w[at] | w[at + 1] << 8); }

  // A room of `width` x `height` metatiles (16 pixels), all ground.
  explicit Room(u32 width = 32, u32 height = 32) {
    put16(0x0053, (u16)(2 * width));
    put16(0x0055, (u16)(2 * height));
    put16(0x008B, 0x0000);
    w[0x008D] = 0x7F;
    put16(0x0078, 0x6000);
    w[0x007A] = 0x7E;
    const u8 attrs[3] = {0x00, 0x80, 0x04};
    for (u32 n = 0; n < 3; n++) std::memset(&w[0x6000 + 4 * n], attrs[n], 4);
    put16(0x048E, 10);
    w[0x0500] = 0xC0;  // the hero
    w[0x04E1] = 2;
    u8* a = &w[0x0500 + kAlly];
    a[0x00] = 0xC0;
    a[0x18] = 1;
  }
  void tile(u32 mx, u32 my, u8 n) { w[0x10000 + my * 128 + mx] = n; }
  void hero(u16 x, u16 y, i16 height = 0) {
    put16(0x0502, x);
    put16(0x0504, y);
    put16(0x0514, (u16)height);
  }
  void ally(u16 x, u16 y) {
    put16(0x0502 + kAlly, x);
    put16(0x0504 + kAlly, y);
  }
  u16 ally_x() const { return get16(0x0502 + kAlly); }
  u16 ally_y() const { return get16(0x0504 + kAlly); }
  // One game frame: the frame byte advances and the hero is observed.
  bool observe() {
    w[0x0408]++;
    return ZorvekFollower_Observe(w.data(), kGeneration);
  }
  // The planner's decision, applied to the ally as the game would.
  Plan step() {
    Plan p{};
    EXPECT_TRUE(ZorvekFollower_Plan(w.data(), kAlly, kGeneration, &p));
    ally((u16)(ally_x() + p.vx), (u16)(ally_y() + p.vy));
    return p;
  }
};

class Follower : public ::testing::Test {
 protected:
  void SetUp() override {
    ZorvekFollower_Reset(nullptr, 0);
    g_state.s.qualified = 1;
    g_state.nav_source = 1;
  }
  void TearDown() override { ZorvekFollower_Reset(nullptr, 0); }
};

TEST_F(Follower, TheTrailKeepsOnlyOneAxisStepsOfAtMostFivePixels) {
  const struct {
    const char* name;
    i32 dx, dy;
    u8 frames;  // frame byte advance
    bool kept;
  } cases[] = {
      {"5 px right", 5, 0, 1, true}, {"4 px up", 0, -4, 1, true},  {"6 px right", 6, 0, 1, false},
      {"diagonal", 2, 2, 1, false},  {"a skipped frame", 1, 0, 2, false}, {"standing", 0, 0, 1, true},
  };
  for (const auto& c : cases) {
    SetUp();
    Room r;
    r.hero(100, 100);
    ASSERT_TRUE(r.observe()) << c.name;
    r.hero((u16)(100 + c.dx), (u16)(100 + c.dy));
    r.w[0x0408] = (u8)(r.w[0x0408] + c.frames - 1);
    EXPECT_EQ(r.observe(), c.kept) << c.name;
    EXPECT_EQ(g_state.s.count, c.kept ? 1u + (c.dx || c.dy) : 0u) << c.name;
    if (c.kept && (c.dx || c.dy)) {
      EXPECT_EQ(g_state.s.step, (u8)(std::abs(c.dx) + std::abs(c.dy))) << c.name;
    }
    // After a clear the next observation starts a new trail.
    if (!c.kept) {
      EXPECT_TRUE(r.observe()) << c.name;
    }
  }
}

TEST_F(Follower, AFullTrailOverwritesItsOldestPointWithRisingNumbers) {
  for (u32 i = 0; i < 257; i++) append((u16)i, 5, 0);
  EXPECT_EQ(g_state.s.count, 256u);
  EXPECT_EQ(trail_point(255).x, 1) << "the first point is gone";
  EXPECT_EQ(trail_point(255).seq, 2u);
  EXPECT_EQ(trail_point(0).x, 256);
  EXPECT_EQ(trail_point(0).seq, 257u);
  for (u32 i = 1; i < 256; i++) EXPECT_EQ(trail_point(i - 1).seq, trail_point(i).seq + 1);
}

TEST_F(Follower, ASceneChangeOrABusyHeroClearsTheTrail) {
  Room r;
  r.hero(100, 100);
  ASSERT_TRUE(r.observe());
  r.hero(103, 100);
  ASSERT_TRUE(r.observe());
  ASSERT_EQ(g_state.s.count, 2u);
  r.w[0x0050] ^= 1;  // another room descriptor
  ASSERT_TRUE(r.observe());
  EXPECT_EQ(g_state.s.count, 1u) << "a new scene starts from the hero's position";
  EXPECT_FALSE(ZorvekFollower_Observe(r.w.data(), kGeneration + 1) && g_state.s.count > 1);
  r.w[0x0501] = 0x40;  // the hero is busy
  EXPECT_FALSE(r.observe());
  EXPECT_EQ(g_state.s.count, 0u);
}

// A record of points along a row, heights as given.
void record(Jump* j, u16 x0, u16 y, const std::vector<std::pair<i32, i16>>& steps) {
  *j = Jump();
  j->points[j->count++] = {x0, y, 0, 0};
  i32 x = x0;
  for (const auto& s : steps) {
    x += s.first;
    j->points[j->count++] = {(u16)x, y, s.second, 0};
  }
}

TEST_F(Follower, JumpRecordingsQueueOnlyFromThreePointsAndAtMostFour) {
  Room r;
  // A two-point recording (one point, then the landing) is not queued.
  g_state.s.last_x = 100;
  g_state.s.last_y = 100;
  g_state.jumps.recording_on = 1;
  g_state.jumps.recording = Jump();
  g_state.jumps.recording.points[0] = {100, 100, 0, 0};
  g_state.jumps.recording.count = 1;
  jump_observe(r.w.data(), 104, 100, 0);
  EXPECT_EQ(g_state.jumps.count, 0u);
  // Take-off, one airborne point, landing: queued; four of them fill the queue.
  for (u32 k = 0; k < 5; k++) {
    g_state.s.last_x = 100;
    jump_observe(r.w.data(), 104, 100, 6);
    jump_observe(r.w.data(), 108, 100, 0);
    EXPECT_EQ(g_state.jumps.count, k < 4 ? k + 1 : 4u) << "recording " << k;
  }
  EXPECT_EQ(g_state.jumps.queue[0].count, 3u);
  // A recording of more than 96 points is abandoned.
  jump_observe(r.w.data(), 100, 100, 4);
  for (u32 i = 0; i < 94; i++) jump_observe(r.w.data(), 100, 100, 4);
  EXPECT_EQ(g_state.jumps.recording.count, 96u);
  jump_observe(r.w.data(), 100, 100, 4);
  EXPECT_FALSE(g_state.jumps.recording_on);
}

TEST_F(Follower, TheAllyStopsWithinFivePixelsOfAFullTrail) {
  for (i32 gap : {4, 5, 6, 12}) {
    SetUp();
    Room r;
    r.hero(200, 100);
    ASSERT_TRUE(r.observe());
    for (u32 i = 0; i < 9; i++) {
      r.hero((u16)(200 + i + 1), 100);
      ASSERT_TRUE(r.observe());
    }
    // The seventh newest point is at x 203.
    r.ally((u16)(203 - gap), 100);
    const Plan p = r.step();
    EXPECT_EQ(p.moving != 0, gap > 5) << gap;
    if (gap > 5) {
      EXPECT_EQ(p.mode, kModeRoute);
      EXPECT_EQ(p.direction, kRight);
      EXPECT_EQ(p.vx, 1) << "the hero's last step length";
    }
  }
}

TEST_F(Follower, AWalledInAllyStandsForEightFramesThenSearchesAgain) {
  Room r;
  // A solid ring around the metatile at (5, 5).
  for (u32 i = 4; i <= 6; i++) {
    r.tile(i, 4, kSolid);
    r.tile(i, 6, kSolid);
    r.tile(4, i, kSolid);
    r.tile(6, i, kSolid);
  }
  r.hero(300, 300);
  ASSERT_TRUE(r.observe());
  r.ally(88, 88);
  Plan p = r.step();
  EXPECT_FALSE(p.moving);
  EXPECT_EQ(g_state.nav.cooldown, 8u) << "the start is the closest cell it reached";
  for (u32 f = 0; f < 8; f++) {
    p = r.step();
    EXPECT_FALSE(p.moving);
    EXPECT_EQ(g_state.nav.cooldown, 7u - f);
  }
  r.step();
  EXPECT_EQ(g_state.nav.cooldown, 8u) << "searched again";
}

TEST_F(Follower, AWallWithoutAPathLeavesTheAllyAtTheCellClosestToTheTarget) {
  Room r(32, 16);
  for (u32 y = 0; y < 16; y++) r.tile(10, y, kSolid);  // a full wall at x 160-175
  r.hero(250, 100);
  ASSERT_TRUE(r.observe());
  r.ally(100, 100);
  for (int f = 0; f < 60; f++) r.step();
  // The right probe reaches 11 px ahead: the ally ends 12 px before the wall.
  EXPECT_EQ(r.ally_y(), 100);
  EXPECT_GE(r.ally_x(), 144);
  EXPECT_LT(r.ally_x(), 149);
}

TEST_F(Follower, AJumpOverAGapIsReplayedFromItsStartPoint) {
  Room r;
  r.tile(10, 6, kEdge);  // a gap at x 160-175 that only a jump crosses
  r.tile(10, 5, kEdge);
  r.tile(10, 7, kEdge);
  // The hero's jump from x 140 to 195 in 5-pixel steps.
  r.hero(135, 100);
  ASSERT_TRUE(r.observe());
  r.hero(140, 100);
  ASSERT_TRUE(r.observe());
  std::vector<i16> heights;
  for (i32 x = 145, i = 0; x <= 195; x += 5, i++) {
    const i16 h = x == 195 ? 0 : (i16)(0x100 + 0x40 * (i < 5 ? i : 10 - i));
    heights.push_back(h);
    r.hero((u16)x, 100, h);
    ASSERT_TRUE(r.observe());
  }
  ASSERT_EQ(g_state.jumps.count, 1u);
  EXPECT_EQ(g_state.jumps.queue[0].count, 12u);
  EXPECT_FALSE(nav_step(r.w.data(), 145, 100, kRight, 5)) << "no walk crosses the gap";
  // The ally stands exactly on the start: the jump starts and is replayed.
  r.ally(140, 100);
  Plan p = r.step();
  EXPECT_EQ(p.mode, kModeJump);
  EXPECT_FALSE(p.moving);
  for (size_t i = 0; i < heights.size(); i++) {
    p = r.step();
    EXPECT_EQ(p.mode, kModeJump) << i;
    EXPECT_EQ(p.vx, 5) << i;
    EXPECT_EQ(p.height, heights[i]) << i;
  }
  EXPECT_EQ(r.ally_x(), 195);
  EXPECT_EQ(g_state.jumps.count, 0u) << "the last point dequeues the jump";
}

TEST_F(Follower, QueuedJumpsAreValidatedOnFirstUse) {
  const struct {
    const char* name;
    std::vector<std::pair<i32, i16>> steps;
    bool valid;
  } cases[] = {
      {"16 px", {{5, 4}, {5, 4}, {5, 4}, {1, 0}}, true},
      {"15 px", {{5, 4}, {5, 4}, {5, 0}}, false},
      {"a 6-px step", {{6, 4}, {5, 4}, {5, 0}}, false},
      {"ends in the air", {{5, 4}, {5, 4}, {5, 4}, {5, 4}}, false},
      {"too high", {{5, 4}, {5, 0x3001}, {5, 4}, {5, 0}}, false},
      {"two points", {{20, 0}}, false},
  };
  for (const auto& c : cases) {
    SetUp();
    Room r;
    r.hero(300, 100);
    ASSERT_TRUE(r.observe());
    record(&g_state.jumps.queue[0], 100, 100, c.steps);
    g_state.jumps.count = 1;
    r.ally(100, 100);
    const Plan p = r.step();
    EXPECT_EQ(g_state.jumps.count, c.valid ? 1u : 0u) << c.name;
    EXPECT_EQ(p.mode, c.valid ? kModeJump : kModeRoute) << c.name;
  }
}

// Breadth-first distance over 4-pixel moves from the ally's cell to a cell
// within 5 pixels of the target; -1 when none is reachable.
int bfs(const u8* w, i32 ax, i32 ay, i32 tx, i32 ty) {
  std::vector<int> dist(kGridCells, -1);
  std::deque<u32> q{kGridStart};
  dist[kGridStart] = 0;
  const i32 ox = ax - 256, oy = ay - 256;
  const int unit[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
  while (!q.empty()) {
    const u32 c = q.front();
    q.pop_front();
    const i32 cx = (i32)(c % kGridSide), cy = (i32)(c / kGridSide), px = ox + 4 * cx, py = oy + 4 * cy;
    if (std::abs(px - tx) + std::abs(py - ty) <= 5) return dist[c];
    for (u32 d = 0; d < 4; d++) {
      const i32 nx = cx + unit[d][0], ny = cy + unit[d][1];
      if (nx < 0 || ny < 0 || nx >= (i32)kGridSide || ny >= (i32)kGridSide) continue;
      const u32 n = (u32)(ny * (i32)kGridSide + nx);
      if (dist[n] >= 0 || !nav_step(w, px, py, d, 4)) continue;
      dist[n] = dist[c] + 1;
      q.push_back(n);
    }
  }
  return -1;
}

TEST_F(Follower, TheSearchFindsBreadthFirstShortestRoutesOnRandomMaps) {
  std::mt19937 rng(62);
  int compared = 0;
  for (int map = 0; map < 200; map++) {
    SetUp();
    Room r(12, 12);
    // A border, scattered blocks and a few wall segments that force detours.
    for (u32 y = 0; y < 12; y++)
      for (u32 x = 0; x < 12; x++)
        if (x == 0 || y == 0 || x == 11 || y == 11 || rng() % 100 < 5) r.tile(x, y, kSolid);
    for (int wall = 0; wall < 3; wall++) {
      const u32 x0 = 1 + rng() % 10, y0 = 1 + rng() % 10, length = 3 + rng() % 6;
      const bool across = rng() % 2;
      for (u32 i = 0; i < length; i++) r.tile(across ? std::min(x0 + i, 10u) : x0, across ? y0 : std::min(y0 + i, 10u), kSolid);
    }
    // The ally and the target on ground cells; the target 2 px off the grid so
    // that every cell within 5 px of it is equally near.
    const i32 ax = 24 + 4 * (i32)(rng() % 36), ay = 24 + 4 * (i32)(rng() % 36);
    const i32 tx = ax + 4 * ((i32)(rng() % 30) - 15) + 2, ty = ay + 4 * ((i32)(rng() % 30) - 15);
    r.hero((u16)tx, (u16)ty);
    ASSERT_TRUE(r.observe());
    r.ally((u16)ax, (u16)ay);
    const int reference = bfs(r.w.data(), ax, ay, tx, ty);
    Plan p{};
    ASSERT_TRUE(ZorvekFollower_Plan(r.w.data(), kAlly, kGeneration, &p));
    if (std::abs(ax - tx) + std::abs(ay - ty) <= 18) continue;  // stopped short of searching
    if (reference <= 0) {
      EXPECT_FALSE(p.moving && g_state.nav.length && reference == 0) << map;
      continue;
    }
    EXPECT_EQ(g_state.nav.length, reference) << "map " << map;
    // Every route point is one 4-pixel walk from the one before.
    i32 x = ax, y = ay;
    for (u32 i = 0; i < g_state.nav.length; i++) {
      const i32 nx = g_state.nav.x[i], ny = g_state.nav.y[i];
      ASSERT_EQ(std::abs(nx - x) + std::abs(ny - y), 4) << map;
      x = nx;
      y = ny;
    }
    compared++;
  }
  EXPECT_GT(compared, 30) << "enough maps had a route to compare";
}

TEST_F(Follower, TileTestsReadTheMapThroughTheGamesPointers) {
  Room r(4, 4);
  r.tile(1, 0, kSolid);
  u8 a = 0xEE;
  EXPECT_TRUE(nav_tile(r.w.data(), 15, 15, &a));
  EXPECT_EQ(a, 0x00);
  EXPECT_TRUE(nav_tile(r.w.data(), 16, 0, &a));
  EXPECT_EQ(a, 0x80);
  // Each quarter of a metatile has its own attribute.
  r.w[0x6000 + 4 * 3 + 3] = 0x05;
  r.tile(0, 1, 3);
  EXPECT_TRUE(nav_tile(r.w.data(), 8, 24, &a));
  EXPECT_EQ(a, 0x05);
  EXPECT_TRUE(nav_tile(r.w.data(), 0, 24, &a));
  EXPECT_EQ(a, 0x00);
  // Outside the room, or through a pointer into neither WRAM nor the ROM.
  EXPECT_FALSE(nav_tile(r.w.data(), 64, 0, &a));
  EXPECT_FALSE(nav_tile(r.w.data(), -1, 0, &a));
  r.w[0x007A] = 0x40;
  EXPECT_FALSE(nav_tile(r.w.data(), 0, 0, &a));
  // A ROM table: bank $03, read from the loaded image.
  std::vector<u8> rom(0x20000, 0x80);
  rom[0x18000] = 0x03;
  g_state.nav_rom = rom.data();
  g_state.nav_rom_size = (u32)rom.size();
  r.w[0x007A] = 0x03;
  r.put16(0x0078, 0x8000);
  EXPECT_TRUE(nav_tile(r.w.data(), 0, 0, &a));
  EXPECT_EQ(a, 0x03);
  r.w[0x007A] = 0x04;  // past the image
  EXPECT_FALSE(nav_tile(r.w.data(), 0, 0, &a));
}

TEST_F(Follower, VectorStepsAlongOneAxisAtATime) {
  const struct {
    i32 x, y, tx, ty, limit;
    i16 vx, vy;
    u8 direction, moving;
  } cases[] = {
      {10, 10, 20, 30, 3, 3, 0, kRight, 1}, {10, 10, 10, 30, 3, 0, 3, kDown, 1},
      {10, 10, 8, 30, 3, -2, 0, kLeft, 1},  {10, 10, 10, 4, 5, 0, -5, kUp, 1},
      {10, 10, 10, 10, 3, 0, 0, kUp, 0},
  };
  for (const auto& c : cases) {
    Plan p{};
    vector(&p, c.x, c.y, c.tx, c.ty, c.limit);
    EXPECT_EQ(p.vx, c.vx);
    EXPECT_EQ(p.vy, c.vy);
    EXPECT_EQ(p.direction, c.direction);
    EXPECT_EQ(p.moving, c.moving);
    EXPECT_EQ(p.tx, (u16)(c.x + c.vx));
    EXPECT_EQ(p.ty, (u16)(c.y + c.vy));
  }
}

TEST_F(Follower, TheJumpProbeSeesGroundOnlyWithEveryCondition) {
  const u64 generation = g_rtl_state_generation;
  g_rtl_state_generation = kGeneration;
  Room r;
  r.tile(10, 6, kEdge);
  r.hero(300, 100);
  ASSERT_TRUE(r.observe());
  r.ally(150, 100);
  // The call the hook at $01:81AC made: a jump step 5 px right.
  Call& k = g_state.call;
  k.plan = Plan{5, 0, 155, 100, 0x200, kRight, 1, kModeJump};
  k.generation = kGeneration;
  k.S = 0x01EE;
  k.slot = kAlly;
  k.frame = r.w[0x0408];
  k.valid = 1;
  r.put16(0x01EF, 0x80C3);  // the bounds probe's caller
  r.put16(0x00B8, 161);     // the first right probe point
  r.put16(0x00BA, 100);
  r.w[0x02C1] = 0x04;
  const WramReadContext ok{0x019E29, 0x01EE, 0, 1, 1, 0, 0, 1};
  auto read = [&](const WramReadContext& c, u8 value = 0x04) {
    return ZorvekFollower_FilterRead(0x02C1, value, &c, r.w.data());
  };
  EXPECT_EQ(read(ok), 0x03) << "walkable ground";
  const struct {
    const char* name;
    void (*change)(WramReadContext*, Room*);
  } cases[] = {
      {"the left probe's PC", [](WramReadContext* c, Room*) { c->pc = 0x019EAD; }},
      {"no opcode context", [](WramReadContext* c, Room*) { c->engine = 0; }},
      {"Y between probes", [](WramReadContext* c, Room*) { c->Y = 2; }},
      {"another stack level", [](WramReadContext* c, Room*) { c->S = 0x01EC; }},
      {"a 16-bit accumulator", [](WramReadContext* c, Room*) { c->m = 0; }},
      {"another caller", [](WramReadContext*, Room* r) { r->put16(0x01EF, 0x80C6); }},
      {"another probe point", [](WramReadContext*, Room* r) { r->put16(0x00B8, 162); }},
      {"the ally moved", [](WramReadContext*, Room* r) { r->ally(151, 100); }},
      {"another frame", [](WramReadContext*, Room* r) { r->w[0x0408]++; }},
      {"a solid edge", [](WramReadContext*, Room* r) { r->w[0x6000 + 4 * kEdge] = 0x84; }},
      {"the ally lost its role", [](WramReadContext*, Room* r) { r->w[0x0500 + kAlly + 0x1A] = 1; }},
  };
  for (const auto& c : cases) {
    const std::vector<u8> saved = r.w;
    WramReadContext ctx = ok;
    c.change(&ctx, &r);
    const u8 stored = r.w[0x6000 + 4 * kEdge] == 0x84 ? 0x84 : 0x04;
    r.w[0x02C1] = stored;
    EXPECT_EQ(read(ctx, stored), stored) << c.name;
    r.w = saved;
  }
  EXPECT_EQ(read(ok, 0x05), 0x05) << "not the byte the sample stored";
  k.plan.mode = kModeRoute;
  EXPECT_EQ(read(ok), 0x04) << "a walk";
  g_rtl_state_generation = generation;
}

TEST_F(Follower, AllyRolesNeedTheSlotTheVariantAndTheRoom) {
  const struct {
    const char* name;
    u32 slot;
    u8 variant, flags;  // +$1B, $04E1
    u16 room;
    u32 role;
  } cases[] = {
      {"far slot, variant 0", 2048, 0, 2, 40, 1},    {"far slot, variant 1", 2048, 1, 1, 40, 2},
      {"variant 0 needs flags 2", 2048, 0, 3, 40, 0}, {"variant 1 needs flag bit 0", 2048, 1, 2, 40, 0},
      {"near slot in room 9", 64, 0, 2, 9, 1},       {"near slot in room 33", 64, 0, 2, 33, 1},
      {"near slot in room 7", 64, 1, 1, 7, 2},       {"near slot elsewhere", 64, 0, 2, 10, 0},
      {"another slot", 128, 0, 2, 9, 0},             {"past room 74", 2048, 0, 2, 75, 0},
  };
  for (const auto& c : cases) {
    Room r;
    u8* a = &r.w[0x0500 + c.slot];
    a[0x00] = 0xC0;
    a[0x18] = 1;
    a[0x1B] = c.variant;
    r.w[0x04E1] = c.flags;
    r.put16(0x048E, c.room);
    EXPECT_EQ(ZorvekFollower_Role(r.w.data(), c.slot), c.role) << c.name;
  }
  Room r;
  r.put16(0x048E, 9);
  EXPECT_EQ(unique_body_role(r.w.data()), 2048u);
  r.w[0x0500 + 64] = 0xC0;
  r.w[0x0500 + 64 + 0x18] = 1;
  EXPECT_EQ(unique_body_role(r.w.data()), 0u) << "two allies";
  r.w[0x0500 + kAlly] = 0x80;
  EXPECT_EQ(unique_body_role(r.w.data()), 64u);
  r.w[0x0417] = 2;
  EXPECT_EQ(ZorvekFollower_Role(r.w.data(), 64), 0u) << "the hero is busy";
  g_state.s.qualified = 0;
  r.w[0x0417] = 0;
  EXPECT_EQ(ZorvekFollower_Role(r.w.data(), 64), 0u) << "not qualified";
}

// A run that counted and ends: the report is written at exit.
void exit_with_report(const std::string& path) {
  setenv("ZORVEK_FOLLOWER_REPORT", path.c_str(), 1);
  g_state.counts = Counts{1, 2, 3, 4, 5, 6, 7, 8};
  ZorvekFollower_BeforeFrame();
  std::exit(0);
}

TEST_F(Follower, TheExitReportCarriesTheCounters) {
  const std::string path = ::testing::TempDir() + "/follower_report.json";
  std::remove(path.c_str());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_with_report(path), ::testing::ExitedWithCode(0), "");
  std::FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::fclose(f);
  EXPECT_STREQ(line,
               "{\"schema\":\"Zorvek permanent follower v1\",\"observed\":1,\"planned\":2,\"applied\":3,"
               "\"connectors\":4,\"refused\":5,\"body_read_views\":6,\"jump_steps\":7,\"jump_read_views\":8}\n");
  std::remove(path.c_str());
}

TEST_F(Follower, TheLedgeOfRoomTenIsJumpedTowardTheHero) {
  std::vector<u8> rom;
  RomContractOwned contract;
  std::string error;
  ASSERT_TRUE(zvtest::zorvek_image(&rom, &contract, &error)) << error;
  for (bool qualified : {true, false}) {
    SetUp();
    rom_contract_inject(qualified ? &contract.table : nullptr);
    g_state.nav_rom = rom.data();
    g_state.nav_rom_size = (u32)rom.size();
    Room r;
    // Room 10's descriptor as the image holds it: its attributes at $7F:8000.
    std::memcpy(&r.w[0x0050], &rom[0x2B50F], kDescriptorBytes);
    const u8 attrs[3] = {0x00, 0x80, 0x04};
    for (u32 n = 0; n < 3; n++) std::memset(&r.w[0x18000 + 4 * n], attrs[n], 4);
    r.tile(11, 30, kEdge);  // the ledge at x 176-191
    r.hero(100, 480);
    ASSERT_TRUE(r.observe());
    r.ally(176, 480);
    r.put16(0x0514 + kAlly, 0x100);
    Plan p = r.step();
    if (!qualified) {
      EXPECT_EQ(g_state.jumps.count, 0u) << "no ledge jump without the descriptor's digest";
      EXPECT_NE(p.mode, kModeJump);
      continue;
    }
    // Landing where the five feet find ground: x 165, 11 px away, in steps of
    // 5 with the height falling linearly.
    EXPECT_EQ(g_state.jumps.count, 1u);
    EXPECT_EQ(p.mode, kModeJump);
    EXPECT_EQ(p.vx, -5);
    EXPECT_EQ(p.height, 0x100 * 6 / 11);
    p = r.step();
    EXPECT_EQ(p.vx, -5);
    EXPECT_EQ(p.height, 0x100 / 11);
    p = r.step();
    EXPECT_EQ(p.vx, -1);
    EXPECT_EQ(p.height, 0);
    EXPECT_EQ(r.ally_x(), 165);
    EXPECT_EQ(g_state.jumps.count, 0u);
  }
  rom_contract_inject(nullptr);
}

}  // namespace
