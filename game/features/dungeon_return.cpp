// The dungeon-return planner: room and door tables from the ROM, the route back
// to the entrance, the reasons a return is refused, and the virtual door's
// progress through the game's door routine. Owns s_p; never writes guest memory.
#include "game/features/dungeon_return.h"

#include <cstring>
#include <string>

#include "game/binding/rom_contract.h"
#include "base/fnv.h"

namespace {

constexpr u32 kRomSize = 0x100000;
constexpr u32 kRooms = 75;
constexpr u32 kMaxDoors = 512;
// With 11-byte records this bounds the walk over a list that lacks its end mark.
constexpr u32 kMaxRoomDoors = 63;
constexpr u32 kDescriptors = 0x2B2DF;
constexpr u32 kNames = 0x20000;
constexpr u32 kDoorLists = 0x28059;
// In bank 1 the file offset equals the 16-bit address, so 0xC7F6 is $01:C7F6, the address Begin
// expects the CPU at.
constexpr u32 kRoutine = 0xC7F6, kRoutineLength = 246;
constexpr u32 kTail = 0xCA05, kTailLength = 31;
constexpr u32 kCall = 0x80A0;
// Longest wait, in ticks, between a recorded door and the arrival that confirms it.
constexpr u64 kPendingTicks = 900;
// A request older than this many ticks lapses.
constexpr u64 kRequestTicks = 120;

struct Dungeon {
  const char* name;
  u8 outside, entrance, boss_bit;
};
// Indexed by room class 1 to 6. Entry 0 stands for rooms of no dungeon and has no name.
const Dungeon kDungeons[7] = {{nullptr, 0, 0, 0},       {"Gold Cave", 2, 3, 0},  {"Vennard Castle", 8, 10, 1},
                              {"Dwarf Cave", 16, 18, 2}, {"Corbelle Castle", 29, 30, 3}, {"Ice Cave", 37, 38, 4},
                              {"Zorvek Castle", 42, 43, 6}};
// Classes of rooms 64 to 74, indexed by room - 64; room 70, for example, has class 6. Zero means
// no dungeon.
const u8 kArenaClass[11] = {1, 2, 3, 4, 5, 0, 6, 0, 0, 0, 0};

// Indexed by the code reason() returns, so the order must match it. Code 14 does not come from
// reason(); Status and Request put it in place of 0 while a request stands.
const char* const kMessage[15] = {
    "Return inside the dungeon's main entrance.",
    "Return is unavailable for this version of the game.",
    "Wait for the area to finish loading.",
    "Return is available inside supported dungeons.",
    "Leave the boss arena first.",
    "Defeat this dungeon's boss before returning.",
    "The main entrance is unavailable for this area.",
    "No safe route to the main entrance is available.",
    "Stop moving before opening this menu.",
    "Stand safely on clear ground first.",
    "Finish the escort before returning.",
    "Wait for nearby activity to clear.",
    "Return is unavailable with the current play settings.",
    "You are already near the entrance.",
    "Returning to the dungeon's main entrance.",
};

// The doors of a room are the count entries of the door table starting at first. The digest covers
// the list's raw bytes including its end mark, so table_ok can detect a change.
struct Room {
  u32 list;  // 24-bit address of the door list
  u16 width, height;
  u16 first, count;
  u8 cls;
  u64 digest;
};

// One 11-byte door record. payload is the 24-bit address of the record's destination, four bytes
// past its start; cells are 32 pixels wide and high, destinations are in pixels.
struct Door {
  u32 payload;
  u16 cell_x, cell_y, dest_x, dest_y;
  u8 source, target, facing, further;
};

struct Planner {
  // The image is kept by pointer and read again by later checks, so it must outlive the planner's
  // use.
  const u8* rom;
  u32 size;
  bool ready;
  u64 generation;
  Room rooms[kRooms];
  Door doors[kMaxDoors];
  u32 door_count;
  u64 routine_digest, tail_digest;
  // The last accepted observation. Room 255 means none yet, and still counts later ticks at the
  // same spot, stopping at 2.
  struct {
    u64 tick;
    u16 x, y;
    u8 room;
    bool observed;
    u8 still;
  } obs;
  // The way back for one dungeon. path holds the rooms walked, the current one last and without
  // repeats; payload and dest describe the outside door that leads into the entrance.
  struct {
    bool active;
    u32 payload;
    u16 dest_x, dest_y;
    u8 room, cls;
    u8 path[kRooms];
    u32 length;
  } route;
  // A door just taken, waiting for Observe to see the hero arrive at its destination. from_return
  // tells a virtual door from a walked one.
  struct {
    bool valid;
    Door door;
    u64 tick;
    bool from_return;
  } pending;
  struct {
    u64 generation, tick;
    u32 source_payload, target_payload;
    u16 cell_x, cell_y;
    // What Y must hold when the door routine has found the source door: 4 for the first record, 15
    // for the second.
    u16 offset;
    u8 source_room, entrance_room;
    bool requested, begun;
    // Bits collected by FilterRead: 1 for the first altered read, 2 and 4 for the cell's x bytes,
    // 8 and 16 for its y bytes. Consume needs all five, 0x1F.
    u8 progress;
    u16 entry_s;
  } req;
};

Planner s_p;

u16 rom16(u32 at) { return (u16)(s_p.rom[at] | s_p.rom[at + 1] << 8); }
u16 wram16(const ZorvekReturnView* v, u32 at) { return (u16)(v->wram[at] | v->wram[at + 1] << 8); }
// LoROM file offset of a bank-$05 address.
u32 bank5_offset(u32 address) { return 0x28000 + ((address & 0xFFFF) - 0x8000); }
// Takes the difference as signed 16-bit, so positions just either side of zero count as close:
// 0xFFFE and 3 are 5 apart. Widening before the negation keeps -32768 valid.
u32 distance(u16 a, u16 b) {
  const i16 d = (i16)(u16)(a - b);
  return d < 0 ? (u32)-(i32)d : (u32)d;
}

void clear_request() { std::memset(&s_p.req, 0, sizeof s_p.req); }
void drop_route() { std::memset(&s_p.route, 0, sizeof s_p.route); }

// Forgets the play state only. The ROM tables, their digests and ready survive, so a new
// generation needs no new Init.
void reset_state(u64 generation) {
  s_p.generation = generation;
  std::memset(&s_p.obs, 0, sizeof s_p.obs);
  s_p.obs.room = 255;
  drop_route();
  std::memset(&s_p.pending, 0, sizeof s_p.pending);
  clear_request();
}

// The upper-case castle name of class 2, 4 or 6 from the contract table.
bool castle_name(u32 which, char* out, u32 capacity) {
  const char* hex = rom_contract_value(kContractReturnCastle[which]);
  if (!hex) return false;
  const u32 n = (u32)std::strlen(hex);
  // Refuses empty or odd-length text and keeps one byte of room for the terminator.
  if (n == 0 || n % 2 || n / 2 >= capacity) return false;
  for (u32 i = 0; i < n / 2; i++) {
    u32 byte = 0;
    for (u32 k = 0; k < 2; k++) {
      const char c = hex[2 * i + k];
      const u32 d = c >= '0' && c <= '9' ? (u32)(c - '0') : c >= 'a' && c <= 'f' ? (u32)(c - 'a' + 10) : 16;
      // Only lower-case hex digits are accepted, which is how AddCastleNames writes them.
      if (d > 15) return false;
      byte = byte * 16 + d;
    }
    out[i] = (char)byte;
  }
  out[n / 2] = 0;
  return true;
}

// A room name's class, with the castles named by `castles` (classes 2, 4, 6).
u8 classify_with(const char* name, const char* const castles[3]) {
  if (!std::strcmp(name, "GOLD CAVE")) return 1;
  if (!std::strcmp(name, "DWARF CAVE") || !std::strcmp(name, "SILENCE CAVE")) return 3;
  if (!std::strcmp(name, "ICE CAVE")) return 5;
  static const u8 kCastle[3] = {2, 4, 6};
  for (u32 i = 0; i < 3; i++)
    if (castles[i] && !std::strcmp(name, castles[i])) return kCastle[i];
  return 0;
}

u8 classify(const char* name) {
  char castle[3][32];
  const char* castles[3];
  for (u32 i = 0; i < 3; i++) castles[i] = castle_name(i, castle[i], sizeof castle[i]) ? castle[i] : nullptr;
  return classify_with(name, castles);
}

// The room's name in the game's text code, decoded; false when it is malformed.
bool decode_name_in(const u8* rom, u32 size, u32 room, char* out) {
  if (kNames + 2 * room + 1 >= size) return false;
  // The table holds 16-bit addresses within one LoROM bank: 0x8123 means file offset 0x20123.
  const u16 p = (u16)(rom[kNames + 2 * room] | rom[kNames + 2 * room + 1] << 8);
  if (p < 0x8000) return false;
  u32 at = kNames + (p - 0x8000u);
  for (u32 n = 0;; n++, at++) {
    if (at >= size) return false;
    const u8 c = rom[at];
    if (c == 0xFF) {
      out[n] = 0;
      return true;
    }
    // Thirty characters and the terminator fit the callers' 32-byte buffers. The end mark is
    // tested first, so a name of exactly 30 still passes.
    if (n == 30) return false;
    // Both letter ranges decode to upper case, since the class names are compared in upper case:
    // 0x5D and 0x41 each give 'A'.
    if (c == 0xFE) out[n] = ' ';
    else if (c >= 0x5D && c <= 0x76) out[n] = (char)('A' + (c - 0x5D));
    else if (c >= 'A' && c <= 'Z') out[n] = (char)c;
    else return false;
  }
}

bool decode_name(u32 room, char* out) { return decode_name_in(s_p.rom, s_p.size, room, out); }

// Walks room r's door list into the door table.
bool walk_doors(u32 r) {
  Room& room = s_p.rooms[r];
  const u16 p = rom16(kDoorLists + 2 * r);
  if (p < 0x8000) return false;
  room.list = 0x050000u | p;
  room.first = (u16)s_p.door_count;
  u64 h = kFnv64Basis;
  for (u32 at = bank5_offset(room.list);; at += 11) {
    if (at + 2 > s_p.size) return false;
    // The word 0xFFFF in place of a cell ends the list. It is hashed too, so an empty list still
    // gets a digest.
    if (rom16(at) == 0xFFFF) {
      h = fnv1a64_update(h, s_p.rom + at, 2);
      break;
    }
    if (at + 11 > s_p.size || s_p.door_count == kMaxDoors || room.count == kMaxRoomDoors) return false;
    Door& d = s_p.doors[s_p.door_count];
    // For a list at $05:9000 the first payload is $05:9004 and the second $05:900F.
    d.payload = 0x050000u | (u16)(p + (at - bank5_offset(room.list)) + 4);
    d.cell_x = rom16(at);
    d.cell_y = rom16(at + 2);
    d.dest_x = rom16(at + 4);
    d.dest_y = rom16(at + 6);
    d.source = (u8)r;
    d.target = s_p.rom[at + 8];
    d.facing = s_p.rom[at + 9];
    d.further = s_p.rom[at + 10];
    // Both bytes index or compare against fixed ranges later, so one bad record fails the whole
    // build.
    if (d.target >= kRooms || d.facing > 3) return false;
    h = fnv1a64_update(h, s_p.rom + at, 11);
    s_p.door_count++;
    room.count++;
  }
  room.digest = h;
  return true;
}

bool build_tables() {
  for (u32 r = 0; r < kRooms; r++) {
    Room& room = s_p.rooms[r];
    const u32 d = kDescriptors + 56 * r;
    room.width = (u16)(rom16(d + 3) * 8u);
    room.height = (u16)(rom16(d + 5) * 8u);
    // Sizes are stored in 8-pixel tiles and checked as 32-bit products, because the u16 fields
    // above could have wrapped into range. The minimum is one 256 x 224 screen.
    if (rom16(d + 3) * 8u < 256 || rom16(d + 3) * 8u > 2055 || rom16(d + 5) * 8u < 224 || rom16(d + 5) * 8u > 2055)
      return false;
    char name[32];
    if (!decode_name(r, name)) return false;
    // Arenas take their class from the table, though their names must still decode.
    room.cls = r >= 64 ? kArenaClass[r - 64] : classify(name);
    if (!walk_doors(r)) return false;
  }
  s_p.routine_digest = fnv1a64(s_p.rom + kRoutine, kRoutineLength);
  s_p.tail_digest = fnv1a64(s_p.rom + kTail, kTailLength);
  return true;
}

// Compares the image with what Init saw: the call at $01:80A0 must still be JSR $C7F6 and both
// code spans must hash the same. The hooks depend on exact addresses inside that code.
bool code_ok() {
  return s_p.ready && s_p.rom[kCall] == 0x20 && s_p.rom[kCall + 1] == 0xF6 && s_p.rom[kCall + 2] == 0xC7 &&
         fnv1a64(s_p.rom + kRoutine, kRoutineLength) == s_p.routine_digest &&
         fnv1a64(s_p.rom + kTail, kTailLength) == s_p.tail_digest;
}

bool table_ok(u32 r) {
  if (r >= kRooms) return false;
  const Room& room = s_p.rooms[r];
  // A moved list is refused even if its bytes are the same, since stored payloads are addresses.
  if ((0x050000u | rom16(kDoorLists + 2 * r)) != room.list) return false;
  const u32 start = bank5_offset(room.list);
  const u32 bytes = 11u * room.count + 2;
  return start + bytes <= s_p.size && fnv1a64(s_p.rom + start, bytes) == room.digest;
}

// Turns the routine's Y into a door. Valid values are 4 + 11 * index, so 26 is door 2, while 25 or
// an index past the room's count gives null.
const Door* door_at(u32 r, u16 y) {
  if (r >= kRooms || y < 4 || y % 11 != 4) return nullptr;
  const u32 index = (y - 4u) / 11u;
  const Room& room = s_p.rooms[r];
  return index < room.count ? &s_p.doors[room.first + index] : nullptr;
}

bool payload_ok(const Door* d) {
  // The record starts four bytes before the payload, so anything below 0x8004 would begin outside
  // the bank's ROM window.
  if (!d || (d->payload >> 16) != 0x05 || (d->payload & 0xFFFF) < 0x8004) return false;
  const u32 payload = bank5_offset(d->payload);
  const u32 record = payload - 4;
  if (payload + 7 > s_p.size || !table_ok(d->source)) return false;
  const u8* b = s_p.rom + record;
  // Rereads the record from the image, so the stored copy is used only while both agree.
  if (rom16(record) != d->cell_x || rom16(record + 2) != d->cell_y || rom16(payload) != d->dest_x ||
      rom16(payload + 2) != d->dest_y || b[8] != d->target || b[9] != d->facing || b[10] != d->further)
    return false;
  if (d->target >= kRooms || d->facing >= 4) return false;
  const Room& t = s_p.rooms[d->target];
  // The hero must land inside the target room.
  return d->dest_x < t.width && d->dest_y < t.height;
}

// Finds how the dungeon is entered from outside. Several doors may lead to the entrance, but if
// they differ in landing spot, facing or the further byte the choice is ambiguous and the result
// is null.
const Door* canonical_door(u32 cls) {
  if (cls < 1 || cls > 6) return nullptr;
  const Dungeon& dg = kDungeons[cls];
  if (!table_ok(dg.outside)) return nullptr;
  const Room& room = s_p.rooms[dg.outside];
  const Door* first = nullptr;
  for (u32 i = 0; i < room.count; i++) {
    const Door* d = &s_p.doors[room.first + i];
    if (d->target != dg.entrance) continue;
    if (!first) {
      first = d;
    } else if (d->dest_x != first->dest_x || d->dest_y != first->dest_y || d->facing != first->facing ||
               d->further != first->further) {
      return nullptr;
    }
  }
  return first && payload_ok(first) ? first : nullptr;
}

// A door of class c's outside room with this payload, leading to the entrance.
const Door* outside_door(u32 cls, u32 payload) {
  const Dungeon& dg = kDungeons[cls];
  const Room& room = s_p.rooms[dg.outside];
  for (u32 i = 0; i < room.count; i++) {
    const Door* d = &s_p.doors[room.first + i];
    if (d->payload == payload) return d->target == dg.entrance && payload_ok(d) ? d : nullptr;
  }
  return nullptr;
}

void start_route(const Door* d, u32 cls, u8 room) {
  drop_route();
  s_p.route.active = true;
  s_p.route.payload = d->payload;
  s_p.route.dest_x = d->dest_x;
  s_p.route.dest_y = d->dest_y;
  s_p.route.room = d->target;
  s_p.route.cls = (u8)cls;
  // The path starts at the room given, which is the entrance after a walk in but the current room
  // when Observe starts a route midway.
  s_p.route.path[0] = room;
  s_p.route.length = 1;
}

// Updates the route once the hero has arrived in room r through the pending door. Arrival by a
// return cuts the path to the entrance, walking in from outside starts a new route, and a move
// inside the dungeon extends or shortens the path. Anything else drops the route.
void adopt_pending(u8 r) {
  const u32 c = s_p.rooms[r].cls;
  const bool route_here = s_p.route.active && s_p.route.cls == c;
  if (s_p.pending.from_return && route_here && r == kDungeons[c].entrance) {
    s_p.route.path[0] = r;
    s_p.route.length = 1;
  } else if (!s_p.pending.from_return && c != 0 && r == kDungeons[c].entrance &&
             s_p.pending.door.source == kDungeons[c].outside) {
    start_route(&s_p.pending.door, c, r);
  } else if (route_here) {
    u32 i = 0;
    while (i < s_p.route.length && s_p.route.path[i] != r) i++;
    // Coming back to a room on the path cuts off the detour: on path 3, 4, 5, 6, entering 4 leaves
    // 3, 4. This also keeps rooms from repeating.
    if (i < s_p.route.length) s_p.route.length = i + 1;
    else if (s_p.route.length == kRooms) drop_route();
    else s_p.route.path[s_p.route.length++] = r;
  } else {
    drop_route();
  }
  s_p.pending.valid = false;
}

// The door of this room that leads one step back along the path.
const Door* path_door(u32 r) {
  if (!s_p.route.active || s_p.route.length == 0 || s_p.route.path[s_p.route.length - 1] != r) return nullptr;
  const Room& room = s_p.rooms[r];
  for (u32 i = 0; i < room.count; i++) {
    const Door* d = &s_p.doors[room.first + i];
    if ((u32)d->cell_x * 32 >= room.width || (u32)d->cell_y * 32 >= room.height || !payload_ok(d)) continue;
    bool first_of_cell = true;
    for (u32 k = 0; k < i && first_of_cell; k++) {
      const Door* e = &s_p.doors[room.first + k];
      // Only the first record listed for a cell qualifies, because Consume insists that the
      // routine stops at exactly this door's offset.
      first_of_cell = e->cell_x != d->cell_x || e->cell_y != d->cell_y;
    }
    if (!first_of_cell) continue;
    // With a single room on the path there is no previous room to match, so the first usable door
    // serves. Its own target does not matter, as Consume hands out the route's payload instead.
    if (s_p.route.length == 1 || d->target == s_p.route.path[s_p.route.length - 2]) return d;
  }
  return nullptr;
}

// Confirms that the route's outside door is still in the tables, still matches the image and still
// lands on the same spot.
bool entry_source_ok() {
  const Door* d = outside_door(s_p.route.cls, s_p.route.payload);
  return d && d->dest_x == s_p.route.dest_x && d->dest_y == s_p.route.dest_y;
}

bool boss_defeated(const ZorvekReturnView* v, u32 cls) {
  const u32 k = kDungeons[cls].boss_bit;
  // Bits count from the top of the byte: bit 0 is mask 0x80 and bit 6 is mask 0x02.
  return (v->wram[0x04E0 + k / 8] >> (7 - k % 8)) & 1;
}

bool hero_unsafe(const ZorvekReturnView* v) {
  const u8* w = v->wram;
  // Byte 0x0500 needs its top two bits set and bit 0 clear. The word at 0x0520 is the one value
  // here that must be nonzero; 0x0417 may be 0 or 1.
  return (w[0x0500] & 0xC1) != 0xC0 || w[0x0501] || w[0x0518] || w[0x041B] || w[0x0417] > 1 ||
         wram16(v, 0x0514) || !wram16(v, 0x0520) || (w[0x051B] & 1) || (w[0x02C1] & 0x0F);
}

bool activity_near(const ZorvekReturnView* v) {
  const u16 hx = wram16(v, 0x0502), hy = wram16(v, 0x0504);
  // Walks 32 slots of 64 bytes. A slot whose first byte is below 0xC0, of kind 1, or of kind 2
  // with a zero word at +0x20 does not count.
  for (u32 a = 0x0540; a <= 0x0D00; a += 64) {
    const u8 kind = v->wram[a + 0x18];
    if (v->wram[a] < 0xC0 || kind == 1 || (kind == 2 && wram16(v, a + 0x20) == 0)) continue;
    // Both limits must hold and both are inclusive: 160 pixels across and 128 down.
    if (distance(wram16(v, a + 2), hx) <= 160 && distance(wram16(v, a + 4), hy) <= 128) return true;
  }
  return false;
}

// At least 8 KiB, which covers the fixed addresses read in these functions.
bool view_usable(const ZorvekReturnView* v) { return v && v->wram && v->wram_size > 8191; }

bool same_observation_tick(const ZorvekReturnView* v) {
  // Allows one tick either way, and subtracts the smaller from the larger so the unsigned result
  // cannot wrap.
  return v->tick >= s_p.obs.tick ? v->tick - s_p.obs.tick <= 1 : s_p.obs.tick - v->tick <= 1;
}

// Returns 0 when a return may start, else the first failing check's code. The order matters twice:
// the view is proven usable before WRAM is read, and the room number is bounded before it indexes
// the tables. It changes no state, so Begin can run it again.
u32 reason(const ZorvekReturnView* v) {
  if (!s_p.ready || !code_ok()) return 1;
  if (!view_usable(v) || !v->full || v->generation != s_p.generation || !s_p.obs.observed ||
      !same_observation_tick(v) || v->wram[0x100E])
    return 2;
  const u16 r = wram16(v, 0x048E);
  if (r >= kRooms || s_p.rooms[r].cls == 0) return 3;
  // Arenas of a dungeon get their own message; arenas of class 0 were already caught as code 3.
  if (r > 63) return 4;
  if (!table_ok(r)) return 1;
  if (v->blocked) return 12;
  const u32 c = s_p.rooms[r].cls;
  if (!boss_defeated(v, c)) return 5;
  // Without a route, code 6 says the dungeon's entry door is known, while 1 says it could not be
  // settled from the ROM.
  if (!s_p.route.active || s_p.route.cls != c) return canonical_door(c) ? 6 : 1;
  if (!entry_source_ok()) return 1;
  if (!path_door(r)) return 7;
  if (v->escort) return 10;
  if (hero_unsafe(v)) return 9;
  const u16 hx = wram16(v, 0x0502), hy = wram16(v, 0x0504);
  // Needs a position repeated over two later ticks, and the view must still show that same
  // position.
  if (s_p.obs.still < 2 || hx != s_p.obs.x || hy != s_p.obs.y) return 8;
  if (hy == 0 || hx >= s_p.rooms[r].width || hy >= s_p.rooms[r].height) return 9;
  if (activity_near(v)) return 11;
  if (r == s_p.route.room && distance(hx, s_p.route.dest_x) + distance(hy, s_p.route.dest_y) < 33) return 13;
  return 0;
}

bool fresh_request(const ZorvekReturnView* v) {
  // The tick order is tested before the subtraction, which would otherwise wrap.
  return v->generation == s_p.req.generation && v->tick >= s_p.req.tick && v->tick - s_p.req.tick <= kRequestTicks;
}

// The door routine's frame: in bank 1 with 16-bit indexes, called from $01:80A0.
bool routine_frame(const ZorvekReturnView* v, const ZorvekReturnCpu* c, u32 pc, u8 m, u8 p_bits) {
  // m and p_bits must agree: m = 1 goes with 0x20, m = 0 with 0. The limit on S keeps the return
  // address within the first 8 KiB, and JSR pushes the address of its own last byte, hence 0x80A2.
  return c->pc == pc && c->PB == 1 && c->DB == 1 && c->D == 0 && c->m == m && c->x == 0 && c->e == 0 &&
         !c->decimal && (c->P & 0x38) == p_bits && c->S <= 0x1FFD && v->wram_size > (u32)c->S + 2u &&
         wram16(v, (u32)c->S + 1) == 0x80A2;
}

bool door_pointer_is_room(const ZorvekReturnView* v, u32 r) {
  return ((u32)v->wram[0x0042] << 16 | wram16(v, 0x0040)) == s_p.rooms[r].list;
}

void fill_status(u32 code, ZorvekReturnStatus* out) {
  if (!out) return;
  std::memset(out, 0, sizeof *out);
  out->code = code;
  out->message = kMessage[code];
  if (s_p.route.active) {
    out->dungeon = kDungeons[s_p.route.cls].name;
    out->entrance_room = s_p.route.room;
    out->entrance_x = s_p.route.dest_x;
    out->entrance_y = s_p.route.dest_y;
  }
}

}  // namespace

