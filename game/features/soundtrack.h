// The replacement soundtrack: recorded tracks played through the emulated
// MSU-1 in place of the game's sequenced music, with its savestate chunk
// "ZVA1", and a probe that logs every music command.
#pragma once
#include "game/features/soundtrack_volume.h"
#include "base/types.h"

struct StateStream;

constexpr u32 kZorvekSoundtrackChunkBytes = 16;

void ZorvekSoundtrack_Reset();
// Checks a savestate buffer `length` bytes long whose last 16 bytes past the
// snapshot are the chunk; false refuses the load.
bool ZorvekSoundtrack_Preflight(const u8* data, u64 length);
void ZorvekSoundtrack_SaveExtra(StateStream* stream);
void ZorvekSoundtrack_LoadExtra(StateStream* stream);
void ZorvekSoundtrack_OnStateLoaded(u32 version);

// ---- exposed for the tests ----
// The cue of a music event when the ROM's music table agrees: its track
// number (0 when none) with the bank and command bytes.
u32 zorvek_soundtrack_cue_info(u32 event, u8* bank0, u8* bank1, u8 command[3]);
u16 zorvek_soundtrack_chunk_check(const u8* chunk);
bool zorvek_soundtrack_chunk_valid(const u8* chunk);
// The event being played, 0 for none.
u32 zorvek_soundtrack_playing_event();
