// The fixed orders of the game binding: the 27 before-frame calls ahead of the
// beam driver, the ROM-load fan-out with its pre-opcode hooks, the after-frame
// steps, the session reset, and the one-byte rollback extra.
#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "engine/run_loop.h"
#include "guest/cpu_bus.h"
#include "game/binding/supported_image.h"
#include "game/menus/achievements.h"
#include "tests/game/game_fixture.h"
#include "tests/support/achievement_profile.h"

namespace {

using gametest::g_trace;
using gametest::trace_of;

struct FrameOrder : gametest::GameFixture {};

TEST_F(FrameOrder, BeforeFrameCallsRunInTheirFixedOrderThenTheGuestRuns) {
  const std::vector<std::string> expected = {
      "ZorvekNativeBackend69_BeforeFrame", "ZorvekFollower_BeforeFrame",
      "ZorvekNativeRecovery_BeforeFrame",  "ZorvekNativeActorCommands_BeforeFrame",
      "ZorvekNativeBoot62_BeforeFrame",    "ZorvekNativeDecode63_BeforeFrame",
      "ZorvekNativeSpc63_BeforeFrame",     "ZorvekNativeReset63_BeforeFrame",
      "ZorvekNativeIterator52_BeforeFrame", "ZorvekNativeScripts53_BeforeFrame",
      "ZorvekMenuClose_BeforeFrame",       "ZorvekServices65_BeforeFrame",
      "ZorvekInterrupt66_BeforeFrame",     "ZorvekNmiPrep68_BeforeFrame",
      "ZorvekScheduler67_BeforeFrame",     "ZorvekMenuInput67_BeforeFrame",
      "ZorvekSprites67_BeforeFrame",       "ZorvekDeathMenu68_BeforeFrame",
      "ZorvekCamera68_BeforeFrame",        "ZorvekCollision68_BeforeFrame",
      "ZorvekMap68_BeforeFrame",           "ZorvekPlayerIntent68_BeforeFrame",
      "ZorvekTiles68_BeforeFrame",         "ZorvekStaging68_BeforeFrame",
      "ZorvekIrqStack68_BeforeFrame",      "ZorvekMenuDma_BeforeFrame",
      "ZorvekCampaignDebug_BeforeFrame"};
  ASSERT_EQ(expected.size(), 27u);
  // Frame 1 boots the guest into its main loop, which counts one pass per two frames.
  RtlRunFrame(0);
  const u8 before = g_ram[0x0300];
  g_trace.clear();
  RtlRunFrame(0);
  EXPECT_EQ(g_trace, expected);
  RtlRunFrame(0);
  EXPECT_EQ(g_trace.size(), 2 * expected.size()) << "every frame runs the whole list once";
  EXPECT_EQ((u8)(g_ram[0x0300] - before), 1) << "the beam driver ran the guest's frames after the list";
}

TEST_F(FrameOrder, RomLoadFansOutInOrderAndHooksTheEndingAndActorSites) {
  // Under the shipped table the contract vouches for no code: nothing is hooked.
  interp_bridge_set_pre_opcode_hook(0, nullptr);  // what earlier cases hooked
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u);
  // Nor can any stage of the WRAM read filter act: none is installed, and the
  // image's reads take the interpreter's short paths.
  EXPECT_FALSE(cpu_wram_read_filter_active());
  // Under the image's own values the sites whose code it holds are.
  RomContractOwned filled;
  std::string error;
  ASSERT_TRUE(rom_contract_fill(rom.data(), (u32)rom.size(), &filled, &error, &kRomScopeNoModules)) << error;
  rom_contract_inject(&filled.table);
  g_trace.clear();
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
  EXPECT_EQ(g_trace, (std::vector<std::string>{
                         "ZorvekNativeBackend69_OnRom", "ZorvekMap_Init", "ZorvekQuestGuidance_Init",
                         "ZorvekJournal_Init", "ZorvekItemGuide_Init", "ZorvekReturnRuntime_OnRom",
                         "ZorvekEasterEgg_Init", "ZorvekAchievementEnding_Init", "ZorvekQol_OnRomLoaded",
                         "ZorvekWideAI_Init", "ZorvekBossHud_Init", "ZorvekEasterCollision_Init",
                         "ZorvekQol_SetWorldReadFilter", "ZorvekFollower_Reset"}));
  EXPECT_TRUE(cpu_wram_read_filter_active());
  struct Site {
    u32 pc;
    PreOpcodeHookFn fn;
  };
  auto expect_sites = [](const std::vector<Site>& sites) {
    for (const Site& s : sites) {
      PreOpcodeHookFn found[4] = {};
      const u32 n = interp_bridge_pre_opcode_hooks_at(s.pc, found, 4);
      ASSERT_EQ(n, 1u) << std::hex << s.pc;
      EXPECT_EQ(found[0], s.fn) << std::hex << s.pc;
    }
  };
  // This image holds the ending routine and the main loop's animation call.
  expect_sites({{0x02E99D, ZorvekHost_EndingOpcode}, {0x02E9BD, ZorvekHost_EndingOpcode},
                {0x02973A, ZorvekHost_WideActorOpcode}, {0x01AC4F, ZorvekHost_WideActorOpcode}});
  // A second ROM load adds no second entry.
  const u32 count = interp_bridge_pre_opcode_hook_count();
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), count);
  // A homebrew image, even under values read from it, has no animation call in
  // its main loop: the margin actors' sites stay unhooked.
  const std::vector<u8> homebrew = zvtest::read_file(zvtest::fixture_dir() + "/homebrew_1mib.sfc");
  ASSERT_EQ(homebrew.size(), 1048576u);
  RomContractOwned homebrew_values;
  ASSERT_TRUE(rom_contract_fill(homebrew.data(), (u32)homebrew.size(), &homebrew_values, &error, &kRomScopeNoModules))
      << error;
  rom_contract_inject(&homebrew_values.table);
  interp_bridge_set_pre_opcode_hook(0, nullptr);
  ZorvekHost_OnRom(homebrew.data(), (u32)homebrew.size());
  EXPECT_EQ(interp_bridge_pre_opcode_hooks_at(0x02973A, nullptr, 0), 0u);
  // The margin actors' image, under its own values, has their sites hooked.
  const std::vector<u8> ai = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_wide_ai.sfc");
  ASSERT_EQ(ai.size(), 1048576u);
  RomContractOwned ai_values;
  ASSERT_TRUE(rom_contract_fill(ai.data(), (u32)ai.size(), &ai_values, &error, &kRomScopeNoModules)) << error;
  rom_contract_inject(&ai_values.table);
  ZorvekHost_OnRom(ai.data(), (u32)ai.size());
  expect_sites({{0x02973A, ZorvekHost_WideActorOpcode},
                {0x029744, ZorvekHost_WideActorOpcode},
                {0x01AB31, ZorvekHost_WideActorOpcode},
                {0x01AC4F, ZorvekHost_WideActorOpcode}});
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
}

