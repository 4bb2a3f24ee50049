// Margin cell sources and emission: owns the extra-object list the margins are
// drawn from (512 objects, 512 bytes of pixels each), the render packet of the
// frame and the native pose witnesses. Reads the capture, the producer and the
// residency records of the entity layer; never writes guest memory.
#include "game/wide/wide_margins.h"

#include <bit>
#include <cstring>

#include "game/menus/scene_recognition.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_frames.h"
#include "game/wide/wide_multipart.h"
#include "game/wide/wide_residency.h"
#include "game/wide/wide_view.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace zwide {
namespace {

constexpr u32 kFlags = 0, kStatus = 1, kWorldX = 2, kWorldY = 4, kDirection = 10, kScreenX = 12, kScreenY = 14,
              kType = 24, kKind = 27, kFrame = 28;
constexpr u32 kAdjust = 0x0090, kDescriptorBytes = 56, kPixelsPerObject = 256;

// A copy of what an actor's native picture depended on: its record, the atlas graphics, the
// palette and the room. It vouches for a later frame just while these still match.
struct NativePose {
  u8 record[kWideActorRecordSize];
  u8 vram[kWideAtlasBytes];
  u16 cgram[256];
  u64 generation;
  u32 room, source, width, height, adjustment, valid;
};

// Object i owns the pixel row i, and its pixels pointer leads there. The two arrays must keep the
// same index.
PpuExtraObject s_objects[kWideMaxObjects];
u16 s_pixels[kWideMaxObjects][kPixelsPerObject];
// Borrowed from the caller of set_render_packet, not copied: the memory must stay valid until
// another packet or null is set.
const u8* s_render_packet = nullptr;
u64 s_render_generation = 0;
NativePose s_native_pose[kWideSlots];

const u8* rom_bytes(u32* size) { return rom_image(size); }

// Equal records, the flags compared without bit 3 and the screen position skipped.
bool same_record(const u8* a, const u8* b) {
  // Compares bytes 1-11 and 16-63, leaving out the four screen position bytes. The position is
  // checked separately, against the camera, by pose_centered.
  return ((a[kFlags] ^ b[kFlags]) & ~0x08) == 0 && std::memcmp(a + 1, b + 1, kScreenX - 1) == 0 &&
         std::memcmp(a + kScreenY + 2, b + kScreenY + 2, kWideActorRecordSize - kScreenY - 2) == 0;
}

bool live_record(const u8* r) { return (r[kFlags] & 0xC8) == 0xC0; }
// Unlike live_record this accepts bit 3, the same bit same_record ignores, so a record may gain it
// between the two views and still count as the same actor.
bool present(const u8* r) { return r[kFlags] >= 0xC0; }
bool same_camera(const u8* a, const u8* b) { return std::memcmp(a + kCamX1, b + kCamX1, 4) == 0; }
bool scene_checked(u32 room) { return room > 8 || room == 1 || room == 2; }

void name_bases(u32* first, u32* second) { zorvek_wide_name_bases(g_ppu ? g_ppu->obsel : 0, first, second); }

// The atlas's VRAM bytes, low byte of each word first: on this little-endian
// host the words themselves (the witness copies them for every actor drawn).
static_assert(std::endian::native == std::endian::little, "VRAM words are read as their bytes");
// The atlas address is in bytes while VRAM is an array of words; an odd start would be rounded
// down by the halving.
static_assert(kWideAtlasFirst % 2 == 0, "the atlas starts on a word");
void atlas_bytes(const u16* vram, u8* out) { std::memcpy(out, vram + kWideAtlasFirst / 2, kWideAtlasBytes); }
bool atlas_equals(const u16* vram, const u8* bytes) {
  return std::memcmp(vram + kWideAtlasFirst / 2, bytes, kWideAtlasBytes) == 0;
}

// Every cell whose y lies in -size..239 matches a distinct free entry; at least one does.
bool all_match(const WideCell* cells, int count) {
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  u8 used[128] = {};
  int matched = 0;
  for (int i = 0; i < count; i++) {
    // Cells outside the visible lines have no entry to be found and are passed over. A 16-pixel
    // cell at y = -17 is skipped, one at -16 still has to match.
    if (cells[i].y < -(i32)cells[i].size || cells[i].y > 239) continue;
    const int at = find_cell(cap->sprite_table, &cells[i], used);
    if (at < 0) return false;
    used[at] = 1;
    matched++;
  }
  // If no cell was on a visible line, nothing has been proved and the result is false.
  return matched > 0;
}

}  // namespace

