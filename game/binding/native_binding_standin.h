// Stand-in for the game's continuations: nothing is hooked. (The native-block
// binding itself is native_backend69.h.)
#pragma once
#include "game/binding/native_backend69.h"
#include "runtime/types.h"

void ZorvekNativeRecovery_BeforeFrame();
