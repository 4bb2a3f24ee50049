// Mesh blob loader and limb placement: checks a blob field by field against
// its own size before anything is read through it, builds the immutable
// HostMesh from a private copy, and computes the per-limb world matrices of
// a pose. Keeps no global state and prints nothing.
#include "mesh/host_mesh.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mesh/mesh_blob.h"

using namespace mesh_blob;

namespace {

// Degrees to radians, in single precision as the placement uses it.
constexpr float kDegToRad = 0.017453292f;
// Applies to texture coordinates as well as positions; limb translations and rotations are only
// required to be finite.
constexpr float kMaxVertexMagnitude = 1000000.0f;

// Row-major 3x4, so elements 3, 7 and 11 are the translation column.
const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// isfinite turns away NaN and infinities, and the limit itself is still accepted.
bool plausible_float(float v) { return std::isfinite(v) && std::fabs(v) <= kMaxVertexMagnitude; }

// A record section fits when offset + count x record size stays inside the blob (64-bit sums).
bool section_fits(uint32_t offset, uint32_t count, size_t record, size_t size) {
  // The record counts are 32-bit, so without the casts a large offset plus a large product could
  // wrap round to a small, passing sum. An empty section must still have an aligned offset no
  // greater than the blob size.
  return offset % 4 == 0 && uint64_t(offset) + uint64_t(count) * record <= size;
}
// Takes a byte length instead of a record count. Requiring a multiple of 4 means the later
// division into 32-bit elements leaves no partial element at the end.
bool array_fits(uint32_t offset, uint32_t bytes, size_t size) {
  return offset % 4 == 0 && bytes % 4 == 0 && uint64_t(offset) + bytes <= size;
}

// a x b for 3x4 affine matrices (the implied bottom row is 0 0 0 1).
void mat_mul(const float* a, const float* b, float* out) {
  // The product is built in a local array, so out may be the same array as a or b.
  float r[12];
  for (int i = 0; i < 3; i++) {
    const float* ar = a + i * 4;
    for (int j = 0; j < 4; j++) {
      float v = ar[0] * b[j] + ar[1] * b[4 + j] + ar[2] * b[8 + j];
      // The implied bottom row of b is 0 0 0 1, so a's own translation enters only the last
      // column.
      if (j == 3) v += ar[3];
      r[i * 4 + j] = v;
    }
  }
  std::memcpy(out, r, sizeof r);
}

// translation x Rz x Ry x Rx, angles in degrees.
void local_matrix(const float* t, const float* rot, float* m) {
  // A point is turned about x first, then y, then z, and moved last. With rot = (0, 0, 90), cz is
  // about 0 and sz is 1, so m[0] = 0 and m[4] = 1: the x axis lands on +y.
  const float ax = rot[0] * kDegToRad, ay = rot[1] * kDegToRad, az = rot[2] * kDegToRad;
  const float cx = std::cos(ax), sx = std::sin(ax);
  const float cy = std::cos(ay), sy = std::sin(ay);
  const float cz = std::cos(az), sz = std::sin(az);
  m[0] = cz * cy;
  m[1] = cz * sy * sx - sz * cx;
  m[2] = cz * sy * cx + sz * sx;
  m[3] = t[0];
  m[4] = sz * cy;
  m[5] = sz * sy * sx + cz * cx;
  m[6] = sz * sy * cx - cz * sx;
  m[7] = t[1];
  m[8] = -sy;
  m[9] = cy * sx;
  m[10] = cy * cx;
  m[11] = t[2];
}

// The stored name need not be terminated. The last byte is overwritten with 0, so a name filling
// the whole field loses its final character.
void copy_name(char* dst, const uint8_t* src) {
  std::memcpy(dst, src, kNameSize);
  dst[kNameSize - 1] = 0;
}

// Steps from name to name by the size of the enclosing record. The first of several equal names
// wins, and a count of 0 gives -1. A query of kNameSize or more characters cannot match, because
// copy_name ends each stored name within the field.
int find_name(const char* names, size_t stride, uint32_t count, const char* name) {
  for (uint32_t i = 0; i < count; i++)
    if (std::strncmp(names + size_t(i) * stride, name, kNameSize) == 0) return int(i);
  return -1;
}

// Every array of the mesh gets at least one element so that empty sections
// still have a valid pointer.
template <class T>
T* alloc_array(uint32_t count) {
  // calloc zeroes the elements and returns null if the total size would overflow, so callers need
  // only the null test.
  return static_cast<T*>(std::calloc(count ? count : 1, sizeof(T)));
}

// Works at any stage of loading, since the mesh is zero-filled at creation and freeing a null
// pointer does nothing. The text must be a constant, as the caller receives the bare pointer.
HostMesh* fail(HostMesh* mesh, const char* text, const char** message) {
  host_mesh_free(mesh);
  if (message) *message = text;
  return nullptr;
}

}  // namespace

