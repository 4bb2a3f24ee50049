// The margin actors' frame assembly on the capture image run interpreted: the
// image's main loop, draw routine and NMI over the actor image's tables, so
// the draw observers arm, commit and bind the producer as in the game, the
// NMI sends the sprite table and the actor atlas, and the picture is drawn by
// the beam driver. The test lays out the scene in work RAM: the actors, the
// draw queue and the sprite table the game's draw loop would have built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_frames.h"
#include "game/wide/wide_margins.h"
#include "game/wide/wide_multipart.h"
#include "game/wide/wide_view.h"
#include "base/fnv.h"
#include "runtime/savestate.h"
#include "tests/snes/ppu_test_util.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wide_actors.h"
#include "tests/wide/capture_machine.h"
#include "tests/wide/margin_screen.h"

namespace {

using zvtest::lorom_offset;

constexpr u32 kKind = 41, kFrame = 8 + kKind;  // the walking frame its animation gives at timer and phase 0
constexpr u32 kTail = 8;                         // the tail draw offset the image holds
constexpr i32 kShift = 48;

// Hero frame 3 from its packets: the body's and part 1's offsets, and every
// part's tile attributes for the part frames the scene uses.
constexpr u32 kHeroFrame = 3, kHeroPart1 = 2, kHeroPart3 = 1;
u8 hero_attribute(u32 part, u32 t) { return (u8)(0x20 | (part << 1) | (t & 1) << 6); }

// The actor image with its frame layout's tiles moved into the atlas, the
// hero's packet tables and the tail offset, under the capture image's code.
std::vector<u8> scene_image(const std::vector<u8>& actors) {
  std::vector<u8> code = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_capture.sfc");
  if (code.size() != (1u << 20) || actors.size() != code.size()) return {};
  std::vector<u8> rom = actors;
  auto put8 = [&](u32 a, u32 v) { rom[lorom_offset(a)] = (u8)v; };
  auto put16 = [&](u32 a, u32 v) { put8(a, v), put8(a + 1, v >> 8); };
  for (u32 bank : {0x00u, 0x03u}) put8(bank << 16 | 0x9002, 0x60), put8(bank << 16 | 0x9008, 0x70);
  // The death pose (set 0, frames 4-11): two 8-pixel cells side by side from
  // the death characters $32 and $33.
  const u8 death[] = {0x21, 0x00, 0x32, 0x00, 0x33, 0x00};
  for (u32 i = 0; i < sizeof death; i++) put8(0x009010 + i, death[i]);
  for (u32 f = 4; f <= 11; f++) put16(0x009A84 + 2 * f, 0x9010);
  // The hero's spell of type 5, variant 1 (set 0, frame 37): one 16-pixel
  // cell from the magic characters at name $1C0.
  const u8 spell[] = {0x11, 0x01, 0xC0, 0x01};
  for (u32 i = 0; i < sizeof spell; i++) put8(0x009020 + i, spell[i]);
  put16(0x009A84 + 2 * 37, 0x9020);
  put16(0x01DE63, kTail);
  const i32 offsets[3][3] = {{0x01E1BC, -12, -20}, {0x01E2D4, -4, -28}, {0x01E3C4, 6, -30}};
  for (const auto& o : offsets) put16((u32)o[0] + 4 * kHeroFrame, (u32)o[1]), put16((u32)o[0] + 4 * kHeroFrame + 2, (u32)o[2]);
  const u32 attributes[4][4] = {{0x01E4A8, 50, kHeroFrame, 25},
                                {0x01F286, 8, kHeroPart1, 4},
                                {0x01F2EE, 8, 0, 4},
                                {0x01F3E6, 4, kHeroPart3, 2}};
  for (u32 part = 0; part < 4; part++) {
    const auto& a = attributes[part];
    for (u32 t = 0; t < a[3]; t++) put8(a[0] + a[1] * (a[2] + 1) + 2 * t + 1, hero_attribute(part, t));
  }
  for (u32 a = 0x00A000; a < 0x00A100; a++) rom[lorom_offset(a)] = code[lorom_offset(a)];
  for (u32 a = 0x00FFB0; a < 0x010000; a++) rom[lorom_offset(a)] = code[lorom_offset(a)];
  for (u32 a = 0x0180F0; a < 0x018100; a++) rom[lorom_offset(a)] = code[lorom_offset(a)];
  for (u32 a = 0x019000; a < 0x019020; a++) rom[lorom_offset(a)] = code[lorom_offset(a)];
  return rom;
}

// Work RAM of a room that passes the scene renderer's exact-room test: the
// overworld (room 0, 192 x 192 tiles), room 8 as the capture image knows it,
// or the additional room 64 (32 x 32).
void room_registers(u8* w, u32 room) {
  zvtest::capture_room(w, 8);
  if (room == 8) return;
  auto w24 = [w](u32 a, u32 v) { w[a] = (u8)v, w[a + 1] = (u8)(v >> 8), w[a + 2] = (u8)(v >> 16); };
  const bool overworld = room == 0;
  w[0x048E] = (u8)room;
  w[0x0053] = overworld ? 192 : 32, w[0x0055] = overworld ? 192 : 32;
  w24(0x0057, overworld ? 0x138000 : 0x128B77);
  w24(0x005D, overworld ? 0x198000 : 0x19C637);
  w24(0x0069, overworld ? 0x068000 : 0x069298);
  w24(0x0075, overworld ? 0x068000 : 0x069298);
}

class AssemblyOnCapture : public zvtest::CaptureMachine {
 protected:
  zvtest::WideActorsImage actors_;
  std::string status_path_;
  int margin_ = 128;
  u32 room_ = 0;
  std::vector<u32> pixels_;

