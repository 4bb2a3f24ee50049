// High-definition capture and its frame container: line capture from the
// picture unit, picture and tilemap deduplication, line validation, sealing and
// the read-only view, the Mode 7 transform of a line and window marks. The
// capture record drives frames line by line on the emulation thread; failures
// only refuse (false, null, -1) and never print.
#include "snes/snes_hd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/fnv.h"
#include "snes/ppu.h"

namespace {

// Fixed sizes that SnesHdFrameBytes adds up instead of sizeof, so a change to one of the structs
// has to be carried over here by hand.
constexpr u64 kFrameBytes = 4272;
constexpr u64 kLineBytes = 14968;
// 65544 is 32768 VRAM words of two bytes plus the 8-byte hash.
constexpr u64 kPictureBytes = 65544;
// The largest tilemap, 1024 x 512 cells of one byte, plus 16 bytes for the hash, width and height.
// A smaller tilemap costs the same, because the cell array has a fixed size.
constexpr u64 kTilemapBytes = 524304;

// The gate of the functions that write into a frame. Sealing closes a frame, and so does a picture
// that could not be added; nothing here opens it again. A null frame counts as closed.
bool open_frame(const SnesHdFrame* f) { return f && !f->sealedFlag && !f->overflow; }

// v & (v - 1) clears the lowest set bit, so only a power of two leaves 0: 96 & 95 is 64 and is
// refused. Zero needs its own test.
bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

// Rows count from 0 and lines from 1, so line y is found at row y - 1. The pitch is in bytes.
const u8* target_row(const Ppu* ppu, int row) {
  return reinterpret_cast<const u8*>(ppu->target_pixels) + size_t(row) * ppu->target_pitch;
}

// Overlay capture k covers line y: bound surface, valid rectangle, y0 < y <= y1.
bool overlay_covers(const Ppu* ppu, int k, int y) {
  const PpuOverlayCapture& c = ppu->overlay_capture[k];
  return ppu->overlay_pixels[k] && ppu->overlay_pitch[k] && c.x1 > c.x0 && c.y0 < c.y1 && c.y0 < y && y <= c.y1;
}

// Lines that a high-definition renderer cannot redraw keep only their pixels.
bool layered_line(const Ppu* ppu, int y, bool overlayVariant) {
  if ((ppu->bgmode & 7) != 7) return false;
  if (ppu->inidisp & 0x80) return false;
  if (ppu->setini & 0x49) return false;  // EXTBG, pseudo-hires, interlace
  if (ppu->cgwsel & 1) return false;     // direct colour
  // A mosaic size of 0 means blocks of one pixel, which change nothing, so BG1's mosaic bit alone
  // does not rule the line out.
  if ((ppu->mosaic >> 4) && (ppu->mosaic & 1)) return false;
  if (ppu->line_enhancer) return false;
  if (ppu->hud_split & 0x80) return false;
  // The captures whose coverage turns a line into pixels only. The variant ignores captures 1 and
  // 4, so a line that only those two cover stays layered.
  static const int kAll[] = {0, 1, 2, 3, 4};
  static const int kVariant[] = {0, 2, 3};
  const int* ks = overlayVariant ? kVariant : kAll;
  const int n = overlayVariant ? 3 : 5;
  for (int i = 0; i < n; i++)
    if (overlay_covers(ppu, ks[i], y)) return false;
  return true;
}

// Adds `bit` to the columns where the layer shows on one screen. A layer switched off, by the
// register or by the debug mask, adds nothing, and compose later reads the missing bit as "not
// here".
void layer_mask(u8* mask, Ppu* ppu, int layer, int y, u8 enable, u8 window_enable, u8 bit) {
  const u8 b = u8(1u << layer);
  if (!(enable & g_snes_ppu_dbg_layer_mask & b)) return;
  PpuWindows w;
  if (window_enable & b) PpuWindows_CalcWithExtra(&w, ppu, layer, y, ppu->margin_left, ppu->margin_right);
  else PpuWindows_Clear(&w, ppu, layer, y);
  PpuHdMarkWindow(mask, &w, bit, false);
}

// Clearing the pointers lets reset, rebind and destroy follow one another without freeing a frame
// twice.
void destroy_frames(SnesHdCapture* c) {
  SnesHdFrameDestroy(c->building);
  SnesHdFrameDestroy(c->sealed);
  c->building = nullptr;
  c->sealed = nullptr;
}

// Records a line into a frame: validated, then copied whole.
bool line_valid(const SnesHdFrame* f, const SnesHdLine* l) {
  if (l->kind < kSnesHdLinePixels || l->kind > kSnesHdLineMode7Float) return false;
  // Picture numbers count from 0, but tilemap numbers count from 1 with 0 meaning none. That is
  // why this test uses >= and the next one >.
  if (l->kind >= kSnesHdLineMode7 && l->picture >= f->pictureCount) return false;
  if (l->tilemap > f->tilemapCount) return false;
  if (l->brightness > 15) return false;
  if (l->kind == kSnesHdLineMode7Float) {
    const f64* a = l->m7Affine;
    // A NaN compares false with every limit and needs its own test; an infinity already fails the
    // 1e9 limit.
    for (int i = 0; i < 8; i++)
      if (std::isnan(a[i]) || std::fabs(a[i]) > 1e9) return false;
    // The transform is linear in x for a fixed y and linear in y for a fixed x, so its extremes
    // over the line lie at the four corners. Bounding those bounds every sample, which keeps the
    // floor and the integer conversion in plane_pixel within range.
    const f64 xs[2] = {f64(l->screenX), f64(l->screenX) + f64(f->width)};
    for (f64 x : xs)
      for (f64 y = 0; y <= 1; y += 1) {
        const f64 X = a[0] + a[4] * y + (a[2] + a[6] * y) * x;
        const f64 Y = a[1] + a[5] * y + (a[3] + a[7] * y) * x;
        if (!std::isfinite(X) || !std::isfinite(Y) || std::fabs(X) > 2.56e8 || std::fabs(Y) > 2.56e8) return false;
      }
  }
  return true;
}

// Adds the source's picture and tilemap of a line to `frame` and renumbers them in `l`.
bool adopt_resources(SnesHdFrame* frame, const SnesHdFrame* source, SnesHdLine* l) {
  // Picture and tilemap numbers mean something only within their own frame. The add functions
  // return the existing number for content already held, so many lines that share a picture still
  // store it once.
  if (l->kind >= kSnesHdLineMode7) {
    if (l->picture >= source->pictureCount) return false;
    int p = SnesHdFrameAddPicture(frame, source->pictures[l->picture]->vram);
    if (p < 0) return false;
    l->picture = u16(p);
  }
  if (l->tilemap) {
    if (l->tilemap > source->tilemapCount) return false;
    const SnesHdTilemap* t = source->tilemaps[l->tilemap - 1];
    // If this fails, a picture added just above stays in the frame, though no line refers to it
    // yet.
    int k = SnesHdFrameAddTilemap(frame, t->cells, t->width, t->height);
    if (k < 0) return false;
    // Back to the numbering from 1, so that 0 stays free for "no tilemap".
    l->tilemap = u16(k + 1);
  }
  return true;
}

// Each user overwrites it before reading, and the functions that get a pointer to it do not use it
// themselves. A new helper called between filling and storing it must keep to that.
thread_local SnesHdLine s_scratch;  // one line record per thread for copies and surface lines

// The fields of a layered line from the unit's state: masks, transform,
// registers, CGRAM and the sprite columns (everything but pixels and picture).
void layered_fields(SnesHdLine& l, Ppu* ppu, int y, u32 x0, u32 W) {
  // Indexed by line-buffer column, that is screen column + kPpuLineOrigin, like obj_line and
  // extra_color_line.
  u8 mask[kPpuLineColumns];
  memset(mask, 0, sizeof(mask));
  layer_mask(mask, ppu, 0, y, ppu->tm, ppu->tmw, kSnesHdMaskBg1Main);
  layer_mask(mask, ppu, 4, y, ppu->tm, ppu->tmw, kSnesHdMaskObjMain);
  layer_mask(mask, ppu, 0, y, ppu->ts, ppu->tsw, kSnesHdMaskBg1Sub);
  layer_mask(mask, ppu, 4, y, ppu->ts, ppu->tsw, kSnesHdMaskObjSub);
  PpuWindows cw;
  // Window 5 is the colour window. Here the covered spans are the ones to mark, so the last
  // argument is true, while layer_mask marks the spans left uncovered.
  PpuWindows_CalcWithExtra(&cw, ppu, 5, y, ppu->margin_left, ppu->margin_right);
  PpuHdMarkWindow(mask, &cw, kSnesHdMaskColorWindow, true);

  SnesMode7Regs regs;
  SnesHdMode7Regs(ppu, &regs);
  SnesMode7HdTransform tr;
  SnesMode7HdMakeTransform(&tr, &regs, ppu->m7sel, y);
  for (int i = 0; i < 2; i++) {
    // Stored in 1/256 plane pixels, which the drawing code divides out again: a matrix value of
    // 0x180 gives a step of 1.5 and is stored as 384.
    l.m7Origin[i] = i32(tr.origin[i] * 256.0);
    l.m7StepX[i] = i32(tr.stepX[i] * 256.0);
    l.m7StepY[i] = i32(tr.stepY[i] * 256.0);
  }
  l.m7sel = ppu->m7sel;
  // Screen column of the frame's column 0. With margin_max = 96 and x0 = 0 it is -96, and column
  // 96 of the frame is screen column 0.
  l.screenX = i16(i32(x0) - ppu->margin_max);
  // The edges are screen columns, the left one included and the right one not. Margins allocated
  // in the row but not in use fall outside them and are drawn as 0.
  l.leftEdge = i16(-i32(ppu->margin_left));
  l.rightEdge = i16(256 + ppu->margin_right);
  l.fixedColor = ppu->fixed_color;
  l.brightness = ppu->inidisp & 0x0F;
  l.cgwsel = ppu->cgwsel;
  l.cgadsub = ppu->cgadsub;
  memcpy(l.cgram, ppu->cgram, sizeof(l.cgram));

  // The three column planes are written whole: columns beyond the line buffers
  // (a margin wider than they are, or a start far right) and beyond W stay 0.
  const bool extras = ppu->extra_objects && ppu->extra_object_count;
  // Line-buffer column that belongs to frame column 0. It may be negative or lie past the end of
  // the buffers.
  const i32 c0 = i32(x0) - ppu->margin_max + kPpuLineOrigin;
  // [lo, hi) are the frame columns that exist in the line buffers: c0 = -8 makes columns 0 to 7
  // empty and starts the copy at column 8.
  const i32 lo = c0 < 0 ? -c0 : 0;
  const i32 hi = kPpuLineColumns - c0 < i32(W) ? kPpuLineColumns - c0 : i32(W);
  // An empty range becomes 0, 0, so the clears below cover the planes completely and nothing is
  // copied.
  const u32 i0 = u32(lo < hi ? lo : 0), i1 = u32(lo < hi ? hi : 0);
  memset(l.windowMask, 0, i0);
  memset(l.objEntries, 0, size_t(i0) * 2);
  memset(l.objColors, 0, size_t(i0) * 2);
  memset(l.windowMask + i1, 0, kSnesHdMaxWidth - i1);
  memset(l.objEntries + i1, 0, size_t(kSnesHdMaxWidth - i1) * 2);
  memset(l.objColors + i1, 0, size_t(kSnesHdMaxWidth - i1) * 2);
  if (i0 < i1) {
    memcpy(l.windowMask + i0, mask + c0 + i0, i1 - i0);
    memcpy(l.objEntries + i0, ppu->obj_line + c0 + i0, size_t(i1 - i0) * 2);
  }
  // Each entry's colour is resolved now, because an extra sprite colour need not be in CGRAM and
  // could not be found again from the entry alone.
  for (u32 i = i0; i < i1; i++) l.objColors[i] = ppu->cgram[l.objEntries[i] & 0xFF];
  if (extras) {
    for (u32 i = i0; i < i1; i++) {
      const u16 code = l.objEntries[i], extra = ppu->extra_color_line[c0 + i];
      // The mask passes the codes with source 4 or 6, the sprites, and refuses 5, the backdrop.
      // Bit 15 of the extra entry says that the low 15 bits replace the palette colour.
      if ((code & 0x0D00) == 0x0400 && (extra & 0x8000)) l.objColors[i] = u16(extra & 0x7FFF);
    }
  }
}


}  // namespace

