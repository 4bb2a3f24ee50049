// The achievement sounds on a playback device of their own: a three-note chime
// synthesised once per process for each unlock toast, and the cameo's laugh
// from a WAV file checked strictly before it is decoded. Any audio failure
// only silences them.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/binding/call_trace.h"
#include "game/menus/achievement_sound.h"
#include "game/menus/menus.h"
#include "host/loop/title_services.h"

namespace {

constexpr u32 kRate = 48000;
constexpr u32 kChimeBytes = kAchievementChimeSamples * 2;
constexpr u32 kLaughMaxBytes = 768000;  // 8 s

// stream means the effect device is open, failed that opening it was refused. Both outlast a
// disable and are cleared only by Shutdown, so a refused device is not tried again before then.
struct Sound {
  bool enabled, stream, failed;
  std::vector<u8> laugh;  // S16 mono 48 kHz
  bool laugh_trace_pending;
};
Sound s = {};
i16 s_chime[kAchievementChimeSamples];
bool s_chime_ready = false;

// Tracing is off when the variable is unset, empty or exactly "0"; anything else turns it on. The
// environment is read anew on each call.
bool tracing() {
  const char* v = std::getenv("ZORVEK_ACHIEVEMENT_SOUND_TRACE");
  return v && *v && std::strcmp(v, "0") != 0;
}

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
u32 le16(const u8* p) { return (u32)p[0] | (u32)p[1] << 8; }
u32 le32(const u8* p) { return le16(p) | le16(p + 2) << 16; }

bool usable() { return s.stream && !s.failed; }

}  // namespace

void zorvek_achievement_chime(i16* out) {
  const double freq[3] = {523.2511306, 659.2551138, 783.990872};
  const double start[3] = {0.0, 0.105, 0.21};
  // The last note starts at 0.21 s and ends at 0.61 s, which leaves the final 0.04 s of the buffer
  // silent. All three notes overlap between 0.21 s and 0.4 s.
  for (u32 i = 0; i < kAchievementChimeSamples; i++) {
    const double t = (double)i / 48000.0;
    double sum = 0;
    for (int n = 0; n < 3; n++) {
      const double u = t - start[n];
      if (u < 0 || u > 0.4) continue;
      const double p = u * freq[n];
      // p minus its floor is the phase from 0 to 1: the wave is -1 at phase 0 and +1 at phase 0.5.
      // Every note therefore starts at its trough, and the 8 ms attack from zero keeps that from
      // being heard as a click.
      const double tri = 1.0 - 4.0 * std::fabs(p - std::floor(p) - 0.5);
      const double attack = u < 0.008 ? u / 0.008 : 1.0;
      const double decay = (0.4 - u) / 0.4;
      // The squared decay brings each note smoothly to zero at 0.4 s. With three notes of at most
      // 0.095 the sum stays within 0.285, so the conversion to 16 bits needs no clamp.
      sum += tri * attack * decay * decay * 0.095;
    }
    out[i] = (i16)(int)(sum * 32767.0);
  }
}

