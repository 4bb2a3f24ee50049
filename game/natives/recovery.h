// ZorvekNativeRecovery: the continuation descriptors of the title (the 21 of
// the main recovery loops, boss wait, death flash and boss script, then the
// revival and endgame ones), registered each frame until the engine accepts
// them; the validator that re-checks the ROM each descriptor relies on; the one
// continuation hook with its two chains (recovery and boss script) into which the
// revival, camera-tail and endgame handlers plug; and the exit-time report.
#pragma once
#include <string>

#include "game/natives/continuation_rom.h"

constexpr u32 kZorvekRecoveryStatic = 21;
constexpr u32 kZorvekRecoveryArray = 64;

struct ZorvekRecoveryCounts {
  u64 takes[2];  // [main, render]
  u64 hp_to_mp[2];
  u64 mp_to_plx[2];
  u64 refusals[2];
  u64 render_takes[2];  // death flash [$01:9321 owner, $01:B449 owner]
  u64 wait_takes[2];
  u32 registered;
  u32 registration_attempts;
  u64 failed_source_mask;
};

struct ZorvekScriptCounts {
  u64 dialogue_takes;
  u64 audio_takes;
  u64 reload_takes;
  u64 wait_takes[5];
  u64 ancestor_returns[5];
  u64 refusals;
};

void ZorvekNativeRecovery_BeforeFrame();
int recovery_source(const AotContinuation* d);
int recovery_hook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                  AotResumeProposal* out);

// The descriptor array as registration builds it; returns the count (35).
u32 zorvek_recovery_build(AotContinuation* dst, u32 capacity);
// The 21 static rows, in registration order.
const AotContinuation* zorvek_recovery_static_rows();

const ZorvekRecoveryCounts* zorvek_recovery_counts();
const ZorvekScriptCounts* zorvek_recovery_script_counts();
bool zorvek_recovery_configured();
// The report's one line (with its newline), and its writer to a path.
std::string zorvek_recovery_report_text();
bool zorvek_recovery_write_report(const char* path);
// Zeroes the module's state and those of the plug-ins; the report switch is
// read again at the next frame.
void zorvek_native_recovery_reset_for_tests();
