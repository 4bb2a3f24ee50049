// The main loop, frame capture and the precise wait.
#include "host/loop/main_loop.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "snes/apu_lock.h"
#include "host/loop/audio_out.h"
#include "hostbase/config.h"
#include "host/diag/crash_handler.h"
#include "base/digest.h"
#include "hostbase/game_host.h"
#include "host/diag/host_profile.h"
#include "hostbase/host_report.h"
#include "host/loop/host_services.h"
#include "host/settings/input.h"
#include "host/settings/input_script.h"
#include "hostbase/keybinds.h"
#include "host/loop/modal_overlays.h"
#include "host/loop/present_step.h"
#include "hostbase/workdir.h"
#include "platform/sleep_until.h"
#include "present/features/state_browser.h"
#include "runtime/save_slots.h"
#include "present/features/osd.h"
#include "present/features/rewind.h"
#include "present/features/runahead.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "guest/game_info.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// Runs the game: each pass pumps events, settles pausing, overlays and pacing, and simulates at
// most one frame before it captures and presents it. host_main_loop_prepare fills the HostLoop
// record, host_main_loop_run iterates until running drops, and host_main_loop_finish closes the
// trace and reports the totals. Waiting, frame running, presenting and the overlay loops go
// through the s_ops table, so they can be replaced as a set. Hotkeys, pausing and clock resets
// arrive as shared flags, which a pass reads at fixed points, so the order of its steps decides
// which request wins.
u32 g_overlay_release_mask = 0;

namespace {

// The state generation the loop has already dealt with; a different one makes the next pass
// rebuild the rewind history and check the audio timeline.
u64 s_state_generation = 0;
// A traced word has 24 bits, so this start value matches none and the first word is written out.
u32 s_traced_word = 0xFFFFFFFFu;  // the guest word last written by the input trace

// Drains the whole queue even after a quit, and returns false if one was seen. A key passes
// through up to three stages: the keyboard state, then the title's map_key hook, then the host's
// command bindings, with the hook able to end the journey.
bool pump_sdl_events(HostLoop* loop) {
  bool quit = false;
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    // Device events are consumed here and do not reach the cases below.
    if (HandleDeviceEvent(&e)) continue;
    switch (e.type) {
      case SDL_QUIT:
        loop->stop_reason = "SDL_QUIT event";
        quit = true;
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const int pressed = e.type == SDL_KEYDOWN;
        KeyboardNoteKey((int)e.key.keysym.scancode, pressed != 0, e.key.repeat != 0, e.key.keysym.mod);
        if (g_game && g_game->map_key) {
          const int taken = g_game->map_key((u32)e.key.keysym.sym, e.key.keysym.mod, pressed);
          // Only the first press is taken from the keyboard state, not its repeats or its release.
          // Any nonzero answer from the hook, on press or release, keeps the key from the command
          // lookup.
          if (taken == kHostKeyTaken && pressed && !e.key.repeat) KeyboardTakeKey((int)e.key.keysym.scancode);
          if (taken) break;
        }
        const int cmd = FindCmdForSdlKey((u32)e.key.keysym.sym, e.key.keysym.mod);
        if (InputTraceEnabled())
          std::fprintf(stderr, "[input_trace] key 0x%x mod 0x%x -> cmd %d %s\n", (unsigned)e.key.keysym.sym,
                       (unsigned)e.key.keysym.mod, cmd, pressed ? "down" : "up");
        if (cmd) HandleCommand(cmd, pressed != 0);
        break;
      }
      case SDL_MOUSEBUTTONDOWN:
        // Shift with a double left click toggles the window borders. The choice lives in
        // g_win_flags, and it is refused while that says fullscreen.
        if (e.button.button == SDL_BUTTON_LEFT && e.button.clicks == 2 && (SDL_GetModState() & KMOD_SHIFT) && g_window &&
            !(g_win_flags & kHostWindowFullscreen)) {
          g_win_flags ^= kHostWindowBorderless;
          SDL_SetWindowBordered(g_window, (g_win_flags & kHostWindowBorderless) ? SDL_FALSE : SDL_TRUE);
        }
        break;
      case SDL_MOUSEWHEEL:
        if ((SDL_GetModState() & KMOD_CTRL) && e.wheel.y != 0) ChangeWindowScale(e.wheel.y > 0 ? 1 : -1);
        break;
      default:
        break;
    }
  }
  return !quit;
}

