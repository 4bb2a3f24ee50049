// The margin actors' frame assembly over a crafted capture: the actor image's
// tables, a scene in WRAM, the sprite table the game would have drawn for it
// on screen and in the capture, and the status file of the reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_margins.h"
#include "game/wide/wide_view.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_actors.h"
#include "tests/wide/margin_actors.h"
#include "tests/wide/margin_screen.h"

namespace {

constexpr u32 kKind = 41, kFrame = 8 + kKind;  // the walking frame its animation gives

// At margin 128, or 270 (a 32:9 display).
template <int kMargin>
class FrameAssemblyAt : public ::testing::Test {
 public:
  zvtest::MarginScreen screen_{kMargin};
  ppu_test::Harness& h = screen_.h;
  zvtest::WideActorsImage image_;
  zvtest::MarginRun run_;
  const std::string& status_path_ = run_.report_path;

  void SetUp() override {
    static zvtest::ScratchDir dir("frame-assembly");
    run_.begin(&screen_, &image_, nullptr, 0, dir);
  }
  void TearDown() override { run_.end(&screen_); }

  // Room 0, camera (cx, 50); an actor of kind 41 in slot 1 at world (wx, 130)
  // queued, its cells in the sprite table as the game draws them.
  void scene(i32 cx, i32 wx, bool queued = true, u32 frame = kFrame) {
    zvtest::ActorScene s(0, cx, 50);
    s.actor(64, 1, kKind, wx, 130, frame);
    if (queued) s.queue(0, 64, 80, 1);
    std::memcpy(g_ram, s.wram.data(), sizeof g_ram);
    h.reg(0x01, 0x02);
    ppu_test::hide_sprites(h.ppu);
    if (queued) {
      const i32 ox = wx - cx + zvtest::type1_dx(kKind), oy = 80 + zvtest::type1_dy(kKind);
      ppu_test::set_sprite(h.ppu, 5, ox, oy, 0x60, 0x00, true);
      ppu_test::set_sprite(h.ppu, 6, ox - 8, oy + 4, 0x70, 0x00, false);
    }
    capture();
  }
  // The sprite-table DMA: WRAM and the picture unit's OAM as they stand.
  void capture() { zvtest::capture_shown(h.ppu); }
  std::string status() const {
    std::ifstream f(status_path_);
    std::string line, rest;
    std::getline(f, line);
    std::getline(f, rest);
    EXPECT_TRUE(rest.empty()) << "one line";
    return line.substr(0, line.find(' '));
  }
  u32 objects() const { return (u32)h.ppu->extra_object_count; }