// The display's sprite memory holds words with the low byte first, 512 bytes in all, followed by
// 32 bytes of high bits. The table must equal both parts.
bool sprite_table_shown(const u8* table) {
  const Ppu* p = g_ppu;
  if (!p || !table) return false;
  for (u32 i = 0; i < 256; i++)
    if ((u8)p->oam[i] != table[2 * i] || (u8)(p->oam[i] >> 8) != table[2 * i + 1]) return false;
  return std::memcmp(p->oam_high, table + 512, 32) == 0;
}

bool field_scene_registers(const u8* view) {
  const Ppu* p = g_ppu;
  if (!p || !view) return false;
  // Expects full brightness, mode 1 with raised BG3 priority, and mosaic, windows, colour math and
  // direct colour off. The second background's map register depends on the room kind. A scene with
  // any other setup is refused.
  return p->inidisp == 0x0F && p->bgmode == 0x09 && p->bgsc[0] == 0x71 && p->bgsc[1] == (view[kRoomKind] ? 0x7A : 0x79) &&
         p->bgsc[2] == 0x3C && p->bg12nba == 0x00 && p->bg34nba == 0x06 && p->mosaic == 0 && p->setini == 0 &&
         p->cgadsub == 0 && p->w12sel == 0 && p->w34sel == 0 && p->wobjsel == 0 && !(p->cgwsel & 1);
}

bool atlas_current(const u8* view) {
  const WideAtlas* a = zorvek_wide_atlas();
  return view && a->complete && a->generation == zorvek_wide_frame_capture()->generation &&
         a->room == view[kRoomNumber] && a->source == rd24(view, kSecondPtr);
}

// Returns the lowest unused entry that matches, or -1. It does not mark the entry; a caller
// matching several cells must, or two equal cells would claim the same sprite.
int find_cell(const u8* table, const WideCell* cell, const u8* used) {
  if (!table || !cell || !used) return -1;
  for (int i = 0; i < 128; i++) {
    if (used[i]) continue;
    const u8* e = table + 4 * i;
    // Four sprites share a high byte, two bits each: bit 8 of x, then the size. Sprite 5 uses byte
    // 513 shifted right by 2.
    const u32 high = table[512 + i / 4] >> (2 * (i % 4));
    const u32 x = e[0] | (high & 1) << 8;
    const u32 size = (high & 2) ? 16 : 8;
    // Cell coordinates are signed, so they are wrapped the way sprite memory stores them: x = -8
    // is compared as 504 and y = -3 as 253.
    if (x == ((u32)cell->x & 511) && e[1] == ((u32)cell->y & 255) && (u32)(e[2] | e[3] << 8) == cell->tile &&
        size == cell->size)
      return i;
  }
  return -1;
}

bool cells_owned(const WideCell* cells, int count) {
  // Having no cells counts as not owned, so a failed decode with a count of -1 can be passed in
  // directly.
  if (!cells || count <= 0) return false;
  u32 first, second;
  name_bases(&first, &second);
  for (int i = 0; i < count; i++)
    if (!ZorvekWideAtlas_CellOwned(zorvek_wide_atlas(), first, second, &cells[i])) return false;
  return true;
}

// Type 1 kind 0 is first tried against the common graphics, death poses go to the death atlas, and
// the rest to the ordinary atlas. The first attempt may fail without harm, as the record then goes
// on to the other tests.
bool record_cells_owned(const u8* view, u32 entity, u32 frame, const WideCell* cells, int count) {
  if (!view || !g_ppu || entity > 0x800 || !cells) return false;
  u32 size;
  const u8* rom = rom_bytes(&size);
  const u8* r = view + kWideActorRecords + entity;
  const u64 capture_gen = zorvek_wide_frame_capture()->generation;
  u32 first, second;
  name_bases(&first, &second);
  if (entity % 64 == 0 && r[kType] == 1 && r[kKind] == 0 && frame == r[kFrame] &&
      ZorvekWideEntities_CurrentSource(rom, size, 0, frame) && completed_render_packet(view) &&
      zorvek_wide_atlas()->generation == capture_gen && loaded_common2(rom, size, view, g_ppu->vram) &&
      ZorvekWideCommon2_CellsOwned(first, second, cells, (u32)(count > 0 ? count : 0))) {
    // A success on this path also marks the emission, so this query has a lasting effect.
    zorvek_wide_emission()->has_common_npc = true;
    return true;
  }
  if (!death_record(r, frame)) return cells_owned(cells, count);
  if (count <= 0) return false;
  if (!ZorvekWideDeath_Match(zorvek_wide_death_atlas(), g_ppu->vram, rom, size, capture_gen)) return false;
  for (int i = 0; i < count; i++) {
    if (cells[i].size != 8 && cells[i].size != 16) return false;
    const u32 n = cells[i].size / 8;
    for (u32 row = 0; row < n; row++)
      for (u32 col = 0; col < n; col++) {
        const u32 w = zorvek_wide_sprite_tile_word(first, second, cells[i].tile, row, col);
        // These addresses are in words, 16 to a tile. The range therefore covers 16 tiles, with
        // the last one starting at 0x43F0. Each 8x8 part of a 16-pixel cell is tested.
        if (w < 0x4300 || w > 0x43F0) return false;
      }
  }
  return true;
}

