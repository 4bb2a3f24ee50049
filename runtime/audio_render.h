// Host audio rendering: turns the S-DSP's 32,040 Hz output ring into the host
// device's buffers on the audio thread (linear resampling with a slow rate trim
// that holds the ring near 2,136 frames, fade-in after a start or underflow,
// fade-out when the ring runs dry), then adds MSU-1 audio and mod voices. Around
// it: the speculative-frame mute for run-ahead, the producer wait, the output
// rate, fast-forward with its recovery crossfade, and modal audio, which lets
// the audio thread run the audio unit while the guest is frozen.
#pragma once
#include "base/types.h"

constexpr u32 kAudioFillTarget = 2136;
constexpr double kAudioDspRate = 32040.0;
constexpr double kAudioMinOutputRate = 8000.0;
constexpr double kAudioMaxOutputRate = 192000.0;
constexpr double kAudioOccupancySeconds = 1.0;  // the rate trim's averaging time
constexpr i32 kAudioFadeFrames = 64;
constexpr i32 kAudioRecoveryFrames = 128;
constexpr i32 kAudioRecoveryCalls = 30;
constexpr int kAudioModalMaxFrames = 4096;

// Fills `frames` interleaved stereo frames (2 x frames values); `mix_channels`
// is handed to the mod voice mixer.
void RtlRenderAudio(i16* output, int frames, int mix_channels);

// Offline capture (a WAV file, nothing waiting on a device): renders every S-DSP
// frame the ring holds at the fixed ratio of the output rate to 32,040 Hz, with no
// priming, rate trim or fades, keeping the fractional position for the next call;
// then mixes MSU-1 audio and mod voices as RtlRenderAudio does. Writes at most
// `max_frames` frames and returns how many it wrote.
int RtlRenderAudioCapture(i16* output, int max_frames, int mix_channels);

// 8,000 to 192,000; anything else is ignored.
void RtlSetAudioOutputRate(double rate);
double RtlAudioOutputRate();

// Run-ahead's speculative frames: the DSP appends nothing while set.
extern u8 g_rtl_speculative_frame;
void RtlSetSpeculativeFrame(bool on);
bool RtlSpeculativeFrame();

// The host's wait for the consumer, called after the outermost release of the
// audio lock on a producing thread (registering it points the lock's release
// hook at RtlAudioWaitForConsumer).
typedef void (*RtlAudioProducerWaitFn)();
void RtlAudioSetProducerWait(RtlAudioProducerWaitFn fn);
void RtlAudioWaitForConsumer();

void RtlAudioSetFastForward(bool on);

// Modal audio: the audio thread runs the audio unit while the guest is frozen.
bool RtlAudioModalBegin();
bool RtlAudioModalPump(int frames);
void RtlAudioModalEnd();
bool RtlAudioModalActive();

// Renderer resets: the whole output state (console reset, pacing reset), and the
// starved state after an ordinary savestate load (phase 0, occupancy unset,
// priming, fade from silence). Both take the audio lock.
void rtl_audio_reset_output_state();
void rtl_audio_reset_renderer_starved();

// Where modal audio reads the state generation and the rollback-load flag;
// null restores the runtime's own (RtlStateGeneration, RtlIsRollbackLoad).
void RtlAudioSetStateProbes(u64 (*state_generation)(), bool (*rollback_load)());
// Points the MSU-1 mixer at RtlAudioOutputRate.
void rtl_audio_install_hooks();

// Read-outs of the renderer for diagnostics and tests.
struct RtlAudioRenderState {
  double output_rate;
  bool running;  // false while priming
  double occupancy_average;
  double phase;
  bool starved;
  i32 fade_pos;
  i32 fade_out;
  i16 hold_l, hold_r;
  i16 last_l, last_r;
  i32 recovery_frames;
  i32 recovery_remaining;
};
RtlAudioRenderState RtlAudioRenderStateGet();
// Rate trim for an occupancy average: 1 + 0.002e + 0.003e^3 for e the relative
// distance from the fill target, clamped to 0.995..1.005.
double rtl_audio_trim_for(double occupancy_average);
