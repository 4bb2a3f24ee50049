// The presentation step: binds the picture unit to the host frame buffer with
// the current frame geometry, lets the title draw the frame (or copies it),
// writes the diagnostic pictures and the present log, keeps a frozen copy of
// the presented picture for the modal overlays and hands it to the presenter.
#pragma once
#include <cstdio>

#include "hostbase/game_host.h"
#include "base/types.h"

constexpr int kHostFrameBufferWidth = 800;
constexpr int kHostFrameBufferHeight = 240;
constexpr u32 kHostStagingBytes = 0xF0000;
constexpr u32 kHostFrozenBytes = 0x1E0000;
constexpr int kHostComposedWidth = 1024;
constexpr int kHostComposedHeight = 480;

extern u32 g_my_pixels[kHostFrameBufferWidth * kHostFrameBufferHeight];
extern u32 g_frozen_frame[kHostFrozenBytes / 4];
extern int g_frozen_w, g_frozen_h;
extern double g_present_alpha;
extern u32 g_present_frame;
extern bool g_custom_frame;

struct HostFrameGeometry {
  i32 width, height;  // frame size
  i32 margin;         // widescreen margin per side
  u32 pitch;          // row pitch of g_my_pixels in bytes
};
// The frame size the descriptor asks for at this output size, limited to what
// the host frame buffer holds: a width above 800 (with widescreen) or 1024
// (without) or not positive gives 256, a height outside 1..240 gives 224.
// Without widescreen the buffer's rows are 256 pixels apart, so wider frames
// are cut to 256.
HostFrameGeometry host_frame_geometry(const GameHost* host, int out_w, int out_h);

void PreparePpuFrame();
void DrawPpuFrameWithPerf();
// The high-definition layer: the HD capture's composited lines of the last
// presentation, with the on-screen display blended over them.
struct SnesHdCapture;
extern SnesHdCapture* g_hd_capture;
extern bool g_hd_osd_active;
// Blends `src` (0xAARRGGBB), scaled to dst_w x dst_h at (x, y), over the HD layer
// of a frame_w x frame_h frame; nothing while the layer is inactive.
void HdOsdRect(const u32* src, int src_w, int src_h, int x, int y, int dst_w, int dst_h, int frame_w, int frame_h);
// The layer's pixels (frame width x height), null when none.
const u32* host_hd_osd_pixels();
// Makes the layer active for a frame_w x frame_h frame filled with `fill` (tests).
void host_hd_osd_activate_for_tests(int frame_w, int frame_h, u32 fill);
// Drops the HD capture's history (a new timeline); at shutdown the capture and
// the layer go.
void host_hd_reset();
void host_hd_release();

// The on-screen display over a picture: its message panel at the top left and
// the volume bar at the right edge, scaled by 1 / divisor.
void ComposeOsd(u32* dst, int pitch, int w, int h, int divisor);
// P6 picture of 0x00RRGGBB pixels; 1 when written.
int WritePpm(const char* path, const u32* pixels, int pitch, int w, int h, u32 frame, bool log);
// Whether a presented frame lies inside the SCREENSHOT_FROM..SCREENSHOT_TO window.
bool host_present_in_window(u32 frame, long from, long to);
// Reads the diagnostic switches again on the next presentation (tests).
void host_present_forget_switches();
