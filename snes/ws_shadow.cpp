// Widescreen tile shadow without a world map: nothing is retained, no layer is
// ever active, margin tiles come from VRAM like native ones.
#include "snes/ws_shadow.h"

void WsShadowReset() {}
void WsShadowSetWorld(u32, u32, u32) {}
void WsShadowSetScroll(u32, i32, i32) {}
void WsShadowSetBlankTile(u32, u32) {}
int WsShadowFrame(Ppu*, int) { return 0; }
void WsShadowForceTile(u32, u32, u32, u16) {}
u32 WsShadowWorldX(u32) { return 0; }
u32 WsShadowWorldY(u32) { return 0; }

void WsShadowOnVramWrite(u16, u16) {}
bool WsShadowLayerActive(u32) { return false; }
u16 WsShadowTile(u32, i32, u32, u16, u16, u16 fallback) { return fallback; }
u32 WsShadowPresentWorldY(u32, u32) { return 0; }
i32 WsShadowScrollY(u32) { return 0; }
