// Mod audio voices: slot choice, handles, resampling, loops and saturation.
#include "runtime/mod_audio.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Clips and voices live in state shared by the whole mixer, not in the fixture, so each test
// begins and ends by emptying it. Tests can then rely on the first clip getting id 1 and the first
// voice slot 1.
class ModAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    snes_mod_audio_stop_all();
    // Clip ids count from 1, so the loop includes kModAudioMaxClips itself. It also passes ids
    // that were never registered, which has to be harmless.
    for (u32 id = 1; id <= kModAudioMaxClips; ++id) snes_mod_audio_unregister(id);
  }
  void TearDown() override { SetUp(); }

  static u32 clip(const std::vector<i16>& s, u32 rate = 32000, u32 channels = 1) {
    // The samples are interleaved, and the register call takes frames: four stereo samples are two
    // frames.
    return snes_mod_audio_register_pcm_s16(s.data(), (u32)(s.size() / channels), rate, channels);
  }
  // Mixes `frames` frames into a zeroed buffer.
  static std::vector<i16> mix(int frames, int rate = 32000, int channels = 1, i16 fill = 0) {
    // Mixing adds to what the buffer already holds, so a nonzero fill shows up in the result.
    std::vector<i16> out((size_t)frames * channels, fill);
    snes_mod_audio_mix(out.data(), frames, rate, channels);
    return out;
  }
};

TEST_F(ModAudio, RegistrationRefusesBadClipsAndKeepsTheByteBudget) {
  // Sixteen samples cover the accepted calls below, the larger being four stereo frames, or 8
  // samples. The oversized case claims far more than this buffer holds, so it must be refused
  // before any sample is read.
  std::vector<i16> s(16, 1);
  struct Case { const char* why; const i16* data; u32 frames, rate, channels; };
  const Case bad[] = {
      {"null data", nullptr, 4, 32000, 1},
      {"no frames", s.data(), 0, 32000, 1},
      {"rate too low", s.data(), 4, 7999, 1},
      {"rate too high", s.data(), 4, 192001, 1},
      {"no channels", s.data(), 4, 32000, 0},
      {"three channels", s.data(), 4, 32000, 3},
      {"too many samples", s.data(), kModAudioMaxClipSamples / 2 + 1, 32000, 2},
  };
  for (const Case& c : bad)
    EXPECT_EQ(snes_mod_audio_register_pcm_s16(c.data, c.frames, c.rate, c.channels), 0u) << c.why;
  // Both ends of the rate range are inclusive: 8000 and 192000 pass where 7999 and 192001 failed.
  EXPECT_NE(snes_mod_audio_register_pcm_s16(s.data(), 4, 8000, 1), 0u);
  EXPECT_NE(snes_mod_audio_register_pcm_s16(s.data(), 4, 192000, 2), 0u);
  // Drops the two clips just accepted; otherwise they would take part of the byte budget and the
  // large clip would not get id 1.
  SetUp();

  // One clip of the largest size fills the whole byte budget.
  std::vector<i16> big(kModAudioMaxClipSamples, 7);
  u32 id = clip(big);
  ASSERT_EQ(id, 1u);
  // The table still has free entries here, so it is the byte budget that refuses these two
  // samples. Unregistering the large clip must give its bytes back.
  EXPECT_EQ(clip({1, 2}), 0u);
  snes_mod_audio_unregister(id);
  EXPECT_EQ(clip({1, 2}), 1u);
}

TEST_F(ModAudio, ClipIdsFillInOrderAndReuseFreedEntries) {
  for (u32 i = 1; i <= kModAudioMaxClips; ++i) ASSERT_EQ(clip({1, 2}), i);
  EXPECT_EQ(clip({1, 2}), 0u);
  snes_mod_audio_unregister(10);
  snes_mod_audio_unregister(0);   // outside the table: ignored
  snes_mod_audio_unregister(65);
  EXPECT_EQ(clip({1, 2}), 10u);
  // Entry 10 was the one entry freed. Had the calls with 0 or 65 released anything, this clip
  // would have found room.
  EXPECT_EQ(clip({1, 2}), 0u);
}

