// Stand-ins for the parts of the wide view that are not built yet: the actor
// reconstruction (no actors in the margins, retained actors as a scene of no
// objects) and the scene
// renderer's observation, verified picture, zoomed view and HUD (they decline,
// so the controller and the composition take their own fallbacks).
#pragma once
#include "game/features/easter_egg.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct WramReadContext;

void ZorvekSceneRenderer_Reset();
void ZorvekSceneRenderer_ObserveRaster(Ppu* ppu, int line, const u8* wram, const u8* rom, u32 rom_size, u64 generation,
                                       int mode);
void ZorvekSceneRenderer_EndFrame(u32 frame, u64 generation, int mode);
// False: the console's picture stays.
bool ZorvekSceneRenderer_TryPresent(u32* dst, int dst_pitch, const u32* src, int src_pitch, int width, int height,
                                    u64 generation);
// False: no view of its own; the composition places or scales the frame.
bool ZorvekSceneRenderer_DrawView(u32* dst, int dst_pitch, int width, int height, const u32* src, int src_pitch,
                                  int src_width, int src_height, u64 generation);
void ZorvekSceneRenderer_DrawHud(u32* dst, int dst_pitch, int width, int height, u64 generation);
