// State the quality-of-life options share between their ROM-load entry and
// their play-time filters (quality_options.cpp, quality_filters.cpp). Nothing
// else includes this.
#pragma once
#include "game/features/quality_options.h"
#include "base/types.h"

struct QolCloud {
  u64 generation;
  u16 S, x, y;
  u8 b408;
  u8 valid;
};

struct QolDebugMove {
  u16 x, y;
  i32 frame;
  i32 done;
};

struct QolState {
  // Set by the ROM-load entry.
  u8 walk_speed_applied, sword_reach_applied, start_hp_applied, start_def_applied, camera_center;
  u32 cloud_source;
  const u8* rom;
  u32 rom_size;
  // Set by activation.
  u8 follower_speed, recovery_time, jump_hold;
  u8 mechanics_registered;
  ZorvekWorldReadFilter world_read_filter;
  // Timeline state, dropped when the generation changes.
  QolCloud cloud;
  u32 recovery_frames;
  u8 recovery_armed;
  u32 jump_frames;
  u8 jump_holding, jump_armed;
  u32 def_written;
  u64 state_generation;
  // Kept across generations.
  u8 recovery_room;
  u32 recovery_start_frame;
  // The debug schedule.
  QolDebugMove debug_moves[8];
  int debug_move_count;
  u32 debug_tick;
};

extern QolState g_qol;

// Activation callbacks and frame callbacks (quality_filters.cpp).
void qol_recovery_activated();
void qol_jump_activated();
void qol_debug_position_activated();
void qol_follower_activated();
void qol_mechanics_frame();
void qol_debug_frame();
