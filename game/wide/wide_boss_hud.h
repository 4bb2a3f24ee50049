// The boss status field of rooms 70 and 71: the game's coarse health gauge on
// background 3 (native columns 64-191, lines 207-214) is captured at the end
// of each frame, once the image, the room and the picture unit are in the
// state this code knows, and replaced in the presented picture by a finer
// gauge computed from the boss's hit points, only while the picture still
// shows exactly what was captured. The zoomed view gets the fine gauge
// detached at its bottom.
#pragma once
#include "base/types.h"

struct Ppu;

// Ids of the checked values: the code spans (digests of the image) and the
// gauge characters' video memory, taken from the running game.
inline constexpr u32 kBossHudSpans = 11;
extern const char* const kBossHudSpanIds[kBossHudSpans];
inline constexpr char kBossHudGaugeChars[] = "boss_hud.gauge_chars";

// Keeps the image when it is 1 MiB and clears the capture.
void ZorvekBossHud_Init(const u8* rom, u32 size);
// The end of a frame: captures the field, or clears the capture.
void ZorvekBossHud_ObserveField(Ppu* ppu, const u8* wram, u64 generation, u32 frame, u8 hdmaen);
// Replaces the game's field in dst with the fine one when src (rows `width`
// pixels apart, the picture dst was drawn from) still shows the captured field.
// 1 when replaced.
int ZorvekBossHud_Draw(u32* dst, int dst_pitch, const u32* src, int width, int height, u64 generation);
// Draws the fine gauge at the bottom of the zoomed view (out_w x out_h) when
// the presented wide picture carries the replaced field. 1 when drawn.
int ZorvekBossHud_DrawDetached(u32* dst, int dst_pitch, int out_w, int out_h, const u32* src, int src_pitch,
                               int src_w, u64 generation);

// The colour index of one pixel of a character: tile word (flips in bits 14
// and 15), column and row 0-7, character base (VRAM word), 2 or 4 bits per pixel.
u32 zorvek_boss_hud_pixel(const u16* vram, u16 tile, int column, int row, u32 base, int bpp);
// BGR15 to 0x00RRGGBB.
u32 zorvek_boss_hud_rgb(u16 bgr15);
