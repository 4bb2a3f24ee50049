// Scene rendering and verification: a sealed packet drawn at any even width
// from 256 to 1280 columns (tilemaps inside the native columns, the room's
// metatile maps outside them, sprites, extra objects and the BG3 text layer in
// mode 1 order), then compared pixel for pixel with the console's picture; only
// a frame that matched may be presented or serve the zoomed view.
#include <algorithm>
#include <cstring>

#include "game/menus/scene_packet.h"

// The serial of the packet for which each slot of s_plane_rows was decoded. A slot counts as
// filled when its key equals the packet's serial. Cleared slots hold 0, so the scheme relies on
// packets having non-zero serials, and on two different VRAM images not sharing one.
i32 s_plane_keys[65536];
// Decoded tile rows, one colour index per byte with the leftmost pixel in the low byte. Slots
// 0x6000-0x7FFF hold two-plane BG3 rows by VRAM word; slots from 0x8000 up hold four-plane rows by
// word plus 0x8000, shared by backgrounds and sprites.
u64 s_plane_rows[65536];
// Rows are packed at the width last drawn, not at the maximum: pixel (x, y) is at y * width + x.
u32 s_pixels[kSceneMaxWidth * kSceneLines];
// The first two say which packet and width s_pixels holds. s_view_serial is non-zero only while
// the latest presentation attempt matched the console's picture.
u32 s_cache_serial = 0, s_cache_width = 0, s_view_serial = 0;
u64 s_background_builds = 0, s_background_reuses = 0, s_mosaic_verified = 0, s_mosaic_replaced = 0;
u32 s_mismatch_count = 0;
SceneMismatch s_mismatch[kSceneMaxMismatches];

