// The on-screen display's state (rate ring, status line, timed message, volume
// bar) and its two cached pictures. Everything lives in file statics for the
// whole process; the pictures are rebuilt only after what they show changed.
#include "present/features/osd.h"

#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Setters and notes change the shared state s and mark what went stale; the two picture functions
// rebuild a buffer when it is next asked for and hand it out. snes_osd_compose is the software
// path: it dims and labels a paused frame first, then lays the message picture and the volume bar
// over it. snes_osd_draw_sdl is a second path that shows the message picture alone through a
// cached texture. When something disappears, needs_clear makes snes_osd_needs_present ask for one
// more frame without it, and finishing a present takes the flag back.
static char s_pause_hint[41];  // the line under "Paused"

namespace {

constexpr int kRingSize = 64;

u32 sdl_ticks() { return SDL_GetTicks(); }
u64 sdl_counter() { return SDL_GetPerformanceCounter(); }
u64 sdl_frequency() { return SDL_GetPerformanceFrequency(); }

OsdClock s_clock = {sdl_ticks, sdl_counter, sdl_frequency};

struct OsdState {
  bool fps_shown;
  float ring[kRingSize];
  int ring_pos;
  bool ring_filled;
  // Sum of the ring divided by its full 64 slots, even while slots are still empty; read it
  // through current_rate, which corrects for that.
  float ring_average;
  // Counter value of the previous frame; 0 means there is none to measure from.
  u64 last_counter;
  bool turbo;
  char status[kOsdTextMax + 1];
  bool status_shown;
  char message[kOsdTextMax + 1];
  u32 message_expiry;
  bool message_active;
  int image_w, image_h;
  // False when s_image no longer matches the state; whatever changes the text, the status or the
  // width limit has to clear it.
  bool image_current;
  bool needs_clear;
  int width_limit;  // picture pixels, 0: none
  bool paused, pause_dimmed;
  int volume;  // -1: none yet
  bool volume_stale;
  bool volume_active;
  u32 volume_expiry;
  OsdOverlay overlay;
};

OsdState fresh_state() {
  OsdState st{};
  // -1 lies outside 0 to 100, so even a first note of 0 percent differs and marks the volume
  // picture for building.
  st.volume = -1;
  return st;
}

OsdState s = fresh_state();
u32 s_image[kOsdImageMaxWidth * kOsdImageMaxHeight];
u32 s_volume_image[kOsdVolumeWidth * kOsdVolumeHeight];

// SDL frees a renderer's textures along with the renderer, so the cached texture is usable only
// while the renderer stored beside it lives.
struct SdlCache {
  SDL_Texture* texture;
  SDL_Renderer* renderer;
  int w, h;
};
SdlCache s_sdl;

// The signed difference survives the wrap of the 32-bit tick clock: now 5 and expiry 0xFFFFFFF0
// differ by 21, so the time has passed. It holds while the two lie less than 2^31 ms apart.
bool expired(u32 now, u32 expiry) { return (i32)(now - expiry) >= 0; }

void copy_text(char (&dst)[kOsdTextMax + 1], const char* src) {
  std::strncpy(dst, src, kOsdTextMax);
  // strncpy writes no terminator when the source fills all 63 characters.
  dst[kOsdTextMax] = '\0';
}

void drop_message() {
  s.message_active = false;
  s.message[0] = '\0';
  s.needs_clear = true;
  s.image_current = false;
}

void drop_message_if_expired(u32 now) {
  if (s.message_active && expired(now, s.message_expiry)) drop_message();
}

// Until the ring has wrapped once, the average is scaled up to the samples present: four samples
// of 60 leave ring_average at 240 / 64 = 3.75, and 3.75 * 64 / 4 gives 60 again. ring_filled is
// tested first because ring_pos is also 0 right after a wrap.
float current_rate() {
  if (s.ring_filled) return s.ring_average;
  if (s.ring_pos == 0) return 0.0f;
  return s.ring_average * (float)kRingSize / (float)s.ring_pos;
}

void refresh_status() {
  const int fps = (int)(current_rate() + 0.5f);
  char text[kOsdTextMax + 1] = "";
  if (s.fps_shown && s.turbo) std::snprintf(text, sizeof text, "%d FPS  TURBO", fps);
  else if (s.fps_shown) std::snprintf(text, sizeof text, "%d FPS", fps);
  else if (s.turbo) std::snprintf(text, sizeof text, "TURBO");
  // The rate is rounded to a whole number, so many samples yield the same text, and the picture is
  // then not rebuilt.
  if (std::strcmp(text, s.status) == 0) return;
  const bool was_shown = s.status_shown;
  copy_text(s.status, text);
  s.status_shown = text[0] != '\0';
  if (was_shown && !s.status_shown) s.needs_clear = true;
  s.image_current = false;
}

void reset_ring() {
  std::memset(s.ring, 0, sizeof s.ring);
  s.ring_pos = 0;
  s.ring_filled = false;
  s.ring_average = 0.0f;
  // With no previous counter, the next snes_osd_note_frame just records its time; otherwise its
  // first sample would span the whole gap since the old frame.
  s.last_counter = 0;
}

// FONT8X8 glyphs at scale 2 in white, character i at x0 + 16 i, clipped.
void draw_line8x8(u32* buf, int w, int h, int x0, int y, const char* text) {
  for (int i = 0; i < 64 && text[i]; i++) {
    int ch = (unsigned char)text[i];
    // Keeps the index inside the table. Each byte counts as one character, so a multi-byte UTF-8
    // character shows as several question marks.
    if (ch < kFont8x8First || ch >= kFont8x8First + kFont8x8Glyphs) ch = '?';
    const u8* glyph = FONT8X8[ch - kFont8x8First];
    for (int r = 0; r < 8; r++)
      for (int b = 0; b < 8; b++)
        if (glyph[r] & (1u << b)) snes_ovl_fill_rect(buf, w, h, x0 + 16 * i + 2 * b, y + 2 * r, 2, 2, 0xFFFFFFFFu);
  }
}

// Splits `text` into lines of at most `width` characters at its spaces (a word
// longer than a line is cut); at most `max_lines`, the last one cut short.
int wrap_lines(const char* text, int width, char (*out)[kOsdTextMax + 1], int max_lines) {
  int count = 0;
  const char* p = text;
  while (*p && count < max_lines) {
    while (*p == ' ') p++;
    if (!*p) break;
    int len = (int)std::strlen(p);
    // The search starts at p[width], one past the line, so a word that ends exactly at the edge
    // stays whole. "Saved slot 3" at width 5 becomes "Saved", "slot" and "3". Without a space the
    // cut stays at width.
    if (len > width) {
      len = width;
      for (int i = width; i > 0; i--)
        if (p[i] == ' ') {
          len = i;
          break;
        }
    }
    std::memcpy(out[count], p, (size_t)len);
    out[count][len] = '\0';
    while (len > 0 && out[count][len - 1] == ' ') out[count][--len] = '\0';
    count++;
    // After the trim, p stops before the space at the break, and the next round skips it.
    p += len;
  }
  return count;
}

void rebuild_image(u32 now) {
  drop_message_if_expired(now);
  // Characters that fit the picture: 16 picture pixels each, 8 of margin.
  int width = 64;
  // Compose at width 256 and scale 2 sets a limit of 504 pixels, which gives (504 - 8) / 16 = 31
  // characters.
  if (s.width_limit > 0) width = (s.width_limit - 8) / 16;
  // At width 0 wrap_lines would take no characters and never advance through the text.
  if (width < 1) width = 1;
  if (width > kOsdTextMax) width = kOsdTextMax;
  char message_lines[kOsdMessageLines][kOsdTextMax + 1];
  const char* lines[1 + kOsdMessageLines];
  int count = 0;
  if (s.status_shown) lines[count++] = s.status;
  if (s.message_active) {
    const int m = wrap_lines(s.message, width, message_lines, kOsdMessageLines);
    for (int i = 0; i < m; i++) lines[count++] = message_lines[i];
  }
  int n = 0;
  for (int i = 0; i < count; i++) {
    const int len = (int)std::strlen(lines[i]);
    if (len > n) n = len;
  }
  // The status line is not wrapped, so it can be longer than width; the picture stays within the
  // limit and drawing clips the rest.
  if (n > width) n = width;
  s.image_w = n * 16 + 8;
  // Lines are 16 pixels tall and 18 apart, with no gap after the last and 4 pixels of margin above
  // and below: two lines give 2 * 18 - 2 + 8 = 42. One status and three message lines reach
  // kOsdImageMaxHeight exactly.
  s.image_h = count * 18 - 2 + 8;
  const int total = s.image_w * s.image_h;
  for (int i = 0; i < total; i++) s_image[i] = 0xFF202020u;
  for (int i = 0; i < count; i++) draw_line8x8(s_image, s.image_w, s.image_h, 4, 4 + 18 * i, lines[i]);
  s.image_current = true;
}

void rebuild_volume() {
  u32* b = s_volume_image;
  const int w = kOsdVolumeWidth, h = kOsdVolumeHeight;
  const int bar_x = (w - 16) / 2;
  for (int i = 0; i < w * h; i++) b[i] = 0xC0202020u;
  snes_ovl_fill_rect(b, w, h, bar_x, 4, 16, 128, 0xFF505050u);
  // Rounds the percentage to 64 steps of 2 pixels, filled upwards from row 132: 50 percent gives k
  // = 32, a fill from row 68 to the bottom. At 0 the height is 0 and nothing is filled.
  const int k = (s.volume * 64 + 50) / 100;
  snes_ovl_fill_rect(b, w, h, bar_x, 132 - 2 * k, 16, 2 * k, 0xFFFFFFFFu);
  // Marks at 75, 50 and 25 percent; each row is where the fill's top stands at that value.
  for (int row : {36, 68, 100}) {
    snes_ovl_fill_rect(b, w, h, bar_x - 2, row, 2, 2, 0xFFC0C0C0u);
    snes_ovl_fill_rect(b, w, h, bar_x + 16, row, 2, 2, 0xFFC0C0C0u);
  }
  // The label fits the picture at every percentage ("100%": 64 pixels).
  char label[8];
  const int len = std::snprintf(label, sizeof label, "%d%%", s.volume);
  draw_line8x8(b, w, h, ((w - 16 * len) / 2) & ~1, 138, label);
}

}  // namespace