void ZorvekReturn_Init(const u8* rom, u32 size) {
  std::memset(&s_p, 0, sizeof s_p);
  // Must follow the clearing, as it sets the observed room to 255 rather than 0.
  reset_state(0);
  s_p.rom = rom;
  s_p.size = size;
  if (!rom || size != kRomSize || !rom_contract_holds(kContractReturnImage, rom, size)) return;
  if (!build_tables()) {
    s_p.door_count = 0;
    std::memset(s_p.rooms, 0, sizeof s_p.rooms);
    return;
  }
  s_p.ready = true;
}

void ZorvekReturn_Reset(u64 generation) { reset_state(generation); }
void ZorvekReturn_Cancel() { clear_request(); }
bool ZorvekReturn_Ready() { return s_p.ready; }
// True once a read has been altered; from then on the door routine is already acting on false
// input.
bool ZorvekReturn_InFlight() { return s_p.req.requested && s_p.req.begun && (s_p.req.progress & 1); }
bool ZorvekReturn_Requested() { return s_p.req.requested; }
u8 ZorvekReturn_EntranceRoom(u32 cls) { return cls >= 1 && cls <= 6 ? kDungeons[cls].entrance : 0; }
u32 ZorvekReturn_RoomClass(u32 room) { return s_p.ready && room < kRooms ? s_p.rooms[room].cls : 0; }

