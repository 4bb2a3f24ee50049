// Gameplay additions the binding reaches through one header: the return to
// the entrance, the campaign harness, the cameo and the sword cue.
#pragma once
#include "game/features/campaign_debug.h"
#include "game/features/easter_egg.h"
#include "game/features/return_runtime.h"
#include "game/features/soundtrack.h"
#include "game/features/sword_visual.h"
#include "base/types.h"
