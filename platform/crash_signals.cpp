// Fatal signals through sigaction on an alternate stack; stacks through
// backtrace(3) and backtrace_symbols_fd.
#include "platform/crash_signals.h"

#include <csignal>
#include <cstdlib>

#include <execinfo.h>
#include <signal.h>

static PlatformCrashHandler s_handler = nullptr;

static void on_fatal_signal(int sig) {
  if (s_handler) s_handler(sig);
  // The handler returned: let the default action end the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

bool platform_install_crash_handlers(PlatformCrashHandler handler) {
  s_handler = handler;
  // backtrace() loads its unwinder lazily; do it now rather than inside a signal.
  void* warm[4];
  backtrace(warm, 4);
  static char* s_alt_stack = nullptr;
  if (!s_alt_stack) {
    size_t size = 64 * 1024;
    s_alt_stack = (char*)malloc(size);
    if (s_alt_stack) {
      stack_t ss = {};
      ss.ss_sp = s_alt_stack;
      ss.ss_size = size;
      sigaltstack(&ss, nullptr);
    }
  }
  const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  bool ok = true;
  for (int sig : sigs) {
    struct sigaction sa = {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, nullptr) != 0) ok = false;
  }
  return ok;
}

void platform_write_backtrace(int fd) {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
}

int platform_signal_abort() { return SIGABRT; }
int platform_signal_segv() { return SIGSEGV; }
