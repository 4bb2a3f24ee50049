// The achievement event observer: work-RAM frames crafted here, fed to a live
// tracker, and the rows that end up unlocked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "game/menus/achievements.h"

namespace fs = std::filesystem;

namespace {

using Wram = std::vector<u8>;

// Each step changes the previous frame (its changes carry over).
// A frame of ordinary play: hero alive in room 1 at level 1.
Wram play() {
  Wram w(0x20000, 0);
  // The out-of-play scenario spoils these conditions in turn: 1 at 0x100E, which is 0 here, then 0
  // at 0x0520, room 75, and 0xBF at 0x0500.
  w[0x0500] = 0xC0;
  w[0x0520] = 1;
  w[0x048E] = 1;
  w[0x052C] = 1;
  return w;
}
void room(Wram& w, u16 r) {
  w[0x048E] = (u8)r;
  w[0x048F] = (u8)(r >> 8);
}
// Low byte first: 1200 is 0x04B0, so 0xB0 goes to 0x0528 and 0x04 to 0x0529.
void gold(Wram& w, u16 g) {
  w[0x0528] = (u8)g;
  w[0x0529] = (u8)(g >> 8);
}
// A live boss actor in the third actor record.
void boss_actor(Wram& w) {
  w[0x05C0] = 0xC1;
  w[0x05C0 + 0x18] = 3;
  w[0x05C0 + 0x20] = 40;
}

enum Action { kFrame, kSecret, kEnding, kLoaded };
struct Step {
  std::function<void(Wram&)> change;
  Action action = kFrame;
  // Generation 1 is the one announced through ZorvekAchievements_OnLoaded before the first step; a
  // step with another number plays on a different timeline.
  u64 generation = 1;
  bool live = true;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<u32> unlocked;  // catalogue rows, in order
  u32 gold_progress = 0;      // of "gold.5000"
};

TEST(AchievementObserver, CreditsOnlyProgressMadeSinceTheBaseline) {
  // The inner lambda copies l, because it runs long after the call to level() has returned.
  auto level = [](u8 l) { return [l](Wram& w) { w[0x052C] = l; }; };
  // The first observed frame is the baseline and unlocks nothing; later frames are credited for
  // what rose. Bosses: 0xF8 to 0xFC adds bit 0x04, the sixth from the top, so only row 5 unlocks.
  // Gold: 900 is the baseline, 100 is a fall, 1200 is a rise that unlocks row 21, and 1100 adds
  // nothing. What counts is the value reached, not the difference: going from level 5 to 6 unlocks
  // both level.2 and level.5, rows 7 and 8.
  const Scenario scenarios[] = {
      {"a loaded state with five bosses and level 30 unlocks nothing",
       {{[](Wram& w) { w[0x04E0] = 0xF8, w[0x052C] = 30; }}},
       {}},
      {"the sixth boss fought in its room unlocks only it",
       {{[](Wram& w) { w[0x04E0] = 0xF8, w[0x052C] = 30; }},
        {[](Wram& w) { room(w, 69), boss_actor(w); }},
        {[](Wram& w) { w[0x04E0] = 0xFC; }}},
       {5}},
      {"a boss flag set outside its rooms never unlocks",
       {{nullptr}, {[](Wram& w) { room(w, 63), boss_actor(w); }}, {[](Wram& w) { w[0x04E0] = 0x80; }}},
       {}},
      {"a boss defeated in its room without a live boss seen",
       {{[](Wram& w) { room(w, 64); }}, {[](Wram& w) { w[0x04E0] = 0x80; }}},
       {}},
      {"a lost chest bit re-baselines",
       {{[](Wram& w) { w[0x04C0] = 0x01; }},
        {[](Wram& w) { w[0x04C0] = 0x00, w[0x04C1] = 0xFF; }},
        {[](Wram& w) { w[0x04C2] = 0x01; }}},
       {12}},
      {"a lost boss bit re-baselines",
       {{[](Wram& w) { w[0x04E0] = 0x80; }}, {[](Wram& w) { w[0x04E0] = 0x00, w[0x052C] = 5; }}},
       {}},
      {"gold counts only when above the previous frame",
       {{[](Wram& w) { gold(w, 900); }}, {[](Wram& w) { gold(w, 100); }}, {[](Wram& w) { gold(w, 1200); }},
        {[](Wram& w) { gold(w, 1100); }}},
       {21},
       1200},
      {"level 51 and level 0 leave the frame unobserved",
       {{level(5)}, {level(51)}, {level(0)}, {level(6)}},
       {7, 8}},
      {"a level drop re-baselines",
       {{level(5)}, {[](Wram& w) { w[0x052C] = 3, w[0x04C0] = 0x01; }}, {level(4)}},
       {7}},
      {"tablets and quests",
       {{nullptr}, {[](Wram& w) { w[0x04D6] = 0x03, w[0x04D7] = 0x80, w[0x04E2] = 0xC0; }}},
       {15, 16, 17, 18, 19, 20}},
      {"the third tablet completes the set",
       {{[](Wram& w) { w[0x04D6] = 0x03; }}, {[](Wram& w) { w[0x04D7] = 0x80; }}},
       {17, 18}},
      {"a new generation is a new baseline",
       {{level(2)}, {level(12), kLoaded, 2}, {level(12), kFrame, 2}, {level(13), kFrame, 3}},
       {}},
      {"frames out of play are not observed",
       {{level(2)},
        {[](Wram& w) { w[0x052C] = 9, w[0x100E] = 1; }},
        {[](Wram& w) { w[0x100E] = 0, w[0x0520] = 0; }},
        {[](Wram& w) { w[0x0520] = 1, room(w, 75); }},
        {[](Wram& w) { room(w, 1), w[0x0500] = 0xBF; }},
        {[](Wram& w) { w[0x0500] = 0xC0; }, kFrame, 1, false}},
       {}},
      {"progress made out of play counts at the next observed frame",
       {{level(2)}, {[](Wram& w) { w[0x052C] = 5, w[0x100E] = 1; }}, {[](Wram& w) { w[0x100E] = 0; }}},
       {7, 8}},
      {"the cameo counts only in an observed frame",
       {{nullptr}, {level(0)}, {nullptr, kSecret}, {level(1)}, {nullptr, kSecret}},
       {25}},
      {"the cameo before any baseline",
       {{nullptr, kSecret}},
       {}},
      {"the ending counts on the baseline's timeline",
       {{nullptr, kEnding}, {nullptr}, {nullptr, kEnding, 2}, {nullptr, kEnding}},
       {24}},
  };
  const fs::path root = fs::temp_directory_path() / ("zv_observer_" + std::to_string(getpid()));
  for (const Scenario& s : scenarios) {
    // Each scenario starts from an empty folder; otherwise Init would read back the unlocks stored
    // by the one before.
    fs::remove_all(root);
    fs::create_directories(root);
    ASSERT_TRUE(ZorvekAchievements_Init(root.c_str(), false)) << s.name;
    ZorvekAchievements_OnLoaded(1);
    Wram w = play();
    for (const Step& step : s.steps) {
      Wram frame = w;
      if (step.change) step.change(frame);
      if (step.action == kFrame) {
        ZorvekAchievements_Observe(frame.data(), (u32)frame.size(), step.generation, step.live);
        // Only a frame that was fed to the observer becomes the basis of the next step. A change
        // attached to another action is dropped, which is why the new-generation scenario sets
        // level 12 again on the frame after its load.
        w = frame;
      } else if (step.action == kLoaded) {
        ZorvekAchievements_OnLoaded(step.generation);
      } else if (step.action == kSecret) {
        ZorvekAchievements_SecretVisit(step.generation);
      } else {
        ZorvekAchievements_CompletedEnding(step.generation);
      }
    }
    // Events are applied by a worker, so the rows are final only once it is idle.
    ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000)) << s.name;
    std::vector<u32> unlocked;
    for (u32 r = 0; r < ZorvekAchievements_Count(); ++r) {
      AchievementRowView v;
      ASSERT_TRUE(ZorvekAchievements_GetRow(r, &v));
      // A non-zero time marks an unlocked row. The scan runs upwards, so the expected lists must
      // be in ascending order.
      if (v.unlocked_at) unlocked.push_back(r);
      // Row 22 has the target 5000, so it shows the 1200 gold uncut, where row 21 would stop at
      // 1000. The other scenarios expect 0 here, which also proves that they reported no gold.
      if (r == 22) {
        EXPECT_EQ(v.progress, s.gold_progress) << s.name;
      }
    }
    EXPECT_EQ(unlocked, s.unlocked) << s.name;
    ZorvekAchievements_Shutdown();
  }
  fs::remove_all(root);
  // Without a session nothing is observed, and nothing breaks.
  Wram w = play();
  ZorvekAchievements_Observe(w.data(), (u32)w.size(), 1, true);
  ZorvekAchievements_Observe(nullptr, 0, 1, true);
  EXPECT_EQ(ZorvekAchievements_Unlocked(), 0u);
}

}  // namespace
