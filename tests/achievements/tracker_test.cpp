// The achievement tracker: the profile folder and its lock, the progress
// file's layout and refusals, and the worker that applies queued events.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "game/menus/achievements.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison
// instead of throwing.
std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the next Init opens it.
  std::ofstream(p, std::ios::binary) << bytes;
}

// Catalogue order, which is also the order of the rows in the file: fresh() builds its text from
// this list and is compared byte for byte. The index is the row number, so "level.2" is row 7 and
// "gold.1000" row 21.
const char* const kIds[] = {"boss.vaskor",  "boss.quilleth", "boss.morvath",       "boss.pelgor",
                            "boss.xandrel", "boss.ruvenne",  "boss.kordrake",      "level.2",
                            "level.5",      "level.10",      "level.20",           "level.30",
                            "treasure.1",   "treasure.10",   "treasure.25",        "tablet.faith",
                            "tablet.wish",  "tablet.hope",   "tablet.all",         "quest.tablet-spell",
                            "quest.orrick-home", "gold.1000", "gold.5000",         "gold.10000",
                            "story.finished",    "secret.wrong-game"};

// Progress and time are passed as text so that a case can write numbers the parser must refuse,
// such as "1.5" or "-1".
std::string row(const std::string& id, const std::string& progress = "0", const std::string& at = "0") {
  return "{\"id\":\"" + id + "\",\"progress\":" + progress + ",\"unlockedAt\":" + at + "}";
}

// The document of a fresh profile, with `extra` elements after the 26 rows.
std::string document(const std::string& elements) {
  // Written without spaces or a final newline, since the tests compare whole files. An empty
  // argument gives an empty list of achievements.
  return "{\"schemaVersion\":1,\"gameId\":\"zorvek\",\"editionId\":\"native-qol\",\"seedId\":null,"
         "\"catalogVersion\":1,\"achievements\":[" +
         elements + "]}";
}
// Puts no separator before extra, so a caller starts it with a comma, as in "," + row("z").
std::string fresh(const std::string& extra = "") {
  std::string rows;
  for (const char* id : kIds) rows += (rows.empty() ? "" : ",") + row(id);
  return document(rows + extra);
}

// Whether the document holds row `id` at `target` with a non-zero unlock time.
bool unlocked(const std::string& text, const std::string& id, u32 target) {
  const std::string head = "{\"id\":\"" + id + "\",\"progress\":" + std::to_string(target) + ",\"unlockedAt\":";
  const size_t at = text.find(head);
  // The first digit decides: a locked row has "0" there, and a real time never starts with 0. The
  // check for npos has to come first, or the index would lie outside the text.
  return at != std::string::npos && text[at + head.size()] >= '1' && text[at + head.size()] <= '9';
}

class Tracker : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the folder unique, so tests running side by side do not share
    // a profile or its lock.
    root = fs::temp_directory_path() / ("zv_achievements_" + std::to_string(getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    // The path below root mirrors the document: gameId, editionId, and "unseeded" for a seedId of
    // null. It is only computed here; creating it is left to Init or to the test itself.
    folder = root / "Achievements/zorvek/native-qol/unseeded";
    file = folder / "progress.json";
  }
  void TearDown() override {
    // Runs after a failed ASSERT too, so no session or worker carries over into the next test, and
    // it comes before the folder is removed. Some tests have already shut down by then, so a
    // second call must do no harm.
    ZorvekAchievements_Shutdown();
    fs::remove_all(root);
  }
  fs::path root, folder, file;
};

