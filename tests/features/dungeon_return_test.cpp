// The dungeon-return planner on a synthetic image: the reasons a return is
// refused, the route it learns from the ROM and from witnessed doors, and the
// virtual door's way through the door routine.
#include "game/features/dungeon_return.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/features/return_fixture.h"

namespace {

using namespace zvreturn;

// Plays the game's part for the planner: place and frame feed it the hero's state tick by tick,
// cross shows it a real door being loaded, and a request then goes through Begin, FilterRead,
// Consume and End with hand-made register sets. view points into wram and the planner is given
// rom's bytes by pointer, so after either vector is replaced init has to run before the next call.
class ReturnPlanner : public ::testing::Test {
 public:
  std::vector<u8> rom = build_image();
  std::vector<u8> wram = std::vector<u8>(0x20000, 0);
  Contract* contract = nullptr;
  ZorvekReturnView view = {};

  void TearDown() override {
    // The injected table lives inside contract, so it is withdrawn before contract is deleted.
    rom_contract_inject(nullptr);
    ZorvekReturn_Init(nullptr, 0);
    delete contract;
  }
  // Can run several times in a test. The contract is made from rom as it stands, so changes made
  // before init belong to the image it describes and changes made after it are mismatches. The
  // view's generation 1 has to agree with the one given to Reset.
  void init() {
    delete contract;
    contract = new Contract(rom);
    std::fill(wram.begin(), wram.end(), 0);
    rom_contract_inject(&contract->table);
    ZorvekReturn_Init(rom.data(), (u32)rom.size());
    ZorvekReturn_Reset(1);
    view = {wram.data(), (u32)wram.size(), 1, 100, true, false, false};
  }
  void w16(u32 at, u16 v) {
    wram[at] = (u8)v;
    wram[at + 1] = (u8)(v >> 8);
  }
  // The hero standing safely in room r.
  void place(u16 room, u16 x, u16 y) {
    w16(0x048E, room);
    w16(0x0053, 64);
    w16(0x0055, 64);
    w16(0x0502, x);
    w16(0x0504, y);
    wram[0x0500] = 0xC0;
    w16(0x0520, 12);
  }
  void frame(u32 n = 1) {
    for (u32 i = 0; i < n; i++) {
      // The tick moves before the observation, so afterwards view.tick is the tick last observed;
      // a caller that adds 2 to it gets the stale reason.
      view.tick++;
      ZorvekReturn_Observe(&view);
    }
  }
  u32 code() {
    ZorvekReturnStatus s = {};
    ZorvekReturn_Status(&view, &s);
    return s.code;
  }
  // A boss-cleared first dungeon, the hero still in room 4 for three frames.
  void ready_scene() {
    // init clears the work RAM and so comes first. The first of the three frames sees a new
    // position and the next two are the still ones the planner asks for.
    init();
    wram[0x04E0] = 0x80;
    place(4, 300, 300);
    frame(3);
  }
  ZorvekReturnCpu door_cpu(u32 pc, u16 y, u8 m) {
    const u16 s = 0x01F0;
    // The return address as the JSR at $01:80A0 leaves it: the word just above S, naming the
    // call's last byte.
    w16(s + 1, 0x80A2);
    return {pc, s, y, 0, 1, 1, m, 0, 0, (u8)(m ? 0x20 : 0), 0};
  }
  // The hero walks through room r's i-th door: the game loads it at $01:C8B5,
  // then the hero stands at its destination.
  bool cross(u32 r, u32 i, u16 dest_room, u16 dx, u16 dy) {
    const u32 list = list_of(rom, r);
    w16(0x0040, (u16)list);
    wram[0x0042] = (u8)(list >> 16);
    // A door record is 11 bytes: the two cell words, then the payload. A payload address in bank 5
    // maps to the file as (a & 0x7FFF) + 0x28000, so $05:C561 is at 0x2C561, and stepping back 4
    // reaches the cells.
    const u32 rec = (payload_of(rom, r, i) & 0x7FFF) + 0x28000 - 4;
    w16(0x102B, (u16)(rom[rec] | rom[rec + 1] << 8));
    w16(0x102D, (u16)(rom[rec + 2] | rom[rec + 3] << 8));
    // Y is the offset of the payload in the list: 4 for door 0, 15 for door 1. The witness call
    // has to come before place, while RAM still holds the old room.
    const ZorvekReturnCpu c = door_cpu(0x01C8B5, (u16)(11 * i + 4), 0);
    const bool seen = ZorvekReturn_WitnessDoor(&view, &c);
    place(dest_room, dx, dy);
    frame(3);
    return seen;
  }
};

TEST_F(ReturnPlanner, EachReasonComesFromOneStateInItsOrder) {
  const struct {
    const char* name;
    u32 code;
    std::function<void(ReturnPlanner*)> change;
  } cases[] = {
      {"a safe still hero", 0, [](ReturnPlanner*) {}},
      {"loading", 2, [](ReturnPlanner* t) { t->wram[0x100E] = 1; }},
      {"another generation", 2, [](ReturnPlanner* t) { t->view.generation = 2; }},
      {"not the play screen", 2, [](ReturnPlanner* t) { t->view.full = false; }},
      {"a stale observation", 2, [](ReturnPlanner* t) { t->view.tick += 2; }},
      {"an unclassed room", 3, [](ReturnPlanner* t) { t->w16(0x048E, 0); }},
      {"the boss arena", 4, [](ReturnPlanner* t) { t->w16(0x048E, 64); }},
      {"run-ahead or an overlay", 12, [](ReturnPlanner* t) { t->view.blocked = true; }},
      {"the boss still alive", 5, [](ReturnPlanner* t) { t->wram[0x04E0] = 0x40; }},
      {"another room of the dungeon than the route's", 7, [](ReturnPlanner* t) { t->w16(0x048E, 5); }},
      {"an escort", 10, [](ReturnPlanner* t) { t->view.escort = true; }},
      {"the hero in the air", 9, [](ReturnPlanner* t) { t->w16(0x0514, 3); }},
      {"the hero on a door", 9, [](ReturnPlanner* t) { t->wram[0x051B] = 1; }},
      {"a ground event", 9, [](ReturnPlanner* t) { t->wram[0x02C1] = 0x02; }},
      {"the hero moved", 8, [](ReturnPlanner* t) { t->w16(0x0502, 301); }},
      {"a foe near", 11,
       [](ReturnPlanner* t) {
         // Both distances lie on the edge of the reach, 160 across and 128 down, and still count;
         // the next two cases go one pixel beyond it, each in one direction.
         t->wram[0x0540] = 0xC0;
         t->wram[0x0558] = 3;
         t->w16(0x0542, 300 - 160);
         t->w16(0x0544, 300 + 128);
       }},
      {"a foe just out of reach", 0,
       [](ReturnPlanner* t) {
         t->wram[0x0540] = 0xC0;
         t->wram[0x0558] = 3;
         t->w16(0x0542, 300 + 161);
         t->w16(0x0544, 300);
       }},
      {"a foe one row out of reach", 0,
       [](ReturnPlanner* t) {
         t->wram[0x0540] = 0xC0;
         t->wram[0x0558] = 3;
         t->w16(0x0542, 300 + 160);
         t->w16(0x0544, 300 - 129);
       }},
      {"an ally beside the hero", 0,
       [](ReturnPlanner* t) {
         // Actor slots are 64 bytes with the kind at offset 0x18; kind 1 does not count as a foe
         // even on the hero's own spot.
         t->wram[0x0580] = 0xC0;
         t->wram[0x0598] = 1;
         t->w16(0x0582, 300);
         t->w16(0x0584, 300);
       }},
      {"an idle kind-2 actor", 0,
       [](ReturnPlanner* t) {
         t->wram[0x0D00] = 0xC0;
         t->wram[0x0D18] = 2;
         t->w16(0x0D02, 310);
         t->w16(0x0D04, 300);
       }},
      {"an active kind-2 actor", 11,
       [](ReturnPlanner* t) {
         t->wram[0x0D00] = 0xC0;
         t->wram[0x0D18] = 2;
         // A nonzero word at offset 0x20 of the slot is the one difference from the idle case.
         t->w16(0x0D20, 1);
         t->w16(0x0D02, 310);
         t->w16(0x0D04, 300);
       }},
  };
  for (const auto& c : cases) {
    ready_scene();
    // The change is made after the last observation, so Status has to compare live RAM with what
    // was observed: a hero moved by one pixel gives 8 though no frame has passed.
    c.change(this);
    EXPECT_EQ(code(), c.code) << c.name;
  }
  // Two states at once: the reason checked first is the one given.
  auto change_of = [&](const char* name) {
    for (const auto& c : cases)
      if (std::strcmp(c.name, name) == 0) return c.change;
    ADD_FAILURE() << name;
    return std::function<void(ReturnPlanner*)>();
  };
  // The pairs follow the order of checking: 2 before 3, 4 before 12, then 12, 5, 7, 10, 9, 8 and
  // 11, each against the next. Reasons 3 and 4 are not paired because both come from the room
  // number, which holds one value at a time.
  const struct {
    const char *first, *second;
    u32 code;
  } pairs[] = {
      {"loading", "an unclassed room", 2},
      {"the boss arena", "run-ahead or an overlay", 4},
      {"run-ahead or an overlay", "the boss still alive", 12},
      {"the boss still alive", "another room of the dungeon than the route's", 5},
      {"another room of the dungeon than the route's", "an escort", 7},
      {"an escort", "the hero in the air", 10},
      {"the hero in the air", "the hero moved", 9},
      {"the hero moved", "a foe near", 8},
  };
  for (const auto& p : pairs) {
    // Applied in both orders, since the answer must depend on the state and not on which change
    // came first.
    for (bool swapped : {false, true}) {
      ready_scene();
      change_of(swapped ? p.second : p.first)(this);
      change_of(swapped ? p.first : p.second)(this);
      EXPECT_EQ(code(), p.code) << p.first << " with " << p.second;
    }
  }
}

TEST_F(ReturnPlanner, StillnessNeedsTwoStillFramesAndTheEntranceIsNotAReturn) {
  ready_scene();
  w16(0x0502, 320);
  frame();
  EXPECT_EQ(code(), 8u) << "moved this frame";
  frame();
  EXPECT_EQ(code(), 8u) << "one still frame";
  frame();
  EXPECT_EQ(code(), 0u) << "the second still frame";

  // The hero on the ground's top row, and in the entrance room near the door.
  ready_scene();
  place(4, 300, 0);
  frame(3);
  EXPECT_EQ(code(), 9u);
  init();
  wram[0x04E0] = 0x80;
  place(2, 200, 200);
  frame(3);
  EXPECT_TRUE(cross(2, 0, 3, kEntranceX, kEntranceY));
  EXPECT_EQ(code(), 13u);
  // The distance is the sum of both axes: 20 + 12 = 32 is still at the entrance, 20 + 13 = 33 is
  // not. A straight line would be only about 23 for the first.
  place(3, kEntranceX + 20, kEntranceY + 12);
  frame(3);
  EXPECT_EQ(code(), 13u) << "32 pixels away";
  place(3, kEntranceX + 20, kEntranceY + 13);
  frame(3);
  EXPECT_EQ(code(), 0u) << "33 pixels away";
}

TEST_F(ReturnPlanner, UnsupportedImagesAndBrokenTablesAreUnavailable) {
  ready_scene();
  ASSERT_EQ(code(), 0u);
  rom_contract_inject(nullptr);  // the shipped table: no image matches
  ZorvekReturn_Init(rom.data(), (u32)rom.size());
  EXPECT_FALSE(ZorvekReturn_Ready());
  EXPECT_EQ(code(), 1u);

  const struct {
    const char* name;
    std::function<void(std::vector<u8>&)> change;
  } broken[] = {
      {"a room too narrow", [](std::vector<u8>& r) { put16(r, 0x2B2DF + 56 * 7 + 3, 31); }},
      {"a name with a stray code", [](std::vector<u8>& r) { r[0x20100] = 0x20; }},
      {"a door into room 75",
       [](std::vector<u8>& r) { r[(payload_of(r, 3, 0) & 0x7FFF) + 0x28000 + 4] = 75; }},
  };
  for (const auto& b : broken) {
    rom = build_image();
    b.change(rom);
    // The contract is rebuilt from the altered image, so it still describes these bytes, and it is
    // left to the planner's own checks of the tables to refuse them.
    init();
    EXPECT_FALSE(ZorvekReturn_Ready()) << b.name;
  }
  // The door routine or its call patched after load.
  ready_scene();
  // The edit goes into the bytes the planner was given, and the answer changes with no new Init,
  // so the image is compared again when the status is asked for. 0x80A1 below lies in the operand
  // of the JSR at $01:80A0.
  rom[0xC800] ^= 1;
  EXPECT_EQ(code(), 1u);
  ready_scene();
  rom[0x80A1] = 0;
  EXPECT_EQ(code(), 1u);
  // A room's door list changed after load.
  ready_scene();
  rom[(payload_of(rom, 4, 0) & 0x7FFF) + 0x28000]++;
  EXPECT_EQ(code(), 1u);
}

TEST_F(ReturnPlanner, ClassesComeFromTheNamesAndTheArenaTable) {
  init();
  ASSERT_TRUE(ZorvekReturn_Ready());
  EXPECT_EQ(ZorvekReturn_RoomClass(3), 1u) << "letter codes";
  EXPECT_EQ(ZorvekReturn_RoomClass(4), 1u) << "plain capitals";
  EXPECT_EQ(ZorvekReturn_RoomClass(10), 2u) << "the first castle's name from the table";
  EXPECT_EQ(ZorvekReturn_RoomClass(16), 3u);
  EXPECT_EQ(ZorvekReturn_RoomClass(0), 0u);
  EXPECT_EQ(ZorvekReturn_RoomClass(66), 3u);
  EXPECT_EQ(ZorvekReturn_RoomClass(70), 6u);
  EXPECT_EQ(ZorvekReturn_RoomClass(69), 0u);
}

TEST_F(ReturnPlanner, ACanonicalDoorGivesTheRouteOnlyWhenTheOutsideDoorsAgree) {
  // No door has been witnessed in this scene, so the dungeon and the entrance can only come from
  // the ROM's door lists.
  ready_scene();
  ZorvekReturnStatus s = {};
  ZorvekReturn_Status(&view, &s);
  EXPECT_EQ(s.code, 0u);
  EXPECT_STREQ(s.dungeon, "Gold Cave");
  EXPECT_EQ(s.entrance_room, 3);
  EXPECT_EQ(s.entrance_x, kEntranceX);
  EXPECT_EQ(s.entrance_y, kEntranceY);

  // Entered before the boss fell: no route yet, the canonical door still exists.
  init();
  place(4, 300, 300);
  frame(3);
  wram[0x04E0] = 0x80;
  EXPECT_EQ(code(), 6u);

  std::vector<TestDoor> doors = default_doors();
  doors.push_back({2, 3, 8, 2, kEntranceX + 64, kEntranceY});
  rom = build_image(doors);
  ready_scene();
  EXPECT_EQ(code(), 1u) << "two outside doors that disagree";
}

TEST_F(ReturnPlanner, WitnessedDoorsBuildThePathAndARevisitCutsIt) {
  init();
  wram[0x04E0] = 0x80;
  // With the outside doors in disagreement there is no canonical route, so each 0 below has to
  // come from the witnessed path. The new door goes in second to keep index 0 for the door that
  // cross uses.
  std::vector<TestDoor> doors = default_doors();
  doors[0].dest_x = kEntranceX;
  doors.insert(doors.begin() + 1, {2, 3, 4, 2, kEntranceX + 64, kEntranceY});  // a disagreeing second door
  rom = build_image(doors);
  init();
  wram[0x04E0] = 0x80;
  place(2, 200, 200);
  frame(3);
  EXPECT_TRUE(cross(2, 0, 3, kEntranceX, kEntranceY)) << "entering from outside starts a route";
  EXPECT_TRUE(cross(3, 1, 4, 200, 480));
  EXPECT_EQ(code(), 0u) << "path 3, 4";
  EXPECT_TRUE(cross(4, 1, 5, 300, 480));
  EXPECT_EQ(code(), 0u) << "path 3, 4, 5";
  // 5 -> 3 is one way: the path must be cut back to [3], not grow to 3, 4, 5, 3.
  EXPECT_TRUE(cross(5, 1, 3, 450, 450));
  EXPECT_EQ(code(), 0u);
  ZorvekReturnStatus s = {};
  ZorvekReturn_Status(&view, &s);
  EXPECT_STREQ(s.dungeon, "Gold Cave");

  // A room change without a witnessed door drops the route.
  place(4, 300, 300);
  frame(3);
  EXPECT_EQ(code(), 1u) << "no canonical door to fall back on";
  // A door seen in another generation is no transition.
  place(2, 200, 200);
  frame(3);
  // Only the view changes; without a Reset the planner still works in generation 1.
  view.generation = 2;
  EXPECT_FALSE(cross(2, 0, 3, kEntranceX, kEntranceY));
}

TEST_F(ReturnPlanner, AVirtualDoorRunsThroughTheRoutineAndIsConsumedOnce) {
  ready_scene();
  ZorvekReturnStatus s = {};
  ASSERT_TRUE(ZorvekReturn_Request(&view, &s));
  EXPECT_EQ(s.code, 14u);
  EXPECT_FALSE(ZorvekReturn_Request(&view, &s)) << "one request at a time";
  EXPECT_EQ(code(), 14u);

  ZorvekReturnCpu c = door_cpu(0x01C7F6, 0, 1);
  ASSERT_TRUE(ZorvekReturn_Begin(&view, &c));
  EXPECT_FALSE(ZorvekReturn_InFlight());
  c.pc = 0x01C81B;
  // Bit 0 is added to what the game read and the rest is kept: 0x40 becomes 0x41. This read, not
  // Begin, is what puts the door in flight.
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x02C1, 0x40), 0x41);
  EXPECT_TRUE(ZorvekReturn_InFlight());
  c.m = 0;
  c.pc = 0x01C89B;
  // The cells are replaced in the order X, then Y; until X has been read, Y passes through with
  // its real value.
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x102D, 0x77), 0x77) << "cell Y before cell X";
  c.pc = 0x01C892;
  // Room 4's first door (to room 3) is the one back along the path.
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x102B, 0), 6);
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x102C, 9), 0);
  c.pc = 0x01C89B;
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x102D, 0), 15);
  EXPECT_EQ(ZorvekReturn_FilterRead(&view, &c, 0x102E, 0), 0);

  // The routine found the door: Y at its offset, the pointer at the list.
  const u32 list = list_of(rom, 4);
  w16(0x0040, (u16)list);
  wram[0x0042] = (u8)(list >> 16);
  wram[0x051B] = 1;
  w16(0x102B, 300 / 32);
  w16(0x102D, 299 / 32);
  ZorvekReturnCpu load = door_cpu(0x01C8B5, 4, 0);
  load.Y = 15;
  ZorvekReturnApplied a = {};
  // The routine's Y has to match the door whose cells were given out, 4 for the first one. The
  // refusal leaves the request in place, so the right offset is still taken next.
  EXPECT_EQ(ZorvekReturn_Consume(&view, &load, &a), -1) << "another door's offset: committed and broken";
  load.Y = 4;
  ASSERT_EQ(ZorvekReturn_Consume(&view, &load, &a), 1);
  EXPECT_EQ(a.source_payload, payload_of(rom, 4, 0));
  EXPECT_EQ(a.target_payload, payload_of(rom, 2, 0));
  EXPECT_EQ(a.source_room, 4);
  EXPECT_EQ(a.target_room, 3);
  EXPECT_FALSE(ZorvekReturn_Requested());
  EXPECT_EQ(ZorvekReturn_Consume(&view, &load, &a), 0);
  ZorvekReturnCpu back = door_cpu(0x0180A3, 0, 1);
  // The RTS has taken its two bytes off the stack, so S is two above its value at the entry.
  back.S = 0x01F2;
  EXPECT_EQ(ZorvekReturn_End(&view, &back), 0);

  // The game lands at the entrance: the route restarts there.
  wram[0x051B] = 0;
  place(3, kEntranceX, kEntranceY);
  frame(3);
  ZorvekReturn_Status(&view, &s);
  EXPECT_EQ(s.code, 13u);
  EXPECT_STREQ(s.dungeon, "Gold Cave");
}