// Works in a fixed order: header, section bounds, arrays, records, limb order, poses, counts,
// bounds. Later steps index with values that earlier ones have checked, so moving a step forward
// can lead to reads outside an array.
HostMesh* host_mesh_load(const void* blob, size_t size, const char** message) {
  if (message) *message = nullptr;
  // kMinSize has to cover every header field read below, because those reads have no bounds check
  // of their own.
  if (!blob || size < kMinSize || size > kMaxSize)
    return fail(nullptr, "host_mesh: blob missing or implausible size", message);
  HostMesh* mesh = static_cast<HostMesh*>(std::calloc(1, sizeof(HostMesh)));
  if (!mesh) return fail(nullptr, "host_mesh: out of memory", message);
  mesh->blob = static_cast<uint8_t*>(std::malloc(size));
  if (!mesh->blob) return fail(mesh, "host_mesh: out of memory", message);
  // All later reads go through this copy, so the caller may change or release its blob afterwards
  // without affecting the checked values.
  std::memcpy(mesh->blob, blob, size);
  mesh->blob_size = size;
  const uint8_t* b = mesh->blob;

  if (std::memcmp(b + kMagicAt, kMagic, sizeof kMagic) != 0) return fail(mesh, "host_mesh: bad magic", message);
  if (rd_u32(b + kVersionAt) != kVersion) return fail(mesh, "host_mesh: unsupported version", message);
  const uint32_t n_tex = rd_u32(b + kTextureCountAt), n_mat = rd_u32(b + kMaterialCountAt),
                 n_tri = rd_u32(b + kTriangleCountAt), n_dl = rd_u32(b + kDisplayListCountAt),
                 n_limb = rd_u32(b + kLimbCountAt), n_pose = rd_u32(b + kPoseCountAt);
  // The cap must stay below a third of the 32-bit range, because the pose loop computes 3 * n_limb
  // in 32 bits.
  for (uint32_t n : {n_tex, n_mat, n_tri, n_dl, n_limb, n_pose})
    if (n > kMaxCount) return fail(mesh, "host_mesh: count out of range", message);
  // The match is exact, so a shortened blob and one with extra bytes at the end are both refused.
  if (rd_u32(b + kTotalSizeAt) != size) return fail(mesh, "host_mesh: total_size mismatch", message);
  const float scale = rd_f32(b + kModelScaleAt);
  if (!std::isfinite(scale) || !(scale > 0)) return fail(mesh, "host_mesh: bad model_scale", message);

  const uint32_t off_tex = rd_u32(b + kTextureOffsetAt), off_mat = rd_u32(b + kMaterialOffsetAt),
                 off_tri = rd_u32(b + kTriangleOffsetAt), off_dl = rd_u32(b + kDisplayListOffsetAt),
                 off_limb = rd_u32(b + kLimbOffsetAt), off_pose = rd_u32(b + kPoseOffsetAt);
  const uint32_t off_texel = rd_u32(b + kTexelOffsetAt), texel_bytes = rd_u32(b + kTexelBytesAt);
  const uint32_t off_value = rd_u32(b + kPoseValueOffsetAt), value_bytes = rd_u32(b + kPoseValueBytesAt);
  // Once this passes, any record below its section's count can be read without another bounds
  // check.
  if (!section_fits(off_tex, n_tex, kTextureSize, size) || !section_fits(off_mat, n_mat, kMaterialSize, size) ||
      !section_fits(off_tri, n_tri, kTriangleSize, size) || !section_fits(off_dl, n_dl, kDisplayListSize, size) ||
      !section_fits(off_limb, n_limb, kLimbSize, size) || !section_fits(off_pose, n_pose, kPoseSize, size) ||
      !array_fits(off_texel, texel_bytes, size) || !array_fits(off_value, value_bytes, size))
    return fail(mesh, "host_mesh: section out of bounds", message);
  // Textures and poses may be absent; the other four sections need at least one record.
  if (!n_mat || !n_limb || !n_dl || !n_tri) return fail(mesh, "host_mesh: empty mesh", message);

  const uint32_t n_texel = texel_bytes / 4;
  // For example, 44 bytes hold 11 floats, which are cut to 9, or three x, y, z triples.
  const uint32_t n_value = value_bytes / 4 / 3 * 3;  // whole triples only
  mesh->textures = alloc_array<HostMeshTexture>(n_tex);
  mesh->materials = alloc_array<HostMeshMaterial>(n_mat);
  mesh->triangles = alloc_array<HostMeshTriangle>(n_tri);
  mesh->display_lists = alloc_array<HostMeshDisplayList>(n_dl);
  mesh->limbs = alloc_array<HostMeshLimb>(n_limb);
  mesh->poses = alloc_array<HostMeshPose>(n_pose);
  mesh->limb_order = alloc_array<uint32_t>(n_limb);
  mesh->texel_array = alloc_array<uint32_t>(n_texel);
  mesh->pose_values = alloc_array<float>(n_value);
  if (!mesh->textures || !mesh->materials || !mesh->triangles || !mesh->display_lists || !mesh->limbs ||
      !mesh->poses || !mesh->limb_order || !mesh->texel_array || !mesh->pose_values)
    return fail(mesh, "host_mesh: out of memory", message);
  for (uint32_t i = 0; i < n_texel; i++) mesh->texel_array[i] = rd_u32(b + off_texel + size_t(i) * 4);
  // Values are not checked for finiteness here; the pose loop checks those that a pose refers to.
  for (uint32_t i = 0; i < n_value; i++) mesh->pose_values[i] = rd_f32(b + off_value + size_t(i) * 4);

  for (uint32_t i = 0; i < n_tex; i++) {
    const uint8_t* r = b + off_tex + size_t(i) * kTextureSize;
    HostMeshTexture& t = mesh->textures[i];
    t.width = rd_u16(r);
    t.height = rd_u16(r + 2);
    t.wrap_s = r[4];
    t.wrap_t = r[5];
    t.period_s = r[6];
    t.period_t = r[7];
    // Counted in texels from the start of the texel array, not in bytes.
    const uint32_t first = rd_u32(r + 8);
    // A 64 x 32 texture starting at texel 100 needs n_texel to be at least 2148.
    if (t.width < 1 || t.width > kMaxTextureSide || t.height < 1 || t.height > kMaxTextureSide ||
        t.wrap_s > kWrapClamp || t.wrap_t > kWrapClamp || t.period_s > kMaxPeriodExponent ||
        t.period_t > kMaxPeriodExponent || uint64_t(first) + uint64_t(t.width) * t.height > n_texel)
      return fail(mesh, "host_mesh: invalid texture record", message);
    // Borrowed from texel_array, so textures may share texels and none frees its own.
    t.texels = mesh->texel_array + first;
  }
  for (uint32_t i = 0; i < n_mat; i++) {
    const uint8_t* r = b + off_mat + size_t(i) * kMaterialSize;
    HostMeshMaterial& m = mesh->materials[i];
    m.flags = rd_u32(r);
    m.texture = rd_i32(r + 4);
    std::memcpy(m.colour_1, r + 8, 4);
    std::memcpy(m.colour_2, r + 12, 4);
    // -1 is accepted only while the textured flag is clear. The 64-bit comparison keeps a negative
    // index negative instead of converting it to a large unsigned number.
    if (m.texture < -1 || m.texture >= int64_t(n_tex) || ((m.flags & kHostMeshTextured) && m.texture < 0))
      return fail(mesh, "host_mesh: invalid material texture", message);
  }
  for (uint32_t i = 0; i < n_tri; i++) {
    const uint8_t* r = b + off_tri + size_t(i) * kTriangleSize;
    HostMeshTriangle& tri = mesh->triangles[i];
    tri.material = rd_u32(r);
    if (tri.material >= n_mat) return fail(mesh, "host_mesh: triangle material out of range", message);
    for (int k = 0; k < 3; k++) {
      const uint8_t* v = r + 4 + k * kVertexSize;
      HostMeshVertex& out = tri.v[k];
      out.x = rd_f32(v);
      out.y = rd_f32(v + 4);
      out.z = rd_f32(v + 8);
      out.s = rd_f32(v + 12);
      out.t = rd_f32(v + 16);
      if (!plausible_float(out.x) || !plausible_float(out.y) || !plausible_float(out.z) ||
          !plausible_float(out.s) || !plausible_float(out.t))
        return fail(mesh, "host_mesh: non-finite vertex", message);
      // The bytes are signed: 129 becomes -127, which stands for -1.0 at the scale of 127.
      out.nx = int8_t(v[kVertexNormalAt]);
      out.ny = int8_t(v[kVertexNormalAt + 1]);
      out.nz = int8_t(v[kVertexNormalAt + 2]);
      out.r = v[kVertexColourAt];
      out.g = v[kVertexColourAt + 1];
      out.b = v[kVertexColourAt + 2];
      out.a = v[kVertexColourAt + 3];
      out.spare = 0;
    }
  }
  for (uint32_t i = 0; i < n_dl; i++) {
    const uint8_t* r = b + off_dl + size_t(i) * kDisplayListSize;
    HostMeshDisplayList& dl = mesh->display_lists[i];
    copy_name(dl.name, r);
    dl.first_triangle = rd_u32(r + kNameSize);
    dl.triangle_count = rd_u32(r + kNameSize + 4);
    // An empty list may start exactly at n_tri, since it refers to no triangle.
    if (uint64_t(dl.first_triangle) + dl.triangle_count > n_tri)
      return fail(mesh, "host_mesh: display list range out of bounds", message);
  }
  for (uint32_t i = 0; i < n_limb; i++) {
    const uint8_t* r = b + off_limb + size_t(i) * kLimbSize;
    HostMeshLimb& l = mesh->limbs[i];
    l.parent = rd_i32(r);
    l.display_list = rd_i32(r + 4);
    bool finite = true;
    for (int k = 0; k < 3; k++) {
      l.translation[k] = rd_f32(r + 8 + k * 4);
      l.rotation[k] = rd_f32(r + 20 + k * 4);
      finite = finite && std::isfinite(l.translation[k]) && std::isfinite(l.rotation[k]);
    }
    // A parent may come later in the array than its child. Only a limb that is its own parent is
    // caught here; longer loops show up when the limb order is built.
    if (l.parent == int64_t(i) || l.parent < -1 || l.parent >= int64_t(n_limb) || l.display_list < -1 ||
        l.display_list >= int64_t(n_dl) || !finite)
      return fail(mesh, "host_mesh: invalid limb record", message);
  }

  // Limb order: passes in index order, each placing every limb whose parent is placed.
  {
    // With parents {2, -1, 1}, the first pass skips limb 0 and places 1 and then 2, and the second
    // places 0, giving the order 1, 2, 0.
    uint8_t* placed = static_cast<uint8_t*>(std::calloc(n_limb, 1));
    if (!placed) return fail(mesh, "host_mesh: out of memory", message);
    uint32_t done = 0;
    bool root = false;
    for (bool progress = true; done < n_limb && progress;) {
      // A pass that places nothing ends the loop; the limbs left over then belong to a cycle or
      // hang below one.
      progress = false;
      for (uint32_t i = 0; i < n_limb; i++) {
        if (placed[i]) continue;
        const int32_t p = mesh->limbs[i].parent;
        // The root test comes first so that placed is never indexed with -1.
        if (p == -1 || placed[p]) {
          root = root || p == -1;
          placed[i] = 1;
          mesh->limb_order[done++] = i;
          progress = true;
        }
      }
    }
    std::free(placed);
    if (done < n_limb) return fail(mesh, "host_mesh: limb parent cycle", message);
    if (!root) return fail(mesh, "host_mesh: no root limb", message);
  }

  for (uint32_t i = 0; i < n_pose; i++) {
    const uint8_t* r = b + off_pose + size_t(i) * kPoseSize;
    HostMeshPose& p = mesh->poses[i];
    copy_name(p.name, r);
    bool finite = true;
    for (int k = 0; k < 3; k++) {
      p.offset[k] = rd_f32(r + kNameSize + k * 4);
      finite = finite && std::isfinite(p.offset[k]);
    }
    p.first_value = rd_u32(r + kNameSize + 12);
    // Each pose needs one triple per limb: with 5 limbs and first_value 15, n_value must be at
    // least 30.
    if (!finite || p.first_value % 3 != 0 || uint64_t(p.first_value) + 3ull * n_limb > n_value)
      return fail(mesh, "host_mesh: invalid pose record", message);
    // Borrowed from pose_values and indexed by limb number, not by position in limb_order.
    p.rotations = mesh->pose_values + p.first_value;
    for (uint32_t k = 0; k < 3 * n_limb; k++)
      if (!std::isfinite(p.rotations[k])) return fail(mesh, "host_mesh: non-finite pose rotation", message);
  }

  mesh->texture_count = n_tex;
  mesh->material_count = n_mat;
  mesh->triangle_count = n_tri;
  mesh->display_list_count = n_dl;
  mesh->limb_count = n_limb;
  mesh->pose_count = n_pose;
  mesh->model_scale = scale;
  // Has to come last, because it places the limbs and reads the counts, limb_order, display lists
  // and triangles set above.
  host_mesh_internal_bind_bounds(mesh);
  return mesh;
}