  void TearDown() override {
    unsetenv("ZORVEK_WIDE_ENTITY_REPORT");
    if (g_ppu) {
      PpuSetExtraObjects(g_ppu, nullptr, 0);
      PpuBeginDrawing(g_ppu, nullptr, 0, 0);
    }
    ZorvekWide_SetZoom(100);
    ZorvekWideEntities_Reset();
    CaptureMachine::TearDown();
  }

  // Boots the image with `margin` columns a side in `room`; the NMI uploads
  // the actor atlas (random characters) in its three pieces.
  void start(int margin, u32 room = 0) {
    margin_ = margin, room_ = room;
    std::string error;
    ASSERT_TRUE(zvtest::wide_actors_image(&actors_, &error)) << error;
    std::vector<u8> rom = scene_image(actors_.stock);
    ASSERT_FALSE(rom.empty()) << "fixture zorvek_capture.sfc missing";
    boot(rom);
    if (HasFatalFailure()) return;
    static zvtest::ScratchDir dir("assembly-capture");
    status_path_ = (dir.path / "wide").string();
    setenv("ZORVEK_WIDE_ENTITY_REPORT", status_path_.c_str(), 1);
    ZorvekWide_SetZoom(100);
    PpuSetExtraSpace(g_ppu, (u16)margin);
    pixels_.assign(size_t(256 + 2 * margin) * 224, 0);
    RtlRunFrame(0);  // start-up
    field_registers();
    ppu_test::fill_cgram(g_ppu);
    ppu_test::Lcg lcg(77);
    for (u32 i = 0; i < kWideAtlasBytes; i++) g_ram[0x17F80 + i] = (u8)lcg.next();
    room_registers(g_ram, room);
    g_ram[0x1F00] = 1, g_ram[0x1F02] = 0, g_ram[0x1F03] = 0;
    hide_all();
    for (int i = 0; i < 4; i++) RtlRunFrame(0);
    ASSERT_TRUE(zorvek_wide_atlas()->complete) << "the atlas went up";
  }
  // The registers every field scene sets, sprites only on the main screen.
  static void field_registers() {
    const u8 regs[][2] = {{0x00, 0x0F}, {0x01, 0x02}, {0x05, 0x09}, {0x06, 0x00}, {0x07, 0x71}, {0x08, 0x79},
                          {0x09, 0x3C}, {0x0B, 0x00}, {0x0C, 0x06}, {0x23, 0x00}, {0x24, 0x00}, {0x25, 0x00},
                          {0x30, 0x00}, {0x31, 0x00}, {0x33, 0x00}, {0x2C, 0x10}};
    for (const auto& r : regs) reg((u16)(0x2100 | r[0]), r[1]);
  }
  // The sprite table the draw routine copies: every entry hidden.
  static void hide_all() {
    for (u32 i = 0; i < 128; i++) zvtest::put_sprite_entry(g_ram + 0x3000, i, {0, 240, 0x01FF, 8, 0});
  }