TEST_F(ReturnPlanner, ARequestEndsWithoutActivationOrWhenTheEntryIsWrong) {
  const struct {
    const char* name;
    u8 m;
    u16 stack_word;
    u64 late;
    bool begins;
  } cases[] = {
      {"the real call", 1, 0x80A2, 0, true},
      {"16-bit accumulator", 0, 0x80A2, 0, false},
      {"another caller", 1, 0x8123, 0, false},
      {"too late", 1, 0x80A2, 121, false},
  };
  for (const auto& k : cases) {
    ready_scene();
    ZorvekReturnStatus s = {};
    ASSERT_TRUE(ZorvekReturn_Request(&view, &s)) << k.name;
    ZorvekReturnCpu c = door_cpu(0x01C7F6, 0, k.m);
    w16(c.S + 1, k.stack_word);
    view.tick += k.late;
    EXPECT_EQ(ZorvekReturn_Begin(&view, &c), k.begins) << k.name;
    // A refused Begin also drops the request, so nothing is left to start at a later call.
    EXPECT_EQ(ZorvekReturn_Requested(), k.begins) << k.name;
    if (!k.begins) continue;
    // No door touched: the routine returns with nothing read.
    ZorvekReturnCpu back = door_cpu(0x0180A3, 0, 1);
    back.S = c.S + 2;
    EXPECT_EQ(ZorvekReturn_End(&view, &back), 0) << k.name;
    EXPECT_FALSE(ZorvekReturn_Requested());
  }
  // Activated but returned without a load: the door is left unconsumed.
  ready_scene();
  ZorvekReturnStatus s = {};
  ASSERT_TRUE(ZorvekReturn_Request(&view, &s));
  ZorvekReturnCpu c = door_cpu(0x01C7F6, 0, 1);
  ASSERT_TRUE(ZorvekReturn_Begin(&view, &c));
  c.pc = 0x01C81B;
  // This read activates the door; without it, as in the loop above, End gives 0. From here on a
  // return with no load is reported as -1.
  ZorvekReturn_FilterRead(&view, &c, 0x02C1, 0);
  ZorvekReturnCpu back = door_cpu(0x0180A3, 0, 1);
  back.S = c.S + 2;
  EXPECT_EQ(ZorvekReturn_End(&view, &back), -1);
}

}  // namespace
