// The independent scene renderer: proves that a whole frame was drawn from one
// unchanging set of inputs (frame packets), redraws the room at any even width
// from its metatile maps, shows that picture only where it equals the console's
// pixel for pixel, and composes the zoomed view and its HUD from a verified
// frame. Everything runs on the emulation thread; all buffers are static.
#pragma once
#include "game/wide/wide_cells.h"
#include "base/types.h"

struct Ppu;

// ---- observation and frame packets (scene_renderer.cpp) ----
// Tables built once; mode, edge clipping and report path re-read from the
// environment at every call.
void ZorvekSceneRenderer_Reset();
// Once per drawn line 1-224; kind 0 = not wanted, 1 = room frame, 2 = incoming
// mosaic transition.
void ZorvekSceneRenderer_ObserveRaster(Ppu* ppu, int line, const u8* wram, const u8* rom, u32 rom_size, u64 generation,
                                       int kind);
void ZorvekSceneRenderer_EndFrame(u32 frame, u64 generation, int kind);
// Nine counters: resets, packets, refused_packets, renders, independent_pixels,
// verified_presents, replaced_presents, mismatches, fallbacks.
void ZorvekSceneRenderer_GetStats(u64* out);

// ---- rendering and verification (scene_render.cpp) ----
// True only when it replaced the destination's content (auto mode). Pitches in bytes.
bool ZorvekSceneRenderer_TryPresent(u32* dst, int dst_pitch, const u32* reference, int reference_pitch, int width,
                                    int height, u64 generation);

// ---- zoomed view, HUD and cloud motion (scene_view.cpp) ----
// The console picture's offset in a view; false (outputs untouched) unless the
// sealed packet is of this generation and was verified this frame.
bool ZorvekSceneRenderer_ViewPlacement(int view_width, int view_height, u64 generation, int* out_x, int* out_y);
bool ZorvekSceneRenderer_DrawHud(u32* out, int out_pitch, int view_width, int view_height, u64 generation);
// False when the packet cannot serve the view; the caller composes its own.
bool ZorvekSceneRenderer_DrawView(u32* out, int out_pitch, int view_width, int view_height, const u32* native,
                                  int native_pitch, int native_width, int native_height, u64 generation);

// One cloud formation: decoded cells matched against the OAM sprites.
struct SceneCloud {
  WideCell cells[64];
  u8 sprite[128];  // 1: this OAM sprite belongs to the formation
  u32 cell_count;
  u32 matched;
  u32 present;
  i32 x, y;  // formation position relative to the native picture
};

// The drifting cloud of room 40 in view world coordinates.
struct CloudMotion {
  SceneCloud drawn;
  SceneCloud latest;
  u64 generation;
  u32 room;
  u32 active;
  u32 counter;  // the game's frame counter at the last step
  i32 x, y;
};
struct CloudStepOut {
  SceneCloud formation;
  i32 x, y;  // relative to the native picture's world position
  u32 wraps;
};
bool ZorvekCloudMotion76_Step(CloudMotion* state, u64 generation, u32 room, u32 frame_counter, i32 wx, i32 wy,
                              i32 left_rel, i32 top_rel, int view_width, int view_height, const SceneCloud* cloud,
                              bool graphics_ready, CloudStepOut* out);