  // The scene: a fresh room with the camera at (cx, cy), filled in by `fill`
  // (actors, queue in the game's sorted order) and the sprites `cells` at
  // entries 4, 5, ...; the image's loop then draws it and the NMI sends it.
  template <class Fill>
  void scene(i32 cx, i32 cy, Fill fill, const std::vector<WideCell>& cells, int frames = 2) {
    zvtest::ActorScene s(room_, cx, cy);
    room_registers(s.wram.data(), room_);
    fill(s);
    std::memcpy(g_ram + 0x0000, s.wram.data(), 0x0100);
    std::memcpy(g_ram + 0x0200, s.wram.data() + 0x0200, 0x1040 - 0x0200);
    // The draw routine leaves the queue sorted from $3300; before it the
    // queue stands in the order the actors were queued.
    const u32 count = s.get16(0x048C);
    std::memcpy(g_ram + 0x3300, s.wram.data() + 0x0EC0, 384);
    for (u32 i = 0; i < count; i++) std::memcpy(g_ram + 0x0EC0 + 6 * i, s.wram.data() + 0x0EC0 + 6 * (count - 1 - i), 6);
    hide_all();
    for (size_t k = 0; k < cells.size(); k++) zvtest::put_sprite_entry(g_ram + 0x3000, 4 + (u32)k, cells[k]);
    for (int i = 0; i < frames; i++) RtlRunFrame(0);
  }
  // The picture the beam driver draws, the installed objects with it or not.
  std::vector<u32> draw(bool with_objects = true) {
    if (!with_objects) PpuSetExtraObjects(g_ppu, nullptr, 0);
    std::fill(pixels_.begin(), pixels_.end(), 0u);
    PpuBeginDrawing(g_ppu, pixels_.data(), u32(256 + 2 * margin_) * 4, kPpuRenderOptimised);
    snes_beam_frame_driver_draw_ppu_frame();
    return pixels_;
  }
  u32 at(const std::vector<u32>& p, int x, int y) const { return p[size_t(y) * (256 + 2 * margin_) + margin_ + x]; }
  std::string status() const {
    std::ifstream f(status_path_);
    std::string line;
    std::getline(f, line);
    return line.substr(0, line.find(' '));
  }
  static u32 objects() { return (u32)g_ppu->extra_object_count; }
  static const u8* rom() { return g_snes->cart->rom; }
  static u32 rom_size() { return g_snes->cart->romSize; }

