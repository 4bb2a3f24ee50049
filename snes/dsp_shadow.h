// DSP shadow mixer: an optional remix of the S-DSP's eight voices in floating
// point (cubic interpolation, no intermediate clamps) with a verifier that
// compares its loudness envelope with the hardware mix over windows of 65,536
// steps. The shadow mix replaces the hardware main mix only once the verifier
// has judged it to track, and the hardware mix returns after repeated
// divergence. Off unless OSTRELVANE_AUDIO_SHADOW asks for it.
#pragma once
#include "base/types.h"

typedef float f32;

struct Dsp;

constexpr u32 kDspShadowHistory = 1024;
constexpr u32 kDspShadowDecimation = 64;
constexpr u32 kDspShadowMaxRequired = 16;

struct DspShadow {
  f32 hwFollow[2];
  f32 shadowFollow[2];
  f32 hwHistory[kDspShadowHistory][2];
  f32 shadowHistory[kDspShadowHistory][2];
  u32 historyCount;
  u32 decimation;
  u32 strikes;
  f32 gain;  // 0.25-4.0
  u8 calibrated;
  f32 ratioSamples[3];
  u32 ratioCount;
  u8 engaged;
  u32 required;  // passing windows needed to engage: 1, doubled per degradation up to 16
  u32 passes;
  char pendingMessage[160];
  u32 armed;
};

// Null unless OSTRELVANE_AUDIO_SHADOW is set to something other than "0".
DspShadow* dsp_shadow_create();
void shadow_verifier_init(DspShadow* shadow);
// One S-DSP step: the hardware main mix in, the mix to use out.
void dsp_shadow_process(DspShadow* shadow, Dsp* dsp, i16 hwLeft, i16 hwRight, i16* left, i16* right);
// Feeds one step (all values normalised to -1..1) to the verifier.
void shadow_verifier_judge(DspShadow* shadow, f32 hwLeft, f32 hwRight, f32 shadowLeft, f32 shadowRight);
void dsp_shadow_free(DspShadow* shadow);
void dsp_shadow_verify_brr();
void dsp_shadow_verify_echo();

// The shadow mix of the voices' current state before main volume and gain.
void dsp_shadow_voice_mix(const Dsp* dsp, f32* left, f32* right);
// Points the S-DSP's shadow hooks here (before the console creates its S-DSP).
void dsp_shadow_install_hooks();