// ---- frame container ----

u64 SnesHdPictureHash(const u16* vram) {
  // FNV-1a taken over whole 16-bit words, so it differs from a byte-wise hash of the same memory.
  // It only narrows the search; SnesHdFrameAddPicture still compares the contents.
  u64 h = kFnv64Basis;
  for (u32 i = 0; i < 32768; i++) h = (h ^ vram[i]) * kFnv64Prime;
  return h;
}

namespace {
// A frame whose lines are zeroed, or (zero false) only marked unset: a line
// counts once it is written whole, and a frame seals only when every line is.
SnesHdFrame* frame_create(u32 width, u32 lineCount, bool zero) {
  if (width < 1 || width > kSnesHdMaxWidth || lineCount < 1 || lineCount > kSnesHdMaxLines) return nullptr;
  SnesHdFrame* f = static_cast<SnesHdFrame*>(calloc(1, sizeof(SnesHdFrame)));
  if (!f) return nullptr;
  // Without zeroing, every field but the kind is indeterminate until the line is written, so such
  // a frame must not be read before it seals.
  f->lines = static_cast<SnesHdLine*>(zero ? calloc(lineCount, sizeof(SnesHdLine))
                                           : malloc(size_t(lineCount) * sizeof(SnesHdLine)));
  if (!f->lines) {
    free(f);
    return nullptr;
  }
  if (!zero)
    for (u32 i = 0; i < lineCount; i++) f->lines[i].kind = kSnesHdLineUnset;
  f->width = width;
  f->lineCount = lineCount;
  return f;
}
}  // namespace

