// The main loop, frame capture and the precise wait.
#include "host/main_loop.h"

#include "host/crash_handler.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "host/audio_out.h"
#include "host/config.h"
#include "host/digest.h"
#include "host/game_host.h"
#include "host/host_report.h"
#include "host/host_services.h"
#include "host/input.h"
#include "host/input_script.h"
#include "host/keybinds.h"
#include "host/present_step.h"
#include "host/workdir.h"
#include "platform/sleep_until.h"
#include "present/host_features_standin.h"
#include "runtime/apu_sync.h"
#include "runtime/audio_render.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/frame.h"
#include "runtime/game_info.h"
#include "host/apu_lock.h"

namespace {
// Drives the emulation from start to exit; call prepare, run and finish in that order on one
// HostLoop. Each pass handles events, then waits until the clock says a simulation frame is due,
// gathers input, runs the frame and presents it. When the title sets its own presentation rate,
// pictures can also be shown between simulation frames. This variable holds the state generation
// the loop last acted on, and a difference makes it restart the rewind history.
u64 s_state_generation = 0;
}

u32 host_frame_limit(const char* run_frames) {
  if (!run_frames || !*run_frames) return 0xFFFFFFFFu;
  // The loop ends once its frame count exceeds the limit, hence the minus one: "600" gives 599 and
  // the run stops after frame 600.
  const unsigned long n = std::strtoul(run_frames, nullptr, 10);
  return (u32)(n - 1);  // 0 wraps to 0xFFFFFFFF: no limit
}

int host_state_trace_line(char* out, size_t size, u32 frame, u32 wram_crc) {
  return std::snprintf(out, size, "%u,%08x,%04x,%04x,%04x,%04x,%04x,%02x,%02x,%02x\n", frame, wram_crc, g_cpu.A,
                       g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB, g_cpu.P);
}

// A gap of more than 50 ms between two readings counts. A previous reading of 0 means there was
// none yet, so the first pass never does.
bool host_hiccup(double previous, double now) { return previous > 0 && now - previous > 0.05; }

void WaitUntil(double deadline) {
  if (MonotonicSeconds() >= deadline) return;
  platform_sleep_until_ns((u64)(deadline * 1e9));
}

// The geometry and buffer binding must come first, as the drawing that follows writes into
// g_my_pixels. The title's end_frame and post_capture then see the finished pixels.
void CaptureSimulationFrame(u32 frame) {
  PreparePpuFrame();
  if (g_game && g_game->begin_frame) g_game->begin_frame(frame);
  if (g_rtl_game_info && g_rtl_game_info->draw_frame) g_rtl_game_info->draw_frame();
  if (g_game && g_game->end_frame) g_game->end_frame(g_my_pixels, frame);
  if (g_game && g_game->post_capture) g_game->post_capture(g_my_pixels, frame);
}

void host_main_loop_prepare(HostLoop* loop) {
  std::memset(loop, 0, sizeof *loop);
  loop->running = true;
  loop->stop_reason = "loop ended";
  loop->last_paused = true;  // the first iteration resumes the audio device
  loop->frame_limit = host_frame_limit(HostGetenv("RUN_FRAMES"));
  if (const char* path = HostGetenv("STATE_TRACE")) loop->state_trace = std::fopen(path, "w");
  loop->state_trace_start = (u32)HostGetenvLong("STATE_TRACE_START_FRAME", 1);
  loop->start_seconds = MonotonicSeconds();
  loop->start_cpu_seconds = ProcessCpuSeconds();
  loop->presentation_hz = g_simulation_hz;
  if (g_game && g_game->presentation_hz) {
    const double hz = g_game->presentation_hz(60.0);
    // A result that is not positive leaves the presentation at the simulation rate.
    if (hz > 0) loop->presentation_hz = hz;
  }
  snes_host_clock_reset(&loop->clock, loop->start_seconds, g_simulation_hz, loop->presentation_hz);
  snes_rewind_configure();
  // Taken here so that the first pass does not mistake the current state for a newly loaded one.
  s_state_generation = RtlStateGeneration();
  host_report_breadcrumb("entering main loop");
}

