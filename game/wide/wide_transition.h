// The wide-frame transition hold: the last fully bright, widened picture is
// kept and, while the next room loads (or in the one frame in which the room
// number already changed), shown in place of the narrow console picture,
// dimmed to the brightness the game fades through. With
// ZORVEK_TRANSITION_REPORT set, a JSON report of the holds and a phase trace
// is written to that file at exit.
#pragma once
#include "base/types.h"

// Forgets the saved picture.
void ZorvekTransition_Reset();
// An incoming room's mosaic frame: retires the saved picture.
void ZorvekTransition_ObserveIncoming(u64 generation, u32 frame);
// The last step of the wide frame. `coherent`: the frame was widened without a
// fallback; `room_token`: room number + 1 when the room is known exactly, else
// 0. Returns 1 when the held picture was drawn into dst, else 0 (dst as drawn).
int ZorvekTransition_Apply(u32* dst, int dst_pitch, int width, int height, u64 generation, bool coherent,
                           bool loading, u8 inidisp, u32 room_token, u32 frame);
