// Audio output: SDL's pull callback turns rendered blocks of the DSP ring into
// the bytes the device asks for; the producer wait keeps the emulation from
// running too far ahead; the master volume and the pause and reset of the
// audio timeline.
#pragma once
#include "base/types.h"

constexpr u32 kAudioPrimeSamples = 2136;     // the callback starts taking samples above 2135
constexpr u32 kAudioProducerHighWater = 4096;  // the producer waits above this
constexpr u32 kAudioProducerGiveUpMs = 250;
// Until the device has played its first second: a sound server can take that
// long to start taking samples, and what is produced meanwhile would be lost.
constexpr u32 kAudioStartGiveUpMs = 2000;

extern i32 g_frames_per_block;
extern i32 g_sdl_audio_mixer_volume;
extern u32 g_audio_device;  // SDL device id, 0 when not open
extern bool g_title_overlay_audio;

// The title-music trace (OSTRELVANE_TITLE_MUSIC_TRACE): what the audio thread
// did while modal audio kept the game's music running. Under the audio lock.
struct HostTitleMusicTrace {
  bool on;
  u64 spc_cycles;      // audio processor cycles run by the callback
  u64 mixed_frames;    // output frames rendered
  u64 nonzero_values;  // non-zero samples among them
};
extern HostTitleMusicTrace g_title_music_trace;

// Rounded output frames that match 534 ring frames.
i32 host_audio_frames_per_block(i32 rate);
// (volume * 128 + 48) / 100 for the volume limited to 0..100.
i32 host_audio_mixer_volume(i32 volume);

// Opens the stream on the default playback device with AudioFreq; false (with
// the SDL error in `error`) when no device opened.
bool host_audio_open(i32 freq, i32 samples, const char** error);
void host_audio_close();
// The callback body: fills `len` bytes.
void host_audio_fill(u8* stream, int len);
void AudioStreamCallback(void* user, u8* stream, int len);
void HostWaitForAudioProducer();
// True while a playing device has drained the ring below the fill target: the
// frames that came late must be made up, not skipped, or the sound runs dry.
bool host_audio_needs_frames();
void ResetAudioTimeline();
void SetAudioPaused(bool paused);
void HandleVolumeAdjustment(int steps);
int ostrelvane_desktop_get_volume();
void ostrelvane_desktop_set_volume(int volume);
u64 host_audio_timeline_generation();

// The producer wait against an injected ring probe and sleeper (tests): the probe
// gives the available samples and the read counter, under the lock.
struct HostAudioWaitProbe {
  void (*read_ring)(void* user, u32* available, u32* read_counter);
  void (*sleep_ms)(void* user, u32 ms);
  u64 (*now_ms)(void* user);
  void* user;
  u32 give_up_ms;  // 0: kAudioProducerGiveUpMs
};
// True when it returned with the ring at or below the high water (false: it gave
// up on a consumer that stopped reading).
bool host_audio_wait_for_producer_with(const HostAudioWaitProbe* probe);
// How many of the ring's oldest frames are silent, leaving at least `keep`.
struct Dsp;
u32 host_audio_leading_silence(const Dsp* dsp, u32 keep);
void host_audio_forget_stall_for_tests();
