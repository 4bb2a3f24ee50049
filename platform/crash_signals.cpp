// Fatal signals through sigaction on an alternate stack; stacks through
// backtrace(3), symbols through dladdr. The fault context of x86-64 tells a
// read from a write and an instruction fetch; elsewhere the access is unknown.
#include "platform/crash_signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

static PlatformCrashHandler s_handler = nullptr;
static PlatformCrashHandler s_abort_handler = nullptr;
static PlatformFaultHandler s_fault_handler = nullptr;

// The demangler's output buffer, made before any fault so that reading a name
// inside a handler needs no allocation (a larger name grows it).
static char* s_demangled = nullptr;
static size_t s_demangled_size = 0;

static void warm_up_and_alt_stack() {
  // backtrace() loads its unwinder lazily; do it now rather than inside a signal.
  void* warm[4];
  backtrace(warm, 4);
  if (!s_demangled) {
    s_demangled_size = 4096;
    s_demangled = (char*)malloc(s_demangled_size);
    if (!s_demangled) s_demangled_size = 0;
  }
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
}

namespace {

// One alternate stack per thread that asked for it, released when the thread ends.
struct ThreadAltStack {
  char* mem = nullptr;
  ~ThreadAltStack() {
    if (!mem) return;
    stack_t ss = {};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    free(mem);
  }
};
thread_local ThreadAltStack t_alt_stack;
constexpr size_t kAltStackBytes = 64 * 1024;

}  // namespace

bool platform_crash_thread_init() {
  if (t_alt_stack.mem) return true;
  stack_t current = {};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;  // has one
  char* mem = (char*)malloc(kAltStackBytes);
  if (!mem) return false;
  stack_t ss = {};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    free(mem);
    return false;
  }
  t_alt_stack.mem = mem;
  return true;
}

static bool install(int sig, void (*plain)(int), void (*info)(int, siginfo_t*, void*)) {
  struct sigaction sa = {};
  if (info) {
    sa.sa_sigaction = info;
    sa.sa_flags = SA_SIGINFO;
  } else {
    sa.sa_handler = plain;
  }
  sa.sa_flags |= SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  return sigaction(sig, &sa, nullptr) == 0;
}

static void end_by_default_action(int sig) {
  signal(sig, SIG_DFL);
  raise(sig);
}

static void on_fatal_signal(int sig) {
  if (s_handler) s_handler(sig);
  // The handler returned: let the default action end the process.
  end_by_default_action(sig);
}

// A report that hangs (a lock held by the thread that faulted) must not keep
// a dead program on the screen: the alarm's default action ends it.
constexpr unsigned kCrashReportSeconds = 10;

static void on_abort_signal(int sig) {
  alarm(kCrashReportSeconds);
  if (s_abort_handler) s_abort_handler(sig);
  end_by_default_action(sig);
}

static void read_context(PlatformFault* f, const void* context) {
#if defined(__x86_64__)
  const ucontext_t* uc = (const ucontext_t*)context;
  if (!uc) return;
  const greg_t* r = uc->uc_mcontext.gregs;
  f->pc = (u64)r[REG_RIP];
  f->sp = (u64)r[REG_RSP];
  f->fp = (u64)r[REG_RBP];
  // Page faults (trap 14) carry the error code: bit 1 a write, bit 4 an
  // instruction fetch.
  if (f->memory_fault && f->from_kernel && r[REG_TRAPNO] == 14) {
    u64 err = (u64)r[REG_ERR];
    f->access = (err & 0x10) ? kFaultAccessExecute : (err & 0x2) ? kFaultAccessWrite : kFaultAccessRead;
  }
#else
  (void)f;
  (void)context;
#endif
}

static void on_fault_signal(int sig, siginfo_t* info, void* context) {
  PlatformFault f = {};
  f.signal = sig;
  f.access = kFaultAccessUnknown;
  f.memory_fault = sig == SIGSEGV || sig == SIGBUS;
  if (info) {
    f.code = info->si_code;
    f.from_kernel = info->si_code > 0;
    if (f.from_kernel) f.fault_addr = (u64)(uintptr_t)info->si_addr;
  }
  read_context(&f, context);
  alarm(kCrashReportSeconds);
  if (s_fault_handler) s_fault_handler(&f);
  // A real fault returns to the faulting instruction, which faults again under
  // the default action; a sent signal has to be sent again.
  end_by_default_action(sig);
}

bool platform_install_crash_handlers(PlatformCrashHandler handler) {
  s_handler = handler;
  warm_up_and_alt_stack();
  const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
  bool ok = true;
  for (int sig : sigs) ok = install(sig, on_fatal_signal, nullptr) && ok;
  return ok;
}

bool platform_install_fault_handlers(PlatformFaultHandler handler) {
  s_fault_handler = handler;
  warm_up_and_alt_stack();
  const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
  bool ok = true;
  for (int sig : sigs) ok = install(sig, nullptr, on_fault_signal) && ok;
  return ok;
}

bool platform_install_abort_handler(PlatformCrashHandler handler) {
  s_abort_handler = handler;
  warm_up_and_alt_stack();
  return install(SIGABRT, on_abort_signal, nullptr);
}

void platform_exit_now(int status) { _exit(status); }

void platform_raise_segv() { raise(SIGSEGV); }

void platform_write_backtrace(int fd) {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, fd);
}

int platform_backtrace(void** frames, int max) { return max > 0 ? backtrace(frames, max) : 0; }

bool platform_symbolize(const void* pc, char* name, u64 name_size, char* module, u64 module_size) {
  if (name_size) name[0] = '\0';
  if (module_size) module[0] = '\0';
  Dl_info info;
  if (!pc || dladdr(pc, &info) == 0) return false;
  if (name_size && info.dli_sname) {
    const char* shown = info.dli_sname;
    if (s_demangled && shown[0] == '_' && shown[1] == 'Z') {
      int status = -1;
      char* out = abi::__cxa_demangle(shown, s_demangled, &s_demangled_size, &status);
      if (out) s_demangled = out;
      if (status == 0 && out) shown = out;
    }
    strncpy(name, shown, name_size - 1);
    name[name_size - 1] = '\0';
  }
  if (module_size && info.dli_fname) {
    strncpy(module, info.dli_fname, module_size - 1);
    module[module_size - 1] = '\0';
  }
  return true;
}

u64 platform_current_frame_pointer() { return (u64)(uintptr_t)__builtin_frame_address(0); }

u64 platform_current_stack_pointer() {
  volatile char here = 0;
  return (u64)(uintptr_t)&here;
}

int platform_signal_abort() { return SIGABRT; }
int platform_signal_segv() { return SIGSEGV; }
