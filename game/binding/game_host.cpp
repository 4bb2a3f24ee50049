// kGameHost and the host callbacks of the game. Owns the probe counters, the
// idle-poll declarations, the achievement session and the self-test state; never
// touches the features' own state except through their functions.
#include "game/binding/game_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "engine/run_loop.h"
#include "game/binding/frame_probe.h"
#include "game/binding/game_frame.h"
#include "game/binding/game_overlays.h"
#include "game/binding/game_session.h"
#include "game/binding/native_backend.h"
#include "game/binding/rom_contract.h"
#include "game/binding/supported_image.h"
#include "game/features/dungeon_return.h"
#include "game/features/easter_collision.h"
#include "game/features/features.h"
#include "game/features/follower.h"
#include "game/features/quality_options.h"
#include "game/menus/guidance.h"
#include "game/menus/menus.h"
#include "game/wide/wide_ai.h"
#include "game/wide/wide.h"
#include "host/loop/audio_out.h"
#include "hostbase/config.h"
#include "host/loop/host_services.h"
#include "host/loop/title_services.h"
#include "runtime/audio_render.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "runtime/rom_file.h"
#include "runtime/save_slots.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// Binds the game to the host: a table of facts and callbacks that the host calls around ROM
// loading, each frame, presentation and shutdown. Loading a ROM initialises the features and hooks
// opcode sites where the code checks hold. Each frame then passes through idle-poll setup, the
// begin and end hooks, and an after-frame step that feeds achievements, overlays, the probe and
// the self-tests. Statics shared by these callbacks hold counters, switch values and the config
// path, which must be set before the after-config callback reads it.
const GameHost kGameHost = [] {
  GameHost h = {};
  h.display_name = "Zorvek";
  h.window_title = "Zorvek";
  h.revision_label = "USA";
  h.rom_file_name = "Zorvek (USA).sfc";
  h.rom_sha256 = kZorvekRomSha256;
  h.rom_crc32 = kZorvekRomCrc32;
  h.game_id = "zorvek-usa";
  h.version = "0.5.2";
  h.sram_path = "saves/save.srm";
  h.game_info = &kGameInfo;
  h.pad_seats = 1;
  h.reserved0 = 1;
  h.widescreen = 1;
  h.reserved1 = 1;
  h.after_config = ZorvekHost_AfterConfig;
  h.on_rom = ZorvekHost_OnRom;
  h.on_reset = ZorvekWide_Reset;
  h.before_frame = ZorvekHost_ConfigureIdlePoll;
  h.after_frame = ZorvekHost_AfterFrame;
  h.frame_size = ZorvekWide_PrepareFrame;
  h.begin_frame = ZorvekHost_BeginFrame;
  h.end_frame = ZorvekHost_EndFrame;
  h.draw_frame = ZorvekHost_DrawFrame;
  h.shutdown = ZorvekHost_Shutdown;
  h.gamepad = ZorvekHost_Gamepad;
  h.map_key = ZorvekHost_MapKey;
  h.poll_overlay = ZorvekHost_PollOverlay;
  h.tick_overlay = ZorvekHost_TickOverlay;
  h.overlay_image = ZorvekHost_OverlayImage;
  h.overlay_music = ZorvekEasterEgg_IsOpen;
  h.presentation_geometry = ZorvekWide_PresentationGeometry;
  h.presentation_compose = ZorvekHost_PresentationCompose;
  h.identify_rom = ZorvekHost_IdentifyRom;
  h.usage_keys =
      "\nThe game's own overlays (with the supported image):\n"
      "  Ctrl+comma            options: settings, journal, hints, travel;\n"
      "                        arrows or keypad move, Return chooses,\n"
      "                        Escape closes.\n"
      "  M                     exploration map.\n"
      "  Ctrl+J                achievements page.\n"
      "  Ctrl+Z                zoom of the wide view, in steps.\n";
  // No Direct3D 11 presenter, title UI or display capture on this platform.
  return h;
}();