// Zeroed records suit callers that fill a frame in parts: SnesHdFrameSetOverlay and
// SnesHdFrameSetNative write some planes and leave the rest as it is.
SnesHdFrame* SnesHdFrameCreate(u32 width, u32 lineCount) { return frame_create(width, lineCount, true); }

// Takes open, sealed and overflowed frames as well as null. A view taken from the frame holds its
// pointers and ends with it.
void SnesHdFrameDestroy(SnesHdFrame* frame) {
  if (!frame) return;
  for (u32 i = 0; i < frame->pictureCount; i++) free(frame->pictures[i]);
  for (u32 i = 0; i < frame->tilemapCount; i++) free(frame->tilemaps[i]);
  free(frame->lines);
  free(frame);
}

// Returns the picture's number, the old one when the same VRAM is already held, or -1. The search
// comes before the limit, so a full frame still accepts a picture it has.
int SnesHdFrameAddPicture(SnesHdFrame* frame, const u16* vram) {
  if (!open_frame(frame) || !vram) return -1;
  const u64 h = SnesHdPictureHash(vram);
  for (u32 i = 0; i < frame->pictureCount; i++) {
    const SnesHdPicture* p = frame->pictures[i];
    // The hash turns away nearly all others cheaply, and the full compare keeps two pictures with
    // equal hashes apart.
    if (p->hash == h && memcmp(p->vram, vram, sizeof(p->vram)) == 0) return int(i);
  }
  SnesHdPicture* p = nullptr;
  if (frame->pictureCount < kSnesHdMaxPictures) p = static_cast<SnesHdPicture*>(malloc(sizeof(SnesHdPicture)));
  if (!p) {
    // A refused picture closes the frame for good: later writes, the seal and the view all fail. A
    // refused tilemap only returns -1 and leaves the frame open.
    frame->overflow = 1;
    return -1;
  }
  p->hash = h;
  memcpy(p->vram, vram, sizeof(p->vram));
  frame->pictures[frame->pictureCount] = p;
  return int(frame->pictureCount++);
}

int SnesHdFrameAddTilemap(SnesHdFrame* frame, const u8* cells, u32 width, u32 height) {
  if (!open_frame(frame) || !cells) return -1;
  // Powers of two, because plane_pixel wraps the cell position with width - 1 and height - 1 as
  // masks. The upper limits are the size of the cell array.
  if (!power_of_two(width) || width > 1024 || !power_of_two(height) || height > 512) return -1;
  const u64 bytes = u64(width) * height;
  // The size is mixed into the start value, so equal bytes laid out as 64 x 32 and as 32 x 64 hash
  // differently.
  const u64 h = fnv1a64_update(kFnv64Basis ^ ((u64(height) << 32) | width), cells, bytes);
  for (u32 i = 0; i < frame->tilemapCount; i++) {
    const SnesHdTilemap* t = frame->tilemaps[i];
    if (t->hash == h && t->width == width && t->height == height && memcmp(t->cells, cells, bytes) == 0) return int(i);
  }
  if (frame->tilemapCount >= kSnesHdMaxTilemaps) return -1;
  SnesHdTilemap* t = static_cast<SnesHdTilemap*>(malloc(sizeof(SnesHdTilemap)));
  if (!t) return -1;
  t->hash = h;
  t->width = width;
  t->height = height;
  // Only width * height cells are filled; the rest of the array stays indeterminate and is neither
  // compared nor addressed.
  memcpy(t->cells, cells, bytes);
  frame->tilemaps[frame->tilemapCount] = t;
  return int(frame->tilemapCount++);
}

// Replaces the whole record, overlay and native mask included. The picture and tilemap it names
// must already be in the frame, or the check refuses it.
bool SnesHdFrameSetLine(SnesHdFrame* frame, u32 index, const SnesHdLine* line) {
  if (!open_frame(frame) || !line || index >= frame->lineCount) return false;
  if (!line_valid(frame, line)) return false;
  // A caller may edit a record in place and pass it back for checking; memcpy must not be given
  // the same block twice.
  if (&frame->lines[index] != line) memcpy(&frame->lines[index], line, sizeof(SnesHdLine));
  return true;
}

