// APU synchronisation: owns the frame timeline, the catch-up in slices, the port
// write path with its observers, the periodic flush, the estimate path for the
// time before the first frame and the high-level sound-program upload.
#include "guest/apu_sync.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "snes/apu_lock.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/io_regs.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/cart.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "snes/spc.h"

u8 g_apu_frame_time_valid = 0;
u8 g_extended_frame_timing = 0;
u64 g_apu_frame_start_master = 0;
u64 g_apu_frame_clock[4] = {0, 0, 0, 0};
u64 g_apu_last_sync_cycles = 0;
u64 g_apu_last_sync_master = 0;

namespace {

bool (*s_guest_scope_probe)() = nullptr;
const i32* s_engine_driving = nullptr;

RtlApuPortWriteObserver s_write_observers[kApuPortObserverMax];
u32 s_write_observer_count = 0;
RtlApuPortReadObserver s_read_observers[kApuPortObserverMax];
u32 s_read_observer_count = 0;

// The guest APU cycle the last catch-up aimed at; a queue without a mapping is
// anchored there so the APU keeps running from where it stands.
u64 s_guest_reached = 0;

// Keep-alive of the estimate path.
bool s_have_read_counter = false;
u32 s_last_read_counter = 0;
bool s_consumer_seen = false;
u64 s_consumer_last_ms = 0;
bool s_have_prev_call = false;
u64 s_prev_call_ms = 0;

u64 s_boundary_ns = 0;
u64 s_boundary_calls = 0;

// Diagnostic switches, read once.
struct Switches {
  bool loaded;
  bool noapu;
  u64 flush_threshold;
  double touch_scale;
  bool phase_ms;
};
Switches s_sw = {};

void load_switches() {
  s_sw.loaded = true;
  s_sw.noapu = std::getenv("OSTRELVANE_INTERP_NOAPU") != nullptr;
  s_sw.flush_threshold = kApuDefaultFlushThreshold;
  if (const char* v = std::getenv("OSTRELVANE_LLE_APU_FLUSH_THRESH")) {
    char* end = nullptr;
    long long n = std::strtoll(v, &end, 0);
    if (end != v) s_sw.flush_threshold = n > 0 ? (u64)n : 0;
  }
  s_sw.touch_scale = 1.0;
  if (const char* v = std::getenv("OSTRELVANE_APU_TOUCH_CYCLES"); v && *v) {
    double scale = std::strtod(v, nullptr) / 256.0;
    s_sw.touch_scale = scale > 0 ? scale : 1.0;
  }
  s_sw.phase_ms = std::getenv("OSTRELVANE_PHASE_MS") != nullptr;
  g_rtl_apu_flush_threshold = s_sw.flush_threshold;
}

const Switches& sw() {
  if (!s_sw.loaded) load_switches();
  return s_sw;
}

bool guest_scope_active() { return s_guest_scope_probe && s_guest_scope_probe(); }

Apu* console_apu() { return g_snes ? g_snes->apu : nullptr; }

// Frame-start APU cycle on the guest timeline.
u64 frame_start_guest() {
  return g_extended_frame_timing ? g_apu_frame_clock[1] : (u64)snes_frame_counter * kApuFrameCycles;
}

// Whether the console's beam began a vertical blank after master clock `start`
// and no later than where it stands now.
bool frame_reached_vblank(u64 start) {
  Snes* snes = g_snes;
  if (!snes || snes->masterClock <= start) return false;
  u32 until = snes_master_clocks_until_line(snes, kSnesVblankLine);
  u64 since = until ? kSnesMasterPerFrame - until : 0;
  return snes->masterClock >= since && snes->masterClock - since > start;
}

// A queue without a mapping would leave the APU standing still: anchor it at
// the last guest cycle reached, kept within this frame and the target.
[[gnu::noinline]] void map_queue(Apu* apu, u64 target) {
  u64 base = s_guest_reached;
  u64 start = frame_start_guest();
  if (base < start || base > target) base = start <= target ? start : target;
  apu->guestBase = base;
  apu->apuBase = apu->portClock;
  apu->lastGuestStamp = base;
  apu->lastApuStamp = apu->portClock;
  apu->clockMapped = 1;
}

inline void ensure_mapping(Apu* apu, u64 target) {
  if (!apu->clockMapped) map_queue(apu, target);
}

// Drops every level this thread holds so the audio thread can drain, then
// takes them back.
void release_and_retake() {
  i32 depth = RtlApuLockDepth();
  for (i32 i = 0; i < depth; i++) RtlApuUnlock();
  for (i32 i = 0; i < depth; i++) RtlApuLock();
}

// The slices after the first, from the budget with the lock dropped in between.
// Returns the unit (null: gone meanwhile) and whether the target was reached.
[[gnu::noinline]] Apu* run_more_slices(u64 target, bool* ok) {
  Apu* apu = nullptr;
  for (u64 budget = kApuCatchupBudget; budget > 0;) {
    release_and_retake();
    apu = console_apu();
    if (!apu) return nullptr;
    u64 slice = budget < kApuCatchupSlice ? budget : kApuCatchupSlice;
    budget -= slice;
    if (apu_runToGuestCycle(apu, target, slice)) {
      *ok = true;
      return apu;
    }
  }
  *ok = false;
  return apu;
}

// Runs the APU to `target`: one slice, then slices from the budget with the
// lock dropped in between. Returns whether the target was reached (also when
// the unit went away meanwhile).
[[gnu::always_inline]] inline bool run_to_guest(Apu* apu, u64 target, int frame_boundary) {
  ensure_mapping(apu, target);
  s_guest_reached = target;
  u64 start = apu->portClock;
  bool ok = apu_runToGuestCycle(apu, target, kApuCatchupSlice);
  if (!ok) {
    apu = run_more_slices(target, &ok);
    if (!apu) return true;
  }
  apu_trace_on_guest_sync(frame_boundary, apu->portClock >= start ? apu->portClock - start : 0);
  return ok;
}

}  // namespace