namespace {

// The packet fields that shape the background rows.
struct BackgroundKey {
  i32 width;
  u64 generation;
  i32 wx, wy, room_w, room_h;
  u32 overworld, default_metatile, h1, v1, h2, v2, parallax, supported;
  u32 mosaic, mosaic_size, brightness, mosaic_start, per_line, vsize;
};

// One remembered background. The first drawing of a set of inputs saves only the inputs (state 1),
// a second with the same inputs also stores the rows (state 2), and later ones copy them. A
// background that changes every frame therefore never pays for storing rows.
struct BackgroundCache {
  u32 state;  // 0 empty, 1 keyed, 2 rows stored
  BackgroundKey key;
  u8 regs[64];
  u8 maps[32768];
  u8 defs[2][2048];
  u16 vram[32768];
  u16 cgram[256];
  u8 prio[kSceneLines][kSceneMaxWidth];
  u16 colour[kSceneLines][kSceneMaxWidth];
};
BackgroundCache s_background;

// The winning sprite or object pixel of each column. The smallest key wins, whatever the
// priorities; only the winner's priority is then held against the backgrounds.
struct SpriteRow {
  u64 key[kSceneMaxWidth];
  u8 prio[kSceneMaxWidth];
  u16 colour[kSceneMaxWidth];
};
SpriteRow s_sprite_row;
u8 s_line_prio[kSceneMaxWidth];
u16 s_line_colour[kSceneMaxWidth];

BackgroundKey key_of(const ScenePacket* p, int width) {
  BackgroundKey k;
  // Keys are compared with memcmp, so the padding between members must be zeroed too, or equal
  // keys could differ.
  std::memset(&k, 0, sizeof k);
  k.width = width, k.generation = p->generation, k.wx = p->wx, k.wy = p->wy, k.room_w = p->room_w,
  k.room_h = p->room_h, k.overworld = p->overworld, k.default_metatile = p->default_metatile, k.h1 = p->h1,
  k.v1 = p->v1, k.h2 = p->h2, k.v2 = p->v2, k.parallax = p->parallax, k.supported = p->supported,
  k.mosaic = p->mosaic, k.mosaic_size = p->mosaic_size, k.brightness = p->brightness,
  k.mosaic_start = p->mosaic_start, k.per_line = p->per_line, k.vsize = p->vsize;
  return k;
}

// Colours are left out here: render_into compares CGRAM separately, because the stored rows hold
// colours rather than palette indices.
bool key_matches(const BackgroundCache& c, const BackgroundKey& k, const ScenePacket* p) {
  return c.state != 0 && !std::memcmp(&c.key, &k, sizeof k) && !std::memcmp(c.regs, p->regs, 64) &&
         !std::memcmp(c.maps, p->maps, sizeof c.maps) && !std::memcmp(c.defs, p->defs, sizeof c.defs) &&
         !std::memcmp(c.vram, p->vram, sizeof c.vram);
}

// Remainder in 0 to m - 1 for negative values as well, which columns in the left margin need:
// mod(-3, 256) is 253 where % gives -3. m must be positive.
inline int mod(int a, int m) {
  const int r = a % m;
  return r < 0 ? r + m : r;
}

// A word holds planes 0 and 1 of a row in its low and high byte; planes 2 and 3 lie 8 words on.
// The table spreads a plane's bits over eight bytes, so a pixel set in planes 0 and 2 gets index 1
// + 4 = 5.
inline u64 decode_row(const u16* vram, u32 word, bool four) {
  const u16 a = vram[word & 0x7FFF];
  u64 v = s_spread_table[a & 0xFF] | s_spread_table[a >> 8] << 1;
  if (four) {
    const u16 b = vram[(word + 8) & 0x7FFF];
    v |= s_spread_table[b & 0xFF] << 2 | s_spread_table[b >> 8] << 3;
  }
  return v;
}

// The index alone must settle both word and depth, since a filled slot is returned without looking
// at either.
inline u64 cached_row(const ScenePacket* p, u32 index, u32 word, bool four) {
  if (s_plane_keys[index] == (i32)p->serial) return s_plane_rows[index];
  const u64 v = decode_row(p->vram, word, four);
  s_plane_keys[index] = (i32)p->serial;
  s_plane_rows[index] = v;
  return v;
}

// The tile word a layer shows at world position (x, y); false when nothing is drawn there.
inline bool world_tile(const ScenePacket* p, int layer, int x, int y, u16* out) {
  if (x < 0 || y < 0) {
    if (!p->overworld) return false;
    // Left of or above the overworld, every 8 x 8 cell shows the first tile word of the default
    // metatile.
    const u32 m = p->default_metatile;
    *out = (u16)(p->defs[layer][8 * m] | p->defs[layer][8 * m + 1] << 8);
  } else {
    if (x >= p->room_w || y >= p->room_h) return false;
    // Maps are 128 metatiles wide, BG2's following BG1's. For layer 1 at (40, 24) the index is
    // 16384 + 1 * 128 + 2 = 16514.
    const u32 m = p->maps[layer * 16384 + (y / 16) * 128 + x / 16];
    // Four tile words per metatile, in the order top left, top right, bottom left, bottom right.
    // At (40, 24) both half bits are 1, which selects the fourth.
    const u32 e = m * 4 + ((x / 8) & 1) + ((y / 8) & 1) * 2;
    *out = (u16)(p->defs[layer][2 * e] | p->defs[layer][2 * e + 1] << 8);
  }
  // Drops the priority bit, so BG2 tiles taken from the metatile maps are drawn at the low BG2
  // priority.
  if (layer == 1) *out &= (u16)~0x2000;
  return true;
}

// The tilemap word of a 64 x 32 layer at (x, y) in its 512 x 256 plane.
inline u16 native_tile(const ScenePacket* p, int layer, int x, int y) {
  x &= 511, y &= 255;
  const u32 base = layer ? 0x7800 : 0x7000;
  // The plane is two 32 x 32 maps side by side, the right one 1024 words on. (300, 20) gives 2 *
  // 32 + 5 + 1024 = base + 1093.
  return p->vram[base + (y / 8) * 32 + (x / 8) % 32 + (x >= 256 ? 1024 : 0)];
}
// The 32 x 64 parallax BG2 map at (x, y) in its 256 x 512 plane.
inline u16 parallax_tile(const ScenePacket* p, int x, int y) {
  return p->vram[0x7800 + ((y & 511) / 8) * 32 + (x & 255) / 8];
}

// Draws `run` pixels of one tile row from pixel `px` of the tile on.
inline void draw_run(const ScenePacket* p, int layer, u16 t, int ty, int px, int run, u8* prio, u16* colour) {
  const u32 tile = t & 0x3FF;
  const u32 row = (t & 0x8000) ? 7 - (ty & 7) : (ty & 7);
  u64 bits = cached_row(p, 0x8000 + tile * 16 + row, tile * 16 + row, true);
  if (!bits) return;
  if (t & 0x4000) bits = __builtin_bswap64(bits);  // one index per byte: reversing the bytes mirrors the row
  bits >>= 8 * px;
  // One scale orders all layers: backdrop 0, low BG3 1, sprites 2, 6, 10 and 14, BG2 7 or 11, BG1
  // 8 or 12, high BG3 15. Changing a value here means checking it against the sprite, object and
  // BG3 code.
  const u8 pr = (u8)(((t & 0x2000) ? 12 : 8) - layer);
  const u16* pal = p->cgram + ((t >> 10) & 7) * 16;
  for (int i = 0; i < run; i++, bits >>= 8) {
    // Without branches: the pixel data decides too unpredictably.
    const u32 idx = (u32)bits & 0x0F;
    const bool take = idx != 0 && prio[i] < pr;
    prio[i] = take ? pr : prio[i];
    colour[i] = take ? pal[idx] : colour[i];
  }
}

}  // namespace

