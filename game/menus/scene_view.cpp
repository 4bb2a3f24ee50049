// The zoomed view from a verified frame packet: the room's background from its
// metatile maps everywhere, the console's picture pasted at its place above
// the HUD, the 34-line HUD redrawn at the bottom centre, the game-over text
// moved to the centre, and the cloud formation of room 40 drifting across the
// whole width of the view. Draws only into the caller's buffers and its statics.
#include <algorithm>
#include <cstring>

#include "game/menus/scene_packet.h"

u64 s_view_presents = 0, s_view_refusals = 0;
u32 s_view_width = 0, s_view_height = 0;

namespace {

constexpr u32 kCloudRoom = 40;
constexpr int kHudLines = 34;
// Together with kHudLines this makes up the 224 native lines: 0-189 are pasted from the console's
// picture, 190-223 are redrawn by ZorvekSceneRenderer_DrawHud.
constexpr int kNativeVisible = 190;  // native lines above the HUD

struct CloudGraphics {
  u16 words[8192];  // sprite VRAM words $4000-$5FFF
  // Entry i covers VRAM word 0x4000 + i. Only words marked here are compared later, so changes to
  // other sprite tiles do not end the drift.
  u8 captured_word[8192];
  u64 generation;
  u32 room;
  u32 captured;
};
CloudGraphics s_cloud_graphics;
CloudMotion s_cloud_motion;
// Packed at native_width pixels per row, not kSceneMaxWidth: line v starts at v * native_width. It
// is filled only in frames whose packet has the cloud present, and read only on those frames'
// cloud rows.
u32 s_cloud_underlay[kSceneMaxWidth * kSceneLines];
u8 s_row_prio[kSceneMaxWidth];
u16 s_row_colour[kSceneMaxWidth];
u64 s_row_keys[kSceneMaxWidth];
u8 s_obj_prio[kSceneMaxWidth];
u16 s_obj_colour[kSceneMaxWidth];
u8 s_cloud_cover[kSceneMaxWidth];

// Rounds toward minus infinity where C++ division truncates toward zero: floor_div(-1, 432) is -1,
// not 0. With a positive divisor, floor_mod therefore stays in 0 to b - 1.
int floor_div(int a, int b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
int floor_mod(int a, int b) { return a - floor_div(a, b) * b; }

// Colour index of pixel (row, col) of a sprite cell (tile and attribute word, size 8 or 16).
u32 cell_index(const ScenePacket* p, u16 tw, int size, int row, int col) {
  const u32 attr = tw >> 8, tile_no = tw & 0xFF;
  const int r = (attr & 0x80) ? size - 1 - row : row;
  const int k = (attr & 0x40) ? size - 1 - col : col;
  // Row and column nibbles wrap separately, so the right half of a 16-pixel cell at tile 0x0F
  // comes from tile 0x00, not 0x10.
  const u32 tile = ((tile_no + 16 * (r >> 3)) & 0xF0) | ((tile_no + (k >> 3)) & 0x0F);
  const u32 word = (0x4000 + (attr & 1) * 0x1000 + tile * 16 + (r & 7)) & 0x7FF7;
  return (u32)(scene_sprite_row(p, word) >> (8 * (k & 7))) & 0xFF;
}

// The BG3 pixel of native column x on BG line y: colour index, and whether the tile is high priority.
u32 bg3_index(const ScenePacket* p, int x, int y, bool* high) {
  // The map is 32 x 32 tiles, so both coordinates wrap at 256 pixels. Index 0 means transparent to
  // the callers.
  y &= 255;
  const u16 t = p->vram[0x3C00 + (y / 8) * 32 + (x & 255) / 8];
  const u32 row = (t & 0x8000) ? 7 - (y & 7) : (y & 7);
  const int k = (t & 0x4000) ? 7 - (x & 7) : (x & 7);
  if (high) *high = (t & 0x2000) != 0;
  return (u32)(scene_bg3_row(p, t, row) >> (8 * k)) & 0xFF;
}
u16 bg3_colour(const ScenePacket* p, int x, int y, u32 idx) {
  const u16 t = p->vram[0x3C00 + ((y & 255) / 8) * 32 + (x & 255) / 8];
  return p->cgram[((t >> 10) & 7) * 4 + idx];
}

u32 view_colour(const ScenePacket* p, u16 c) {
  const u32 rgb = s_rgb15_table[c & 0x7FFF];
  // The stored brightness is applied only to mosaic packets below 15; otherwise colours come
  // straight from the table.
  return p->mosaic && p->brightness < 15 ? scene_scale(rgb, p->brightness) : rgb;
}

inline u32* row_of(u32* out, int pitch, int r) { return reinterpret_cast<u32*>(reinterpret_cast<u8*>(out) + (size_t)r * pitch); }
inline const u32* row_of(const u32* in, int pitch, int r) {
  return reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(in) + (size_t)r * pitch);
}

void clear_cloud() {
  std::memset(&s_cloud_motion, 0, sizeof s_cloud_motion);
  std::memset(&s_cloud_graphics, 0, sizeof s_cloud_graphics);
}

// False until something has been captured, and false again as soon as the generation changes or
// one captured word differs from the packet's VRAM.
bool capture_holds(const ScenePacket* p) {
  const CloudGraphics& g = s_cloud_graphics;
  if (!g.captured || g.generation != p->generation || g.room != kCloudRoom) return false;
  for (u32 i = 0; i < 8192; i++)
    if (g.captured_word[i] && g.words[i] != p->vram[0x4000 + i]) return false;
  return true;
}

// Keeps the cloud's sprite tiles as they were when the formation was seen, so
// the drifting copy is drawn only while those tiles stay the same.
bool cloud_graphics_observe(const ScenePacket* p) {
  if (!(capture_holds(p) && p->room == kCloudRoom)) {
    // Drops the motion along with the tiles, so a drift never continues with changed graphics. If
    // the cloud is present in this same packet, it is captured afresh below and the motion starts
    // over.
    clear_cloud();
    if (p->room != kCloudRoom) return false;
  }
  // Without a visible cloud the earlier capture stays in force, which lets the copy keep drifting
  // after the console's own cloud has left the packet.
  if (p->cloud.present) {
    CloudGraphics& g = s_cloud_graphics;
    for (u32 n = 0; n < p->cloud.cell_count; n++) {
      const WideCell& c = p->cloud.cells[n];
      const u32 attr = c.tile >> 8, t = c.tile & 0xFF, parts = c.size / 8u;
      for (u32 ty = 0; ty < parts; ty++)
        for (u32 tx = 0; tx < parts; tx++) {
          const u32 tile = ((t + 16 * ty) & 0xF0) | ((t + tx) & 0x0F);
          const u32 word = 0x4000 + (attr & 1) * 0x1000 + tile * 16;
          if (word + 15 > 0x5FFF) {
            std::memset(&s_cloud_graphics, 0, sizeof s_cloud_graphics);
            return false;
          }
          for (u32 k = 0; k < 16; k++) {
            g.words[word - 0x4000 + k] = p->vram[word + k];
            g.captured_word[word - 0x4000 + k] = 1;
          }
        }
    }
    g.captured = 1;
    g.generation = p->generation;
    g.room = kCloudRoom;
  }
  return capture_holds(p);
}

// Draws a cloud formation's cells at (dx, dy) from their native places into one view row.
void draw_cells(const ScenePacket* p, const SceneCloud& f, int view_width, int ox, int v, int dx, int dy, u8* prio,
                u32* dst, bool skip_bg3) {
  for (u32 n = 0; n < f.cell_count; n++) {
    const WideCell& c = f.cells[n];
    // Cells keep their native positions; dx and dy shift them, and ox then turns a native column
    // into a view column.
    const int row = v - (c.y + dy);
    if (row < 0 || row >= c.size) continue;
    const u32 attr = c.tile >> 8;
    const u8 pr = (u8)(((attr >> 4) & 3) * 4 + 2);
    for (int k = 0; k < c.size; k++) {
      const int nx = c.x + dx + k, col = ox + nx;
      // Sprite priorities 0-3 become 2, 6, 10 and 14, and a pixel is drawn only over a strictly
      // lower row priority. prio is not updated here, so where cells overlap the later one in the
      // list wins.
      if (col < 0 || col >= view_width || prio[col] >= pr) continue;
      const u32 idx = cell_index(p, c.tile, c.size, row, k);
      if (!idx) continue;
      if (skip_bg3 && v >= 0 && v < kNativeVisible && nx >= 0 && nx < 256) {
        bool high = false;
        // High-priority BG3 pixels of the pasted picture stay in front of the cloud. Native line v
        // shows BG3 line v + 1, hence the offset.
        if (bg3_index(p, nx, v + 1, &high) && high) continue;
      }
      dst[col] = view_colour(p, p->cgram[128 + ((attr >> 1) & 7) * 16 + idx]);
    }
  }
}

// Marks the view columns an observed cell covers with an opaque pixel on native line v.
void mark_cells(const ScenePacket* p, const SceneCloud& f, int view_width, int ox, int v) {
  for (u32 n = 0; n < f.cell_count; n++) {
    const WideCell& c = f.cells[n];
    const int row = v - c.y;
    if (row < 0 || row >= c.size) continue;
    for (int k = 0; k < c.size; k++) {
      const int col = ox + c.x + k;
      if (col >= 0 && col < view_width && cell_index(p, c.tile, c.size, row, k)) s_cloud_cover[col] = 1;
    }
  }
}

}  // namespace