[[gnu::always_inline]] static inline void sync_to_target(Apu* apu, u64 target) {
  apu_trace_set_producer(1);
  bool ok = run_to_guest(apu, target, 0);
  apu_trace_set_producer(0);
  if (!ok) std::fprintf(stderr, "[apu] CPU-port guest-clock sync timed out\n");
}
// The catch-up a deferred flush left owed: the guest APU cycle it aimed at. The unit
// runs there before anything looks at it or moves it on (a split of the same time
// runs the same), so only when it is caught up changes, not what it does.
static bool s_owed;
static u64 s_owed_target;

[[gnu::noinline]] static void settle_owed_locked() {
  s_owed = false;
  Apu* apu = console_apu();
  // (A unit reset or loaded since has no time of the old timeline to run.)
  if (apu && apu->clockMapped) sync_to_target(apu, s_owed_target);
}
[[gnu::always_inline]] static inline void settle_owed() {
  if (s_owed) [[unlikely]] settle_owed_locked();
}

void rtl_apu_settle_owed() {
  if (!s_owed) return;
  RtlApuLock();
  settle_owed();
  RtlApuUnlock();
}
bool rtl_apu_catchup_owed() { return s_owed; }

// ---- timeline -----------------------------------------------------------------

bool rtl_apu_frame_timeline_active() { return g_apu_frame_time_valid != 0; }
bool rtl_apu_extended_frame_timing() { return g_extended_frame_timing != 0; }
void RtlEnableExtendedFrameTiming() { g_extended_frame_timing = 1; }

double RtlLastFramePeriods() {
  if (g_extended_frame_timing && g_apu_frame_clock[3] != 0) return (double)g_apu_frame_clock[3] / (double)kApuFrameCycles;
  return 1.0;
}

void rtl_apu_frame_begin() {
  u64 m = g_cpu.master_clock;
  g_apu_frame_start_master = m;
  g_apu_frame_time_valid = 1;
  g_apu_frame_clock[0] = m;
  g_apu_frame_clock[1] = g_apu_frame_clock[2];
}

