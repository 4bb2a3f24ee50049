// Fault injection on every file the player keeps: battery RAM (also one too
// large to copy, which is moved aside instead), savestate slots, config.ini,
// keybinds.ini, rom.cfg, the exploration map, the coverage manifest (and the archive of the previous one),
// state thumbnails, the mod selection (state.toml) and a package installed over
// its previous copy. Each write is first
// run cleanly to count the file calls on its path; then each of those calls in
// turn is made to fail (an I/O error, a full disk that takes only part of a
// write, the program stopping there), from a folder holding the previous
// files. After every injected failure the files on disk are the previous ones
// byte for byte or the new ones complete, nothing else is left in the folder,
// a write that reports success left the new files and a write that reports
// failure said so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/tier2_capture.h"
#include "engine/tier2_manifest.h"
#include "engine/tier_dispatch.h"
#include "game/menus/achievements.h"
#include "game/menus/exploration_map.h"
#include "game/menus/scene_archive.h"
#include "game/menus/settings.h"
#include "hostbase/config.h"
#include "hostbase/keybinds.h"
#include "host/startup/rom_resolve.h"
#include "modkit/archives/archive.h"
#include "modkit/runtime/mod_runtime.h"
#include "tests/menus/exploration_map_support.h"
#include "platform/atomic_file.h"
#include "platform/atomic_file_faults.h"
#include "present/features/overlay_kit.h"
#include "present/features/state_browser.h"
#include "runtime/save_slots.h"
#include "tests/modkit/mod_fixture.h"
#include "tests/modkit/zip_fixture.h"
#include "tests/runtime/savestate_fixture.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // name in the folder -> bytes

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary | std::ios::ate);
  if (!f) return {};
  std::string bytes((size_t)f.tellg(), '\0');
  f.seekg(0);
  f.read(bytes.data(), (std::streamsize)bytes.size());
  return bytes;
}

Files snapshot(const fs::path& dir) {
  Files files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) files[fs::relative(e.path(), dir).string()] = read_bytes(e.path());
  return files;
}

// Puts the folder back to `files`, outside the seam.
void restore(const fs::path& dir, const Files& files) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
}

// Whether `bytes` is the complete new version of file `name`.
using IsComplete = std::function<bool(const std::string& name, const std::string& bytes)>;

struct Writer {
  // Performs the program's write; true when the program reports success.
  std::function<bool()> write;
  // What the program says about a failed write (stdout and stderr together,
  // or `last_error` where the program reports through a field) contains this.
  std::string error_text;
  // By default a file is complete when it equals what the clean write left.
  IsComplete complete = nullptr;
  std::function<std::string()> last_error = nullptr;
  // Puts the program back where it stood before the write; run before every
  // attempt, outside the seam, its output not looked at.
  std::function<void()> prepare = nullptr;
  // Names that differ from run to run (a capture id in them) are compared as
  // this maps them.
  std::function<std::string(const std::string& name)> canonical = nullptr;
  // Names besides the clean write's under which a failed write may leave its
  // complete new file (the program's way out when it cannot make room).
  std::vector<std::string> fallback_names = {};
  // For a write that moves a previous file instead of copying it: whether the
  // folder after a failure shows why the previous file `name` is not under its
  // own name; `halted` tells that the program stopped at the failed call.
  std::function<bool(const std::string& name, const Files& now, bool halted)> moved = nullptr;
  // A further check after every attempt, outside the seam: empty when it holds.
  std::function<std::string()> check = nullptr;
};

Files canonical(const Files& files, const Writer& w) {
  if (!w.canonical) return files;
  Files out;
  for (const auto& [name, bytes] : files) {
    std::string c = w.canonical(name);
    EXPECT_FALSE(out.count(c)) << name << " and another file share the name " << c;
    out[c] = bytes;
  }
  return out;
}

void quietly(const std::function<void()>& run) {
  if (!run) return;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  run();
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
}

struct Mode {
  const char* name;
  PlatformFileFault fault;
};

std::string describe(const Mode& m, u32 n) {
  return std::string(m.name) + " at call " + std::to_string(n) + " (" +
         platform_file_op_name(platform_file_faults_failed_op()) + ")";
}