// `y` is the unit's line, counted from 1, and `index` the record to fill, counted from 0. `x0` is
// the first column taken from the drawn row, margins included.
bool SnesHdFrameCaptureLine(SnesHdFrame* frame, u32 index, Ppu* ppu, int y, u32 x0, bool overlayVariant) {
  if (!open_frame(frame) || !ppu || y < 1 || y > int(kSnesHdMaxCaptureLines) || index >= frame->lineCount) return false;
  const u32 T = 256 + 2u * ppu->margin_max;
  // x0 > T is tested first so that T - x0 cannot wrap. With margin_max = 96 the row has 448
  // columns and needs a pitch of at least 1792 bytes.
  if (!ppu->target_pixels || x0 > T || T - x0 < frame->width || ppu->target_pitch < 4 * T) return false;

  // The whole record is cleared, each plane once: the planes that a layered
  // line fills are written whole by it, so they are cleared here only when the
  // line stays pixels-only.
  SnesHdLine& l = frame->lines[index];
  const u32 W = frame->width;
  const bool layered = layered_line(ppu, y, overlayVariant);
  auto clear_layered_planes = [&l]() {
    memset(l.objEntries, 0, sizeof(l.objEntries));
    memset(l.objColors, 0, sizeof(l.objColors));
    memset(l.cgram, 0, sizeof(l.cgram));
    memset(l.windowMask, 0, sizeof(l.windowMask));
  };
  memcpy(l.pixels, target_row(ppu, y - 1) + size_t(x0) * 4, size_t(W) * 4);
  memset(l.pixels + W, 0, size_t(1024 - W) * 4);
  memset(l.overlay, 0, sizeof(l.overlay));
  memset(l.nativeMask, 0, sizeof(l.nativeMask));
  // Clears by offset: whatever is declared from m7Origin to the end of the record becomes 0. A
  // field moved ahead of m7Origin needs a clear of its own.
  memset(reinterpret_cast<u8*>(&l) + offsetof(SnesHdLine, m7Origin), 0, sizeof(SnesHdLine) - offsetof(SnesHdLine, m7Origin));
  // The line counts as pixels only until its picture is stored and its fields are written; only
  // then does it become a Mode 7 line.
  l.kind = kSnesHdLinePixels;
  if (!layered) {
    clear_layered_planes();
    return true;
  }

  // A VRAM view, when set, takes the place of the unit's own VRAM.
  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  u32 picture;
  // Saves hashing 64 KiB on every line while the VRAM source and its change counter stand still.
  // The count is tested because a new frame has no picture that lastPicture could name.
  if (frame->pictureCount && frame->lastVram == vram && frame->lastVramChanges == ppu->vram_changes) {
    picture = frame->lastPicture;
  } else {
    int p = SnesHdFrameAddPicture(frame, vram);
    if (p < 0) {
      // The record is still completed as pixels only, although the call reports failure.
      clear_layered_planes();
      return false;
    }
    picture = u32(p);
    frame->lastVram = vram;
    frame->lastVramChanges = ppu->vram_changes;
    frame->lastPicture = picture;
  }

  layered_fields(l, ppu, y, x0, W);
  l.picture = u16(picture);
  l.kind = kSnesHdLineMode7;
  return true;
}

// Refuses while a line is still marked unset, which is what keeps the unzeroed frames of the
// capture from showing indeterminate records.
bool SnesHdFrameSeal(SnesHdFrame* frame) {
  if (!open_frame(frame)) return false;
  for (u32 i = 0; i < frame->lineCount; i++)
    if (frame->lines[i].kind == kSnesHdLineUnset) return false;
  frame->sealedFlag = 1;
  return true;
}

// Counts fixed record sizes whatever the frame's width: 224 lines with one picture and no tilemap
// give 4272 + 3352832 + 65544 = 3422648 bytes.
u64 SnesHdFrameBytes(const SnesHdFrame* frame) {
  if (!frame) return 0;
  return kFrameBytes + kLineBytes * frame->lineCount + kPictureBytes * frame->pictureCount +
         kTilemapBytes * frame->tilemapCount;
}

// The view borrows the frame's arrays and copies nothing. `view` is written only on success.
bool SnesHdFrameView(const SnesHdFrame* frame, SnesHdView* view) {
  if (!frame || !view || !frame->sealedFlag || frame->overflow) return false;
  SnesHdView v{};
  v.width = frame->width;
  v.lineCount = frame->lineCount;
  v.pictureCount = frame->pictureCount;
  v.lines = frame->lines;
  v.pictures = frame->pictures;
  v.totalBytes = SnesHdFrameBytes(frame);
  v.tilemapCount = frame->tilemapCount;
  v.tilemaps = frame->tilemaps;
  *view = v;
  return true;
}

// Copies one line of a sealed frame, cropped on the left by `column`. An open target and a sealed
// source can never be the same frame.
bool SnesHdFrameCopyLine(SnesHdFrame* frame, u32 index, const SnesHdFrame* source, u32 sourceLine, u32 column) {
  if (!open_frame(frame) || index >= frame->lineCount) return false;
  if (!source || !source->sealedFlag || source->overflow || sourceLine >= source->lineCount) return false;
  if (column >= source->width) return false;
  const SnesHdLine& s = source->lines[sourceLine];
  SnesHdLine& l = s_scratch;
  memcpy(&l, &s, sizeof(l));
  // Every per-column plane moves left by `column`; columns beyond the source are empty.
  const u32 n = source->width - column < frame->width ? source->width - column : frame->width;
  // The planes in the scratch copy still have the source's alignment, so they are emptied and
  // filled again from the source record.
  memset(l.pixels, 0, sizeof(l.pixels));
  memset(l.overlay, 0, sizeof(l.overlay));
  memset(l.objEntries, 0, sizeof(l.objEntries));
  memset(l.objColors, 0, sizeof(l.objColors));
  memset(l.windowMask, 0, sizeof(l.windowMask));
  memset(l.nativeMask, 0, sizeof(l.nativeMask));
  memcpy(l.pixels, s.pixels + column, n * 4);
  memcpy(l.overlay, s.overlay + column, n * 4);
  memcpy(l.objEntries, s.objEntries + column, n * 2);
  memcpy(l.objColors, s.objColors + column, n * 2);
  memcpy(l.windowMask, s.windowMask + column, n);
  memcpy(l.nativeMask, s.nativeMask + column, n);
  // The transform and the edges are given in screen columns, so moving the start is enough: -96
  // with column 96 becomes 0 and each pixel keeps its place on the plane.
  l.screenX = i16(s.screenX + i32(column));
  if (!adopt_resources(frame, source, &l)) return false;
  return SnesHdFrameSetLine(frame, index, &l);
}

