// Widescreen tile shadow: retained world maps of BG1 and BG2. Each frame the
// visible part of a layer's tilemap is copied in at the world position that the
// game reports, every VRAM write into the tilemap is copied at once, and the
// background drawers read margin tiles back by world position. Cells the game
// never showed answer with the blank tile or the ordinary tilemap word.
#include "snes/ws_shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

constexpr int kHistory = 32;  // retained-mode capture window, columns and rows
// Retained mode uses only rows 0-63 of the world map, counted from the view's top tile row instead
// of from the top of the world.
constexpr u32 kRetainRows = 64;

// The window of the previous retained capture. The next capture compares itself with it to find
// how many rows the view moved. The first `height` rows and `width` columns are filled; `capture`
// limits both to kHistory.
struct History {
  u16 words[kHistory][kHistory];  // [row][column]
  u8 solid[kHistory][kHistory];
  u32 width, height;
  u32 column;  // world column of the window's first column
  i32 scrollY;
  u16 mapBase;
  bool valid;
};

// Everything kept for one background. `Layer{}` is a valid idle state, with no maps and all modes
// off, and `allocate_maps` falls back to it when memory runs out.
struct Layer {
  // One-shot request set by WsShadowSetWorld or WsShadowSetPeriodicFold. WsShadowFrame moves it to
  // `active` and clears it, so a layer that is not armed again goes inactive at the next frame.
  u8 armed;
  u8 active;
  u8 wide;
  u8 periodicFold;
  u8 worldSet;
  // 1 when worldX last grew, -1 when it last shrank, 0 before any change; 0 is treated like east.
  i32 lastDirection;
  i32 lastDirectionY;  // the same for worldY: which way rows outside the view are filled
  u32 tileShift;
  u32 worldX, worldY;
  i32 scrollX, scrollY;
  u16 mapBase;
  // One tilemap word per cell. A word counts only while the cell's bit in `written` is set.
  u16* tiles;
  u8* written;
  // One bit per cell for a written word that did not come from the game's tilemap or a forced
  // store. A prefill may replace such a word, and `store` clears the bit.
  u8* guessed;
  // The blank word plus 1, so that 0 can mean "none" while word 0 remains usable.
  i32 blankTile;
  u8 retainHistory;
  u32 captureColumns;
  u32 westKeep, eastKeep;
  u32 respectGameWrites;
  u8 rejectEastEcho;
  // Per cell, the low byte of the frame counter at the last VRAM write. Filled only while
  // `respectGameWrites` is on.
  u8* stamps;
  History history;
  const u16* vram;
  u8 foldCache[32][3];  // valid, start column, period
};

Layer s_layers[2];
u64 s_marginStats[2][kWsStatCount];

// Log2 of the tile size in pixels. A layer that has not been through WsShadowFrame has tileShift 0
// and is taken as having 8-pixel tiles.
inline u32 shift_of(const Layer& L) {
  u32 s = L.tileShift & 0xFF;
  return s ? s : 3;
}

inline bool bit_get(const u8* bits, u32 cell) { return (bits[cell >> 3] >> (cell & 7)) & 1; }
inline void bit_set(u8* bits, u32 cell) { bits[cell >> 3] |= u8(1u << (cell & 7)); }
inline void bit_clear(u8* bits, u32 cell) { bits[cell >> 3] &= u8(~(1u << (cell & 7))); }

// Takes signed 64-bit positions so that columns west of the world and sums beyond 32 bits are
// refused before they are narrowed to a cell index.
inline bool in_world(i64 column, i64 row) { return column >= 0 && column < i64(kWsShadowColumns) && row >= 0 && row < i64(kWsShadowRows); }
inline u32 cell_of(u32 column, u32 row) { return row * kWsShadowColumns + column; }

void free_maps(Layer& L) {
  free(L.tiles);
  free(L.written);
  free(L.guessed);
  free(L.stamps);
  L.tiles = nullptr;
  L.written = L.guessed = L.stamps = nullptr;
}

