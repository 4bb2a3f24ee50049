// Widescreen scene controller: owns the per-frame verdict (widened or native
// fallback with its reason bits), the raster records of the drawn lines, the
// settle gate, the completed-frame counter, the room audit tables and the
// bounds and scene reports. Programs only the picture unit's widescreen
// controls and shadow tilemaps; never writes guest memory.
#include "game/wide/wide_scene.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/game_state.h"
#include "game/menus/menu_presentation.h"
#include "game/menus/scene_recognition.h"
#include "game/wide/wide_capture.h"
#include "game/wide/wide_common.h"
#include "game/wide/wide_entities.h"
#include "game/wide/wide_retained_actors.h"
#include "game/wide/wide_spell.h"
#include "game/wide/wide.h"
#include "game/wide/wide_transition.h"
#include "game/wide/wide_view.h"
#include "game/wide/wide_world.h"
#include "hostbase/config.h"
#include "guest/cpu_bus.h"
#include "runtime/frame_diag.h"
#include "guest/game_info.h"
#include "guest/io_regs.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/ws_shadow.h"

using namespace zwide;

namespace {

// The state generation that everything below belongs to. BeginFrame compares it with
// RtlStateGeneration() and resets the controller on a difference.
u64 s_state_generation = 0;
// Chosen in BeginFrame and held through DrawFrame. While set, room, camera origins, extents and
// map tiles come from the stored scene instead of g_ram, which may already hold the next room.
bool s_using_retained = false;
bool s_was_active = false;
u32 s_room_key = 0;
bool s_incoming_mosaic_frame = false;
bool s_present_incoming_mosaic = false;
WideSceneGate s_scene_gate = {};
u64 s_seen_load_generation = 0;
bool s_native_fallback = false;
u32 s_native_fallback_reasons = 0;
u32 s_raster_calls = 0, s_raster_not_outdoor = 0, s_raster_not_ready = 0, s_raster_scroll_refused = 0;
i32 s_first_raster_scroll[4] = {}, s_last_raster_scroll[4] = {};
bool s_outdoor_frame = false;
// What is known of each of the 224 lines: 0 no record, 1 only the first layer's position is tested
// against the room, 2 both layers are.
u8 s_row_known[224] = {};
// Per line: x of layer 0, x of layer 1, y of layer 0, y of layer 1, with the line number already
// added to both y values. BeginFrame clears only s_row_known, so an entry means something only
// where its flag is nonzero.
i32 s_rows[224][4] = {};
i32 s_extent_width = 0, s_extent_height = 0;
bool s_present_fallback = false;
bool s_outdoor_present = false;
u32 s_completed_frame = 0;
bool s_initial_world_authority = false;
const u8 kNoMarginObjects[16] = {};

u32 room_number() { return rd16(g_ram, kRoomNumber); }
bool loading() { return g_ram[kLoading] != 0; }
bool background_ready() {
  return zorvek_wide_background_ready(zorvek_wide_background(), RtlStateGeneration(), (i32)room_number(),
                                      (i32)rd24(g_ram, kTileSet));
}
bool chars_current() {
  return zorvek_wide_world_chars_ready() && zorvek_wide_world_char_key() == zorvek_wide_room_key();
}
// A retained frame is judged by its stored packet, because the live test reads g_ram and the last
// HDMA enable, which no longer describe the picture being shown.
bool scene_parallax() {
  return s_using_retained ? zorvek_wide_retained()->packet.valid != 0 : zorvek_wide_live_parallax();
}
u32 shown_room() { return s_using_retained ? zorvek_wide_retained()->room : room_number(); }

// Puts the picture unit in its unwidened state: no shadow layers, all four clamp bits set, no
// extra objects, and menu_line installed to blank the margins of each line.
void program_fallback(Ppu* p) {
  PpuSetWidescreenLayerMask(p, 0);
  PpuSetWidescreenLayerClamp(p, 15);
  PpuSetWidescreenShadowNativeExactMask(p, 0);
  PpuSetExtraObjects(p, nullptr, 0);
  PpuSetWidescreenLineEnhancer(p, menu_line, nullptr);
}

// Drops the state carried between frames. Recording the generation at the end keeps BeginFrame
// from resetting again on the next frame. s_seen_load_generation is left alone on purpose of
// order: a load that also changes the generation is still noticed after this reset.
void reset_controller() {
  zorvek_wide_placement_invalidate();
  s_present_incoming_mosaic = false;
  zorvek_wide_zoom_counters_clear();
  s_incoming_mosaic_frame = false;
  ZorvekSceneRenderer_Reset();
  zorvek_wide_retained_reset();
  s_using_retained = false;
  std::memset(zorvek_wide_parallax_queue(), 0, sizeof(WideParallaxQueue));
  ZorvekWideEntities_Reset();
  WsShadowReset();
  s_was_active = false;
  zorvek_wide_world_chars_drop();
  s_initial_world_authority = false;
  ZorvekWideBackground_Reset(zorvek_wide_background());
  ZorvekWideTorches_Reset(zorvek_wide_torches());
  s_outdoor_present = s_outdoor_frame = false;
  std::memset(s_row_known, 0, sizeof s_row_known);
  s_scene_gate = {};
  s_room_key = 0;
  s_completed_frame = 0;
  ZorvekTransition_Reset();
  s_state_generation = RtlStateGeneration();
}

// The shadow world of one layer and the tiles forced into its margin columns.
int program_shadow(Ppu* p, u32 layer) {
  const u8* w = g_ram;
  const WideRetainedScene* r = zorvek_wide_retained();
  const int ox = s_using_retained ? r->origin[2 * layer] : rd16s(w, layer ? kCamX2 : kCamX1);
  const int oy = s_using_retained ? r->origin[2 * layer + 1] : rd16s(w, layer ? kCamY2 : kCamY1);
  const int h = p->bg_hofs[layer] & 0x3FF, v = p->bg_vofs[layer] & 0x3FF;
  // The scroll register holds only 10 bits, so the full position is recovered with the camera
  // origin as reference. A negative x falls back to the raw scroll value.
  int wx = unwrap(h, ox);
  if (wx < 0) wx = h;
  // Room 8 and the additional rooms may show rows above the map's top. These are moved down by
  // 2048, a multiple of the 1024-pixel scroll range, so the low bits still agree with the scroll.
  // A wy of -16 becomes 2032, and force_tiles takes the 2048 off again to look up map row -16.
  // Other rooms use the raw scroll and no offset.
  int wy = unwrap(v, oy), row_offset = 0;
  if (wy < 0) {
    if (shown_room() == 8 || ZorvekSceneRenderer_AdditionalRoom(w))
      wy += 2048, row_offset = 2048;
    else
      wy = v;
  }
  WsShadowSetWorld(layer, (u32)wx, (u32)wy);
  WsShadowSetScroll(layer, h, v);
  WsShadowSetBlankTile(layer, view_tile((int)layer, -16, -16));
  return row_offset;
}

// Fills the shadow tiles over the view, both margins and a little slack. It reads back the world
// position that program_shadow stored, so that must run first for the layer. With x0 = 512 and a
// margin of 64, columns run from (512-64-8)/8 = 55 to (512+64+264)/8 = 105. The limits follow from
// 512 rows and 4096 columns of 8 pixels, 4096 by 32768 in all.
void force_tiles(const Ppu* p, u32 layer, int row_offset) {
  const int x0 = (int)WsShadowWorldX(layer), y0 = (int)WsShadowWorldY(layer), m = p->margin_left;
  if (y0 >= 4096 || x0 - m - 8 >= 32768) return;
  int r1 = (y0 + 232) / 8, c0 = (x0 - m - 8) / 8, c1 = (x0 + m + 264) / 8;
  if (r1 > 511) r1 = 511;
  if (c0 < 0) c0 = 0;
  if (c1 > 4095) c1 = 4095;
  u32 size;
  const u8* rom = rom_image(&size);
  const WideRetainedScene* r = zorvek_wide_retained();
  for (int row = y0 / 8; row <= r1; row++)
    for (int c = c0; c <= c1; c++) {
      // Undoes program_shadow's downward shift: the shadow is addressed by the shifted row, the
      // map by the real one, which may be negative.
      const int map_y = 8 * row - row_offset;
      const u16 word = s_using_retained ? ZorvekWideRetainedMap_Tile(r, (int)layer, 8 * c, map_y)
                                        : zorvek_wide_live_tile(g_ram, rom, size, (int)layer, 8 * c, map_y);
      WsShadowForceTile(layer, (u32)c, (u32)row, word);
    }
}

// Opens a report for appending, or returns null when the environment variable is unset or empty,
// which turns reporting off. The prefix is read once per process. The caller closes the file.
FILE* report_file(const char* suffix, const char* header) {
  static const char* prefix = std::getenv("ZORVEK_WIDE_ENTITY_REPORT");
  if (!prefix || !*prefix) return nullptr;
  char path[1024];
  std::snprintf(path, sizeof path, "%s%s", prefix, suffix);
  FILE* f = std::fopen(path, "a");
  if (!f) return nullptr;
  // The position right after opening in append mode is not guaranteed to be the end, so seek there
  // first. An offset of 0 then means a new file, and the header is written just once.
  std::fseek(f, 0, SEEK_END);
  if (std::ftell(f) == 0) std::fputs(header, f);
  return f;
}

// Appends one scene line per completed frame and, for outdoor rooms, one bounds line. EndFrame
// calls it last so that both carry the final verdict.
void write_reports(u32 frame) {
  const u8* w = g_ram;
  const Ppu* p = g_ppu;
  const u32 shown = shown_room();
  if (s_outdoor_frame || (shown >= 1 && shown <= 74)) {
    if (FILE* f = report_file(".bounds.tsv",
                              "frame\troom\tfallback\tmask\tsettled\tknown\tx0\ty0\tx223\ty223\txchanges\tychanges\t"
                              "width\theight\n")) {
      // Rows are compared with row 0. An unchanged vertical scroll gives y values such as 101,
      // 102, 103, so ychanges counts rows that leave this run of one per line, and xchanges rows
      // whose x differs.
      u32 known = 0, xchanges = 0, ychanges = 0;
      for (int i = 0; i < 224; i++) {
        if (s_row_known[i]) known++;
        if (s_rows[i][0] != s_rows[0][0]) xchanges++;
        if (s_rows[i][2] != s_rows[0][2] + i) ychanges++;
      }
      std::fprintf(f, "%u\t%u\t%d\t%d\t%u\t%u\t%d\t%d\t%d\t%d\t%u\t%u\t%u\t%u\n", frame, shown,
                   s_present_fallback ? 1 : 0, s_outdoor_present ? 1 : 0, s_scene_gate.count, known, s_rows[0][0],
                   s_rows[0][2], s_rows[223][0], s_rows[223][2], xchanges, ychanges, (u32)s_extent_width,
                   (u32)s_extent_height);
      std::fclose(f);
    }
  }
  FILE* f = report_file(".scene.tsv",
                        "frame\troom\tloading\tbg_complete\tbg_ready\tchars_ready\tearly_authority\tmap_ready\tmodal\t"
                        "active\tfallback\tbrightness\ttm\ttorch_seen\ttorch_render\tretained_active\tretained_room\t"
                        "retained_valid\tparallax_valid\tretained_actor_valid\tretained_invalidation_kind\t"
                        "retained_invalidation_address\tactor_refusal_kind\tactor_refusal_address\tactor_captured\t"
                        "actor_current\tactor_native_anchors\tnative_fallback\tnative_fallback_reasons\traster_calls\t"
                        "raster_not_outdoor\traster_not_ready\traster_scroll_refused\tfirst_h0\tfirst_v0\tfirst_h1\t"
                        "first_v1\tlast_h0\tlast_v0\tlast_h1\tlast_v1\n");
  if (!f) return;
  const WideBackground* b = zorvek_wide_background();
  const WideTorches* t = zorvek_wide_torches();
  const WideRetainedScene* r = zorvek_wide_retained();
  const bool map_ready = p && !(p->mosaic & 3) && world_map_geometry() && native_world_map();
  const bool overlay = p && zorvek_wide_bg3_overlay(p);
  u32 d[4] = {};
  ZorvekWideEntities_RetainedDiagnostic(&d[0], &d[1], &d[2], &d[3]);
  const int torch =
      p ? ZorvekWideTorches_Match(t, p->vram, RtlStateGeneration(), (i32)room_number(), (i32)rd24(w, kTileSet)) : -1;
  std::fprintf(
      f, "%u\t%u\t%u\t%u\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%u\t%u\t%u\t%d\t%d\t%u\t%d\t%d\t%d\t%u\t%u\t%u\t%u\t%u\t%u\t%d",
      frame, room_number(), (u32)w[kLoading], b->captured, background_ready() ? 1 : 0,
      zorvek_wide_world_chars_ready() ? 1 : 0, s_initial_world_authority ? 1 : 0, map_ready ? 1 : 0, overlay ? 1 : 0,
      s_was_active ? 1 : 0, s_present_fallback ? 1 : 0, p ? (u32)p->inidisp : 0u, p ? (u32)p->tm : 0u, t->mask, torch,
      s_using_retained ? 1 : 0, r->room, r->valid ? 1 : 0, r->packet.valid ? 1 : 0,
      ZorvekWideEntities_RetainedSceneValid() ? 1 : 0, zorvek_wide_retained_invalidation_kind(),
      zorvek_wide_retained_invalidation_address(), d[0], d[1], d[2], d[3], ZorvekWideEntities_RetainedNativeAnchors());
  std::fprintf(f, "\t%d\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\t%u\n", s_native_fallback ? 1 : 0,
               s_native_fallback_reasons, s_raster_calls, s_raster_not_outdoor, s_raster_not_ready,
               s_raster_scroll_refused, (u32)s_first_raster_scroll[0], (u32)s_first_raster_scroll[1],
               (u32)s_first_raster_scroll[2], (u32)s_first_raster_scroll[3], (u32)s_last_raster_scroll[0],
               (u32)s_last_raster_scroll[1], (u32)s_last_raster_scroll[2], (u32)s_last_raster_scroll[3]);
  std::fclose(f);
}

}  // namespace