// The texels and rotations pointers are not freed separately, as they point into texel_array and
// pose_values.
void host_mesh_free(HostMesh* mesh) {
  if (!mesh) return;
  std::free(mesh->textures);
  std::free(mesh->materials);
  std::free(mesh->triangles);
  std::free(mesh->display_lists);
  std::free(mesh->limbs);
  std::free(mesh->poses);
  std::free(mesh->limb_order);
  std::free(mesh->texel_array);
  std::free(mesh->pose_values);
  std::free(mesh->blob);
  std::free(mesh);
}

int host_mesh_find_display_list(const HostMesh* mesh, const char* name) {
  if (!mesh || !name) return -1;
  return find_name(mesh->display_lists[0].name, sizeof(HostMeshDisplayList), mesh->display_list_count, name);
}

// Taking poses[0] is valid even without poses, because alloc_array reserves one element. The -1
// for no match selects the rest rotations when used as the pose parameter.
int host_mesh_find_pose(const HostMesh* mesh, const char* name) {
  if (!mesh || !name) return -1;
  return find_name(mesh->poses[0].name, sizeof(HostMeshPose), mesh->pose_count, name);
}

// The box is in the list's own coordinates, before any limb matrix. For a bad index or an empty
// list the result is 0 and min and max are left untouched.
int host_mesh_display_list_bounds(const HostMesh* mesh, int index, float* min, float* max) {
  if (!mesh || index < 0 || uint32_t(index) >= mesh->display_list_count) return 0;
  const HostMeshDisplayList& dl = mesh->display_lists[index];
  if (!dl.triangle_count) return 0;
  // Inverted infinities let the first vertex set both corners.
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (uint32_t i = 0; i < dl.triangle_count; i++)
    for (const HostMeshVertex& v : mesh->triangles[dl.first_triangle + i].v) {
      const float p[3] = {v.x, v.y, v.z};
      for (int k = 0; k < 3; k++) {
        lo[k] = std::fmin(lo[k], p[k]);
        hi[k] = std::fmax(hi[k], p[k]);
      }
    }
  if (min) std::memcpy(min, lo, sizeof lo);
  if (max) std::memcpy(max, hi, sizeof hi);
  return 1;
}