TEST_F(ModAudio, ReplacementPrefersOneShotsFromTheCursor) {
  // Nothing is mixed in this test, so no voice plays to its end and all eight slots stay occupied
  // while replacements are chosen.
  u32 c = clip(std::vector<i16>(1000, 1));
  struct Case {
    const char* why;
    const char* kinds;    // voice kinds in slots 1-8: 'o' one-shot, 'l' loop
    const char* extra;    // kinds of the voices started after them
    std::vector<u32> slots;  // slot each extra voice lands in
  };
  // The search begins at the cursor, which is at slot 1 once the eight voices are in, and takes
  // the next one-shot; with none left it takes the cursor's own slot. The cursor then moves one
  // past the slot taken. In the last case the new loops take slot 1, then slot 8, the remaining
  // one-shot; the cursor wraps to 1, and as all slots now hold loops, slot 1 is replaced again.
  const Case cases[] = {
      {"one-shots rotate from slot 1", "oooooooo", "ooo", {1, 2, 3}},
      {"loops are skipped", "llloolol", "ooo", {4, 5, 7}},
      {"all loops: the cursor's slot", "llllllll", "lll", {1, 2, 3}},
      {"cursor moves past a replaced loop", "ollllllo", "lll", {1, 8, 1}},
  };
  for (const Case& k : cases) {
    snes_mod_audio_stop_all();
    std::vector<u32> handles;
    for (const char* p = k.kinds; *p; ++p)
      handles.push_back(*p == 'l' ? snes_mod_audio_play_loop(c, 100, 0, 0) : snes_mod_audio_play_voice(c, 100));
    // The low four bits of a handle are its slot number, 1 to 8.
    for (u32 i = 0; i < 8; ++i) ASSERT_EQ(handles[i] & 15, i + 1) << k.why;
    for (size_t i = 0; k.extra[i]; ++i) {
      u32 h = k.extra[i] == 'l' ? snes_mod_audio_play_loop(c, 100, 0, 0) : snes_mod_audio_play_voice(c, 100);
      u32 slot = h & 15;
      EXPECT_EQ(slot, k.slots[i]) << k.why << " voice " << i;
      EXPECT_FALSE(snes_mod_audio_voice_active(handles[slot - 1])) << k.why << ": replaced handle still live";
      EXPECT_TRUE(snes_mod_audio_voice_active(h)) << k.why;
      // Keeps the table current, since a slot can be replaced twice, as slot 1 is in the last
      // case.
      handles[slot - 1] = h;
    }
  }
}

TEST_F(ModAudio, HandlesGoStaleAfterStopAllReplacementAndEnd) {
  u32 c = clip({1000, 1000});
  u32 old = snes_mod_audio_play_voice(c, 100);
  ASSERT_TRUE(snes_mod_audio_voice_active(old));
  u32 gen = snes_mod_audio_reset_generation();
  snes_mod_audio_stop_all();
  EXPECT_EQ(snes_mod_audio_reset_generation(), gen + 1);

  // A new voice takes the same slot; the old handle must not reach it.
  u32 fresh = snes_mod_audio_play_voice(c, 50);
  // The checks on the old handle mean something only if the new voice really sits in the same
  // slot, so this is an assertion.
  ASSERT_EQ(fresh & 15, old & 15);
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(snes_mod_audio_voice_active(old));
  EXPECT_FALSE(snes_mod_audio_set_voice_gain(old, 200));
  EXPECT_FALSE(snes_mod_audio_set_voice_pitch(old, 2048));
  snes_mod_audio_stop_voice(old);
  EXPECT_TRUE(snes_mod_audio_voice_active(fresh));
  EXPECT_EQ(mix(1)[0], 500) << "the stale gain write must not land on the new voice";

  // Malformed handles.
  for (u32 h : {0u, fresh & ~15u, (fresh & ~15u) | 9u, fresh | 0x80000000u})
    EXPECT_FALSE(snes_mod_audio_voice_active(h)) << h;

  // A one-shot frees its slot once it has played its frames.
  mix(4);
  // The two-frame clip gave its first frame to the single-frame mix above and its second to the
  // start of the four-frame one.
  EXPECT_FALSE(snes_mod_audio_voice_active(fresh));

  // Unregistering a clip stops its voices.
  u32 h = snes_mod_audio_play_loop(c, 100, 0, 0);
  // A loop does not run out by itself, so its end below can come only from the unregistering.
  ASSERT_TRUE(snes_mod_audio_voice_active(h));
  snes_mod_audio_unregister(c);
  EXPECT_FALSE(snes_mod_audio_voice_active(h));
  EXPECT_FALSE(snes_mod_audio_play(c, 100));
}

