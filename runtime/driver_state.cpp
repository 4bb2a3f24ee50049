// Savestate and rollback extras of a title run by the beam or the generic frame
// driver: the execution-state chunk and the driver's record, held until the
// loader lets the title apply them.
#include "runtime/driver_state.h"

#include <cstring>

#include "runtime/beam_driver.h"
#include "runtime/generic_driver.h"
#include "runtime/rollback.h"
#include "runtime/state_stream.h"

static_assert(kFrameDriverRecordSize == kBeamDriverRecordSize && kFrameDriverRecordSize == kGenericDriverRecordSize,
              "both drivers keep an 8-byte record");

static u8 s_loaded_record[kFrameDriverRecordSize];
static bool s_loaded = false;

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
}

void rtl_frame_driver_load_extra(FrameDriverKind kind, StateStream* stream) {
  s_loaded = false;
  if (!RtlLoadExecutionState(stream)) {
    RtlStateStreamFail(stream);
    return;
  }
  u8 record[kFrameDriverRecordSize];
  state_bytes(stream, record, sizeof record);
  if (stream->failed || !record_valid(kind, record)) {
    RtlStateStreamFail(stream);
    return;
  }
  std::memcpy(s_loaded_record, record, sizeof record);
  s_loaded = true;
}

void rtl_frame_driver_apply_loaded(FrameDriverKind kind) {
  if (!s_loaded) return;
  s_loaded = false;
  RtlApplyExecutionState();
  restore(kind, s_loaded_record);
}

// ---- hook sets: the description's hooks take no context, so one set per driver ----

template <FrameDriverKind K>
struct DriverHooks {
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
