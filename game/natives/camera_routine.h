// ZorvekCamera68: the camera routine at $01:83D8 in the stock form (called once
// from $01:809D before the actor loop) or the camera-centred form (called from
// $01:80CA for every slot, four steps for slot 0, then JMP $A7B5), one
// instruction per hook call. The source profile tells the forms apart; the
// native-block backend also picks its program by it.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

struct ZorvekCamera68Stats {
  u64 entries, stock, center, deadlines, refused;
};

// 1 stock code, 2 camera-centred code, 0 neither (or the table has no values).
int ZorvekCamera68_Source(const u8* rom, u32 size);
// The contract table holds values for the camera spans of both forms.
bool ZorvekCamera68_SourceChecked();
int ZorvekCamera68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                           u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekCamera68_BeforeFrame();

const ZorvekCamera68Stats* ZorvekCamera68_Stats();
bool ZorvekCamera68_PendingArmed();
bool ZorvekCamera68_Expecting(u32* pc);
// The op table of a profile (1 or 2).
const Step67Row* ZorvekCamera68_Ops(int profile, u32* count);
void ZorvekCamera68_ResetForTests();