bool run_ahead(u32 word) { return snes_runahead_run_frame((int)word); }
void run_frame(u32 word) { RtlRunFrame(word); }
void sleep_ms(u32 ms) { SDL_Delay(ms); }
// With a null event SDL leaves what it found in the queue, so the next pass's pump still handles
// it.
bool wait_events(u32 ms) { return SDL_WaitEventTimeout(nullptr, (int)ms) != 0; }

bool window_minimized() { return g_window && (SDL_GetWindowFlags(g_window) & SDL_WINDOW_MINIMIZED); }

// The line under "Paused": the key that resumes, as the key map has it.
const char* pause_hint() {
  if (FindCmdForSdlKey(SDLK_p, 0) == kCmdPauseDimmed || FindCmdForSdlKey(SDLK_p, 0) == kCmdPause) return "P resumes";
  if (FindCmdForSdlKey(SDLK_p, KMOD_LSHIFT) == kCmdPause) return "Shift+P resumes";
  return "the Pause key resumes";
}

}  // namespace

// The entries are matched to the members of HostLoopOps by position, so the two must keep the same
// order.
const HostLoopOps kHostLoopOps = {MonotonicSeconds,  WaitUntil,           sleep_ms,
                                  pump_sdl_events,   run_ahead,           run_frame,
                                  CaptureSimulationFrame, DrawPpuFrameWithPerf, RtlLastFramePeriods,
                                  snes_rewind_open,  RunRewindLoop,       RunSavestateMenuLoop,
                                  RunTitleOverlayLoop, wait_events};
static HostLoopOps s_ops = kHostLoopOps;

// Copies the table, and null restores the default one. It belongs before host_main_loop_prepare,
// which already reads the time through it.
void host_main_loop_set_ops(const HostLoopOps* ops) { s_ops = ops ? *ops : kHostLoopOps; }

u32 host_frame_limit(const char* run_frames) {
  if (!run_frames || !*run_frames) return 0xFFFFFFFFu;
  const unsigned long n = std::strtoul(run_frames, nullptr, 10);
  // The loop stops once its frame count exceeds the limit, hence the minus one: "600" gives 599
  // and the run ends with frame 600.
  return (u32)(n - 1);  // 0 wraps to 0xFFFFFFFF: no limit
}

int host_state_trace_line(char* out, size_t size, u32 frame, u32 wram_crc) {
  return std::snprintf(out, size, "%u,%08x,%04x,%04x,%04x,%04x,%04x,%02x,%02x,%02x\n", frame, wram_crc, g_cpu.A,
                       g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB, g_cpu.P);
}

// For a caller that has dealt with a new state generation itself: the next pass then sees no
// change and leaves the rewind history alone.
void host_main_loop_note_state_generation() { s_state_generation = RtlStateGeneration(); }

// A previous reading of 0 means there is none yet, so the first pass is no hiccup. From 10.00 to
// 10.06 is one, from 10.00 to 10.04 is not.
bool host_hiccup(double previous, double now) { return previous > 0 && now - previous > 0.05; }

void WaitUntil(double deadline) {
  ProfileMark m;
  ProfileStart(&m);
  const double first = MonotonicSeconds();
  if (first >= deadline) return;
  double last = first;
  // The sleep can end early, and the conversion to nanoseconds rounds down, so the clock is read
  // again until the deadline has really passed. The overshoot recorded below is therefore not
  // negative.
  while (last < deadline) {
    platform_sleep_until_ns((u64)(deadline * 1e9));
    last = MonotonicSeconds();
  }
  if (host_profile_collecting()) {
    g_profile_wait.requested_seconds += deadline - first;
    g_profile_wait.overshoot_seconds += last - deadline;
    g_profile_wait.calls++;
  }
  ProfileEnd(kStageDeadlineWait, m);
}

// The order matters to the title's hooks: begin_frame comes before the game draws, while end_frame
// and post_capture receive the finished pixels.
void CaptureSimulationFrame(u32 frame) {
  PreparePpuFrame();
  if (g_game && g_game->begin_frame) g_game->begin_frame(frame);
  if (g_rtl_game_info && g_rtl_game_info->draw_frame) g_rtl_game_info->draw_frame();
  if (g_game && g_game->end_frame) g_game->end_frame(g_my_pixels, frame);
  if (g_game && g_game->post_capture) g_game->post_capture(g_my_pixels, frame);
}

