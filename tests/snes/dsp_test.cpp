// S-DSP: BRR decoding against hand-computed blocks, envelopes, block end flags,
// echo, noise, the pitch of a keyed-on sample and the output ring's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "base/state_stream.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"

namespace {

struct Rig {
  std::vector<u8> ram = std::vector<u8>(0x10000, 0);
  Dsp* dsp;
  Rig() {
    dsp = dsp_init(ram.data());
    dsp_reset(dsp);
  }
  ~Rig() { dsp_free(dsp); }
  // The audio unit latches ESA and EDL halfway through each sample; alone, the
  // S-DSP takes them at once.
  void w(u8 reg, u8 v) {
    dsp_write(dsp, reg, v);
    if (reg == 0x6D || reg == 0x7D) dsp_latchEchoBuffer(dsp);
  }
  void poke16(u16 a, u16 v) {
    ram[a] = (u8)v;
    ram[(u16)(a + 1)] = (u8)(v >> 8);
  }
  // Directory at $0100; entry `src` starts at `start` and loops to `loop`.
  void sample(u8 src, u16 start, u16 loop) {
    w(0x5D, 0x01);
    poke16((u16)(0x100 + src * 4), start);
    poke16((u16)(0x100 + src * 4 + 2), loop);
  }
  void block(u16 at, u8 header, const std::vector<u8>& data) {
    ram[at] = header;
    std::memcpy(&ram[at + 1], data.data(), 8);
  }
  // Voice v plays source 0 at the given pitch with full direct gain.
  void voice(int v, u16 pitch) {
    w((u8)(v * 16 + 0), 0x7F);
    w((u8)(v * 16 + 1), 0x7F);
    w((u8)(v * 16 + 2), (u8)pitch);
    w((u8)(v * 16 + 3), (u8)(pitch >> 8));
    w((u8)(v * 16 + 4), 0);
    w((u8)(v * 16 + 5), 0x00);  // GAIN mode
    w((u8)(v * 16 + 7), 0x7F);  // direct gain $7F0
  }
  void dsp_filter(int mask, bool suspend) {
    dsp_set_output_voices(dsp, (u8)mask);
    dsp_suspend_output_filter(dsp, suspend);
  }
  // Keys voice v on and runs its first audible step (the key-on itself reads the
  // first block; five silent steps follow).
  void keyOn(int v) {
    w(0x4C, (u8)(1 << v));
    while (dsp->voices[v].konPending || dsp->voices[v].konDelay) dsp_cycle(dsp);
  }
};

// Plays the given blocks on voice 0 (pitch $1000) and returns the 16 samples of
// each block as it is decoded.
std::vector<std::vector<int>> decode(const std::vector<std::pair<u8, std::vector<u8>>>& blocks) {
  Rig r;
  r.w(0x6C, 0x20);
  r.sample(0, 0x0200, 0x0200);
  for (size_t i = 0; i < blocks.size(); i++) r.block((u16)(0x200 + 9 * i), blocks[i].first, blocks[i].second);
  r.voice(0, 0x1000);
  r.keyOn(0);
  DspVoiceState* v = &r.dsp->voices[0];
  std::vector<std::vector<int>> out = {std::vector<int>(v->brrWindow + 3, v->brrWindow + 19)};
  for (int step = 0; step < 100 && out.size() < blocks.size(); step++) {
    u16 cursor = v->brrCursor;
    dsp_cycle(r.dsp);
    if (v->brrCursor != cursor) out.emplace_back(v->brrWindow + 3, v->brrWindow + 19);
  }
  return out;
}

// Nibbles 7, -8, 1, -1, 0, 2, -2, 3, -3, 4, -4, 5, -5, 6, -6, 7.
const std::vector<u8> kMixed = {0x78, 0x1F, 0x02, 0xE3, 0xD4, 0xC5, 0xB6, 0xA7};

}  // namespace

TEST(DspBrr, FiltersAndShiftsAgainstHandComputedBlocks) {
  struct Case {
    const char* what;
    std::vector<std::pair<u8, std::vector<u8>>> blocks;
    std::vector<int> last;  // samples of the last block
  } cases[] = {
      {"filter 0, shift 12",
       {{0xC0, kMixed}},
       {14336, -16384, 2048, -2048, 0, 4096, -4096, 6144, -6144, 8192, -8192, 10240, -10240, 12288, -12288, 14336}},
      {"shift 13: negative nibbles give -2048, others 0",
       {{0xD0, kMixed}},
       {0, -2048, 0, -2048, 0, 0, -2048, 0, -2048, 0, -2048, 0, -2048, 0, -2048, 0}},
      {"shift 15 behaves as 13", {{0xF0, kMixed}}, {0, -2048, 0, -2048, 0, 0, -2048, 0, -2048, 0, -2048, 0, -2048, 0, -2048, 0}},
      // Large values wrap at 15 bits after the 16-bit clamp.
      {"filter 1, shift 12, all 7",
       {{0xC4, std::vector<u8>(8, 0x77)}},
       {14336, -4992, 9656, -9380, 5542, -13237, 1926, 16141, -3300, 11242, -7893, 6936, -11930, 3151, -15478, -175}},
      // Filters 2 and 3 start from the history of a filter-0 block ending -256, 0.
      {"filter 2 after a filter-0 block",
       {{0x90, {0x12, 0x34, 0x56, 0x77, 0x65, 0x43, 0x21, 0x0F}}, {0x88, {0xD2, 0x01, 0xF0, 0x4E, 0x11, 0xC3, 0x00, 0x2F}}},
       {-872, -1167, -1408, -1462, -1595, -1671, -1179, -938, -556, -53, -93, 255, 573, 852, 1342, 1631}},
      {"filter 3 after a filter-0 block",
       {{0x90, {0x12, 0x34, 0x56, 0x77, 0x65, 0x43, 0x21, 0x0F}}, {0x8C, {0xD2, 0x01, 0xF0, 0x4E, 0x11, 0xC3, 0x00, 0x2F}}},
       {-844, -1053, -1208, -1188, -1282, -1339, -854, -704, -444, -98, -329, -129, 35, 166, 525, 680}},
  };
  for (const Case& c : cases) {
    auto got = decode(c.blocks);
    ASSERT_EQ(got.size(), c.blocks.size()) << c.what;
    EXPECT_EQ(got.back(), c.last) << c.what;
  }
}

TEST(DspBrr, EndWithoutLoopReleasesAndSetsEndx) {
  Rig r;
  r.w(0x6C, 0x20);
  r.sample(0, 0x0200, 0x0300);
  r.block(0x0200, 0xC1, kMixed);  // end, no loop
  r.block(0x0300, 0xC0, kMixed);
  r.voice(2, 0x1000);
  r.w(0x7C, 0x00);
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0);
  r.keyOn(2);
  DspVoiceState* v = &r.dsp->voices[2];
  int decodes = 1;  // the key-on read the first block
  for (int i = 0; i < 40 && decodes < 2; i++) {
    u16 c = v->brrCursor;
    dsp_cycle(r.dsp);
    if (v->brrCursor != c) decodes++;
    if (decodes == 1) {
      EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0);
    }
  }
  ASSERT_EQ(decodes, 2);
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0x04);
  EXPECT_EQ(v->envPhase, 4);
  EXPECT_EQ(v->brrCursor, 0x0309) << "decoding went on from the loop address";
  r.w(0x7C, 0xFF);  // any write clears ENDX
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0);
}

TEST(DspEnvelope, AttackRatesAndSwitchToDecay) {
  struct Case {
    u8 adsr1;
    int period;  // steps per move
    int delta;
  } cases[] = {{0x8F, 1, 0x400}, {0x8E, 3, 0x20}, {0x8A, 20, 0x20}};
  for (const Case& c : cases) {
    Rig r;
    r.w(0x6C, 0x20);
    r.sample(0, 0x0200, 0x0200);
    r.voice(0, 0x1000);
    r.w(0x05, c.adsr1);
    r.w(0x06, 0xE0);  // sustain level 7
    r.keyOn(0);
    DspVoiceState* v = &r.dsp->voices[0];
    // The key-on step already ran one envelope step.
    int prev = 0, moves = 0, steps = 1, lastMove = -1;
    for (;;) {
      if (v->envelope != prev) {
        EXPECT_EQ(v->envelope, std::min(0x7FF, prev + c.delta)) << std::hex << int(c.adsr1);
        if (lastMove >= 0) {
          EXPECT_EQ(steps - lastMove, c.period) << std::hex << int(c.adsr1);
        }
        lastMove = steps;
        moves++;
        prev = v->envelope;
      }
      EXPECT_EQ(dsp_read(r.dsp, 0x08), v->envelope >> 4);
      if (v->envPhase != 0 || steps > 5000) break;
      dsp_cycle(r.dsp);
      steps++;
    }
    EXPECT_EQ(v->envPhase, 1) << "attack ends at $7E0 or more";
    EXPECT_GE(v->envelope, 0x7E0);
    EXPECT_EQ(moves, (0x7E0 + c.delta - 1) / c.delta);
  }
}

