// ZorvekNativeEndgame: the continuations of the endgame scene steps (the
// descriptors named after Brannic), the inline-table dispatcher's tail jump at
// $00:8106, the HUD call's tail jump at $00:80E6, the queue chain after the
// resource-loader steps, the script fixture, and the counters of the native
// music routines and the inline-table runner.
#pragma once
#include "game/natives/continuation_rom.h"
#include "game/natives/endgame_counters.h"

struct ZorvekEndgameStats {
  u64 calls[3];
  u64 armed[3];
  u64 proposals[3];
  u64 takes[3];
  u64 refusals;
  u64 brannic_wait_takes[13];
  u64 queue_ancestors;
  u64 hud_calls;
  u64 hud_armed;
  u64 hud_proposals;
  u64 hud_takes;
  u64 hud_refusals;
  u64 native_inline[kZorvekNativeInlineKinds];
  u64 script_fixture_applied;
  u64 native_music[kZorvekMusicServices];
  u64 native_music_refusals[kZorvekMusicServices];
};

constexpr u32 kZorvekEndgameDescriptors = 13;

unsigned ZorvekNativeEndgameDescriptors(AotContinuation* dst, unsigned capacity);
int ZorvekNativeEndgameSource(const AotContinuation* d);
int ZorvekNativeEndgameHook(u32 event, CpuState* cpu, u32 pc, u32 target, const AotContinuation* d, u16 stack,
                            AotResumeProposal* out);
void ZorvekNativeEndgameBeforeFrame();
int inline_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out);
int hud_tail(CpuState* cpu, u32 site, u32 target, AotResumeProposal* out);
void script_fixture_hook(CpuState* cpu, u32 pc);
const ZorvekEndgameStats* ZorvekNativeEndgameGetStats();
// Zeroes every record, counter and the fixture state (the switch is read again).
void zorvek_native_endgame_reset_for_tests();