void ZorvekWide_Reset() {
  zorvek_call_trace("ZorvekWide_Reset");
  reset_controller();
}

void ZorvekWide_BeginFrame(u32) {
  zorvek_call_trace("ZorvekWide_BeginFrame");
  // The draw observers, once a ROM is loaded (retried until both are in).
  static bool s_draw_hooks_ready = false;
  u32 rom_size;
  if (!s_draw_hooks_ready && rom_image(&rom_size)) {
    const bool call = interp_bridge_add_pre_opcode_hook(0x0180F1, ZorvekWideEntities_ObserveDraw);
    const bool back = interp_bridge_add_pre_opcode_hook(0x0180F4, ZorvekWideEntities_ObserveDraw);
    s_draw_hooks_ready = call && back;
  }
  const u64 gen = RtlStateGeneration();
  // Comes before the null test of the picture unit, so old state is dropped even on a frame that
  // has none.
  if (gen != s_state_generation) reset_controller();
  Ppu* p = g_ppu;
  if (!p) return;
  const u8* w = g_ram;
  const WideRetainedScene* r = zorvek_wide_retained();
  const u32 room = room_number();
  // The stored scene stands in while the live one can't be relied on: during loading, when the
  // store holds another room, or when the display is blanked or below full brightness (INIDISP
  // other than 15). It must still match, or the live path is taken.
  s_using_retained = (loading() || r->room != room || p->inidisp != 15) && retained_scene_matches();
  s_native_fallback = false;
  s_native_fallback_reasons = 0;
  s_raster_calls = s_raster_not_outdoor = s_raster_not_ready = s_raster_scroll_refused = 0;
  std::memset(s_first_raster_scroll, 0, sizeof s_first_raster_scroll);
  std::memset(s_last_raster_scroll, 0, sizeof s_last_raster_scroll);
  s_outdoor_frame = false;
  std::memset(s_row_known, 0, sizeof s_row_known);
  const bool audited = audited_room_resources();
  // Must precede the captures below, which run only when no characters are held; characters of
  // another room would otherwise block the new capture.
  if (!audited || (zorvek_wide_world_chars_ready() && zorvek_wide_world_char_key() != zorvek_wide_room_key()))
    zorvek_wide_world_chars_drop();
  // The room's own upload confirms the world characters before the loading byte clears.
  s_initial_world_authority = false;
  refresh_torches();
  if (initial_world_source_ready()) {
    if (!zorvek_wide_world_chars_ready()) capture_world_characters(zorvek_wide_background()->chars);
    // Having characters is not enough: their key must be this room's and they must still be owned
    // and intact. The flag starts false each frame, so authority is earned anew every time.
    if (chars_current() && upload_characters_owned() && zorvek_wide_world_chars_intact())
      s_initial_world_authority = true;
  }
  // The low four MOSAIC bits enable the effect per background, so 15 means it is on for all four.
  s_incoming_mosaic_frame =
      s_initial_world_authority && (p->mosaic & 15) == 15 && !s_using_retained && g_ostrelvane_last_hdmaen == 0;
  // A savestate load shows a settled room at once.
  const u64 lg = ZorvekState_LoadGeneration();
  // Runs after the generation check, since reset_controller would wipe the gate set here.
  if (lg != s_seen_load_generation) {
    s_seen_load_generation = lg;
    if (!loading() && audited && !(p->mosaic & 3) && world_map_geometry() && native_world_map() &&
        capture_world_characters(nullptr)) {
      // A count of 3 is past the waiting stage, so the SceneSettled call below returns true in
      // this same frame. The key must be formed as in that call, room + 1.
      s_scene_gate = {gen, (i32)room + 1, 3};
      ZorvekWideEntities_RebindLoaded();
    }
  }
  const bool modal = unsafe_modal_ui();
  // Start with the widening off. The inactive path returns early, and with widescreen disabled it
  // doesn't call zorvek_wide_fall_back either, so last frame's settings would otherwise stay in
  // force.
  PpuSetWidescreenLineEnhancer(p, nullptr, nullptr);
  PpuWsSetOamLeftHints(p, kNoMarginObjects);
  PpuWsSetOamRightHints(p, kNoMarginObjects);
  PpuSetWidescreenLayerMask(p, 0);
  PpuSetWidescreenLayerClamp(p, 15);
  // A retained scene skips the gate, and the short circuit leaves the gate's count untouched
  // meanwhile. The key is room + 1 so that a cleared gate, whose key is 0, can't pass for room 0.
  const bool settled = s_using_retained ||
                       ZorvekWideEntities_SceneSettled(
                           &s_scene_gate, audited && (!loading() || (s_initial_world_authority && background_ready())),
                           (i32)room + 1, gen);
  bool active = settled && !modal && g_config.widescreen_enabled && p->margin_left != 0 && !(p->mosaic & 3) &&
                world_map_geometry();
  // The additional rooms also need the display out of forced blank (INIDISP bit 7) and, while
  // loading, the early authority.
  if (active && !s_using_retained && ZorvekSceneRenderer_AdditionalRoom(w))
    active = !(p->inidisp & 0x80) && (!loading() || s_initial_world_authority);
  const u32 key = (s_using_retained ? r->room : room) << 24;
  // Shadow contents carry over only between consecutive active frames of the same shown room. Any
  // break clears them, so tiles of another room can't turn up in the margins.
  if (!(active && s_was_active && key == s_room_key)) WsShadowReset();
  s_was_active = active;
  s_room_key = key;
  if (s_using_retained)
    ZorvekWideEntities_BeginRetained(active);
  else
    ZorvekWideEntities_BeginFrame(active);
  if (!active) {
    if (g_config.widescreen_enabled) zorvek_wide_fall_back(1);
    return;
  }
  if (!zorvek_wide_world_chars_ready() && !zorvek_wide_bg3_shows_overlay(p) && native_world_map())
    capture_world_characters(nullptr);
  const u32 shown = shown_room();
  // Set only past the inactive return, so an inactive frame records no rows and is never presented
  // as outdoor.
  s_outdoor_frame = shown >= 1 && shown <= 74;
  // Room sizes are kept in 8-pixel tiles: 64 by 96 in g_ram gives the 512 by 768 pixels listed for
  // room 1. The stored scene already holds pixels.
  s_extent_width = s_using_retained ? r->width : 8 * (i32)rd16(w, kRoomWidth);
  s_extent_height = s_using_retained ? r->height : 8 * (i32)rd16(w, kRoomHeight);
  const bool parallax = scene_parallax();
  PpuSetWidescreenLayerMask(p, 3);
  PpuSetWidescreenShadowNativeExactMask(p, parallax ? 1 : 3);
  PpuSetWidescreenLayerClamp(p, 12);
  // With parallax only layer 0 gets a shadow world here; the scroll of both layers is passed line
  // by line to ZorvekWideEntities_ParallaxRaster from ObserveRaster.
  const u32 layers = parallax ? 1 : 2;
  int row_offset[2] = {};
  for (u32 layer = 0; layer < layers; layer++) row_offset[layer] = program_shadow(p, layer);
  WsShadowFrame(p, 0);
  for (u32 layer = 0; layer < layers; layer++) force_tiles(p, layer, row_offset[layer]);
}