TEST_F(Tracker, FirstRunCreatesTheFolderChainAndAFreshFile) {
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_STREQ(ZorvekAchievements_Status(), "Tracking locally");
  // Init itself stores the file with all 26 rows locked, before any event arrives.
  EXPECT_EQ(read_bytes(file), fresh());
  EXPECT_TRUE(fs::is_regular_file(file.string() + ".lock"));
  EXPECT_EQ(ZorvekAchievements_ProfilePath(), file.string());
  EXPECT_EQ(ZorvekAchievements_Count(), 26u);
  AchievementRowView v;
  ASSERT_TRUE(ZorvekAchievements_GetRow(25, &v));
  EXPECT_TRUE(v.secret);
  EXPECT_FALSE(ZorvekAchievements_GetRow(26, &v));
  // An unlock reaches the file, the snapshot and the notice ring, in row order.
  ZorvekAchievements_Queue("player.level", 7);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 2u);
  // 99 is no row number, so a pop that returned true without setting r would be noticed.
  u32 r = 99;
  ASSERT_TRUE(ZorvekAchievements_PopNotice(&r));
  EXPECT_EQ(r, 7u);
  ASSERT_TRUE(ZorvekAchievements_PopNotice(&r));
  EXPECT_EQ(r, 8u);
  EXPECT_FALSE(ZorvekAchievements_PopNotice(&r));
  // Row 9 is level.10: level 7 unlocks rows 7 and 8 and leaves this one at 7 of 10, with time 0 in
  // the file.
  ASSERT_TRUE(ZorvekAchievements_GetRow(9, &v));
  EXPECT_EQ(v.progress, 7u);
  const std::string text = read_bytes(file);
  EXPECT_NE(text.find(row("level.10", "7")), std::string::npos) << text;
  // The next session reads it back.
  ZorvekAchievements_Shutdown();
  EXPECT_STREQ(ZorvekAchievements_Status(), "Achievements unavailable");
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 2u);
  // Unlocks read back from the file are not announced a second time.
  EXPECT_FALSE(ZorvekAchievements_PopNotice(&r));
}

TEST_F(Tracker, RefusedFilesAreKeptByteForByte) {
  std::string first26;
  for (const char* id : kIds) first26 += (first26.empty() ? "" : ",") + row(id);
  std::string big = fresh();
  // The spaces go in just before the closing "]}", where JSON allows them, so size is the only
  // reason to refuse this text.
  big.insert(big.size() - 2, std::string(32768 - big.size(), ' '));
  // Each text departs from an accepted document in one respect. The escaped NUL is six ordinary
  // characters inside an id, while the NUL byte is a real one after the end, built with
  // std::string(1, '\0') because a plain literal would stop short of it. 253402300800 is the first
  // second of the year 10000 in Unix time.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"extra root member", document(row("level.2")).insert(1, "\"x\":1,")},
      {"duplicated id", document(row("level.2") + "," + row("level.2"))},
      {"fractional progress", document(row("level.5", "1.5"))},
      {"negative time", document(row("level.5", "0", "-1"))},
      {"upper-case id", document(row("Level.5"))},
      {"32768 bytes", big},
      {"escaped NUL", document(row("foreign.a\\u0000"))},
      {"NUL byte", document(row("level.5")) + std::string(1, '\0')},
      {"unlocked without its time", document(row("level.5", "5", "0"))},
      {"time past 9999", document(row("level.5", "5", "253402300800"))},
      {"trailing newline", document(row("level.5")) + "\n"},
      {"other game", document("").replace(document("").find("zorvek"), 6, "zorvak")},
      {"member missing", document(R"({"id":"level.5","progress":0})")},
      {"seed set", document("").replace(document("").find("null"), 4, "\"s\"")},
      {"129 elements", [] {
         // The rows are well formed and their ids, "x.0" to "x.128", are distinct, so only their
         // number can cause the refusal.
         std::string rows;
         for (int i = 0; i < 129; ++i) rows += (i ? "," : "") + row("x." + std::to_string(i));
         return document(rows);
       }()},
      {"not json", "progress"},
  };
  ASSERT_EQ(big.size(), 32768u);
  for (const auto& c : cases) {
    write_bytes(file, c.text);
    EXPECT_FALSE(ZorvekAchievements_Init(root.c_str(), false)) << c.name;
    EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsFileRefused) << c.name;
    // With the file refused, neither a queued event nor the shutdown may write. The bytes are
    // compared after both, to catch a late store as well.
    ZorvekAchievements_Queue("player.level", 9);
    ZorvekAchievements_Shutdown();
    EXPECT_EQ(read_bytes(file), c.text) << c.name << ": the file changed";
  }
  // Accepted: an empty list, and a list with foreign ids, which survive stores.
  write_bytes(file, document(""));
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 0u);
  ZorvekAchievements_Shutdown();
  write_bytes(file, document(row("other.one", "3", "12") + "," + row("level.2", "2", "40") + "," + row("z")));
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 1u);
  // Forces a store, so the rewritten file can be checked.
  ZorvekAchievements_Queue("player.gold", 5);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  // The store puts the 26 catalogue rows first and the foreign ones after them in their old order.
  // So level.2, which stood between the two foreign rows, moves to its catalogue place and keeps
  // its time of 40.
  std::string expect = fresh("," + row("other.one", "3", "12") + "," + row("z"));
  expect.replace(expect.find(row("level.2")), row("level.2").size(), row("level.2", "2", "40"));
  // The quote that closes the id is part of the search text, so "gold.1000" does not match
  // "gold.10000". One gold event moves all three gold rows to 5.
  expect.replace(expect.find(row("gold.1000")), row("gold.1000").size(), row("gold.1000", "5"));
  expect.replace(expect.find(row("gold.5000")), row("gold.5000").size(), row("gold.5000", "5"));
  expect.replace(expect.find(row("gold.10000")), row("gold.10000").size(), row("gold.10000", "5"));
  EXPECT_EQ(read_bytes(file), expect);
}

