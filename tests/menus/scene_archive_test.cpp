// The scenery archive on the synthetic image with its SHA-256 injected as the
// known ROM's: the file's layout (its CRCs recomputed with zlib), the refusals
// that keep a file as it is, the disk check before every save, and the room
// images.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "game/binding/rom_contract.h"
#include "game/menus/exploration_map.h"
#include "game/menus/scene_archive.h"
#include "game/menus/scene_packet.h"
#include "base/digest.h"
#include "runtime/save_slots.h"
#include "tests/menus/exploration_map_support.h"
#include "tests/support/png.h"
#include "tests/support/scene_fixture.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

using maptest::kDefsOffset;
// A record is 74020 bytes of contents followed by a four-byte CRC of them, 74024 in all. Records
// lie back to back behind the 80-byte header, so record i starts at 80 + i * 74024.
constexpr size_t kRecord = 74024;

// A file that cannot be opened yields an empty string, so a missing file shows up as a failed size
// or content check in the test.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// The unnamed stream truncates the file and closes at the end of the statement, so the bytes are
// written out before the next call opens the same path.
void spit(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
// Copies four bytes in the host's order, so the file's little-endian fields read correctly on a
// little-endian host. The caller must keep at + 4 within the string.
u32 le32(const std::string& s, size_t at) {
  u32 v;
  std::memcpy(&v, &s[at], 4);
  return v;
}
void put32(std::string* s, size_t at, u32 v) { std::memcpy(&(*s)[at], &v, 4); }
// Takes a start and a length, not an end. The range must lie within the string, which is why the
// tests assert the file's size before they check its CRCs.
u32 zcrc(const std::string& s, size_t from, size_t length) {
  return (u32)crc32(0, reinterpret_cast<const Bytef*>(s.data() + from), (uInt)length);
}

// Gives each test a synthetic ROM registered as the known one, an empty directory and an archive
// initialised on that ROM. Members are built in declaration order, so rom is complete before known
// takes its bytes.
struct SceneArchive : ::testing::Test {
  maptest::Rom rom = [] {
    maptest::Rom r;
    maptest::point_definitions(r);
    // The varied pattern must come first, because metatile 0 is then overwritten with a plain
    // tile. At eight bytes per metatile, 2048 bytes cover 256 of them.
    for (u32 i = 0; i < 2048; i++) r.b[kDefsOffset + i] = (u8)(i * 7);
    // Metatile 0: tile 1 in each quarter, palette 0.
    for (int q = 0; q < 4; q++) r.b[kDefsOffset + q * 2] = 1, r.b[kDefsOffset + q * 2 + 1] = 0;
    // The table counts widths in units of 8 pixels: 188 * 8 = 1504. A row is 56 bytes long and its
    // width sits at byte 3.
    r.w16(maptest::kTable + 9 * 56 + 3, 188);  // room 9: 1504 x 128
    return r;
  }();
  maptest::KnownRom known{rom.b};
  fs::path dir;
  std::string path;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zv_scenery_" + std::to_string(getpid()));
    // Clears what an aborted run with the same process id may have left; an old archive would
    // change what the first load answers.
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "zorvek-scenery.maps").string();
    // The archive's state sits behind free functions, outside the fixture, so it has to be started
    // anew for each test.
    ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
  }
  void TearDown() override {
    ZorvekSceneRenderer_ArchiveOnRomInit(nullptr, 0);
    fs::remove_all(dir);
  }
  // A picture source that passes the room's checks; `seed` varies its tiles.
  SceneMapSource source(u32 room, u32 seed = 1) {
    // The helper hands out a reference; the edits go through it and the return copies the result,
    // so a test can spoil its own copy afterwards.
    SceneMapSource& m = maptest::scenery_source(rom, room);
    // A tile of 4 bits per pixel takes 16 words, so tile 1 starts at word 16. The low bytes of its
    // first eight words are bit plane 0; all ones there and zeros in the other planes give index
    // 1.
    for (u32 i = 0; i < 8; i++) m.chars[16 + i] = 0x00FF;  // tile 1: colour index 1 everywhere
    // Word 100 belongs to tile 6 (100 / 16), so another seed makes a different source while tile 1
    // stays plain red.
    m.chars[100] = (u16)seed;
    m.cgram[0] = 0x7C00;
    m.cgram[1] = 0x001F;  // red
    return m;
  }
};

