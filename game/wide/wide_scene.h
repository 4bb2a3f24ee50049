// The widescreen scene controller: per captured frame it decides whether the
// picture may be shown wide, programs the picture unit's widescreen controls
// and shadow tilemaps, follows the drawn lines, judges whether the margins can
// be trusted, and finishes the presented frame. A frame it cannot confirm takes
// the native fallback: the console's 256 columns with blank margins.
#pragma once
#include "base/types.h"

struct Ppu;

void ZorvekWide_Reset();
void ZorvekWide_BeginFrame(u32 frame);
void ZorvekWide_ObserveRaster(Ppu* ppu, int line, void* user);
void ZorvekWide_EndFrame(u32* pixels, u32 frame);
// 1 when it presented the frame; 0 with widescreen off (the caller copies the rows).
int ZorvekWide_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height);
// Line enhancer of fallback frames: blank margins in the main line.
void menu_line(Ppu* ppu, int line, bool sub_screen, void* ctx);

// Settle gate: settled on the third consecutive qualifying frame of one key and generation.
struct WideSceneGate {
  u64 generation;
  i32 key;
  u32 count;
};
bool ZorvekWideEntities_SceneSettled(WideSceneGate* gate, bool settled, i32 key, u64 generation);
bool ZorvekWideEntities_BoundedRoom(u32 room, int width, int height);
bool ZorvekWideEntities_AuditedRoom(u32 room, u32 tile_set, u32 second, u32 bg1_defs, u32 bg2_defs, u32 bg1_map,
                                    u32 bg2_map);

bool unsafe_modal_ui();
bool audited_room_resources();

// What the observers and the composition read and change of the controller.
// Switch the frame to the native fallback now, with a reason bit.
void zorvek_wide_fall_back(u32 reason);
void zorvek_wide_settle_restart();
bool zorvek_wide_early_confirmation();
void zorvek_wide_early_clear();
// The live room is a parallax room and HDMA is off.
bool zorvek_wide_live_parallax();
u32 zorvek_wide_completed_frame();
bool zorvek_wide_present_incoming_mosaic();
bool zorvek_wide_using_retained();
// This frame's fallback reasons (1 not widened, ...).
u32 zorvek_wide_fallback_reasons();
