// ZorvekUI: the game's own overlay look, drawn in software into caller-owned
// 0xAARRGGBB buffers (rows `width` pixels apart): fills, the framed panel, the
// selection cursor, and text in two anti-aliased proportional fonts (body,
// 20-pixel lines at scales 1-8; small, 12-pixel lines) with measuring and
// fitting to a width. No state, no allocation; every pixel is clipped to the
// buffer and nothing is drawn into a null or empty one. Plain rectangles and
// discs come from the host's overlay kit (present/features/overlay_kit.h).
#pragma once
#include "base/types.h"

// ---- zorvek_ui_fonts.cpp: glyph tables for codes 32-126 ----
// 4-bit coverage, two pixels a byte (left pixel in the high nibble), row by
// row. Body cells are 20 x 20 with ink in columns 1-15 and rows 2-17; small
// cells 16 x 12 with ink in columns 1-10 and rows 0-9. Column 0 of a cell lies
// two (scaled) pixels left of the pen.
constexpr int kZorvekUiGlyphs = 95;
constexpr int kZorvekUiBodyCell = 20;
constexpr int kZorvekUiSmallCellW = 16, kZorvekUiSmallCellH = 12;
extern const u8 ui_body_alpha[kZorvekUiGlyphs][200];
extern const u8 ui_small_alpha[kZorvekUiGlyphs][96];

// ---- zorvek_ui.cpp ----
// Pen advance in pixels at scale 1, by code - 32.
extern const u8 ui_body_advance[kZorvekUiGlyphs];
extern const u8 ui_small_advance[kZorvekUiGlyphs];

// Stores `color` unblended into every pixel of the rectangle in the buffer.
void ZorvekUI_Fill(u32* pixels, int width, int height, int x, int y, int w, int h, u32 color);
// The framed panel (nothing below 12 x 12): dark fill, a grey line at inset 1,
// a two-pixel bright band at insets 2-3, a grey line at inset 5.
void ZorvekUI_Frame(u32* pixels, int width, int height, int x, int y, int w, int h);
// A right-pointing solid triangle 11 rows high, rows 1..6..1 pixels wide.
void ZorvekUI_Cursor(u32* pixels, int width, int height, int x, int y, u32 color);
// Text with its first line's pen at (x, y); '\n' starts a line, bytes outside
// 32-126 show as '?'. The colour's alpha is ignored; drawn pixels are opaque.
void ZorvekUI_Text(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale);
void ZorvekUI_TextSmall(u32* pixels, int width, int height, int x, int y, const char* text, u32 color);
// Width of the widest line (0 for null text or a scale outside 1-8).
int ZorvekUI_TextWidth(const char* text, int scale);
int ZorvekUI_SmallWidth(const char* text);
// The whole text when it fits `maximum` pixels; else its first line cut to fit
// with "..." after it; nothing when not even "..." fits.
void ZorvekUI_TextFit(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int scale,
                      int maximum);
void ZorvekUI_SmallFit(u32* pixels, int width, int height, int x, int y, const char* text, u32 color, int maximum);