// Called by run-ahead while a frame is still running. A frame that is not to be captured still
// gets the game's draw call, but the host's capture hooks are left out.
void RunaheadCapture(void* frame_counter, bool capture) {
  if (!capture) {
    if (g_rtl_game_info && g_rtl_game_info->draw_frame) g_rtl_game_info->draw_frame();
    return;
  }
  // The counter is raised only after run-ahead returns, so 1 is added to give the number the
  // ordinary capture would use: with 41 frames done this is frame 42.
  CaptureSimulationFrame(*(u32*)frame_counter + 1);
}

void NoteStateFrame() {
  if (g_ppu) {
    // One thumbnail of the frame for the state browser and rewind both.
    const int w = g_game && g_game->widescreen ? g_snes_width : 256;
    static u32 thumb[kThumbPixels];
    snes_ovl_downsample_thumbnail(thumb, g_my_pixels, w, g_snes_height);
    snes_savestate_menu_note_thumbnail(thumb);
    snes_rewind_note_thumbnail(thumb);
  }
  // Rewind counts the frame even when there is no picture to make a thumbnail from.
  snes_rewind_note_frame();
}

bool ComposeStateThumbnail(u32* dst, int capacity_pixels, int* w, int* h) {
  // The product is formed in 64 bits so that it cannot wrap before it is compared with the
  // buffer's capacity.
  if (!g_game || !g_game->draw_frame || capacity_pixels < 0 || (u64)g_snes_width * (u64)g_snes_height > (u64)capacity_pixels)
    return false;
  // The pitch is in bytes, four to a pixel, and alpha 1.0 asks for the newest frame without
  // blending. The size is reported only when the hook has drawn.
  if (!g_game->draw_frame(dst, g_snes_width * 4, g_my_pixels, g_snes_width, g_snes_height, 1.0)) return false;
  *w = g_snes_width;
  *h = g_snes_height;
  return true;
}

// Must run before the first pass, as it clears the whole record. Run-ahead keeps a pointer to
// loop->frames from here on, so the record must stay in place for as long as frames run.
void host_main_loop_prepare(HostLoop* loop) {
  std::memset(loop, 0, sizeof *loop);
  loop->running = true;
  loop->stop_reason = "loop ended";
  // The first iteration applies the pause state: it resumes the audio device,
  // or shows "Paused" for a start with --paused.
  loop->last_paused = !g_paused;
  snes_osd_set_pause_hint(pause_hint());
  snes_runahead_set_capture(RunaheadCapture, &loop->frames);
  loop->frame_limit = host_frame_limit(HostGetenv("RUN_FRAMES"));
  // If the file cannot be opened the pointer stays null and the run goes on without a trace.
  if (const char* path = HostGetenv("STATE_TRACE")) loop->state_trace = std::fopen(path, "w");
  loop->state_trace_start = (u32)HostGetenvLong("STATE_TRACE_START_FRAME", 1);
  host_profile_configure(HostGetenv("FRAME_TIMING"), HostGetenvLong("HOST_PROFILE", 0) != 0,
                         (u32)HostGetenvLong("HOST_PROFILE_START_FRAME", 1));
  // -1 means off, because 0 is a frame on which the demo can run.
  loop->volume_demo_frame = HostGetenvLong("VOLUME_DEMO", -1);
  loop->launcher_selftest_frame = HostGetenvLong("INGAME_LAUNCHER_SELFTEST", -1);
  loop->start_seconds = s_ops.now();
  loop->start_cpu_seconds = ProcessCpuSeconds();
  // Only a starting value: next_refresh_poll is still 0, so the first pass that gets as far as
  // pacing asks the title for its rate.
  loop->presentation_hz = g_simulation_hz;
  snes_host_clock_reset(&loop->clock, loop->start_seconds, g_simulation_hz, loop->presentation_hz);
  snes_rewind_configure();
  if (const char* fps = HostGetenv("OSD_FPS"))
    snes_osd_set_fps_visible(std::strtol(fps, nullptr, 10) != 0 || g_config.display_perf_in_title);
  else if (g_config.display_perf_in_title)
    snes_osd_set_fps_visible(true);
  // Taken after the rewind setup, so the first pass does not mistake the starting state for a new
  // timeline and repeat it.
  s_state_generation = RtlStateGeneration();
  snes_savestate_menu_set_compose(ComposeStateThumbnail);
  RtlSetSlotSavedHook(snes_savestate_menu_note_slot_saved);
  host_report_breadcrumb("entering main loop");
}

