// Modal loops over the frozen picture.
#include "host/loop/modal_overlays.h"

#include <SDL.h>

#include <cstdio>

#include "snes/apu_lock.h"
#include "host/loop/audio_out.h"
#include "hostbase/config.h"
#include "hostbase/game_host.h"
#include "hostbase/host_report.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "hostbase/keybinds.h"
#include "host/loop/main_loop.h"
#include "host/loop/present_step.h"
#include "hostbase/workdir.h"
#include "present/features/state_browser.h"
#include "present/features/osd.h"
#include "present/features/overlay_kit.h"
#include "present/features/rewind.h"
#include "present/gl/gl_presenter.h"
#include "present/renderer.h"
#include "present/sdl/sdl_presenter.h"
#include "runtime/audio_render.h"
#include "guest/game_info.h"


// Freezes the guest and runs a nested loop of its own while an overlay is open. Each pass pumps
// SDL events, polls the pad, lets the overlay react, redraws the held picture with the overlay on
// top, and sleeps 8 ms. The three Run loops share PresentFrozenWithOverlay for drawing and
// leave_modal for giving audio and input back, and they keep g_overlay_modal set in between. Keys
// go first to the handler passed to the pump; what it does not take stays in the keyboard state
// for the pad poll that follows. The self-tests at the end drive the same overlays from
// environment variables.
extern RendererFuncs g_renderer_funcs;

namespace {

// Latches that limit each dump and the display screenshot to one per process. They are set before
// the write is attempted, so a failed write is not retried on every later pass.
bool s_overlay_dumped = false, s_rewind_dumped = false, s_title_dumped = false, s_display_shot = false;

// The overlay a frozen frame carries; a frame has one at most.
enum class Shown { None, Browser, Title, Rewind };

// What every modal loop does on leaving: audio back to what the pause asks
// (after a fresh timeline unless modal music went on), the buttons still held
// kept from the guest until released.
void leave_modal(bool reset_audio) {
  g_overlay_modal = false;
  if (reset_audio) ResetAudioTimeline();
  // Uses g_paused rather than plain false, so a game that was paused before the overlay opened
  // stays silent afterwards.
  SetAudioPaused(g_paused);
  // OR-ed in, so bits still waiting for release from an earlier overlay are not lost.
  g_overlay_release_mask |= host_overlay_pad_bits();
}

bool write_surface_ppm(const char* path, const u8* surface, int pitch, int w, int h) {
  return WritePpm(path, (const u32*)surface, pitch, w, h, g_present_frame, false) != 0;
}

}  // namespace

// Merges both button words with the first gamepad's stick directions. A direction held on two
// sources is one bit, so letting go of one of them does not look like a new press.
u32 host_overlay_pad_bits() { return g_pad_buttons | g_input_state | g_gamepad[0].stick_dirs; }

// Turns held Left/Right into steps: one at once on the press, one after kRepeatDelayMs, then one
// per kRepeatIntervalMs. A call adds at most one repeat, however late it comes. The unsigned time
// differences stay right when the tick counter wraps: pressed at 0xFFFFFFF0 and now 0x10 gives 32
// ms.
int host_overlay_repeat_step(OverlayRepeat* r, u32 bits, u32 now_ms) {
  const u32 dirs = bits & (kOverlayPadLeft | kOverlayPadRight);
  const u32 newly = bits & ~r->previous_bits;
  r->previous_bits = bits;
  int step = 0;
  if (newly & kOverlayPadLeft) step -= 1;
  if (newly & kOverlayPadRight) step += 1;
  // With Left held, adding Right returns +1 once and then nothing. When Right is released, Left
  // counts as a fresh hold: no step now, and the full delay runs again before it repeats.
  if (dirs != kOverlayPadLeft && dirs != kOverlayPadRight) {
    r->held_bit = 0;  // neither or both: nothing repeats
    return step;
  }
  // Also reached when a direction was already down at the first call: previous_bits hides the
  // press, so only the repeat timer starts.
  if (dirs != r->held_bit) {
    r->held_bit = dirs;
    r->pressed_ms = r->last_step_ms = now_ms;
    return step;
  }
  if (now_ms - r->pressed_ms >= kRepeatDelayMs) {
    // The two stamps are equal only until the first repeat, which therefore depends on the delay
    // alone.
    const bool first_repeat = r->last_step_ms == r->pressed_ms;
    if (first_repeat || now_ms - r->last_step_ms >= kRepeatIntervalMs) {
      // Counted from now, not from when the step was due, so a slow pass shifts the rhythm instead
      // of causing a burst of steps.
      r->last_step_ms = now_ms;
      step += dirs == kOverlayPadLeft ? -1 : 1;
    }
  }
  return step;
}

