// Scene renderer observation: line 1 checks the scene and copies every input
// of the frame into a packet, later lines prove nothing copied has changed,
// the end of the frame seals the packet (valid, or refused with line and
// reason) and switches to the other one. Also the map source of the
// exploration map, the renderer's settings, counters, trace and exit report.
// Reads the picture unit, work RAM and the ROM; writes only its own statics.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/menus/scene_packet.h"
#include "game/menus/scene_recognition.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide.h"
#include "snes/ppu.h"

// The register copies and compares below take 64 bytes from the start of the structure. A field
// moved across that boundary would silently change what they cover, so the build stops instead.
static_assert(offsetof(Ppu, vram_addr) == 64, "the register image is the first 64 bytes of the picture unit");

// One packet is being filled while the other holds the last sealed frame. s_build and
// g_scene_complete hold their indices and start out opposite.
ScenePacket s_scene_packets[2];
u32 g_scene_complete = 1;
// 0 is off, 1 is verify and 2 is auto; read_environment sets it on every reset.
u32 g_scene_mode = 2;
u64 g_scene_stats[9];
u64 s_spread_table[256];
u32 s_rgb15_table[32768];

namespace {

constexpr u32 kRomSize = 1u << 20;
constexpr u32 kCamX = 0x0480, kCamY = 0x0482, kCamX2 = 0x0484, kCamY2 = 0x0486, kRoom = 0x048E, kQueue = 0x048C,
              kKind = 0x0050, kDefault = 0x0052, kWidth = 0x0053, kHeight = 0x0055, kLoading = 0x100E,
              kFrameCounter = 0x0408;
// Register image offsets.
constexpr size_t kInidisp = offsetof(Ppu, inidisp), kObsel = offsetof(Ppu, obsel), kOamAddH = offsetof(Ppu, oamaddh),
                 kBgmode = offsetof(Ppu, bgmode), kMosaic = offsetof(Ppu, mosaic), kBgsc = offsetof(Ppu, bgsc),
                 kBg12nba = offsetof(Ppu, bg12nba), kBg34nba = offsetof(Ppu, bg34nba), kSetini = offsetof(Ppu, setini),
                 kW12sel = offsetof(Ppu, w12sel), kTm = offsetof(Ppu, tm), kTmw = offsetof(Ppu, tmw),
                 kTsw = offsetof(Ppu, tsw), kCgadsub = offsetof(Ppu, cgadsub), kCgwsel = offsetof(Ppu, cgwsel);

u32 s_build = 0;
// Serial of the last sealed packet. EndFrame skips 0 when the counter wraps, and a reset leaves it
// running, so a serial from before the reset is not handed out again at once.
u32 s_serial = 0;
bool s_edge_clip = true;
char s_report[2048];
const char* s_status = "reset";
u32 s_report_frame = 0, s_report_width = 0;
bool s_tables_ready = false;
bool s_exit_registered = false;
// Row number of the trace. Zero makes scene_report start a fresh file with a heading; a reset does
// not clear it, so later rows are appended.
u32 s_trace_sequence = 0;

SceneMapSource s_map_source;
bool s_map_valid = false;
// Tracks whether the stored map source still describes the frame on screen. It runs beside the
// packet's own validity, so a refused packet does not by itself end the identity.
u32 s_identity_seen = 0, s_identity_lines = 0, s_identity_valid = 0, s_identity_room = 0;
u64 s_identity_generation = 0;

// Snapshot buffer for observe_cloud; the highest offset read from it is the room word at 0x048E,
// well inside 1280 bytes.
u8 s_snapshot[1280];

u32 rd16(const u8* w, u32 a) { return w[a] | (u32)w[a + 1] << 8; }
// The view replaces the unit's own video memory whenever it is set, so every copy and compare must
// go through here to look at the same source.
const u16* vram_source(const Ppu* ppu) { return ppu->vram_view ? ppu->vram_view : ppu->vram; }
// The kind byte work RAM must hold for its room: 2 for parallax room 7, 1 for other parallax
// rooms, 0 for the rest.
u32 expected_kind(const u8* w) {
  const bool parallax = ZorvekSceneRenderer_ParallaxRoom(w);
  return parallax && rd16(w, kRoom) == 7 ? 2 : parallax ? 1 : 0;
}

// The layer layout every reproducible frame has (BG2SC by the parallax flag).
bool layout_holds(const u8* r, bool parallax) {
  // Exact values are demanded because the packet is accepted for this one layout. Both BG2SC
  // values place the map at word 0x7800, where remember_map_source copies it from; they differ in
  // map size.
  return r[kBgmode] == 0x09 && r[kObsel] == 0x02 && r[kSetini] == 0 && r[kBgsc] == 0x71 &&
         r[kBgsc + 1] == (parallax ? 0x7A : 0x79) && r[kBgsc + 2] == 0x3C && r[kBg12nba] == 0 &&
         r[kBg34nba] == 0x06 && r[kCgadsub] == 0 && !(r[kCgwsel] & 1) && r[kW12sel] == 0 && r[kTmw] == 0 &&
         r[kTsw] == 0 && r[kTm] == 0x1F;
}

// Scroll registers are cut to ten bits, while the camera origins are passed as full 16-bit values.
bool parallax_raster(const Ppu* ppu, const u8* w) {
  const int origin[4] = {(int)rd16(w, kCamX), (int)rd16(w, kCamY), (int)rd16(w, kCamX2), (int)rd16(w, kCamY2)};
  const int raster[4] = {ppu->bg_hofs[0] & 0x3FF, ppu->bg_vofs[0] & 0x3FF, ppu->bg_hofs[1] & 0x3FF,
                         ppu->bg_vofs[1] & 0x3FF};
  return ZorvekWideEntities_ParallaxRaster(origin, raster);
}

bool parallax_scroll(const u8* w, u32 room) {
  return ZorvekWideEntities_ParallaxRoomScroll(room, (int)rd16(w, kCamX), (int)rd16(w, kCamY), (int)rd16(w, kCamX2),
                                               (int)rd16(w, kCamY2));
}

bool bit_of(const u8* mask, int i) { return (mask[i >> 3] >> (i & 7)) & 1; }

// Where each OAM sprite lands on the wide line and whether it is drawn and
// clipped at the native left edge, as the picture unit decides it.
void object_policy(ScenePacket* p) {
  // Needs the OAM copies and policy_inputs to be filled in first, as it reads only the packet.
  for (int i = 0; i < 128; i++) {
    // The high table holds two bits per sprite, four sprites to a byte: sprite 5 is in byte 1,
    // shifted by 2. Bit 0 is the ninth X bit, bit 1 selects the large size.
    const u32 hi = p->oam_high[i >> 2] >> ((i & 3) * 2);
    const int x9 = (p->oam[2 * i] & 0xFF) | (int)(hi & 1) << 8;
    const bool large = (hi & 2) != 0;
    const bool kept = bit_of(p->exempt, i) || (p->keep_enable && p->keep[i]);
    // A sprite past the right margin belongs left of the screen: with a right margin of 64, x9 =
    // 330 is beyond 320 and becomes -182. With high_x on, a set ninth bit also wraps unless the
    // sprite is marked in high_bits.
    const bool wraps = x9 >= p->margin_right + 256 || ((hi & 1) && p->high_x && !bit_of(p->high_bits, i));
    p->sx[i] = (i16)(wraps ? x9 - 512 : x9);
    u8 draw = 1;
    if (wraps && p->hide_wrapped) {
      // The right edge decides. A small sprite at x9 = 500 ends at -4, inside a left margin of 64,
      // so it is dropped unless kept. One ending at -64 or further left stays marked as drawn,
      // since it lies outside the wide line anyway.
      const int right = x9 - 512 + (large ? 16 : 8);
      if (right <= 0) draw = kept || right <= -(int)p->margin_left;
    }
    p->draw[i] = draw;
    p->clip[i] = p->edge_clip && p->hide_wrapped && !kept;
  }
}

// Copies every input object_policy takes from outside OAM. The compare below must cover the same
// fields, or a change in one would pass unnoticed.
void policy_inputs(ScenePacket* p, const Ppu* ppu) {
  p->margin_left = ppu->margin_left;
  p->margin_right = ppu->margin_right;
  p->hide_wrapped = ppu->left_hints_on;
  p->high_x = ppu->right_hints_on;
  p->keep_enable = ppu->oam_history_on;
  std::memcpy(p->exempt, ppu->left_hint_mask, 16);
  std::memcpy(p->high_bits, ppu->right_hint_mask, 16);
  std::memcpy(p->keep, ppu->history_motion, 128);
  p->edge_clip = s_edge_clip;
}

bool object_policy_inputs_equal(const ScenePacket* p, const Ppu* ppu) {
  // The keep array counts only while keep_enable is set, because object_policy ignores it
  // otherwise.
  return p->margin_left == ppu->margin_left && p->margin_right == ppu->margin_right &&
         p->hide_wrapped == ppu->left_hints_on && p->high_x == ppu->right_hints_on &&
         p->keep_enable == ppu->oam_history_on && p->edge_clip == (i32)s_edge_clip &&
         !std::memcmp(p->exempt, ppu->left_hint_mask, 16) && !std::memcmp(p->high_bits, ppu->right_hint_mask, 16) &&
         (!p->keep_enable || !std::memcmp(p->keep, ppu->history_motion, 128));
}

bool objects_equal(const ScenePacket* p, const Ppu* ppu) {
  // A missing array counts as no objects, the same rule copy_objects uses, so both sides agree on
  // the number.
  const size_t n = ppu->extra_objects ? ppu->extra_object_count : 0;
  if (n != p->object_count) return false;
  for (size_t k = 0; k < n; k++) {
    const PpuExtraObject& o = ppu->extra_objects[k];
    const SceneObject& s = p->objects[k];
    if (!o.pixels || o.x != s.x || o.y != s.y || o.width != s.width || o.height != s.height ||
        o.priority != s.priority || o.order_slot != s.order || o.sequence != s.sequence || o.pitch < o.width)
      return false;
    // Source rows lie pitch pixels apart while the packet stores them packed at the object's
    // width, so rows are compared one by one, two bytes per pixel.
    for (int r = 0; r < s.height; r++)
      if (std::memcmp(o.pixels + (size_t)r * o.pitch, s.pixels + (size_t)r * s.width, 2u * s.width)) return false;
  }
  return true;
}

// The caller must already have limited the count to kSceneMaxObjects. On false the packet is left
// partly filled and the caller has to clear its valid flag.
bool copy_objects(ScenePacket* p, const Ppu* ppu) {
  const size_t n = ppu->extra_objects ? ppu->extra_object_count : 0;
  p->object_count = (u32)n;
  for (size_t k = 0; k < n; k++) {
    const PpuExtraObject& o = ppu->extra_objects[k];
    // The size limits keep the row copies inside the fixed pixel array of a SceneObject.
    if (!o.pixels || o.width < 1 || o.width > kSceneObjectSide || o.height < 1 || o.height > kSceneObjectSide ||
        o.pitch < o.width || o.priority > 3 || o.order_slot < 0 || o.sequence == 0)
      return false;
    SceneObject& s = p->objects[k];
    s.x = o.x, s.y = o.y, s.width = o.width, s.height = o.height;
    s.priority = o.priority, s.order = o.order_slot, s.sequence = o.sequence;
    for (int r = 0; r < o.height; r++)
      std::memcpy(s.pixels + (size_t)r * o.width, o.pixels + (size_t)r * o.pitch, 2u * o.width);
  }
  return true;
}

bool cloud_spans_hold(const u8* rom, u32 size) {
  for (const char* id : kContractSceneCloud)
    if (!rom_contract_holds(id, rom, size)) return false;
  return true;
}

// Matches decoded cells against OAM from sprite 8 on.
bool cloud_match(ScenePacket* p, const WideCell* cells, u32 n, SceneCloud* out) {
  // Clears the marks of an earlier attempt, so a failed first try leaves nothing behind in the
  // second.
  std::memset(out->sprite, 0, sizeof out->sprite);
  u32 cursor = 8, matched = 0;
  for (u32 k = 0; k < n; k++) {
    const WideCell& c = cells[k];
    // A cell off the screen vertically takes no OAM slot, so the cursor stays where it is and the
    // next visible cell is compared with the same sprite.
    if (c.y < -16 || c.y > 239) continue;
    if (cursor > 127) return false;
    const u32 hi = p->oam_high[cursor >> 2] >> ((cursor & 3) * 2);
    // Positions are compared as OAM stores them, X modulo 512 and Y modulo 256: a cell at x = -6
    // must appear as 506, one at y = -16 as 240.
    const u32 x9 = (p->oam[2 * cursor] & 0xFF) | (hi & 1) << 8;
    if (x9 != ((u32)c.x & 0x1FF) || (p->oam[2 * cursor] >> 8) != ((u32)c.y & 0xFF) ||
        p->oam[2 * cursor + 1] != c.tile || ((hi & 2) ? 16u : 8u) != c.size)
      return false;
    out->sprite[cursor++] = 1;
    matched++;
  }
  // If every cell was skipped there is nothing to confirm, which counts as no match.
  if (!matched) return false;
  out->matched = matched;
  return true;
}

// The cloud formation of room 40: decoded from the producer's snapshot of the
// frame and found, cell by cell, in OAM.
void observe_cloud(ScenePacket* p, const u8* wram, const u8* rom, u32 rom_size, u64 generation) {
  // Cleared before any early return, so a frame without the formation never carries the cloud of
  // an earlier frame in this packet.
  std::memset(&p->cloud, 0, sizeof p->cloud);
  // Work RAM supplies the counter by default; a confirmed cloud replaces it below with the
  // snapshot's, so that counter and formation come from the same moment.
  p->frame_counter = wram[kFrameCounter];
  if (p->room != 40) return;
  const u8* oam = reinterpret_cast<const u8*>(p->oam);
  if (!ZorvekWideEntities_CloudProducer(s_snapshot, sizeof s_snapshot, generation, oam, p->oam_high)) return;
  const u8* s = s_snapshot;
  const u32 variant = s[0x0391];
  if (rd16(s, kRoom) != 40 || variant > 1 || !cloud_spans_hold(rom, rom_size)) return;
  // The subtraction wraps at 16 bits and the cast restores the sign: 0x0010 minus 0x0020 gives
  // -16.
  const i32 x = (i16)(rd16(s, 0x0392) - rd16(s, kCamX)), y = (i16)(rd16(s, 0x0394) - rd16(s, kCamY));
  if (s[0x0390] == 0 && (x < 256 || x > 511)) return;
  if (y < -256 || y > 479) return;
  SceneCloud c = {};
  // As variant is 0 or 1, both attempts decode frame 12 or 13 and differ in position and range.
  // For x = 265 the first is skipped and the second tries 259; for x = -252 only the first is
  // tried.
  for (int attempt = 0; attempt < 2; attempt++) {
    const i32 ax = attempt ? x - 6 : x;
    const u32 frame = attempt ? variant + 12 : (variant | 12);
    if (attempt ? (x < -250 || x > 267) : (x < -256 || x > 261)) continue;
    const u32 n = ZorvekWideEntities_Decode(rom, rom_size, 41, frame, ax, y, c.cells, 64);
    if (n < 1 || n > 64 || !cloud_match(p, c.cells, n, &c)) continue;
    c.cell_count = n, c.x = ax, c.y = y, c.present = 1;
    p->cloud = c;
    p->frame_counter = s[kFrameCounter];
    return;
  }
}

// Once valid is cleared, observe_line leaves the packet alone for the rest of the frame, so the
// first refusal's line and reason are the ones kept.
void refuse(ScenePacket* p, u32 line, u32 reason) {
  p->valid = 0;
  p->refuse_line = line;
  p->refuse_reason = reason;
}

bool map_identity_matches(const Ppu* ppu, const u8* w, const u8* rom, u32 rom_size, u64 generation, int kind) {
  const SceneMapSource& m = s_map_source;
  if (kind != 1 || !ppu || !w || !rom || rom_size != kRomSize || !m.valid || m.generation != generation ||
      m.room != rd16(w, kRoom))
    return false;
  // Room 0 is accepted only at its full size of 192 by 192 units, which is 1536 pixels each way.
  if (m.room == 0 && (rd16(w, kWidth) != 192 || rd16(w, kHeight) != 192)) return false;
  u32 offset = 0;
  if (!scene_resources(w, &offset) || w[kKind] != expected_kind(w) || offset + 2048 > rom_size) return false;
  if ((i32)rd16(w, kWidth) * 8 != m.room_w || (i32)rd16(w, kHeight) * 8 != m.room_h || w[kLoading] != 0) return false;
  const u8* r = reinterpret_cast<const u8*>(ppu);
  if (r[kInidisp] != 0x0F || r[kMosaic] != 0 || !layout_holds(r, m.parallax) || ppu->bg_hofs[2] || ppu->bg_vofs[2])
    return false;
  if ((u32)ZorvekSceneRenderer_ParallaxRoom(w) != m.parallax) return false;
  const u16* vram = vram_source(ppu);
  if (std::memcmp(w + 0x10000, m.maps, sizeof m.maps) || std::memcmp(rom + offset, m.defs[0], 2048) ||
      std::memcmp(rom + offset, m.defs[1], 2048) || std::memcmp(vram, m.chars, sizeof m.chars) ||
      std::memcmp(ppu->cgram, m.cgram, sizeof m.cgram))
    return false;
  // Without parallax the stored BG2 map is all zeros, so comparing it would fail for no reason.
  if (m.parallax && (std::memcmp(vram + 0x7800, m.bg2_map, sizeof m.bg2_map) || !parallax_scroll(w, m.room) ||
                     !ZorvekWideEntities_ParallaxMapForRoom(vram, rom, rom_size, m.room)))
    return false;
  return true;
}

// Clearing the flag is enough: the data stays in place, but scene_map_source returns null and
// map_identity_matches fails.
void drop_map_source() {
  s_map_source.valid = 0;
  s_map_valid = false;
}

// EndFrame calls this after setting the packet's serial, which is copied along and ties the map
// source to that frame.
void remember_map_source(const ScenePacket* p) {
  SceneMapSource& m = s_map_source;
  std::memcpy(m.maps, p->maps, sizeof m.maps);
  std::memcpy(m.defs, p->defs, sizeof m.defs);
  std::memcpy(m.chars, p->vram, sizeof m.chars);
  if (p->parallax) std::memcpy(m.bg2_map, p->vram + 0x7800, sizeof m.bg2_map);
  else std::memset(m.bg2_map, 0, sizeof m.bg2_map);
  std::memcpy(m.cgram, p->cgram, sizeof m.cgram);
  m.valid = 1;
  m.room = p->room;
  m.generation = p->generation;
  m.serial = p->serial;
  m.parallax = p->parallax;
  m.h2 = p->h2, m.v2 = p->v2;
  m.wx = p->wx, m.wy = p->wy, m.room_w = p->room_w, m.room_h = p->room_h;
  s_map_valid = false;
}

// Line 1: the scene must be one the renderer reproduces; then every input is copied.
void observe_first_line(ScenePacket* p, const Ppu* ppu, const u8* w, const u8* rom, u32 rom_size, u64 generation,
                        int kind) {
  s_identity_seen = 1;
  // Without work RAM the room becomes 75, one above the highest room EndFrame will remember, so it
  // can never equal a stored room and any stored map is dropped.
  s_identity_room = w ? rd16(w, kRoom) : 75;
  s_identity_generation = generation;
  if (s_map_source.valid && (s_map_source.room != s_identity_room || s_map_source.generation != generation))
    drop_map_source();
  s_identity_lines = 1;
  // Done before the packet checks, so the identity is judged even on a frame whose packet is
  // refused.
  s_identity_valid = map_identity_matches(ppu, w, rom, rom_size, generation, kind);

  p->valid = 0;
  p->lines = 0;
  p->generation = generation;
  p->refuse_line = 1;
  p->refuse_reason = 1;
  if (!ppu) return;
  const u8* r = reinterpret_cast<const u8*>(ppu);
  const bool mosaic = kind == 2;
  u32 offset = 0;
  // The null tests come first because scene_resources and the reads after it use work RAM. The
  // offset must leave room for the 2048 bytes copied from the ROM later.
  if (!rom || rom_size != kRomSize || !w || !kind || !scene_resources(w, &offset) || offset + 2048 > rom_size)
    return;
  if (!mosaic && w[kLoading] != 0) return;
  if (w[kKind] != expected_kind(w) || rd16(w, kQueue) > 64) return;
  const u32 units_w = rd16(w, kWidth), units_h = rd16(w, kHeight);
  if (units_w < 1 || units_w > 256 || units_h < 1 || units_h > 256) return;
  const bool parallax = ZorvekSceneRenderer_ParallaxRoom(w);
  const u32 room = rd16(w, kRoom);
  const size_t objects = ppu->extra_objects ? ppu->extra_object_count : 0;
  if (mosaic) {
    // Brightness 1 to 15 also rules out forced blank, whose bit 7 makes the value exceed 15. The
    // low nibble must enable mosaic on all four backgrounds.
    const u32 b = r[kInidisp];
    if (b < 1 || b > 15 || (r[kMosaic] & 0x0F) != 0x0F || objects || ppu->mosaic_start_line > 1) return;
  } else if (r[kInidisp] != 0x0F || r[kMosaic] != 0) {
    return;
  }
  if (!layout_holds(r, parallax)) return;
  // Parallax rooms may scroll BG1 and BG2 apart, but the offsets must agree with the cameras; in
  // other rooms both layers must scroll together.
  if (parallax) {
    if (!parallax_scroll(w, room) || !parallax_raster(ppu, w) ||
        !ZorvekWideEntities_ParallaxMapForRoom(vram_source(ppu), rom, rom_size, room))
      return;
  } else if (ppu->bg_hofs[0] != ppu->bg_hofs[1] || ppu->bg_vofs[0] != ppu->bg_vofs[1]) {
    return;
  }
  if (ppu->bg_hofs[2] || ppu->bg_vofs[2] || (r[kOamAddH] & 0x80)) return;
  // Protects the packet's fixed object array before copy_objects runs, and refuses a count that
  // comes without an array.
  if (ppu->extra_object_count > (size_t)kSceneMaxObjects || (ppu->extra_object_count && !ppu->extra_objects)) return;

  p->valid = 1;
  p->lines = 1;
  p->room = room;
  p->refuse_line = p->refuse_reason = 0;
  p->mosaic = mosaic;
  p->game_over = ZorvekSceneRenderer_GameOver(w, rom, rom_size);
  // The register holds the block size less one in its high nibble: 0x3F gives blocks of 4 pixels.
  p->mosaic_size = (r[kMosaic] >> 4) + 1u;
  p->brightness = r[kInidisp] & 0x0F;
  // This picture unit has no per-line mosaic table: vertical blocks follow its start line.
  p->per_line = 0;
  p->mosaic_start = ppu->mosaic_start_line;
  p->vsize = p->mosaic_size;

  std::memcpy(p->regs, r, 64);
  std::memcpy(p->maps, w + 0x10000, sizeof p->maps);
  std::memcpy(p->defs[0], rom + offset, 2048);
  std::memcpy(p->defs[1], rom + offset, 2048);
  std::memcpy(p->vram, vram_source(ppu), sizeof p->vram);
  std::memcpy(p->cgram, ppu->cgram, sizeof p->cgram);
  std::memcpy(p->oam, ppu->oam, sizeof p->oam);
  std::memcpy(p->oam_high, ppu->oam_high, sizeof p->oam_high);
  // Order matters: object_policy reads these inputs and the OAM copies above, and observe_cloud
  // matches against the same copies and needs the room.
  policy_inputs(p, ppu);
  object_policy(p);
  observe_cloud(p, w, rom, rom_size, generation);

  // Change counters let each later line check video memory cheaply; the full compare waits for the
  // last line.
  p->vram_changes = ppu->vram_changes;
  p->oam_changes = ppu->oam_changes;
  const i32 cam_x = (i32)rd16(w, kCamX), cam_y = (i32)rd16(w, kCamY);
  // Recovers a full world position from a ten-bit scroll by taking the difference nearest to the
  // camera, -512 to 511. With camera 1030 and scroll 4 the difference is -2, giving 1028, whose
  // low ten bits are 4 again.
  p->wx = cam_x + (((((i32)ppu->bg_hofs[0] - cam_x) & 1023) ^ 512) - 512);
  // Subtracting 511 instead of 512 adds one row, matching v1 and v2 below: camera and scroll both
  // at 100 give 101.
  p->wy = cam_y + (((((i32)ppu->bg_vofs[0] - cam_y) & 1023) ^ 512) - 511);
  p->h1 = ppu->bg_hofs[0], p->v1 = ppu->bg_vofs[0] + 1u;
  p->h2 = ppu->bg_hofs[1], p->v2 = ppu->bg_vofs[1] + 1u;
  p->parallax = parallax;
  p->supported = room == 1 || room == 2 || room == 8 || ZorvekSceneRenderer_AdditionalRoom(w);
  p->overworld = room == 0 && units_w == 192 && units_h == 192 && !mosaic;
  p->room_w = (i32)units_w * 8, p->room_h = (i32)units_h * 8;
  p->default_metatile = w[kDefault];
  if (!copy_objects(p, ppu)) p->valid = 0;  // refuse line and reason stay 0
}

// Why a later line failed: the first input found changed.
u32 classify(const ScenePacket* p, const Ppu* ppu, u64 generation) {
  // The order sets which reason wins when several inputs changed. 8 covers the rest, such as
  // changed OAM bytes with an unchanged counter, a skipped line or a moved mosaic start. Reasons
  // 1, 2, 9 and 10 are set by the callers.
  if (generation != p->generation) return 3;
  if (std::memcmp(p->regs, ppu, 64)) return 4;
  if (ppu->vram_changes != p->vram_changes) return 5;
  if (ppu->oam_changes != p->oam_changes) return 6;
  if (std::memcmp(p->cgram, ppu->cgram, sizeof p->cgram)) return 7;
  return 8;
}

void observe_line(ScenePacket* p, const Ppu* ppu, int line, const u8* w, const u8* rom, u32 rom_size, u64 generation,
                  int kind) {
  // Follows the map identity before the packet's early return below, so it survives a refused
  // packet. Lines must arrive without gaps, and the last one repeats the full compare.
  if (s_identity_valid) {
    s_identity_valid = w && ppu && (u32)line == s_identity_lines + 1 && generation == s_identity_generation &&
                       rd16(w, kRoom) == s_identity_room && kind == 1;
    s_identity_lines = (u32)line;
    if (s_identity_valid && line == kSceneLines)
      s_identity_valid = map_identity_matches(ppu, w, rom, rom_size, generation, kind);
  }
  if (!p->valid) return;
  if (!kind || !ppu) {
    refuse(p, (u32)line, ppu ? classify(p, ppu, generation) : 2);
    return;
  }
  // Lines must come in strict order; a skipped or repeated line refuses the packet.
  bool ok = p->mosaic == (u32)(kind == 2) && generation == p->generation && (u32)line == p->lines + 1;
  if (ok && p->mosaic) ok = ppu->mosaic_start_line == p->mosaic_start;
  ok = ok && !std::memcmp(p->regs, ppu, 64) && ppu->vram_changes == p->vram_changes &&
       ppu->oam_changes == p->oam_changes && !std::memcmp(p->cgram, ppu->cgram, sizeof p->cgram) &&
       !std::memcmp(p->oam, ppu->oam, sizeof p->oam) && !std::memcmp(p->oam_high, ppu->oam_high, sizeof p->oam_high);
  if (!ok) {
    refuse(p, (u32)line, classify(p, ppu, generation));
    return;
  }
  // Changed inputs are tolerated as long as the outcome is the same. The policy is recomputed in
  // the packet and checked against the saved results, and the new inputs become the reference for
  // the next line.
  if (!object_policy_inputs_equal(p, ppu)) {
    i16 sx[128];
    u8 draw[128], clip[128];
    std::memcpy(sx, p->sx, sizeof sx), std::memcpy(draw, p->draw, 128), std::memcpy(clip, p->clip, 128);
    policy_inputs(p, ppu);
    object_policy(p);
    if (std::memcmp(sx, p->sx, sizeof sx) || std::memcmp(draw, p->draw, 128) || std::memcmp(clip, p->clip, 128)) {
      refuse(p, (u32)line, 9);
      return;
    }
  }
  p->lines = (u32)line;
  // The full compare of video memory and objects is made once, here, and catches changes the
  // counters did not show.
  if (line == kSceneLines && (std::memcmp(p->vram, vram_source(ppu), sizeof p->vram) || !objects_equal(p, ppu)))
    refuse(p, kSceneLines, 10);
}

void read_environment() {
  const char* mode = std::getenv("ZORVEK_SCENE_RENDERER");
  // Unset or "auto" gives 2 and "off" gives 0; any other text, even an empty one, selects verify.
  g_scene_mode = !mode || !std::strcmp(mode, "auto") ? 2 : !std::strcmp(mode, "off") ? 0 : 1;
  const char* clip = std::getenv("OSTRELVANE_WS_OBJ_EDGE_CLIP");
  s_edge_clip = !(clip && clip[0] == '0');
  const char* report = std::getenv("ZORVEK_SCENE_RENDERER_REPORT");
  std::snprintf(s_report, sizeof s_report, "%s", report ? report : "");
}

void build_tables() {
  if (s_tables_ready) return;
  for (u32 b = 0; b < 256; b++) {
    u64 v = 0;
    // Spreads the bits of a plane byte over eight bytes, with the leftmost pixel lowest: 0x80
    // becomes 1, and 0x01 sets only the top byte.
    for (u32 k = 0; k < 8; k++) v |= (u64)((b >> (7 - k)) & 1) << (8 * k);
    s_spread_table[b] = v;
  }
  for (u32 c = 0; c < 32768; c++) {
    const u32 r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
    // Repeats the top bits to stretch five bits to eight, so 31 becomes 255 and 16 becomes 132.
    // Red sits in the low bits of the source and in the high byte of the result.
    auto wide = [](u32 v) { return (v << 3) | (v >> 2); };
    s_rgb15_table[c] = wide(r) << 16 | wide(g) << 8 | wide(b);
  }
  s_tables_ready = true;
}

void exit_report() { scene_write_report(); }

const char* mode_name() { return g_scene_mode == 0 ? "off" : g_scene_mode == 1 ? "verify" : "auto"; }

}  // namespace

