// The frame entry: one call of RtlRunFrame is one emulated console frame. Also the
// frame watchdog that abandons a frame running too long in wall time.
#include "runtime/frame.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/bridge.h"
#include "engine/tier2_manifest.h"
#include "platform/clock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame_diag.h"
#include "guest/game_info.h"
#include "snes/mod_hooks.h"
#include "runtime/rollback.h"
#include "snes/dma_trace.h"
#include "snes/joypad.h"
#include "snes/snes.h"

u64 g_frame_start_clock = 0;
u8 g_watchdog_enabled = 0;
i32 g_watchdog_tripped = 0;
i32 g_watchdog_counter = 0;
std::jmp_buf g_watchdog_jmp;

static u64 s_watchdog_limit_ms = kWatchdogLimitMs;
static u64 s_watchdog_trips = 0;
static thread_local bool s_guest_main_thread = false;
static bool s_multitap_read = false;
static RtlFrameDumpFn s_frame_dump = nullptr;
// Clock tests made in this frame: the report gives tests x 10,000 checks.
static i32 s_watchdog_tests = 0;

// ---- watchdog ----

void rtl_watchdog_set_limit_ms(u64 ms) { s_watchdog_limit_ms = ms ? ms : kWatchdogLimitMs; }
u64 rtl_watchdog_trips() { return s_watchdog_trips; }

void WatchdogFrameStart() {
  g_frame_start_clock = platform_monotonic_ms();
  g_watchdog_enabled = 1;
  g_watchdog_tripped = 0;
  g_watchdog_counter = 0;
  s_watchdog_tests = 0;
  RecompStackReset();
}

static void watchdog_report(u64 elapsed_ms) {
  std::fprintf(stderr,
               "\n=== WATCHDOG: Frame %d exceeded %.1fs ===\nGame mode: %d | WatchdogCheck calls: %d\n"
               "Call stack (most recent first):\n",
               (int)snes_frame_counter, (double)elapsed_ms / 1000.0, (int)g_ram[0x0100],
               s_watchdog_tests * kWatchdogCheckInterval);
  if (g_recomp_stack_top > 0) {
    for (i32 k = g_recomp_stack_top - 1, index = 0; k >= 0; k--, index++)
      std::fprintf(stderr, "  [%d] %s\n", index, g_recomp_stack[k] ? g_recomp_stack[k] : "?");
  } else {
    std::fprintf(stderr, "  (empty \xE2\x80\x94 last was %s)\n", g_last_recomp_func ? g_last_recomp_func : "?");
  }
  std::fprintf(stderr, "\n=== stack-balance auditor: disabled ===\n");
  std::fflush(stderr);
}

void WatchdogCheck() {
  if (RtlGuestScopeActive()) {
    RtlGuestScopeCheckpoint();
    return;
  }
  snes_refresh_charge_inline();
  if (snes_frame_counter == 0 || !g_watchdog_enabled) return;
  if (++g_watchdog_counter < kWatchdogCheckInterval) return;
  g_watchdog_counter = 0;
  s_watchdog_tests++;
  u64 now = platform_monotonic_ms();
  u64 elapsed = now >= g_frame_start_clock ? now - g_frame_start_clock : 0;
  if (elapsed <= s_watchdog_limit_ms) return;
  watchdog_report(elapsed);
  g_watchdog_enabled = 0;
  g_watchdog_tripped = 1;
  s_watchdog_trips++;
  std::longjmp(g_watchdog_jmp, 1);
}

// ---- clocks ----

static_assert(kRtlClockGapLimit == 64ull * kSnesMasterPerFrame);

bool rtl_frame_rejoin_clocks() {
  Snes* snes = g_snes;
  if (!snes) return false;
  const u64 cpu = g_cpu.master_clock, console = snes->masterClock;
  if ((cpu > console ? cpu - console : console - cpu) <= kRtlClockGapLimit) return false;
  static bool said = false;
  if (!said) {
    said = true;
    std::fprintf(stderr,
                 "[frame] the console's clock (%llu) is too far from the CPU's (%llu) to catch up; the console "
                 "takes the CPU's clock\n",
                 (unsigned long long)console, (unsigned long long)cpu);
  }
  snes_set_master_clock(snes, cpu);
  return true;
}

// ---- multitap ----

