// Fatal-signal entry for crash reports: the host installs one handler for the
// signals that end a process abnormally (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT), and can print the native stack from inside it.
#pragma once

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
