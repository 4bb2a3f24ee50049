// The dungeon return in the running game: registers the opcode hooks on the
// door routine, builds the planner's views from the console, forwards the
// virtual door's WRAM reads, applies the entrance door's data and answers the
// Travel tab. Once the game has committed to a virtual door, a broken
// expectation ends the process with status 87 rather than leave the game in an
// undefined room.
#pragma once
#include "game/features/dungeon_return.h"
#include "base/types.h"

struct CpuState;
struct WramReadContext;

// In the binding's ROM-load fan-out.
void ZorvekReturnRuntime_OnRom(const u8* rom, u32 size);
// From the binding's begin-frame: the frame count, and whether the map, the
// achievements page or the cameo dialogue is open.
void ZorvekReturnRuntime_BeforeFrame(u32 tick, bool overlay_open);
void ZorvekReturnRuntime_AfterFrame();
// The last stage of the binding's world read filter.
u8 ZorvekReturnRuntime_FilterRead(u32 offset, u8 value, const WramReadContext* context, CpuState* cpu);
// For the Travel tab.
void ZorvekReturnRuntime_GetStatus(ZorvekReturnStatus* status);
bool ZorvekReturnRuntime_Request(ZorvekReturnStatus* status);
// The opcode hook at $01:C7F6, $01:C8B5, $01:80A3 and $01:C88D.
void ZorvekReturnRuntime_Opcode(CpuState* cpu, u32 pc);
