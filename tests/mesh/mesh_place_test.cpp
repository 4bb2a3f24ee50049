// Limb placement against an independent double-precision computation of the
// rotation rows, the pose selection, the limb callback, and the matrix and
// parameter helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mesh/host_mesh.h"
#include "tests/mesh/mesh_models.h"

using namespace meshtest;

namespace {

// translation x Rz x Ry x Rx in double, built from the three rotations
// themselves rather than from the written-out rows.
void reference_local(const float* t, const float* deg, double* m) {
  // Angles arrive in degrees in the order x, y, z. The product is Rz * Ry * Rx, so a point is
  // turned about x first and about z last; another order gives a different matrix as soon as two
  // angles are not zero.
  const double k = M_PI / 180.0;
  const double ax = deg[0] * k, ay = deg[1] * k, az = deg[2] * k;
  const double rx[9] = {1, 0, 0, 0, cos(ax), -sin(ax), 0, sin(ax), cos(ax)};
  const double ry[9] = {cos(ay), 0, sin(ay), 0, 1, 0, -sin(ay), 0, cos(ay)};
  const double rz[9] = {cos(az), -sin(az), 0, sin(az), cos(az), 0, 0, 0, 1};
  double zy[9], r[9];
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      zy[i * 3 + j] = 0;
      for (int q = 0; q < 3; q++) zy[i * 3 + j] += rz[i * 3 + q] * ry[q * 3 + j];
    }
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      r[i * 3 + j] = 0;
      for (int q = 0; q < 3; q++) r[i * 3 + j] += zy[i * 3 + q] * rx[q * 3 + j];
    }
  // Packs the result as three rows of four, with the translation in the last column, the layout of
  // HostMeshLimbPlacement::world.
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 3; j++) m[i * 4 + j] = r[i * 3 + j];
    m[i * 4 + 3] = t[i];
  }
}

// Product of two 3x4 matrices whose fourth row is taken as 0 0 0 1, which is why the translation
// of `a` is added in the last column only. `out` must not be `a` or `b`, because their elements
// are still read after the first row is written.
void reference_mul(const double* a, const double* b, double* out) {
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 4; j++) {
      double v = a[i * 4] * b[j] + a[i * 4 + 1] * b[4 + j] + a[i * 4 + 2] * b[8 + j];
      if (j == 3) v += a[i * 4 + 3];
      out[i * 4 + j] = v;
    }
}

// Walks up to the root by recursion, so it does not depend on parents being stored before their
// children. In the seeded model limb 0 asks for limb 2, which asks for limb 1, whose parent of -1
// brings in the model matrix.
void reference_world(const HostMesh* m, const float* model, int pose, int limb, double* out) {
  const HostMeshLimb& l = m->limbs[limb];
  // A pose holds three angles per limb. An index outside the poses selects the limb's own rest
  // rotation.
  const float* rot = (pose >= 0 && uint32_t(pose) < m->pose_count) ? m->poses[pose].rotations + limb * 3 : l.rotation;
  double local[12], parent[12];
  reference_local(l.translation, rot, local);
  if (l.parent < 0)
    for (int i = 0; i < 12; i++) parent[i] = model[i];
  else
    reference_world(m, model, pose, l.parent, parent);
  reference_mul(parent, local, out);
}


}  // namespace

TEST(MeshPlacement, MatchesTheDoublePrecisionHierarchyForEveryPose) {
  Loaded mesh(seeded_blob(2));
  ASSERT_NE(mesh.m, nullptr);
  HostMeshDrawParams p = params_of(mesh.m);
  // A model matrix with rotation, scale and translation.
  const float c = std::cos(0.3f), s = std::sin(0.3f);
  const float rot[9] = {c, 0, s, 0, 1, 0, -s, 0, c}, move[3] = {1.5f, -2, 10};
  host_mesh_matrix_compose(p.model_matrix, rot, 2.0f, move);
  // Row 0, column 2 is sin * scale, while the translation in element 11 stays 10: the scale must
  // not touch it.
  EXPECT_EQ(p.model_matrix[2], s * 2.0f);
  EXPECT_EQ(p.model_matrix[11], 10.0f);
  // The seeded model has two poses, so 0 and 1 are real and -1 and 2 lie just outside on either
  // side.
  for (int pose : {-1, 0, 1, 2}) {
    p.pose = pose;
    std::vector<HostMeshLimbPlacement> out(mesh.m->limb_count);
    place_limbs(&p, out.data());
    for (uint32_t limb = 0; limb < mesh.m->limb_count; limb++) {
      double want[12];
      reference_world(mesh.m, p.model_matrix, pose, int(limb), want);
      // The tolerance grows with the value, because float rounding does: an expected 10 allows
      // 2.2e-4, an expected 0 allows 2e-5.
      for (int i = 0; i < 12; i++)
        EXPECT_NEAR(out[limb].world[i], want[i], 2e-5 * (1 + std::fabs(want[i])))
            << "pose " << pose << " limb " << limb << " element " << i;
      EXPECT_EQ(out[limb].display_list, mesh.m->limbs[limb].display_list);
      // Limb 1 has display list -1, so the loop covers the invisible case too.
      EXPECT_EQ(out[limb].visible, mesh.m->limbs[limb].display_list >= 0 ? 1u : 0u);
    }
    float origin[3];
    ASSERT_EQ(host_mesh_limb_origin(&p, 0, origin), 1);
    EXPECT_EQ(origin[2], out[0].world[11]);
  }
  // Pose -1 and the pose count both mean the rest rotations: identical placements.
  std::vector<HostMeshLimbPlacement> rest(3), past(3), posed(3);
  // The same parameters are reused with only the pose changed, so a difference between the buffers
  // can come from nothing else.
  p.pose = -1;
  place_limbs(&p, rest.data());
  p.pose = int(mesh.m->pose_count);
  place_limbs(&p, past.data());
  p.pose = 0;
  place_limbs(&p, posed.data());
  EXPECT_EQ(std::memcmp(rest.data(), past.data(), sizeof(HostMeshLimbPlacement) * 3), 0);
  EXPECT_NE(std::memcmp(rest.data(), posed.data(), sizeof(HostMeshLimbPlacement) * 3), 0);

  float origin[3];
  // The model has limbs 0 to 2, so 3 and -1 are the nearest invalid numbers. They and null
  // parameters are answered with 0.
  EXPECT_EQ(host_mesh_limb_origin(&p, 3, origin), 0);
  EXPECT_EQ(host_mesh_limb_origin(&p, -1, origin), 0);
  EXPECT_EQ(host_mesh_limb_origin(nullptr, 0, origin), 0);
}