namespace {

// Empties the whole queue. Device events are consumed first, then the title may claim a key
// through map_key, and only an unclaimed key is looked up as a host command. Releases are passed
// on as well as presses.
void pump_events(HostLoop* loop, bool* quit) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    if (HandleDeviceEvent(&e)) continue;
    switch (e.type) {
      case SDL_QUIT:
        loop->stop_reason = "SDL_QUIT event";
        *quit = true;
        break;
      case SDL_KEYDOWN:
      case SDL_KEYUP: {
        const int pressed = e.type == SDL_KEYDOWN;
        if (g_game && g_game->map_key && g_game->map_key((u32)e.key.keysym.sym, e.key.keysym.mod, pressed)) break;
        const int cmd = FindCmdForSdlKey((u32)e.key.keysym.sym, e.key.keysym.mod);
        if (cmd) HandleCommand(cmd, pressed != 0);
        break;
      }
      case SDL_MOUSEWHEEL:
        if ((SDL_GetModState() & KMOD_CTRL) && e.wheel.y != 0) ChangeWindowScale(e.wheel.y > 0 ? 1 : -1);
        break;
      default:
        break;
    }
  }
}

void present(HostLoop* loop, double alpha, double now) {
  g_present_alpha = alpha;
  DrawPpuFrameWithPerf();
  loop->presentations++;
  snes_host_clock_presentation_done(&loop->clock, now);
}

}  // namespace

