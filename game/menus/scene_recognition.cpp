// Room recognition for the scene renderer: the room descriptor copy at
// $0050-$008D, the room id at $048E, and two tables of the rooms whose
// resources are known.
#include "game/menus/scene_recognition.h"

#include "game/binding/rom_contract.h"

namespace {

// Both readers take the low byte first, so the bytes 80 00 (hex) at $0053 read as a width of 128.
// They do not check the address; the callers below pass fixed offsets inside work RAM.
u32 rd16(const u8* w, u32 a) { return w[a] | (u32)w[a + 1] << 8; }
u32 rd24(const u8* w, u32 a) { return w[a] | (u32)w[a + 1] << 8 | (u32)w[a + 2] << 16; }

// Room descriptor fields.
constexpr u32 kKind = 0x0050, kWidth = 0x0053, kHeight = 0x0055, kTiles = 0x0057, kSecond = 0x005D,
              kBg1Defs = 0x0069, kBg2Defs = 0x0075, kParallaxA = 0x007E, kParallaxB = 0x0081, kBg1Map = 0x0088,
              kBg2Map = 0x008B, kRoom = 0x048E, kMode = 0x0010, kSubState = 0x0013, kHeroFlags = 0x0500,
              kLoading = 0x100E;
// The descriptor's two map pointers must equal these addresses or the room is refused. They lie
// 0x4000 bytes apart, the size of one 128 x 128 map with one byte per metatile.
constexpr u32 kBg1MapBuffer = 0x7F0000, kBg2MapBuffer = 0x7F4000;
constexpr u32 kGameOverMode = 0x02F1A5;
constexpr u32 kRomSize = 1u << 20;

// A set of 24-bit resource pointers that several rooms may share. The fields stand in another
// order than the arguments of resources(), and all are u32, so a mix-up would still compile.
struct Family {
  u32 tiles, second, defs;  // $0057, $005D, $0069
};
// Rooms refer to an entry by its position: rooms 50, 51 and 52 all carry index 2. New entries
// belong at the end, because one inserted earlier would shift the entries that the rows of kRooms
// mean.
const Family kFamilies[47] = {
    {0x15A43D, 0x1B84D8, 0x078C00}, {0x15A43D, 0x1BA17D, 0x0794DC}, {0x15B8AC, 0x1BA17D, 0x079C14},
    {0x15C815, 0x1CC387, 0x07A0D8}, {0x13D745, 0x1DB67E, 0x06D090}, {0x13D745, 0x1B8000, 0x06D090},
    {0x12E794, 0x1DB67E, 0x06D984}, {0x14ABBE, 0x1A94FE, 0x06CB0C}, {0x14C061, 0x1AAED9, 0x06DC14},
    {0x14C061, 0x19AF50, 0x06DC14}, {0x14C061, 0x1AED4A, 0x06DC14}, {0x14D33D, 0x1ABF2D, 0x06E2F8},
    {0x12B297, 0x1AAED9, 0x06999C}, {0x12EE12, 0x1DC859, 0x06E5AC}, {0x149197, 0x18AFB0, 0x06B3C4},
    {0x12B297, 0x199F6C, 0x06999C}, {0x13A421, 0x1D9B77, 0x06A310}, {0x12DA6C, 0x1D9B77, 0x06A97C},
    {0x148000, 0x1C8000, 0x06AD44}, {0x12DA6C, 0x18A0B2, 0x06A97C}, {0x12DA6C, 0x199F6C, 0x06A97C},
    {0x168000, 0x188000, 0x06B874}, {0x13B55D, 0x188000, 0x06BC74}, {0x13C716, 0x1C92F5, 0x06C294},
    {0x14A1BC, 0x1C92F5, 0x06C880}, {0x13C716, 0x1CADA9, 0x06C294}, {0x14DE0A, 0x1ADBB7, 0x06EC64},
    {0x13F001, 0x1CB607, 0x06F20C}, {0x158000, 0x1CB7F8, 0x07848C}, {0x158000, 0x1DD5C7, 0x07848C},
    {0x14EDD5, 0x1CB7F8, 0x06F694}, {0x15918D, 0x1CB7F8, 0x078860}, {0x15D7E5, 0x1BB982, 0x07A5A0},
    {0x15D7E5, 0x1AED4A, 0x07A5A0}, {0x168ED1, 0x199F6C, 0x07AB38}, {0x15E7FB, 0x1CD41D, 0x07ADD8},
    {0x138000, 0x198000, 0x068000}, {0x128B77, 0x19C637, 0x069298}, {0x148000, 0x18C636, 0x06AD44},
    {0x13C716, 0x19E0DD, 0x06C294}, {0x14C061, 0x1BD63D, 0x06DC14}, {0x14DE0A, 0x1CEAC1, 0x06EC64},
    {0x15F529, 0x1BE46B, 0x06FC3C}, {0x15F529, 0x18E0A7, 0x06FC3C}, {0x158000, 0x19FD1D, 0x07848C},
    {0x15A43D, 0x1CFA11, 0x0794DC}, {0x15C815, 0x1CADA9, 0x07A0D8},
};

// Id, size and kind together select a row; the family index then gives the resources to compare.
// In kind 0 rows the parallax pointers are zero and are not compared.
struct AdditionalRoom {
  u16 room, width, height;
  u8 family, kind;
  u32 parallax_a, parallax_b;  // kind 1 only
};
// Ids 9 to 74 appear once each, in no particular order. Rooms 0 to 8 have their own tests in
// scene_resources.
const AdditionalRoom kRooms[66] = {
    {44, 256, 192, 0, 0, 0, 0},
    {45, 128, 64, 0, 0, 0, 0},
    {46, 128, 64, 0, 0, 0, 0},
    {47, 256, 192, 1, 0, 0, 0},
    {48, 64, 64, 1, 0, 0, 0},
    {49, 64, 64, 1, 0, 0, 0},
    {50, 256, 192, 2, 0, 0, 0},
    {51, 96, 64, 2, 0, 0, 0},
    {52, 128, 64, 2, 0, 0, 0},
    {53, 256, 192, 3, 0, 0, 0},
    {54, 96, 64, 3, 0, 0, 0},
    {55, 96, 64, 3, 0, 0, 0},
    {25, 128, 128, 4, 0, 0, 0},
    {26, 32, 32, 4, 0, 0, 0},
    {27, 32, 64, 5, 0, 0, 0},
    {28, 96, 128, 6, 0, 0, 0},
    {24, 192, 224, 7, 0, 0, 0},
    {29, 128, 128, 7, 0, 0, 0},
    {30, 128, 128, 8, 0, 0, 0},
    {31, 64, 64, 8, 0, 0, 0},
    {32, 128, 128, 9, 0, 0, 0},
    {33, 64, 64, 10, 0, 0, 0},
    {34, 128, 128, 11, 0, 0, 0},
    {35, 64, 64, 12, 0, 0, 0},
    {36, 96, 96, 13, 0, 0, 0},
    {37, 64, 64, 14, 0, 0, 0},
    {9, 128, 128, 15, 0, 0, 0},
    {10, 128, 128, 16, 0, 0, 0},
    {11, 256, 256, 17, 0, 0, 0},
    {12, 192, 224, 18, 1, 0x14FB7F, 0x169CF6},
    {13, 256, 256, 19, 0, 0, 0},
    {14, 32, 32, 20, 0, 0, 0},
    {15, 32, 32, 20, 0, 0, 0},
    {16, 256, 256, 14, 0, 0, 0},
    {17, 128, 160, 21, 0, 0, 0},
    {18, 64, 256, 22, 1, 0x13F633, 0x13FA19},
    {19, 64, 256, 22, 1, 0x13F633, 0x13FA19},
    {20, 128, 256, 23, 0, 0, 0},
    {21, 128, 128, 23, 0, 0, 0},
    {22, 64, 64, 24, 0, 0, 0},
    {23, 96, 96, 25, 0, 0, 0},
    {38, 256, 256, 26, 0, 0, 0},
    {39, 64, 96, 27, 0, 0, 0},
    {40, 224, 256, 28, 1, 0x14F82E, 0x12FE89},
    {41, 32, 64, 29, 1, 0x14F82E, 0x12FE89},
    {42, 64, 160, 30, 1, 0x13FD84, 0x11FE76},
    {43, 128, 160, 31, 0, 0, 0},
    {56, 224, 160, 32, 0, 0, 0},
    {57, 128, 96, 32, 0, 0, 0},
    {58, 128, 64, 33, 0, 0, 0},
    {59, 32, 32, 32, 0, 0, 0},
    {60, 96, 64, 34, 0, 0, 0},
    {61, 32, 64, 34, 0, 0, 0},
    {62, 256, 256, 35, 0, 0, 0},
    {63, 192, 192, 36, 0, 0, 0},
    {64, 32, 32, 37, 0, 0, 0},
    {65, 32, 32, 38, 0, 0, 0},
    {66, 32, 32, 39, 0, 0, 0},
    {67, 32, 32, 40, 0, 0, 0},
    {68, 32, 64, 41, 0, 0, 0},
    {69, 32, 32, 33, 0, 0, 0},
    {70, 32, 32, 42, 0, 0, 0},
    {71, 32, 32, 43, 0, 0, 0},
    {72, 32, 32, 44, 0, 0, 0},
    {73, 32, 32, 45, 0, 0, 0},
    {74, 32, 32, 46, 0, 0, 0},
};

bool map_buffers(const u8* w) { return rd24(w, kBg1Map) == kBg1MapBuffer && rd24(w, kBg2Map) == kBg2MapBuffer; }

bool sized(const u8* w, u32 width, u32 height) { return rd16(w, kWidth) == width && rd16(w, kHeight) == height; }

// The arguments run tiles, defs, second. BG2's definition pointer is not looked at here; callers
// compare it with BG1's themselves.
bool resources(const u8* w, u32 tiles, u32 defs, u32 second) {
  return rd24(w, kTiles) == tiles && rd24(w, kBg1Defs) == defs && rd24(w, kSecond) == second;
}

// Room 7's parallax layout (its own resources and both parallax pointers).
bool room7_layout(const u8* w) {
  // Both parallax pointers must name the same address. Neither the room kind nor the map buffers
  // are tested here, so the callers do that where it matters.
  return rd16(w, kRoom) == 7 && sized(w, 128, 128) && resources(w, 0x129E89, 0x069720, 0x1A906F) &&
         rd24(w, kParallaxA) == 0x11FB7D && rd24(w, kParallaxB) == 0x11FB7D;
}

}  // namespace

