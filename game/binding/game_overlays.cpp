// Input routing to the game's overlays and the world zoom. Owns the zoom input
// state and the M key's held flag; the overlays keep their own open state.
#include "game/binding/game_overlays.h"

#include <cstdio>

#include "game/binding/game_session.h"
#include "hostbase/game_host.h"
#include "game/features/easter_collision.h"
#include "game/features/features.h"
#include "game/menus/menus.h"
#include "game/wide/wide.h"
#include "host/loop/audio_out.h"
#include "host/loop/host_services.h"
#include "host/loop/title_services.h"
#include "present/features/state_browser.h"
#include "present/features/rewind.h"

namespace {

// A press sets both fields, and repeats and the release answer from consumed. A press and its
// release are thus routed alike, even when a modifier changes in between.
struct HeldKey {
  bool held;
  bool consumed;
};

HeldKey s_zoom_key = {};
HeldKey s_zoom_pad = {};
bool s_zoom_back_held = false;
// Set by a right stick press without Back while zooming is allowed; the step itself waits for the
// release. Back, L2, R2 or an opening overlay clears it in the meantime, which cancels the step.
bool s_zoom_pad_pending = false;
// Keeps the repeats of a held M from sending command 1 to the map again.
bool s_map_key_held = false;

bool cameo_enabled() { return !zorvek_env_on("ZORVEK_EASTER_EGG_DISABLE"); }

// Status code 0 becomes the true flag; ZorvekHost_SettingsRequest passes false along with the
// message of a refused return.
void refresh_travel_status() {
  ZorvekReturnStatus status = {};
  ZorvekReturnRuntime_GetStatus(&status);
  ZorvekSettings_SetTravelStatus(status.message, status.code == 0);
}

// The other three overlays are dealt with first, so none stays open behind the page. Command 2 is
// the one map_command gives for Escape.
void open_achievements_page() {
  s_zoom_pad_pending = false;
  ZorvekMap_Command(2);
  ZorvekSettings_Close();
  ZorvekEasterEgg_Close();
  ZorvekAchievementUI_Open();
}

// 0 means the page has no command for the key; ZorvekHost_MapKey then swallows the key without
// sending anything.
int achievements_command(u32 key) {
  switch (key) {
    case kZorvekKeyHome: case kZorvekKeyPad7: return 6;
    case kZorvekKeyPageUp: case kZorvekKeyLeft: case kZorvekKeyPad4: return 3;
    case kZorvekKeyEnd: case kZorvekKeyPad1: return 7;
    case kZorvekKeyPageDown: case kZorvekKeyRight: case kZorvekKeyPad6: return 4;
    case kZorvekKeyDown: case kZorvekKeyPad2: return 2;
    case kZorvekKeyUp: case kZorvekKeyPad8: return 1;
    default: return 0;
  }
}

int map_command(u32 key) {
  switch (key) {
    case kZorvekKeyTab: return 13;
    case kZorvekKeyReturn: case kZorvekKey0: return 12;
    case kZorvekKeyEscape: case kZorvekKeyB: return 2;
    case kZorvekKeyPlus: case kZorvekKeyEquals: case kZorvekKeyA: return 10;
    case kZorvekKeyMinus: case kZorvekKeyX: return 11;
    case kZorvekKeyLeftBracket: case kZorvekKeyPageUp: return 3;
    case kZorvekKeyRightBracket: case kZorvekKeyPageDown: return 4;
    case kZorvekKeyY: case kZorvekKeyHome: return 5;
    case kZorvekKeyRight: return 7;
    case kZorvekKeyLeft: return 6;
    case kZorvekKeyDown: return 9;
    case kZorvekKeyUp: return 8;
    default: return 0;
  }
}

int settings_command(u32 key) {
  switch (key) {
    case kZorvekKeyTab: case kZorvekKeyPageDown: return 7;
    case kZorvekKeyReturn: case kZorvekKeySpace: return 6;
    case kZorvekKeyEscape: case kZorvekKeyB: return 5;
    case kZorvekKeyPageUp: return 8;
    case kZorvekKeyRight: case kZorvekKeyPad6: return 4;
    case kZorvekKeyLeft: case kZorvekKeyPad4: return 3;
    case kZorvekKeyDown: case kZorvekKeyPad2: return 2;
    case kZorvekKeyUp: case kZorvekKeyPad8: return 1;
    default: return 0;
  }
}

}  // namespace

