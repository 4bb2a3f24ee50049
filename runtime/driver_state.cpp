// Savestate and rollback extras of a title run by the beam or the generic frame
// driver: the execution-state chunk, the driver's record and the picture unit's
// access latches, held until the loader lets the title apply them.
#include "runtime/driver_state.h"

#include <cstring>

#include "runtime/beam_driver.h"
#include "runtime/generic_driver.h"
#include "runtime/rollback.h"
#include "base/state_stream.h"
#include "snes/ppu.h"
#include "snes/snes.h"

// Saves and restores what a frame driver needs to resume, through two routes. The savestate route
// streams the execution state, the driver's record and the latches in one fixed order; a load
// checks them and parks the record and latches in statics, and a later apply call makes them live.
// The rollback route copies the record alone and restores it at once, without the parking step. A
// kind value picks the driver on both routes, and a load and its apply must be given the same one.
static_assert(kFrameDriverRecordSize == kBeamDriverRecordSize && kFrameDriverRecordSize == kGenericDriverRecordSize,
              "both drivers keep an 8-byte record");
static_assert(kFrameDriverLatchBytes == sizeof(PpuPortLatches), "the latch block is the latch record");

static u8 s_loaded_record[kFrameDriverRecordSize];
static PpuPortLatches s_loaded_latches;
// True only between a load that passed its checks and the apply that uses it up, so a second apply
// does nothing.
static bool s_loaded = false;

// The 44 latch bytes in their record order, field by field.
void rtl_frame_driver_stream_latches(StateStream* s, PpuPortLatches* l) {
  // Saving and loading both run through this list, so its order is the stored format: moving a
  // line would make existing states read into the wrong fields.
  state_field(s, &l->vram_addr);
  state_field(s, &l->vram_inc_high);
  state_field(s, &l->vram_remap);
  state_field(s, &l->vram_step);
  state_field(s, &l->reserved5);
  state_field(s, &l->vram_read_buffer);
  state_field(s, &l->cgram_addr);
  state_field(s, &l->cgram_second);
  state_field(s, &l->cgram_low);
  state_field(s, &l->oam_addr);
  state_field(s, &l->oam_in_high);
  state_field(s, &l->oam_second);
  state_field(s, &l->oam_low);
  state_field(s, &l->time_over);
  state_field(s, &l->range_over);
  state_field(s, &l->bgofs_latch);
  state_field(s, &l->bghofs_latch);
  state_field(s, &l->mosaic_start_line);
  state_field(s, &l->m7_latch);
  state_bytes(s, l->reserved21, sizeof l->reserved21);
  state_field(s, &l->m7_start_x);
  state_field(s, &l->m7_start_y);
  state_field(s, &l->interlace_field);
  state_field(s, &l->overscan);
  state_field(s, &l->interlace);
  state_field(s, &l->reserved35);
  state_field(s, &l->hcount_latch);
  state_field(s, &l->vcount_latch);
  state_field(s, &l->hcount_second);
  state_field(s, &l->vcount_second);
  state_field(s, &l->counters_latched);
  state_field(s, &l->reserved43);
}

// Flags are 0 or 1, the VMAIN fields in their ranges, reserved bytes zero.
bool rtl_frame_driver_latches_valid(const PpuPortLatches& l) {
  const u8 flags[] = {l.vram_inc_high, l.cgram_second,   l.oam_in_high,      l.oam_second,   l.time_over,
                      l.range_over,    l.mosaic_start_line, l.interlace_field, l.overscan,     l.interlace,
                      l.hcount_second, l.vcount_second,  l.counters_latched};
  for (u8 f : flags)
    if (f > 1) return false;
  // The step must be exactly 1, 32 or 128, so 0 and 64 are refused too.
  if (l.vram_remap > 3 || (l.vram_step != 1 && l.vram_step != 32 && l.vram_step != 128)) return false;
  return !l.reserved5 && !l.reserved21[0] && !l.reserved21[1] && !l.reserved21[2] && !l.reserved35 && !l.reserved43;
}

static void capture(FrameDriverKind kind, u8* record) {
  if (kind == kFrameDriverGeneric) snes_generic_frame_driver_capture(record);
  else snes_beam_frame_driver_capture(record);
}

