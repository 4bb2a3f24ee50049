// SDL facts for title code: ticks, modifiers, base folder, working directory.
#include "host/loop/title_services.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

// Answers title code's small platform questions and plays its effect sounds. The effect calls go
// through s_effect, a table of functions that is the SDL backend unless another is set. In that
// backend, put appends samples to a queue and SDL's audio thread drains it in effect_pull, with
// one mutex guarding both queue and gain.
u32 ostrelvane_host_ticks_ms() { return SDL_GetTicks(); }

u16 ostrelvane_host_key_modifiers() { return (u16)SDL_GetModState(); }

bool ostrelvane_host_base_path(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  char* base = SDL_GetBasePath();
  if (!base) return false;
  // Strictly less, to leave room for the terminating zero. The string belongs to SDL's allocator
  // and is freed whether or not it fits.
  const bool fits = std::strlen(base) < size;
  if (fits) std::snprintf(out, size, "%s", base);
  SDL_free(base);
  return fits;
}

bool ostrelvane_host_current_dir(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = 0;
  std::error_code ec;
  std::string dir = std::filesystem::current_path(ec).string();
  if (ec || dir.empty()) return false;
  // The separator is added before the size test: "/tmp" becomes "/tmp/", which needs a buffer of 6
  // bytes.
  if (dir.back() != '/') dir += '/';
  if (dir.size() >= size) return false;
  std::snprintf(out, size, "%s", dir.c_str());
  return true;
}

// ---- the effect sound device ----
namespace {

std::mutex s_effect_mutex;
std::deque<i16> s_effect_queue;  // guarded by s_effect_mutex
float s_effect_gain = 1.0f;      // guarded by s_effect_mutex
// 0 means closed; SDL's device numbers for opened devices are never 0.
SDL_AudioDeviceID s_effect_device = 0;

// Called on SDL's audio thread. The whole buffer has to be filled, so an empty queue yields
// silence.
void SDLCALL effect_pull(void*, Uint8* stream, int len) {
  i16* out = reinterpret_cast<i16*>(stream);
  const int samples = len / 2;
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  for (int i = 0; i < samples; i++) {
    if (s_effect_queue.empty()) {
      out[i] = 0;
      continue;
    }
    // The gain is limited to 0..1, so the product stays within 16 bits.
    out[i] = (i16)((float)s_effect_queue.front() * s_effect_gain);
    s_effect_queue.pop_front();
  }
}

bool sdl_effect_open() {
  if (s_effect_device) return true;
  if (!(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO)) return false;
  SDL_AudioSpec want = {}, have = {};
  want.freq = 48000;
  want.format = AUDIO_S16SYS;
  want.channels = 1;
  want.samples = 1024;
  want.callback = effect_pull;
  // With no format changes allowed (the last 0), SDL converts for the hardware itself, so the
  // callback can rely on the requested format.
  s_effect_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!s_effect_device) return false;
  // SDL opens devices paused.
  SDL_PauseAudioDevice(s_effect_device, 0);
  return true;
}
void sdl_effect_close() {
  // Closed before the mutex is taken: SDL waits for a running callback to end, and that callback
  // needs the mutex.
  if (s_effect_device) SDL_CloseAudioDevice(s_effect_device);
  s_effect_device = 0;
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  s_effect_queue.clear();
}
bool sdl_effect_put(const void* data, u32 bytes) {
  // An odd byte count would split a sample and is refused whole.
  if (!s_effect_device || !data || bytes % 2) return false;
  const i16* samples = static_cast<const i16*>(data);
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  s_effect_queue.insert(s_effect_queue.end(), samples, samples + bytes / 2);
  return true;
}
void sdl_effect_clear() {
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  s_effect_queue.clear();
}
u32 sdl_effect_queued() {
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  return (u32)s_effect_queue.size() * 2;
}
void sdl_effect_set_gain(float gain) {
  std::lock_guard<std::mutex> lk(s_effect_mutex);
  s_effect_gain = gain < 0 ? 0 : gain > 1 ? 1 : gain;
}
const char* sdl_effect_driver() { return SDL_GetCurrentAudioDriver(); }

const HostEffectBackend kSdlEffect = {sdl_effect_open,  sdl_effect_close,    sdl_effect_put,   sdl_effect_clear,
                                      sdl_effect_queued, sdl_effect_set_gain, sdl_effect_driver};
// Changing the backend swaps this pointer and nothing else; a device opened through the old one
// stays open.
const HostEffectBackend* s_effect = &kSdlEffect;

}  // namespace

bool ostrelvane_host_effect_open() { return s_effect->open(); }
void ostrelvane_host_effect_close() { s_effect->close(); }
bool ostrelvane_host_effect_put(const void* data, u32 bytes) { return s_effect->put(data, bytes); }
void ostrelvane_host_effect_clear() { s_effect->clear(); }
u32 ostrelvane_host_effect_queued() { return s_effect->queued(); }
void ostrelvane_host_effect_set_gain(float gain) { s_effect->set_gain(gain); }
const char* ostrelvane_host_effect_driver() { return s_effect->driver(); }
void ostrelvane_host_effect_set_backend(const HostEffectBackend* backend) { s_effect = backend ? backend : &kSdlEffect; }
