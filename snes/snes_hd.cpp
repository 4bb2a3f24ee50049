// High-definition capture and its frame container: line capture from the
// picture unit, picture and tilemap deduplication, line validation, sealing and
// the read-only view, the Mode 7 transform of a line and window marks. The
// capture record drives frames line by line on the emulation thread; failures
// only refuse (false, null, -1) and never print.
#include "snes/snes_hd.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/fnv.h"
#include "snes/ppu.h"

namespace {

constexpr u64 kFrameBytes = 4272;
constexpr u64 kLineBytes = 14968;
constexpr u64 kPictureBytes = 65544;
constexpr u64 kTilemapBytes = 524304;

bool open_frame(const SnesHdFrame* f) { return f && !f->sealedFlag && !f->overflow; }

bool power_of_two(u32 v) { return v && !(v & (v - 1)); }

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
  if ((ppu->mosaic >> 4) && (ppu->mosaic & 1)) return false;
  if (ppu->line_enhancer) return false;
  if (ppu->hud_split & 0x80) return false;
  static const int kAll[] = {0, 1, 2, 3, 4};
  static const int kVariant[] = {0, 2, 3};
  const int* ks = overlayVariant ? kVariant : kAll;
  const int n = overlayVariant ? 3 : 5;
  for (int i = 0; i < n; i++)
    if (overlay_covers(ppu, ks[i], y)) return false;
  return true;
}

void layer_mask(u8* mask, Ppu* ppu, int layer, int y, u8 enable, u8 window_enable, u8 bit) {
  const u8 b = u8(1u << layer);
  if (!(enable & g_snes_ppu_dbg_layer_mask & b)) return;
  PpuWindows w;
  if (window_enable & b) PpuWindows_CalcWithExtra(&w, ppu, layer, y, ppu->margin_left, ppu->margin_right);
  else PpuWindows_Clear(&w, ppu, layer, y);
  PpuHdMarkWindow(mask, &w, bit, false);
}

void destroy_frames(SnesHdCapture* c) {
  SnesHdFrameDestroy(c->building);
  SnesHdFrameDestroy(c->sealed);
  c->building = nullptr;
  c->sealed = nullptr;
}

// Records a line into a frame: validated, then copied whole.
bool line_valid(const SnesHdFrame* f, const SnesHdLine* l) {
  if (l->kind < kSnesHdLinePixels || l->kind > kSnesHdLineMode7Float) return false;
  if (l->kind >= kSnesHdLineMode7 && l->picture >= f->pictureCount) return false;
  if (l->tilemap > f->tilemapCount) return false;
  if (l->brightness > 15) return false;
  if (l->kind == kSnesHdLineMode7Float) {
    const f64* a = l->m7Affine;
    for (int i = 0; i < 8; i++)
      if (std::isnan(a[i]) || std::fabs(a[i]) > 1e9) return false;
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
  if (l->kind >= kSnesHdLineMode7) {
    if (l->picture >= source->pictureCount) return false;
    int p = SnesHdFrameAddPicture(frame, source->pictures[l->picture]->vram);
    if (p < 0) return false;
    l->picture = u16(p);
  }
  if (l->tilemap) {
    if (l->tilemap > source->tilemapCount) return false;
    const SnesHdTilemap* t = source->tilemaps[l->tilemap - 1];
    int k = SnesHdFrameAddTilemap(frame, t->cells, t->width, t->height);
    if (k < 0) return false;
    l->tilemap = u16(k + 1);
  }
  return true;
}

SnesHdLine s_scratch;  // emulation thread only

}  // namespace

// ---- frame container ----

u64 SnesHdPictureHash(const u16* vram) {
  u64 h = kFnv64Basis;
  for (u32 i = 0; i < 32768; i++) h = (h ^ vram[i]) * kFnv64Prime;
  return h;
}

SnesHdFrame* SnesHdFrameCreate(u32 width, u32 lineCount) {
  if (width < 1 || width > kSnesHdMaxWidth || lineCount < 1 || lineCount > kSnesHdMaxLines) return nullptr;
  SnesHdFrame* f = static_cast<SnesHdFrame*>(calloc(1, sizeof(SnesHdFrame)));
  if (!f) return nullptr;
  f->lines = static_cast<SnesHdLine*>(calloc(lineCount, sizeof(SnesHdLine)));
  if (!f->lines) {
    free(f);
    return nullptr;
  }
  f->width = width;
  f->lineCount = lineCount;
  return f;
}

