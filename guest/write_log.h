// Diagnostic write loggers, switched on by environment variables and costing one null
// test per bus write when off (the bus hook is installed only when a logger is asked
// for). The scoped logger records every bus write made while a chosen translated
// routine runs, framed by the registers at its entry and exit (OSTRELVANE_WLOG). The
// address logger records every write to a window of 16-bit addresses from the bus
// and from the console's own WRAM writes (OSTRELVANE_WLOG_ADDR), optionally with
// registers and direct-page cells, and can end the process with status 42 when a
// chosen WRAM byte receives a large enough value. Emulation thread only.
#pragma once
#include <cstdio>

#include "base/types.h"

constexpr int kWlogHaltExitStatus = 42;
constexpr int kWlogDefaultMaxScopes = 3;
constexpr u64 kWlogDefaultLineCap = 2000000;
constexpr int kWlogRecentDumpEntries = 512;

// --- scoped logger
bool wlog_scope_available();
void wlog_scope_enter(const char* name);
void wlog_scope_exit();
// The compiled call stack's side: a frame pushed at `frame_index` opens a scope when
// none is open and its name has the configured prefix; popping that frame closes it.
void wlog_frame_pushed(const char* name, int frame_index);
void wlog_frame_popped(int frame_index);
// True while both of those would do nothing: the logger's variables were read and
// name no log, and no scope is open. The call stack asks it before calling them.
extern bool g_wlog_frames_quiet;

// --- address logger
void wlog_addr_note_via(u8 bank, u16 addr, u16 value, int width, const char* via);
// The console's WRAM write-log hook: bank $7E or $7F by the offset, width 1.
void wlog_addr_note_direct(u32 wram_offset, u8 value, const char* via);
void wlog_addr_lazy();

// Every bus write (the bus's write-logger hook): both loggers.
void wlog_bus_write(u8 bank, u16 addr, u16 value, int width);

// Prints the engine's most recent instructions before a halt (installed by the engine).
typedef void (*WlogRecentDumpHook)(int entries, FILE* out);
void wlog_set_recent_dump_hook(WlogRecentDumpHook hook);

// Installs the bus and console hooks when OSTRELVANE_WLOG or OSTRELVANE_WLOG_ADDR is
// set; nothing otherwise. True when installed.
bool wlog_install();

// Closes the files and forgets the configuration (tests).
void wlog_forget_for_tests();
