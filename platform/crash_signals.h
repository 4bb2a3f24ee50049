// Fatal-signal entry for crash reports: the host installs one handler for the
// signals that end a process abnormally (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT), and can print the native stack from inside it.
#pragma once
#include "base/types.h"

// Called once, on an alternate stack, with the signal number; the handler is
// reset to the default first, so a second fault ends the process. The handler
// should report and then end the process itself (e.g. _Exit(128 + signal)).
typedef void (*PlatformCrashHandler)(int signal);

bool platform_install_crash_handlers(PlatformCrashHandler handler);
// Writes the calling thread's native stack, one frame per line, to `fd`
// (async-signal-safe once warmed up; installing the handlers warms it up).
void platform_write_backtrace(int fd);
// Signal numbers the host names in its messages.
int platform_signal_abort();
int platform_signal_segv();

// What the system tells about a hardware fault (or a fault signal sent by a
// program): the signal, where it happened and, for a memory fault, the address
// touched and how.
enum PlatformFaultAccess : i32 {
  kFaultAccessUnknown = -1,
  kFaultAccessRead = 0,
  kFaultAccessWrite = 1,
  kFaultAccessExecute = 2,
};

struct PlatformFault {
  int signal;
  int code;            // the system's sub-code of the signal
  bool from_kernel;    // a real fault; false when a program sent the signal
  bool memory_fault;   // SIGSEGV or SIGBUS: fault_addr and access apply
  u64 pc, sp, fp;      // registers of the faulting thread, 0 when unknown
  u64 fault_addr;      // the address touched (memory faults)
  i32 access;          // PlatformFaultAccess
};

typedef void (*PlatformFaultHandler)(const PlatformFault* fault);

// SIGSEGV, SIGBUS, SIGILL and SIGFPE go to `handler` on an alternate stack,
// once per signal (the disposition is reset first). When the handler returns,
// the process ends through the signal's default action. A handler that has
// not finished after ten seconds is ended by an alarm.
bool platform_install_fault_handlers(PlatformFaultHandler handler);
// SIGABRT goes to `handler` on the alternate stack; same contract.
//
// The alternate stack belongs to the thread that installs the handlers. Any
// other thread gets its own with this call (so that a stack overflow there is
// reported too); true when the thread has one afterwards.
bool platform_install_abort_handler(PlatformCrashHandler handler);
bool platform_crash_thread_init();

// Ends the process at once with the status: no exit handlers, no flush.
[[noreturn]] void platform_exit_now(int status);
// Sends a fatal signal to the calling thread (the crash drill).
void platform_raise_segv();

// The calling thread's native return addresses, innermost first; returns how many.
int platform_backtrace(void** frames, int max);
// Symbol of a code address: the symbol name, demangled once a handler is
// installed (empty when the module exports none at that address) and the path of the module that holds it. False when
// the address lies in no loaded module.
bool platform_symbolize(const void* pc, char* name, u64 name_size, char* module, u64 module_size);
// The frame and stack pointer of the caller, for a report without a fault context.
u64 platform_current_frame_pointer();
u64 platform_current_stack_pointer();