// Allocates on first use, all four maps or none, so a non-null `tiles` means the others exist too.
// A failure also resets the layer's modes and tuning.
bool allocate_maps(Layer& L) {
  if (L.tiles) return true;
  L.tiles = static_cast<u16*>(calloc(kWsShadowCells, sizeof(u16)));
  L.written = static_cast<u8*>(calloc(kWsShadowCells / 8, 1));
  L.guessed = static_cast<u8*>(calloc(kWsShadowCells / 8, 1));
  L.stamps = static_cast<u8*>(calloc(kWsShadowCells, 1));
  if (L.tiles && L.written && L.guessed && L.stamps) return true;
  free_maps(L);
  L = Layer{};
  return false;
}

// Stores an authoritative word: it replaces whatever the cell held and ends its status as a guess.
void store(Layer& L, u32 cell, u16 word) {
  L.tiles[cell] = word;
  bit_set(L.written, cell);
  bit_clear(L.guessed, cell);
}

// Reads a map two screens wide, where columns 32-63 lie 1024 words after columns 0-31. Row 2,
// column 40 is at base + 64 + 8 + 1024. The last mask wraps the address within the 32768 words of
// VRAM.
inline u16 map_word(const u16* vram, u16 base, u32 row, u32 column) {
  return vram[(base + (row & 31) * 32 + (column & 31) + ((column & 32) ? 1024 : 0)) & 0x7FFF];
}

// Period (4, 8 or 16) of a tilemap row of the two-screen map from a start column, or 0.
u32 fold_row_period(Layer& L, u32 row, u32 column) {
  // One cache entry per map row, valid for one start column; asking with another start replaces
  // it.
  u8* c = L.foldCache[row & 31];
  if (c[0] && c[1] == column) return c[2];
  // Each pair is a period and the number of columns compared with the column one period further
  // on. Period plus count is 32 in each, so the test covers exactly the 32 columns from the start.
  // The shortest period that fits wins.
  static const u32 kPeriods[3][2] = {{4, 28}, {8, 24}, {16, 16}};
  u32 period = 0;
  for (const auto& p : kPeriods) {
    bool same = true;
    for (u32 k = 0; k < p[1] && same; k++)
      same = map_word(L.vram, L.mapBase, row, (column + k) & 63) == map_word(L.vram, L.mapBase, row, (column + k + p[0]) & 63);
    if (same) {
      period = p[0];
      break;
    }
  }
  // A row without a period is cached as well, so the comparison is not repeated for each of its
  // margin tiles.
  c[0] = 1;
  c[1] = u8(column);
  c[2] = u8(period);
  return period;
}

inline bool blank_word(u16 w) { return w == 0 || w == 0x0200 || w == 0x0DAE; }

// The environment is read once; changing the variable later has no effect on a running program.
bool ylog_on() {
  static int on = -1;
  if (on < 0) {
    const char* e = getenv("OSTRELVANE_WS_YLOG");
    on = (e && e[0] == '1') ? 1 : 0;
  }
  return on == 1;
}