TEST_F(SceneArchive, SavedFileHoldsHeaderAndRecordsWithTheirChecksums) {
  // Room 5 goes in before room 2, so the ascending order checked below cannot be the order of
  // insertion.
  ASSERT_TRUE(zorvek_archive_remember(source(5)));
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchivedRoomCount(), 2u);
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), 0) << "no file yet";
  // Save answers 1 when it wrote the file, 0 when nothing had changed and -1 when persistence is
  // blocked.
  ASSERT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  const std::string f = slurp(path);
  ASSERT_EQ(f.size(), 80 + 2 * kRecord);
  EXPECT_EQ(f.substr(0, 8), "ZVSCN001");
  EXPECT_EQ(le32(f, 8), 1u);
  EXPECT_EQ(le32(f, 12), 80u);
  u8 sha[32];
  sha256_compute(rom.b.data(), rom.b.size(), sha);
  EXPECT_EQ(f.substr(16, 32), std::string(reinterpret_cast<char*>(sha), 32));
  EXPECT_EQ(le32(f, 48), 1048576u);
  EXPECT_EQ(le32(f, 52), kRecord);
  EXPECT_EQ(le32(f, 56), 2u);
  EXPECT_EQ(le32(f, 60), 2 * kRecord);
  EXPECT_EQ(le32(f, 64), zcrc(f, 80, 2 * kRecord));
  // The room table's 75 rows of 56 bytes make 4200; this CRC ties the file to the table its rooms
  // were checked against.
  EXPECT_EQ(le32(f, 68), zcrc(std::string(rom.b.begin(), rom.b.end()), maptest::kTable, 4200));
  // The header's CRC covers the 76 bytes before it, the payload CRC at 64 included, so it has to
  // be computed last.
  EXPECT_EQ(le32(f, 76), zcrc(f, 0, 76));
  const std::string rom_bytes(rom.b.begin(), rom.b.end());
  for (u32 i = 0; i < 2; i++) {
    const size_t at = 80 + i * kRecord;
    EXPECT_EQ(le32(f, at), i == 0 ? 2u : 5u) << "rooms ascending";
    EXPECT_EQ(le32(f, at + 32), zcrc(rom_bytes, maptest::kTable + (i == 0 ? 2 : 5) * 56, 56)) << "row CRC";
    EXPECT_EQ(le32(f, at + 74020), zcrc(f, at, 74020)) << "record CRC";
    EXPECT_EQ(le32(f, at + 8), i == 0 ? 512u : 128u) << "width in pixels";
  }
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 0) << "nothing changed";
  EXPECT_EQ(slurp(path), f);

  // The next run reads it back.
  ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), 1);
  EXPECT_EQ(ZorvekSceneRenderer_ArchivedRoomCount(), 2u);
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), 1) << "loaded once; the same path answers again";
  EXPECT_FALSE(ZorvekSceneRenderer_ArchiveDirty());
  EXPECT_TRUE(zorvek_archive_remember(source(2))) << "the same source";
  EXPECT_FALSE(ZorvekSceneRenderer_ArchiveDirty()) << "an unchanged room keeps the archive clean";
  EXPECT_TRUE(zorvek_archive_remember(source(2, 9)));
  EXPECT_TRUE(ZorvekSceneRenderer_ArchiveDirty());
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  // This has to stay the last step: once a second path has blocked persistence, a save would
  // answer -1.
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad("/elsewhere.maps"), -1) << "a second path blocks";
  EXPECT_TRUE(ZorvekSceneRenderer_ArchivePersistenceBlocked());
}

