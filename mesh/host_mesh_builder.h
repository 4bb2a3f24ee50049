// Collects textures, materials, triangles, display lists, limbs and poses and
// serialises them into one mesh blob that host_mesh_load accepts. Identical
// textures and materials are stored once; the triangles of a display list
// stay consecutive. Nothing is printed; refusals return -1 (as u32) or 0.
#pragma once
#include <cstddef>
#include <cstdint>

#include "mesh/host_mesh.h"

struct HostMeshBuilder;

inline constexpr uint32_t kHostMeshBuilderRefused = 0xFFFFFFFFu;

HostMeshBuilder* host_mesh_builder_create();
void host_mesh_builder_destroy(HostMeshBuilder* builder);

uint32_t host_mesh_builder_add_texture(HostMeshBuilder* builder, uint16_t width, uint16_t height, uint8_t wrap_s,
                                       uint8_t wrap_t, uint8_t period_s, uint8_t period_t, const uint32_t* texels);
// Colours are red, green, blue, alpha; null gives 0xFFFFFFFF.
uint32_t host_mesh_builder_add_material(HostMeshBuilder* builder, uint32_t flags, int32_t texture,
                                        const uint8_t* colour_1, const uint8_t* colour_2);
uint32_t host_mesh_builder_begin_display_list(HostMeshBuilder* builder, const char* name);
// Three vertices into the current display list: 1, or 0 when refused.
int host_mesh_builder_add_triangle(HostMeshBuilder* builder, uint32_t material, const HostMeshVertex* vertices);
uint32_t host_mesh_builder_add_limb(HostMeshBuilder* builder, int32_t parent, int32_t display_list,
                                    const float* translation, const float* rotation);
// `rotations` holds limb_count x, y, z triples (degrees); `offset` three carried floats (null: 0).
uint32_t host_mesh_builder_add_pose(HostMeshBuilder* builder, const char* name, const float* offset,
                                    const float* rotations, uint32_t limb_count);
void host_mesh_builder_set_model_scale(HostMeshBuilder* builder, float scale);

uint32_t host_mesh_builder_texture_count(const HostMeshBuilder* builder);
uint32_t host_mesh_builder_material_count(const HostMeshBuilder* builder);
uint32_t host_mesh_builder_triangle_count(const HostMeshBuilder* builder);
uint32_t host_mesh_builder_display_list_count(const HostMeshBuilder* builder);
uint32_t host_mesh_builder_limb_count(const HostMeshBuilder* builder);

// 1 with a new blob (free it with free) and its size, or 0 with `message`.
int host_mesh_builder_finish(HostMeshBuilder* builder, uint8_t** bytes, size_t* size, const char** message);

// The growable output buffer of the finish: 4,096 bytes on first use, doubling;
// after a failed allocation `failed` is set and further appends are ignored.
struct HostMeshOut {
  uint8_t* data;
  size_t size;
  size_t capacity;
  int failed;
};
void out_bytes(HostMeshOut* out, const void* bytes, size_t count);
void out_u32(HostMeshOut* out, uint32_t value);
void out_f32(HostMeshOut* out, float value);
