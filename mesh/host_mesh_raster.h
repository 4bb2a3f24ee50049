// Software rasteriser for loaded meshes: places the limbs for a pose, shades,
// clips at the near distance, projects through the caller's callback, and
// rasterises with perspective-correct attributes, depth and a per-material
// combiner into private supersampled buffers covering only the projected
// bounds, which are then resolved into the caller's 0xAARRGGBB image with
// coverage blending. Every draw owns its buffers: draws with their own
// parameters, targets and statistics may run concurrently.
#pragma once
#include <cstdint>

#include "mesh/host_mesh.h"

// Number of target pixels written; 0 when nothing was drawn or the parameters are unusable.
int host_mesh_draw(const HostMeshDrawParams* params);

// Per-vertex colour (red, green, blue, alpha in 0..1): the lighting intensity with
// kHostMeshLit, else the vertex colour; alpha is the vertex alpha.
void vertex_shade(const HostMeshDrawParams* params, uint32_t flags, const float* matrix, const HostMeshVertex* vertex,
                  float* rgba);

// Clips a triangle of nine-float vertices (x, y, z, s, t, r, g, b, a) against
// z = near; returns the number of vertices written to `out` (0-4).
int clip_near(const float triangle[3][9], float near_distance, float out[4][9]);

// One vertex ready for rasterisation: screen position in samples, 1/z, and
// s, t, r, g, b, a each divided by z.
struct HostMeshRasterVertex {
  float x, y;
  float inv_z;
  float attr[6];
};

// The working buffers of one draw and the parameters in use.
struct HostMeshRasterContext {
  const HostMeshDrawParams* params;  // with the alpha tint of the current instance
  const HostMesh* mesh;
  int width, height;  // in samples
  float* depth;
  uint32_t* colour;
  uint8_t* covered;
};

void raster_triangle(HostMeshRasterContext* context, const HostMeshMaterial* material, const HostMeshRasterVertex* a,
                     const HostMeshRasterVertex* b, const HostMeshRasterVertex* c, HostMeshDrawStats* stats);

// The texel at integer coordinates under the texture's wrap rules.
uint32_t texel(const HostMeshTexture* texture, int x, int y);
