// The rasteriser on analytic scenes whose every pixel is known: coverage at
// each supersampling factor, keying, shared edges, blending, depth flags,
// texture addressing, the combiner, lighting, near clipping and parameter
// refusals; plus one golden picture of a posed, textured, lit model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mesh/host_mesh.h"
#include "mesh/host_mesh_raster.h"
#include "tests/mesh/mesh_models.h"
#include "tests/support/png.h"
#include "tests/support/support.h"

using namespace meshtest;

namespace {

// Camera space straight to pixels: x and y are the target position.
void flat_project(void*, float x, float y, float, float* sx, float* sy) {
  *sx = x;
  *sy = y;
}

struct Quad {
  float x0, y0, x1, y1, z;
  uint32_t material;
  uint32_t rgba = 0xFFFFFFFFu;
};

struct MaterialDef {
  uint32_t flags;
  uint32_t colour_1 = 0xFFFFFFFFu;  // 0xRRGGBBAA
  uint32_t colour_2 = 0xFFFFFFFFu;
  int texture = -1;
};

void rgba_bytes(uint32_t c, uint8_t* out) {
  out[0] = uint8_t(c >> 24);
  out[1] = uint8_t(c >> 16);
  out[2] = uint8_t(c >> 8);
  out[3] = uint8_t(c);
}

HostMesh* build_quads(const std::vector<MaterialDef>& mats, const std::vector<Quad>& quads,
                      const std::vector<std::vector<uint32_t>>& textures = {}, int tex_w = 0, int tex_h = 0,
                      uint8_t wrap = 0) {
  HostMeshBuilder* b = host_mesh_builder_create();
  for (const auto& t : textures) host_mesh_builder_add_texture(b, uint16_t(tex_w), uint16_t(tex_h), wrap, wrap, 0, 0, t.data());
  std::vector<uint32_t> ids;
  for (const MaterialDef& m : mats) {
    uint8_t c1[4], c2[4];
    rgba_bytes(m.colour_1, c1);
    rgba_bytes(m.colour_2, c2);
    ids.push_back(host_mesh_builder_add_material(b, m.flags, m.texture, c1, c2));
  }
  const float zero[3] = {0, 0, 0};
  for (size_t i = 0; i < quads.size(); i++) {
    const Quad& q = quads[i];
    host_mesh_builder_begin_display_list(b, ("q" + std::to_string(i)).c_str());
    const HostMeshVertex a = vtx(q.x0, q.y0, q.z, 0, 0, q.rgba), bb = vtx(q.x1, q.y0, q.z, float(tex_w), 0, q.rgba),
                         c = vtx(q.x1, q.y1, q.z, float(tex_w), float(tex_h), q.rgba),
                         d = vtx(q.x0, q.y1, q.z, 0, float(tex_h), q.rgba);
    const HostMeshVertex t1[3] = {a, bb, c}, t2[3] = {a, c, d};
    host_mesh_builder_add_triangle(b, ids[q.material], t1);
    host_mesh_builder_add_triangle(b, ids[q.material], t2);
    host_mesh_builder_add_limb(b, -1, int32_t(i), zero, zero);
  }
  const std::vector<uint8_t> blob = finish(b);
  return host_mesh_load(blob.data(), blob.size(), nullptr);
}

struct Target {
  int w, h;
  std::vector<uint32_t> px;
  Target(int width, int height, uint32_t fill) : w(width), h(height), px(size_t(width) * height, fill) {}
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

HostMeshDrawParams params_for(const HostMesh* mesh, Target& t, int ss = 1) {
  HostMeshDrawParams p = params_of(mesh);
  p.project = flat_project;
  p.pixels = t.px.data();
  p.pitch = uint64_t(t.w) * 4;
  p.width = t.w;
  p.height = t.h;
  p.supersampling = ss;
  return p;
}

uint32_t channel_lerp(uint32_t dst, uint32_t src, float c) {
  uint32_t out = 0xFF000000u;
  for (int s = 0; s < 24; s += 8) {
    const float d = float((dst >> s) & 0xFF) / 255.0f, v = float((src >> s) & 0xFF) / 255.0f;
    out |= uint32_t((d + (v - d) * c) * 255.0f + 0.5f) << s;
  }
  return out;
}

}  // namespace

TEST(MeshRaster, FullTargetQuadIsExactAndClipRectangleHolds) {
  Loaded s;
  s.m = build_quads({{kHostMeshVertexColour}}, {{0, 0, 16, 8, 1, 0, 0x336699FFu}});
  ASSERT_NE(s.m, nullptr);
  for (int ss : {1, 2, 3, 4}) {
    Target t(16, 8, 0xFF000000u);
    HostMeshDrawStats stats;
    HostMeshDrawParams p = params_for(s.m, t, ss);
    p.stats = &stats;
    EXPECT_EQ(host_mesh_draw(&p), 128) << ss;
    for (uint32_t v : t.px) ASSERT_EQ(v, 0xFF336699u) << ss;
    EXPECT_EQ(stats.limbs_drawn, 1u);
    EXPECT_EQ(stats.triangles_submitted, 2u);
    EXPECT_EQ(stats.triangles_rasterised, 2u);
    EXPECT_EQ(stats.pixels_written, 128u);
    EXPECT_EQ(stats.min_x, 0);
    EXPECT_EQ(stats.max_x, 15);
    EXPECT_EQ(stats.max_y, 7);
  }
  Target t(16, 8, 0xFF000000u);
  HostMeshDrawStats stats;
  HostMeshDrawParams p = params_for(s.m, t);
  p.stats = &stats;
  p.clip_x = 3;
  p.clip_y = -5;
  p.clip_width = 4;
  p.clip_height = 7;
  EXPECT_EQ(host_mesh_draw(&p), 4 * 2);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 16; x++) EXPECT_EQ(t.at(x, y), (x >= 3 && x < 7 && y < 2) ? 0xFF336699u : 0xFF000000u);
  EXPECT_EQ(stats.min_x, 3);
  EXPECT_EQ(stats.max_y, 1);
}

