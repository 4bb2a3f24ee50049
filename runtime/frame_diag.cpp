// Frame diagnostics: DSP output capture, change traces, the FPS line, and the frame
// copy with its BMP dumps. Every switch is read once; a capture that fails prints
// why and stays off for the rest of the run.
#include "runtime/frame_diag.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "snes/apu_lock.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "base/le_bytes.h"
#include "snes/apu.h"
#include "snes/apu_trace.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace {

// --- DSP output capture
int s_dsp_enabled = -1;  // -1 not read yet
bool s_dsp_drain = false;
std::string s_dsp_path;  // copied with the switch, once
FILE* s_dsp_file = nullptr;
// Ring write position up to which samples have been captured. It is kept as a running count and
// reduced modulo kDspRingFrames only when the ring is indexed.
u32 s_cursor_write = 0;
u64 s_cursor_generation = 0;
bool s_cursor_valid = false;
u64 s_drain_produced = 0;

Dsp* console_dsp() {
  return g_snes && g_snes->apu && g_snes->apu->dsp ? g_snes->apu->dsp : nullptr;
}

bool dsp_capture_enabled() {
  if (s_dsp_enabled < 0) {
    const char* v = std::getenv("OSTRELVANE_DSPOUT");
    s_dsp_enabled = v && *v ? 1 : 0;
    s_dsp_path = s_dsp_enabled ? v : "";
    const char* d = std::getenv("OSTRELVANE_DSPOUT_DRAIN");
    s_dsp_drain = d && std::strcmp(d, "1") == 0;
  }
  return s_dsp_enabled == 1;
}

// A cursor holds only within the state generation it was taken in. The frame start takes a fresh
// one when it is stale, and the frame end ends the capture if the generation changed in between.
bool cursor_current() { return s_cursor_valid && s_cursor_generation == RtlStateGeneration(); }

u64 produced_samples() {
  u64 produced = 0;
  RtlApuLock();
  apu_trace_sample_clocks(&produced, nullptr);
  RtlApuUnlock();
  return produced;
}

// Declares the whole ring consumed by moving the read position up to the write position.
void mark_ring_read(Dsp* dsp) {
  RtlApuLock();
  dsp->ringRead = dsp->ringWrite;
  RtlApuUnlock();
}

// Stores 0 rather than -1, so the environment is not read again and the capture stays off.
void dsp_capture_off(const char* message) {
  std::fputs(message, stderr);
  s_dsp_enabled = 0;
}

// --- change traces
struct ChangeTrace {
  const char* variable;
  u32 size;
  u8* previous;
  int state;  // -1 not opened yet, 0 off, 1 on
  FILE* file;
  // False until one snapshot is held in previous; until then the old bytes mean nothing.
  bool primed;
  // Counts the frames this trace has seen, starting at 1; it is independent of snes_frame_counter.
  u32 frame;
};

u8 s_prev_wram[kWramTraceBytes];
u8 s_prev_apuram[kApuRamTraceBytes];
u8 s_prev_dspreg[kDspRegTraceBytes];
// The order must match the indexes in trace_source, and each size must match its previous buffer.
ChangeTrace s_traces[3] = {
    {"OSTRELVANE_WRAM_TRACE_FILE", kWramTraceBytes, s_prev_wram, -1, nullptr, false, 0},
    {"OSTRELVANE_APURAM_TRACE_FILE", kApuRamTraceBytes, s_prev_apuram, -1, nullptr, false, 0},
    {"OSTRELVANE_DSPREG_TRACE_FILE", kDspRegTraceBytes, s_prev_dspreg, -1, nullptr, false, 0},
};

// Null when that part of the console does not exist yet; run_trace then skips the frame without
// counting it, and the trace starts once the source appears.
const u8* trace_source(int index) {
  if (index == 0) return g_ram;
  if (!g_snes || !g_snes->apu) return nullptr;
  if (index == 1) return g_snes->apu->audioRam;
  return g_snes->apu->dsp ? g_snes->apu->dsp->regs : nullptr;
}

// Opens the file on the first call, even if the source is still null, then writes one line per
// changed byte and keeps the new contents for the next comparison.
void run_trace(ChangeTrace& t, const u8* now) {
  if (t.state < 0) {
    const char* path = std::getenv(t.variable);
    t.file = path && *path ? std::fopen(path, "a") : nullptr;
    t.state = t.file ? 1 : 0;
  }
  if (t.state != 1 || !now) return;
  t.frame++;
  for (u32 i = 0; i < t.size; i++) {
    // The first snapshot writes every byte with old as 0x00, so the DSP register trace opens with
    // 128 lines; later frames write only the differences.
    u8 old = t.primed ? t.previous[i] : 0;
    if (t.primed && old == now[i]) continue;
    std::fprintf(t.file, "{\"f\":%u,\"adr\":\"0x%05x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n", t.frame, i, old,
                 now[i]);
  }
  std::memcpy(t.previous, now, t.size);
  t.primed = true;
  if (t.frame % kTraceFlushFrames == 0) std::fflush(t.file);
}