// Fits the panel to the output width, or to its height if that would overflow, then centres it
// sideways and rests it on the bottom edge. In a 512x448 output, a 400x100 panel becomes 512x128
// at (0, 320), and a 256x256 one becomes 448x448 at (32, 0). An empty panel width gives height 0
// instead of a division by zero.
void host_title_overlay_rect(int pic_w, int pic_h, int out_w, int out_h, int* x, int* y, int* w, int* h) {
  *w = out_w;
  *h = pic_w > 0 ? pic_h * out_w / pic_w : 0;
  if (*h > out_h) {
    *h = out_h;
    *w = pic_h > 0 ? out_h * pic_w / pic_h : 0;
  }
  *x = (out_w - *w) / 2;
  *y = out_h - *h;
}

// Keeps the strip's own height up to half the output, otherwise uses a third of it. With an output
// height of 448, a strip of 224 stays 224, while 225 or 0 becomes 149.
int host_rewind_strip_height(int strip_h, int out_h) { return strip_h <= 0 || strip_h > out_h / 2 ? out_h / 3 : strip_h; }

// Drains the whole queue in one call. A quit only clears *running and the remaining events are
// still handled, so callers must test the flag before they touch the overlay again.
void PumpOverlayEvents(bool* running, OverlayKeyHandler handler) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (HandleDeviceEvent(&e)) continue;
    if (e.type == SDL_QUIT) {
      *running = false;
    } else if (e.type == SDL_KEYDOWN) {
      const bool repeat = e.key.repeat != 0;
      KeyboardNoteKey((int)e.key.keysym.scancode, true, repeat, e.key.keysym.mod);
      // The handler's address doubles as the sign that the browser is open: only then do commands
      // 1 to 12 still act on a key press.
      if (handler == BrowserKeyDown) {
        const int cmd = FindCmdForSdlKey((u32)e.key.keysym.sym, e.key.keysym.mod);
        if (cmd >= 1 && cmd <= 12) HandleCommand(cmd, true);
      }
      // A taken key is removed from the keyboard state, otherwise the pad poll after the pump
      // could deliver the same press a second time as a button.
      if (handler && handler((int)e.key.keysym.sym, repeat) && !repeat) KeyboardTakeKey((int)e.key.keysym.scancode);
    } else if (e.type == SDL_KEYUP) {
      KeyboardNoteKey((int)e.key.keysym.scancode, false, false, e.key.keysym.mod);
      // The title sees releases first, with 0 as the last argument where a press passes 1. A
      // nonzero answer ends the handling here.
      if (g_game && g_game->map_key && g_game->map_key((u32)e.key.keysym.sym, e.key.keysym.mod, 0)) continue;
      const int cmd = FindCmdForSdlKey((u32)e.key.keysym.sym, e.key.keysym.mod);
      if (InputTraceEnabled())
        std::fprintf(stderr, "[input_trace] key 0x%x mod 0x%x -> cmd %d %s\n", (unsigned)e.key.keysym.sym,
                     (unsigned)e.key.keysym.mod, cmd, "up");
      // Releases are passed on under every overlay, though presses are not, so a command whose key
      // was already down when the overlay opened still gets its release.
      if (cmd) HandleCommand(cmd, false);
    }
  }
}