u64 scene_bg_row(const ScenePacket* p, u32 tile, u32 row) {
  return cached_row(p, 0x8000 + (tile & 0x3FF) * 16 + row, (tile & 0x3FF) * 16 + row, true);
}
u64 scene_bg3_row(const ScenePacket* p, u32 tile, u32 row) {
  return cached_row(p, 0x6000 + (tile & 0x3FF) * 8 + row, 0x6000 + (tile & 0x3FF) * 8 + row, false);
}
u64 scene_sprite_row(const ScenePacket* p, u32 word) { return cached_row(p, 0x8000 + word, word, true); }

// Each component is scaled on its own and rounded down: 200 at brightness 7 becomes 1400 / 15 =
// 93. Brightness 15 changes nothing, and the top byte is dropped.
u32 scene_scale(u32 rgb, u32 b) {
  const u32 r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, bl = rgb & 0xFF;
  return (r * b / 15) << 16 | (g * b / 15) << 8 | (bl * b / 15);
}

// Walks the line in runs that stay within one tile and one source, the tilemap or the metatile
// maps. Columns without a tile are skipped and keep what the rows held, so the caller must have
// filled them with the backdrop.
void background_row_extent(const ScenePacket* p, int width, int line, int centre, int layer, u8* prio, u16* colour,
                           int limit) {
  const bool parallax_bg2 = layer == 1 && p->parallax;
  const bool native_line = line >= 0 && line < limit;
  for (int c = 0; c < width;) {
    int x, y, end;
    u16 t = 0;
    bool draw = true;
    if (parallax_bg2) {
      x = mod(mod(c - centre, 256) + (int)p->h2, 256);
      y = mod(line + (int)p->v2, 512);
      end = width;
      t = parallax_tile(p, x, y);
    } else if (native_line && c >= centre && c < centre + 256) {
      x = c - centre + (int)p->h1;
      y = line + (int)p->v1;
      // Stops the run at the native edge, where the source changes even in the middle of a tile.
      end = centre + 256;
      t = native_tile(p, layer, x, y);
    } else {
      // Column to world position: with centre 64 and wx 100, column 0 shows world column 36.
      x = c - centre + p->wx;
      y = line + p->wy;
      end = native_line && c < centre ? centre : width;
      draw = world_tile(p, layer, x, y, &t);
      // Runs stop at the room's edges so each side is told apart.
      if (x < 0) end = std::min(end, c - x);
      else if (x < p->room_w) end = std::min(end, c + (p->room_w - x));
    }
    // The mask also works for negative positions: -3 gives pixel 5 of its tile.
    const int px = x & 7;
    // Always at least 1, because px is at most 7 and end lies beyond c, so the loop advances even
    // where nothing is drawn.
    const int run = std::min(8 - px, end - c);
    if (draw) draw_run(p, layer, t, y, px, run, prio + c, colour + c);
    c += run;
  }
}