bool rtl_parse_multitap(const char* text, bool* port1, bool* port2) {
  if (!text) return false;
  struct Choice {
    const char* name;
    bool p1, p2;
  };
  static const Choice kChoices[] = {
      {"off", false, false}, {"none", false, false}, {"0", false, false}, {"port1", true, false}, {"1", true, false},
      {"port2", false, true}, {"2", false, true},    {"both", true, true}, {"8", true, true},
  };
  for (const Choice& c : kChoices) {
    if (std::strcmp(text, c.name) != 0) continue;
    *port1 = c.p1;
    *port2 = c.p2;
    return true;
  }
  return false;
}

bool rtl_apply_multitap_value(const char* text) {
  if (!text || !*text) return false;
  bool p1 = false, p2 = false;
  if (!rtl_parse_multitap(text, &p1, &p2)) {
    std::fprintf(stderr,
                 "SNES_MULTITAP=%s not understood (expected port1, port2, both, or off) \xE2\x80\x94 ignoring\n", text);
    return false;
  }
  joypad_set_multitap(0, p1);
  joypad_set_multitap(1, p2);
  std::fprintf(stderr, "ostrelvane: multitap port1=%d port2=%d (%d seats)\n", (int)joypad_get_multitap(0),
               (int)joypad_get_multitap(1), (int)joypad_player_count());
  return true;
}

void rtl_apply_multitap_env() {
  if (s_multitap_read) return;
  s_multitap_read = true;
  rtl_apply_multitap_value(std::getenv("SNES_MULTITAP"));
}

bool rtl_is_guest_main_thread() { return s_guest_main_thread; }
void rtl_set_frame_dump_callback(RtlFrameDumpFn fn) { s_frame_dump = fn; }

// ---- the frame ----

static u32 drop_opposites(u32 input) {
  for (u32 shift : {0u, 12u}) {
    u32 ud = 0x30u << shift, lr = 0xC0u << shift;
    if ((input & ud) == ud) input &= ~ud;
    if ((input & lr) == lr) input &= ~lr;
  }
  return input;
}

// The run-frame hook under the watchdog's escape. Kept out of line so that the
// frame's locals are not live across the setjmp.
static void __attribute__((noinline)) run_frame_hook(void (*hook)()) {
  if (setjmp(g_watchdog_jmp) == 0) {
    if (hook) hook();
  } else {
    // The abandoned frame left runs open; the next one starts from a clean bridge.
    interp_bridge_guest_scope_unwind();
    interp_bridge_lle_unwind_clear();
    interp_bridge_set_master_deadline(0);
    RecompStackReset();
  }
}

int RtlRunFrame(u32 input) {
  s_guest_main_thread = true;
  const GameInfo* gi = g_rtl_game_info;
  if (gi && gi->pre_frame_input_filter && !gi->pre_frame_input_filter(&input)) return 0;

  rtl_dsp_capture_frame_start();
  input = drop_opposites(input);
  rtl_apply_multitap_env();
  u16 pad0 = (u16)(input & 0x0FFF), pad1 = (u16)((input >> 12) & 0x0FFF);
  if (g_snes) {
    g_snes->input1 = pad0;
    g_snes->input2 = pad1;
  }
  joypad_set_pad(0, pad0);
  joypad_set_pad(1, pad1);

  rtl_apu_frame_begin();
  WatchdogFrameStart();
  run_frame_hook(gi ? gi->run_frame : nullptr);
  g_watchdog_enabled = 0;
  // What the frame's runs left owed the unit runs before anything after looks at it.
  rtl_apu_settle_owed();

  if (s_frame_dump) s_frame_dump((int)snes_frame_counter, g_ram);
  if (g_ppudma_trace_hooks.frameSnapshot) g_ppudma_trace_hooks.frameSnapshot((int)snes_frame_counter);
  rtl_frame_traces_run();
  rtl_dsp_capture_frame_end();
  snes_frame_counter++;
  Tier2CoverageTick();
  // Speculative run-ahead frames reach the boundary too: without it the audio
  // unit lags a frame behind each of them, the frames after it run differently
  // from the real ones and the picture shown is one the game never draws. Their
  // output is muted and the rollback puts the unit back.
  rtl_apu_frame_boundary();
  if (!g_rtl_speculative_frame && g_rtl_mod_hooks.frame_tick) g_rtl_mod_hooks.frame_tick();
  rtl_fps_frame();
  if (gi && gi->post_frame) gi->post_frame();
  return 0;
}