int decode_entity_offset(const u8* view, u32 entity, u32 frame, bool world_position, WideCell* cells, i32 adjustment) {
  if (!view || !cells || entity > 0x800) return -1;
  u32 size;
  const u8* rom = rom_bytes(&size);
  // Room 0 and rooms 3-8 skip this scene test; the others must show exactly the expected room.
  if (scene_checked(rd16(view, kRoomNumber)) && !ZorvekSceneRenderer_ExactRoom(view)) return -1;
  const u8* r = view + kWideActorRecords + entity;
  // These records draw from the shared sprite set, and for them the registers must also show the
  // normal field scene.
  if ((r[kType] == 5 || (r[kType] == 1 && r[kKind] <= 1)) && !field_scene_registers(view)) return -1;
  // The capacity is fixed, so the caller's array must have room for 64 cells.
  return record_cells(rom, size, view, entity, frame, world_position, cells, 64, adjustment);
}

int decode_queued_entity(const u8* view, u32 entity, u32 frame, WideCell* cells, u32 queue_index) {
  if (!view || !cells) return -1;
  u32 size;
  const u8* rom = rom_bytes(&size);
  i32 adjustment = rd16s(view, kAdjust);
  // On success this may replace the adjustment used for the first decode. The tail offset below is
  // considered only if it did not apply.
  bool offset_applied = ZorvekWideMultipart_PropDrawOffset(rom, size, view, queue_index, &adjustment);
  int count = decode_entity_offset(view, entity, frame, false, cells, adjustment);
  i32 tail = rd16s(view, kAdjust);
  if (!offset_applied && count > 0 && ZorvekWideMultipart_PropTailDrawOffset(rom, size, view, queue_index, &tail)) {
    offset_applied = true;
    // If the cells already agree with the captured sprite table they are kept. Otherwise the
    // record is decoded again with the tail offset into a separate array, so the first result
    // survives if the second matches no better.
    if (!(count <= 64 && all_match(cells, count))) {
      WideCell second[64];
      const int n = decode_entity_offset(view, entity, frame, false, second, tail);
      if (n >= 1 && n <= 64 && all_match(second, n)) {
        std::memcpy(cells, second, sizeof(WideCell) * (size_t)n);
        count = n;
      }
    }
  }
  // A special offset demands more proof: the same camera, an atlas for this capture and ownership
  // of the cells. When the view is the render packet, the camera comparison is with itself and
  // holds.
  if (offset_applied && count >= 0) {
    const u8* camera = view == s_render_packet ? s_render_packet : g_ram;
    if (!same_camera(view, camera) || !atlas_current(view) || !cells_owned(cells, count)) return -1;
  }
  return count;
}

// The packet must be the one the producer filled for the current capture, and the state generation
// must not have moved on. The sprite table shown, the producer's context and the atlas must then
// agree with it as well.
bool completed_render_packet(const u8* view) {
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  if (!view || view != s_render_packet || view != cap->producer_wram || !cap->producer_bound || !cap->captured)
    return false;
  if (s_render_generation != cap->generation || s_render_generation != RtlStateGeneration()) return false;
  if (!sprite_table_shown(cap->sprite_table)) return false;
  if (!producer_context(cap->producer_wram, cap->wram) || !producer_resource_context(cap->producer_wram, g_ram))
    return false;
  const WideAtlas* a = zorvek_wide_atlas();
  return a->complete && a->generation == s_render_generation && a->room == view[kRoomNumber] &&
         a->source == rd24(view, kSecondPtr);
}