namespace {

constexpr u32 kWramBytes = 128 * 1024;
// Both poll addresses also appear as literals in ZorvekHost_IdleOpcode, which must follow any
// change made here.
constexpr u32 kPollA = 0x01814E;
constexpr u32 kPollB = 0x0084E3;
constexpr u32 kEndingSites[] = {0x02E99D, 0x02E9BD};
constexpr u32 kWideActorSites[] = {0x02973A, 0x029744, 0x01AB31, 0x01AC4F};
// The position in this table is also the index into s_counts.wait_bounces, and the shutdown report
// pairs the two by it.
constexpr u32 kWaitBounceSites[7] = {0x0081F7, 0x0081BE, 0x00899B, 0x008985, 0x01A4D6, 0x01C726, 0x01C643};

char s_config_path[4096] = "config.ini";

// The hooks found at install time. The handlers here pass each event on to them, so an earlier
// observer keeps working.
InterpBridgeObserver s_previous_pc_hook = nullptr;
InterpBridgeObserver s_previous_bounce_hook = nullptr;
ZorvekProbeCounts s_counts = {};
bool s_poll_a_declared = false;
bool s_poll_b_declared = false;

// A value of 0 or more is the frame from which the test may run. It drops to -1 when the test
// starts, so each test runs once.
int s_menu_test_frame = -2;  // -2 unread, -1 done or unset
int s_return_test_frame = -2;

u32 s_travel_tick = 0;
bool s_sword_report_read = false;
char s_sword_report_path[4096] = "";
u64 s_sword_appends = 0;

u8* wram() { return g_ram; }
// Low byte first: the bytes 0x34, 0x12 read as 0x1234.
u16 wram16(u32 offset) { return (u16)(g_ram[offset] | g_ram[offset + 1] << 8); }

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// A switch that is on unless it is set to "" or "0".
bool env_not_off(const char* name) {
  const char* v = std::getenv(name);
  return !v || (*v && std::strcmp(v, "0") != 0);
}

// Unset gives -1, which means no test. Text that is not a number gives 0, so the test becomes due
// at once.
int read_frame_switch(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : -1;
}

bool cameo_disabled() { return zorvek_env_on("ZORVEK_EASTER_EGG_DISABLE"); }

// Each byte of the span is plain ROM at its LoROM file offset.
bool span_mapped(u32 pc, u32 length) {
  // Checked in pieces of at most four bytes: a span of 10 is tested as 4, 4 and 2. An empty span
  // passes.
  for (u32 done = 0; done < length;) {
    const u32 n = length - done < 4 ? length - done : 4;
    if (!cpu_aot_rom_mapping_matches(pc + done, rom_contract_lorom_offset(pc + done), n)) return false;
    done += n;
  }
  return true;
}

bool contract_spans_hold(const Cart* cart, const char* const* ids, u32 count) {
  for (u32 i = 0; i < count; i++) {
    // The order matters: an unknown id is caught before its pointer is used, and the mapping is
    // tested before the bytes are compared. One failing span refuses the whole set.
    const RomContractField* f = rom_contract_field(ids[i]);
    if (!f || !span_mapped(f->pc, f->length) || !rom_contract_field_holds(*f, cart->rom, cart->romSize)) return false;
  }
  return true;
}

const Cart* lorom_cart(u32 more_than) {
  const Cart* cart = g_snes ? g_snes->cart : nullptr;
  // more_than is a file offset that must exist, so an image of exactly that many bytes is still
  // too short.
  if (!cart || cart->type != kCartLoRom || !cart->rom || cart->romSize <= more_than) return nullptr;
  return cart;
}

bool poll_a_wanted() {
  if (!env_not_off("ZORVEK_IDLE_POLL_PROBE")) return false;
  // Under LoROM mapping 0x018157 lies at file offset 0x8157, so the image has to reach past the
  // code around the poll at 0x01814E.
  const Cart* cart = lorom_cart(0x8157);
  static const char* const kIds[] = {kContractIdlePollAWait, kContractIdlePollAClear, kContractIdlePollACount};
  return cart && contract_spans_hold(cart, kIds, 3);
}

bool poll_b_wanted() {
  if (!env_not_off("ZORVEK_FRAME_WAIT62")) return false;
  // File offset 0x922 corresponds to 0x008922 in bank 0; the poll itself is at offset 0x4E3.
  const Cart* cart = lorom_cart(0x922);
  static const char* const kIds[] = {kContractIdlePollBArm, kContractIdlePollBWait, kContractIdlePollBCount};
  return cart && contract_spans_hold(cart, kIds, 3);
}

void sword_report() {
  // Runs as an exit handler and replaces the file, so the total covers the whole process.
  std::FILE* f = std::fopen(s_sword_report_path, "w");
  if (!f) return;
  std::fprintf(f, "{\"source_qualified_sword_frames\":%llu}\n", (unsigned long long)s_sword_appends);
  std::fclose(f);
}

void refresh_travel_status() {
  ZorvekReturnStatus status = {};
  ZorvekReturnRuntime_GetStatus(&status);
  // Status code 0 is the one passed on as true; other codes pass false along with their message.
  ZorvekSettings_SetTravelStatus(status.message, status.code == 0);
}

void run_menu_self_test(u32 frame) {
  if (s_menu_test_frame == -2) s_menu_test_frame = read_frame_switch("ZORVEK_MENU_SELFTEST_FRAME");
  // A frame that is due but not ready for gameplay leaves the switch as it is, so the test waits
  // for the first ready frame.
  if (s_menu_test_frame < 0 || frame < (u32)s_menu_test_frame || !zorvek_gameplay_ready()) return;
  // Cleared before the page is examined, so a page above 7 uses up the test without opening
  // anything.
  s_menu_test_frame = -1;
  const char* p = std::getenv("ZORVEK_MENU_SELFTEST_PAGE");
  const int page = p ? std::atoi(p) : 0;
  if (page > 7) return;
  ZorvekMap_Command(2);
  if (page == 3) {
    ZorvekSettings_Close();
    ZorvekEasterEgg_Close();
    ZorvekAchievementUI_Open();
  } else if (page == 7) {
    // Only noted here; the cameo is opened later, from ZorvekHost_PresentationCompose, which also
    // sets the pump count.
    g_zorvek_menu_test_cameo_pending = true;
  } else {
    // Number of times command 7 is sent for each page: page 4 sends it three times, pages 5 and 6
    // four times. A negative page counts as page 0, and the entries for pages 3 and 7 are covered
    // by the branches above.
    static const int kTabSteps[7] = {0, 1, 2, 0, 3, 4, 4};
    ZorvekHost_OpenSettings();
    for (int i = 0; i < kTabSteps[page < 0 ? 0 : page]; i++) ZorvekSettings_Command(7);
    if (page == 5 || page == 6) refresh_travel_status();
    if (page == 6) ZorvekSettings_Command(6);
  }
  if (page != 7) g_zorvek_menu_test_pumps = 1;
}

void run_return_self_test(u32 frame) {
  if (s_return_test_frame == -2) s_return_test_frame = read_frame_switch("ZORVEK_RETURN_SELFTEST_FRAME");
  // Unlike the menu test, this one does not wait for gameplay to be ready; the status it prints
  // tells the reason.
  if (s_return_test_frame < 0 || frame < (u32)s_return_test_frame) return;
  s_return_test_frame = -1;
  ZorvekReturnStatus status = {};
  ZorvekReturnRuntime_GetStatus(&status);
  std::fprintf(stderr, "[zorvek-return-test] frame=%u reason=%u %s\n", frame, status.code,
               status.message ? status.message : "");
  ZorvekHost_OpenSettings();
  ZorvekSettings_Command(8);
  // The status is set before the two commands 6, so the page acts on the values just printed.
  ZorvekSettings_SetTravelStatus(status.message, status.code == 0);
  ZorvekSettings_Command(6);
  ZorvekSettings_Command(6);
  ZorvekHost_SettingsRequest();
  // Closes the page if the request left it open, so the test does not leave an overlay behind.
  if (ZorvekSettings_IsOpen()) ZorvekSettings_Close();
}

}  // namespace