void scene_view_reset() { clear_cloud(); }

void scene_view_placement(const ScenePacket* p, int w, int hv, int* left, int* top) {
  auto edge = [](int pos, int room, int view, int native) {
    // A room smaller than the view is centred; otherwise the native picture is centred and the
    // view is held inside the room. With a 400-pixel view of a 512-pixel room, pos 100 gives 100 -
    // 72 = 28, while pos 256 gives 184, cut to 112.
    const int s = room < view ? (room - view) / 2 : std::min(room - view, std::max(pos - (view - native) / 2, 0));
    // This last clamp outranks the room limits: the native picture always lies wholly inside the
    // view, which the cloud step also requires.
    return std::min(std::max(pos - view + native, s), pos);
  };
  *left = edge(p->wx, p->room_w, w, 256);
  *top = edge(p->wy, p->room_h, hv, kSceneLines);
}

bool ZorvekSceneRenderer_ViewPlacement(int view_width, int view_height, u64 generation, int* out_x, int* out_y) {
  const ScenePacket* p = scene_verified_packet(generation);
  if (!p) return false;
  int l, t;
  scene_view_placement(p, view_width, view_height, &l, &t);
  if (out_x) *out_x = p->wx - l;
  if (out_y) *out_y = p->wy - t;
  return true;
}