// --- FPS line
int s_fps_enabled = -1;
u32 s_fps_frames = 0;
i64 s_fps_second = -1;

// --- frame dumps
bool s_dump_configured = false;
const char* s_dump_path = nullptr;
i64 s_dump_frame = -1;
bool s_dump_done = false;
u64 s_dump_calls = 0;
const char* s_dump_dir = nullptr;
i64 s_dump_next = 0;
i64 s_dump_end = INT_MAX;
i64 s_dump_step = kFrameDumpDefaultStep;

// Unset or empty gives the fallback; text that does not start with a number gives 0, as strtoll
// does.
i64 env_int(const char* name, i64 fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

void configure_dumps() {
  if (s_dump_configured) return;
  s_dump_configured = true;
  const char* p = std::getenv("OSTRELVANE_FRAME_BMP");
  s_dump_path = p && *p ? p : nullptr;
  s_dump_frame = env_int("OSTRELVANE_FRAME_BMP_FRAME", -1);
  const char* d = std::getenv("OSTRELVANE_FRAME_BMP_DIR");
  s_dump_dir = d && *d ? d : nullptr;
  s_dump_next = env_int("OSTRELVANE_FRAME_BMP_START", 0);
  s_dump_end = env_int("OSTRELVANE_FRAME_BMP_END", INT_MAX);
  s_dump_step = env_int("OSTRELVANE_FRAME_BMP_STEP", kFrameDumpDefaultStep);
  // A step of 0 would keep the dump loop in RtlWidescreenPresent from ever advancing.
  if (s_dump_step <= 0) s_dump_step = kFrameDumpDefaultStep;
}

}  // namespace

// --- DSP output capture

void rtl_dsp_capture_frame_start() {
  if (!dsp_capture_enabled()) return;
  Dsp* dsp = console_dsp();
  if (!dsp) return;
  if (s_dsp_drain) {
    // Must come before the cursor is renewed below, because after that cursor_current() is true
    // and the production baseline would stay stale.
    if (!cursor_current()) s_drain_produced = produced_samples();
    // Offline: nothing but this capture consumes the ring.
    mark_ring_read(dsp);
  }
  // Normally the cursor stays where the last frame end left it, so samples made between two frames
  // fall into the next capture.
  if (!cursor_current()) {
    s_cursor_write = dsp->ringWrite;
    s_cursor_generation = RtlStateGeneration();
    s_cursor_valid = true;
  }
}

void rtl_dsp_capture_frame_end() {
  if (!dsp_capture_enabled()) return;
  Dsp* dsp = console_dsp();
  if (!dsp) return;
  if (!s_dsp_file) {
    s_dsp_file = s_dsp_path.empty() ? nullptr : std::fopen(s_dsp_path.c_str(), "wb");
    if (!s_dsp_file) return dsp_capture_off("[dsp_capture] cannot open requested output\n");
  }
  u32 write = dsp->ringWrite;
  u32 start = s_cursor_write;
  // Unsigned subtraction stays right when the counter wraps: start 0xFFFFFFF0 and write 0x10 give
  // 32 pending.
  u32 pending = write - start;
  bool current = cursor_current();
  s_cursor_write = write;
  // With a stale cursor the difference means nothing, and beyond one ring length the oldest
  // samples are already overwritten. The capture ends instead of writing a file with a hidden gap.
  if (!current || pending > kDspRingFrames) {
    std::fprintf(stderr, "[dsp_capture] invalid epoch or overwritten sample span: %u\n", pending);
    s_dsp_enabled = 0;
    return;
  }
  u64 produced = 0;
  if (s_dsp_drain) {
    produced = produced_samples();
    // Samples produced since the last drain must equal the ring's growth; any difference means
    // some never reached the ring.
    if (produced - s_drain_produced != pending) return dsp_capture_off("[dsp_capture] offline sample loss\n");
  }
  // Four bytes per ring frame, for two 16-bit samples; pending was checked above, so a full ring
  // just fits.
  static u8 bytes[kDspRingFrames * 4];
  for (u32 i = 0; i < pending; i++) {
    const i16* f = dsp->ring.frames[(start + i) % kDspRingFrames];
    le_put16(bytes + 4 * i, (u16)f[0]);
    le_put16(bytes + 4 * i + 2, (u16)f[1]);
  }
  if (pending && std::fwrite(bytes, 4, pending, s_dsp_file) != pending)
    return dsp_capture_off("[dsp_capture] sample write failed\n");
  if (std::fflush(s_dsp_file) != 0) return dsp_capture_off("[dsp_capture] sample flush failed\n");
  if (s_dsp_drain) {
    // Done only after the write and flush succeeded; the production baseline moves with it, ready
    // for the next frame's check.
    mark_ring_read(dsp);
    s_drain_produced = produced;
  }
}

// --- change traces

void rtl_frame_traces_run() {
  for (int i = 0; i < 3; i++) run_trace(s_traces[i], s_traces[i].state == 0 ? nullptr : trace_source(i));
}

// --- FPS line