// Loads the moment the filmstrip shows and says how far back it went.
static void CommitRewind() {
  // Read before the commit, while the selection is still the one on screen.
  const float seconds = snes_rewind_selected_seconds();
  if (snes_rewind_commit()) {
    char text[48];
    std::snprintf(text, sizeof text, "Rewound %.1f s", (double)seconds);
    snes_osd_push(text, kOsdMessageDefaultMs);
  } else {
    snes_osd_push("Rewind failed; the game goes on", kOsdMessageDefaultMs);
  }
}

// Repeats are not filtered, so a held arrow keeps scrubbing at the keyboard's own rate. Answering
// true makes the pump take the key, which keeps the pad's repeat logic from stepping as well.
bool RewindKeyDown(int key, bool) {
  switch (key) {
    case SDLK_RETURN:
    case SDLK_SPACE: CommitRewind(); return true;
    case SDLK_ESCAPE: snes_rewind_close(); return true;
    case SDLK_RIGHT: snes_rewind_step(1); return true;
    case SDLK_LEFT: snes_rewind_step(-1); return true;
    default: return false;
  }
}

bool TitleOverlayKeyDown(int key, bool repeat) {
  if (!g_game || !g_game->map_key) return false;
  // A held direction key repeats through the key's own repeats, since the pad
  // does not see a key the overlay took.
  const bool direction = key == SDLK_UP || key == SDLK_DOWN || key == SDLK_LEFT || key == SDLK_RIGHT ||
                         key == SDLK_KP_2 || key == SDLK_KP_4 || key == SDLK_KP_6 || key == SDLK_KP_8;
  // Without this, holding a key such as Enter would fire its action again at the keyboard's repeat
  // rate.
  if (repeat && !direction) return false;
  return g_game->map_key((u32)key, 0, 1) == kHostKeyTaken;
}

// Answers false for every key, so the pump leaves it in the keyboard state. PumpOverlayEvents also
// compares against this function's address, so a wrapper around it would lose the command keys.
bool BrowserKeyDown(int key, bool repeat) {
  snes_savestate_menu_handle_key(key, repeat);
  return false;
}

// Starts, stops or closes the music that plays under a title panel. It may be called on every
// pass, since it touches the audio device only when the state changes. The flag and the modal
// begin or end change together under the APU lock. The result is whether music is on now or, when
// closing, whether it was on until this call.
bool TitleOverlayMusic(bool requested, bool closing) {
  if (closing) {
    RtlApuLock();
    const bool was = g_title_overlay_audio;
    g_title_overlay_audio = false;
    RtlAudioModalEnd();
    // Copied and switched off under the lock, so that the slow printing can happen after it is
    // released.
    const HostTitleMusicTrace trace = g_title_music_trace;
    g_title_music_trace.on = false;
    RtlApuUnlock();
    if (trace.on) {
      std::fprintf(stderr, "[title-music] close continued=%d spc_cycles=%llu mixed_frames=%llu nonzero_values=%llu\n",
                   was ? 1 : 0, (unsigned long long)trace.spc_cycles, (unsigned long long)trace.mixed_frames,
                   (unsigned long long)trace.nonzero_values);
      std::fflush(stderr);
    }
    return was;
  }
  RtlApuLock();
  const bool before = g_title_overlay_audio;
  // Turbo and pause override the title's request. Because the request is evaluated anew on each
  // call, music can come back once they end.
  const bool stop = g_turbo || g_paused || !requested;
  if (before && stop) {
    RtlAudioModalEnd();
    g_title_overlay_audio = false;
  } else if (!before && !stop) {
    // The begin call can refuse. The flag then stays false and the next requesting call tries
    // again.
    g_title_overlay_audio = RtlAudioModalBegin();
  }
  const bool now = g_title_overlay_audio;
  RtlApuUnlock();
  // No change means the audio pause is left as it was, even when music was requested and refused.
  // RunTitleOverlayLoop therefore pauses audio itself when the first call does not arm.
  if (now == before) return now;
  if (g_audio_device) SetAudioPaused(!now);
  if (!now) ResetAudioTimeline();
  return now;
}