TEST_F(SceneArchive, AFileChangedOnDiskBlocksPersistenceAndStays) {
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  ASSERT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  std::string f = slurp(path);
  // Flips one bit inside the first record. The length stays the same, so only a check of the
  // contents can notice the change.
  f[80 + 5000] ^= 1;
  spit(path, f);
  // A new room makes the archive dirty; without it the save would have nothing to write and could
  // answer 0 instead of reaching the disk check.
  ASSERT_TRUE(zorvek_archive_remember(source(3)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), -1);
  EXPECT_TRUE(ZorvekSceneRenderer_ArchivePersistenceBlocked());
  EXPECT_EQ(slurp(path), f);
  ASSERT_TRUE(zorvek_archive_remember(source(4)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), -1) << "blocked for the run";
  EXPECT_EQ(slurp(path), f);
}

TEST_F(SceneArchive, InvalidFilesAreRefusedAndKept) {
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  ASSERT_TRUE(zorvek_archive_remember(source(3)));
  ASSERT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  const std::string good = slurp(path);
  // Repairs the payload CRC and then the header CRC, which covers it. A case passed through here
  // is therefore not refused merely for a stale checksum in the header.
  auto reheader = [](std::string s) {
    put32(&s, 64, zcrc(s, 80, s.size() - 80));
    put32(&s, 76, zcrc(s, 0, 76));
    return s;
  };
  // Copies the whole first record, its CRC included, over the second. Both records are then valid
  // by themselves and only the repeated room number is wrong.
  std::string dup = good;
  dup.replace(80 + kRecord, kRecord, good.substr(80, kRecord));
  std::string many = good;
  // One more than the 75 rows of the room table; the payload length at 60 is raised to match the
  // count.
  put32(&many, 56, 76);
  put32(&many, 60, 76 * kRecord);
  std::string catalogue = good;
  put32(&catalogue, 68, le32(good, 68) ^ 1);
  std::string bright = good;  // palette colour 0 with bit 15 set, record CRC fixed
  // Colours are little-endian words, so the high byte is at + 1. The 80 is the header's length, as
  // the first record follows it directly.
  bright[80 + 73764 + 1] = (char)0x80;
  put32(&bright, 80 + 74020, zcrc(bright, 80, 74020));
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"76 records", reheader(many)},
      {"a wrong catalogue CRC", reheader(catalogue)},
      {"a trailing byte", good + "x"},
      {"two records of one room", reheader(dup)},
      {"a palette colour out of range", reheader(bright)},
      {"a record CRC off", [&] { std::string s = good; s[80 + 100] ^= 1; return reheader(s); }()},
      {"a short header", good.substr(0, 60)},
  };
  for (const auto& c : cases) {
    spit(path, c.bytes);
    // Each case needs a fresh start, since the refusal of the previous one blocks persistence
    // until the next initialisation.
    ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
    EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), -1) << c.what;
    EXPECT_TRUE(ZorvekSceneRenderer_ArchivePersistenceBlocked()) << c.what;
    // Rooms are still accepted in memory while persistence is blocked. Room 4 also gives the save
    // something to write, so its -1 comes from the block.
    ASSERT_TRUE(zorvek_archive_remember(source(4)));
    EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), -1) << c.what;
    EXPECT_EQ(slurp(path), c.bytes) << c.what << ": kept byte for byte";
  }
  // The good file itself loads.
  spit(path, good);
  ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), 1);
}

