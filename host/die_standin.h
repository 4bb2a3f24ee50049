// Stand-in for the host's fatal-error exit until the host services land.
#pragma once

// Records the message for the crash report, writes "Error: %s\n" on standard
// error and ends the process with status 1 through the exit handlers.
[[noreturn]] void Die(const char* message);
