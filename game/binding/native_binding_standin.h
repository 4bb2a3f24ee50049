// Stand-in for the game's actor command selector: nothing is hooked. (The
// native-block binding itself is native_backend69.h, the continuations
// game/natives/recovery.h.)
#pragma once
#include "game/binding/native_backend69.h"
#include "game/natives/recovery.h"
#include "runtime/types.h"

void ZorvekNativeActorCommands_BeforeFrame();