const char* zorvek_config_path() { return s_config_path; }
const ZorvekProbeCounts* zorvek_probe_counts() { return &s_counts; }
bool zorvek_idle_poll_a_declared() { return s_poll_a_declared; }
bool zorvek_idle_poll_b_declared() { return s_poll_b_declared; }

// s_sword_report_read is left alone, since its exit handler stays registered for the life of the
// process.
void zorvek_host_reset_for_tests() {
  std::snprintf(s_config_path, sizeof s_config_path, "config.ini");
  s_counts = {};
  s_poll_a_declared = s_poll_b_declared = false;
  s_menu_test_frame = s_return_test_frame = -2;
  s_travel_tick = 0;
  s_sword_appends = 0;
  zorvek_session_reset_for_tests();
  zorvek_overlays_reset_for_tests();
}

// ---- process entry ----

void zorvek_install_probes() {
  // Being set at all is enough here. With the value 0 the opcodes are counted while poll_a_wanted
  // declines the declaration, so the loop's opcodes can be counted without it. Call this once: a
  // second call would save the handler as its own predecessor and make it call itself without end.
  if (env_present("ZORVEK_IDLE_POLL_PROBE")) {
    s_previous_pc_hook = g_interp_bridge_pc_hook;
    g_interp_bridge_pc_hook = ZorvekHost_IdleOpcode;
  }
  if (zorvek_env_on("ZORVEK_NATIVE_WAIT_REPORT")) {
    s_previous_bounce_hook = g_interp_bridge_bounce_hook;
    g_interp_bridge_bounce_hook = ZorvekHost_WaitBounce;
  }
}

