// Stand-in for the native-block binding, continuations and actor commands.
#include "game/binding/native_binding_standin.h"

#include "game/binding/call_trace_standin.h"
#include "game/natives/endgame_standin.h"

void ZorvekNativeBackend69_OnRom(const u8*, u32) { zorvek_call_trace("ZorvekNativeBackend69_OnRom"); }
void ZorvekNativeBackend69_BeforeFrame() { zorvek_call_trace("ZorvekNativeBackend69_BeforeFrame"); }
void ZorvekNativeRecovery_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeRecovery_BeforeFrame");
  ZorvekNativeEndgameBeforeFrame();
}
void ZorvekNativeActorCommands_BeforeFrame() { zorvek_call_trace("ZorvekNativeActorCommands_BeforeFrame"); }