// A release that arrives after this finds consumed false and nothing pending, so it neither zooms
// nor is claimed by the zoom.
void zorvek_zoom_input_clear() {
  s_zoom_key = {};
  s_zoom_pad = {};
  s_zoom_back_held = false;
  s_zoom_pad_pending = false;
}

bool zorvek_zoom_pad_pending() { return s_zoom_pad_pending; }

void zorvek_overlays_reset_for_tests() {
  zorvek_zoom_input_clear();
  s_map_key_held = false;
}

int zorvek_zoom_next(int current) { return current == 100 ? 125 : current == 125 ? 150 : 100; }

void zorvek_zoom_step() {
  const int next = zorvek_zoom_next(ZorvekWide_GetZoom());
  // A value that ZorvekWide_SetZoom refuses is not saved. The options page is given what
  // ZorvekWide_GetZoom reports afterwards, not the number asked for.
  if (!ostrelvane_host_frame_is_live() || !ZorvekWide_SetZoom(next)) return;
  ZorvekSettings_SaveZoom(next);
  ZorvekSettings_SetZoom(ZorvekWide_GetZoom());
}

// The zoom can change by key or stick while the page is closed, so the page is given the current
// value at each opening.
void ZorvekHost_OpenSettings() {
  s_zoom_pad_pending = false;
  ZorvekSettings_Open();
  ZorvekSettings_SetZoom(ZorvekWide_GetZoom());
}

// Checked at the right stick's press and again at its release, because an overlay or a state load
// can come between the two.
bool ZorvekHost_ZoomAllowed() {
  return ostrelvane_host_frame_is_live() && zorvek_gameplay_ready() && !ZorvekSettings_IsOpen() &&
         !ZorvekMap_IsOpen() && !ZorvekAchievementUI_IsOpen() && !ZorvekEasterEgg_IsOpen() &&
         !snes_savestate_menu_is_open() && !snes_rewind_is_open();
}

// Carries out what the options page has asked for. PollOverlay and TickOverlay call it regularly,
// and MapKey calls it right after command 6. Without a live frame nothing is taken, which leaves
// the requests for a later call.
void ZorvekHost_SettingsRequest() {
  if (!ostrelvane_host_frame_is_live()) return;
  // Quitting comes first and returns, so no zoom, page or return request is acted on once an exit
  // has been asked for.
  if (ZorvekSettings_TakeQuitRequest()) {
    ostrelvane_request_exit();
    return;
  }
  int zoom = 0;
  if (ZorvekSettings_TakeZoomRequest(&zoom) && ostrelvane_host_frame_is_live() && ZorvekWide_SetZoom(zoom)) {
    ZorvekSettings_SaveZoom(zoom);
    ZorvekSettings_SetZoom(ZorvekWide_GetZoom());
  }
  if (ZorvekSettings_TakeAchievementsRequest()) open_achievements_page();
  if (ZorvekSettings_TakeReturnRequest()) {
    ZorvekReturnStatus status = {};
    // A refused return opens the options again, sends them command 8, the same as Page Up, and
    // shows the reason there.
    if (!ZorvekReturnRuntime_Request(&status)) {
      ZorvekHost_OpenSettings();
      ZorvekSettings_Command(8);
      ZorvekSettings_SetTravelStatus(status.message, false);
    }
  }
}