bool ZorvekSceneRenderer_AdditionalRoom(const u8* w) {
  if (!w || !map_buffers(w)) return false;
  const u32 room = rd16(w, kRoom), width = rd16(w, kWidth), height = rd16(w, kHeight), kind = w[kKind];
  for (const AdditionalRoom& r : kRooms) {
    if (r.room != room || r.width != width || r.height != height || r.kind != kind) continue;
    // The first row that fits the room decides alone.
    const Family& f = kFamilies[r.family];
    // A family stores one definition pointer, so BG2's pointer is held against BG1's rather than
    // against the table.
    if (!resources(w, f.tiles, f.defs, f.second) || rd24(w, kBg2Defs) != rd24(w, kBg1Defs)) return false;
    if (r.kind == 0) return true;
    return rd24(w, kParallaxA) == r.parallax_a && rd24(w, kParallaxB) == r.parallax_b;
  }
  return false;
}

bool ZorvekSceneRenderer_ParallaxRoom(const u8* w) {
  if (!w) return false;
  // The table lookup compares the kind as well, so a kind 1 room can only match a row that lists
  // parallax pointers, and those are then checked.
  if (w[kKind] == 1) return ZorvekSceneRenderer_AdditionalRoom(w);
  if (w[kKind] == 2) return map_buffers(w) && rd24(w, kBg2Defs) == rd24(w, kBg1Defs) && room7_layout(w);
  return false;
}