// Retained-history capture: window rows are kept relative to the view's top
// tile row, so vertical scrolling is estimated from the previous window and the
// retained columns outside the window are moved along with it.
void capture_retained(Layer& L, int layerIndex, const u16* vram, u32 w, u32 h, u32 c0, u32 sc, u32 sr) {
  History cur{};
  cur.width = w;
  cur.height = h;
  cur.column = c0;
  cur.scrollY = L.scrollY;
  cur.mapBase = L.mapBase;
  cur.valid = true;
  for (u32 j = 0; j < h; j++)
    for (u32 i = 0; i < w; i++) {
      u32 m = sc + i, n = (sr + j) & 31;
      u16 word = vram[(L.mapBase + n * 32 + (m & 31) + ((L.wide && (m & 32)) ? 1024 : 0)) & 0x7FFF];
      cur.words[j][i] = word;
      cur.solid[j][i] = blank_word(word) ? 0 : 1;
    }

  // Vertical movement: the row offset whose overlap agrees best (same solidity
  // 1, same word 2); an offset with fewer than 16 compared entries is skipped.
  int est = 0, best = -1, mass = 0;
  // A reference, not a copy: the offset search and the log line both read the old window through
  // it, so L.history may be replaced only at the very end.
  const History& prev = L.history;
  if (prev.valid && prev.mapBase == cur.mapBase) {
    // Row j of the new window is compared with row j + o of the old one. If the view moved down
    // two rows, the new row 0 equals the old row 2, and o = 2 wins.
    for (int o = -8; o <= 8; o++) {
      int score = 0, compared = 0;
      for (u32 j = 0; j < h; j++) {
        int pj = int(j) + o;
        if (pj < 0 || pj >= int(prev.height)) continue;
        for (u32 i = 0; i < w; i++) {
          // Columns are matched by world column, so horizontal scrolling between the two captures
          // does not disturb the vertical estimate.
          i64 pi = i64(c0) + i - prev.column;
          if (pi < 0 || pi >= i64(prev.width)) continue;
          compared++;
          if (!cur.solid[j][i] || !prev.solid[pj][pi]) continue;
          score += cur.words[j][i] == prev.words[pj][pi] ? 2 : 1;
        }
      }
      if (compared < 16) continue;
      // On equal scores the smaller movement wins. Without this, an entirely blank picture, which
      // scores 0 at each offset, would keep the first candidate, -8, instead of 0.
      if (score > best || (score == best && (o < 0 ? -o : o) < (est < 0 ? -est : est))) {
        best = score;
        est = o;
        mass = compared;
      }
    }
  }

  // Retained columns outside the window follow the estimate: a view that moved
  // down by est rows sees the same cells est rows higher.
  const u32 westKeep = L.westKeep ? L.westKeep : 12;
  const i64 keep0 = i64(c0) - westKeep, keep1 = i64(c0) + w + L.eastKeep;
  for (i64 col = keep0; col < keep1; col++) {
    if (col < 0 || col >= i64(kWsShadowColumns)) continue;
    if (col >= i64(c0) && col < i64(c0) + w) continue;
    u32 c = u32(col);
    if (est != 0) {
      // The column is gathered into a buffer first, because source and target rows overlap and
      // moving in place would read cells already overwritten.
      u16 words[kRetainRows];
      bool have[kRetainRows];
      for (u32 r = 0; r < kRetainRows; r++) {
        i64 from = i64(r) + est;
        if (from >= 0 && from < i64(kRetainRows) && bit_get(L.written, cell_of(c, u32(from)))) {
          words[r] = L.tiles[cell_of(c, u32(from))];
          have[r] = true;
        } else {
          have[r] = false;
          words[r] = 0;
        }
      }
      for (u32 r = 0; r < kRetainRows; r++) {
        u32 cell = cell_of(c, r);
        if (have[r]) {
          L.tiles[cell] = words[r];
          bit_set(L.written, cell);
        } else {
          // The source row was empty or outside rows 0-63, so this cell becomes a hole rather than
          // keeping the word of its old position.
          bit_clear(L.written, cell);
        }
      }
    }
    // Holes of a retained column take the nearest solid cell of the same column.
    bool any = false;
    for (u32 r = 0; r < h && !any; r++) any = bit_get(L.written, cell_of(c, r)) && !blank_word(L.tiles[cell_of(c, r)]);
    // A column without a solid word in the view's rows has nothing to copy from, so its holes stay
    // unwritten.
    if (!any) continue;
    for (u32 r = 0; r < h; r++) {
      u32 cell = cell_of(c, r);
      if (bit_get(L.written, cell)) continue;
      // The search widens one row at a time and tries the upper cell first, so the upper one wins
      // at equal distance. It always ends with a source, since a solid row of this column is at
      // most h - 1 rows away.
      for (u32 d = 1; d < h; d++) {
        i64 up = i64(r) - d, down = i64(r) + d;
        if (up >= 0 && bit_get(L.written, cell_of(c, u32(up))) && !blank_word(L.tiles[cell_of(c, u32(up))])) {
          L.tiles[cell] = L.tiles[cell_of(c, u32(up))];
          break;
        }
        if (down < i64(h) && bit_get(L.written, cell_of(c, u32(down))) && !blank_word(L.tiles[cell_of(c, u32(down))])) {
          L.tiles[cell] = L.tiles[cell_of(c, u32(down))];
          break;
        }
      }
      bit_set(L.written, cell);
      // Marked as a guess so that a later prefill can still replace the copied word.
      bit_set(L.guessed, cell);
    }
  }

  // Everything outside the kept band is forgotten.
  for (u32 r = 0; r < kRetainRows; r++) {
    // Works a byte of eight columns at a time: bytes wholly outside the band are zeroed at once,
    // and only the bytes at its borders need the per-bit test.
    for (i64 col = 0; col < i64(kWsShadowColumns); col += 8) {
      u32 cell = cell_of(u32(col), r);
      if (col + 8 <= keep0 || col >= keep1) {
        L.written[cell >> 3] = 0;
        continue;
      }
      for (i64 k = col; k < col + 8; k++)
        if (k < keep0 || k >= keep1) bit_clear(L.written, cell_of(u32(k), r));
    }
  }

  // The window itself goes in at view-relative rows.
  for (u32 j = 0; j < h; j++)
    for (u32 i = 0; i < w; i++)
      if (c0 + i < kWsShadowColumns) store(L, cell_of(c0 + i, j), cur.words[j][i]);

  if (ylog_on()) {
    static int lines = 0, calls = 0;
    calls++;
    // After the first 16 calls, captures that found neither movement nor overlap are left out, so
    // they do not use up the 200 lines.
    bool zero = est == 0 && mass == 0 && best <= 0;
    if (lines < 200 && (calls <= 16 || !zero)) {
      lines++;
      fprintf(stderr,
              "[ws_ylog] est=%d mass=%d reveal=%d deck_d=%d world_dty=%d apply=%d ldeck=%d best=%d id=%d wy=%u sy=%u "
              "wrap=%d\n",
              est, mass, 0, 0, prev.valid ? int(cur.scrollY - prev.scrollY) : 0, est != 0 ? 1 : 0, layerIndex,
              best < 0 ? 0 : best, layerIndex, L.worldY, u32(L.scrollY), 0);
    }
  }
  // Done last, because `prev` refers to this same object.
  L.history = cur;
}