void host_main_loop_run(HostLoop* loop) {
  while (loop->running) {
    host_report_crash_test_tick();
    if (RtlStateGeneration() != s_state_generation) {
      // The audio side may already have followed this change; resetting its timeline again is then
      // left out.
      if (RtlStateGeneration() != host_audio_timeline_generation()) ResetAudioTimeline();
      snes_rewind_shutdown();
      snes_rewind_configure();
      s_state_generation = RtlStateGeneration();
    }
    TitleSelftestPadPoll();  // nothing unless the self-test pad follows a file
    bool quit = false;
    pump_events(loop, &quit);
    if (quit) break;
    if (g_paused != loop->last_paused) {
      SetAudioPaused(g_paused);
      loop->last_paused = g_paused;
    }
    double now = MonotonicSeconds();
    if (g_paused) {
      // Resetting the clock on each paused pass keeps missed frames from piling up. Refreshing
      // last_reading below likewise keeps the pause from counting as a hiccup.
      snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
      SDL_Delay(16);
      loop->last_reading = MonotonicSeconds();
      continue;
    }
    // A stalled process (a debugger, a suspended laptop) would otherwise be
    // followed by a burst of catch-up frames.
    if (host_hiccup(loop->last_reading, now)) g_reset_clock = true;
    loop->last_reading = now;
    // Turbo or a disabled frame delay lets the loop run without waiting.
    const bool paced = !g_turbo && !g_config.disable_frame_delay;
    const bool decoupled = paced && g_game && g_game->presentation_hz && g_game->presentation_hz(0) > 0;
    if (g_reset_clock) {
      snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
      g_reset_clock = false;
    }
    // Not yet time to simulate: a separate presentation may be shown, then the loop sleeps to the
    // next deadline and starts over, so events are pumped again before the frame runs.
    if (paced && !snes_host_clock_simulation_due(&loop->clock, now)) {
      if (decoupled && snes_host_clock_presentation_due(&loop->clock, now)) {
        // With equal rates there is nothing to blend between, so alpha is fixed at 1.0.
        const bool interp = loop->presentation_hz != g_simulation_hz;
        present(loop, interp ? snes_host_clock_alpha(&loop->clock, now) : 1.0, now);
      }
      WaitUntil(decoupled ? snes_host_clock_next_deadline(&loop->clock) : loop->clock.next_simulation);
      continue;
    }
    PollKeyboardControls(SDL_GetKeyboardState(nullptr));
    // Keyboard directions win over the sticks of seats 1 and 2.
    if (g_input_state & 0xF0) g_gamepad[0].stick_dirs = 0;
    if (g_input_state & 0xF0000) g_gamepad[1].stick_dirs = 0;
    const u32 host_bits =
        snes_savestate_menu_filter_guest_input(g_pad_buttons | g_input_state | g_gamepad[0].stick_dirs);
    // Reached only when a frame is due, so the script advances once per simulated frame and not
    // once per pass.
    const u32 script_bits = TickScript();
    if (g_script_quit) {
      loop->stop_reason = g_script_failed ? "script until timed out" : "script quit";
      break;
    }

    const double frame_start = MonotonicSeconds();
    PushExtraSeats();
    if (g_game && g_game->before_frame) g_game->before_frame();
    const bool producer = g_audio_device != 0 && paced;
    // Marks the stretch in which this thread simulates and captures; it is cleared again after the
    // capture.
    host_audio_set_producer_active(producer);
    // Each seat takes 12 bits, so the second seat's stick directions move from bits 4-7 to bits
    // 16-19. Script bits and these directions are added after the savestate menu's filter and do
    // not pass through it.
    const u32 word = script_bits | (u32)g_gamepad[1].stick_dirs << 12 | GetActiveControllers() | (host_bits & 0xFFFFFF);
    bool ran_ahead = false;
    // A true result replaces the normal frame run, and also the capture further down.
    if (!g_turbo) ran_ahead = snes_runahead_run_frame(word);
    if (!ran_ahead) RtlRunFrame(word);
    // Applied after the frame, so the forced values replace what it wrote, and before the capture
    // and the memory checksum, which therefore see them.
    ApplyScriptForcePokes();
    snes_osd_note_frame();
    loop->frames++;
    g_present_frame = loop->frames;
    if (g_game && g_game->after_frame) {
      HostFrameTiming t = {};
      const double t_now = MonotonicSeconds();
      t.frame_number = loop->frames;
      t.elapsed_seconds = t_now - loop->start_seconds;
      t.frame_seconds = t_now - frame_start;
      t.audio_rate_hz = g_audio_device ? (u32)RtlAudioOutputRate() : 0;
      g_game->after_frame(&t);
    }
    if (loop->frames == 1) host_report_breadcrumb("first frame simulated");
    if (loop->frames % 3600 == 0) host_report_breadcrumb("heartbeat: frame=%u", loop->frames);
    // In turbo only frames 16, 32, 48 and so on are captured and presented.
    const bool skip_render = g_turbo && loop->frames % 16 != 0;
    snes_osd_set_turbo(g_turbo);
    if (!ran_ahead && !skip_render) CaptureSimulationFrame(loop->frames);
    host_audio_set_producer_active(false);
    if (loop->state_trace && loop->frames >= loop->state_trace_start) {
      char line[128];
      host_state_trace_line(line, sizeof line, loop->frames, crc32_compute(g_ram, kWramSize));
      std::fputs(line, loop->state_trace);
    }
    // Read again because simulating took time, and the clock must judge the next deadlines from
    // the present moment.
    now = MonotonicSeconds();
    if (paced) {
      const bool catch_up = g_game && g_game->catch_up && g_game->catch_up();
      snes_host_clock_simulation_done(&loop->clock, now, catch_up, RtlLastFramePeriods());
    } else {
      snes_host_clock_reset(&loop->clock, now, g_simulation_hz, loop->presentation_hz);
    }
    const bool past_limit = loop->frames > loop->frame_limit;
    // Passing the frame limit forces a presentation that is not yet due, so the last frame is
    // shown, unless turbo skips it.
    if (!skip_render && (!decoupled || snes_host_clock_presentation_due(&loop->clock, now) || past_limit)) {
      const bool interp = decoupled && loop->presentation_hz != g_simulation_hz;
      present(loop, interp ? snes_host_clock_alpha(&loop->clock, now) : 1.0, now);
    }
    if (past_limit) {
      loop->running = false;
      loop->stop_reason = "RUN_FRAMES reached";
    }
  }
}

void host_main_loop_finish(HostLoop* loop) {
  if (loop->state_trace) std::fclose(loop->state_trace);
  loop->state_trace = nullptr;
  const double seconds = MonotonicSeconds() - loop->start_seconds;
  const double cpu_end = ProcessCpuSeconds();
  // -1 reports that no CPU time is known, either because the start reading failed or because the
  // end lies before it.
  const double cpu = loop->start_cpu_seconds < 0 || loop->start_cpu_seconds > cpu_end ? -1 : cpu_end - loop->start_cpu_seconds;
  host_report_breadcrumb("exit: %s after %u frames", loop->stop_reason, loop->frames);
  host_report_breadcrumb("video totals: simulations=%u presentations=%llu seconds=%.3f", loop->frames,
                         (unsigned long long)loop->presentations, seconds);
  host_report_breadcrumb("frame service: implementation=%s seconds=%.9f fps=%.3f cpu_seconds=%.9f", "HLE", seconds,
                         seconds > 0 ? loop->frames / seconds : 0.0, cpu);
}