// Records where each drawn line lies in the room. The other observers are called before the
// outdoor test so that they see lines of indoor rooms too. A line that leaves early keeps
// s_row_known at 0, and for an outdoor frame one such row is enough for EndFrame to refuse the
// widened picture.
void ZorvekWide_ObserveRaster(Ppu* ppu, int line, void*) {
  const u8* w = g_ram;
  const u64 gen = RtlStateGeneration();
  const bool hdma_off = g_ostrelvane_last_hdmaen == 0;
  ZorvekEasterEgg_ObserveRaster(ppu, line, w, gen, !hdma_off);
  if (!ppu) return;
  const i32 q[4] = {ppu->bg_hofs[0], ppu->bg_vofs[0], ppu->bg_hofs[1], ppu->bg_vofs[1]};
  if (s_raster_calls == 0) std::memcpy(s_first_raster_scroll, q, sizeof q);
  std::memcpy(s_last_raster_scroll, q, sizeof q);
  s_raster_calls++;
  const u32 room = room_number();
  // 2 is a room coming in under mosaic with early authority, 1 a live widened room, 0 neither.
  // EndFrame makes the same choice again for the whole frame.
  int mode = 0;
  if (s_incoming_mosaic_frame && s_initial_world_authority && zorvek_wide_world_chars_ready() && hdma_off)
    mode = 2;
  else if (!s_using_retained && s_was_active && !s_native_fallback && zorvek_wide_world_chars_ready() && hdma_off &&
           (room < 9 || ZorvekSceneRenderer_AdditionalRoom(w)))
    mode = 1;
  u32 size;
  const u8* rom = rom_image(&size);
  ZorvekSceneRenderer_ObserveRaster(ppu, line, w, rom, size, gen, mode);
  if (!s_outdoor_frame) {
    s_raster_not_outdoor++;
    return;
  }
  const WideRetainedScene* r = zorvek_wide_retained();
  // The origins used below must be sound: a retained frame needs a valid outdoor store, a live one
  // audited resources and, while loading, a ready background with early authority.
  if (s_using_retained
          ? !(r->valid && r->room >= 1 && r->room <= 74)
          : !(audited_room_resources() && (!loading() || (background_ready() && s_initial_world_authority)) &&
              room >= 1 && room <= 74)) {
    s_raster_not_ready++;
    return;
  }
  int origin[4];
  // Relies on four consecutive camera words from kCamX1 in the order x1, y1, x2, y2, the same
  // order as q and the stored origins.
  for (int i = 0; i < 4; i++) origin[i] = s_using_retained ? r->origin[i] : rd16s(w, kCamX1 + 2 * (u32)i);
  u8 known = 2;
  if (scene_parallax()) {
    const int raster[4] = {q[0] & 0x3FF, q[1] & 0x3FF, q[2] & 0x3FF, q[3] & 0x3FF};
    if (!ZorvekWideEntities_ParallaxRaster(origin, raster)) {
      s_raster_scroll_refused++;
      return;
    }
    // Under parallax the second layer moves on its own, so DrawFrame must not test it against the
    // room's edges.
    known = 1;
  }
  if (line < 1 || line > 224) return;
  s_row_known[line - 1] = known;
  s_rows[line - 1][0] = unwrap(q[0] & 0x3FF, origin[0]);
  s_rows[line - 1][1] = unwrap(q[2] & 0x3FF, origin[2]);
  s_rows[line - 1][2] = unwrap(q[1] & 0x3FF, origin[1]) + line;
  s_rows[line - 1][3] = unwrap(q[3] & 0x3FF, origin[3]) + line;
}