  // The actor drawn with its cells at x = -8 (16 pixels) and x = -16 (8
  // pixels) continues into the near band exactly as the game draws it
  // natively 48 pixels further right (camera moved left, sprites raised).
  void expect_near_band_is_shifted_native() {
    scene(100 - 48, 101);
    h.render();
    const std::vector<u32> native = h.frame;
    scene(100, 101);
    EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready");
    ASSERT_GT(objects(), 0u);
    h.render();
    int differ = 0, opaque = 0;
    const u32 backdrop = h.frame[size_t(200) * h.width + 0];
    for (int y = 60; y < 110; y++)
      for (int x = -16; x < 0; x++) {
        const u32 got = h.frame[size_t(y) * h.width + kMargin + x];
        const u32 want = native[size_t(y) * h.width + kMargin + x + 48];
        differ += got != want;
        opaque += want != backdrop;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(opaque, 0);
  }

  // The actor of the far tests in slot 1 at world (101, 130) in its walking
  // frame (timer 0, phase 0, facing 0), the camera at (cx, 50); its cells in
  // the sprite table while queued or on the picture, and with `deep` an
  // unclaimed sprite 40 pixels left of the picture among the table's 128.
  // With `second`, an actor of the same kind in slot 2 at world x `second`
  // and the same height, after the first in the queue and the sprite table.
  void place_far(i32 cx, bool queued, bool deep = false, i32 second = 0) {
    zvtest::ActorScene s(0, cx, 50);
    s.actor(64, 1, kKind, 101, 130, zvtest::type1_first(kKind));
    if (second) s.actor(128, 1, kKind, second, 130, zvtest::type1_first(kKind));
    if (queued) s.queue(0, 64, 80, 1);
    if (queued && second) s.queue(1, 128, 80, 1);
    std::memcpy(g_ram, s.wram.data(), sizeof g_ram);
    ppu_test::hide_sprites(h.ppu);
    u32 sprite = 5;
    for (i32 wx : {101, second}) {
      if (!wx) continue;
      const i32 ox = wx - cx + zvtest::type1_dx(kKind), oy = 80 + zvtest::type1_dy(kKind);
      if (queued || (ox > -16 && ox < 256)) {
        ppu_test::set_sprite(h.ppu, sprite, ox, oy, 0x60, 0x00, true);
        ppu_test::set_sprite(h.ppu, sprite + 1, ox - 8, oy + 4, 0x70, 0x00, false);
      }
      sprite += 2;
    }
    if (deep) {
      g_ram[0x0236] = 0x80;
      ppu_test::set_sprite(h.ppu, 20, -40, 100, 0x44, 0x00, false);
    }
    capture();
  }
  // Every graphics byte of the actor atlas owned, for the capture's room.
  static void own_atlas() {
    WideAtlas* atlas = zorvek_wide_atlas();
    std::memset(atlas->owned, 1, sizeof atlas->owned);
    atlas->complete = 1, atlas->generation = 0, atlas->room = 0, atlas->source = 0;
  }

  // A far actor: seen queued once (which witnesses its kind's animation), then
  // left beyond the picture by the camera at `far_cx`; it is drawn beyond the
  // near band exactly as the game draws it natively `shift` pixels further
  // right. Every margin column whose native counterpart is on the picture is
  // compared.
  void expect_far_actor_is_shifted_native(i32 far_cx, i32 shift) {
    place_far(far_cx - shift, false);
    h.render();
    const std::vector<u32> native = h.frame;
    own_atlas();
    place_far(100, true);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    ASSERT_EQ(status(), "status=ready");
    const u64 far_before = zorvek_wide_report_counters()->far_emitted;
    place_far(far_cx, false);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready");
    EXPECT_EQ(zorvek_wide_report_counters()->far_emitted, far_before + 2);
    ASSERT_TRUE(zorvek_wide_emission()->has_far);
    h.render();
    int differ = 0, opaque = 0;
    const u32 backdrop = h.frame[size_t(200) * h.width + kMargin + 128];
    for (int y = 55; y < 100; y++)
      for (int x = std::max(-kMargin, -shift); x < std::min(-16, 256 - shift); x++) {
        const u32 want = native[size_t(y) * h.width + kMargin + x + shift];
        differ += h.frame[size_t(y) * h.width + kMargin + x] != want;
        opaque += want != backdrop;
      }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(opaque, 0);
  }
};
using FrameAssembly = FrameAssemblyAt<128>;
using FrameAssembly32x9 = FrameAssemblyAt<270>;

TEST_F(FrameAssembly, QueuedActorContinuesIntoTheNearBandAsTheShiftedNativePicture) {
  expect_near_band_is_shifted_native();
}

TEST_F(FrameAssembly, EveryRefusalLeavesTheMarginsEmptyWithItsStatus) {
  struct Case {
    const char* what;
    void (*change)(FrameAssembly* t);
    bool active;
    const char* status;
  };
  const Case cases[] = {
      {"inactive", [](FrameAssembly*) {}, false, "status=inactive-or-no-capture"},
      {"no capture", [](FrameAssembly*) { zorvek_wide_frame_capture()->captured = 0; }, true,
       "status=inactive-or-no-capture"},
      {"a load after the capture", [](FrameAssembly*) { g_rtl_state_generation++; }, true,
       "status=unsupported-timeline-or-obj-layout"},
      {"another sprite layout", [](FrameAssembly* t) { t->h.reg(0x01, 0x03); }, true,
       "status=unsupported-timeline-or-obj-layout"},
      {"OAM changed after the capture", [](FrameAssembly* t) { t->h.ppu->oam[10] ^= 1; }, true,
       "status=oam-fingerprint-mismatch"},
      {"another live room", [](FrameAssembly*) { g_ram[0x048E] = 3; }, true, "status=room-or-queue-context-mismatch"},
      {"a queue over 64", [](FrameAssembly*) { zorvek_wide_frame_capture()->wram[0x048C] = 65; }, true,
       "status=room-or-queue-context-mismatch"},
      {"a visible cell missing from the sprite table",
       [](FrameAssembly* t) {
         ppu_test::set_sprite(t->h.ppu, 6, 0, 240, 0, 0, false);
         t->capture();
       },
       true, "status=native-cell-mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    scene(100, 101);
    ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    ASSERT_GT(objects(), 0u) << "the scene draws before the change";
    c.change(this);
    ZorvekWideEntities_BeginFrame(c.active);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(objects(), 0u);
    EXPECT_EQ(zorvek_wide_emission()->object_count, 0u);
    g_rtl_state_generation = 0;
  }
}

TEST_F(FrameAssembly, WithoutTheReportVariableNothingIsWrittenButCountersAdvance) {
  unsetenv("ZORVEK_WIDE_ENTITY_REPORT");
  std::remove(status_path_.c_str());
  scene(100, 101);
  const u64 validated = zorvek_wide_report_counters()->validated;
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 0);
  EXPECT_GT(objects(), 0u);
  EXPECT_EQ(zorvek_wide_report_counters()->validated, validated + 1);
  EXPECT_FALSE(std::ifstream(status_path_).good());
  // A path over 4095 characters is not written either.
  const std::string long_path = status_path_ + std::string(4096, 'x');
  setenv("ZORVEK_WIDE_ENTITY_REPORT", long_path.c_str(), 1);
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 0);
}

// A far actor left 100 pixels beyond the picture, compared with the game's
// picture 150 pixels further right.
TEST_F(FrameAssembly, FarActorFromItsWitnessedAnimationMatchesTheShiftedNativePicture) {
  expect_far_actor_is_shifted_native(201, 150);
  if (HasFatalFailure()) return;
  // The far cells table: its header, then one row per far cell drawn (the
  // host frame, serial and clock columns aside): entity $040 of type 1, kind
  // 41 in its walking frame, the 16-pixel cell at the origin 109 pixels left
  // of the picture, the 8-pixel one 8 left and 4 below it, from the witness.
  {
    std::ifstream cells(status_path_ + ".cells.tsv");
    std::string line;
    ASSERT_TRUE(std::getline(cells, line)) << "the far cells table is written";
    EXPECT_EQ(line, "host_frame\tserial\tclock\tentity\ttype\tkind\tframe\tx\ty\ttile\tsize\tcurrent_record\tdeath_pose");
    std::vector<std::string> rows;
    while (std::getline(cells, line)) {
      size_t at = 0;
      for (int i = 0; i < 3 && at != std::string::npos; i++) at = line.find('\t', at + (i ? 1 : 0));
      rows.push_back(at == std::string::npos ? line : line.substr(at + 1));
    }
    const std::vector<std::string> want = {"040\t1\t41\t49\t-109\t65\t0060\t16\t0\t0",
                                           "040\t1\t41\t49\t-117\t69\t0070\t8\t0\t0"};
    EXPECT_EQ(rows, want);
  }
  WideAtlas* atlas = zorvek_wide_atlas();
  // Its graphics no longer owned: no far actor, the reason traced and told
  // on standard error.
  std::memset(atlas->owned, 0, sizeof atlas->owned);
  zorvek_wide_report_counters()->printed_unowned = 0;
  ::testing::internal::CaptureStderr();
  ZorvekWideEntities_BeginFrame(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wide-far: unowned entity=040 kind=41 frame=49 cells=2 x=-100\n");
  EXPECT_EQ(objects(), 0u);
  std::ifstream frames(status_path_ + ".frames.tsv");
  const std::string all((std::istreambuf_iterator<char>(frames)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.rfind("sequence\tframe\tstatus\tcapture_serial\t", 0), 0u);
  EXPECT_NE(all.find("\tfar-pixels-not-owned\t"), std::string::npos);
}

// On a 32:9 display (270 columns a side) the actor straddling the left edge
// and a far actor 230 pixels beyond it, further than a 128-column margin
// reaches, are the game's own picture shifted.
TEST_F(FrameAssembly32x9, NearAndFarActorsAreTheShiftedNativePicture) {
  expect_near_band_is_shifted_native();
  if (HasFatalFailure()) return;
  expect_far_actor_is_shifted_native(331, 300);
}

// A sprite of the game's own beyond the near band that no actor accounts for
// could be hidden or covered wrongly by far cells: no far actor is drawn that
// frame, the sprite is named in the frames table and on standard error.
TEST_F(FrameAssembly, AnUnclaimedSpriteBeyondTheNearBandStopsTheFarActors) {
  own_atlas();
  place_far(100, true);
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  place_far(201, false);
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_TRUE(zorvek_wide_emission()->has_far) << "the far actor draws without the sprite";
  const u64 gated = zorvek_wide_report_counters()->far_gated;
  place_far(201, false, true);
  zorvek_wide_report_counters()->printed_deep = 0;
  ::testing::internal::CaptureStderr();
  ZorvekWideEntities_BeginFrame(true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "wide-far: unsupported deep native slot=20 xy=-40,100 tile=0044\n");
  EXPECT_FALSE(zorvek_wide_emission()->has_far);
  EXPECT_EQ(objects(), 0u);
  EXPECT_EQ(zorvek_wide_report_counters()->far_gated, gated + 1);
  std::ifstream frames(status_path_ + ".frames.tsv");
  std::string line, last;
  while (std::getline(frames, line))
    if (line.find("\tfar-depth-unknown-oam\t") != std::string::npos) last = line;
  ASSERT_FALSE(last.empty()) << "the reason traced";
  const std::string tail = "\t20\t68";  // the sprite's index and tile in the entity and cell columns
  EXPECT_EQ(last.compare(last.size() - tail.size(), tail.size(), tail), 0) << last;
}

// Two far actors of equal depth overlapping: the one in the lower slot is in
// front, as the game draws them natively from the lower sprite index.
TEST_F(FrameAssembly, OfTwoOverlappingFarActorsWithEqualKeysTheLowerSlotIsInFront) {
  constexpr i32 kSecond = 95, kShift = 150;
  place_far(201 - kShift, false, false, kSecond);
  h.render();
  const std::vector<u32> native = h.frame;
  own_atlas();
  place_far(100, true, false, kSecond);
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_EQ(status(), "status=ready");
  place_far(201, false, false, kSecond);
  ASSERT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_TRUE(zorvek_wide_emission()->has_far);
  ASSERT_EQ(objects(), 4u);
  h.render();
  // Slot 1's 16-pixel cell covers the right 10 columns of slot 2's.
  int differ = 0, overlap_opaque = 0;
  const u32 backdrop = h.frame[size_t(200) * h.width + 128 + 128];
  const i32 left = 101 - 201 + zvtest::type1_dx(kKind), oy = 80 + zvtest::type1_dy(kKind);
  for (int y = 55; y < 100; y++)
    for (int x = -128; x < -16; x++) {
      const u32 want = native[size_t(y) * h.width + 128 + x + kShift];
      differ += h.frame[size_t(y) * h.width + 128 + x] != want;
      overlap_opaque += x >= left && x < left + 16 - (101 - kSecond) && y >= oy && y < oy + 16 && want != backdrop;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(overlap_opaque, 0) << "the overlap shows something";
}

// A queued actor showing another frame than its animation gives at its timer
// and phase: counted once per capture and told on standard error with the
// record's state, so a wrong animation table shows up in a play session.
TEST_F(FrameAssembly, AQueuedFrameTheAnimationDoesNotGiveIsCountedAndTold) {
  const u64 bad = zorvek_wide_report_counters()->frame_bad;
  scene(100, 101, true, kFrame + 1);
  zorvek_wide_report_counters()->printed_mismatch = 0;
  ::testing::internal::CaptureStderr();
  ZorvekWideEntities_BeginFrame(true);
  ZorvekWideEntities_BeginFrame(true);  // the same capture again: no second event
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "wide-far: queued frame mismatch entity=040 type=1 kind=41 actual=50 expected=49 timer=0 phase=0 "
            "flags=E0 status=00 motion=00 direction=0\n");
  EXPECT_EQ(zorvek_wide_report_counters()->frame_bad, bad + 1);
}

}  // namespace
