// Crash handling of the desktop host: the abort handler, the fault handler
// that stands for the unhandled-exception filter, the exit-time report, the
// CPU state line and the crash drill. Each handler prints what it knows on
// standard error first, then writes the post-mortem report.
//
// Start-up installs, before it parses the command line:
//   host_install_abort_handler();      // SIGABRT -> crash_handler, exit 150
//   host_install_exception_filter();   // faults and std::terminate -> seh_handler
//   atexit(post_mortem_atexit);        // see host_install_post_mortem_atexit
// then calls host_report_init. The main loop calls host_report_crash_test_tick
// once per iteration.
#pragma once
#include "platform/crash_signals.h"

// What the fault handler passes on about a fault (the report's "signal" member).
using CrashException = PlatformFault;

constexpr int kAbortExitStatus = 150;

// Abort signal: message, CPU state, compiled stack, the "signal" report, then
// the process ends at once with status 150 for SIGABRT (128 + n for another).
void crash_handler(int signal);
// Fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE): message, access line for a memory
// fault, CPU state, compiled stack and the "crash" report; on return the signal's
// default action ends the process.
void seh_handler(const CrashException* exception);
// Normal end of the process: the "atexit" report.
void post_mortem_atexit();

bool host_install_abort_handler();
// The fault handlers on an alternate stack, and a terminate handler that notes
// the unhandled C++ exception as a breadcrumb and then aborts.
bool host_install_exception_filter();

// Gives the calling thread its own stack for the fault handler, so that its
// stack overflow is reported as well; for threads other than the one that
// installed the handlers (the audio callback, worker threads).
bool host_crash_thread_init();

// "  CpuState: A=... e=%u\n" from g_cpu on standard error.
void dump_cpu_state();

// The crash drill of OSTRELVANE_CRASH_TEST (read on the first call): the 120th
// call fires; "die" ends through Die, any other value raises a fault that the
// report shows as a write to address 0.
void host_report_crash_test_tick();
