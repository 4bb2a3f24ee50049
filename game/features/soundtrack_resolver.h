// The replacement soundtrack's track resolver, as MSU-1 calls it. A small
// stand-in: the soundtrack feature proper sets its own pack prefix.
#pragma once
#include "base/types.h"

// Writes "<prefix>-<track>.pcm" into `buffer` (ignoring the context and the
// MSU-1 base); true when the prefix is not empty and the name fitted.
bool resolve_track(void* context, const char* base, u32 track, char* buffer, u64 size);

// The soundtrack's pack prefix (folder and stem); null or empty falls back
// to the value of OSTRELVANE_MSU1.
void soundtrack_set_pack_prefix(const char* prefix);
