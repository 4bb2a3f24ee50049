// High-definition capture: per visible line of a frame that shows Mode 7, what a
// renderer needs to redraw the Mode 7 background at a higher resolution (the
// composited line, the line's affine transform, a deduplicated VRAM picture,
// CGRAM, colour-math registers, the sprite line, window masks). Frames are
// filled line by line by the picture unit into an SnesHdFrame, sealed at the
// last line and kept in the SnesHdCapture that the desktop host binds to the
// unit; the compositor reads the last sealed frame through SnesHdView.
#pragma once
#include <cstddef>

#include "base/types.h"

typedef double f64;

struct Ppu;
struct PpuWindows;

constexpr u32 kSnesHdMaxWidth = 1024;
constexpr u32 kSnesHdMaxLines = 512;
constexpr u32 kSnesHdMaxPictures = 512;
constexpr u32 kSnesHdMaxTilemaps = 16;
constexpr u32 kSnesHdMaxCaptureLines = 240;
constexpr u32 kSnesHdTilemapBytes = 512 * 1024;

// Line kinds.
constexpr u8 kSnesHdLineUnset = 0;
constexpr u8 kSnesHdLinePixels = 1;
constexpr u8 kSnesHdLineMode7 = 2;       // fixed-point transform
constexpr u8 kSnesHdLineMode7Float = 3;  // floating-point transform (m7Affine)

// windowMask bits per column.
constexpr u8 kSnesHdMaskBg1Main = 1 << 0;
constexpr u8 kSnesHdMaskBg1Sub = 1 << 1;
constexpr u8 kSnesHdMaskObjMain = 1 << 2;
constexpr u8 kSnesHdMaskObjSub = 1 << 3;
constexpr u8 kSnesHdMaskColorWindow = 1 << 4;

struct SnesHdLine {
  u32 pixels[1024];    // the composited line (first `width` used)
  u32 overlay[1024];   // alpha in the top byte, 0 = none
  u16 objEntries[1024];
  u16 objColors[1024];  // BGR555 of each column's sprite pixel
  u16 cgram[256];
  u8 windowMask[1024];
  u8 nativeMask[1024];  // non-zero: show `pixels` unchanged
  i32 m7Origin[2];      // plane position of screen column 0, 8 fractional bits
  i32 m7StepX[2];       // per screen column
  i32 m7StepY[2];       // per line
  i16 screenX;          // screen column of pixels[0]
  i16 leftEdge;         // first screen column with picture
  i16 rightEdge;        // one past the last
  u16 picture;
  u16 fixedColor;
  u8 kind;
  u8 m7sel;
  u8 brightness;
  u8 cgwsel;
  u8 cgadsub;
  f64 m7Affine[8];  // X0, Y0, dX/dx, dY/dx, dX/dy, dY/dy, d2X/dxdy, d2Y/dxdy
  i32 tilemapOffset[2];
  u16 tilemap;  // tilemap number + 1, 0 = none
};
static_assert(sizeof(SnesHdLine) == 14968);

struct SnesHdPicture {
  u64 hash;
  u16 vram[32768];
};
static_assert(sizeof(SnesHdPicture) == 65544);

struct SnesHdTilemap {
  u64 hash;
  u32 width;
  u32 height;
  u8 cells[kSnesHdTilemapBytes];
};
static_assert(sizeof(SnesHdTilemap) == 524304);

struct SnesHdFrame {
  u32 width;
  u32 lineCount;
  u32 pictureCount;
  u8 sealedFlag;
  u8 overflow;
  SnesHdLine* lines;
  SnesHdPicture* pictures[kSnesHdMaxPictures];
  u32 tilemapCount;
  SnesHdTilemap* tilemaps[kSnesHdMaxTilemaps];
  const u16* lastVram;
  u32 lastVramChanges;
  u32 lastPicture;
};
static_assert(sizeof(SnesHdFrame) == 4272);

struct SnesHdView {
  u32 width;
  u32 lineCount;
  u32 pictureCount;
  u32 reserved0;
  const SnesHdLine* lines;
  SnesHdPicture* const* pictures;
  u64 totalBytes;
  u32 tilemapCount;
  u32 reserved1;
  SnesHdTilemap* const* tilemaps;
};

struct SnesHdCapture {
  Ppu* ppu;
  SnesHdFrame* building;
  SnesHdFrame* sealed;
  u32 lineCount;
  u32 frameWidth;
  u32 lastLine;
  u8 failed;
};