TEST_F(Tracker, FolderRefusals) {
  // A relative path is refused, and so is a null one below.
  EXPECT_FALSE(ZorvekAchievements_Init("saves", false));
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsNotSaved);
  EXPECT_FALSE(ZorvekAchievements_Init(nullptr, false));
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsNotSaved);
  // A symbolic link anywhere in the chain is not followed.
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "Achievements");
  EXPECT_FALSE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsNotSaved);
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  // Removes the link itself, not the folder it points to.
  fs::remove(root / "Achievements");
  // Nor a progress file that is a link.
  fs::create_directories(folder);
  // The target is a valid fresh document, so the refusal can only come from the link.
  write_bytes(root / "real.json", fresh());
  fs::create_symlink(root / "real.json", file);
  EXPECT_FALSE(ZorvekAchievements_Init(root.c_str(), false));
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsNotSaved);
  // A diagnostic session touches nothing.
  fs::remove_all(root / "Achievements");
  EXPECT_TRUE(ZorvekAchievements_Init(root.c_str(), true));
  EXPECT_STREQ(ZorvekAchievements_Status(), "Tracking disabled for this diagnostic session");
  EXPECT_FALSE(fs::exists(root / "Achievements"));
}

TEST_F(Tracker, AnotherProcessHoldingTheLockIsLeftAlone) {
  int go[2], result[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(result), 0);
  // Forks before the parent's Init, so the child inherits neither a session nor the lock and has
  // to try for the lock itself.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    // Blocks until the parent, by then holding the lock, writes its byte. Exit codes 100 and 101
    // tell a failed read and an Init that wrongly succeeded from the status expected below.
    if (read(go[0], &c, 1) != 1) _exit(100);
    const bool ok = ZorvekAchievements_Init(root.c_str(), false);
    const u32 status = ZorvekAchievements_StatusCode();
    ZorvekAchievements_Queue("player.level", 30);
    // _exit skips the fixture's TearDown, which would otherwise delete the folder the parent is
    // still using.
    _exit(ok ? 101 : (int)status);
  }
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  const std::string before = read_bytes(file);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), (int)kAchievementsOwnedElsewhere);
  EXPECT_STREQ(ZorvekAchievements_Status(), "Tracking locally");
  EXPECT_EQ(read_bytes(file), before);
  for (int fd : {go[0], go[1], result[0], result[1]}) close(fd);
}

TEST_F(Tracker, QueuedEventsMergeAndShutdownDrains) {
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  // Init has already stored a fresh file, so the test counts stores from here.
  const u32 first = ZorvekAchievements_TestStores();
  // Holding the worker keeps the three gold events waiting together. They end in one store with
  // 900, the highest value and not the last one.
  ZorvekAchievements_TestHoldWorker(true);
  ZorvekAchievements_Queue("player.gold", 120);
  ZorvekAchievements_Queue("player.gold", 900);
  ZorvekAchievements_Queue("player.gold", 300);
  ZorvekAchievements_TestHoldWorker(false);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  EXPECT_EQ(ZorvekAchievements_TestStores(), first + 1);
  AchievementRowView v;
  ASSERT_TRUE(ZorvekAchievements_GetRow(21, &v));
  EXPECT_EQ(v.progress, 900u);
  // Shutting down right after queueing still stores the event.
  ZorvekAchievements_TestHoldWorker(true);
  ZorvekAchievements_Queue("boss.3", 1);
  // The worker is still held here, so the shutdown has to get the waiting event stored in spite of
  // the hold.
  ZorvekAchievements_Shutdown();
  EXPECT_TRUE(unlocked(read_bytes(file), "boss.pelgor", 1));
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsUnavailable);
}

