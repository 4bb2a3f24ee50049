// Execution record, rollback blobs, the execution-state chunk, ring-blanked saves
// and the audio producer cursor. Every record is checked in full before any of it
// is applied.
#include "runtime/rollback.h"

#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "engine/bridge.h"
#include "engine/run_loop.h"
#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "runtime/frame.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "runtime/savestate.h"
#include "base/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/coprocessors/cx4.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// Record offsets.
constexpr u32 kRecCpu = 8;
// The CPU block fills bytes 8 to 63: five 16-bit registers and 14 single bytes up to 31, this
// eight-byte slot at 32, then three 64-bit clocks from 40.
constexpr u32 kRecWramSlot = 32;
constexpr u32 kRecSchedule = 64;
constexpr u32 kRecMasterClock = 16504;
constexpr u32 kRecPace = 16512;
constexpr u32 kRecLastSyncCycles = 16520;
constexpr u32 kRecLastSyncMaster = 16528;
constexpr u32 kRecFrameStart = 16536;
constexpr u32 kRecMainCycles = 16544;
constexpr u32 kRecFrameCounter = 16552;
constexpr u32 kRecFrameTimeValid = 16556;
// 1,024 bytes are set aside here, up to kRecMemsel at 17,584; the last assertion below keeps the
// bridge's block inside them.
constexpr u32 kRecBridge = 16560;
constexpr u32 kRecMemsel = 17584;
constexpr u32 kRecHdmaen = 17585;
constexpr u32 kRecInterpApu = 17586;
constexpr u32 kRecRefreshPhase = 17592;
constexpr u32 kRecRefreshUpto = 17600;
constexpr u32 kRecHdmaPending = 17608;
constexpr u32 kRecResidue = 17616;
constexpr u32 kRecFrameClock = 18536;
// The offsets are plain numbers, so a struct that changes size has to stop the build here instead
// of running into the next field: 64 + 16,440 = 16,504.
static_assert(kRecSchedule + sizeof(ApuPortSchedule) == kRecMasterClock);
static_assert(kRecResidue + sizeof(PpuRollbackResidue) == kRecFrameClock);
static_assert(kRecFrameClock + 32 == kExecutionRecordBytes);
static_assert(kBridgeStateBlockSize <= 1024);