// Call it with each frame's view: it confirms pending doors, keeps the route and counts stillness.
// Status and Request accept a view only within one tick of the last accepted observation.
void ZorvekReturn_Observe(const ZorvekReturnView* v) {
  if (!view_usable(v)) return;
  // A tick that runs backwards within one generation also means the old state no longer applies.
  if (v->generation != s_p.generation || (s_p.obs.observed && v->tick < s_p.obs.tick)) reset_state(v->generation);
  if (!s_p.ready || !v->full || v->wram[0x100E]) return;
  const u16 room = wram16(v, 0x048E);
  // The room number and the room size must both match the tables, so a half-loaded area is ignored
  // and the state waits.
  if (room >= kRooms || wram16(v, 0x0053) * 8u != s_p.rooms[room].width ||
      wram16(v, 0x0055) * 8u != s_p.rooms[room].height)
    return;
  const u16 hx = wram16(v, 0x0502), hy = wram16(v, 0x0504);
  const bool pending_fresh = s_p.pending.valid && v->tick >= s_p.pending.tick &&
                             v->tick - s_p.pending.tick <= kPendingTicks;
  // Arrival counts when the x and y offsets from the door's destination add up to 16 pixels or
  // less.
  if (pending_fresh && s_p.pending.door.target == room &&
      distance(hx, s_p.pending.door.dest_x) + distance(hy, s_p.pending.door.dest_y) <= 16) {
    adopt_pending((u8)room);
  } else {
    if (s_p.pending.valid && !pending_fresh) s_p.pending.valid = false;
    // The room changed without a matching door, so the path no longer describes how the hero got
    // here.
    if (s_p.obs.room != 255 && s_p.obs.room != room) {
      drop_route();
      s_p.pending.valid = false;
      clear_request();
    }
  }
  const u32 c = s_p.rooms[room].cls;
  // Gives a route to a hero first seen inside the dungeon, provided the boss is beaten; the path
  // then starts at the current room.
  if (!s_p.route.active && room < 64 && c != 0 && boss_defeated(v, c))
    if (const Door* d = canonical_door(c)) start_route(d, c, (u8)room);
  const bool same = s_p.obs.observed && s_p.obs.room == room && s_p.obs.x == hx && s_p.obs.y == hy;
  if (same && v->tick > s_p.obs.tick) {
    // A second look at the same tick does not count as standing still.
    if (s_p.obs.still < 2) s_p.obs.still++;
  } else if (!same) {
    s_p.obs.still = 0;
  }
  s_p.obs.tick = v->tick;
  s_p.obs.x = hx;
  s_p.obs.y = hy;
  s_p.obs.room = (u8)room;
  s_p.obs.observed = true;
  if (s_p.req.requested && (!fresh_request(v) || room != s_p.req.source_room)) clear_request();
}

