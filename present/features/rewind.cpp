// Rewind's ring of memory savestates with their thumbnails, the filmstrip's
// selection and its picture. Owns the ring and every slot buffer (allocated on
// a slot's first use, reused afterwards, freed at shutdown); loads only through
// the runtime's memory savestate.
#include "present/features/rewind.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/savestate.h"

namespace {

// The state bytes live in a separate heap buffer, while the thumbnail sits inline, so allocating
// the ring also allocates room for each picture. The two valid flags are kept apart because a slot
// can hold a state without a picture.
struct RewindSlot {
  u8* buffer;
  u64 length;
  u64 capacity;
  u32 thumb[kThumbPixels];
  u32 thumb_valid;
  u32 snapshot_valid;
};

struct Defaults {
  bool on = true;
  int depth = kRewindDefaultDepth;
  int interval = kRewindDefaultInterval;
};

Defaults s_defaults;
int s_depth = kRewindDefaultDepth;
int s_interval = kRewindDefaultInterval;
bool s_configured = false;
bool s_off = false;
RewindSlot* s_ring = nullptr;
// The next slot to write; the newest snapshot is the one before it. Once s_count reaches s_depth
// this slot also holds the oldest snapshot, so the next save overwrites it.
int s_head = 0;
int s_count = 0;
int s_tick = 0;
u64 s_size = 0;
bool s_open = false;
int s_selection = 0;
u32 s_live[kThumbPixels];
bool s_have_live = false;
u32 s_strip[kRewindStripWidth * kRewindStripHeight];

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Adds an eighth plus 4 KiB of headroom, so small growth in the state fits without a realloc:
// 800000 bytes gives 800000 + 100000 + 4096 = 904096.
u64 slot_capacity_for(u64 size) { return size + size / 8 + 4096; }

// Maps an age d (0 = newest) to a ring index by counting back from the head. With depth 60, head 2
// and d 5 the index is 2 - 1 - 5 = -4, which wraps to 56.
int slot_of(int d) {
  int i = s_head - 1 - d;
  while (i < 0) i += s_depth;
  return i % s_depth;
}

// The state outgrew the slot it was being saved into: learn the new size and
// regrow every slot buffer once, keeping what they hold. False when nothing grew.
bool regrow_ring(const RewindSlot& failed) {
  // A null buffer asks for the size needed. If that already fits the failed slot, the save failed
  // for some other reason, so growing would not help and the caller gives up.
  const u64 need = RtlSaveSnapshotToMemory(nullptr, 0);
  if (need == 0 || need <= failed.capacity) return false;
  if (need > s_size) s_size = need;
  const u64 capacity = slot_capacity_for(s_size);
  bool grew = false;
  for (int i = 0; i < s_depth; i++) {
    RewindSlot& slot = s_ring[i];
    if (!slot.buffer || slot.capacity >= capacity) continue;
    // A failed realloc leaves the old block and its snapshot intact, so that slot keeps its old
    // capacity and the loop goes on.
    if (u8* b = (u8*)std::realloc(slot.buffer, (size_t)capacity)) {
      slot.buffer = b;
      slot.capacity = capacity;
      grew = true;
    }
  }
  if (grew)
    std::fprintf(stderr, "[snes_rewind] snapshot grew to %zu bytes; ring regrown to %.1f MB\n", (size_t)s_size,
                 (double)s_depth * (double)s_size / 1048576.0);
  return grew;
}

}  // namespace

void snes_rewind_set_defaults(bool on, int depth, int interval) {
  s_defaults.on = on;
  if (depth > 0) s_defaults.depth = depth;
  if (interval > 0) s_defaults.interval = interval;
}

void snes_rewind_configure() {
  if (s_configured) return;
  s_configured = true;
  const char* sw = std::getenv("OSTRELVANE_REWIND");
  if (!s_defaults.on || (sw && sw[0] == '0')) {
    s_off = true;
    return;
  }
  // The host's depth is held to the same bounds as the environment's: a depth
  // below two could never open the filmstrip, a huge one exhausts memory.
  if (const char* v = env_value("OSTRELVANE_REWIND_DEPTH")) s_depth = clamp(std::atoi(v), kRewindMinDepth, kRewindMaxDepth);
  else s_depth = clamp(s_defaults.depth, kRewindMinDepth, kRewindMaxDepth);
  if (const char* v = env_value("OSTRELVANE_REWIND_INTERVAL")) s_interval = clamp(std::atoi(v), 1, kRewindMaxInterval);
  else s_interval = s_defaults.interval;
  // calloc matters here: null buffers and zero flags mark each slot as unused, which the save path
  // and regrow_ring rely on.
  s_ring = (RewindSlot*)std::calloc((size_t)s_depth, sizeof(RewindSlot));
  if (!s_ring) {
    std::fprintf(stderr, "[snes_rewind] could not allocate %d slots; disabled\n", s_depth);
    s_off = true;
    return;
  }
  std::fprintf(stderr, "[snes_rewind] %d snapshots every %d frames (%.1fs of history)\n", s_depth, s_interval,
               (double)s_interval * s_depth / 60.0);
}

