// The game's savestate extras: after the runtime's snapshot and the soundtrack's
// 16-byte "ZVA1" chunk comes the "ZVE2" execution-state chunk, which ends the
// file:
//   header (16 bytes, little-endian): "ZVE2", u32 version 3, u32 body length n,
//     u32 FNV-1a 32 of the n body bytes
//   body: u32 resume PC of the beam frame driver (0 = none), u8 WAI flag, three
//     zero bytes, the picture unit's 44 latch bytes, the runtime's execution-state
//     chunk, the picture unit's raster-state block "PRJ1"
// A load reads and checks everything and loads the raster state; the execution
// state, the driver's record and the latches wait for the after-load hook.
#pragma once
#include "base/types.h"

struct StateStream;

constexpr u32 kZve2HeaderBytes = 16;
constexpr u32 kZve2Version = 3;
constexpr u32 kZve2CursorBytes = 52;  // driver record and latches

const char* ZorvekState_Identity();
bool ZorvekState_Preflight(const u8* data, u64 length);
void ZorvekState_SaveExtra(StateStream* stream);
void ZorvekState_LoadExtra(StateStream* stream, u32 version);
void ZorvekState_OnLoaded(u32 version);
// Loads whose execution data was applied, savestate and rollback alike.
u64 ZorvekState_LoadGeneration();

// Whether a 24-bit guest address may serve as a resume PC.
bool cpu_pc24_resumable(u32 pc);
// The body checks of a chunk: header fields, digest, cursor, execution chunk and
// raster block.
bool zorvek_state_valid_body(const u8* header, const u8* body, u64 n);