// Sweeps every fault mode over every call of the write path, from the folder
// as it is now. Returns the number of calls on the path.
u32 sweep(const fs::path& dir, const Writer& w) {
  const Files on_disk = snapshot(dir);
  const Files before = canonical(on_disk, w);
  quietly(w.prepare);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  platform_file_faults_arm({});
  bool clean_ok = w.write();
  const u32 calls = platform_file_faults_calls();
  platform_file_faults_disarm();
  std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  EXPECT_TRUE(clean_ok) << out;
  const Files after = canonical(snapshot(dir), w);
  if (w.check) {
    EXPECT_EQ(w.check(), "") << "after the clean write";
  }
  EXPECT_GE(calls, 4u) << "the write does not go through the crash-safe writer";
  EXPECT_NE(before, after) << "the clean write changed nothing to protect";
  auto is_new = [&](const std::string& name, const std::string& bytes) {
    if (w.complete) return w.complete(name, bytes);
    auto it = after.find(name);
    return it != after.end() && it->second == bytes;
  };

  PlatformFileFault io, full, stop;
  full.disk_full = true;
  stop.halt = true;
  const Mode modes[] = {{"I/O error", io}, {"full disk", full}, {"program stops", stop}};
  for (const Mode& m : modes) {
    for (u32 n = 1; n <= calls; n++) {
      restore(dir, on_disk);
      quietly(w.prepare);
      PlatformFileFault f = m.fault;
      f.fail_at = n;
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      platform_file_faults_arm(f);
      bool ok = w.write();
      bool fired = platform_file_faults_fired();
      platform_file_faults_disarm();
      std::string said = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
      const std::string what = describe(m, n);
      EXPECT_TRUE(fired) << what << ": the path took another turn";
      const Files now = canonical(snapshot(dir), w);
      for (const auto& [name, bytes] : now) {
        bool old = before.count(name) && before.at(name) == bytes;
        EXPECT_TRUE(old || is_new(name, bytes))
            << what << ": " << name << " is neither the previous file nor the new one (" << bytes.size() << " bytes)";
        bool fallback = std::count(w.fallback_names.begin(), w.fallback_names.end(), name) != 0;
        EXPECT_TRUE(before.count(name) || after.count(name) || fallback) << what << ": " << name << " left behind";
      }
      for (const auto& [name, bytes] : before)
        EXPECT_TRUE(now.count(name) || (w.moved && w.moved(name, now, m.fault.halt)))
            << what << ": the previous " << name << " is gone";
      if (ok) {
        for (const auto& [name, bytes] : after)
          EXPECT_TRUE(now.count(name) && is_new(name, now.at(name))) << what << ": success reported without " << name;
      } else {
        std::string reported = w.last_error ? w.last_error() : said;
        EXPECT_NE(reported.find(w.error_text), std::string::npos) << what << ": unclear error: " << reported;
      }
      if (w.check) {
        EXPECT_EQ(w.check(), "") << what;
      }
    }
  }
  restore(dir, on_disk);
  return calls;
}