bool rtl_fps_frame_at(i64 second) {
  // The variable's presence is enough: an empty value or "0" also turns the line on.
  if (s_fps_enabled < 0) s_fps_enabled = std::getenv("OSTRELVANE_FPS") ? 1 : 0;
  if (!s_fps_enabled) return false;
  s_fps_frames++;
  if (s_fps_second < 0) {
    // The first second is only a starting point.
    s_fps_second = second;
    s_fps_frames = 0;
    return false;
  }
  // Calls at seconds 100, 100 and 101 print 2 fps: the first only sets the start, and the call
  // that sees the new second is counted in the old one.
  if (second == s_fps_second) return false;
  std::fprintf(stderr, "[fps] %u fps (frame=%u)\n", s_fps_frames, snes_frame_counter);
  s_fps_frames = 0;
  s_fps_second = second;
  return true;
}

void rtl_fps_frame() { rtl_fps_frame_at((i64)std::time(nullptr)); }

// --- frame copy and dumps

bool rtl_write_frame_bmp(const char* path, const u32* pixels, int width, int rows) {
  if (!path || !pixels || width <= 0 || rows <= 0) return false;
  u64 image = (u64)width * (u64)rows * 4;
  // The size fields are 32 bits wide. A 256 x 224 picture takes 229,376 bytes, or 229,430 with the
  // header.
  if (image + kBmpHeaderBytes > 0xFFFFFFFFull) return false;
  u8 h[kBmpHeaderBytes] = {};
  h[0] = 'B';
  h[1] = 'M';
  le_put32(h + 2, (u32)(kBmpHeaderBytes + image));
  le_put32(h + 10, kBmpHeaderBytes);
  le_put32(h + 14, 40);
  le_put32(h + 18, (u32)width);
  le_put32(h + 22, (u32)-rows);  // negative height: rows run top-down
  le_put16(h + 26, 1);
  // At 32 bits a pixel each row is already a multiple of four bytes, so the packed pixels need no
  // row padding and go out in one write.
  le_put16(h + 28, 32);
  le_put32(h + 30, 0);
  le_put32(h + 34, (u32)image);
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h &&
            std::fwrite(pixels, 4, (size_t)width * rows, f) == (size_t)width * rows;
  // fclose comes first in the expression so that the file is closed even after a failed write; an
  // error in its final flush also counts as failure.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

int RtlWidescreenPresent(u32* dst, u64 dst_pitch_bytes, const u32* src, int width, int rows) {
  if (!dst || !src || width <= 0 || rows <= 0 || dst_pitch_bytes < (u64)width * 4) return 0;
  for (int y = 0; y < rows; y++)
    std::memcpy((u8*)dst + (u64)y * dst_pitch_bytes, src + (u64)y * width, (size_t)width * 4);

  configure_dumps();
  s_dump_calls++;
  i64 frame = (i64)snes_frame_counter;
  if (s_dump_path) {
    // With a frame number set, one picture is written at the first call that reaches it. Without
    // one, the same file is overwritten again and again.
    if (s_dump_frame >= 0) {
      if (!s_dump_done && frame >= s_dump_frame) {
        // Set before the write, so a failed dump is not tried again.
        s_dump_done = true;
        rtl_write_frame_bmp(s_dump_path, src, width, rows);
      }
    } else if ((s_dump_calls - 1) % 60 == 0) {  // the first call, then every 60th
      rtl_write_frame_bmp(s_dump_path, src, width, rows);
    }
  }
  if (s_dump_dir) {
    // Catches up on dump numbers that were passed, using the current picture for each. With start
    // 0 and step 60, a first call at frame 130 writes 0, 60 and 120 and leaves 180 next. The end
    // number is included.
    while (s_dump_next <= frame && s_dump_next <= s_dump_end) {
      char name[1024];
      int n = std::snprintf(name, sizeof name, "%s/frame_%06lld.bmp", s_dump_dir, (long long)s_dump_next);
      // A name too long for the buffer is skipped, but the step below still moves on.
      if (n > 0 && (size_t)n < sizeof name) rtl_write_frame_bmp(name, src, width, rows);
      s_dump_next += s_dump_step;
    }
  }
  return 1;
}

void rtl_frame_diag_forget_for_tests() {
  if (s_dsp_file) std::fclose(s_dsp_file);
  s_dsp_file = nullptr;
  s_dsp_enabled = -1;
  s_dsp_drain = false;
  s_dsp_path.clear();
  s_cursor_valid = false;
  s_cursor_write = 0;
  s_cursor_generation = 0;
  s_drain_produced = 0;
  for (ChangeTrace& t : s_traces) {
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
    t.state = -1;
    // Clearing this is enough; the previous buffer is not read again until a new snapshot fills
    // it.
    t.primed = false;
    t.frame = 0;
  }
  s_fps_enabled = -1;
  s_fps_frames = 0;
  s_fps_second = -1;
  // The paths, range and step are not reset here because configure_dumps reads them all again on
  // the next present.
  s_dump_configured = false;
  s_dump_done = false;
  s_dump_calls = 0;
}
