// End to end through the frame entry: an assembled program hands a sound program
// to the audio unit through the boot ROM's port handshake (every poll a catch-up,
// every write a stamped queue entry), the program plays a square tone, and the
// tone reaches the 48 kHz capture at its pitch.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "frame_driver_fixture.h"
#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "runtime/audio_wav.h"
#include "snes/apu.h"
#include "snes/snes.h"
#include "snes/spc.h"

namespace {

TEST(AudioTone, UploadedSoundProgramPlaysItsToneIntoTheCapture) {
  ASSERT_TRUE(frame_test::boot_fixture("apu_tone"));
  u8 saved_extended = g_extended_frame_timing;
  RtlEnableExtendedFrameTiming();
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("audio_tone_" + std::to_string(std::random_device{}()) + ".wav");
  ASSERT_TRUE(rtl_audio_wav_begin(path.c_str(), 48000));
  int started_at = -1;
  for (int f = 0; f < 240; f++) {
    RtlRunFrame(0);
    ASSERT_TRUE(rtl_audio_wav_frame());
    if (started_at < 0 && g_ram[0x10] == 0x5A) started_at = f;
  }
  u64 frames = rtl_audio_wav_frames_written();
  ASSERT_TRUE(rtl_audio_wav_end());
  g_extended_frame_timing = saved_extended;
  std::vector<u8> b = zvtest::read_file(path.string());
  std::filesystem::remove(path);

  ASSERT_GE(started_at, 0) << "the handshake finished";
  EXPECT_LT(started_at, 10);
  EXPECT_EQ(g_snes->apu->spc->pc, 0x028A) << "the sound program idles at its end";
  ASSERT_EQ(b.size(), 44 + frames * 4);
  auto left = [&](u64 i) { return (i16)(b[44 + i * 4] | b[45 + i * 4] << 8); };
  u64 from = frames - 2 * 48000, crossings = 0;
  int sign = 0;
  double level = 0;
  for (u64 i = from; i < frames; i++) {
    i16 v = left(i);
    level += std::abs((int)v);
    int s = v > 0 ? 1 : v < 0 ? -1 : 0;
    if (s && sign && s != sign) crossings++;
    if (s) sign = s;
  }
  EXPECT_GT(level / 96000, 1000.0) << "audible";
  double hz = crossings / 2.0 / 2.0;
  RecordProperty("tone_hz", std::to_string(hz));
  EXPECT_NEAR(hz, 32040.0 / 32, 32040.0 / 32 * 0.01);
}

}  // namespace
