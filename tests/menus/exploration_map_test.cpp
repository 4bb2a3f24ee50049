// The exploration map's catalogue, cell recording and file on a synthetic
// image: what makes the catalogue unavailable, which cells one observation
// explores and with which ground kind, and that a damaged file is the
// player's (kept byte for byte, never written back).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "game/menus/exploration_map.h"
#include "present/features/osd.h"
#include "runtime/save_slots.h"
#include "tests/menus/exploration_map_support.h"

namespace fs = std::filesystem;
using maptest::cell;
using maptest::Rom;
using maptest::Wram;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

u32 fnv(const std::string& s, size_t from) {
  u32 h = 2166136261u;
  for (size_t i = from; i < s.size(); i++) h = (h ^ (u8)s[i]) * 16777619u;
  return h;
}

struct ExplorationMap : ::testing::Test {
  Rom rom;
  Wram w;
  maptest::ScratchSaveRoot root{"zv_map"};
  const fs::path& dir = root.dir;
  fs::path file() const { return dir / "zorvek-exploration.map"; }
  void init() { ZorvekMap_Init(rom.b.data(), (u32)rom.b.size()); }
  // One observation, its standard error returned.
  std::string observe(u64 generation = 1) {
    testing::internal::CaptureStderr();
    ZorvekMap_Observe(w.p(), generation);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(ExplorationMap, CatalogueReadsNamesExitsAndChestsInsideTheirRooms) {
  rom.exit(2, 0, 3, 4, 9);
  rom.exit(2, 1, 16, 0, 9);  // x 512: outside the 512-pixel room, dropped
  rom.exit(2, 2, 0, 15, 5);
  rom.chest(2, 0, 1, 1, 10);
  rom.chest(2, 1, 20, 1, 11);  // outside
  rom.name(3, {'A', 'B' + 28, 254, 'C', 255});
  init();
  ASSERT_TRUE(zorvek_map_available());
  const MapRoom* r = zorvek_map_room(2);
  EXPECT_EQ(r->width, 512);
  EXPECT_EQ(r->height, 512);
  EXPECT_STREQ(r->name, "ROOM C");
  EXPECT_STREQ(zorvek_map_room(3)->name, "AB C") << "codes 93-118 are the same capitals";
  ASSERT_EQ(r->exit_count, 2u);
  EXPECT_EQ(r->exits[0].x, 3 * 32 + 16);
  EXPECT_EQ(r->exits[0].y, 4 * 32 + 16);
  EXPECT_EQ(r->exits[1].destination, 5);
  ASSERT_EQ(zorvek_map_chest_count(), 1u);
  EXPECT_EQ(zorvek_map_chest(0)->x, 48);
  EXPECT_EQ(zorvek_map_chest(0)->flag, 10);
}

TEST_F(ExplorationMap, AnyBrokenTableLeavesTheMapUnavailable) {
  const struct {
    const char* what;
    void (*spoil)(Rom&);
  } cases[] = {
      {"a 31-letter name",
       [](Rom& r) { r.name(4, std::vector<u8>(31, 'A')); r.b[maptest::lorom(4, 0x8100 + 4 * 32) + 31] = 255; }},
      {"a letter outside the text code", [](Rom& r) { r.name(4, {'A', 200, 255}); }},
      {"an exit entry past the end of its bank", [](Rom& r) {
         r.w16(maptest::kExits + 6 * 2, 0xFFF8);
         r.w16(maptest::lorom(5, 0xFFF8), 1);
       }},
      {"an exit list in the bank's RAM half", [](Rom& r) { r.w16(maptest::kExits + 6 * 2, 0x7FF0); }},
      {"a destination above 74", [](Rom& r) { r.exit(2, 0, 1, 1, 75); }},
      {"no end marker among 64 exits", [](Rom& r) {
         for (u32 i = 0; i < 64; i++) r.exit(74, i, 1, 1, 3);
         r.w16(maptest::lorom(5, Rom::exit_list(74) + 64 * 11), 0);
       }},
      {"a 129th chest", [](Rom& r) {
         for (u32 i = 0; i < 129; i++) r.chest(i / 2, i % 2, 1, 1, (u8)(i % 128));
       }},
      {"a chest flag of 128", [](Rom& r) { r.chest(5, 0, 1, 1, 128); }},
      {"a chest of kind 4", [](Rom& r) { r.chest(5, 0, 1, 1, 3, 4); }},
      {"a room of zero width", [](Rom& r) { r.w16(maptest::kTable + 9 * 56 + 3, 0); }},
      {"a room 2056 pixels high", [](Rom& r) { r.w16(maptest::kTable + 9 * 56 + 5, 257); }},
  };
  {
    Rom ok;
    for (u32 i = 0; i < 128; i++) ok.chest(i / 2, i % 2, 1, 1, (u8)i);
    ZorvekMap_Init(ok.b.data(), (u32)ok.b.size());
    EXPECT_TRUE(zorvek_map_available()) << "128 chests fit";
    ok.name(4, std::vector<u8>(30, 'A'));
    ok.b[maptest::lorom(4, 0x8100 + 4 * 32) + 30] = 255;
    ZorvekMap_Init(ok.b.data(), (u32)ok.b.size());
    EXPECT_TRUE(zorvek_map_available()) << "30 letters fit";
  }
  for (const auto& c : cases) {
    Rom r;
    c.spoil(r);
    ZorvekMap_Init(r.b.data(), (u32)r.b.size());
    EXPECT_FALSE(zorvek_map_available()) << c.what;
    ZorvekMap_Observe(w.p(), 1);
    EXPECT_EQ(zorvek_map_current(), kMapRooms) << c.what << ": nothing is recorded";
  }
  ZorvekMap_Init(rom.b.data(), 1048575);
  EXPECT_FALSE(zorvek_map_available()) << "an image of another size";
  // The map key on such an image says why nothing opens, and opens nothing.
  ZorvekMap_Command(1);
  EXPECT_STREQ(snes_osd_message(), "No map for this game image");
  EXPECT_FALSE(ZorvekMap_PollOpen(0));
}

TEST_F(ExplorationMap, HeroNearTheCornerExploresOnlyTheCellsInsideTheRoom) {
  init();
  observe();
  ASSERT_EQ(zorvek_map_current(), 2u);
  u32 explored = 0;
  for (u32 y = 0; y < 128; y++)
    for (u32 x = 0; x < 128; x++)
      if (cell(2, x, y)) {
        explored++;
        EXPECT_TRUE(y <= 5 && x <= 6) << x << "," << y;
      }
  EXPECT_EQ(explored, 6u * 7u);
  EXPECT_EQ(cell(2, 0, 0), 0x81) << "the hero's own cell";
  EXPECT_EQ(cell(2, 1, 0), 0x01);
  EXPECT_TRUE(zorvek_map_dirty());

  // The far corner: nothing beyond the room's 32 x 32 cells.
  w.hero(511, 511);
  observe();
  EXPECT_EQ(cell(2, 31, 31), 0x81);
  for (u32 i = 32; i < 128; i++) EXPECT_EQ(cell(2, i, 31) | cell(2, 31, i), 0) << i;
  explored = 0;
  for (u32 i = 0; i < kMapCellsPerRoom; i++) explored += cell(2, i % 128, i / 128) != 0;
  EXPECT_EQ(explored, 2 * 6u * 7u) << "rows 26-31, columns 25-31 more";
  EXPECT_NE(cell(2, 25, 26), 0);
}

TEST_F(ExplorationMap, GroundKindsComeFromTheAttributeBitsAndStoodCellsKeepTheirMark) {
  init();
  w.metatile(1, 0, 2);
  w.metatile(2, 0, 3);
  observe();
  EXPECT_EQ(cell(2, 0, 0), 0x81) << "none of the four bytes: kind 1";
  EXPECT_EQ(cell(2, 1, 0), 0x02) << "all four: kind 2";
  EXPECT_EQ(cell(2, 2, 0), 0x03) << "some: kind 3";
  // The ground changes under a cell once stood on, seen from elsewhere.
  w.metatile(0, 0, 2);
  w.hero(40, 8);
  observe();
  EXPECT_EQ(cell(2, 0, 0), 0x82);
  EXPECT_EQ(cell(2, 2, 0), 0x83);
  // Attribute bytes outside the ROM leave a cell as it was.
  w.w24(0x0078, 0x0E7FFC);  // metatile 0's bytes fall below $8000
  w.metatile(15, 0, 0);
  w.hero(200, 8);
  observe();
  EXPECT_EQ(cell(2, 15, 0), 0);
  EXPECT_EQ(cell(2, 16, 0), 0x01) << "metatile 1 reads metatile 0's bytes at $0E:8000";
}

TEST_F(ExplorationMap, OnlyAnOrdinaryRoomInPlayIsRecorded) {
  rom.chest(2, 0, 1, 1, 9);
  init();
  const struct {
    const char* what;
    void (*spoil)(Wram&);
  } cases[] = {
      {"loading", [](Wram& w) { w.b[0x100E] = 1; }},
      {"hero record inactive", [](Wram& w) { w.b[0x0500] = 0xBF; }},
      {"no hero", [](Wram& w) { w.w16(0x0520, 0); }},
      {"room 75", [](Wram& w) { w.w16(0x048E, 75); }},
      {"unrecognised resources", [](Wram& w) { w.w24(0x0057, 0x128001); }},
      {"another size than the catalogue's", [](Wram& w) { w.w16(0x0053, 63); }},
      {"hero outside the room", [](Wram& w) { w.hero(512, 8); }},
  };
  for (const auto& c : cases) {
    Wram bad;
    c.spoil(bad);
    ZorvekMap_Observe(w.p(), 1);
    ASSERT_EQ(zorvek_map_current(), 2u);
    ZorvekMap_Observe(bad.p(), 1);
    EXPECT_EQ(zorvek_map_current(), kMapRooms) << c.what;
  }
  // Chest flag 9 is bit 6 of $04C1.
  w.b[0x04C1] = 0x40;
  ZorvekMap_Observe(w.p(), 1);
  EXPECT_EQ(zorvek_map_chest(0)->opened, 1);
  w.b[0x04C1] = 0xBF;
  ZorvekMap_Observe(w.p(), 1);
  EXPECT_EQ(zorvek_map_chest(0)->opened, 0);
}

TEST_F(ExplorationMap, SavedCellsComeBackAfterTheNextStart) {
  init();
  observe();
  ZorvekMap_Save();
  EXPECT_FALSE(zorvek_map_dirty());
  const std::string bytes = slurp(file());
  ASSERT_EQ(bytes.size(), (size_t)kMapFileSize);
  EXPECT_EQ(bytes.substr(0, 8), "ZVMAP001");
  u32 size = 0, sum = 0;
  std::memcpy(&size, &bytes[8], 4);
  std::memcpy(&sum, &bytes[12], 4);
  EXPECT_EQ(size, kMapCellBytes);
  EXPECT_EQ(sum, fnv(bytes, 16));
  EXPECT_EQ((u8)bytes[16 + 2 * 16384], 0x81);
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    EXPECT_EQ(e.path().filename(), "zorvek-exploration.map") << "no temporary left behind";

  init();
  w.hero(300, 300);
  EXPECT_EQ(observe(), "");
  EXPECT_EQ(cell(2, 0, 0), 0x81) << "the file's cells are back";
  EXPECT_EQ(cell(2, 18, 18), 0x81);
  ZorvekMap_Save();
  EXPECT_EQ(slurp(file()).size(), (size_t)kMapFileSize);
  EXPECT_NE(slurp(file()), bytes);
}

// An invalid file is the player's: it is moved aside byte for byte, the overlay
// is told once where it went, and the new map is saved again (in this run and
// the next); a file that cannot be moved is kept in place and never written.
TEST_F(ExplorationMap, AnInvalidFileIsKeptAsideAndTheNewMapIsSaved) {
  init();
  observe();
  ZorvekMap_Save();
  const std::string good = slurp(file());
  auto resum = [](std::string s) {
    const u32 h = fnv(s, 16);
    std::memcpy(&s[12], &h, 4);
    return s;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"last cell byte $04", resum(good.substr(0, good.size() - 1) + "\x04")},
      {"one byte more", good + "x"},
      {"one byte less", resum(good.substr(0, good.size() - 1))},
      {"another magic", "ZVMAP002" + good.substr(8)},
      {"a wrong body size", resum(good.substr(0, 8) + std::string("\x01\xC0\x12\x00", 4) + good.substr(12))},
      {"a wrong checksum", good.substr(0, 12) + "\0\0\0\0" + good.substr(16)},
      {"a header alone", good.substr(0, 16)},
      {"empty", ""},
  };
  const fs::path aside = file().string() + ".unreadable";
  for (const auto& c : cases) {
    spit(file(), c.bytes);
    init();
    w.hero(200, 200);
    EXPECT_EQ(observe(), "[zorvek_map] invalid exploration preserved: " + file().string() + " (moved to " +
                             aside.string() + ")\n[zorvek_map] a new exploration map begins\n")
        << c.what;
    EXPECT_FALSE(zorvek_map_save_invalid()) << c.what;
    EXPECT_EQ(slurp(aside), c.bytes) << c.what << ": kept byte for byte";
    EXPECT_EQ(std::string(zorvek_map_take_file_notice()),
              "Map file unreadable: kept as " + aside.string() + "; a new map begins")
        << c.what;
    EXPECT_STREQ(zorvek_map_take_file_notice(), "") << c.what << ": said once";
    EXPECT_EQ(cell(2, 0, 0), 0) << c.what << ": the map starts empty";
    EXPECT_EQ(cell(2, 12, 12), 0x81) << c.what << ": but still records";
    EXPECT_EQ(observe(), "") << c.what << ": reported once";
    ZorvekMap_Save();
    EXPECT_EQ(slurp(file()).size(), (size_t)kMapFileSize) << c.what << ": the new map is saved";
    init();
    EXPECT_EQ(observe(), "") << c.what << ": and read at the next start";
    EXPECT_EQ(cell(2, 12, 12), 0x81) << c.what;
    fs::remove(aside);
    w.hero(8, 8);
  }
  // A second unreadable file does not replace the first one set aside.
  spit(file(), "first");
  init();
  observe();
  spit(file(), "second");
  init();
  observe();
  EXPECT_EQ(slurp(aside), "first");
  EXPECT_EQ(slurp(file().string() + ".unreadable.2"), "second");
  fs::remove(aside);
  fs::remove(file().string() + ".unreadable.2");
  // A file that exists but cannot be read as one (here a folder) is kept too.
  fs::remove(file());
  fs::create_directory(file());
  init();
  EXPECT_NE(observe().find("invalid exploration preserved"), std::string::npos);
  EXPECT_TRUE(zorvek_map_save_invalid());
  EXPECT_STREQ(zorvek_map_take_file_notice(), "Map file unreadable: kept as it is; this map is not saved");
  ZorvekMap_Save();
  EXPECT_TRUE(fs::is_directory(file()));
}

// Exploration is written during play, not only when the map closes or the
// program ends: after a minute of play (3,600 frames) and at a room change, so
// a crash loses at most a minute of it.
TEST_F(ExplorationMap, PlayWritesTheFileEveryMinuteAndAtEachRoomChange) {
  // Room 1 as the game shapes it (64 x 96 units), to walk into.
  rom.w16(maptest::kTable + 1 * 56 + 3, 64);
  rom.w16(maptest::kTable + 1 * 56 + 5, 96);
  init();
  w.hero(200, 200);
  for (int f = 1; f < 3600; f++) ZorvekMap_Observe(w.p(), 1);
  EXPECT_FALSE(fs::exists(file())) << "not before a minute of play";
  ZorvekMap_Observe(w.p(), 1);
  ASSERT_TRUE(fs::exists(file())) << "after a minute of play";
  EXPECT_EQ((u8)slurp(file())[16 + 2 * 16384 + 12 * 128 + 12], 0x81);
  EXPECT_FALSE(zorvek_map_dirty());

  // New cells, then the hero goes through a door: written at once.
  w.hero(400, 400);
  ZorvekMap_Observe(w.p(), 1);
  ASSERT_TRUE(zorvek_map_dirty());
  Wram other;
  other.w16(0x048E, 1);
  other.w16(0x0053, 64);
  other.w16(0x0055, 96);
  other.w24(0x0057, 0x139A7A);
  other.w24(0x0069, 0x0689E0);
  other.w24(0x0075, 0x0689E0);
  ZorvekMap_Observe(other.p(), 1);
  ASSERT_EQ(zorvek_map_current(), 1u);
  EXPECT_EQ((u8)slurp(file())[16 + 2 * 16384 + 25 * 128 + 25], 0x81) << "the room left is in the file";
}

TEST_F(ExplorationMap, AGenerationChangeForgetsTheRoomAndClosesTheMapUnsaved) {
  init();
  observe(1);
  zorvek_map_open_for_tests(2);
  ASSERT_TRUE(ZorvekMap_IsOpen());
  w.b[0x100E] = 1;  // not in play in the new generation
  observe(2);
  EXPECT_FALSE(ZorvekMap_IsOpen());
  EXPECT_EQ(zorvek_map_current(), kMapRooms);
  EXPECT_EQ(zorvek_map_generation(), 2u);
  EXPECT_FALSE(fs::exists(file())) << "closing by a generation change does not save";
}

}  // namespace