TEST(DspEnvelope, KeyOffReleasesBy8PerStep) {
  Rig r;
  r.w(0x6C, 0x20);
  r.sample(0, 0x0200, 0x0200);
  r.voice(0, 0x1000);
  r.keyOn(0);
  DspVoiceState* v = &r.dsp->voices[0];
  ASSERT_EQ(v->envelope, 0x7F0);
  r.w(0x5C, 0x01);
  while (v->envPhase != 4) dsp_cycle(r.dsp);
  for (int level = 0x7F0 - 8; level >= 0; level -= 8) {
    EXPECT_EQ(v->envelope, level);
    dsp_cycle(r.dsp);
  }
  EXPECT_EQ(v->envelope, 0);
  r.w(0x4C, 0x01);
  for (int i = 0; i < 4; i++) dsp_cycle(r.dsp);
  EXPECT_EQ(v->envelope, 0) << "key-on waits while key-off is held";
}

TEST(DspEnvelope, SoftResetHoldsEnvelopesAtZero) {
  Rig r;
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0xFF);
  EXPECT_EQ(dsp_read(r.dsp, 0x6C), 0xE0) << "FLG reads as it acts: soft reset, muted, no echo writes";
  EXPECT_EQ(r.dsp->muted, 1);
  EXPECT_EQ(r.dsp->echoWriteOn, 0);
  EXPECT_EQ(dsp_available(r.dsp), 0u);
  r.sample(0, 0x0200, 0x0200);
  r.voice(0, 0x1000);
  r.keyOn(0);
  for (int i = 0; i < 50; i++) dsp_cycle(r.dsp);
  EXPECT_EQ(r.dsp->voices[0].envelope, 0);
  r.w(0x6C, 0x20);
  r.keyOn(0);
  EXPECT_EQ(r.dsp->voices[0].envelope, 0x7F0);
}

TEST(DspEcho, SingleFrameBufferIsReadAndWrittenEveryStep) {
  Rig r;
  r.w(0x6C, 0x00);  // echo writes on, unmuted
  r.w(0x6D, 0x40);  // ESA $4000
  r.w(0x7D, 0x00);  // EDL 0: one frame
  r.w(0x0D, 0x40);  // feedback 1/2
  r.w(0x7F, 0x40);  // C7 = 1.0 (the sample just read)
  r.w(0x2C, 0x7F);
  r.w(0x3C, 0x7F);
  r.poke16(0x4000, 0x4000);
  r.poke16(0x4002, 0x2000);
  r.ram[0x4004] = 0x77;
  for (int k = 0; k < 6; k++) {
    dsp_cycle(r.dsp);
    i16 l, rr;
    dsp_peek(r.dsp, (u32)k, &l, &rr);
    // Each step reads half the word into the FIR and writes back half of that.
    EXPECT_EQ(l, ((0x4000 >> 2 * k) >> 1) * 127 >> 7) << k;
    EXPECT_EQ(rr, ((0x2000 >> 2 * k) >> 1) * 127 >> 7) << k;
    EXPECT_EQ(r.ram[0x4000] | (r.ram[0x4001] << 8), 0x4000 >> 2 * (k + 1));
    EXPECT_EQ(r.dsp->echoCursor, 0);
  }
  EXPECT_EQ(r.ram[0x4004], 0x77);
}

TEST(DspNoise, ShiftRegisterRepeatsAfter32767Steps) {
  Rig r;
  r.w(0x6C, 0x3F);  // noise every step
  i16 start = r.dsp->noiseValue;
  int period = 0;
  for (int i = 1; i <= 40000 && !period; i++) {
    dsp_cycle(r.dsp);
    ASSERT_GE(r.dsp->noiseValue, -16384);
    ASSERT_LE(r.dsp->noiseValue, 16383);
    if (r.dsp->noiseValue == start) period = i;
  }
  EXPECT_EQ(period, 32767);
}

// One sine period over two looping blocks (32 samples) played at pitch $0C00, i.e.
// 0.75 samples per 32 kHz step: 750 Hz.
TEST(DspPitch, KeyedOnSineComesOutAtThePitchFrequency) {
  Rig r;
  r.w(0x6C, 0x20);
  r.w(0x0C, 0x7F);
  r.w(0x1C, 0x7F);
  r.sample(0, 0x0200, 0x0200);
  std::vector<u8> data[2];
  for (int k = 0; k < 32; k++) {
    int nib = (int)std::lround(7 * std::sin(2 * M_PI * k / 32)) & 15;
    std::vector<u8>& d = data[k / 16];
    if ((k & 1) == 0)
      d.push_back((u8)(nib << 4));
    else
      d.back() |= (u8)nib;
  }
  r.block(0x0200, 0xB0, data[0]);
  r.block(0x0209, 0xB3, data[1]);  // end + loop
  r.voice(0, 0x0C00);
  r.voice(1, 0x1000);
  r.w(0x2D, 0x03);  // pitch modulation: voice 1 follows voice 0; voice 0 never
  r.keyOn(0);
  for (int i = 0; i < 2000; i++) dsp_cycle(r.dsp);
  dsp_trimSamples(r.dsp, 0);
  int crossings = 0, peak = 0, prev = 0;
  int minStep1 = 0x10000, maxStep1 = 0;
  for (int i = 0; i < 32000; i++) {
    u16 phase = r.dsp->voices[0].pitchPhase;
    u16 phase1 = r.dsp->voices[1].pitchPhase;
    dsp_cycle(r.dsp);
    ASSERT_EQ((u16)(r.dsp->voices[0].pitchPhase - phase), 0x0C00);
    int step1 = (u16)(r.dsp->voices[1].pitchPhase - phase1);
    minStep1 = std::min(minStep1, step1);
    maxStep1 = std::max(maxStep1, step1);
    int s = r.dsp->voices[0].output;
    if (prev < 0 && s >= 0) crossings++;
    prev = s;
    peak = std::max(peak, std::abs(s));
  }
  EXPECT_GT(peak, 1000);
  EXPECT_NEAR(crossings, 750, 7.5);
  EXPECT_LT(minStep1, 0x1000) << "voice 1 follows voice 0's output";
  EXPECT_GT(maxStep1, 0x1000);
  i16 l, rr;
  dsp_peek(r.dsp, 0, &l, &rr);
  EXPECT_EQ(dsp_available(r.dsp), 8192u) << "the ring kept the first 8192 frames";
}

TEST(DspRing, DropsWhenFullTrimsAndRewinds) {
  static u32 s_drops;
  s_drops = 0;
  AudioTraceHooks saved = g_audio_trace_hooks;
  g_audio_trace_hooks.onSample = [](i16, i16, bool dropped, u32) { s_drops += dropped; };
  Rig r;
  r.w(0x6C, 0x00);
  r.w(0x6D, 0x40);
  r.w(0x0D, 0x40);
  r.w(0x7F, 0x40);
  r.w(0x2C, 0x7F);
  r.poke16(0x4000, 0x4000);  // makes the first frames distinct
  for (u32 i = 0; i < kDspRingFrames + 5; i++) dsp_cycle(r.dsp);
  g_audio_trace_hooks = saved;
  EXPECT_EQ(s_drops, 5u);
  EXPECT_EQ(dsp_available(r.dsp), kDspRingFrames);
  EXPECT_EQ(dsp_output_ring_write(r.dsp), kDspRingFrames);
  i16 l, rr;
  dsp_peek(r.dsp, 0, &l, &rr);
  EXPECT_EQ(l, (0x2000 * 127) >> 7) << "the oldest frame survives; new ones are dropped";

  DspOutputRingSnapshot snap;
  dsp_output_ring_save(r.dsp, &snap);
  dsp_advance(r.dsp, 3);
  EXPECT_EQ(dsp_available(r.dsp), kDspRingFrames - 3);
  EXPECT_EQ(dsp_trimSamples(r.dsp, 100), kDspRingFrames - 103);
  EXPECT_EQ(dsp_trimSamples(r.dsp, 100), 0u);
  EXPECT_EQ(dsp_trimSamples(r.dsp, 0), 100u);
  EXPECT_EQ(dsp_available(r.dsp), 0u);
  dsp_output_ring_set_write(r.dsp, r.dsp->ringRead - 5);  // behind the reader: empty
  EXPECT_EQ(r.dsp->ringWrite, r.dsp->ringRead);
  dsp_output_ring_set_write(r.dsp, r.dsp->ringRead + 3 * kDspRingFrames);
  EXPECT_EQ(dsp_available(r.dsp), kDspRingFrames) << "never more than a full ring";
  dsp_output_ring_set_write(r.dsp, r.dsp->ringRead);

  dsp_output_ring_restore(r.dsp, &snap);
  EXPECT_EQ(dsp_available(r.dsp), kDspRingFrames);
  i16 buf[8];
  EXPECT_EQ(dsp_getSamples(r.dsp, buf, 4), 4);
  EXPECT_EQ(buf[0], l);
  EXPECT_EQ(dsp_getSamples(r.dsp, buf, 0), 0);

  dsp_set_output_suppressed(r.dsp, true);
  u32 w = r.dsp->ringWrite;
  dsp_trimSamples(r.dsp, 0);
  dsp_cycle(r.dsp);
  EXPECT_EQ(r.dsp->ringWrite, w) << "suppressed steps append nothing";
}

