// The game's native-block backend: the execution policy of the process, the
// registration of the title's two programs at ROM load, the binding of the program
// that matches the image in memory before every frame, and the frame-32 opcode
// trace. A broken assumption ends the process with status 87.
#pragma once
#include "base/types.h"

void ZorvekNativeBackend69_ConfigureExecution();
void ZorvekNativeBackend69_OnRom(const u8* rom, u32 size);
void ZorvekNativeBackend69_BeforeFrame();

// Whether the backend is on for this run (after the policy and the ROM load).
bool ZorvekNativeBackend69_Active();
