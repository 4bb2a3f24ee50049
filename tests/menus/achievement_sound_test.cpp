// The achievement sounds: the chime against an independent evaluation of its
// notes, the WAV rules on built files, and the queue and volume rules over a
// stand-in playback device that keeps what it is given.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/menus/achievement_sound.h"
#include "game/menus/menus.h"
#include "host/loop/title_services.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/support.h"

namespace {

// Checks the achievement sounds at three levels: generated samples, WAV decoding and playback.
// note recomputes one chime note independently, and the small byte builders assemble WAV files in
// memory, so that each rule can be broken on its own. The Sounds fixture swaps the playback device
// for a fake that never drains, which makes the queued byte counts exact. The last test goes
// through SDL's dummy driver instead and reads the trace output. Sound state and the fake's state
// outlive a single test, so the fixture shuts the module down before and after each of its tests.
double note(double t, double start, double freq) {
  const double u = t - start;
  if (u < 0 || u > 0.4) return 0;
  const double phase = std::fmod(u * freq, 1.0);
  const double tri = phase < 0.5 ? 4 * phase - 1 : 3 - 4 * phase;
  // The level rises linearly over the first 8 ms and is multiplied by a squared fall that reaches
  // zero at 0.4 s. At u = 0.2 the factor is 1 * 0.5 * 0.5 = 0.25.
  const double env = std::min(u / 0.008, 1.0) * std::pow((0.4 - u) / 0.4, 2);
  return tri * env * 0.095;
}

TEST(AchievementChime, SamplesFollowTheThreeNotes) {
  std::vector<i16> chime(kAchievementChimeSamples);
  zorvek_achievement_chime(chime.data());
  int differ = 0;
  for (u32 i = 0; i < kAchievementChimeSamples; i++) {
    const double t = i / 48000.0;
    const double sum = note(t, 0, 523.2511306) + note(t, 0.105, 659.2551138) + note(t, 0.21, 783.990872);
    // Truncation toward zero is part of the expected result; rounding to nearest would differ in
    // many samples.
    differ += chime[i] != (i16)std::trunc(sum * 32767);
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(chime[0], 0);
  // The last note ends at 0.21 + 0.4 = 0.61 s, which is sample 29280. The chime has 31200 samples,
  // so its final 1920, or 40 ms, are silent.
  for (u32 i = kAchievementChimeSamples - 1920; i < kAchievementChimeSamples; i++) ASSERT_EQ(chime[i], 0) << i;
  // One note alone peaks near 0.095 * 0.96 * 32767, just under 2990, so passing 3000 takes
  // overlapping notes that are added together.
  EXPECT_GT(*std::max_element(chime.begin(), chime.end()), 3000);
}

// WAV numbers are little-endian, so the low byte goes first; put32 relies on the same order for
// its two halves.
void put16(std::string* s, u32 v) { s->push_back((char)(v & 0xFF)), s->push_back((char)(v >> 8)); }
void put32(std::string* s, u32 v) { put16(s, v & 0xFFFF), put16(s, v >> 16); }
std::string chunk(const char* id, const std::string& body) {
  std::string c(id, 4);
  // The stored size leaves out the pad byte. "INFOabc" is written with size 7 but takes 8 bytes,
  // and a decoder that ignores the padding would look for the next chunk one byte early.
  put32(&c, (u32)body.size());
  return c + body + (body.size() % 2 ? std::string(1, '\0') : "");
}
std::string fmt(u32 channels, u32 rate, u32 bits = 16) {
  std::string b;
  // Bytes per frame: stereo 16-bit gives 2 * 16 / 8 = 4. The leading 1 written below is the PCM
  // format tag.
  const u32 align = channels * bits / 8;
  put16(&b, 1), put16(&b, channels), put32(&b, rate), put32(&b, rate * align), put16(&b, align), put16(&b, bits);
  return chunk("fmt ", b);
}
std::string riff(const std::string& chunks, int size_error = 0) {
  std::string w = "RIFF";
  // The 4 counts the "WAVE" tag. size_error changes only the stored size, not the bytes, which
  // lets a case claim one byte too many or too few.
  put32(&w, (u32)(4 + chunks.size() + size_error));
  return w + "WAVE" + chunks;
}
std::string data(u32 bytes) {
  std::string b;
  // Writes whole 16-bit samples, so bytes should be even; an odd count would come out one byte
  // short.
  for (u32 i = 0; i < bytes / 2; i++) put16(&b, (u32)(i * 37) & 0xFFFF);
  return chunk("data", b);
}

// Output is 48 kHz mono 16-bit, whatever the input. The stereo case has 96000 / 4 = 24000 frames,
// or 1 s, which becomes 48000 samples and so 96000 bytes again. The limit on length goes by time:
// the refused 9-second file holds 144000 data bytes, fewer than the accepted 2-second one.
TEST(AchievementWav, StrictChecksBeforeDecoding) {
  const struct {
    const char* what;
    std::string file;
    size_t bytes;  // 0: refused
  } cases[] = {
      {"mono 48 kHz 2 s", riff(fmt(1, 48000) + data(192000)), 192000},
      {"LIST chunk between", riff(fmt(1, 48000) + chunk("LIST", "INFOabc") + data(9600)), 9600},
      {"stereo 24 kHz 1 s", riff(fmt(2, 24000) + data(96000)), 96000},
      {"two data chunks", riff(fmt(1, 48000) + data(9600) + data(9600)), 0},
      {"8-bit samples", riff(fmt(1, 48000, 8) + data(9600)), 0},
      {"9 seconds", riff(fmt(1, 8000) + data(8000 * 2 * 9)), 0},
      {"RIFF size one over", riff(fmt(1, 48000) + data(9600), 1), 0},
      {"RIFF size one under", riff(fmt(1, 48000) + data(9600), -1), 0},
      {"trailing byte", riff(fmt(1, 48000) + data(9600) + std::string(1, '\0')), 0},
      {"no fmt", riff(data(9600) + chunk("LIST", std::string(20, 'x'))), 0},
      {"empty data", riff(fmt(1, 48000) + chunk("data", "") + chunk("LIST", std::string(20, 'x'))), 0},
      {"rate 7999", riff(fmt(1, 7999) + data(9600)), 0},
      {"chunk past the end", riff(fmt(1, 48000) + "data" + std::string("\xFF\xFF\x00\x00", 4) + std::string(40, 0)), 0},
  };
  for (const auto& c : cases) {
    std::vector<u8> out;
    const bool ok = zorvek_achievement_wav_decode((const u8*)c.file.data(), c.file.size(), &out);
    EXPECT_EQ(ok, c.bytes != 0) << c.what;
    // A refused file must also leave the output empty, as the expected size is then 0.
    EXPECT_EQ(out.size(), c.bytes) << c.what;
  }
  // A 48 kHz mono file passes its samples through unchanged.
  const std::string file = riff(fmt(1, 48000) + data(200));
  std::vector<u8> out;
  ASSERT_TRUE(zorvek_achievement_wav_decode((const u8*)file.data(), file.size(), &out));
  // The samples start at 44: 12 bytes of RIFF header, 24 for the fmt chunk and 8 for the data
  // chunk's id and size.
  EXPECT_EQ(std::memcmp(out.data(), file.data() + 44, 200), 0);
}

// A playback device that keeps everything put and drains nothing.
struct FakeDevice {
  // The state is static because the backend is a table of plain function pointers with no object
  // to pass along.
  static inline bool opens = true;
  static inline std::vector<u8> queue;
  static inline float gain = -1;
  static inline int opened = 0;
  // Only successful opens are counted; when opens is false the increment is skipped.
  static bool open() { return opens && ++opened > 0; }
  static void close() { queue.clear(); }
  static bool put(const void* d, u32 n) {
    queue.insert(queue.end(), (const u8*)d, (const u8*)d + n);
    return true;
  }
  static void clear() { queue.clear(); }
  static u32 queued() { return (u32)queue.size(); }
  static void set_gain(float g) { gain = g; }
  static const char* driver() { return "fake"; }
};
// The entries are positional and must keep the field order of HostEffectBackend.
const HostEffectBackend kFake = {FakeDevice::open,   FakeDevice::close,    FakeDevice::put,   FakeDevice::clear,
                                 FakeDevice::queued, FakeDevice::set_gain, FakeDevice::driver};

class Sounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ostrelvane_host_effect_set_backend(&kFake);
    FakeDevice::opens = true;
    FakeDevice::queue.clear();
    FakeDevice::opened = 0;
    // Shutdown also makes the module forget a failed device, without which a test run after the
    // failure test could not configure sound.
    ZorvekAchievementSound_Shutdown();
  }
  void TearDown() override {
    // Shut down while the fake is still installed, so that the device is closed through the
    // backend that opened it.
    ZorvekAchievementSound_Shutdown();
    ostrelvane_host_effect_set_backend(nullptr);
  }
};