// The output-voice filter hears only the voices in its mask; 255 or a suspended
// filter leaves the hardware mix as it is.
TEST(DspVoiceFilter, MaskSelectsTheVoicesHeard) {
  auto run = [](int mask, bool suspend) {
    Rig r;
    r.w(0x6C, 0x20);
    r.w(0x0C, 0x7F);
    r.w(0x1C, 0x7F);
    r.sample(0, 0x0200, 0x0200);
    r.block(0x0200, 0xC3, kMixed);
    r.voice(0, 0x1000);
    if (mask >= 0) r.dsp_filter(mask, suspend);
    r.keyOn(0);
    std::vector<i16> out;
    for (int i = 0; i < 200; i++) {
      dsp_cycle(r.dsp);
      i16 l, rr;
      dsp_peek(r.dsp, dsp_available(r.dsp) - 1, &l, &rr);
      out.push_back(l);
    }
    return out;
  };
  std::vector<i16> plain = run(-1, false);
  ASSERT_NE(std::count(plain.begin(), plain.end(), 0), (long)plain.size()) << "the voice is heard";
  EXPECT_EQ(run(255, false), plain);
  EXPECT_EQ(run(0x01, false), plain);
  EXPECT_EQ(run(0x00, true), plain);
  std::vector<i16> none = run(0x00, false);
  EXPECT_EQ(std::count(none.begin(), none.end(), 0), (long)none.size());
}

// ---- interpolation, envelope curves, pitch modulation, echo arithmetic -----------------

// Hand-computed Gaussian sums over 15-bit samples: each weight of the table
// (g[255-f], g[511-f], g[256+f], g[f] for oldest..newest) times a sample, >> 10;
// the first three sums wrap at 16 bits, the fourth is added with saturation.
TEST(DspInterpolation, GaussianWeightsWrapAndSaturation) {
  struct Case {
    const char* what;
    int index, fraction;
    i16 w[4];  // brrWindow[index .. index + 3]
    int expect;
  } cases[] = {
      {"f = 0: weights 370, 1305, 374, 0", 1, 0x00, {1000, 2000, 3000, 4000}, 2002},
      {"f = $80: halfway between the middle samples", 1, 0x80, {1000, 2000, 3000, 4000}, 2501},
      {"f = $FF: weights 0, 374, 1305, 370", 7, 0xFF, {1000, 2000, 3000, 4000}, 2999},
      {"the first three sums wrap (loud positive flips)", 15, 0x00, {16383, 16383, 16383, 16383}, -16378},
      {"the first three sums wrap (loud negative flips)", 0, 0x00, {-16384, -16384, -16384, -16384}, 16376},
      {"the fourth product saturates instead", 2, 0xFF, {0, 16383, 16383, 16383}, 16383},
  };
  for (const Case& c : cases) {
    Rig r;
    std::memcpy(r.dsp->voices[3].brrWindow + c.index, c.w, sizeof c.w);
    EXPECT_EQ(dsp_getSample(r.dsp, 3, c.index, c.fraction), c.expect) << c.what;
  }
}

// One voice frozen on a window (pitch 0) through the whole step: interpolation,
// envelope, OUTX/ENVX, voice volumes, main volume, echo sum into the buffer.
TEST(DspVoice, OneStepThroughThePipelineByHand) {
  Rig r;
  r.w(0x6C, 0x00);  // unmuted, echo writes on
  r.w(0x6D, 0x80);  // echo buffer at $8000, EDL 0
  r.w(0x00, 0x7F);
  r.w(0x01, 0xC0);  // right volume -64
  r.w(0x05, 0x00);
  r.w(0x07, 0x7F);  // direct gain $7F0
  r.w(0x0C, 0x7F);
  r.w(0x1C, 0x40);
  r.w(0x4D, 0x01);  // voice 0 feeds the echo
  DspVoiceState* v = &r.dsp->voices[0];
  const i16 w[4] = {1000, 2000, 3000, 4000};
  std::memcpy(v->brrWindow + 1, w, sizeof w);
  v->pitchPhase = 0x1800;  // sample 1, fraction $80: x = 2501
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->pitchPhase, 0x1800);
  EXPECT_EQ(v->output, 2481);             // 2501 x $7F0 >> 11
  EXPECT_EQ(dsp_read(r.dsp, 0x08), 0x7F);  // ENVX
  EXPECT_EQ(dsp_read(r.dsp, 0x09), 19);    // OUTX: 2501 x $7F0 >> 18
  ASSERT_EQ(dsp_available(r.dsp), 1u);
  i16 l, rr;
  dsp_peek(r.dsp, 0, &l, &rr);
  EXPECT_EQ(l, 4884);   // (2481 x 127 >> 6) x 127 >> 7
  EXPECT_EQ(rr, -1241);  // (2481 x -64 >> 6) x 64 >> 7, rounded down
  // The echo sum is written with bit 0 cleared: 4923 -> 4922, -2481 -> -2482.
  EXPECT_EQ((i16)(r.ram[0x8000] | r.ram[0x8001] << 8), 4922);
  EXPECT_EQ((i16)(r.ram[0x8002] | r.ram[0x8003] << 8), -2482);
}