  // Columns [x0, x1): the wide picture against the native one `shift`
  // pixels to the right; counts differing and opaque pixels.
  void compare(const std::vector<u32>& wide, const std::vector<u32>& native, int shift, int x0, int x1, int* differ,
               int* opaque) const {
    const u32 backdrop = at(native, 128, 220);
    for (int y = 0; y < 224; y++)
      for (int x = x0; x < x1; x++) {
        const u32 want = at(native, x + shift, y);
        *differ += at(wide, x, y) != want;
        *opaque += want != backdrop;
      }
  }
};

// The 32:9 scene: an actor of kind 41 in slot 1 straddling the left edge
// (its 16-pixel cell at x = -8, its 8-pixel cell at -16) and a projectile of
// type 11 straddling the right edge (its 16-pixel cell at x = 248), both
// queued; two actors of the same kind the game does not draw, slot 2 at
// screen x -120 and slot 3 at -60; the camera at (300, 50). `dx` moves every
// screen position (the camera the other way); the game's sprites are those of
// the queued actors and of whatever else stands on the picture.
struct EdgeScene {
  static constexpr i32 kCx = 300, kCy = 50;
  static constexpr i32 kActorX = 1, kActorY = 80;   // cells at x - 9, y - 15
  static constexpr i32 kShotX = 245, kShotY = 120;  // cells at x + 3, y - 24
  static constexpr i32 kFarX = -120, kFarY = 150, kNearX = -60, kNearY = 30;
  static void actor_cells(std::vector<WideCell>& out, i32 x, i32 y, bool queued) {
    const i32 ox = x + zvtest::type1_dx(kKind), oy = y + zvtest::type1_dy(kKind);
    if (!queued && (ox <= -16 || ox >= 256)) return;
    out.push_back({ox, oy, 0x0060, 16, 0});
    out.push_back({ox - 8, oy + 4, 0x0070, 8, 0});
  }
  static std::vector<WideCell> cells(i32 dx) {
    const i32 px = kShotX + dx + zvtest::projectile_dx(11), py = kShotY + zvtest::projectile_dy(11) - 13;
    std::vector<WideCell> out = {{px, py, 0x0060, 16, 0}, {px - 8, py + 4, 0x0070, 8, 0}};
    actor_cells(out, kActorX + dx, kActorY, true);
    actor_cells(out, kFarX + dx, kFarY, false);
    actor_cells(out, kNearX + dx, kNearY, false);
    return out;
  }
  static void fill(zvtest::ActorScene& s) {
    s.actor(64, 1, kKind, kCx + kActorX, kCy + kActorY, kFrame);
    s.actor(128, 1, kKind, kCx + kFarX, kCy + kFarY, kFrame);
    s.actor(192, 1, kKind, kCx + kNearX, kCy + kNearY, kFrame);
    // The projectile first: its key (screen Y 120) is the larger.
    s.projectile(0, 0, 11, 0, 0, 1, kCx + kShotX, kCy + kShotY, 18);
    s.queue(1, 64, kActorY, 1);
  }
};

TEST_F(AssemblyOnCapture, At32x9TheMarginActorsAreTheShiftedNativePicture) {
  start(270);
  if (HasFatalFailure()) return;
  // The game's own pictures with the camera 48 pixels left and right, and
  // 150 pixels left (the far actor on the picture).
  const i32 shifts[3] = {kShift, -kShift, 150};
  std::vector<u32> native[3];
  for (int k = 0; k < 3; k++) {
    scene(EdgeScene::kCx - shifts[k], EdgeScene::kCy, EdgeScene::fill, EdgeScene::cells(shifts[k]));
    native[k] = draw(false);
  }
  scene(EdgeScene::kCx, EdgeScene::kCy, EdgeScene::fill, EdgeScene::cells(0));
  ASSERT_TRUE(zorvek_wide_frame_capture()->producer_bound) << "the draw's producer is bound to the capture";
  const WideReportCounters before = *zorvek_wide_report_counters();
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_EQ(status(), "status=ready");
  const WideReportCounters* c = zorvek_wide_report_counters();
  EXPECT_EQ(c->diag_producer, 1u) << "the producer's WRAM is the render packet";
  EXPECT_EQ(c->diag_queued_groups, 1u);
  EXPECT_EQ(c->diag_far_groups, 1u) << "slot 2 only: slot 3 lies inside the window the game may still draw";
  EXPECT_EQ(c->far_emitted - before.far_emitted, 2u);
  EXPECT_EQ(c->last_far_entity, 128u);
  EXPECT_EQ(c->projectile_emitted - before.projectile_emitted, 1u) << "the projectile's right column";
  EXPECT_TRUE(zorvek_wide_emission()->has_projectile);
  EXPECT_TRUE(zorvek_wide_emission()->has_far);
  EXPECT_EQ(objects(), 5u) << "two cells of the edge actor, one of the projectile, two of the far actor";
  const std::vector<u32> wide = draw();
  const std::vector<u32> bare = draw(false);
  int differ = 0, opaque = 0;
  compare(wide, native[0], kShift, -16, 0, &differ, &opaque);
  compare(wide, native[1], -kShift, 256, 272, &differ, &opaque);
  EXPECT_EQ(differ, 0) << "the near bands";
  EXPECT_GT(opaque, 0);
  differ = opaque = 0;
  compare(wide, native[2], 150, -150, -100, &differ, &opaque);  // the far actor's columns
  EXPECT_EQ(differ, 0) << "beyond the left band";
  EXPECT_GT(opaque, 0);
  // Without the objects the margins stay empty: the game's sprites do not reach them.
  int empty_differ = 0, unused = 0;
  compare(bare, native[0], kShift, -16, 0, &empty_differ, &unused);
  compare(bare, native[2], 150, -150, -100, &empty_differ, &unused);
  EXPECT_GT(empty_differ, 0);
  // Columns no actor reaches stay empty too, the actor at -60 among them.
  int beyond = 0;
  for (int y = 0; y < 224; y++)
    for (int x : {-270, -200, -69, -60, -53, -17, 272, 400, 525}) beyond += at(wide, x, y) != at(bare, x, y);
  EXPECT_EQ(beyond, 0);

  // A load: the capture is of the old timeline until the next sprite-table DMA.
  std::vector<u8> state(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(state.data(), state.size()), state.size());
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(state.data(), state.size()));
  ZorvekWideEntities_BeginFrame(true);
  EXPECT_EQ(status(), "status=unsupported-timeline-or-obj-layout");
  EXPECT_EQ(objects(), 0u);
  RtlRunFrame(0);
  ZorvekWideEntities_BeginFrame(true);
  EXPECT_EQ(status(), "status=ready");
  EXPECT_GE(objects(), 2u) << "the edge actor is matched on the new capture";
}

