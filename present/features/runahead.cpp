// Run-ahead over the runtime's rollback snapshots: the real frame, a snapshot,
// the speculative frames (only the last one drawn, audio muted and its output
// dropped), the capture, the rollback. Owns the rollback buffer, which only grows.
#include "present/features/runahead.h"

#include <cstdio>
#include <cstdlib>

#include "guest/apu_sync.h"
#include "runtime/audio_render.h"
#include "runtime/frame.h"
#include "guest/game_info.h"
#include "runtime/rollback.h"
#include "snes/snes.h"

namespace {

int s_frames = 0;
RunaheadCaptureFn s_capture = nullptr;
void* s_context = nullptr;
u8* s_buffer = nullptr;
u64 s_capacity = 0;
bool s_warned = false;
int s_refused = 0;

void warn_once(const char* text) {
  if (s_warned) return;
  s_warned = true;
  std::fputs(text, stderr);
}

void capture(bool final) { s_capture(s_context, final); }

// Grows the buffer to the bound when it is smaller; false when there is none.
bool ensure_buffer() {
  const u64 bound = RtlRollbackSnapshotBound();
  if (bound == 0) return false;
  if (s_buffer && s_capacity >= bound) return true;
  if (bound > (u64)SIZE_MAX) return false;
  // When realloc fails the old block stays in s_buffer with its capacity unchanged, so shutdown
  // still frees it.
  u8* grown = (u8*)std::realloc(s_buffer, (size_t)bound);
  if (!grown) return false;
  s_buffer = grown;
  s_capacity = bound;
  std::fprintf(stderr, "[runahead] snapshot buffer is %zu bytes\n", (size_t)s_capacity);
  return true;
}

}  // namespace

void snes_runahead_set_frames(int n) {
  if (n < 0) n = 0;
  if (n > kRunaheadMaxFrames) n = kRunaheadMaxFrames;
  if (n == s_frames) return;
  s_frames = n;
  RtlSetRunaheadQuery(snes_runahead_active);
  std::fprintf(stderr, "[runahead] %d frame(s)%s\n", n, n == 0 ? " (off)" : "");
}

void snes_runahead_configure() {
  const char* v = std::getenv("OSTRELVANE_RUNAHEAD");
  if (!v || !*v) return;
  const long n = std::strtol(v, nullptr, 10);
  // The limits are applied while the value is still a long, so a huge number cannot be cut down to
  // a small or negative int. Text that is not a number parses as 0 and turns run-ahead off.
  snes_runahead_set_frames(n < 1 ? 0 : n > kRunaheadMaxFrames ? kRunaheadMaxFrames : (int)n);
}

int snes_runahead_frames() { return s_frames; }

bool snes_runahead_active() { return s_frames > 0 && g_snes != nullptr; }

void snes_runahead_set_capture(RunaheadCaptureFn fn, void* context) {
  s_capture = fn;
  s_context = context;
}

void snes_runahead_shutdown() {
  std::free(s_buffer);
  s_buffer = nullptr;
  s_capacity = 0;
  s_warned = false;
  s_refused = 0;
}

bool snes_runahead_run_frame(int input) {
  if (s_frames == 0 || !g_snes) return false;
  if (!s_capture) {
    warn_once("[runahead] host provided no frame capture; disabling run-ahead\n");
    s_frames = 0;
    return false;
  }
  // From here on the real frame has run, so each exit captures and returns true; returning false
  // would make the host run the frame a second time.
  RtlRunFrame((u32)input);

  const GameInfo* gi = g_rtl_game_info;
  // The title can refuse a rollback point for this frame. The frame is then shown as it is, and
  // run-ahead is dropped only after kRunaheadRefusalLimit refusals in a row, since one accepted
  // frame resets the count.
  if (gi && gi->rollback_boundary && !gi->rollback_boundary()) {
    if (++s_refused >= kRunaheadRefusalLimit) {
      std::fputs("[runahead] this build cannot rewind the game's execution position; disabling run-ahead\n", stderr);
      s_frames = 0;
      s_refused = 0;
    }
    capture(true);
    return true;
  }
  s_refused = 0;
  if (!ensure_buffer()) {
    warn_once("[runahead] no snapshot buffer; running normally\n");
    capture(true);
    return true;
  }
  capture(false);
  const u64 length = RtlRollbackSaveToMemory(s_buffer, s_capacity);
  if (length == 0) {
    capture(true);
    return true;
  }

  Snes* snes = g_snes;
  // Saved by hand because the loop below changes it. It is put back twice: before the final
  // capture, and again after the load, which may overwrite it.
  const u8 render_skip = snes->skip_render;
  const u32 frame_counter = snes_frame_counter;
  const u32 producer = RtlAudioProducerCursor();
  const int count = s_frames;
  RtlSetSpeculativeFrame(true);
  for (int i = 1; i <= count; i++) {
    // Drawing is skipped for all but the last speculative frame: with a count of 3, frames 1 and 2
    // skip it and frame 3 draws the picture that is shown.
    snes->skip_render = i < count ? 1 : 0;
    RtlRunFrame((u32)input);
  }
  snes->skip_render = render_skip;
  // Must come before the rollback, while the console still holds the last speculative frame.
  capture(true);
  RtlAudioRewindProducer(producer);
  if (!RtlRollbackLoadFromMemory(s_buffer, length)) {
    std::fprintf(stderr,
                 "[runahead] rollback load FAILED; disabling run-ahead (the guest has advanced %d extra frame(s))\n",
                 count);
    s_frames = 0;
  }
  snes_frame_counter = frame_counter;
  snes->skip_render = render_skip;
  RtlSetSpeculativeFrame(false);
  return true;
}