TEST(MeshRaster, PartialCoverageBlendsByTheCoveredShare) {
  // S = 2: a triangle over the sample at (5.25, 5.25) only.
  const uint8_t red[4] = {255, 0, 0, 255};
  const HostMeshVertex v[3] = {vtx(5, 5, 1), vtx(5.6f, 5, 1), vtx(5, 5.6f, 1)};
  Loaded s(one_triangle_blob(kHostMeshColour1Rgb, red, v, "corner"));
  ASSERT_NE(s.m, nullptr);
  Target t(10, 10, 0xFF0000FFu);
  HostMeshDrawParams p = params_for(s.m, t, 2);
  EXPECT_EQ(host_mesh_draw(&p), 1);
  EXPECT_EQ(t.at(5, 5), 0xFF4000BFu);  // a quarter red over blue
  EXPECT_EQ(t.at(4, 5), 0xFF0000FFu);

  // Keying at S = 4: a cleared pixel takes the colour from 8 of 16 samples, never from 7.
  for (int covered : {7, 8}) {
    Loaded k;
    std::vector<Quad> quads = {{2, 2, 2.5f, covered == 8 ? 3.0f : 2.75f, 1, 0}};
    if (covered == 7) quads.push_back({2.5f, 2, 2.75f, 2.25f, 1, 0});
    k.m = build_quads({{kHostMeshColour1Rgb, 0x20C040FFu}}, quads);
    ASSERT_NE(k.m, nullptr);
    Target target(5, 5, 0);
    target.px[0] = 0x00010101u;  // not keyed: blended as usual
    HostMeshDrawParams kp = params_for(k.m, target, 4);
    kp.key_transparent_black = 1;
    host_mesh_draw(&kp);
    EXPECT_EQ(target.at(2, 2), covered == 8 ? 0xFF20C040u : 0u) << covered;
    EXPECT_EQ(target.at(3, 2), 0u);
    // Without keying the same coverage blends.
    Target plain(5, 5, 0);
    HostMeshDrawParams pp = params_for(k.m, plain, 4);
    host_mesh_draw(&pp);
    EXPECT_EQ(plain.at(2, 2), channel_lerp(0, 0xFF20C040u, covered / 16.0f)) << covered;
  }
}

