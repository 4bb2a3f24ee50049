// The actor frame knowledge of the wide view: the allowed kinds per room, the
// animation scripts, the sprite sets with their drawing code, and the cells of
// actors and projectiles. Every ROM span is checked against the contract on
// every use; nothing here keeps state or touches the console.
#include "game/wide/wide_frames.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "game/binding/rom_contract.h"
#include "game/wide/wide_common.h"
#include "base/fnv.h"

namespace {

using zwide::rd16;
using zwide::rd16s;
using zwide::span_holds;

// Record fields.
constexpr u32 kFlags = 0, kStatus = 1, kWorldX = 2, kWorldY = 4, kDirection = 10, kMotion = 11, kScreenX = 12,
              kScreenY = 14, kHeight = 21, kType = 24, kKind = 27, kFrame = 28, kEffect = 31, kSubState = 33,
              kFrameBank = 44;
// Work RAM words.
constexpr u32 kCameraX = 0x0480, kCameraY = 0x0482, kRoom = 0x048E, kAdjust = 0x0090, kTick = 0x0408,
              kFollowerLook = 0x04E1, kSceneMode = 0x0050, kSlotTable = 0x8000;

// Type 1 scripts are reached through a table of 16-bit pointers into bank $01. Type 2 scripts lie
// inline, 17 bytes per kind. The third address is a row of frame bytes indexed by the record's
// sub-state.
constexpr u32 kType1Scripts = 0x01F885, kType2Scripts = 0x01F41A, kKind37Frames = 0x01AC49;
// Each table has four bytes per kind, or per projectile type: a signed 16-bit x offset followed by
// a signed 16-bit y offset.
constexpr u32 kType1Origins = 0x01FB7F, kType2Origins = 0x01F7E9, kProjectileOrigins = 0x01FE1F;

// The allowed kinds: type 1 kinds 0-63, 64-127, type 2 kinds 0-63, type 5 kinds 0-15.
struct KindRange {
  // Both ends are inclusive. The room must stay below kRooms and the kind within its type's limit
  // (127, 63 or 15), because the mask builder indexes with them unchecked.
  u8 room, type, first, last;
};
const KindRange kKindRanges[] = {
    {0, 1, 39, 46},  {0, 1, 55, 55},  {0, 1, 59, 60},  {0, 5, 0, 1},    {1, 1, 10, 11},  {2, 1, 11, 15},
    {2, 5, 1, 1},    {3, 2, 0, 1},    {3, 5, 2, 2},    {4, 2, 0, 0},    {5, 2, 0, 0},    {5, 2, 2, 2},
    {8, 2, 3, 4},    {9, 1, 0, 0},    {9, 1, 16, 16},  {9, 1, 47, 54},  {9, 1, 56, 58},  {10, 5, 8, 8},
    {10, 5, 10, 10}, {11, 2, 5, 6},   {11, 5, 3, 3},   {12, 2, 9, 10},  {12, 5, 1, 1},   {13, 1, 27, 29},
    {13, 2, 7, 8},   {13, 5, 4, 4},   {16, 2, 11, 12}, {17, 1, 0, 0},   {17, 1, 17, 17}, {17, 1, 61, 68},
    {17, 5, 0, 1},   {20, 2, 13, 14}, {21, 2, 13, 14}, {23, 1, 35, 35}, {23, 1, 38, 38}, {23, 5, 1, 1},
    {24, 2, 15, 16}, {25, 1, 69, 78}, {25, 5, 0, 1},   {26, 1, 30, 31}, {26, 1, 79, 79}, {26, 1, 91, 91},
    {27, 1, 18, 18}, {27, 5, 1, 1},   {28, 1, 19, 26}, {30, 2, 17, 18}, {30, 5, 6, 7},   {32, 2, 21, 22},
    {33, 1, 0, 0},   {33, 1, 33, 33}, {34, 2, 19, 20}, {36, 1, 80, 90}, {38, 2, 23, 23}, {38, 2, 26, 26},
    {38, 5, 1, 1},   {40, 2, 24, 24}, {41, 1, 7, 9},   {44, 2, 31, 33}, {47, 2, 25, 25}, {47, 2, 27, 27},
    {53, 2, 28, 29}, {56, 2, 34, 34}, {57, 2, 34, 34}, {58, 5, 1, 1},   {61, 1, 34, 34}, {62, 2, 30, 30},
    {62, 2, 35, 35}, {62, 5, 1, 1},   {63, 5, 9, 9},   {64, 5, 9, 9},   {66, 5, 11, 11}, {68, 2, 36, 36},
    {68, 5, 12, 12}, {69, 5, 13, 13}, {70, 1, 5, 5},   {70, 2, 37, 37}, {71, 1, 2, 2},   {71, 1, 4, 4},
    {71, 1, 6, 6},   {73, 1, 36, 37}, {74, 1, 35, 35},
};
// One more than the highest room in the table above. Sprite sets are picked as room + 1, so room
// 74 reaches row 75, the last of the 76 sets; raising this number needs more sets too.
constexpr u32 kRooms = 75;

// The ranges are expanded once into four 64-bit words per room, so a lookup is one shift. The
// range {17, 1, 61, 68} crosses a word: it sets bits 61-63 of word 0 and bits 0-4 of word 1.
struct KindMasks {
  u64 rows[kRooms][4];
  KindMasks() : rows() {
    for (const KindRange& r : kKindRanges)
      for (u32 k = r.first; k <= r.last; k++) {
        const u32 word = r.type == 1 ? k / 64 : r.type == 2 ? 2 : 3;
        rows[r.room][word] |= 1ull << (k & 63);
      }
  }
};
// Filled during static initialization. A lookup made from another unit's initializer could still
// see empty masks and refuse listed kinds.
const KindMasks s_actor_kinds;

// The sprite sets: the frame count and the span that must hash as expected
// (the frame table with the frames it points at). The expected pointer at
// $00:999D + 3 * set and the span's digest are the contract's.
struct SpriteSet {
  u32 frames, span, length;
};
// Row 0 holds the frames shared between rooms, row N + 1 those of room N. Rooms that use the same
// graphics repeat the same row.
const SpriteSet s_current_frames[kWideSpriteSets] = {
    {252, 0x009A84, 3468},
    {104, 0x00A810, 1008},
    {25, 0x00A8E0, 856},
    {25, 0x00A8E0, 856},
    {46, 0x00AC38, 926},
    {46, 0x00AC38, 926},
    {46, 0x00AC38, 926},
    {46, 0x00AC38, 926},
    {14, 0x00A2A8, 3458},
    {36, 0x00B02A, 757},
    {104, 0x00A810, 1008},
    {36, 0x00B02A, 757},
    {24, 0x00B31F, 818},
    {32, 0x00B651, 705},
    {19, 0x00B912, 584},
    {19, 0x00B912, 584},
    {19, 0x00B912, 584},
    {37, 0x00BB5A, 1135},
    {40, 0x00A8E0, 6044},
    {40, 0x00A8E0, 6044},
    {40, 0x00A8E0, 6044},
    {42, 0x00C07C, 1142},
    {42, 0x00C07C, 1142},
    {42, 0x00C07C, 1142},
    {13, 0x00C4F2, 102},
    {32, 0x00C558, 1340},
    {73, 0x00A8E0, 8907},
    {73, 0x00A8E0, 8907},
    {104, 0x00A810, 1008},
    {73, 0x00A8E0, 8907},
    {73, 0x00A8E0, 8907},
    {16, 0x00CBAB, 356},
    {16, 0x00CBAB, 356},
    {24, 0x00CD0F, 768},
    {28, 0x03CD7A, 1486},
    {24, 0x00D00F, 962},
    {24, 0x00D00F, 962},
    {104, 0x00A810, 1008},
    {24, 0x00D00F, 962},
    {21, 0x00D3D1, 469},
    {2, 0x00D5A6, 16},
    {14, 0x00D5B6, 728},
    {31, 0x009C7C, 16054},
    {14, 0x00D5B6, 728},
    {14, 0x00D5B6, 728},
    {36, 0x00DB32, 1390},
    {36, 0x00DB32, 1390},
    {36, 0x00DB32, 1390},
    {20, 0x00E0A0, 766},
    {20, 0x00E0A0, 766},
    {20, 0x00E0A0, 766},
    {20, 0x00E0A0, 766},
    {20, 0x00E0A0, 766},
    {20, 0x00E0A0, 766},
    {26, 0x00E39E, 1038},
    {26, 0x00E39E, 1038},
    {26, 0x00E39E, 1038},
    {12, 0x00E7AC, 1339},
    {12, 0x00E7AC, 1339},
    {12, 0x00E7AC, 1339},
    {12, 0x00E7AC, 1339},
    {12, 0x00E7AC, 1339},
    {104, 0x00A810, 1008},
    {24, 0x00ECE7, 1030},
    {31, 0x00F0ED, 2412},
    {9, 0x03AF90, 1550},
    {7, 0x03B59E, 1735},
    {10, 0x03BC65, 2232},
    {12, 0x03C51D, 731},
    {23, 0x03C7F8, 1410},
    {28, 0x03CD7A, 1486},
    {23, 0x03D348, 3474},
    {37, 0x03E0DA, 5932},
    {2, 0x03F806, 32},
    {2, 0x00D5A6, 16},
    {13, 0x00C4F2, 102},
};

// The contract ids of the sprite-set rows: "actors.setN.pointer" and "actors.setN".
struct SetIds {
  // The longest names, "actors.set75.pointer" and "actors.set75", need 21 and 13 bytes with their
  // terminators. The text must keep its address for the life of the program, since span_holds
  // recognizes an id by its pointer and not by its characters.
  char pointer[kWideSpriteSets][24], span[kWideSpriteSets][16];
  SetIds() {
    for (u32 i = 0; i < kWideSpriteSets; i++) {
      std::snprintf(pointer[i], sizeof pointer[i], "actors.set%u.pointer", i);
      std::snprintf(span[i], sizeof span[i], "actors.set%u", i);
    }
  }
};
const SetIds s_set_ids;

// The ally scripts: (room, kind) of a type-1 ally and the contract id of its script.
struct AllyScript {
  u32 room, kind;
  const char* id;
};
// A pair that is absent here is refused by follower_record, so a new ally needs a row as well as
// its allowed kind.
const AllyScript kAllyScripts[] = {{0, 1, "actors.ally0"},  {7, 1, "actors.ally1"},  {9, 0, "actors.ally2"},
                                   {17, 0, "actors.ally3"}, {33, 0, "actors.ally4"}, {41, 8, "actors.ally5"}};

const char* const kDrawingCode[] = {"actors.draw0", "actors.draw1", "actors.draw2", "actors.draw3", "actors.draw4",
                                    "actors.draw5", "actors.draw6", "actors.draw7", "actors.draw8"};
// The last id covers the origin table that projectile_cells reads right after checking this list.
const char* const kProjectileCode[] = {"actors.projectile_bytes", "actors.projectile0", "actors.projectile1",
                                       "actors.projectile2",      "actors.projectile3", "actors.projectile4",
                                       "actors.projectile_origins"};

// Flag bit 5 overrides both reasons for being held: flags 0xC1 mean held, while 0xE1 do not, even
// with motion bit 7 set.
bool held(const u8* r) { return !(r[kFlags] & 0x20) && ((r[kFlags] & 0x01) || (r[kMotion] & 0x80)); }
// Bits 7 and 6 must be set and bit 3 clear: 0xC1 passes, 0xC8 and 0x80 fail.
bool live(const u8* r) { return (r[kFlags] & 0xC8) == 0xC0; }

// The stock image or the camera-centred one.
bool known_variant(const u8* rom, u32 size) {
  // The spans of one variant must hold together. An image with one stock call and one centred call
  // matches neither list and is refused.
  if (span_holds(rom, size, "actors.draw_call") && span_holds(rom, size, "actors.camera_call")) return true;
  return span_holds(rom, size, "centred.actors.draw_call") && span_holds(rom, size, "centred.actors.camera_call") &&
         span_holds(rom, size, "centred.actors.center_dispatch");
}

// A slot here is a byte offset into the records, not an index: 0, 64, 128 and so on up to 0x800,
// the follower's.
bool slot_valid(u32 slot) { return slot % kWideActorRecordSize == 0 && slot <= kWideFollowerEntity; }

// Screen position equals world minus camera in the view (16-bit).
bool screen_matches(const u8* wram, const u8* r) {
  // The casts bring the difference back to 16 bits after integer promotion. World x 0x0010 with
  // camera 0x0020 gives 0xFFF0, which equals a stored screen x of -16; without the cast it would
  // never match.
  return (u16)(rd16(r, kWorldX) - rd16(wram, kCameraX)) == rd16(r, kScreenX) &&
         (u16)(rd16(r, kWorldY) - rd16(wram, kCameraY)) == rd16(r, kScreenY);
}

// The span of the record's drawing path (type 1, 2 or 5; the death pose adds its own).
bool draw_span_holds(const u8* rom, u32 size, const u8* r, bool death) {
  switch (r[kType]) {
    case 1: return span_holds(rom, size, "actors.type1_draw");
    case 2: return span_holds(rom, size, "actors.type2_draw") && (!death || span_holds(rom, size, "actors.death_draw"));
    case 5: return span_holds(rom, size, "actors.type5_draw");
    default: return false;
  }
}

// This is the death test without the frame. Callers that find a candidate then require
// death_record to pass, so a dying actor with an unexpected frame is refused and not drawn as an
// ordinary one.
bool is_death_candidate(const u8* r) { return r[kType] == 2 && r[kKind] < 37 && (r[kStatus] & 1); }

// Bits 9-11 of a tile word select the palette; setting all three gives palette 7 whatever was
// there before.
void set_palette7(WideCell* cells, u32 n) {
  for (u32 i = 0; i < n; i++) cells[i].tile |= 0x0E00;
}

}  // namespace

