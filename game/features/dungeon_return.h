// The return to the dungeon entrance: learns the game's rooms and doors from
// the ROM's tables, follows the hero's way through a dungeon from the door
// transitions it witnesses, judges whether a return is safe now, and leads the
// game's own door routine through a virtual door whose data is the entrance
// door's. Holds all the state; the runtime (return_runtime.cpp) calls it from
// its hooks, the WRAM read filter and the frame callbacks. Touches no guest
// memory itself: every answer is a return value or an out record.
#pragma once
#include <string>

#include "base/types.h"

struct RomContractOwned;

// What the runtime hands in once per call.
struct ZorvekReturnView {
  const u8* wram;
  u32 wram_size;
  u64 generation;
  u64 tick;  // host frame count
  bool full;     // the play screen shows an ordinary room
  bool blocked;  // an overlay, run-ahead or netplay
  bool escort;   // an ally actor is out
};

// The CPU at a hook.
struct ZorvekReturnCpu {
  u32 pc;
  u16 S, Y, D;
  u8 PB, DB;
  u8 m, x, e;
  u8 P;
  u8 decimal;
};

// For the options overlay's Travel tab.
struct ZorvekReturnStatus {
  u32 code;             // 0: a return is possible; 14: one is under way
  const char* message;
  const char* dungeon;  // null without a route
  u8 entrance_room;
  u16 entrance_x, entrance_y;
};

// An applied return.
struct ZorvekReturnApplied {
  u64 generation, tick;
  u32 source_payload, target_payload;
  u8 source_room, target_room;
};

// At ROM load: clears everything, keeps the image and builds the room and door
// tables when it is the supported one (else stays not ready).
void ZorvekReturn_Init(const u8* rom, u32 size);
// Forgets observation, route and request; keeps the tables.
void ZorvekReturn_Reset(u64 generation);
// Drops the request.
void ZorvekReturn_Cancel();
bool ZorvekReturn_Ready();

// Once per frame, after it.
void ZorvekReturn_Observe(const ZorvekReturnView* view);
// At $01:C8B5: the game loads a door of the current room.
bool ZorvekReturn_WitnessDoor(const ZorvekReturnView* view, const ZorvekReturnCpu* cpu);

void ZorvekReturn_Status(const ZorvekReturnView* view, ZorvekReturnStatus* out);
bool ZorvekReturn_Request(const ZorvekReturnView* view, ZorvekReturnStatus* out);

// At $01:C7F6, the door routine's entry.
bool ZorvekReturn_Begin(const ZorvekReturnView* view, const ZorvekReturnCpu* cpu);
// The door routine's reads of the virtual door.
u8 ZorvekReturn_FilterRead(const ZorvekReturnView* view, const ZorvekReturnCpu* cpu, u32 offset, u8 value);
// At $01:C8B5 with a begun request: 1 applied (*out filled), 0 nothing, -1 the
// game is committed to a door that cannot be completed.
int ZorvekReturn_Consume(const ZorvekReturnView* view, const ZorvekReturnCpu* cpu, ZorvekReturnApplied* out);
// At $01:80A3, the return from the door routine: -1 for a virtual door left
// unconsumed, else 0.
int ZorvekReturn_End(const ZorvekReturnView* view, const ZorvekReturnCpu* cpu);
bool ZorvekReturn_InFlight();
bool ZorvekReturn_Requested();

// The entrance room of a dungeon class 1-6 (0 otherwise), and a room's class.
u8 ZorvekReturn_EntranceRoom(u32 cls);
u32 ZorvekReturn_RoomClass(u32 room);


// At load, for the supported image: the upper-case names of the castles of
// classes 2, 4 and 6 as the image's room-name text spells them (each class's
// entrance room), added to `table`. False, with *why, when a name cannot be
// decoded or would not make its entrance room that castle.
bool ZorvekReturn_AddCastleNames(const u8* rom, u32 size, RomContractOwned* table, std::string* why);
