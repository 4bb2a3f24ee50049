// The overlay drawing kit: primitives, text, badges and the two scaling blits.
// Stateless; every write is clipped to the target. Owns no buffer of its own.
#include "present/features/overlay_kit.h"

#include <algorithm>

namespace {

// The clipped span [lo, hi) of [from, from + count) inside [0, limit).
inline void clip_span(i64 from, i64 count, int limit, i64* lo, i64* hi) {
  *lo = std::max<i64>(from, 0);
  *hi = std::min<i64>(from + count, limit);
}

// The pitch is in bytes, so the step is taken on a byte pointer; rows may be padded beyond their
// width. The 64-bit product keeps large frames from overflowing an int.
inline u32* row_at(u32* base, int pitch_bytes, i64 row) {
  return (u32*)((u8*)base + (i64)pitch_bytes * row);
}
inline const u32* row_at(const u32* base, int pitch_bytes, i64 row) {
  return (const u32*)((const u8*)base + (i64)pitch_bytes * row);
}

// Straight, not premultiplied, alpha: s is laid over d channel by channel, rounding down, and the
// result is opaque. Channel 32 at alpha 192 over 255 gives (32 * 192 + 255 * 63) / 255 = 87.
inline u32 blend(u32 s, u32 d) {
  const u32 a = s >> 24;
  // Returning d here also keeps its own alpha, which the mix below would replace with 0xFF.
  if (a == 0) return d;
  if (a == 255) return s;
  u32 out = 0xFF000000u;
  for (int shift = 0; shift <= 16; shift += 8) {
    const u32 sc = (s >> shift) & 0xFF, dc = (d >> shift) & 0xFF;
    out |= ((sc * a + dc * (255 - a)) / 255) << shift;
  }
  return out;
}

}  // namespace

// The returned flag and the sizes follow the buffer alone: with a null buffer, w and h are ignored
// and 0 is reported.
bool snes_ovl_hand_out(u32* buffer, int w, int h, u32** pixels, int* width, int* height) {
  if (pixels) *pixels = buffer;
  if (width) *width = buffer ? w : 0;
  if (height) *height = buffer ? h : 0;
  return buffer != nullptr;
}

// The colour word is stored as it is, alpha included, without blending; a translucent colour takes
// effect when the buffer is blitted later.
void snes_ovl_fill_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour) {
  if (!pixels || w <= 0 || h <= 0) return;
  i64 x0, x1, y0, y1;
  clip_span(x, w, width, &x0, &x1);
  clip_span(y, h, height, &y0, &y1);
  // A rectangle wholly outside the target has x1 below x0: x = -20 and w = 5 give 0 and -15.
  // Taking the larger makes the range empty instead of reversed.
  for (i64 py = y0; py < y1; py++) std::fill(pixels + py * width + x0, pixels + py * width + std::max(x0, x1), colour);
}

// Four fills one pixel thick, inside the rectangle. Corners are written twice, which does no harm
// because fills do not blend.
void snes_ovl_stroke_rect(u32* pixels, int width, int height, int x, int y, int w, int h, u32 colour) {
  if (w < 1 || h < 1) return;
  snes_ovl_fill_rect(pixels, width, height, x, y, w, 1, colour);
  snes_ovl_fill_rect(pixels, width, height, x, (int)((i64)y + h - 1), w, 1, colour);
  snes_ovl_fill_rect(pixels, width, height, x, y, 1, h, colour);
  snes_ovl_fill_rect(pixels, width, height, (int)((i64)x + w - 1), y, 1, h, colour);
}

