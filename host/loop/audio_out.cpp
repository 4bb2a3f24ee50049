// The audio callback, the producer wait, volume and the audio timeline.
#include "host/loop/audio_out.h"

#include <SDL.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "host/diag/audio_trace.h"
#include "hostbase/config.h"
#include "host/loop/host_clock.h"
#include "host/diag/host_profile.h"
#include "hostbase/host_report.h"
#include "platform/clock.h"
#include "present/features/osd.h"
#include "snes/apu_lock.h"
#include "runtime/audio_render.h"
#include "guest/game_info.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

i32 g_frames_per_block = 735;
i32 g_sdl_audio_mixer_volume = 128;
u32 g_audio_device = 0;
bool g_title_overlay_audio = false;
HostTitleMusicTrace g_title_music_trace = {};

namespace {

constexpr u8 kAudioChannels = 1;  // stereo pairs per output frame
std::vector<i16> s_block;
const i16* s_cursor = nullptr;
const i16* s_end = nullptr;
std::vector<u8> s_scratch;
// Both also read by the main thread (the catch-up and the producer wait).
std::atomic<bool> s_primed{false};
std::atomic<u64> s_played_frames{0};  // rendered since the device opened
u64 s_timeline_generation = 0;
std::atomic<bool> s_first_callback{false};
thread_local bool t_consumer_stalled = false;
thread_local u32 t_stalled_read = 0;
// Where the producer's last wait found the ring at or below its high water: the
// ring, its write count and the state generation then (null: no such wait).
thread_local const Dsp* t_low_dsp = nullptr;
thread_local u32 t_low_write = 0;
thread_local u64 t_low_generation = 0;

const Dsp* console_dsp() { return g_snes && g_snes->apu ? g_snes->apu->dsp : nullptr; }

void refill_block() {
  if (g_title_overlay_audio) {
    const int want = g_frames_per_block + 4 > (int)kAudioPrimeSamples ? g_frames_per_block + 4 : (int)kAudioPrimeSamples;
    const u64 before = g_snes && g_snes->apu ? g_snes->apu->portClock : 0;
    if (!RtlAudioModalPump(want)) g_title_overlay_audio = false;
    if (g_title_music_trace.on && g_snes && g_snes->apu) g_title_music_trace.spc_cycles += g_snes->apu->portClock - before;
  }
  const Dsp* dsp = console_dsp();
  const u32 available = dsp ? dsp_available(dsp) : 0;
  const size_t samples = (size_t)g_frames_per_block * 2 * kAudioChannels;
  if (s_block.size() < samples) s_block.assign(samples, 0);
  if (!s_primed && available < kAudioPrimeSamples) {
    std::memset(s_block.data(), 0, samples * sizeof(i16));
    audio_trace_on_output_underflow(available, (u32)g_frames_per_block);
  } else {
    s_primed = true;
    RtlRenderAudio(s_block.data(), g_frames_per_block, 2 * kAudioChannels);
    s_played_frames.fetch_add((u64)g_frames_per_block, std::memory_order_relaxed);
    if (g_title_music_trace.on) {
      g_title_music_trace.mixed_frames += (u64)g_frames_per_block;
      for (size_t i = 0; i < samples; i++) g_title_music_trace.nonzero_values += s_block[i] != 0;
    }
    if ((dsp ? dsp_available(dsp) : 0) <= 3) s_primed = false;
  }
  s_cursor = s_block.data();
  s_end = s_block.data() + samples;
}

}  // namespace

i32 host_audio_frames_per_block(i32 rate) { return (i32)(((i64)rate * 534 + 16020) / 32040); }

i32 host_audio_mixer_volume(i32 volume) {
  if (volume < 0) volume = 0;
  if (volume > 100) volume = 100;
  return (volume * 128 + 48) / 100;
}