void mosaic_background_row(const ScenePacket* p, int width, int line, int centre, int layer, u8* prio, u16* colour,
                           int limit) {
  const int size = (int)p->mosaic_size;
  const int src_line = line - mod(line + 1 - (int)p->mosaic_start, (int)p->vsize);
  const bool parallax_bg2 = layer == 1 && p->parallax;
  const bool native_line = line >= 0 && line < limit;
  for (int c = 0; c < width; c++) {
    const int g = c - centre;
    // The block's left column, counted from native column 0 so that the grid runs on into both
    // margins: with size 4, column -1 samples column -4.
    const int o = g - mod(g, size);
    int x, y;
    u16 t;
    if (parallax_bg2) {
      x = mod(mod(o, 256) + (int)p->h2, 256);
      y = mod(src_line + (int)p->v2, 512);
      t = parallax_tile(p, x, y);
    } else if (native_line && o >= 0 && o <= 255) {
      // The block's start decides the source, not the column itself. With size 3 the block
      // starting at 255 also covers 256 and 257, so the first two columns of the right margin
      // still come from the tilemap.
      x = o + (int)p->h1;
      y = src_line + (int)p->v1;
      t = native_tile(p, layer, x, y);
    } else {
      x = o + p->wx;
      y = src_line + p->wy;
      if (x < 0 || y < 0 || !world_tile(p, layer, x, y, &t)) continue;
    }
    draw_run(p, layer, t, y, x & 7, 1, prio + c, colour + c);
  }
}

void scene_background_line(const ScenePacket* p, int width, int line, int centre, u8* prio, u16* colour, int limit) {
  // Priority 0 lets any opaque layer pixel replace the backdrop. The two layers never share a
  // priority, so the order they are drawn in does not affect the result.
  std::memset(prio, 0, (size_t)width);
  std::fill(colour, colour + width, p->cgram[0]);
  for (int layer = 0; layer < 2; layer++) {
    if (p->mosaic) mosaic_background_row(p, width, line, centre, layer, prio, colour, limit);
    else background_row_extent(p, width, line, centre, layer, prio, colour, limit);
  }
}

void scene_draw_objects(const ScenePacket* p, int width, int line, int centre, u8* prio, u16* colour, u64* keys,
                        int* lo, int* hi) {
  for (u32 n = 0; n < p->object_count; n++) {
    const SceneObject& o = p->objects[n];
    const int row = line - o.y;
    if (row < 0 || row >= o.height) continue;
    // The order is taken as an unsigned byte, so -1 sorts as 255, behind all 128 sprites. Sprite
    // keys hold the sprite number in the same upper half, which places objects between sprites; on
    // an equal key the sprite, drawn first, stays.
    const u64 key = (u64)(u8)o.order << 32 | o.sequence;
    const u8 pr = (u8)(o.priority * 4 + 2);
    for (int k = 0; k < o.width; k++) {
      const int col = o.x + centre + k;
      if (col < 0 || col >= width) continue;
      const u16 px = o.pixels[row * o.width + k];
      if ((px & 0x8000) && key < keys[col]) {
        *lo = std::min(*lo, col), *hi = std::max(*hi, col + 1);
        keys[col] = key, prio[col] = pr, colour[col] = px & 0x7FFF;
      }
    }
  }
}

