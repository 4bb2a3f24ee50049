// The frame assembly of the margin actors: once per presented frame the
// game's queued actors are matched cell by cell to the sprites on screen and
// continued into the bands beside the picture, off-screen actors get a
// verified frame and are drawn beyond them in depth order. Owns the pose
// trackers and kind witnesses; any doubt leaves the margins empty.
#include <cstdio>
#include <cstring>

#include "game/menus/scene_recognition.h"
#include "game/wide/wide_cloud_view.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_frames.h"
#include "game/wide/wide_margins.h"
#include "game/wide/wide_multipart.h"
#include "game/wide/wide_residency.h"
#include "game/wide/wide_view.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "snes/snes.h"

using namespace zwide;

namespace {

// Byte offsets inside a 64-byte actor record. World and screen positions are 16-bit values, while
// type, kind and frame are single bytes.
constexpr u32 kType = 24, kKind = 27, kFrame = 28, kWorldX = 2, kWorldY = 4, kScreenX = 12, kScreenY = 14;
// Sixteen projectiles follow from the record size: offsets run from 0 to 383 in steps of 24.
constexpr int kSlotCells = 128, kProjectileCells = 64, kProjectiles = 16;

// One actor's result for the frame being assembled. oam[j] is the sprite entry matched to
// cells[j], or -1 when there is none. key sorts by depth and rank is the place derived from it.
// source is 1 for a frame from current_pose_frame, 2 for the producer and 0 otherwise.
struct Slot {
  int count;  // -1 refused
  bool queued, far, multipart, death_atlas, partial, producer_base;
  u8 frame, source;
  i32 key;
  int rank;
  WideCell cells[kSlotCells];
  int oam[kSlotCells];
};

struct Projectile {
  int count;
  bool magic;
  i32 key;
  int rank;
  WideCell cells[kProjectileCells];
  int oam[kProjectileCells];
};

// Carries an actor's two animation bytes across frames while the game does not queue it. Type,
// kind and position serve to notice that the record now holds another actor.
struct PoseTracker {
  u8 state[2];
  u8 type, kind, tick;
  bool valid;
  u16 world_x, world_y;
  u32 serial;
};

Slot s_slots[kWideSlots];
Projectile s_projectiles[kProjectiles];
PoseTracker s_pose[kWideSlots];
// Entries 0 to 127 belong to type 1 and the 64 after them to type 2. True means the predicted
// frame last agreed with the one the game queued.
bool s_kind_witness[128 + 64];
struct PoseKey {
  u32 source, room;
  u64 generation;
  bool set;
} s_pose_key;

// Null for other types or kinds out of range, which keeps the far pass from relying on a tracked
// pose for them.
bool* kind_witness(u32 type, u32 kind) {
  if (type == 1 && kind < 128) return &s_kind_witness[kind];
  if (type == 2 && kind < 64) return &s_kind_witness[128 + kind];
  return nullptr;
}

// A 16-pixel cell passes from y=-16 to 239. Only cells in these rows are required to have a sprite
// entry.
bool in_rows(const WideCell& c) { return c.y >= -(i32)c.size && c.y <= 239; }
// When the view is the render packet it is compared with itself, so the camera test passes;
// otherwise the live camera has to match.
const u8* camera_reference(const u8* view) { return view == render_packet() ? render_packet() : g_ram; }
bool same_camera(const u8* a, const u8* b) { return std::memcmp(a + kCamX1, b + kCamX1, 4) == 0; }

// The result says whether the status file was written, not whether the frame succeeded. BeginFrame
// returns the same thing on success, so 0 is normal when no report path is set.
int refuse(const char* reason, u32 entity = 0, u32 cell = 0) {
  margin_objects_clear();
  set_render_packet(nullptr, 0);
  return report_status(reason, entity, cell);
}

// A projectile's queue position agrees with its key: nothing earlier smaller,
// nothing later larger, equal keys ordered among projectiles by offset.
bool queue_consistent(const u8* view, u32 count, u32 i) {
  const u8* q = view + kWideDrawQueue;
  const i32 key = rd16s(q + 6 * i, 2);
  const u32 offset = rd16(q + 6 * i, 0);
  for (u32 j = 0; j < count; j++) {
    if (j == i) continue;
    const u8* e = q + 6 * j;
    const i32 k = rd16s(e, 2);
    if (j < i && k < key) return false;
    if (j > i && k > key) return false;
    if (k != key) continue;
    // Among equal keys projectiles come first, by rising offset: with key 80, offset 24 must
    // precede 48, and an actor with key 80 may only follow them.
    const bool projectile = e[4] == 4;
    if (j < i && (!projectile || rd16(e, 0) >= offset)) return false;
    if (j > i && projectile && rd16(e, 0) <= offset) return false;
  }
  return true;
}

// The first byte (offset in the record) in which the view's record differs from the live one.
u32 first_record_difference(const u8* view, u32 k) {
  const u32 at = kWideActorRecords + 64 * k;
  // Used for the trace row only. The result 0 covers both an equal record and a difference in byte
  // 0.
  for (u32 b = 0; b < 64; b++)
    if (view[at + b] != g_ram[at + b]) return b;
  return 0;
}

}  // namespace