bool pose_centered(const u8* view, u32 record) {
  // Here the record is a byte offset from the start of the view, not a slot index.
  if (!view || record + kWideActorRecordSize > kWideViewBytes) return false;
  const u8* r = view + record;
  return (u16)(rd16(r, kWorldX) - rd16(view, kCamX1)) == rd16(r, kScreenX) &&
         (u16)(rd16(r, kWorldY) - rd16(view, kCamY1)) == rd16(r, kScreenY);
}

// Stores unconditionally once its arguments hold; the caller decides whether the pose is worth
// keeping. The slot is an index, multiplied by 64 to find the record.
void native_pose_store(const u8* view, u32 slot) {
  if (!view || !g_ppu || slot >= kWideSlots) return;
  NativePose& w = s_native_pose[slot];
  std::memcpy(w.record, view + kWideActorRecords + 64 * slot, kWideActorRecordSize);
  atlas_bytes(g_ppu->vram, w.vram);
  std::memcpy(w.cgram, g_ppu->cgram, sizeof w.cgram);
  w.generation = zorvek_wide_frame_capture()->generation;
  w.room = rd16(view, kRoomNumber);
  w.source = rd24(view, kSecondPtr);
  w.width = rd16(view, kRoomWidth);
  w.height = rd16(view, kRoomHeight);
  w.adjustment = rd16(view, kAdjust);
  w.valid = 1;
}

void native_pose_invalidate(u32 slot) {
  if (slot < kWideSlots) s_native_pose[slot].valid = 0;
}

// Clearing the valid marks is enough, since matching tests them before using the other fields.
void native_pose_clear() {
  for (NativePose& w : s_native_pose) w.valid = 0;
}

// The view must match both the stored copy and the current state, which is live RAM unless the
// view is the render packet. The large graphics and palette comparisons come last, so most
// mismatches are settled by cheaper tests.
bool native_pose_matches(const u8* view, u32 slot) {
  if (!view || !g_ppu || slot >= kWideSlots) return false;
  const NativePose& w = s_native_pose[slot];
  const u8* base = view == s_render_packet ? view : g_ram;
  const u32 at = kWideActorRecords + 64 * slot;
  return w.valid && ZorvekSceneRenderer_ExactRoom(view) && ZorvekSceneRenderer_ExactRoom(g_ram) &&
         rd16(view, kRoomNumber) == rd16(g_ram, kRoomNumber) && w.generation == zorvek_wide_frame_capture()->generation &&
         w.room == rd16(view, kRoomNumber) && w.source == rd24(view, kSecondPtr) &&
         w.width == rd16(view, kRoomWidth) && w.height == rd16(view, kRoomHeight) &&
         w.adjustment == rd16(view, kAdjust) && w.adjustment == rd16(g_ram, kAdjust) &&
         same_record(view + at, w.record) && same_record(view + at, base + at) && pose_centered(view, at) &&
         pose_centered(base, at) && atlas_equals(g_ppu->vram, w.vram) &&
         std::memcmp(g_ppu->cgram, w.cgram, sizeof w.cgram) == 0;
}

