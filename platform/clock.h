// Clocks: a monotonic wall clock and this thread's CPU time, both in nanoseconds.
#pragma once
#include "base/types.h"

u64 platform_monotonic_ns();
u64 platform_monotonic_ms();
u64 platform_thread_cpu_ns();