void rtl_apu_frame_boundary() {
  u64 t0 = sw().phase_ms ? platform_monotonic_ns() : 0;
  RtlApuLock();
  settle_owed();
  apu_trace_set_producer(1);
  u64 target;
  if (g_extended_frame_timing) {
    u64 m = g_cpu.master_clock;
    u64 start = g_apu_frame_clock[1];
    u64 elapsed = m >= g_apu_frame_clock[0] ? (m - g_apu_frame_clock[0]) * kApuFrameCycles / kApuFrameMasterCycles : 0;
    // A frame in which the beam reached vertical blank took console time, and the
    // APU keeps to it however short it was (the frame after one that a long DMA
    // carried past vertical blank ends at the next one). Only a frame whose clock
    // never got there, a stalled or abandoned one, is padded to a nominal frame
    // so that sound keeps coming; padding the short frames as well would put the
    // APU ahead of the CPU for good.
    if (elapsed < kApuFrameCycles && !frame_reached_vblank(g_apu_frame_clock[0])) elapsed = kApuFrameCycles;
    target = start + elapsed;
    g_apu_frame_clock[2] = target;
    g_apu_frame_clock[3] = elapsed;
  } else {
    target = (u64)snes_frame_counter * kApuFrameCycles;
  }
  if (Apu* apu = console_apu(); apu && !run_to_guest(apu, target, 1))
    std::fprintf(stderr, "[apu] frame-boundary guest-clock sync timed out\n");
  apu_trace_set_producer(0);
  RtlApuUnlock();
  if (sw().phase_ms) {
    s_boundary_ns += platform_monotonic_ns() - t0;
    s_boundary_calls++;
  }
}

void rtl_apu_reset_timeline() {
  rtl_apu_settle_owed();
  g_apu_frame_time_valid = 0;
  for (u64& v : g_apu_frame_clock) v = 0;
  g_apu_frame_start_master = g_cpu.master_clock;
  g_apu_last_sync_master = g_cpu.master_clock;
  g_main_cpu_cycles_estimate = 0;
  g_apu_pace_cycles_estimate = 0;
  g_apu_last_sync_cycles = 0;
  s_guest_reached = 0;
  s_have_read_counter = false;
  s_consumer_seen = false;
  s_have_prev_call = false;
}

void rtl_apu_perf_snapshot(u64* out_ns, u64* out_calls) {
  if (out_ns) *out_ns = s_boundary_ns;
  if (out_calls) *out_calls = s_boundary_calls;
}

// ---- catch-up -----------------------------------------------------------------

static bool sa1_present();

// The unit brought up to the CPU on the frame timeline.
[[gnu::always_inline]] static inline void sync_on_timeline(Apu* apu) {
  sync_to_target(apu, rtl_apu_target_for_master(g_cpu.master_clock));
}

bool rtl_apu_defer_flush_on_timeline_locked(u64 master) {
  if (!g_apu_frame_time_valid || !g_extended_frame_timing) return false;
  Apu* apu = console_apu();
  if (!apu || !apu->clockMapped || sa1_present()) return false;
  g_apu_last_sync_master = master;
  s_owed_target = rtl_apu_target_for_master(g_cpu.master_clock);
  s_owed = true;
  return true;
}

void rtl_sync_apu_to_cpu_locked() {
  settle_owed();
  if (!g_apu_frame_time_valid) {
    rtl_accumulate_apu_catchup();
    if (g_snes) snes_catchupApu(g_snes);
    return;
  }
  if (Apu* apu = console_apu()) sync_on_timeline(apu);
}

bool rtl_apu_flush_on_timeline_locked(u64 master) {
  settle_owed();
  if (!g_apu_frame_time_valid) return false;
  Apu* apu = console_apu();
  if (!(g_extended_frame_timing && apu && apu->clockMapped) && !sa1_present()) return false;
  g_apu_last_sync_master = master;
  if (apu) sync_on_timeline(apu);
  return true;
}