// The translation is not scaled: a null rotation, scale 2 and translation (1, 2, 3) give the rows
// 2 0 0 1, 0 2 0 2 and 0 0 2 3.
void host_mesh_matrix_compose(float* out, const float* rotation, float scale, const float* translation) {
  if (!out) return;
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float* r = rotation ? rotation : identity;
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) out[i * 4 + j] = r[i * 3 + j] * scale;
    out[i * 4 + 3] = translation ? translation[i] : 0.0f;
  }
}

void host_mesh_draw_params_init(HostMeshDrawParams* params) {
  if (!params) return;
  *params = HostMeshDrawParams{};
  // Zero would select the first pose; -1 keeps the rest rotations.
  params->pose = -1;
  std::memcpy(params->model_matrix, kIdentity, sizeof kIdentity);
  params->supersampling = 1;
  params->light_direction[2] = -1.0f;
  params->ambient = 1.0f;
  for (float& t : params->tint) t = 1.0f;
}

// Needs a non-null mesh and room for limb_count placements. Results are stored by limb number,
// although the limbs are visited in limb_order.
void place_limbs(const HostMeshDrawParams* params, HostMeshLimbPlacement* placements) {
  const HostMesh* mesh = params->mesh;
  const bool posed = params->pose >= 0 && uint32_t(params->pose) < mesh->pose_count;
  for (uint32_t n = 0; n < mesh->limb_count; n++) {
    const uint32_t i = mesh->limb_order[n];
    const HostMeshLimb& limb = mesh->limbs[i];
    int32_t display_list = limb.display_list;
    float translation[3], rotation[3];
    // The callback gets copies to edit, so the mesh stays unchanged and can be shared by other
    // draws.
    std::memcpy(translation, limb.translation, sizeof translation);
    std::memcpy(rotation, posed ? mesh->poses[params->pose].rotations + size_t(i) * 3 : limb.rotation, sizeof rotation);
    int visible = 1;
    if (params->limb_callback) {
      visible = params->limb_callback(params->limb_user, int(i), &display_list, translation, rotation);
      // A callback's out-of-range list becomes -1, so a stored index is either valid or means
      // none.
      if (display_list < -1 || display_list >= int64_t(mesh->display_list_count)) display_list = -1;
    }
    float local[12];
    local_matrix(translation, rotation, local);
    HostMeshLimbPlacement& out = placements[i];
    // limb_order guarantees that the parent's world matrix is already written. Callback changes to
    // a limb therefore carry over to its children, while hiding it does not hide them.
    const float* parent = limb.parent < 0 ? params->model_matrix : placements[limb.parent].world;
    mat_mul(parent, local, out.world);
    out.display_list = display_list;
    out.visible = (visible != 0 && display_list >= 0) ? 1u : 0u;
  }
}