void snes_osd_set_clock(const OsdClock* clock) {
  s_clock.ticks_ms = clock && clock->ticks_ms ? clock->ticks_ms : sdl_ticks;
  s_clock.counter = clock && clock->counter ? clock->counter : sdl_counter;
  s_clock.frequency = clock && clock->frequency ? clock->frequency : sdl_frequency;
}

// The clock chosen with snes_osd_set_clock stays in force. Call this while the renderer that made
// the cached texture still exists.
void snes_osd_reset() {
  s = fresh_state();
  if (s_sdl.texture) SDL_DestroyTexture(s_sdl.texture);
  s_sdl = SdlCache{};
}

void snes_osd_toggle_fps() {
  s.fps_shown = !s.fps_shown;
  // Samples are also taken while the rate is hidden; starting afresh makes the display show the
  // rate from now on.
  if (s.fps_shown) reset_ring();
  refresh_status();
}

void snes_osd_set_fps_visible(bool on) {
  if (s.fps_shown != on) snes_osd_toggle_fps();
}

bool snes_osd_fps_visible() { return s.fps_shown; }
bool snes_osd_turbo() { return s.turbo; }
float snes_osd_fps() { return current_rate(); }

void snes_osd_note_frame() {
  const u64 now = s_clock.counter();
  const u64 freq = s_clock.frequency();
  // Equal counters would divide by zero, and a zero last_counter marks the first frame after a
  // reset. Such frames add no sample but still become the new starting point.
  if (now != s.last_counter && freq != 0 && s.last_counter != 0) {
    const float rate = (float)((double)freq / (double)(now - s.last_counter));
    const float old = s.ring[s.ring_pos];
    s.ring[s.ring_pos] = rate;
    // Swaps the oldest sample for the new one without summing the ring again; slots not yet used
    // hold 0. The position moves on before refresh_status, since current_rate divides by it.
    s.ring_average += (rate - old) / (float)kRingSize;
    s.ring_pos = (s.ring_pos + 1) % kRingSize;
    if (s.ring_pos == 0) s.ring_filled = true;
    if (s.fps_shown) refresh_status();
  }
  s.last_counter = now;
}

