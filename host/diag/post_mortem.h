// The post-mortem report "last_run_report.json", written in the working
// directory at every end of a run (normal exit, abort signal, fault), with a
// dated "crash_report_*.json" copy kept after a crash or a recorded fatal error.
#pragma once
#include <cstdio>

#include "platform/crash_signals.h"

// A title's own report section: writes complete members, each ending ",\n".
typedef void (*RecompPostMortemSectionFn)(FILE* file);
void recomp_post_mortem_set_game_section(RecompPostMortemSectionFn callback);

// Writes the report; `reason` is "atexit", "signal" or "crash" (null: "unknown");
// the fault is given only for "crash". Reports from several threads are taken
// one at a time.
void recomp_post_mortem_dump(const char* reason, const PlatformFault* exception);

// The "threads" member, the report's last: every thread of the process with
// its name; the calling thread also with its registers and native frames (from
// the fault when given). Other threads are never stopped, so their registers
// and frames are left empty.
void dump_all_threads_json(FILE* file, const PlatformFault* exception);

// Once the working directory is settled: says in one line when the run before
// left no report (its marker is still there) and marks this run as started;
// the report written at this run's end removes the mark. True when the run
// before did not finish.
bool host_run_marker_begin();

// Registers post_mortem_atexit with atexit (once); for start-up.
void host_install_post_mortem_atexit();
