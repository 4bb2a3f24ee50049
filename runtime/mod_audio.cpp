// Mod audio voices: owns the clip table and the eight voice slots. Every
// operation runs under the audio lock; the mixer runs inside the renderer's
// hold of it, so the audio thread never sees a half-started voice.
#include "runtime/mod_audio.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "snes/apu_lock.h"

namespace {

struct ModClip {
  i16* samples;  // own copy, interleaved when stereo; null = free entry
  u32 frames;
  u32 rate;
  u32 channels;
};

// Only clip says whether a slot is in use. Stopping a voice clears that one field and leaves the
// rest stale, so test clip before trusting the others.
struct ModVoice {
  u32 clip;        // clip id; 0 = free slot
  u64 position;    // 32.32 fixed point, in clip frames
  u32 gain;        // percent
  u32 pitch;       // 1/1024 of the clip's speed
  u32 loop;
  u32 loop_start;
  u32 loop_end;    // exclusive
  u32 generation;  // voice counter when started
};

// A handle holds the low 27 bits of the generation in bits 4 to 30, above a slot number of 1 to 8
// in the low four bits; bit 31 stays clear. The two masks cover the same 27 bits, in place and
// shifted down, and must change together.
constexpr u32 kHandleGenerationMask = 0x7FFFFFF0u;
constexpr u32 kGenerationBits = 0x07FFFFFFu;

// A clip's id is its index plus one, which leaves 0 free to mean none. Ids are reused once a clip
// is unregistered.
ModClip s_clips[kModAudioMaxClips];
ModVoice s_voices[kModAudioVoices];
u64 s_total_bytes;
// Not cleared by a stop of all voices, so a handle from before a reset does not match the next
// voice in its slot.
u32 s_voice_counter;
u32 s_replace_cursor;
// Atomic because its reader takes no lock. Relaxed order is enough for a bare count that publishes
// no other data.
std::atomic<u32> s_reset_generation{0};

struct LockScope {
  LockScope() { RtlApuLock(); }
  ~LockScope() { RtlApuUnlock(); }
  LockScope(const LockScope&) = delete;
  LockScope& operator=(const LockScope&) = delete;
};

// Generation 5 in slot 2 gives 5 x 16 + 2 + 1 = 83. slot_of takes it apart again: 83 & 15 is 3, so
// slot 2, and 83 >> 4 is 5.
u32 handle_of(u32 slot) {
  return ((s_voices[slot].generation * 16u) & kHandleGenerationMask) + slot + 1;
}

// The slot index of a live handle, or -1.
int slot_of(u32 handle) {
  if (handle == 0 || (handle & 0x80000000u)) return -1;
  u32 slot = handle & 15u;
  if (slot < 1 || slot > kModAudioVoices) return -1;
  const ModVoice& v = s_voices[slot - 1];
  // A slot that was stopped, or restarted for a newer voice, fails here, so a stale handle does
  // not reach the new voice until the 27-bit count has gone all the way round.
  if (v.clip == 0 || (v.generation & kGenerationBits) != (handle >> 4)) return -1;
  return (int)slot - 1;
}

// The pointer is good only while the audio lock is held; unregistering frees the samples.
const ModClip* clip_of(u32 id) {
  if (id < 1 || id > kModAudioMaxClips) return nullptr;
  const ModClip* c = &s_clips[id - 1];
  return c->samples ? c : nullptr;
}

u32 clamp_gain(int gain) {
  if (gain < 0) return 0;
  return (u32)gain > kModAudioMaxGain ? kModAudioMaxGain : (u32)gain;
}

u32 start_voice(u32 clip_id, int gain, bool loop, u32 loop_start, u32 loop_end) {
  LockScope lock;
  const ModClip* clip = clip_of(clip_id);
  if (!clip) return 0;
  u32 start = 0, end = 0;
  if (loop) {
    // An end of 0 or past the clip means the clip's end, and a start at or behind the end means 0.
    // For 1,000 frames, start 1,200 with end 0 loops over 0 to 1,000. A loop shorter than two
    // frames is refused.
    end = (loop_end != 0 && loop_end < clip->frames) ? loop_end : clip->frames;
    start = loop_start >= end ? 0 : loop_start;
    if (end - start < 2) return 0;
  }
  int slot = -1;
  for (u32 i = 0; i < kModAudioVoices && slot < 0; ++i)
    if (s_voices[i].clip == 0) slot = (int)i;
  if (slot < 0) {
    // Prefer replacing a one-shot; when every voice loops, take the cursor's.
    slot = (int)s_replace_cursor;
    for (u32 k = 0; k < kModAudioVoices; ++k) {
      u32 i = (s_replace_cursor + k) % kModAudioVoices;
      if (!s_voices[i].loop) {
        slot = (int)i;
        break;
      }
    }
    // The next search starts behind the slot just taken, so replacements move round. With the
    // cursor at 0, slot 0 looping and slot 1 a one-shot, slot 1 is taken and the cursor becomes 2.
    s_replace_cursor = ((u32)slot + 1) % kModAudioVoices;
  }
  ModVoice& v = s_voices[slot];
  v.clip = clip_id;
  v.position = 0;
  v.gain = clamp_gain(gain);
  v.pitch = kModAudioPitchUnit;
  v.loop = loop ? 1 : 0;
  v.loop_start = start;
  v.loop_end = end;
  // A new number even when a playing voice is replaced: this is what ends the old voice's handle.
  v.generation = ++s_voice_counter;
  return handle_of((u32)slot);
}

// 64-bit, because a difference of up to 65,535 times a 32-bit fraction does not fit in 32 bits. A
// fraction of 0x80000000 between 100 and 200 gives 150.
inline i64 lerp(i64 s0, i64 s1, u64 frac) {
  return s0 + ((s1 - s0) * (i64)frac) / (i64)4294967296LL;
}

inline i16 saturate16(i64 v) {
  return (i16)(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
}

}  // namespace

u32 snes_mod_audio_register_pcm_s16(const i16* samples, u32 frames, u32 rate, u32 channels) {
  if (!samples || frames == 0 || rate < kModAudioMinRate || rate > kModAudioMaxRate) return 0;
  if (channels != 1 && channels != 2) return 0;
  u64 count = (u64)frames * channels;
  // One clip at this limit takes 8,388,608 x 2 = 16,777,216 bytes, which is the whole budget for
  // all clips.
  if (count > kModAudioMaxClipSamples) return 0;
  u64 bytes = count * 2;
  LockScope lock;
  if (s_total_bytes + bytes > kModAudioMaxTotalBytes) return 0;
  for (u32 i = 0; i < kModAudioMaxClips; ++i) {
    if (s_clips[i].samples) continue;
    i16* copy = (i16*)std::malloc((size_t)bytes);
    if (!copy) return 0;
    std::memcpy(copy, samples, (size_t)bytes);
    s_clips[i] = ModClip{copy, frames, rate, channels};
    s_total_bytes += bytes;
    return i + 1;
  }
  return 0;
}

void snes_mod_audio_unregister(u32 clip_id) {
  LockScope lock;
  if (!clip_of(clip_id)) return;
  // Voices on the clip stop first. One left marked as playing could go on with whichever clip is
  // given the same id next.
  for (ModVoice& v : s_voices)
    if (v.clip == clip_id) v.clip = 0;
  ModClip& c = s_clips[clip_id - 1];
  // Must run before the entry is cleared, as the size is worked out from its frames and channels.
  s_total_bytes -= (u64)c.frames * c.channels * 2;
  std::free(c.samples);
  c = ModClip{};
}

bool snes_mod_audio_play(u32 clip_id, int gain) { return start_voice(clip_id, gain, false, 0, 0) != 0; }

u32 snes_mod_audio_play_voice(u32 clip_id, int gain) { return start_voice(clip_id, gain, false, 0, 0); }

u32 snes_mod_audio_play_loop(u32 clip_id, int gain, u32 loop_start, u32 loop_end) {
  return start_voice(clip_id, gain, true, loop_start, loop_end);
}

bool snes_mod_audio_set_voice_gain(u32 handle, int gain) {
  LockScope lock;
  int slot = slot_of(handle);
  if (slot < 0) return false;
  s_voices[slot].gain = clamp_gain(gain);
  return true;
}

bool snes_mod_audio_set_voice_pitch(u32 handle, int pitch) {
  LockScope lock;
  int slot = slot_of(handle);
  if (slot < 0) return false;
  // Zero or less means the clip's own speed, not the slowest one; other values are clamped, so 100
  // becomes 256 and 9,000 becomes 4,096.
  u32 p = pitch <= 0 ? kModAudioPitchUnit : (u32)pitch;
  s_voices[slot].pitch = p < kModAudioMinPitch ? kModAudioMinPitch : p > kModAudioMaxPitch ? kModAudioMaxPitch : p;
  return true;
}

void snes_mod_audio_stop_voice(u32 handle) {
  LockScope lock;
  int slot = slot_of(handle);
  if (slot >= 0) s_voices[slot].clip = 0;
}

bool snes_mod_audio_voice_active(u32 handle) {
  LockScope lock;
  return slot_of(handle) >= 0;
}

void snes_mod_audio_stop_all() {
  LockScope lock;
  for (ModVoice& v : s_voices) v.clip = 0;
  s_replace_cursor = 0;
  s_reset_generation.fetch_add(1, std::memory_order_relaxed);
}

u32 snes_mod_audio_reset_generation() { return s_reset_generation.load(std::memory_order_relaxed); }

void snes_mod_audio_mix(i16* buffer, int frames, int output_rate, int channels) {
  if (!buffer || frames <= 0) return;
  if (output_rate < (int)kModAudioMinRate || output_rate > (int)kModAudioMaxRate) return;
  if (channels != 1 && channels != 2) return;
  bool any = false;
  for (const ModVoice& v : s_voices) any |= v.clip != 0;
  if (!any) return;

  // Per-voice step for this call: clip frames per output frame, 32.32.
  u64 step[kModAudioVoices];
  for (u32 k = 0; k < kModAudioVoices; ++k) {
    const ModClip* c = clip_of(s_voices[k].clip);
    // A 32,000 Hz clip on a 48,000 Hz output moves on by two thirds of a frame per output frame. A
    // free slot gets 0.
    step[k] = c ? ((u64)c->rate << 32) / (u64)output_rate : 0;
  }

  for (int i = 0; i < frames; ++i) {
    i16* out = buffer + (size_t)i * channels;
    // The sums start from the console's own sample and are clipped once, after the last voice:
    // 30,000 + 10,000 - 20,000 stays 20,000, where clipping on the way would give 12,767.
    i64 acc_l = out[0];
    i64 acc_r = channels == 2 ? out[1] : 0;
    for (u32 k = 0; k < kModAudioVoices; ++k) {
      ModVoice& v = s_voices[k];
      if (v.clip == 0) continue;
      const ModClip* c = clip_of(v.clip);
      u64 idx = v.position >> 32;
      if (!c || idx >= c->frames) {
        v.clip = 0;
        continue;
      }
      // The last frame is blended with itself, so nothing behind the copied samples is read.
      u64 next = idx + 1 < c->frames ? idx + 1 : idx;
      u64 frac = v.position & 0xFFFFFFFFu;
      const i16* s = c->samples;
      u32 ch = c->channels;
      i64 left, right;
      if (channels == 1 && ch == 2) {
        i64 l = lerp(s[idx * 2], s[next * 2], frac);
        i64 r = lerp(s[idx * 2 + 1], s[next * 2 + 1], frac);
        left = (l + r) / 2;
        right = left;
      } else {
        left = lerp(s[idx * ch], s[next * ch], frac);
        right = ch == 2 ? lerp(s[idx * 2 + 1], s[next * 2 + 1], frac) : left;
      }
      acc_l += left * (i64)v.gain / 100;
      if (channels == 2) acc_r += right * (i64)v.gain / 100;

      u32 pitch = v.pitch == 0 ? kModAudioPitchUnit : v.pitch;
      u64 advance = (step[k] * pitch) / kModAudioPitchUnit;
      u64 pos = v.position + advance;
      if (pos < v.position) {  // ran past the end of the fixed-point range
        v.clip = 0;
        continue;
      }
      if (v.loop) {
        if ((pos >> 32) >= v.loop_end) {
          // Taking off one loop length keeps the fraction: in a loop from 100 to 200, position
          // 205.5 becomes 105.5. When one step is longer than the loop, the result can still lie
          // outside, and the voice goes back to loop_start.
          pos -= (u64)(v.loop_end - v.loop_start) << 32;
          if ((pos >> 32) < v.loop_start || (pos >> 32) >= v.loop_end) pos = (u64)v.loop_start << 32;
        }
        v.position = pos;
      } else {
        v.position = pos;
        if ((pos >> 32) >= c->frames) v.clip = 0;
      }
    }
    out[0] = saturate16(acc_l);
    if (channels == 2) out[1] = saturate16(acc_r);
  }
}
