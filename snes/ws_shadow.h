// Widescreen tile shadow: for BG1 (layer 0) and BG2 (layer 1) a retained world
// map of tilemap words, 4096 columns x 512 rows indexed by world tile position,
// filled from what the game put into VRAM. The game's widescreen code reports
// the world position each frame; the background drawers ask for the words of
// tiles outside the 256-column picture. Not part of savestates.
#pragma once
#include "base/types.h"

struct Ppu;

constexpr u32 kWsShadowColumns = 4096;
constexpr u32 kWsShadowRows = 512;
constexpr u32 kWsShadowCells = kWsShadowColumns * kWsShadowRows;

// Margin statistics per layer ("west" = screen x below 0, "east" = beyond the picture).
enum WsShadowStat {
  kWsStatWestHit,
  kWsStatWestMiss,
  kWsStatEastHit,
  kWsStatEastMiss,
  kWsStatPrefillStored,
  kWsStatPrefillGuessReplaced,
  kWsStatWestFold,
  kWsStatEastFold,
  kWsStatWestBlank,
  kWsStatEastBlank,
  kWsStatWestFallback,
  kWsStatEastFallback,
  kWsStatCount
};

// ---- game side, per frame: setters, then WsShadowFrame, then forced cells ----
void WsShadowReset();
void WsShadowSetWorld(u32 layer, u32 worldX, u32 worldY);
void WsShadowSetScroll(u32 layer, i32 scrollX, i32 scrollY);
void WsShadowSetBlankTile(u32 layer, u32 word);  // word >= 0x10000: no blank tile
int WsShadowFrame(Ppu* ppu, int unused);
void WsShadowForceTile(u32 layer, u32 column, u32 row, u16 word);
u32 WsShadowWorldX(u32 layer);
u32 WsShadowWorldY(u32 layer);

// ---- picture-unit side ----
void WsShadowOnVramWrite(u16 vramWordAddress, u16 word);
bool WsShadowLayerActive(u32 layer);
// True when WsShadowLayerActive holds for any layer.
bool WsShadowAnyLayerActive();
// Tilemap word for the tile whose first drawn pixel is at screenX on a line whose
// layer position is lineY; tiles wholly inside the picture get `fallback`.
u16 WsShadowTile(u32 layer, i32 screenX, u32 lineY, u16 hScroll, u16 entryAddress, u16 fallback);
u32 WsShadowPresentWorldY(u32 layer, u32 unused);
i32 WsShadowScrollY(u32 layer);
i32 WsShadowScrollX(u32 layer);

// ---- modes and tuning for other titles ----
void WsShadowSetPeriodicFold(u32 layer);
void WsShadowSetRetainHistory(u32 layer, bool on);
void WsShadowSetCaptureCols(u32 layer, u32 columns);
void WsShadowSetWestKeep(u32 layer, u32 columns);  // 0-32
void WsShadowSetEastKeep(u32 layer, u32 columns);  // 0-32
void WsShadowSetRejectEastEcho(u32 layer, bool on);
void WsShadowSetRespectGameWrites(u32 layer, u32 frames);  // 0-250

// Guessed words: stored only into empty or guessed cells.
void WsShadowPrefillTile(u32 layer, u32 column, u32 row, u16 word);
// Cells addressed relative to the view's top-left tile (column may be negative: west).
void WsShadowForceWestViewportTile(u32 layer, i32 viewColumn, u32 viewRow, u16 word);
void WsShadowPrefillWestViewportTile(u32 layer, i32 viewColumn, u32 viewRow, u16 word);
void WsShadowInvalidateTile(u32 layer, u32 column, u32 row);
// True and *word when the cell holds a word.
bool WsShadowLookupWorldTile(u32 layer, u32 column, u32 row, u16* word);
// One line describing a cell into buf; returns the length written (0 when refused).
int WsShadowDebugCell(u32 layer, u32 column, u32 row, char* buf, int size);
// Copies the layer's twelve counters (WsShadowStat order); false for a bad layer.
bool WsShadowGetMarginStats(u32 layer, u64* out);
void WsShadowExtendEdges(u32 layer);
void WsShadowExtendSolidEdges(u32 layer);
void WsShadowContinueSeam(u32 layer);

// Bytes held by the world maps of both layers (0 until a world position is set).
u64 WsShadowAllocatedBytes();