void snes_osd_set_turbo(bool on) {
  if (s.turbo == on) return;
  s.turbo = on;
  refresh_status();
}

// There is no queue: a new text replaces the current one and restarts the time, even when it is
// the same text.
void snes_osd_push(const char* text, int ms) {
  if (!text || !*text) return;
  if (ms <= 0) ms = kOsdMessageDefaultMs;
  copy_text(s.message, text);
  s.message_expiry = s_clock.ticks_ms() + (u32)ms;
  s.message_active = true;
  // The active message itself keeps snes_osd_needs_present true, and its expiry sets the flag
  // again.
  s.needs_clear = false;
  s.image_current = false;
}

const char* snes_osd_message() {
  drop_message_if_expired(s_clock.ticks_ms());
  return s.message_active ? s.message : "";
}

void snes_osd_push_slot_saved(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "Saved slot %d", n);
  snes_osd_push(text, kOsdMessageDefaultMs);
}
void snes_osd_push_slot_loaded(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "Loaded slot %d", n);
  snes_osd_push(text, kOsdMessageDefaultMs);
}
void snes_osd_push_slot_empty(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "Slot %d is empty", n);
  snes_osd_push(text, kOsdMessageDefaultMs);
}

void snes_osd_set_width(int picture_pixels) {
  if (picture_pixels < 0) picture_pixels = 0;
  // snes_osd_compose calls this for every frame, so an unchanged limit must not cost a rebuild.
  if (picture_pixels == s.width_limit) return;
  s.width_limit = picture_pixels;
  s.image_current = false;
}