bool ZorvekSceneRenderer_DrawHud(u32* out, int out_pitch, int view_width, int view_height, u64 generation) {
  const ScenePacket* p = scene_verified_packet(generation);
  if (!p || !out || view_height < kSceneLines || view_height > kSceneMaxViewHeight || view_width < 256 ||
      view_width > kSceneMaxWidth || out_pitch < 4 * view_width)
    return false;
  const int c0 = (view_width - 256) / 2;
  for (int i = 0; i < kHudLines; i++) {
    u32* dst = row_of(out, out_pitch, view_height - kHudLines + i);
    const int y = 191 + i;
    for (int x = 0; x < 256; x++) {
      const u32 idx = bg3_index(p, x, y, nullptr);
      // Transparent pixels leave the destination as it is, so whatever the caller drew beneath the
      // HUD shows through.
      if (idx) dst[c0 + x] = view_colour(p, bg3_colour(p, x, y, idx));
    }
  }
  static const u8 kX[8] = {208, 216, 208, 216, 232, 240, 232, 240};
  static const u8 kY[8] = {192, 192, 200, 200, 192, 192, 200, 200};
  for (int e = 0; e < 8; e++) {
    const u16 w0 = p->oam[2 * e], w1 = p->oam[2 * e + 1];
    const u32 hi = (p->oam_high[e >> 2] >> ((e & 3) * 2)) & 3;
    // Each of the first eight sprites is drawn only if its position, tile and attributes match
    // exactly and its high bits are clear (x below 256, small size). Attribute 0x3C has no flips
    // and selects palette 6, which is why the code below reads the tile rows directly and uses
    // colours from 128 + 6 * 16 = 224.
    if ((w0 & 0xFF) != kX[e] || (w0 >> 8) != kY[e] || (w1 & 0xFF) != 0x24u + e || (w1 >> 8) != 0x3C || hi) continue;
    for (int r = 0; r < 8; r++) {
      u32* dst = row_of(out, out_pitch, view_height - kSceneLines + kY[e] + r);
      const u64 bits = scene_sprite_row(p, 0x4000 + (0x24u + e) * 16 + r);
      for (int k = 0; k < 8; k++) {
        const u32 idx = (u32)(bits >> (8 * k)) & 0xFF;
        if (idx) dst[c0 + kX[e] + k] = view_colour(p, p->cgram[224 + idx]);
      }
    }
  }
  return true;
}

