// The desktop program's command line: the ROM (positional or --rom), the
// settings file, an input script, a frame-dump folder, a savestate to resume
// from, a save folder, the coverage-capture switches and three launch flags.
// The parser fills HostArgs, makes the path options absolute, compacts the
// argument vector to what it did not recognise and reports errors with the
// usage text on stderr. It never exits by itself.
#pragma once
#include <cstdio>

#include "base/types.h"

constexpr u32 kHostArgsPathBytes = 1024;

struct HostArgs {
  const char* rom_path;
  const char* config_path;
  const char* script_path;
  const char* framedump_dir;
  const char* resume_state_path;
  const char* save_root;  // always the argument as given
  i32 paused;
  i32 launcher;
  i32 no_launcher;
  i32 expose_coverage_mod;
  i32 coverage_capture;  // -1 not given, 0 off, 1 on
  i32 help;
  // Absolute forms of the five path options; each pointer above points into its
  // buffer when the path could be made absolute, else at the argument.
  char rom_abs[kHostArgsPathBytes];
  char config_abs[kHostArgsPathBytes];
  char script_abs[kHostArgsPathBytes];
  char framedump_abs[kHostArgsPathBytes];
  char resume_state_abs[kHostArgsPathBytes];
};

// 1 when parsing succeeded (also when help was asked for), 0 on an error already
// reported; any null argument gives 0. On return argc/argv describe the compacted
// vector: the first entry, then every entry that was not recognised, then null.
int ostrelvane_host_args_parse(int* argc, char*** argv, HostArgs* args);
// Scans entries 1..argc-1: the first "-x..." entry is reported as
// "unknown option: %s\n\n" followed by the usage; returns 0 then, else 1.
int ostrelvane_host_args_reject_unknown(int argc, char** argv, const char* program, const char* extra);
// The usage on stderr: "usage: %s [options] [<rom>]\n\n", the option block,
// then `extra` when non-empty.
void ostrelvane_host_args_usage(const char* program, const char* extra);
// The same text on another stream (--help answers on standard output).
void ostrelvane_host_args_usage_to(std::FILE* out, const char* program, const char* extra);
// The option block alone (1204 characters).
extern const char kHostArgsOptionBlock[];