// Records a door the hero really took, at $01:C8B5 where Y points at the record found. The
// routine's cell words, list pointer and room must all agree with the tables before pending is
// replaced. It alters nothing the routine will read.
bool ZorvekReturn_WitnessDoor(const ZorvekReturnView* v, const ZorvekReturnCpu* c) {
  if (!view_usable(v) || !v->full || !c || !routine_frame(v, c, 0x01C8B5, 0, 0)) return false;
  if (v->generation != s_p.generation || v->blocked || !code_ok()) return false;
  const u16 room = wram16(v, 0x048E);
  if (room >= kRooms || !s_p.obs.observed || s_p.obs.room != room) return false;
  const Door* d = door_at(room, c->Y);
  if (!d || !door_pointer_is_room(v, room) || wram16(v, 0x102B) != d->cell_x || wram16(v, 0x102D) != d->cell_y ||
      v->wram[0x100E] || v->wram[0x0500] < 0xC0 || (v->wram[0x0501] & 0xF3) || !payload_ok(d))
    return false;
  s_p.pending.valid = true;
  s_p.pending.door = *d;
  s_p.pending.tick = v->tick;
  s_p.pending.from_return = false;
  return true;
}

void ZorvekReturn_Status(const ZorvekReturnView* v, ZorvekReturnStatus* out) {
  const u32 code = reason(v);
  fill_status(code == 0 && s_p.req.requested ? 14 : code, out);
}

