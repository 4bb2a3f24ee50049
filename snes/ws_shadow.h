// Widescreen tile shadow: the retained world map of BG1 and BG2 that supplies
// tilemap words for the margins. This build keeps no shadow: every layer is
// inactive and every lookup answers with the ordinary tilemap word.
#pragma once
#include "runtime/types.h"

struct Ppu;

void WsShadowReset();
void WsShadowSetWorld(u32 layer, u32 worldX, u32 worldY);
void WsShadowSetScroll(u32 layer, i32 scrollX, i32 scrollY);
void WsShadowSetBlankTile(u32 layer, u32 word);
int WsShadowFrame(Ppu* ppu, int unused);
void WsShadowForceTile(u32 layer, u32 column, u32 row, u16 word);
u32 WsShadowWorldX(u32 layer);
u32 WsShadowWorldY(u32 layer);

void WsShadowOnVramWrite(u16 vramWordAddress, u16 word);
bool WsShadowLayerActive(u32 layer);
u16 WsShadowTile(u32 layer, i32 screenX, u32 lineY, u16 hScroll, u16 entryAddress, u16 fallback);
u32 WsShadowPresentWorldY(u32 layer, u32 unused);
i32 WsShadowScrollY(u32 layer);