// Copies the visible tilemap window into the world map. It reads at the scroll position and stores
// at the world position, so the two may differ when the game's map scroll is not its world
// coordinate.
void capture(Layer& L, int layerIndex, const Ppu* ppu) {
  const u32 shift = shift_of(L);
  const u32 t = 1u << shift;
  L.mapBase = u16((ppu->bgsc[layerIndex] & 0xFC) << 8);
  // A view that does not start on a tile boundary touches one more column: with 16-pixel tiles,
  // worldX 800 gives 16 columns and worldX 805 gives 17. The caps below keep the window from
  // reading a map column twice and from overrunning History's 32 columns.
  u32 w = 256 / t + ((L.worldX % t) ? 1 : 0);
  if (w < L.captureColumns) w = L.captureColumns;
  const u32 mapWidth = L.wide ? 64 : 32;
  if (w > mapWidth) w = mapWidth;
  if (w > 32) w = 32;
  const u32 h = shift == 3 ? 29 : 16;
  const u32 c0 = L.worldX >> shift, r0 = L.worldY >> shift;
  const u32 sc = u32(L.scrollX) >> shift, sr = u32(L.scrollY) >> shift;
  const u16* vram = ppu->vram;
  if (L.retainHistory) {
    capture_retained(L, layerIndex, vram, w, h, c0, sc, sr);
    return;
  }
  for (u32 j = 0; j < h; j++) {
    // The tilemap is 32 rows high, so the window wraps around to its top rows.
    const u32 n = (sr + j) & 31;
    if (u64(r0) + j >= kWsShadowRows) break;
    for (u32 i = 0; i < w; i++) {
      if (u64(c0) + i >= kWsShadowColumns) break;
      const u32 m = sc + i;
      const u16 word = vram[(L.mapBase + n * 32 + (m & 31) + ((L.wide && (m & 32)) ? 1024 : 0)) & 0x7FFF];
      store(L, cell_of(c0 + i, r0 + j), word);
    }
  }
}

