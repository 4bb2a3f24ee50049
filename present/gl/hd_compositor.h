// High-definition layer compositor: redraws a captured frame (SnesHdFrame) on
// the GPU at up to 64 samples per native pixel in each direction, so the
// affine background layer is sampled at sub-pixel positions while sprites,
// colour maths, windows, brightness and the overlay follow the console's
// rules. The result is a texture the OpenGL presenter draws instead of the
// native frame. `SnesHdReferenceRender` is the same pixel rule on the CPU.
#pragma once
#include <cstddef>

#include "base/types.h"

struct SnesHdFrame;
struct SnesHdGpu;

struct SnesHdGpuResult {
  u32 texture;
  u32 width, height;
  bool visible_samples;
};

struct SnesHdGpuStats {
  u64 frames;
  u64 upload_bytes;  // of the last frame
  u64 gpu_upload_ns, gpu_draw_ns;
  u32 raster_width, raster_height, target_width, target_height;
  u64 resident_bytes;  // source layers x 65536 + 8 MiB
  u64 target_bytes;
  bool timing;
  u64 timed_frame;
};

// Null when OpenGL 3.3 or the needed limits are missing.
SnesHdGpu* SnesHdGpuCreate();
void SnesHdGpuDestroy(SnesHdGpu* gpu);
// Drops the picture and tilemap caches.
void SnesHdGpuReset(SnesHdGpu* gpu);
// The presenter's entry: draws the frame into the compositor's own texture, at
// the full target the budget allows or (visible samples) at exactly the target size.
bool SnesHdGpuRender(SnesHdGpu* gpu, const SnesHdFrame* frame, u32 scale, u32 target_width, u32 target_height,
                     bool visible_samples, u64 budget, const u32* native, size_t native_pitch, const u32* overlay,
                     size_t overlay_pitch, SnesHdGpuResult* result);
// Uploads and draws into the bound draw framebuffer at out_w x out_h.
bool SnesHdGpuDrawLayers(SnesHdGpu* gpu, const SnesHdFrame* frame, u32 scale, u32 out_w, u32 out_h,
                         const u32* native, size_t native_pitch, const u32* overlay, size_t overlay_pitch);
bool SnesHdGpuReadStats(SnesHdGpu* gpu, bool wait, SnesHdGpuStats* stats);
bool SnesHdGpuSupportsAffine(const SnesHdGpu* gpu);
// The full-target size SnesHdGpuRender would choose, without drawing.
bool SnesHdGpuAdmit(const SnesHdGpu* gpu, u32 width, u32 height, u32 scale, u64 budget, u32* out_w, u32* out_h);
void SnesHdGpuDraw(SnesHdGpu* gpu, const SnesHdFrame* frame, u32 scale, u32 width, u32 height);

// The full-target size rule on its own (max_texture: the GPU's limit).
bool SnesHdTargetSize(u32 width, u32 lines, u32 scale, u64 budget, u32 max_texture, u32* out_w, u32* out_h);

// The compositor's pixel rule on the CPU: out_w x out_h pixels (0xFFRRGGBB)
// of the frame sampled at `scale`, with optional native and overlay buffers
// in place of the lines' own. False for frames the compositor refuses.
bool SnesHdReferenceRender(const SnesHdFrame* frame, u32 scale, u32 out_w, u32 out_h, const u32* native,
                           size_t native_pitch, const u32* overlay, size_t overlay_pitch, u32* dst,
                           size_t dst_pitch);
