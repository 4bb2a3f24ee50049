// Immediate exits with a fixed status for a broken native-code contract. The
// player's battery RAM is written first, so in-game progress survives.
#pragma once

// Installs the function that writes the battery RAM before a fixed-status exit
// (the save-slot code installs it once the cartridge is loaded).
void RtlSetFatalExitBatteryWriter(void (*fn)());

// Flushes stdout and stderr, writes the battery RAM, then ends the process at once
// with the status, without exit handlers.
[[noreturn]] void RtlFatalExit(int status);