void snes_rewind_shutdown() {
  if (s_ring)
    for (int i = 0; i < s_depth; i++) std::free(s_ring[i].buffer);
  std::free(s_ring);
  s_ring = nullptr;
  s_selection = s_head = s_count = s_tick = 0;
  s_size = 0;
  s_have_live = false;
  s_off = s_open = s_configured = false;
}

bool snes_rewind_enabled() { return s_ring && !s_off; }

void snes_rewind_note_thumbnail(const u32* thumb) {
  if (!thumb || s_off || !s_ring || s_open) return;
  std::memcpy(s_live, thumb, sizeof s_live);
  s_have_live = true;
}

void snes_rewind_note_frame() {
  if (s_off || !s_ring || s_open) return;
  if (++s_tick < s_interval) return;
  // The counter restarts before the save is tried, so a failed attempt waits a full interval
  // rather than retrying on the next frame.
  s_tick = 0;
  if (s_size == 0) {
    // The first snapshot goes to a scratch buffer just to learn the size. On 0 the size stays
    // unknown and the measurement is repeated an interval later.
    u8* trial = (u8*)std::malloc(kRewindTrialBytes);
    if (!trial) return;
    const u64 n = RtlSaveSnapshotToMemory(trial, kRewindTrialBytes);
    std::free(trial);
    if (n == 0) return;
    s_size = n;
    std::fprintf(stderr, "[snes_rewind] snapshot is %zu bytes; ring is %.1f MB\n", (size_t)s_size,
                 (double)s_depth * (double)s_size / 1048576.0);
  }
  RewindSlot& slot = s_ring[s_head];
  if (!slot.buffer) {
    slot.capacity = slot_capacity_for(s_size);
    slot.buffer = (u8*)std::malloc((size_t)slot.capacity);
    if (!slot.buffer) {
      slot.capacity = 0;
      return;
    }
  }
  u64 n = RtlSaveSnapshotToMemory(slot.buffer, slot.capacity);
  // One retry after the ring has grown. slot refers into s_ring, whose array regrow_ring does not
  // move, so buffer and capacity here are already the new ones.
  if (n == 0 && regrow_ring(slot)) n = RtlSaveSnapshotToMemory(slot.buffer, slot.capacity);
  if (n == 0) {
    // The failed write may have spoiled what the slot held, so it is marked unusable. The head
    // stays, and the next attempt reuses the same slot.
    slot.snapshot_valid = 0;
    return;
  }
  slot.length = n;
  slot.snapshot_valid = 1;
  slot.thumb_valid = s_have_live ? 1 : 0;
  if (s_have_live) std::memcpy(slot.thumb, s_live, sizeof slot.thumb);
  s_head = (s_head + 1) % s_depth;
  if (s_count < s_depth) s_count++;
}

bool snes_rewind_open() {
  if (s_off || !s_ring || s_count < 2) return false;
  s_open = true;
  s_selection = 0;
  return true;
}

bool snes_rewind_is_open() { return s_open; }

void snes_rewind_step(int direction) {
  if (!s_open) return;
  s_selection += direction >= 0 ? -1 : 1;
  s_selection = clamp(s_selection, 0, s_count > 0 ? s_count - 1 : 0);
}

float snes_rewind_selected_seconds() { return (float)s_interval * (float)s_selection / 60.0f; }

void snes_rewind_close() {
  s_open = false;
  s_selection = 0;
}

bool snes_rewind_commit() {
  if (s_selection < 0 || s_selection >= s_count) {
    if (s_open) snes_rewind_close();
    return false;
  }
  if (!s_open) return false;
  // Cleared before the checks below, so the filmstrip closes even when the snapshot is missing or
  // refused.
  s_open = false;
  const RewindSlot& slot = s_ring[slot_of(s_selection)];
  if (!slot.snapshot_valid) return false;
  if (!RtlLoadSnapshotFromMemory(slot.buffer, slot.length)) {
    std::fprintf(stderr, "[snes_rewind] snapshot %d refused; staying put\n", s_selection);
    return false;
  }
  // Drops the newer snapshots by moving the head back, without touching their buffers. With head
  // 10, count 40 and selection 3 the loaded state is in slot 6; the head becomes 7 and the count
  // 37, so slot 6 is now the newest.
  s_count -= s_selection;
  s_head = ((s_head - s_selection) % s_depth + s_depth) % s_depth;
  s_selection = 0;
  s_tick = 0;
  return true;
}