// Overwrites a cell regardless of what it holds, except in retained mode, where rows are not world
// rows. Words forced into the visible window before WsShadowFrame are overwritten by its capture.
void force(Layer& L, i64 column, i64 row, u16 word) {
  if (L.retainHistory || !L.tiles || !(L.active || L.armed) || !in_world(column, row)) return;
  u32 cell = cell_of(u32(column), u32(row));
  if (L.respectGameWrites && L.stamps) {
    u8 s = L.stamps[cell];
    // The age is taken modulo 256, so it survives the counter's wrap: counter byte 2 and stamp 254
    // give an age of 4 frames. A recent enough game write keeps its word.
    if (s && u8(u8(snes_frame_counter) - s) <= L.respectGameWrites) return;
  }
  store(L, cell, word);
}

// Fills empty cells and replaces earlier guesses, but leaves words from the game or from `force`
// alone. It needs the maps but not an active layer.
void prefill(int layerIndex, i64 column, i64 row, u16 word) {
  Layer& L = s_layers[layerIndex];
  if (!L.tiles || !in_world(column, row)) return;
  u32 cell = cell_of(u32(column), u32(row));
  if (!bit_get(L.written, cell)) {
    s_marginStats[layerIndex][kWsStatPrefillStored]++;
  } else if (bit_get(L.guessed, cell)) {
    s_marginStats[layerIndex][kWsStatPrefillGuessReplaced]++;
  } else {
    return;
  }
  L.tiles[cell] = word;
  bit_set(L.written, cell);
  bit_set(L.guessed, cell);
}

}  // namespace

// Forgets the cells but keeps the memory, world position, tuning and statistics. `tiles` need not
// be cleared, because lookups test `written` first.
void WsShadowReset() {
  for (Layer& L : s_layers) {
    if (L.written) memset(L.written, 0, kWsShadowCells / 8);
    if (L.guessed) memset(L.guessed, 0, kWsShadowCells / 8);
    if (L.stamps) memset(L.stamps, 0, kWsShadowCells);
    L.armed = L.active = L.periodicFold = L.worldSet = 0;
    L.history.valid = false;
    memset(L.foldCache, 0, sizeof(L.foldCache));
  }
}

// Call it each frame the layer is to stay active. It also sets the scroll to the world position,
// so a different scroll must be given afterwards through WsShadowSetScroll.
void WsShadowSetWorld(u32 layer, u32 worldX, u32 worldY) {
  if (layer > 1) return;
  Layer& L = s_layers[layer];
  if (!allocate_maps(L)) {
    fprintf(stderr, "[ws_shadow] out of memory for the world map of layer %u\n", layer);
    return;
  }
  L.armed = 1;
  L.worldSet = 1;
  // Must run before the new position is stored. An unchanged coordinate keeps the previous
  // direction, so standing still does not alter where off-view writes go.
  if (worldX != L.worldX) L.lastDirection = worldX > L.worldX ? 1 : -1;
  if (worldY != L.worldY) L.lastDirectionY = worldY > L.worldY ? 1 : -1;
  L.worldX = worldX;
  L.worldY = worldY;
  L.scrollX = i32(worldX);
  L.scrollY = i32(worldY);
}

void WsShadowSetScroll(u32 layer, i32 scrollX, i32 scrollY) {
  if (layer > 1) return;
  s_layers[layer].scrollX = scrollX;
  s_layers[layer].scrollY = scrollY;
}

void WsShadowSetBlankTile(u32 layer, u32 word) {
  if (layer > 1) return;
  s_layers[layer].blankTile = word < 0x10000 ? i32(word + 1) : 0;
}

// Starts the frame: takes over the requests made since the last call, reads the layer's format
// from the PPU registers and captures the visible window. The PPU must outlive the fold mode's use
// of `vram`, which is kept as a pointer.
int WsShadowFrame(Ppu* ppu, int) {
  for (int i = 0; i < 2; i++) {
    Layer& L = s_layers[i];
    L.active = L.armed;
    L.armed = 0;
    if (!L.active || !ppu) continue;
    L.wide = ppu->bgsc[i] & 1;
    L.tileShift = (ppu->bgmode & (0x10 << i)) ? 4 : 3;
    L.worldSet = 0;
    if (L.periodicFold) {
      L.vram = ppu->vram;
      // VRAM may have changed since the last frame, so cached periods no longer count.
      memset(L.foldCache, 0, sizeof(L.foldCache));
      // Set here because a layer that only folds has no maps and never reaches `capture`, which
      // otherwise sets the base.
      L.mapBase = u16((ppu->bgsc[i] & 0xFC) << 8);
    }
    if (!L.tiles) continue;
    capture(L, i, ppu);
  }
  return 0;
}

