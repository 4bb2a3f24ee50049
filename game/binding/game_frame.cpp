// kGameInfo and the per-frame order of the game's before-frame hooks. Keeps no
// state; every hook it calls keeps its own.
#include "game/binding/game_frame.h"

#include "game/binding/game_state.h"
#include "game/binding/native_backend.h"
#include "game/features/features.h"
#include "game/features/follower.h"
#include "game/menus/menus.h"
#include "game/natives/actor_commands.h"
#include "game/natives/camera_routine.h"
#include "game/natives/collision_probe.h"
#include "game/natives/death_menu.h"
#include "game/natives/interrupt.h"
#include "game/natives/irq_stack.h"
#include "game/natives/map_builder.h"
#include "game/natives/dictionary_decoder.h"
#include "game/natives/menu_input.h"
#include "game/natives/nmi_prep.h"
#include "game/natives/tile_rows.h"
#include "game/natives/player_intent.h"
#include "game/natives/recovery.h"
#include "game/natives/script_fetch.h"
#include "game/natives/services.h"
#include "game/natives/sound_upload.h"
#include "game/natives/slot_iterator.h"
#include "game/natives/staging_routine.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/task_scheduler.h"
#include "game/natives/wram_clears.h"
#include "game/wide/wide.h"
#include "runtime/beam_driver.h"
#include "guest/cpu_bus.h"

// Every slot not named is empty: no init hook, state operations always
// permitted, no input filter, no post-frame hook, rollback always possible.
const GameInfo kGameInfo = {
    .title_id = "zorvek",
    .init = nullptr,
    .run_frame = GameRunOneFrame,
    .draw_frame = GameDrawPpuFrame,
    .reserved = nullptr,
    .save_file_prefix = "save",
    .save_extra_state = ZorvekState_SaveExtra,
    .load_extra_state = ZorvekState_LoadExtra,
    .after_load = ZorvekState_OnLoaded,
    .driver_reset = GameSessionReset,
    .on_reset = GameSessionReset,
    .tier2_capture_default = 0,
    .min_savestate_version = 0,
    .rollback_extra_bound = GameExecBound,
    .rollback_extra_save = GameExecSave,
    .rollback_extra_load = GameExecLoad,
    .snapshot_identity = ZorvekState_Identity,
    .load_validation = ZorvekState_Preflight,
    .state_operation_permitted = nullptr,
    .pre_frame_input_filter = nullptr,
    .post_frame = nullptr,
    .rollback_boundary = nullptr,
};

// Prepares the features first and starts the beam driver after that, so the hooks' work is in
// place when the frame begins.
void GameRunOneFrame() {
  GameRunBeforeFrames();
  snes_beam_frame_driver_run_frame();
}

// Also callable on its own, to prepare the features without advancing the guest. The hooks run one
// after another in this order; a new one has to stand after those whose results it reads.
void GameRunBeforeFrames() {
  ZorvekNativeBackend69_BeforeFrame();
  ZorvekFollower_BeforeFrame();
  ZorvekNativeRecovery_BeforeFrame();
  ZorvekNativeActorCommands_BeforeFrame();
  ZorvekNativeBoot62_BeforeFrame();
  ZorvekNativeDecode63_BeforeFrame();
  ZorvekNativeSpc63_BeforeFrame();
  ZorvekNativeReset63_BeforeFrame();
  ZorvekNativeIterator52_BeforeFrame();
  ZorvekNativeScripts53_BeforeFrame();
  ZorvekMenuClose_BeforeFrame();
  ZorvekServices65_BeforeFrame();
  ZorvekInterrupt66_BeforeFrame();
  ZorvekNmiPrep68_BeforeFrame();
  ZorvekScheduler67_BeforeFrame();
  ZorvekMenuInput67_BeforeFrame();
  ZorvekSprites67_BeforeFrame();
  ZorvekDeathMenu68_BeforeFrame();
  ZorvekCamera68_BeforeFrame();
  ZorvekCollision68_BeforeFrame();
  ZorvekMap68_BeforeFrame();
  ZorvekPlayerIntent68_BeforeFrame();
  ZorvekTiles68_BeforeFrame();
  ZorvekStaging68_BeforeFrame();
  ZorvekIrqStack68_BeforeFrame();
  ZorvekMenuDma_BeforeFrame();
  ZorvekCampaignDebug_BeforeFrame();
}

// The driver receives the wide view's observer with the draw request, so the wide view learns
// about the raster from the same draw.
void GameDrawPpuFrame() { snes_beam_frame_driver_draw_ppu_frame_observed(ZorvekWide_ObserveRaster, nullptr); }

// Fills both the driver_reset and the on_reset slot of kGameInfo, so either kind of reset drops
// the follower, resets the beam driver and resets the soundtrack, in that order.
void GameSessionReset() {
  ZorvekFollower_Discard();
  snes_beam_frame_driver_reset();
  ZorvekSoundtrack_Reset();
}

// The 1 equals the number of bytes GameExecSave writes, so the two must change together. With
// $04E1 at 4 the result is 1; at 5, 6 or 7 it is 0.
u64 GameExecBound() { return (g_ram[0x04E1] & 3) == 0 ? 1 : 0; }

u64 GameExecSave(u8* buffer, u64 capacity) {
  // A result of 0 bytes reports failure and leaves the buffer untouched.
  if (!buffer || capacity < 1) return 0;
  // A fixed marker, not state: GameExecLoad refuses any other value.
  buffer[0] = 0;
  return 1;
}

bool GameExecLoad(const u8* data, u64 length) {
  // Checked before anything changes, so a refused payload leaves the follower as it was.
  if (!data || length != 1 || data[0] != 0) return false;
  // The byte carries nothing about the follower, so what it held before the load is discarded
  // rather than carried into the restored state.
  ZorvekFollower_Discard();
  return true;
}

// These bodies are empty, so a report from the engine or the bus has no effect on the game.
void debug_on_block_enter(u32) {}
void debug_on_wram_write_byte(u32, u8) {}
void debug_on_wram_write_word() {}