bool ZorvekReturn_Request(const ZorvekReturnView* v, ZorvekReturnStatus* out) {
  const u32 code = reason(v);
  // A repeated request is refused but reported as code 14, and the first one keeps its original
  // tick.
  if (code != 0 || s_p.req.requested) {
    fill_status(code == 0 ? 14 : code, out);
    return false;
  }
  const u16 room = wram16(v, 0x048E);
  // Not null here, because reason() returned 0 only after the same lookup succeeded.
  const Door* d = path_door(room);
  clear_request();
  s_p.req.generation = v->generation;
  s_p.req.tick = v->tick;
  s_p.req.source_payload = d->payload;
  s_p.req.target_payload = s_p.route.payload;
  s_p.req.cell_x = d->cell_x;
  s_p.req.cell_y = d->cell_y;
  s_p.req.offset = (u16)(d->payload - s_p.rooms[room].list);
  s_p.req.source_room = (u8)room;
  s_p.req.entrance_room = s_p.route.room;
  s_p.req.requested = true;
  fill_status(14, out);
  return true;
}

// Arms the request on entry to the door routine. All conditions are tested again, since the hero
// may have moved since the menu; any failure cancels the request instead of waiting for a later
// call.
bool ZorvekReturn_Begin(const ZorvekReturnView* v, const ZorvekReturnCpu* c) {
  if (!s_p.req.requested || s_p.req.begun) return false;
  const bool ok = view_usable(v) && c && routine_frame(v, c, 0x01C7F6, 1, 0x20) && reason(v) == 0 &&
                  fresh_request(v);
  if (!ok) {
    clear_request();
    return false;
  }
  s_p.req.begun = true;
  // The later hooks compare S with this, so they act only at the same stack depth.
  s_p.req.entry_s = c->S;
  return true;
}

