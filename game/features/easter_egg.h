// The cameo: a small animated guest drawn by the host on the overworld at a
// spot the game leaves empty, hidden behind the hero's sprites, with a body the
// hero cannot walk through and a two-page dialogue in the game's own font. It
// shows itself only in frames whose every line it verified, and every piece of
// its state belongs to one state generation.
#pragma once
#include "base/types.h"

struct Ppu;

inline constexpr char kContractCameoRoom[] = "cameo.room";
inline constexpr char kContractCameoCode[] = "cameo.code";
inline constexpr char kContractCameoData[] = "cameo.data";

// World geometry (overworld pixels).
inline constexpr i32 kCameoAnchorX = 1232, kCameoAnchorY = 1008;
inline constexpr i32 kCameoLeft = 1222, kCameoTop = 973;
inline constexpr int kCameoWidth = 20, kCameoHeight = 35;
inline constexpr u32 kCameoStepMs = 180;

// ---- easter_egg.cpp: the cameo ----
void ZorvekEasterEgg_Init(const u8* rom, u32 size);
// After each frame (and with a null work RAM on a generation change).
void ZorvekEasterEgg_Observe(const u8* wram, u32 size, u64 generation, bool live);
// The body anchor (1232, 1008) while the cameo stands in this frame.
bool ZorvekEasterEgg_CollisionBody(const u8* wram, u64 generation, i32* x, i32* y);
// Raster capture around the picture draw: lines 1..224 are checked one by one.
void ZorvekEasterEgg_BeginFrame(u64 generation);
void ZorvekEasterEgg_ObserveRaster(Ppu* ppu, int line, const u8* wram, u64 generation, bool hdma_active);
void ZorvekEasterEgg_EndFrame(u64 generation);
// Draws the cameo into the presented view, the console's 256-pixel picture
// placed at (x_offset, y_offset). True when a pixel was written.
bool ZorvekEasterEgg_DrawView(u32* pixels, int pitch_bytes, int width, int height, u32 now_ms, u64 generation,
                              int x_offset, int y_offset);
// The same for a plain 224-line picture with the console picture centred.
bool ZorvekEasterEgg_Draw(u32* pixels, int pitch_bytes, int width, int height, u32 now_ms, u64 generation);

// ---- easter_egg.cpp: the dialogue ----
struct ZorvekEasterDiscovery {
  u64 generation;
};
// Overlay buttons used: bit 0 B, bit 1 Y (talk), bit 8 A.
bool ZorvekEasterEgg_TryInteract(u32 buttons);
bool ZorvekEasterEgg_IsOpen();
bool ZorvekEasterEgg_PollOpen(u32 buttons);
void ZorvekEasterEgg_Close();
void ZorvekEasterEgg_Tick(u32 buttons, u32 now_ms);
bool ZorvekEasterEgg_TakeDiscovery(ZorvekEasterDiscovery* discovery);
// The 512 x 448 dialogue image while open.
bool ZorvekEasterEgg_Image(u32** pixels, int* width, int* height);

// ---- content (easter_egg_art.cpp) ----
extern const u8 kCameoFrames[3][kCameoHeight][kCameoWidth];
extern const u32 kCameoPalette[16];
extern const u8 kCameoPortrait[48][48];
extern const u32 kCameoPortraitPalette[16];
extern const char kCameoName[6];
extern const char* const kCameoPages[2];

// ---- tests ----
// The cameo's state as the tests inspect it.
struct ZorvekEasterEggView {
  bool qualified, site_clear, adjacent, drawn, kept_valid;
  i32 kept_scroll_x, kept_scroll_y;
  u8 mask[kCameoHeight][kCameoWidth];
  u32 page, revealed;
};
void zorvek_easter_egg_view(ZorvekEasterEggView* view);
// Lets the next interactions open the dialogue without the cameo standing
// (the binding's routing tests).
extern bool g_zorvek_easter_egg_test_interacts;
