// The three crash entry points, the CPU state line and the crash drill. The
// lines on standard error come before any file work, so they survive a report
// that fails.
#include "host/diag/crash_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "host/loop/host_services.h"
#include "hostbase/host_report.h"
#include "host/diag/post_mortem.h"
#include "guest/call_stack.h"
#include "guest/cpu_state.h"

namespace {

// The drill stands for a write to address 0 but raises the signal itself, so
// the fault it reports is noted here first.
struct SimulatedFault {
  bool active;
  i32 access;
  u64 address;
};
SimulatedFault s_simulated = {};

i32 s_drill_armed = -1;  // -1 not yet decided
char s_drill_mode[64] = {};
u32 s_drill_ticks = 0;
constexpr u32 kDrillFiresAt = 120;

const char* last_func(const char* none) { return g_last_recomp_func ? g_last_recomp_func : none; }

const char* access_name(i32 access) {
  return access == kFaultAccessRead ? "read" : access == kFaultAccessWrite ? "write" : "execute";
}

void on_terminate() {
  const char* what = "unknown exception";
  std::exception_ptr e = std::current_exception();
  char text[160] = {};
  if (e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      snprintf(text, sizeof text, "%s", ex.what());
      what = text;
    } catch (...) {
    }
  } else {
    what = "terminate without an exception";
  }
  host_report_breadcrumb("unhandled C++ exception: %s", what);
  std::abort();
}

}  // namespace

void dump_cpu_state() {
  fprintf(stderr, "  CpuState: A=%04X X=%04X Y=%04X S=%04X D=%04X DB=%02X PB=%02X P=%02X m=%u x=%u e=%u\n", g_cpu.A,
          g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB, g_cpu.P, g_cpu.m, g_cpu.x, g_cpu.e);
}

void crash_handler(int signal) {
  fprintf(stderr, "\n*** CRASH (signal %d) in recomp func: %s ***\n", signal, last_func("(unknown)"));
  dump_cpu_state();
  RecompStackDump();
  fflush(stderr);
  recomp_post_mortem_dump("signal", nullptr);
  // Both streams are fully buffered: what the program printed last goes out too.
  fflush(stdout);
  fflush(stderr);
  // The abort status is the one the program has always ended with (the
  // number of SIGABRT where it was first built); other signals get 128 + n.
  platform_exit_now(signal == platform_signal_abort() ? kAbortExitStatus : 128 + signal);
}

void seh_handler(const CrashException* exception) {
  CrashException e = {};
  if (exception) e = *exception;
  if (!e.from_kernel && s_simulated.active) {
    e.memory_fault = true;
    e.access = s_simulated.access;
    e.fault_addr = s_simulated.address;
  }
  fprintf(stderr, "\n*** CRASH signal=0x%08lX at %016llX, last recomp func: %s ***\n", (unsigned long)e.signal,
          (unsigned long long)e.pc, last_func("(unknown)"));
  if (e.memory_fault && e.access != kFaultAccessUnknown)
    fprintf(stderr, "    access violation: %s at 0x%016llX\n", access_name(e.access), (unsigned long long)e.fault_addr);
  dump_cpu_state();
  RecompStackDump();
  fflush(stderr);
  recomp_post_mortem_dump("crash", &e);
  fflush(stdout);
  fflush(stderr);
}

void post_mortem_atexit() { recomp_post_mortem_dump("atexit", nullptr); }

bool host_crash_thread_init() { return platform_crash_thread_init(); }

bool host_install_abort_handler() { return platform_install_abort_handler(crash_handler); }

bool host_install_exception_filter() {
  std::set_terminate(on_terminate);
  return platform_install_fault_handlers(seh_handler);
}

void host_report_crash_test_tick() {
  if (s_drill_armed < 0) {
    const char* v = getenv("OSTRELVANE_CRASH_TEST");
    s_drill_armed = (v && v[0]) ? 1 : 0;
    if (s_drill_armed) snprintf(s_drill_mode, sizeof s_drill_mode, "%s", v);
  }
  if (!s_drill_armed) return;
  if (++s_drill_ticks != kDrillFiresAt) return;
  host_report_breadcrumb("OSTRELVANE_CRASH_TEST firing (mode=%s)", s_drill_mode);
  if (strcmp(s_drill_mode, "die") == 0) Die("OSTRELVANE_CRASH_TEST=die drill");
  s_simulated = {true, kFaultAccessWrite, 0};
  platform_raise_segv();
}
