// Margin actor scenes built from layouts: actors of kind 41 in room 0 whose
// facing picks one of four frames (the stock two-cell frame, two wide frames
// of 50 and 49 cells whose small cells lie below the picture, a 13-cell
// frame), the sprite table the game draws for the queued ones, the capture of
// it, and the reports of the frame assembly.
#pragma once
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
#include "game/wide/wide_margins.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_actors.h"
#include "tests/wide/margin_screen.h"

namespace zvtest {

constexpr u32 kMarginKind = 41;
// Facing 1, 2 and 3 show these frames (facing 0 the stock two-cell frame).
inline const WideLayout kMarginLayouts[3] = {
    {type1_first(kMarginKind) + 4, 7, 7, 120},
    {type1_first(kMarginKind) + 8, 6, 8, 120},
    {type1_first(kMarginKind) + 12, 4, 3, 0},
};

// An actor of kind 41 at screen (sx, sy) for the scene's camera.
struct MarginActor {
  u32 entity;
  i32 sx, sy;
  u32 facing;
  bool queued;
};

// The cells of an actor facing `facing` with its origin at (ox, oy), as the
// image's layouts place them.
inline std::vector<WideCell> margin_actor_cells(u32 facing, i32 ox, i32 oy) {
  std::vector<WideCell> cells = {{ox, oy, 0x0060, 16, 0}};
  if (facing == 0) {
    cells.push_back({ox - 8, oy + 4, 0x0070, 8, 0});
    return cells;
  }
  const WideLayout& l = kMarginLayouts[facing - 1];
  for (u32 r = 0; r < l.rows; r++)
    for (u32 c = 0; c < l.columns; c++) cells.push_back({ox + 8 * (i32)c, oy + 8 * (i32)r + l.dy, 0x0070, 8, 0});
  return cells;
}

// The actor image of the margin tests with `layouts`, its contract injected,
// loaded into the screen.
inline void load_actor_image(MarginScreen* screen, WideActorsImage* image, const WideLayout* layouts, u32 count) {
  std::string error;
  ASSERT_TRUE(wide_actors_margin_image(image, layouts, count, &error)) << error;
  rom_contract_inject(&image->contract.table);
  ASSERT_TRUE(screen->boot(image->stock, 91));
}

// What a margin test sets up around its frames and undoes afterwards: the
// actor image loaded into the screen with its contract, timeline 0 (the one
// the atlas is owned in, whatever earlier tests of the process loaded), and
// the reports in the process's scratch folder `dir`, emptied for this test.
struct MarginRun {
  std::string report_path;
  u64 saved_generation = 0;

  void begin(MarginScreen* screen, WideActorsImage* image, const WideLayout* layouts, u32 count,
             const ScratchDir& dir) {
    load_actor_image(screen, image, layouts, count);
    if (::testing::Test::HasFatalFailure()) return;
    saved_generation = g_rtl_state_generation;
    g_rtl_state_generation = 0;
    ZorvekWideEntities_Reset();
    report_path = (dir.path / "wide").string();
    for (const char* suffix : {"", ".frames.tsv", ".cells.tsv"}) std::remove((report_path + suffix).c_str());
    setenv("ZORVEK_WIDE_ENTITY_REPORT", report_path.c_str(), 1);
  }
  void end(MarginScreen* screen) {
    unsetenv("ZORVEK_WIDE_ENTITY_REPORT");
    ZorvekWideEntities_Reset();
    screen->shutdown();
    rom_contract_inject(nullptr);
    g_rtl_state_generation = saved_generation;
  }
};

class MarginActors : public ::testing::Test {
 public:
  static constexpr int kMargin = 128;
  MarginScreen screen_{kMargin};
  ppu_test::Harness& h = screen_.h;
  WideActorsImage image_;
  MarginRun run_;
  const std::string& report_path_ = run_.report_path;

  void SetUp() override {
    static ScratchDir dir("margin-actors");
    run_.begin(&screen_, &image_, kMarginLayouts, 3, dir);
  }
  void TearDown() override { run_.end(&screen_); }

  // Room 0 with the camera at (cx, 50): the actors, the queued ones in the
  // draw queue in order and their cells on the picture's rows in the sprite
  // table from entry 0, then the capture; with `overworld` in its exact room.
  void build(i32 cx, const std::vector<MarginActor>& actors, bool overworld = false) {
    ActorScene s(0, cx, 50);
    if (overworld) s.overworld();
    ppu_test::hide_sprites(h.ppu);
    u32 queued = 0;
    int sprite = 0;
    for (const MarginActor& a : actors) {
      u8* r = s.actor(a.entity, 1, kMarginKind, cx + a.sx, 50 + a.sy, type1_first(kMarginKind) + 4 * a.facing);
      r[10] = (u8)a.facing;
      if (!a.queued) continue;
      s.queue(queued++, a.entity, a.sy, 1);
      for (const WideCell& c : margin_actor_cells(a.facing, a.sx + type1_dx(kMarginKind), a.sy + type1_dy(kMarginKind)))
        if (c.y >= -(i32)c.size && c.y <= 239) ppu_test::set_sprite(h.ppu, sprite++, c.x, c.y, c.tile, 0, c.size == 16);
    }
    ASSERT_LE(sprite, 128);
    std::memcpy(g_ram, s.wram.data(), sizeof g_ram);
    capture();
  }
  // The far actor of slot 1 (13 cells, world x 400) queued on the picture,
  // which witnesses its kind's animation.
  void witness_far() { build(300, {{64, 100, 80, 3, true}}); }
  // The camera at (cx, 50): the far actor not queued (110 columns left of
  // the picture at cx = 510), and five queued actors at world x 499 whose
  // 16-pixel cells (rows 120..215) reach 20 columns into the left margin at
  // cx = 510 while their small cells lie below the picture: four of 50 cells
  // and the last of 50 (facing 1) or 49 (facing 2).
  void crowd(i32 cx, u32 last_facing) {
    std::vector<MarginActor> actors = {{64, 400 - cx, 80, 3, false}};
    for (u32 i = 0; i < 5; i++)
      actors.push_back({128 + 64 * i, 499 - cx, 135 + 20 * (i32)i, i == 4 ? last_facing : 1u, true});
    build(cx, actors);
  }
  void capture() { capture_shown(h.ppu); }
  // Every graphics byte of the actor atlas owned, for the capture's room
  // and graphics source (the overworld's is $19:8000).
  static void own_atlas(u32 source = 0) {
    WideAtlas* atlas = zorvek_wide_atlas();
    std::memset(atlas->owned, 1, sizeof atlas->owned);
    atlas->complete = 1, atlas->generation = 0, atlas->room = 0, atlas->source = source;
  }
  // The status word of the one-line status file.
  std::string status() const {
    std::ifstream f(report_path_);
    std::string line;
    std::getline(f, line);
    return line.substr(0, line.find(' '));
  }
  // The last frames-table row of `reason`, or empty.
  std::string last_row(const std::string& reason) const {
    std::ifstream frames(report_path_ + ".frames.tsv");
    std::string line, last;
    while (std::getline(frames, line))
      if (line.find("\t" + reason + "\t") != std::string::npos) last = line;
    return last;
  }
  u32 objects() const { return (u32)h.ppu->extra_object_count; }
  u32 at(int x, int y) const { return h.frame[size_t(y) * h.width + kMargin + x]; }
};

}  // namespace zvtest
