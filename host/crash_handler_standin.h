// Stand-in for the crash handlers and the post-mortem report until they land.
#pragma once

// Installs the fatal-signal handler (exit status 128 + signal, stderr flushed).
void host_crash_handlers_install();
// The exit-time post-mortem writer registered with atexit.
void post_mortem_atexit();