bool producer_prop_frame(u32 slot, u8* frame) {
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  const Ppu* p = g_ppu;
  u32 size;
  const u8* rom = rom_bytes(&size);
  if (!frame || !p || slot == 0 || slot >= kWideSlots || !cap->producer_bound) return false;
  const u8* prod = cap->producer_wram;
  const u8* other = prod == s_render_packet ? s_render_packet : g_ram;
  // Limited to room 0 in both the producer's view and live RAM, with neither loading and the room
  // descriptor, adjustment and camera unchanged.
  if (!producer_resource_context(prod, cap->wram) || !same_camera(prod, cap->wram) || prod[kLoading] ||
      g_ram[kLoading] || rd16(prod, kRoomNumber) || rd16(g_ram, kRoomNumber) || !ZorvekSceneRenderer_ExactRoom(g_ram) ||
      std::memcmp(prod + kRoomKind, g_ram + kRoomKind, kDescriptorBytes) ||
      std::memcmp(prod + kAdjust, g_ram + kAdjust, 2) || prod[0x04E1] != g_ram[0x04E1])
    return false;
  const u32 at = kWideActorRecords + 64 * slot;
  const u8* r = prod + at;
  const u8* o = other + at;
  // The producer's record must be fully live, while the other may carry flag bit 3. Both must be
  // type 5, and the frame is fixed at 62.
  if (!same_record(r, o) || !pose_centered(prod, at) || !live_record(r) || !present(o) || r[kType] != 5 ||
      o[kType] != 5 || r[kFrame] != 62 || r[kKind] > 1)
    return false;
  if (!span_holds(rom, size, "margins.prop_frame") || !ZorvekWideEntities_CurrentSource(rom, size, 0, 62)) return false;
  // The register test would accept either map base according to the room kind; requiring 0x79
  // narrows it to kind 0.
  if (!field_scene_registers(prod) || p->bgsc[1] != 0x79) return false;
  if (prod != s_render_packet) {
    // Background scroll registers are 10 bits wide, so the camera is compared modulo 1024. For the
    // render packet this is left out.
    const u32 cx = rd16(prod, kCamX1) & 1023, cy = rd16(prod, kCamY1) & 1023;
    for (int l = 0; l < 2; l++)
      if ((p->bg_hofs[l] & 1023) != cx || (p->bg_vofs[l] & 1023) != cy) return false;
  }
  *frame = 62;
  return true;
}

bool producer_pose_frame(const u8* view, u32 slot, u8* frame) {
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  u32 size;
  const u8* rom = rom_bytes(&size);
  if (!view || !frame || slot == 0 || slot >= kWideSlots || !cap->producer_bound) return false;
  const u8* prod = cap->producer_wram;
  if (!producer_resource_context(prod, view) || !same_camera(prod, view) || !producer_resource_context(prod, g_ram))
    return false;
  const u8* base = prod == s_render_packet ? prod : g_ram;
  const u32 at = kWideActorRecords + 64 * slot;
  const u8* r = prod + at;
  const u8* b = base + at;
  // The follower rules are applied to both records, each with its own view, because they depend on
  // where the record lies and on that view's room and look byte.
  if (r[kType] != 1 || !live_record(r) || !present(b) || b[kType] != 1 || b[kKind] != r[kKind] ||
      !pose_centered(prod, at) || !follower_record(rom, size, prod, r) || !follower_record(rom, size, base, b) ||
      !span_holds(rom, size, "margins.pose_frame"))
    return false;
  // Works on a copy of the record's timer and phase without advancing them. The script must
  // reproduce the frame already stored, which shows that the record and its animation agree.
  u8 state[2] = {r[16], r[17]};
  u8 f = 0;
  if (!ZorvekWideEntities_FrameForContext(rom, size, prod, r, state, false, &f) || f != r[kFrame]) return false;
  if (!ZorvekWideEntities_CurrentSource(rom, size, r[kKind] < 2 ? 0 : prod[kRoomNumber] + 1u, f)) return false;
  *frame = f;
  return true;
}

bool current_pose_frame(const u8* view, u32 slot, u8* frame) {
  u32 size;
  const u8* rom = rom_bytes(&size);
  if (!view || !frame || !ZorvekSceneRenderer_ExactRoom(view) || !ZorvekSceneRenderer_ExactRoom(g_ram) ||
      g_ram[kLoading] || view[kLoading] || !field_scene_registers(view))
    return false;
  // CurrentFrame takes a byte offset, hence the multiplication. The second view is the render
  // packet if there is one, otherwise live RAM.
  return ZorvekWideEntities_CurrentFrame(rom, size, view, s_render_packet ? s_render_packet : g_ram, 64 * slot, frame);
}