TEST_F(FrameOrder, AfterFrameStepsRunInOrder) {
  make_ready();
  HostFrameTiming timing = {};
  timing.frame_number = 5;
  ZorvekHost_AfterFrame(&timing);
  // The session starts once; the generation is current, so no observer reset.
  EXPECT_EQ(g_trace, (std::vector<std::string>{
                         "ZorvekAchievements_Init", "ZorvekAchievementUI_Reset", "ZorvekAchievementSound_Configure",
                         "ZorvekAchievementSound_LoadLaugh", "ZorvekAchievements_Observe(1)",
                         "ZorvekEasterEgg_Observe(1)", "ZorvekAchievementSound_SetVolume",
                         "ZorvekAchievementUI_PauseToast(0)", "ZorvekAchievementUI_Tick", "ZorvekMap_Observe",
                         "ZorvekSceneRenderer_ArchiveCommit", "ZorvekReturnRuntime_AfterFrame",
                         "ZorvekSettings_Observe(1)", "ZorvekMap_AfterFrame"}));
  // Tracking keeps its progress under the save root, made absolute (another
  // test program running beside this one may own it at the moment).
  const std::string progress = ZorvekAchievements_ProfilePath();
  ASSERT_FALSE(progress.empty()) << ZorvekAchievements_Status();
  EXPECT_EQ(progress.front(), '/');
  EXPECT_NE(progress.find("/Achievements/zorvek/native-qol/unseeded/progress.json"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(progress)) << ZorvekAchievements_Status();
  EXPECT_TRUE(ZorvekAchievements_StatusCode() == kAchievementsTracking ||
              ZorvekAchievements_StatusCode() == kAchievementsOwnedElsewhere)
      << ZorvekAchievements_Status();
  // Not in play, with a newer generation: the observers are reset first, the
  // toast is paused, nothing is archived and the options see no WRAM.
  g_ram[0x0500] = 0;
  g_rtl_state_generation++;
  g_trace.clear();
  ZorvekHost_AfterFrame(&timing);
  EXPECT_EQ(g_trace, (std::vector<std::string>{
                         "ZorvekAchievements_OnLoaded", "ZorvekEasterEgg_Observe(0)", "ZorvekAchievementEnding_Reset",
                         "ZorvekAchievements_Observe(0)", "ZorvekEasterEgg_Observe(1)",
                         "ZorvekAchievementSound_SetVolume", "ZorvekAchievementUI_PauseToast(1)",
                         "ZorvekAchievementUI_Tick", "ZorvekMap_Observe", "ZorvekReturnRuntime_AfterFrame",
                         "ZorvekSettings_Observe(0)", "ZorvekMap_AfterFrame"}));
}

TEST_F(FrameOrder, CapturedFrameCallbacksAndShutdownKeepTheirOrder) {
  ZorvekHost_BeginFrame(7);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"ZorvekReturnRuntime_BeforeFrame", "ZorvekSwordVisual_SetRangeCue",
                                               "ZorvekWide_BeginFrame", "ZorvekWideAI_BeginFrame",
                                               "ZorvekEasterEgg_BeginFrame", "ZorvekSwordVisual_Prepare"}));
  g_trace.clear();
  u32 pixels[4] = {};
  ZorvekHost_EndFrame(pixels, 7);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"ZorvekWide_EndFrame", "ZorvekEasterEgg_EndFrame",
                                               "ZorvekBossHud_ObserveField"}));
  g_trace.clear();
  ZorvekHost_Shutdown();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"ZorvekMap_Save", "ZorvekAchievements_Shutdown",
                                               "ZorvekAchievementSound_Shutdown"}));
  g_trace.clear();
  GameSessionReset();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"ZorvekFollower_Discard", "ZorvekSoundtrack_Reset"}));
}

