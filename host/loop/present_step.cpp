// Frame geometry, the presentation and its diagnostic pictures.
#include "host/loop/present_step.h"

#include <SDL.h>

#include <climits>
#include <cstring>
#include <vector>

#include "hostbase/config.h"
#include "base/digest.h"
#include "host/diag/frame_dump.h"
#include "snes/snes.h"
#include "host/diag/host_profile.h"
#include "present/features/osd.h"
#include "present/features/overlay_kit.h"
#include "guest/apu_sync.h"
#include "host/loop/host_clock.h"
#include "hostbase/host_report.h"
#include "host/loop/host_services.h"
#include "hostbase/workdir.h"
#include "present/renderer.h"
#include "present/gl/gl_presenter.h"
#include "present/sdl/sdl_presenter.h"
#include "runtime/frame_diag.h"
#include "snes/ppu.h"
#include "snes/snes_hd.h"

// Takes a simulated frame to the screen. PreparePpuFrame settles the frame geometry and binds the
// picture unit to g_my_pixels. DrawPpuFrameWithPerf calls it again, lets the title draw from those
// pixels or copies them, then blends in the on-screen display, writes the diagnostics and fills
// the surface obtained between BeginDraw and EndDraw. On the way it keeps the frozen copy and,
// with Mode 7 enabled, a second HD layer that receives the same display panels. These buffers are
// static and have no lock here, so preparing and drawing must not overlap.
SnesHdCapture* g_hd_capture = nullptr;
bool g_hd_osd_active = false;
u32 g_my_pixels[kHostFrameBufferWidth * kHostFrameBufferHeight];
u32 g_frozen_frame[kHostFrozenBytes / 4];
// Size of the picture in g_frozen_frame, whose rows are packed at g_frozen_w pixels. Both are 0
// when the last picture did not fit.
int g_frozen_w = 0, g_frozen_h = 0;
double g_present_alpha = 1.0;
u32 g_present_frame = 0;
bool g_custom_frame = false;

extern RendererFuncs g_renderer_funcs;