namespace {

void present(HostLoop* loop, double alpha, double now) {
  // Set before the draw, because RtlDrawPpuFrame hands it on to the title's hook.
  g_present_alpha = alpha;
  s_ops.present();
  loop->presentations++;
  // Takes the slot at the time the caller read, not at the time the drawing ended.
  snes_host_clock_presentation_done(&loop->clock, now);
}

// Asks the title with a refresh of 0 whether it presents at a rate of its own; a result above 0
// means yes. The rate is stored for the caller even when it is not positive.
bool decoupled_rate(double* hz) {
  if (!g_game || !g_game->presentation_hz) return false;
  const double r = g_game->presentation_hz(0);
  if (hz) *hz = r;
  return r > 0;
}

}  // namespace

// One pass, which ends at the first step that settles it: a quit, an idle pause, a wait for a
// deadline, an overlay, or a simulated frame. Passes without a frame leave loop->frames unchanged,
// so steps keyed to a frame number may see the same number many times. False ends the run.
bool host_main_loop_iterate(HostLoop* loop) {
  // 1-3: profiling, a new timeline, the crash drill.
  host_profile_frame_begins(loop->frames + 1, s_ops.now());
  if (RtlStateGeneration() != s_state_generation) {
    host_hd_reset();
    // A slot load restarts the audio itself, so this is skipped when the audio side already
    // reports the current generation.
    if (RtlStateGeneration() != host_audio_timeline_generation()) ResetAudioTimeline();
    snes_rewind_shutdown();
    snes_rewind_configure();
    s_state_generation = RtlStateGeneration();
  }
  host_report_crash_test_tick();
  // 4-6: events, the volume demo.
  ProfileMark events;
  ProfileStart(&events);
  TitleSelftestPadPoll();  // nothing unless the self-test pad follows a file
  const bool alive = s_ops.pump_events(loop);
  ProfileEnd(kStageEventPump, events);
  if (!alive) {
    loop->running = false;
    return false;
  }
  host_overlay_pad_selftest_frame(loop->frames);
  if (loop->volume_demo_frame >= 0 && (u32)loop->volume_demo_frame == loop->frames &&
      loop->volume_demo_done != loop->frames + 1) {
    // Several passes can share one frame number, and this mark lets the step run once for it. The
    // added 1 keeps frame 0 apart from the cleared field, which is also 0.
    loop->volume_demo_done = loop->frames + 1;
    HandleVolumeAdjustment(-1);
  }
  // 7: pause.
  if (g_paused != loop->last_paused) {
    SetAudioPaused(g_paused || window_minimized());
    snes_osd_set_paused(g_paused, g_pause_dimmed);
    loop->last_paused = g_paused;
  }
  // A paused game shows its first frame before it stands still.
  const bool minimized = window_minimized();
  if (minimized != loop->last_minimized) {
    loop->last_minimized = minimized;
    SetAudioPaused(g_paused || minimized);
    loop->idle_presented = 0;
  }
  // Requests for the state browser, rewind or the launcher skip the idle branch, since they are
  // answered further down and would otherwise wait until the game resumes.
  if ((g_paused || minimized) && loop->frames > 0 && !g_savestate_menu_hotkey && !g_rewind_hotkey &&
      !g_open_launcher_hotkey) {
    const double now = s_ops.now();
    // Moved along on every idle pass, so no time is owed when the game resumes.
    snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
    // The last frame stays up with the pause picture over it (and the messages
    // of what the player does meanwhile): presented after events and a few
    // times a second, the loop sleeping in between. A minimized window shows
    // nothing and the game waits for it.
    if (!minimized && (loop->idle_presented == 0 || loop->idle_events || now - loop->idle_presented >= 0.25)) {
      present(loop, 1.0, now);
      loop->idle_presented = now;
    }
    // Keys tapped while the game stands still must not reach it as input afterwards.
    KeyboardForgetTaps();
    // An ops table without wait_events sleeps 16 ms and counts as having seen events, so every
    // idle pass then presents unless the window is minimized.
    loop->idle_events = s_ops.wait_events ? s_ops.wait_events(minimized ? 250 : 100) : (s_ops.sleep_ms(16), true);
    // Read again after the sleep; the wait alone can exceed 0.05 s and would look like a stall on
    // the next full pass.
    loop->last_reading = s_ops.now();
    return true;
  }
  loop->idle_presented = 0;
  // 8: keyboard directions win over the sticks of seats 1 and 2.
  if (g_input_state & 0xF0) g_gamepad[0].stick_dirs = 0;
  // Seat 2's directions sit 12 bits above seat 1's, so 0xF0 becomes 0xF0000.
  if (g_input_state & 0xF0000) g_gamepad[1].stick_dirs = 0;
  // 9: a stalled process (a debugger, a suspended machine) would otherwise be
  // followed by a burst of catch-up frames.
  double now = s_ops.now();
  if (host_hiccup(loop->last_reading, now)) g_reset_clock = true;
  loop->last_reading = now;
  // 10-12: pacing, the presentation rate, a pending clock reset.
  const bool paced = !g_turbo && !g_config.disable_frame_delay;
  const bool decoupled = paced && decoupled_rate(nullptr);
  // The title's rate is asked for at most every 0.25 s, with the refresh of the display that holds
  // the window now, so moving to another display is noticed. A zero or negative answer means
  // presenting at the simulation rate.
  if (now >= loop->next_refresh_poll) {
    double rate = 0;
    if (g_game && g_game->presentation_hz) {
      rate = g_game->presentation_hz(DisplayRefresh());
      if (rate < 0) rate = 0;
    }
    if (rate == 0) rate = g_simulation_hz;
    if (rate != loop->presentation_hz) {
      loop->presentation_hz = rate;
      loop->clock.presentation_hz = rate;
      // The old deadline was laid out for the old rate, so the new rate starts with a slot due at
      // once.
      loop->clock.next_presentation = now;
    }
    loop->next_refresh_poll = now + 0.25;
  }
  // Handled after the rate poll, so the reset already uses the new presentation rate.
  if (g_reset_clock) {
    snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
    g_reset_clock = false;
  }
  // With equal rates there is nothing to blend between, and frames are shown at alpha 1.0.
  const bool interpolate = decoupled && loop->presentation_hz != g_simulation_hz;
  // 13: nothing due yet.
  if (paced && !snes_host_clock_simulation_due(&loop->clock, now)) {
    if (decoupled && snes_host_clock_presentation_due(&loop->clock, now))
      present(loop, interpolate ? snes_host_clock_alpha(&loop->clock, now) : 1.0, now);
    // A decoupled title waits for the nearer of the two deadlines, others for the next frame
    // alone. Returning afterwards lets events be pumped before the frame runs.
    s_ops.wait_until(decoupled ? snes_host_clock_next_deadline(&loop->clock) : loop->clock.next_simulation);
    return true;
  }
  // 14-17: input, the self-tests and the host's pad bits.
  PollKeyboardPad();
  host_overlay_selftest_loadat_step(loop->frames);
  const u32 host_bits =
      (u32)snes_savestate_menu_filter_guest_input((int)(g_pad_buttons | g_input_state | g_gamepad[0].stick_dirs));
  // Keeps buttons in the mask from the game until they are let go. With mask 0x804 and only 0x004
  // still held, the mask shrinks to 0x004 and the game sees nothing; once that is released, the
  // next press gets through.
  g_overlay_release_mask &= host_bits;
  const u32 guest_bits = host_bits & ~g_overlay_release_mask;
  host_overlay_selftest_step(loop->frames);
  if (g_game && g_game->in_game_launcher && loop->launcher_selftest_frame >= 0 &&
      (u32)loop->launcher_selftest_frame == loop->frames) {
    std::fprintf(stderr, "[ingame_launcher_selftest] opening the launcher at frame %ld\n", loop->launcher_selftest_frame);
    loop->launcher_selftest_frame = -1;
    g_open_launcher_hotkey = true;
  }
  // 18: no launcher in this build.
  const bool launcher_gesture = PadGesturePressed(&g_launcher_gesture);
  if (g_game && g_game->in_game_launcher && (g_open_launcher_hotkey || launcher_gesture) && !snes_rewind_is_open() &&
      !snes_savestate_menu_is_open()) {
    g_open_launcher_hotkey = false;
    host_report_breadcrumb("in-game launcher: this build has no launcher");
    return true;
  }
  g_open_launcher_hotkey = false;
  // 19: rewind; a request while the browser is open is dropped.
  const bool rewind_gesture = PadGesturePressed(&g_rewind_gesture);
  // rewind_open comes last, so it is tried only when there is a request and no overlay is open. If
  // it refuses, the frame runs as usual and the request is cleared below.
  if ((g_rewind_hotkey || rewind_gesture) && !snes_rewind_is_open() && !snes_savestate_menu_is_open() &&
      s_ops.rewind_open()) {
    g_rewind_hotkey = false;
    s_ops.rewind_loop(&loop->running);
    return loop->running;
  }
  g_rewind_hotkey = false;
  // 20: the savestate browser.
  snes_savestate_menu_poll_open((int)guest_bits);
  if (g_savestate_menu_hotkey) {
    g_savestate_menu_hotkey = false;
    // The hotkey goes through the same poll as the pad, with a fixed button word in place of the
    // player's.
    if (!snes_savestate_menu_is_open()) snes_savestate_menu_poll_open(0x804);
  }
  if (snes_savestate_menu_is_open()) {
    s_ops.savestate_loop(&loop->running);
    // Done after every visit to the browser, whether or not a state was loaded there.
    if (g_game && g_game->on_reset) g_game->on_reset();
    g_reset_clock = true;
    return loop->running;
  }
  // 21: the title's overlay.
  if (g_game && g_game->poll_overlay && g_game->overlay_image && g_game->poll_overlay(guest_bits)) {
    s_ops.title_overlay_loop(&loop->running);
    return loop->running;
  }
  // 22: a command that paused the loop during this iteration (the first frame
  // still runs, for the pause picture to stand on).
  if (g_paused && loop->frames > 0) return true;
  // 23: the input script; a quit leaves before the frame runs.
  const u32 script_bits = TickScript();
  if (g_script_quit) {
    loop->stop_reason = g_script_failed ? "script until timed out" : "script quit";
    loop->running = false;
    return false;
  }
  // 24: the frame.
  ProfileMark guest;
  ProfileStart(&guest);
  const double frame_start = s_ops.now();
  PushExtraSeats();
  if (g_game && g_game->before_frame) g_game->before_frame();
  // Active only from here until the frame has been captured and noted, and only with an audio
  // device and a paced loop.
  rtl_apu_set_producer_active(g_audio_device != 0 && paced);
  // Builds the 24 controller bits, seat 2 above seat 1. Seat 1's stick directions are already in
  // guest_bits; seat 2's are shifted into place here.
  const u32 word =
      script_bits | (u32)g_gamepad[1].stick_dirs << 12 | ((GetActiveControllers() | guest_bits) & 0xFFFFFF);
  if (InputTraceEnabled() && (word & 0xFFFFFF) != s_traced_word) {
    s_traced_word = word & 0xFFFFFF;
    std::fprintf(stderr, "[input_trace] frame %u guest word %06x\n", loop->frames, s_traced_word);
    std::fflush(stderr);
  }
  bool ran_ahead = false;
  // Turbo does without run-ahead. When run-ahead reports true it has run this frame and, through
  // RunaheadCapture, dealt with its capture, so neither is done again below.
  if (!g_turbo) ran_ahead = s_ops.run_ahead(word);
  if (!ran_ahead) s_ops.run_frame(word);
  ApplyScriptForcePokes();
  snes_osd_note_frame();
  ProfileEnd(kStageGuest, guest);
  // Counted once the frame has run, so everything below sees numbers that start at 1.
  loop->frames++;
  g_present_frame = loop->frames;
  if (g_game && g_game->after_frame) {
    ProfileMark hook;
    ProfileStart(&hook);
    HostFrameTiming t = {};
    const double t_now = s_ops.now();
    t.frame_number = loop->frames;
    t.elapsed_seconds = t_now - loop->start_seconds;
    t.frame_seconds = t_now - frame_start;
    t.audio_rate_hz = g_audio_device ? (u32)RtlAudioOutputRate() : 0;
    g_game->after_frame(&t);
    ProfileEnd(kStageGameHook, hook);
  }
  // With when it began on the monotonic clock: the sound test measures the music's
  // start from it.
  if (loop->frames == 1) host_report_breadcrumb("first frame simulated (begun at %.4f s)", frame_start);
  // About once a minute at normal speed: 3600 frames at 60.0988 Hz take 59.9 s.
  if (loop->frames % 3600 == 0) host_report_breadcrumb("heartbeat: frame=%u", loop->frames);
  // Turbo draws and presents one frame in 16.
  const bool skip_render = g_turbo && loop->frames % 16 != 0;
  if (g_snes) g_snes->skip_render = skip_render ? 1 : 0;
  snes_osd_set_turbo(g_turbo);
  ProfileMark raster;
  ProfileStart(&raster);
  if (!ran_ahead && !skip_render) s_ops.capture(loop->frames);
  NoteStateFrame();
  rtl_apu_set_producer_active(false);
  ProfileEnd(kStageRasterCapture, raster);
  if (loop->state_trace && loop->frames >= loop->state_trace_start) {
    ProfileMark trace;
    ProfileStart(&trace);
    char line[128];
    host_state_trace_line(line, sizeof line, loop->frames, crc32_compute(g_ram, kWramSize));
    std::fputs(line, loop->state_trace);
    ProfileEnd(kStageStateTrace, trace);
  }
  // 25: the clock and the presentation.
  now = s_ops.now();
  if (paced) {
    // The missed frames are made up when the title asks for it or the audio is running short;
    // otherwise a late frame moves the schedule.
    const bool catch_up = (g_game && g_game->catch_up && g_game->catch_up()) || host_audio_needs_frames();
    snes_host_clock_simulation_done(&loop->clock, now, catch_up, s_ops.frame_periods());
  } else {
    // An unpaced loop keeps no schedule; both deadlines follow the present, so the return to
    // pacing starts with nothing owed.
    snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
  }
  const bool past_limit = loop->frames > loop->frame_limit;
  // The last frame of a limited run does not wait for a presentation slot, so a decoupled title
  // still shows it.
  if (!skip_render && (!decoupled || snes_host_clock_presentation_due(&loop->clock, now) || past_limit))
    present(loop, interpolate ? snes_host_clock_alpha(&loop->clock, now) : 1.0, now);
  if (past_limit) {
    loop->running = false;
    loop->stop_reason = "RUN_FRAMES reached";
  }
  return loop->running;
}