TEST_F(ModAudio, PitchAndRateSetTheStep) {
  // A ramp at 16 kHz mixed at 32 kHz: half a clip frame per output frame.
  std::vector<i16> ramp = {0, 100, 200, 300, 400, 500, 600, 700};
  std::vector<i16> down = {0, -3, -6, -9};
  struct Case { const char* why; const std::vector<i16>* clip; u32 rate; int pitch; int out_rate; std::vector<i16> want; };
  // The step in clip frames is clip rate / output rate * pitch / 1024. At 8000 into 16000 with
  // pitch clamped to 4096 that is 0.5 * 4 = 2, so the eight-frame ramp gives 0, 200, 400, 600 and
  // then silence. The falling ramp tells truncation from flooring: -1.5 becomes -1, not -2.
  const Case cases[] = {
      {"half speed", &ramp, 16000, 1024, 32000, {0, 50, 100, 150, 200, 250}},
      {"pitch 2048 is one frame per output frame", &ramp, 16000, 2048, 32000, {0, 100, 200, 300, 400, 500}},
      {"pitch 0 counts as 1024", &ramp, 16000, 0, 32000, {0, 50, 100, 150, 200, 250}},
      {"pitch below 256 clamps to 256", &ramp, 32000, 10, 32000, {0, 25, 50, 75, 100, 125}},
      {"pitch above 4096 clamps to 4096", &ramp, 8000, 9000, 16000, {0, 200, 400, 600, 0, 0}},
      {"interpolation truncates toward zero", &down, 16000, 1024, 32000, {0, -1, -3, -4, -6, -7}},
      {"fine steps truncate", &ramp, 16000, 1024, 128000, {0, 12, 25, 37, 50, 62}},
  };
  for (const Case& k : cases) {
    SetUp();
    u32 c = clip(*k.clip, k.rate);
    u32 h = snes_mod_audio_play_voice(c, 100);
    ASSERT_TRUE(snes_mod_audio_set_voice_pitch(h, k.pitch));
    EXPECT_EQ(mix((int)k.want.size(), k.out_rate), k.want) << k.why;
  }
  // The very last frame of a clip interpolates toward itself.
  SetUp();
  u32 c = clip({0, 100}, 16000);
  snes_mod_audio_play_voice(c, 100);
  // The positions are 0, 0.5, 1 and 1.5. The last has no following frame to blend with, so it
  // repeats 100 before the voice ends.
  EXPECT_EQ(mix(6), (std::vector<i16>{0, 50, 100, 100, 0, 0}));
}

TEST_F(ModAudio, ChannelLayouts) {
  u32 mono = clip({300, -301}, 32000, 1);
  u32 stereo = clip({100, -7, 40, 50}, 32000, 2);
  snes_mod_audio_play(mono, 100);
  EXPECT_EQ(mix(2, 32000, 2), (std::vector<i16>{300, 300, -301, -301})) << "mono into stereo";
  snes_mod_audio_play(stereo, 100);
  EXPECT_EQ(mix(2, 32000, 2), (std::vector<i16>{100, -7, 40, 50})) << "stereo into stereo";
  snes_mod_audio_play(stereo, 100);
  // (100 - 7) / 2 = 46.5 gives 46, and (40 + 50) / 2 gives 45.
  EXPECT_EQ(mix(2, 32000, 1), (std::vector<i16>{46, 45})) << "stereo into mono averages, truncating";
}