TEST_F(SceneArchive, OnlyTheKnownRomAndRoomsThatPassTheirChecksAreKept) {
  SceneMapSource bad = source(2);
  bad.defs[1][7] ^= 1;
  EXPECT_FALSE(zorvek_archive_remember(bad)) << "two different definition copies";
  // Starts again from a good source, so that each refusal has a single cause.
  bad = source(2);
  bad.room_w = 256;
  EXPECT_FALSE(zorvek_archive_remember(bad)) << "another size than the room table's";
  bad = source(2);
  bad.cgram[5] = 0x8000;
  EXPECT_FALSE(zorvek_archive_remember(bad));
  EXPECT_EQ(ZorvekSceneRenderer_ArchivedRoomCount(), 0u);
  // The contract still names the hash of the original bytes, so one flipped bit makes this an
  // unknown ROM. From here on rooms and loads are refused as well.
  rom.b[5] ^= 1;  // another image than the one the contract names
  EXPECT_FALSE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
  EXPECT_FALSE(zorvek_archive_remember(source(2)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveLoad(path.c_str()), -1);
  EXPECT_FALSE(fs::exists(path));
}

// Temporaries left by power cuts, also under this very process id (a container
// where the program is process 1): saving goes on and leaves them alone.
TEST_F(SceneArchive, ALeftoverTemporaryDoesNotStopSaving) {
  const std::string pid = std::to_string(getpid());
  // Three shapes a temporary's name could take: plain, with the process id, and with a counter
  // after the id. Saving must cope with each name being occupied.
  const std::string leftovers[] = {path + ".tmp", path + ".tmp." + pid, path + ".tmp." + pid + ".0"};
  for (const std::string& t : leftovers) spit(t, "left by a power cut");
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  EXPECT_EQ(slurp(path).size(), 80 + kRecord);
  ASSERT_TRUE(zorvek_archive_remember(source(3)));
  EXPECT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1) << "and the next save of the run";
  EXPECT_EQ(slurp(path).size(), 80 + 2 * kRecord);
  for (const std::string& t : leftovers) EXPECT_EQ(slurp(t), "left by a power cut") << t;
}

TEST_F(SceneArchive, RoomImagesAreHalvedBeyond1024Pixels) {
  ASSERT_TRUE(zorvek_archive_remember(source(9)));
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  const u32* px = nullptr;
  int w = 0, h = 0, rw = 0, rh = 0;
  ASSERT_TRUE(ZorvekSceneRenderer_VisitedMapImage(9, &px, &w, &h, &rw, &rh));
  // Width 1504 exceeds 1024, so both sides are halved, the height of 128 included. The last two
  // outputs keep the room's real size.
  EXPECT_EQ(w, 752);
  EXPECT_EQ(h, 64);
  EXPECT_EQ(rw, 1504);
  EXPECT_EQ(rh, 128);
  ASSERT_TRUE(ZorvekSceneRenderer_VisitedMapImage(2, &px, &w, &h, &rw, &rh));
  EXPECT_EQ(w, 512);
  EXPECT_EQ(px[0], 0xFFFF0000u) << "tile 1's colour 1: red";
  // px and w still hold room 2's values here, so the checks below show that a failed lookup clears
  // them.
  EXPECT_FALSE(ZorvekSceneRenderer_VisitedMapImage(3, &px, &w, &h, &rw, &rh)) << "never archived";
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w, 0);
}

TEST_F(SceneArchive, TheMapShowsTheLastVisitOfAnArchivedRoom) {
  // The map takes its files from the save root; pointing it at the test's directory makes the
  // archive land at path.
  ASSERT_TRUE(RtlSetSaveRoot(dir.c_str()));
  ZorvekMap_Init(rom.b.data(), (u32)rom.b.size());
  maptest::Wram w;
  ZorvekMap_Observe(w.p(), 1);
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  ZorvekMap_Command(1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ZorvekMap_PollOpen(0));
  testing::internal::GetCapturedStderr();
  u32* px = nullptr;
  int width = 0, height = 0;
  ASSERT_TRUE(ZorvekMap_Image(&px, &width, &height));
  EXPECT_EQ(px[270 * width + 354], 0xFFFF0000u) << "the room's centre from the archived picture";
  EXPECT_EQ(px[400 * width + 400], 0xFFFF0000u) << "unexplored cells show their scenery too";
  EXPECT_TRUE(zvtest::write_png(zvtest::build_dir() + "/tests/exploration_map_scenery.png", px, width, height, width));
  ZorvekMap_Command(2);  // closing saves both files
  EXPECT_EQ(slurp(path).size(), 80 + kRecord);
  EXPECT_TRUE(fs::exists(dir / "zorvek-exploration.map"));
  // Detaches the map and the save root before TearDown deletes the directory they refer to.
  ZorvekMap_Init(nullptr, 0);
  RtlSetSaveRoot(nullptr);
}

