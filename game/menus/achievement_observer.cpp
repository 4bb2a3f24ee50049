// The achievement event observer: compares a few progress bytes of work RAM
// with those of the previous observed frame and queues an event for each step
// forward. The first snapshot of a timeline, and any that looks like another
// timeline (a level drop, a lost chest or boss bit), only becomes the new
// baseline, so loaded progress is never credited; a boss counts only when a
// live boss actor was seen in its room.
#include <bit>
#include <cstring>

#include "game/binding/call_trace.h"
#include "game/menus/achievements.h"

namespace {

struct Snapshot {
  u8 chests[16];  // $04C0
  u8 flags[16];   // $04D0
  u8 bosses[16];  // $04E0
  u8 level;       // $052C
  u16 gold;       // $0528
  u16 room;       // $048E
};

struct Observer {
  bool has_baseline, observed;
  u64 generation;
  Snapshot previous;
  bool armed[7];
};
Observer s_obs;

u16 word(const u8* wram, u32 a) { return (u16)(wram[a] | wram[a + 1] << 8); }

Snapshot take(const u8* wram) {
  Snapshot s;
  std::memcpy(s.chests, wram + 0x04C0, 16);
  std::memcpy(s.flags, wram + 0x04D0, 16);
  std::memcpy(s.bosses, wram + 0x04E0, 16);
  s.level = wram[0x052C];
  s.gold = word(wram, 0x0528);
  s.room = word(wram, 0x048E);
  return s;
}

bool boss_down(const Snapshot& s, int k) { return s.bosses[0] & (0x80 >> k); }

// A boss is armed once a live boss actor is seen in its room before its defeat.
void arm(const u8* wram, const Snapshot& s) {
  if (s.room < 64 || s.room > 70) return;
  const int k = s.room - 64;
  if (boss_down(s, k)) return;
  for (u32 a = 0x0540; a <= 0x0D00; a += 64)
    if (wram[a] >= 0xC0 && wram[a + 0x18] == 3 && word(wram, a + 0x20) != 0) {
      s_obs.armed[k] = true;
      return;
    }
}

int chest_count(const Snapshot& s) {
  int n = 0;
  for (u8 b : s.chests) n += std::popcount(b);
  return n;
}

bool tablets(const Snapshot& s) { return (s.flags[6] & 3) == 3 && (s.flags[7] & 0x80); }

bool rose(u8 before, u8 now, u8 mask) { return !(before & mask) && (now & mask); }

}  // namespace

void ZorvekAchievements_OnLoaded(u64 generation) {
  zorvek_call_trace("ZorvekAchievements_OnLoaded");
  s_obs.has_baseline = false;
  s_obs.observed = false;
  std::memset(s_obs.armed, 0, sizeof s_obs.armed);
  s_obs.generation = generation;
}

void ZorvekAchievements_Observe(const u8* wram, u32 size, u64 generation, bool live) {
  zorvek_call_trace_arg("ZorvekAchievements_Observe", live);
  if (!wram || size < 4112 || !live || wram[0x0500] < 0xC0 || word(wram, 0x0520) == 0 || wram[0x100E] != 0 ||
      word(wram, 0x048E) >= 75) {
    s_obs.observed = false;
    return;
  }
  if (!zorvek_achievements_running()) return;
  const Snapshot now = take(wram);
  if (now.level == 0 || now.level > 50) {
    s_obs.observed = false;
    return;
  }
  const Snapshot& was = s_obs.previous;
  bool same_timeline = s_obs.has_baseline && generation == s_obs.generation && now.level >= was.level;
  for (int i = 0; same_timeline && i < 16; ++i) same_timeline = (was.chests[i] & ~now.chests[i]) == 0;
  // Bits 7..1 of $04E0 are the seven bosses.
  if (same_timeline) same_timeline = (was.bosses[0] & 0xFE & ~now.bosses[0]) == 0;
  if (!same_timeline) {
    s_obs.has_baseline = true;
    s_obs.generation = generation;
    s_obs.previous = now;
    std::memset(s_obs.armed, 0, sizeof s_obs.armed);
    arm(wram, now);
    s_obs.observed = true;
    return;
  }
  arm(wram, now);
  static const char* const kBoss[7] = {"boss.0", "boss.1", "boss.2", "boss.3", "boss.4", "boss.5", "boss.6"};
  for (int k = 0; k < 7; ++k)
    if (!boss_down(was, k) && boss_down(now, k) && s_obs.armed[k]) {
      ZorvekAchievements_Queue(kBoss[k], 1);
      s_obs.armed[k] = false;
    }
  if (now.level > was.level) ZorvekAchievements_Queue("player.level", now.level);
  if (now.gold > was.gold) ZorvekAchievements_Queue("player.gold", now.gold);
  const int chests = chest_count(now);
  if (chests > chest_count(was)) ZorvekAchievements_Queue("treasure.opened", (u32)chests);
  if (rose(was.flags[6], now.flags[6], 0x02)) ZorvekAchievements_Queue("tablet.0", 1);
  if (rose(was.flags[6], now.flags[6], 0x01)) ZorvekAchievements_Queue("tablet.1", 1);
  if (rose(was.flags[7], now.flags[7], 0x80)) ZorvekAchievements_Queue("tablet.2", 1);
  if (tablets(now) && !tablets(was)) ZorvekAchievements_Queue("tablet.all", 1);
  if (rose(was.bosses[2], now.bosses[2], 0x40)) ZorvekAchievements_Queue("quest.tablet-spell", 1);
  if (rose(was.bosses[2], now.bosses[2], 0x80)) ZorvekAchievements_Queue("quest.orrick-home", 1);
  s_obs.previous = now;
  s_obs.observed = true;
}

void ZorvekAchievements_SecretVisit(u64 generation) {
  zorvek_call_trace("ZorvekAchievements_SecretVisit");
  if (s_obs.has_baseline && s_obs.observed && generation == s_obs.generation)
    ZorvekAchievements_Queue("secret.wrong-game", 1);
}

void ZorvekAchievements_CompletedEnding(u64 generation) {
  zorvek_call_trace("ZorvekAchievements_CompletedEnding");
  if (s_obs.has_baseline && generation == s_obs.generation) ZorvekAchievements_Queue("story.finished", 1);
}