// Non-zero means the button was handled here. L2 and R2 answer 1 for press and release alike, the
// right stick answers as its press decided, and Back is only watched and answers 0.
int ZorvekHost_Gamepad(int button, int pressed) {
  switch (button) {
    case kZorvekPadBack:
      s_zoom_back_held = pressed != 0;
      if (pressed) s_zoom_pad_pending = false;
      return 0;
    case kZorvekPadRightStick:
      if (pressed) {
        // A second press without a release repeats the first answer and does not arm the step
        // again.
        if (s_zoom_pad.held) return s_zoom_pad.consumed;
        s_zoom_pad.held = true;
        s_zoom_pad.consumed = !s_zoom_back_held;
        // Without Back the press is consumed even where zooming is not allowed; it just arms
        // nothing.
        if (!s_zoom_back_held && ZorvekHost_ZoomAllowed()) s_zoom_pad_pending = true;
        return s_zoom_pad.consumed;
      } else {
        // Both flags are copied and cleared before the step runs. Example: at zoom 100 a press
        // without Back sets consumed and pending, and the release steps to 125 and returns true.
        // With Back down at the press, both edges return false.
        const bool pending = s_zoom_pad_pending;
        s_zoom_pad_pending = false;
        const bool consumed = s_zoom_pad.consumed;
        s_zoom_pad = {};
        if (pending && !s_zoom_back_held && ZorvekHost_ZoomAllowed()) zorvek_zoom_step();
        return consumed;
      }
    case kZorvekPadL2:
      if (pressed) {
        s_zoom_pad_pending = false;
        if (!ZorvekSettings_IsOpen() && !ZorvekAchievementUI_IsOpen() && !ZorvekEasterEgg_IsOpen())
          ZorvekMap_Command(1);
      }
      return 1;
    case kZorvekPadR2:
      if (pressed) {
        s_zoom_pad_pending = false;
        // Closes the first open overlay in priority order, one for each press. The options open
        // only when none of these three is open, and the map gets command 2 before that.
        if (ZorvekAchievementUI_IsOpen()) {
          ZorvekAchievementUI_Close();
        } else if (ZorvekEasterEgg_IsOpen()) {
          ZorvekEasterEgg_Close();
        } else if (ZorvekSettings_IsOpen()) {
          ZorvekSettings_Close();
        } else {
          ZorvekMap_Command(2);
          ZorvekHost_OpenSettings();
        }
      }
      return 1;
    default:
      return 0;
  }
}

