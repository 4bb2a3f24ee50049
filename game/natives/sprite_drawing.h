// The three sprite drawing routines of bank $00 (the parent $00:8B71, the rows
// routine $00:8BD0 and the rectangle routine $00:8C96), performed one guest
// instruction per hook call while the engine runs the guest. Their call sites
// are found by one scan of the image; every inner call goes to the engine.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

// The ROM contract: 1 for a 1 MiB image holding the routines ($00:8B4B-$8D0A).
int ZorvekSprites67_Source(const u8* rom, u32 size);
// The step machine: 1 when the engine continues at *next_pc instead of
// performing the instruction at pc.
int ZorvekSprites67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                            u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekSprites67_BeforeFrame();
// Entries of the translated bodies of the three routines: they arm the
// routine's witness when the call is legitimate and always decline.
bool ZorvekSprites67_ParentEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekSprites67_RowsEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
bool ZorvekSprites67_AlternateEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);

// Counters, in report order.
struct ZorvekSprites67Stats {
  u64 entries, parent, rows, alternate, deadlines, refused;
};
const ZorvekSprites67Stats* ZorvekSprites67_Stats();
// The call sites the scan found, in ROM order (null before the scan).
const u32* ZorvekSprites67_CallSites(u32* count);
// Whether routine r's witness (0 parent, 1 rows, 2 rectangle) is armed.
bool ZorvekSprites67_Armed(u32 r);
void ZorvekSprites67_ResetForTests();
const Step67Row* ZorvekSprites67_Ops(u32* count);