TEST_F(FrameOrder, DrawFrameCopiesThePictureWhenWidescreenDeclines) {
  const int w = 3, h = 2, pitch = 5 * 4;
  const u32 src[w * h] = {1, 2, 3, 4, 5, 6};
  std::vector<u32> dst(5 * h, 0xDEADBEEF);
  EXPECT_EQ(ZorvekHost_DrawFrame(dst.data(), pitch, src, w, h, 0.0), 1);
  EXPECT_EQ(dst, (std::vector<u32>{1, 2, 3, 0xDEADBEEF, 0xDEADBEEF, 4, 5, 6, 0xDEADBEEF, 0xDEADBEEF}));
  EXPECT_EQ(ZorvekHost_DrawFrame(dst.data(), pitch, src, w, 0, 0.0), 1) << "an empty picture is still handled";
}

TEST_F(FrameOrder, RollbackExtraIsOneZeroByteAndTheBoundFollowsWram04E1) {
  const struct {
    u8 flags;
    u64 bound;
  } bounds[] = {{0x00, 1}, {0x04, 1}, {0xFC, 1}, {0x01, 0}, {0x02, 0}, {0x03, 0}};
  for (const auto& b : bounds) {
    g_ram[0x04E1] = b.flags;
    EXPECT_EQ(GameExecBound(), b.bound) << (int)b.flags;
  }
  u8 byte = 0x55;
  EXPECT_EQ(GameExecSave(&byte, 0), 0u);
  EXPECT_EQ(byte, 0x55) << "nothing written without room";
  EXPECT_EQ(GameExecSave(nullptr, 4), 0u);
  EXPECT_EQ(GameExecSave(&byte, 1), 1u);
  EXPECT_EQ(byte, 0);

  const struct {
    std::vector<u8> data;
    bool accepted;
  } loads[] = {{{0}, true}, {{1}, false}, {{0, 0}, false}, {{}, false}};
  for (const auto& l : loads) {
    g_trace.clear();
    EXPECT_EQ(GameExecLoad(l.data.empty() ? nullptr : l.data.data(), l.data.size()), l.accepted);
    EXPECT_EQ(std::count(g_trace.begin(), g_trace.end(), "ZorvekFollower_Discard"), l.accepted ? 1 : 0)
        << "the follower is discarded only by an accepted load";
  }
}