namespace {

// The columns written on the current line; the rows are clear outside them.
int s_sprite_lo = kSceneMaxWidth, s_sprite_hi = 0;
// Until the first clear all keys are 0 and no sprite could get below them, so that first clear
// must cover the whole row rather than just the touched columns.
bool s_sprite_row_ready = false;

inline void sprite_touch(int col) {
  s_sprite_lo = std::min(s_sprite_lo, col);
  s_sprite_hi = std::max(s_sprite_hi, col + 1);
}

void clear_sprite_row() {
  if (!s_sprite_row_ready) {
    s_sprite_lo = 0, s_sprite_hi = kSceneMaxWidth, s_sprite_row_ready = true;
  }
  // Only columns written on the previous line are reset. Whatever writes to the row must therefore
  // widen these bounds, or its pixels would stay for the following lines.
  if (s_sprite_lo < s_sprite_hi) {
    const int n = s_sprite_hi - s_sprite_lo;
    std::fill(s_sprite_row.key + s_sprite_lo, s_sprite_row.key + s_sprite_hi, ~0ull);
    std::memset(s_sprite_row.prio + s_sprite_lo, 0, (size_t)n);
    std::memset(s_sprite_row.colour + s_sprite_lo, 0, 2u * n);
  }
  s_sprite_lo = kSceneMaxWidth, s_sprite_hi = 0;
}

void draw_sprites(const ScenePacket* p, int width, int line, int centre, bool underlay) {
  for (int i = 0; i < 128; i++) {
    if (underlay && p->cloud.present && p->cloud.sprite[i]) continue;
    // Two bits per sprite, four sprites to a byte: sprite 5 uses bits 2 and 3 of byte 1. Only the
    // size bit is used here; the column comes from the packet's placement in sx.
    const u32 hi = p->oam_high[i >> 2] >> ((i & 3) * 2);
    const int size = (hi & 2) ? 16 : 8;
    const int row = (line - (p->oam[2 * i] >> 8)) & 255;
    if (row >= size || !p->draw[i]) continue;
    const int sx = p->sx[i];
    // In mosaic frames, sprites wholly outside the native columns are left out.
    if (p->mosaic && (sx > 255 || sx + size <= 0)) continue;
    const u16 w1 = p->oam[2 * i + 1];
    const u32 attr = w1 >> 8, tile_no = w1 & 0xFF;
    const int r = (attr & 0x80) ? size - 1 - row : row;
    const u32 base = 0x4000 + (attr & 1) * 0x1000;
    const u8 pr = (u8)(((attr >> 4) & 3) * 4 + 2);
    const u16* pal = p->cgram + 128 + ((attr >> 1) & 7) * 16;
    const u64 key = (u64)i << 32;
    for (int k0 = 0; k0 < size; k0++) {
      const int col = centre + sx + k0;
      if (col < 0 || col >= width) continue;
      if (p->clip[i] && sx + k0 < 0) continue;
      const int k = (attr & 0x40) ? size - 1 - k0 : k0;
      // The second tile row adds 16 and the second column adds 1, each wrapping within its own
      // digit: the tile to the right of 0x1F is 0x10, not 0x20.
      const u32 tile = ((tile_no + 16 * (r >> 3)) & 0xF0) | ((tile_no + (k >> 3)) & 0x0F);
      const u32 word = (base + tile * 16 + (r & 7)) & 0x7FF7;
      const u32 idx = (u32)(scene_sprite_row(p, word) >> (8 * (k & 7))) & 0xFF;
      // Priority plays no part in this test. A sprite with a lower number hides a later one even
      // where the later one has the higher priority.
      if (idx && key < s_sprite_row.key[col]) {
        sprite_touch(col);
        s_sprite_row.key[col] = key;
        s_sprite_row.prio[col] = pr;
        s_sprite_row.colour[col] = pal[idx];
      }
    }
  }
}

// BG3 over the native columns of one line.
void bg3_pixel(const ScenePacket* p, u16 t, u64 bits, int k, int col, u8* prio, u16* colour) {
  const u32 idx = (u32)(bits >> (8 * k)) & 0xFF;
  if (!idx) return;
  // High tiles cover everything; low ones show only where the backdrop is still bare.
  const u8 pr = (t & 0x2000) ? 15 : 1;
  if (prio[col] < pr) prio[col] = pr, colour[col] = p->cgram[((t >> 10) & 7) * 4 + idx];
}

void draw_bg3(const ScenePacket* p, int line, int centre, u8* prio, u16* colour, int width) {
  const int L = line + 1;
  // BG3 is read without scroll, from line + 1. The backgrounds leave out that 1 because their
  // vertical scrolls already include it.
  const int y = (p->mosaic ? L - mod(L - (int)p->mosaic_start, (int)p->vsize) : L) & 255;
  const u16* map = p->vram + 0x3C00 + (y / 8) * 32;
  if (!p->mosaic) {
    for (int tx = 0; tx < 32; tx++) {
      const u16 t = map[tx];
      const u64 bits = scene_bg3_row(p, t, (t & 0x8000) ? 7 - (y & 7) : (y & 7));
      if (!bits) continue;
      for (int i = 0; i < 8; i++) {
        const int col = centre + tx * 8 + i;
        if (col >= 0 && col < width) bg3_pixel(p, t, bits, (t & 0x4000) ? 7 - i : i, col, prio, colour);
      }
    }
    return;
  }
  const int size = (int)p->mosaic_size;
  for (int x = 0; x < 256; x++) {
    const int col = centre + x;
    if (col < 0 || col >= width) continue;
    // The whole block repeats its leftmost pixel, with the flip applied to that pixel: at size 4,
    // x 6 samples 4, or pixel 3 of a mirrored tile.
    const int sx = x - x % size;
    const u16 t = map[sx / 8];
    const u64 bits = scene_bg3_row(p, t, (t & 0x8000) ? 7 - (y & 7) : (y & 7));
    bg3_pixel(p, t, bits, (t & 0x4000) ? 7 - (sx & 7) : (sx & 7), col, prio, colour);
  }
}

}  // namespace