void zorvek_scan_config_argument(int argc, char** argv) {
  // Stops one short of the end, so a trailing --config without a path is ignored. When the option
  // is repeated, the last path wins.
  for (int i = 1; i + 1 < argc; i++) {
    if (std::strcmp(argv[i], "--config") != 0) continue;
    ZorvekWide_SetConfigPath(argv[i + 1]);
    std::snprintf(s_config_path, sizeof s_config_path, "%s", argv[i + 1]);
  }
}

void ZorvekHost_IdleOpcode(u32 pc24, u32 m, u32 x) {
  // The frame-wait index combines the two width flags: m set and x clear gives 2, the slot that
  // ZorvekHost_Shutdown prints as M1X0.
  if (pc24 == 0x01814E || pc24 == 0x018151 || pc24 == 0x018153) s_counts.idle_poll_ops++;
  else if (pc24 == 0x0084E3 || pc24 == 0x0084E6) s_counts.frame_wait_ops[(m ? 2 : 0) + (x ? 1 : 0)]++;
  else if (pc24 == 0x0084E9 && m && x) s_counts.display_entries++;
  else if (pc24 == 0x0084DE && m && x) s_counts.wait_entries++;
  if (s_previous_pc_hook) s_previous_pc_hook(pc24, m, x);
}

void ZorvekHost_WaitBounce(u32 pc24, u32 m, u32 x) {
  // Counts only entries with m set and x clear, the mode named in the shutdown report.
  if (m && !x)
    for (int i = 0; i < 7; i++)
      if (pc24 == kWaitBounceSites[i]) s_counts.wait_bounces[i]++;
  if (s_previous_bounce_hook) s_previous_bounce_hook(pc24, m, x);
}

// ---- host callbacks ----

void ZorvekHost_AfterConfig() {
  // Goes first, because the zoom copied into the settings below is read back from the wide view.
  ZorvekWide_AfterConfig();
  ZorvekSettings_Configure(s_config_path);
  ZorvekSettings_SetZoom(ZorvekWide_GetZoom());
  zorvek_zoom_input_clear();
}