TEST_F(Sounds, ChimesQueueUpToThreeAndVolumeRules) {
  ASSERT_TRUE(ZorvekAchievementSound_Configure(true));
  for (int i = 0; i < 3; i++) ZorvekAchievementSound_Play(80);
  // One chime is 31200 samples of 2 bytes, or 62400 bytes.
  EXPECT_EQ(FakeDevice::queue.size(), 3u * 62400);
  EXPECT_FLOAT_EQ(FakeDevice::gain, 0.8f);
  ZorvekAchievementSound_Play(80);
  EXPECT_EQ(FakeDevice::queue.size(), 62400u) << "a fourth clears first";
  std::vector<i16> chime(kAchievementChimeSamples);
  zorvek_achievement_chime(chime.data());
  EXPECT_EQ(std::memcmp(FakeDevice::queue.data(), chime.data(), 62400), 0);
  ZorvekAchievementSound_Play(150);
  // Volume is a percentage and is capped: 150 gives a gain of 1, not 1.5.
  EXPECT_FLOAT_EQ(FakeDevice::gain, 1.0f);
  ZorvekAchievementSound_SetVolume(0);
  EXPECT_TRUE(FakeDevice::queue.empty()) << "volume 0 clears";
  ZorvekAchievementSound_Play(0);
  EXPECT_TRUE(FakeDevice::queue.empty()) << "and plays nothing";
  // Disabled: cleared, and nothing plays.
  ZorvekAchievementSound_Play(50);
  EXPECT_FALSE(ZorvekAchievementSound_Configure(false));
  EXPECT_TRUE(FakeDevice::queue.empty());
  ZorvekAchievementSound_Play(50);
  EXPECT_TRUE(FakeDevice::queue.empty());
  // Playing, muting and disabling all went through the one device opened by the first configure.
  EXPECT_EQ(FakeDevice::opened, 1);
}

