// Helpers of the achievement sounds (their entry points are declared with the
// game's other menu services in menus.h).
#pragma once
#include <cstddef>
#include <vector>

#include "base/types.h"

constexpr u32 kAchievementChimeSamples = 31200;  // 0.65 s at 48 kHz
// The chime: C5, E5 and G5 triangle notes 105 ms apart, each 0.4 s long.
void zorvek_achievement_chime(i16* out);
// Checks a whole WAV file (16-bit PCM, mono or stereo, 8-96 kHz, at most 8 s)
// and decodes it to signed 16-bit mono 48 kHz bytes; false (out empty) when
// the file breaks any rule.
bool zorvek_achievement_wav_decode(const u8* file, size_t size, std::vector<u8>* out);
