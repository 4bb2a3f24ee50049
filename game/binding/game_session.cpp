/*
 * Holds the state of one stretch of play and ties the achievement features to it. Starting a
 * session opens those features once and records the current state generation. Later calls compare
 * the generation with that record and, when it differs, reset the observers and drop the ending
 * witness. The readiness check and the observation file read guest memory at fixed offsets and
 * must agree on what counts as playable.
 */
#include "game/binding/game_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/features/features.h"
#include "game/menus/menus.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "host/loop/title_services.h"
#include "hostbase/config.h"
#include "runtime/save_slots.h"
#include "snes/ppu.h"
#include "snes/snes.h"

u32 g_zorvek_menu_test_pumps = 0;
bool g_zorvek_menu_test_cameo_pending = false;
u32 g_zorvek_cameo_laugh_until = 0;

namespace {

bool s_achievement_session = false;
bool s_achievement_diagnostic = false;
u64 s_achievement_generation = 0;
bool s_achievement_ending_display = false;

u32 s_observe_last_frame = 0;
bool s_observe_written = false;
u32 s_observe_last_tick = 0;

u8* wram() { return g_ram; }
// Low byte first: bytes 0x34 and 0x12 give 0x1234. The byte at offset + 1 is read as well and must
// lie inside g_ram.
u16 wram16(u32 offset) { return (u16)(g_ram[offset] | g_ram[offset + 1] << 8); }

// A drive letter counts only with a slash after the colon, so "C:saves" is relative. The tests
// stop at the first mismatch, which keeps short strings from being read past their end.
bool absolute_path(const char* p) {
  return p[0] == '/' || p[0] == '\\' ||
         (((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && (p[2] == '/' || p[2] == '\\'));
}

}  // namespace

bool zorvek_env_on(const char* name) {
  const char* v = std::getenv(name);
  // The whole text is compared, so "00" or "off" counts as on.
  return v && *v && std::strcmp(v, "0") != 0;
}

void zorvek_session_reset_for_tests() {
  s_achievement_session = s_achievement_diagnostic = s_achievement_ending_display = false;
  s_achievement_generation = 0;
  g_zorvek_menu_test_pumps = 0;
  g_zorvek_menu_test_cameo_pending = false;
  g_zorvek_cameo_laugh_until = 0;
  s_observe_written = false;
  s_observe_last_frame = s_observe_last_tick = 0;
}

bool zorvek_gameplay_ready() {
  const u8* w = wram();
  // g_ppu is tested first because the last term reads through it. The high bytes must be zero, so
  // 0x0100 hit points fail just as 0 does.
  return g_ppu && w[0x048F] == 0 && w[0x048E] <= 74 && w[0x100E] == 0 && w[0x0500] >= 0xC0 && w[0x0520] != 0 &&
         w[0x0521] == 0 && g_ppu->inidisp == 15;
}

void ZorvekHost_Generation() {
  const u64 g = RtlStateGeneration();
  if (g == s_achievement_generation) return;
  ZorvekAchievements_OnLoaded(g);
  ZorvekEasterEgg_Observe(nullptr, 0, g, false);
  ZorvekAchievementEnding_Reset(g);
  // Recorded after the resets, so further calls with the same generation return early and leave
  // the observers' progress alone.
  s_achievement_generation = g;
  s_achievement_ending_display = false;
}

void ZorvekHost_StartSession() {
  if (s_achievement_session) return;
  s_achievement_session = true;
  static const char* const kDiagnostic[] = {"OSTRELVANE_SCRIPT", "OSTRELVANE_RUN_FRAMES", "ZORVEK_SCRIPT_FIXTURE",
                                            "ZORVEK_CAMPAIGN_WARPS", "ZORVEK_ACHIEVEMENTS_DIAGNOSTIC"};
  // One of these switches is enough to make the run diagnostic, which is passed to the
  // achievements and keeps their sounds off.
  s_achievement_diagnostic = false;
  for (const char* name : kDiagnostic) s_achievement_diagnostic = s_achievement_diagnostic || zorvek_env_on(name);
  const char* root = RtlSaveRoot();
  if (!root || !*root) root = "saves";
  char base[4096];
  if (absolute_path(root)) {
    std::snprintf(base, sizeof base, "%s", root);
  } else {
    char dir[4096];
    // Directory and root are joined without a separator, so the directory has to end with one.
    ostrelvane_host_current_dir(dir, sizeof dir);
    // A path that does not fit is cut at the limit; the features then find nothing there.
    if (std::snprintf(base, sizeof base, "%s%s", dir, root) >= (int)sizeof base) base[sizeof base - 1] = 0;
  }
  ZorvekAchievements_Init(base, s_achievement_diagnostic);
  ZorvekAchievementUI_Reset();
  // Taken as the starting point, so ZorvekHost_Generation does not reset the fresh session until
  // the generation moves on.
  s_achievement_generation = RtlStateGeneration();
  ZorvekAchievementSound_Configure(!s_achievement_diagnostic && g_config.enable_audio);
  char exe[4096], laugh[4096];
  ostrelvane_host_base_path(exe, sizeof exe);
  // A path that would be cut is not loaded at all.
  if (std::snprintf(laugh, sizeof laugh, "%sassets/easter_egg/B1.wav", exe) < (int)sizeof laugh)
    ZorvekAchievementSound_LoadLaugh(laugh);
}

void ZorvekHost_EndSession() { s_achievement_session = false; }

bool zorvek_ending_display() { return s_achievement_ending_display; }
void zorvek_set_ending_display() { s_achievement_ending_display = true; }

void ZorvekHost_TestObserve(int frame) {
  const char* path = std::getenv("ZORVEK_TEST_OBSERVATION");
  if (!path || !*path) return;
  if (frame != -1) s_observe_last_frame = (u32)frame;
  const u32 t = ostrelvane_host_ticks_ms();
  // At most one write in 100 ms after the first. The unsigned difference survives a wrap of the
  // counter: from 0xFFFFFFF0 to 0x00000010 is 32, so the call returns.
  if (s_observe_written && t - s_observe_last_tick < 100) return;
  std::FILE* f = std::fopen(path, "w");
  if (!f) return;
  s_observe_written = true;
  s_observe_last_tick = t;
  const u8* w = wram();
  // The same conditions as zorvek_gameplay_ready, written with words: a word below 256 has a zero
  // high byte. Keep the two in step.
  const bool ready = g_ppu && wram16(0x048E) < 256 && w[0x048E] <= 74 && w[0x100E] == 0 && w[0x0500] >= 0xC0 &&
                     wram16(0x0520) != 0 && wram16(0x0520) < 256 && g_ppu->inidisp == 15;
  std::fprintf(f,
               "{\"frame\":%u,\"room\":%u,\"x\":%u,\"y\":%u,\"facing\":%u,\"hp\":%u,\"ready\":%d,\"dialogue\":%d,"
               "\"settings\":%d,\"map\":%d,\"achievements\":%d,\"generation\":%llu}\n",
               s_observe_last_frame, wram16(0x048E), wram16(0x0502), wram16(0x0504), w[0x050A], wram16(0x0520),
               ready ? 1 : 0, ZorvekEasterEgg_IsOpen() ? 1 : 0, ZorvekSettings_IsOpen() ? 1 : 0,
               ZorvekMap_IsOpen() ? 1 : 0, ZorvekAchievementUI_IsOpen() ? 1 : 0,
               (unsigned long long)RtlStateGeneration());
  std::fclose(f);
}