TEST_F(Sounds, AFailedDeviceIsNeverRetried) {
  FakeDevice::opens = false;
  EXPECT_FALSE(ZorvekAchievementSound_Configure(true));
  FakeDevice::opens = true;
  // The device would open now, but the earlier failure is remembered, so no second attempt is made
  // and opened stays 0.
  EXPECT_FALSE(ZorvekAchievementSound_Configure(true));
  ZorvekAchievementSound_Play(50);
  EXPECT_TRUE(FakeDevice::queue.empty());
  EXPECT_EQ(FakeDevice::opened, 0);
}

TEST_F(Sounds, LaughLoadsFromAFileAndPlays) {
  zvtest::ScratchDir dir("laugh");
  const std::string good = riff(fmt(1, 48000) + data(192000));
  FILE* f = std::fopen(dir.str("B1.wav").c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(good.data(), 1, good.size(), f);
  std::fclose(f);
  ASSERT_TRUE(ZorvekAchievementSound_Configure(true));
  EXPECT_FALSE(ZorvekAchievementSound_LoadLaugh(dir.str("missing.wav").c_str()));
  EXPECT_FALSE(ZorvekAchievementSound_LoadLaugh(""));
  EXPECT_EQ(ZorvekAchievementSound_LaughDurationMs(), 0u);
  ASSERT_TRUE(ZorvekAchievementSound_LoadLaugh(dir.str("B1.wav").c_str()));
  // At 48 kHz mono 16-bit one millisecond is 96 bytes, and 192000 / 96 = 2000.
  EXPECT_EQ(ZorvekAchievementSound_LaughDurationMs(), 2000u);
  ZorvekAchievementSound_PlayLaugh(60);
  EXPECT_EQ(FakeDevice::queue.size(), 192000u);
  ZorvekAchievementSound_PlayLaugh(60);
  ZorvekAchievementSound_PlayLaugh(60);
  EXPECT_EQ(FakeDevice::queue.size(), 3u * 192000);
  // Three laughs are waiting here, more than two, so the queue is emptied before this one goes in.
  // The third was still added because exactly two were queued then.
  ZorvekAchievementSound_PlayLaugh(60);
  EXPECT_EQ(FakeDevice::queue.size(), 192000u) << "more than two laughs queued clears first";
  ZorvekAchievementSound_Shutdown();
  EXPECT_EQ(ZorvekAchievementSound_LaughDurationMs(), 0u);
  // The laugh the program ships, beside it in the build folder.
  EXPECT_TRUE(ZorvekAchievementSound_LoadLaugh((zvtest::build_dir() + "/assets/easter_egg/B1.wav").c_str()));
  // Loading worked although the module was shut down just above, so decoding a laugh does not need
  // an open device.
  EXPECT_GT(ZorvekAchievementSound_LaughDurationMs(), 300u);
}

// With the dummy audio driver the SDL device opens, takes the laugh and, once
// it has played it out, the drain line appears once.
TEST(SoundsDevice, DummyDriverPlaysTheLaughAndReportsTheDrainOnce) {
  // SDL picks its audio driver when the subsystem starts, so the variable has to be set before
  // that.
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("ZORVEK_ACHIEVEMENT_SOUND_TRACE", "1", 1);
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
  ZorvekAchievementSound_Shutdown();
  testing::internal::CaptureStderr();
  // Results are kept in variables and checked at the end, so that the capture, SDL and the
  // environment are cleaned up even when one is false.
  const bool opened = ZorvekAchievementSound_Configure(true);
  const bool loaded = ZorvekAchievementSound_LoadLaugh((zvtest::build_dir() + "/assets/easter_egg/B1.wav").c_str());
  ZorvekAchievementSound_PlayLaugh(40);
  // Waits at most 300 * 10 ms = 3 s, so a device that never drains fails the checks below instead
  // of hanging the test.
  for (int i = 0; i < 300 && ostrelvane_host_effect_queued() > 0; i++) SDL_Delay(10);
  ZorvekAchievementSound_SetVolume(40);
  // The second call gives the module another chance to see the empty queue, where a repeated drain
  // line would show up.
  ZorvekAchievementSound_SetVolume(40);
  const std::string err = testing::internal::GetCapturedStderr();
  ZorvekAchievementSound_Shutdown();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  unsetenv("ZORVEK_ACHIEVEMENT_SOUND_TRACE");
  unsetenv("SDL_AUDIODRIVER");
  EXPECT_TRUE(opened);
  EXPECT_TRUE(loaded);
  EXPECT_NE(err.find("[cameo-sound] loaded B1 frames="), std::string::npos) << err;
  EXPECT_NE(err.find("[cameo-sound] B1 play enabled=1 device=dummy volume=40"), std::string::npos) << err;
  const std::string line = "[cameo-sound] B1 queue drained on playback device\n";
  const size_t drained = err.find(line);
  EXPECT_NE(drained, std::string::npos) << err;
  // The search resumes one character after the first match, so it finds only a second copy of the
  // line.
  EXPECT_EQ(err.find(line, drained + 1), std::string::npos) << "once\n" << err;
}

}  // namespace