bool ZorvekSceneRenderer_DrawView(u32* out, int out_pitch, int view_width, int view_height, const u32* native,
                                  int native_pitch, int native_width, int native_height, u64 generation) {
  const ScenePacket* p = scene_verified_packet(generation);
  const int W = view_width, Hv = view_height;
  // Every check comes before the first write, so a refused call leaves the caller's buffer
  // untouched.
  if (!p || g_scene_mode != 2 || W > kSceneMaxWidth || W < native_width || native_width < 256 ||
      native_width > kSceneMaxWidth || (native_width & 1) || Hv < kSceneLines || Hv > kSceneMaxViewHeight ||
      native_height != kSceneLines || !out || !native || out_pitch < 4 * W || native_pitch < 4 * native_width) {
    s_view_refusals++;
    return false;
  }
  s_view_presents++;
  s_view_width = (u32)W, s_view_height = (u32)Hv;
  int L, T;
  scene_view_placement(p, W, Hv, &L, &T);
  // (ox, oy) is where the native picture's origin falls in the view. The native buffer may be
  // wider than 256, and a is its extra margin on each side, so buffer column a is native column 0.
  const int ox = p->wx - L, oy = p->wy - T, a = (native_width - 256) / 2;

  // Must run before the motion step: it may clear s_cloud_motion, and its result decides whether
  // the step may go on.
  const bool ready = cloud_graphics_observe(p);
  CloudStepOut step;
  const bool moving = ZorvekCloudMotion76_Step(&s_cloud_motion, p->generation, p->room, p->frame_counter, p->wx, p->wy,
                                               L - p->wx, T - p->wy, W, Hv, p->cloud.present ? &p->cloud : nullptr,
                                               ready, &step);
  if (p->cloud.present) render_into(p, native_width, s_cloud_underlay, true);

  for (int r = 0; r < Hv; r++) {
    const int v = r - oy;
    u32* dst = row_of(out, out_pitch, r);
    scene_background_line(p, W, v, ox, s_row_prio, s_row_colour, kNativeVisible);
    const bool cloud_row = p->cloud.present && v >= 0 && v < kNativeVisible;
    if (cloud_row) {
      std::memset(s_cloud_cover, 0, (size_t)W);
      mark_cells(p, p->cloud, W, ox, v);
    }
    if (p->object_count) {
      std::fill(s_row_keys, s_row_keys + W, ~0ull);
      std::memset(s_obj_prio, 0, (size_t)W);
      // Starts as an empty span, so a row that no object touches merges nothing.
      int lo = W, hi = 0;
      scene_draw_objects(p, W, v, ox, s_obj_prio, s_obj_colour, s_row_keys, &lo, &hi);
      for (int c = lo; c < hi; c++)
        if (s_obj_prio[c] > s_row_prio[c]) s_row_prio[c] = s_obj_prio[c], s_row_colour[c] = s_obj_colour[c];
    }
    // Colours; black wherever the world position lies outside the room.
    const int wy = v + p->wy;
    // These are the view columns of world x 0 and room_w. A 256-pixel room centred in a 400-pixel
    // view with wx 0 has ox 72, giving 72 and 328. Using left_end as the lower bound keeps the
    // clamp valid and the two black fills apart.
    const int left_end = std::clamp(ox - p->wx, 0, W), right_start = std::clamp(ox + p->room_w - p->wx, left_end, W);
    if (wy < 0 || wy >= p->room_h) {
      std::fill(dst, dst + W, 0u);
    } else {
      std::fill(dst, dst + left_end, 0u);
      if (p->mosaic && p->brightness < 15) {
        for (int c = left_end; c < right_start; c++) dst[c] = view_colour(p, s_row_colour[c]);
      } else {
        for (int c = left_end; c < right_start; c++) dst[c] = s_rgb15_table[s_row_colour[c] & 0x7FFF];
      }
      std::fill(dst + right_start, dst + W, 0u);
    }
    if (v >= 0 && v < kNativeVisible) {
      const u32* src = row_of(native, native_pitch, v);
      const u32* under = s_cloud_underlay + (size_t)v * native_width;
      for (int col = 0; col < native_width; col++) {
        const int vc = ox - a + col;
        if (vc < 0 || vc >= W) continue;
        const int nx = col - a;
        // Game-over text pixels are left out here so the rebuilt background stays in their place;
        // the text is copied to the centre after the HUD.
        if (p->game_over && nx >= 46 && nx <= 207 && v >= 86 && v <= 169 && bg3_index(p, nx, v + 1, nullptr)) continue;
        // Where the observed cloud has an opaque pixel, the underlay replaces it, so the cloud is
        // not shown both here and at its drifting place. The top byte still comes from the native
        // pixel.
        dst[vc] = cloud_row && s_cloud_cover[vc] ? under[col] | (src[col] & 0xFF000000u) : src[col];
      }
    }
    // Drawn after the paste, so the cloud also crosses the native picture, with s_row_prio still
    // holding it behind higher background and objects. The bottom 34 rows are left to the HUD.
    if (moving && r < Hv - kHudLines)
      draw_cells(p, step.formation, W, ox, v, step.x - step.formation.x, step.y - step.formation.y, s_row_prio, dst,
                 true);
  }
  // Has to follow the row loop, which fills the full view height, including the rows under the
  // HUD.
  ZorvekSceneRenderer_DrawHud(out, out_pitch, W, Hv, generation);
  if (p->game_over) {
    const int gx = (W - 162) / 2, gy = (Hv - 33) / 2;
    for (int v = 86; v <= 169; v++) {
      const u32* src = row_of(native, native_pitch, v);
      u32* dst = row_of(out, out_pitch, gy + v - 86);
      for (int nx = 46; nx <= 207; nx++)
        if (bg3_index(p, nx, v + 1, nullptr)) dst[gx + nx - 46] = src[a + nx];
    }
  }
  return true;
}