TEST(GameHostDescriptor, StartsTheModsAndTakesItsDigestsFromTheContractTable) {
  EXPECT_STREQ(kGameHost.game_id, "zorvek-usa");
  EXPECT_EQ(kGameHost.rom_sha256, kZorvekRomSha256);
  EXPECT_EQ(kGameHost.rom_crc32, kZorvekRomCrc32);
  EXPECT_EQ(kGameHost.game_info, &kGameInfo);
  EXPECT_STREQ(kGameInfo.snapshot_identity(), "zorvek-native-state-v3");
}

}  // namespace

namespace {

TEST(GameEntry, ConfigArgumentScanKeepsTheLastPairAndIgnoresADanglingOption) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
  };
  const Case cases[] = {
      {{"zorvek"}, "config.ini"},
      {{"zorvek", "--config"}, "config.ini"},
      {{"zorvek", "rom.sfc", "--config"}, "config.ini"},
      {{"zorvek", "--config", "a.ini"}, "a.ini"},
      {{"zorvek", "--config", "a.ini", "--config", "b.ini", "rom.sfc"}, "b.ini"},
  };
  for (const Case& c : cases) {
    zorvek_host_reset_for_tests();
    std::vector<char*> argv;
    std::vector<std::string> copy = c.args;
    for (std::string& a : copy) argv.push_back(a.data());
    zorvek_scan_config_argument((int)argv.size(), argv.data());
    EXPECT_STREQ(zorvek_config_path(), c.path) << c.args.size();
  }
}

// The probes count their sites by mode and pass every call on to the hook
// they replaced.
TEST(GameEntry, ProbesCountTheirSitesAndChainThePreviousHooks) {
  static int chained;
  chained = 0;
  zorvek_host_reset_for_tests();
  g_interp_bridge_pc_hook = [](u32, u32, u32) { chained++; };
  g_interp_bridge_bounce_hook = [](u32, u32, u32) { chained++; };
  setenv("ZORVEK_IDLE_POLL_PROBE", "", 1);
  setenv("ZORVEK_NATIVE_WAIT_REPORT", "1", 1);
  zorvek_install_probes();
  unsetenv("ZORVEK_IDLE_POLL_PROBE");
  unsetenv("ZORVEK_NATIVE_WAIT_REPORT");
  ASSERT_EQ(g_interp_bridge_pc_hook, ZorvekHost_IdleOpcode);
  ASSERT_EQ(g_interp_bridge_bounce_hook, ZorvekHost_WaitBounce);
  const struct {
    u32 pc, m, x;
  } opcodes[] = {{0x01814E, 0, 0}, {0x018153, 1, 1}, {0x0084E3, 1, 0}, {0x0084E6, 0, 1},
                 {0x0084E9, 1, 1}, {0x0084E9, 1, 0}, {0x0084DE, 1, 1}, {0x123456, 1, 1}};
  for (const auto& o : opcodes) g_interp_bridge_pc_hook(o.pc, o.m, o.x);
  g_interp_bridge_bounce_hook(0x01C643, 1, 0);
  g_interp_bridge_bounce_hook(0x01C643, 1, 1);  // another mode: not counted
  const ZorvekProbeCounts* c = zorvek_probe_counts();
  EXPECT_EQ(c->idle_poll_ops, 2u);
  EXPECT_EQ(c->frame_wait_ops[2], 1u);
  EXPECT_EQ(c->frame_wait_ops[1], 1u);
  EXPECT_EQ(c->display_entries, 1u);
  EXPECT_EQ(c->wait_entries, 1u);
  EXPECT_EQ(c->wait_bounces[6], 1u);
  EXPECT_EQ(chained, 10);
  g_interp_bridge_pc_hook = nullptr;
  g_interp_bridge_bounce_hook = nullptr;
}

}  // namespace

