/*
 * Tracks progress towards a table of achievements in a core that the caller owns. A core must be
 * set up with ca_init first, which checks the table and clears the progress; saved values are then
 * put back with ca_restore, since a later ca_init would wipe them. Game events go through
 * ca_event, which works on a copy, has it persisted, and only then commits it and announces new
 * unlocks. An unlock time of 0 means locked throughout. The table at the end holds this game's
 * achievements and the event keys that drive them.
 */
#include "game/menus/achievement_core.h"

#include <cstring>

bool ca_valid_id(const char* text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; ++n) {
    const char c = text[n];
    // Tested before the character counts, so an id of exactly kAchievementMaxIdLength characters
    // passes, and a longer one is refused without reading to its end.
    if (n >= kAchievementMaxIdLength) return false;
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')) return false;
  }
  return n > 0;
}

// Checks the whole table before it touches the core, so a refused call leaves the core as it was.
bool ca_init(AchievementCore* core, const AchievementDef* rows, u32 count, AchievementPersistFn persist,
             AchievementNotifyFn notify, void* context) {
  if (!core || !rows || count < 1 || count > kAchievementMaxRows) return false;
  for (u32 i = 0; i < count; ++i) {
    const AchievementDef& r = rows[i];
    if (!ca_valid_id(r.id) || !ca_valid_id(r.event_key) || !r.title || !r.description) return false;
    // A target of 0 would be reached before any event. Kind 0 adds up event values, kind 1 keeps
    // the highest.
    if (r.target == 0 || r.kind > 1) return false;
    // Ids must differ because ca_find returns the first match. Event keys may repeat, as the level
    // rows do with "player.level".
    for (u32 j = 0; j < i; ++j)
      if (std::strcmp(rows[j].id, r.id) == 0) return false;
  }
  std::memset(core->progress, 0, sizeof core->progress);
  // The core keeps the pointer and does not copy the rows, so they must outlive it.
  core->rows = rows;
  core->count = count;
  core->persist = persist;
  core->notify = notify;
  core->context = context;
  return true;
}

int ca_find(const AchievementCore* core, const char* id) {
  if (!core || !id || !core->rows) return -1;
  for (u32 i = 0; i < core->count; ++i)
    if (std::strcmp(core->rows[i].id, id) == 0) return (int)i;
  return -1;
}

// Puts back one saved row without persisting or notifying, so old unlocks are not announced again.
bool ca_restore(AchievementCore* core, const char* id, u32 progress, u64 unlocked_at) {
  if (!core || !id || core->count == 0) return false;
  const int i = ca_find(core, id);
  if (i < 0) return false;
  const u32 target = core->rows[i].target;
  if (progress > target) return false;
  // Full progress and an unlock time must come together: 5 of 5 without a time is refused, and so
  // is 4 of 5 with one.
  if ((progress == target) != (unlocked_at != 0)) return false;
  core->progress[i] = {progress, 0, unlocked_at};
  return true;
}

bool ca_event(AchievementCore* core, const char* event_key, u32 value, u64 timestamp) {
  // A timestamp of 0 is refused because it would leave a finished row looking locked.
  if (!core || !event_key || timestamp == 0) return false;
  // Changes go to a copy, so a failed persist leaves the core's progress unchanged.
  AchievementProgress work[kAchievementMaxRows];
  std::memcpy(work, core->progress, sizeof work);
  bool changed = false;
  for (u32 i = 0; i < core->count; ++i) {
    const AchievementDef& r = core->rows[i];
    AchievementProgress& p = work[i];
    if (p.unlocked_at != 0 || std::strcmp(r.event_key, event_key) != 0) continue;
    u32 next;
    // Kind 1 takes the value as a running total, capped at the target: "player.level" with 7
    // completes the row for level 5 and sets the row for level 10 to 7.
    if (r.kind == 1) {
      if (value <= p.progress) continue;
      next = value < r.target ? value : r.target;
    } else {
      // Adding no more than what is left avoids overflow: at 8 of 10, an event of 5 adds 2.
      const u32 room = r.target - p.progress;
      next = p.progress + (value < room ? value : room);
    }
    if (next == p.progress) continue;
    p.progress = next;
    if (next == r.target) p.unlocked_at = timestamp;
    changed = true;
  }
  // An unknown key, or a value that moves nothing, counts as success and does not call persist.
  if (!changed) return true;
  if (core->persist && !core->persist(core->context, work, core->count)) return false;
  bool fresh[kAchievementMaxRows] = {};
  // Worked out before the copy below overwrites the old unlock times.
  for (u32 i = 0; i < core->count; ++i) fresh[i] = core->progress[i].unlocked_at == 0 && work[i].unlocked_at != 0;
  std::memcpy(core->progress, work, sizeof work);
  // Comes after the commit, so the callback sees the new progress in the core.
  for (u32 i = 0; i < core->count; ++i)
    if (fresh[i] && core->notify) core->notify(core->context, &core->rows[i], &core->progress[i]);
  return true;
}

