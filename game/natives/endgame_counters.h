// The counters the endgame module keeps for the native music routines and the
// inline-table runner, as those call them.
#pragma once
#include "base/types.h"

constexpr u32 kZorvekMusicServices = 7;
constexpr u32 kZorvekNativeInlineKinds = 6;

// The inline-table runner consumed a table natively: the inline witness is
// dropped and native_inline[index] (0 to 5) counted.
void ZorvekNativeEndgameConsumeInline(u32 index);
// A native music service (0 to 6) ran / was refused; other indexes are ignored.
void ZorvekNativeEndgameConsumeMusic(u32 service);
void ZorvekNativeEndgameRefuseMusic(u32 service);