namespace {

std::vector<u32> s_hd_osd;  // grows once to the largest frame
// Size of the picture now in s_hd_osd. The vector can be larger, so its size says nothing about
// the row length; writers compare their frame size with these two first.
int s_hd_w = 0, s_hd_h = 0;

// 0xF0000 bytes is 1024 x 240 x 4, so any frame that host_frame_geometry allows (at most 800 x
// 240) fits.
u32 s_staging[kHostStagingBytes / 4];
u32 s_compose_source[kHostStagingBytes / 4];
// 1024 x 480 x 4 is 0x1E0000 bytes, the same as kHostFrozenBytes, so a composition that fits here
// also fits the frozen copy.
u32 s_composed[kHostComposedWidth * kHostComposedHeight];
// Last usable output size, reused while neither the renderer nor the window reports a positive
// one.
int s_last_out_w = 0, s_last_out_h = 0;

// The diagnostic settings, read once from the environment, together with their progress. The index
// counts presentations inside the window, so it differs from the frame number when a frame is
// shown twice or skipped.
struct Switches {
  bool read = false;
  const char* screenshot = nullptr;
  long screenshot_frame = 1;
  bool screenshot_done = false;
  const char* dir = nullptr;
  const char* log_path = nullptr;
  long from = 0, to = INT_MAX;
  std::FILE* log = nullptr;
  u32 index = 0;
};
Switches s_sw;

void read_switches() {
  if (s_sw.read) return;
  s_sw.read = true;
  s_sw.screenshot = HostGetenv("SCREENSHOT");
  s_sw.screenshot_frame = HostGetenvLong("SCREENSHOT_FRAME", 1);
  s_sw.dir = HostGetenv("SCREENSHOT_DIR");
  s_sw.log_path = HostGetenv("PRESENT_LOG");
  s_sw.from = HostGetenvLong("SCREENSHOT_FROM", 0);
  s_sw.to = HostGetenvLong("SCREENSHOT_TO", INT_MAX);
}

void present_diagnostics(const u32* pixels, int pitch, int w, int h) {
  read_switches();
  // Tested with >= because a given frame may never be presented; the first presentation at or
  // after it is taken. The done flag is set before writing, so a failed write is not repeated.
  if (s_sw.screenshot && !s_sw.screenshot_done && (long)g_present_frame >= s_sw.screenshot_frame) {
    s_sw.screenshot_done = true;
    WritePpm(s_sw.screenshot, pixels, pitch, w, h, g_present_frame, true);
  }
  if (!(s_sw.dir || s_sw.log_path) || !host_present_in_window(g_present_frame, s_sw.from, s_sw.to)) return;
  // Opened at the first presentation inside the window, which truncates an existing log. If
  // opening fails the pointer stays null and the next presentation tries again.
  if (!s_sw.log) {
    char path[1024];
    if (s_sw.log_path) std::snprintf(path, sizeof path, "%s", s_sw.log_path);
    else std::snprintf(path, sizeof path, "%s/presents.csv", s_sw.dir);
    s_sw.log = std::fopen(path, "w");
    if (s_sw.log) std::fputs("present,frame,alpha,crc32,luma\n", s_sw.log);
  }
  if (s_sw.log) {
    // The checksum starts at all ones and is inverted when printed. It covers w * 4 bytes per row,
    // so row padding has no influence, but the pixels' top byte has.
    u32 crc = 0xFFFFFFFFu;
    double luma = 0;
    for (int y = 0; y < h; y++) {
      const u32* row = (const u32*)((const u8*)pixels + (size_t)y * pitch);
      crc = crc32_update(crc, row, (u64)w * 4);
      for (int x = 0; x < w; x++) luma += ((row[x] >> 16) & 0xFF) + ((row[x] >> 8) & 0xFF) + (row[x] & 0xFF);
    }
    // The luma column is the plain mean of the three channels: a picture filled with 0x00FF0000
    // gives 255 / 3 = 85.
    std::fprintf(s_sw.log, "%u,%u,%.4f,%08x,%.3f\n", s_sw.index, g_present_frame, g_present_alpha, ~crc,
                 w > 0 && h > 0 ? luma / ((double)h * w * 3) : 0.0);
    std::fflush(s_sw.log);
  }
  if (s_sw.dir) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s/present_%06u.ppm", s_sw.dir, s_sw.index);
    WritePpm(path, pixels, pitch, w, h, g_present_frame, false);
  }
  s_sw.index++;
}

}  // namespace

bool host_present_in_window(u32 frame, long from, long to) { return (long)frame >= from && (long)frame <= to; }

// Since the index returns to 0 and the log is reopened for writing, a later run with the same
// paths overwrites the earlier output.
void host_present_forget_switches() {
  if (s_sw.log) std::fclose(s_sw.log);
  s_sw = Switches();
}

HostFrameGeometry host_frame_geometry(const GameHost* host, int out_w, int out_h) {
  HostFrameGeometry g = {};
  i32 w = host && host->frame_width > 0 ? host->frame_width : 256;
  i32 h = host && host->frame_height > 0 ? host->frame_height : 224;
  // The title's hook may replace both sizes, so the limits below must come after it.
  if (host && host->frame_size) host->frame_size(out_w, out_h, &w, &h);
  const bool wide = host && host->widescreen;
  // An oversized width is replaced, not clamped: 900 with widescreen gives 256, not 800. Without
  // widescreen, 400 passes this test and is cut to 256 two lines below.
  if (w <= 0 || w > (wide ? 800 : 1024)) w = 256;
  if (h < 1 || h > 240) h = 224;
  if (!wide && w > 256) w = 256;
  g.width = w;
  g.height = h;
  // A widescreen frame of 352 gives a margin of (352 - 256) / 2 = 48 per side and a pitch of 1408
  // bytes.
  g.margin = wide ? (i32)((i16)(w - 256) / 2) : 0;
  g.pitch = wide ? (u32)w * 4 : 1024;
  return g;
}