// Copies all lines of `source` to `index` and onward. A failure part way leaves the rows already
// copied in place.
bool SnesHdFrameCopyRows(SnesHdFrame* frame, u32 index, const SnesHdFrame* source) {
  if (!open_frame(frame) || !source || !source->sealedFlag || source->overflow) return false;
  // The index is checked before the subtraction, which would otherwise wrap.
  if (source->width != frame->width || index > frame->lineCount || source->lineCount > frame->lineCount - index)
    return false;
  for (u32 i = 0; i < source->lineCount; i++) {
    SnesHdLine& l = s_scratch;
    memcpy(&l, &source->lines[i], sizeof(l));
    if (!adopt_resources(frame, source, &l)) return false;
    if (!SnesHdFrameSetLine(frame, index + i, &l)) return false;
  }
  return true;
}

// Has to come after the lines are set or captured, because both of those overwrite the overlay
// plane. The top byte of each pixel is its opacity when the frame is drawn.
bool SnesHdFrameSetOverlay(SnesHdFrame* frame, const u32* pixels, size_t pitch) {
  if (!open_frame(frame) || !pixels || pitch < size_t(frame->width) * 4) return false;
  for (u32 i = 0; i < frame->lineCount; i++)
    memcpy(frame->lines[i].overlay, reinterpret_cast<const u8*>(pixels) + i * pitch, size_t(frame->width) * 4);
  return true;
}

// Replaces the stored pixels; a non-zero mask byte makes the renderer show that pixel instead of
// the plane. Without a mask the earlier marks stay. Like the overlay, it must follow the writing
// of the lines.
bool SnesHdFrameSetNative(SnesHdFrame* frame, const u32* pixels, size_t pitch, const u8* mask, size_t maskPitch) {
  if (!open_frame(frame) || !pixels || pitch < size_t(frame->width) * 4) return false;
  if (mask && maskPitch < frame->width) return false;
  for (u32 i = 0; i < frame->lineCount; i++) {
    memcpy(frame->lines[i].pixels, reinterpret_cast<const u8*>(pixels) + i * pitch, size_t(frame->width) * 4);
    if (mask) memcpy(frame->lines[i].nativeMask, mask + i * maskPitch, frame->width);
  }
  return true;
}

// ---- Mode 7 transform and window marks ----

void SnesHdMode7Regs(const Ppu* ppu, SnesMode7Regs* out) {
  out->a = ppu->m7a;
  out->b = ppu->m7b;
  out->c = ppu->m7c;
  out->d = ppu->m7d;
  out->x = ppu->m7x;
  out->y = ppu->m7y;
  out->hofs = ppu->m7_hofs;
  out->vofs = ppu->m7_vofs;
}

namespace {
// Sign-extends 13 bits and ignores the bits above: 0x0FFF is 4095, 0x1000 is -4096 and 0x1FFF is
// -1.
inline int sign13(u16 v) { return (v & 0x1000) ? int(v & 0x1FFF) - 0x2000 : int(v & 0x1FFF); }
// Low 10 bits with the sign of bit 13.
inline int clip10(int v) { return (v & 0x2000) ? (v | ~0x3FF) : (v & 0x3FF); }
}  // namespace

void SnesMode7HdMakeTransform(SnesMode7HdTransform* out, const SnesMode7Regs* m7, u8 m7sel, int y) {
  if (!out || !m7) return;
  const f64 a = m7->a, b = m7->b, c = m7->c, d = m7->d;
  const int cx = sign13(m7->x), cy = sign13(m7->y);
  const int hc = clip10(sign13(m7->hofs) - cx), vc = clip10(sign13(m7->vofs) - cy);
  const int yy = (m7sel & 2) ? 255 - y : y;
  SnesMode7HdTransform t{};
  // The plane position of screen column 0 on this line: scroll relative to the centre, multiplied
  // by the matrix, then moved back by the centre.
  t.origin[0] = (a * hc + b * (vc + yy)) / 256.0 + cx;
  t.origin[1] = (c * hc + d * (vc + yy)) / 256.0 + cy;
  t.stepX[0] = a / 256.0;
  t.stepX[1] = c / 256.0;
  t.stepY[0] = b / 256.0;
  t.stepY[1] = d / 256.0;
  // Horizontal flip makes screen column x show column 255 - x, so the origin moves 255 steps along
  // and the step turns round. The origin has to move before the sign changes.
  if (m7sel & 1) {
    t.origin[0] += 255 * t.stepX[0];
    t.origin[1] += 255 * t.stepX[1];
    t.stepX[0] = -t.stepX[0];
    t.stepX[1] = -t.stepX[1];
  }
  // The origin already allows for the flip through yy. Only the direction within the line is left
  // to turn, for the sub-rows of scaled drawing.
  if (m7sel & 2) {
    t.stepY[0] = -t.stepY[0];
    t.stepY[1] = -t.stepY[1];
  }
  t.m7sel = m7sel;
  *out = t;
}

// ORs `bit` into the columns of each span whose window bit equals `hidden`. Marks of other layers
// in the same mask survive.
void PpuHdMarkWindow(u8* mask, const PpuWindows* spans, u8 bit, bool hidden) {
  if (!mask || !spans) return;
  // At most seven spans, so that edge k + 1 never goes past index 7.
  const int n = spans->nr < 8 ? spans->nr : 7;
  const u64 bits8 = u64(bit) * 0x0101010101010101ull;
  for (int k = 0; k < n; k++) {
    if ((((spans->mask >> k) & 1) != 0) != hidden) continue;
    int x0 = spans->edges[k], x1 = spans->edges[k + 1];
    // Spans may reach beyond the line buffers; clamped like this, the index into the mask stays
    // between 0 and kPpuLineColumns - 1.
    if (x0 < -kPpuLineOrigin) x0 = -kPpuLineOrigin;
    if (x1 > kPpuLineColumns - kPpuLineOrigin) x1 = kPpuLineColumns - kPpuLineOrigin;
    u8* m = mask + kPpuLineOrigin;
    int x = x0;
    for (; x + 8 <= x1; x += 8) {  // eight columns per store
      u64 v;
      // memcpy because m + x need not be aligned for a u64. A span of 17 columns takes two of
      // these stores and one single byte.
      memcpy(&v, m + x, 8);
      v |= bits8;
      memcpy(m + x, &v, 8);
    }
    for (; x < x1; x++) m[x] |= bit;
  }
}

