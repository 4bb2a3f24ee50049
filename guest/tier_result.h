// TierResult: what every translated body, mode wrapper and tier-dispatch call hands
// back to its caller. 0 is a normal return, 1..0x3FFFFFFF a count of compiled frames
// to abandon, and kTierYieldUnwind while a yield unwinds towards its owning run.
#pragma once
#include "base/types.h"

typedef u32 TierResult;

constexpr TierResult kTierYieldUnwind = 0x40000000u;