void host_main_loop_run(HostLoop* loop) {
  while (loop->running && host_main_loop_iterate(loop)) {
  }
}

void host_main_loop_finish(HostLoop* loop) {
  // Both clocks are read before any file is closed or written, so that work stays out of the
  // totals.
  const double end = s_ops.now();
  const double cpu_end = ProcessCpuSeconds();
  if (loop->state_trace) std::fclose(loop->state_trace);
  loop->state_trace = nullptr;
  if (host_profile_row_count() > 0 && host_profile_path() && !host_profile_write_rows(host_profile_path()))
    host_report_breadcrumb("could not write frame timing file: %s", host_profile_path());
  const double seconds = end - loop->start_seconds;
  // CPU time is -1 if either reading was unavailable: a failed end reading is -1 and so lies below
  // any valid start.
  const double cpu =
      loop->start_cpu_seconds < 0 || loop->start_cpu_seconds > cpu_end ? -1 : cpu_end - loop->start_cpu_seconds;
  host_report_breadcrumb("exit: %s after %u frames", loop->stop_reason, loop->frames);
  host_report_breadcrumb("video totals: simulations=%u presentations=%llu seconds=%.3f", loop->frames,
                         (unsigned long long)loop->presentations, seconds);
  host_report_breadcrumb("frame service: implementation=%s seconds=%.9f fps=%.3f cpu_seconds=%.9f", "HLE", seconds,
                         seconds > 0 ? loop->frames / seconds : 0.0, cpu);
  host_profile_report(loop->frames, end);
}
