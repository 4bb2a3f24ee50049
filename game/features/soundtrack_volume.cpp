// The replacement soundtrack's volume. Owns only the value.
#include "game/features/soundtrack_volume.h"

namespace {
int s_volume = 100;
}

void ZorvekSoundtrack_SetVolume(int volume) { s_volume = volume < 0 ? 0 : volume > 100 ? 100 : volume; }

int ZorvekSoundtrack_GetVolume() { return s_volume; }