bool ZorvekWideEntities_AllowedKind(u32 room, u32 type, u32 kind) {
  if (room >= kRooms) return false;
  const u64* m = s_actor_kinds.rows[room];
  switch (type) {
    case 1:
      // Type 1 owns just the first two words. A larger kind would index into the words of type 2
      // and type 5.
      if (kind >= 128) return false;
      // Kinds 0 and 1 pass in any room below kRooms; follower_record later decides whether the
      // record really may be one.
      if (kind <= 1) return true;
      // In these rooms type 1 kinds below 64 pass without a table entry, while kinds 64-127 still
      // need their mask bit.
      if (room >= 44 && room <= 55 && kind < 64) return true;
      // Room 17, kind 66 reads word 1, bit 2, which the range 61-68 has set.
      return (m[kind / 64] >> (kind & 63)) & 1;
    case 2: return kind < 64 && ((m[2] >> kind) & 1);
    case 5: return kind < 16 && ((m[3] >> kind) & 1);
    default: return false;
  }
}

namespace zwide {

bool source_hash(const u8* rom, u32 rom_size, u32 start, u32 length, u64 expected) {
  if (!rom) return false;
  // Hashing no bytes leaves the FNV basis unchanged. Returning here also keeps the last address
  // below from falling before the start.
  if (length == 0) return expected == kFnv64Basis;
  // A span inside one bank's ROM half is contiguous in the image; one that
  // runs past $xx:FFFF reaches an address with bit 15 clear and fails.
  u32 first, last;
  // The sum is taken in 64 bits so a huge length cannot wrap. A start of $03:FFF0 with length 16
  // just reaches the bank's end and may pass; length 17 fails. Both ends must also map into the
  // image.
  if ((start & 0xFFFF) + (u64)length > 0x10000 || !rom_offset(rom_size, start, &first) ||
      !rom_offset(rom_size, start + length - 1, &last))
    return false;
  return fnv1a64(rom + first, length) == expected;
}

// The spans are hashed on every use; what is remembered is only where each id's
// field and expected value lie in the contract in force (ids are the static
// names of this module), so a check costs its hashing and not two searches.
bool span_holds(const u8* rom, u32 rom_size, const char* id) {
  // One remembered id. The serial tells which contract the field and value came from, and a
  // different serial makes the entry stale.
  struct Slot {
    const char* id;
    const RomContractField* field;
    const char* expected;
    u64 digest;  // the expected digest of a digest field
    u32 serial;
  };
  // Open addressing with no removal: a probe ends at the id or at an empty slot, so the number of
  // distinct id pointers must stay below 1024. The table is shared without a lock, which ties
  // calls to one thread.
  static Slot s_slots[1024];
  if (!rom || !id) return false;
  // The multiplication spreads the pointer bits and the shift keeps the top ten, giving a start
  // index of 0-1023.
  u32 h = (u32)(((uintptr_t)id * 0x9E3779B97F4A7C15ull) >> 54);
  while (s_slots[h].id && s_slots[h].id != id) h = (h + 1) & 1023;
  Slot& slot = s_slots[h];
  // Contract lookups happen on first use and again after the contract's serial changes. Unknown
  // ids are remembered too, with a null field or value, and so fail cheaply.
  if (!slot.id || slot.serial != rom_contract_serial()) {
    slot.id = id;
    slot.field = rom_contract_field(id);
    slot.expected = rom_contract_value(id);
    slot.digest = slot.expected ? std::strtoull(slot.expected, nullptr, 16) : 0;
    slot.serial = rom_contract_serial();
  }
  if (!slot.field || !slot.expected || !*slot.expected) return false;
  // The common digest form is compared as a number. The length test insists on 16 characters,
  // because strtoull alone would accept a shortened value.
  if (slot.field->kind == kRomContractDigest && slot.field->seed == kFnv64Basis)
    return std::strlen(slot.expected) == 16 &&
           source_hash(rom, rom_size, slot.field->pc, slot.field->length, slot.digest);
  // Other field kinds, and digests with another seed, are read back as text and compared as text.
  std::string actual;
  return rom_contract_read_field(*slot.field, rom, rom_size, &actual) && actual == slot.expected;
}

// The frame is the script's first frame + 4 * direction + phase, plus 16 * frame bank for type 2.
// First frame 16, direction 2, phase 3 and bank 1 give 16 + 8 + 3 + 16 = 43. The caller keeps
// state[0], the timer, and state[1], the phase, between calls.
bool ordinary_frame(const u8* rom, u32 rom_size, const u8* r, u8* state, bool advance, u8* frame, bool extended) {
  if (!rom || !r || !state || !frame) return false;
  const u32 type = r[kType], kind = r[kKind], direction = r[kDirection];
  // In the extended form, type 2 kind 12 runs through seven phases instead of four, and its moving
  // frames leave out the frame bank.
  const bool seven = extended && type == 2 && kind == 12;
  // The phase is added straight into the frame number, so a stale or uninitialized state is
  // refused before it can select another actor's frame.
  if (direction > 3 || state[1] > (seven ? 6 : 3)) return false;
  u32 script;
  if (type == 1) {
    // The common form takes just two type 1 kinds; the extended form opens kinds below 128,
    // leaving the choice per room to AllowedKind.
    if (!(kind == 41 || kind == 59 || (extended && kind < 128))) return false;
    u16 w;
    if (!rom_word(rom, rom_size, kType1Scripts + 2 * kind, &w)) return false;
    script = 0x010000 | w;
  } else if (type == 2) {
    if (!(kind <= 1 || extended) || (r[kStatus] & 7)) return false;
    // Kind 12 lies at 0x01F41A + 17 * 12 = 0x01F4E6.
    script = kType2Scripts + 17 * kind;
  } else {
    return false;
  }
  u32 o0, o1;
  // The two script bytes are mapped one by one. A tick count of zero is taken as no script.
  if (!rom_offset(rom_size, script, &o0) || !rom_offset(rom_size, script + 1, &o1) || rom[o0] == 0) return false;
  const u32 ticks = rom[o0], first = rom[o1];
  const u32 bank = type == 2 ? 16u * r[kFrameBank] : 0;
  if (held(r)) {
    // A held actor shows its first phase and restarts when it moves again.
    if (advance) state[0] = state[1] = 0;
    *frame = (u8)(first + 4 * direction + bank);
    return true;
  }
  // The timer moves only when advance is set. With 8 ticks per phase, state {7, 3} steps to {0,
  // 0}: the timer reaches 8 and the phase wraps after 3.
  if (advance && ++state[0] >= ticks) {
    state[0] = 0;
    state[1] = seven ? (state[1] >= 6 ? 0 : state[1] + 1) : (state[1] + 1) & 3;
  }
  *frame = seven ? (u8)(first + 4 * direction + state[1]) : (u8)(first + 4 * direction + state[1] + bank);
  return true;
}

bool follower_record(const u8* rom, u32 rom_size, const u8* wram, const u8* r) {
  if (!rom || !wram || !r) return false;
  if (r[kType] != 1) return true;
  const u32 kind = r[kKind], room = rd16(wram, kRoom);
  // The distance from the start of the view identifies the slot, so the record must point into
  // this same wram; a copy of the record would give a meaningless offset.
  const long at = (long)(r - wram);
  const bool follower_slot = at == (long)(kWideActorRecords + kWideFollowerEntity);
  // Kinds 0 and 1 outside the follower's slot, and kind 8 in room 41, are allies and must own a
  // script in the table.
  if ((kind == 8 && room == 41) || (kind <= 1 && !follower_slot)) {
    // 0x0CC0 is the last record before the follower's at 0x0D00, so kind 8 of room 41 is refused
    // in the follower's slot.
    if (at < (long)kWideActorRecords || at > 0x0CC0 || (at - kWideActorRecords) % kWideActorRecordSize) return false;
    if (!span_holds(rom, rom_size, "actors.ally_code")) return false;
    for (const AllyScript& a : kAllyScripts)
      if (a.room == room && a.kind == kind) return span_holds(rom, rom_size, a.id);
    return false;
  }
  if (kind <= 1) {
    const u8 look = wram[kFollowerLook];
    // Only the follower's slot gets here. Low look bits of 2 admit kind 0, and 1 or 3 admit kind
    // 1. With 0 neither passes.
    if (kind == 0 ? (look & 3) != 2 : !(look & 1)) return false;
    return span_holds(rom, rom_size, "actors.follower_bytes") && span_holds(rom, rom_size, "actors.follower_a") &&
           span_holds(rom, rom_size, "actors.follower_b");
  }
  return true;
}

// The requested frame must be the record's own, so a death pose can be repeated but not advanced
// to another frame.
bool death_record(const u8* r, u32 frame) {
  return r && r[kType] == 2 && r[kKind] <= 36 && (r[kStatus] & 1) && frame >= 4 && frame <= 11 && frame == r[kFrame];
}

// Returns the number of cells, or -1 when a check fails. The record's kind and drawing code are
// checked before its position is worked out, and the frame's source before anything is decoded.
int record_cells(const u8* rom, u32 rom_size, const u8* wram, u32 slot, u32 frame, bool world_position,
                 WideCell* cells, u32 capacity, i32 adjustment) {
  if (!rom || !wram || !cells || !slot_valid(slot)) return -1;
  const u32 room = rd16(wram, kRoom);
  const u8* r = wram + kWideActorRecords + slot;
  const u32 type = r[kType], kind = r[kKind];
  if (room >= kRooms || !ZorvekWideEntities_AllowedKind(room, type, kind) || !follower_record(rom, rom_size, wram, r))
    return -1;
  // These are the highest kinds in the range table. A higher kind added there is still refused
  // here, before it can index the origin tables.
  if ((type == 1 && kind > 91) || (type == 2 && kind > 37)) return -1;
  const bool death = is_death_candidate(r);
  if (death && !death_record(r, frame)) return -1;
  if (!draw_span_holds(rom, rom_size, r, death)) return -1;
  // The world position is used when the stored screen position may be out of date. The cast wraps
  // the result to signed 16 bits, as the stored form is.
  const i32 x = world_position ? (i16)(rd16(r, kWorldX) - rd16(wram, kCameraX)) : rd16s(r, kScreenX);
  const i32 y = world_position ? (i16)(rd16(r, kWorldY) - rd16(wram, kCameraY)) : rd16s(r, kScreenY);
  // Integer division first, so heights 9, 10 and 11 all lift by 6 pixels. Ordinary records do not
  // use the lift.
  const i32 lift = (r[kHeight] / 3) * 2;
  u32 set = 0;
  i32 ox, oy;
  // Type 5 has one drawable frame, taken from set 0. It is also the only branch that uses the
  // caller's adjustment.
  if (type == 5) {
    if (frame != 62) return -1;
    ox = x - 16;
    oy = adjustment + y - lift - 46;
  } else if (death) {
    ox = x - 16;
    oy = y - lift - 30;
  } else {
    u16 dx, dy;
    const u32 table = (type == 1 ? kType1Origins : kType2Origins) + 4 * kind;
    if (!rom_word(rom, rom_size, table, &dx) || !rom_word(rom, rom_size, table + 2, &dy)) return -1;
    // CurrentFrame makes the same choice of set; the two must agree, or a frame is checked against
    // one table and drawn from another.
    set = type == 1 && kind <= 1 ? 0 : room + 1;
    ox = x + (i16)dx;
    oy = y + (i16)dy;
  }
  // The frame layout is read from the set's table: it must hold as well.
  if (!ZorvekWideEntities_CurrentSource(rom, rom_size, set, frame)) return -1;
  const u32 n = ZorvekWideEntities_Decode(rom, rom_size, set, frame, ox, oy, cells, capacity);
  if (n == kWideDecodeFailed) return -1;
  // Besides the death pose, type 2 records take palette 7 while status bit 7 or effect bit 1 is
  // set.
  if (death || (type == 2 && ((r[kStatus] & 0x80) || (r[kEffect] & 2)))) set_palette7(cells, n);
  // Bits 12-13 are the sprite priority, so in scene mode 2 type 1 actors are raised to priority 3.
  if (type == 1 && wram[kSceneMode] == 2)
    for (u32 i = 0; i < n; i++) cells[i].tile |= 0x3000;
  return (int)n;
}

// Works out the frame from type, variant and step, then compares it with the frame byte at offset
// 15. A record whose fields disagree yields nothing.
bool projectile_frame(const u8* p, u8* frame, bool magic) {
  if (!p || !frame) return false;
  const u32 type = p[0], variant = p[16], step = p[18];
  u32 f;
  if (magic) {
    if (type < 1 || type > 8 || variant > 7) return false;
    static const u8 kType4[4] = {60, 61, 58, 59};
    switch (type) {
      // Variant 5 with step 3 gives ((4 | 1) + 21) = 26: the variant picks a pair and bit 1 of the
      // step alternates inside it.
      case 1: f = ((variant & 6) | ((step >> 1) & 1)) + 21; break;
      case 2: f = (step & 2) ? 30 : 29; break;
      case 3: f = 31; break;
      // From step 12 on, the same four-step pattern uses frames 114 higher: step 1 shows 61, step
      // 13 shows 175.
      case 4: f = kType4[step & 3] + (step >= 12 ? 114 : 0); break;
      case 5:
      case 6: f = variant + 36; break;
      // The range check leaves just types 7 and 8 for this case, cycling through frames 200-203.
      default: f = (step & 3) | 0xC8; break;
    }
  } else {
    static const u8 kType14[16] = {211, 212, 213, 214, 220, 215, 220, 215, 216, 217, 218, 219, 220, 215, 220, 215};
    static const u8 kType25[8] = {237, 238, 239, 240, 240, 239, 238, 237};
    const u32 toggle = (step & 2) >> 1;
    switch (type) {
      case 11: f = 18; break;
      case 12: f = 222; break;
      case 13: f = 221; break;
      case 14:
        if (variant > 7) return false;
        // Variant 5 with step 6 gives index (2 << 2) | 3 = 11, frame 219. The variant limit above
        // keeps the index within 16 entries.
        f = kType14[(((variant >> 1) << 2) | ((step >> 1) & 3)) & 15];
        break;
      case 15: f = (variant & 2) ? 226 : 225; break;
      case 19: f = 19; break;
      case 20: f = 20; break;
      case 22: f = 224; break;
      case 24: f = (step & 3) + 233; break;
      case 25:
      // The table runs up and back down, changing every second step, so the cycle takes 16 steps.
      case 26: f = kType25[(step >> 1) & 7]; break;
      case 29: f = 243; break;
      case 16: f = 227 + toggle; break;
      case 17: f = 229 + toggle; break;
      case 18: f = 231 + toggle; break;
      case 21: f = 209 + toggle; break;
      case 23: f = 223 + (step & 1); break;
      case 27:
      case 28: f = 241 + toggle; break;
      case 30: f = 244 + toggle; break;
      case 31: f = 246 + toggle; break;
      case 32: f = 248 + toggle; break;
      case 33: f = 250 + toggle; break;
      default: return false;
    }
  }
  if ((f & 0xFF) != p[15]) return false;
  *frame = (u8)f;
  return true;
}

// The queue entry, projectile record, room and camera must be the same in both views, so that a
// projectile caught halfway through an update is left out. Callers with a single view pass it
// twice, which makes these comparisons hold by themselves.
int projectile_cells(const u8* rom, u32 rom_size, const u8* a, const u8* b, u32 qi, WideCell* cells, u32 capacity,
                     bool magic) {
  if (!rom || !a || !b || !cells || qi >= 64) return -1;
  const u32 count = rd16(a, kWideDrawQueueCount);
  if (count > 64 || qi >= count || rd16(b, kWideDrawQueueCount) != count) return -1;
  if (std::memcmp(a + kRoom, b + kRoom, 2) || std::memcmp(a + kCameraX, b + kCameraX, 8)) return -1;
  const u8* entry = a + kWideDrawQueue + 6 * qi;
  const u32 offset = rd16(entry, 0);
  // An entry holds the record's byte offset, its y and a class byte, which must be 4 here. Offsets
  // are multiples of 24 below 384, the size of the 16 records.
  if (offset >= 384 || offset % 24 || entry[4] != 4 || std::memcmp(entry, b + kWideDrawQueue + 6 * qi, 6)) return -1;
  const u8* p = a + kWideProjectiles + offset;
  if (std::memcmp(p, b + kWideProjectiles + offset, 24)) return -1;
  // Byte 17 separates the two families, so one record cannot be accepted both as magic and as an
  // ordinary projectile.
  if (magic ? p[17] != 0 : p[17] == 0) return -1;
  const i32 sx = rd16s(p, 9), sy = rd16s(p, 11);
  // The queued y must agree with the record. The limits allow 96 pixels beyond a 256-pixel width
  // on either side, and 32 beyond 0-255 vertically.
  if (sy != rd16s(entry, 2) || sx < -96 || sx > 351 || sy < -32 || sy > 287) return -1;
  if ((u16)(rd16(p, 1) - rd16(a, kCameraX)) != (u16)sx || (u16)(rd16(p, 3) - rd16(a, kCameraY)) != (u16)sy) return -1;
  u8 frame;
  if (!projectile_frame(p, &frame, magic) || !ZorvekWideEntities_CurrentSource(rom, rom_size, 0, frame)) return -1;
  for (const char* id : kProjectileCode)
    if (!span_holds(rom, rom_size, id)) return -1;
  u16 dx, dy;
  const u32 table = kProjectileOrigins + 4 * p[0];
  if (!rom_word(rom, rom_size, table, &dx) || !rom_word(rom, rom_size, table + 2, &dy)) return -1;
  const u32 n = ZorvekWideEntities_Decode(rom, rom_size, 0, frame, sx + (i16)dx, sy + (i16)dy - 13, cells, capacity);
  return n == kWideDecodeFailed ? -1 : (int)n;
}

}  // namespace zwide

