// S-DSP: eight BRR voices with Gaussian interpolation, ADSR/GAIN envelopes, noise,
// pitch modulation, the echo unit with its eight-tap FIR, and the 8,192-frame
// output ring that the host's audio thread drains (under the audio lock). One step
// (dsp_cycle) every 32 APU cycles makes one stereo frame.
#pragma once
#include "base/state_stream.h"
#include "base/types.h"

struct DspShadow;  // optional shadow mixer, reached through g_dsp_shadow_hooks

struct DspVoiceState {
  // The fields that tell a voice at rest, in one 8-byte word (voice_at_rest in dsp.cpp).
  u16 pitch;       // 14 bits
  u16 envelope;    // 0-$7FF
  u8 konDelay;     // after a key-on: samples until the first one heard, that one included (0-6)
  u8 envPhase;     // 0 attack, 1 decay, 2 sustain, 4 release
  u8 konPending;
  u8 modulated;    // PMON bit (ignored for voice 0)
  u16 pitchPhase;  // position within the current block, 4.12 fixed point
  i16 brrWindow[19];  // last 3 samples of the previous block, then the 16 of this one
  u8 source;          // SRCN
  u16 brrCursor;      // address of the next BRR byte
  u8 blockFlags;      // end (bit 0) and loop (bit 1) of the last block decoded
  i16 hist1;
  i16 hist2;
  u8 noiseOn;
  u16 ratePeriods[4];  // attack, decay, sustain, gain periods in steps (0 = never)
  u16 reserved;  // always 0 (loaded states of earlier builds have it cleared)
  u16 sustainTarget;
  u8 gainOn;     // ADSR1 bit 7 clear
  u8 gainCurve;  // 0 linear down, 1 exponential down, 2 linear up, 3 bent up
  u8 gainFixed;  // direct gain
  u16 gainFixedLevel;
  u8 koffHeld;
  i16 output;  // sample after the envelope
  i8 volLeft;
  i8 volRight;
  u8 echoOn;
};

constexpr u32 kDspRingFrames = 8192;

struct DspOutputRing {
  i16 frames[kDspRingFrames][2];  // left, right
};

struct DspOutputRingSnapshot {
  i16 frames[kDspRingFrames][2];
  u32 ringWrite;
  u32 ringRead;
};
static_assert(sizeof(DspOutputRingSnapshot) == 32776, "ring snapshot layout");

struct Dsp;

// Output-voice filter: a second S-DSP over a private RAM copy that hears only the
// voices in its mask.
struct DspVoiceFilter {
  Dsp* dsp;
  u8 ram[0x10000];
  u8 mask;       // 255 = all voices, filter off
  u8 suspended;
};

constexpr u16 kRateCounterTop = 30719;

struct Dsp {
  u8* audioRam;  // not owned
  u8 outputSuppressed;
  DspShadow* shadow;
  DspVoiceFilter* voiceFilter;
  // Voices the sample step visits (bit per voice). A clear bit means the voice is at
  // rest with its output, ENVX and OUTX cleared; dsp_write sets a voice's bit where
  // it writes its pitch, ENVX, OUTX or key-on, and reset and savestate load set all.
  // Code that sets voice fields directly sets the voice's bit too.
  u8 liveVoices;
  // saved block from here on
  u8 regs[128];
  DspVoiceState voices[8];
  u16 sampleDirectory;
  u8 phase;  // toggled every step; which voices take key-on/off in it (takes_keys)
  u8 muted;
  u8 softReset;
  i8 mainVolLeft;
  i8 mainVolRight;
  i16 noiseValue;
  u16 noisePeriod;
  u16 rateCounter;  // shared by the envelopes and the noise, counting down from kRateCounterTop
  u8 echoWriteOn;
  i8 echoVolLeft;
  i8 echoVolRight;
  i8 echoFeedback;
  u16 echoStart;
  u16 echoFrames;  // buffer length in 4-byte frames
  u16 echoRemaining;
  u16 echoCursor;
  u8 firCursor;
  i8 firTaps[8];
  i16 firHistLeft[8];
  i16 firHistRight[8];
  DspOutputRing ring;
  u32 ringWrite;  // free-running count of frames appended
  u32 ringRead;   // free-running count of frames consumed
};

// Hooks of the optional shadow mixer (the shadow mixer's own functions unless
// replaced); null entries leave it off.
struct DspShadowHooks {
  DspShadow* (*create)();
  void (*process)(DspShadow* shadow, Dsp* dsp, i16 hwLeft, i16 hwRight, i16* left, i16* right);
  void (*destroy)(DspShadow* shadow);
};
extern DspShadowHooks g_dsp_shadow_hooks;

// Tables
extern const u16 gaussValues[512];
extern const u16 rateValues[32];

// Life cycle and bus
Dsp* dsp_init(u8* audioRam);
void dsp_reset(Dsp* dsp);
void dsp_free(Dsp* dsp);
u8 dsp_read(Dsp* dsp, u8 reg);
void dsp_write(Dsp* dsp, u8 reg, u8 value);
void dsp_cycle(Dsp* dsp);
// The echo unit takes its buffer's start (ESA) and length (EDL) halfway through
// each 32-cycle sample period (the audio unit calls this then); the start applies
// to the next step, the length from the next time the buffer position wraps.
void dsp_latchEchoBuffer(Dsp* dsp);
// Whether the echo unit's writes may reach `length` bytes of audio RAM from
// `address` while its registers stay as they are.
bool dsp_echo_may_write(const Dsp* dsp, u16 address, u16 length);
void dsp_saveload(Dsp* dsp, StateStream* s);

// Output ring
u32 dsp_available(const Dsp* dsp);
void dsp_peek(const Dsp* dsp, u32 offset, i16* left, i16* right);
void dsp_advance(Dsp* dsp, u32 n);
u32 dsp_trimSamples(Dsp* dsp, u32 keep);
u32 dsp_output_ring_write(const Dsp* dsp);
void dsp_output_ring_set_write(Dsp* dsp, u32 value);
void dsp_set_output_suppressed(Dsp* dsp, bool flag);
void dsp_output_ring_save(const Dsp* dsp, DspOutputRingSnapshot* snapshot);
void dsp_output_ring_restore(Dsp* dsp, const DspOutputRingSnapshot* snapshot);
int dsp_getSamples(Dsp* dsp, i16* dst, int count);
i16 dsp_getSample(const Dsp* dsp, int voice, int index, int fraction);

// Output-voice filter
void dsp_set_output_voices(Dsp* dsp, u8 mask);
void dsp_suspend_output_filter(Dsp* dsp, bool flag);

// Echo unit (one step's echo read, FIR and write)
void dsp_handleEcho(Dsp* dsp, int* left, int* right, int echoLeft, int echoRight);
