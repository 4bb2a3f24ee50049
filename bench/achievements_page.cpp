// The achievements page, drawn afresh on every present while it is open, and
// the unlock toast, drawn on every presented frame while it shows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "game/menus/achievements.h"
#include "game/menus/menus.h"

namespace {

// A tracking session whose progress file has row 24 unlocked and a few rows
// part way, in a fresh temporary folder (removed by the destructor).
struct Session {
  std::string root;
  Session() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv_bench_achievements_XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    root = pattern;
    AchievementProgress progress[kZorvekAchievementCount] = {};
    progress[24] = {1, 0, 1700000000};
    progress[8].progress = 3;
    progress[21].progress = 640;
    const std::string text = zorvek_progress_print(zorvek_definitions, progress, kZorvekAchievementCount, nullptr, 0);
    const std::string folder = root + "/Achievements/zorvek/native-qol/unseeded";
    std::filesystem::create_directories(folder);
    if (FILE* f = std::fopen((folder + "/progress.json").c_str(), "wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    ZorvekAchievements_Init(root.c_str(), false);
  }
  ~Session() {
    ZorvekAchievements_Shutdown();
    if (!root.empty()) std::filesystem::remove_all(root);
  }
};

void BM_AchievementPageImage(benchmark::State& state) {
  Session session;
  ZorvekAchievementUI_Reset();
  ZorvekAchievementUI_Open();
  for (int i = 0; i < (int)state.range(0); i++) ZorvekAchievementUI_Command(4);
  u32* pixels = nullptr;
  int w = 0, h = 0;
  for (auto _ : state) {
    ZorvekAchievementUI_Image(&pixels, &w, &h);
    benchmark::DoNotOptimize(pixels[0]);
  }
  ZorvekAchievementUI_Reset();
}
BENCHMARK(BM_AchievementPageImage)->Arg(0)->Arg(4);

void BM_AchievementToastImage(benchmark::State& state) {
  Session session;
  ZorvekAchievementUI_Reset();
  ZorvekAchievementUI_StartToast(24, 0);
  u32* pixels = nullptr;
  int w = 0, h = 0;
  for (auto _ : state) {
    if (!ZorvekAchievementUI_ToastImage(&pixels, &w, &h)) state.SkipWithError("no toast");
    benchmark::DoNotOptimize(pixels);
  }
  ZorvekAchievementUI_Reset();
}
BENCHMARK(BM_AchievementToastImage);

}  // namespace