// Must run before the first frame, as it builds the tables and reads the settings. Counters,
// serial and trace number live on across resets.
void ZorvekSceneRenderer_Reset() {
  scene_view_reset();
  s_view_serial = 0;
  build_tables();
  std::memset(s_scene_packets, 0, sizeof s_scene_packets);
  s_build = 0;
  g_scene_complete = 1;
  scene_render_reset();
  s_identity_seen = s_identity_lines = s_identity_valid = s_identity_room = 0;
  s_identity_generation = 0;
  drop_map_source();
  s_cache_serial = s_cache_width = 0;
  g_scene_stats[kStatResets]++;
  read_environment();
  // Resets can repeat, but the exit handler must be registered once or the report would be written
  // several times.
  if (!s_exit_registered) {
    s_exit_registered = true;
    std::atexit(exit_report);
  }
  scene_report("reset", 0, 0);
}

void ZorvekSceneRenderer_ObserveRaster(Ppu* ppu, int line, const u8* wram, const u8* rom, u32 rom_size,
                                       u64 generation, int kind) {
  if (g_scene_mode == 0 || line < 1 || line > kSceneLines) return;
  ScenePacket* p = &s_scene_packets[s_build];
  if (line == 1) observe_first_line(p, ppu, wram, rom, rom_size, generation, kind);
  else observe_line(p, ppu, line, wram, rom, rom_size, generation, kind);
}