// Checks neither the room nor the script bytes. AnimationSource answers for the script tables.
bool ZorvekWideEntities_CommonFrame(const u8* rom, u32 rom_size, const u8* record, u8* state, bool advance, u8* frame) {
  return zwide::ordinary_frame(rom, rom_size, record, state, advance, frame, false);
}

bool ZorvekWideEntities_AnimationSource(const u8* rom, u32 rom_size, u32 type) {
  // The exact image size is required here, unlike in the span checks, which test just the
  // addresses they need.
  if (!rom || rom_size != zwide::kRomSize) return false;
  if (type == 1) return span_holds(rom, rom_size, "actors.script1");
  if (type == 2) return span_holds(rom, rom_size, "actors.script2") && span_holds(rom, rom_size, "actors.script2_tail");
  return false;
}

bool ZorvekWideEntities_FrameForRoom(const u8* rom, u32 rom_size, u32 room, const u8* r, u8* state, bool advance,
                                     u8* frame) {
  if (!rom || !r || rom_size != zwide::kRomSize) return false;
  const u32 type = r[kType], kind = r[kKind];
  if (!ZorvekWideEntities_AllowedKind(room, type, kind) || (type != 1 && type != 2) ||
      !ZorvekWideEntities_AnimationSource(rom, rom_size, type))
    return false;
  // Kind 12 has a contract span of its own, needed for its seven-phase form.
  if (type == 2 && kind == 12 && !span_holds(rom, rom_size, "actors.script2_kind12")) return false;
  // While held, these two kinds do not follow the ordinary script everywhere. FrameForContext
  // handles them in rooms 38 and 70, and without that context they are refused.
  if (type == 2 && (kind == 26 || kind == 37) && held(r)) return false;
  return zwide::ordinary_frame(rom, rom_size, r, state, advance, frame, true);
}