// The passes depend on their order: the queue pass claims sprites and marks actors as queued, the
// trackers and far pass use those marks, and the far gate examines whatever sprite is still
// unclaimed.
int ZorvekWideEntities_BeginFrame(bool active) {
  WideEmission* e = zorvek_wide_emission();
  WideReportCounters* c = zorvek_wide_report_counters();
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  Ppu* p = g_ppu;
  // 1. Start.
  e->has_common_npc = false;
  // Removes the previous frame's packet and objects before the first test that can refuse, so
  // nothing old is left showing.
  set_render_packet(nullptr, 0);
  c->diag_far_groups = c->diag_queued_groups = c->diag_far_owned = c->diag_far_candidates = c->diag_queue =
      c->diag_producer = 0;
  zorvek_wide_drop_objects("frame-begin", 0);
  margin_objects_clear();
  zorvek_wide_report_producer_used(false);
  u32 rom_size;
  const u8* rom = rom_image(&rom_size);
  if (!active || !cap->captured || !p || !rom) return refuse("inactive-or-no-capture");
  // Bit 0x80 turns on OAM priority rotation, under which slot order is no longer the drawing order
  // from sprite 0.
  if (cap->generation != RtlStateGeneration() || p->obsel != 2 || (p->oamaddh & 0x80))
    return refuse("unsupported-timeline-or-obj-layout");
  if (!sprite_table_shown(cap->sprite_table)) return refuse("oam-fingerprint-mismatch");
  // The same capture can be assembled more than once. Trackers and witness counts advance only for
  // a new serial, whereas the emission counters rise on each assembly.
  const bool new_serial = cap->serial != c->last_serial;

  // 2. The view.
  const WideAtlas* atlas = zorvek_wide_atlas();
  const u8* pw = cap->producer_wram;
  // The producer snapshot is used only if its context agrees with the capture and live memory, and
  // the completed atlas has the same generation, room and source. Otherwise the captured memory is
  // the view.
  const bool producer = cap->producer_bound && producer_context(pw, cap->wram) && producer_resource_context(pw, g_ram) &&
                        atlas->complete && atlas->generation == cap->generation && atlas->room == pw[kRoomNumber] &&
                        atlas->source == rd24(pw, kSecondPtr);
  const u8* view = producer ? pw : cap->wram;
  if (producer) set_render_packet(pw, cap->generation);
  zorvek_wide_report_producer_used(producer);
  c->diag_producer = producer;
  const u32 count = rd16(view, kWideDrawQueueCount), room = rd16(view, kRoomNumber);
  c->diag_queue = count;
  // Checked before any queue entry is read, as the count comes straight from the view and bounds
  // the loops below.
  if (room != rd16(g_ram, kRoomNumber) || count > 64) return refuse("room-or-queue-context-mismatch");
  // Rooms 1, 2 and those above 8 must pass stricter tests. A display register of 0x0F means full
  // brightness without forced blanking, so a fade refuses the frame.
  const bool checked = room > 8 || room == 1 || room == 2;
  if (checked && (view[kLoading] || g_ram[kLoading] || p->inidisp != 0x0F || !ZorvekSceneRenderer_ExactRoom(view) ||
                  !ZorvekSceneRenderer_ExactRoom(g_ram) || !field_scene_registers(view)))
    return refuse("unsupported-additional-actor-scene");
  const u32 key_source = rd24(view, kSecondPtr), key_room = view[kRoomNumber];
  // Tracked poses and witnesses hold for one source, room and generation. A change in any of them
  // clears the lot, so a pose cannot carry over into another room.
  if (!s_pose_key.set || s_pose_key.source != key_source || s_pose_key.room != key_room ||
      s_pose_key.generation != cap->generation) {
    std::memset(s_pose, 0, sizeof s_pose);
    std::memset(s_kind_witness, 0, sizeof s_kind_witness);
    native_pose_clear();
    s_pose_key = {key_source, key_room, cap->generation, true};
  }
  const bool current = atlas_current(view);
  const bool exact = ZorvekSceneRenderer_ExactRoom(view) && ZorvekSceneRenderer_ExactRoom(g_ram);
  const i32 V = ZorvekWide_ViewExtraY();
  // One flag per OAM entry. A claimed entry is not offered to a later cell, which keeps two
  // identical cells from matching the same sprite.
  u8 used[128] = {};

  // 3. The cloud's sprites are not actors.
  if (V > 0) {
    // Claimed ahead of the queue pass, so actor cells cannot match these sprites and the far gate
    // does not stop at them as unknown.
    static WideCloudView cloud;
    if (ZorvekCloudView75_Capture(&cloud, view, rom, rom_size))
      for (u32 i = 0; i < 128; i++) used[i] |= cloud.claimed[i];
  }

  // 4. Sort keys.
  for (u32 k = 0; k < kWideSlots; k++) {
    Slot& s = s_slots[k];
    s.count = 0;
    s.queued = s.far = s.multipart = s.death_atlas = s.partial = s.producer_base = false;
    s.frame = s.source = 0;
    s.rank = 0;
    const u8* r = view + kWideActorRecords + 64 * k;
    // The cast lets the subtraction wrap: world 0x0010 with camera 0xFFF0 gives 32. A larger key
    // is lower on the screen and ranks in front.
    s.key = (i16)(rd16(r, kWorldY) - rd16(view, kCamY1));
  }
  for (Projectile& pr : s_projectiles) pr.count = 0, pr.magic = false;

  // 5. Queue pass.
  u32 first, second;
  zorvek_wide_name_bases(p->obsel, &first, &second);
  for (u32 i = 0; i < count; i++) {
    const u8* q = view + kWideDrawQueue + 6 * i;
    const u32 entity = rd16(q, 0), type = q[4];
    if (type != 4) {
      if (entity % 64 || entity > 0x800) continue;
      Slot& s = s_slots[entity / 64];
      // Set before the remaining checks on purpose of order: an actor the game queued is kept out
      // of the far pass even when its cells are rejected below.
      s.queued = true;
      const u8* r = view + kWideActorRecords + entity;
      if ((type != 1 && type != 2 && type != 3 && type != 5) || type != r[kType]) continue;
      int n = -1;
      if (type == 3) {
        if (!current || !exact || !same_camera(view, camera_reference(view))) continue;
        n = ZorvekWideMultipart_PacketCells(rom, rom_size, view, i, s.cells, kSlotCells);
        if (n < 1) continue;
        // A multipart packet is taken whole or not at all. A cell missing from the main atlas may
        // come from the death atlas, but one cell found in neither drops the packet.
        bool owned = true;
        const bool death_match =
            ZorvekWideDeath_Match(zorvek_wide_death_atlas(), p->vram, rom, rom_size, cap->generation);
        for (int j = 0; j < n && owned; j++) {
          if (ZorvekWideAtlas_CellOwned(atlas, first, second, &s.cells[j])) continue;
          if (death_match && ZorvekWideDeath_CellOwned(zorvek_wide_death_atlas(), first, second, &s.cells[j]))
            s.death_atlas = true;
          else
            owned = false;
        }
        if (!owned) {
          // An earlier cell may already have set this flag, so it is undone with the packet.
          s.death_atlas = false;
          continue;
        }
        s.multipart = true;
      } else {
        n = decode_queued_entity(view, entity, r[kFrame], s.cells, i);
      }
      if (n < 0) {
        s.count = -1;
        continue;
      }
      if (type != 3 && death_record(r, r[kFrame]) && !record_cells_owned(view, entity, r[kFrame], s.cells, n)) continue;
      bool any_oam = false, any_missing = false, any_rows = false;
      for (int j = 0; j < n; j++) {
        s.oam[j] = -1;
        // Cells outside these rows are not looked up; they only make the actor a candidate for
        // partial drawing.
        if (!in_rows(s.cells[j])) {
          any_missing = true;
          continue;
        }
        any_rows = true;
        const int at = find_cell(cap->sprite_table, &s.cells[j], used);
        // A cell in these rows with no matching sprite means view and screen disagree, so the
        // whole frame is refused, not just this actor.
        if (at < 0) {
          c->rejected++;
          return refuse("native-cell-mismatch", entity, (u32)j);
        }
        s.oam[j] = at;
        used[at] = 1;
        any_oam = true;
      }
      s.count = n;
      // Partial allows the unmatched cells of a queued actor to be drawn in the zoomed view. It
      // needs at least one matched cell, or a producer view with the actor wholly outside the
      // rows, and owned pixels in both cases.
      if (V > 0 && any_missing && (any_oam || (producer && !any_rows && view == render_packet())) &&
          (s.multipart || record_cells_owned(view, entity, r[kFrame], s.cells, n)))
        s.partial = true;
      if (s.multipart) {
        if (new_serial) c->multipart_packets++, c->multipart_matched += (u64)n;
        continue;
      }
      // Native pose witness.
      const u32 k = entity / 64;
      bool overlaps = false;
      for (int j = 0; j < n; j++) {
        const WideCell& cl = s.cells[j];
        if (s.oam[j] >= 0 && cl.x < 256 && cl.x + cl.size > 0 && cl.y < 224 && cl.y + cl.size > 0) overlaps = true;
      }
      const u32 at = kWideActorRecords + entity;
      const bool centred = pose_centered(view, at);
      // The record must equal live memory except for bit 0x08 of byte 0 and bytes 12 to 15, the
      // screen position. An off-centre pose discards the stored one; failing another condition
      // leaves it in place.
      if (overlaps && !death_record(r, r[kFrame]) && exact && centred && current && cells_owned(s.cells, n) &&
          ((view[at] ^ g_ram[at]) & ~0x08) == 0 && std::memcmp(view + at + 1, g_ram + at + 1, 11) == 0 &&
          std::memcmp(view + at + 16, g_ram + at + 16, 48) == 0)
        native_pose_store(view, k);
      else if (!centred)
        native_pose_invalidate(k);
      // Kind witness.
      u8 state[2] = {r[16], r[17]}, predicted = 0;
      // Predicts the frame from the record's own animation bytes and compares it with the frame
      // the game queued. Agreement without current, owned pixels leaves the witness as it was.
      if (ZorvekWideEntities_FrameForContext(rom, rom_size, view, r, state, false, &predicted)) {
        const bool agree = predicted == r[kFrame] && (!checked || centred);
        bool* w = kind_witness(type, r[kKind]);
        if (agree && current && cells_owned(s.cells, n)) {
          if (w) *w = true;
          if (new_serial) c->frame_witness++;
        } else if (!agree) {
          if (w) *w = false;
          if (new_serial) {
            if (zorvek_wide_report_path() && c->printed_mismatch < 8) {
              c->printed_mismatch++;
              std::fprintf(stderr,
                           "wide-far: queued frame mismatch entity=%03X type=%u kind=%u actual=%u expected=%u "
                           "timer=%u phase=%u flags=%02X status=%02X motion=%02X direction=%u\n",
                           entity, type, r[kKind], r[kFrame], predicted, r[16], r[17], r[0], r[1], r[11], r[10]);
            }
            c->frame_bad++;
          }
        }
      }
    } else {
      // Accepts only offsets on a 24-byte boundary below 384, so the division yields an index from
      // 0 to 15.
      if (!exact || !same_camera(view, camera_reference(view)) || entity > 383 || entity % 24) continue;
      Projectile& pr = s_projectiles[entity / 24];
      // A repeated queue entry is ignored once the projectile has been accepted, so its cells are
      // not claimed twice.
      if (pr.count > 0) continue;
      const u32 ptype = view[kWideProjectiles + entity];
      // Types 1 to 8 are checked against the magic atlas and do not need the actor atlas to be
      // current; other types do.
      const bool magic = ptype >= 1 && ptype <= 8;
      if (!magic && !current) continue;
      const int n = projectile_cells(rom, rom_size, view, view, i, pr.cells, kProjectileCells, magic);
      if (n <= 0) continue;
      bool owned = true;
      if (magic) {
        const WideMagicAtlas* m = zorvek_wide_magic_atlas();
        owned = ZorvekWideMagic_Match(m, p->vram, rom, rom_size, cap->generation, room, view[0x0537]);
        for (int j = 0; j < n && owned; j++) owned = ZorvekWideMagic_CellOwned(m, first, second, &pr.cells[j]);
      } else {
        owned = cells_owned(pr.cells, n);
      }
      // Unproven ownership or order skips only this projectile. A missing sprite further down
      // refuses the frame.
      if (!owned || !queue_consistent(view, count, i)) continue;
      for (int j = 0; j < n; j++) {
        pr.oam[j] = -1;
        if (!in_rows(pr.cells[j])) continue;
        const int at = find_cell(cap->sprite_table, &pr.cells[j], used);
        if (at < 0) {
          c->rejected++;
          return refuse("projectile-native-cell-mismatch", entity, (u32)j);
        }
        pr.oam[j] = at;
        used[at] = 1;
      }
      pr.count = n;
      pr.magic = magic;
      pr.key = rd16s(q, 2);
    }
  }

  // 6. Pose trackers.
  const u8 tick = view[0x0408];
  for (u32 k = 1; k < kWideSlots; k++) {
    const u8* r = view + kWideActorRecords + 64 * k;
    PoseTracker& t = s_pose[k];
    // Values from 0xC0 up have both top bits set; a record below that loses its tracker.
    if (r[0] < 0xC0) {
      t.valid = false;
      continue;
    }
    const u16 wx = (u16)rd16(r, kWorldX), wy = (u16)rd16(r, kWorldY);
    // Wrap-safe distance: 0x0005 and 0xFFFB are 10 apart, not 65526.
    const auto moved = [](u16 a, u16 b) { const i32 d = (i16)(u16)(a - b); return d < 0 ? -d : d; };
    bool take = true;
    if (t.valid && t.type == r[kType] && t.kind == r[kKind] && moved(wx, t.world_x) <= 128) {
      // An unqueued actor keeps its tracked bytes and has them stepped forward. A queued one, a
      // changed type or kind, or a jump of more than 128 pixels reloads them from the record.
      if (!s_slots[k].queued && moved(wy, t.world_y) <= 128) {
        take = false;
        if (new_serial) {
          // The tick is one byte and wraps: from 0xFE to 0x02 is 4 ticks, so four steps. Beyond 8
          // the state is reloaded instead of stepped.
          const u32 d = (u8)(tick - t.tick);
          if (d > 8) {
            take = true;
          } else {
            u8 f;
            bool failed = false;
            // Passing true steps t.state in place, one tick per call. A failed step drops the
            // tracker until a later frame reloads it.
            for (u32 n = 0; n < d && !failed; n++)
              failed = !ZorvekWideEntities_FrameForContext(rom, rom_size, view, r, t.state, true, &f);
            if (failed) {
              t.valid = false;
              continue;
            }
          }
        }
      }
    }
    if (take) t.state[0] = r[16], t.state[1] = r[17];
    t.valid = true;
    t.type = r[kType], t.kind = r[kKind], t.tick = tick, t.serial = cap->serial, t.world_x = wx, t.world_y = wy;
  }

  // 7. The hero in the zoomed view.
  if (V > 0) {
    // Runs after the queue pass because it needs the claimed entries. A result above zero replaces
    // whatever slot 0 held and marks it queued, so it takes part in ranking and emission.
    Slot& hero = s_slots[0];
    int oam[64];
    WideCell cells[64];
    const int n = player_packet_cells(view, used, oam, cells);
    if (n > 0) {
      for (int j = 0; j < n; j++) hero.cells[j] = cells[j], hero.oam[j] = oam[j];
      hero.count = n;
      hero.queued = true;
    }
  }

  // 8. Far pass.
  const i32 E = ZorvekWide_ViewExtraX(p->margin_left);
  bool any_far = false;
  for (u32 k = 1; k < kWideSlots && current; k++) {
    Slot& s = s_slots[k];
    if (s.queued) continue;
    const u8* r = view + kWideActorRecords + 64 * k;
    if (!ZorvekWideEntities_AllowedKind(room, r[kType], r[kKind])) continue;
    c->diag_far_candidates++;
    const bool witness = native_pose_matches(view, k);
    u8 producer_frame = 0;
    bool from_producer = false;
    // Type 5 tries the producer whenever the slot is a candidate, type 1 only when the producer is
    // the view. A failure falls back to the tracked, native or current pose.
    if (r[kType] == 5) from_producer = producer_prop_frame(k, &producer_frame);
    else if (r[kType] == 1 && producer) from_producer = producer_pose_frame(view, k, &producer_frame);
    const u8* base = from_producer ? pw : view;
    const u8* br = base + kWideActorRecords + 64 * k;
    const i32 x = from_producer ? rd16s(br, kScreenX) : (i16)(rd16(r, kWorldX) - rd16(view, kCamX1));
    const i32 y = from_producer ? rd16s(br, kScreenY) : (i16)(rd16(r, kWorldY) - rd16(view, kCamY1));
    // Without vertical zoom only origins well outside the picture qualify: x=-100 passes, while
    // x=-90 at y=100 does not. The next test limits the rows, to -64 through 319 when V is 32.
    if (!(V > 0 || x < -96 || x > 351 || y < -32 || y > 223)) continue;
    if (y < -32 - V || y > V + 287) continue;
    u8 frame = 0, source = 0;
    if (from_producer) {
      frame = producer_frame, source = 2;
    } else {
      const PoseTracker& t = s_pose[k];
      const bool* w = kind_witness(r[kType], r[kKind]);
      u8 state[2] = {t.state[0], t.state[1]}, f = 0;
      // A tracked pose needs a witnessed kind. Failing that, a stored native pose lets the
      // record's own frame stand, then the current pose is tried; with none of them the actor is
      // left out.
      if (t.valid && w && *w && ZorvekWideEntities_FrameForContext(rom, rom_size, view, r, state, false, &f)) {
        frame = f;
      } else if (witness) {
        frame = r[kFrame];
      } else if (current_pose_frame(view, k, &f)) {
        frame = f, source = 1;
      } else {
        trace_entities("far-pose-not-owned", 64 * k, first_record_difference(view, k));
        continue;
      }
    }
    const int n = decode_entity_offset(base, 64 * k, frame, !from_producer, s.cells, rd16s(base, 0x0090));
    // The guessed frame must decode to cells whose pixels are owned. Otherwise only this actor is
    // skipped and counted as gated.
    if (n <= 0 || !record_cells_owned(base, 64 * k, frame, s.cells, n)) {
      trace_entities("far-pixels-not-owned", 64 * k, frame);
      if (zorvek_wide_report_path() && c->printed_unowned < 8) {
        c->printed_unowned++;
        std::fprintf(stderr, "wide-far: unowned entity=%03X kind=%u frame=%u cells=%d x=%d\n", 64 * k, r[kKind], frame,
                     n, x);
      }
      c->far_gated++;
      continue;
    }
    c->diag_far_owned++;
    bool visible = false, reaches_game = false;
    for (int j = 0; j < n; j++) {
      // Visible means touching the extended area. The second test covers the picture with a border
      // of about 16 pixels; without zoom, an unqueued actor reaching it is skipped, since the game
      // did not draw it there.
      const WideCell& cl = s.cells[j];
      if (cl.x < E + 256 && cl.x + cl.size > -E && cl.y < V + 224 && cl.y + cl.size > -V) visible = true;
      if (cl.x <= 271 && cl.x + cl.size >= -15 && cl.y < 224 && cl.y + cl.size > 0) reaches_game = true;
    }
    if (!visible || (V == 0 && reaches_game)) continue;
    for (int j = 0; j < n; j++) s.oam[j] = -1;
    s.far = true, s.count = n, s.frame = frame, s.source = source, s.producer_base = from_producer;
    c->last_far_entity = 64 * k, c->last_far_x = x, c->last_far_frame = frame;
    // Takes the producer's screen row as key, because the position also came from that record and
    // not from world minus camera.
    if (from_producer) s.key = y;
    any_far = true;
  }

  // 9. Far gate.
  bool far_ok = any_far;
  std::FILE* cells_file = nullptr;
  if (any_far) {
    // With the top bit set all 128 entries are scanned, otherwise the byte itself is the number of
    // entries.
    const u32 limit = (view[0x0236] & 0x80) ? 128 : view[0x0236];
    for (u32 i = 0; i < limit && i < 128 && far_ok; i++) {
      if (used[i]) continue;
      const u8* en = cap->sprite_table + 4 * i;
      // Two bits per sprite: the low one is bit 8 of x, the other selects 16 pixels over 8. Sprite
      // 5 reads byte 513 shifted right by 2.
      const u32 high = cap->sprite_table[512 + i / 4] >> (2 * (i % 4));
      const i32 size = (high & 2) ? 16 : 8;
      i32 sy = en[1];
      // High coordinates stand for negative ones: y=248 becomes -8 and x=500 becomes -12.
      if (sy >= 240) sy -= 256;
      i32 sx = en[0] | (high & 1) << 8;
      if (sx >= 384) sx -= 512;
      // Concerns unclaimed sprites lying beyond the 16-pixel border. No actor accounts for them,
      // so their depth against the far groups is unknown.
      if (sy <= 223 && sy + size > 0 && (sx < -16 || sx + size > 272)) {
        if (zorvek_wide_report_path() && c->printed_deep < 8) {
          c->printed_deep++;
          std::fprintf(stderr, "wide-far: unsupported deep native slot=%u xy=%d,%d tile=%04X\n", i, sx, sy,
                       en[2] | en[3] << 8);
        }
        trace_entities("far-depth-unknown-oam", i, (u32)(en[2] | en[3] << 8));
        c->far_gated++;
        far_ok = false;
      }
    }
    if (far_ok) {
      u32 needed = 0;
      // Cells of queued actors and projectiles count twice, far cells once: 24 queued and 12 far
      // cells need 60 places.
      for (const Slot& s : s_slots)
        if (s.count > 0 && (s.queued || s.far)) needed += (u32)s.count * (s.queued ? 2 : 1);
      for (const Projectile& pr : s_projectiles) needed += 2u * (u32)(pr.count > 0 ? pr.count : 0);
      if (needed > kWideMaxObjects) {
        trace_entities("far-object-capacity", needed, 0);
        c->far_gated++;
        far_ok = false;
      }
    }
    if (far_ok) {
      auto drawn = [&](const Slot& s) { return s.count > 0 && (s.queued || s.far); };
      for (u32 k = 0; k < kWideSlots; k++) {
        Slot& s = s_slots[k];
        if (!drawn(s)) continue;
        // Rank counts the groups in front. Keys 120, 90 and 90 in slots 3, 5 and 9 give ranks 0, 1
        // and 2, the lower slot winning the tie.
        int rank = 0;
        for (u32 o = 0; o < kWideSlots; o++)
          if (o != k && drawn(s_slots[o]) && (s_slots[o].key > s.key || (s_slots[o].key == s.key && o < k))) rank++;
        // A projectile with an equal key goes ahead of the actor. The projectile loop below uses a
        // strict comparison for actors, so the two never share a rank.
        for (const Projectile& pr : s_projectiles)
          if (pr.count > 0 && pr.key >= s.key) rank++;
        s.rank = rank;
      }
      for (int i = 0; i < kProjectiles; i++) {
        Projectile& pr = s_projectiles[i];
        if (pr.count <= 0) continue;
        int rank = 0;
        for (const Slot& s : s_slots)
          if (drawn(s) && s.key > pr.key) rank++;
        for (int o = 0; o < kProjectiles; o++)
          if (o != i && s_projectiles[o].count > 0 &&
              (s_projectiles[o].key > pr.key || (s_projectiles[o].key == pr.key && o < i)))
            rank++;
        pr.rank = rank;
      }
      if (zorvek_wide_report_path() && new_serial) cells_file = zorvek_wide_cells_open();
    }
  }

  // 10. Emission.
  for (u32 k = 0; k < kWideSlots; k++) {
    Slot& s = s_slots[k];
    if (s.count <= 0 || !(s.queued || (s.far && far_ok))) continue;
    const u8* base = s.producer_base ? pw : view;
    const u8* br = base + kWideActorRecords + 64 * k;
    const bool death = death_record(br, br[kFrame]);
    const bool range = k == 0;
    for (int j = 0; j < s.count; j++) {
      int added = 0;
      // Matched cells are passed their OAM slot and sequence 1, even when the far gate has failed.
      if (s.queued && s.oam[j] >= 0) {
        added = draw_cell_kind(&s.cells[j], s.oam[j], 1, far_ok ? 1 : 0, range);
      } else if ((s.queued && far_ok && s.partial) || s.far) {
        const int mode = s.queued ? 2 : (V == 0 ? 2 : 0);
        // Each rank owns 128 sequence numbers, as many as a slot has cells, so groups do not
        // interleave: rank 2, cell 5 gives 263. Adding 2 stays clear of the 1 used for matched
        // cells.
        added = draw_cell_kind(&s.cells[j], 0, (u32)s.rank * 128 + (u32)j + 2, mode, range);
      }
      if (!added) continue;
      c->emitted++;
      if (s.multipart) c->multipart_emitted++;
      if ((s.multipart && s.death_atlas) || death) {
        e->has_death = true;
        c->death_emitted++;
        if (s.far) c->death_far++;
      }
      if (s.far) {
        e->has_far = true;
        c->far_emitted++;
        if (s.source == 1) c->current_emitted++;
        if (s.source == 2) c->producer_cells++;
        if (cells_file)
          std::fprintf(cells_file, "%d\t%u\t%u\t%03X\t%u\t%u\t%u\t%d\t%d\t%04X\t%u\t%u\t%u\n", (int)snes_frame_counter,
                       cap->serial, view[0x0408], 64 * k, br[kType], br[kKind], s.frame, s.cells[j].x, s.cells[j].y,
                       s.cells[j].tile, s.cells[j].size, s.source, death ? 1u : 0u);
      }
    }
  }
  for (Projectile& pr : s_projectiles) {
    if (pr.count <= 0) continue;
    for (int j = 0; j < pr.count; j++) {
      if (pr.oam[j] < 0) continue;
      int added = draw_cell_kind(&pr.cells[j], pr.oam[j], 1, far_ok ? 1 : 0, false);
      // Once far groups are accepted, a projectile cell is submitted a second time by rank so that
      // it sorts among them.
      if (far_ok) added += draw_cell_kind(&pr.cells[j], 0, (u32)pr.rank * 128 + (u32)j + 2, 2, false);
      if (!added) continue;
      c->emitted += (u64)added;
      if (pr.magic) c->magic_emitted += (u64)added, e->has_magic = true;
      else c->projectile_emitted += (u64)added, e->has_projectile = true;
    }
  }

  // 11. Finish.
  if (cells_file) std::fclose(cells_file);
  // The serial is recorded only on completion, so a refused capture still counts as new. No
  // refusal comes after the tracker pass, so trackers are not stepped twice for one capture.
  if (new_serial) c->validated++, c->last_serial = cap->serial;
  for (const Slot& s : s_slots) {
    if (s.count > 0 && s.queued) c->diag_queued_groups++;
    if (s.count > 0 && s.far && far_ok) c->diag_far_groups++;
  }
  // Precedes the report so that the row's PPU object count is taken after the handover.
  PpuSetExtraObjects(p, margin_objects(), e->object_count);
  const int result = report_status("ready", 0, 0);
  set_render_packet(nullptr, 0);
  return result;
}

// Drops the trackers, witnesses and the render packet with the timeline.
void zorvek_wide_assembly_reset() {
  std::memset(s_pose, 0, sizeof s_pose);
  std::memset(s_kind_witness, 0, sizeof s_kind_witness);
  s_pose_key = {};
  native_pose_clear();
  set_render_packet(nullptr, 0);
  // A capture with a nonzero serial then counts as new, even one assembled before the reset.
  zorvek_wide_report_counters()->last_serial = 0;
}