void WsShadowForceTile(u32 layer, u32 column, u32 row, u16 word) {
  if (layer > 1) return;
  force(s_layers[layer], column, row, word);
}

u32 WsShadowWorldX(u32 layer) { return layer > 1 ? 0 : s_layers[layer].worldX; }
u32 WsShadowWorldY(u32 layer) { return layer > 1 ? 0 : s_layers[layer].worldY; }

void WsShadowOnVramWrite(u16 vramWordAddress, u16 word) {
  for (Layer& L : s_layers) {
    if (!L.active || !L.tiles) continue;
    // The unsigned 16-bit difference makes one range test enough: an address one below the base
    // becomes 65535 and is rejected.
    const u32 d = u16(vramWordAddress - L.mapBase);
    if (d >= (L.wide ? 2048u : 1024u)) continue;
    const u32 shift = shift_of(L);
    // The slot shows the world columns that match it modulo the map width. One
    // the view shows is that visible column, wherever the view starts; any other
    // is filled ahead of the scroll: east, or west while the world moves west.
    const i64 mapColumns = L.wide ? 64 : 32;
    const i64 slot = (d & 31) + ((L.wide && (d & 1024)) ? 32 : 0);
    const i64 c0 = L.worldX >> shift;
    const i64 viewColumns = (256 >> shift) + ((L.worldX & ((1u << shift) - 1)) ? 1 : 0);
    // Distance from the view's first column to the slot, wrapped to the map width. With c0 = 100
    // and a 64-column map, slot 37 gives 1 and column 101. Slot 35 gives 63, outside the 32
    // visible columns: column 163, or 99 while moving west.
    const i64 ahead = (slot - c0) & (mapColumns - 1);
    const i64 column = c0 + ahead - ((ahead >= viewColumns && L.lastDirection < 0) ? mapColumns : 0);
    // Rows likewise: the captured rows below the view's top, others ahead.
    const i64 r0 = L.worldY >> shift;
    const i64 viewRows = shift == 3 ? 29 : 16;
    // With r0 = 10, map row 9 lies 31 rows below the top, beyond the 29 captured rows. It becomes
    // world row 41, or row 9 if the world last moved up. The mask also drops the second-screen bit
    // still present in d >> 5.
    const i64 below = (i64(d >> 5) - r0) & 31;
    const i64 row = r0 + below - ((below >= viewRows && L.lastDirectionY < 0) ? 32 : 0);
    if (row < 0 || column < 0 || column > 4095 || row > 511) continue;
    const u32 cell = cell_of(u32(column), u32(row));
    store(L, cell, word);
    if (L.respectGameWrites && L.stamps) L.stamps[cell] = u8(snes_frame_counter);
  }
}

bool WsShadowLayerActive(u32 layer) {
  if (layer > 1) return false;
  const Layer& L = s_layers[layer];
  return L.active && (L.periodicFold || L.tiles);
}

bool WsShadowAnyLayerActive() { return WsShadowLayerActive(0) || WsShadowLayerActive(1); }

