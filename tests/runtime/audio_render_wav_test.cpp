// Offline capture: an S-DSP voice playing a 32-sample square wave, driven frame
// by frame on the timeline, comes out of the renderer into a 48 kHz stereo WAV
// with the header filled in, from the first frame on and with the tone at its pitch.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "audio_test_console.h"
#include "runtime/audio_wav.h"
#include "tests/support/support.h"

using audiotest::AudioConsole;

namespace {

u32 rd16(const std::vector<u8>& b, size_t at) { return (u32)(b[at] | b[at + 1] << 8); }
u32 rd32(const std::vector<u8>& b, size_t at) { return rd16(b, at) | rd16(b, at + 2) << 16; }

class AudioWav : public AudioConsole {
 protected:
  std::filesystem::path path;
  void SetUp() override {
    AudioConsole::SetUp();
    path = std::filesystem::temp_directory_path() / ("audio_wav_" + std::to_string(std::random_device{}()) + ".wav");
  }
  void TearDown() override {
    if (rtl_audio_wav_active()) rtl_audio_wav_end();
    std::filesystem::remove(path);
    AudioConsole::TearDown();
  }
  // Voice 0: a square wave of 32 samples (two BRR blocks, +7 and -7), at the
  // S-DSP's own rate: one period every 32 output frames of the S-DSP.
  void square_voice() {
    u8* ram = apu->audioRam;
    ram[0x0200] = 0x00, ram[0x0201] = 0x03, ram[0x0202] = 0x00, ram[0x0203] = 0x03;
    for (int b = 0; b < 2; b++) {
      u8* block = ram + 0x0300 + b * 9;
      block[0] = (u8)(0xA0 | (b ? 0x03 : 0x00));
      std::memset(block + 1, b ? 0x99 : 0x77, 8);
    }
    const std::pair<u8, u8> regs[] = {{0x00, 0x40}, {0x01, 0x40}, {0x02, 0x00}, {0x03, 0x10}, {0x04, 0x00},
                                      {0x05, 0x8F}, {0x06, 0xE0}, {0x0C, 0x50}, {0x1C, 0x50}, {0x5D, 0x02},
                                      {0x6C, 0x20}, {0x4D, 0x00}, {0x2C, 0x00}, {0x3C, 0x00}, {0x4C, 0x01}};
    for (auto [r, v] : regs) dsp_write(dsp, r, v);
  }
  void run_frames(int n) {
    for (int f = 0; f < n; f++) {
      rtl_apu_frame_begin();
      g_cpu.master_clock += 357368;
      snes_frame_counter++;
      rtl_apu_frame_boundary();
      ASSERT_TRUE(rtl_audio_wav_frame());
    }
  }
};

TEST_F(AudioWav, SquareToneComesOutAtItsPitch) {
  g_extended_frame_timing = 1;
  snes_frame_counter = 1;
  square_voice();
  ASSERT_TRUE(rtl_audio_wav_begin(path.c_str(), 48000));
  EXPECT_EQ(RtlAudioOutputRate(), 48000.0);
  run_frames(180);  // three seconds
  u64 frames = rtl_audio_wav_frames_written();
  ASSERT_TRUE(rtl_audio_wav_end());
  // Everything the S-DSP produced (17,088 / 32 frames an emulated frame), at 48 kHz.
  EXPECT_NEAR((double)frames, 180 * 534 * 48000.0 / 32040.0, 2.0);

  std::vector<u8> b = zvtest::read_file(path.string());
  ASSERT_EQ(b.size(), 44 + frames * 4);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  EXPECT_EQ(rd32(b, 4), b.size() - 8);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(rd32(b, 16), 16u);
  EXPECT_EQ(rd16(b, 20), 1u);
  EXPECT_EQ(rd16(b, 22), 2u);
  EXPECT_EQ(rd32(b, 24), 48000u);
  EXPECT_EQ(rd32(b, 28), 48000u * 4);
  EXPECT_EQ(rd16(b, 32), 4u);
  EXPECT_EQ(rd16(b, 34), 16u);
  EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
  EXPECT_EQ(rd32(b, 40), frames * 4);

  auto left = [&](u64 i) { return (i16)rd16(b, 44 + i * 4); };
  // No device buffer to fill first: the tone is in the first emulated frame's output.
  bool heard = false;
  for (u64 i = 0; i < 800 && !heard; i++) heard = left(i) != 0;
  EXPECT_TRUE(heard) << "the capture waited before writing the sound";
  // Zero crossings of the left channel over the last two seconds.
  u64 from = frames - 96000, crossings = 0;
  int sign = 0;
  for (u64 i = from; i < frames; i++) {
    i16 v = left(i);
    int s = v > 0 ? 1 : v < 0 ? -1 : 0;
    if (s && sign && s != sign) crossings++;
    if (s) sign = s;
  }
  double hz = crossings / 2.0 / 2.0;
  RecordProperty("tone_hz", std::to_string(hz));
  EXPECT_NEAR(hz, 32040.0 / 32, 32040.0 / 32 * 0.01) << "one period per 32 S-DSP frames";
}

TEST_F(AudioWav, RefusesASecondCaptureAndAnUnwritablePath) {
  ASSERT_TRUE(rtl_audio_wav_begin(path.c_str(), 48000));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rtl_audio_wav_begin(path.c_str(), 48000));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
  ASSERT_TRUE(rtl_audio_wav_end());
  EXPECT_FALSE(rtl_audio_wav_frame()) << "nothing open";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(rtl_audio_wav_begin((path.parent_path() / "no such dir" / "x.wav").c_str(), 48000));
  EXPECT_FALSE(rtl_audio_wav_begin(path.c_str(), 7999));
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(rtl_audio_wav_active());
}

}  // namespace
