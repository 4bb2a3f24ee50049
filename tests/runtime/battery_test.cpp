// Battery RAM file: rotation to .bak, partial reads, recovery after an
// interrupted write, and fault injection that must never lose the previous file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/atomic_file_faults.h"
#include "guest/cpu_bus.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "runtime/save_slots.h"
#include "tests/runtime/savestate_fixture.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;

namespace {

std::vector<u8> bytes_of(u8 seed, size_t n) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++) v[i] = (u8)(i * 13 + seed);
  return v;
}

void put(const fs::path& p, const std::vector<u8>& v) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write((const char*)v.data(), (std::streamsize)v.size());
}

class Battery : public ::testing::Test {
 public:
  fs::path dir;
  std::vector<u8> sram = std::vector<u8>(2048);
  std::string srm, bak, tmp;

  void SetUp() override {
    dir = statetest::scratch_dir("battery");
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(RtlSetSaveRoot(dir.string().c_str()));
    srm = (dir / "save.srm").string();
    bak = srm + ".bak";
    tmp = srm + ".tmp";
    g_sram = sram.data();
    g_sram_size = (u32)sram.size();
    g_rtl_game_info = nullptr;
  }
  void TearDown() override {
    rtl_sram_set_crash_before_step(0);
    RtlSetSaveRoot(nullptr);
    g_sram = nullptr;
    g_sram_size = 0;
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
  }
  // Battery RAM contents in place (g_sram points at the buffer).
  void set_sram(u8 seed) {
    std::vector<u8> v = bytes_of(seed, sram.size());
    std::copy(v.begin(), v.end(), sram.begin());
  }
  // What the next start-up would read.
  std::vector<u8> read_at_start() {
    std::fill(sram.begin(), sram.end(), 0);
    RtlReadSram();
    return sram;
  }
};

TEST_F(Battery, WriteRotatesThePreviousFileToBak) {
  set_sram(1);
  ASSERT_TRUE(RtlWriteSram());
  EXPECT_EQ(zvtest::read_file(srm), bytes_of(1, 2048));
  EXPECT_FALSE(fs::exists(bak));  // nothing to keep on the first write
  EXPECT_FALSE(fs::exists(tmp));

  set_sram(2);
  ASSERT_TRUE(RtlWriteSram());
  EXPECT_EQ(zvtest::read_file(srm), bytes_of(2, 2048));
  EXPECT_EQ(zvtest::read_file(bak), bytes_of(1, 2048));
  EXPECT_EQ(read_at_start(), bytes_of(2, 2048));
}

TEST_F(Battery, ShortFileIsReadPartlyAndReported) {
  for (size_t length : {100, 0}) {  // an empty file too: nothing is copied from it
    put(srm, bytes_of(3, length));
    std::fill(sram.begin(), sram.end(), 0x55);
    testing::internal::CaptureStderr();
    RtlReadSram();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error reading " + srm), std::string::npos) << err;
    EXPECT_TRUE(std::equal(sram.begin(), sram.begin() + length, bytes_of(3, length).begin()));
    EXPECT_EQ(sram[length], 0x55);
  }
}

TEST_F(Battery, MissingFileLeavesStartUpContent) {
  std::fill(sram.begin(), sram.end(), 0x77);
  RtlReadSram();
  EXPECT_EQ(sram, std::vector<u8>(2048, 0x77));
}

PlatformFileFault create_fails(u32 nth) {
  PlatformFileFault f;
  f.by_op = true;
  f.op = PlatformFileOp::create;
  f.fail_at = nth;
  return f;
}