TEST_F(ModAudio, GainsClampAndSumsSaturate) {
  u32 hi = clip({32767, 32767, 1000});
  u32 lo = clip({-32768, -32768});
  struct Case { const char* why; u32 clip; int gain; int voices; i16 fill; i16 want; };
  // A fill of -32768 makes room to see a doubled peak unclamped: 65534 - 32768 = 32766. Clamping
  // the voice before adding the fill would give -1 instead. At gain 33, 32767 * 33 / 100 =
  // 10813.11 is cut to 10813.
  const Case cases[] = {
      {"gain 200 doubles", hi, 200, 1, -32768, 32766},
      {"gain above 200 acts as 200", hi, 1000, 1, -32768, 32766},
      {"negative gain is silence", hi, -5, 1, 7, 7},
      {"gain 33 truncates", hi, 33, 1, 0, 10813},
      {"full-scale voices saturate high", hi, 200, 8, 0, 32767},
      {"full-scale voices saturate low", lo, 200, 8, 0, -32768},
      {"the existing sample counts toward saturation", hi, 100, 1, 100, 32767},
  };
  for (const Case& k : cases) {
    // The clips are longer than the one frame mixed per case, so their voices would otherwise
    // sound on into the next case.
    snes_mod_audio_stop_all();
    for (int v = 0; v < k.voices; ++v) ASSERT_TRUE(snes_mod_audio_play(k.clip, k.gain)) << k.why;
    EXPECT_EQ(mix(1, 32000, 1, k.fill)[0], k.want) << k.why;
  }
  snes_mod_audio_stop_all();
  u32 a = snes_mod_audio_play_voice(hi, 100);
  ASSERT_TRUE(snes_mod_audio_set_voice_gain(a, 400));
  EXPECT_EQ(mix(1)[0], 32767);
  ASSERT_TRUE(snes_mod_audio_set_voice_gain(a, 50));
  // The new gain applies from the voice's current position: the second frame gives 32767 / 2, cut
  // to 16383, and the third gives 1000 / 2 = 500.
  EXPECT_EQ(mix(2), (std::vector<i16>{16383, 500}));
}

TEST_F(ModAudio, LoopBounds) {
  // Each sample equals its frame index, so the mixed output reads directly as the play position.
  u32 c = clip({0, 1, 2, 3});
  struct Case { const char* why; u32 start, end; bool ok; std::vector<i16> want; };
  // The end is exclusive and playback starts at frame 0 even when the loop starts later: bounds 1
  // and 3 play 0, 1, 2 and then repeat 1, 2. An end of 99 is cut to 4 while the start stays 1, so
  // frame 0 is heard once. Start 3 with end 0 means 3 to 4, a single frame, hence the refusal.
  const Case cases[] = {
      {"end 0 loops the whole clip", 0, 0, true, {0, 1, 2, 3, 0, 1, 2, 3, 0}},
      {"end past the clip loops the whole clip", 1, 99, true, {0, 1, 2, 3, 1, 2, 3, 1, 2}},
      {"inner loop", 1, 3, true, {0, 1, 2, 1, 2, 1, 2, 1, 2}},
      {"start at the end becomes 0", 3, 3, true, {0, 1, 2, 0, 1, 2, 0, 1, 2}},
      {"one-frame loop is refused", 2, 3, false, {}},
      {"one-frame loop at the clip end is refused", 3, 0, false, {}},
  };
  for (const Case& k : cases) {
    snes_mod_audio_stop_all();
    u32 h = snes_mod_audio_play_loop(c, 100, k.start, k.end);
    EXPECT_EQ(h != 0, k.ok) << k.why;
    if (!k.ok) continue;
    EXPECT_EQ(mix((int)k.want.size()), k.want) << k.why;
    EXPECT_TRUE(snes_mod_audio_voice_active(h)) << k.why;
  }
  // A step larger than the loop still lands inside it.
  snes_mod_audio_stop_all();
  u32 h = snes_mod_audio_play_loop(c, 100, 1, 3);
  ASSERT_TRUE(snes_mod_audio_set_voice_pitch(h, 4096));
  EXPECT_EQ(mix(3), (std::vector<i16>{0, 2, 1}));
}

TEST_F(ModAudio, MixRefusesBadRequestsUntouched) {
  // The clip is one frame long, so a refused call that advanced the voice at all would use it up,
  // and the closing mix would read 0 instead of 1000.
  snes_mod_audio_play(clip({1000}), 100);
  struct Case { int frames, rate, channels; };
  for (Case k : {Case{0, 32000, 1}, Case{-1, 32000, 1}, Case{4, 7999, 1}, Case{4, 192001, 2}, Case{4, 32000, 3},
                 Case{4, 32000, 0}}) {
    std::vector<i16> buf(8, 5);
    snes_mod_audio_mix(buf.data(), k.frames, k.rate, k.channels);
    EXPECT_EQ(buf, std::vector<i16>(8, 5)) << k.frames << " " << k.rate << " " << k.channels;
  }
  snes_mod_audio_mix(nullptr, 4, 32000, 1);
  EXPECT_EQ(mix(1)[0], 1000) << "refused calls must not advance the voice";
}

}  // namespace