void ZorvekSceneRenderer_EndFrame(u32 frame, u64 generation, int kind) {
  if (g_scene_mode == 0) return;
  ScenePacket* p = &s_scene_packets[s_build];
  // A packet is sealed as valid only if all lines were seen and the generation and mosaic state
  // still hold at the end of the frame.
  p->valid = p->valid && p->lines == (u32)kSceneLines && kind != 0 && generation == p->generation &&
             p->mosaic == (u32)(kind == 2);
  u32 serial = s_serial + 1;
  // After the counter wraps, old serials could come round again and match stale cached data, so
  // everything keyed by serial is dropped and counting resumes at 1.
  if (serial == 0) {
    std::memset(s_plane_keys, 0, sizeof s_plane_keys);
    serial = 1;
    s_cache_serial = 0;
    s_identity_valid = 0;
    drop_map_source();
  }
  s_serial = serial;
  p->frame = frame;
  p->serial = serial;
  if (p->valid) {
    g_scene_stats[kStatPackets]++;
  } else {
    g_scene_stats[kStatRefused]++;
  }
  if (p->valid && !p->mosaic && p->brightness == 15 && p->room <= 74 && p->room_w >= 1 && p->room_w <= 2048 &&
      p->room_h >= 1 && p->room_h <= 2048) {
    remember_map_source(p);
    s_identity_valid = 1;
    s_identity_room = p->room;
    s_identity_generation = p->generation;
    s_identity_lines = kSceneLines;
  } else {
    s_identity_valid = s_identity_valid && s_identity_seen && s_identity_lines == (u32)kSceneLines && kind == 1 &&
                       generation == s_identity_generation;
  }
  s_identity_seen = 0;
  g_scene_complete = s_build;
  s_build ^= 1;
  s_scene_packets[s_build].valid = 0;
}