void RtlApuWrite(u16 addr, u8 value) {
  if (guest_scope_active()) return;
  bool consumed = false;
  for (u32 i = 0; i < s_write_observer_count; i++)
    if (s_write_observers[i](addr, value)) consumed = true;
  if (consumed) return;
  Snes* snes = g_snes;
  if (!snes || !snes->apu) return;
  RtlApuLock();
  settle_owed();
  if (!g_apu_frame_time_valid) {
    rtl_accumulate_apu_catchup();
    snes_catchupApu(snes);
  }
  Apu* apu = snes->apu;
  u8 port = addr & 3;
  apu_trace_on_cpu_port_write(port, value);
  if (g_apu_frame_time_valid) {
    u64 target = rtl_apu_target_for_master(g_cpu.master_clock);
    ensure_mapping(apu, target);
    while (!apu_schedulePortWrite(apu, port, value, target)) apu_cycle(apu);
  } else {
    apu_writePortNow(apu, port, value);
  }
  RtlApuUnlock();
}

// ---- periodic flush -----------------------------------------------------------

u64 g_rtl_apu_flush_threshold = kRtlApuThresholdUnread;

u64 rtl_apu_periodic_flush_threshold() { return sw().flush_threshold; }

bool rtl_apu_port_queue_mapped() {
  Apu* apu = console_apu();
  return apu && apu->clockMapped;
}

static bool sa1_present() {
  Cart* cart = g_snes ? g_snes->cart : nullptr;
  return cart && cart->type == kCartSa1 && cart->sa1 != nullptr;
}

// Asked once per interpreted instruction: the same tests with the console read once.
bool rtl_apu_absolute_periodic_enabled() {
  if (!g_apu_frame_time_valid || snes_frame_counter == 0) return false;
  Snes* snes = g_snes;
  if (!snes || !snes->apu || sw().noapu) return false;
  const Cart* cart = snes->cart;
  if (cart && cart->type == kCartSa1 && cart->sa1 != nullptr) return true;
  return g_extended_frame_timing && snes->apu->clockMapped;
}

bool rtl_apu_paced_by_timeline() {
  if (!console_apu() || !g_apu_frame_time_valid) return false;
  return sa1_present() || (g_extended_frame_timing && rtl_apu_port_queue_mapped());
}

void rtl_apu_pace_check() {
  if (!rtl_apu_absolute_periodic_enabled()) return;
  u64 m = g_cpu.master_clock;
  if (m < g_apu_last_sync_master || m - g_apu_last_sync_master < sw().flush_threshold) return;
  RtlApuLock();
  g_apu_last_sync_master = m;
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
}

// ---- estimate path ------------------------------------------------------------

void rtl_accumulate_apu_catchup() {
  if (s_engine_driving && *s_engine_driving) return;
  Snes* snes = g_snes;
  u64 counter = g_apu_pace_cycles_estimate;
  u64 delta = counter - g_apu_last_sync_cycles;
  g_apu_last_sync_cycles = counter;
  if (snes) snes->apuCyclesOwed += std::trunc((double)delta * sw().touch_scale) * 2.0 / 7.0;
  g_apu_last_sync_master = g_cpu.master_clock;

  if (RtlRunaheadActive()) return;
  u64 now = platform_monotonic_ms();
  if (snes && snes->apu && snes->apu->dsp) {
    u32 read = snes->apu->dsp->ringRead;
    if (s_have_read_counter && read != s_last_read_counter) {
      s_consumer_seen = true;
      s_consumer_last_ms = now;
    }
    s_have_read_counter = true;
    s_last_read_counter = read;
  }
  bool alive = s_consumer_seen && now - s_consumer_last_ms < 250;
  u32 added = 0;
  if (!alive && s_have_prev_call) {
    u64 gap = now >= s_prev_call_ms ? now - s_prev_call_ms : 0;
    added = (u32)((gap < 32 ? gap : 32) * 1024);
    if (snes) snes->apuCyclesOwed += added;
  }
  s_prev_call_ms = now;
  s_have_prev_call = true;
  apu_trace_on_pace(alive, added);
}

// ---- observers ----------------------------------------------------------------

template <typename Fn>
static bool list_add(Fn* list, u32* count, Fn fn) {
  if (!fn) return false;
  for (u32 i = 0; i < *count; i++)
    if (list[i] == fn) return true;
  if (*count >= kApuPortObserverMax) return false;
  list[(*count)++] = fn;
  return true;
}