// Tests common to every room come first, then the id picks the branch with the expected size and
// pointers. On failure *rom_offset keeps its old value. The room kind is not tested for rooms 0 to
// 8; ExactRoom adds that.
bool scene_resources(const u8* w, u32* rom_offset) {
  if (!w || !map_buffers(w) || rd24(w, kBg1Defs) != rd24(w, kBg2Defs)) return false;
  const u32 room = rd16(w, kRoom), width = rd16(w, kWidth), height = rd16(w, kHeight);
  bool ok = false;
  if (room == 2 && sized(w, 64, 64) && resources(w, 0x128000, 0x068E90, 0x1A8000)) {
    ok = true;
  } else if (room == 1 && sized(w, 64, 96) && resources(w, 0x139A7A, 0x0689E0, 0x1A8000)) {
    ok = true;
  } else if (room == 0 && resources(w, 0x138000, 0x068000, 0x198000)) {
    // The overworld's own resources decide on the size alone.
    if (width < 1 || width > 256 || height < 1 || height > 256) return false;
    // Any size from 1 to 256 each way passes here, while ExactRoom accepts the overworld only at
    // 192 x 192.
    ok = true;
  } else if (ZorvekSceneRenderer_AdditionalRoom(w)) {
    ok = true;
  } else if (room >= 3 && room <= 6) {
    // Indexed by room - 3, so room 5 must be 192 x 160. These four rooms share one set of
    // resources.
    static const u16 kSizes[4][2] = {{224, 204}, {96, 32}, {192, 160}, {64, 32}};
    ok = sized(w, kSizes[room - 3][0], kSizes[room - 3][1]) && resources(w, 0x128B77, 0x069298, 0x1D8000);
  } else if (room == 7) {
    ok = room7_layout(w);
  } else if (room == 8) {
    ok = sized(w, 192, 128) && resources(w, 0x12B297, 0x06999C, 0x1891E4);
  }
  if (ok && rom_offset) *rom_offset = rom_contract_lorom_offset(rd24(w, kBg1Defs));
  return ok;
}

