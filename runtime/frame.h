// The frame entry RtlRunFrame: input filter and pads, the multitap choice from
// SNES_MULTITAP, the APU frame timeline's anchor and boundary, the frame
// watchdog (wall time, monotonic). The DRAM refresh charge is in
// guest/dram_refresh.h.
#pragma once
#include <csetjmp>

#include "guest/cpu_state.h"
#include "guest/dram_refresh.h"
#include "base/types.h"

// The watchdog reads the clock every 10,000 checks and trips after 5 s in a frame.
constexpr i32 kWatchdogCheckInterval = 10000;
constexpr u64 kWatchdogLimitMs = 5000;

// One frame: pad 0 in bits 0-11 of input, pad 1 in bits 12-23. Always 0.
int RtlRunFrame(u32 input);

// The widest gap between the CPU's clock and the console's that a state may hold:
// 64 frames of 1,364 x 262 master clocks. Between frames the two differ by the
// last instruction at most (a DMA run of eight 64 KiB channels takes about twelve
// frames); the console walks any gap line by line.
constexpr u64 kRtlClockGapLimit = 64ull * 1364 * 262;
// Called by the frame drivers before a frame: when the console's clock is farther
// than the limit from the CPU's (a state no reader accepts), the console takes the
// CPU's clock, as a savestate load sets it, instead of walking the gap for hours;
// one line says so, once. True when it did.
bool rtl_frame_rejoin_clocks();

// ---- watchdog ----
extern u64 g_frame_start_clock;  // monotonic milliseconds at frame start
extern u8 g_watchdog_enabled;
extern i32 g_watchdog_tripped;
extern i32 g_watchdog_counter;
extern std::jmp_buf g_watchdog_jmp;
void WatchdogFrameStart();
// Called by translated code after every instruction.
void WatchdogCheck();
// Wall-clock limit of one frame in milliseconds (tests shorten it; 0 restores 5 s).
void rtl_watchdog_set_limit_ms(u64 ms);
// Frames abandoned by the watchdog in this process.
u64 rtl_watchdog_trips();

// ---- the host's frame dump ----
// Called after the run-frame hook with the frame counter and the work RAM; null: none.
typedef void (*RtlFrameDumpFn)(int frame, const u8* wram);
void rtl_set_frame_dump_callback(RtlFrameDumpFn fn);

// ---- threads and multitap ----
bool rtl_is_guest_main_thread();
// Reads SNES_MULTITAP the first time only; later calls do nothing.
void rtl_apply_multitap_env();
// Parses a SNES_MULTITAP value: true with the two ports' settings when understood.
bool rtl_parse_multitap(const char* text, bool* port1, bool* port2);
// Applies one value as the first frame does (one line on stderr either way; an empty
// or null value does nothing). True when it was understood.
bool rtl_apply_multitap_value(const char* text);