fs::path scratch(const char* what) {
  fs::path dir = fs::temp_directory_path() / ("zv_faults_" + std::to_string(getpid()) + "_" + what);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- battery RAM and savestates, on a console with 2 KiB of battery RAM ----

class ConsoleFiles : public statetest::StateFixture {
 protected:
  fs::path dir;
  void SetUp() override {
    StateFixture::SetUp();
    dir = scratch("console");
    ASSERT_TRUE(RtlSetSaveRoot(dir.c_str()));
  }
  void TearDown() override {
    platform_file_faults_disarm();
    RtlSetSaveRoot(nullptr);
    fs::remove_all(dir);
    StateFixture::TearDown();
  }
};

TEST_F(ConsoleFiles, BatteryRamAndItsBackupSurviveEveryFailedStep) {
  // Two earlier saves: save.srm holds the second, save.srm.bak the first.
  fill(1);
  ASSERT_TRUE(RtlWriteSram());
  fill(2);
  ASSERT_TRUE(RtlWriteSram());
  fill(3);
  u32 calls = sweep(dir, {[] { return RtlWriteSram(); }, "Unable to"});
  EXPECT_GE(calls, 8u) << "the backup and the file are both replaced crash-safely";

  // The first battery RAM file, with nothing on disk yet.
  restore(dir, {});
  sweep(dir, {[] { return RtlWriteSram(); }, "Unable to write"});
}

TEST_F(ConsoleFiles, OversizedBatteryFileIsMovedAsideAndBackOnEveryFailedStep) {
  // A save.srm larger than any battery RAM is moved to save.srm.bak instead of
  // copied there; beside it an older backup.
  fill(1);
  const std::string older((const char*)g_sram, g_sram_size);
  std::string big((16u << 20) + 4096, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + 5);
  restore(dir, {{"save.srm", big}, {"save.srm.bak", older}});
  fill(3);
  const std::string fresh((const char*)g_sram, g_sram_size);
  Writer w{[] { return RtlWriteSram(); }, "Unable to"};
  w.prepare = [&] { fill(3); };
  w.moved = [&](const std::string& name, const Files& now, bool halted) {
    auto holds = [&](const char* n, const std::string& bytes) { return now.count(n) && now.at(n) == bytes; };
    // Stopped between the move and the new file: the previous file waits under
    // the backup's name, where the loader looks when save.srm is missing.
    if (name == "save.srm") return halted && holds("save.srm.bak", big);
    // Moved back after the new file failed: the older backup, which the write
    // replaces in any case, is what was given up.
    if (name == "save.srm.bak") return holds("save.srm", big);
    return false;
  };
  // Whatever is left, the next start gets the previous battery RAM or the new.
  w.check = [&]() -> std::string {
    std::memset(g_sram, 0, g_sram_size);
    quietly(RtlReadSram);
    std::string got((const char*)g_sram, g_sram_size);
    if (got == fresh || got == big.substr(0, g_sram_size)) return "";
    return got == older ? "the loader gets the older backup" : "the loader gets neither the previous nor the new";
  };
  EXPECT_GE(sweep(dir, w), 10u) << "the move and its directory flush, then the new file";
  // The clean write, as the sweep measured it: moved, not copied.
  fill(3);
  quietly([] { RtlWriteSram(); });
  EXPECT_EQ(snapshot(dir), (Files{{"save.srm", fresh}, {"save.srm.bak", big}}));
}

TEST_F(ConsoleFiles, SavestateSlotsSurviveEveryFailedStep) {
  use_title(true, true);
  fill(1);
  ASSERT_TRUE(RtlSaveLoad(1, 3));
  fill(2);
  sweep(dir, {[] { return RtlSaveLoad(1, 3); }, "Save write error"});
  // A state written to a file of the player's choosing, where none was before.
  fs::path exported = dir / "exported.state";
  sweep(dir, {[&] { return RtlSaveSnapshot(exported.c_str()); }, "Save write error"});
}

TEST_F(ConsoleFiles, ThumbnailsSurviveEveryFailedStep) {
  std::string path = (dir / "save3.sav.thumb").string();
  std::vector<u32> pixels(kThumbPixels, 0x112233);
  ASSERT_TRUE(snes_thumbnail_write(path.c_str(), pixels.data()));
  for (int i = 0; i < kThumbPixels; i++) pixels[i] = (u32)i * 2654435761u;
  sweep(dir, {[&] { return snes_thumbnail_write(path.c_str(), pixels.data()); }, "[platform] cannot"});
}

// ---- settings files ----

struct InFolder {
  fs::path old_cwd = fs::current_path();
  explicit InFolder(const fs::path& dir) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(old_cwd); }
};

TEST(SettingsFiles, ConfigIniSurvivesEveryFailedStep) {
  fs::path dir = scratch("config");
  InFolder cwd(dir);
  ConfigResetForTest();
  std::ofstream("config.ini", std::ios::binary) << "# my settings\r\n[Graphics]\r\nWindowScale = 7\r\n[Mine]\r\nkeep = 1\r\n";
  sweep(dir, {[] { return WriteConfigFile("config.ini"); }, "Warning: unable to write config file config.ini"});
  ConfigResetForTest();
  fs::remove_all(dir);
}

TEST(SettingsFiles, KeybindsIniSurvivesEveryFailedStep) {
  fs::path dir = scratch("keybinds");
  std::string exe = (dir / "zorvek").string();
  // The first start writes the defaults, which a player then changes.
  restore(dir, {});
  testing::internal::CaptureStdout();
  keybinds_init(exe.c_str());
  testing::internal::GetCapturedStdout();
  sweep(dir, {[&] {
                keybinds_set_button(1, 0, 20);
                return keybinds_save();
              },
              "[platform] cannot"});
  fs::remove_all(dir);
}

TEST(SettingsFiles, RomCfgSurvivesEveryFailedStep) {
  fs::path dir = scratch("rom_cfg");
  ostrelvane_rom_cache_set_path((dir / "rom.cfg").c_str());
  std::ofstream(dir / "rom.cfg", std::ios::binary) << "/games/first.sfc\n";
  sweep(dir, {[] { return ostrelvane_rom_cache_write("/games/a much longer second path.sfc") == 1; },
              "[platform] cannot"});
  ostrelvane_rom_cache_set_path(nullptr);
  fs::remove_all(dir);
}