u32 ca_unlocked(const AchievementCore* core) {
  if (!core) return 0;
  u32 n = 0;
  for (u32 i = 0; i < core->count; ++i) n += core->progress[i].unlocked_at != 0;
  return n;
}

// The last two numbers are the target and the kind. Each row is of kind 1, so its event must
// report the current total, such as the number of chests opened so far, not an increase.
const AchievementDef zorvek_definitions[kZorvekAchievementCount] = {
    {"boss.vaskor", "Vaskor Falls", "Defeat Vaskor, the first guardian, in his own lair.", "boss.0", 1, 1},
    {"boss.quilleth", "Quilleth Silenced", "Defeat Quilleth in the second lair.", "boss.1", 1, 1},
    {"boss.morvath", "Morvath Undone", "Defeat Morvath in the third lair.", "boss.2", 1, 1},
    {"boss.pelgor", "Pelgor Toppled", "Defeat Pelgor in the fourth lair.", "boss.3", 1, 1},
    {"boss.xandrel", "Xandrel Broken", "Defeat Xandrel in the fifth lair.", "boss.4", 1, 1},
    {"boss.ruvenne", "Ruvenne Stilled", "Defeat Ruvenne in the sixth lair.", "boss.5", 1, 1},
    {"boss.kordrake", "Kordrake Vanquished", "Defeat Kordrake, the last guardian.", "boss.6", 1, 1},
    {"level.2", "First Steps", "Reach level 2.", "player.level", 2, 1},
    {"level.5", "Seasoned", "Reach level 5.", "player.level", 5, 1},
    {"level.10", "Veteran", "Reach level 10.", "player.level", 10, 1},
    {"level.20", "Champion", "Reach level 20.", "player.level", 20, 1},
    {"level.30", "Living Legend", "Reach level 30.", "player.level", 30, 1},
    {"treasure.1", "Finders Keepers", "Open your first treasure chest.", "treasure.opened", 1, 1},
    {"treasure.10", "Treasure Hunter", "Open 10 treasure chests.", "treasure.opened", 10, 1},
    {"treasure.25", "Hoarder", "Open 25 treasure chests.", "treasure.opened", 25, 1},
    {"tablet.faith", "Tablet of Faith", "Recover the Tablet of Faith.", "tablet.0", 1, 1},
    {"tablet.wish", "Tablet of Wish", "Recover the Tablet of Wish.", "tablet.1", 1, 1},
    {"tablet.hope", "Tablet of Hope", "Recover the Tablet of Hope.", "tablet.2", 1, 1},
    {"tablet.all", "Keeper of Tablets", "Hold all three tablets at once.", "tablet.all", 1, 1},
    {"quest.tablet-spell", "Words of Power", "Complete the tablet spell quest.", "quest.tablet-spell", 1, 1},
    {"quest.orrick-home", "Safe Passage", "Escort Orrick safely home.", "quest.orrick-home", 1, 1},
    {"gold.1000", "Pocket Money", "Hold 1,000 gold at once.", "player.gold", 1000, 1},
    {"gold.5000", "Well Off", "Hold 5,000 gold at once.", "player.gold", 5000, 1},
    {"gold.10000", "Tycoon", "Hold 10,000 gold at once.", "player.gold", 10000, 1},
    {"story.finished", "The Long Road Home", "Watch the ending of the story.", "story.finished", 1, 1},
    {"secret.wrong-game", "Wrong Game?", "Meet a visitor who does not belong in this world.", "secret.wrong-game",
     1, 1},
};