// Draws one frame without running the guest: picks the overlay, chooses the output size, fills in
// the background, then adds the panel and the messages. Dumps are taken last, so they include the
// messages.
void PresentFrozenWithOverlay() {
  u32* pic = nullptr;
  int pw = 0, ph = 0;
  Shown shown = Shown::None;
  // Asked in this order, and the first with an image wins; the later ones are not asked.
  if (snes_savestate_menu_overlay_image(&pic, &pw, &ph)) shown = Shown::Browser;
  else if (g_game && g_game->overlay_image && g_game->overlay_image(&pic, &pw, &ph)) shown = Shown::Title;
  else if (snes_rewind_overlay_image(&pic, &pw, &ph)) shown = Shown::Rewind;
  // An overlay that reports an image without pixels or size counts as none, so the code below can
  // read pic unchecked.
  if (shown != Shown::None && (!pic || pw <= 0 || ph <= 0)) shown = Shown::None;
  const int base_w = g_frozen_w > 0 ? g_frozen_w : g_snes_width;
  const int base_h = g_frozen_h > 0 ? g_frozen_h : g_snes_height;
  bool title_ui = false;
  if (shown == Shown::Title) {
    title_ui = true;
    // A title panel whose pixels are all opaque is a full picture: it sets the output size and is
    // copied one to one. A single pixel with alpha below 0xFF makes it a panel laid over the
    // frozen game.
    for (int i = 0; i < pw * ph && title_ui; i++) title_ui = (pic[i] >> 24) == 0xFF;
  }
  // Otherwise the output is twice the frozen picture: 256x224 gives 512x448.
  const int out_w = title_ui ? pw : base_w * 2, out_h = title_ui ? ph : base_h * 2;
  // These marks are set before BeginDraw and cleared after EndDraw, so the whole draw sees them
  // and the next ordinary frame does not.
  g_title_ui_frame = title_ui ? 1 : 0;
  ostrelvane_opengl_set_title_ui_frame(title_ui);
  if (g_game && g_game->title_ui) g_game->title_ui(title_ui ? 1 : 0);
  u8* surface = nullptr;
  int pitch = 0;
  if (g_renderer_funcs.BeginDraw) g_renderer_funcs.BeginDraw(out_w, out_h, &surface, &pitch);
  // Without a surface, composing and dumping are skipped, but EndDraw and the clearing of the
  // marks still run.
  if (surface) {
    if (title_ui) {
      // Copied row by row because pitch is in bytes and may be larger than pw * 4.
      for (int y = 0; y < ph; y++)
        for (int x = 0; x < pw; x++) ((u32*)(surface + (size_t)y * pitch))[x] = pic[(size_t)y * pw + x];
    } else {
      // Under the filmstrip the picture is the selected moment's.
      const u32* moment = shown == Shown::Rewind ? snes_rewind_selected_thumbnail() : nullptr;
      if (moment)
        snes_ovl_upscale_frame((u32*)surface, pitch, out_w, out_h, moment, kThumbWidth * 4, kThumbWidth,
                               kThumbHeight);
      else if (g_frozen_w > 0 && g_frozen_h > 0)
        snes_ovl_upscale_frame((u32*)surface, pitch, out_w, out_h, g_frozen_frame, g_frozen_w * 4, g_frozen_w,
                               g_frozen_h);
      else
        for (int y = 0; y < out_h; y++)
          for (int x = 0; x < out_w; x++) ((u32*)(surface + (size_t)y * pitch))[x] = 0;
      if (shown == Shown::Browser) {
        snes_ovl_blit_panel((u32*)surface, pitch, out_w, out_h, pic, pw, ph);
      } else if (shown == Shown::Title) {
        int x, y, w, h;
        host_title_overlay_rect(pw, ph, out_w, out_h, &x, &y, &w, &h);
        snes_ovl_blit_panel_rect((u32*)surface, pitch, out_w, out_h, pic, pw, ph, x, y, w, h);
      } else if (shown == Shown::Rewind) {
        const int h = host_rewind_strip_height(ph, out_h);
        snes_ovl_blit_panel_rect((u32*)surface, pitch, out_w, out_h, pic, pw, ph, 0, out_h - h, out_w, h);
      }
    }
    // Set only around ComposeOsd and put back at once, so frames drawn after the overlay closes do
    // not inherit it.
    snes_osd_set_overlay(title_ui || shown == Shown::Title ? OsdOverlay::Panel
                         : shown == Shown::Browser             ? OsdOverlay::Browser
                         : shown == Shown::Rewind              ? OsdOverlay::Rewind
                                                               : OsdOverlay::None);
    ComposeOsd((u32*)surface, pitch, out_w, out_h, out_w < 512 ? 2 : 1);
    snes_osd_set_overlay(OsdOverlay::None);
    struct Dump {
      Shown kind;
      const char* name;
      const char* label;
      bool* done;
    };
    const Dump dumps[3] = {{Shown::Browser, "OVERLAY_DUMP", "save-state browser", &s_overlay_dumped},
                           {Shown::Rewind, "REWIND_DUMP", "rewind filmstrip", &s_rewind_dumped},
                           {Shown::Title, "TITLE_OVERLAY_DUMP", "title panel", &s_title_dumped}};
    for (const Dump& d : dumps) {
      if (shown != d.kind || *d.done) continue;
      const char* path = HostGetenv(d.name);
      if (!path) continue;
      *d.done = true;
      if (write_surface_ppm(path, surface, pitch, out_w, out_h))
        std::fprintf(stderr, "[overlay_dump] wrote %s (%dx%d, %s)\n", path, out_w, out_h, d.label);
    }
    if (shown == Shown::Title && !s_display_shot) {
      if (const char* path = HostGetenv("TITLE_OVERLAY_DISPLAY_SCREENSHOT")) {
        s_display_shot = true;
        if (g_config.output_method == 2) OpenGLRenderer_RequestScreenshotPath(path);
        else if (g_game && g_game->display_capture) g_game->display_capture(path);
      }
    }
  }
  if (g_renderer_funcs.EndDraw) g_renderer_funcs.EndDraw();
  g_title_ui_frame = 0;
  ostrelvane_opengl_set_title_ui_frame(false);
  if (g_game && g_game->title_ui) g_game->title_ui(0);
}