// The binding's commit after a live frame: only a complete, unmosaicked frame
// of this room and generation that shows exactly the map source is archived.
TEST(SceneArchiveCommit, OnlyAFrameShowingTheMapSourceIsArchived) {
  // A setting in the caller's environment could change the renderer under test, so it is removed
  // before the reset.
  unsetenv("ZORVEK_SCENE_RENDERER");
  ZorvekSceneRenderer_Reset();
  {
    zvtest::SceneRig rig;
    rig.scene(zvtest::kSceneRoom2, 100, 150, 0);
    for (u32 r = 0; r < 75; r++) {
      u8* row = &rig.rom[maptest::kTable + r * 56];
      // Width and height in units of 8 pixels: 64 makes room 2 512 x 512, and 16 makes the others
      // 128 x 128.
      row[3] = row[5] = r == 2 ? 64 : 16;
      for (int at : {25, 37}) row[at] = 0x90, row[at + 1] = 0x8E, row[at + 2] = 0x06;  // $06:8E90
    }
    // Must follow the edits to the table, because the contract has to name the ROM as it is
    // finally used.
    maptest::KnownRom known(rig.rom);
    ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rig.rom.data(), (u32)rig.rom.size()));
    const u64 g = RtlStateGeneration();
    EXPECT_FALSE(ZorvekSceneRenderer_ArchiveCommit(2, g)) << "no frame yet";
    rig.draw();
    // The refused commits come before the good one on the same drawn frame, which shows that a
    // refusal neither archives anything nor uses up the frame.
    EXPECT_FALSE(ZorvekSceneRenderer_ArchiveCommit(3, g)) << "another room";
    EXPECT_FALSE(ZorvekSceneRenderer_ArchiveCommit(2, g + 1)) << "another generation";
    EXPECT_EQ(ZorvekSceneRenderer_ArchivedRoomCount(), 0u);
    EXPECT_TRUE(ZorvekSceneRenderer_ArchiveCommit(2, g));
    EXPECT_EQ(ZorvekSceneRenderer_ArchivedRoomCount(), 1u);
    EXPECT_TRUE(ZorvekSceneRenderer_ArchiveDirty());
    const u32* px = nullptr;
    int w = 0, h = 0, rw = 0, rh = 0;
    ASSERT_TRUE(ZorvekSceneRenderer_VisitedMapImage(2, &px, &w, &h, &rw, &rh));
    EXPECT_EQ(w, 512);
    // The room image shows the console's pixels at the camera's place (between
    // the HUD's lines).
    int differ = 0;
    // The camera is at (100, 150), so screen pixel (x, y) is room pixel (100 + x, 150 + y). The
    // picture is not halved at 512 wide, and the mask drops its alpha byte before comparing.
    for (int y = 56; y < 191; y++)
      for (int x = 0; x < 256; x++) differ += (px[(150 + y) * w + 100 + x] & 0xFFFFFF) != rig.px(x, y);
    EXPECT_EQ(differ, 0);
    rig.reg(0x06, 0x3F);  // mosaic
    // The register write affects only what is drawn afterwards, so a new frame is needed before
    // the commit can see the mosaic.
    rig.draw(2);
    EXPECT_FALSE(ZorvekSceneRenderer_ArchiveCommit(2, g)) << "a mosaic frame";
    // Lets go of the ROM while the rig that owns its bytes still exists; the rig ends with this
    // block.
    ZorvekSceneRenderer_ArchiveOnRomInit(nullptr, 0);
  }
  ZorvekSceneRenderer_Reset();
}

}  // namespace