void snes_ovl_fill_disc(u32* pixels, int width, int height, int cx, int cy, int r, u32 colour) {
  if (!pixels || r < 0) return;
  i64 y0, y1, x0, x1;
  // The box is 2 r + 1 pixels across, the centre included, so r = 9 covers 19.
  clip_span((i64)cy - r, 2 * (i64)r + 1, height, &y0, &y1);
  clip_span((i64)cx - r, 2 * (i64)r + 1, width, &x0, &x1);
  const i64 rr = (i64)r * r;
  for (i64 py = y0; py < y1; py++) {
    const i64 dy = py - cy;
    for (i64 px = x0; px < x1; px++) {
      const i64 dx = px - cx;
      // Compares squared distances, so no root is needed. The edge counts as inside: r = 1 sets
      // the centre and its four direct neighbours, while the diagonals at 2 stay out.
      if (dx * dx + dy * dy <= rr) pixels[py * width + px] = colour;
    }
  }
}

void snes_ovl_draw_char(u32* pixels, int width, int height, int x, int y, int ch, u32 colour, int scale) {
  if (scale < 1) return;
  // Has to come before the range check: lower-case codes lie above 90 and would turn into '?'.
  if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
  if (ch < kFont8x8First || ch >= kFont8x8First + kFont8Glyphs) ch = '?';
  const u8* glyph = FONT8[ch - kFont8x8First];
  for (int r = 0; r < 8; r++)
    for (int b = 0; b < 8; b++)
      if (glyph[r] & (1u << b))
        snes_ovl_fill_rect(pixels, width, height, (int)((i64)x + (i64)b * scale), (int)((i64)y + (i64)r * scale),
                           scale, scale, colour);
}

void snes_ovl_draw_text(u32* pixels, int width, int height, int x, int y, const char* text, u32 colour,
                        int scale) {
  if (!text) return;
  i64 pen = x;
  for (const char* p = text; *p; p++, pen += 8 * (i64)scale) {
    // Besides saving work on long texts, this keeps pen below width, so the 64-bit position still
    // fits the int it is cast to.
    if (pen >= width) break;  // nothing further right can show
    snes_ovl_draw_char(pixels, width, height, (int)pen, y, (unsigned char)*p, colour, scale);
  }
}

void snes_ovl_draw_button(u32* pixels, int width, int height, int x, int y, int letter, u32 colour) {
  snes_ovl_fill_disc(pixels, width, height, x + 9, y + 9, 9, colour);
  // The dark disc is one pixel smaller in radius, which leaves a rim of the first one in the
  // badge's colour.
  snes_ovl_fill_disc(pixels, width, height, x + 9, y + 9, 8, 0xFF171B25u);
  snes_ovl_draw_char(pixels, width, height, x + 5, y + 5, letter, colour, 1);
}

void snes_ovl_blit_panel_rect(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src, int src_w,
                              int src_h, int x, int y, int w, int h) {
  if (!dst || !src || w <= 0 || h <= 0 || src_w <= 0 || src_h <= 0 || dst_w <= 0 || dst_h <= 0 ||
      dst_pitch_bytes <= 0)
    return;
  i64 i0, i1, j0, j1;
  clip_span(y, h, dst_h, &i0, &i1);
  clip_span(x, w, dst_w, &j0, &j1);
  for (i64 py = i0; py < i1; py++) {
    // Measured from the panel's own origin, not from the clipped edge, so a panel partly outside
    // shows the matching part of its source: at x = -10 the first visible column is j = 10. As i
    // stays below h, the source row stays below src_h.
    const u64 i = (u64)(py - y);
    const u32* srow = src + ((u64)src_h * i / (u64)h) * (u64)src_w;
    u32* drow = row_at(dst, dst_pitch_bytes, py);
    for (i64 px = j0; px < j1; px++) {
      const u64 j = (u64)(px - x);
      drow[px] = blend(srow[(u64)src_w * j / (u64)w], drow[px]);
    }
  }
}