// A voice released to silence with no pitch and no key-on in wait rests: two steps
// leave it as it was, its ENVX and OUTX cleared. Any one of those left otherwise
// makes the voice move.
TEST(DspVoice, OnlyAVoiceWithNothingLeftToDoRests) {
  struct Case {
    const char* name;
    void (*set)(DspVoiceState*);
    bool rests;
  };
  const Case cases[] = {
      {"at rest", [](DspVoiceState*) {}, true},
      {"pitch", [](DspVoiceState* v) { v->pitch = 0x0123; }, false},
      {"envelope still releasing", [](DspVoiceState* v) { v->envelope = 0x100; }, false},
      {"attack", [](DspVoiceState* v) { v->envPhase = 0; }, false},
      {"key-on delay", [](DspVoiceState* v) { v->konDelay = 3; }, false},
      {"key-on pending", [](DspVoiceState* v) { v->konPending = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w(0x6C, 0x20);
    r.sample(0, 0x0200, 0x0200);
    r.w(0x35, 0x8F);  // voice 3: ADSR with the fastest attack
    DspVoiceState* v = &r.dsp->voices[3];
    v->envPhase = 4;  // released, as a key-off or a soft reset leaves it
    c.set(v);
    r.dsp->regs[0x38] = 0x55;  // ENVX
    r.dsp->regs[0x39] = 0x66;  // OUTX
    const DspVoiceState before = *v;
    dsp_cycle(r.dsp);
    dsp_cycle(r.dsp);
    EXPECT_EQ(std::memcmp(&before, v, sizeof before) == 0, c.rests);
    if (c.rests) {
      EXPECT_EQ(dsp_read(r.dsp, 0x38), 0);
      EXPECT_EQ(dsp_read(r.dsp, 0x39), 0);
    }
  }
}

// A voice released to silence still moves through its sample (its blocks decoded,
// ENDX set at an end), its ENVX, OUTX and output cleared each step, and adds nothing
// to either mix. Left otherwise in any way, it is taken as before: a key-on waiting
// is taken, a delay counts down, an envelope still releasing falls, an attack rises.
TEST(DspVoice, VoiceReleasedToSilenceMovesAndAddsNothing) {
  struct Case {
    const char* name;
    void (*set)(DspVoiceState*);
    bool (*check)(const DspVoiceState*);
  };
  const Case cases[] = {
      {"released to silence", [](DspVoiceState*) {}, nullptr},
      {"key-on waiting", [](DspVoiceState* v) { v->konPending = 1; },
       [](const DspVoiceState* v) { return v->konPending == 0 && v->envPhase != 4; }},
      {"key-on delay", [](DspVoiceState* v) { v->konDelay = 6; },
       [](const DspVoiceState* v) { return v->konDelay == 0; }},
      {"envelope still releasing", [](DspVoiceState* v) { v->envelope = 0x200; },
       [](const DspVoiceState* v) { return v->envelope == 0x200 - 8 * 50; }},
      {"attack from zero", [](DspVoiceState* v) { v->envPhase = 0; },
       [](const DspVoiceState* v) { return v->envelope > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Voice 0 plays on its own (a), or beside voice 3 left as the case sets it (b).
    Rig a, b;
    for (Rig* r : {&a, &b}) {
      r->w(0x6C, 0x00);  // echo writes on
      r->w(0x6D, 0x40);
      r->w(0x0C, 0x7F);
      r->w(0x1C, 0x7F);
      r->w(0x2C, 0x40);
      r->w(0x3C, 0x40);
      r->w(0x4D, 0x09);  // voices 0 and 3 echoed
      r->sample(0, 0x0200, 0x0209);
      r->block(0x0200, 0xB0, kMixed);
      r->block(0x0209, 0xB3, kMixed);  // end, loop
      r->voice(0, 0x0C00);
      r->keyOn(0);
    }
    b.voice(3, 0x1000);
    b.w(0x35, 0x8F);  // ADSR with the fastest attack
    DspVoiceState* v = &b.dsp->voices[3];
    v->envPhase = 4;
    v->brrCursor = 0x0200;
    c.set(v);
    b.w(0x7C, 0x00);
    const u16 phase = v->pitchPhase;
    for (int step = 0; step < 50; step++) {
      b.dsp->regs[0x38] = 0x55;  // ENVX
      b.dsp->regs[0x39] = 0x66;  // OUTX
      dsp_cycle(a.dsp);
      dsp_cycle(b.dsp);
      if (c.check) continue;
      ASSERT_EQ(dsp_read(b.dsp, 0x38), 0) << "step " << step;
      ASSERT_EQ(dsp_read(b.dsp, 0x39), 0) << "step " << step;
      ASSERT_EQ(v->output, 0) << "step " << step;
    }
    if (c.check) {
      EXPECT_TRUE(c.check(v));
      continue;
    }
    EXPECT_EQ(v->pitchPhase, (u16)(phase + 50 * 0x1000)) << "the position moved";
    EXPECT_EQ(v->brrCursor, 0x0209 + 9) << "three blocks were decoded, the last from the loop";
    EXPECT_EQ(dsp_read(b.dsp, 0x7C) & 0x08, 0x08) << "the end was seen";
    EXPECT_EQ(v->envelope, 0);
    ASSERT_EQ(dsp_available(a.dsp), dsp_available(b.dsp));
    for (u32 i = 0; i < dsp_available(a.dsp); i++) {
      i16 al, ar, bl, br;
      dsp_peek(a.dsp, i, &al, &ar);
      dsp_peek(b.dsp, i, &bl, &br);
      ASSERT_EQ(al, bl) << "frame " << i;
      ASSERT_EQ(ar, br) << "frame " << i;
    }
    EXPECT_EQ(std::memcmp(&a.ram[0x4000], &b.ram[0x4000], 4), 0) << "the echo write";
  }
}

// A coefficient of zero adds nothing, whatever its history entry: taps with one or
// two of the first seven coefficients set (-128 among them) filter as the same taps
// with three more set over history entries of zero.
TEST(DspEcho, FewTapsFilterAsMoreTapsOverZeroHistory) {
  std::mt19937 rng(11);
  for (int round = 0; round < 400; round++) {
    i8 few[8] = {}, more[8];
    const int set = 1 + round % 2;
    for (int i = 0; i < set; i++) few[rng() % 7] = (i8)(i == 0 && round % 4 == 1 ? -128 : 1 + rng() % 255);
    few[7] = round % 3 == 0 ? 0 : (i8)rng();
    std::memcpy(more, few, 8);
    i16 histL[8], histR[8];
    for (int k = 0; k < 8; k++) histL[k] = (i16)((i16)rng() >> 1), histR[k] = (i16)((i16)rng() >> 1);
    // Three taps left clear in `few` are set in `more` over history entries of zero.
    for (int added = 0; added < 3;) {
      const int k = (int)(rng() % 7);
      if (few[k] != 0 || more[k] != 0) continue;
      more[k] = (i8)(1 + rng() % 255);
      histL[1 + k] = histR[1 + k] = 0;  // tap k reads entry 1 + k with the cursor at 0
      added++;
    }
    const u16 read[2] = {(u16)rng(), (u16)rng()};
    const i8 vol = (i8)rng(), feedback = (i8)rng();
    const int mainIn = (int)(rng() % 80000) - 40000, echoIn = (int)(rng() % 80000) - 40000;
    int out[2][2];
    u8 written[2][4];
    for (int which = 0; which < 2; which++) {
      Rig r;
      r.w(0x6C, 0x00);
      r.w(0x6D, 0x40);
      for (int k = 0; k < 8; k++) r.w((u8)(k * 16 + 0x0F), (u8)(which ? more : few)[k]);
      r.w(0x2C, (u8)vol);
      r.w(0x3C, (u8)vol);
      r.w(0x0D, (u8)feedback);
      std::memcpy(r.dsp->firHistLeft, histL, sizeof histL);
      std::memcpy(r.dsp->firHistRight, histR, sizeof histR);
      r.poke16(0x4000, read[0]);
      r.poke16(0x4002, read[1]);
      out[which][0] = mainIn, out[which][1] = mainIn / 3;
      dsp_handleEcho(r.dsp, &out[which][0], &out[which][1], echoIn, -echoIn / 2);
      std::memcpy(written[which], &r.ram[0x4000], 4);
    }
    ASSERT_EQ(out[0][0], out[1][0]) << "round " << round;
    ASSERT_EQ(out[0][1], out[1][1]) << "round " << round;
    ASSERT_EQ(std::memcmp(written[0], written[1], 4), 0) << "round " << round;
  }
}

// GAIN curves from a direct-gain start level, one move per step (rate 31) unless
// the register gives a slower rate.
TEST(DspEnvelope, GainCurvesAndRates) {
  struct Case {
    const char* what;
    u8 startGain;  // direct gain: level = value x 16
    u8 gain;
    std::vector<int> levels;  // envelope after each following step
  } cases[] = {
      {"linear down", 0x10, 0x9F, {0xE0, 0xC0, 0xA0}},
      {"linear down stops at 0", 0x01, 0x9F, {0, 0}},
      {"exponential down", 0x7F, 0xBF, {0x7E8, 0x7E0, 0x7D8}},
      {"exponential down near the floor", 0x01, 0xBF, {0x0F, 0x0E, 0x0D}},
      {"linear up stops at $7FF", 0x7F, 0xDF, {0x7FF, 0x7FF}},
      {"linear up", 0x10, 0xDF, {0x120, 0x140}},
      {"bent up: $20 below $600, then 8", 0x5F, 0xFF, {0x610, 0x618, 0x620}},
      {"bent up from $600 itself: 8", 0x60, 0xFF, {0x608, 0x610}},
      {"rate 0 never moves", 0x10, 0xC0, {0x100, 0x100, 0x100}},
  };
  for (const Case& c : cases) {
    Rig r;
    r.w(0x6C, 0x20);
    r.w(0x05, 0x00);  // GAIN mode
    r.w(0x07, c.startGain);
    dsp_cycle(r.dsp);
    ASSERT_EQ(r.dsp->voices[0].envelope, c.startGain * 16) << c.what;
    r.w(0x07, c.gain);
    std::vector<int> got;
    for (size_t i = 0; i < c.levels.size(); i++) {
      dsp_cycle(r.dsp);
      got.push_back(r.dsp->voices[0].envelope);
    }
    EXPECT_EQ(got, c.levels) << c.what;
  }
}

// A program that sets only GAIN relies on ADSR1 being 0 after reset: the voice plays
// at its gain, also after a key-on, with no ADSR attack.
TEST(DspEnvelope, ResetLeavesGainSelectedByTheClearedAdsr1) {
  Rig r;
  r.sample(0, 0x0200, 0x0200);
  r.block(0x0200, 0xC3, {0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77});
  r.w(0x6C, 0x20);
  r.w(0x10, 0x7F);
  r.w(0x11, 0x7F);
  r.w(0x13, 0x10);
  r.w(0x17, 0x7F);  // GAIN only
  r.keyOn(1);
  for (int i = 0; i < 40; i++) dsp_cycle(r.dsp);
  EXPECT_EQ(r.dsp->voices[1].envelope, 0x7F0);
  EXPECT_NE(r.dsp->voices[1].output, 0);
}

// ADSR after the attack: decay at rate DR x 2 + 16 until the envelope drops below
// (SL + 1) x $100, then sustain at rate SR, both exponential.
TEST(DspEnvelope, DecayThenSustainAtTheirRates) {
  struct Case {
    u8 adsr1, adsr2;
    int decayPeriod, sustainTarget, sustainPeriod;
  } cases[] = {
      {0xFF, 0x7F, 2, 0x400, 1},    // DR 7, SL 3, SR 31
      {0x8F, 0xAA, 64, 0x600, 256},  // DR 0, SL 5, SR 10
      {0xCF, 0x1C, 10, 0x100, 4},   // DR 4, SL 0, SR 28
  };
  for (const Case& c : cases) {
    Rig r;
    r.w(0x6C, 0x20);
    r.sample(0, 0x0200, 0x0200);
    r.voice(0, 0);
    r.w(0x05, c.adsr1);
    r.w(0x06, c.adsr2);
    r.keyOn(0);
    DspVoiceState* v = &r.dsp->voices[0];
    EXPECT_EQ(v->envelope, 0x400) << "attack at rate 31 adds $400";
    dsp_cycle(r.dsp);
    ASSERT_EQ(v->envelope, 0x7FF);
    ASSERT_EQ(v->envPhase, 1);
    int prev = v->envelope, lastMove = 0, moves = 0;
    int step = 0;
    while (v->envPhase == 1 && step < 100000) {
      dsp_cycle(r.dsp);
      step++;
      if (v->envelope == prev) continue;
      EXPECT_EQ(v->envelope, prev - (((prev - 1) >> 8) + 1)) << std::hex << int(c.adsr1);
      // The first move waits for the rate's turn on the shared counter.
      if (moves > 0) {
        EXPECT_EQ(step - lastMove, c.decayPeriod) << std::hex << int(c.adsr1) << " move " << moves;
      }
      EXPECT_LE(step - lastMove, c.decayPeriod);
      lastMove = step;
      prev = v->envelope;
      moves++;
    }
    ASSERT_EQ(v->envPhase, 2) << std::hex << int(c.adsr1);
    EXPECT_LT(v->envelope, c.sustainTarget);
    EXPECT_GE(v->envelope + ((v->envelope - 1) >> 8) + 1, c.sustainTarget) << "the first level below the target";
    // Sustain keeps falling at its own rate.
    lastMove = step;
    for (int k = 0; k < 3; k++) {
      int before = v->envelope, waited = 0;
      while (v->envelope == before && waited < 5000) {
        dsp_cycle(r.dsp);
        waited++;
      }
      if (k > 0) {
        EXPECT_EQ(waited, c.sustainPeriod) << std::hex << int(c.adsr2);
      }
      EXPECT_LE(waited, c.sustainPeriod) << std::hex << int(c.adsr2);
      EXPECT_EQ(v->envelope, before - (((before - 1) >> 8) + 1));
      EXPECT_EQ(v->envPhase, 2);
    }
  }
}

// Key-on and key-off act only on every other step (phase 1 for voice 0); a 0 bit
// written before then cancels the key-on; a key-on clears the voice's ENDX bit.
TEST(DspKeyOn, ActsOnOddStepsCancelsAndClearsEndx) {
  Rig r;
  r.w(0x6C, 0x20);
  r.sample(0, 0x0240, 0x0240);
  r.block(0x0240, 0xC3, kMixed);
  r.voice(0, 0x1000);
  r.w(0x7C, 0);
  DspVoiceState* v = &r.dsp->voices[0];
  ASSERT_EQ(r.dsp->phase, 0);
  r.w(0x4C, 0x01);
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->konPending, 1) << "phase 0: not yet";
  EXPECT_EQ(v->brrCursor, 0);
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->konPending, 0);
  EXPECT_EQ(v->brrCursor, 0x0249) << "the key-on reads the first block at once";
  EXPECT_EQ(v->konDelay, 6);

  // The looping end block sets ENDX for voice 0; voice 5's bit is someone else's.
  for (int i = 0; i < 40 && !(dsp_read(r.dsp, 0x7C) & 1); i++) dsp_cycle(r.dsp);
  ASSERT_EQ(dsp_read(r.dsp, 0x7C), 0x01);
  r.dsp->regs[0x7C] |= 0x20;
  if (r.dsp->phase == 1) dsp_cycle(r.dsp);
  r.w(0x4C, 0x01);
  r.w(0x4C, 0x00);  // cancelled before it acted
  dsp_cycle(r.dsp);
  dsp_cycle(r.dsp);
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0x21);
  EXPECT_EQ(v->konDelay, 0) << "no key-on";
  r.w(0x4C, 0x01);
  dsp_cycle(r.dsp);
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->konDelay, 6);
  EXPECT_EQ(dsp_read(r.dsp, 0x7C), 0x20) << "only the keyed voice's bit is cleared";

  // Key-off also waits for phase 1.
  ASSERT_EQ(r.dsp->phase, 0);
  r.w(0x5C, 0x01);
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->envPhase, 0);
  dsp_cycle(r.dsp);
  EXPECT_EQ(v->envPhase, 4);
}

