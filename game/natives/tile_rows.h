// ZorvekTiles68: the tile rows refresh ($01:89F5), the queue it calls for
// every cell ($01:8A5E) and the status area ($01:8ACD), one instruction per
// hook call. Their calls and returns go to the engine; a call site arms the
// callee's pending record, which the callee's first instruction takes.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

struct ZorvekTiles68Stats {
  u64 entries, rows, queue, hud, deadlines, refused;
};

int ZorvekTiles68_Source(const u8* rom, u32 size);
int ZorvekTiles68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                          u64 frame_generation, u32 pc, u32* next_pc);
// At the top of the compiled bodies of $01:89F5 and $01:8A5E: arm the
// routine's owner for a call from a known site. Always false.
bool ZorvekTiles68_RowsEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekTiles68_QueueEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekTiles68_BeforeFrame();

const ZorvekTiles68Stats* ZorvekTiles68_Stats();
// Routine 0 rows, 1 queue, 2 status area.
bool ZorvekTiles68_OwnerArmed(u32 routine);
bool ZorvekTiles68_PendingArmed(u32 routine);
const Step67Row* ZorvekTiles68_Ops(u32* count);
void ZorvekTiles68_ResetForTests();