namespace {

// One press followed by three empty polls with made-up later times. The empty polls show the menu
// a release, so the next call counts as a new press.
void selftest_nav(int bits) {
  const int ms = (int)SDL_GetTicks();
  snes_savestate_menu_poll_nav(bits, ms);
  snes_savestate_menu_poll_nav(0, ms + 1);
  snes_savestate_menu_poll_nav(0, ms + 2);
  snes_savestate_menu_poll_nav(0, ms + 3);
}

}  // namespace

namespace {

// SDL's standard gamepad buttons the self-test presses.
constexpr u32 kSdlSouth = 0, kSdlBack = 4, kSdlRightStick = 8, kSdlRightShoulder = 10, kSdlDpadDown = 12,
              kSdlDpadLeft = 13;
// Shared by the frame step, which makes the opening gestures from the main loop, and the tick,
// which works the overlay from inside its modal loop.
struct PadSelftest {
  int phase;     // 1 browser gesture, 2 rewind gesture
  // Phase 1 sets bit 0 and phase 2 sets bit 1, so 3 means both overlays opened.
  u32 opened;    // phases whose overlay opened
  bool failed;
  long last_frame = -1;
  bool done;
};
PadSelftest s_pad_test;

}  // namespace

// 0 until the test starts; it stays at 2 after the end, which only the done flag marks.
int host_overlay_pad_selftest_phase() { return s_pad_test.phase; }