static bool record_valid(FrameDriverKind kind, const u8* record) {
  return kind == kFrameDriverGeneric ? snes_generic_frame_driver_record_valid(record)
                                     : snes_beam_frame_driver_record_valid(record);
}

static bool restore(FrameDriverKind kind, const u8* record) {
  return kind == kFrameDriverGeneric ? snes_generic_frame_driver_restore(record)
                                     : snes_beam_frame_driver_restore(record);
}

void rtl_frame_driver_save_extra(FrameDriverKind kind, StateStream* stream) {
  RtlSaveExecutionState(stream);
  u8 record[kFrameDriverRecordSize];
  capture(kind, record);
  state_bytes(stream, record, sizeof record);
  PpuPortLatches latches{};
  if (g_snes && g_snes->ppu) ppu_capture_ports(g_snes->ppu, &latches);
  // A load refuses a non-zero reserved byte, so whatever the capture left in them is cleared
  // before they are written.
  latches.reserved5 = latches.reserved35 = latches.reserved43 = 0;
  latches.reserved21[0] = latches.reserved21[1] = latches.reserved21[2] = 0;
  rtl_frame_driver_stream_latches(stream, &latches);
}

void rtl_frame_driver_load_extra(FrameDriverKind kind, StateStream* stream) {
  // Dropped first, so a load that fails below cannot leave an earlier load's data waiting to be
  // applied.
  s_loaded = false;
  if (!RtlLoadExecutionState(stream)) {
    RtlStateStreamFail(stream);
    return;
  }
  u8 record[kFrameDriverRecordSize];
  state_bytes(stream, record, sizeof record);
  PpuPortLatches latches{};
  rtl_frame_driver_stream_latches(stream, &latches);
  // The two reads above report errors only through stream->failed, so it is tested before the
  // contents count. The statics stay untouched until all three tests pass.
  if (stream->failed || !record_valid(kind, record) || !rtl_frame_driver_latches_valid(latches)) {
    RtlStateStreamFail(stream);
    return;
  }
  std::memcpy(s_loaded_record, record, sizeof record);
  s_loaded_latches = latches;
  s_loaded = true;
}

void rtl_frame_driver_apply_loaded(FrameDriverKind kind) {
  if (!s_loaded) return;
  s_loaded = false;
  RtlApplyExecutionState();
  // The result is not looked at because the load already ran the driver's own check on these
  // bytes. The record does not say which driver wrote it, so kind must match the load's.
  restore(kind, s_loaded_record);
  if (g_snes && g_snes->ppu) ppu_restore_ports(g_snes->ppu, &s_loaded_latches);
}

// ---- hook sets: the description's hooks take no context, so one set per driver ----

template <FrameDriverKind K>
struct DriverHooks {
  // K is fixed at compile time, which lets these static functions serve as plain function pointers
  // while still knowing their driver.
  static void save(StateStream* s) { rtl_frame_driver_save_extra(K, s); }
  static void load(StateStream* s, u32) { rtl_frame_driver_load_extra(K, s); }
  static void after(u32) { rtl_frame_driver_apply_loaded(K); }
  static u64 rollback_bound() { return kFrameDriverRecordSize; }
  static u64 rollback_save(u8* buffer, u64 capacity) {
    if (!buffer || capacity < kFrameDriverRecordSize) return 0;
    capture(K, buffer);
    return kFrameDriverRecordSize;
  }
  static bool rollback_load(const u8* data, u64 length) {
    // restore takes a bare pointer, so the length has to be checked here first: 7 or 9 bytes are
    // refused without touching the driver.
    return data && length == kFrameDriverRecordSize && restore(K, data);
  }
};

template <FrameDriverKind K>
static void fill(GameInfo* info) {
  info->save_extra_state = DriverHooks<K>::save;
  info->load_extra_state = DriverHooks<K>::load;
  info->after_load = DriverHooks<K>::after;
  info->rollback_extra_bound = DriverHooks<K>::rollback_bound;
  info->rollback_extra_save = DriverHooks<K>::rollback_save;
  info->rollback_extra_load = DriverHooks<K>::rollback_load;
}

void rtl_frame_driver_state_hooks(GameInfo* info, FrameDriverKind kind) {
  if (!info) return;
  if (kind == kFrameDriverGeneric) fill<kFrameDriverGeneric>(info);
  else fill<kFrameDriverBeam>(info);
}