// ---- software drawing ----

namespace {

constexpr u8 kCwBitsMod[8] = {0, 255, 255, 0, 255, 0, 255, 0};

// Colour index of the Mode 7 plane at (X, Y) in plane pixels, -1 when transparent outside the plane.
int plane_pixel(const u16* vram, const SnesHdTilemap* t, const SnesHdLine& l, f64 X, f64 Y) {
  // Floor, not a plain cast: -0.5 belongs to pixel -1, while a cast would give 0 and double the
  // pixels around the origin.
  i64 px = i64(std::floor(X)), py = i64(std::floor(Y));
  if (t) {
    px += l.tilemapOffset[0];
    py += l.tilemapOffset[1];
    // The mask also wraps negative positions: px = -1 in a map 128 cells wide is cell 127, pixel
    // 7. With a tilemap the plane repeats whatever m7sel says.
    const u32 tx = u32(px >> 3) & (t->width - 1), ty = u32(py >> 3) & (t->height - 1);
    const u32 tile = t->cells[size_t(ty) * t->width + tx];
    // In Mode 7 the high byte of a VRAM word holds the pixel, 64 words to a tile, and the low byte
    // holds the map.
    return vram[(tile * 64 + (py & 7) * 8 + (px & 7)) & 0x7FFF] >> 8;
  }
  u32 tile;
  // Bit 7 of m7sel stops the plane from repeating. Outside it, bit 6 then chooses between tile 0
  // everywhere and transparent; with bit 7 clear the position wraps at 1024.
  if ((l.m7sel & 0x80) && (px < 0 || px > 1023 || py < 0 || py > 1023)) {
    if (!(l.m7sel & 0x40)) return -1;
    tile = 0;
  } else {
    tile = vram[((((py >> 3) & 127) * 128) + ((px >> 3) & 127)) & 0x7FFF] & 0xFF;
  }
  return vram[(tile * 64 + (py & 7) * 8 + (px & 7)) & 0x7FFF] >> 8;
}

// Pixel code of one screen (BG1 0x5000 + colour, sprites by their code, backdrop 0x0500).
u16 screen_code(const SnesHdLine& l, u32 column, int bg1, u8 bg_bit, u8 obj_bit) {
  u16 code = kPpuBackdropCode;
  const u8 m = l.windowMask[column];
  // Both 0, the transparent colour, and -1, outside the plane, leave the backdrop in place.
  if ((m & bg_bit) && bg1 > 0) code = u16(0x5000 | bg1);
  const u16 obj = l.objEntries[column];
  // Priority is a plain comparison of codes: sprite code 0x6421 beats a BG1 pixel at 0x5012, while
  // 0x3421 loses to it but still beats the backdrop at 0x0500.
  if ((m & obj_bit) && (obj & 0x0D00) == 0x0400 && (obj & 0xFF) && obj > code) code = obj;
  return code;
}

u16 code_colour(const SnesHdLine& l, u32 column, u16 code) {
  const u32 source = (code >> 8) & 0xF;
  // Sprites take the colour resolved at capture, so that extra colours reach the screen; source 5
  // is the backdrop.
  if (source == 4 || source == 6) return l.objColors[column];
  if (source == 5) return l.cgram[0];
  return l.cgram[code & 0xFF];
}

// Widens 5 bits to 8 and applies the brightness in one shift. At brightness 15 the value 31 gives
// 255 and 16 gives 132; brightness 0 gives black.
inline u32 expand(u32 i, u32 b) { return (((i << 3) | (i >> 2)) * b * 4370) >> 16; }

u32 compose(const SnesHdLine& l, u32 column, int bg1) {
  const u16 main = screen_code(l, column, bg1, kSnesHdMaskBg1Main, kSnesHdMaskObjMain);
  const u16 colour = code_colour(l, column, main);
  const bool inside = (l.windowMask[column] & kSnesHdMaskColorWindow) != 0;
  // Two separate rules read the same window bit: bits 6-7 decide where the main colour is kept,
  // bits 4-5 where colour math applies.
  const u8 keep_r = l.cgwsel >> 6, math_r = (l.cgwsel >> 4) & 3;
  const bool keep = (((inside ? 1 : 0) & kCwBitsMod[keep_r]) ^ (kCwBitsMod[keep_r + 4] & 1)) != 0;
  const bool mathok = (((inside ? 1 : 0) & kCwBitsMod[math_r]) ^ (kCwBitsMod[math_r + 4] & 1)) != 0;
  const u32 source = (main >> 8) & 0xF;
  // Sprites with source 6 never take part in colour math; those with source 4 follow bit 4 of
  // cgadsub.
  const bool layer_math = source < 6 && ((l.cgadsub >> source) & 1);
  // Where the main colour is not kept it turns black before the math, so the addend can still
  // light the pixel.
  const u32 c = keep ? 31 : 0;
  u32 r = colour & 31 & c, g = (colour >> 5) & 31 & c, b = (colour >> 10) & 31 & c;
  bool half = false;
  if (mathok && layer_math) {
    u16 addend = l.fixedColor;
    half = (l.cgadsub & 0x40) != 0;
    if (l.cgwsel & 2) {
      const u16 sub = screen_code(l, column, bg1, kSnesHdMaskBg1Sub, kSnesHdMaskObjSub);
      // An empty sub screen leaves the fixed colour as the addend and also cancels the halving.
      if ((sub & 0xFF) == 0) half = false;
      else addend = code_colour(l, column, sub);
    }
    const u32 ar = addend & 31, ag = (addend >> 5) & 31, ab = (addend >> 10) & 31;
    if (l.cgadsub & 0x80) {
      r = r > ar ? r - ar : 0;
      g = g > ag ? g - ag : 0;
      b = b > ab ? b - ab : 0;
    } else {
      r += ar;
      g += ag;
      b += ab;
    }
  }
  // Halving comes before the limit of 31: 20 + 24 = 44 gives 22 when halved, and 31 when not.
  // Limiting first would darken the halved sum to 15.
  auto out = [&](u32 v) { return half ? expand(v >> 1, l.brightness) : expand(v > 31 ? 31 : v, l.brightness); };
  return (out(r) << 16) | (out(g) << 8) | out(b);
}

// A layered line's colour at screen column `col` (with its fraction) and line fraction `frac`.
u32 layered_pixel(const u16* vram, const SnesHdTilemap* t, const SnesHdLine& l, u32 fx, f64 col, f64 frac) {
  f64 X, Y;
  if (l.kind == kSnesHdLineMode7Float) {
    const f64* a = l.m7Affine;
    // The first four values give the origin and the column step at the top of the line, the last
    // four how much these change down to its bottom, so the step may vary within one line.
    X = a[0] + a[4] * frac + (a[2] + a[6] * frac) * col;
    Y = a[1] + a[5] * frac + (a[3] + a[7] * frac) * col;
  } else {
    X = (l.m7Origin[0] + l.m7StepX[0] * col + l.m7StepY[0] * frac) / 256.0;
    Y = (l.m7Origin[1] + l.m7StepX[1] * col + l.m7StepY[1] * frac) / 256.0;
  }
  return compose(l, fx, plane_pixel(vram, t, l, X, Y));
}

// Plane colour index of a kind 2 line at screen column `col` and line fraction `frac`.
inline int layered_index(const u16* vram, const SnesHdLine& l, f64 col, f64 frac) {
  // Must stay the same formula as the fixed-point branch of layered_pixel. It stops at the index,
  // so that the caller can skip compose while the index repeats.
  const f64 X = (l.m7Origin[0] + l.m7StepX[0] * col + l.m7StepY[0] * frac) / 256.0;
  const f64 Y = (l.m7Origin[1] + l.m7StepX[1] * col + l.m7StepY[1] * frac) / 256.0;
  return plane_pixel(vram, nullptr, l, X, Y);
}

u32 blend(u32 under, u32 over) {
  // Opacity 0 leaves the pixel alone and 255 replaces it exactly. In between, 200 over 100 at 128
  // gives (25600 + 12700) / 255 = 150.
  const u32 a = over >> 24;
  if (!a) return under;
  u32 o = 0;
  for (int sh = 0; sh < 24; sh += 8) {
    const u32 u = (under >> sh) & 0xFF, v = (over >> sh) & 0xFF;
    o |= ((v * a + u * (255 - a)) / 255) << sh;
  }
  return o;
}

}  // namespace

