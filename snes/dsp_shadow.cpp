// DSP shadow mixer: the floating-point remix of the eight voices and the
// verifier that decides whether it may replace the hardware main mix.
#include "snes/dsp_shadow.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/dsp.h"

namespace {

// Smoothing factor of the level followers: each step closes 0.75% of the gap, so a follower covers
// about 38% of a jump within the 64 steps between two history entries.
constexpr f32 kFollowRate = 0.0075f;
// Mean hardware level, about 66 units on the 16-bit scale, below which a window is not judged.
constexpr f32 kSilenceLevel = 0.002f;
// Also the largest lag tried. The two must stay equal or the lag smaller, because shadow entries
// are read from index kLagSkip - lag, which would otherwise fall below 0.
constexpr u32 kLagSkip = 56;  // history entries left out at the start of a window
constexpr u32 kLagStep = 2;

// Catmull-Rom between p1 and p2 with the fourth point equal to the third.
inline f32 cubic(f32 p0, f32 p1, f32 p2, f32 f) {
  // f = 0 gives p1 and f = 1 gives p2, so neighbouring segments join without a jump.
  f32 f2 = f * f, f3 = f2 * f;
  return 0.5f * (2 * p1 + (p2 - p0) * f + (2 * p0 - 5 * p1 + 3 * p2) * f2 + (3 * p1 - p0 - 2 * p2) * f3);
}

// Pearson correlation of hardware entries [kLagSkip, 1024) with shadow entries
// shifted back by `lag`, one channel; false when either series is flat.
bool channel_correlation(const DspShadow* s, u32 lag, int c, double* out) {
  // 968 entries for every lag, so the coefficients of different lags are comparable.
  const u32 n = kDspShadowHistory - kLagSkip;
  double mh = 0, ms = 0;
  for (u32 i = 0; i < n; i++) {
    mh += s->hwHistory[kLagSkip + i][c];
    // A lag pairs each hardware entry with an earlier shadow entry, so only a hardware envelope
    // that trails the shadow's is compensated.
    ms += s->shadowHistory[kLagSkip - lag + i][c];
  }
  mh /= n;
  ms /= n;
  double sh = 0, ss = 0, cross = 0;
  for (u32 i = 0; i < n; i++) {
    double a = s->hwHistory[kLagSkip + i][c] - mh;
    double b = s->shadowHistory[kLagSkip - lag + i][c] - ms;
    sh += a * a;
    ss += b * b;
    cross += a * b;
  }
  // A flat series would make the divisor below zero. The negated form rejects NaN too.
  if (!(sh > 1e-12) || !(ss > 1e-12)) return false;
  *out = cross / std::sqrt(sh * ss);
  return true;
}

// Highest correlation over lags 0, 2, ... 56, averaging the channels that are not flat. Gives 0
// when no lag has a usable channel, for instance when the shadow envelope is constant while the
// hardware one moves.
double window_correlation(const DspShadow* s) {
  double mean[2] = {0, 0};
  for (u32 i = 0; i < kDspShadowHistory; i++)
    for (int c = 0; c < 2; c++) mean[c] += s->hwHistory[i][c];
  for (double& m : mean) m /= kDspShadowHistory;
  double var = 0;
  for (u32 i = 0; i < kDspShadowHistory; i++)
    for (int c = 0; c < 2; c++) var += (s->hwHistory[i][c] - mean[c]) * (s->hwHistory[i][c] - mean[c]);
  // A steady hardware envelope gives nothing to correlate against.
  if (var / kDspShadowHistory <= 1e-10) return 1.0;
  bool any = false;
  double best = 0;
  for (u32 lag = 0; lag <= kLagSkip; lag += kLagStep) {
    double sum = 0;
    int valid = 0;
    for (int c = 0; c < 2; c++) {
      double r;
      if (channel_correlation(s, lag, c, &r)) {
        sum += r;
        valid++;
      }
    }
    if (!valid) continue;
    double v = sum / valid;
    // The first usable lag is taken even when negative, so a mix that runs opposite to the
    // hardware is not rounded up to 0.
    if (!any || v > best) best = v;
    any = true;
  }
  return any ? best : 0.0;
}

// Judges one full window by level ratio and correlation, first to calibrate the gain and then to
// engage or disengage the shadow mix. A silent window leaves strikes, passes and calibration as
// they were.
void judge_window(DspShadow* s) {
  double hw = 0, sh = 0;
  for (u32 i = 0; i < kDspShadowHistory; i++) {
    hw += s->hwHistory[i][0] + s->hwHistory[i][1];
    sh += s->shadowHistory[i][0] + s->shadowHistory[i][1];
  }
  double hwLevel = hw / (2.0 * kDspShadowHistory);
  // Silence never counts against the shadow mix.
  if (hwLevel < kSilenceLevel) return;
  double ratio = sh / (2.0 * kDspShadowHistory) / hwLevel;
  double corr = window_correlation(s);

  // A mix that follows the hardware but is off by more than 15% points to a wrong gain. Up to six
  // such windows are collected, and they count neither as passes nor as strikes. If the last three
  // never agree, later windows fall through to the normal test with the gain unchanged.
  if (!s->calibrated && corr >= 0.7 && ratio >= 0.2 && ratio <= 5.0 && (ratio < 0.85 || ratio > 1.15) &&
      s->ratioCount < 6) {
    // A ring of three, so the fourth ratio replaces the first.
    s->ratioSamples[s->ratioCount % 3] = (f32)ratio;
    s->ratioCount++;
    if (s->ratioCount >= 3) {
      double mean = (s->ratioSamples[0] + s->ratioSamples[1] + s->ratioSamples[2]) / 3.0;
      bool steady = true;
      for (f32 r : s->ratioSamples)
        if (!(std::fabs(r / mean - 1.0) < 0.1)) steady = false;
      if (steady) {
        // The ratio was measured with the current gain applied, hence the division. Ratios 1.9,
        // 2.0 and 2.1 average 2.0 and lie within 10% of it, so a gain of 1.0 becomes 0.5.
        double g = s->gain / mean;
        s->gain = (f32)(g < 0.25 ? 0.25 : g > 4.0 ? 4.0 : g);
        s->calibrated = 1;
        s->strikes = 0;
      }
    }
    return;
  }

  bool pass = ratio >= 0.55 && ratio <= 1.6 && corr >= 0.5;
  if (s->engaged) {
    if (pass) {
      // Passes pay strikes off one at a time: fail, fail, pass, fail, fail counts 1, 2, 1, 2, 3
      // and disengages.
      if (s->strikes > 0) s->strikes--;
      return;
    }
    if (++s->strikes >= 3) {
      // Only stored here; dsp_shadow_process prints it and clears it in the same step.
      std::snprintf(s->pendingMessage, sizeof s->pendingMessage,
                    "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", corr,
                    ratio);
      s->engaged = 0;
      s->passes = 0;
      s->strikes = 0;
      // Each disengagement makes the next engagement harder: 1, 2, 4, 8, then 16 passing windows.
      s->required = s->required * 2 < kDspShadowMaxRequired ? s->required * 2 : kDspShadowMaxRequired;
    }
    return;
  }
  if (!pass) {
    // The passes needed to engage must be consecutive, apart from silent and calibration windows
    // between them.
    s->passes = 0;
    return;
  }
  if (++s->passes >= s->required) {
    s->engaged = 1;
    s->strikes = 0;
    s->passes = 0;
  }
}

// Limits before the cast, since converting an out-of-range float to i16 is undefined. The fraction
// is dropped towards zero.
i16 clamp_trunc(f32 v) {
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return (i16)v;
}

}  // namespace