// Tries its sources in order: the world map, the repeated row pattern, the blank tile, then the
// caller's word. A miss in the map is counted and the search goes on, so one call can raise two
// counters.
u16 WsShadowTile(u32 layer, i32 screenX, u32 lineY, u16 hScroll, u16 entryAddress, u16 fallback) {
  if (layer > 1) return fallback;
  Layer& L = s_layers[layer];
  if (!L.active) return fallback;
  const u32 shift = shift_of(L);
  const i32 t = 1 << shift;
  if (screenX >= 0 && screenX + t <= 256) return fallback;
  const bool west = screenX < 0;
  u64* stats = s_marginStats[layer];
  // Retained rows start at the view's top tile row, so only the scroll's offset within a tile is
  // added there.
  const i64 base = L.retainHistory ? i64(L.scrollY & (t - 1)) : i64(L.worldY);
  const i64 g = ((i64(lineY) - L.scrollY) & 1023) + base;
  const i64 wx = i64(L.worldX) + screenX;
  if (L.tiles && wx >= 0 && g >= 0) {
    const i64 column = wx >> shift, row = g >> shift;
    if (in_world(column, row)) {
      const u32 cell = cell_of(u32(column), u32(row));
      if (bit_get(L.written, cell)) {
        stats[west ? kWsStatWestHit : kWsStatEastHit]++;
        return L.tiles[cell];
      }
    }
    stats[west ? kWsStatWestMiss : kWsStatEastMiss]++;
  }
  if (L.periodicFold && L.vram) {
    const u32 d = u16(entryAddress - L.mapBase);
    if (d < 2048) {
      const u32 row = (d >> 5) & 31;
      const u32 column = (d & 31) + ((d & 1024) ? 32 : 0);
      const u32 start = (hScroll >> shift) & 63;
      const u32 distance = (column - start) & 63;
      const u32 period = fold_row_period(L, row, start);
      if (period) {
        // Within the 32 columns the period was measured on, the map's own word is already right.
        if (distance < 32) return fallback;
        stats[west ? kWsStatWestFold : kWsStatEastFold]++;
        // Carries the pattern past the measured columns. With period 8, distance 35 reads start +
        // 3. One column west of the start is distance 63 and reads start + 7, which fits because
        // 64 is a multiple of each period.
        return map_word(L.vram, L.mapBase, row, (start + distance % period) & 63);
      }
    }
  }
  // A tile that reaches into the picture keeps the word the picture shows there
  // (the tile grid is the layer's own: its start is found through hScroll).
  const i32 tileStart = screenX - ((screenX + i32(hScroll)) & (t - 1));
  const bool straddles = tileStart < 256 && tileStart + t > 0;
  if (L.blankTile && !straddles) {
    stats[west ? kWsStatWestBlank : kWsStatEastBlank]++;
    return u16(L.blankTile - 1);
  }
  stats[west ? kWsStatWestFallback : kWsStatEastFallback]++;
  return fallback;
}

// The vertical origin to use for the layer: the scroll in retained mode, whose rows follow the
// view, and the world position otherwise.
u32 WsShadowPresentWorldY(u32 layer, u32) {
  if (layer > 1) return 0;
  const Layer& L = s_layers[layer];
  return L.retainHistory ? u32(L.scrollY) : L.worldY;
}

i32 WsShadowScrollY(u32 layer) { return layer > 1 ? 0 : s_layers[layer].scrollY; }
i32 WsShadowScrollX(u32 layer) { return layer > 1 ? 0 : s_layers[layer].scrollX; }

// Must be called each frame, like WsShadowSetWorld, to keep the layer armed. The mode itself stays
// on until WsShadowReset and needs no world maps.
void WsShadowSetPeriodicFold(u32 layer) {
  if (layer > 1) return;
  s_layers[layer].armed = 1;
  s_layers[layer].periodicFold = 1;
}

void WsShadowSetRetainHistory(u32 layer, bool on) {
  if (layer > 1) return;
  s_layers[layer].retainHistory = on ? 1 : 0;
  // The next capture then has no window to compare with and assumes no vertical movement. Call
  // this on a change of mode, not each frame, or movement is never estimated.
  s_layers[layer].history.valid = false;
}

// A minimum width for the captured window; `capture` still limits it to the map width and 32
// columns.
void WsShadowSetCaptureCols(u32 layer, u32 columns) {
  if (layer <= 1) s_layers[layer].captureColumns = columns;
}
void WsShadowSetWestKeep(u32 layer, u32 columns) {
  if (layer <= 1) s_layers[layer].westKeep = columns > 32 ? 32 : columns;
}
void WsShadowSetEastKeep(u32 layer, u32 columns) {
  if (layer <= 1) s_layers[layer].eastKeep = columns > 32 ? 32 : columns;
}
void WsShadowSetRejectEastEcho(u32 layer, bool on) {
  if (layer <= 1) s_layers[layer].rejectEastEcho = on ? 1 : 0;
}
void WsShadowSetRespectGameWrites(u32 layer, u32 frames) {
  // The cap keeps the limit below 256, where the stamps' ages wrap. 0 turns off both the check and
  // the stamping.
  if (layer <= 1) s_layers[layer].respectGameWrites = frames > 250 ? 250 : frames;
}

