// The numbers of the wide view: the two [Zorvek] settings and their
// environment overrides, the wide frame's width for the display's aspect and
// pixel shape, the world zoom and its view rectangle clamped to the room, the
// culling extras, and the composition of the presented (zoomed) picture.
// Emulation thread only.
#pragma once
#include "base/types.h"

struct WideViewGeometry {
  int wide_width;                // W: even, 256 to 800
  int height;                    // 224
  int extra;                     // E = (W - 256) / 2 per side
  int zoom;                      // 100, 125 or 150
  int view_width;                // V
  int view_height;               // Hv
  int left, top, right, bottom;  // view rectangle from the native picture's top-left corner
};

void ZorvekWide_SetConfigPath(const char* path);
int ZorvekWide_GetZoom();
// 0 (and no change) unless 100, 125 or 150; a new zoom forgets the placement.
bool ZorvekWide_SetZoom(int percent);
void ZorvekWide_AfterConfig();
// The [Zorvek] keys of one settings file; a missing file is skipped.
void read_ini(const char* path);
// The target display aspect (0: follow the window).
double ZorvekWide_Aspect();

void ZorvekWide_PrepareFrame(i32 out_w, i32 out_h, i32* frame_w, i32* frame_h);
int ZorvekWide_ViewExtraX(int extra);
int ZorvekWide_ViewExtraY();
void ZorvekWide_ViewBounds(const u8* wram, int extra, int* left, int* top, int* right, int* bottom);
// The view for a frame of width `wide_width` over the room in `wram` (may be null).
WideViewGeometry ZorvekWide_Geometry(const u8* wram, int wide_width);
void ZorvekWide_PresentationGeometry(int frame_w, int frame_h, int* out_w, int* out_h);
void ZorvekWide_PresentationCompose(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                                    int frame_w, int frame_h);
bool world_map_geometry();
void report_zoom_placement(int world, int left, int top, int width, int height);

// Controller hooks: forget the recorded placement, and the two fallback counters.
void zorvek_wide_placement_invalidate();
void zorvek_wide_zoom_counters_clear();
u32 zorvek_wide_world_fallbacks();
u32 zorvek_wide_authored_fallbacks();
