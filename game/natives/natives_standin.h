// Stand-in for the game's native routine modules: every observing entry declines
// and leaves the machine alone, and every before-frame has nothing to register.
#pragma once
#include "runtime/types.h"

struct CpuState;

// Observing native entries (translated bodies call them at the routine's top).
#define ZORVEK_NATIVE_ENTRY(name) bool name(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result)
ZORVEK_NATIVE_ENTRY(ZorvekInterrupt66_ResetEntry);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Fill0);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Fill1);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Fill2);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Fill3);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Save);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Sign);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Check);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Read);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Select);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Sum);
ZORVEK_NATIVE_ENTRY(ZorvekServices65_Format);
ZORVEK_NATIVE_ENTRY(ZorvekTiles68_RowsEntry);
ZORVEK_NATIVE_ENTRY(ZorvekTiles68_QueueEntry);
ZORVEK_NATIVE_ENTRY(ZorvekCollision68_Entry);

void ZorvekNativeDecode63_BeforeFrame();
void ZorvekNativeSpc63_BeforeFrame();
void ZorvekServices65_BeforeFrame();
void ZorvekInterrupt66_BeforeFrame();
void ZorvekNmiPrep68_BeforeFrame();
void ZorvekCollision68_BeforeFrame();
void ZorvekTiles68_BeforeFrame();
void ZorvekIrqStack68_BeforeFrame();

void ZorvekNativeSpc63_ObserveEntry(CpuState* cpu, u16 entry_s, u8 return_bytes, u32 return_pc);
