// The save, tile-fill and scene-clear services run natively: twelve families,
// each armed at its entry, performing their code between the guest's calls and
// returns through the engine's source accessors.
#pragma once
#include "base/types.h"

struct CpuState;

int ZorvekServices65_Source(const u8* rom, u32 size);
int ZorvekServices65_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                             u64 frame_generation, u32 pc, u32* next_pc);
void ZorvekServices65_BeforeFrame();

// Entries of the translated service bodies (S at entry, call kind, the caller's
// 24-bit return address): they arm the family and always decline.
#define ZORVEK_SERVICE_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Save);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Sign);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Check);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Read);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Select);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Sum);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Format);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Fill0);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Fill1);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Fill2);
ZORVEK_SERVICE_ENTRY(ZorvekServices65_Fill3);

// Counters, in report order.
struct ZorvekServices65Stats {
  u64 armed, persistence, scene, vram, deadlines, refused;
};
const ZorvekServices65Stats* ZorvekServices65_Stats();
// Families: 0 Save, 1 Sign, 2 Check, 3 Read, 4 Select, 5 Sum, 6 Format,
// 7-10 Fill 0-3, 11 Scene.
bool ZorvekServices65_Armed(u32 family);
// Back to the first before-frame: switches unread, witnesses and counters cleared.
void ZorvekServices65_ResetForTests();