TEST(MeshPlacement, LimbCallbackChangesWhatALimbDrawsAndWhere) {
  Loaded mesh(seeded_blob(2));
  ASSERT_NE(mesh.m, nullptr);
  HostMeshDrawParams p = params_of(mesh.m);
  // One entry per limb, indexed by the limb number the callback receives.
  struct Change {
    int32_t display_list;
    int visible;
  } change[3] = {{5, 1}, {0, 1}, {-7, 1}};
  p.limb_user = change;
  // The lambda captures nothing so that it converts to a plain function pointer; its data arrives
  // through limb_user.
  p.limb_callback = [](void* user, int limb, int32_t* dl, float* t, float* rot) -> int {
    const Change& c = static_cast<Change*>(user)[limb];
    *dl = c.display_list;
    t[0] += 100.0f;
    // With the rotations zeroed and the default identity model matrix, the x translations simply
    // add up along the chain.
    rot[0] = rot[1] = rot[2] = 0;
    return c.visible;
  };
  std::vector<HostMeshLimbPlacement> out(3);
  place_limbs(&p, out.data());
  // Display list 5 of 3 and -7 are no display list.
  EXPECT_EQ(out[0].display_list, -1);
  // The callback returned 1 for this limb, yet without a valid display list it stays invisible.
  EXPECT_EQ(out[0].visible, 0u);
  EXPECT_EQ(out[1].display_list, 0);
  EXPECT_EQ(out[1].visible, 1u);
  EXPECT_EQ(out[2].display_list, -1);
  // Changed translations and rotations accumulate down the chain 1 -> 2 -> 0.
  EXPECT_FLOAT_EQ(out[1].world[3], 100.0f);
  // Limb 1 gives 0 + 100 and limb 2 adds -0.5 + 100, so 199.5. Limb 0 then adds 1 + 100, so 300.5.
  EXPECT_FLOAT_EQ(out[2].world[3], 200.0f - 0.5f);
  EXPECT_FLOAT_EQ(out[0].world[3], 300.0f + 1.0f - 0.5f);
  // Display list 0 is still valid here, so the callback's return value alone hides the limb.
  change[1].visible = 0;
  place_limbs(&p, out.data());
  EXPECT_EQ(out[1].visible, 0u);
}

TEST(MeshPlacement, DrawParameterDefaults) {
  HostMeshDrawParams p;
  // Filled with a non-zero pattern so that a default the initialiser forgets to write cannot pass
  // by chance.
  std::memset(&p, 0xAB, sizeof p);
  host_mesh_draw_params_init(&p);
  EXPECT_EQ(p.mesh, nullptr);
  EXPECT_EQ(p.pose, -1);
  const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(std::memcmp(p.model_matrix, identity, sizeof identity), 0);
  EXPECT_EQ(p.supersampling, 1);
  EXPECT_EQ(p.light_direction[2], -1.0f);
  EXPECT_EQ(p.ambient, 1.0f);
  EXPECT_EQ(p.diffuse, 0.0f);
  EXPECT_EQ(p.tint[3], 1.0f);
  EXPECT_EQ(p.pitch, 0u);
  EXPECT_EQ(p.instances, nullptr);
  // No result to check: the call passes by returning without a crash.
  host_mesh_draw_params_init(nullptr);
  // Without a translation the last column is 0.
  const float r[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  float m[12];
  host_mesh_matrix_compose(m, r, 0.5f, nullptr);
  // Halves of small whole numbers are exact in float, so the bytes can be compared.
  const float want[12] = {0.5f, 1, 1.5f, 0, 2, 2.5f, 3, 0, 3.5f, 4, 4.5f, 0};
  EXPECT_EQ(std::memcmp(m, want, sizeof want), 0);
}