// Called for bytes the CPU reads; it returns the value to use and leaves WRAM alone. Each
// substitution is tied to one address, one program counter and one register width, so other
// readers of the same bytes see the real values.
u8 ZorvekReturn_FilterRead(const ZorvekReturnView* v, const ZorvekReturnCpu* c, u32 offset, u8 value) {
  if (!s_p.req.requested || !s_p.req.begun || !view_usable(v) || !c || !fresh_request(v) ||
      wram16(v, 0x048E) != s_p.req.source_room || c->S != s_p.req.entry_s || c->PB != 1 || c->x || c->e)
    return value;
  u8& progress = s_p.req.progress;
  // If the low nibble is already set, the value passes and bit 1 of progress stays clear, so no
  // cell read is altered either.
  if (offset == 0x02C1 && c->pc == 0x01C81B && c->m == 1 && !(value & 0x0F)) {
    progress |= 1;
    return (u8)(value | 1);
  }
  if (!(progress & 1) || c->m != 0) return value;
  if ((offset == 0x102B || offset == 0x102C) && c->pc == 0x01C892) {
    const u32 hi = offset - 0x102B;
    // 16-bit reads arrive as two bytes: the low one sets 2, the high one 4. A cell x of 0x0012 is
    // returned as 0x12, then 0x00.
    progress |= (u8)(2 << hi);
    return (u8)(s_p.req.cell_x >> (8 * hi));
  }
  // The y bytes are replaced only after both x bytes were.
  if ((offset == 0x102D || offset == 0x102E) && c->pc == 0x01C89B && (progress & 6) == 6) {
    const u32 hi = offset - 0x102D;
    progress |= (u8)(8 << hi);
    return (u8)(s_p.req.cell_y >> (8 * hi));
  }
  return value;
}

