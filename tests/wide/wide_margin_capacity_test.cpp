// Off-screen actors of the margin actors' frame assembly: the window within
// which the game may still draw an actor itself, and the object capacity that
// stops the far actors and leaves the queued ones whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "tests/wide/margin_actors.h"

namespace {

using zvtest::MarginActors;

// An actor left off screen is drawn in the margin only where the game would
// no longer draw it (x outside -96..351), whichever side.
TEST_F(MarginActors, AnOffScreenActorIsDrawnOnlyOutsideTheWindowTheGameStillDraws) {
  struct Case {
    i32 x;
    bool drawn;
  };
  const Case cases[] = {{-60, false}, {-96, false}, {-97, true}, {-110, true}, {351, false}, {352, true}};
  own_atlas();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    build(300, {{64, 100, 80, 0, true}});  // seen queued: its kind's animation witnessed
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    build(400 - c.x, {{64, c.x, 80, 0, false}});
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready");
    EXPECT_EQ(zorvek_wide_emission()->has_far, c.drawn);
    EXPECT_EQ(objects(), c.drawn ? 2u : 0u);
  }
}

// Queued cells count twice (the game's sprite and its margin part), far
// cells once: 250 queued cells and a far actor of 13 need 513 objects, one
// more than the picture unit takes, so the far actor is not drawn and the
// queued cells keep their pixels beyond the near band (nothing far can be
// behind them); 249 queued cells leave room for it (511), and then the queued
// cells stop at the near band.
TEST_F(MarginActors, FarActorsStopWhenTheyDoNotFitAndQueuedCellsAreDrawnWhole) {
  struct Case {
    const char* what;
    u32 last_facing;
    bool over;
  };
  const Case cases[] = {{"250 queued cells", 1, true}, {"249 queued cells", 2, false}};
  own_atlas();
  WideReportCounters* counters = zorvek_wide_report_counters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    crowd(510 - 48, c.last_facing);
    PpuSetExtraObjects(h.ppu, nullptr, 0);
    h.render();
    const std::vector<u32> native = h.frame;  // the queued cells 48 columns further right
    witness_far();
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    const u64 gated = counters->far_gated, far = counters->far_emitted;
    crowd(510, c.last_facing);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready");
    EXPECT_EQ(zorvek_wide_emission()->has_far, !c.over);
    EXPECT_EQ(counters->far_gated, gated + (c.over ? 1 : 0));
    EXPECT_EQ(counters->far_emitted, far + (c.over ? 0 : 13));
    EXPECT_EQ(objects(), c.over ? 5u : 5u + 13u);
    if (c.over) {
      const std::string row = last_row("far-object-capacity");
      const std::string tail = "\t513\t0";  // the objects needed in the entity column
      ASSERT_GE(row.size(), tail.size()) << "the reason traced";
      EXPECT_EQ(row.substr(row.size() - tail.size()), tail) << row;
    }
    // The queued actors' objects (their 16-pixel cells at x = -20, sequence
    // 1), pixel by pixel against the game's own sprite drawn 48 columns
    // further right: the picture's columns
    // empty, the near band's as the game draws them, and the four columns
    // beyond it only while nothing far is drawn.
    const u32 backdrop = native[size_t(200) * h.width];
    const PpuExtraObject* o = zwide::margin_objects();
    int queued = 0, wrong = 0, beyond = 0;
    for (u32 n = 0; n < zorvek_wide_emission()->object_count; n++) {
      if (o[n].sequence != 1) continue;
      queued++;
      ASSERT_EQ(o[n].x, -20);
      for (int i = 0; i < 16; i++)
        for (int j = 0; j < 16; j++) {
          const int col = o[n].x + j, row = o[n].y + i;
          const bool game = native[size_t(row) * h.width + kMargin + col + 48] != backdrop;
          const bool kept = col < 0 && (col >= -16 || c.over);
          wrong += (o[n].pixels[i * o[n].pitch + j] != 0) != (kept && game);
          beyond += col < -16 && game;
        }
    }
    EXPECT_EQ(queued, 5);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(beyond, 0) << "the game's sprites show pixels beyond the near band";
  }
}

}  // namespace
