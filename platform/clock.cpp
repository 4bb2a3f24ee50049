// Clocks through clock_gettime.
#include "platform/clock.h"

#include <time.h>

static u64 read_clock(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005. A failed
  // read gives 0.
  return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}

u64 platform_monotonic_ns() { return read_clock(CLOCK_MONOTONIC); }
u64 platform_monotonic_ms() { return platform_monotonic_ns() / 1000000ull; }
u64 platform_thread_cpu_ns() { return read_clock(CLOCK_THREAD_CPUTIME_ID); }