// Settles whether the finished frame is presented widened. The conditions of BeginFrame are tested
// again because the game has run since then and may have changed room, characters or video
// registers.
void ZorvekWide_EndFrame(u32*, u32 frame) {
  zorvek_call_trace("ZorvekWide_EndFrame");
  s_completed_frame = frame;
  refresh_torches();
  const Ppu* p = g_ppu;
  const u8* w = g_ram;
  const bool hdma_off = g_ostrelvane_last_hdmaen == 0;
  s_present_incoming_mosaic = s_incoming_mosaic_frame && s_initial_world_authority && initial_world_source_ready() &&
                              chars_current() && upload_characters_owned() && zorvek_wide_world_chars_intact() &&
                              hdma_off;
  // A missing picture unit forces the fallback here; the later tests that read p run only while
  // fallback is still false, so this term must stay first.
  bool fallback = s_native_fallback || ZorvekWideParallaxQueue_Pending(zorvek_wide_parallax_queue()) || !p;
  if (!fallback) {
    if (s_using_retained)
      fallback = !retained_scene_matches();
    else
      fallback = !audited_room_resources() || (loading() && !(background_ready() && s_initial_world_authority));
  }
  if (!fallback) fallback = unsafe_modal_ui();
  if (!fallback && zorvek_wide_live_parallax()) fallback = (p->mosaic & 3) || !world_map_geometry();
  if (!fallback && !s_using_retained && ZorvekSceneRenderer_AdditionalRoom(w))
    fallback = (p->inidisp & 0x80) || (loading() && !s_initial_world_authority);
  if (!fallback && !s_using_retained && loading())
    fallback = !(native_world_map() && zorvek_wide_world_chars_ready() && zorvek_wide_world_chars_intact());
  s_present_fallback = fallback;
  s_outdoor_present = !fallback && s_outdoor_frame;
  // DrawFrame needs a position for every row to find the room's edges, so a single unrecorded row
  // turns the whole frame into a fallback.
  if (s_outdoor_present)
    for (int i = 0; i < 224; i++)
      if (!s_row_known[i]) {
        s_present_fallback = true;
        s_outdoor_present = false;
        break;
      }
  const u32 room = room_number();
  int mode = 0;
  if (s_present_incoming_mosaic)
    mode = 2;
  else if (!s_present_fallback && !s_using_retained && s_was_active && hdma_off &&
           (room <= 8 || ZorvekSceneRenderer_AdditionalRoom(w)))
    mode = 1;
  ZorvekSceneRenderer_EndFrame(frame, RtlStateGeneration(), mode);
  // Only a live, widened frame at full brightness is stored, never one that was itself drawn from
  // the store. This is the scene later frames fall back on while loading or fading.
  if (!s_present_fallback && s_was_active && !s_using_retained && p && p->inidisp == 15 &&
      ZorvekSceneRenderer_ExactRoom(w) && zorvek_wide_world_chars_ready() && hdma_off && native_world_map())
    zorvek_wide_retain_scene();
  write_reports(frame);
}