// Runs both before the simulation frame is captured and at each presentation, so the geometry
// globals follow a resized window. They are set even when there is no picture unit to bind.
void PreparePpuFrame() {
  int ow = 0, oh = 0;
  if (g_renderer_funcs.GetOutputSize) g_renderer_funcs.GetOutputSize(&ow, &oh);
  if ((ow <= 0 || oh <= 0) && g_window) SDL_GetWindowSize(g_window, &ow, &oh);
  if (ow > 0 && oh > 0) s_last_out_w = ow, s_last_out_h = oh;
  const HostFrameGeometry g = host_frame_geometry(g_game, s_last_out_w, s_last_out_h);
  g_snes_width = g.width;
  g_snes_height = g.height;
  g_ws_extra = g.margin;
  g_ws_active = g.margin != 0;
  g_ppu_render_flags = (g_config.new_renderer ? kPpuRenderOptimised : 0) |
                       (g_config.no_sprite_limits ? kPpuRenderNoSpriteLimits : 0);
  if (!g_ppu) return;
  // The lowest flag bit is added just for frames that have side margins.
  PpuBeginDrawing(g_ppu, g_my_pixels, g.pitch, g_ppu_render_flags | (g.margin != 0 ? 1u : 0u));
  PpuSetExtraSpace(g_ppu, (u16)g.margin);
  // The host's own HD capture feeds the OpenGL presenter's Mode 7 layer.
  if (g_config.mode7_enabled && !(g_game && g_game->hd_frame) && g_config.output_method == 2) {
    // Created at first need and then kept; later frames only bind it again with the current
    // height.
    if (!g_hd_capture) g_hd_capture = SnesHdCaptureCreate();
    if (g_hd_capture) SnesHdCaptureBind(g_hd_capture, g_ppu, (u32)g.height);
  } else if (g_hd_capture) {
    // The layer is not wanted now, so the capture is bound to no picture unit. The object itself
    // stays until host_hd_release.
    SnesHdCaptureBind(g_hd_capture, nullptr, 0);
  }
}

void HdOsdRect(const u32* src, int src_w, int src_h, int x, int y, int dst_w, int dst_h, int frame_w, int frame_h) {
  if (!g_hd_osd_active || !src || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0) return;
  // The layer is indexed with frame_w as its row length, so a frame of another size would write to
  // the wrong pixels or past the end.
  if (frame_w != s_hd_w || frame_h != s_hd_h) return;
  for (int i = 0; i < dst_h; i++) {
    const int ty = y + i;
    if (ty < 0 || ty >= frame_h) continue;
    // Nearest-neighbour scaling: with 20 source rows drawn into 10, output row 3 reads source row
    // 6. Pixels outside the frame are skipped one by one, so a panel may overhang any edge.
    const u32* row = src + (size_t)(src_h * i / dst_h) * src_w;
    for (int j = 0; j < dst_w; j++) {
      const int tx = x + j;
      if (tx < 0 || tx >= frame_w) continue;
      const u32 sp = row[j * src_w / dst_w];
      const u32 a = sp >> 24;
      u32& dp = s_hd_osd[(size_t)ty * frame_w + tx];
      const u32 da = dp >> 24;
      // Alpha adds up as in a normal "over" blend: 128 over 255 gives 128 + 255 * 127 / 255 = 255,
      // so an opaque layer stays opaque.
      u32 out = (a + da * (255 - a) / 255) << 24;
      for (int shift = 0; shift <= 16; shift += 8) {
        const u32 sc = (sp >> shift) & 0xFF, dc = (dp >> shift) & 0xFF;
        // For example, source 200 over 100 with alpha 128 gives (200 * 128 + 100 * 127) / 255 =
        // 150.
        out |= ((sc * a + dc * (255 - a)) / 255) << shift;
      }
      dp = out;
    }
  }
}

