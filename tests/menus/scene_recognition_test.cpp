// Room recognition on crafted work RAM: every known additional room, each
// field that must match, the rooms recognised by id, and the game-over scene.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/binding/rom_contract.h"
#include "game/menus/scene_recognition.h"
#include "base/fnv.h"

namespace {

// One known room. Sizes are in units of 8 pixels, family is an index into kFam, and the parallax
// pointers are zero unless kind is 1.
struct RoomRow {
  u32 room, width, height, family, kind, parallax_a, parallax_b;
};
// The two tables as the game's resources lay them out: family pointers
// ($0057, $005D, $0069) and the rooms with their family and parallax pointers.
const u32 kFam[47][3] = {{0x15A43D, 0x1B84D8, 0x078C00}, {0x15A43D, 0x1BA17D, 0x0794DC}, {0x15B8AC, 0x1BA17D, 0x079C14}, {0x15C815, 0x1CC387, 0x07A0D8}, {0x13D745, 0x1DB67E, 0x06D090}, {0x13D745, 0x1B8000, 0x06D090}, {0x12E794, 0x1DB67E, 0x06D984}, {0x14ABBE, 0x1A94FE, 0x06CB0C}, {0x14C061, 0x1AAED9, 0x06DC14}, {0x14C061, 0x19AF50, 0x06DC14}, {0x14C061, 0x1AED4A, 0x06DC14}, {0x14D33D, 0x1ABF2D, 0x06E2F8}, {0x12B297, 0x1AAED9, 0x06999C}, {0x12EE12, 0x1DC859, 0x06E5AC}, {0x149197, 0x18AFB0, 0x06B3C4}, {0x12B297, 0x199F6C, 0x06999C}, {0x13A421, 0x1D9B77, 0x06A310}, {0x12DA6C, 0x1D9B77, 0x06A97C}, {0x148000, 0x1C8000, 0x06AD44}, {0x12DA6C, 0x18A0B2, 0x06A97C}, {0x12DA6C, 0x199F6C, 0x06A97C}, {0x168000, 0x188000, 0x06B874}, {0x13B55D, 0x188000, 0x06BC74}, {0x13C716, 0x1C92F5, 0x06C294}, {0x14A1BC, 0x1C92F5, 0x06C880}, {0x13C716, 0x1CADA9, 0x06C294}, {0x14DE0A, 0x1ADBB7, 0x06EC64}, {0x13F001, 0x1CB607, 0x06F20C}, {0x158000, 0x1CB7F8, 0x07848C}, {0x158000, 0x1DD5C7, 0x07848C}, {0x14EDD5, 0x1CB7F8, 0x06F694}, {0x15918D, 0x1CB7F8, 0x078860}, {0x15D7E5, 0x1BB982, 0x07A5A0}, {0x15D7E5, 0x1AED4A, 0x07A5A0}, {0x168ED1, 0x199F6C, 0x07AB38}, {0x15E7FB, 0x1CD41D, 0x07ADD8}, {0x138000, 0x198000, 0x068000}, {0x128B77, 0x19C637, 0x069298}, {0x148000, 0x18C636, 0x06AD44}, {0x13C716, 0x19E0DD, 0x06C294}, {0x14C061, 0x1BD63D, 0x06DC14}, {0x14DE0A, 0x1CEAC1, 0x06EC64}, {0x15F529, 0x1BE46B, 0x06FC3C}, {0x15F529, 0x18E0A7, 0x06FC3C}, {0x158000, 0x19FD1D, 0x07848C}, {0x15A43D, 0x1CFA11, 0x0794DC}, {0x15C815, 0x1CADA9, 0x07A0D8}};
// Holds the room ids 9 to 74, each once. The order matters: tests pick rows 1, 35 and 36 by
// position, and family numbers depend on the order of kFam. The loops repeat the lengths 66 and 47
// as literals, so a longer table needs them changed too.
const RoomRow kRows[66] = {{44, 256, 192, 0, 0, 0, 0}, {45, 128, 64, 0, 0, 0, 0}, {46, 128, 64, 0, 0, 0, 0}, {47, 256, 192, 1, 0, 0, 0}, {48, 64, 64, 1, 0, 0, 0}, {49, 64, 64, 1, 0, 0, 0}, {50, 256, 192, 2, 0, 0, 0}, {51, 96, 64, 2, 0, 0, 0}, {52, 128, 64, 2, 0, 0, 0}, {53, 256, 192, 3, 0, 0, 0}, {54, 96, 64, 3, 0, 0, 0}, {55, 96, 64, 3, 0, 0, 0}, {25, 128, 128, 4, 0, 0, 0}, {26, 32, 32, 4, 0, 0, 0}, {27, 32, 64, 5, 0, 0, 0}, {28, 96, 128, 6, 0, 0, 0}, {24, 192, 224, 7, 0, 0, 0}, {29, 128, 128, 7, 0, 0, 0}, {30, 128, 128, 8, 0, 0, 0}, {31, 64, 64, 8, 0, 0, 0}, {32, 128, 128, 9, 0, 0, 0}, {33, 64, 64, 10, 0, 0, 0}, {34, 128, 128, 11, 0, 0, 0}, {35, 64, 64, 12, 0, 0, 0}, {36, 96, 96, 13, 0, 0, 0}, {37, 64, 64, 14, 0, 0, 0}, {9, 128, 128, 15, 0, 0, 0}, {10, 128, 128, 16, 0, 0, 0}, {11, 256, 256, 17, 0, 0, 0}, {12, 192, 224, 18, 1, 0x14FB7F, 0x169CF6}, {13, 256, 256, 19, 0, 0, 0}, {14, 32, 32, 20, 0, 0, 0}, {15, 32, 32, 20, 0, 0, 0}, {16, 256, 256, 14, 0, 0, 0}, {17, 128, 160, 21, 0, 0, 0}, {18, 64, 256, 22, 1, 0x13F633, 0x13FA19}, {19, 64, 256, 22, 1, 0x13F633, 0x13FA19}, {20, 128, 256, 23, 0, 0, 0}, {21, 128, 128, 23, 0, 0, 0}, {22, 64, 64, 24, 0, 0, 0}, {23, 96, 96, 25, 0, 0, 0}, {38, 256, 256, 26, 0, 0, 0}, {39, 64, 96, 27, 0, 0, 0}, {40, 224, 256, 28, 1, 0x14F82E, 0x12FE89}, {41, 32, 64, 29, 1, 0x14F82E, 0x12FE89}, {42, 64, 160, 30, 1, 0x13FD84, 0x11FE76}, {43, 128, 160, 31, 0, 0, 0}, {56, 224, 160, 32, 0, 0, 0}, {57, 128, 96, 32, 0, 0, 0}, {58, 128, 64, 33, 0, 0, 0}, {59, 32, 32, 32, 0, 0, 0}, {60, 96, 64, 34, 0, 0, 0}, {61, 32, 64, 34, 0, 0, 0}, {62, 256, 256, 35, 0, 0, 0}, {63, 192, 192, 36, 0, 0, 0}, {64, 32, 32, 37, 0, 0, 0}, {65, 32, 32, 38, 0, 0, 0}, {66, 32, 32, 39, 0, 0, 0}, {67, 32, 32, 40, 0, 0, 0}, {68, 32, 64, 41, 0, 0, 0}, {69, 32, 32, 33, 0, 0, 0}, {70, 32, 32, 42, 0, 0, 0}, {71, 32, 32, 43, 0, 0, 0}, {72, 32, 32, 44, 0, 0, 0}, {73, 32, 32, 45, 0, 0, 0}, {74, 32, 32, 46, 0, 0, 0}};

// The console's 128 KiB of work RAM, zeroed. Index 0 is $7E:0000 and 0x10000 is $7F:0000; values
// are stored low byte first, as the 65816 does.
struct Wram {
  std::vector<u8> b = std::vector<u8>(128 * 1024, 0);
  void w16(u32 a, u32 v) { b[a] = (u8)v, b[a + 1] = (u8)(v >> 8); }
  void w24(u32 a, u32 v) { w16(a, v), b[a + 2] = (u8)(v >> 16); }
  const u8* p() const { return b.data(); }
};

// A room's descriptor with the map buffers in place and $0075 = $0069.
Wram room(u32 id, u32 width, u32 height, u32 kind, u32 tiles, u32 second, u32 defs, u32 pa = 0, u32 pb = 0) {
  // Starts from zeroed RAM, so fields not written below, the parallax pointers of ordinary rooms
  // among them, read as 0.
  Wram w;
  w.w16(0x048E, id);
  w.w16(0x0053, width);
  w.w16(0x0055, height);
  w.b[0x0050] = (u8)kind;
  w.w24(0x0057, tiles);
  w.w24(0x005D, second);
  w.w24(0x0069, defs);
  w.w24(0x0075, defs);
  w.w24(0x007E, pa);
  w.w24(0x0081, pb);
  // The two map buffers are fixed addresses that recognition compares; the first test shows that a
  // room with either of them changed is refused.
  w.w24(0x0088, 0x7F0000);
  w.w24(0x008B, 0x7F4000);
  return w;
}
// Resolves the row's family number to its three pointers, so a wrong index in kRows shows up as an
// unrecognised room.
Wram row_room(const RoomRow& r) {
  const u32* f = kFam[r.family];
  return room(r.room, r.width, r.height, r.kind, f[0], f[1], f[2], r.parallax_a, r.parallax_b);
}

TEST(SceneRecognition, EveryAdditionalRowAndEachFieldThatMustMatch) {
  for (u32 i = 0; i < 66; i++) {
    const RoomRow& r = kRows[i];
    SCOPED_TRACE("row " + std::to_string(i));
    // Kept constant as the good state; each change below is made on a copy, so the changes never
    // add up.
    const Wram w = row_room(r);
    EXPECT_TRUE(ZorvekSceneRenderer_AdditionalRoom(w.p()));
    // Among these rows kind 1 alone marks a parallax room. Room 7, tested further down, uses kind
    // 2 for that.
    EXPECT_EQ(ZorvekSceneRenderer_ParallaxRoom(w.p()), r.kind == 1);
    EXPECT_TRUE(ZorvekSceneRenderer_ExactRoom(w.p()));
    u32 offset = 0;
    ASSERT_TRUE(scene_resources(w.p(), &offset));
    // Turns a LoROM address into a file offset: the bank times 32 KiB plus the low 15 bits of the
    // address. Row 0's $07:8C00 gives 0x38000 + 0x0C00 = 0x38C00.
    EXPECT_EQ(offset, ((kFam[r.family][2] >> 16) << 15) | (kFam[r.family][2] & 0x7FFF));
    // One changed field each: the three family pointers, $0075, width, height,
    // kind, a map buffer and, for parallax rooms, each parallax pointer.
    std::vector<std::pair<u32, u32>> changes = {{0x0057, 3}, {0x005D, 3}, {0x0069, 3}, {0x0075, 3}, {0x0053, 2},
                                                {0x0055, 2}, {0x0050, 1}, {0x0088, 3}, {0x008B, 3}};
    // The parallax pointers join the list only where the row has them; for other rows this test
    // makes no claim about those bytes.
    if (r.kind == 1) changes.insert(changes.end(), {{0x007E, 3}, {0x0081, 3}});
    // Each pair is an address and the field's length in bytes, from which the position of its high
    // byte follows.
    for (auto [addr, width] : changes) {
      Wram bad = w;
      // In row 0 the pointer $15:A43D becomes $14:A43D and the width 256 becomes 0; in row 1 the
      // width 128 becomes 384. A comparison that looked at low bytes only would miss these.
      bad.b[addr + width - 1] ^= 0x01;  // the high byte: a near-miss pointer or size
      EXPECT_FALSE(ZorvekSceneRenderer_AdditionalRoom(bad.p())) << std::hex << addr;
      EXPECT_FALSE(ZorvekSceneRenderer_ExactRoom(bad.p())) << std::hex << addr;
    }
  }
}

TEST(SceneRecognition, TheFirstFittingRowDecidesAlone) {
  // A room that fits a row by id, size and kind is judged by that row's family
  // alone: every other family's pointers are refused.
  Wram w = row_room(kRows[1]);
  // Starts at 1 because row 1, room 45, belongs to family 0 itself. Family 1 shares the first
  // pointer, $15:A43D, with it, so a partly matching set is tried as well.
  for (u32 f = 1; f < 47; f++) {
    // $0069 and $0075 change together; otherwise their disagreement alone would explain the
    // refusal and the family would go untested.
    w.w24(0x0057, kFam[f][0]), w.w24(0x005D, kFam[f][1]), w.w24(0x0069, kFam[f][2]), w.w24(0x0075, kFam[f][2]);
    EXPECT_FALSE(ZorvekSceneRenderer_AdditionalRoom(w.p())) << f;
  }
  // Rooms 18 and 19 share family and parallax pointers: both parallax rooms.
  EXPECT_TRUE(ZorvekSceneRenderer_ParallaxRoom(row_room(kRows[35]).p()));
  EXPECT_TRUE(ZorvekSceneRenderer_ParallaxRoom(row_room(kRows[36]).p()));
}

// Covers rooms 0 to 8, whose ids are not in kRows, plus room 9 with room 8's size and pointers.
// The three answers are separate: room 7 has resources with kind 0, 1 or 2, is exact with 0 and 2,
// and parallax with 2 alone. For room 0, width 256 still has resources but is not exact, while 0
// and 257 have none.
TEST(SceneRecognition, RoomsRecognisedById) {
  struct Case {
    const char* what;
    Wram w;
    bool resources, exact, parallax;
  } cases[] = {
      {"room 2", room(2, 64, 64, 0, 0x128000, 0x1A8000, 0x068E90), true, true, false},
      {"room 2 wrong size", room(2, 64, 96, 0, 0x128000, 0x1A8000, 0x068E90), false, false, false},
      {"room 1", room(1, 64, 96, 0, 0x139A7A, 0x1A8000, 0x0689E0), true, true, false},
      {"room 3", room(3, 224, 204, 0, 0x128B77, 0x1D8000, 0x069298), true, true, false},
      {"room 4", room(4, 96, 32, 0, 0x128B77, 0x1D8000, 0x069298), true, true, false},
      {"room 5", room(5, 192, 160, 0, 0x128B77, 0x1D8000, 0x069298), true, true, false},
      {"room 6", room(6, 64, 32, 0, 0x128B77, 0x1D8000, 0x069298), true, true, false},
      {"room 6 with room 4's size", room(6, 96, 32, 0, 0x128B77, 0x1D8000, 0x069298), false, false, false},
      {"room 8", room(8, 192, 128, 0, 0x12B297, 0x1891E4, 0x06999C), true, true, false},
      {"room 9 unknown pointers", room(9, 192, 128, 0, 0x12B297, 0x1891E4, 0x06999C), false, false, false},
      {"room 7 kind 2", room(7, 128, 128, 2, 0x129E89, 0x1A906F, 0x069720, 0x11FB7D, 0x11FB7D), true, true, true},
      {"room 7 kind 1", room(7, 128, 128, 1, 0x129E89, 0x1A906F, 0x069720, 0x11FB7D, 0x11FB7D), true, false, false},
      {"room 7 kind 0", room(7, 128, 128, 0, 0x129E89, 0x1A906F, 0x069720, 0x11FB7D, 0x11FB7D), true, true, false},
      {"room 7 one parallax pointer off", room(7, 128, 128, 2, 0x129E89, 0x1A906F, 0x069720, 0x11FB7D, 0x11FB7E),
       false, false, false},
      {"overworld 192x192", room(0, 192, 192, 0, 0x138000, 0x198000, 0x068000), true, true, false},
      {"overworld 256x256", room(0, 256, 256, 0, 0x138000, 0x198000, 0x068000), true, false, false},
      {"overworld width 0", room(0, 0, 192, 0, 0x138000, 0x198000, 0x068000), false, false, false},
      {"overworld width 257", room(0, 257, 192, 0, 0x138000, 0x198000, 0x068000), false, false, false},
      {"overworld other pointers", room(0, 192, 192, 0, 0x128000, 0x1A8000, 0x068E90), false, false, false},
  };
  for (const Case& c : cases) {
    // A marker value no case can produce as an offset into a 1 MiB ROM; a refused room must leave
    // the caller's variable as it was.
    u32 offset = 0xDEADBEEF;
    EXPECT_EQ(scene_resources(c.w.p(), &offset), c.resources) << c.what;
    if (!c.resources) {
      EXPECT_EQ(offset, 0xDEADBEEFu) << c.what;
    }
    EXPECT_EQ(ZorvekSceneRenderer_ExactRoom(c.w.p()), c.exact) << c.what;
    EXPECT_EQ(ZorvekSceneRenderer_ParallaxRoom(c.w.p()), c.parallax) << c.what;
  }
  u32 offset = 0;
  // Relies on room 2 staying first in the list. Its definitions at $06:8E90 give 0x30000 + 0x0E90
  // = 0x30E90.
  ASSERT_TRUE(scene_resources(cases[0].w.p(), &offset));
  EXPECT_EQ(offset, 0x30E90u);
  // The offset is optional: a caller that only wants the yes or no may pass null.
  EXPECT_TRUE(scene_resources(cases[0].w.p(), nullptr));
  EXPECT_FALSE(ZorvekSceneRenderer_AdditionalRoom(nullptr));
  EXPECT_FALSE(ZorvekSceneRenderer_ParallaxRoom(nullptr));
  EXPECT_FALSE(scene_resources(nullptr, &offset));
  EXPECT_FALSE(ZorvekSceneRenderer_ExactRoom(nullptr));
}

// Builds a ROM, a contract computed from it and a RAM state that meets the game-over conditions,
// so that each check can spoil one thing at a time.
class GameOverScene : public ::testing::Test {
 protected:
  void SetUp() override {
    rom.assign(1u << 20, 0);
    // The product alone repeats after 256 bytes; the added term shifts the pattern by one every
    // 512 bytes, so distant stretches of the ROM differ.
    for (u32 i = 0; i < rom.size(); i++) rom[i] = (u8)(i * 7 + (i >> 9));
    std::string error;
    ASSERT_TRUE(rom_contract_fill(rom.data(), (u32)rom.size(), &filled, &error, &kRomScopeNoModules)) << error;
    // Injects the address of a table held in the fixture, so filled has to outlive its use;
    // TearDown withdraws it before the fixture is destroyed.
    rom_contract_inject(&filled.table);
    w = room(2, 64, 64, 0, 0x128000, 0x1A8000, 0x068E90);
    // The mode pointer $02:F1A5 is file offset 0x10000 + 0x71A5 = 0x171A5, the start of the 96
    // bytes altered in the test.
    w.w24(0x0010, 0x02F1A5);
    w.b[0x0013] = 3;
    // 0xBF has bit 7 set and bit 6 clear. The test refuses 0xC0, where both are set, and 0x7F,
    // where bit 7 is clear, and accepts 0x80.
    w.b[0x0500] = 0xBF;
  }
  void TearDown() override { rom_contract_inject(nullptr); }
  std::vector<u8> rom;
  RomContractOwned filled;
  Wram w;
};

TEST_F(GameOverScene, EveryConditionAndTheSpan) {
  EXPECT_TRUE(ZorvekSceneRenderer_GameOver(w.p(), rom.data(), (u32)rom.size()));
  // Each entry changes a single byte of the good state. Room 9 is unknown here because the size
  // and pointers are still room 2's.
  struct Change {
    const char* what;
    u32 addr;
    u8 value;
  } changes[] = {{"hero flags $C0", 0x0500, 0xC0}, {"hero flags $7F", 0x0500, 0x7F}, {"sub-state 2", 0x0013, 2},
                 {"mode low byte", 0x0010, 0xA6},   {"mode bank", 0x0012, 0x03},      {"loading", 0x100E, 1},
                 {"room unknown", 0x048E, 9}};
  for (const Change& c : changes) {
    Wram bad = w;
    bad.b[c.addr] = c.value;
    EXPECT_FALSE(ZorvekSceneRenderer_GameOver(bad.p(), rom.data(), (u32)rom.size())) << c.what;
  }
  Wram low = w;
  low.b[0x0500] = 0x80;
  EXPECT_TRUE(ZorvekSceneRenderer_GameOver(low.p(), rom.data(), (u32)rom.size()));
  // One byte short of the full image is refused, although the mode routine's bytes are all
  // present.
  EXPECT_FALSE(ZorvekSceneRenderer_GameOver(w.p(), rom.data(), (u32)rom.size() - 1));
  EXPECT_FALSE(ZorvekSceneRenderer_GameOver(w.p(), nullptr, (u32)rom.size()));
  EXPECT_FALSE(ZorvekSceneRenderer_GameOver(nullptr, rom.data(), (u32)rom.size()));
  // One byte of the mode routine's 96 changed, first and last.
  for (u32 at : {0x171A5u, 0x171A5u + 95}) {
    std::vector<u8> patched = rom;
    // Inverting the byte guarantees a change whatever the pattern put there.
    patched[at] ^= 0xFF;
    EXPECT_FALSE(ZorvekSceneRenderer_GameOver(w.p(), patched.data(), (u32)patched.size())) << at;
  }
  std::vector<u8> outside = rom;
  // The first byte behind the span. The scene is still recognised, so the check covers those 96
  // bytes and not the whole image.
  outside[0x171A5 + 96] ^= 0xFF;
  EXPECT_TRUE(ZorvekSceneRenderer_GameOver(w.p(), outside.data(), (u32)outside.size()));
  // The shipped (empty) table keeps the scene unrecognised.
  rom_contract_inject(nullptr);
  // RAM and ROM are the same as in the first check, so only the withdrawn table can account for
  // the refusal.
  EXPECT_FALSE(ZorvekSceneRenderer_GameOver(w.p(), rom.data(), (u32)rom.size()));
}

}  // namespace