namespace {

struct Compose : gametest::GameFixture {};

// The achievement toast sits 4 pixels from the top right corner, at column 0
// when the surface is less than 5 pixels wider, and not at all when it does not fit.
TEST_F(Compose, ToastIsPlacedAtTheTopRightOrNotAtAll) {
  zvtest::AchievementProfile profile({{7, 2}});
  ZorvekAchievementUI_StartToast(7, 0);
  u32* toast = nullptr;
  int tw = 0, th = 0;
  ASSERT_TRUE(ZorvekAchievementUI_ToastImage(&toast, &tw, &th));
  ASSERT_EQ(tw, 144);
  ASSERT_EQ(th, 32);
  const struct {
    int width;
    int column;  // -1: not drawn
  } cases[] = {{200, 52}, {149, 1}, {148, 0}, {147, 0}, {144, 0}, {143, -1}};
  for (const auto& c : cases) {
    const int height = 40;
    std::vector<u32> surface((size_t)c.width * height, 0x123456);
    std::vector<u32> frame((size_t)c.width * height, 0x123456);
    ZorvekHost_PresentationCompose(surface.data(), c.width * 4, c.width, height, frame.data(), c.width * 4,
                                   c.width, height);
    if (c.column < 0) {
      EXPECT_EQ(std::count(surface.begin(), surface.end(), 0x123456u), (long)surface.size()) << c.width;
      continue;
    }
    bool same = true;
    for (int y = 0; y < th; y++)
      for (int x = 0; x < tw; x++) same &= surface[(size_t)(4 + y) * c.width + c.column + x] == toast[y * tw + x];
    EXPECT_TRUE(same) << c.width;
    EXPECT_EQ(surface[(size_t)3 * c.width + c.column], 0x123456u) << c.width;
  }
}

TEST_F(Compose, AfterConfigHandsThePathAndZoomToTheOptions) {
  // The zoom the options get is the one the named settings file holds.
  const std::string dir = ::testing::TempDir();
  std::string file = dir + "/zoom_after_config.ini";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("[Zorvek]\nViewExtent = 1.5\n", f);
  std::fclose(f);
  char prog[] = "zorvek", opt[] = "--config";
  char* argv[] = {prog, opt, file.data()};
  zorvek_scan_config_argument(3, argv);
  ZorvekWide_SetZoom(100);
  g_trace.clear();
  ZorvekHost_AfterConfig();
  EXPECT_EQ(g_trace, (std::vector<std::string>{"ZorvekWide_AfterConfig", "ZorvekSettings_Configure",
                                               "ZorvekSettings_SetZoom(150)"}));
  EXPECT_STREQ(zorvek_config_path(), file.c_str());
  ZorvekWide_SetZoom(100);
  std::remove(file.c_str());
}

}  // namespace

