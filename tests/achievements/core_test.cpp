// The achievement core: catalogue validation, restoring stored rows, and the
// store-then-commit-then-notify order of events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/menus/achievement_core.h"

namespace {

// One object is the context of both callbacks: persist replaces proposed at each store, while
// notify keeps adding to notified. With fail set, the rows are still recorded but the store is
// reported as failed.
struct Recorder {
  int stores = 0;
  bool fail = false;
  std::vector<AchievementProgress> proposed;
  std::vector<std::string> notified;
};

bool persist(void* ctx, const AchievementProgress* p, u32 count) {
  auto* r = static_cast<Recorder*>(ctx);
  ++r->stores;
  // Copies the rows, so a test can still compare this proposal after the core has changed or
  // another store has followed.
  r->proposed.assign(p, p + count);
  return !r->fail;
}
void notify(void* ctx, const AchievementDef* row, const AchievementProgress* p) {
  auto* r = static_cast<Recorder*>(ctx);
  // Joins id and unlock time, as in "level.2@1000", so one vector comparison checks which rows
  // were notified, in what order and with what time.
  r->notified.push_back(std::string(row->id) + "@" + std::to_string(p->unlocked_at));
}

// The last field is the kind: rows of kind 1 rise to the highest value reported, the row of kind 0
// adds the values up. Three rows share the key "player.level", so one event can move all three.
// The tests index core.progress by this order.
const AchievementDef kLevels[] = {{"level.2", "t", "d", "player.level", 2, 1},
                                  {"level.5", "t", "d", "player.level", 5, 1},
                                  {"level.10", "t", "d", "player.level", 10, 1},
                                  {"count.10", "t", "d", "tick", 10, 0}};

TEST(AchievementCore, CatalogueValidation) {
  // The cases keep pointers from c_str(), so both strings must outlive the table.
  const std::string id81(81, 'a'), id80(80, 'a');
  struct Case {
    const char* name;
    AchievementDef change;
    u32 count;
    bool ok;
  } cases[] = {
      {"valid", {"b", "t", "d", "e", 1, 1}, 2, true},
      {"repeated event key", {"b", "t", "d", "e.same", 1, 0}, 2, true},
      {"80 characters", {id80.c_str(), "t", "d", "e", 1, 1}, 2, true},
      {"65 rows", {"b", "t", "d", "e", 1, 1}, 65, false},
      {"no rows", {"b", "t", "d", "e", 1, 1}, 0, false},
      {"upper-case id", {"Boss", "t", "d", "e", 1, 1}, 2, false},
      {"81 characters", {id81.c_str(), "t", "d", "e", 1, 1}, 2, false},
      {"empty event key", {"b", "t", "d", "", 1, 1}, 2, false},
      {"null id", {nullptr, "t", "d", "e", 1, 1}, 2, false},
      {"null title", {"b", nullptr, "d", "e", 1, 1}, 2, false},
      {"null description", {"b", "t", nullptr, "e", 1, 1}, 2, false},
      {"zero target", {"b", "t", "d", "e", 0, 1}, 2, false},
      {"kind 2", {"b", "t", "d", "e", 1, 2}, 2, false},
      {"repeated id", {"a", "t", "d", "e", 1, 1}, 2, false},
      {"space in key", {"b", "t", "d", "e f", 1, 1}, 2, false},
  };
  for (const Case& c : cases) {
    // All 65 rows exist in every case, so passing a count of 65 stays within the array.
    std::vector<AchievementDef> rows(65, AchievementDef{"x", "t", "d", "e.same", 1, 1});
    for (size_t i = 0; i < rows.size(); ++i) rows[i].id = i == 0 ? "a" : nullptr;
    std::vector<std::string> ids;
    for (size_t i = 2; i < rows.size(); ++i) ids.push_back("r" + std::to_string(i));
    // Takes the pointers only once ids has stopped growing: a push_back that reallocates would
    // move the strings and could leave earlier c_str() pointers dangling. Row 2 gets ids[0], which
    // is "r2".
    for (size_t i = 2; i < rows.size(); ++i) rows[i].id = ids[i - 2].c_str();
    // Row 1 is the one under test. Row 0 keeps the id "a" and the key "e.same", which the
    // repeated-id and repeated-key cases share.
    rows[1] = c.change;
    AchievementCore core;
    // With a known pattern in the core, a write by a refused ca_init shows up against the copy,
    // and an accepted one has to clear the old bytes itself for the count to be 0.
    std::memset(&core, 0x5a, sizeof core);
    const AchievementCore before = core;
    EXPECT_EQ(ca_init(&core, rows.data(), c.count, nullptr, nullptr, nullptr), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(std::memcmp(&core, &before, sizeof core), 0) << c.name << ": core touched";
    } else {
      EXPECT_EQ(ca_unlocked(&core), 0u) << c.name;
    }
  }
  AchievementCore core;
  EXPECT_TRUE(ca_init(&core, zorvek_definitions, kZorvekAchievementCount, nullptr, nullptr, nullptr));
  EXPECT_FALSE(ca_init(nullptr, kLevels, 4, nullptr, nullptr, nullptr));
  EXPECT_FALSE(ca_init(&core, nullptr, 4, nullptr, nullptr, nullptr));
  EXPECT_EQ(ca_unlocked(nullptr), 0u);
}

// A stored row is either locked, with time 0 and progress below the target, or unlocked, with a
// time and progress equal to the target. For level.5, 5 at time 0, 3 at time 99 and 6 at time 99
// break this, while 3 at time 0 keeps it.
TEST(AchievementCore, RestoreRefusesInconsistentRows) {
  AchievementCore core;
  ASSERT_TRUE(ca_init(&core, kLevels, 4, nullptr, nullptr, nullptr));
  struct Case {
    const char* id;
    u32 progress;
    u64 at;
    bool ok;
  } cases[] = {{"level.5", 5, 0, false},   {"level.5", 3, 99, false}, {"level.5", 6, 99, false},
               {"Level.5", 3, 0, false},   {"level.7", 0, 0, false},  {nullptr, 0, 0, false},
               {"level.5", 3, 0, true},    {"level.2", 2, 77, true}};
  for (const Case& c : cases) EXPECT_EQ(ca_restore(&core, c.id, c.progress, c.at), c.ok) << (c.id ? c.id : "null");
  EXPECT_EQ(core.progress[1].progress, 3u);
  EXPECT_EQ(core.progress[0].unlocked_at, 77u);
  EXPECT_EQ(ca_unlocked(&core), 1u);
}

TEST(AchievementCore, EventStoresOnceThenNotifiesInRowOrder) {
  Recorder rec;
  AchievementCore core;
  ASSERT_TRUE(ca_init(&core, kLevels, 4, persist, notify, &rec));
  // 7 passes the targets 2 and 5, so two rows unlock in a single store; level.10 keeps 7 of 10 and
  // no time.
  ASSERT_TRUE(ca_event(&core, "player.level", 7, 1000));
  EXPECT_EQ(rec.stores, 1);
  EXPECT_EQ(rec.notified, (std::vector<std::string>{"level.2@1000", "level.5@1000"}));
  EXPECT_EQ(core.progress[2].progress, 7u);
  EXPECT_EQ(core.progress[2].unlocked_at, 0u);
  // A lower value, or an unknown key, changes nothing and stores nothing.
  EXPECT_TRUE(ca_event(&core, "player.level", 6, 1001));
  EXPECT_TRUE(ca_event(&core, "nothing", 6, 1001));
  EXPECT_EQ(rec.stores, 1);
  // Unlocked rows keep their time; the rest rises to the target.
  ASSERT_TRUE(ca_event(&core, "player.level", 50, 2000));
  EXPECT_EQ(core.progress[0].unlocked_at, 1000u);
  EXPECT_EQ(core.progress[2].progress, 10u);
  EXPECT_EQ(core.progress[2].unlocked_at, 2000u);
  // Counters add, up to the target.
  ASSERT_TRUE(ca_event(&core, "tick", 8, 3000));
  // 8 + 5 = 13 is cut to the target 10, and the unlock takes the time of the event that completed
  // it.
  ASSERT_TRUE(ca_event(&core, "tick", 5, 3001));
  EXPECT_EQ(core.progress[3].progress, 10u);
  EXPECT_EQ(core.progress[3].unlocked_at, 3001u);
  EXPECT_EQ(ca_unlocked(&core), 4u);
  // A zero timestamp is refused even when nothing would change.
  EXPECT_FALSE(ca_event(&core, "nothing", 1, 0));
  EXPECT_FALSE(ca_event(&core, nullptr, 1, 5));
  EXPECT_FALSE(ca_event(nullptr, "tick", 1, 5));
}

TEST(AchievementCore, FailedStoreChangesNothingAndRepeats) {
  Recorder rec;
  rec.fail = true;
  AchievementCore core;
  ASSERT_TRUE(ca_init(&core, kLevels, 4, persist, notify, &rec));
  EXPECT_FALSE(ca_event(&core, "player.level", 7, 1000));
  const std::vector<AchievementProgress> first = rec.proposed;
  EXPECT_EQ(ca_unlocked(&core), 0u);
  EXPECT_EQ(core.progress[2].progress, 0u);
  EXPECT_TRUE(rec.notified.empty());
  EXPECT_FALSE(ca_event(&core, "player.level", 7, 1000));
  ASSERT_EQ(rec.proposed.size(), first.size());
  // The failed store left the core as it was, so the same event must propose the same bytes again.
  EXPECT_EQ(std::memcmp(rec.proposed.data(), first.data(), first.size() * sizeof first[0]), 0);
  rec.fail = false;
  EXPECT_TRUE(ca_event(&core, "player.level", 7, 1000));
  EXPECT_EQ(rec.notified.size(), 2u);
}

TEST(AchievementCore, GameCatalogue) {
  AchievementCore core;
  ASSERT_TRUE(ca_init(&core, zorvek_definitions, kZorvekAchievementCount, nullptr, nullptr, nullptr));
  for (const AchievementDef& r : zorvek_definitions) {
    EXPECT_EQ(r.kind, 1u) << r.id;
    // The toast wraps titles into two lines of 14 characters; the page wraps
    // descriptions into two of 78.
    EXPECT_LE(std::strlen(r.title), 28u) << r.id;
    EXPECT_LE(std::strlen(r.description), 156u) << r.id;
  }
  // The other tests address rows by number, such as 25 for the secret and 21 for the first gold
  // row, so their positions are pinned here.
  EXPECT_STREQ(zorvek_definitions[25].id, "secret.wrong-game");
  EXPECT_STREQ(zorvek_definitions[21].event_key, "player.gold");
}

}  // namespace
