// The wide view's pieces that the binding and the controller reach through one
// header: the cameo's line observer, the scene renderer, the boss field, the
// entity capture and its reports, the scene controller and the view.
#pragma once
#include "game/features/easter_egg.h"
#include "game/menus/scene_renderer.h"
#include "game/wide/wide_boss_hud.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_entity_reports.h"
#include "game/wide/wide_scene.h"
#include "game/wide/wide_view.h"
#include "base/types.h"