// Draws a window of the scaled frame. `x` and `y` are in scaled pixels and may be negative;
// whatever lies outside the frame becomes 0. The frame is only read.
bool SnesHdFrameRenderRegion(const SnesHdFrame* frame, u32 scale, i32 x, i32 y, u32 width, u32 height, u32* dst,
                             size_t pitch) {
  if (!frame || !frame->sealedFlag || frame->overflow || !dst || scale < 1 || scale > 64) return false;
  if (!width || !height || pitch < size_t(width) * 4) return false;
  // 64-bit, so that a window placed far out cannot overflow the position sums below.
  const i64 fw = i64(frame->width) * scale, fh = i64(frame->lineCount) * scale;
  for (u32 oy = 0; oy < height; oy++) {
    u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(dst) + size_t(oy) * pitch);
    const i64 py = i64(y) + oy;
    for (u32 ox = 0; ox < width; ox++) {
      const i64 px = i64(x) + ox;
      if (px < 0 || py < 0 || px >= fw || py >= fh) {
        row[ox] = 0;
        continue;
      }
      const u32 fx = u32(px / scale), ly = u32(py / scale);
      const SnesHdLine& l = frame->lines[ly];
      const i32 sc = l.screenX + i32(fx);
      // A pixels-only record as capture writes it has no edges (both 0): its
      // pixels are the whole drawn row, margins included.
      const bool edged = l.leftEdge < l.rightEdge || l.kind != kSnesHdLinePixels;
      u32 out;
      if (edged && (sc < l.leftEdge || sc >= l.rightEdge)) {
        out = 0;
      } else if (l.nativeMask[fx] || l.kind == kSnesHdLinePixels) {
        out = l.pixels[fx] & 0xFFFFFF;
      } else {
        // At scale 4, scaled pixel 10 is frame column 2 with fraction 0.5. Only the plane is
        // sampled at the fraction; windows and sprites keep the column's value.
        const f64 col = sc + f64(px % scale) / scale, frac = f64(py % scale) / scale;
        const SnesHdTilemap* t = l.tilemap ? frame->tilemaps[l.tilemap - 1] : nullptr;
        out = layered_pixel(frame->pictures[l.picture]->vram, t, l, fx, col, frac);
      }
      // The overlay also covers columns beyond the line's edges, where the colour below it is 0.
      row[ox] = blend(out, l.overlay[fx]);
    }
  }
  return true;
}

// Draws one line straight into the scaled surface without a frame. On false, the surface is left
// untouched.
bool SnesHdDrawMode7SurfaceLine(Ppu* ppu, int line) {
  if (!ppu) return false;
  const PpuMode7HdSurface& hd = ppu->mode7_hd;
  // The surface height counts frame lines, not scaled rows.
  if (!hd.pixels || line < 1 || u32(line) > hd.height || hd.scale < 2 || hd.scale > 64) return false;
  // The surface is the frame's row scaled up: one of another width has no column
  // of the frame for some of its pixels, or leaves pixels of earlier frames.
  const u32 W = 256 + 2u * ppu->margin_max;
  if (hd.width != W) return false;
  if (!layered_line(ppu, line, false)) return false;
  SnesHdLine& l = s_scratch;
  memset(&l, 0, sizeof(l));
  // Reads the unit's present registers, so this has to run while they still hold the state of
  // `line`.
  layered_fields(l, ppu, line, 0, W);
  l.kind = kSnesHdLineMode7;
  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  const u32 s = hd.scale;
  for (u32 r = 0; r < s; r++) {
    u32* row = reinterpret_cast<u32*>(reinterpret_cast<u8*>(hd.pixels) + (size_t(line - 1) * s + r) * hd.pitch);
    const f64 frac = f64(r) / s;
    for (u32 x = 0; x < W; x++) {
      const i32 sc = l.screenX + i32(x);
      // Within a column only the plane sample changes: compose each colour index once.
      int last = -2;
      u32 out = 0;
      for (u32 k = 0; k < s; k++) {
        if (sc < l.leftEdge || sc >= l.rightEdge) {
          row[x * s + k] = 0;
          continue;
        }
        const int idx = layered_index(vram, l, sc + f64(k) / s, frac);
        // -1 is a real index, transparent, so the start value is -2 and the first sample of a
        // column always composes.
        if (idx != last) {
          out = compose(l, x, idx);
          last = idx;
        }
        row[x * s + k] = out;
      }
    }
  }
  return true;
}