// Rebuilds the hero's sprites from the four part packets in the view and finds each in the
// captured sprite table. It returns the number of cells, or 0 on any disagreement; used changes
// only on success, though the output arrays may already be partly written.
int player_packet_cells(const u8* view, u8* used, int* oam_indices, WideCell* cells) {
  struct PartForm {
    u32 packet, columns, rows, offsets, attributes, stride, first_name;
  };
  // Each packet is a size word followed by one word per tile: 0x03B8 + 2 + 50 = 0x03EC, where the
  // next begins. Tile names continue from part to part (0-24, 25-28, 29-32, 33-34), so at most 35
  // cells result.
  static const PartForm kParts[4] = {{0x03B8, 5, 5, 0x01E1BC, 0x01E4A8, 50, 0},
                                     {0x03EC, 2, 2, 0x01E2D4, 0x01F286, 8, 25},
                                     {0x03F6, 2, 2, 0x01E3C4, 0x01F2EE, 8, 29},
                                     {0x0400, 2, 1, 0, 0x01F3E6, 4, 33}};
  static const char* const kSpans[] = {"margins.hero.draw",    "margins.hero.parts",   "margins.hero.place",
                                       "margins.hero.upload0", "margins.hero.upload1", "margins.hero.names",
                                       "margins.hero.offsets0", "margins.hero.offsets1", "margins.hero.offsets2",
                                       "margins.hero.attributes"};
  const WideFrameCapture* cap = zorvek_wide_frame_capture();
  u32 size;
  const u8* rom = rom_bytes(&size);
  if (!view || !used || !oam_indices || !cells || !rom) return 0;
  const u8* hero = view + kWideActorRecords;
  const u32 b = hero[kFrame];
  if (!present(hero) || hero[kType] != 0 || b > 69 || !pose_centered(view, kWideActorRecords)) return 0;
  const u32 queue = view[kWideDrawQueueCount];
  if (queue > 64) return 0;
  u32 hero_entries = 0;
  for (u32 i = 0; i < queue; i++) {
    const u8* e = view + kWideDrawQueue + 6 * i;
    if (rd16(e, 0) == 0 && e[4] == 0) hero_entries++;
  }
  // Exactly one queue entry must name record 0 with class byte 0; without one, or with several,
  // the hero's drawing cannot be tied to a single entry.
  if (hero_entries != 1) return 0;
  for (const char* id : kSpans)
    if (!span_holds(rom, size, id)) return 0;
  const u32 status = hero[kStatus];
  u32 or_bits = 0, keep = 0xFF;
  // Room kind 2 forces sprite priority 3.
  if (view[kRoomKind] == 2) keep &= ~0x30u, or_bits |= 0x30;
  // Palette 7 is forced while status bit 7 is set. With bit 2 or 3 it alternates, on for four
  // ticks and off for four.
  if ((status & 0x80) || ((status & 0x0C) && !(view[0x0408] & 4))) keep &= ~0x0Eu, or_bits |= 0x0E;
  const u32 height = hero[0x15];
  // The height lift is capped: height 10 gives 6 pixels, height 12 gives 8, and anything above
  // stays at 8.
  i32 row_base = rd16s(hero, kScreenY) - (height > 12 ? 8 : (i32)(height / 3) * 2);
  if (!(status & 0x20) && rd16(view, kRoomNumber) != 71) row_base += rd16s(view, 0x0092);
  static const int kOrderLeft[4] = {1, 0, 2, 3}, kOrderOther[4] = {2, 1, 0, 3};
  // The order of the parts decides which sprite entry is claimed first and the order of the
  // returned cells.
  const int* order = hero[kDirection] == 0 ? kOrderLeft : kOrderOther;
  u8 claimed[128];
  std::memcpy(claimed, used, sizeof claimed);
  int n = 0;
  const i32 sx = rd16s(hero, kScreenX), sy = rd16s(hero, kScreenY);
  for (int k = 0; k < 4; k++) {
    const int part = order[k];
    const PartForm& f = kParts[part];
    u32 pf = b;
    if (part) {
      // Frame bytes of parts 1-3 follow the hero's own frame byte at 0x051C. Bit 7 means the part
      // is not shown, which is no failure.
      pf = view[0x051C + part];
      if (pf & 0x80) continue;
      if ((part == 1 && (b > 59 || pf > 11)) || (part == 2 && (b > 56 || pf > 29)) || (part == 3 && pf > 50)) return 0;
    }
    if (rd16(view, f.packet) != (f.columns | f.rows << 8)) return 0;
    i32 x0 = sx - 8, y0 = sy - 4;
    if (part != 3) {
      // The offset is looked up by the body's frame even for the other parts, so they stay
      // attached to the body. Part 3 has no table and keeps its fixed place.
      x0 = sx + (i16)guest_word(nullptr, rom, size, f.offsets + 4 * b);
      y0 = row_base + (i16)guest_word(nullptr, rom, size, f.offsets + 4 * b + 2);
    }
    for (u32 r = 0; r < f.rows; r++)
      for (u32 c = 0; c < f.columns; c++) {
        const u32 t = r * f.columns + c;
        const u32 word = rd16(view, f.packet + 2 + 2 * t);
        const u32 name = word & 0xFF, attribute = word >> 8;
        // Attributes are the odd bytes of a row, and rows begin one stride after the base. Part 1,
        // frame 2, tile 3 reads 0x01F286 + 8 * 3 + 7 = 0x01F2A5. Bit 0 is left out of the
        // comparison.
        const u32 rom_attribute = guest_byte(nullptr, rom, size, f.attributes + f.stride * (pf + 1) + 2 * t + 1);
        if (name != f.first_name + t || (attribute & 0xFE) != (rom_attribute & 0xFE)) return 0;
        if (n >= 64) return 0;
        WideCell cell = {x0 + 8 * (i32)c, y0 + 8 * (i32)r, (u16)(name | ((attribute & keep) | or_bits) << 8), 8, 0};
        const int at = find_cell(cap->sprite_table, &cell, claimed);
        if (at < 0) return 0;
        claimed[at] = 1;
        oam_indices[n] = at;
        cells[n++] = cell;
      }
  }
  // The claims are handed over only now, so a failure halfway leaves the caller's entries free for
  // other actors.
  std::memcpy(used, claimed, sizeof claimed);
  return n;
}