// The game moves an actor after drawing it and before the NMI sends the
// table: the capture's WRAM no longer fits the table, the producer's
// snapshot (the WRAM the table was built from) does.
bool s_move_after_draw = false;
void move_after_draw(CpuState*, u32) {
  if (!s_move_after_draw) return;
  s_move_after_draw = false;
  for (u32 field : {0x0500u + 64 + 2, 0x0500u + 64 + 12}) {
    const u32 v = (g_ram[field] | g_ram[field + 1] << 8) + 1u;
    g_ram[field] = (u8)v, g_ram[field + 1] = (u8)(v >> 8);
  }
}

TEST_F(AssemblyOnCapture, AnActorMovedAfterTheDrawIsMatchedFromTheProducersSnapshot) {
  start(128);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x0180F0, move_after_draw));
  scene(EdgeScene::kCx, EdgeScene::kCy, EdgeScene::fill, EdgeScene::cells(0), 1);
  s_move_after_draw = true;
  RtlRunFrame(0);  // the table drawn for the old position, then the move
  ASSERT_FALSE(s_move_after_draw);
  RtlRunFrame(0);  // the NMI sends the table
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  ASSERT_TRUE(cap->producer_bound);
  ASSERT_NE(cap->wram[0x0500 + 64 + 12], cap->producer_wram[0x0500 + 64 + 12]);
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  EXPECT_EQ(status(), "status=ready");
  EXPECT_GT(objects(), 0u);
  // Without the producer the capture's own WRAM is the view, and the moved
  // actor's cells are not in the table.
  zorvek_wide_frame_capture()->producer_bound = 0;
  ZorvekWideEntities_BeginFrame(true);
  EXPECT_EQ(status(), "status=native-cell-mismatch");
  EXPECT_EQ(objects(), 0u);
}

// Each refusal alone on the running image: the status line, nothing installed.
TEST_F(AssemblyOnCapture, RefusalsOfTheQueuePassLeaveTheMarginsEmpty) {
  start(128);
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    int drop;  // the cell left out of the sprite table (-1 none)
    const char* status;
  };
  const Case cases[] = {
      {"every cell shown", -1, "status=ready"},
      {"a visible projectile cell missing", 0, "status=projectile-native-cell-mismatch"},
      {"a visible actor cell missing", 3, "status=native-cell-mismatch"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<WideCell> cells = EdgeScene::cells(0);
    if (k.drop >= 0) cells[(size_t)k.drop].y = 230;  // another sprite than the cell
    const u64 rejected = zorvek_wide_report_counters()->rejected;
    scene(EdgeScene::kCx, EdgeScene::kCy, EdgeScene::fill, cells);
    ZorvekWideEntities_BeginFrame(true);
    EXPECT_EQ(status(), k.status);
    EXPECT_EQ(zorvek_wide_report_counters()->rejected, rejected + (k.drop >= 0 ? 1 : 0));
    EXPECT_EQ(objects() > 0, k.drop < 0);
    EXPECT_EQ(zorvek_wide_emission()->object_count, objects());
  }
}

// A prop of room 64 (kind 0: body, leading part and tail) by the left edge.
void prop_scene(zvtest::ActorScene& s, i32 x) {
  u8* r = s.actor(64, 3, 0, x, 80, 6);
  r[0] = 0xE4;
  r[53] = 12;  // the leading part's frame
  s.queue(0, 64, 80 - (i32)s.get16(0x0482), 3);
}