void WsShadowPrefillTile(u32 layer, u32 column, u32 row, u16 word) {
  if (layer <= 1) prefill(int(layer), column, row, word);
}

// Converts to world cells from the current world position, so call it after WsShadowSetWorld. With
// worldX 800 and 8-pixel tiles, viewColumn -2 is world column 98.
void WsShadowForceWestViewportTile(u32 layer, i32 viewColumn, u32 viewRow, u16 word) {
  if (layer > 1) return;
  Layer& L = s_layers[layer];
  const u32 shift = shift_of(L);
  force(L, i64(L.worldX >> shift) + viewColumn, i64(L.worldY >> shift) + viewRow, word);
}

void WsShadowPrefillWestViewportTile(u32 layer, i32 viewColumn, u32 viewRow, u16 word) {
  if (layer > 1) return;
  const Layer& L = s_layers[layer];
  const u32 shift = shift_of(L);
  prefill(int(layer), i64(L.worldX >> shift) + viewColumn, i64(L.worldY >> shift) + viewRow, word);
}

// Makes the cell empty, so lookups miss and a prefill may fill it again. Its stamp stays, so a
// recent game write still holds off `force`.
void WsShadowInvalidateTile(u32 layer, u32 column, u32 row) {
  if (layer > 1) return;
  Layer& L = s_layers[layer];
  if (!L.tiles || !in_world(column, row)) return;
  bit_clear(L.written, cell_of(column, row));
  bit_clear(L.guessed, cell_of(column, row));
}

// Guessed words are returned like any other; the caller is not told the difference.
bool WsShadowLookupWorldTile(u32 layer, u32 column, u32 row, u16* word) {
  if (layer > 1) return false;
  const Layer& L = s_layers[layer];
  if (!L.tiles || !in_world(column, row) || !bit_get(L.written, cell_of(column, row))) return false;
  if (word) *word = L.tiles[cell_of(column, row)];
  return true;
}

int WsShadowDebugCell(u32 layer, u32 column, u32 row, char* buf, int size) {
  if (layer > 1 || !buf || size <= 0) return 0;
  const Layer& L = s_layers[layer];
  if (!L.tiles || !in_world(column, row)) {
    int n = snprintf(buf, size_t(size), "layer %u cell %u,%u: none", layer, column, row);
    // snprintf returns the length the full text would need, so a cut-off line is reported as size
    // - 1, the characters actually in the buffer.
    return n < 0 ? 0 : (n < size ? n : size - 1);
  }
  const u32 cell = cell_of(column, row);
  int n = snprintf(buf, size_t(size), "layer %u cell %u,%u: word %04X written %d guessed %d stamp %u", layer, column,
                   row, L.tiles[cell], bit_get(L.written, cell) ? 1 : 0, bit_get(L.guessed, cell) ? 1 : 0,
                   L.stamps[cell]);
  return n < 0 ? 0 : (n < size ? n : size - 1);
}

// `out` must have room for kWsStatCount values. The counts run on from program start;
// WsShadowReset does not clear them.
bool WsShadowGetMarginStats(u32 layer, u64* out) {
  if (layer > 1 || !out) return false;
  memcpy(out, s_marginStats[layer], sizeof(s_marginStats[layer]));
  return true;
}

void WsShadowExtendEdges(u32) {}
void WsShadowExtendSolidEdges(u32) {}
void WsShadowContinueSeam(u32) {}

// Counts 2 bytes for the word, 1 for the stamp and 2 bits for the flags of each cell: 6,815,744
// bytes per allocated layer.
u64 WsShadowAllocatedBytes() {
  u64 total = 0;
  for (const Layer& L : s_layers)
    if (L.tiles) total += u64(kWsShadowCells) * 2 + kWsShadowCells / 8 * 2 + kWsShadowCells;
  return total;
}
