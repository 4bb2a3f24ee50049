// APU synchronisation: the frame timeline that maps the master clock onto APU
// cycles (17,088 per 357,368 master cycles), the catch-up that brings the audio
// unit up to the CPU in slices with the audio lock dropped between them, the
// CPU's port write path with its observers and stamped queue, the periodic flush
// after committed instructions, the debt estimate used while no timeline exists,
// and the high-level sound-program upload. Everything that touches the audio unit
// runs under RtlApuLock; observers run without it.
#pragma once
#include "base/types.h"

constexpr u64 kApuFrameCycles = 17088;
constexpr u64 kApuFrameMasterCycles = 357368;
constexpr u64 kApuCatchupSlice = 17088;
constexpr u64 kApuCatchupBudget = 1031488;  // beyond the first slice
constexpr u64 kApuDefaultFlushThreshold = 1024;
constexpr u32 kApuPortObserverMax = 8;

// ---- timeline state (saved and restored with the execution state) ----
extern u8 g_apu_frame_time_valid;
extern u8 g_extended_frame_timing;
extern u64 g_apu_frame_start_master;
// Extended mapping: master clock at frame start, APU cycle at frame start, APU
// cycle reached at the last frame boundary, APU cycles the last frame took.
extern u64 g_apu_frame_clock[4];
extern u64 g_apu_last_sync_cycles;   // port counter at the last estimate
extern u64 g_apu_last_sync_master;   // master clock of the last catch-up

bool rtl_apu_frame_timeline_active();
bool rtl_apu_extended_frame_timing();
void RtlEnableExtendedFrameTiming();  // never switched off again
// The last frame's APU cycles over 17,088 with extended timing, else 1.0.
double RtlLastFramePeriods();

// The APU cycle on the guest timeline that master clock `master` maps to (asked
// once a pass by the port-poll fast-forward, hence inline).
extern u32 snes_frame_counter;
inline u64 rtl_apu_target_for_master(u64 master) {
  if (g_extended_frame_timing) {
    if (master < g_apu_frame_clock[0]) return g_apu_frame_clock[1];
    return g_apu_frame_clock[1] + (master - g_apu_frame_clock[0]) * kApuFrameCycles / kApuFrameMasterCycles;
  }
  // A clock behind the frame start counts as the frame start.
  u64 elapsed = master > g_apu_frame_start_master ? master - g_apu_frame_start_master : 0;
  if (elapsed > kApuFrameMasterCycles - 1) elapsed = kApuFrameMasterCycles - 1;
  return (u64)snes_frame_counter * kApuFrameCycles + elapsed * kApuFrameCycles / kApuFrameMasterCycles;
}

// ---- frame services for the frame entry ----
// Anchors the timeline at the current master clock (frame start).
void rtl_apu_frame_begin();
// Brings the APU to the end of the frame (takes the lock itself) and records the
// frame's length; with extended timing it follows the frame's master-clock length,
// padded to 17,088 cycles only when the beam began no vertical blank in the frame.
void rtl_apu_frame_boundary();
// Timeline inactive, clocks zeroed, anchors at the current master clock, access
// counters and the keep-alive state cleared (reset and pacing reset).
void rtl_apu_reset_timeline();
// Time spent in frame boundaries and their count, kept when OSTRELVANE_PHASE_MS is set.
void rtl_apu_perf_snapshot(u64* out_ns, u64* out_calls);