// Returns 1 when the door pointer may be replaced with target_payload, 0 when nothing was altered,
// and -1 when reads were altered but the return cannot complete. Failure leaves the request for
// End to clear.
int ZorvekReturn_Consume(const ZorvekReturnView* v, const ZorvekReturnCpu* c, ZorvekReturnApplied* out) {
  const bool committed = s_p.req.requested && s_p.req.begun && (s_p.req.progress & 1);
  if (s_p.req.progress != 0x1F || !view_usable(v) || !c) return committed ? -1 : 0;
  const u16 room = wram16(v, 0x048E);
  const u16 hx = wram16(v, 0x0502), hy = wram16(v, 0x0504);
  const Door* d = door_at(room, c->Y);
  const Door* target = s_p.route.active ? outside_door(s_p.route.cls, s_p.req.target_payload) : nullptr;
  // WRAM itself must still hold the hero's true cell while Y points at the source door, which
  // shows that only the filtered reads led there. The y cell uses hy - 1, so hy = 64 belongs to
  // cell 1.
  const bool ok = routine_frame(v, c, 0x01C8B5, 0, 0) && code_ok() && fresh_request(v) &&
                  c->S == s_p.req.entry_s && c->Y == s_p.req.offset && room == s_p.req.source_room &&
                  door_pointer_is_room(v, room) && !v->wram[0x100E] && (v->wram[0x051B] & 1) &&
                  wram16(v, 0x102B) == hx / 32 && wram16(v, 0x102D) == (u16)(hy - 1) / 32 && d &&
                  d->payload == s_p.req.source_payload && payload_ok(d) && target &&
                  target->target == s_p.req.entrance_room;
  if (!ok) return committed ? -1 : 0;
  if (out) {
    out->generation = s_p.req.generation;
    out->tick = s_p.req.tick;
    out->source_payload = s_p.req.source_payload;
    out->target_payload = s_p.req.target_payload;
    out->source_room = s_p.req.source_room;
    out->target_room = s_p.req.entrance_room;
  }
  // Lets Observe recognise the landing and cut the path to the entrance. Without it the room
  // change would drop the route.
  s_p.pending.valid = true;
  s_p.pending.door = *target;
  s_p.pending.tick = v->tick;
  s_p.pending.from_return = true;
  clear_request();
  return 1;
}