void snes_osd_set_pause_hint(const char* text) {
  // Cuts the hint at 40 characters, the width the label buffer in snes_osd_compose_pause is sized
  // for.
  std::snprintf(s_pause_hint, sizeof s_pause_hint, "%s", text ? text : "");
}

void snes_osd_set_paused(bool paused, bool dimmed) {
  if (s.paused && !paused) s.needs_clear = true;
  s.paused = paused;
  s.pause_dimmed = dimmed;
}

bool snes_osd_paused() { return s.paused; }

void snes_osd_set_overlay(OsdOverlay overlay) { s.overlay = overlay; }

int snes_osd_image_top(int height, int image_h, int scale) {
  (void)height;
  (void)image_h;
  if (scale < 1) scale = 1;
  return 4 / scale;
}

bool snes_osd_volume_allowed() { return s.overlay != OsdOverlay::Panel; }

// The dim is applied to the frame in place, so each call needs a freshly drawn frame; a second
// call on the same pixels would darken them again.
void snes_osd_compose_pause(u32* frame, int pitch_bytes, int width, int height, int scale) {
  if (!s.paused || s.overlay != OsdOverlay::None || !frame || width <= 0 || height <= 0) return;
  if (scale < 1) scale = 1;
  if (s.pause_dimmed) {
    // Three eighths of each channel stays: the picture is still seen behind the label.
    for (int y = 0; y < height; y++) {
      u32* row = (u32*)((u8*)frame + (size_t)y * (size_t)pitch_bytes);
      for (int x = 0; x < width; x++) {
        const u32 c = row[x];
        row[x] = (c & 0xFF000000u) | (((c >> 16 & 0xFF) * 3 / 8) << 16) | (((c >> 8 & 0xFF) * 3 / 8) << 8) |
                 ((c & 0xFF) * 3 / 8);
      }
    }
  }
  // "Paused", and under it the key that resumes when the host named one.
  static const char kLabel[] = "Paused";
  constexpr int kMaxW = 40 * 16 + 8, kMaxH = 2 * 18 + 8;
  static u32 label[kMaxW * kMaxH];
  const int hint_len = (int)std::strlen(s_pause_hint);
  // The box is at least as wide as "Paused", 6 characters. A hint of 20 makes it 328 pixels wide
  // and starts the label at 4 + 14 * 8 = 116, which centres its 96 pixels.
  const int chars = hint_len > 6 ? hint_len : 6;
  const int kw = chars * 16 + 8, kh = hint_len ? 18 + 16 + 8 : 16 + 8;
  for (int i = 0; i < kw * kh; i++) label[i] = 0xFF202020u;
  draw_line8x8(label, kw, kh, 4 + (chars - 6) * 8, 4, kLabel);
  if (hint_len) draw_line8x8(label, kw, kh, 4, 4 + 18, s_pause_hint);
  const int lw = kw / scale, lh = kh / scale;
  snes_ovl_blit_panel_rect(frame, pitch_bytes, width, height, label, kw, kh, (width - lw) / 2, (height - lh) / 2, lw,
                           lh);
}

void snes_osd_note_volume(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  if (percent != s.volume) s.volume_stale = true;
  s.volume = percent;
  s.volume_active = true;
  s.volume_expiry = s_clock.ticks_ms() + (u32)kOsdVolumeShowMs;
}