// A key-on is taken every other step: by voice 0 in the steps of phase 1, by the
// other voices in those of phase 0. Voice 0 falls silent in the step it takes the
// key-on, the others still play their old sound in it. Five silent steps follow;
// then the sample starts from its beginning, the window on its block's second
// sample whatever the voice's pitch and old position, and moves on from the next step.
TEST(DspKeyOn, StartsTheSampleAfterFiveSilentStepsWhateverThePitchCounter) {
  struct Case {
    int voice;
    u16 pitch, counter;
  } cases[] = {{0, 0x1000, 0x0000}, {0, 0x1000, 0xF000}, {0, 0x0100, 0x8000}, {0, 0x3FFF, 0x4000},
               {1, 0x1000, 0x0000}, {1, 0x0100, 0x8000}, {3, 0x3FFF, 0x4000}, {7, 0x0003, 0x2000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "voice " << c.voice << " pitch " << c.pitch << " counter " << c.counter);
    Rig r;
    r.w(0x6C, 0x20);
    r.sample(0, 0x0240, 0x0240);
    r.block(0x0240, 0xC3, std::vector<u8>(8, 0x55));
    r.voice(c.voice, c.pitch);
    DspVoiceState* v = &r.dsp->voices[c.voice];
    // The voice already plays when the new key-on comes.
    r.keyOn(c.voice);
    for (int i = 0; i < 3; i++) dsp_cycle(r.dsp);
    ASSERT_NE(v->output, 0);
    v->pitchPhase = c.counter;
    r.w(0x4C, (u8)(1 << c.voice));
    const int phase = r.dsp->phase;
    int waited = 0;
    while (v->konPending) {
      dsp_cycle(r.dsp);
      waited++;
    }
    EXPECT_EQ(phase == (c.voice == 0 ? 1 : 0) ? 1 : 2, waited) << "taken in the first step of the voice's phase";
    if (c.voice == 0)
      EXPECT_EQ(v->output, 0) << "voice 0 is silent in the step it takes the key-on";
    else
      EXPECT_NE(v->output, 0) << "the other voices still play their old sound in it";
    for (int i = 0; i < 5; i++) {
      dsp_cycle(r.dsp);
      EXPECT_EQ(v->output, 0) << "silent step " << i + 1;
    }
    dsp_cycle(r.dsp);
    EXPECT_EQ(v->pitchPhase, 0x3000) << "the first sample heard is the block's own";
    EXPECT_EQ(v->envelope, 0x7F0);
    EXPECT_EQ(v->output, dsp_getSample(r.dsp, c.voice, 3, 0) * 0x7F0 >> 11);
    dsp_cycle(r.dsp);
    EXPECT_EQ(v->pitchPhase, 0x3000 + c.pitch) << "and the position moves on from the next step";
  }
}

// The envelopes and the noise step on one counter shared by all voices: a rate
// fires in the samples where (counter + the rate's offset) is a multiple of its
// period, so two voices at one rate move together whenever each started, and the
// counter counts down from 30719 once a sample.
TEST(DspEnvelope, RatesFireOnTheSharedCounter) {
  struct Case {
    int rate, period, offset;
  } cases[] = {{26, 6, 1040},  {20, 24, 1040},  {13, 128, 0},    {9, 320, 536},
               {30, 2, 0},     {1, 2048, 0},    {2, 1536, 1040}, {3, 1280, 536}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig r;
    r.w(0x6C, (u8)(0x20 | c.rate));  // the noise at the same rate
    for (int voice : {0, 3}) {
      r.w((u8)(voice * 16 + 5), 0x00);  // GAIN
      r.w((u8)(voice * 16 + 7), 0x10);  // direct $100 until the curve is set
    }
    r.dsp->rateCounter = 5;
    dsp_cycle(r.dsp);
    r.w(0x07, (u8)(0xC0 | c.rate));  // linear up
    for (int i = 0; i < 7; i++) dsp_cycle(r.dsp);
    r.w(0x37, (u8)(0xC0 | c.rate));  // the second voice starts later
    std::vector<int> moves;
    u16 counter = r.dsp->rateCounter;
    i16 noise = r.dsp->noiseValue;
    for (int step = 0; step < 3 * c.period + 2; step++) {
      u16 e0 = r.dsp->voices[0].envelope, e3 = r.dsp->voices[3].envelope;
      dsp_cycle(r.dsp);
      EXPECT_EQ(r.dsp->rateCounter, counter == 0 ? 30719 : counter - 1) << "counts down and wraps";
      counter = r.dsp->rateCounter;
      const bool fires = (counter + c.offset) % c.period == 0;
      EXPECT_EQ(r.dsp->voices[0].envelope != e0, fires) << "step " << step;
      EXPECT_EQ(r.dsp->voices[3].envelope != e3, fires) << "step " << step;
      EXPECT_EQ(r.dsp->noiseValue != noise, fires) << "step " << step;
      noise = r.dsp->noiseValue;
      if (fires) moves.push_back(step);
    }
    ASSERT_GE(moves.size(), 3u);
    for (size_t i = 1; i < moves.size(); i++) EXPECT_EQ(moves[i] - moves[i - 1], c.period);
  }
}

// The envelope's phase follows its level every sample: an attack that ends at the
// sustain level sustains at once unless the decay rate fires in that very sample.
TEST(DspEnvelope, AttackEndingAtTheSustainLevelSustainsAtOnce) {
  for (int parity : {0, 1}) {
    SCOPED_TRACE(parity);
    Rig r;
    r.w(0x6C, 0x20);
    r.sample(0, 0x0200, 0x0200);
    r.voice(0, 0);
    r.w(0x05, 0xFF);  // attack at rate 31 (+$400 a sample), decay at rate 30 (every other sample)
    r.w(0x06, 0xE0);  // sustain level 7, no sustain rate
    r.keyOn(0);
    DspVoiceState* v = &r.dsp->voices[0];
    ASSERT_EQ(v->envelope, 0x400);
    // The attack reaches the top in the next sample; the one after it decays only
    // when the decay rate's turn falls on it.
    if ((r.dsp->rateCounter + 2) % 2 != parity) r.dsp->rateCounter ^= 1;
    dsp_cycle(r.dsp);
    ASSERT_EQ(v->envelope, 0x7FF);
    ASSERT_EQ(v->envPhase, 1);
    dsp_cycle(r.dsp);
    const bool decays = r.dsp->rateCounter % 2 == 0;
    EXPECT_EQ(v->envPhase, 2);
    EXPECT_EQ(v->envelope, decays ? 0x7F7 : 0x7FF);
    for (int i = 0; i < 50; i++) dsp_cycle(r.dsp);
    EXPECT_EQ(v->envelope, decays ? 0x7F7 : 0x7FF) << "no sustain rate: the level holds";
  }
}