// Places the whole hierarchy, so the limb callback runs for every limb, not just the one asked
// for.
int host_mesh_limb_origin(const HostMeshDrawParams* params, int limb, float* point) {
  if (!params || !params->mesh || limb < 0 || uint32_t(limb) >= params->mesh->limb_count) return 0;
  HostMeshLimbPlacement* placements = alloc_array<HostMeshLimbPlacement>(params->mesh->limb_count);
  if (!placements) return 0;
  place_limbs(params, placements);
  // A limb's origin is the translation column of its world matrix: elements 3, 7 and 11.
  if (point)
    for (int k = 0; k < 3; k++) point[k] = placements[limb].world[k * 4 + 3];
  std::free(placements);
  return 1;
}

void host_mesh_internal_bind_bounds(HostMesh* mesh) {
  for (int k = 0; k < 3; k++) mesh->bind_min[k] = mesh->bind_max[k] = 0.0f;
  HostMeshLimbPlacement* placements = alloc_array<HostMeshLimbPlacement>(mesh->limb_count);
  // Without memory the box stays at zero and loading still succeeds.
  if (!placements) return;
  HostMeshDrawParams params;
  host_mesh_draw_params_init(&params);
  params.mesh = mesh;
  place_limbs(&params, placements);
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  bool any = false;
  for (uint32_t i = 0; i < mesh->limb_count; i++) {
    const int32_t d = mesh->limbs[i].display_list;
    // Limbs that draw nothing do not widen the box.
    if (d < 0 || !mesh->display_lists[d].triangle_count) continue;
    const float* m = placements[i].world;
    const HostMeshDisplayList& dl = mesh->display_lists[d];
    for (uint32_t t = 0; t < dl.triangle_count; t++)
      for (const HostMeshVertex& v : mesh->triangles[dl.first_triangle + t].v) {
        any = true;
        for (int k = 0; k < 3; k++) {
          const float p = m[k * 4] * v.x + m[k * 4 + 1] * v.y + m[k * 4 + 2] * v.z + m[k * 4 + 3];
          lo[k] = std::fmin(lo[k], p);
          hi[k] = std::fmax(hi[k], p);
        }
      }
  }
  std::free(placements);
  // With no vertices the corners stay at zero instead of taking the infinities.
  if (!any) return;
  for (int k = 0; k < 3; k++) {
    mesh->bind_min[k] = lo[k];
    mesh->bind_max[k] = hi[k];
  }
}
