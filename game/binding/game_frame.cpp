// kGameInfo and the per-frame order of the game's before-frame hooks. Keeps no
// state; every hook it calls keeps its own.
#include "game/binding/game_frame.h"

#include "game/binding/game_state.h"
#include "game/binding/native_binding_standin.h"
#include "game/features/features_standin.h"
#include "game/menus/menus_standin.h"
#include "game/natives/natives_standin.h"
#include "game/wide/wide_standin.h"
#include "runtime/beam_driver.h"
#include "runtime/cpu_bus.h"

const GameInfo kGameInfo = {
    "zorvek",                // title id
    nullptr,                 // init
    GameRunOneFrame,         // run frame
    GameDrawPpuFrame,        // draw frame
    nullptr,                 // not used by the runtime
    "save",                  // save-file prefix
    ZorvekState_SaveExtra,   // savestate extra save
    ZorvekState_LoadExtra,   // savestate extra load
    ZorvekState_OnLoaded,    // after load
    GameSessionReset,        // driver reset
    GameSessionReset,        // on reset
    0,                       // tier-2 capture off
    0,                       // every savestate version
    GameExecBound,           // rollback extra bound
    GameExecSave,            // rollback extra save
    GameExecLoad,            // rollback extra load
    ZorvekState_Identity,    // snapshot identity
    ZorvekState_Preflight,   // load validation
    nullptr,                 // state operations always permitted
    nullptr,                 // no input filter
    nullptr,                 // no post-frame hook
    nullptr,                 // rollback boundary: always
};

void GameRunOneFrame() {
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
  snes_beam_frame_driver_run_frame();
}

void GameDrawPpuFrame() { snes_beam_frame_driver_draw_ppu_frame_observed(ZorvekWide_ObserveRaster, nullptr); }

void GameSessionReset() {
  ZorvekFollower_Discard();
  snes_beam_frame_driver_reset();
  ZorvekSoundtrack_Reset();
}

u64 GameExecBound() { return (g_ram[0x04E1] & 3) == 0 ? 1 : 0; }

u64 GameExecSave(u8* buffer, u64 capacity) {
  if (!buffer || capacity < 1) return 0;
  buffer[0] = 0;
  return 1;
}

bool GameExecLoad(const u8* data, u64 length) {
  if (!data || length != 1 || data[0] != 0) return false;
  ZorvekFollower_Discard();
  return true;
}

void debug_on_block_enter(u32) {}
void debug_on_wram_write_byte(u32, u8) {}
void debug_on_wram_write_word() {}