// Returns 0 when widescreen is off and 1 otherwise. The plain picture is laid into dst first and
// the later steps work on top of it. Pitches are in bytes, four per pixel, and a missing or too
// narrow target ends the work after that first step.
int ZorvekWide_DrawFrame(u32* dst, int dst_pitch, const u32* src, int width, int height) {
  if (!g_config.widescreen_enabled) return 0;
  RtlWidescreenPresent(dst, (u64)dst_pitch, src, width, height);
  if (!dst || dst_pitch < 4 * width) return 1;
  const u64 gen = RtlStateGeneration();
  u32 rom_size;
  const u8* rom = rom_image(&rom_size);
  // A spell or menu drawer that returns true ends the frame, so the blanking and room transition
  // below don't touch its picture.
  if (width >= 256 && height > 0 &&
      ZorvekWideSpell3_DrawMargins(dst, dst_pitch, width, height, g_ppu, rom, rom_size, g_ram, gen))
    return 1;
  if (ZorvekMenuPresentation_Draw(dst, dst_pitch, src, width * 4, width, height, g_ppu, g_ram, true)) return 1;
  if (s_present_fallback) {
    ZorvekWideEntities_BlankField(dst, dst_pitch, width, height);
  } else if (s_outdoor_present && width >= 256) {
    // Margin pixels beyond the room's edges are black.
    const int side = (width - 256) / 2, lines = height < 224 ? height : 224;
    for (int i = 0; i < lines; i++) {
      const u8 known = s_row_known[i];
      if (!known) continue;
      u32* row = (u32*)((u8*)dst + (size_t)i * dst_pitch);
      for (int x = 0; x < width; x++) {
        // j is the column relative to the native picture, whose columns 0 to 255 are left alone.
        // At width 352 the side is 48, so x = 0 gives j = -48; in a line starting at room x 0 that
        // pixel lies at -48 and is made black.
        const int j = x - side;
        if (j >= 0 && j < 256) continue;
        const int x1 = s_rows[i][0] + j, y1 = s_rows[i][2], x2 = s_rows[i][1] + j, y2 = s_rows[i][3];
        bool out = x1 < 0 || x1 >= s_extent_width || y1 < 0 || y1 >= s_extent_height;
        // With both layers known, a pixel outside the room on either one is blacked out.
        if (known == 2) out = out || x2 < 0 || x2 >= s_extent_width || y2 < 0 || y2 >= s_extent_height;
        if (out) row[x] = 0;
      }
    }
  }
  ZorvekSceneRenderer_TryPresent(dst, dst_pitch, dst, dst_pitch, width, height, gen);
  // An incoming mosaic frame is only noted for the transition; other frames get the transition
  // applied to them.
  if (s_present_incoming_mosaic) {
    ZorvekTransition_ObserveIncoming(gen, s_completed_frame);
    zorvek_wide_placement_invalidate();
  } else {
    const u32 room = room_number();
    // The room is passed as room + 1 so that 0 can mean no exact room, keeping room 0 distinct.
    ZorvekTransition_Apply(dst, dst_pitch, width, height, gen, s_was_active && !s_present_fallback, loading(),
                           g_ppu ? g_ppu->inidisp : 0, ZorvekSceneRenderer_ExactRoom(g_ram) ? room + 1 : 0,
                           s_completed_frame);
  }
  return 1;
}