// Clearing the keys is enough to drop the decoded rows; otherwise a serial used again after the
// reset could pick up rows from older VRAM.
void scene_render_reset() {
  s_background.state = 0;
  s_cache_serial = s_cache_width = 0;
  std::memset(s_plane_keys, 0, sizeof s_plane_keys);
}

// Each line settles sprites and objects into one row, lays that over the backgrounds, adds BG3 and
// converts to RGB. `out` must hold width * 224 pixels. With `underlay` the cloud's sprites are
// left out; the stored background rows are unaffected, since they are saved before sprites are
// merged.
u32 render_into(const ScenePacket* p, int width, u32* out, bool underlay) {
  const int centre = (width - 256) / 2;
  BackgroundCache& bc = s_background;
  const BackgroundKey key = key_of(p, width);
  const bool keyed = key_matches(bc, key, p);
  const bool same_cgram = keyed && !std::memcmp(bc.cgram, p->cgram, sizeof bc.cgram);
  const bool reuse = same_cgram && bc.state == 2;
  const bool store = same_cgram && bc.state == 1;
  if (reuse) s_background_reuses++;
  else s_background_builds++;
  for (int line = 0; line < kSceneLines; line++) {
    clear_sprite_row();
    draw_sprites(p, width, line, centre, underlay);
    scene_draw_objects(p, width, line, centre, s_sprite_row.prio, s_sprite_row.colour, s_sprite_row.key, &s_sprite_lo,
                       &s_sprite_hi);
    u8* prio = s_line_prio;
    u16* colour = s_line_colour;
    if (reuse) {
      // Copied rather than used in place, because sprites and BG3 are about to write over the
      // line.
      std::memcpy(prio, bc.prio[line], (size_t)width);
      std::memcpy(colour, bc.colour[line], 2u * width);
    } else {
      scene_background_line(p, width, line, centre, prio, colour, kSceneLines);
      if (store) std::memcpy(bc.prio[line], prio, (size_t)width), std::memcpy(bc.colour[line], colour, 2u * width);
    }
    for (int c = s_sprite_lo; c < s_sprite_hi; c++)
      if (s_sprite_row.prio[c] > prio[c]) prio[c] = s_sprite_row.prio[c], colour[c] = s_sprite_row.colour[c];
    // BG3 has to come last: its pixels are tested against the priorities left by backgrounds and
    // sprites together.
    draw_bg3(p, line, centre, prio, colour, width);
    u32* dst = out + (size_t)line * width;
    if (p->mosaic && p->brightness < 15) {
      for (int c = 0; c < width; c++) dst[c] = scene_scale(s_rgb15_table[colour[c] & 0x7FFF], p->brightness);
    } else {
      for (int c = 0; c < width; c++) dst[c] = s_rgb15_table[colour[c] & 0x7FFF];
    }
    if (p->parallax || p->supported) {
      // Margin columns whose world position lies outside the room are black.
      const int wy = line + p->wy;
      const bool row_outside = wy < 0 || wy >= p->room_h;
      // The clamps keep the black inside the margins. At width 400 (centre 72) with wx 40, columns
      // 0 to 31 are blackened; with room_w 320 the right side starts at 72 + 320 - 40 = 352.
      const int left_end = row_outside ? centre : std::clamp(centre - p->wx, 0, centre);
      const int right_start = row_outside ? centre + 256 : std::clamp(centre + p->room_w - p->wx, centre + 256, width);
      std::fill(dst, dst + left_end, 0u);
      std::fill(dst + right_start, dst + width, 0u);
    }
  }
  if (!reuse) {
    // The saved inputs already equal this packet's, so only the state moves on.
    if (store) {
      bc.state = 2;
    } else {
      bc.state = 1;
      bc.key = key;
      std::memcpy(bc.regs, p->regs, 64);
      std::memcpy(bc.maps, p->maps, sizeof bc.maps);
      std::memcpy(bc.defs, p->defs, sizeof bc.defs);
      std::memcpy(bc.vram, p->vram, sizeof bc.vram);
      std::memcpy(bc.cgram, p->cgram, sizeof bc.cgram);
    }
  }
  g_scene_stats[kStatRenders]++;
  g_scene_stats[kStatPixels] += (u64)width * kSceneLines;
  return (u32)width * kSceneLines;
}