TEST_F(Tracker, QueueOverflowStopsTracking) {
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  ZorvekAchievements_TestHoldWorker(true);
  // Static storage keeps every key valid until after TearDown, whatever the queue does with the
  // pointers. The 33 keys differ, so no two events can merge, and none of them belongs to a
  // catalogue row.
  static std::string keys[33];
  for (int i = 0; i < 33; ++i) {
    keys[i] = "k." + std::to_string(i);
    ZorvekAchievements_Queue(keys[i].c_str(), 1);
  }
  EXPECT_EQ(ZorvekAchievements_StatusCode(), (u32)kAchievementsWorkerFailed);
  ZorvekAchievements_TestHoldWorker(false);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  // The overflow ends tracking for the session: level 9 would unlock two rows, yet nothing unlocks
  // and the file stays fresh.
  ZorvekAchievements_Queue("player.level", 9);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 0u);
  EXPECT_EQ(read_bytes(file), fresh());
}

// Many threads queueing against the worker (run under the thread sanitizer
// too): every unlock is stored once and the file ends whole.
TEST_F(Tracker, StressAgainstTheWorker) {
  ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false));
  // Starts at 2 before either thread exists, so the reading loop cannot take a late start for the
  // end.
  std::atomic<int> producing{2};
  std::thread a([&] {
    // Runs from 5 to 10000 in steps of 5 and so reaches the targets 1000, 5000 and 10000 exactly.
    for (u32 g = 1; g <= 2000; ++g) ZorvekAchievements_Queue("player.gold", g * 5);
    --producing;
  });
  std::thread b([&] {
    for (u32 l = 1; l <= 50; ++l) {
      ZorvekAchievements_Queue("player.level", l);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    --producing;
  });
  // The page and the toasts read while the worker stores.
  u32 popped = 0;
  AchievementRowView v;
  // While a producer is running, the idle check is skipped, because the worker may be idle for a
  // moment between two events. Afterwards WaitIdle(0) polls without waiting.
  while (producing > 0 || !ZorvekAchievements_WaitIdle(0)) {
    u32 r;
    popped += ZorvekAchievements_PopNotice(&r);
    ZorvekAchievements_Unlocked();
    ZorvekAchievements_GetRow(21, &v);
  }
  a.join();
  b.join();
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(20000));
  u32 r;
  while (ZorvekAchievements_PopNotice(&r)) ++popped;
  // Five level rows (2, 5, 10, 20, 30) and three gold rows.
  EXPECT_EQ(popped, 8u) << "each unlock is noticed once";
  ZorvekAchievements_Shutdown();
  const std::string text = read_bytes(file);
  const struct {
    const char* id;
    u32 target;
  } rows[] = {{"level.2", 2},     {"level.30", 30},    {"gold.1000", 1000},
              {"gold.5000", 5000}, {"gold.10000", 10000}};
  for (const auto& r : rows) EXPECT_TRUE(unlocked(text, r.id, r.target)) << r.id << " in " << text;
  AchievementCore core;
  AchievementForeignRow foreign[kAchievementMaxForeign];
  u32 foreign_count = 0;
  // The core needs its catalogue before the parser can restore rows into it. Reading the file with
  // the game's own parser shows that it ended whole, beyond the text searches above.
  ASSERT_TRUE(ca_init(&core, zorvek_definitions, kZorvekAchievementCount, nullptr, nullptr, nullptr));
  EXPECT_TRUE(zorvek_progress_parse(text.data(), text.size(), &core, foreign, &foreign_count));
  EXPECT_EQ(ca_unlocked(&core), 8u);
}

}  // namespace