TEST(MeshRaster, SharedEdgeSamplesAreDrawnByBothTriangles) {
  // Additive quad split along its diagonal: pixel centres on the diagonal get both halves.
  Loaded s;
  s.m = build_quads({{kHostMeshAdditive | kHostMeshColour1Rgb | kHostMeshNoDepthTest, 0x400000FFu}},
                       {{0, 0, 8, 8, 1, 0}});
  ASSERT_NE(s.m, nullptr);
  Target t(8, 8, 0xFF000000u);
  HostMeshDrawParams p = params_for(s.m, t);
  EXPECT_EQ(host_mesh_draw(&p), 64);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) EXPECT_EQ(t.at(x, y), x == y ? 0xFF800000u : 0xFF400000u) << x << "," << y;
}

TEST(MeshRaster, BlendingOverEmptyAndOverOpaqueSamples) {
  const uint32_t green = 0x00FF00FFu, half_red = 0xFF000080u;  // alpha 128
  const MaterialDef opaque{kHostMeshColour1Rgb, green};
  const MaterialDef blend{kHostMeshAlphaBlend | kHostMeshColour1Rgb | kHostMeshColour1Alpha, half_red};
  const MaterialDef add{kHostMeshAdditive | kHostMeshColour1Rgb | kHostMeshColour1Alpha, 0xC8320080u};
  const float a = 128.0f / 255.0f;
  struct Case {
    const char* what;
    std::vector<Quad> quads;
    uint32_t want;
  };
  auto mix = [](float d, float v, float c) { return uint32_t((d + (v - d) * c) * 255.0f + 0.5f); };
  const Case cases[] = {
      // Over nothing: stored with its own alpha, the resolve weights it by that alpha.
      {"blend over empty", {{0, 0, 4, 4, 1, 1}}, 0xFF000000u | mix(0, 1, a) << 16 | mix(1, 0, a)},
      // Over an opaque sample: blended in the sample, then resolved opaque.
      {"blend over opaque", {{0, 0, 4, 4, 2, 0}, {0, 0, 4, 4, 1, 1}}, 0xFF000000u | mix(0, 1, a) << 16 | mix(1, 0, a) << 8},
      // Additive over green: + (200, 50, 0) x alpha.
      {"additive over opaque",
       {{0, 0, 4, 4, 2, 0}, {0, 0, 4, 4, 1, 2}},
       0xFF000000u | uint32_t(200 / 255.0f * a * 255 + 0.5f) << 16 | 255u << 8},
  };
  for (const Case& c : cases) {
    Loaded s;
    s.m = build_quads({opaque, blend, add}, c.quads);
    ASSERT_NE(s.m, nullptr);
    Target t(4, 4, 0xFF0000FFu);
    HostMeshDrawParams p = params_for(s.m, t);
    EXPECT_EQ(host_mesh_draw(&p), 16) << c.what;
    EXPECT_EQ(t.at(1, 2), c.want) << c.what << std::hex << " got " << t.at(1, 2);
  }
}

TEST(MeshRaster, DepthTestAndDepthWriteFlags) {
  // A near red quad drawn before a far green one.
  struct Case {
    uint32_t near_flags, far_flags, want;
  };
  const Case cases[] = {
      {0, 0, 0xFFFF0000u},                     // the far quad fails the test
      {0, kHostMeshNoDepthTest, 0xFF00FF00u},  // the far quad ignores the depth
      {kHostMeshNoDepthWrite, 0, 0xFF00FF00u}, // the near quad left no depth behind
  };
  for (const Case& c : cases) {
    Loaded s;
    s.m = build_quads({{kHostMeshColour1Rgb | c.near_flags, 0xFF0000FFu}, {kHostMeshColour1Rgb | c.far_flags, 0x00FF00FFu}},
                         {{0, 0, 4, 4, 1, 0}, {0, 0, 4, 4, 2, 1}});
    ASSERT_NE(s.m, nullptr);
    Target t(4, 4, 0xFF000000u);
    HostMeshDrawParams p = params_for(s.m, t);
    host_mesh_draw(&p);
    EXPECT_EQ(t.at(2, 2), c.want) << c.near_flags << " " << c.far_flags;
  }
}

