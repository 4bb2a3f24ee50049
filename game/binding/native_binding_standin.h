// Stand-in for the game's native-block binding, its continuations and its actor
// command selector: no program is registered or bound, nothing is hooked.
#pragma once
#include "runtime/types.h"

void ZorvekNativeBackend69_OnRom(const u8* rom, u32 size);
void ZorvekNativeBackend69_BeforeFrame();
void ZorvekNativeRecovery_BeforeFrame();
void ZorvekNativeActorCommands_BeforeFrame();