bool ZorvekCloudMotion76_Step(CloudMotion* s, u64 generation, u32 room, u32 frame_counter, i32 wx, i32 wy,
                              i32 left_rel, i32 top_rel, int W, int Hv, const SceneCloud* cloud, bool graphics_ready,
                              CloudStepOut* out) {
  std::memset(out, 0, sizeof *out);
  // The view must cover the whole 256 x 224 native picture; otherwise the state is dropped and the
  // drift has to begin again from an observed cloud.
  const bool fits = left_rel <= 0 && top_rel <= 0 && left_rel + W > 255 && top_rel + Hv > 223 && W > 255 && Hv > 223;
  if (!fits || room != kCloudRoom || !graphics_ready) {
    std::memset(s, 0, sizeof *s);
    return false;
  }
  const i32 x0 = wx + left_rel;
  const bool observed = cloud && cloud->present && cloud->cell_count >= 1 && cloud->cell_count <= 64;
  const bool same = s->active && s->generation == generation && s->room == room;
  if (same) {
    // Only the counter's low byte counts, so wrapping is harmless: from 254 to 2 is 4 ticks. A
    // repeated frame gives 0 and moves nothing; a gap of 5 or more ends the motion.
    const u32 ticks = (frame_counter - s->counter) & 0xFF;
    if (ticks >= 5) {
      std::memset(s, 0, sizeof *s);
      return false;
    }
    s->x += (i32)((ticks * 6) & 255);
    s->counter = frame_counter & 0xFF;
    // Only remembered for now; the formation on screen keeps its shape until the next wrap.
    if (observed) s->latest = *cloud;
  } else if (observed) {
    s->drawn = s->latest = *cloud;
    s->counter = frame_counter & 0xFF;
    // Stretches the native path, from 176 pixels left of the picture to its right edge (432 in
    // all), over W + 176. At W 400, cloud x 40 becomes 216 * 576 / 432 - 176 = 112 from the view's
    // left edge.
    s->x = x0 + floor_div((cloud->x + 176) * (W + 176), 432) - 176;
    s->y = wy + top_rel + floor_div((cloud->y + 32) * (Hv + 32), 256) - 32;
    s->active = 1;
    s->generation = generation;
    s->room = room;
  } else {
    std::memset(s, 0, sizeof *s);
    return false;
  }
  // Once past the right edge, the cloud re-enters from 176 pixels left of the view, keeping the
  // overshoot: at W 400, an offset of 410 gives d 10, one wrap and a new offset of -166.
  if (s->x >= x0 + W) {
    const i32 d = s->x - x0 - W;
    out->wraps = (u32)(d / (W + 176) + 1);
    s->x = x0 + floor_mod(d, W + 176) - 176;
    // The newest observed formation is taken up here, while the cloud is outside the view, so its
    // shape does not change in sight.
    s->drawn = s->latest;
    // Keeps ly + 32 within 0-255, so the plain division below cannot meet a negative value and the
    // height scales as it does at the start of a drift.
    const i32 ly = std::clamp(s->latest.y, -32, 223);
    s->y = wy + top_rel + (Hv + 32) * (ly + 32) / 256 - 32;
  }
  out->formation = s->drawn;
  out->x = s->x - wx;
  out->y = s->y - wy;
  return true;
}