// The game's own edits of config.ini print nothing: a failure is the result
// the options overlay turns into its message.
TEST(SettingsFiles, GameSettingsEditsSurviveEveryFailedStep) {
  fs::path dir = scratch("game_settings");
  const std::string path = (dir / "config.ini").string();
  std::ofstream(path, std::ios::binary) << "; mine\r\n[Zorvek]\r\nViewExtent = 1 ; zoom\r\nShowSwordRange = 0\r\n";
  ZorvekSettings_Configure(path.c_str());
  bool ok = true;
  auto result = [&] { return std::string(ok ? "" : "edit refused"); };
  sweep(dir, {[&] { return ok = zorvek_settings::persist_setting("ShowSwordRange", 1, 0, 1); }, "edit refused",
              nullptr, result});
  sweep(dir, {[&] { return ok = ZorvekSettings_SaveZoom(150); }, "edit refused", nullptr, result});
  ZorvekSettings_Configure("");
  fs::remove_all(dir);
}

// Two instances of the program writing one settings file at once: every
// write publishes a complete file, a reader never meets an empty or mixed one,
// and no temporary file is left.
TEST(SettingsFiles, TwoWritersAtOnceLeaveOneCompleteVersion) {
  fs::path dir = scratch("two_writers");
  const std::string target = (dir / "config.ini").string();
  const std::string a(40000, 'a'), b(60000, 'b');
  ASSERT_TRUE(platform_replace_file(target.c_str(), a.data(), a.size()));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, torn{0}, reads{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 200; i++)
      if (!platform_replace_file(target.c_str(), text.data(), text.size())) failures++;
  };
  std::thread reader([&] {
    while (!done) {
      const std::string now = read_bytes(target);
      if (now != a && now != b) torn++;
      reads++;
    }
  });
  testing::internal::CaptureStderr();
  std::thread first(writer, a), second(writer, b);
  first.join();
  second.join();
  done = true;
  reader.join();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures, 0) << said;
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_GT(reads, 0);
  EXPECT_EQ(snapshot(dir).size(), 1u) << "a temporary file was left";
  fs::remove_all(dir);
}

// ---- the coverage manifest ----

class CoverageManifest : public testing::Test {
 protected:
  static constexpr const char* kEnv[] = {"OSTRELVANE_TIER2_CAPTURE", "OSTRELVANE_TIER2",
                                         "OSTRELVANE_TIER2_JOURNAL", "OSTRELVANE_TIER2_MANIFEST",
                                         "OSTRELVANE_COVERAGE_DIR",  "LOCALAPPDATA"};
  fs::path dir;
  GameInfo title{};
  void SetUp() override {
    for (const char* n : kEnv) unsetenv(n);
    dir = scratch("coverage");
    title.title_id = "zorvek";
    g_rtl_game_info = &title;
    forget();
  }
  void TearDown() override {
    platform_file_faults_disarm();
    forget();
    g_rtl_game_info = nullptr;
    for (const char* n : kEnv) unsetenv(n);
    fs::remove_all(dir);
  }
  static void forget() {
    tier2_capture_forget_for_tests();
    tier2_coverage_forget_for_tests();
    tier2_discovery_reset();
  }
};

TEST_F(CoverageManifest, SurvivesEveryFailedStep) {
  setenv("OSTRELVANE_COVERAGE_DIR", dir.c_str(), 1);
  tier2_coverage_install();
  tier2_capture_set_identity("ab12", "main", "prog-digest", "LoROM");
  tier2_capture_configure(false, 1, -1);
  ASSERT_TRUE(tier2_capture_enabled());
  std::string manifest = tier2_capture_manifest_path("zorvek");
  testing::internal::CaptureStderr();
  Tier2CoverageWriteManifest(manifest.c_str(), "zorvek");
  tier2_capture_close();
  testing::internal::GetCapturedStderr();
  // The journal beside it is appended to, not replaced: it is not swept here.
  tier2_discover(0x008000, 0x009000, 0, kTier2KindGotoGap, -1);
  tier2_capture_close();
  std::string name = fs::relative(manifest, dir).string();
  // Each write carries the next sequence number, so a complete new manifest is
  // told by its discovery and its closing line.
  auto write = [&] {
    Tier2CoverageWriteManifest(manifest.c_str(), "zorvek");
    tier2_capture_close();
    return read_bytes(manifest).find("0x009000") != std::string::npos;
  };
  auto complete = [&](const std::string& file, const std::string& bytes) {
    if (file != name) return file.ends_with(".jsonl");  // the journal
    return bytes.find("0x009000") != std::string::npos && bytes.ends_with("\"checkpoint_complete\":true}\n");
  };
  sweep(dir, {write, "[coverage] ", complete});
}