// Voice 0 plays noise at a known level so its output is known; voice 1 follows it.
TEST(DspPitch, ModulationByThePreviousVoicesOutput) {
  struct Case {
    i16 noise;
    u8 gain;
    u16 pitch;
    int step;  // voice 1's phase advance
  } cases[] = {
      {16000, 0x7F, 0x1000, 8064},    // output 15875: factor (15875 >> 4) + $400 = 2016
      {16000, 0x7F, 0x2000, 0x3F00},  // product just below bit 24
      {16000, 0x7F, 0x2100, 0x3FFF},  // product reaches bit 24
      {-16384, 0x40, 0x1000, 0x0800},  // output -8192: factor 512
      {0, 0x7F, 0x1234, 0x1234},       // silence: factor $400
  };
  for (const Case& c : cases) {
    Rig r;
    r.w(0x6C, 0x20);  // noise rate 0: the value stays put
    r.dsp->noiseValue = c.noise;
    r.w(0x3D, 0x01);
    r.w(0x05, 0x00);
    r.w(0x07, c.gain);
    r.w(0x12, (u8)c.pitch);
    r.w(0x13, (u8)(c.pitch >> 8));
    r.w(0x2D, 0x02);
    u16 before = r.dsp->voices[1].pitchPhase;
    dsp_cycle(r.dsp);
    EXPECT_EQ((u16)(r.dsp->voices[1].pitchPhase - before), c.step) << c.noise << " " << std::hex << c.pitch;
  }
  // Voice 0 has no previous voice: its PMON bit does nothing, however loud voice 7 is.
  Rig r;
  r.w(0x6C, 0x20);
  r.dsp->noiseValue = 16000;
  r.w(0x3D, 0x80);
  r.w(0x75, 0x00);
  r.w(0x77, 0x7F);
  r.w(0x02, 0x00);
  r.w(0x03, 0x10);
  r.w(0x2D, 0xFF);
  for (int i = 0; i < 3; i++) {
    u16 before = r.dsp->voices[0].pitchPhase;
    dsp_cycle(r.dsp);
    EXPECT_NE(r.dsp->voices[7].output, 0);
    EXPECT_EQ((u16)(r.dsp->voices[0].pitchPhase - before), 0x1000);
  }
}

// The FIR over eight history entries: taps 0-6 (oldest first) summed with 16-bit
// wrap, tap 7 (the sample just read) added with saturation, bit 0 cleared; echo
// volume and feedback each clamp on their addition.
TEST(DspEcho, FirWrapSaturationAndFeedback) {
  struct Case {
    const char* what;
    i8 taps[8];
    i16 oldest[2];  // history entries read by taps 0 and 1
    i16 read;       // the word in the echo buffer
    i8 echoVol, feedback;
    int mainIn, echoIn;
    int mainOut, written;
    bool writesOn = true;
  } cases[] = {
      {"taps 0-6 wrap before tap 7", {127, 127, 0, 0, 0, 0, 0, 0}, {16383, 16383}, 0, 127, 127, 0, 0, -512, -512},
      {"tap 7 saturates high", {64, 0, 0, 0, 0, 0, 0, 127}, {16383, 0}, 0x7FFE, 127, 127, 0, 20000, 32510, 32766},
      {"tap 7 saturates low, volume and feedback clamp", {-128, 0, 0, 0, 0, 0, 0, -128}, {16383, 0}, 0x7FFE, 127, 127,
       -1000, -5000, -32768, -32768},
      {"the written word has bit 0 cleared", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, 0x1111, 127, 127, 777, 12345, 777, 12344},
      {"no taps: the echo sum saturates high", {0, 0, 0, 0, 0, 0, 0, 0}, {9, 9}, 0x1111, 127, 127, 40000, 40000, 32767,
       32766},
      {"no taps: the echo sum saturates low", {0, 0, 0, 0, 0, 0, 0, 0}, {9, 9}, 0x1111, 127, 127, -40000, -40001,
       -32768, -32768},
      {"no taps, writes off: the buffer keeps its word", {0, 0, 0, 0, 0, 0, 0, 0}, {9, 9}, 0x1111, 127, 127, 5, 12345,
       5, 0x1111, false},
      {"a negative word enters the history halved, sign kept", {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0}, (i16)0xC002, 127, 127,
       5, 6, 5, 6},
  };
  for (const Case& c : cases) {
    Rig r;
    r.w(0x6C, c.writesOn ? 0x00 : 0x20);
    r.w(0x6D, 0x40);  // $4000, EDL 0
    for (int k = 0; k < 8; k++) r.w((u8)(k * 16 + 0x0F), (u8)c.taps[k]);
    r.w(0x2C, (u8)c.echoVol);
    r.w(0x3C, (u8)c.echoVol);
    r.w(0x0D, (u8)c.feedback);
    ASSERT_EQ(r.dsp->firCursor, 0);
    for (int k = 0; k < 2; k++) r.dsp->firHistLeft[1 + k] = r.dsp->firHistRight[1 + k] = c.oldest[k];
    r.poke16(0x4000, (u16)c.read);
    r.poke16(0x4002, (u16)c.read);
    int L = c.mainIn, R = c.mainIn;
    dsp_handleEcho(r.dsp, &L, &R, c.echoIn, c.echoIn);
    EXPECT_EQ(L, c.mainOut) << c.what;
    EXPECT_EQ(R, c.mainOut) << c.what;
    EXPECT_EQ((i16)(r.ram[0x4000] | r.ram[0x4001] << 8), c.written) << c.what;
    EXPECT_EQ((i16)(r.ram[0x4002] | r.ram[0x4003] << 8), c.written) << c.what;
    EXPECT_EQ(r.dsp->firCursor, 1);
    EXPECT_EQ(r.dsp->firHistLeft[0], (i16)c.read >> 1) << c.what;
    EXPECT_EQ(r.dsp->echoCursor, 0) << c.what;
  }
  // The history moves on: the sample read now is tap 6's one step later.
  Rig r;
  r.w(0x6C, 0x20);
  r.w(0x6D, 0x40);
  r.w(0x6F, 0x40);  // C6 = 1.0
  r.w(0x2C, 0x7F);
  r.poke16(0x4000, 0x2000);
  int L = 0, R = 0;
  dsp_handleEcho(r.dsp, &L, &R, 0, 0);
  EXPECT_EQ(L, 0);
  r.poke16(0x4000, 0);
  dsp_handleEcho(r.dsp, &L, &R, 0, 0);
  EXPECT_EQ(L, (0x1000 * 127) >> 7);
}

// The echo buffer's addresses wrap at 16 bits; a new length applies from the next
// wrap of the buffer.
TEST(DspEcho, BufferWrapsAt64KAndTakesANewLengthAtItsEnd) {
  Rig r;
  r.w(0x6C, 0x00);
  r.w(0x6D, 0xFF);  // $FF00
  r.w(0x7D, 0x01);  // 512 frames: $FF00-$FFFF, then $0000-$06FF
  r.ram[0xFEFF] = 0x5A;
  int L = 0, R = 0;
  dsp_handleEcho(r.dsp, &L, &R, 0x1234, 0x5678);  // the one-frame buffer of reset, then the new length
  EXPECT_EQ(r.dsp->echoRemaining, 512);
  EXPECT_EQ(r.dsp->echoCursor, 0);
  for (int i = 0; i < 64; i++) dsp_handleEcho(r.dsp, &L, &R, 0x1234, 0x5678);
  EXPECT_EQ(r.ram[0xFFFC], 0x34);
  EXPECT_EQ(r.ram[0xFFFF], 0x56);
  EXPECT_EQ(r.ram[0x0000], 0x00);
  dsp_handleEcho(r.dsp, &L, &R, 0x1234, 0x5678);
  EXPECT_EQ(std::vector<u8>(r.ram.begin(), r.ram.begin() + 5), (std::vector<u8>{0x34, 0x12, 0x78, 0x56, 0x00}));
  EXPECT_EQ(r.ram[0xFEFF], 0x5A) << "nothing below the buffer's start";
  r.w(0x7D, 0x02);
  for (int i = 65; i < 512; i++) dsp_handleEcho(r.dsp, &L, &R, 0x1234, 0x5678);
  EXPECT_EQ(r.ram[0x06FC], 0x34);
  EXPECT_EQ(r.ram[0x0700], 0x00);
  EXPECT_EQ(r.dsp->echoCursor, 0);
  EXPECT_EQ(r.dsp->echoRemaining, 1024);
}