// Expiry is checked before the test for something to show, so an outdated message is not handed
// out. A picture hidden by the browser keeps its cached state.
bool snes_osd_image(u32** pixels, int* width, int* height) {
  const u32 now = s_clock.ticks_ms();
  drop_message_if_expired(now);
  // The savestate browser fills the picture: its status line shows the message.
  if ((!s.message_active && !s.status_shown) || s.overlay == OsdOverlay::Browser)
    return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  if (!s.image_current) rebuild_image(now);
  return snes_ovl_hand_out(s_image, s.image_w, s.image_h, pixels, width, height);
}

bool snes_osd_volume_image(u32** pixels, int* width, int* height) {
  if (!s.volume_active) return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  if (expired(s_clock.ticks_ms(), s.volume_expiry)) {
    s.volume_active = false;
    // The frame on screen still shows the bar, so one more present is needed to remove it.
    s.needs_clear = true;
    return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  }
  if (s.volume_stale) {
    rebuild_volume();
    s.volume_stale = false;
  }
  return snes_ovl_hand_out(s_volume_image, kOsdVolumeWidth, kOsdVolumeHeight, pixels, width, height);
}

void snes_osd_present_done() { s.needs_clear = false; }

// Also ends an expired message or volume bar itself, so polling this is enough to get the frame
// that removes them. The answer stays true until a present finishes.
bool snes_osd_needs_present() {
  const u32 now = s_clock.ticks_ms();
  if (s.message_active) {
    if (!expired(now, s.message_expiry)) return true;
    drop_message();
  }
  if (s.status_shown || s.paused) return true;
  if (!s.volume_active) return s.needs_clear;
  if (expired(now, s.volume_expiry)) {
    s.volume_active = false;
    s.needs_clear = true;
  }
  return true;
}

int snes_osd_compose_scale(int width) { return width < 512 ? 2 : 1; }

void snes_osd_compose(u32* frame, int pitch_bytes, int width, int height, int scale) {
  if (scale < 1) scale = 1;
  snes_osd_compose_pause(frame, pitch_bytes, width, height, scale);
  // Leaves 4 / scale frame pixels on both sides, converted to picture pixels: width 256 at scale 2
  // gives (256 - 4) * 2 = 504. It must precede snes_osd_image, which wraps the message to this
  // limit.
  snes_osd_set_width((width - 8 / scale) * scale);
  u32* px = nullptr;
  int w = 0, h = 0;
  if (frame && snes_osd_image(&px, &w, &h))
    snes_ovl_blit_panel_rect(frame, pitch_bytes, width, height, px, w, h, 4 / scale,
                             snes_osd_image_top(height, h / scale, scale), w / scale, h / scale);
  if (frame && snes_osd_volume_allowed() && snes_osd_volume_image(&px, &w, &h)) {
    const int bw = w / scale, bh = h / scale;
    snes_ovl_blit_panel_rect(frame, pitch_bytes, width, height, px, w, h, width - 4 / scale - bw, (height - bh) / 2, bw,
                             bh);
  }
  // Comes last because the volume picture may expire during this call and set needs_clear, though
  // this frame already lacks the bar.
  snes_osd_present_done();
}

void snes_osd_draw_sdl(SDL_Renderer* renderer) {
  if (!renderer) return;
  u32* pixels = nullptr;
  int w = 0, h = 0;
  if (snes_osd_image(&pixels, &w, &h)) {
    // A texture has a fixed size and belongs to one renderer, so a change of either needs a new
    // one.
    if (!s_sdl.texture || s_sdl.w != w || s_sdl.h != h || s_sdl.renderer != renderer) {
      if (s_sdl.texture) SDL_DestroyTexture(s_sdl.texture);
      s_sdl = SdlCache{};
      SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
      // The cache was emptied above, so the next call tries to create the texture again.
      if (!t) {
        s.needs_clear = false;
        return;
      }
      SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
      s_sdl = SdlCache{t, renderer, w, h};
    }
    // Uploaded on every call, so nothing has to track whether the texture matches the buffer.
    SDL_UpdateTexture(s_sdl.texture, nullptr, pixels, w * 4);
    const SDL_Rect dst = {8, 8, w, h};
    SDL_RenderCopy(renderer, s_sdl.texture, nullptr, &dst);
  }
  s.needs_clear = false;
}
