// Fixed-status process exits.
#include "base/fatal_exit.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

static void (*s_battery_writer)() = nullptr;

static void (*s_exit_hook)(int) = nullptr;

void RtlSetFatalExitBatteryWriter(void (*fn)()) { s_battery_writer = fn; }
void RtlSetFatalExitHook(void (*hook)(int status)) { s_exit_hook = hook; }

void RtlFatalExit(int status) {
  // A writer that itself ends up here must not recurse.
  static std::atomic<bool> s_exiting{false};
  std::fflush(stdout);
  std::fflush(stderr);
  if (s_exit_hook) s_exit_hook(status);
  if (!s_exiting.exchange(true) && s_battery_writer) s_battery_writer();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