TEST(MeshRaster, TexelAddressingPerWrapModeAndPeriod) {
  std::vector<uint32_t> texels(100 * 8);
  for (int i = 0; i < 800; i++) texels[i] = uint32_t(i);
  HostMeshTexture t{100, 8, 0, 0, 0, 0, texels.data()};
  auto column = [&](uint8_t wrap, uint8_t exponent, int x) {
    t.wrap_s = wrap;
    t.period_s = exponent;
    return int(texel(&t, x, 0));
  };
  auto row = [&](uint8_t wrap, int y) {
    t.wrap_t = wrap;
    return int(texel(&t, 0, y) / 100);
  };
  // Mirror on the 8-texel axis: 8-15 run back 7-0, -1 is 0.
  for (int y = 8; y < 16; y++) EXPECT_EQ(row(1, y), 15 - y);
  EXPECT_EQ(row(1, -1), 0);
  EXPECT_EQ(row(1, -9), 7);
  EXPECT_EQ(row(1, 16), 0);
  EXPECT_EQ(row(0, -1), 7);
  EXPECT_EQ(row(0, 17), 1);
  EXPECT_EQ(row(2, -3), 0);
  EXPECT_EQ(row(2, 30), 7);
  // The 100-texel axis: period exponent 0 repeats every 100, exponent 6 every 64.
  struct Case {
    uint8_t wrap, exponent;
    int x, want;
  };
  const Case cases[] = {
      {0, 0, 100, 0}, {0, 0, 99, 99}, {0, 0, -1, 99},  {0, 0, 250, 50}, {0, 6, 64, 0},  {0, 6, 63, 63},
      {0, 6, 99, 35}, {0, 6, -1, 63}, {0, 10, 150, 99}, {1, 6, 64, 63}, {1, 6, 127, 0}, {1, 6, 128, 0},
      {1, 0, 100, 99}, {1, 0, 199, 0}, {2, 6, 150, 99}, {2, 6, -5, 0},  {7, 0, 101, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(column(c.wrap, c.exponent, c.x), c.want) << int(c.wrap) << " " << int(c.exponent) << " " << c.x;
}

TEST(MeshRaster, TexturedQuadNearestAndBilinear) {
  // A 2x2 texture stretched over 8x8 pixels.
  const std::vector<uint32_t> tex = {0xFF000000u, 0xFFFF0000u, 0xFF0000FFu, 0xFFFFFFFFu};
  for (uint32_t filter : {0u, uint32_t(kHostMeshBilinear)}) {
    Loaded s;
    s.m = build_quads({{kHostMeshTextured | filter, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}}, {{0, 0, 8, 8, 1, 0}}, {tex}, 2, 2, 2);
    ASSERT_NE(s.m, nullptr);
    Target t(8, 8, 0);
    HostMeshDrawParams p = params_for(s.m, t);
    EXPECT_EQ(host_mesh_draw(&p), 64);
    if (!filter) {
      EXPECT_EQ(t.at(3, 3), 0xFF000000u);
      EXPECT_EQ(t.at(4, 3), 0xFFFF0000u);
      EXPECT_EQ(t.at(3, 4), 0xFF0000FFu);
      EXPECT_EQ(t.at(7, 7), 0xFFFFFFFFu);
    } else {
      // Pixel 3 samples s = 0.875 texels: 0.375 of the way from texel 0 to 1 (clamped at the edges).
      EXPECT_EQ(t.at(0, 0), 0xFF000000u);
      EXPECT_EQ((t.at(3, 0) >> 16) & 0xFF, uint32_t(0.375f * 255 + 0.5f));
      EXPECT_EQ(t.at(7, 0), 0xFFFF0000u);
    }
  }
}

TEST(MeshRaster, CombinerLightingAndTint) {
  const uint32_t vc = 0x80FF00FFu;  // vertex colour (128, 255, 0)
  const uint32_t c1 = 0xFF800080u, c2 = 0x00FFFF40u;
  struct Case {
    uint32_t flags;
    uint32_t want;  // 0: nothing drawn
  };
  const Case cases[] = {
      {kHostMeshVertexColour, 0xFF80FF00u},
      {kHostMeshVertexColour | kHostMeshColour1Rgb, 0xFF808000u},
      {kHostMeshVertexColour | kHostMeshColour1Rgb | kHostMeshColour2Rgb, 0xFF008000u},
      {kHostMeshVertexColour | kHostMeshColourLerp | kHostMeshColour1Rgb, 0xFF8080FFu},
      {kHostMeshVertexColour | kHostMeshColour1Alpha | kHostMeshAlphaTest, 0xFF80FF00u},  // 128/255 passes
      {kHostMeshVertexColour | kHostMeshColour2Alpha | kHostMeshAlphaTest, 0},            // 64/255 fails
      {kHostMeshVertexColour | kHostMeshColour2Alpha | kHostMeshColour2Alpha, 0xFF80FF00u},
      // Lit: intensity = ambient 0.25 + diffuse 0.5 for a normal facing the light.
      {kHostMeshLit | kHostMeshVertexColour, 0xFFBFBFBFu},
      {kHostMeshLit | kHostMeshVertexColour | kHostMeshColour1Rgb, 0xFFBF6000u},
  };
  for (const Case& c : cases) {
    Loaded s;
    s.m = build_quads({{c.flags, c1, c2}}, {{0, 0, 2, 2, 1, 0, vc}});
    ASSERT_NE(s.m, nullptr);
    Target t(2, 2, 0);
    HostMeshDrawParams p = params_for(s.m, t);
    p.ambient = 0.25f;
    p.diffuse = 0.5f;
    p.light_direction[2] = -4.0f;  // normalised by the draw
    const int n = host_mesh_draw(&p);
    EXPECT_EQ(n, c.want ? 4 : 0) << std::hex << c.flags;
    EXPECT_EQ(t.at(1, 1), c.want) << std::hex << c.flags << " got " << t.at(1, 1);
  }
  // Light from behind: only the ambient term; tint scales the result.
  Loaded s;
  s.m = build_quads({{kHostMeshLit | kHostMeshVertexColour}}, {{0, 0, 2, 2, 1, 0, vc}});
  Target t(2, 2, 0);
  HostMeshDrawParams p = params_for(s.m, t);
  p.ambient = 0.5f;
  p.diffuse = 1.0f;
  p.light_direction[2] = 1.0f;
  p.tint[0] = 0.5f;
  host_mesh_draw(&p);
  EXPECT_EQ(t.at(0, 0), 0xFF408080u);
}

TEST(MeshRaster, BothVertexOrdersDrawTheSameSamplesAndCullFlagsPickOne) {
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t m = host_mesh_builder_add_material(b, 0, -1, nullptr, nullptr);
  const uint32_t cull_back = host_mesh_builder_add_material(b, kHostMeshCullNonFacing, -1, nullptr, nullptr);
  const uint32_t cull_front = host_mesh_builder_add_material(b, kHostMeshCullFacing, -1, nullptr, nullptr);
  const HostMeshVertex p0 = vtx(1.3f, 0.7f, 1), p1 = vtx(13.9f, 4.2f, 1), p2 = vtx(4.1f, 11.6f, 1);
  const HostMeshVertex order_a[3] = {p0, p1, p2}, order_b[3] = {p0, p2, p1};
  const char* names[6] = {"a", "b", "a_back", "b_back", "a_front", "b_front"};
  const uint32_t mats[3] = {m, cull_back, cull_front};
  for (int i = 0; i < 6; i++) {
    host_mesh_builder_begin_display_list(b, names[i]);
    host_mesh_builder_add_triangle(b, mats[i / 2], i % 2 ? order_b : order_a);
  }
  Loaded s(finish_with_root(b));
  ASSERT_NE(s.m, nullptr);
  auto draw = [&](int list, int winding) {
    Target t(16, 16, 0xFF000000u);
    HostMeshDrawParams p = params_for(s.m, t, 3);
    p.winding = winding;
    p.limb_user = &list;
    p.limb_callback = [](void* user, int, int32_t* dl, float*, float*) -> int {
      *dl = *static_cast<int*>(user);
      return 1;
    };
    host_mesh_draw(&p);
    return t.px;
  };
  const std::vector<uint32_t> a = draw(0, 0), b2 = draw(1, 0), blank(256, 0xFF000000u);
  EXPECT_NE(a, blank);
  EXPECT_EQ(a, b2);
  // Which order faces: p0, p1, p2 turn clockwise on the y-down screen (a
  // positive cross product of the edges from p0), so with winding 0 order b
  // faces and order a does not; winding swaps them. Flag 0x200 keeps only the
  // facing triangle, flag 0x400 only the other.
  struct Row {
    int winding, list;
    bool drawn;
  };
  const Row rows[] = {
      {0, 2, false}, {0, 3, true}, {0, 4, true}, {0, 5, false},
      {1, 2, true},  {1, 3, false}, {1, 4, false}, {1, 5, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(names[r.list]) + " winding " + std::to_string(r.winding));
    const std::vector<uint32_t> px = draw(r.list, r.winding);
    EXPECT_EQ(px != blank, r.drawn);
    if (r.drawn) {
      EXPECT_EQ(px, a) << "a kept triangle draws every sample of the unculled one";
    }
  }
}

TEST(MeshRaster, NearClippingAndAModelBehindTheCamera) {
  // One vertex behind the plane: a quadrilateral with interpolated attributes.
  const float tri[3][9] = {{0, 0, 2, 0, 0, 1, 0, 0, 1}, {4, 0, -2, 8, 0, 0, 1, 0, 1}, {0, 4, 2, 0, 8, 0, 0, 1, 1}};
  float out[4][9];
  ASSERT_EQ(clip_near(tri, 1.0f, out), 4);
  EXPECT_EQ(out[1][0], 1.0f);  // a quarter of the way from z 2 to z -2
  EXPECT_EQ(out[1][3], 2.0f);
  EXPECT_EQ(out[1][5], 0.75f);
  EXPECT_EQ(out[2][2], 1.0f);
  EXPECT_EQ(out[2][0], 1.0f);  // three quarters of the way back from z -2 to z 2
  EXPECT_EQ(out[2][1], 3.0f);
  EXPECT_EQ(out[3][1], 4.0f);
  const float two_behind[3][9] = {{0, 0, 2}, {4, 0, -2}, {0, 4, -2}};
  EXPECT_EQ(clip_near(two_behind, 1.0f, out), 3);
  const float all_behind[3][9] = {{0, 0, 0.5f}, {4, 0, -2}, {0, 4, 0}};
  EXPECT_EQ(clip_near(all_behind, 1.0f, out), 0);

  Loaded s;
  s.m = build_quads({{0}}, {{0, 0, 4, 4, -1, 0}});
  ASSERT_NE(s.m, nullptr);
  Target t(4, 4, 0xFF123456u);
  HostMeshDrawStats stats;
  HostMeshDrawParams p = params_for(s.m, t);
  p.stats = &stats;
  EXPECT_EQ(host_mesh_draw(&p), 0);
  EXPECT_EQ(stats.triangles_submitted, 2u);
  EXPECT_EQ(stats.triangles_rasterised, 0u);
  EXPECT_EQ(stats.pixels_written, 0u);
  for (uint32_t v : t.px) EXPECT_EQ(v, 0xFF123456u);
  // In front of a near distance of 0.5 but behind one of 2.
  Loaded n;
  n.m = build_quads({{0}}, {{0, 0, 4, 4, 1, 0}});
  HostMeshDrawParams q = params_for(n.m, t);
  q.near_distance = 2.0f;
  EXPECT_EQ(host_mesh_draw(&q), 0);
  q.near_distance = 0.5f;
  EXPECT_EQ(host_mesh_draw(&q), 16);
}

TEST(MeshRaster, UnusableParametersDrawNothingAndLeaveTheStatistics) {
  Loaded s;
  s.m = build_quads({{0}}, {{0, 0, 4, 4, 1, 0}});
  ASSERT_NE(s.m, nullptr);
  Target t(4, 4, 0);
  struct Case {
    const char* what;
    void (*spoil)(HostMeshDrawParams*);
  };
  const Case cases[] = {
      {"no projection", [](HostMeshDrawParams* p) { p->project = nullptr; }},
      {"no mesh", [](HostMeshDrawParams* p) { p->mesh = nullptr; }},
      {"no pixels", [](HostMeshDrawParams* p) { p->pixels = nullptr; }},
      {"zero width", [](HostMeshDrawParams* p) { p->width = 0; }},
      {"negative height", [](HostMeshDrawParams* p) { p->height = -4; }},
      {"pitch below width x 4", [](HostMeshDrawParams* p) { p->pitch = 15; }},
  };
  for (const Case& c : cases) {
    HostMeshDrawStats stats;
    std::memset(&stats, 0x5A, sizeof stats);
    HostMeshDrawParams p = params_for(s.m, t);
    p.stats = &stats;
    c.spoil(&p);
    EXPECT_EQ(host_mesh_draw(&p), 0) << c.what;
    HostMeshDrawStats marker;
    std::memset(&marker, 0x5A, sizeof marker);
    EXPECT_EQ(std::memcmp(&stats, &marker, sizeof stats), 0) << c.what;
  }
  EXPECT_EQ(host_mesh_draw(nullptr), 0);
  // A projection returning nothing finite, and a clip rectangle outside the target.
  HostMeshDrawParams p = params_for(s.m, t);
  p.project = [](void*, float, float, float, float* sx, float*) { *sx = NAN; };
  EXPECT_EQ(host_mesh_draw(&p), 0);
  // A projection that moves the points between the bounds pass (its first six
  // calls) and the raster pass: boxes far beyond the buffer draw nothing.
  p = params_for(s.m, t);
  int calls = 0;
  p.project_user = &calls;
  p.project = [](void* user, float x, float y, float, float* sx, float* sy) {
    *sx = ++*static_cast<int*>(user) > 6 ? x + 1.5e12f : x;
    *sy = y;
  };
  HostMeshDrawStats far{};
  p.stats = &far;
  EXPECT_EQ(host_mesh_draw(&p), 0);
  EXPECT_EQ(far.triangles_rasterised, 0u);
  p = params_for(s.m, t);
  p.clip_x = 10;
  p.clip_width = p.clip_height = 5;
  EXPECT_EQ(host_mesh_draw(&p), 0);
  for (uint32_t v : t.px) EXPECT_EQ(v, 0u);
}

TEST(MeshRaster, LimbCallbackReturningAMissingDisplayListDrawsNothingThere) {
  Loaded s;
  s.m = build_quads({{kHostMeshColour1Rgb, 0xFF0000FFu}}, {{0, 0, 2, 2, 1, 0}, {2, 0, 4, 2, 1, 0}, {4, 0, 6, 2, 1, 0}});
  ASSERT_NE(s.m, nullptr);
  Target t(6, 2, 0xFF000000u);
  HostMeshDrawStats stats;
  HostMeshDrawParams p = params_for(s.m, t);
  p.stats = &stats;
  p.limb_callback = [](void*, int limb, int32_t* dl, float*, float*) -> int {
    if (limb == 1) *dl = 5;  // of 3
    return 1;
  };
  EXPECT_EQ(host_mesh_draw(&p), 8);
  EXPECT_EQ(stats.limbs_drawn, 2u);
  for (int x = 0; x < 6; x++) EXPECT_EQ(t.at(x, 1), x / 2 == 1 ? 0xFF000000u : 0xFFFF0000u) << x;
}

TEST(MeshRaster, InstancesDrawDisplayListsWithTheirOwnMatrixAndAlpha) {
  Loaded s;
  s.m = build_quads({{kHostMeshAlphaBlend | kHostMeshColour1Rgb, 0xFFFFFFFFu}}, {{0, 0, 1, 2, 1, 0}});
  ASSERT_NE(s.m, nullptr);
  // Quads of 1 x 2 pixels, so that no pixel centre lies on their diagonal.
  Target t(12, 2, 0xFF000000u);
  std::vector<HostMeshInstance> inst(10);
  for (int i = 0; i < 10; i++) {
    inst[i] = HostMeshInstance{0, {1, 0, 0, float(i + 1), 0, 1, 0, 0, 0, 0, 1, 0}, 0.5f};
  }
  inst[3].display_list = 1;  // not in the mesh
  HostMeshDrawStats stats;
  HostMeshDrawParams p = params_for(s.m, t);
  p.instances = inst.data();
  p.instance_count = 10;
  p.stats = &stats;
  // The limb draws at pixel 0; instances at 1..8 except 4; 9 and 10 are past the eighth.
  EXPECT_EQ(host_mesh_draw(&p), 16);
  EXPECT_EQ(stats.limbs_drawn, 1u);
  EXPECT_EQ(stats.triangles_submitted, 2u + 7 * 2);
  EXPECT_EQ(t.at(0, 0), 0xFFFFFFFFu);
  const uint32_t half = channel_lerp(0xFF000000u, 0xFFFFFFFFu, 128 / 255.0f);
  for (int x = 1; x <= 8; x++) EXPECT_EQ(t.at(x, 0), x == 4 ? 0xFF000000u : half) << x;
  EXPECT_EQ(t.at(9, 0), 0xFF000000u);
}

// The posed two-limb model at S = 4 beside the mirrored, bilinear textured
// quad: compared with the reviewed picture beside this test
// (ZV_UPDATE_GOLDEN=1 rewrites it).
TEST(MeshRaster, PosedAndTexturedModelsMatchTheGoldenPicture) {
  HostMesh* limbs = nullptr;
  HostMesh* quad = nullptr;
  {
    const std::vector<uint8_t> a = two_limb_blob(), b = textured_quad_blob(1, true);
    limbs = host_mesh_load(a.data(), a.size(), nullptr);
    quad = host_mesh_load(b.data(), b.size(), nullptr);
  }
  ASSERT_NE(limbs, nullptr);
  ASSERT_NE(quad, nullptr);
  constexpr int kW = 96, kH = 72;
  std::vector<uint32_t> picture(size_t(kW) * 2 * kH, 0xFF203040u);
  const Camera cam;
  const float c = std::cos(0.5f), s = std::sin(0.5f);
  const float rot[9] = {c, 0, s, 0, 1, 0, -s, 0, c}, at[3] = {-0.3f, 0.1f, 4.5f}, quad_at[3] = {0.2f, 0.1f, 3.2f};
  for (int half = 0; half < 2; half++) {
    HostMeshDrawParams p;
    host_mesh_draw_params_init(&p);
    p.mesh = half ? quad : limbs;
    p.pose = 0;
    host_mesh_matrix_compose(p.model_matrix, half ? nullptr : rot, 1.0f, half ? quad_at : at);
    p.project = perspective;
    p.project_user = const_cast<Camera*>(&cam);
    p.near_distance = 0.5f;
    p.pixels = picture.data() + half * kW;
    p.pitch = kW * 2 * 4;
    p.width = kW;
    p.height = kH;
    p.supersampling = 4;
    EXPECT_GT(host_mesh_draw(&p), 1000);
  }
  host_mesh_free(limbs);
  host_mesh_free(quad);
  const std::string path = zvtest::source_dir() + "/tests/mesh/golden/posed_and_textured.png";
  const char* update = std::getenv("ZV_UPDATE_GOLDEN");
  if (update && update[0] == '1') {
    ASSERT_TRUE(zvtest::write_png(path, picture.data(), kW * 2, kH, kW * 2));
  }
  std::vector<uint32_t> want;
  int w = 0, h = 0;
  ASSERT_TRUE(zvtest::read_png(path, &want, &w, &h)) << "missing golden " << path;
  ASSERT_EQ(w, kW * 2);
  ASSERT_EQ(h, kH);
  int bad = 0;
  for (size_t i = 0; i < want.size(); i++) bad += (picture[i] & 0xFFFFFF) != want[i];
  if (bad) zvtest::write_png(zvtest::build_dir() + "/posed_and_textured.actual.png", picture.data(), kW * 2, kH, kW * 2);
  EXPECT_EQ(bad, 0);
}
