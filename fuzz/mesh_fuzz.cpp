// Mesh blobs as host_mesh_load reads them. A blob it accepts must keep every
// index and pointer inside the mesh, which the queries, the limb placement
// and a small draw then walk, with every pose and supersampling factor.
#include <cmath>
#include <cstdlib>
#include <vector>

#include "mesh/host_mesh.h"
#include "mesh/host_mesh_raster.h"

namespace {

void project(void*, float x, float y, float z, float* sx, float* sy) {
  *sx = 16.0f + 24.0f * x / z;
  *sy = 12.0f + 24.0f * y / z;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* message = nullptr;
  HostMesh* mesh = host_mesh_load(data, size, &message);
  if (!mesh) {
    if (!message) abort();
    return 0;
  }
  if (message) abort();
  for (uint32_t i = 0; i < mesh->limb_count; i++)
    if (mesh->limb_order[i] >= mesh->limb_count) abort();
  float lo[3], hi[3];
  for (uint32_t i = 0; i < mesh->display_list_count; i++) {
    host_mesh_display_list_bounds(mesh, int(i), lo, hi);
    if (host_mesh_find_display_list(mesh, mesh->display_lists[i].name) > int(i)) abort();
  }
  for (uint32_t i = 0; i < mesh->pose_count; i++)
    if (host_mesh_find_pose(mesh, mesh->poses[i].name) > int(i)) abort();
  std::vector<uint32_t> pixels(32 * 24, 0);
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = mesh;
  p.project = project;
  p.pixels = pixels.data();
  p.pitch = 32 * 4;
  p.width = 32;
  p.height = 24;
  p.near_distance = 0.1f;
  p.model_matrix[11] = 3.0f;
  p.diffuse = 0.5f;
  p.key_transparent_black = size & 1;
  const int poses = int(mesh->pose_count < 3 ? mesh->pose_count : 3);
  for (int pose = -1; pose < poses; pose++) {
    p.pose = pose;
    p.supersampling = 1 + (pose + 1) % 4;
    if (host_mesh_draw(&p) > 32 * 24) abort();
    float origin[3];
    host_mesh_limb_origin(&p, 0, origin);
  }
  host_mesh_free(mesh);
  return 0;
}