void ZorvekHost_OnRom(const u8* file, u32 size) {
  // The host hands the file's bytes; every check below reads the image without a
  // copier header, as the console maps it.
  const u32 header = (u32)snes_rom_copier_header_size(size);
  // From here on, offsets count from the first byte after the header, and size shrinks by the same
  // amount so that checks against it stay in bounds.
  const u8* rom = file + header;
  size -= header;
  ZorvekNativeBackend69_OnRom(rom, size);
  ZorvekMap_Init(rom, size);
  ZorvekQuestGuidance_Init(rom, size);
  ZorvekJournal_Init(rom, size);
  ZorvekItemGuide_Init(rom, size);
  ZorvekReturnRuntime_OnRom(rom, size);
  ZorvekEasterEgg_Init(rom, size);
  ZorvekAchievementEnding_Init(rom, size);
  // Sites are hooked only where the contract vouches for the code around them.
  if (ZorvekAchievementEnding_CodeHolds())
    for (u32 pc : kEndingSites) interp_bridge_add_pre_opcode_hook(pc, ZorvekHost_EndingOpcode);
  // The host hands the image it is about to load; the options patch it in place.
  ZorvekQol_OnRomLoaded(const_cast<u8*>(rom), size);
  // The inits from here on read the image after the options have patched it; those further up saw
  // it unpatched. Moving one across that call changes the bytes it sees.
  ZorvekWideAI_Init(rom, size, &g_cpu);
  ZorvekBossHud_Init(rom, size);
  if (ZorvekWideAI_CodeHolds())
    for (u32 pc : kWideActorSites) interp_bridge_add_pre_opcode_hook(pc, ZorvekHost_WideActorOpcode);
  ZorvekEasterCollision_Init(rom, size, ZorvekHost_CameoBody);
  // The world stages act only on an image their own checks vouch for.
  const bool world = ZorvekEasterCollision_Enabled() || ZorvekWideAI_CodeHolds() || ZorvekReturn_Ready();
  // Without a stage to serve, the filter is null, so reads do not pass through
  // ZorvekHost_WorldRead.
  ZorvekQol_SetWorldReadFilter(world ? ZorvekHost_WorldRead : nullptr);
  ZorvekFollower_Reset(rom, size);
  ZorvekQol_RefreshReadFilter();
}

void ZorvekHost_ConfigureIdlePoll() {
  const bool want_a = poll_a_wanted();
  const bool want_b = poll_b_wanted();
  // Clearing drops both polls at once, and the lines below declare again whichever is still
  // wanted. If B stops qualifying while A holds, both go and A comes back in the same call.
  if ((s_poll_a_declared && !want_a) || (s_poll_b_declared && !want_b)) interp_bridge_clear_idle_polls();
  // The flag records success, not the wish: a refused declaration stays false and is tried again
  // on the next call.
  s_poll_a_declared = want_a && interp_bridge_set_idle_poll(kPollA);
  s_poll_b_declared = want_b && interp_bridge_set_idle_poll(kPollB);
}