// The numbered stages run in order and the first that claims the key returns: 0 lets the key go
// on, 1 swallows it, and kHostKeyTaken marks a press an overlay has acted on. Ctrl+J is tested
// before the open overlays and so works over them, while Ctrl+Comma is not reached with the
// achievements page or the dialogue open.
int ZorvekHost_MapKey(u32 key, u16 modifiers, int pressed) {
  // The host's current modifier state is added to the event's own, so a modifier missing from the
  // event still counts.
  modifiers |= ostrelvane_host_key_modifiers();
  // Each mask holds two bits and one of them is enough: with 0x00C0 for Ctrl, both 0x0040 and
  // 0x0080 match.
  const bool ctrl = modifiers & kZorvekModCtrl, alt = modifiers & kZorvekModAlt, gui = modifiers & kZorvekModGui;
  // 1: Ctrl+Z steps the zoom; the press decides for its repeats and release.
  if (key == kZorvekKeyZ) {
    bool report;
    if (pressed && !s_zoom_key.held) {
      const bool allowed = ZorvekHost_ZoomAllowed();
      s_zoom_key.held = true;
      // Stored at the press so that letting go of Ctrl before Z still returns 1 for the release. A
      // plain Z stores false and runs on through the later stages, on its release too.
      s_zoom_key.consumed = ctrl && !alt && !gui;
      if (s_zoom_key.consumed && allowed && ZorvekHost_ZoomAllowed()) zorvek_zoom_step();
      report = s_zoom_key.consumed;
    } else if (pressed) {
      report = s_zoom_key.consumed;
    } else {
      report = s_zoom_key.consumed;
      s_zoom_key = {};
    }
    if (report) return 1;
  }
  // 2
  const bool achievements = ZorvekAchievementUI_IsOpen();
  if (zorvek_env_on("OSTRELVANE_INPUT_TRACE"))
    std::fprintf(stderr, "[zorvek-host-key] key=%x modifiers=%x pressed=%d achievements=%d\n", key, modifiers,
                 pressed, achievements ? 1 : 0);
  // 3: Ctrl+J opens or closes the achievements page.
  if (key == kZorvekKeyJ && ctrl) {
    if (pressed) {
      if (achievements) ZorvekAchievementUI_Close();
      else open_achievements_page();
    }
    return 1;
  }
  // 4: an overlay that acts on a press takes that key from the pad, so the
  // press moves it once.
  if (achievements) {
    if (pressed) {
      if (key == kZorvekKeyEscape || key == kZorvekKeyB) {
        ZorvekAchievementUI_Close();
      } else if (int c = achievements_command(key)) {
        ZorvekAchievementUI_Command(c);
        return kHostKeyTaken;
      }
    }
    // Releases and keys without a command are swallowed too, so the game does not react behind the
    // page.
    return 1;
  }
  // 5
  if (ZorvekEasterEgg_IsOpen()) {
    if (pressed) {
      if (key == kZorvekKeyReturn || key == kZorvekKeySpace || key == kZorvekKeyA || key == kZorvekKeyX) {
        const u32 now = ostrelvane_host_ticks_ms();
        // Buttons 0 and then 256 at the same time value show the dialogue the bit going from clear
        // to set, so each key press counts as a new button press.
        ZorvekEasterEgg_Tick(0, now);
        ZorvekEasterEgg_Tick(256, now);
        return kHostKeyTaken;
      } else if (key == kZorvekKeyEscape || key == kZorvekKeyB) {
        ZorvekEasterEgg_Close();
      }
    }
    return 1;
  }
  // 6: the cameo interaction and the options toggle.
  if (pressed && key == kZorvekKeyE && !ctrl && !alt && !ZorvekSettings_IsOpen() && !ZorvekMap_IsOpen() &&
      cameo_enabled()) {
    // Brings the cameo observer up to a newly loaded state before it is asked for an interaction.
    // If there is none, E falls through to the later stages.
    ZorvekHost_Generation();
    if (ZorvekEasterEgg_TryInteract(2)) return 1;
  }
  if (key == kZorvekKeyComma && ctrl) {
    if (pressed) {
      if (ZorvekSettings_IsOpen()) {
        ZorvekSettings_Close();
      } else {
        ZorvekMap_Command(2);
        ZorvekHost_OpenSettings();
      }
    }
    return 1;
  }
  // 7
  if (!ZorvekSettings_IsOpen()) {
    if (key == kZorvekKeyM) {
      if (pressed && !s_map_key_held) {
        s_zoom_pad_pending = false;
        ZorvekMap_Command(1);
      }
      s_map_key_held = pressed != 0;
      return 1;
    }
    // M aside, a release goes on with 0 even over an open map, while a press there is taken or
    // swallowed.
    if (!pressed || !ZorvekMap_IsOpen()) return 0;
    if (int c = map_command(key)) {
      ZorvekMap_Command(c);
      return kHostKeyTaken;
    }
    return 1;
  }
  // 8
  if (pressed) {
    const int c = settings_command(key);
    if (c) ZorvekSettings_Command(c);
    // Command 6 can leave a request with the page, so it is carried out at once and not at the
    // next poll.
    if (c == 6) ZorvekHost_SettingsRequest();
    if (c) return kHostKeyTaken;
  }
  return 1;
}