int ZorvekReturn_End(const ZorvekReturnView* v, const ZorvekReturnCpu* c) {
  if (!s_p.req.requested || !s_p.req.begun) return 0;
  // Back in the caller after the RTS: the stack is two bytes above the entry's.
  const bool frame = v && c && v->generation == s_p.req.generation && (u32)c->S == s_p.req.entry_s + 2u &&
                     c->PB == 1 && c->DB == 1 && c->D == 0 && c->m == 1 && c->x == 0 && c->e == 0 &&
                     !c->decimal && (c->P & 0x38) == 0x20;
  // A completed Consume has already cleared the request, so reaching this with bit 1 set means
  // altered reads had no result.
  const int result = !frame || (s_p.req.progress & 1) ? -1 : 0;
  clear_request();
  return result;
}

// Adds the three castle names, read from the image, to the contract table. All of them are decoded
// and checked before the first push, so a refusal leaves the table as it was.
bool ZorvekReturn_AddCastleNames(const u8* rom, u32 size, RomContractOwned* table, std::string* why) {
  static const u32 kClass[3] = {2, 4, 6};
  char name[3][32];
  const char* names[3];
  if (!rom || size != kRomSize || !table) {
    if (why) *why = "the castles' names need a 1 MiB image";
    return false;
  }
  for (u32 i = 0; i < 3; i++) {
    // An empty name is refused as well, since castle_name could not read it back.
    if (!decode_name_in(rom, size, kDungeons[kClass[i]].entrance, name[i]) || !name[i][0]) {
      if (why) *why = "room " + std::to_string(kDungeons[kClass[i]].entrance) + "'s name cannot be decoded";
      return false;
    }
    names[i] = name[i];
  }
  // Each name must make its entrance room that castle (a cave's name, or two
  // castles of one name, would not).
  for (u32 i = 0; i < 3; i++) {
    if (classify_with(names[i], names) != kClass[i]) {
      if (why) *why = "room " + std::to_string(kDungeons[kClass[i]].entrance) + "'s name \"" + names[i] +
                      "\" does not make it castle class " + std::to_string(kClass[i]);
      return false;
    }
  }
  static const char kDigits[] = "0123456789abcdef";
  for (u32 i = 0; i < 3; i++) {
    std::string hex;
    // Two lower-case hex digits per character, high nibble first: 'A' becomes 41.
    for (const char* c = names[i]; *c; c++) {
      hex.push_back(kDigits[(u8)*c >> 4]);
      hex.push_back(kDigits[(u8)*c & 15]);
    }
    table->ids.push_back(kContractReturnCastle[i]);
    table->hex.push_back(hex);
  }
  rom_contract_owned_relink(table);
  return true;
}
