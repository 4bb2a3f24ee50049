// The timing record of the host descriptor's after-frame hook now lives with the
// descriptor.
#pragma once
#include "host/game_host.h"