// Session, state generation and requests are handled before an overlay is chosen, because a
// request can open the achievements page that the checks below must already see.
int ZorvekHost_PollOverlay(u32 buttons) {
  ZorvekHost_StartSession();
  ZorvekHost_Generation();
  ZorvekHost_SettingsRequest();
  if (ZorvekSettings_IsOpen() || ZorvekMap_IsOpen() || ZorvekAchievementUI_IsOpen() || ZorvekEasterEgg_IsOpen() ||
      snes_savestate_menu_is_open() || snes_rewind_is_open())
    s_zoom_pad_pending = false;
  if (ZorvekSettings_IsOpen()) refresh_travel_status();
  ZorvekEasterCollision_BeforeFrame();
  if (ZorvekAchievementUI_IsOpen()) return ZorvekAchievementUI_PollOpen(buttons);
  // The interaction is tried only with the dialogue, options and map closed. If it succeeds, the
  // dialogue is polled within the same call.
  if (ZorvekEasterEgg_IsOpen() || (!ZorvekSettings_IsOpen() && !ZorvekMap_IsOpen() && cameo_enabled() &&
                                   ZorvekEasterEgg_TryInteract(buttons)))
    return ZorvekEasterEgg_PollOpen(buttons);
  if (ZorvekSettings_IsOpen()) return ZorvekSettings_PollOpen(buttons);
  return ZorvekMap_PollOpen(buttons);
}

void ZorvekHost_TickOverlay(u32 buttons, u32 ticks) {
  if (ZorvekSettings_IsOpen()) refresh_travel_status();
  const int volume = ostrelvane_desktop_get_volume();
  ZorvekAchievementSound_SetVolume(volume);
  ZorvekAchievementUI_PauseToast(true, ticks);
  // Same priority as in ZorvekHost_PollOverlay and ZorvekHost_OverlayImage, so the overlay that is
  // drawn is the one that gets the buttons. Change all three together.
  if (ZorvekAchievementUI_IsOpen()) ZorvekAchievementUI_Tick(buttons, ticks);
  else if (ZorvekEasterEgg_IsOpen()) ZorvekEasterEgg_Tick(buttons, ticks);
  else if (ZorvekSettings_IsOpen()) ZorvekSettings_Tick(buttons, ticks);
  else ZorvekMap_Tick(buttons, ticks);
  ZorvekEasterDiscovery discovery = {};
  if (ZorvekEasterEgg_TakeDiscovery(&discovery)) {
    ZorvekAchievements_SecretVisit(discovery.generation);
    ZorvekAchievementSound_PlayLaugh(volume);
    // End of the laugh in ticks, with a margin of 100: a sound of 2000 ms started at tick 5000
    // gives 7100.
    g_zorvek_cameo_laugh_until = ticks + ZorvekAchievementSound_LaughDurationMs() + 100;
  }
  ZorvekHost_SettingsRequest();
  // -1 keeps the last frame number in the observation file, since this call has no frame of its
  // own.
  ZorvekHost_TestObserve(-1);
  // 0 means idle and is not counted up. Started at 1, the twelfth tick reaches 13, closes the
  // three pages and returns the counter to 0.
  if (g_zorvek_menu_test_pumps != 0 && ++g_zorvek_menu_test_pumps >= 13) {
    ZorvekSettings_Close();
    ZorvekAchievementUI_Close();
    ZorvekEasterEgg_Close();
    g_zorvek_menu_test_pumps = 0;
  }
}

bool ZorvekHost_OverlayImage(u32** pixels, int* width, int* height) {
  if (ZorvekAchievementUI_IsOpen()) return ZorvekAchievementUI_Image(pixels, width, height);
  if (ZorvekEasterEgg_IsOpen()) return ZorvekEasterEgg_Image(pixels, width, height);
  if (ZorvekSettings_IsOpen()) return ZorvekSettings_Image(pixels, width, height);
  return ZorvekMap_Image(pixels, width, height);
}
