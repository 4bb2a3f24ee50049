// Host audio rendering: the resampler with its trim, fades and priming, the
// mixers after it, the speculative mute, the producer wait, fast-forward and
// modal audio. All renderer state is used under the audio lock.
#include "runtime/audio_render.h"

#include <atomic>
#include <cmath>

#include "snes/apu_lock.h"
#include "guest/apu_sync.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"
#include "runtime/mod_audio.h"
#include "runtime/savestate.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"
#include "snes/msu1.h"
#include "snes/snes.h"

// Moves sound from the S-DSP ring to the host's buffers and keeps playback continuous across gaps.
// RtlRenderAudio either primes, playing a fade or silence until the ring is full enough, or
// resamples; then it mixes in the other sources, blends over any recent cut and remembers its last
// frame. Fast-forward trims the ring and sets up that blend, while modal pumping runs the audio
// unit to refill the ring. RtlRenderAudioCapture reads the same ring with its own position, so
// each call of either consumes frames the other would have used.
u8 g_rtl_speculative_frame = 0;
i16 g_audio_last_output_l = 0;
i16 g_audio_last_output_r = 0;
u8 g_audio_fast_forward = 0;
// Counts calls of RtlAudioSetFastForward(false) still to be watched after fast-forward, not audio
// frames; g_audio_recovery_remaining counts the output frames left to blend.
i32 g_audio_recovery_frames = 0;
i32 g_audio_recovery_remaining = 0;
i16 g_audio_recovery_anchor_l = 0;
i16 g_audio_recovery_anchor_r = 0;

namespace {

double s_render_output_rate = kAudioDspRate;
u8 s_render_running = 0;  // 0 while priming
// Average ring fill in frames; negative means unset.
double s_render_occ_ema = -1.0;
// Fraction of a ring frame, 0 up to but not including 1, carried to the next call so that buffers
// join without a jump.
double s_render_phase = 0.0;
u8 s_render_starved = 1;
i32 s_render_fade_pos = 0;
i32 s_render_fade_out = 0;
// The last resampled frame, taken before the mixers add to it; fade-outs start from this level.
i16 s_render_hold_l = 0;
i16 s_render_hold_r = 0;
double s_capture_phase = 0.0;  // RtlRenderAudioCapture's position between S-DSP frames

std::atomic<RtlAudioProducerWaitFn> g_audio_producer_wait{nullptr};
// Stops recursion: if the wait function takes and releases the audio lock, the release hook calls
// RtlAudioWaitForConsumer again on the same thread.
thread_local u8 g_audio_producer_wait_active = 0;

// A snapshot of the guest at the start of modal audio; a difference in any of these values means
// the guest has moved on.
struct ModalAudio {
  Apu* apu;
  u64 generation;
  u64 master;
  u32 frame;
  u8 active;
};
ModalAudio s_modal_audio = {};

u64 (*s_state_generation)() = RtlStateGeneration;
bool (*s_rollback_load)() = RtlIsRollbackLoad;

Dsp* console_dsp() { return g_snes && g_snes->apu ? g_snes->apu->dsp : nullptr; }

i16 sat16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return (i16)v;  // truncates toward zero
}