// The pointer holds until the vector next grows or host_hd_release frees it.
const u32* host_hd_osd_pixels() { return s_hd_osd.empty() ? nullptr : s_hd_osd.data(); }

void host_hd_osd_activate_for_tests(int frame_w, int frame_h, u32 fill) {
  s_hd_osd.assign((size_t)frame_w * frame_h, fill);
  s_hd_w = frame_w;
  s_hd_h = frame_h;
  g_hd_osd_active = true;
}

void host_hd_reset() {
  if (g_hd_capture) SnesHdCaptureReset(g_hd_capture);
}

void host_hd_release() {
  if (g_hd_capture) SnesHdCaptureDestroy(g_hd_capture);
  g_hd_capture = nullptr;
  s_hd_osd.clear();
  // clear() alone would keep the allocation.
  s_hd_osd.shrink_to_fit();
  g_hd_osd_active = false;
}

namespace {

// The HD frame of this presentation into the layer (the title's, else the
// host's own capture unless the title drew the frame itself).
const SnesHdFrame* fill_hd_layer(int w, int h) {
  // Switched off first, so each early return below leaves the layer inactive.
  g_hd_osd_active = false;
  if (!g_config.mode7_enabled || g_config.frame_blend) return nullptr;
  const SnesHdFrame* hd = nullptr;
  // A title with this hook decides alone: if it returns null, the host's own capture is not tried.
  if (g_game && g_game->hd_frame) hd = (const SnesHdFrame*)g_game->hd_frame();
  else if (!g_custom_frame && g_hd_capture) hd = SnesHdCaptureFrame(g_hd_capture);
  SnesHdView view;
  // The layer must match the drawn frame exactly. The HD frame is still returned, but the caller
  // passes it on only when the layer became active.
  if (!hd || !SnesHdFrameView(hd, &view) || (int)view.width != w || (int)view.lineCount != h) return hd;
  const size_t n = (size_t)w * h;
  if (s_hd_osd.size() < n) {
    try {
      s_hd_osd.resize(n);
    } catch (...) {
      return hd;  // no layer this time
    }
  }
  // The view holds a pointer per line, so the lines are gathered here into packed rows.
  for (int i = 0; i < h; i++) std::memcpy(&s_hd_osd[(size_t)i * w], view.lines[i].pixels, (size_t)w * 4);
  s_hd_w = w;
  s_hd_h = h;
  g_hd_osd_active = true;
  return hd;
}

}  // namespace

void ComposeOsd(u32* dst, int pitch, int w, int h, int divisor) {
  if (divisor < 1) divisor = 1;
  snes_osd_compose_pause(dst, pitch, w, h, divisor);
  if (g_hd_osd_active && w == s_hd_w && h == s_hd_h) snes_osd_compose_pause(s_hd_osd.data(), w * 4, w, h, divisor);
  // The width is given in panel pixels, before scaling: a 256 pixel picture with divisor 2 gives
  // (256 - 4) * 2 = 504, which leaves 2 picture pixels free on each side.
  snes_osd_set_width((w - 8 / divisor) * divisor);
  u32* pic = nullptr;
  int pw = 0, ph = 0;
  if (snes_osd_image(&pic, &pw, &ph) && pic && pw > 0 && ph > 0) {
    const int top = snes_osd_image_top(h, ph / divisor, divisor);
    snes_ovl_blit_panel_rect(dst, pitch, w, h, pic, pw, ph, 4 / divisor, top, pw / divisor, ph / divisor);
    HdOsdRect(pic, pw, ph, 4 / divisor, top, pw / divisor, ph / divisor, w, h);
  }
  if (snes_osd_volume_allowed() && snes_osd_volume_image(&pic, &pw, &ph) && pic && pw > 0 && ph > 0) {
    // With w = 256, divisor 2 and a bar 40 pixels wide, vw is 20 and the bar starts at 256 - 2 -
    // 20 = 234.
    const int vw = pw / divisor, vh = ph / divisor;
    snes_ovl_blit_panel_rect(dst, pitch, w, h, pic, pw, ph, w - 4 / divisor - vw, (h - vh) / 2, vw, vh);
    HdOsdRect(pic, pw, ph, w - 4 / divisor - vw, (h - vh) / 2, vw, vh, w, h);
  }
  snes_osd_present_done();
}