void SnesHdFrameDestroy(SnesHdFrame* frame) {
  if (!frame) return;
  for (u32 i = 0; i < frame->pictureCount; i++) free(frame->pictures[i]);
  for (u32 i = 0; i < frame->tilemapCount; i++) free(frame->tilemaps[i]);
  free(frame->lines);
  free(frame);
}

int SnesHdFrameAddPicture(SnesHdFrame* frame, const u16* vram) {
  if (!open_frame(frame) || !vram) return -1;
  const u64 h = SnesHdPictureHash(vram);
  for (u32 i = 0; i < frame->pictureCount; i++) {
    const SnesHdPicture* p = frame->pictures[i];
    if (p->hash == h && memcmp(p->vram, vram, sizeof(p->vram)) == 0) return int(i);
  }
  SnesHdPicture* p = nullptr;
  if (frame->pictureCount < kSnesHdMaxPictures) p = static_cast<SnesHdPicture*>(malloc(sizeof(SnesHdPicture)));
  if (!p) {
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
  if (!power_of_two(width) || width > 1024 || !power_of_two(height) || height > 512) return -1;
  const u64 bytes = u64(width) * height;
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
  memcpy(t->cells, cells, bytes);
  frame->tilemaps[frame->tilemapCount] = t;
  return int(frame->tilemapCount++);
}

bool SnesHdFrameSetLine(SnesHdFrame* frame, u32 index, const SnesHdLine* line) {
  if (!open_frame(frame) || !line || index >= frame->lineCount) return false;
  if (!line_valid(frame, line)) return false;
  if (&frame->lines[index] != line) memcpy(&frame->lines[index], line, sizeof(SnesHdLine));
  return true;
}

bool SnesHdFrameCaptureLine(SnesHdFrame* frame, u32 index, Ppu* ppu, int y, u32 x0, bool overlayVariant) {
  if (!open_frame(frame) || !ppu || y < 1 || y > int(kSnesHdMaxCaptureLines) || index >= frame->lineCount) return false;
  const u32 T = 256 + 2u * ppu->margin_max;
  if (!ppu->target_pixels || x0 > T || T - x0 < frame->width || ppu->target_pitch < 4 * T) return false;

  // The whole record is cleared; the planes that the capture fills are cleared
  // only beyond the frame's width.
  SnesHdLine& l = frame->lines[index];
  const u32 W = frame->width;
  memcpy(l.pixels, target_row(ppu, y - 1) + size_t(x0) * 4, size_t(W) * 4);
  memset(l.pixels + W, 0, size_t(1024 - W) * 4);
  memset(l.overlay, 0, sizeof(l.overlay));
  memset(l.objEntries, 0, sizeof(l.objEntries));
  memset(l.objColors, 0, sizeof(l.objColors));
  memset(l.cgram, 0, sizeof(l.cgram));
  memset(l.windowMask, 0, sizeof(l.windowMask));
  memset(l.nativeMask, 0, sizeof(l.nativeMask));
  memset(reinterpret_cast<u8*>(&l) + offsetof(SnesHdLine, m7Origin), 0, sizeof(SnesHdLine) - offsetof(SnesHdLine, m7Origin));
  l.kind = kSnesHdLinePixels;
  if (!layered_line(ppu, y, overlayVariant)) return true;

  u8 mask[kPpuLineColumns];
  memset(mask, 0, sizeof(mask));
  layer_mask(mask, ppu, 0, y, ppu->tm, ppu->tmw, kSnesHdMaskBg1Main);
  layer_mask(mask, ppu, 4, y, ppu->tm, ppu->tmw, kSnesHdMaskObjMain);
  layer_mask(mask, ppu, 0, y, ppu->ts, ppu->tsw, kSnesHdMaskBg1Sub);
  layer_mask(mask, ppu, 4, y, ppu->ts, ppu->tsw, kSnesHdMaskObjSub);
  PpuWindows cw;
  PpuWindows_CalcWithExtra(&cw, ppu, 5, y, ppu->margin_left, ppu->margin_right);
  PpuHdMarkWindow(mask, &cw, kSnesHdMaskColorWindow, true);

  const u16* vram = ppu->vram_view ? ppu->vram_view : ppu->vram;
  u32 picture;
  if (frame->pictureCount && frame->lastVram == vram && frame->lastVramChanges == ppu->vram_changes) {
    picture = frame->lastPicture;
  } else {
    int p = SnesHdFrameAddPicture(frame, vram);
    if (p < 0) return false;
    picture = u32(p);
    frame->lastVram = vram;
    frame->lastVramChanges = ppu->vram_changes;
    frame->lastPicture = picture;
  }

  SnesMode7Regs regs;
  SnesHdMode7Regs(ppu, &regs);
  SnesMode7HdTransform tr;
  SnesMode7HdMakeTransform(&tr, &regs, ppu->m7sel, y);
  for (int i = 0; i < 2; i++) {
    l.m7Origin[i] = i32(tr.origin[i] * 256.0);
    l.m7StepX[i] = i32(tr.stepX[i] * 256.0);
    l.m7StepY[i] = i32(tr.stepY[i] * 256.0);
  }
  l.m7sel = ppu->m7sel;
  l.screenX = i16(i32(x0) - ppu->margin_max);
  l.leftEdge = i16(-i32(ppu->margin_left));
  l.rightEdge = i16(256 + ppu->margin_right);
  l.picture = u16(picture);
  l.fixedColor = ppu->fixed_color;
  l.brightness = ppu->inidisp & 0x0F;
  l.cgwsel = ppu->cgwsel;
  l.cgadsub = ppu->cgadsub;
  memcpy(l.cgram, ppu->cgram, sizeof(l.cgram));

  // Columns beyond the line buffers stay empty: nothing is drawn there.
  const bool extras = ppu->extra_objects && ppu->extra_object_count;
  const i32 c0 = i32(x0) - ppu->margin_max + kPpuLineOrigin;
  const u32 i0 = c0 < 0 ? u32(-c0) : 0;
  const u32 i1 = c0 + i32(W) > kPpuLineColumns ? u32(kPpuLineColumns - c0) : W;
  if (i0 < i1) {
    memcpy(l.windowMask + i0, mask + c0 + i0, i1 - i0);
    memcpy(l.objEntries + i0, ppu->obj_line + c0 + i0, size_t(i1 - i0) * 2);
  }
  for (u32 i = i0; i < i1; i++) l.objColors[i] = ppu->cgram[l.objEntries[i] & 0xFF];
  if (extras) {
    for (u32 i = i0; i < i1; i++) {
      const u16 code = l.objEntries[i], extra = ppu->extra_color_line[c0 + i];
      if ((code & 0x0D00) == 0x0400 && (extra & 0x8000)) l.objColors[i] = u16(extra & 0x7FFF);
    }
  }
  l.kind = kSnesHdLineMode7;
  return true;
}

bool SnesHdFrameSeal(SnesHdFrame* frame) {
  if (!open_frame(frame)) return false;
  for (u32 i = 0; i < frame->lineCount; i++)
    if (frame->lines[i].kind == kSnesHdLineUnset) return false;
  frame->sealedFlag = 1;
  return true;
}

u64 SnesHdFrameBytes(const SnesHdFrame* frame) {
  if (!frame) return 0;
  return kFrameBytes + kLineBytes * frame->lineCount + kPictureBytes * frame->pictureCount +
         kTilemapBytes * frame->tilemapCount;
}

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

bool SnesHdFrameCopyLine(SnesHdFrame* frame, u32 index, const SnesHdFrame* source, u32 sourceLine, u32 column) {
  if (!open_frame(frame) || index >= frame->lineCount) return false;
  if (!source || !source->sealedFlag || source->overflow || sourceLine >= source->lineCount) return false;
  if (column >= source->width) return false;
  const SnesHdLine& s = source->lines[sourceLine];
  SnesHdLine& l = s_scratch;
  memcpy(&l, &s, sizeof(l));
  // Every per-column plane moves left by `column`; columns beyond the source are empty.
  const u32 n = source->width - column < frame->width ? source->width - column : frame->width;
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
  l.screenX = i16(s.screenX + i32(column));
  if (!adopt_resources(frame, source, &l)) return false;
  return SnesHdFrameSetLine(frame, index, &l);
}

bool SnesHdFrameCopyRows(SnesHdFrame* frame, u32 index, const SnesHdFrame* source) {
  if (!open_frame(frame) || !source || !source->sealedFlag || source->overflow) return false;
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

bool SnesHdFrameSetOverlay(SnesHdFrame* frame, const u32* pixels, size_t pitch) {
  if (!open_frame(frame) || !pixels || pitch < size_t(frame->width) * 4) return false;
  for (u32 i = 0; i < frame->lineCount; i++)
    memcpy(frame->lines[i].overlay, reinterpret_cast<const u8*>(pixels) + i * pitch, size_t(frame->width) * 4);
  return true;
}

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
  t.origin[0] = (a * hc + b * (vc + yy)) / 256.0 + cx;
  t.origin[1] = (c * hc + d * (vc + yy)) / 256.0 + cy;
  t.stepX[0] = a / 256.0;
  t.stepX[1] = c / 256.0;
  t.stepY[0] = b / 256.0;
  t.stepY[1] = d / 256.0;
  if (m7sel & 1) {
    t.origin[0] += 255 * t.stepX[0];
    t.origin[1] += 255 * t.stepX[1];
    t.stepX[0] = -t.stepX[0];
    t.stepX[1] = -t.stepX[1];
  }
  if (m7sel & 2) {
    t.stepY[0] = -t.stepY[0];
    t.stepY[1] = -t.stepY[1];
  }
  t.m7sel = m7sel;
  *out = t;
}

void PpuHdMarkWindow(u8* mask, const PpuWindows* spans, u8 bit, bool hidden) {
  if (!mask || !spans) return;
  const int n = spans->nr < 8 ? spans->nr : 7;
  const u64 bits8 = u64(bit) * 0x0101010101010101ull;
  for (int k = 0; k < n; k++) {
    if ((((spans->mask >> k) & 1) != 0) != hidden) continue;
    int x0 = spans->edges[k], x1 = spans->edges[k + 1];
    if (x0 < -kPpuLineOrigin) x0 = -kPpuLineOrigin;
    if (x1 > kPpuLineColumns - kPpuLineOrigin) x1 = kPpuLineColumns - kPpuLineOrigin;
    u8* m = mask + kPpuLineOrigin;
    int x = x0;
    for (; x + 8 <= x1; x += 8) {  // eight columns per store
      u64 v;
      memcpy(&v, m + x, 8);
      v |= bits8;
      memcpy(m + x, &v, 8);
    }
    for (; x < x1; x++) m[x] |= bit;
  }
}

// ---- capture ----

SnesHdCapture* SnesHdCaptureCreate() { return static_cast<SnesHdCapture*>(calloc(1, sizeof(SnesHdCapture))); }

bool SnesHdCaptureBind(SnesHdCapture* capture, Ppu* ppu, u32 lineCount) {
  if (!capture) return false;
  if (!ppu) {
    if (capture->ppu && capture->ppu->hd_capture == capture) capture->ppu->hd_capture = nullptr;
    destroy_frames(capture);
    *capture = SnesHdCapture{};
    return true;
  }
  if (lineCount < 1 || lineCount > kSnesHdMaxCaptureLines) return false;
  if (ppu->hd_capture && ppu->hd_capture != capture) return false;
  if (capture->ppu != ppu || capture->lineCount != lineCount) {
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
  SnesHdCaptureBind(capture, nullptr, 0);
  free(capture);
}

const SnesHdFrame* SnesHdCaptureFrame(const SnesHdCapture* capture) { return capture ? capture->sealed : nullptr; }

void SnesHdCaptureReset(SnesHdCapture* capture) {
  if (!capture) return;
  destroy_frames(capture);
  capture->lastLine = 0;
  capture->failed = 0;
}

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
  if (frame && (frame->sealedFlag || frame->overflow)) return false;
  ppu->hd_frame_capture = frame;
  return true;
}

void SnesHdCaptureOnLineDrawn(Ppu* ppu, int line, bool live) {
  if (!ppu || line < 1 || line > int(kSnesHdMaxCaptureLines)) return;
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
    if (!c->building && (ppu->bgmode & 7) == 7) {
      c->building = SnesHdFrameCreate(W, c->lineCount);
      if (!c->building) c->failed = 1;
      // The lines before the first Mode 7 line keep their pixels only.
      for (int r = 0; c->building && r < line - 1 && !c->failed; r++) {
        memset(&s_scratch, 0, sizeof(s_scratch));
        s_scratch.kind = kSnesHdLinePixels;
        memcpy(s_scratch.pixels, target_row(ppu, r), size_t(W) * 4);
        if (!SnesHdFrameSetLine(c->building, u32(r), &s_scratch)) c->failed = 1;
      }
    }
    if (c->building && !c->failed && !SnesHdFrameCaptureLine(c->building, u32(line - 1), ppu, line, 0, false))
      c->failed = 1;
  }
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