// Compares what a full drawing depends on and ignores frame number and serial. The cloud is not
// compared, as it matters only to underlay drawings.
bool same_source(const ScenePacket* a, const ScenePacket* b) {
  if (a->generation != b->generation || a->room != b->room || a->wx != b->wx || a->wy != b->wy || a->h1 != b->h1 ||
      a->v1 != b->v1 || a->mosaic != b->mosaic || a->mosaic_start != b->mosaic_start || a->per_line != b->per_line ||
      a->vsize != b->vsize || a->room_w != b->room_w || a->room_h != b->room_h ||
      a->object_count != b->object_count || a->overworld != b->overworld ||
      a->default_metatile != b->default_metatile || a->parallax != b->parallax || a->supported != b->supported ||
      a->h2 != b->h2 || a->v2 != b->v2 || a->mosaic_size != b->mosaic_size || a->brightness != b->brightness)
    return false;
  if (std::memcmp(a->regs, b->regs, 64) || std::memcmp(a->sx, b->sx, sizeof a->sx) ||
      std::memcmp(a->draw, b->draw, 128) || std::memcmp(a->clip, b->clip, 128) ||
      std::memcmp(a->oam, b->oam, sizeof a->oam) || std::memcmp(a->oam_high, b->oam_high, 32) ||
      std::memcmp(a->cgram, b->cgram, sizeof a->cgram) || std::memcmp(a->vram, b->vram, sizeof a->vram) ||
      std::memcmp(a->maps, b->maps, sizeof a->maps) || std::memcmp(a->defs, b->defs, sizeof a->defs))
    return false;
  for (u32 n = 0; n < a->object_count; n++) {
    const SceneObject &x = a->objects[n], &y = b->objects[n];
    // The dimensions are compared first, so the pixel comparison covers the same used part of both
    // arrays.
    if (x.x != y.x || x.y != y.y || x.width != y.width || x.height != y.height || x.priority != y.priority ||
        x.order != y.order || x.sequence != y.sequence ||
        std::memcmp(x.pixels, y.pixels, 2u * x.width * x.height))
      return false;
  }
  return true;
}

// Sealing a newer packet makes this return null until TryPresent has matched that packet too.
const ScenePacket* scene_verified_packet(u64 generation) {
  const ScenePacket* p = &s_scene_packets[g_scene_complete];
  if (!p->valid || p->generation != generation || !s_view_serial || s_view_serial != p->serial) return nullptr;
  return p;
}