bool ZorvekWideEntities_FrameForContext(const u8* rom, u32 rom_size, const u8* wram, const u8* r, u8* state,
                                        bool advance, u8* frame) {
  if (!rom || !wram || !r || !state || !frame || !zwide::follower_record(rom, rom_size, wram, r)) return false;
  const u32 room = rd16(wram, kRoom);
  if (r[kType] == 2 && held(r) && ((r[kKind] == 26 && room == 38) || (r[kKind] == 37 && room == 70))) {
    // This path bypasses FrameForRoom, so it repeats the status, direction, phase and script
    // checks made there.
    if ((r[kStatus] & 7) || r[kDirection] > 3 || state[1] > 3 || !ZorvekWideEntities_AnimationSource(rom, rom_size, 2))
      return false;
    const u8 tick = wram[kTick];
    if (r[kKind] == 26) {
      const long at = (long)(r - wram);
      if (!span_holds(rom, rom_size, "actors.kind26") || at < (long)kWideActorRecords || at > 0x0D00 ||
          (at - kWideActorRecords) % kWideActorRecordSize)
        return false;
      // A nonzero byte at the record's own offset in this table selects frames 12-15 from the
      // tick. Tick 27 gives (27 >> 2) & 3 = 2, frame 14.
      if (wram[kSlotTable + (at - kWideActorRecords)]) {
        *frame = (u8)(((tick >> 2) & 3) | 12);
        return true;
      }
      // Calls the script reader directly, since FrameForRoom refuses a held kind 26.
      return zwide::ordinary_frame(rom, rom_size, r, state, advance, frame, true);
    }
    u32 off;
    // There are six sub-states, one byte each. Bit 2 of the tick then alternates between that
    // frame and the next every four ticks.
    if (r[kSubState] > 5 || !span_holds(rom, rom_size, "actors.kind37") ||
        !zwide::rom_offset(rom_size, kKind37Frames + r[kSubState], &off))
      return false;
    *frame = (u8)(rom[off] + ((tick >> 2) & 1));
    return true;
  }
  return ZorvekWideEntities_FrameForRoom(rom, rom_size, room, r, state, advance, frame);
}

