// The replacement soundtrack's volume, 0-100, kept by the settings key
// SoundtrackVolume (the options overlay and the settings reader set it).
#pragma once

void ZorvekSoundtrack_SetVolume(int volume);  // clamped to 0-100
int ZorvekSoundtrack_GetVolume();             // 100 until set
