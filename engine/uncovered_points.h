// Points a bound native-block program does not cover, and targets a bound module has
// no translated body for, met by a run that is not strict
// (OSTRELVANE_NATIVE_ONLY unset or 0): each such step is interpreted and counted, each
// point (address, m, x, e) is reported once on stderr and recorded as an entry line in
// a point list, which tools/recomp --manifest reads back, so the next build of the
// program covers it. The lists live under OSTRELVANE_COVERAGE_DIR (default
// ./ostrelvane-coverage, or under LOCALAPPDATA when that is set), in a folder per
// image SHA-256: one per native-block program, DIR/SHA256/native-points-PROGRAM.entries,
// and the module's targets, DIR/SHA256/module-points.entries. A point in work RAM whose bytes are
// then an exact copy of a span of the image also records that span as a
// 'ram 7E:AAAA BB:AAAA LENGTH' line (hexadecimal length); code no span holds (built or
// changed there) is recorded by its bytes, 'ram 7E:AAAA bytes HEX'; either way the next
// build translates that code with its guard. Main thread only.
#pragma once
#include <string>

#include "guest/program_module.h"
#include "base/types.h"

struct UncoveredPointsStats {
  u64 steps;           // uncovered steps interpreted
  u64 points;          // distinct points met by this run
  u64 recorded;        // points in the list (earlier runs' and this run's)
  u64 writes;          // successful writes of the list
  u64 write_failures;  // writes that left the list as it was
};

// One uncovered step of `program` at pc24 in the widths before it.
void uncovered_points_note(const NativeBlockProgram* program, u32 pc24, u8 m, u8 x, u8 e);
// A call, jump or interrupt target the bound `module` has no body for, run interpreted
// (pc24 in the widths it is entered with): reported once and recorded the same way.
void uncovered_points_note_call(const ProgramModule* module, u32 pc24, u8 m, u8 x, u8 e);
// Writes the list when it has points not written yet; false when a write failed.
bool uncovered_points_flush();
void uncovered_points_stats_get(UncoveredPointsStats* out);
// The list's path (empty before the first uncovered step).
std::string uncovered_points_path();
// One line with the counters, when the run met any point.
void uncovered_points_summary();
// Forgets every point and the path without writing (tests).
void uncovered_points_forget_for_tests();