void ZorvekHost_AfterFrame(const HostFrameTiming* timing) {
  ZorvekHost_StartSession();
  const u64 g = RtlStateGeneration();
  ZorvekHost_Generation();
  const bool ready = zorvek_gameplay_ready();
  ZorvekAchievements_Observe(wram(), kWramBytes, g, ready);
  ZorvekEasterEgg_Observe(wram(), kWramBytes, g, ready);
  const u32 t = ostrelvane_host_ticks_ms();
  const int volume = ostrelvane_desktop_get_volume();
  ZorvekAchievementSound_SetVolume(volume);
  const bool overlay_open = ZorvekMap_IsOpen() || ZorvekSettings_IsOpen() || ZorvekEasterEgg_IsOpen() ||
                            ZorvekAchievementUI_IsOpen();
  // An open overlay or a game that is not ready pauses the toast, but a running ending display
  // keeps toasts going even though gameplay is not ready.
  if ((!ready && !zorvek_ending_display()) || overlay_open) {
    ZorvekAchievementUI_PauseToast(true, t);
    ZorvekAchievementUI_Tick(0, t);
  } else {
    ZorvekAchievementUI_PauseToast(false, t);
    ZorvekAchievementUI_Tick(0, t);
    u32 row = 0;
    // The notice is popped last in the condition, so it stays queued while the cameo's laugh or
    // another toast is still in progress.
    if (t >= g_zorvek_cameo_laugh_until && !ZorvekAchievementUI_ToastActive() &&
        ZorvekAchievements_PopNotice(&row)) {
      ZorvekAchievementUI_StartToast(row, t);
      ZorvekAchievementSound_Play(volume);
    }
  }
  ZorvekFrameProbe_Record(timing);
  ZorvekMap_Observe(wram(), g);
  // Frames that are not live are kept out of the archive. The room number passed is the low byte
  // of the word the frame probe records as room.
  if (ready && ostrelvane_host_frame_is_live()) ZorvekSceneRenderer_ArchiveCommit(wram()[0x048E], g);
  ZorvekReturnRuntime_AfterFrame();
  // The settings see work RAM only while the hero's status is at least 0xC0 and the hit points are
  // not zero; otherwise they get null and size 0.
  if (wram()[0x0500] >= 0xC0 && wram16(0x0520) != 0) ZorvekSettings_Observe(wram(), kWramBytes);
  else ZorvekSettings_Observe(nullptr, 0);
  // Without timing the frame number is 0, so a self-test set for a later frame does not start.
  const u32 frame = timing ? timing->frame_number : 0;
  ZorvekMap_AfterFrame(frame);
  run_menu_self_test(frame);
  run_return_self_test(frame);
  ZorvekHost_TestObserve((int)frame);
}

void ZorvekHost_BeginFrame(u32 frame) {
  // Advances once per begun frame, whatever frame number the host passes in.
  s_travel_tick++;
  // Open settings do not count as blocking here, although they pause the toasts in
  // ZorvekHost_AfterFrame.
  const bool blocked = ZorvekMap_IsOpen() || ZorvekAchievementUI_IsOpen() || ZorvekEasterEgg_IsOpen();
  ZorvekReturnRuntime_BeforeFrame(s_travel_tick, blocked);
  ZorvekSwordVisual_SetRangeCue(ZorvekSettings_SwordRangeEnabled());
  // The environment is read on the first frame only, which also keeps the exit handler from being
  // registered more than once.
  if (!s_sword_report_read) {
    s_sword_report_read = true;
    const char* path = std::getenv("ZORVEK_SWORD_REPORT");
    if (path && *path) {
      std::snprintf(s_sword_report_path, sizeof s_sword_report_path, "%s", path);
      std::atexit(sword_report);
    }
  }
  ZorvekWide_BeginFrame(frame);
  const u64 g = RtlStateGeneration();
  ZorvekWideAI_BeginFrame(g, g_ppu ? (int)g_ppu->margin_left : 0, zorvek_gameplay_ready());
  ZorvekEasterEgg_BeginFrame(g);
  if (g_ppu) {
    const Cart* cart = g_snes ? g_snes->cart : nullptr;
    // In widescreen the long reach also needs a layer mask of exactly 3; with a mask of 1 it is
    // off, while without widescreen the mask is not looked at.
    const bool long_reach =
        ZorvekQol_SwordReachEnabled() && (!g_config.widescreen_enabled || g_ppu->ws_layer_mask == 3);
    // The image's real size: a smaller homebrew image must not be read as 1 MiB.
    if (ZorvekSwordVisual_Prepare(g_ppu, cart ? cart->rom : nullptr, cart && cart->rom ? cart->romSize : 0, wram(),
                                  long_reach))
      s_sword_appends++;
  }
}