void host_audio_fill(u8* stream, int len) {
  rtl_apu_mutex_lock();
  u8* dst = stream;
  int wanted = len;
  while (wanted > 0) {
    if (s_cursor >= s_end) refill_block();
    const int left = (int)((s_end - s_cursor) * (int)sizeof(i16));
    const int n = wanted < left ? wanted : left;
    if (g_sdl_audio_mixer_volume >= 128) {
      std::memcpy(dst, s_cursor, (size_t)n);
    } else {
      std::memset(dst, 0, (size_t)n);
      SDL_MixAudioFormat(dst, (const u8*)s_cursor, AUDIO_S16LSB, (Uint32)n, g_sdl_audio_mixer_volume);
    }
    s_cursor += n / (int)sizeof(i16);
    dst += n;
    wanted -= n;
  }
  rtl_apu_mutex_unlock();
}

void AudioStreamCallback(void*, u8* stream, int len) {
  if (len <= 0) return;
  bool expected = false;
  if (s_first_callback.compare_exchange_strong(expected, true)) host_report_breadcrumb("first audio callback (len=%d)", len);
  host_audio_fill(stream, len);
}

bool host_audio_wait_for_producer_with(const HostAudioWaitProbe* p) {
  const u64 start = p->now_ms(p->user);
  const double wait_start = g_profile ? MonotonicSeconds() : 0;
  u32 sleeps = 0;
  auto leave = [&](bool low) {
    if (g_profile && sleeps) g_profile_audio.highwater_wait_seconds += MonotonicSeconds() - wait_start;
    return low;
  };
  for (;;) {
    u32 available = 0, read_counter = 0;
    p->read_ring(p->user, &available, &read_counter);
    if (available <= kAudioProducerHighWater) {
      t_consumer_stalled = false;
      return leave(true);
    }
    if (t_consumer_stalled && read_counter == t_stalled_read) return leave(false);
    t_consumer_stalled = false;
    if (p->now_ms(p->user) - start >= (p->give_up_ms ? p->give_up_ms : kAudioProducerGiveUpMs)) {
      t_consumer_stalled = true;
      t_stalled_read = read_counter;
      return leave(false);
    }
    const double sleep_start = g_profile ? MonotonicSeconds() : 0;
    p->sleep_ms(p->user, 1);
    if (g_profile) {
      if (!sleeps) g_profile_audio.highwater_waits++;
      g_profile_audio.sleep_seconds += MonotonicSeconds() - sleep_start;
      g_profile_audio.sleeps++;
    }
    sleeps++;
  }
}

u32 host_audio_leading_silence(const Dsp* dsp, u32 keep) {
  const u32 available = dsp_available(dsp);
  u32 n = 0;
  for (; n + keep < available; n++) {
    i16 l, r;
    dsp_peek(dsp, n, &l, &r);
    if (l || r) break;
  }
  return n;
}

void host_audio_forget_stall_for_tests() {
  t_consumer_stalled = false;
  t_stalled_read = 0;
  t_low_dsp = nullptr;
}

void HostWaitForAudioProducer() {
  const Dsp* ring = console_dsp();
  if (!ring || !rtl_apu_producer_active()) return;
  // The producer is the ring's only writer: with nothing appended since its last
  // wait found the ring at or below the high water, the ring can only have
  // drained since, and there is nothing to wait for (it asks at every release
  // of the audio lock, thousands of times a frame while the game talks to the
  // sound CPU). A state load may rewind the ring: the generation says so.
  const u64 generation = RtlStateGeneration();
  if (ring == t_low_dsp && dsp_output_ring_write(ring) == t_low_write && generation == t_low_generation) return;
  static const HostAudioWaitProbe kReal = {
      [](void*, u32* available, u32* read_counter) {
        RtlApuLock();
        const Dsp* dsp = console_dsp();
        *available = dsp ? dsp_available(dsp) : 0;
        *read_counter = dsp ? dsp->ringRead : 0;
        RtlApuUnlock();
      },
      [](void*, u32 ms) { SDL_Delay(ms); },
      [](void*) { return platform_monotonic_ms(); },
      nullptr, 0};
  // Until the device's first callback the game does not wait for it: the
  // silence at the ring's old end is dropped instead, so the device starts on
  // what the game plays now. Sound already in the ring is kept for it (then the
  // producer waits as for a device that has started).
  if (g_audio_device && !s_first_callback) {
    RtlApuLock();
    if (g_snes && g_snes->apu && g_snes->apu->dsp) {
      Dsp* dsp = g_snes->apu->dsp;
      dsp_advance(dsp, host_audio_leading_silence(dsp, kAudioFillTarget));
    }
    RtlApuUnlock();
  }
  HostAudioWaitProbe probe = kReal;
  if (g_audio_device && s_played_frames < (u64)kAudioDspRate) probe.give_up_ms = kAudioStartGiveUpMs;
  if (host_audio_wait_for_producer_with(&probe)) {
    t_low_dsp = ring;
    t_low_write = dsp_output_ring_write(ring);
    t_low_generation = generation;
  } else {
    t_low_dsp = nullptr;
  }
}