void ZorvekSceneRenderer_GetStats(u64* out) {
  if (out) std::memcpy(out, g_scene_stats, sizeof g_scene_stats);
}

// The status is kept as a pointer and read again by the exit report, so callers must pass text
// that lives until the program ends, such as a literal.
void scene_report(const char* status, u32 frame, u32 width) {
  s_status = status;
  s_report_frame = frame;
  s_report_width = width;
  const char* path = std::getenv("ZORVEK_SCENE_RENDERER_TRACE");
  if (!path || !*path) return;
  // The file is opened and closed for every row. If opening fails the sequence does not advance,
  // so the heading is still written on the first success.
  FILE* f = std::fopen(path, s_trace_sequence == 0 ? "w" : "a");
  if (!f) return;
  if (s_trace_sequence == 0)
    std::fputs("sequence\tframe\tstatus\tserial\tvalid\tlines\troom\tgeneration\tobjects\twx\twy\twidth\tcloud\t"
               "refuse_line\trefuse_reason\n",
               f);
  const ScenePacket* p = &s_scene_packets[g_scene_complete];
  std::fprintf(f, "%u\t%u\t%s\t%u\t%u\t%u\t%u\t%llu\t%u\t%d\t%d\t%u\t%u\t%u\t%u\n", s_trace_sequence++, frame, status,
               p->serial, p->valid, p->lines, p->room, (unsigned long long)p->generation, p->object_count, p->wx,
               p->wy, width, p->cloud.present, p->refuse_line, p->refuse_reason);
  std::fclose(f);
}

