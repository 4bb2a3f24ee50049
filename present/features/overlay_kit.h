// The overlay drawing kit: everything the host shows over the game picture (the
// save-state browser, the rewind filmstrip, the on-screen display, the volume
// bar, the title's own panels) is drawn in software into plain 0xAARRGGBB
// buffers with these functions and handed over as an OverlayImage. The kit keeps
// no state, allocates nothing and clips every pixel to the buffer it is given.
//
// Primitive targets are (pixels, width, height) with rows width pixels apart, top
// row first; the blits take explicit row pitches in bytes.
#pragma once
#include "base/types.h"

// An overlay's picture: true with a buffer the producer owns (width x height,
// tightly packed, valid until the next call or a change of the overlay), false
// with null, 0, 0 when there is nothing to show. Any out-pointer may be null.
// Alpha 0 is skipped, 255 copied, anything else blended.
typedef bool (*OverlayImage)(u32** pixels, int* width, int* height);
// A producer's answer: fills the out-pointers given with buffer, w and h (or
// null, 0, 0 for a null buffer) and returns whether there is a picture.
bool snes_ovl_hand_out(u32* buffer, int w, int h, u32** pixels, int* width, int* height);

// ---- overlay_font.cpp: glyph tables ----
// font8x8_basic (public domain) for the characters 32 to 126, 8 bytes per glyph:
// byte r is pixel row r from the top, bit b the pixel in column b from the left.
constexpr int kFont8x8First = 32;
constexpr int kFont8x8Glyphs = 95;  // 32..126
constexpr int kFont8Glyphs = 59;    // 32..90: the kit's own upper-case set
extern const u8 FONT8X8[kFont8x8Glyphs][8];
// The kit's table: the first 59 glyphs of FONT8X8.
extern const u8 (*const FONT8)[8];

// ---- overlay_kit.cpp: primitives ----
void snes_ovl_fill_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour);
void snes_ovl_stroke_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour);
// Every pixel within distance r of (cx, cy); r = 0 is one pixel, r < 0 nothing.
void snes_ovl_fill_disc(u32* pixels, int width, int height, int cx, int cy, int r, u32 colour);
// One FONT8 glyph at an integer scale: 'a'-'z' as upper case, other characters
// outside 32..90 as '?'. Unset bits leave the buffer alone.
void snes_ovl_draw_char(u32* pixels, int width, int height, int x, int y, int ch, u32 colour, int scale);
// A NUL-terminated text on one line, 8 * scale pixels per character.
void snes_ovl_draw_text(u32* pixels, int width, int height, int x, int y, const char* text, u32 colour,
                        int scale);
// A 19 x 19 round badge at (x, y) with a letter in it.
void snes_ovl_draw_button(u32* pixels, int width, int height, int x, int y, int letter, u32 colour);

// ---- overlay_kit.cpp: blits ----
// The whole source scaled into (x, y, w, h) by nearest sampling, with the alpha rule.
void snes_ovl_blit_panel_rect(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src, int src_w,
                              int src_h, int x, int y, int w, int h);
// The source fitted into the destination with its aspect kept, centred.
void snes_ovl_blit_panel(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src, int src_w,
                         int src_h);
// The rectangle snes_ovl_blit_panel draws into; false when a size is not positive.
bool snes_ovl_fit_rect(int dst_w, int dst_h, int src_w, int src_h, int* x, int* y, int* w, int* h);
// A whole frame scaled over the whole destination, pixel words copied unchanged.
void snes_ovl_upscale_frame(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src,
                            int src_pitch_bytes, int src_w, int src_h);

// ---- overlay_kit.cpp: the slot thumbnail ----
// A 128 x 112 miniature of a frame (rows src_w pixels apart), alpha forced to 0xFF:
// pixel (j, i) is source column (src_w * j) / 128 of row (src_h * i) / 112.
constexpr int kThumbWidth = 128;
constexpr int kThumbHeight = 112;
constexpr int kThumbPixels = kThumbWidth * kThumbHeight;
void snes_ovl_downsample_thumbnail(u32* thumb, const u32* src, int src_w, int src_h);
// The thumbnail scaled into the area (x, y, w, h) of a target, opaque: area pixel
// (ax, ay) shows thumbnail column (ax * 128) / w of row (ay * 112) / h. Clipped.
void snes_ovl_draw_thumbnail(u32* pixels, int width, int height, int x, int y, int w, int h, const u32* thumb);
