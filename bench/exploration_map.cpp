// The exploration map: its overlay image, drawn afresh on every present while
// it is open; the two room images at 1024 x 1024; and a save of the scenery
// archive with all 75 rooms (about 5.5 MB).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "game/menus/exploration_map.h"
#include "game/menus/scene_archive.h"
#include "tests/menus/exploration_map_support.h"

namespace {

// The synthetic image with every room 1024 x 1024 and its digest known.
struct Fixture {
  maptest::Rom rom;
  maptest::Wram w;
  Fixture() {
    maptest::point_definitions(rom);
    for (u32 r = 0; r < kMapRooms; r++) {
      rom.w16(maptest::kTable + r * 56 + 3, 128);
      rom.w16(maptest::kTable + r * 56 + 5, 128);
    }
  }
};

void BM_MapImage(benchmark::State& state) {
  static Fixture f;
  maptest::ScratchSaveRoot root("zv_bench_map");
  maptest::KnownRom known(f.rom.b);
  ZorvekMap_Init(f.rom.b.data(), (u32)f.rom.b.size());
  f.w.w16(0x0053, 128);
  f.w.w16(0x0055, 128);
  for (u32 x = 0; x < 1024; x += 64) {
    f.w.hero(x, x);
    ZorvekMap_Observe(f.w.p(), 1);
  }
  zorvek_map_open_for_tests(2);
  u32* px = nullptr;
  int width = 0, height = 0;
  for (auto _ : state) {
    ZorvekMap_Image(&px, &width, &height);
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_MapImage)->Unit(benchmark::kMicrosecond);

void BM_VisitedRoomImage1024(benchmark::State& state) {
  static Fixture f;
  maptest::KnownRom known(f.rom.b);
  ZorvekSceneRenderer_ArchiveOnRomInit(f.rom.b.data(), (u32)f.rom.b.size());
  u32 seed = 1;
  const u32* px = nullptr;
  int w = 0, h = 0, rw = 0, rh = 0;
  for (auto _ : state) {
    SceneMapSource& m = maptest::scenery_source(f.rom, 2);
    m.chars[100] = (u16)seed++;  // a changed room: the image is drawn again
    zorvek_archive_remember(m);
    ZorvekSceneRenderer_VisitedMapImage(2, &px, &w, &h, &rw, &rh);
    benchmark::DoNotOptimize(px);
  }
  ZorvekSceneRenderer_ArchiveOnRomInit(nullptr, 0);
}
BENCHMARK(BM_VisitedRoomImage1024)->Unit(benchmark::kMillisecond);

void BM_ArchiveSave75(benchmark::State& state) {
  static Fixture f;
  maptest::KnownRom known(f.rom.b);
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("zv_bench_scenery_" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/zorvek-scenery.maps";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    ZorvekSceneRenderer_ArchiveOnRomInit(f.rom.b.data(), (u32)f.rom.b.size());
    for (u32 r = 0; r < kMapRooms; r++) zorvek_archive_remember(maptest::scenery_source(f.rom, r));
    state.ResumeTiming();
    benchmark::DoNotOptimize(ZorvekSceneRenderer_ArchiveSave(path.c_str()));
  }
  ZorvekSceneRenderer_ArchiveOnRomInit(nullptr, 0);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ArchiveSave75)->Unit(benchmark::kMillisecond);

}  // namespace