bool ZorvekWideEntities_CurrentSource(const u8* rom, u32 rom_size, u32 set, u32 frame) {
  if (!rom || set >= kWideSpriteSets || frame == 255) return false;
  const SpriteSet& s = s_current_frames[set];
  // Set 0 also excludes frames 0-3, 168 and 169, although its table is longer.
  if (frame >= s.frames || (set == 0 && (frame < 4 || frame == 168 || frame == 169))) return false;
  if (!span_holds(rom, rom_size, s_set_ids.pointer[set]) || !span_holds(rom, rom_size, s_set_ids.span[set]) ||
      !known_variant(rom, rom_size))
    return false;
  for (const char* code : kDrawingCode)
    if (!span_holds(rom, rom_size, code)) return false;
  return true;
}

bool ZorvekWideEntities_CurrentFrame(const u8* rom, u32 rom_size, const u8* a, const u8* b, u32 slot, u8* frame) {
  if (!rom || !a || !b || !frame || !slot_valid(slot)) return false;
  const u32 at = kWideActorRecords + slot;
  const u8* r = a + at;
  // The cameras are not compared here. With equal records, the screen test applied below to both
  // views can pass only if their cameras agree too.
  if (!live(r) || std::memcmp(r, b + at, kWideActorRecordSize) || std::memcmp(a + kRoom, b + kRoom, 2) ||
      std::memcmp(a + kAdjust, b + kAdjust, 2))
    return false;
  const u32 room = a[kRoom + 1] * 256u + a[kRoom], type = r[kType], kind = r[kKind];
  if (!ZorvekWideEntities_AllowedKind(room, type, kind) || !zwide::follower_record(rom, rom_size, a, r) ||
      !zwide::follower_record(rom, rom_size, b, b + at))
    return false;
  if (type != 1 && type != 2 && type != 5) return false;
  const bool death = is_death_candidate(r);
  if (death && !zwide::death_record(r, r[kFrame])) return false;
  if (type == 5 && r[kFrame] != 62) return false;
  if (!screen_matches(a, r) || !screen_matches(b, b + at) || !draw_span_holds(rom, rom_size, r, death)) return false;
  // The conditional covers the whole chain of tests: type 5, kinds 0 and 1 of type 1 and death
  // poses read set 0, the rest the room's set.
  const u32 set = type == 5 || (type == 1 && kind <= 1) || death ? 0 : room + 1;
  if (!ZorvekWideEntities_CurrentSource(rom, rom_size, set, r[kFrame])) return false;
  *frame = r[kFrame];
  return true;
}

int ZorvekWideEntities_RecordCells(const u8* rom, u32 rom_size, const u8* wram, u32 slot, u32 frame,
                                   bool world_position, WideCell* cells, u32 capacity) {
  if (!wram) return -1;
  // The adjustment is signed and comes from the same view as the record; decode_queued_entity
  // supplies a different one through record_cells.
  return zwide::record_cells(rom, rom_size, wram, slot, frame, world_position, cells, capacity, rd16s(wram, kAdjust));
}

int ZorvekWideEntities_ProjectileCells(const u8* rom, u32 rom_size, const u8* a, const u8* b, u32 qi, WideCell* cells,
                                       u32 capacity) {
  return zwide::projectile_cells(rom, rom_size, a, b, qi, cells, capacity, false);
}

int ZorvekWideEntities_MagicPacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 qi, WideCell* cells,
                                        u32 capacity) {
  return zwide::projectile_cells(rom, rom_size, wram, wram, qi, cells, capacity, true);
}

int ZorvekWideEntities_ProjectilePacketCells(const u8* rom, u32 rom_size, const u8* wram, u32 qi, WideCell* cells,
                                             u32 capacity) {
  return zwide::projectile_cells(rom, rom_size, wram, wram, qi, cells, capacity, false);
}