// Stricter than scene_resources: it also pins the overworld's size and demands the kind that fits
// the layout. That is 2 for room 7's parallax layout, 1 for other parallax rooms and 0 for the
// rest, so a kind 3 room fails.
bool ZorvekSceneRenderer_ExactRoom(const u8* w) {
  if (!w) return false;
  if (rd16(w, kRoom) == 0 && !sized(w, 192, 192)) return false;
  if (!scene_resources(w, nullptr)) return false;
  const bool parallax = ZorvekSceneRenderer_ParallaxRoom(w);
  const u32 expected = parallax && rd16(w, kRoom) == 7 ? 2 : parallax ? 1 : 0;
  return w[kKind] == expected;
}

bool ZorvekSceneRenderer_GameOver(const u8* w, const u8* rom, u32 rom_size) {
  if (!w || !rom || rom_size != kRomSize) return false;
  // The mode is read as three bytes, $0010 to $0012, and the sub-state is the byte right after
  // them.
  if (rd24(w, kMode) != kGameOverMode || w[kSubState] != 3) return false;
  // As a signed byte the flags must be -65 or less, which means 0x80 to 0xBF: bit 7 set and bit 6
  // clear. 0xBF passes; 0xC0 (-64) and 0x7F (127) do not.
  if ((i8)w[kHeroFlags] > -65 || w[kLoading] != 0) return false;
  // The ROM contract is consulted only once the work RAM tests have passed.
  return rom_contract_holds(kContractSceneGameOver, rom, rom_size) && scene_resources(w, nullptr);
}