bool zorvek_achievement_wav_decode(const u8* file, size_t size, std::vector<u8>* out) {
  out->clear();
  if (!file || size < 44 || size > 2097152) return false;
  if (std::memcmp(file, "RIFF", 4) != 0 || std::memcmp(file + 8, "WAVE", 4) != 0) return false;
  const u64 riff = le32(file + 4);
  // The RIFF size leaves out its own 8-byte header, so it must equal the file size less 8. Both
  // truncated files and trailing bytes are refused here.
  if (riff != size - 8) return false;
  size_t off = 12;
  bool have_fmt = false, have_data = false;
  u32 channels = 0, rate = 0, align = 0;
  size_t data_at = 0, data_size = 0;
  while (off < size && off <= riff) {
    if (size - off < 8) return false;
    const u64 chunk = le32(file + off + 4);
    // Chunks are padded to an even length. The sum is done in 64 bits because a declared length of
    // 0xFFFFFFFF would wrap to 0 in 32.
    const u64 padded = chunk + (chunk & 1);
    // The loop has already made sure that 8 header bytes remain, so the subtraction cannot wrap
    // and body stays inside the file for the whole chunk.
    if (padded > size - off - 8) return false;
    const u8* body = file + off + 8;
    if (std::memcmp(file + off, "fmt ", 4) == 0) {
      if (have_fmt || chunk < 16) return false;
      have_fmt = true;
      channels = le16(body + 2);
      rate = le32(body + 4);
      const u32 byte_rate = le32(body + 8);
      align = le16(body + 12);
      if (le16(body) != 1 || le16(body + 14) != 16 || (channels != 1 && channels != 2) || rate < 8000 ||
          rate > 96000 || align != 2 * channels || byte_rate != rate * align)
        return false;
    } else if (std::memcmp(file + off, "data", 4) == 0) {
      // Only the position is noted here, since the data chunk may come before the format chunk.
      // Its length is checked against the frame size after the loop.
      if (have_data || chunk == 0) return false;
      have_data = true;
      data_at = off + 8;
      data_size = (size_t)chunk;
    }
    off += 8 + (size_t)padded;
  }
  // The chunks must end exactly at the end of the file. Requiring the format chunk here also
  // guarantees that align and rate are non-zero in the divisions below.
  if (off < size || !have_fmt || !have_data) return false;
  if (data_size % align != 0) return false;
  const u64 frames = data_size / align;
  if (frames > 8ull * rate) return false;
  // Down-mix, then resample linearly to 48 kHz.
  std::vector<i32> mono((size_t)frames);
  for (u64 f = 0; f < frames; f++) {
    const u8* p = file + data_at + f * align;
    i32 v = (i16)le16(p);
    if (channels == 2) v = (v + (i16)le16(p + 2)) / 2;
    mono[(size_t)f] = v;
  }
  // Rounds down, so one frame at 96000 Hz gives 0 samples; the size check at the end refuses that.
  const u64 count = frames * kRate / rate;
  out->resize((size_t)count * 2);
  for (u64 k = 0; k < count; k++) {
    const u64 num = k * rate;  // position k * rate / 48000 in source frames
    // As k is below count, i is always below frames. At 32000 Hz, k = 1 gives num 32000, so i = 0
    // and the sample lies two thirds of the way from frame 0 to frame 1. The last frame has no
    // successor and is blended with itself.
    const u64 i = num / kRate;
    const u64 frac = num % kRate;
    const i32 a = mono[(size_t)i];
    const i32 b = i + 1 < frames ? mono[(size_t)(i + 1)] : a;
    // The difference can reach 65535 and frac 47999, whose product does not fit in 32 bits.
    const i16 v = (i16)(a + (i32)(((i64)(b - a) * (i64)frac) / (i64)kRate));
    (*out)[(size_t)k * 2] = (u8)(v & 0xFF);
    (*out)[(size_t)k * 2 + 1] = (u8)((u16)v >> 8);
  }
  if (out->size() < 2 || out->size() > kLaughMaxBytes) {
    out->clear();
    return false;
  }
  return true;
}

bool ZorvekAchievementSound_Configure(bool enable) {
  zorvek_call_trace("ZorvekAchievementSound_Configure");
  s.enabled = enable;
  // Disabling drops what is queued but keeps the device open, so enabling again returns early
  // below without reopening it.
  if (!enable && s.stream) ostrelvane_host_effect_clear();
  if (!enable || s.stream || s.failed) return usable() && s.enabled;
  if (!s_chime_ready) {
    zorvek_achievement_chime(s_chime);
    s_chime_ready = true;
  }
  if (!ostrelvane_host_effect_open()) {
    s.failed = true;
    return false;
  }
  s.stream = true;
  return true;
}

