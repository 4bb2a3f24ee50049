// Immediate exits with a fixed status for a broken native-code contract. The
// player's battery RAM is written first, so in-game progress survives.
#pragma once

// Installs the function that writes the battery RAM before a fixed-status exit
// (the save-slot code installs it once the cartridge is loaded).
void RtlSetFatalExitBatteryWriter(void (*fn)());

// For harnesses that feed refused input to a reader in-process: called with the
// status once the streams are flushed, before anything else; a hook that does
// not return (it jumps back into the harness) keeps the process running.
void RtlSetFatalExitHook(void (*hook)(int status));

// Flushes stdout and stderr, writes the battery RAM, then ends the process at once
// with the status, without exit handlers.
[[noreturn]] void RtlFatalExit(int status);
