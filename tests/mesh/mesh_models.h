// Models for the mesh tests, benchmark and fuzz seeds, made with the builder:
// the minimal model, a seeded model touching every record kind (all wrap modes
// and periods, untextured and textured materials, a child stored before its
// parent, poses), and blob field access for corrupting finished blobs.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/host_mesh.h"
#include "mesh/host_mesh_builder.h"

namespace meshtest {

inline HostMeshVertex vtx(float x, float y, float z, float s = 0, float t = 0, uint32_t rgba = 0xFFFFFFFFu,
                          int8_t nx = 0, int8_t ny = 0, int8_t nz = -127) {
  HostMeshVertex v{};
  v.x = x;
  v.y = y;
  v.z = z;
  v.s = s;
  v.t = t;
  v.nx = nx;
  v.ny = ny;
  v.nz = nz;
  v.r = uint8_t(rgba >> 24);
  v.g = uint8_t(rgba >> 16);
  v.b = uint8_t(rgba >> 8);
  v.a = uint8_t(rgba);
  return v;
}

// The finished blob of a builder (empty with the message when refused); the builder is destroyed.
inline std::vector<uint8_t> finish(HostMeshBuilder* b, std::string* message = nullptr) {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  const char* msg = nullptr;
  std::vector<uint8_t> out;
  if (host_mesh_builder_finish(b, &bytes, &size, &msg)) out.assign(bytes, bytes + size);
  std::free(bytes);
  if (message) *message = msg ? msg : "";
  host_mesh_builder_destroy(b);
  return out;
}

// A loaded mesh (null when the blob is refused), freed with its holder.
struct Loaded {
  HostMesh* m = nullptr;
  Loaded() = default;
  explicit Loaded(const std::vector<uint8_t>& blob) : m(host_mesh_load(blob.data(), blob.size(), nullptr)) {}
  explicit Loaded(HostMesh* mesh) : m(mesh) {}
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() { host_mesh_free(m); }
  HostMesh* operator->() const { return m; }
  HostMesh* get() const { return m; }
};

// Gives the builder one root limb drawing display list 0, and finishes it.
inline std::vector<uint8_t> finish_with_root(HostMeshBuilder* b) {
  const float zero[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  return finish(b);
}

// One triangle of one untextured material in display list `name` on one root limb.
inline std::vector<uint8_t> one_triangle_blob(uint32_t flags, const uint8_t* colour, const HostMeshVertex* v,
                                              const char* name) {
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t m = host_mesh_builder_add_material(b, flags, -1, colour, nullptr);
  host_mesh_builder_begin_display_list(b, name);
  host_mesh_builder_add_triangle(b, m, v);
  return finish_with_root(b);
}

// One material, one display list "tri" with one triangle, one limb.
inline std::vector<uint8_t> minimal_blob() {
  const uint8_t red[4] = {0xFF, 0, 0, 0xFF};
  const HostMeshVertex v[3] = {vtx(0, 0, 0), vtx(1, 0, 0), vtx(0, 1, 0)};
  return one_triangle_blob(kHostMeshColour1Rgb, red, v, "tri");
}

// Default draw parameters for a mesh.
inline HostMeshDrawParams params_of(const HostMesh* mesh) {
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = mesh;
  return p;
}

// A gradient texture whose texels all differ.
inline std::vector<uint32_t> gradient(int w, int h, uint32_t seed = 0) {
  std::vector<uint32_t> t(size_t(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      t[size_t(y) * w + x] = 0xFF000000u | (uint32_t(x * 255 / (w > 1 ? w - 1 : 1)) << 16) |
                             (uint32_t(y * 255 / (h > 1 ? h - 1 : 1)) << 8) | ((seed * 37 + x * 3 + y * 5) & 0xFF);
  return t;
}

// Every record kind with varied values: three textures covering every wrap
// mode and several periods, textured and untextured materials, three display
// lists, three limbs with limb 0 the child of limb 2, and two poses.
inline std::vector<uint8_t> seeded_blob(uint32_t seed = 1) {
  HostMeshBuilder* b = host_mesh_builder_create();
  const std::vector<uint32_t> t0 = gradient(4, 2, seed), t1 = gradient(3, 5, seed + 1), t2 = gradient(100, 1, seed);
  host_mesh_builder_add_texture(b, 4, 2, 0, 1, 0, 1, t0.data());
  host_mesh_builder_add_texture(b, 3, 5, 2, 0, 10, 0, t1.data());
  host_mesh_builder_add_texture(b, 100, 1, 1, 2, 6, 3, t2.data());
  const uint8_t c1[4] = {10, 20, 30, 40}, c2[4] = {200, 150, 100, 250};
  host_mesh_builder_add_material(b, 0x2 | 0x8, -1, c1, c2);
  host_mesh_builder_add_material(b, 0x1 | 0x800 | 0x80, 2, c2, c1);
  host_mesh_builder_add_material(b, 0x1 | 0x4 | 0x8000, 1, nullptr, c1);
  for (int d = 0; d < 3; d++) {
    const std::string name = "list" + std::to_string(d);
    host_mesh_builder_begin_display_list(b, name.c_str());
    for (int t = 0; t <= d; t++) {
      const float k = float(seed + d * 3 + t);
      const HostMeshVertex v[3] = {vtx(-k, 0.5f, 2 + k, 0.25f, 1.5f, 0x11223344u * (t + 1), 5, -7, 100),
                                   vtx(k, -1.25f, 3, 99.5f, -3, 0x80FF20C0u, -127, 0, 1),
                                   vtx(0.125f, k, -4, -7.75f, 4, 0x01020304u + seed, 0, 127, -127)};
      host_mesh_builder_add_triangle(b, uint32_t((d + t) % 3), v);
    }
  }
  const float tr[3][3] = {{1, 2, 3}, {0, 0, 0}, {-0.5f, 4, 0.25f}};
  const float rot[3][3] = {{10, 20, 30}, {0, 0, 0}, {-45, 90, 180}};
  host_mesh_builder_add_limb(b, 2, 1, tr[0], rot[0]);
  host_mesh_builder_add_limb(b, -1, -1, tr[1], rot[1]);
  host_mesh_builder_add_limb(b, 1, 2, tr[2], rot[2]);
  const float pose_a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9}, pose_b[9] = {-90, 0, 45, 30, -30, 60, 0, 0, 360};
  const float off[3] = {0.5f, -1, 2};
  host_mesh_builder_add_pose(b, "wave", off, pose_a, 3);
  host_mesh_builder_add_pose(b, "a pose name longer than thirty-one characters", nullptr, pose_b, 3);
  host_mesh_builder_set_model_scale(b, 2.5f);
  return finish(b);
}

// A pinhole camera: focal length and centre in pixels.
struct Camera {
  double f = 80, cx = 48, cy = 36;
};

inline void perspective(void* user, float x, float y, float z, float* sx, float* sy) {
  const Camera* c = static_cast<const Camera*>(user);
  *sx = float(c->cx + c->f * x / z);
  *sy = float(c->cy + c->f * y / z);
}

inline HostMeshVertex cv(float x, float y, float z, uint32_t rgba, float s = 0, float t = 0) { return vtx(x, y, z, s, t, rgba); }

// Two limbs: a body of two coloured triangles and an arm quad on a child
// limb, posed by its only pose.
inline std::vector<uint8_t> two_limb_blob() {
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t m = host_mesh_builder_add_material(b, kHostMeshVertexColour, -1, nullptr, nullptr);
  host_mesh_builder_begin_display_list(b, "body");
  const HostMeshVertex body1[3] = {cv(-1, -1, 0, 0xFF2010FFu), cv(1, -1.2f, 0.3f, 0x10FF40FFu), cv(0.1f, 1.1f, -0.2f, 0x3050FFFFu)};
  const HostMeshVertex body2[3] = {cv(-1, -1, 0, 0xFF2010FFu), cv(0.1f, 1.1f, -0.2f, 0x3050FFFFu), cv(-1.3f, 0.8f, 0.6f, 0xE0E020FFu)};
  host_mesh_builder_add_triangle(b, m, body1);
  host_mesh_builder_add_triangle(b, m, body2);
  host_mesh_builder_begin_display_list(b, "arm");
  const HostMeshVertex arm1[3] = {cv(0, -0.2f, 0, 0xC040C0FFu), cv(1.4f, -0.25f, 0, 0x40C0C0FFu), cv(1.4f, 0.25f, 0.1f, 0xFFFFFFFFu)};
  const HostMeshVertex arm2[3] = {cv(0, -0.2f, 0, 0xC040C0FFu), cv(1.4f, 0.25f, 0.1f, 0xFFFFFFFFu), cv(0, 0.2f, 0, 0x000000FFu)};
  host_mesh_builder_add_triangle(b, m, arm1);
  host_mesh_builder_add_triangle(b, m, arm2);
  const float root_t[3] = {0, 0, 0}, root_r[3] = {0, 0, 0}, arm_t[3] = {1.0f, 0.3f, -0.4f}, arm_r[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b, -1, 0, root_t, root_r);
  host_mesh_builder_add_limb(b, 0, 1, arm_t, arm_r);
  const float pose[6] = {10, -25, 5, 20, 35, -40};
  host_mesh_builder_add_pose(b, "reach", nullptr, pose, 2);
  return finish(b);
}

// A textured quad spanning several texture periods in both directions.
inline std::vector<uint8_t> textured_quad_blob(uint8_t wrap, bool bilinear) {
  HostMeshBuilder* b = host_mesh_builder_create();
  // Neighbouring texels (also across the repeat seam) differ little, so
  // linear filtering at 8-bit weight precision stays within one step.
  std::vector<uint32_t> texels(16 * 8);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) {
      const uint32_t r = 40 + 20 * uint32_t(std::min(x, 16 - x)), g = 60 + 40 * uint32_t(std::min(y, 8 - y));
      const uint32_t bl = 100 + ((x * 7 + y * 13) & 0x1F);
      texels[size_t(y) * 16 + x] = 0xFF000000u | r << 16 | g << 8 | bl;
    }
  const uint32_t tex = host_mesh_builder_add_texture(b, 16, 8, wrap, wrap, 0, 0, texels.data());
  const uint32_t m = host_mesh_builder_add_material(b, kHostMeshTextured | kHostMeshVertexColour | (bilinear ? uint32_t(kHostMeshBilinear) : 0u),
                                                    int32_t(tex), nullptr, nullptr);
  host_mesh_builder_begin_display_list(b, "quad");
  const HostMeshVertex a = cv(-2, -1.5f, 0, 0xFFFFFFFFu, -9, -5), c = cv(2, -1.5f, 0, 0xFFE0C0FFu, 23, -5),
                       d = cv(2, 1.5f, 0, 0xFFFFFFFFu, 23, 13), e = cv(-2, 1.5f, 0, 0xC0E0FFFFu, -9, 13);
  const HostMeshVertex t1[3] = {a, c, d}, t2[3] = {a, d, e};
  host_mesh_builder_add_triangle(b, m, t1);
  host_mesh_builder_add_triangle(b, m, t2);
  const float zero[3] = {0, 0, 0}, tilt[3] = {-55, 20, 0};
  host_mesh_builder_add_limb(b, -1, 0, zero, tilt);
  return finish(b);
}

// A quad facing the camera at z = 4 and one through it along x = 0, z = 4 + x / 2:
// their intersection projects onto the column boundary at the camera's centre.
inline std::vector<uint8_t> crossing_quads_blob() {
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t m = host_mesh_builder_add_material(b, kHostMeshVertexColour, -1, nullptr, nullptr);
  host_mesh_builder_begin_display_list(b, "flat");
  const HostMeshVertex f[4] = {cv(-1.5f, -1, 4, 0xFF0000FFu), cv(1.5f, -1, 4, 0x00FF00FFu), cv(1.5f, 1, 4, 0x0000FFFFu),
                               cv(-1.5f, 1, 4, 0xFFFF00FFu)};
  const HostMeshVertex f1[3] = {f[0], f[1], f[2]}, f2[3] = {f[0], f[2], f[3]};
  host_mesh_builder_add_triangle(b, m, f1);
  host_mesh_builder_add_triangle(b, m, f2);
  host_mesh_builder_begin_display_list(b, "tilted");
  const HostMeshVertex g[4] = {cv(-1.2f, -0.8f, 3.4f, 0x808080FFu), cv(1.2f, -0.8f, 4.6f, 0xFF00FFFFu),
                               cv(1.2f, 0.8f, 4.6f, 0x00FFFFFFu), cv(-1.2f, 0.8f, 3.4f, 0xFFFFFFFFu)};
  const HostMeshVertex g1[3] = {g[0], g[1], g[2]}, g2[3] = {g[0], g[2], g[3]};
  host_mesh_builder_add_triangle(b, m, g1);
  host_mesh_builder_add_triangle(b, m, g2);
  const float zero[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  host_mesh_builder_add_limb(b, -1, 1, zero, zero);
  return finish(b);
}

inline uint32_t get_u32(const std::vector<uint8_t>& blob, size_t at) {
  return uint32_t(blob[at]) | uint32_t(blob[at + 1]) << 8 | uint32_t(blob[at + 2]) << 16 | uint32_t(blob[at + 3]) << 24;
}
inline void put_u32(std::vector<uint8_t>& blob, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) blob[at + i] = uint8_t(v >> (8 * i));
}
inline void put_f32(std::vector<uint8_t>& blob, size_t at, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  put_u32(blob, at, u);
}

}  // namespace meshtest