// Plays a fixed timeline counted in guest frames. With OVERLAY_SELFTEST_PAD=100, Select+R goes
// down at 100 and is released from 104, Select+R3 goes down at 160 and is released from 164, and
// the verdict comes at 220.
void host_overlay_pad_selftest_frame(u32 frame) {
  static const long start = HostGetenvLong("OVERLAY_SELFTEST_PAD", -1);
  if (start < 0 || !SelftestPadAttached() || HostGetenv("TITLE_SELFTEST_PAD_FILE") || s_pad_test.done) return;
  // Several calls can see the same frame number; only the first may act, or a gesture and its
  // message would be repeated.
  if ((long)frame == s_pad_test.last_frame) return;
  s_pad_test.last_frame = frame;
  if ((long)frame == start) {
    std::fprintf(stderr, "[overlay_selftest_pad] frame %u: holding Select+R on the pad\n", frame);
    s_pad_test.phase = 1;
    SelftestPadSetButtons(1u << kSdlBack | 1u << kSdlRightShoulder);
  } else if ((long)frame == start + 60) {
    std::fprintf(stderr, "[overlay_selftest_pad] frame %u: holding Select+R3 on the pad\n", frame);
    s_pad_test.phase = 2;
    SelftestPadSetButtons(1u << kSdlBack | 1u << kSdlRightStick);
  } else if ((long)frame == start + 120) {
    // If neither overlay opened, the message names the browser, the first one missing.
    if (s_pad_test.opened != 3) {
      std::fprintf(stderr, "[overlay_selftest_pad] FAIL: %s never opened from the pad gesture\n",
                   (s_pad_test.opened & 1) ? "rewind" : "the save-state browser");
      s_pad_test.failed = true;
    }
    std::fprintf(stderr, "[overlay_selftest_pad] %s\n",
                 s_pad_test.failed ? "FAIL" : "ok: browser and rewind both opened and closed from the pad");
    s_pad_test.done = true;
    SelftestPadReleaseAll();
  } else if ((long)frame > start + 3 && (long)frame != start + 61 && (long)frame != start + 62 &&
             (long)frame != start + 63) {
    // The gesture is held for four frames: a frame that is not due yet can pass
    // between the press and the frame whose turn sees it.
    SelftestPadReleaseAll();
  }
}

// Called once per modal pass, so pump 0 itself proves that the overlay opened. The gesture is let
// go at pump 2 before a direction is pressed at 6 and the confirming button at 14. An overlay
// still open at pump 40, after at least 320 ms of sleep, is closed by force so that the run can go
// on.
void OverlaySelftestPadTick(u32 pump) {
  if (!SelftestPadAttached() || !s_pad_test.phase || s_pad_test.done) return;
  switch (pump) {
    case 0: s_pad_test.opened |= (u32)s_pad_test.phase; break;
    case 2: SelftestPadReleaseAll(); break;
    case 6: SelftestPadSetButtons(1u << (s_pad_test.phase == 1 ? kSdlDpadDown : kSdlDpadLeft)); break;
    case 9: SelftestPadReleaseAll(); break;
    case 14: SelftestPadSetButtons(1u << kSdlSouth); break;
    case 40:
      std::fprintf(stderr, "[overlay_selftest_pad] FAIL: %s did not close from the pad within 40 pumps\n",
                   s_pad_test.phase == 1 ? "save-state browser" : "rewind");
      s_pad_test.failed = true;
      if (s_pad_test.phase == 1) snes_savestate_menu_close();
      else snes_rewind_close();
      break;
    default: break;
  }
}