namespace {

struct SelfTest : gametest::GameFixture {};

// The menu self-test runs once, on the first ready frame at or after its frame,
// and opens the page it names; a page above 7 consumes it without opening anything.
TEST_F(SelfTest, MenuPagesOpenTheirOverlayOnce) {
  const struct {
    const char* page;
    std::vector<std::string> calls;
  } cases[] = {
      {"9", {}},
      {"3", {"ZorvekMap_Command(2)", "ZorvekSettings_Close", "ZorvekEasterEgg_Close", "ZorvekAchievementUI_Open"}},
      {"2",
       {"ZorvekMap_Command(2)", "ZorvekSettings_Open", "ZorvekSettings_SetZoom(100)", "ZorvekSettings_Command(7)",
        "ZorvekSettings_Command(7)"}},
      {"6",
       {"ZorvekMap_Command(2)", "ZorvekSettings_Open", "ZorvekSettings_SetZoom(100)", "ZorvekSettings_Command(7)",
        "ZorvekSettings_Command(7)", "ZorvekSettings_Command(7)", "ZorvekSettings_Command(7)",
        "ZorvekSettings_SetTravelStatus(0)", "ZorvekSettings_Command(6)"}},
  };
  for (const auto& c : cases) {
    zorvek_host_reset_for_tests();
    setenv("ZORVEK_MENU_SELFTEST_FRAME", "10", 1);
    setenv("ZORVEK_MENU_SELFTEST_PAGE", c.page, 1);
    HostFrameTiming timing = {};
    timing.frame_number = 12;
    ZorvekHost_AfterFrame(&timing);  // not ready yet: waits
    make_ready();
    g_trace.clear();
    ZorvekHost_AfterFrame(&timing);
    ZorvekHost_AfterFrame(&timing);  // once only
    unsetenv("ZORVEK_MENU_SELFTEST_FRAME");
    unsetenv("ZORVEK_MENU_SELFTEST_PAGE");
    g_ram[0x0500] = 0;
    EXPECT_EQ(gametest::trace_of({"ZorvekMap_Command", "ZorvekSettings_Open", "ZorvekSettings_Close",
                                  "ZorvekSettings_Command", "ZorvekSettings_SetZoom", "ZorvekSettings_SetTravel",
                                  "ZorvekEasterEgg_Close", "ZorvekAchievementUI_Open"}),
              c.calls)
        << "page " << c.page;
    EXPECT_EQ(g_zorvek_menu_test_pumps, std::string(c.page) == "9" ? 0u : 1u) << "page " << c.page;
  }
}

}  // namespace

namespace {

// Every pre-opcode hook standing, at any address.
u32 hooks_anywhere() {
  u32 n = 0;
  for (u32 pc = 0; pc < 0x1000000; pc++)
    if (interp_bridge_pre_opcode_bitmap_test(pc)) n += interp_bridge_pre_opcode_hooks_at(pc, nullptr, 0);
  return n;
}

}  // namespace

// A module hooks only code the contract vouches for: an image the contract does
// not name gets no hook at all from the ROM load and the frames' before-frame
// calls; the supported image, whose contract the load takes from it, gets the
// modules' hooks at their routines.
TEST_F(FrameOrder, OnlyCodeTheContractVouchesForIsHooked) {
  interp_bridge_set_pre_opcode_hook(0, nullptr);  // what earlier cases hooked
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  EXPECT_EQ(hooks_anywhere(), 0u);
  EXPECT_EQ(interp_bridge_pre_opcode_hook_count(), 0u);

  std::vector<u8> waves = zvtest::read_file(zvtest::fixture_dir() + "/zorvek_waves.sfc");
  ASSERT_EQ(waves.size(), 1048576u);
  ASSERT_EQ(ZorvekSupportedImage_Load(waves.data(), (u32)waves.size(), nullptr), kZorvekRomSupported);
  ASSERT_NE(SnesInit(waves.data(), (u32)waves.size()), nullptr);
  ZorvekHost_OnRom(waves.data(), (u32)waves.size());
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  // The soft reset's JML, the slot walker, the scheduler's loop and the NMI handler.
  for (u32 pc : {0x0080AFu, 0x01C69Bu, 0x0180B2u, 0x0087B4u})
    EXPECT_GT(interp_bridge_pre_opcode_hooks_at(pc, nullptr, 0), 0u) << std::hex << pc;
  EXPECT_GT(hooks_anywhere(), 100u);
  rom_contract_inject(nullptr);
  ASSERT_NE(SnesInit(rom.data(), (u32)rom.size()), nullptr);
  ZorvekHost_OnRom(rom.data(), (u32)rom.size());
}
