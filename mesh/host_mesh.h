// Models made of rigid limbs: the validated in-memory form of a mesh blob, the
// draw parameters shared with the rasteriser, and the placement of the limb
// hierarchy for a pose. A loaded HostMesh is immutable and may be shared by
// concurrent draws; nothing here keeps global state.
#pragma once
#include <cstddef>
#include <cstdint>

struct HostMeshVertex {
  float x, y, z;
  float s, t;  // texture coordinates in texels
  int8_t nx, ny, nz;  // normal scaled by 127
  uint8_t r, g, b, a;
  uint8_t spare;
};
static_assert(sizeof(HostMeshVertex) == 28, "in-memory vertex layout");

struct HostMeshTexture {
  uint16_t width, height;
  uint8_t wrap_s, wrap_t;      // 0 repeat, 1 mirror, 2 clamp
  uint8_t period_s, period_t;  // repeat period as a power of two, 0: the size
  const uint32_t* texels;      // width x height, row by row, 0xAARRGGBB
};

struct HostMeshMaterial {
  uint32_t flags;  // HostMeshMaterialFlag bits
  int32_t texture;  // -1 for none
  uint8_t colour_1[4];  // red, green, blue, alpha
  uint8_t colour_2[4];
};
static_assert(sizeof(HostMeshMaterial) == 16, "material record as stored");

struct HostMeshTriangle {
  uint32_t material;
  HostMeshVertex v[3];
};

struct HostMeshDisplayList {
  char name[32];
  uint32_t first_triangle;
  uint32_t triangle_count;
};

struct HostMeshLimb {
  int32_t parent;        // -1 for a root
  int32_t display_list;  // -1 for none
  float translation[3];
  float rotation[3];  // rest rotation about x, y, z in degrees
};
static_assert(sizeof(HostMeshLimb) == 32, "limb record as stored");

struct HostMeshPose {
  char name[32];
  float offset[3];  // carried with the pose, not read by the renderer
  uint32_t first_value;
  const float* rotations;  // one x, y, z triple per limb, in limb order
};

struct HostMesh {
  uint32_t texture_count, material_count, triangle_count, display_list_count, limb_count, pose_count;
  HostMeshTexture* textures;
  HostMeshMaterial* materials;
  HostMeshTriangle* triangles;
  HostMeshDisplayList* display_lists;
  HostMeshLimb* limbs;
  HostMeshPose* poses;
  uint32_t* limb_order;  // every parent before its children
  float model_scale;     // carried; the renderer does not apply it
  float bind_min[3], bind_max[3];
  uint32_t* texel_array;
  float* pose_values;
  uint8_t* blob;
  size_t blob_size;
};

enum HostMeshMaterialFlag : uint32_t {
  kHostMeshTextured = 0x1,
  kHostMeshVertexColour = 0x2,
  kHostMeshLit = 0x4,
  kHostMeshColour1Rgb = 0x8,
  kHostMeshColour1Alpha = 0x10,
  kHostMeshColour2Rgb = 0x20,
  kHostMeshColour2Alpha = 0x40,
  kHostMeshAlphaBlend = 0x80,
  kHostMeshAlphaTest = 0x100,
  kHostMeshCullNonFacing = 0x200,
  kHostMeshCullFacing = 0x400,
  kHostMeshBilinear = 0x800,
  kHostMeshNoDepthWrite = 0x1000,
  kHostMeshNoDepthTest = 0x2000,
  kHostMeshAdditive = 0x4000,
  kHostMeshColourLerp = 0x8000,
};

// Maps a camera-space point (z: distance in front of the camera) to target pixels.
typedef void (*HostMeshProjectFn)(void* user, float x, float y, float z, float* screen_x, float* screen_y);
// May change a limb's display list, translation and rotation; returns whether it is visible.
typedef int (*HostMeshLimbFn)(void* user, int limb, int32_t* display_list, float* translation, float* rotation);

// An extra draw of one display list with its own camera-space matrix.
struct HostMeshInstance {
  int32_t display_list;
  float matrix[12];  // 3x4 row-major
  float alpha;
};

struct HostMeshDrawStats {
  uint32_t limbs_drawn;
  uint32_t triangles_submitted;
  uint32_t triangles_rasterised;
  uint32_t pixels_written;
  int32_t min_x, min_y, max_x, max_y;  // of the written pixels
};
static_assert(sizeof(HostMeshDrawStats) == 32, "statistics record");

inline constexpr int kHostMeshMaxInstances = 8;

struct HostMeshDrawParams {
  const HostMesh* mesh;
  int32_t pose;  // out of range: the rest rotations
  float model_matrix[12];  // 3x4 row-major, places the root limbs
  HostMeshProjectFn project;
  void* project_user;
  float near_distance;  // below 0.001 counts as 0.001
  HostMeshLimbFn limb_callback;
  void* limb_user;
  uint32_t* pixels;  // 0xAARRGGBB
  uint64_t pitch;    // bytes per row
  int32_t width, height;
  int32_t clip_x, clip_y, clip_width, clip_height;  // used when both sizes are at least 1
  int32_t supersampling;  // samples per pixel side, 1-4
  int32_t winding;        // non-zero swaps which triangles face
  float light_direction[3];
  float ambient;
  float diffuse;
  float tint[4];
  uint32_t key_transparent_black;
  const HostMeshInstance* instances;
  int32_t instance_count;  // at most 8 are used
  HostMeshDrawStats* stats;
};

struct HostMeshLimbPlacement {
  float world[12];  // 3x4 row-major
  int32_t display_list;
  uint32_t visible;
};

// A new mesh from a blob, or null with `message` (may be null) pointing to a constant text.
HostMesh* host_mesh_load(const void* blob, size_t size, const char** message);
void host_mesh_free(HostMesh* mesh);

int host_mesh_find_display_list(const HostMesh* mesh, const char* name);
int host_mesh_find_pose(const HostMesh* mesh, const char* name);
int host_mesh_display_list_bounds(const HostMesh* mesh, int index, float* min, float* max);

// out = the 3x3 rotation times scale with translation (or 0) as the last column.
void host_mesh_matrix_compose(float* out, const float* rotation, float scale, const float* translation);
void host_mesh_draw_params_init(HostMeshDrawParams* params);

// One placement per limb of the parameters' mesh into `placements`.
void place_limbs(const HostMeshDrawParams* params, HostMeshLimbPlacement* placements);
int host_mesh_limb_origin(const HostMeshDrawParams* params, int limb, float* point);

// Minimum and maximum corner of the rest-pose geometry (used by the loader).
void host_mesh_internal_bind_bounds(HostMesh* mesh);