// The saved block's layout: each field at its offset, little-endian, and a load
// of the image brings every field back.
TEST(DspSavestate, FieldsSitAtTheirOffsets) {
  Rig r;
  Dsp* d = r.dsp;
  d->regs[0x7F] = 0x99;
  DspVoiceState* v = &d->voices[5];  // voice 5 starts at 128 + 5 x 86 = 558
  v->pitch = 0x3ABC;
  v->pitchPhase = 0xBEEF;
  v->modulated = 1;
  v->konDelay = 3;
  v->brrWindow[0] = -2;
  v->brrWindow[18] = 0x1234;
  v->source = 0x42;
  v->brrCursor = 0xCAFE;
  v->blockFlags = 3;
  v->hist1 = -3;
  v->hist2 = 0x2345;
  v->noiseOn = 1;
  v->ratePeriods[0] = 2048;
  v->ratePeriods[3] = 6;
  v->reserved = 0;
  v->envPhase = 2;
  v->sustainTarget = 0x500;
  v->gainOn = 1;
  v->gainCurve = 3;
  v->gainFixed = 1;
  v->gainFixedLevel = 0x7F0;
  v->envelope = 0x6AB;
  v->konPending = 1;
  v->koffHeld = 1;
  v->output = -4;
  v->volLeft = -5;
  v->volRight = 6;
  v->echoOn = 1;
  d->sampleDirectory = 0x3100;
  d->phase = 1;
  d->muted = 0;
  d->softReset = 0;
  d->mainVolLeft = -7;
  d->mainVolRight = 8;
  d->noiseValue = -9;
  d->noisePeriod = 640;
  d->rateCounter = 0x0123;
  d->echoWriteOn = 1;
  d->echoVolLeft = -10;
  d->echoVolRight = 11;
  d->echoFeedback = -12;
  d->echoStart = 0x5600;
  d->echoFrames = 1536;
  d->echoRemaining = 1000;
  d->echoCursor = 536;
  d->firCursor = 6;
  d->firTaps[0] = -13;
  d->firTaps[7] = 14;
  d->firHistLeft[0] = -15;
  d->firHistRight[7] = 0x3456;
  d->ring.frames[0][0] = -16;
  d->ring.frames[8191][1] = 0x4567;
  d->ringWrite = 0x89ABCDEF;
  d->ringRead = 0x89ABCDEF - 100;

  std::vector<u8> img(33664, 0xEE);
  StateStream s = state_stream_memory(img.data(), img.size(), true);
  dsp_saveload(d, &s);
  ASSERT_FALSE(s.failed);
  ASSERT_EQ(s.position, img.size());
  auto at = [&](size_t offset, int width) {
    u32 value = 0;
    for (int i = 0; i < width; i++) value |= (u32)img[offset + i] << (8 * i);
    return value;
  };
  const size_t V = 558;
  struct Field {
    const char* what;
    size_t offset;
    int width;
    u32 value;
  } fields[] = {
      {"regs[$7F]", 127, 1, 0x99},
      {"pitch", V + 0, 2, 0x3ABC},
      {"pitchPhase", V + 2, 2, 0xBEEF},
      {"modulated", V + 4, 1, 1},
      {"konDelay", V + 5, 1, 3},
      {"brrWindow[0]", V + 6, 2, 0xFFFE},
      {"brrWindow[18]", V + 42, 2, 0x1234},
      {"source", V + 44, 1, 0x42},
      {"reserved", V + 45, 1, 0},
      {"brrCursor", V + 46, 2, 0xCAFE},
      {"blockFlags", V + 48, 1, 3},
      {"hist1", V + 50, 2, 0xFFFD},
      {"hist2", V + 52, 2, 0x2345},
      {"noiseOn", V + 54, 1, 1},
      {"attack period", V + 56, 2, 2048},
      {"gain period", V + 62, 2, 6},
      {"reserved", V + 64, 2, 0},
      {"envPhase", V + 66, 1, 2},
      {"sustainTarget", V + 68, 2, 0x500},
      {"gainOn", V + 70, 1, 1},
      {"gainCurve", V + 71, 1, 3},
      {"gainFixed", V + 72, 1, 1},
      {"gainFixedLevel", V + 74, 2, 0x7F0},
      {"envelope", V + 76, 2, 0x6AB},
      {"konPending", V + 78, 1, 1},
      {"koffHeld", V + 79, 1, 1},
      {"output", V + 80, 2, 0xFFFC},
      {"volLeft", V + 82, 1, 0xFB},
      {"volRight", V + 83, 1, 6},
      {"echoOn", V + 84, 1, 1},
      {"reserved", V + 85, 1, 0},
      {"sampleDirectory", 816, 2, 0x3100},
      {"phase", 818, 1, 1},
      {"mainVolLeft", 821, 1, 0xF9},
      {"mainVolRight", 822, 1, 8},
      {"noiseValue", 824, 2, 0xFFF7},
      {"noisePeriod", 826, 2, 640},
      {"rateCounter", 828, 2, 0x0123},
      {"echoWriteOn", 830, 1, 1},
      {"echoVolLeft", 831, 1, 0xF6},
      {"echoVolRight", 832, 1, 11},
      {"echoFeedback", 833, 1, 0xF4},
      {"echoStart", 834, 2, 0x5600},
      {"echoFrames", 836, 2, 1536},
      {"echoRemaining", 838, 2, 1000},
      {"echoCursor", 840, 2, 536},
      {"firCursor", 842, 1, 6},
      {"firTaps[0]", 843, 1, 0xF3},
      {"firTaps[7]", 850, 1, 14},
      {"reserved", 851, 1, 0},
      {"firHistLeft[0]", 852, 2, 0xFFF1},
      {"firHistRight[7]", 882, 2, 0x3456},
      {"first ring frame, left", 884, 2, 0xFFF0},
      {"last ring frame, right", 884 + 8191 * 4 + 2, 2, 0x4567},
      {"ringWrite", 33652, 4, 0x89ABCDEF},
      {"ringRead", 33656, 4, 0x89ABCDEF - 100},
      {"reserved", 33660, 4, 0},
  };
  for (const Field& f : fields) EXPECT_EQ(at(f.offset, f.width), f.value) << f.what << " at " << f.offset;

  Rig other;
  StateStream l = state_stream_memory(img.data(), img.size(), false);
  dsp_saveload(other.dsp, &l);
  ASSERT_FALSE(l.failed);
  std::vector<u8> again(img.size());
  StateStream s2 = state_stream_memory(again.data(), again.size(), true);
  dsp_saveload(other.dsp, &s2);
  EXPECT_EQ(again, img);

  // A state of an earlier build: a per-voice rate tick where the reserved field
  // is, a key-on delay counted up to 7. It loads; the old tick is dropped.
  img[V + 64] = 0x21;
  img[V + 65] = 0x03;
  img[V + 5] = 7;
  Rig older;
  StateStream l2 = state_stream_memory(img.data(), img.size(), false);
  dsp_saveload(older.dsp, &l2);
  ASSERT_FALSE(l2.failed);
  EXPECT_EQ(older.dsp->voices[5].reserved, 0);
  EXPECT_EQ(older.dsp->voices[5].konDelay, 7);
}

namespace {

// The same register program on two S-DSPs over equal RAM: `quick` as it runs,
// `plain` made to visit every voice in every step. Both must agree on every output
// frame, register, voice field and RAM byte after every step.
struct DspPair {
  Rig quick, plain;
  void w(u8 reg, u8 v) {
    quick.w(reg, v);
    plain.w(reg, v);
  }
  void ram(u16 a, u8 v) {
    quick.ram[a] = v;
    plain.ram[a] = v;
  }
  ::testing::AssertionResult steps(int n) {
    for (int k = 0; k < n; k++) {
      plain.dsp->liveVoices = 0xFF;
      dsp_cycle(quick.dsp);
      dsp_cycle(plain.dsp);
      i16 ql, qr, pl, pr;
      u32 at = dsp_available(quick.dsp) - 1;
      dsp_peek(quick.dsp, at, &ql, &qr);
      dsp_peek(plain.dsp, at, &pl, &pr);
      if (ql != pl || qr != pr) return ::testing::AssertionFailure() << "output differs in step " << k;
      if (std::memcmp(quick.dsp->regs, plain.dsp->regs, sizeof quick.dsp->regs) != 0)
        return ::testing::AssertionFailure() << "registers differ in step " << k;
      if (std::memcmp(quick.dsp->voices, plain.dsp->voices, sizeof quick.dsp->voices) != 0)
        return ::testing::AssertionFailure() << "voices differ in step " << k;
      if (quick.ram != plain.ram) return ::testing::AssertionFailure() << "RAM differs in step " << k;
      if (dsp_available(quick.dsp) > 4096) {
        dsp_advance(quick.dsp, 4096);
        dsp_advance(plain.dsp, 4096);
      }
    }
    return ::testing::AssertionSuccess();
  }
};

}  // namespace