i16 sat16i(i32 v) { return (i16)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// Fades the hold frame out over frames [from, to); gains 63/64 down to 0.
void fill_fade_out(i16* out, int from, int to) {
  for (int i = from; i < to; i++) {
    i32 g = 0;
    // Decrementing first turns a count of 64 into gains 63 down to 0. The count persists, so a
    // fade longer than this buffer goes on in the next one.
    if (s_render_fade_out > 0) g = --s_render_fade_out;
    out[2 * i] = (i16)(s_render_hold_l * g / 64);
    out[2 * i + 1] = (i16)(s_render_hold_r * g / 64);
  }
  if (s_render_fade_out == 0) s_render_hold_l = s_render_hold_r = 0;
}

// The ring's output at fractional position p (frames from its read position),
// interpolated linearly between its two neighbours.
void ring_at(const Dsp* dsp, double p, i16* left, i16* right) {
  // Position 10.25 gives three quarters of frame 10 and one quarter of frame 11. The caller must
  // make sure frame k + 1 is in the ring.
  u32 k = (u32)p;
  double f = p - k;
  i16 l0, r0, l1, r1;
  dsp_peek(dsp, k, &l0, &r0);
  dsp_peek(dsp, k + 1, &l1, &r1);
  *left = sat16(l0 + f * (l1 - l0));
  *right = sat16(r0 + f * (r1 - r0));
}

// Reads at steps of slightly more or less than the nominal ratio, so the ring drifts back to its
// target. At 48,000 Hz and trim 1 the step is 0.6675 ring frames per output frame.
void resample(Dsp* dsp, u32 avail, i16* out, int frames) {
  double step = kAudioDspRate / s_render_output_rate * rtl_audio_trim_for(s_render_occ_ema);
  double phase = s_render_phase;
  int n = frames;
  // The last output frame needs its ring frame and the one after it, hence the + 2. At step 0.6675
  // and phase 0, 512 output frames need 341 + 2 = 343.
  if ((double)avail < std::floor((frames - 1) * step + phase) + 2) {
    if (avail < 2) {
      n = 0;
    } else {
      double x = (double)(avail - 2) - phase;
      // With 100 frames, phase 0 and step 0.6675, 98 / 0.6675 gives 146 + 1 = 147 outputs; the
      // last reads at 97.455, between frames 97 and 98.
      int t = x > 0 ? (int)std::floor(x / step) + 1 : 0;
      n = t < frames ? t : frames;
    }
  }
  for (int i = 0; i < n; i++) {
    i16 lo, ro;
    ring_at(dsp, i * step + phase, &lo, &ro);
    i32 l = lo, r = ro;
    if (s_render_starved) {
      // The fade-in takes 64 output frames with gains 0/64 to 63/64 and may span several calls.
      i32 g = s_render_fade_pos < kAudioFadeFrames ? s_render_fade_pos : kAudioFadeFrames;
      l = l * g / 64;
      r = r * g / 64;
      if (s_render_fade_pos++ >= kAudioFadeFrames - 1) s_render_starved = 0;
    }
    out[2 * i] = (i16)l;
    out[2 * i + 1] = (i16)r;
  }
  if (n > 0) {
    s_render_hold_l = out[2 * (n - 1)];
    s_render_hold_r = out[2 * (n - 1) + 1];
    double e = n * step + phase;
    double whole = std::floor(e);
    // Only whole frames are consumed: 480 outputs at step 0.6675 from phase 0 end at 320.4, so 320
    // are dropped and 0.4 stays as the phase.
    dsp_advance(dsp, (u32)whole);
    s_render_phase = e - whole;
  }
  if (n < frames) {
    // An underflow returns to priming: the rest of the buffer fades from the hold frame, and sound
    // resumes with a fade-in only once the ring is back at its fill target.
    s_render_starved = 1;
    s_render_fade_pos = 0;
    s_render_running = 0;
    s_render_phase = 0;
    s_render_fade_out = kAudioFadeFrames;
    apu_trace_on_output_underflow(avail, (u32)(frames - n));
    fill_fade_out(out, n, frames);
  }
}

// Call with the audio lock held. Discarding frames makes a jump in the sound, so it starts a new
// blend from the last output and restarts the count; 30 calls in a row without a discard end the
// recovery.
void trim_step() {
  Dsp* dsp = console_dsp();
  u32 dropped = dsp ? dsp_trimSamples(dsp, kAudioFillTarget) : 0;
  if (dropped) {
    apu_trace_on_fast_forward_discard(dropped, dsp_available(dsp));
    g_audio_recovery_anchor_l = g_audio_last_output_l;
    g_audio_recovery_anchor_r = g_audio_last_output_r;
    g_audio_recovery_remaining = kAudioRecoveryFrames;
    g_audio_recovery_frames = kAudioRecoveryCalls;
  } else {
    g_audio_recovery_frames--;
  }
}

bool modal_conditions() {
  Snes* snes = g_snes;
  if (!snes || !snes->apu || !snes->apu->dsp) return false;
  if (!rtl_apu_frame_timeline_active() || !snes->apu->clockMapped) return false;
  if (g_rtl_speculative_frame || s_rollback_load()) return false;
  return apu_portQueueDepth(snes->apu) == 0;
}

// Dereferences g_snes, so callers test modal_conditions() first.
bool modal_unchanged() {
  return s_modal_audio.apu == g_snes->apu && s_modal_audio.generation == s_state_generation() &&
         s_modal_audio.master == g_cpu.master_clock && s_modal_audio.frame == snes_frame_counter;
}

}  // namespace

