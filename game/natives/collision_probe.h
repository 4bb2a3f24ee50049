// ZorvekCollision68: the collision probe the actor loop calls for each active
// slot (JSR $9BCE at $01:80C1), one instruction per hook call. The dispatch at
// $01:9BCE, the map lookups, the jumps between the probe routines and the
// returns go to the engine; every other instruction of $01:9BEF-$01:A018 is a
// row of the op table, which is decoded from the verified image.
#pragma once
#include "game/natives/one_step.h"
#include "base/types.h"

struct CpuState;

struct ZorvekCollision68Stats {
  u64 entries, parent, probes, deadlines, refused;
};

// An op row with the opcode the step machine switches on.
struct Collision68Row {
  Step67Row row;
  u8 opcode;
};
constexpr u32 kCollision68Rows = 364;
constexpr u32 kCollision68Boundaries = 33;

int ZorvekCollision68_Source(const u8* rom, u32 size);
int ZorvekCollision68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_generation, u32 pc, u32* next_pc);
// At the top of the compiled body of $01:9BCE: takes the record armed at the
// call site. Always false (the body runs on).
bool ZorvekCollision68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result);
void ZorvekCollision68_BeforeFrame();

// Decodes $01:9BEF-$01:A018 of `rom` in address order, skipping the boundary
// instructions and the tables at $01:9C13, $9C38 and $9DBA (each up to the
// first address the kind table, a dispatch table or a direct jump enters code
// at): the accumulator width from REP and SEP, the depth from PHY and PLY,
// lengths and cycles by the interpreter's counts. True when it yields exactly
// kCollision68Rows rows, every boundary stands at its PC and the known rows
// agree; `rows` then holds them.
bool ZorvekCollision68_DecodeRows(const u8* rom, u32 size, Collision68Row* rows);

const ZorvekCollision68Stats* ZorvekCollision68_Stats();
bool ZorvekCollision68_OwnerArmed();
bool ZorvekCollision68_PendingArmed();
// The decoded table (count 0 until a before-frame decoded it).
const Collision68Row* ZorvekCollision68_Ops(u32* count);
void ZorvekCollision68_ResetForTests();
