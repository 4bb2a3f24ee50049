// Offline capture of host audio: after every emulated frame, renders everything
// the S-DSP produced during it at the capture rate (no device buffering, so the
// file starts when the sound does) and appends it to a 16-bit stereo PCM WAV file,
// so sound can be checked without a sound card. One capture at a time, on the
// emulation thread.
#pragma once
#include "base/types.h"

// The 44-byte header of a 2-channel 16-bit PCM file at `rate` with `data_bytes`
// bytes of samples.
void rtl_audio_wav_header(u8 out[44], u32 rate, u32 data_bytes);

// Writes `frames` interleaved stereo frames at `rate` to `path` as a whole 16-bit
// PCM file (replacing it); false when it cannot be written completely. *opened
// tells whether the file could be opened at all.
bool rtl_audio_wav_write(const char* path, u32 rate, const i16* interleaved, u64 frames, bool* opened = nullptr);

// Opens `path` (replacing it) and sets the renderer's output rate to `rate`.
// False, with "[audio] ..." on stderr, when the file cannot be written or a
// capture is already open.
bool rtl_audio_wav_begin(const char* path, u32 rate);
// Renders what the S-DSP produced since the last call.
bool rtl_audio_wav_frame();
// Completes the header and closes the file; false when writing failed.
bool rtl_audio_wav_end();
bool rtl_audio_wav_active();
// Output frames written so far.
u64 rtl_audio_wav_frames_written();