double rtl_audio_trim_for(double average) {
  // Gentle near the target, where the clocks of the device and the frame pacing
  // differ by a few hundred parts per million at most (a pitch change there is
  // heard); steeper far from it, so a ring far off the target comes back.
  const double e = (average - kAudioFillTarget) / kAudioFillTarget;
  // Above 1 the ring drains faster. An average of 2,136 gives 1; an empty ring gives 0.995 and
  // 4,272 gives 1.005, exactly the clamp limits.
  double t = 1.0 + 0.002 * e + 0.003 * e * e * e;
  return t < 0.995 ? 0.995 : t > 1.005 ? 1.005 : t;
}

int RtlRenderAudioCapture(i16* output, int max_frames, int mix_channels) {
  if (!output || max_frames <= 0) return 0;
  RtlApuLock();
  Dsp* dsp = console_dsp();
  u32 avail = dsp ? dsp_available(dsp) : 0;
  const double step = kAudioDspRate / s_render_output_rate;
  int n = 0;
  // The test for 2 comes first because the unsigned subtraction would wrap below it.
  if (avail >= 2 && (double)(avail - 2) >= s_capture_phase) {
    double t = std::floor(((double)(avail - 2) - s_capture_phase) / step) + 1;
    // Compared as doubles before the cast, so a large count cannot overflow the int.
    n = t < max_frames ? (int)t : max_frames;
  }
  for (int i = 0; i < n; i++) ring_at(dsp, i * step + s_capture_phase, &output[2 * i], &output[2 * i + 1]);
  if (n > 0) {
    double e = n * step + s_capture_phase;
    double whole = std::floor(e);
    dsp_advance(dsp, (u32)whole);
    s_capture_phase = e - whole;
  }
  msu1_mix(output, n);
  snes_mod_audio_mix(output, n, (int)std::lround(s_render_output_rate), mix_channels);
  RtlApuUnlock();
  return n;
}

void RtlRenderAudio(i16* output, int frames, int mix_channels) {
  if (!output) return;
  RtlApuLock();
  if (frames > 0) {
    Dsp* dsp = console_dsp();
    u32 avail = dsp ? dsp_available(dsp) : 0;
    bool render = true;
    if (s_render_running) {
      // An average over about a second of output: the ring's saw-tooth (frames
      // arrive a video frame at a time, leave a device buffer at a time) must not
      // reach the pitch.
      double w = frames / (kAudioOccupancySeconds * s_render_output_rate);
      // A buffer longer than the averaging time would otherwise push the average past the current
      // fill.
      if (w > 1) w = 1;
      s_render_occ_ema = s_render_occ_ema < 0 ? avail : s_render_occ_ema + w * (avail - s_render_occ_ema);
    } else if (!dsp || avail < kAudioFillTarget || s_render_fade_out > 0) {
      // Also covers a missing console. A running fade-out must finish before playback can start,
      // even if the ring is already full enough.
      fill_fade_out(output, 0, frames);
      apu_trace_on_output_priming(avail);
      render = false;
    } else {
      // Frames piled up while nothing played (a device that starts late) would
      // only add latency and pull the trim away from 1 until they drained: the
      // sound starts at the fill target.
      if (avail > kAudioFillTarget + kAudioFillTarget / 2) {
        // The threshold is 2,136 + 1,068 = 3,204 frames; smaller surpluses are left for the rate
        // trim to drain.
        const u32 dropped = dsp_trimSamples(dsp, kAudioFillTarget);
        apu_trace_on_fast_forward_discard(dropped, kAudioFillTarget);
        avail = kAudioFillTarget;
      }
      s_render_running = 1;
      s_render_starved = 1;
      s_render_fade_pos = 0;
      s_render_phase = 0;
      // Starting the average at the real fill keeps the trim from reacting to a stale or unset
      // value.
      s_render_occ_ema = avail;
    }
    if (render) resample(dsp, avail, output, frames);
  }
  // The mixers run during priming too, so MSU-1 audio and mod voices do not depend on the ring.
  msu1_mix(output, frames);
  snes_mod_audio_mix(output, frames, (int)std::lround(s_render_output_rate), mix_channels);
  if (frames > 0) {
    i32 r = g_audio_recovery_remaining;
    if (r > 0) {
      int m = r < frames ? r : frames;
      for (int j = 0; j < m; j++) {
        // The weights add up to 128. With 128 frames left the first mixes 1 part output with 127
        // parts anchor; at w = 1 the output stands alone. A short buffer leaves the rest of the
        // blend to the next call.
        i32 w = r - j;
        output[2 * j] = sat16i((output[2 * j] * (129 - w) + g_audio_recovery_anchor_l * (w - 1)) / 128);
        output[2 * j + 1] = sat16i((output[2 * j + 1] * (129 - w) + g_audio_recovery_anchor_r * (w - 1)) / 128);
      }
      g_audio_recovery_remaining = r - m;
    }
    // Saved after the blend, so a later anchor equals the last frame handed out.
    g_audio_last_output_l = output[2 * (frames - 1)];
    g_audio_last_output_r = output[2 * (frames - 1) + 1];
  }
  RtlApuUnlock();
}