// Draws the sealed packet or keeps the picture already drawn, compares it with `reference`, and
// writes to `dst` only after every line has matched. True means that `dst` was changed; a match in
// verify mode still returns false.
bool ZorvekSceneRenderer_TryPresent(u32* dst, int dst_pitch, const u32* reference, int reference_pitch, int width,
                                    int height, u64 generation) {
  // Withdrawn first, so that every early return also leaves the zoomed view without a packet.
  s_view_serial = 0;
  if (g_scene_mode == 0) return false;
  const ScenePacket* p = &s_scene_packets[g_scene_complete];
  if (!p->valid || (width & 1) || width < 256 || width > kSceneMaxWidth || height != kSceneLines || !dst ||
      !reference || dst_pitch < 4 * width || reference_pitch < 4 * width || generation != p->generation) {
    g_scene_stats[kStatFallbacks]++;
    scene_report("unsupported", p->frame, (u32)std::max(width, 0));
    return false;
  }
  if (s_cache_serial != p->serial || s_cache_width != (u32)width) {
    // s_pixels may still hold the other packet's picture. If both have the same source, that
    // picture serves this one as well and only the serial is brought up to date.
    const ScenePacket* other = &s_scene_packets[g_scene_complete ^ 1];
    if (!(s_cache_width == (u32)width && s_cache_serial != 0 && s_cache_serial == other->serial &&
          same_source(p, other)))
      render_into(p, width, s_pixels, false);
    s_cache_serial = p->serial;
    s_cache_width = (u32)width;
  }
  const int centre = (width - 256) / 2;
  // For mosaic frames only the 256 native columns are compared, and later only the margins are
  // replaced.
  const int c0 = p->mosaic ? centre : 0, c1 = p->mosaic ? centre + 256 : width;
  for (int y = 0; y < kSceneLines; y++) {
    const u32* ref = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(reference) + (size_t)y * reference_pitch);
    const u32* mine = s_pixels + (size_t)y * width;
    u32 diff = 0;
    for (int x = c0; x < c1; x++) diff |= (ref[x] ^ mine[x]) & 0xFFFFFF;
    if (!diff) continue;
    // Needs no bound, because diff has shown that this row contains a difference.
    int first = c0;
    while ((ref[first] & 0xFFFFFF) == mine[first]) first++;
    // Details are kept for the first 64 mismatching frames; later ones are only counted in the
    // statistics.
    if (s_mismatch_count < (u32)kSceneMaxMismatches) {
      SceneMismatch& m = s_mismatch[s_mismatch_count++];
      m.frame = p->frame, m.width = (u32)width, m.x = (u32)first, m.y = (u32)y;
      m.candidate = mine[first], m.reference = ref[first] & 0xFFFFFF;
      m.wx = p->wx, m.wy = p->wy, m.world_width = p->room_w, m.world_height = p->room_h;
      m.count = 0, m.minx = (u32)width, m.miny = kSceneLines, m.maxx = 0, m.maxy = 0;
      // Lines above y have matched, so the count and the bounding box can start here.
      for (int yy = y; yy < kSceneLines; yy++) {
        const u32* r2 = reinterpret_cast<const u32*>(reinterpret_cast<const u8*>(reference) + (size_t)yy * reference_pitch);
        const u32* m2 = s_pixels + (size_t)yy * width;
        for (int x = c0; x < c1; x++)
          if ((r2[x] & 0xFFFFFF) != m2[x]) {
            m.count++;
            m.minx = std::min(m.minx, (u32)x), m.maxx = std::max(m.maxx, (u32)x);
            m.miny = std::min(m.miny, (u32)yy), m.maxy = std::max(m.maxy, (u32)yy);
          }
      }
    }
    g_scene_stats[kStatMismatches]++;
    g_scene_stats[kStatFallbacks]++;
    scene_report("mismatch", p->frame, (u32)width);
    return false;
  }
  g_scene_stats[kStatVerified]++;
  // Set in verify mode too, so a matched frame can serve the zoomed view without being presented.
  s_view_serial = p->serial;
  if (p->mosaic) s_mosaic_verified++;
  if (g_scene_mode != 2) {
    scene_report(p->mosaic ? "mosaic-native-verified" : "verified", p->frame, (u32)width);
    return false;
  }
  for (int y = 0; y < kSceneLines; y++) {
    u32* d = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + (size_t)y * dst_pitch);
    const u32* mine = s_pixels + (size_t)y * width;
    auto copy = [&](int x0, int x1) {
      // Keeps the target's own top byte, which relies on the drawn pixels having zero there.
      for (int x = x0; x < x1; x++) d[x] = (d[x] & 0xFF000000u) | mine[x];
    };
    if (p->mosaic) {
      copy(0, centre);
      copy(centre + 256, width);
    } else {
      copy(0, width);
    }
  }
  g_scene_stats[kStatReplaced]++;
  if (p->mosaic) s_mosaic_replaced++;
  scene_report(p->mosaic ? "mosaic-margins" : "replaced", p->frame, (u32)width);
  return true;
}
