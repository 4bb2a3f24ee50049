// Offline capture of host audio into a WAV file, frame by frame.
#include "runtime/audio_wav.h"

#include <cstdio>
#include <vector>

#include "runtime/audio_render.h"
#include "base/le_bytes.h"
#include "snes/dsp.h"

namespace {

// Turns rendered sound into PCM WAV files, either in one call from a ready sample array or as a
// capture that grows frame by frame. A capture opens the file and puts down a header for zero
// frames, appends what the renderer returns on each frame call, and at the end rewrites the header
// with the counted total. Begin, frame and end share the file, the rate, the count and a failure
// flag that sticks until the next begin.
std::FILE* s_file = nullptr;
u32 s_rate = 0;
u64 s_frames = 0;
bool s_failed = false;
std::vector<i16> s_buffer;

// The 44-byte header of a 2-channel 16-bit PCM file holding `frames` frames.
void write_header(u64 frames) {
  u64 bytes = frames * 4;
  // Capped so that the RIFF size, data + 36, still fits 32 bits: 1073741815 frames would need
  // 4294967260 bytes, so the field holds 4294967259 instead.
  u32 data = bytes > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu - 36 : (u32)bytes;
  u8 h[44];
  rtl_audio_wav_header(h, s_rate, data);
  if (std::fseek(s_file, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, s_file) != sizeof h) s_failed = true;
}

}  // namespace

void rtl_audio_wav_header(u8 h[44], u32 rate, u32 data) {
  const char* tags = "RIFF....WAVEfmt ";
  for (int i = 0; i < 16; i++) h[i] = (u8)tags[i];
  // The RIFF size leaves out the 8 bytes up to its own end: 44 - 8 = 36, plus the samples. This
  // also overwrites the four dots copied above.
  le_put32(h + 4, 36 + data);
  le_put32(h + 16, 16);
  le_put16(h + 20, 1);  // PCM
  le_put16(h + 22, 2);
  le_put32(h + 24, rate);
  // Bytes per second: 2 channels of 2 bytes, so 48000 Hz gives 192000.
  le_put32(h + 28, rate * 4);
  le_put16(h + 32, 4);
  le_put16(h + 34, 16);
  h[36] = 'd', h[37] = 'a', h[38] = 't', h[39] = 'a';
  le_put32(h + 40, data);
}

namespace {

// Appends `samples` 16-bit samples, little-endian; false on a short write.
bool write_samples(std::FILE* f, const i16* samples, size_t count) {
  if (count == 0) return true;
  std::vector<u8> bytes(count * 2);
  for (size_t i = 0; i < count; i++) le_put16(&bytes[i * 2], (u16)samples[i]);
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace

bool rtl_audio_wav_write(const char* path, u32 rate, const i16* interleaved, u64 frames, bool* opened) {
  if (opened) *opened = false;
  if (!path || (!interleaved && frames)) return false;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  if (opened) *opened = true;
  u8 header[44];
  rtl_audio_wav_header(header, rate, (u32)(frames * 4));
  bool ok = std::fwrite(header, 1, sizeof header, f) == sizeof header && write_samples(f, interleaved, frames * 2);
  // The close comes first in the test so that it runs even after a failed write, and it can itself
  // report a failed flush.
  return std::fclose(f) == 0 && ok;
}

bool rtl_audio_wav_begin(const char* path, u32 rate) {
  if (s_file) {
    std::fprintf(stderr, "[audio] a WAV capture is already open\n");
    return false;
  }
  if (!path || rate < kAudioMinOutputRate || rate > kAudioMaxOutputRate) {
    std::fprintf(stderr, "[audio] WAV capture needs a path and a rate of 8000 to 192000\n");
    return false;
  }
  s_file = std::fopen(path, "wb");
  if (!s_file) {
    std::fprintf(stderr, "[audio] cannot write %s\n", path);
    return false;
  }
  s_rate = rate;
  s_frames = 0;
  s_failed = false;
  write_header(0);
  RtlSetAudioOutputRate(rate);
  return !s_failed;
}

bool rtl_audio_wav_frame() {
  if (!s_file) return false;
  // The S-DSP ring holds at most kDspRingFrames frames.
  const int most = (int)(kDspRingFrames * (double)s_rate / kAudioDspRate) + 2;
  s_buffer.resize((size_t)most * 2);
  int n = RtlRenderAudioCapture(s_buffer.data(), most, 2);
  // Nothing rendered is no error; the answer still reports an earlier failed write.
  if (n <= 0) return !s_failed;
  if (!write_samples(s_file, s_buffer.data(), (size_t)n * 2)) s_failed = true;
  s_frames += (u64)n;
  return !s_failed;
}
bool rtl_audio_wav_end() {
  if (!s_file) return false;
  write_header(s_frames);
  if (std::fclose(s_file) != 0) s_failed = true;
  s_file = nullptr;
  if (s_failed) std::fprintf(stderr, "[audio] writing the WAV capture failed\n");
  return !s_failed;
}

bool rtl_audio_wav_active() { return s_file != nullptr; }
u64 rtl_audio_wav_frames_written() { return s_frames; }
