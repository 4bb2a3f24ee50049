// Stand-in for the game's continuations and its actor command selector: nothing is
// hooked. (The native-block binding itself is native_backend69.h.)
#pragma once
#include "game/binding/native_backend69.h"
#include "runtime/types.h"

void ZorvekNativeRecovery_BeforeFrame();
void ZorvekNativeActorCommands_BeforeFrame();