void RtlSetAudioOutputRate(double rate) {
  RtlApuLock();  // the MSU-1 mixer reads its rate source under the lock
  rtl_audio_install_hooks();
  // A rate out of range leaves the previous one in force.
  if (rate >= kAudioMinOutputRate && rate <= kAudioMaxOutputRate) s_render_output_rate = rate;
  RtlApuUnlock();
}

double RtlAudioOutputRate() { return s_render_output_rate; }

void RtlSetSpeculativeFrame(bool on) {
  Dsp* dsp = console_dsp();
  if (!dsp) {
    g_rtl_speculative_frame = on ? 1 : 0;
    return;
  }
  RtlApuLock();
  // The flag and the DSP's mute change under one lock, so a thread holding it sees them agree.
  g_rtl_speculative_frame = on ? 1 : 0;
  dsp_set_output_suppressed(dsp, on);
  RtlApuUnlock();
}

bool RtlSpeculativeFrame() { return g_rtl_speculative_frame != 0; }

void RtlAudioSetProducerWait(RtlAudioProducerWaitFn fn) {
  // Stored before the hook is set, so a release that finds the hook also finds the function.
  g_audio_producer_wait.store(fn);
  rtl_apu_set_release_hook(fn ? RtlAudioWaitForConsumer : nullptr);
  RtlApuLock();
  rtl_audio_install_hooks();
  RtlApuUnlock();
}

void RtlAudioWaitForConsumer() {
  RtlAudioProducerWaitFn fn = g_audio_producer_wait.load();
  // Fast-forward must not be held to the device's pace, and speculative frames add nothing for the
  // consumer to drain.
  if (!fn || g_audio_fast_forward || g_rtl_speculative_frame || g_audio_producer_wait_active) return;
  g_audio_producer_wait_active = 1;
  fn();
  g_audio_producer_wait_active = 0;
}

// Meant to be called repeatedly, with false as well: after fast-forward ends, each further false
// call trims the ring again until the recovery count runs out. Steady false calls after that
// change nothing.
void RtlAudioSetFastForward(bool on) {
  RtlApuLock();
  bool was = g_audio_fast_forward != 0;
  if (on || was || g_audio_recovery_frames > 0) {
    if (on) {
      if (!was) {
        g_audio_recovery_frames = 0;
        g_audio_recovery_remaining = 0;
      }
    } else if (was) {
      g_audio_recovery_frames = kAudioRecoveryCalls;
      g_audio_recovery_anchor_l = g_audio_last_output_l;
      g_audio_recovery_anchor_r = g_audio_last_output_r;
      // The blend is set up even if the trim below finds nothing to discard.
      g_audio_recovery_remaining = kAudioRecoveryFrames;
      trim_step();
    } else {
      trim_step();
    }
    g_audio_fast_forward = on ? 1 : 0;
  }
  RtlApuUnlock();
}

