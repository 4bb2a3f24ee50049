// clock_nanosleep on CLOCK_MONOTONIC with an absolute deadline: no drift from
// the time between reading the clock and going to sleep.
#include "platform/sleep_until.h"

#include <cerrno>
#include <ctime>

void platform_sleep_until_ns(u64 deadline_ns) {
  timespec ts;
  ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
  ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}
