// A tracking achievement session over a scratch save root whose progress file
// holds the given rows' progress (a row at or above its target is unlocked).
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "game/menus/achievements.h"
#include "tests/support/scratch_dir.h"

namespace zvtest {

struct AchievementProfile {
  ScratchDir root{"achievement_profile"};
  // `rows`: catalogue row index and progress.
  explicit AchievementProfile(const std::vector<std::pair<u32, u32>>& rows) {
    AchievementProgress progress[kZorvekAchievementCount] = {};
    for (const auto& r : rows) {
      progress[r.first].progress = r.second;
      if (r.second >= zorvek_definitions[r.first].target) progress[r.first].unlocked_at = 1700000000;
    }
    const std::string text =
        zorvek_progress_print(zorvek_definitions, progress, kZorvekAchievementCount, nullptr, 0);
    const std::string folder = root.str() + "/Achievements/zorvek/native-qol/unseeded";
    std::filesystem::create_directories(folder);
    FILE* f = std::fopen((folder + "/progress.json").c_str(), "wb");
    EXPECT_TRUE(f && std::fwrite(text.data(), 1, text.size(), f) == text.size());
    if (f) std::fclose(f);
    EXPECT_TRUE(ZorvekAchievements_Init(root.str().c_str(), false)) << ZorvekAchievements_Status();
  }
  ~AchievementProfile() { ZorvekAchievements_Shutdown(); }
};

}  // namespace zvtest
