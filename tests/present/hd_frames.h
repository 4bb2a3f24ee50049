// Synthetic high-definition frames for the compositor and presenter tests,
// and a read-back of a texture.
#pragma once
#include <epoxy/gl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "snes/snes_hd.h"

namespace zvtest {

// Builds frames for the renderer tests out of a seed, and turns a GL texture into comparable
// pixels. make_frame adds pictures, then an optional tilemap, then the lines, and seals the frame
// last. One Rng feeds all of it in sequence, so an added or removed draw changes the content that
// follows. Within a line the feature blocks run in a fixed order and later ones overwrite fields
// set by earlier ones, which decides what combined features give.
struct Rng {
  u64 s;
  u32 next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Only the upper 31 bits are used, because the low bits of such a generator repeat after short
    // periods.
    return u32(s >> 33);
  }
  // Gives 0 to n - 1; n must not be 0.
  u32 below(u32 n) { return next() % n; }
};

// What a synthetic frame exercises.
enum Feature : u32 {
  kPicture = 1 << 0,     // rotated, scaled affine picture, main screen only
  kTilemap = 1 << 1,     // a larger tilemap replaces the picture's own
  kWindows = 1 << 2,     // colour window, clip modes, outside-area handling, bounds
  kMaths = 1 << 3,       // colour maths with sub screen, halving, subtraction, fixed colour, sprites
  kOverlay = 1 << 4,     // premultiplied overlay pixels
  kNative = 1 << 5,      // pixels-only lines and native-override columns
  kDouble = 1 << 6,      // double-precision affine lines (kind 3), fractional
  kDoubleExact = 1 << 7, // kind 3 with whole-number doubles
};

// Lets the early returns in make_frame destroy a half-built frame.
struct FrameDeleter {
  void operator()(SnesHdFrame* f) const { SnesHdFrameDestroy(f); }
};
using FramePtr = std::unique_ptr<SnesHdFrame, FrameDeleter>;

