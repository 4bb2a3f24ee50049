// MSU-1: the CD-quality audio and data extension at $2000-$2007. Numbered PCM
// tracks and one data file come from a pack on disk; the host renderer mixes
// the playing track into its output at the host rate.
#pragma once
#include <cstdio>

#include "base/types.h"

enum : u32 {
  kMsu1PathMax = 1024,           // basePath, terminator included
  kMsu1ResolvedPathMax = 1056,   // a track path from the resolver
  kMsu1TrackRate = 44100,
  kMsu1PlaybackBytes = 32,
};

struct Msu1State {
  u8 enabled;          // OSTRELVANE_MSU1 was set
  u8 awaitingRomPath;  // the pack base is to come from the ROM path
  u8 baseKnown;        // basePath holds the pack base
  char basePath[kMsu1PathMax];
  FILE* trackFile;     // the open PCM track, or null
  u32 loopFrame;       // loop point in stereo frames
  u32 dataStart;       // byte offset of the first frame: 8 with the header, 0 without
  u32 trackFrames;     // whole frames after dataStart when the track was opened
  u8 playing;          // status bit 4
  u8 repeat;           // status bit 5
  u8 missing;          // status bit 3: the selected track could not be opened
  u8 volume;
  u16 trackLatch;      // the value written at $2004
  u16 track;
  u8 trackSelected;
  FILE* dataFile;      // the open data file, or null (register thread only)
  u8 dataOpenTried;
  u8 seekBytes[4];
};

extern Msu1State g_msu1;

// Maps a track number to a file path; true with a non-empty, terminated path
// in `buffer` (of `size` bytes), anything else counts as a missing track.
typedef bool (*Msu1TrackResolver)(void* context, const char* base, u32 track, char* buffer, u64 size);

// The host's output rate, installed by the audio renderer; without one the
// mixer assumes the DSP's own 32,040 Hz.
typedef double (*Msu1OutputRateSource)();

// Set-up (msu1.cpp)
void msu1_init();
void msu1_set_rom_path(const char* path);
bool msu1_enabled();
void msu1_set_track_resolver(Msu1TrackResolver resolver, void* context);
void msu1_set_output_rate_source(Msu1OutputRateSource source);

// Registers $2000-$2007 (address & 7); inert unless enabled with a base.
u8 msu1_read(u32 address);
void msu1_write(u32 address, u8 value);

// Adds the playing track to `count` interleaved stereo frames in place.
// The caller (the host renderer) holds the audio lock.
void msu1_mix(i16* frames, int count);

// Playback capture and restore ("MSUP", 32 bytes little-endian).
struct Msu1Playback {
  char magic[4];
  u8 version;
  u8 flags;           // bit 0 trackSelected, 1 playing, 2 repeat, 3 missing
  u8 volume;
  u8 trackLatch;      // low byte
  u16 track;
  u8 reserved[6];
  u64 framesConsumed;
  double phase;
};
void msu1_capture_playback(Msu1Playback* record);
bool msu1_playback_state_valid(const Msu1Playback* record);
bool msu1_restore_playback(const Msu1Playback* record);
bool msu1_seek_playback(u64 position);
void msu1_playback_encode(const Msu1Playback* record, u8 out[kMsu1PlaybackBytes]);
void msu1_playback_decode(const u8 in[kMsu1PlaybackBytes], Msu1Playback* record);
u64 msu_get64(const void* p);