void ZorvekHost_EndFrame(u32* pixels, u32 frame) {
  // The wide view gets the pixels before the cameo and the boss display do their end-of-frame
  // work.
  ZorvekWide_EndFrame(pixels, frame);
  const u64 g = RtlStateGeneration();
  ZorvekEasterEgg_EndFrame(g);
  ZorvekBossHud_ObserveField(g_ppu, wram(), g, frame, g_ostrelvane_last_hdmaen);
}

int ZorvekHost_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height, double) {
  // When the wide view declines to draw, the frame is copied row by row. The destination pitch is
  // in bytes and the source is packed: a width of 256 copies 1024 bytes per row and leaves any
  // padding alone.
  if (!ZorvekWide_DrawFrame(dst, dst_pitch, src, width, height) && height > 0 && width > 0 && dst && src) {
    for (int y = 0; y < height; y++)
      std::memcpy((u8*)dst + (size_t)y * dst_pitch, src + (size_t)y * width, (size_t)width * 4);
  }
  // Drawn last, so it lands on top of either kind of picture.
  ZorvekBossHud_Draw(dst, dst_pitch, src, width, height, RtlStateGeneration());
  return 1;
}

void ZorvekHost_Shutdown() {
  // Tests the same switch that installs the bounce counter, so the counts printed were collected
  // during the run.
  if (zorvek_env_on("ZORVEK_NATIVE_WAIT_REPORT"))
    for (int i = 0; i < 7; i++)
      std::fprintf(stderr, "[native-wait57] pc=%06X mode=M1X0 actual_aot_entries=%llu\n", kWaitBounceSites[i],
                   (unsigned long long)s_counts.wait_bounces[i]);
  if (zorvek_env_on("ZORVEK_WIDE_ENTITY_REPORT"))
    std::fprintf(stderr, "[zorvek-wide-ai] ai_reads=%llu animation_reads=%llu\n",
                 (unsigned long long)ZorvekWideAI_AIReads(), (unsigned long long)ZorvekWideAI_AnimationReads());
  if (env_present("ZORVEK_IDLE_POLL_PROBE")) {
    const u64* f = s_counts.frame_wait_ops;
    std::fprintf(stderr, "[idle60] declared=%d interpreted_poll_ops=%llu\n", s_poll_a_declared ? 1 : 0,
                 (unsigned long long)s_counts.idle_poll_ops);
    std::fprintf(stderr,
                 "[timing61] framewait_ops M0X0=%llu M0X1=%llu M1X0=%llu M1X1=%llu display_entry_M1X1=%llu "
                 "wait_entry_M1X1=%llu\n",
                 (unsigned long long)f[0], (unsigned long long)f[1], (unsigned long long)f[2],
                 (unsigned long long)f[3], (unsigned long long)s_counts.display_entries,
                 (unsigned long long)s_counts.wait_entries);
    std::fprintf(stderr, "[framewait62] declared=%d interpreted_poll_ops=%llu\n", s_poll_b_declared ? 1 : 0,
                 (unsigned long long)(f[0] + f[1] + f[2] + f[3]));
  }
  // The map is saved and the achievements and their sound are shut down before the session ends.
  ZorvekMap_Save();
  ZorvekAchievements_Shutdown();
  ZorvekAchievementSound_Shutdown();
  ZorvekHost_EndSession();
}

