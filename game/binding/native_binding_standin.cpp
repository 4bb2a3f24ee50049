// Stand-in for the continuations.
#include "game/binding/native_binding_standin.h"

#include "game/binding/call_trace_standin.h"
#include "game/natives/endgame_standin.h"

void ZorvekNativeRecovery_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeRecovery_BeforeFrame");
  ZorvekNativeEndgameBeforeFrame();
}