// With OSTRELVANE_TIER2_MANIFEST naming the manifest, a new capture first moves
// the previous capture's manifest to an archive name of its own; when that
// fails, the new manifest takes a name of its own instead.
TEST_F(CoverageManifest, ArchiveOfThePreviousCaptureSurvivesEveryFailedStep) {
  const std::string manifest = (dir / "coverage.json").string();
  setenv("OSTRELVANE_TIER2_MANIFEST", manifest.c_str(), 1);
  // The previous capture as the program leaves it: its identity and paths made.
  auto previous_capture = [] {
    tier2_capture_forget_for_tests();
    tier2_capture_configure(false, 1, -1);
    tier2_capture_set_identity("ab12", "main", "prog-digest", "LoROM");
    tier2_capture_manifest_path("zorvek");
  };
  quietly([&] {
    previous_capture();
    Tier2CoverageWriteManifest(manifest.c_str(), "zorvek");
    tier2_capture_close();
  });
  const std::string old = read_bytes(manifest);
  ASSERT_NE(old.find("\"rom_sha256\":\"ab12\""), std::string::npos) << old;
  auto is_new = [](const std::string& bytes) {
    return bytes.find("\"rom_sha256\":\"cd34\"") != std::string::npos &&
           bytes.ends_with("\"checkpoint_complete\":true}\n");
  };
  const std::string archive = "coverage.json.<id>.previous.json", fallback = "coverage.json.<id>.json";
  Writer w{[&] {
             tier2_capture_set_identity("cd34", "main", "prog-digest", "LoROM");
             Tier2CoverageWriteManifest(tier2_capture_manifest_path("zorvek"), "zorvek");
             tier2_capture_close();
             return is_new(read_bytes(manifest));
           },
           "checkpoint"};
  w.prepare = previous_capture;
  w.canonical = [](const std::string& name) {
    static const std::regex id("zorvek_[0-9]+_p[0-9]+_s[0-9]+");
    return std::regex_replace(name, id, "<id>");
  };
  w.complete = [&](const std::string& name, const std::string& bytes) {
    if (name == archive) return bytes == old;
    return (name == "coverage.json" || name == fallback) && is_new(bytes);
  };
  w.fallback_names = {fallback};
  w.moved = [&](const std::string& name, const Files& now, bool) {
    return name == "coverage.json" && now.count(archive) && now.at(archive) == old;
  };
  EXPECT_GE(sweep(dir, w), 8u) << "the archive move, then the new manifest";
  // The clean write, as the sweep measured it.
  quietly([&] {
    w.prepare();
    w.write();
  });
  Files clean = canonical(snapshot(dir), w);
  EXPECT_EQ(clean.size(), 2u);
  EXPECT_EQ(clean[archive], old);
  EXPECT_TRUE(is_new(clean["coverage.json"]));
}

// ---- the exploration map ----

TEST(ExplorationFile, ExplorationMapSurvivesEveryFailedSave) {
  fs::path dir = scratch("exploration");
  ASSERT_TRUE(RtlSetSaveRoot(dir.c_str()));
  static maptest::Rom rom;
  static maptest::Wram w;
  ZorvekMap_Init(rom.b.data(), (u32)rom.b.size());
  ZorvekMap_Observe(w.p(), 1);
  ZorvekMap_Save();
  ASSERT_TRUE(fs::exists(dir / "zorvek-exploration.map"));
  // Each attempt starts from the file as it is and explores further cells.
  Writer w2{[] {
              ZorvekMap_Save();
              return !zorvek_map_dirty();
            },
            "[platform] cannot", nullptr, nullptr,
            [] {
              ZorvekMap_Init(rom.b.data(), (u32)rom.b.size());
              w.hero(300, 300);
              ZorvekMap_Observe(w.p(), 1);
              w.hero(8, 8);
            }};
  sweep(dir, w2);
  ZorvekMap_Init(nullptr, 0);
  RtlSetSaveRoot(nullptr);
  fs::remove_all(dir);
}