// Adds one cell to the margin list and returns 1, or returns 0 when it has nothing to draw there,
// its pixels cannot be read or the list is full.
int draw_cell_kind(const WideCell* cell, int order_slot, u32 sequence, int mode, bool range) {
  WideEmission* e = zorvek_wide_emission();
  const Ppu* p = g_ppu;
  if (!cell || !p || e->object_count >= kWideMaxObjects || cell->size > 16) return 0;
  const i32 E = ZorvekWide_ViewExtraX(p->margin_left), V = ZorvekWide_ViewExtraY();
  const i32 L = V > 0 ? 190 : 224, s = cell->size, x = cell->x, y = cell->y;
  if (y <= -V - s || y >= V + 224 || x >= E + 256 || x + s <= -E) return 0;
  if (x >= 0 && y >= 0 && x + s <= 256 && y + s <= L) return 0;
  u16* px = s_pixels[e->object_count];
  u32 first, second;
  name_bases(&first, &second);
  // The pixels go into the next free row, which is not claimed until the count is raised at the
  // end. An early return just leaves the row for the next cell.
  if (!cell_pixels(p->vram, p->cgram, first, second, cell, px, true, range)) return 0;
  bool any = false;
  for (i32 i = 0; i < s; i++)
    for (i32 j = 0; j < s; j++) {
      const i32 col = x + j, row = y + i;
      const bool near = col >= -16 && col <= 271 && row >= 0 && row < L;
      u16& v = px[i * s + j];
      // Mode 1 keeps the pixels near the native picture and mode 2 the rest, so the two together
      // cover a cell without overlap. For a 16-pixel cell at x = 264 on a native line, columns
      // 264-271 are near and 272-279 are not.
      if ((mode == 1 && !near) || (mode == 2 && near)) v = 0;
      any |= v != 0;
    }
  if (!any) return 0;
  for (i32 r = 0; r < s / 8; r++)
    for (i32 c = 0; c < s / 8; c++) {
      const u32 w = zorvek_wide_sprite_tile_word(first, second, cell->tile, (u32)r, (u32)c);
      if (w >= 0x5900 && w <= 0x5B6E) e->has_common_npc = true;
    }
  PpuExtraObject& o = s_objects[e->object_count];
  o = PpuExtraObject{};
  o.x = x;
  o.y = y;
  o.width = o.height = o.pitch = (u16)s;
  o.priority = (u8)((cell->tile >> 12) & 3);
  // Bit 11 is the top bit of the palette number. On this console colour math affects sprites of
  // palettes 4-7 only.
  o.color_math = (u8)((cell->tile >> 11) & 1);
  o.order_slot = (i8)order_slot;
  o.sequence = sequence;
  o.pixels = px;
  e->object_count++;
  return 1;
}

void set_render_packet(const u8* packet, u64 generation) {
  s_render_packet = packet;
  s_render_generation = packet ? generation : 0;
}

const u8* render_packet() { return s_render_packet; }
const PpuExtraObject* margin_objects() { return s_objects; }
// Resets just the count. Old objects and pixels stay in place until later cells overwrite them, so
// a reader must stop at the count.
void margin_objects_clear() { zorvek_wide_emission()->object_count = 0; }

}  // namespace zwide