bool snes_ovl_fit_rect(int dst_w, int dst_h, int src_w, int src_h, int* x, int* y, int* w, int* h) {
  if (dst_w <= 0 || dst_h <= 0 || src_w <= 0 || src_h <= 0) return false;
  const u64 dw = (u64)dst_w, dh = (u64)dst_h, sw = (u64)src_w, sh = (u64)src_h;
  u64 fw = dw, fh = dw * sh;
  // True when the destination is at least as wide in proportion as the source, so its height
  // limits the size. For 256 x 224 in 1920 x 1080, fw = 1080 * 256 / 224 = 1234 and the height
  // becomes 224 * 1234 / 256 = 1079, placed at x = 343, y = 0.
  if (dw * sh >= dh * sw) {
    fw = dh * sw / sh;
    fh = sh * fw;
  }
  fh /= sw;
  if (fh > dh) {
    fh = dh;
    fw = dh * sw / sh;
  }
  *w = (int)fw;
  *h = (int)fh;
  *x = (dst_w - *w) / 2;
  *y = (dst_h - *h) / 2;
  // Extreme proportions can round a side down to 0 and still return true; snes_ovl_blit_panel_rect
  // then draws nothing.
  return true;
}

void snes_ovl_blit_panel(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src, int src_w,
                         int src_h) {
  int x, y, w, h;
  if (!snes_ovl_fit_rect(dst_w, dst_h, src_w, src_h, &x, &y, &w, &h)) return;
  snes_ovl_blit_panel_rect(dst, dst_pitch_bytes, dst_w, dst_h, src, src_w, src_h, x, y, w, h);
}

// Nearest sampling without blending, for shrinking as well as enlarging. The two buffers must not
// overlap, or rows already written would be read as source.
void snes_ovl_upscale_frame(u32* dst, int dst_pitch_bytes, int dst_w, int dst_h, const u32* src,
                            int src_pitch_bytes, int src_w, int src_h) {
  if (!dst || !src || dst_pitch_bytes <= 0 || dst_w <= 0 || dst_h <= 0 || src_pitch_bytes <= 0 || src_w <= 0 ||
      src_h <= 0)
    return;
  for (i64 i = 0; i < dst_h; i++) {
    const u32* srow = row_at(src, src_pitch_bytes, (i64)((u64)src_h * (u64)i / (u64)dst_h));
    u32* drow = row_at(dst, dst_pitch_bytes, i);
    for (i64 j = 0; j < dst_w; j++) drow[j] = srow[(u64)src_w * (u64)j / (u64)dst_w];
  }
}

void snes_ovl_downsample_thumbnail(u32* thumb, const u32* src, int src_w, int src_h) {
  if (!thumb || !src || src_w < 1 || src_h < 1) return;
  // The source column of each thumbnail column, worked out once for every row.
  u32 column[kThumbWidth];
  // Saves a division per pixel. A 256 pixel wide frame gives column 2 j; a frame narrower than 128
  // repeats columns.
  for (u64 j = 0; j < (u64)kThumbWidth; j++) column[j] = (u32)((u64)src_w * j / kThumbWidth);
  for (u64 i = 0; i < (u64)kThumbHeight; i++) {
    const u32* srow = src + ((u64)src_h * i / kThumbHeight) * (u64)src_w;
    u32* out = thumb + i * kThumbWidth;
    for (u64 j = 0; j < (u64)kThumbWidth; j++) out[j] = srow[column[j]] | 0xFF000000u;
  }
}

// Overwrites without blending. Offsets count from the unclipped area, so an area 64 wide shows
// thumbnail column 20 at its column 10 even when its left edge is cut off.
void snes_ovl_draw_thumbnail(u32* pixels, int width, int height, int x, int y, int w, int h, const u32* thumb) {
  if (!pixels || !thumb || w <= 0 || h <= 0) return;
  i64 i0, i1, j0, j1;
  clip_span(y, h, height, &i0, &i1);
  clip_span(x, w, width, &j0, &j1);
  for (i64 py = i0; py < i1; py++) {
    const u32* trow = thumb + ((u64)(py - y) * kThumbHeight / (u64)h) * kThumbWidth;
    for (i64 px = j0; px < j1; px++) pixels[py * width + px] = trow[(u64)(px - x) * kThumbWidth / (u64)w] | 0xFF000000u;
  }
}
