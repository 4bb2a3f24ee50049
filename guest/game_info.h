// GameInfo: the title description through which one game plugs into the generic
// runtime, the registered instance, and the timeline generation that every cache
// derived from guest state is keyed on. Hooks are null when the title has none;
// every caller tests for null.
#pragma once
#include "base/types.h"

struct StateStream;

struct GameInfo {
  const char* title_id;
  void (*init)();         // from SnesInit, before the console reset
  void (*run_frame)();    // from RtlRunFrame, under the watchdog
  void (*draw_frame)();   // from the host's frame capture and run-ahead
  const void* reserved;
  const char* save_file_prefix;
  void (*save_extra_state)(StateStream* stream);
  void (*load_extra_state)(StateStream* stream, u32 version);
  void (*after_load)(u32 version);
  void (*driver_reset)();  // resets the title's frame driver; the runtime never calls it
  void (*on_reset)();      // last step of RtlReset
  u32 tier2_capture_default;
  u32 min_savestate_version;
  u64 (*rollback_extra_bound)();
  u64 (*rollback_extra_save)(u8* buffer, u64 capacity);  // bytes written, 0 = failure
  bool (*rollback_extra_load)(const u8* data, u64 length);
  const char* (*snapshot_identity)();
  bool (*load_validation)(const u8* snapshot, u64 size);
  bool (*state_operation_permitted)();
  bool (*pre_frame_input_filter)(u32* input);  // false skips the frame
  void (*post_frame)();                        // last step of RtlRunFrame
  // False when the frame just run ended where its execution position cannot be
  // rolled back (run-ahead then shows the real frame only). Null: always can.
  bool (*rollback_boundary)();
};

// The registered title (null: none). Not copied: the description outlives the run.
inline const GameInfo* g_rtl_game_info = nullptr;
// Stores the description (null accepted), resets the extra-state bound and starts
// MSU-1 audio.
void RtlRegisterGame(const GameInfo* info);
// The title id, or "unknown" without a title or id.
const char* rtl_game_title();

// The timeline generation: a reset and every ordinary savestate load add one; a
// rollback load puts it back to what it was.
inline u64 g_rtl_state_generation = 0;
inline u64 RtlStateGeneration() { return g_rtl_state_generation; }