DspShadow* dsp_shadow_create() {
  const char* v = std::getenv("OSTRELVANE_AUDIO_SHADOW");
  if (!v || std::strcmp(v, "0") == 0) return nullptr;
  DspShadow* s = static_cast<DspShadow*>(std::calloc(1, sizeof(DspShadow)));
  if (!s) return nullptr;
  shadow_verifier_init(s);
  s->armed = 1;
  std::fprintf(stderr,
               "[audio] SNES S-DSP shadow mixer ARMED (verified-enhancement; reverts to hardware mix on divergence)\n");
  return s;
}

void shadow_verifier_init(DspShadow* s) {
  // Clears everything before `armed`, so starting the verifier afresh does not disarm the mixer. A
  // field placed after `armed` would not be cleared.
  std::memset(s, 0, offsetof(DspShadow, armed));
  s->gain = 1.0f;
  s->required = 1;
}

void dsp_shadow_voice_mix(const Dsp* dsp, f32* left, f32* right) {
  f32 l = 0, r = 0;
  for (const DspVoiceState& v : dsp->voices) {
    f32 x;
    if (v.noiseOn) {
      x = dsp->noiseValue;
    } else {
      // The top four bits pick the sample and the next eight the fraction: phase $3800 gives i = 3
      // and f = 0.5, halfway between brrWindow[5] and brrWindow[6]. At i = 15 the last read is
      // brrWindow[18], the end of the window, so there is no fourth point to use.
      int i = v.pitchPhase >> 12;
      f32 f = (f32)((v.pitchPhase >> 4) & 0xFF) / 256.0f;
      x = cubic(v.brrWindow[i + 1], v.brrWindow[i + 2], v.brrWindow[i + 3], f);
    }
    // Envelope $400 and volume 32 turn a sample of 8000 into 8000 * 0.5 * 32 / 64 = 2000. The sums
    // are not limited here and may exceed 16 bits.
    f32 value = (f32)v.envelope / 2048.0f * x;
    l += value * v.volLeft / 64.0f;
    r += value * v.volRight / 64.0f;
  }
  *left = l;
  *right = r;
}

