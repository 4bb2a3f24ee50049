// Sleeping until an absolute monotonic deadline.
#pragma once
#include "base/types.h"

// Sleeps until the monotonic clock (platform_monotonic_ns) reaches `deadline_ns`;
// returns at once when it has already passed.
void platform_sleep_until_ns(u64 deadline_ns);
