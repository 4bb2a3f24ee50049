// Stand-in crash handling: the last lines of output are flushed and the process
// ends with 128 + the signal number.
#include "host/crash_handler_standin.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crash_signals.h"

namespace {
void crash_handler(int signal) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(128 + signal);
}
}  // namespace

void host_crash_handlers_install() { platform_install_crash_handlers(crash_handler); }
void post_mortem_atexit() {
  std::fflush(stdout);
  std::fflush(stderr);
}
