// The per-run tier-2 coverage manifest: one self-contained JSON document with the
// capture identity, every tier-dispatch discovery, the RAM routines that ran and the
// interpreter's instruction costs, rewritten whole through a ".tmp" sibling every 5 s
// of wall-clock time while capture is on, when capture is switched off, when the
// identity is reset and at process exit. Also the post-mortem fragments (execution
// share, coverage summary) and the installation of the capture services into the
// tier dispatcher. Main thread only.
#pragma once
#include <cstdio>
#include <ctime>

#include "base/types.h"

constexpr i64 kTier2ManifestIntervalSeconds = 5;
constexpr u32 kTier2TempPathBytes = 1100;

// Once per frame from the frame entry; only while capture is on.
void Tier2CoverageTick();
// The same with the wall-clock second given (tests).
void tier2_coverage_tick_at(i64 second);

// Writes the manifest to the capture's manifest path when capture is on and an
// identity exists.
void Tier2CoverageWriteDefaultManifest(const char* title);
void Tier2CoverageWriteManifest(const char* manifest_path, const char* title);
// Writes the old capture's last manifest, then clears the discovery table.
void Tier2CoverageReset();

// Post-mortem fragments (each a member line ending in ",\n").
void InterpExecutionShareDumpJson(FILE* f);
void Tier2CoverageDumpJson(FILE* f);

struct InterpExecutionShare {
  u64 interp_insns;
  u64 interp_cycles;
  u64 cpu_cycles;
  u64 master_cycles;
  u32 frame;
  double interp_cycle_pct;
  double aot_cycle_pct;
};
// Fills the record; returns the interpreted cycles.
u64 InterpExecutionShareGet(InterpExecutionShare* out);

// The discovery array body: each object on its own line after `indent` spaces.
void tier2_emit_discoveries(FILE* f, int indent);

// Installs the capture into the engine and the runtime: the tier dispatcher's capture
// services, the entry probe, the checkpoint hook (the default manifest of the
// registered title) and the manifest at process exit.
void tier2_coverage_install();

// Forgets the tick clocks and the verbose switch (tests).
void tier2_coverage_forget_for_tests();