// Line callback installed by program_fallback. BeginFrame removes it again at the start of the
// next frame.
void menu_line(Ppu* ppu, int line, bool, void*) {
  if (!ppu || line < 0) return;
  ZorvekWideEntities_BlankMargins(ppu->main_line, kPpuLineOrigin, ppu->margin_left, ppu->margin_right);
}

// A BG3 overlay alone doesn't stop widening: it does so only when the world characters are not
// current and intact or the native map doesn't check out. A retained scene is judged solely by
// whether it still matches.
bool unsafe_modal_ui() {
  if (s_using_retained) return !retained_scene_matches();
  const Ppu* p = g_ppu;
  if (!p || !zorvek_wide_bg3_shows_overlay(p)) return false;
  return !(chars_current() && zorvek_wide_world_chars_intact() && native_world_map());
}

// Tells whether the loaded room is one whose data is known. Additional rooms pass without the
// tables, but room 7 passes only with live parallax. BoundedRoom knows sizes for rooms 1 to 8
// only, so 9 to 74 are refused unless they are additional rooms. Room 0 skips the size test.
bool audited_room_resources() {
  const u8* w = g_ram;
  const u32 room = room_number();
  const bool parallax = zorvek_wide_live_parallax();
  if (ZorvekSceneRenderer_AdditionalRoom(w) && (room != 7 || parallax)) return true;
  if (room == 7 && !parallax) return false;
  if (room >= 1 && room <= 74 &&
      !ZorvekWideEntities_BoundedRoom(room, 8 * (int)rd16(w, kRoomWidth), 8 * (int)rd16(w, kRoomHeight)))
    return false;
  return ZorvekWideEntities_AuditedRoom(room, rd24(w, kTileSet), rd24(w, kSecondPtr), rd24(w, kBg1Defs),
                                        rd24(w, kBg2Defs), rd24(w, kBg1Map), rd24(w, kBg2Map));
}