// Each fault leaves the previous contents readable at the next start.
TEST_F(Battery, FaultsDuringAWriteNeverLoseThePreviousContents) {
  struct Case {
    const char* name;
    void (*arrange)(Battery*);
  };
  const Case cases[] = {
      // The backup is written first, then the file itself.
      {"the file's temporary cannot be created", [](Battery*) { platform_file_faults_arm(create_fails(2)); }},
      {"the backup's temporary cannot be created", [](Battery*) { platform_file_faults_arm(create_fails(1)); }},
      {"crash before the backup copy", [](Battery*) { rtl_sram_set_crash_before_step(1); }},
      {"crash before publishing", [](Battery*) { rtl_sram_set_crash_before_step(2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    set_sram(1);
    ASSERT_TRUE(RtlWriteSram());
    c.arrange(this);
    set_sram(2);
    EXPECT_FALSE(RtlWriteSram());
    platform_file_faults_disarm();
    rtl_sram_set_crash_before_step(0);
    EXPECT_EQ(zvtest::read_file(srm), bytes_of(1, 2048));
    EXPECT_EQ(read_at_start(), bytes_of(1, 2048));
  }
}

TEST_F(Battery, ReadOnlyFolderKeepsThePreviousFile) {
  set_sram(1);
  ASSERT_TRUE(RtlWriteSram());
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  {
    FILE* probe = std::fopen((dir / "probe").string().c_str(), "wb");
    if (probe) {
      std::fclose(probe);
      GTEST_SKIP() << "running with rights that ignore folder permissions";
    }
  }
  set_sram(2);
  EXPECT_FALSE(RtlWriteSram());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
  EXPECT_EQ(read_at_start(), bytes_of(1, 2048));
}

// A crash between "rename the old file to .bak" and "rename .tmp over the
// target" leaves no save.srm; the next start must use the backup, and the next
// write must not delete it before a new file stands.
TEST_F(Battery, StartAfterAnInterruptedRotationRecoversFromBak) {
  put(bak, bytes_of(1, 2048));
  put(tmp, bytes_of(2, 1000));  // possibly incomplete: never trusted
  EXPECT_EQ(read_at_start(), bytes_of(1, 2048));

  set_sram(3);
  ASSERT_TRUE(RtlWriteSram());
  EXPECT_EQ(zvtest::read_file(srm), bytes_of(3, 2048));
  EXPECT_EQ(zvtest::read_file(bak), bytes_of(1, 2048));

  // A cut save.srm next to a whole backup also falls back.
  put(srm, bytes_of(4, 10));
  EXPECT_EQ(read_at_start(), bytes_of(1, 2048));
}

TEST_F(Battery, ImageWriteRefusesBadArguments) {
  EXPECT_FALSE(RtlWriteSramImage(nullptr, "x", 1));
  EXPECT_FALSE(RtlWriteSramImage("", "x", 1));
  EXPECT_FALSE(RtlWriteSramImage(srm.c_str(), nullptr, 1));
  std::string too_long = (dir / std::string(120, 'n')).string();
  EXPECT_FALSE(RtlWriteSramImage(too_long.c_str(), "x", 1));
  EXPECT_TRUE(RtlWriteSramImage(srm.c_str(), nullptr, 0));
  EXPECT_EQ(fs::file_size(srm), 0u);
  g_sram = nullptr;
  EXPECT_TRUE(RtlWriteSram());  // nothing to write
}

TEST_F(Battery, LegacyFileIsMigratedOnce) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  RtlSetSaveRoot(nullptr);
  fs::create_directories("saves");
  put("saves/zorvek.srm", bytes_of(5, 2048));
  GameInfo gi{};
  gi.title_id = "zorvek";
  g_rtl_game_info = &gi;
  EXPECT_EQ(read_at_start(), bytes_of(5, 2048));
  EXPECT_EQ(zvtest::read_file("saves/save.srm"), bytes_of(5, 2048));
  EXPECT_TRUE(fs::exists("saves/zorvek.srm"));
  put("saves/zorvek.srm", bytes_of(6, 2048));  // save.srm exists now: no second copy
  EXPECT_EQ(read_at_start(), bytes_of(5, 2048));
  g_rtl_game_info = nullptr;
  fs::current_path(cwd);
}

// A console with no title registered, or one with an empty name, has no legacy
// file to look for: the battery RAM is read from save.srm alone.
TEST_F(Battery, NoTitleMeansNoLegacyFile) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  RtlSetSaveRoot(nullptr);
  fs::create_directories("saves");
  put("saves/.srm", bytes_of(7, 2048));
  GameInfo unnamed{};
  unnamed.title_id = "";
  for (const GameInfo* gi : {(const GameInfo*)nullptr, (const GameInfo*)&unnamed}) {
    SCOPED_TRACE(gi ? "empty title" : "no title");
    g_rtl_game_info = gi;
    EXPECT_NE(read_at_start(), bytes_of(7, 2048));
    EXPECT_FALSE(fs::exists("saves/save.srm"));
  }
  g_rtl_game_info = nullptr;
  fs::current_path(cwd);
}

// A huge (sparse) file at the battery RAM path is read only as far as the
// battery RAM reaches, kept whole as the backup on the next write, and a huge
// legacy file is not copied.
TEST_F(Battery, OversizedFilesAreNeverReadWhole) {
  const u64 huge = 64ull << 30;
  put(srm, bytes_of(9, 2048));
  std::error_code ec;
  fs::resize_file(srm, huge, ec);
  if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
  EXPECT_EQ(read_at_start(), bytes_of(9, 2048));

  set_sram(10);
  ASSERT_TRUE(RtlWriteSram());
  EXPECT_EQ(zvtest::read_file(srm), bytes_of(10, 2048));
  EXPECT_EQ(fs::file_size(bak), huge);

  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  RtlSetSaveRoot(nullptr);
  fs::create_directories("saves");
  put("saves/zorvek.srm", bytes_of(11, 2048));
  fs::resize_file("saves/zorvek.srm", huge);
  RtlMigrateLegacySram("zorvek");
  EXPECT_FALSE(fs::exists("saves/save.srm"));
  fs::current_path(cwd);
}

TEST_F(Battery, FixedStatusExitWritesTheBatteryRam) {
  set_sram(7);
  RtlReadSram();  // installs the exit writer (no file yet: content kept)
  set_sram(8);
  EXPECT_EXIT(RtlFatalExit(86), testing::ExitedWithCode(86), "");
  EXPECT_EQ(zvtest::read_file(srm), bytes_of(8, 2048));
  RtlSetFatalExitBatteryWriter(nullptr);
}

// The backup stands in only when it is whole: beside a missing or cut save.srm a
// short backup is not taken, and the battery RAM keeps what it had (the start-up
// content, or the cut file's bytes as far as they go).
TEST_F(Battery, AShortBackupIsNeverTakenForTheBatteryRam) {
  put(bak, bytes_of(1, 1000));
  EXPECT_EQ(read_at_start(), std::vector<u8>(2048, 0));
  put(srm, bytes_of(4, 10));
  std::vector<u8> want(2048, 0);
  std::copy_n(bytes_of(4, 10).begin(), 10, want.begin());
  EXPECT_EQ(read_at_start(), want);
}

// A legacy battery file belongs to the default save folder: with the saves kept
// elsewhere it is neither copied nor read, and nothing is written into saves/.
TEST_F(Battery, LegacyFileIsLeftAloneUnderAnotherSaveRoot) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  ASSERT_TRUE(RtlSetSaveRoot("elsewhere"));
  fs::create_directories("saves");
  put("saves/zorvek.srm", bytes_of(5, 2048));
  GameInfo gi{};
  gi.title_id = "zorvek";
  g_rtl_game_info = &gi;
  EXPECT_EQ(read_at_start(), std::vector<u8>(2048, 0));
  EXPECT_FALSE(fs::exists("saves/save.srm"));
  g_rtl_game_info = nullptr;
  fs::current_path(cwd);
}

}  // namespace