bool host_audio_needs_frames() {
  if (!g_audio_device || SDL_GetAudioDeviceStatus(g_audio_device) != SDL_AUDIO_PLAYING) return false;
  RtlApuLock();
  const Dsp* dsp = console_dsp();
  const bool low = dsp && s_primed && dsp_available(dsp) < kAudioFillTarget;
  RtlApuUnlock();
  return low;
}

void ResetAudioTimeline() {
  RtlApuLock();
  s_cursor = s_end = nullptr;
  s_primed = false;
  s_timeline_generation = RtlStateGeneration();
  RtlApuUnlock();
  if (g_audio_device) SDL_ClearQueuedAudio(g_audio_device);
}

u64 host_audio_timeline_generation() { return s_timeline_generation; }

void SetAudioPaused(bool paused) {
  if (g_audio_device) SDL_PauseAudioDevice(g_audio_device, paused ? 1 : 0);
}

void ostrelvane_desktop_set_volume(int volume) {
  g_config.volume = volume < 0 ? 0 : volume > 100 ? 100 : volume;
  g_sdl_audio_mixer_volume = host_audio_mixer_volume(g_config.volume);
  g_config_dirty = true;
  snes_osd_note_volume(g_config.volume);
}

void HandleVolumeAdjustment(int steps) { ostrelvane_desktop_set_volume(g_config.volume + 5 * steps); }

int ostrelvane_desktop_get_volume() { return g_config.volume; }

bool host_audio_open(i32 freq, i32 samples, const char** error) {
  SDL_AudioSpec want = {}, have = {};
  want.freq = freq;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = (Uint16)samples;
  want.callback = AudioStreamCallback;
  rtl_apu_lock_begin_sharing();  // the callback's thread takes the audio lock
  g_audio_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
  if (!g_audio_device) {
    rtl_apu_lock_end_sharing();
    *error = SDL_GetError();
    return false;
  }
  RtlAudioSetProducerWait(HostWaitForAudioProducer);
  RtlSetAudioOutputRate(have.freq);
  g_frames_per_block = host_audio_frames_per_block(have.freq);
  RtlApuLock();
  s_block.assign((size_t)g_frames_per_block * 2 * kAudioChannels, 0);
  s_cursor = s_end = nullptr;
  s_played_frames = 0;
  RtlApuUnlock();
  host_report_breadcrumb("audio device opened: freq=%d (want %d) ch=%d samples=%d frames_per_block=%d", have.freq, freq,
                         have.channels, have.samples, g_frames_per_block);
  return true;
}

void host_audio_close() {
  if (!g_audio_device) return;
  SDL_PauseAudioDevice(g_audio_device, 1);
  SDL_CloseAudioDevice(g_audio_device);  // returns once the callback's thread has stopped
  g_audio_device = 0;
  rtl_apu_lock_end_sharing();
  RtlApuLock();
  s_block.clear();
  s_block.shrink_to_fit();
  s_cursor = s_end = nullptr;
  RtlApuUnlock();
}
