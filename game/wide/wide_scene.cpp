// Widescreen scene controller: owns the per-frame verdict (widened or native
// fallback with its reason bits), the completed-frame counter and the room
// audit tables. Programs only the picture unit's widescreen controls; never
// writes guest memory.
#include "game/wide/wide_scene.h"

#include <cstring>

#include "game/binding/call_trace_standin.h"
#include "game/menus/menu_presentation.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_standin.h"
#include "game/wide/wide_view.h"
#include "host/config.h"
#include "runtime/cpu_bus.h"
#include "runtime/frame_diag.h"
#include "runtime/game_info.h"
#include "snes/ppu.h"
#include "snes/ws_shadow.h"

using namespace zwide;

namespace {

u64 s_state_generation = 0;
bool s_was_active = false;
u32 s_room_key = 0;
bool s_present_incoming_mosaic = false;
bool s_incoming_mosaic_frame = false;
bool s_using_retained = false;
bool s_native_fallback = false;
u32 s_native_fallback_reasons = 0;
bool s_present_fallback = true;
bool s_outdoor_present = false;
u32 s_completed_frame = 0;
const u8 kNoMarginObjects[16] = {};

void program_fallback(Ppu* p) {
  PpuSetWidescreenLayerMask(p, 0);
  PpuSetWidescreenLayerClamp(p, 15);
  PpuSetWidescreenShadowNativeExactMask(p, 0);
  PpuSetExtraObjects(p, nullptr, 0);
  PpuSetWidescreenLineEnhancer(p, menu_line, nullptr);
}

void reset_controller() {
  zorvek_wide_placement_invalidate();
  zorvek_wide_zoom_counters_clear();
  s_present_incoming_mosaic = s_incoming_mosaic_frame = false;
  ZorvekSceneRenderer_Reset();
  s_using_retained = false;
  WsShadowReset();
  s_was_active = false;
  s_outdoor_present = false;
  s_room_key = 0;
  s_completed_frame = 0;
  s_state_generation = RtlStateGeneration();
}

}  // namespace

void ZorvekWide_Reset() {
  zorvek_call_trace("ZorvekWide_Reset");
  reset_controller();
}

void ZorvekWide_BeginFrame(u32) {
  zorvek_call_trace("ZorvekWide_BeginFrame");
  if (RtlStateGeneration() != s_state_generation) reset_controller();
  Ppu* p = g_ppu;
  if (!p) return;
  s_using_retained = false;
  s_native_fallback = false;
  s_native_fallback_reasons = 0;
  PpuSetWidescreenLineEnhancer(p, nullptr, nullptr);
  PpuWsSetOamLeftHints(p, kNoMarginObjects);
  PpuWsSetOamRightHints(p, kNoMarginObjects);
  PpuSetWidescreenLayerMask(p, 0);
  PpuSetWidescreenLayerClamp(p, 15);
  // No scene can be confirmed for the margins: the frame stays narrow.
  const bool active = false;
  const u32 key = (u32)rd16(g_ram, kRoomNumber) << 24;
  if (!(active && s_was_active && key == s_room_key)) WsShadowReset();
  s_was_active = active;
  s_room_key = key;
  if (g_config.widescreen_enabled) {
    s_native_fallback = true;
    s_native_fallback_reasons |= 1;
    program_fallback(p);
  }
}

void ZorvekWide_ObserveRaster(Ppu*, int, void*) {}

void ZorvekWide_EndFrame(u32*, u32 frame) {
  zorvek_call_trace("ZorvekWide_EndFrame");
  s_completed_frame = frame;
  s_present_incoming_mosaic = false;
  s_present_fallback = true;
  s_outdoor_present = false;
}

int ZorvekWide_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height) {
  if (!g_config.widescreen_enabled) return 0;
  RtlWidescreenPresent(dst, (u64)dst_pitch, src, width, height);
  if (ZorvekMenuPresentation_Draw(dst, dst_pitch, src, width * 4, width, height, g_ppu, g_ram, true)) return 1;
  if (s_present_fallback) ZorvekWideEntities_BlankField(dst, dst_pitch, width, height);
  return 1;
}

void menu_line(Ppu* ppu, int line, bool, void*) {
  if (!ppu || line < 0) return;
  ZorvekWideEntities_BlankMargins(ppu->main_line, kPpuLineOrigin, ppu->margin_left, ppu->margin_right);
}

bool ZorvekWideEntities_SceneSettled(WideSceneGate* gate, bool settled, i32 key, u64 generation) {
  if (!gate) return false;
  if (!settled) {
    *gate = {generation, key, 0};
    return false;
  }
  if (gate->key != key || gate->generation != generation) {
    *gate = {generation, key, 1};
    return false;
  }
  if (gate->count > 2) return true;
  return gate->count++ == 2;
}

bool ZorvekWideEntities_BoundedRoom(u32 room, int width, int height) {
  static const int kSize[9][2] = {{0, 0},      {512, 768},  {512, 512}, {1792, 1632}, {768, 256},
                                  {1536, 1280}, {512, 256}, {1024, 1024}, {1536, 1024}};
  return room >= 1 && room <= 8 && kSize[room][0] == width && kSize[room][1] == height;
}

bool ZorvekWideEntities_AuditedRoom(u32 room, u32 tile_set, u32 second, u32 bg1_defs, u32 bg2_defs, u32 bg1_map,
                                    u32 bg2_map) {
  static const struct {
    u32 first, last, tile_set, second, defs;
  } kRows[] = {{0, 0, 0x138000, 0x198000, 0x068000}, {1, 1, 0x139A7A, 0x1A8000, 0x0689E0},
               {2, 2, 0x128000, 0x1A8000, 0x068E90}, {3, 6, 0x128B77, 0x1D8000, 0x069298},
               {7, 7, 0x129E89, 0x1A906F, 0x069720}, {8, 8, 0x12B297, 0x1891E4, 0x06999C}};
  if (bg1_defs != bg2_defs || bg1_map != 0x7F0000 || bg2_map != 0x7F4000) return false;
  for (const auto& r : kRows)
    if (room >= r.first && room <= r.last && tile_set == r.tile_set && second == r.second && bg1_defs == r.defs)
      return true;
  return false;
}

u32 zorvek_wide_completed_frame() { return s_completed_frame; }
bool zorvek_wide_present_incoming_mosaic() { return s_present_incoming_mosaic; }
bool zorvek_wide_using_retained() { return s_using_retained; }
u32 zorvek_wide_fallback_reasons() { return s_native_fallback_reasons; }