void ZorvekHost_PresentationCompose(u32* surface, int pitch, int width, int height, const u32* frame,
                                    int frame_pitch, int frame_width, int frame_height) {
  ZorvekWide_PresentationCompose(surface, pitch, width, height, frame, frame_pitch, frame_width, frame_height);
  const u64 g = RtlStateGeneration();
  // Centres the 256-pixel picture: a width of 398 gives x = 71. This holds when the surface has
  // the frame's own size; at other sizes the scene renderer supplies the position, and if it
  // cannot, the cameo is not drawn.
  int x = (width - 256) / 2, y = 0;
  bool placed = true;
  if (width != frame_width || height != frame_height)
    placed = ZorvekSceneRenderer_ViewPlacement(width, height, g, &x, &y);
  const u32 t = ostrelvane_host_ticks_ms();
  if (placed && !cameo_disabled()) ZorvekEasterEgg_DrawView(surface, pitch, width, height, t, g, x, y);
  // The flag stays set until the second interaction succeeds, so the self-test tries again at each
  // composition.
  if (g_zorvek_menu_test_cameo_pending) {
    ZorvekEasterEgg_TryInteract(0);
    if (ZorvekEasterEgg_TryInteract(2)) {
      g_zorvek_menu_test_cameo_pending = false;
      g_zorvek_menu_test_pumps = 1;
      ZorvekEasterEgg_PollOpen(0);
      ZorvekEasterEgg_Tick(0, t);
      ZorvekEasterEgg_Tick(256, t);
      ZorvekEasterEgg_Tick(0, t);
    }
  }
  u32* toast = nullptr;
  int w = 0, h = 0;
  // A toast larger than the surface is skipped, which keeps the column from going negative.
  if (surface && ZorvekAchievementUI_ToastImage(&toast, &w, &h) && toast && w > 0 && w <= width && h > 0 &&
      h <= height) {
    // Leaves four pixels free on the right: width 398 and toast 120 give column 274. With fewer
    // than five spare pixels the toast starts at column 0.
    const int column = width - w >= 5 ? width - w - 4 : 0;
    // The toast begins four rows down, so its last rows are cut off when it is nearly as tall as
    // the surface.
    for (int row = 0; row < h && 4 + row < height; row++)
      std::memcpy((u8*)surface + (size_t)(4 + row) * pitch + (size_t)column * 4, toast + (size_t)row * w,
                  (size_t)w * 4);
  }
}

// ---- hooks ----

void ZorvekHost_EndingOpcode(CpuState* cpu, u32 pc) {
  // Comes before everything else, so a speculative frame can neither complete the ending nor touch
  // the session.
  if (RtlSpeculativeFrame()) return;
  ZorvekHost_Generation();
  if (cpu != &g_cpu) return;
  const u64 g = RtlStateGeneration();
  if (!ZorvekAchievementEnding_Observe(cpu, pc, g)) return;
  // ZorvekHost_AfterFrame reads this, so the achievement toast can run while gameplay is not
  // ready.
  zorvek_set_ending_display();
  ZorvekAchievements_CompletedEnding(g);
  const char* report = std::getenv("ZORVEK_ACHIEVEMENT_ENDING_REPORT");
  if (report && std::strcmp(report, "1") == 0)
    std::fprintf(stderr, "[ending-witness] completed pc=%06X generation=%llu sp=%04X counter=%u\n", pc,
                 (unsigned long long)g, cpu->S, wram()[0x1099]);
}

void ZorvekHost_WideActorOpcode(CpuState* cpu, u32 pc) { ZorvekWideAI_ObserveOpcode(cpu, pc, RtlStateGeneration()); }

bool ZorvekHost_CameoBody(const u8* wram, u64 generation, i32* x, i32* y) {
  // A disabled cameo has no body to collide with, and x and y are left unwritten.
  if (cameo_disabled()) return false;
  return ZorvekEasterEgg_CollisionBody(wram, generation, x, y);
}

u8 ZorvekHost_WorldRead(u32 offset, u8 value, const WramReadContext* context, const u8* wram) {
  CpuState* cpu = &g_cpu;
  // The three filters form a chain, each receiving the value the previous one returned, so
  // changing their order can change the final result.
  value = ZorvekEasterCollision_FilterRead(offset, value, context, wram);
  value = ZorvekWideAI_FilterRead(offset, value, context, cpu, RtlStateGeneration());
  return ZorvekReturnRuntime_FilterRead(offset, value, context, cpu);
}
