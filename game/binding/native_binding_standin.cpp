// Stand-in for the actor command selector.
#include "game/binding/native_binding_standin.h"

#include "game/binding/call_trace_standin.h"

void ZorvekNativeActorCommands_BeforeFrame() { zorvek_call_trace("ZorvekNativeActorCommands_BeforeFrame"); }