template <typename Fn>
static void list_remove(Fn* list, u32* count, Fn fn) {
  for (u32 i = 0; i < *count; i++) {
    if (list[i] != fn) continue;
    for (u32 j = i + 1; j < *count; j++) list[j - 1] = list[j];
    (*count)--;
    return;
  }
}

bool RtlAddApuPortObserver(RtlApuPortWriteObserver fn) { return list_add(s_write_observers, &s_write_observer_count, fn); }
void RtlRemoveApuPortObserver(RtlApuPortWriteObserver fn) { list_remove(s_write_observers, &s_write_observer_count, fn); }
bool RtlAddApuPortReadObserver(RtlApuPortReadObserver fn) { return list_add(s_read_observers, &s_read_observer_count, fn); }
void RtlRemoveApuPortReadObserver(RtlApuPortReadObserver fn) { list_remove(s_read_observers, &s_read_observer_count, fn); }

u8 rtl_apu_port_observers_read(u16 addr, u8 value) {
  if (guest_scope_active()) return value;
  u8 byte = value;
  for (u32 i = 0; i < s_read_observer_count; i++)
    if (s_read_observers[i](addr, &byte)) break;
  return byte;
}

bool rtl_apu_port_observers_filter(u16 addr, u8 value) {
  if (guest_scope_active()) return true;
  bool consumed = false;
  for (u32 i = 0; i < s_write_observer_count; i++)
    if (s_write_observers[i](addr, value)) consumed = true;
  return consumed;
}

// ---- pacing snapshot ----------------------------------------------------------

void rtl_apu_snapshot_pacing(u64* frame_start_master, u8* active) {
  if (frame_start_master) *frame_start_master = g_apu_frame_start_master;
  if (active) *active = g_apu_frame_time_valid;
}

void rtl_apu_restore_pacing(u64 frame_start_master, bool active) {
  g_apu_frame_start_master = frame_start_master;
  g_apu_frame_time_valid = active ? 1 : 0;
}

void RtlNetplayAudioReset() {}

// ---- sound-program upload -----------------------------------------------------

namespace {

struct UploadBlock {
  u32 offset;  // of the data within the stream
  u16 length;
  u16 address;
};

// Walks the stream without touching the APU: every block must lie inside the
// ROM, at most 512 of them, ended by a zero length.
bool scan_upload_stream(const u8* p, u64 avail, UploadBlock* blocks, u32* count, u16* start) {
  u64 pos = 0;
  for (u32 n = 0;; n++) {
    if (pos + 4 > avail) return false;
    u16 length = (u16)(p[pos] | p[pos + 1] << 8);
    u16 address = (u16)(p[pos + 2] | p[pos + 3] << 8);
    pos += 4;
    if (length == 0) {
      *count = n;
      *start = address;
      return true;
    }
    if (n >= 512 || pos + length > avail) return false;
    blocks[n] = UploadBlock{(u32)pos, length, address};
    pos += length;
  }
}

}  // namespace

