// The scene renderer's frame packet and the state its three files share
// (observation, rendering, zoomed view). Internal to game/menus and its tests.
#pragma once
#include "game/menus/scene_renderer.h"
#include "base/types.h"

constexpr int kSceneMaxObjects = 512;
constexpr int kSceneObjectSide = 48;
constexpr int kSceneMaxWidth = 1280;
constexpr int kSceneLines = 224;
constexpr int kSceneMaxViewHeight = 336;
constexpr int kSceneMaxMismatches = 64;

struct SceneObject {
  i32 x, y;  // native columns (negative into the left margin); y numbered like sprite Y
  u16 width, height;
  u16 pixels[kSceneObjectSide * kSceneObjectSide];  // width x height, row-major, bit 15 opaque
  u8 priority;
  i8 order;
  u32 sequence;
};

// One observed frame: every input of the picture, copied at line 1.
struct ScenePacket {
  u8 regs[64];
  u8 maps[32768];  // BG1 metatile map, then BG2
  u8 defs[2][2048];
  u16 vram[32768];
  u16 cgram[256];
  u16 oam[256];
  u8 oam_high[32];
  SceneObject objects[kSceneMaxObjects];
  u32 object_count, lines, frame, serial, valid, room;
  u32 refuse_line, refuse_reason;
  u32 vram_changes, oam_changes;
  i32 wx, wy, room_w, room_h;
  u32 overworld, default_metatile;
  u32 h1, v1, h2, v2;  // BG scrolls, vertical ones plus 1
  u32 parallax, supported, game_over;
  u32 mosaic, mosaic_size, brightness, mosaic_start, per_line, vsize;
  SceneCloud cloud;
  u8 frame_counter;
  // sprite placement
  i16 sx[128];
  u8 draw[128];
  u8 clip[128];
  // placement inputs
  u16 margin_left, margin_right;
  u8 hide_wrapped, high_x, keep_enable;
  u8 exempt[16];
  u8 high_bits[16];
  u8 keep[128];
  i32 edge_clip;
  u64 generation;
};

// The last complete room picture, kept for the exploration map.
struct SceneMapSource {
  u8 maps[32768];
  u8 defs[2][2048];
  u16 chars[16384];   // the first 32 KiB of VRAM (background tiles)
  u16 bg2_map[2048];  // VRAM words $7800-$7FFF, parallax rooms only
  u16 cgram[128];
  u32 valid, room, serial, parallax;
  u64 generation;
  u32 h2, v2;
  i32 wx, wy, room_w, room_h;
};

// ---- scene_renderer.cpp ----
extern ScenePacket s_scene_packets[2];
extern u32 g_scene_complete;  // index of the last sealed packet
extern u32 g_scene_mode;      // 0 off, 1 verify, 2 auto
extern u64 g_scene_stats[9];
enum SceneStat { kStatResets, kStatPackets, kStatRefused, kStatRenders, kStatPixels, kStatVerified, kStatReplaced,
                 kStatMismatches, kStatFallbacks };
extern u64 s_spread_table[256];
extern u32 s_rgb15_table[32768];
void scene_report(const char* status, u32 frame, u32 width);
// The report file named by ZORVEK_SCENE_RENDERER_REPORT, as written at exit.
void scene_write_report();
const SceneMapSource* scene_map_source();
bool scene_map_identity_valid();
// Sets the serial counter (tests reach the wrap without 4 billion frames).
void scene_set_serial_for_tests(u32 serial);

// ---- scene_render.cpp ----
struct SceneMismatch {
  u32 frame, width, x, y, count, minx, miny, maxx, maxy, candidate, reference;
  i32 wx, wy, world_width, world_height;
};
extern i32 s_plane_keys[65536];
extern u64 s_plane_rows[65536];
extern u32 s_pixels[kSceneMaxWidth * kSceneLines];
extern u32 s_cache_serial, s_cache_width, s_view_serial;
extern u64 s_background_builds, s_background_reuses, s_mosaic_verified, s_mosaic_replaced;
extern u32 s_mismatch_count;
extern SceneMismatch s_mismatch[kSceneMaxMismatches];
void scene_render_reset();
u32 render_into(const ScenePacket* p, int width, u32* out, bool underlay);
// One background layer of one line into priority and colour rows; `centre` is
// the column of native column 0; native columns come from the tilemaps only
// on lines 0 to limit - 1.
void background_row_extent(const ScenePacket* p, int width, int line, int centre, int layer, u8* prio, u16* colour,
                           int limit);
void mosaic_background_row(const ScenePacket* p, int width, int line, int centre, int layer, u8* prio, u16* colour,
                           int limit);
// Backdrop, BG1 and BG2 of one line (mosaic frames by blocks).
void scene_background_line(const ScenePacket* p, int width, int line, int centre, u8* prio, u16* colour, int limit);
// The extra objects of one line where their sort key is below `keys`; widens [*lo, *hi) to the columns written.
void scene_draw_objects(const ScenePacket* p, int width, int line, int centre, u8* prio, u16* colour, u64* keys,
                        int* lo, int* hi);
bool same_source(const ScenePacket* a, const ScenePacket* b);
// Decoded rows of the packet being drawn.
u64 scene_bg_row(const ScenePacket* p, u32 tile, u32 row);
u64 scene_bg3_row(const ScenePacket* p, u32 tile, u32 row);
u64 scene_sprite_row(const ScenePacket* p, u32 word);
u32 scene_scale(u32 rgb, u32 brightness);
// The packet serving this frame's view: sealed, valid, of this generation and verified.
const ScenePacket* scene_verified_packet(u64 generation);

// ---- scene_view.cpp ----
extern u64 s_view_presents, s_view_refusals;
extern u32 s_view_width, s_view_height;
void scene_view_reset();
void scene_view_placement(const ScenePacket* p, int w, int hv, int* left, int* top);