// Does nothing when no report path was set; otherwise it overwrites the file with the totals so
// far as one JSON object.
void scene_write_report() {
  if (!s_report[0]) return;
  FILE* f = std::fopen(s_report, "w");
  if (!f) return;
  const u64* s = g_scene_stats;
  auto ull = [](u64 v) { return (unsigned long long)v; };
  std::fprintf(f,
               "{\"mode\":\"%s\",\"status\":\"%s\",\"frame\":%u,\"width\":%u,\"packets\":%llu,\"refused_packets\":%llu,"
               "\"renders\":%llu,\"independent_pixels\":%llu,\"verified_presents\":%llu,\"replaced_presents\":%llu,"
               "\"mismatches\":%llu,\"fallbacks\":%llu,\"mismatch_details\":[",
               mode_name(), s_status, s_report_frame, s_report_width, ull(s[kStatPackets]), ull(s[kStatRefused]),
               ull(s[kStatRenders]), ull(s[kStatPixels]), ull(s[kStatVerified]), ull(s[kStatReplaced]),
               ull(s[kStatMismatches]), ull(s[kStatFallbacks]));
  for (u32 i = 0; i < s_mismatch_count; i++) {
    const SceneMismatch& m = s_mismatch[i];
    std::fprintf(f,
                 "%s{\"frame\":%u,\"width\":%u,\"x\":%u,\"y\":%u,\"candidate\":%u,\"reference\":%u,\"count\":%u,"
                 "\"minx\":%u,\"maxx\":%u,\"miny\":%u,\"maxy\":%u,\"wx\":%d,\"wy\":%d,\"world_width\":%d,"
                 "\"world_height\":%d}",
                 i ? "," : "", m.frame, m.width, m.x, m.y, m.candidate, m.reference, m.count, m.minx, m.maxx, m.miny,
                 m.maxy, m.wx, m.wy, m.world_width, m.world_height);
  }
  std::fprintf(f,
               "],\"mosaic_native_verified_presents\":%llu,\"mosaic_margin_presents\":%llu,\"background_builds\":%llu,"
               "\"background_reuses\":%llu,\"view_presents\":%llu,\"view_refusals\":%llu,\"view_width\":%u,"
               "\"view_height\":%u}\n",
               ull(s_mosaic_verified), ull(s_mosaic_replaced), ull(s_background_builds), ull(s_background_reuses),
               ull(s_view_presents), ull(s_view_refusals), s_view_width, s_view_height);
  std::fclose(f);
}

// The pointer refers to a static that EndFrame overwrites, so its contents may change at the end
// of a later frame. It can be non-null while scene_map_identity_valid is false.
const SceneMapSource* scene_map_source() { return s_map_source.valid ? &s_map_source : nullptr; }
bool scene_map_identity_valid() { return s_identity_valid != 0; }
// Setting the highest 32-bit value makes the next EndFrame take the wrap path and use serial 1.
void scene_set_serial_for_tests(u32 serial) { s_serial = serial; }
