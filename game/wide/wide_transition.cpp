// The wide-frame transition hold (see wide_transition.h).
#include "game/wide/wide_transition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps one copy of the last full-brightness wide picture and puts it, dimmed, over frames that
// could not be widened during a room change. ZorvekTransition_Apply runs once the frame is drawn:
// a coherent frame may refresh the copy, an incoherent one may be replaced by it. The copy is
// usable only for the same size and state generation, and a reset or an incoming mosaic retires
// it. The fade floor carries over between calls so that a held picture does not brighten again
// while loading lasts.
constexpr int kMaxWidth = 800, kMaxHeight = 224;
constexpr u32 kTraceRows = 512;

enum Event : u32 { kCoherent, kHold, kNoCache, kPreloader, kIncoming };
const char* const kEventNames[] = {"coherent", "hold", "no-cache", "preloader", "incoming"};

bool s_valid = false;
u64 s_saved_generation = 0;
int s_saved_w = 0, s_saved_h = 0;
// Holds the room token, not the room number; 0 means the room was not known exactly.
u32 s_saved_room = 0, s_saved_frame = 0;
u32 s_pixels[kMaxWidth * kMaxHeight];
// Lowest brightness seen since the last capture or discard; 15 sets no limit.
int s_fade_floor = 15;
unsigned long long s_captures = 0, s_holds = 0, s_blank_holds = 0, s_preloader_holds = 0, s_floor_holds = 0,
                   s_incoming_retirements = 0;
u32 s_trace[kTraceRows][9];
u32 s_trace_count = 0;
bool s_trace_truncated = false;
bool s_initialised = false;
char* s_report_path = nullptr;

void report() {
  if (!s_report_path) return;
  FILE* f = std::fopen(s_report_path, "w");
  if (!f) return;
  std::fprintf(f,
               "{\"captures\":%llu,\"held_fields\":%llu,\"blank_fields\":%llu,\"preloader_fields\":%llu,"
               "\"floor_clamped_fields\":%llu,\"incoming_retirements\":%llu,\"trace_truncated\":%u,\"phase_trace\":[",
               s_captures, s_holds, s_blank_holds, s_preloader_holds, s_floor_holds, s_incoming_retirements,
               (unsigned)s_trace_truncated);
  for (u32 i = 0; i < s_trace_count; i++) {
    const u32* r = s_trace[i];
    std::fprintf(f,
                 "%s{\"frame\":%u,\"room\":%u,\"saved_room\":%u,\"loading\":%u,\"coherent\":%u,\"brightness\":%u,"
                 "\"level\":%u,\"floor\":%u,\"event\":\"%s\"}",
                 i ? "," : "", r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], kEventNames[r[8]]);
  }
  std::fputs("]}\n", f);
  std::fclose(f);
}

void init_once() {
  if (s_initialised) return;
  s_initialised = true;
  const char* path = std::getenv("ZORVEK_TRANSITION_REPORT");
  if (!path || !*path) return;
  const size_t n = std::strlen(path);
  s_report_path = (char*)std::malloc(n + 1);
  if (!s_report_path) return;
  std::memcpy(s_report_path, path, n + 1);
  // Registered only when a path was stored, so without the variable nothing is recorded or
  // written.
  std::atexit(report);
}

void trace(u32 frame, u32 room, u32 loading, u32 coherent, u32 brightness, u32 level, Event event) {
  if (!s_report_path) return;
  if (s_trace_count >= kTraceRows) {
    s_trace_truncated = true;
    return;
  }
  u32* r = s_trace[s_trace_count++];
  const u32 row[9] = {frame, room, s_saved_room, loading, coherent, brightness, level, (u32)s_fade_floor, event};
  std::memcpy(r, row, sizeof row);
}

void discard() {
  // The pixels stay in the buffer; clearing the flag is enough, as they are read only while it is
  // set.
  s_valid = false;
  s_fade_floor = 15;
}

}  // namespace

void ZorvekTransition_Reset() { discard(); }

void ZorvekTransition_ObserveIncoming(u64 generation, u32 frame) {
  init_once();
  // Counted before discard, which clears the flag being tested.
  if (s_valid && generation == s_saved_generation) s_incoming_retirements++;
  discard();
  s_saved_generation = generation;
  trace(frame, 0, 1, 1, 0, 0, kIncoming);
}

int ZorvekTransition_Apply(u32* dst, int dst_pitch, int width, int height, u64 generation, bool coherent,
                           bool loading, u8 inidisp, u32 room_token, u32 frame) {
  init_once();
  if (!dst || width < 256 || width > kMaxWidth || height < 1 || height > kMaxHeight || dst_pitch < 4 * width)
    return 0;
  if (generation != s_saved_generation) {
    discard();
    s_saved_generation = generation;
  }
  int level = (inidisp & 0x80) ? 0 : (inidisp & 15);
  const bool same_size = s_valid && width == s_saved_w && height == s_saved_h;
  // Accepts a single frame outside loading: both rooms known, different, and the frame directly
  // after the capture.
  const bool preloader = same_size && !coherent && !loading && room_token && s_saved_room &&
                         room_token != s_saved_room && frame == s_saved_frame + 1;
  // Runs for coherent frames too, so a fade seen before the first held frame already lowers the
  // floor.
  if (same_size && (loading || preloader) && level < s_fade_floor) s_fade_floor = level;

  if (coherent) {
    // Only full brightness is captured, because holds scale the copy and a dimmed one would be
    // darkened twice.
    if (!loading && inidisp == 15) {
      for (int y = 0; y < height; y++)
        std::memcpy(s_pixels + (size_t)y * width, (const u8*)dst + (size_t)y * dst_pitch, (size_t)width * 4);
      s_saved_w = width;
      s_saved_h = height;
      s_saved_room = room_token;
      s_saved_frame = frame;
      s_valid = true;
      s_fade_floor = 15;
      s_captures++;
    }
    if (loading) trace(frame, room_token, 1, 1, inidisp, (u32)level, kCoherent);
    return 0;
  }
  if (same_size) {
    if (!loading) {
      if (!preloader) return 0;
      s_preloader_holds++;
    } else if (level > s_fade_floor) {
      // If the fade went 15, 9, 4 and the game then sets 8, the held picture stays at 4.
      level = s_fade_floor;
      s_floor_holds++;
    }
    s_holds++;
    if (level == 0) s_blank_holds++;
    trace(frame, room_token, loading, 0, inidisp, (u32)level, loading ? kHold : kPreloader);
    const u32 l = (u32)level;
    for (int y = 0; y < height; y++) {
      const u32* from = s_pixels + (size_t)y * width;
      u32* to = (u32*)((u8*)dst + (size_t)y * dst_pitch);
      for (int x = 0; x < width; x++) {
        const u32 p = from[x];
        // Scales each colour channel and keeps the top byte: at level 5 a channel of 255 becomes
        // 85.
        to[x] = (p & 0xFF000000u) | (((p >> 16) & 0xFF) * l / 15) << 16 | (((p >> 8) & 0xFF) * l / 15) << 8 |
                ((p & 0xFF) * l / 15);
      }
    }
    return 1;
  }
  if (loading) trace(frame, room_token, 1, 0, inidisp, (u32)level, kNoCache);
  return 0;
}