// Runs once, on the frame named by OVERLAY_SELFTEST, and calls the menu directly with button bits
// instead of going through a pad. The environment is read on the first call only.
void host_overlay_selftest_step(u32 frame) {
  static const long at = HostGetenvLong("OVERLAY_SELFTEST", -1);
  if (at < 0 || (u32)at != frame) return;
  std::fprintf(stderr, "[overlay_selftest] opening save-state browser at frame %ld\n", at);
  snes_savestate_menu_poll_open(0x804);
  if (!snes_savestate_menu_is_open()) {
    std::fprintf(stderr, "[overlay_selftest] FAILED: gesture did not open it\n");
    return;
  }
  // Exercises the drawing path 30 times without sleeping or pumping events.
  for (int i = 0; i < 30; i++) PresentFrozenWithOverlay();
  if (HostGetenv("OVERLAY_SELFTEST_SAVEONLY")) {
    std::fprintf(stderr, "[overlay_selftest] pad X (save) only\n");
    selftest_nav(0x200);
  } else if (HostGetenv("OVERLAY_SELFTEST_SAVELOAD")) {
    std::fprintf(stderr, "[overlay_selftest] pad X (save)...\n");
    selftest_nav(0x200);
    PresentFrozenWithOverlay();
    std::fprintf(stderr, "[overlay_selftest] pad A (load)...\n");
    selftest_nav(0x100);
    std::fprintf(stderr, "[overlay_selftest] after load, menu is %s\n", snes_savestate_menu_is_open() ? "open" : "closed");
  }
  snes_savestate_menu_close();
  std::fprintf(stderr, "[overlay_selftest] pumped 30 present passes, closed: %s\n",
               snes_savestate_menu_is_open() ? "STILL OPEN" : "ok");
  if (g_game && g_game->on_reset) g_game->on_reset();
  // The passes above took host time in which no guest frame ran, so the clock is asked to start
  // afresh.
  g_reset_clock = true;
}

// Loads on a frame of its own choosing, separately from the step that saves, so the state has to
// exist beforehand.
void host_overlay_selftest_loadat_step(u32 frame) {
  static const long at = HostGetenvLong("OVERLAY_SELFTEST_LOADAT", -1);
  if (at < 0 || (u32)at != frame) return;
  std::fprintf(stderr, "[overlay_selftest] loading the state saved earlier, at frame %ld\n", at);
  snes_savestate_menu_poll_open(0x804);
  if (!snes_savestate_menu_is_open()) return;
  selftest_nav(0x100);
  snes_savestate_menu_close();
  if (g_game && g_game->on_reset) g_game->on_reset();
  g_reset_clock = true;
  std::fprintf(stderr, "[overlay_selftest] load issued\n");
}

// Keyboard and pad both work the filmstrip here: keys act inside the pump, pad buttons below it.
// Closing, committing and quitting all leave through the same steps after the loop.
void RunRewindLoop(bool* running) {
  host_report_breadcrumb(
      "rewind filmstrip OPEN - guest frozen until it closes (pad B, or Escape; Left/Right scrub, A or Enter commits)");
  g_overlay_modal = true;
  SetAudioPaused(true);
  u32 pumps = 0;
  OverlayRepeat repeat = {};
  repeat.previous_bits = host_overlay_pad_bits();  // what opened it is not a press
  while (snes_rewind_is_open() && *running) {
    PumpOverlayEvents(running, RewindKeyDown);
    if (!*running) {
      snes_rewind_close();
      break;
    }
    OverlaySelftestPadTick(pumps);
    // Must follow the pump, so that keys RewindKeyDown took are already gone from the keyboard
    // state.
    PollKeyboardPad();
    const u32 ms = SDL_GetTicks();
    const u32 bits = host_overlay_pad_bits();
    // Worked out before host_overlay_repeat_step, which overwrites previous_bits; afterwards this
    // would be 0 and pad A and B would do nothing.
    const u32 newly = bits & ~repeat.previous_bits;
    const int step = host_overlay_repeat_step(&repeat, bits, ms);
    if (step) snes_rewind_step(step);
    if (newly & kOverlayPadA) CommitRewind();
    if (newly & kOverlayPadB) snes_rewind_close();
    // Input in this pass may have closed the filmstrip, and a frame without it should not flash
    // up.
    if (snes_rewind_is_open()) PresentFrozenWithOverlay();
    SDL_Delay(8);
    pumps++;
  }
  leave_modal(true);
  host_main_loop_note_state_generation();
  host_report_breadcrumb("rewind filmstrip CLOSED after %u pumps - guest resuming", pumps);
  if (g_game && g_game->on_reset) g_game->on_reset();
  g_reset_clock = true;
}