// Returns true from the third settled call in a row with the same key and generation. A new key
// sets the count to 1 and returns false, the next call finds 1 and returns false, the third finds
// 2 and returns true. From a count of 0 it also takes three calls. One unsettled call starts the
// wait over.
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

// Sizes are in pixels and must match exactly. The entry for index 0 only keeps the room number
// usable as the index.
bool ZorvekWideEntities_BoundedRoom(u32 room, int width, int height) {
  static const int kSize[9][2] = {{0, 0},       {512, 768}, {512, 512},   {1792, 1632}, {768, 256},
                                  {1536, 1280}, {512, 256}, {1024, 1024}, {1536, 1024}};
  return room >= 1 && room <= 8 && kSize[room][0] == width && kSize[room][1] == height;
}

// Both layers must share one definition table and have their maps at the two fixed addresses in
// WRAM bank $7F. After that the tile set, second pointer and definitions must all match one row;
// rooms 3 to 6 share theirs.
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

// Takes effect at once, even in mid-frame, and holds through EndFrame, which then refuses the
// widened picture. Reason bits add up until BeginFrame clears them.
void zorvek_wide_fall_back(u32 reason) {
  s_native_fallback = true;
  s_native_fallback_reasons |= reason;
  if (g_ppu) program_fallback(g_ppu);
}
// Makes the gate wait for three settled calls again without changing its key.
void zorvek_wide_settle_restart() { s_scene_gate.count = 0; }
bool zorvek_wide_early_confirmation() { return s_initial_world_authority; }
// Withdraws the early authority for the rest of the frame; BeginFrame works it out afresh.
void zorvek_wide_early_clear() { s_initial_world_authority = false; }
// Looks at live state only. Code that may be showing the stored scene goes through scene_parallax
// instead.
bool zorvek_wide_live_parallax() { return ZorvekSceneRenderer_ParallaxRoom(g_ram) && g_ostrelvane_last_hdmaen == 0; }

u32 zorvek_wide_completed_frame() { return s_completed_frame; }
bool zorvek_wide_present_incoming_mosaic() { return s_present_incoming_mosaic; }
bool zorvek_wide_using_retained() { return s_using_retained; }
u32 zorvek_wide_fallback_reasons() { return s_native_fallback_reasons; }