// The additional room's multi-part prop is matched and continued into the
// band like the game's own picture; outside the plain field scene the room's
// actors are refused as a whole.
TEST_F(AssemblyOnCapture, PropsOfTheAdditionalRoomAndItsFieldScene) {
  start(128, 64);
  if (HasFatalFailure()) return;
  constexpr i32 kCx = 40, kCy = 10, kX = 60;  // the prop's leftmost cells reach x = -20
  auto cells_for = [&](i32 cx) {
    zvtest::ActorScene s(64, cx, kCy);
    room_registers(s.wram.data(), 64);
    prop_scene(s, kX);
    WideCell cells[16];
    const int n = ZorvekWideMultipart_PacketCells(rom(), rom_size(), s.wram.data(), 0, cells, 16);
    return std::vector<WideCell>(cells, cells + std::max(n, 0));
  };
  const std::vector<WideCell> shifted = cells_for(kCx - kShift), here = cells_for(kCx);
  ASSERT_EQ(here.size(), 6u);
  ASSERT_LT(std::min_element(here.begin(), here.end(), [](const WideCell& a, const WideCell& b) { return a.x < b.x; })->x,
            0)
      << "some cell reaches the band";
  scene(kCx - kShift, kCy, [](zvtest::ActorScene& s) { prop_scene(s, kX); }, shifted);
  const std::vector<u32> native = draw(false);
  scene(kCx, kCy, [](zvtest::ActorScene& s) { prop_scene(s, kX); }, here);
  const WideReportCounters before = *zorvek_wide_report_counters();
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  ASSERT_EQ(status(), "status=ready");
  const WideReportCounters* c = zorvek_wide_report_counters();
  EXPECT_EQ(c->multipart_packets - before.multipart_packets, 1u);
  EXPECT_EQ(c->multipart_matched - before.multipart_matched, 6u);
  EXPECT_GT(c->multipart_emitted, before.multipart_emitted);
  EXPECT_EQ(c->multipart_emitted - before.multipart_emitted, objects());
  const std::vector<u32> wide = draw();
  int differ = 0, opaque = 0;
  compare(wide, native, kShift, -16, 0, &differ, &opaque);
  EXPECT_EQ(differ, 0);
  EXPECT_GT(opaque, 0);

  struct Case {
    const char* what;
    void (*change)();
    void (*undo)();
  };
  const Case cases[] = {
      {"another background mode", [] { reg(0x2105, 0x01); }, [] { reg(0x2105, 0x09); }},
      {"another second tilemap", [] { reg(0x2108, 0x7A); }, [] { reg(0x2108, 0x79); }},
      {"colour math on", [] { reg(0x2131, 0x20); }, [] { reg(0x2131, 0x00); }},
      {"the live room loading", [] { g_ram[0x100E] = 1; }, [] { g_ram[0x100E] = 0; }},
      {"the live room not the exact room", [] { g_ram[0x0053] = 33; }, [] { g_ram[0x0053] = 32; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.change();
    ZorvekWideEntities_BeginFrame(true);
    EXPECT_EQ(status(), "status=unsupported-additional-actor-scene");
    EXPECT_EQ(objects(), 0u);
    k.undo();
    ZorvekWideEntities_BeginFrame(true);
    EXPECT_EQ(status(), "status=ready") << "undone";
  }
  // Its characters rewritten outside the atlas upload: the prop is the game's alone.
  poke_vram(0x8C00, 0x5A);  // character $60
  EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
  EXPECT_EQ(status(), "status=ready");
  EXPECT_EQ(objects(), 0u);
}

// The special prop of room 64 at its tail scene: the first decode stands
// unless its cells are not all on screen and the tail offset's are.
TEST_F(AssemblyOnCapture, TheTailOffsetReplacesTheFirstDecodeOnlyWhenItsCellsAreShown) {
  start(128, 64);
  if (HasFatalFailure()) return;
  auto fill = [](zvtest::ActorScene& s) {
    s.actor(128, 5, 9, 128, 60, 62);
    s.queue(0, 128, 50, 5);
    s.wram[0x03AF] = 42;
    s.wram[0x03AE] = 0;
  };
  zvtest::ActorScene probe(64, 40, 10);
  room_registers(probe.wram.data(), 64);
  fill(probe);
  WideCell first[8];
  const int n = zwide::record_cells(rom(), rom_size(), probe.wram.data(), 128, 62, false, first, 8, 0);
  ASSERT_GT(n, 0);
  std::vector<WideCell> plain(first, first + n), tail = plain;
  for (WideCell& cl : tail) cl.y += (i32)kTail;
  struct Case {
    const char* what;
    std::vector<WideCell> shown;
    i32 y;  // the first cell's y in the result
  };
  const Case cases[] = {
      {"the first decode shown", plain, first[0].y},
      {"the tail's cells shown", tail, first[0].y + (i32)kTail},
      {"neither shown", {}, first[0].y},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    scene(40, 10, fill, k.shown);
    WideCell cells[64];
    const u8* view = zorvek_wide_frame_capture()->wram;
    ASSERT_EQ(zwide::decode_queued_entity(view, 128, 62, cells, 0), n);
    EXPECT_EQ(cells[0].y, k.y);
  }
}

// Characters the game uploads apart from the atlas, each under an actor that
// straddles an edge: an enemy of room 8 fallen in its death pose by the left
// edge, the hero's spell (type 5, variant 1) by the right one. Drawn from
// the upload as the game draws them further in; once one of those characters
// is rewritten outside the upload, left to the game alone.
TEST_F(AssemblyOnCapture, DeathPoseAndSpellAreDrawnOnlyOverTheirUploads) {
  constexpr i32 kCx = 200, kCy = 50;
  struct Case {
    const char* what;
    u32 room;
    const char* digest;
    u32 word, bytes;  // the upload's VRAM word and length
    bool (*valid)();
    void (*fill)(zvtest::ActorScene& s);
    std::vector<WideCell> (*cells)(i32 dx);
    i32 shift;   // the native picture that has the cell on screen
    int x0, x1;  // the band compared
    u32 poke;    // a VRAM byte of the upload's characters
    bool WideEmission::*flag;
    u64 WideReportCounters::*counter;
  };
  const Case cases[] = {
      {"death pose", 8, "residency.death.upload", 0x4300, kWideDeathBytes,
       [] { return zorvek_wide_death_atlas()->valid != 0; },
       [](zvtest::ActorScene& s) {
         u8* r = s.actor(64, 2, 3, kCx + 10, kCy + 90, 6);  // kind 3 of room 8 in death frame 6
         r[1] = 0x01;                                      // fallen
         s.queue(0, 64, 90, 2);
       },
       [](i32 dx) {  // cells at (x - 16, y - 30) and 8 pixels right
         return std::vector<WideCell>{{10 + dx - 16, 60, 0x0E32, 8, 0}, {10 + dx - 8, 60, 0x0E33, 8, 0}};
       },
       kShift, -16, 0, 0x8640, &WideEmission::has_death, &WideReportCounters::death_emitted},
      {"spell", 0, "residency.magic0.upload", 0x5C00, 1248,  // the upload of magic index 0
       [] { return zorvek_wide_magic_atlas()->valid != 0; },
       [](zvtest::ActorScene& s) { s.projectile(2, 0, 5, 1, 0, 0, kCx + 253, kCy + 100, 37); },
       [](i32 dx) {  // its cell at (x - 3, y - 18)
         return std::vector<WideCell>{{253 + dx + zvtest::projectile_dx(5), 100 + zvtest::projectile_dy(5) - 13, 0x01C0, 16, 0}};
       },
       -kShift, 256, 272, 0xB900, &WideEmission::has_magic, &WideReportCounters::magic_emitted},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(128, k.room);
    if (HasFatalFailure()) return;
    value(k.digest, fnv1a64(g_ram + 0x17F80, k.bytes));
    upload(0x7F7F80, k.word, k.bytes);
    ASSERT_TRUE(k.valid()) << "the characters went up";
    scene(kCx - k.shift, kCy, k.fill, k.cells(k.shift));
    const std::vector<u32> native = draw(false);
    scene(kCx, kCy, k.fill, k.cells(0));
    const u64 before = zorvek_wide_report_counters()->*k.counter;
    EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    ASSERT_EQ(status(), "status=ready");
    EXPECT_EQ(objects(), 1u) << "the cell across the edge";
    EXPECT_TRUE(zorvek_wide_emission()->*k.flag);
    EXPECT_EQ(zorvek_wide_report_counters()->*k.counter - before, 1u);
    const std::vector<u32> wide = draw();
    int differ = 0, opaque = 0;
    compare(wide, native, k.shift, k.x0, k.x1, &differ, &opaque);
    EXPECT_EQ(differ, 0);
    EXPECT_GT(opaque, 0);
    poke_vram(k.poke, 0x5A);
    ASSERT_FALSE(k.valid());
    EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    EXPECT_EQ(status(), "status=ready") << "the frame itself is fine";
    EXPECT_EQ(objects(), 0u);
    EXPECT_FALSE(zorvek_wide_emission()->*k.flag);
  }
}

// The hero in the zoomed view: its cells come from the sprite packets, claim
// their sprites, and only what lies outside the picture's 256 x 190 is added;
// in the unzoomed view the hero is the game's own, even across the edge.
TEST_F(AssemblyOnCapture, TheZoomedHeroIsDrawnFromItsPacketsBelowRow190) {
  start(128);
  if (HasFatalFailure()) return;
  constexpr i32 kHx = 8, kHy = 196;  // screen position: the body's left column at x = -4, its rows past row 190
  auto fill = [](zvtest::ActorScene& s) {
    u8* hero = s.actor(0, 0, 0, EdgeScene::kCx + kHx, EdgeScene::kCy + kHy, kHeroFrame);
    hero[10] = 1;
    hero[29] = kHeroPart1, hero[30] = 0x80, hero[31] = kHeroPart3;
    s.queue(0, 0, kHy, 0);
    const u32 parts[4][4] = {{0x03B8, 5, 5, 0}, {0x03EC, 2, 2, 25}, {0x03F6, 2, 2, 29}, {0x0400, 2, 1, 33}};
    for (u32 p = 0; p < 4; p++) {
      const u32 at = parts[p][0], columns = parts[p][1], rows = parts[p][2];
      s.wram[at] = (u8)columns, s.wram[at + 1] = (u8)rows;
      for (u32 t = 0; t < columns * rows; t++) {
        s.wram[at + 2 + 2 * t] = (u8)(parts[p][3] + t);
        s.wram[at + 3 + 2 * t] = hero_attribute(p, t);
      }
    }
  };
  // The game's sprites of the hero: part 1, the body, part 3 (facing right, part 2 hidden).
  std::vector<WideCell> cells;
  const struct {
    u32 part, columns, rows, first;
    i32 x, y;
  } parts[] = {{1, 2, 2, 25, kHx - 4, kHy - 28}, {0, 5, 5, 0, kHx - 12, kHy - 20}, {3, 2, 1, 33, kHx - 8, kHy - 4}};
  for (const auto& p : parts)
    for (u32 r = 0; r < p.rows; r++)
      for (u32 c = 0; c < p.columns; c++) {
        const u32 t = r * p.columns + c;
        cells.push_back({p.x + 8 * (i32)c, p.y + 8 * (i32)r, (u16)((p.first + t) | hero_attribute(p.part, t) << 8), 8, 0});
      }
  // Character rows $00-$2F hold the hero's tiles: give them pixels.
  ppu_test::Lcg lcg(5);
  for (u32 word = 0x4000; word < 0x4300; word++) g_ppu->vram[word] = (u16)lcg.next();
  struct Case {
    int zoom;
    size_t added;
  };
  auto outside = [](const WideCell& cl) { return cl.x < 0 || cl.y + 8 > 190; };
  const size_t out = (size_t)std::count_if(cells.begin(), cells.end(), outside);
  ASSERT_GT(out, 0u);
  ASSERT_LT(out, cells.size());
  const Case cases[] = {{100, 0}, {150, out}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.zoom);
    ZorvekWide_SetZoom(k.zoom);
    scene(EdgeScene::kCx, EdgeScene::kCy, fill, cells);
    EXPECT_EQ(ZorvekWideEntities_BeginFrame(true), 1);
    ASSERT_EQ(status(), "status=ready");
    ASSERT_EQ(objects(), k.added);
    const PpuExtraObject* o = zwide::margin_objects();
    size_t next = 0;
    for (size_t j = 0; j < cells.size() && next < k.added; j++) {
      if (!outside(cells[j])) continue;
      EXPECT_EQ(o[next].x, cells[j].x) << j;
      EXPECT_EQ(o[next].y, cells[j].y) << j;
      EXPECT_EQ(o[next].order_slot, (i8)(4 + j)) << "ordered like the hero's own sprite";
      next++;
    }
  }
}

}  // namespace