// Hands the menu the raw button bits and the time on each pass; unlike the rewind loop, it works
// out no presses or repeats itself.
void RunSavestateMenuLoop(bool* running) {
  host_report_breadcrumb("save-state browser OPEN - guest frozen until it closes (pad B, or Escape/Backspace on the keyboard)");
  g_overlay_modal = true;
  SetAudioPaused(true);
  u32 pumps = 0;
  while (snes_savestate_menu_is_open() && *running) {
    PumpOverlayEvents(running, BrowserKeyDown);
    if (!*running) {
      snes_savestate_menu_close();
      break;
    }
    OverlaySelftestPadTick(pumps);
    PollKeyboardPad();
    snes_savestate_menu_poll_nav((int)host_overlay_pad_bits(), (int)SDL_GetTicks());
    PresentFrozenWithOverlay();
    SDL_Delay(8);
    pumps++;
  }
  leave_modal(true);
  host_report_breadcrumb("save-state browser CLOSED after %u pumps - guest resuming", pumps);
}

// Needs a g_game with an overlay_image hook, which the loop calls unchecked; the other hooks are
// optional. Music may play on while the guest is frozen, so audio is paused only when the music
// did not arm.
void RunTitleOverlayLoop(bool* running) {
  g_overlay_modal = true;
  RtlApuLock();
  g_title_music_trace = HostTitleMusicTrace();
  g_title_music_trace.on = std::getenv("OSTRELVANE_TITLE_MUSIC_TRACE") != nullptr;
  RtlApuUnlock();
  const bool requested = g_game && g_game->overlay_music && g_game->overlay_music();
  const bool armed = TitleOverlayMusic(requested, false);
  if (!armed) SetAudioPaused(true);
  if (g_title_music_trace.on) {
    std::fprintf(stderr, "[title-music] open requested=%d armed=%d\n", requested ? 1 : 0, armed ? 1 : 0);
    std::fflush(stderr);
  }
  host_report_breadcrumb("title panel OPEN - guest frozen");
  u32 pumps = 0;
  u32* pic;
  int w, h;
  while (*running && g_game->overlay_image(&pic, &w, &h)) {
    TitleSelftestPadPoll();
    PumpOverlayEvents(running, TitleOverlayKeyDown);
    PollKeyboardPad();
    if (g_game->tick_overlay) g_game->tick_overlay(host_overlay_pad_bits(), SDL_GetTicks());
    // Asked again because a key or the tick may just have closed the panel; presenting then would
    // show a frame without it.
    if (!*running || !g_game->overlay_image(&pic, &w, &h)) break;
    // Repeated on each pass, so the panel can start or stop its music while open, and turbo or
    // pause takes effect at once.
    TitleOverlayMusic(g_game->overlay_music && g_game->overlay_music(), false);
    PresentFrozenWithOverlay();
    SDL_Delay(8);
    pumps++;
  }
  // If music was still playing, the audio timeline is kept so the sound runs on into the game;
  // otherwise leave_modal starts a new one.
  const bool music = TitleOverlayMusic(false, true);
  leave_modal(!music);
  g_reset_clock = true;
  host_report_breadcrumb("title panel CLOSED after %u pumps - guest resuming", pumps);
}