bool ZorvekAchievementSound_LoadLaugh(const char* path) {
  zorvek_call_trace("ZorvekAchievementSound_LoadLaugh");
  // The old laugh goes first, so after any failure there is none and PlayLaugh queues nothing.
  s.laugh.clear();
  if (!path || !*path) return false;
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::vector<u8> file;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  // The decoder's size limits are applied before the buffer is allocated. A failed ftell gives -1
  // and is refused here too.
  ok = ok && size >= 44 && size <= 2097152 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    file.resize((size_t)size);
    ok = std::fread(file.data(), 1, file.size(), f) == file.size();
  }
  std::fclose(f);
  if (!ok || !zorvek_achievement_wav_decode(file.data(), file.size(), &s.laugh)) {
    s.laugh.clear();
    return false;
  }
  if (tracing())
    std::fprintf(stderr, "[cameo-sound] loaded B1 frames=%d rate=%d duration_ms=%u\n", (int)(s.laugh.size() / 2),
                 (int)kRate, ZorvekAchievementSound_LaughDurationMs());
  return true;
}

u32 ZorvekAchievementSound_LaughDurationMs() {
  const u32 bytes = (u32)s.laugh.size();
  // Rounds up to a whole millisecond: 48001 frames give 1001 ms. The decoder's limit of 384000
  // frames keeps the product within 32 bits.
  return (bytes / 2 * 1000 + 47999) / 48000;
}

void ZorvekAchievementSound_SetVolume(int volume) {
  zorvek_call_trace("ZorvekAchievementSound_SetVolume");
  if (!usable()) return;
  const int v = volume < 0 ? 0 : volume > 100 ? 100 : volume;
  ostrelvane_host_effect_set_gain((float)v / 100.0f);
  // Volume 0 also empties the queue, so sound muted midway does not resume when the volume is
  // raised.
  if (v == 0) ostrelvane_host_effect_clear();
  // The end of a laugh is noticed only when this method is called, so the trace line can come
  // later than the end itself.
  if (s.laugh_trace_pending && ostrelvane_host_effect_queued() == 0) {
    if (tracing()) std::fprintf(stderr, "[cameo-sound] B1 queue drained on playback device\n");
    s.laugh_trace_pending = false;
  }
}

void ZorvekAchievementSound_Play(int volume) {
  zorvek_call_trace("ZorvekAchievementSound_Play");
  if (!s.enabled || !usable()) return;
  ZorvekAchievementSound_SetVolume(volume);
  if (volume <= 0) return;
  // The chime and the laugh share one queue. Once more than two chimes' worth (124800 bytes, 1.3
  // s) is waiting, the backlog is dropped, a long laugh included, so that the new chime is heard
  // soon.
  if (ostrelvane_host_effect_queued() > 2 * kChimeBytes) ostrelvane_host_effect_clear();
  ostrelvane_host_effect_put(s_chime, kChimeBytes);
}

void ZorvekAchievementSound_PlayLaugh(int volume) {
  zorvek_call_trace("ZorvekAchievementSound_PlayLaugh");
  const u32 bytes = (u32)s.laugh.size();
  if (bytes && s.enabled && usable()) {
    ZorvekAchievementSound_SetVolume(volume);
    if (volume > 0) {
      if (ostrelvane_host_effect_queued() > 2 * bytes) ostrelvane_host_effect_clear();
      ostrelvane_host_effect_put(s.laugh.data(), bytes);
    }
  }
  const u32 queued = usable() ? ostrelvane_host_effect_queued() : 0;
  if (tracing()) {
    const char* driver = usable() ? ostrelvane_host_effect_driver() : nullptr;
    std::fprintf(stderr, "[cameo-sound] B1 play enabled=%d device=%s volume=%u source_bytes=%d queued_bytes=%d\n",
                 s.enabled ? 1 : 0, driver ? driver : "none", (unsigned)(volume < 0 ? 0 : volume), (int)bytes,
                 (int)queued);
  }
  // Needs something really queued; otherwise the next SetVolume would report the end of a laugh
  // that never started.
  if (volume > 0 && queued > 0 && bytes && s.enabled) s.laugh_trace_pending = true;
}

void ZorvekAchievementSound_Shutdown() {
  zorvek_call_trace("ZorvekAchievementSound_Shutdown");
  if (s.stream) ostrelvane_host_effect_close();
  s.stream = false;
  s.enabled = false;
  // Forgetting the failure lets the next Configure try the device again. The synthesised chime is
  // kept.
  s.failed = false;
  s.laugh.clear();
  s.laugh.shrink_to_fit();
  s.laugh_trace_pending = false;
}