bool RtlUploadSpcImageFromDpInternal(u16 dp, bool set_registers, bool live) {
  Snes* snes = g_snes;
  if (!snes || !snes->apu) return false;
  rtl_apu_settle_owed();
  u32 ptr_at = (u32)(u16)(g_cpu.D + dp);
  u32 ptr = (u32)g_ram[ptr_at & (kWramSize - 1)] | (u32)g_ram[(ptr_at + 1) & (kWramSize - 1)] << 8 |
            (u32)g_ram[(ptr_at + 2) & (kWramSize - 1)] << 16;
  const u8* stream = RomPtr(ptr);
  // Bytes left before the end of the ROM image; nothing outside it is read.
  u64 avail = 0;
  Cart* cart = snes->cart;
  if (cart && cart->rom && stream >= cart->rom && stream < cart->rom + cart->romSize)
    avail = (u64)(cart->rom + cart->romSize - stream);
  Apu* apu = snes->apu;
  bool ipl = apu->iplEnabled != 0;
  RtlApuLock();
  bool ok = false;
  do {
    if (!apu_runUntilPortQueueEmpty(apu, 0x400000)) {
      std::fprintf(stderr, "[apu] queued port events did not reach upload boundary\n");
      break;
    }
    if (live && !ipl && !apu_waitForTransferReady(apu, 0, apu->portsIn[0], 0x100000)) {
      std::fprintf(stderr,
                   "[apu] SPC transfer-ready timeout pc=%04x stopped=%d in=%02x%02x out=%02x%02x edge=%02x%02x "
                   "buf=%02x%02x\n",
                   apu->spc->pc, apu->spc->stopped, apu->portsIn[1], apu->portsIn[0], apu->portsOut[1],
                   apu->portsOut[0], apu->portsIn[3], apu->portsIn[2], apu->portsOut[3], apu->portsOut[2]);
      break;
    }
    apu_clearPortQueue(apu);
    static UploadBlock blocks[512];
    u32 count = 0;
    u16 start = 0;
    if (!stream || !scan_upload_stream(stream, avail, blocks, &count, &start)) {
      std::fprintf(stderr, "[apu] bad SPC upload stream at %02X:%04X\n", (ptr >> 16) & 0xFF, ptr & 0xFFFF);
      break;
    }
    // A block wraps inside the 64 KiB of audio RAM.
    for (u32 b = 0; b < count; b++)
      for (u32 i = 0; i < blocks[b].length; i++)
        apu->audioRam[(u16)(blocks[b].address + i)] = stream[blocks[b].offset + i];
    if (ipl) {
      std::memset(apu->portsIn, 0, 4);
      std::memset(apu->portsOut, 0, 4);
      apu->iplEnabled = 0;
      snes->apuCyclesOwed = 0;
      if (start != 0) {
        Spc* spc = apu->spc;
        spc->pc = start;
        spc->a = 0;
        spc->y = 0;
        if (spc->sp == 0) spc->sp = 0xEF;
      }
    } else if (live) {
      if (!apu_finishHleTransfer(apu, start, 0x100000)) {
        std::fprintf(stderr, "[apu] SPC transfer terminator timed out\n");
        break;
      }
    } else {
      std::memset(apu->portsIn, 0, 4);
    }
    g_apu_last_sync_cycles = g_apu_pace_cycles_estimate;
    g_apu_last_sync_master = g_cpu.master_clock;
    if (g_apu_frame_time_valid) s_guest_reached = rtl_apu_target_for_master(g_cpu.master_clock);
    ok = true;
  } while (false);
  RtlApuUnlock();
  if (ok && set_registers) {
    g_cpu.A = 0;
    g_cpu.X = 0;
    g_cpu.Y = 0;
    g_cpu.z = 1;
    g_cpu.n = 0;
    g_cpu.P = cpu_state_pack_p(&g_cpu);
  }
  return ok;
}

bool RtlUploadSpcImageFromDp(u16 dp) { return RtlUploadSpcImageFromDpInternal(dp, false, false); }
bool RtlUploadSpcImageFromDpLive(u16 dp) { return RtlUploadSpcImageFromDpInternal(dp, false, true); }
bool RtlHandleSpcUpload(u16 dp) { return RtlUploadSpcImageFromDpInternal(dp, true, false); }

// ---- installation -------------------------------------------------------------

void rtl_apu_set_guest_scope_probe(bool (*probe)()) { s_guest_scope_probe = probe; }
void rtl_apu_set_engine_driving_flag(const i32* flag) { s_engine_driving = flag; }

static u8 console_read_observer(u32 address, u8 value) { return rtl_apu_port_observers_read((u16)address, value); }

bool rtl_apu_port_peek(u8 port, u8* out) {
  if (s_read_observer_count != 0) return false;
  rtl_apu_settle_owed();
  return snes_apu_port_peek(g_snes, port, console_read_observer, out);
}

void rtl_apu_install_console_hooks() {
  snes_set_apu_sync_hook(rtl_sync_apu_to_cpu_locked);
  snes_set_apu_port_read_observer(console_read_observer);
  snes_set_apu_port_write_hook(RtlApuWrite);
}

void rtl_apu_reload_switches() { load_switches(); }

// ---- run-ahead ----

static RtlRunaheadQuery s_runahead_query = nullptr;

void RtlSetRunaheadQuery(RtlRunaheadQuery query) { s_runahead_query = query; }
bool RtlRunaheadActive() { return s_runahead_query && s_runahead_query(); }
