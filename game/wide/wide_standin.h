// Stand-ins for the parts of the wide view that are not built yet: the actor
// frame assembly (no actors in the margins) and the retained scene's
// diagnostic.
#pragma once
#include "game/features/easter_egg.h"
#include "game/menus/scene_renderer.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "runtime/types.h"

struct CpuState;
struct Ppu;
struct WramReadContext;

// The entity reports' first difference of the retained actor scene.
void ZorvekWideEntities_RetainedDiagnostic(u32* kind, u32* index, u32* stored, u32* current);