void DrawPpuFrameWithPerf() {
  ProfileMark acquire;
  ProfileStart(&acquire);
  PreparePpuFrame();
  const int w = g_snes_width, h = g_snes_height;
  int out_w = w, out_h = h;
  if (g_game && g_game->presentation_geometry) g_game->presentation_geometry(w, h, &out_w, &out_h);
  u8* surface = nullptr;
  int surface_pitch = 0;
  if (g_renderer_funcs.BeginDraw) g_renderer_funcs.BeginDraw(out_w, out_h, &surface, &surface_pitch);
  ProfileEnd(kStageSurfaceAcquire, acquire);
  // Without a surface nothing is drawn and the frozen copy stays as it was, but EndDraw still runs
  // to match BeginDraw.
  if (!surface) {
    if (g_renderer_funcs.EndDraw) g_renderer_funcs.EndDraw();
    return;
  }
  ProfileMark compose;
  ProfileStart(&compose);
  const bool compose_hook = g_game && g_game->presentation_compose;
  const bool staged = (u64)w * h * 4 <= kHostStagingBytes;
  // A title that composes gets its input in a separate buffer, because its output may have another
  // size than the frame.
  u32* target = compose_hook ? s_compose_source : staged ? s_staging : (u32*)surface;
  const int pitch = compose_hook || staged ? w * 4 : surface_pitch;
  g_custom_frame = false;
  // A hook that returns false declines this frame, and the plain copy is used instead.
  if (g_game && g_game->draw_frame && g_game->draw_frame(target, pitch, g_my_pixels, w, h, g_present_alpha)) {
    g_custom_frame = true;
  } else {
    // The frame buffer's rows are packed (pitch = width x 4) for every width it holds.
    RtlWidescreenPresent(target, (u64)pitch, g_my_pixels, w, h);
  }
  // Must follow the drawing, since it reads g_custom_frame, and precede ComposeOsd, which blends
  // into the layer only when it is active.
  const SnesHdFrame* hd = fill_hd_layer(w, h);
  // The frozen copy the modal overlays draw over is the picture without the
  // display: a pause label or message under the browser would show through it.
  bool frozen_taken = false;
  if (!compose_hook && (u64)w * 4 * h <= kHostFrozenBytes) {
    for (int y = 0; y < h; y++)
      std::memcpy(g_frozen_frame + (size_t)y * w, (const u8*)target + (size_t)y * pitch, (size_t)w * 4);
    g_frozen_w = w;
    g_frozen_h = h;
    frozen_taken = true;
  }
  ComposeOsd(target, pitch, w, h, 2);
  if (g_config.output_method == 2 && g_hd_osd_active) ostrelvane_opengl_set_hd(hd, s_hd_osd.data(), (size_t)w * 4);
  // Cleared once handed over, so that HdOsdRect does nothing until the next presentation fills the
  // layer.
  g_hd_osd_active = false;
  // The check keeps a counter of 0 at frame 0 instead of wrapping.
  const u32 dump_frame = snes_frame_counter > 0 ? snes_frame_counter - 1 : 0;
  FrameDump_Present(dump_frame, target, (u64)pitch, w, h);
  if (g_ppu) FrameDump_Ppu(dump_frame, g_ppu);
  present_diagnostics(target, pitch, w, h);
  // Only the area common to frame and surface is copied, as the surface may have been requested in
  // another size.
  if (staged && !compose_hook)
    for (int y = 0; y < h && y < out_h; y++)
      std::memcpy(surface + (size_t)y * surface_pitch, (const u8*)target + (size_t)y * pitch,
                  (size_t)(w < out_w ? w : out_w) * 4);
  // The presented picture: the title's composition, or the drawn frame itself.
  const u32* shown = target;
  int shown_pitch = pitch, shown_w = w, shown_h = h;
  bool composed_stage = false;
  if (compose_hook) {
    shown_w = out_w;
    shown_h = out_h;
    if (out_w >= 1 && out_w <= kHostComposedWidth && out_h >= 1 && out_h <= kHostComposedHeight) {
      g_game->presentation_compose(s_composed, out_w * 4, out_w, out_h, target, pitch, w, h);
      shown = s_composed;
      shown_pitch = out_w * 4;
      composed_stage = true;
    } else {
      // Too large for s_composed, so the title composes straight into the surface, and the frozen
      // copy is then read back from there.
      g_game->presentation_compose((u32*)surface, surface_pitch, out_w, out_h, target, pitch, w, h);
      shown = (const u32*)surface;
      shown_pitch = surface_pitch;
    }
  }
  // The frozen copy of a title's composition; a picture larger than its
  // buffer leaves none.
  if (frozen_taken) {
    // taken above
  } else if (shown_w > 0 && shown_h > 0 && shown_pitch >= shown_w * 4 && (u64)shown_w * 4 * shown_h <= kHostFrozenBytes) {
    for (int y = 0; y < shown_h; y++)
      std::memcpy(g_frozen_frame + (size_t)y * shown_w, (const u8*)shown + (size_t)y * shown_pitch,
                  (size_t)shown_w * 4);
    g_frozen_w = shown_w;
    g_frozen_h = shown_h;
  } else {
    // A zero size marks that there is no frozen picture, instead of leaving an older one in place.
    g_frozen_w = g_frozen_h = 0;
  }
  if (composed_stage)
    for (int y = 0; y < out_h; y++)
      std::memcpy(surface + (size_t)y * surface_pitch, (const u8*)s_composed + (size_t)y * out_w * 4,
                  (size_t)out_w * 4);
  ProfileEnd(kStageCompose, compose);
  ProfileMark upload;
  ProfileStart(&upload);
  if (const char* path = DisplayScreenshotPath(g_present_frame)) {
    if (g_config.output_method == 2) {
      OpenGLRenderer_RequestScreenshotPath(path);
      host_report_breadcrumb("OpenGL display screenshot requested at frame=%u", g_present_frame);
    } else if (g_game && g_game->display_capture) {
      g_game->display_capture(path);
    }
  }
  if (g_renderer_funcs.EndDraw) g_renderer_funcs.EndDraw();
  ProfileEnd(kStageUploadPresent, upload);
  host_profile_append_row(g_present_frame, MonotonicSeconds(), RtlLastFramePeriods());
}

int WritePpm(const char* path, const u32* pixels, int pitch, int w, int h, u32 frame, bool log) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) {
    host_report_breadcrumb("screenshot: cannot open %s", path);
    return 0;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  bool ok = true;
  u8 row[3 * 1024];
  for (int y = 0; y < h && ok; y++) {
    const u32* src = (const u32*)((const u8*)pixels + (size_t)y * pitch);
    const int n = w < 1024 ? w : 1024;
    for (int x = 0; x < n; x++) {
      row[3 * x] = (u8)(src[x] >> 16);
      row[3 * x + 1] = (u8)(src[x] >> 8);
      row[3 * x + 2] = (u8)src[x];
    }
    ok = std::fwrite(row, 3, (size_t)n, f) == (size_t)n;
  }
  // fclose comes first in the expression so that the file is closed even after a failed write; its
  // result counts because buffered data may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  if (ok && log) host_report_breadcrumb("screenshot: wrote %s (%dx%d) at frame %u", path, w, h, frame);
  return ok ? 1 : 0;
}
