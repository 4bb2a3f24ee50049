// Stand-ins for the parts of the wide view that are not built yet: the cameo's
// line observer.
#pragma once
#include "game/menus/scene_renderer.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct WramReadContext;

// The cameo's line observer.
void ZorvekEasterEgg_ObserveRaster(Ppu* ppu, int line, const u8* wram, u64 generation, bool hdma_active);

