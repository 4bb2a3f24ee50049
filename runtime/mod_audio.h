// Mod audio voices: a small sample player that mixes registered PCM clips on
// top of the console's output. Up to 64 clips, eight voices.
#pragma once
#include "base/types.h"

enum : u32 {
  kModAudioMaxClips = 64,
  kModAudioVoices = 8,
  kModAudioMinRate = 8000,
  kModAudioMaxRate = 192000,
  kModAudioMaxClipSamples = 8388608,     // frames x channels of one clip
  kModAudioMaxTotalBytes = 16777216,     // all registered clips together
  kModAudioMaxGain = 200,                // percent
  kModAudioPitchUnit = 1024,             // the clip's own speed
  kModAudioMinPitch = 256,
  kModAudioMaxPitch = 4096,
};

// Clips. Returns the new clip id (1-64) or 0 when refused.
u32 snes_mod_audio_register_pcm_s16(const i16* samples, u32 frames, u32 rate, u32 channels);
void snes_mod_audio_unregister(u32 clip_id);

// Voices. Gains are percent (clamped to 0-200); handles are 0 when refused.
bool snes_mod_audio_play(u32 clip_id, int gain);
u32 snes_mod_audio_play_voice(u32 clip_id, int gain);
u32 snes_mod_audio_play_loop(u32 clip_id, int gain, u32 loop_start, u32 loop_end);
bool snes_mod_audio_set_voice_gain(u32 handle, int gain);
bool snes_mod_audio_set_voice_pitch(u32 handle, int pitch);
void snes_mod_audio_stop_voice(u32 handle);
bool snes_mod_audio_voice_active(u32 handle);

// Stops every voice (loads and resets); clips stay registered.
void snes_mod_audio_stop_all();
// How many times every voice was stopped at once; read without the lock.
u32 snes_mod_audio_reset_generation();

// Adds all voices to `frames` interleaved frames of 1 or 2 channels. The
// caller (the host renderer) holds the audio lock.
void snes_mod_audio_mix(i16* buffer, int frames, int output_rate, int channels);