// The scenery archive beside it, for the image its contract names: each
// attempt is a new run that reads the file and archives one more room.
TEST(ExplorationFile, SceneryArchiveSurvivesEveryFailedSave) {
  fs::path dir = scratch("scenery");
  const std::string path = (dir / "zorvek-scenery.maps").string();
  static maptest::Rom rom;
  maptest::point_definitions(rom);
  maptest::KnownRom known(rom.b);
  auto source = [](u32 room) { return maptest::scenery_source(rom, room); };
  ASSERT_TRUE(ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size()));
  ASSERT_TRUE(zorvek_archive_remember(source(2)));
  ASSERT_EQ(ZorvekSceneRenderer_ArchiveSave(path.c_str()), 1);
  static int result = 0;
  Writer w{[&] { return (result = ZorvekSceneRenderer_ArchiveSave(path.c_str())) == 1; }, "archive not saved", nullptr,
           [] { return std::string(result == 1 ? "" : "archive not saved"); },
           [&] {
             ZorvekSceneRenderer_ArchiveOnRomInit(rom.b.data(), (u32)rom.b.size());
             ZorvekSceneRenderer_ArchiveLoad(path.c_str());
             zorvek_archive_remember(source(3));
           }};
  sweep(dir, w);
  ZorvekSceneRenderer_ArchiveOnRomInit(nullptr, 0);
  fs::remove_all(dir);
}

// ---- achievement progress ----

TEST(AchievementProgress, ProgressJsonSurvivesEveryFailedStore) {
  fs::path dir = scratch("achievements");
  const fs::path file = dir / "Achievements/zorvek/native-qol/unseeded/progress.json";
  ASSERT_TRUE(ZorvekAchievements_Init(dir.c_str(), false));
  ZorvekAchievements_Queue("player.level", 7);
  ASSERT_TRUE(ZorvekAchievements_WaitIdle(5000));
  ZorvekAchievements_Shutdown();
  ASSERT_NE(read_bytes(file).find("\"level.5\",\"progress\":5"), std::string::npos);
  // Each attempt starts a session on the folder as it is; a store that fails
  // turns tracking off with its status and leaves the previous file whole.
  Writer w{[] {
             ZorvekAchievements_Queue("player.gold", 500);
             return ZorvekAchievements_WaitIdle(5000) && ZorvekAchievements_StatusCode() == kAchievementsTracking;
           },
           "Progress could not be saved; gameplay continues", nullptr,
           [] { return std::string(ZorvekAchievements_Status()); },
           [&] { ASSERT_TRUE(ZorvekAchievements_Init(dir.c_str(), false)) << ZorvekAchievements_Status(); }};
  EXPECT_GE(sweep(dir, w), 5u);
  ZorvekAchievements_Shutdown();
  fs::remove_all(dir);
}

// ---- the mod selection ----

TEST(ModState, StateTomlSurvivesEveryFailedStep) {
  using namespace Ostrelvane;
  fs::path dir = scratch("modstate");
  Runtime& rt = state();
  rt = Runtime{};
  rt.root = dir;
  rt.selections["alpha.tools"].version = "1.0.0";
  rt.selections["alpha.tools"].features["fast"].enabled = true;
  ASSERT_TRUE(save_state()) << rt.last_error;
  rt.selections["alpha.tools"].features["fast"].values["level"] = "3";
  rt.selections["beta"].features["x"];
  sweep(dir, {[&] { return save_state(); }, "mod state", nullptr, [&] { return rt.last_error; }});
  rt = Runtime{};
  fs::remove_all(dir);
}

// ---- a package installed over its previous copy ----

TEST(ModPackages, InstallOverTheInstalledCopySurvivesEveryFailedStep) {
  using namespace Ostrelvane;
  fs::path dir = scratch("install");
  auto archive = [](const std::string& readme) {
    ziptest::Entry manifest;
    manifest.name = "manifest.toml";
    manifest.data = modtest::manifest("art.pack", "1.0", "[[feature]]\nid = \"look\"\nname = \"Look\"\n");
    ziptest::Entry data;
    data.name = "data/readme.txt";
    data.data = readme;
    data.method = 8;
    return ziptest::build({manifest, data});
  };
  const std::string old_zip = archive("the installed copy\n"), new_zip = archive("the new copy, longer\n");
  std::string error;
  ASSERT_TRUE(install_archive_bytes(dir, (const uint8_t*)old_zip.data(), old_zip.size(), nullptr, nullptr, &error))
      << error;
  sweep(dir, {[&] {
                error.clear();
                return install_archive_bytes(dir, (const uint8_t*)new_zip.data(), new_zip.size(), nullptr, nullptr,
                                             &error);
              },
              "cannot ", nullptr, [&] { return error; }});
  fs::remove_all(dir);
}

}  // namespace