// ---- catch-up, port writes, periodic flush ----
// Caller holds the APU lock.
void rtl_sync_apu_to_cpu_locked();
// The flush's catch-up where the frame timeline accounts the unit's time (SA-1, or
// extended timing with the port queue mapped): the last catch-up's master clock set
// to `master`, then rtl_sync_apu_to_cpu_locked's run. False, with nothing done, where
// the timeline does not account it. Caller holds the APU lock.
bool rtl_apu_flush_on_timeline_locked(u64 master);
// The same flush with the catch-up left owed: the last catch-up's master clock set to
// `master` and the unit's target kept, run at the next catch-up or look at the unit
// (every one here takes it first) or at rtl_apu_settle_owed. Only where extended
// timing with the port queue mapped accounts the time (no SA-1); false, with nothing
// done, elsewhere. Caller holds the APU lock.
bool rtl_apu_defer_flush_on_timeline_locked(u64 master);
// Runs an owed catch-up (takes the APU lock): what reads or moves the unit outside
// this file calls it first; the frame's run ends with it.
void rtl_apu_settle_owed();
bool rtl_apu_catchup_owed();
// A CPU write to an APU port ($2140-$217F).
void RtlApuWrite(u16 addr, u8 value);
// After every committed instruction of g_cpu.
void rtl_apu_pace_check();
u64 rtl_apu_periodic_flush_threshold();
// The same distance without a call once the switches have been read (the switch reload
// refreshes it); kRtlApuThresholdUnread before that, a value no setting yields.
constexpr u64 kRtlApuThresholdUnread = ~0ull;
extern u64 g_rtl_apu_flush_threshold;
inline u64 rtl_apu_periodic_flush_threshold_inline() {
  u64 t = g_rtl_apu_flush_threshold;
  return t != kRtlApuThresholdUnread ? t : rtl_apu_periodic_flush_threshold();
}
bool rtl_apu_absolute_periodic_enabled();
// The audio unit's queue has mapped its guest clock.
bool rtl_apu_port_queue_mapped();
// The audio unit is paced by the frame timeline (SA-1 present, or extended
// timing with a mapped queue) and the frame time is valid.
bool rtl_apu_paced_by_timeline();
// The estimate path used while no timeline exists.
void rtl_accumulate_apu_catchup();

// ---- observers (at most 8 each; called without the lock) ----
typedef int (*RtlApuPortWriteObserver)(u16 addr, u8 value);  // non-zero consumes
typedef int (*RtlApuPortReadObserver)(u16 addr, u8* value);  // non-zero stops the chain
bool RtlAddApuPortObserver(RtlApuPortWriteObserver fn);
void RtlRemoveApuPortObserver(RtlApuPortWriteObserver fn);
bool RtlAddApuPortReadObserver(RtlApuPortReadObserver fn);
void RtlRemoveApuPortReadObserver(RtlApuPortReadObserver fn);
u8 rtl_apu_port_observers_read(u16 addr, u8 value);
bool rtl_apu_port_observers_filter(u16 addr, u8 value);

// ---- pacing snapshot (netplay) ----
void rtl_apu_snapshot_pacing(u64* frame_start_master, u8* active);
void rtl_apu_restore_pacing(u64 frame_start_master, bool active);
void RtlNetplayAudioReset();

// ---- high-level sound-program upload ----
// `dp` is the direct-page offset of a 24-bit pointer to a block stream in ROM:
// blocks of (u16 length, u16 APU address, data), ended by a zero length whose
// address field is the start address.
bool RtlUploadSpcImageFromDp(u16 dp);
bool RtlUploadSpcImageFromDpLive(u16 dp);
bool RtlHandleSpcUpload(u16 dp);
bool RtlUploadSpcImageFromDpInternal(u16 dp, bool set_registers, bool live);

// ---- services of the layers above, installed by them ----
// Whether a guest scope runs (port writes are then dropped); null = never.
void rtl_apu_set_guest_scope_probe(bool (*probe)());
// The engine's flag that it accounts APU time itself; null = never.
void rtl_apu_set_engine_driving_flag(const i32* flag);
// Points the console's APU port hooks (sync, read observers, write path) here.
void rtl_apu_install_console_hooks();
// The value the main CPU would read from APU port `port` (0-3) now, when the APU has
// just been caught up and nothing would change the value on its way (no port read
// observer, no B-bus tap); false otherwise. No effect on any state.
bool rtl_apu_port_peek(u8 port, u8* out);
// Re-reads the diagnostic switches (they are otherwise read once).
void rtl_apu_reload_switches();

// ---- run-ahead ----
// Whether run-ahead is on, so that frames are run again after a rollback: the
// host's run-ahead installs its answer when it is first switched on; until
// then, and with a null query, it is off.
typedef bool (*RtlRunaheadQuery)();
void RtlSetRunaheadQuery(RtlRunaheadQuery query);
bool RtlRunaheadActive();