// Resting voices are left out of the step until a write wakes them; whatever wakes
// or rests a voice, the step gives what visiting every voice gives.
TEST(DspVoice, LeavingRestingVoicesOutChangesNothing) {
  struct Case {
    const char* what;
    void (*program)(DspPair& p);
  };
  // A looping sawtooth sample at $0200; voices 0, 3 and 7 set up with full gain, all
  // voices brought to rest by a soft reset before the program starts.
  auto setUp = [](DspPair& p) {
    p.w(0x5D, 0x01);
    p.ram(0x100, 0x00);
    p.ram(0x101, 0x02);
    p.ram(0x102, 0x00);
    p.ram(0x103, 0x02);
    p.ram(0x200, 0xC3);  // shift 12, filter 0, loop + end
    for (int i = 1; i < 9; i++) p.ram((u16)(0x200 + i), (u8)(0x01 + 0x22 * i));
    p.w(0x6C, 0xA0);  // soft reset (the voices come to rest), unmuted, echo writes off
    p.w(0x0C, 0x7F);
    p.w(0x1C, 0x60);
    for (int v : {0, 3, 7}) {
      p.w((u8)(v * 16 + 0), 0x50);
      p.w((u8)(v * 16 + 1), 0xB0);
      p.w((u8)(v * 16 + 5), 0x00);
      p.w((u8)(v * 16 + 7), 0x7F);
    }
  };
  const Case cases[] = {
      {"nothing ever played", [](DspPair&) {}},
      {"pitch alone on a resting voice", [](DspPair& p) { p.w(0x33, 0x10); }},
      {"pitch low byte alone", [](DspPair& p) { p.w(0x72, 0x01); }},
      {"ENVX and OUTX written on a resting voice", [](DspPair& p) {
         p.w(0x38, 0x55);
         p.w(0x79, 0x66);
       }},
      {"key-on, then key-off to silence, then pitch off", [](DspPair& p) {
         p.w(0x32, 0x00);
         p.w(0x33, 0x10);
         p.w(0x4C, 0x08);
         (void)p.steps(40);
         p.w(0x4C, 0x00);
         p.w(0x5C, 0x08);
         (void)p.steps(300);
         p.w(0x33, 0x00);
       }},
      {"key-on at pitch 0", [](DspPair& p) { p.w(0x4C, 0x81); }},
      {"key-on and key-off together", [](DspPair& p) {
         p.w(0x03, 0x08);
         p.w(0x5C, 0x01);
         p.w(0x4C, 0x01);
       }},
      {"echo and FIR on the keyed voices, writes on", [](DspPair& p) {
         p.w(0x6D, 0x40);
         p.w(0x7D, 0x01);
         p.w(0x4D, 0x89);
         p.w(0x0F, 0x40);
         p.w(0x3F, 0xE0);
         p.w(0x0D, 0x30);
         p.w(0x2C, 0x70);
         p.w(0x3C, 0x90);
         p.w(0x6C, 0x00);
         p.w(0x03, 0x0C);
         p.w(0x73, 0x04);
         p.w(0x4C, 0x81);
       }},
      {"echo writes on, FIR off", [](DspPair& p) {
         p.w(0x6D, 0x40);
         p.w(0x4D, 0xFF);
         p.w(0x0D, 0x7F);
         p.w(0x6C, 0x00);
         p.w(0x33, 0x08);
         p.w(0x4C, 0x08);
       }},
      {"noise and modulation", [](DspPair& p) {
         p.w(0x6C, 0x3C);
         p.w(0x3D, 0x08);
         p.w(0x2D, 0x88);
         p.w(0x33, 0x10);
         p.w(0x73, 0x08);
         p.w(0x4C, 0x88);
       }},
      {"soft reset while playing", [](DspPair& p) {
         p.w(0x03, 0x10);
         p.w(0x4C, 0x01);
         (void)p.steps(30);
         p.w(0x6C, 0xA0);
         (void)p.steps(4);
         p.w(0x6C, 0x20);
         p.w(0x4C, 0x01);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DspPair p;
    setUp(p);
    ASSERT_TRUE(p.steps(3));
    ASSERT_EQ(p.quick.dsp->liveVoices, 0);
    p.w(0x6C, 0x20);
    c.program(p);
    ASSERT_TRUE(p.steps(600));
    // A savestate of this point, loaded into a pair whose voices all rest, plays on
    // as the plain step does.
    std::vector<u8> img(40000);
    StateStream save = state_stream_memory(img.data(), img.size(), true);
    dsp_saveload(p.quick.dsp, &save);
    ASSERT_FALSE(save.failed);
    DspPair fresh;
    setUp(fresh);
    ASSERT_TRUE(fresh.steps(3));
    ASSERT_EQ(fresh.quick.dsp->liveVoices, 0);
    fresh.quick.ram = fresh.plain.ram = p.quick.ram;
    for (Rig* r : {&fresh.quick, &fresh.plain}) {
      StateStream load = state_stream_memory(img.data(), img.size(), false);
      dsp_saveload(r->dsp, &load);
      ASSERT_FALSE(load.failed);
    }
    ASSERT_TRUE(fresh.steps(300));
  }
}

// Whether the echo unit may write over a stretch of RAM while time passes: the
// buffer in use and the one the registers give from the next latch, each to its last
// byte, wrapping at 64K; a stretch ending just short of a buffer or starting just past
// it is safe.
TEST(DspEcho, MayWriteCoversBothBuffersToTheirLastByte) {
  struct Case {
    const char* name;
    u8 latchedEsa, latchedEdl;  // latched
    int nextEsa, nextEdl;       // written after the latch (-1: none)
    u16 address, length;
    bool want;
  };
  const Case cases[] = {
      {"first byte", 0x40, 1, -1, -1, 0x4000, 1, true},
      {"last byte", 0x40, 1, -1, -1, 0x47FF, 1, true},
      {"just past", 0x40, 1, -1, -1, 0x4800, 4, false},
      {"ending just short", 0x40, 1, -1, -1, 0x3FFC, 4, false},
      {"ending on the first byte", 0x40, 1, -1, -1, 0x3FFD, 4, true},
      {"wrapped past 64K", 0xFF, 1, -1, -1, 0x06FF, 1, true},
      {"past the wrapped end", 0xFF, 1, -1, -1, 0x0700, 1, false},
      {"one frame with no length", 0x40, 0, -1, -1, 0x4003, 1, true},
      {"past one frame", 0x40, 0, -1, -1, 0x4004, 1, false},
      {"next start", 0x40, 1, 0x80, -1, 0x8000, 1, true},
      {"next length", 0x40, 1, -1, 2, 0x4FFF, 1, true},
      {"past the next length", 0x40, 1, -1, 2, 0x5000, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.w(0x6C, 0x00);
    r.w(0x6D, c.latchedEsa);
    r.w(0x7D, c.latchedEdl);
    if (c.nextEsa >= 0) dsp_write(r.dsp, 0x6D, (u8)c.nextEsa);
    if (c.nextEdl >= 0) dsp_write(r.dsp, 0x7D, (u8)c.nextEdl);
    EXPECT_EQ(dsp_echo_may_write(r.dsp, c.address, c.length), c.want);
    r.w(0x6C, 0x20);
    EXPECT_FALSE(dsp_echo_may_write(r.dsp, c.address, c.length)) << "echo writes off";
  }
}

// Each checked field of the saved block at its last good value loads (and saves back
// as it was), and one past it is refused.
TEST(DspSavestate, EachCheckedFieldsLastGoodValueLoadsAndTheOnePastIsRefused) {
  Rig r;
  std::vector<u8> img(33664);
  StateStream s = state_stream_memory(img.data(), img.size(), true);
  dsp_saveload(r.dsp, &s);
  ASSERT_FALSE(s.failed);
  const size_t V = 128 + 5 * 86;  // voice 5
  struct Field {
    const char* what;
    size_t offset;
    int width;
    u32 good, bad;
  } fields[] = {
      {"pitch", V + 0, 2, 0x3FFF, 0x4000},
      {"konDelay", V + 5, 1, 7, 8},
      {"blockFlags", V + 48, 1, 3, 4},
      {"envPhase", V + 66, 1, 4, 5},
      {"envPhase short of release", V + 66, 1, 2, 3},
      {"sustainTarget", V + 68, 2, 0x800, 0x900},
      {"sustainTarget off its step", V + 68, 2, 0x100, 0x180},
      {"gainCurve", V + 71, 1, 3, 4},
      {"gainFixedLevel", V + 74, 2, 0x7F0, 0x800},
      {"gainFixedLevel off its step", V + 74, 2, 0x010, 0x018},
      {"envelope", V + 76, 2, 0x7FF, 0x800},
      {"rateCounter", 828, 2, kRateCounterTop, kRateCounterTop + 1},
      {"echoFrames", 836, 2, 15 * 512, 16 * 512},
      {"echoRemaining", 838, 2, 15 * 512, 15 * 512 + 1},
      {"echoCursor", 840, 2, 15 * 512 - 1, 15 * 512},
      {"firCursor", 842, 1, 7, 8},
      {"ringWrite", 33652, 4, kDspRingFrames, kDspRingFrames + 1},
  };
  for (const Field& f : fields) {
    for (bool good : {true, false}) {
      std::vector<u8> patched = img;
      const u32 value = good ? f.good : f.bad;
      for (int i = 0; i < f.width; i++) patched[f.offset + i] = (u8)(value >> (8 * i));
      // The buffer's length and position go together: the longest buffer for its
      // remaining frames, one frame left for its last position.
      if (f.offset == 838) patched[836] = 0x00, patched[837] = 0x1E;
      Rig other;
      StateStream l = state_stream_memory(patched.data(), patched.size(), false);
      dsp_saveload(other.dsp, &l);
      EXPECT_EQ(l.failed, !good) << f.what << " = " << value;
      if (!good) continue;
      std::vector<u8> again(img.size());
      StateStream s2 = state_stream_memory(again.data(), again.size(), true);
      dsp_saveload(other.dsp, &s2);
      EXPECT_EQ(again, patched) << f.what;
    }
  }
}

// The main and echo sums saturate after each voice, in voice order: two loud voices
// pin the left sum at the top and a third, inverted one pulls it down from there, not
// from the unclamped total. Every voice reads the same held window at full gain.
// FLG's mute bit silences the output only: the echo buffer is written as before.
TEST(DspVoice, MainAndEchoSumsSaturateAfterEachVoice) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted);
    Rig r;
    r.w(0x6C, muted ? 0x40 : 0x00);  // echo writes on
    r.w(0x0C, 0x7F);
    r.w(0x1C, 0x7F);
    r.w(0x6D, 0x40);  // echo buffer $4000, one frame, no taps
    r.w(0x4D, 0x07);  // voices 0-2 into the echo
    const i8 left_volume[3] = {127, 127, -128};
    for (int v = 0; v < 3; v++) {
      r.w((u8)(v * 16 + 0), (u8)left_volume[v]);
      r.w((u8)(v * 16 + 1), 0x7F);
      r.w((u8)(v * 16 + 7), 0x7F);  // direct gain $7F0
      for (i16& s : r.dsp->voices[v].brrWindow) s = 14336;
    }
    dsp_cycle(r.dsp);
    // One voice: 14343 from the window, 14230 at gain $7F0, 28237 at volume 127 and
    // -28460 at -128. Left: 28237, then 32767 (pinned), then 4307; right pins at 32767.
    for (int v = 0; v < 3; v++) EXPECT_EQ(r.dsp->voices[v].output, 14230) << v;
    i16 l, rr;
    dsp_peek(r.dsp, 0, &l, &rr);
    EXPECT_EQ(l, muted ? 0 : (4307 * 127) >> 7);
    EXPECT_EQ(rr, muted ? 0 : (32767 * 127) >> 7);
    EXPECT_EQ((i16)(r.ram[0x4000] | r.ram[0x4001] << 8), 4306);
    EXPECT_EQ((i16)(r.ram[0x4002] | r.ram[0x4003] << 8), 32766);
  }
}
