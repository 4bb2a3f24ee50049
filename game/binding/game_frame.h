// The game's title description kGameInfo and the small functions it points to:
// the per-frame hook with the fixed order in which every game feature prepares
// the coming frame, the draw hook, the session reset, the one-byte rollback
// extra, and the empty debug hooks of the engine and the bus.
#pragma once
#include "guest/game_info.h"
#include "base/types.h"

extern const GameInfo kGameInfo;

void GameRunOneFrame();
// The game's before-frame hooks in their order, without running the frame.
void GameRunBeforeFrames();
void GameDrawPpuFrame();
void GameSessionReset();
// 1 when bits 0 and 1 of WRAM $04E1 are both clear, else 0 (no rollback
// snapshot may be taken on this frame).
u64 GameExecBound();
u64 GameExecSave(u8* buffer, u64 capacity);
bool GameExecLoad(const u8* data, u64 length);

void debug_on_block_enter(u32 pc);
void debug_on_wram_write_byte(u32 offset, u8 value);
void debug_on_wram_write_word();
