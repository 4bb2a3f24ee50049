// ZorvekStaging68: the four copy loops of the body, sword and effect staging
// routine at $01:C4AF (JSL from $01:80E7 and $01:C6C7), one instruction per
// hook call. The set-up before $01:C4CE, the calls of $01:C579 and the RTL go
// to the engine.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

struct ZorvekStaging68Stats {
  u64 entries, body, sword, effects, deadlines, refused;
};

int ZorvekStaging68_Source(const u8* rom, u32 size);
int ZorvekStaging68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                            u64 frame_generation, u32 pc, u32* next_pc);
// At the top of the compiled body of $01:C4AF: arms the owner for a call from
// either site. Always false (the body runs on).
bool ZorvekStaging68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekStaging68_BeforeFrame();

const ZorvekStaging68Stats* ZorvekStaging68_Stats();
bool ZorvekStaging68_OwnerArmed();
const Step67Row* ZorvekStaging68_Ops(u32* count);
void ZorvekStaging68_ResetForTests();
