// The native pose of the margin actors' frame assembly: an actor the game drew
// on the picture in a frame no animation witness explains keeps that frame
// once it is off screen, for as long as its record, the actor graphics and the
// palette are the ones it was drawn with.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "tests/wide/margin_actors.h"

namespace {

using zvtest::MarginActors;

TEST_F(MarginActors, AFarActorKeepsItsNativePoseWhileItsGraphicsAreUnchanged) {
  struct Case {
    const char* what;
    void (*change)(Ppu* p);  // applied twice it undoes itself
    bool drawn;
  };
  const Case cases[] = {
      {"unchanged", [](Ppu*) {}, true},
      {"the first word of the actor graphics", [](Ppu* p) { p->vram[0x4400] ^= 1; }, false},
      {"the last word of the actor graphics", [](Ppu* p) { p->vram[0x58FF] ^= 0x100; }, false},
      {"a sprite colour", [](Ppu* p) { p->cgram[200] ^= 1; }, false},
  };
  // One past the frame its animation gives at timer 0, phase 0.
  const u8 frame = (u8)(zvtest::type1_first(zvtest::kMarginKind) + 1);
  const auto shown = [&](i32 cx, i32 x, bool queued) {
    build(cx, {{64, x, 80, 0, queued}}, true);
    g_ram[0x0500 + 64 + 28] = frame;
    capture();
  };
  own_atlas(0x198000);
  WideReportCounters* counters = zorvek_wide_report_counters();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u64 bad = counters->frame_bad;
    shown(300, 100, true);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    ASSERT_EQ(status(), "status=ready");
    ASSERT_EQ(counters->frame_bad, bad + 1) << "the kind's animation is not witnessed";
    c.change(h.ppu);
    std::remove((report_path_ + ".frames.tsv").c_str());
    shown(500, -100, false);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready");
    EXPECT_EQ(zorvek_wide_emission()->has_far, c.drawn);
    if (c.drawn) {
      EXPECT_EQ(objects(), 2u);
      EXPECT_EQ(counters->last_far_frame, frame);
    } else {
      EXPECT_EQ(objects(), 0u);
      EXPECT_FALSE(last_row("far-pose-not-owned").empty());
    }
    c.change(h.ppu);
  }
}

}  // namespace