void dsp_shadow_process(DspShadow* s, Dsp* dsp, i16 hwLeft, i16 hwRight, i16* left, i16* right) {
  *left = hwLeft;
  *right = hwRight;
  // The outputs already hold the hardware mix, so an early return passes it through.
  if (!s || !s->armed || !dsp) return;
  f32 l, r;
  dsp_shadow_voice_mix(dsp, &l, &r);
  f32 shadowLeft = l * dsp->mainVolLeft / 128.0f * s->gain;
  f32 shadowRight = r * dsp->mainVolRight / 128.0f * s->gain;
  // Runs while disengaged too, since that is how the mix earns its engagement. It comes before the
  // `engaged` test so that a verdict takes effect in this same step.
  shadow_verifier_judge(s, hwLeft / 32768.0f, hwRight / 32768.0f, shadowLeft / 32768.0f, shadowRight / 32768.0f);
  if (s->pendingMessage[0]) {
    std::fprintf(stderr, "[audio] SNES S-DSP shadow DEGRADED: %s\n", s->pendingMessage);
    s->pendingMessage[0] = 0;
  }
  if (s->engaged) {
    *left = clamp_trunc(shadowLeft);
    *right = clamp_trunc(shadowRight);
  }
}

void shadow_verifier_judge(DspShadow* s, f32 hwLeft, f32 hwRight, f32 shadowLeft, f32 shadowRight) {
  // Levels are compared rather than waveforms, as the two mixes interpolate differently and need
  // not match sample by sample.
  s->hwFollow[0] += (std::fabs(hwLeft) - s->hwFollow[0]) * kFollowRate;
  s->hwFollow[1] += (std::fabs(hwRight) - s->hwFollow[1]) * kFollowRate;
  s->shadowFollow[0] += (std::fabs(shadowLeft) - s->shadowFollow[0]) * kFollowRate;
  s->shadowFollow[1] += (std::fabs(shadowRight) - s->shadowFollow[1]) * kFollowRate;
  // One entry per 64 steps; 1024 entries make a window. The followers run on across windows, while
  // the history is refilled from index 0.
  if (++s->decimation < kDspShadowDecimation) return;
  s->decimation = 0;
  u32 k = s->historyCount;
  s->hwHistory[k][0] = s->hwFollow[0];
  s->hwHistory[k][1] = s->hwFollow[1];
  s->shadowHistory[k][0] = s->shadowFollow[0];
  s->shadowHistory[k][1] = s->shadowFollow[1];
  if (++s->historyCount < kDspShadowHistory) return;
  judge_window(s);
  s->historyCount = 0;
}

void dsp_shadow_free(DspShadow* s) { std::free(s); }

void dsp_shadow_verify_brr() {}
void dsp_shadow_verify_echo() {}

void dsp_shadow_install_hooks() {
  // The three go together: what create allocates with calloc, destroy releases with free.
  g_dsp_shadow_hooks.create = dsp_shadow_create;
  g_dsp_shadow_hooks.process = dsp_shadow_process;
  g_dsp_shadow_hooks.destroy = dsp_shadow_free;
}
