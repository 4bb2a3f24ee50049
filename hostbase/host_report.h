// Host report: the rolling breadcrumb log of start-up progress and host events
// kept for crash reports, and the recorded fatal message.
#pragma once
#include <cstdio>

#include "base/types.h"

constexpr u32 kHostBreadcrumbCount = 160;
constexpr u32 kHostBreadcrumbText = 192;

struct HostBreadcrumb {
  u32 t_ms;  // milliseconds since the first breadcrumb of the process
  char text[kHostBreadcrumbText];
};

// Stores the game's name and version (each cut at 63 characters; null keeps
// the old value) and notes "host_report: %s %s".
void host_report_init(const char* game_name, const char* version);
// Keeps SDL's video and audio driver names for reports written after SDL has quit.
void host_report_note_sdl_drivers();
// Appends one printf-formatted note (cut at 191 characters) to the ring and
// prints it as "[host +S.MMMs] text" on stderr. Any thread.
void host_report_breadcrumb(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Points the runtime's breadcrumb hook at host_report_breadcrumb. The host
// calls it at start-up.
void host_report_install_hooks();
// Records the fatal message (cut at 511 characters) and notes "FATAL: %s".
void host_report_fatal(const char* message);
u8 host_report_has_fatal();

// Count of breadcrumbs ever written.
u32 host_report_breadcrumb_total();
// Copies the kept breadcrumbs, oldest first, up to `max`; returns how many.
u32 host_report_breadcrumb_events(HostBreadcrumb* out, u32 max);

// JSON string escaping of the crash reports: \t \n \r \" \\, other bytes below
// 0x20 as \u00XX. Bytes from 0x80 that form well-made UTF-8 pass unchanged; any
// other such byte is written as \u00XX (read as Latin-1), so the report stays
// valid JSON whatever the text holds. Stops before a character when fewer than
// six places of `out` would remain; always NUL-terminates.
void host_report_json_escape(const char* in, char* out, u64 capacity);
// Directory of preserved crash reports (default "."); an empty or null
// argument keeps the old one, longer texts are cut at 511 characters.
void host_report_set_output_directory(const char* directory);
// Writes the host report section into an open report file: "build", "os",
// "sdl", "modules", "breadcrumbs" and, when one was recorded, "fatal", each
// member at two-blank indent followed by a comma.
void host_report_dump_json(FILE* f);
// The system's crash dump of the process. This platform has no writer for one:
// always null (the report and its preserved copy carry what is known).
struct PlatformFault;
const char* host_report_write_minidump(const PlatformFault* exception);
// Copies a file to "crash_report_%Y%m%d_%H%M%S.json" (UTC) under the output
// directory; the new path (a static buffer) or null when either file fails.
const char* host_report_preserve_crash_copy(const char* path);
// UTC time of now in the given strftime form; "fallback" when it cannot be
// broken down.
void host_report_utc_text(char* out, u64 size, const char* format, const char* fallback);

// Writes the "breadcrumbs" member and, when one was recorded, the "fatal"
// member of the host report section (two-blank indent, each line ending ",").
void host_report_dump_breadcrumbs_json(FILE* f);
