// The campaign warp harness, for bounded unattended runs only: reads a plan of
// door warps (ZORVEK_CAMPAIGN_WARPS) and, from each planned frame tick on,
// makes the next door the hero touches lead to the planned door's destination
// by replacing the door data pointer the game's door routine is about to use.
// Refuses to run unless the run is bounded (OSTRELVANE_RUN_FRAMES) with silent
// audio; never ends the process.
#pragma once
#include "base/types.h"

struct CpuState;

// The last of the binding's before-frame hooks.
void ZorvekCampaignDebug_BeforeFrame();

// ---- for tests ----
// Parses a plan file for a run of `frames` frames: true with *count entries,
// else false with no entries; *line_number is the number of lines read (the
// refused line's number when one is refused).
struct CampaignWarp {
  u64 tick;
  u32 descriptor;
};
bool campaign_debug_parse_plan(const char* path, u64 frames, const u8* rom, u32 size, CampaignWarp* plan, u32* count,
                               u32* line_number, bool* unreadable);
bool campaign_debug_valid_descriptor(const u8* rom, u32 size, u32 descriptor);
// Forgets everything: the next frame decides afresh.
void campaign_debug_reset();