// ---- capture ----

SnesHdCapture* SnesHdCaptureCreate() { return static_cast<SnesHdCapture*>(calloc(1, sizeof(SnesHdCapture))); }

// Ties a capture to a unit in both directions. A null unit undoes the tie and drops the frames;
// binding the same unit and line count again keeps them.
bool SnesHdCaptureBind(SnesHdCapture* capture, Ppu* ppu, u32 lineCount) {
  if (!capture) return false;
  if (!ppu) {
    if (capture->ppu && capture->ppu->hd_capture == capture) capture->ppu->hd_capture = nullptr;
    destroy_frames(capture);
    *capture = SnesHdCapture{};
    return true;
  }
  if (lineCount < 1 || lineCount > kSnesHdMaxCaptureLines) return false;
  // A unit feeds one capture at a time, and another capture must be unbound first. Refusing here,
  // before any change, leaves the earlier binding as it was.
  if (ppu->hd_capture && ppu->hd_capture != capture) return false;
  if (capture->ppu != ppu || capture->lineCount != lineCount) {
    // The old unit must forget this capture, or it would go on sending its lines here.
    if (capture->ppu && capture->ppu->hd_capture == capture) capture->ppu->hd_capture = nullptr;
    destroy_frames(capture);
    capture->lastLine = 0;
    capture->failed = 0;
  }
  capture->ppu = ppu;
  capture->lineCount = lineCount;
  ppu->hd_capture = capture;
  return true;
}

void SnesHdCaptureDestroy(SnesHdCapture* capture) {
  if (!capture) return;
  // Unbinding first clears the unit's pointer to the capture, which would dangle after the free.
  SnesHdCaptureBind(capture, nullptr, 0);
  free(capture);
}

// The frame stays owned by the capture. It ends when the last line of the next frame arrives, and
// on a reset, a rebind that changes something, or the end of the unit or capture.
const SnesHdFrame* SnesHdCaptureFrame(const SnesHdCapture* capture) { return capture ? capture->sealed : nullptr; }

void SnesHdCaptureReset(SnesHdCapture* capture) {
  if (!capture) return;
  destroy_frames(capture);
  capture->lastLine = 0;
  capture->failed = 0;
}

// For a unit about to be freed: clearing both directions keeps a later bind or destroy from
// reaching into it.
void SnesHdCaptureOnPpuFree(Ppu* ppu) {
  if (!ppu || !ppu->hd_capture) return;
  SnesHdCapture* c = ppu->hd_capture;
  if (c->ppu == ppu) {
    destroy_frames(c);
    c->ppu = nullptr;
    c->lastLine = 0;
    c->failed = 0;
  }
  ppu->hd_capture = nullptr;
}

bool PpuSetHdFrameCapture(Ppu* ppu, SnesHdFrame* frame) {
  if (!ppu) return false;
  // The frame is borrowed and never freed through the unit. Null ends the capture.
  if (frame && (frame->sealedFlag || frame->overflow)) return false;
  ppu->hd_frame_capture = frame;
  return true;
}

void SnesHdCaptureOnLineDrawn(Ppu* ppu, int line, bool live) {
  if (!ppu || line < 1 || line > int(kSnesHdMaxCaptureLines)) return;
  // This frame belongs to the caller and takes every line drawn outside a detached one, live or
  // not. Refusals are ignored.
  if (ppu->hd_frame_capture && ppu_detached_line_depth() == 0)
    SnesHdFrameCaptureLine(ppu->hd_frame_capture, u32(line - 1), ppu, line, 0, false);

  SnesHdCapture* c = ppu->hd_capture;
  if (!live || !c || ppu_guestScope() || ppu_detached_line_depth() != 0 || c->ppu != ppu || u32(line) > c->lineCount)
    return;
  const u32 W = 256 + 2u * ppu->margin_max;
  if (line == 1 || u32(line) <= c->lastLine || W != c->frameWidth) {
    SnesHdFrameDestroy(c->building);
    c->building = nullptr;
    c->failed = 0;
    c->frameWidth = W;
  }
  c->lastLine = u32(line);
  if (!ppu->target_pixels || W > kSnesHdMaxWidth || ppu->target_pitch < 4 * W) {
    c->failed = 1;
  } else if (!c->failed) {
    // The frame is created only at the first Mode 7 line, so a picture without one costs no
    // memory.
    if (!c->building && (ppu->bgmode & 7) == 7) {
      // Every line of a frame that seals is written whole, by line capture or
      // as a pixels-only record, so the line records need no zeroing.
      c->building = frame_create(W, c->lineCount, false);
      if (!c->building) c->failed = 1;
      // The lines before the first Mode 7 line keep their pixels only.
      for (int r = 0; c->building && r < line - 1 && !c->failed; r++) {
        memset(&s_scratch, 0, sizeof(s_scratch));
        s_scratch.kind = kSnesHdLinePixels;
        // The rows above are already drawn in the target: with the first Mode 7 line at 40, rows 0
        // to 38 are taken over here.
        memcpy(s_scratch.pixels, target_row(ppu, r), size_t(W) * 4);
        if (!SnesHdFrameSetLine(c->building, u32(r), &s_scratch)) c->failed = 1;
      }
    }
    if (c->building && !c->failed && !SnesHdFrameCaptureLine(c->building, u32(line - 1), ppu, line, 0, false))
      c->failed = 1;
  }
  // The previous frame goes even if the new one is not kept, so SnesHdCaptureFrame returns null
  // after a frame without Mode 7. A line skipped on the way is still unset and makes the seal
  // fail.
  if (u32(line) == c->lineCount) {
    SnesHdFrameDestroy(c->sealed);
    c->sealed = nullptr;
    SnesHdFrame* f = c->building;
    c->building = nullptr;
    // A frame is kept only when it holds at least one picture.
    if (f && !c->failed && f->pictureCount >= 1 && SnesHdFrameSeal(f)) c->sealed = f;
    else SnesHdFrameDestroy(f);
  }
}