struct SnesMode7HdTransform {
  f64 origin[2];
  f64 stepX[2];
  f64 stepY[2];
  u8 m7sel;
  u8 reserved[7];
};

// Mode 7 registers in the order the transform reads them: M7A, M7B, M7C, M7D,
// M7X, M7Y, M7HOFS, M7VOFS.
struct SnesMode7Regs {
  i16 a, b, c, d;
  u16 x, y;
  u16 hofs, vofs;
};

// ---- capture (desktop host and picture unit) ----
SnesHdCapture* SnesHdCaptureCreate();
bool SnesHdCaptureBind(SnesHdCapture* capture, Ppu* ppu, u32 lineCount);
void SnesHdCaptureDestroy(SnesHdCapture* capture);
const SnesHdFrame* SnesHdCaptureFrame(const SnesHdCapture* capture);
// Destroys both frames and clears the line counters; the binding stays.
void SnesHdCaptureReset(SnesHdCapture* capture);
// The picture unit is going away: drop the frames of its capture and unbind it.
void SnesHdCaptureOnPpuFree(Ppu* ppu);
// The picture unit has drawn `line` (1-240): feeds its frame capture and the
// bound capture. Called at the end of the line pipeline, after the Mode 7 surface.
void SnesHdCaptureOnLineDrawn(Ppu* ppu, int line, bool live);
bool PpuSetHdFrameCapture(Ppu* ppu, SnesHdFrame* frame);

// ---- frame container ----
SnesHdFrame* SnesHdFrameCreate(u32 width, u32 lineCount);
void SnesHdFrameDestroy(SnesHdFrame* frame);
int SnesHdFrameAddPicture(SnesHdFrame* frame, const u16* vram);
int SnesHdFrameAddTilemap(SnesHdFrame* frame, const u8* cells, u32 width, u32 height);
bool SnesHdFrameSetLine(SnesHdFrame* frame, u32 index, const SnesHdLine* line);
bool SnesHdFrameCaptureLine(SnesHdFrame* frame, u32 index, Ppu* ppu, int y, u32 x0, bool overlayVariant);
bool SnesHdFrameSeal(SnesHdFrame* frame);
bool SnesHdFrameView(const SnesHdFrame* frame, SnesHdView* view);
// Line `sourceLine` of a sealed frame, shifted left by `column`, into line `index`.
bool SnesHdFrameCopyLine(SnesHdFrame* frame, u32 index, const SnesHdFrame* source, u32 sourceLine, u32 column);
// Every line of a sealed frame of the same width.
bool SnesHdFrameCopyRows(SnesHdFrame* frame, u32 index, const SnesHdFrame* source);
bool SnesHdFrameSetOverlay(SnesHdFrame* frame, const u32* pixels, size_t pitch);
bool SnesHdFrameSetNative(SnesHdFrame* frame, const u32* pixels, size_t pitch, const u8* mask, size_t maskPitch);
// Software drawing of a sealed frame at an integer scale 1-64: output pixels
// [x, x + width) x [y, y + height) of the scaled frame into dst (0x00RRGGBB).
bool SnesHdFrameRenderRegion(const SnesHdFrame* frame, u32 scale, i32 x, i32 y, u32 width, u32 height, u32* dst,
                             size_t pitch);
// Draws a line into the unit's bound Mode 7 surface (at least 2x) by sampling the
// plane between native pixels; false, with nothing drawn, when the surface is
// not bound, not as wide as the frame (256 + 2 x margin_max) or the line cannot
// be redrawn (the same rules as layered capture).
bool SnesHdDrawMode7SurfaceLine(Ppu* ppu, int line);

// FNV-1a 64 over VRAM words, each word folded in whole.
u64 SnesHdPictureHash(const u16* vram);
// Accounted size of a frame as the view reports it.
u64 SnesHdFrameBytes(const SnesHdFrame* frame);

// ---- Mode 7 transform and window marks ----
void SnesHdMode7Regs(const Ppu* ppu, SnesMode7Regs* out);
void SnesMode7HdMakeTransform(SnesMode7HdTransform* out, const SnesMode7Regs* m7, u8 m7sel, int y);
// ORs `bit` into mask[column + 272] over every span whose hidden flag equals `hidden`.
void PpuHdMarkWindow(u8* mask, const PpuWindows* spans, u8 bit, bool hidden);