const u32* snes_rewind_selected_thumbnail() {
  if (!s_open || s_selection < 0 || s_selection >= s_count) return nullptr;
  const RewindSlot& slot = s_ring[slot_of(s_selection)];
  return slot.thumb_valid ? slot.thumb : nullptr;
}

bool snes_rewind_overlay_image(u32** pixels, int* width, int* height) {
  if (!s_open) return snes_ovl_hand_out(nullptr, 0, 0, pixels, width, height);
  u32* b = s_strip;
  const int W = kRewindStripWidth, H = kRewindStripHeight;
  for (int i = 0; i < W * H; i++) b[i] = 0xE0101014u;
  snes_ovl_draw_text(b, W, H, 12, 10, "REWIND", 0xFFFFD24Du, 2);

  const float x = (float)s_interval * (float)s_selection / 60.0f;
  int whole = (int)x;
  // Rounds to tenths with a carry: 118 frames is 1.967 seconds, which rounds to ten tenths and
  // must read 2.0, not 1.10.
  int tenth = (int)((x - (float)whole) * 10.0f + 0.5f);
  if (tenth >= 10) {
    whole++;
    tenth = 0;
  }
  char back[32];
  const int len = std::snprintf(back, sizeof back, "-%d.%dS", whole, tenth);
  snes_ovl_draw_text(b, W, H, 500 - 16 * len, 10, back, 0xFFE2E5EBu, 2);

  snes_ovl_fill_rect(b, W, H, 12, 30, 488, 4, 0xFF303030u);
  int filled = s_count > 1 ? 488 - s_selection * 488 / (s_count - 1) : 488;
  if (filled < 3) filled = 2;
  snes_ovl_fill_rect(b, W, H, 12, 30, filled, 4, 0xFFE0E0E0u);

  snes_ovl_fill_rect(b, W, H, 0, 132, 512, 44, 0xFF171B25u);
  snes_ovl_draw_button(b, W, H, 12, 145, 'A', 0xFF6BE06Bu);
  snes_ovl_draw_text(b, W, H, 36, 150, "SELECT", 0xFFE2E5EBu, 1);
  snes_ovl_draw_button(b, W, H, 120, 145, 'B', 0xFFFF6B6Bu);
  snes_ovl_draw_text(b, W, H, 144, 150, "BACK", 0xFFE2E5EBu, 1);

  // Finds f, the newest age in a window of six that keeps the selection in view. With 60 stored,
  // selection 10 gives 7, showing ages 12 to 7; selection 59 would run past the end and is pulled
  // back to 54. With fewer than six stored, f is 0.
  int f = s_selection < 3 ? 3 : s_selection;
  f = f + 3 <= s_count ? f - 3 : s_count - 6;
  if (f < 0) f = 0;
  for (int k = 0; k < 6; k++) {
    // Tiles run from old on the left to new on the right, so ages that do not exist yet leave gaps
    // on the left.
    const int d = f + 5 - k;
    if (d >= s_count) continue;
    const RewindSlot& slot = s_ring[slot_of(d)];
    const int px = 12 + 78 * k;
    if (slot.thumb_valid) snes_ovl_draw_thumbnail(b, W, H, px, 42, 72, 63, slot.thumb);
    else snes_ovl_fill_rect(b, W, H, px, 42, 72, 63, 0xFF202028u);
    if (d == s_selection) {
      snes_ovl_stroke_rect(b, W, H, px - 1, 41, 74, 65, 0xFFFFFFFFu);
      snes_ovl_stroke_rect(b, W, H, px, 42, 72, 63, 0xFFFFFFFFu);
    } else {
      snes_ovl_stroke_rect(b, W, H, px - 1, 41, 74, 65, 0xFF404048u);
    }
  }
  return snes_ovl_hand_out(b, W, H, pixels, width, height);
}

bool snes_rewind_strip_rect(int out_w, int out_h, int* x, int* y, int* w, int* h) {
  if (out_w <= 0 || out_h <= 0) return false;
  const int strip = kRewindStripHeight > out_h / 2 ? out_h / 3 : kRewindStripHeight;
  *x = 0;
  *y = out_h - strip;
  *w = out_w;
  *h = strip;
  return true;
}

RewindStatus snes_rewind_status() {
  return RewindStatus{s_depth, s_interval, s_count, s_head, s_selection, s_tick, s_size, s_off, s_configured};
}