// Returns null as soon as one step fails. pictures must be at least 1, since the line loop takes k
// modulo it, and width must fit the arrays inside SnesHdLine.
inline FramePtr make_frame(u32 width, u32 lines, u32 features, u64 seed, int pictures = 2) {
  Rng rng{seed};
  FramePtr f(SnesHdFrameCreate(width, lines));
  if (!f) return nullptr;
  std::vector<u16> vram(32768);
  for (int p = 0; p < pictures; p++) {
    for (u16& w : vram) w = u16(rng.next());
    if (SnesHdFrameAddPicture(f.get(), vram.data()) < 0) return nullptr;
  }
  if (features & kTilemap) {
    std::vector<u8> cells(128 * 64);
    for (u8& c : cells) c = u8(rng.next());
    if (SnesHdFrameAddTilemap(f.get(), cells.data(), 128, 64) < 0) return nullptr;
  }
  auto line = std::make_unique<SnesHdLine>();
  for (u32 k = 0; k < lines; k++) {
    SnesHdLine& l = *line;
    // The one line object is reused. Sprite entries are written for some pixels only, so without
    // this clearing they would carry over from the line before.
    memset(&l, 0, sizeof(l));
    for (u32 i = 0; i < width; i++) {
      l.pixels[i] = rng.next() & 0xFFFFFF;
      l.windowMask[i] = kSnesHdMaskBg1Main;
    }
    for (u16& c : l.cgram) c = u16(rng.next() & 0x7FFF);
    l.kind = kSnesHdLineMode7;
    l.picture = u16(k % u32(pictures));
    l.brightness = 15;
    l.screenX = i16(-int(width) / 8);
    l.leftEdge = -512;
    l.rightEdge = 1024;
    // A rotation with zoom that changes from line to line, in 1/256 texel.
    l.m7Origin[0] = i32(rng.below(1024 * 256)) - 100 * 256;
    l.m7Origin[1] = i32(rng.below(1024 * 256)) - 100 * 256;
    l.m7StepX[0] = i32(rng.below(600)) - 300;
    l.m7StepX[1] = i32(rng.below(600)) - 300;
    l.m7StepY[0] = i32(rng.below(600)) - 300;
    l.m7StepY[1] = i32(rng.below(600)) - 300;
    if (features & kTilemap) {
      l.tilemap = 1;
      // Multiples of 8 from -256 to 248.
      l.tilemapOffset[0] = i32(rng.below(64)) * 8 - 256;
      l.tilemapOffset[1] = i32(rng.below(64)) * 8 - 256;
    }
    if (features & kWindows) {
      l.m7sel = u8((k % 3) == 0 ? 0x80 : (k % 3) == 1 ? 0xC0 : 0x00);
      l.cgwsel = u8((k % 4) << 6);
      // Edges vary by up to 15: at width 512, left is -64 to -49 and right is 433 to 448.
      l.leftEdge = i16(int(rng.below(16)) - int(width) / 8);
      l.rightEdge = i16(int(width) - int(rng.below(16)) - int(width) / 8);
      for (u32 i = 0; i < width; i++) l.windowMask[i] = u8(kSnesHdMaskBg1Main | (rng.below(3) ? 0 : kSnesHdMaskColorWindow));
    }
    if (features & kMaths) {
      l.cgwsel = u8((l.cgwsel & 0xC0) | ((k % 4) << 4) | ((k & 1) ? 2 : 0));
      l.cgadsub = u8((rng.next() & 0x3F) | ((k % 3) == 1 ? 0x40 : 0) | ((k % 5) == 2 ? 0x80 : 0));
      l.fixedColor = u16(rng.next() & 0x7FFF);
      l.brightness = u8(rng.below(16));
      for (u32 i = 0; i < width; i++) {
        // Replaces the mask written by kWindows.
        l.windowMask[i] = u8(rng.next() & 0x1F);
        if (rng.below(3) == 0) {
          const u16 layer = rng.below(2) ? 0x0400 : 0x0600;
          l.objEntries[i] = u16((rng.below(16) << 12) | layer | (rng.next() & 0xFF));
          l.objColors[i] = u16(rng.next() & 0x7FFF);
        }
      }
    }
    if (features & kOverlay)
      for (u32 i = 0; i < width; i++) {
        // About a quarter of the pixels are fully transparent. Colours are drawn up to the alpha,
        // as premultiplied pixels require, so alpha 0 gives the whole word 0.
        const u32 a = rng.below(4) == 0 ? 0 : rng.below(256);
        const u32 r = rng.below(a + 1), g = rng.below(a + 1), b = rng.below(a + 1);
        l.overlay[i] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    if (features & kNative) {
      if (k % 4 == 3) l.kind = kSnesHdLinePixels;
      for (u32 i = 0; i < width; i++) l.nativeMask[i] = rng.below(7) == 0;
    }
    if (features & (kDouble | kDoubleExact)) {
      // Overrides the pixels-only kind that kNative gives every fourth line.
      l.kind = kSnesHdLineMode7Float;
      const bool exact = features & kDoubleExact;
      const double d[8] = {double(l.m7Origin[0]), double(l.m7Origin[1]), double(l.m7StepX[0]), double(l.m7StepX[1]),
                           double(l.m7StepY[0]), double(l.m7StepY[1]), exact ? 3.0 : 0.37, exact ? -2.0 : -0.61};
      // Exact wins if both flags are set. Otherwise each value gains 0 to about 1.002, in steps of
      // 1/997.
      for (int i = 0; i < 8; i++) l.m7Affine[i] = exact ? d[i] : d[i] + (rng.below(1000) / 997.0);
      if (k == 1) l.m7Affine[3] = l.m7Affine[7] = 0.0;  // a line whose y step is exactly 0
    }
    if (!SnesHdFrameSetLine(f.get(), k, &l)) return nullptr;
  }
  if (!SnesHdFrameSeal(f.get())) return nullptr;
  return f;
}

// The compositor's output texture read back as 0xFFRRGGBB, top row first.
inline std::vector<u32> read_texture(GLuint tex, u32 w, u32 h) {
  GLuint fbo = 0;
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
  std::vector<u8> rgba(size_t(w) * h * 4);
  // An alignment of 8 left by other code would pad the rows of an odd width and break the indexing
  // below.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Rows arrive from y = 0 upwards and are not flipped, so the texture must hold its top row
  // there.
  glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glDeleteFramebuffers(1, &fbo);
  std::vector<u32> out(size_t(w) * h);
  // Bytes 11 22 33 FF become 0xFF112233. Alpha is read from the texture, not forced to 0xFF.
  for (size_t i = 0; i < out.size(); i++)
    out[i] = (u32(rgba[i * 4 + 3]) << 24) | (u32(rgba[i * 4]) << 16) | (u32(rgba[i * 4 + 1]) << 8) | rgba[i * 4 + 2];
  return out;
}

}  // namespace zvtest