// The host is little-endian like the images, so each field is one unaligned
// copy (the record is built and applied twice per rollback).
static_assert(std::endian::native == std::endian::little, "records are little-endian");
template <typename T>
inline void put(u8* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
template <typename T>
inline T get(const u8* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void wr16(u8* p, u16 v) { put(p, v); }
void wr32(u8* p, u32 v) { put(p, v); }
void wr64(u8* p, u64 v) { put(p, v); }
u16 rd16(const u8* p) { return get<u16>(p); }
u32 rd32(const u8* p) { return get<u32>(p); }
u64 rd64(const u8* p) { return get<u64>(p); }

// The port schedule image: 1,024 entries of (u64 stamp, u8 port, u8 value, six
// zero bytes), u32 read and write counters, five u64 clocks, the mapped flag and
// seven zero bytes.
constexpr u32 kSchedEntryBytes = 16;
// 1,024 entries of 16 bytes put the counters at 16,384, the clocks at 16,392 and the mapped flag
// at 16,432; eight bytes for the flag and its padding end the image at 16,440.
constexpr u32 kSchedCounters = kApuPortQueueSize * kSchedEntryBytes;
constexpr u32 kSchedClocks = kSchedCounters + 8;
constexpr u32 kSchedMapped = kSchedClocks + 40;
static_assert(kSchedMapped + 8 == 16440);

// Written field by field into a zeroed image, so whatever lies in the struct's padding does not
// get into the record.
void schedule_encode(const ApuPortSchedule& in, u8* out) {
  std::memset(out, 0, 16440);
  for (u32 i = 0; i < kApuPortQueueSize; i++) {
    u8* e = out + i * kSchedEntryBytes;
    wr64(e, in.entries[i].stamp);
    e[8] = in.entries[i].port;
    e[9] = in.entries[i].value;
  }
  wr32(out + kSchedCounters, in.queueRead);
  wr32(out + kSchedCounters + 4, in.queueWrite);
  const u64 clocks[5] = {in.portClock, in.guestBase, in.apuBase, in.lastGuestStamp, in.lastApuStamp};
  for (int i = 0; i < 5; i++) wr64(out + kSchedClocks + 8 * i, clocks[i]);
  out[kSchedMapped] = in.clockMapped;
}

// The exact inverse of schedule_encode; a change to the layout has to be made in both.
void schedule_decode(const u8* in, ApuPortSchedule* out) {
  std::memset(out, 0, sizeof *out);
  for (u32 i = 0; i < kApuPortQueueSize; i++) {
    const u8* e = in + i * kSchedEntryBytes;
    out->entries[i].stamp = rd64(e);
    out->entries[i].port = e[8];
    out->entries[i].value = e[9];
  }
  out->queueRead = rd32(in + kSchedCounters);
  out->queueWrite = rd32(in + kSchedCounters + 4);
  u64* clocks[5] = {&out->portClock, &out->guestBase, &out->apuBase, &out->lastGuestStamp, &out->lastApuStamp};
  for (int i = 0; i < 5; i++) *clocks[i] = rd64(in + kSchedClocks + 8 * i);
  out->clockMapped = in[kSchedMapped];
}

RtlStateExtraBoundFn s_extra_bound = nullptr;

// The holding area of the execution-state chunk.
u8 s_loaded_execution[kExecutionRecordBytes];
bool s_loaded_valid = false;
// Set for a record of the old length, which leaves the live frame clocks as they are when it is
// applied.
bool s_loaded_keeps_clock = false;
bool s_loaded_has_cx4_clock = false;
u8 s_loaded_cx4_clock[8];

// The record of the state in front of a rollback load, put back when it fails.
u8 s_prior_record[kExecutionRecordBytes];
u8 s_blob_record[kExecutionRecordBytes];

const DspOutputRingSnapshot kEmptyRing{};
// Room for one kept ring only, so blanked saves cannot be nested.
DspOutputRingSnapshot s_ring_kept;

Cx4* live_cx4() { return g_snes && g_snes->cart ? g_snes->cart->cx4 : nullptr; }

// The callers hold the audio lock, as the port schedule and the clocks have to belong to one
// moment. Parts the console lacks stay zero from the memset.
void build_record(u8* r) {
  std::memset(r, 0, kExecutionRecordBytes);
  std::memcpy(r, "RBRS", 4);
  wr32(r + 4, kExecutionRecordVersion);
  const CpuState& c = g_cpu;
  u8* p = r + kRecCpu;
  wr16(p + 0, c.A);
  wr16(p + 2, c.X);
  wr16(p + 4, c.Y);
  wr16(p + 6, c.S);
  wr16(p + 8, c.D);
  // The order fixes the offsets p + 10 to p + 23 that record_fields_valid and apply_record read by
  // number: entry_kind is p[12], the flags m to d are p[14] to p[22].
  const u8 bytes[] = {c.DB, c.PB, c.entry_kind, c.P, c.m, c.x, c.e, c.n, c.v, c.z, c.c, c.i, c.d, c.open_bus};
  std::memcpy(p + 10, bytes, sizeof bytes);
  // A host address that means something in this process only. RtlSaveExecutionState zeroes it
  // again before the record goes into a stream.
  wr64(r + kRecWramSlot, (u64)(uintptr_t)c.wram);
  wr64(p + 32, c.cpu_cycles);
  wr64(p + 40, c.master_clock);
  wr64(p + 48, c.instruction_start);
  Snes* snes = g_snes;
  if (snes && snes->apu) {
    static ApuPortSchedule sched;
    apu_port_sched_save(snes->apu, &sched);
    schedule_encode(sched, r + kRecSchedule);
  }
  wr64(r + kRecMasterClock, snes ? snes->masterClock : 0);
  wr64(r + kRecPace, g_apu_pace_cycles_estimate);
  wr64(r + kRecLastSyncCycles, g_apu_last_sync_cycles);
  wr64(r + kRecLastSyncMaster, g_apu_last_sync_master);
  wr64(r + kRecFrameStart, g_apu_frame_start_master);
  wr64(r + kRecMainCycles, g_main_cpu_cycles_estimate);
  wr32(r + kRecFrameCounter, snes_frame_counter);
  r[kRecFrameTimeValid] = g_apu_frame_time_valid ? 1 : 0;
  interp_bridge_rb_state_save(r + kRecBridge);
  r[kRecMemsel] = g_memsel;
  r[kRecHdmaen] = g_ostrelvane_last_hdmaen;
  r[kRecInterpApu] = g_interp_apu_driving ? 1 : 0;
  u64 phase = 0, upto = 0;
  snes_refresh_state_get(&phase, &upto);
  wr64(r + kRecRefreshPhase, phase);
  wr64(r + kRecRefreshUpto, upto);
  r[kRecHdmaPending] = snes && snes->dma ? dma_hdma_pending_init_get(snes->dma) : 0;
  if (snes && snes->ppu) {
    PpuRollbackResidue res;
    ppu_rb_residue_get(snes->ppu, &res);
    std::memcpy(r + kRecResidue, res.bytes, sizeof res.bytes);
  }
  for (int i = 0; i < 4; i++) wr64(r + kRecFrameClock + 8 * i, g_apu_frame_clock[i]);
}

// Everything a record holds that indexes, counts or selects a mode, checked
// before anything is applied.
bool record_fields_valid(const u8* r) {
  const u8* p = r + kRecCpu;
  if (p[12] != 0 && p[12] != 2 && p[12] != 3) return false;  // entry kind
  for (int i = 14; i <= 22; i++)
    if (p[i] > 1) return false;  // m x e n v z c i d
  const u8* sched = r + kRecSchedule;
  // The counters run freely and the unsigned difference survives their wrap: read at 0xFFFFFFFE
  // and write at 5 give 7 queued entries. A write counter behind the read counter gives a huge
  // number and is refused.
  u32 queued = rd32(sched + kSchedCounters + 4) - rd32(sched + kSchedCounters);
  if (queued > kApuPortQueueSize || sched[kSchedMapped] > 1) return false;
  if (r[kRecFrameTimeValid] > 1 || r[kRecInterpApu] > 1) return false;
  if (rd64(r + kRecRefreshPhase) >= kRefreshLineCycles) return false;
  if (std::memcmp(r + kRecBridge, "SRBI", 4) != 0) return false;
  const u64 cpu_clock = rd64(p + 40), console_clock = rd64(r + kRecMasterClock);
  // The distance is taken in both directions, since either clock may be ahead and an unsigned
  // subtraction the wrong way round would wrap.
  const u64 gap = cpu_clock > console_clock ? cpu_clock - console_clock : console_clock - cpu_clock;
  if (gap > kRtlClockGapLimit) return false;  // the console could not catch up
  return true;
}

// Applies a checked record; the bridge block goes first because its loader
// checks it and refuses without changing anything.
bool apply_record(const u8* r, bool keep_frame_clock) {
  // The magic and version are not looked at here; a caller whose record comes from outside checks
  // them first. False means that nothing was applied.
  if (!record_fields_valid(r) || !interp_bridge_rb_state_load(r + kRecBridge)) return false;
  CpuState& c = g_cpu;
  const u8* p = r + kRecCpu;
  c.A = rd16(p + 0);
  c.X = rd16(p + 2);
  c.Y = rd16(p + 4);
  c.S = rd16(p + 6);
  c.D = rd16(p + 8);
  c.DB = p[10];
  c.PB = p[11];
  c.entry_kind = p[12];
  c.P = p[13];
  c.m = p[14];
  c.x = p[15];
  c.e = p[16];
  c.n = p[17];
  c.v = p[18];
  c.z = p[19];
  c.c = p[20];
  c.i = p[21];
  c.d = p[22];
  c.open_bus = p[23];
  // the WRAM pointer slot is never applied: the live pointer stays
  c.cpu_cycles = rd64(p + 32);
  c.master_clock = rd64(p + 40);
  c.instruction_start = rd64(p + 48);
  Snes* snes = g_snes;
  if (snes && snes->apu) {
    static ApuPortSchedule sched;
    // Decoded into a static because the schedule is over 16 KB; the audio lock the callers hold
    // also keeps two uses of it apart.
    schedule_decode(r + kRecSchedule, &sched);
    apu_port_sched_restore(snes->apu, &sched);
  }
  if (snes) snes_set_master_clock(snes, rd64(r + kRecMasterClock));
  snes_frame_counter = rd32(r + kRecFrameCounter);
  g_apu_pace_cycles_estimate = rd64(r + kRecPace);
  g_apu_last_sync_cycles = rd64(r + kRecLastSyncCycles);
  g_apu_last_sync_master = rd64(r + kRecLastSyncMaster);
  g_apu_frame_start_master = rd64(r + kRecFrameStart);
  g_main_cpu_cycles_estimate = rd64(r + kRecMainCycles);
  g_apu_frame_time_valid = r[kRecFrameTimeValid] ? 1 : 0;
  g_memsel = r[kRecMemsel];
  g_ostrelvane_last_hdmaen = r[kRecHdmaen];
  g_interp_apu_driving = r[kRecInterpApu] ? 1 : 0;
  snes_refresh_state_set(rd64(r + kRecRefreshPhase), rd64(r + kRecRefreshUpto));
  if (snes && snes->dma) dma_hdma_pending_init_set(snes->dma, r[kRecHdmaPending]);
  if (snes && snes->ppu) {
    PpuRollbackResidue res;
    std::memcpy(res.bytes, r + kRecResidue, sizeof res.bytes);
    ppu_rb_residue_set(snes->ppu, &res);
  }
  // An old-length record was read into a zeroed buffer, so copying these fields from it would set
  // the frame clocks to 0.
  if (!keep_frame_clock)
    for (int i = 0; i < 4; i++) g_apu_frame_clock[i] = rd64(r + kRecFrameClock + 8 * i);
  return true;
}

// Handed over as the snapshot-restored hook by RtlLoadExecutionState. With the flag cleared, a
// later RtlApplyExecutionState does nothing.
void discard_loaded_execution() { s_loaded_valid = false; }

}  // namespace

// ---- rollback blobs ----

void RtlSetStateExtraBound(RtlStateExtraBoundFn fn) { s_extra_bound = fn; }

u64 RtlRollbackSnapshotBound() {
  const GameInfo* gi = g_rtl_game_info;
  u64 a = gi && gi->rollback_extra_bound ? gi->rollback_extra_bound() : 0;
  u64 b = s_extra_bound ? s_extra_bound() : 0;
  u64 sum = a + b;
  // A sum that wraps comes out smaller than its first term; both additions are checked, and the
  // bound becomes the largest u64 instead of a small number that would pass for a real size.
  if (sum < a || sum + kRollbackSnapshotReserve < sum) return ~0ull;
  return sum + kRollbackSnapshotReserve;
}

// Writes the snapshot, the title's extras, the extras' length as a u32, then the record. Returns
// the total size, or 0 on failure, when the buffer may already be partly written.
u64 RtlRollbackSaveToMemory(u8* buffer, u64 capacity) {
  if (!buffer || !g_snes) return 0;
  bool was = rtl_set_rollback_save(true);
  u64 s = RtlSaveSnapshotToMemory(buffer, capacity);
  rtl_set_rollback_save(was);
  // The order matters: capacity < s is tested first, so that capacity - s cannot wrap. Space for
  // the closing chunk is set aside before the extras get any.
  if (s == 0 || capacity < s || capacity - s < kExecutionChunkBytes) return 0;
  u64 e = 0;
  const GameInfo* gi = g_rtl_game_info;
  if (gi && gi->rollback_extra_save) {
    e = gi->rollback_extra_save(buffer + s, capacity - s - kExecutionChunkBytes);
    // A title that has this hook must write at least one byte; 0 counts as failure and ends the
    // save. The length also has to fit its u32 field.
    if (e == 0 || e > capacity - s - kExecutionChunkBytes || e > 0xFFFFFFFFu) return 0;
  }
  // The length stands behind the extras because the loader finds its way from the end of the blob.
  wr32(buffer + s + e, (u32)e);
  RtlApuLock();
  build_record(buffer + s + e + 4);
  RtlApuUnlock();
  return s + e + kExecutionChunkBytes;
}

// Reads the blob from its end: the record, the extras' length in front of it, and what remains is
// extras and snapshot. The checks come before the first change to the console.
bool RtlRollbackLoadFromMemory(const u8* buffer, u64 length) {
  if (!buffer || length <= kExecutionChunkBytes || !g_snes) return false;
  const u8* record = buffer + length - kExecutionRecordBytes;
  if (std::memcmp(record, "RBRS", 4) != 0 || rd32(record + 4) != kExecutionRecordVersion) return false;
  u64 e = rd32(buffer + length - kExecutionChunkBytes);
  if (e > length - kExecutionChunkBytes) return false;
  // A copy, so the title's extras hook cannot change the record it belongs to.
  std::memcpy(s_blob_record, record, kExecutionRecordBytes);
  if (!record_fields_valid(s_blob_record)) return false;
  // The chunk is 4 + 18,568 = 18,572 bytes, so a blob of 118,672 bytes with 100 bytes of extras
  // leaves a snapshot of 100,000.
  u64 s = length - kExecutionChunkBytes - e;

  RtlApuLock();
  // Has to be taken before the snapshot load, which changes the console this record describes.
  build_record(s_prior_record);
  RtlApuUnlock();
  // Put back at the end whether or not the load worked, so a rollback does not show up as a change
  // of generation.
  u64 generation = g_rtl_state_generation;
  bool was = rtl_set_rollback_load(true);
  bool loaded = RtlLoadSnapshotFromMemory(buffer, s);
  bool ok = loaded;
  if (ok && e != 0) {
    const GameInfo* gi = g_rtl_game_info;
    // Extras without a hook to read them fail the load; a blob with no extras does not call the
    // hook at all.
    ok = gi && gi->rollback_extra_load && gi->rollback_extra_load(buffer + s, e);
  }
  if (ok) {
    RtlApuLock();
    ok = apply_record(s_blob_record, false);
    RtlApuUnlock();
  }
  // Only a snapshot that did load is undone. When the loader itself refuses, neither the extras
  // nor the record has been touched.
  if (loaded && !ok) {
    // Never an old console on a new timeline: the console, the title's state and
    // the record all go back to where they were before this call.
    rtl_snapshot_restore_pre_load();
    RtlApuLock();
    apply_record(s_prior_record, false);
    RtlApuUnlock();
  }
  rtl_set_rollback_load(was);
  g_rtl_state_generation = generation;
  return ok;
}

// ---- execution-state chunk ----

u32 RtlExecutionStateSize() { return kExecutionChunkBytes + (live_cx4() ? 8 : 0); }

// The size has to match the live console exactly, so a chunk saved with a Cx4 is refused without
// one and the other way round. Old-length records are refused here too, though
// RtlLoadExecutionState takes them.
bool RtlValidateExecutionState(const u8* chunk, u64 size) {
  if (!chunk || size != RtlExecutionStateSize()) return false;
  const u8* r = chunk + 4;
  // A non-zero WRAM slot marks a record that did not come from RtlSaveExecutionState, which clears
  // it.
  return rd32(chunk) == kExecutionRecordBytes && std::memcmp(r, "RBRS", 4) == 0 &&
         rd32(r + 4) == kExecutionRecordVersion && rd64(r + kRecWramSlot) == 0;
}

void RtlSaveExecutionState(StateStream* stream) {
  if (!stream) return;
  static u8 record[kExecutionRecordBytes];
  u32 length = kExecutionRecordBytes;
  state_field(stream, &length);
  // Comes before the record is built, so the record holds the clocks as they stand after settling.
  rtl_apu_settle_owed();
  RtlApuLock();
  build_record(record);
  RtlApuUnlock();
  wr64(record + kRecWramSlot, 0);
  state_bytes(stream, record, sizeof record);
  if (Cx4* cx4 = live_cx4()) cx4_saveload_clock(cx4, stream);
}

// First of two steps: reads and checks the chunk into the holding area, and RtlApplyExecutionState
// puts it into the console later.
bool RtlLoadExecutionState(StateStream* stream) {
  rtl_apu_settle_owed();
  // Cleared before anything can fail, so a refused chunk does not leave an earlier one waiting to
  // be applied.
  s_loaded_valid = false;
  if (!stream) return false;
  rtl_set_snapshot_restored_hook(discard_loaded_execution);
  u32 length = 0;
  state_field(stream, &length);
  if (stream->failed || (length != kExecutionRecordBytes && length != kExecutionRecordOldBytes)) return false;
  // An old record is shorter than the buffer; without this its tail would hold bytes of the chunk
  // read before.
  std::memset(s_loaded_execution, 0, sizeof s_loaded_execution);
  state_bytes(stream, s_loaded_execution, length);
  s_loaded_has_cx4_clock = false;
  if (live_cx4()) {
    // Held until the apply step: a refused chunk must not move the coprocessor.
    state_bytes(stream, s_loaded_cx4_clock, sizeof s_loaded_cx4_clock);
    s_loaded_has_cx4_clock = true;
  }
  if (stream->failed) return false;
  s_loaded_keeps_clock = length == kExecutionRecordOldBytes;
  // Length and version must agree: the old length goes with version 6 only, the current length
  // with the current version only.
  u32 want = s_loaded_keeps_clock ? 6 : kExecutionRecordVersion;
  s_loaded_valid = std::memcmp(s_loaded_execution, "RBRS", 4) == 0 && rd32(s_loaded_execution + 4) == want &&
                   record_fields_valid(s_loaded_execution);
  return s_loaded_valid;
}

void RtlApplyExecutionState() {
  if (!s_loaded_valid) return;
  // A held record is applied once; a second call finds nothing, even when the first was refused.
  s_loaded_valid = false;
  RtlApuLock();
  bool applied = apply_record(s_loaded_execution, s_loaded_keeps_clock);
  Cx4* cx4 = live_cx4();
  // The coprocessor's clock moves only together with the record, so a refused record leaves both
  // alone.
  if (applied && s_loaded_has_cx4_clock && cx4) {
    StateStream s = state_stream_memory(s_loaded_cx4_clock, sizeof s_loaded_cx4_clock, false);
    cx4_saveload_clock(cx4, &s);
  }
  RtlApuUnlock();
}

// ---- ring-blanked variants ----

static void blank_ring(bool blank) {
  RtlApuLock();
  Dsp* dsp = g_snes && g_snes->apu ? g_snes->apu->dsp : nullptr;
  if (dsp) {
    if (blank) {
      // Blank and restore come in pairs. A second blank before the restore would overwrite the
      // kept ring with the empty one and lose the queued sound.
      dsp_output_ring_save(dsp, &s_ring_kept);
      dsp_output_ring_restore(dsp, &kEmptyRing);
    } else {
      dsp_output_ring_restore(dsp, &s_ring_kept);
    }
  }
  RtlApuUnlock();
}

// The ring goes back whether or not the save worked, so the caller's sound goes on and only the
// saved image has it empty.
u64 RtlNetplaySnapshotToMemory(u8* buffer, u64 capacity) {
  blank_ring(true);
  u64 n = RtlRollbackSaveToMemory(buffer, capacity);
  blank_ring(false);
  return n;
}

bool RtlSaveSnapshotRingBlanked(const char* path) {
  blank_ring(true);
  bool ok = RtlSaveSnapshot(path);
  blank_ring(false);
  return ok;
}

// Leaves out the closing record, which holds a host pointer that can differ between processes with
// the same guest state. Of 118,672 bytes, 100,104 are hashed; a length below one record gives 0.
u64 RtlNetplaySnapshotHashedBytes(u64 length) {
  return length < kExecutionRecordBytes ? 0 : length - kExecutionRecordBytes;
}

// ---- guest scopes ----

bool g_rtl_guest_scope_active = false;
static u32 s_scope_budget = 0;
static jmp_buf s_scope_jmp;

void RtlGuestScopeCheckpoint() {
  if (!g_rtl_guest_scope_active) return;
  // A budget of 3 lets two checkpoints pass and jumps out at the third. The jump runs no
  // destructors, so code that can reach a checkpoint must not hold objects that rely on them.
  if (s_scope_budget > 0) s_scope_budget--;
  if (s_scope_budget == 0) std::longjmp(s_scope_jmp, 1);
}

// Kept out of line so no local of the caller is live across the jump point.
static bool __attribute__((noinline)) scope_call(RtlGuestScopeFn fn, void* user) {
  // The buffer is valid only while this function is on the stack, which is why the scope is marked
  // active just around the call. A spent budget comes back here and reads as false.
  if (setjmp(s_scope_jmp) != 0) return false;
  return fn(user);
}

// Runs fn on the live console, then puts the console back, whatever fn returned. True only when fn
// returned true within its budget and the restore worked too.
bool RtlGuestScopeRun(RtlGuestScopeFn fn, void* user, u32 budget) {
  Snes* snes = g_snes;
  // One scope at a time, on the guest's main thread, with no guest call, interrupt or interpreter
  // run in progress: the unwinding below clears such state and would cut off a run that was under
  // way.
  if (!fn || budget == 0 || !snes || !snes->dma || !snes->ppu || !rtl_is_guest_main_thread() || g_rtl_guest_scope_active ||
      g_recomp_stack_top != 0 || cpu_interrupt_context_active() || !interp_bridge_guest_scope_idle())
    return false;
  // The I/O dispatch and the APU port path drop MSU-1 and port writes in a scope.
  io_set_guest_scope_probe(RtlGuestScopeActive);
  rtl_apu_set_guest_scope_probe(RtlGuestScopeActive);
  // Stays installed after the scope; the checkpoint returns at once while no scope is active.
  g_interp_guest_scope_checkpoint = RtlGuestScopeCheckpoint;

  // Held until the end, fn included, so the audio side does not see the console while it is in a
  // state that will be taken back.
  RtlApuLock();
  u32 old_version = snes_saveload_get_version();
  // The walk is written and read back with the current version, whatever was set before; the old
  // one returns at the end.
  snes_saveload_set_version(kSnapshotVersion);
  u8 cpu_e = snes->cpu ? snes->cpu->e : 0;
  // A stream without memory only counts: its final position is the size to allocate.
  StateStream m = state_stream_memory(nullptr, 0, true);
  snes_saveload(snes, &m);
  u8* walk = m.failed ? nullptr : static_cast<u8*>(std::malloc(m.position));
  Ppu* ppu_copy = static_cast<Ppu*>(std::malloc(sizeof(Ppu)));
  u8* record = static_cast<u8*>(std::malloc(kExecutionRecordBytes));
  bool result = false;
  // If an allocation or the counting pass failed, fn is not run and the result stays false; the
  // clean-up below is shared, and free accepts null.
  if (walk && ppu_copy && record) {
    u64 walk_size = m.position;
    StateStream s = state_stream_memory(walk, walk_size, true);
    snes_saveload(snes, &s);
    if (snes->cpu) snes->cpu->e = cpu_e;
    build_record(record);
    // These copies bring back the structs member for member, whether or not the stream carries a
    // field. They are shallow, so memory behind their pointers is not covered by them.
    Snes snes_copy = *snes;
    Dma dma_copy = *snes->dma;
    std::memcpy(ppu_copy, snes->ppu, sizeof(Ppu));
    TailcallContext tail;
    cpu_tailcall_context_save(&tail);
    const char* last_func = g_last_recomp_func;
    bool speculative = RtlSpeculativeFrame();

    g_rtl_guest_scope_active = true;
    ppu_setGuestScope(1);
    s_scope_budget = budget;
    RtlSetSpeculativeFrame(true);
    result = scope_call(fn, user);

    g_rtl_guest_scope_active = false;
    ppu_setGuestScope(0);
    // A jump out of fn skips the normal returns, so the interpreter and call bookkeeping are
    // unwound here before the saved context goes back.
    interp_bridge_guest_scope_unwind();
    cpu_guest_scope_unwind();
    g_last_recomp_func = last_func;
    cpu_tailcall_context_restore(&tail);
    RtlSetSpeculativeFrame(speculative);
    // The stream goes first and the struct copies over it, then the record with the clocks and
    // registers. In another order the stream load could overwrite what the copies had put back.
    StateStream l = state_stream_memory(walk, walk_size, false);
    snes_saveload(snes, &l);
    *snes = snes_copy;
    if (snes->cpu) snes->cpu->e = cpu_e;
    *snes->dma = dma_copy;
    std::memcpy(snes->ppu, ppu_copy, sizeof(Ppu));
    // A failed restore turns even a successful fn into false, as the console may not be what it
    // was.
    if (!apply_record(record, false) || l.failed || s.failed) result = false;
  }
  std::free(walk);
  std::free(ppu_copy);
  std::free(record);
  snes_saveload_set_version(old_version);
  RtlApuUnlock();
  return result;
}

// ---- audio producer cursor ----

u32 RtlAudioProducerCursor() {
  // Without an APU the result is 0, which a real cursor can also be.
  if (!g_snes || !g_snes->apu) return 0;
  RtlApuLock();
  u32 v = dsp_output_ring_write(g_snes->apu->dsp);
  RtlApuUnlock();
  return v;
}

// Takes a value read earlier with RtlAudioProducerCursor; the counter is passed on without a range
// check here.
void RtlAudioRewindProducer(u32 counter) {
  if (!g_snes || !g_snes->apu) return;
  RtlApuLock();
  dsp_output_ring_set_write(g_snes->apu->dsp, counter);
  RtlApuUnlock();
}