bool RtlAudioModalBegin() {
  RtlApuLock();
  bool ok;
  if (!s_modal_audio.active) {
    ok = modal_conditions();
    if (ok) {
      s_modal_audio = ModalAudio{g_snes->apu, s_state_generation(), g_cpu.master_clock, snes_frame_counter, 1};
    }
  } else {
    // A repeated call keeps the first snapshot and only checks it. A false answer here does not
    // end the session; a failed pump does.
    ok = modal_conditions() && modal_unchanged();
  }
  RtlApuUnlock();
  return ok;
}

// Runs the audio unit until the ring holds `frames` S-DSP frames, counted at the ring's rate
// rather than the device's. The conditions are tested again on every call because the guest may
// have resumed.
bool RtlAudioModalPump(int frames) {
  RtlApuLock();
  bool ok = frames >= 1 && frames <= kAudioModalMaxFrames && s_modal_audio.active && modal_conditions() && modal_unchanged();
  if (ok) {
    Apu* apu = g_snes->apu;
    // A cap on the cycles, so the loop ends even if the ring never fills: 512 frames allow 16,416.
    u64 need = (u64)frames * 32 + 32;
    u64 limit = ~0ull - need;
    // Refuses before running anything if adding the full allowance could wrap one of these 64-bit
    // clocks.
    if (apu->portClock > limit || apu->apuBase > limit || apu->lastApuStamp > limit) {
      ok = false;
    } else {
      u64 ran = 0;
      while (dsp_available(apu->dsp) < (u32)frames && ran < need) {
        apu_cycle(apu);
        ran++;
      }
      // The guest stood still while the APU ran: its clock maps that much later.
      apu->apuBase += ran;
      apu->lastApuStamp += ran;
      ok = dsp_available(apu->dsp) >= (u32)frames;
    }
  }
  // Any failure drops the snapshot, so pumping needs a new RtlAudioModalBegin.
  if (!ok) s_modal_audio = ModalAudio{};
  RtlApuUnlock();
  return ok;
}

void RtlAudioModalEnd() {
  RtlApuLock();
  s_modal_audio = ModalAudio{};
  RtlApuUnlock();
}

bool RtlAudioModalActive() { return s_modal_audio.active != 0; }

void rtl_audio_reset_renderer_starved() {
  RtlApuLock();
  s_render_phase = 0;
  s_render_occ_ema = -1.0;
  s_render_running = 0;
  s_render_starved = 1;
  s_render_fade_pos = 0;
  // The hold frame is kept, so sound interrupted by the reset fades out over 64 frames instead of
  // stopping with a click.
  s_render_fade_out = kAudioFadeFrames;
  RtlApuUnlock();
}

void rtl_audio_reset_output_state() {
  RtlApuLock();
  // Takes the lock again on the same thread, which works because the lock counts its depth per
  // thread.
  rtl_audio_reset_renderer_starved();
  g_audio_fast_forward = 0;
  g_audio_recovery_frames = 0;
  g_audio_recovery_remaining = 0;
  g_audio_recovery_anchor_l = g_audio_recovery_anchor_r = 0;
  g_audio_last_output_l = g_audio_last_output_r = 0;
  s_capture_phase = 0.0;
  RtlApuUnlock();
}

void RtlAudioSetStateProbes(u64 (*state_generation)(), bool (*rollback_load)()) {
  s_state_generation = state_generation ? state_generation : RtlStateGeneration;
  s_rollback_load = rollback_load ? rollback_load : RtlIsRollbackLoad;
}

void rtl_audio_install_hooks() { msu1_set_output_rate_source(RtlAudioOutputRate); }

RtlAudioRenderState RtlAudioRenderStateGet() {
  RtlApuLock();
  // Filled by position under the lock, so the values belong to one moment; the order must match
  // RtlAudioRenderState.
  RtlAudioRenderState s{s_render_output_rate, s_render_running != 0, s_render_occ_ema, s_render_phase,
                        s_render_starved != 0, s_render_fade_pos, s_render_fade_out, s_render_hold_l,
                        s_render_hold_r, g_audio_last_output_l, g_audio_last_output_r, g_audio_recovery_frames,
                        g_audio_recovery_remaining};
  RtlApuUnlock();
  return s;
}
