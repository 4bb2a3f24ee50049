// Mesh renderer: a posed model of 1,000 textured, lit triangles on four limbs
// drawn at 256 x 224 and 512 x 448 with one and with 4 x 4 samples per pixel,
// and host_mesh_load of a blob of about 1 MiB.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "mesh/host_mesh.h"
#include "mesh/host_mesh_builder.h"
#include "mesh/host_mesh_raster.h"
#include "tests/mesh/mesh_models.h"

namespace {

// `limbs` limbs in a chain, each a curved strip of `quads_per_limb` quads.
std::vector<uint8_t> strip_model(int limbs, int quads_per_limb, int tex_w, int tex_h) {
  HostMeshBuilder* b = host_mesh_builder_create();
  const std::vector<uint32_t> tex = meshtest::gradient(tex_w, tex_h, 7);
  const uint32_t t = host_mesh_builder_add_texture(b, uint16_t(tex_w), uint16_t(tex_h), 0, 1, 0, 0, tex.data());
  const uint32_t m = host_mesh_builder_add_material(
      b, kHostMeshTextured | kHostMeshVertexColour | kHostMeshLit | kHostMeshBilinear | kHostMeshCullFacing, int32_t(t),
      nullptr, nullptr);
  const float zero[3] = {0, 0, 0};
  // Integer division keeps whole rows only: 125 quads give 5 rows of 25 and 250 give 10, while a
  // count that is not a multiple of 25 loses its remainder.
  const int cols = 25, rows = quads_per_limb / cols;
  for (int l = 0; l < limbs; l++) {
    host_mesh_builder_begin_display_list(b, ("limb" + std::to_string(l)).c_str());
    // Columns 0 to 25 sweep the angle from 0 to pi, so the strip is half a cylinder of radius 0.4
    // and height 0.9. The normal is the radial direction scaled to 127, which keeps it within
    // int8_t.
    auto at = [&](int c, int r) {
      const float a = float(c) / cols * 3.14159f;
      return meshtest::vtx(std::cos(a) * 0.4f, float(r) / rows * 0.9f, std::sin(a) * 0.4f, float(c * 2), float(r * 2),
                           0xFFFFFFFFu, int8_t(std::cos(a) * 127), 0, int8_t(std::sin(a) * 127));
    };
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < cols; c++) {
        // Both triangles run the same way round the quad and share the diagonal from (c, r) to (c
        // + 1, r + 1), so facing culling treats the two halves alike.
        const HostMeshVertex q1[3] = {at(c, r), at(c + 1, r), at(c + 1, r + 1)};
        const HostMeshVertex q2[3] = {at(c, r), at(c + 1, r + 1), at(c, r + 1)};
        host_mesh_builder_add_triangle(b, m, q1);
        host_mesh_builder_add_triangle(b, m, q2);
      }
    // The offset equals a strip's height, so each limb starts where its parent's strip ends; limb
    // 0 has parent -1 and no offset.
    const float step[3] = {0, 0.9f, 0};
    host_mesh_builder_add_limb(b, l - 1, l, l ? step : zero, zero);
  }
  // Three values per limb with only the third set: four limbs give 12 floats, non-zero at indexes
  // 2, 5, 8 and 11.
  std::vector<float> pose(size_t(limbs) * 3);
  for (int l = 0; l < limbs; l++) pose[size_t(l) * 3 + 2] = 12.0f;
  host_mesh_builder_add_pose(b, "bend", nullptr, pose.data(), uint32_t(limbs));
  return meshtest::finish(b);
}

void BM_MeshDraw(benchmark::State& state) {
  const int w = int(state.range(0)), h = w * 7 / 8, ss = int(state.range(1));
  const std::vector<uint8_t> blob = strip_model(4, 125, 64, 64);  // 4 x 250 triangles
  HostMesh* mesh = host_mesh_load(blob.data(), blob.size(), nullptr);
  std::vector<uint32_t> target(size_t(w) * h);
  meshtest::Camera cam;
  // Focal length and centre scale with the target, so both sizes frame the model alike: a height
  // of 224 gives 268.8 and 448 gives 537.6.
  cam.f = h * 1.2;
  cam.cx = w / 2.0;
  cam.cy = h / 2.0;
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = mesh;
  p.pose = 0;
  // Two axes are negated, not one, which keeps this a rotation; a mirror would reverse the
  // triangles' winding, which facing culling depends on.
  const float rot[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};  // y up on the screen, facing the camera
  const float at[3] = {0.3f, 1.4f, 3.2f};
  host_mesh_matrix_compose(p.model_matrix, rot, 1.0f, at);
  p.project = meshtest::perspective;
  p.project_user = &cam;
  p.near_distance = 0.1f;
  p.pixels = target.data();
  // Counted in bytes, not pixels: 1,024 for a width of 256.
  p.pitch = uint64_t(w) * 4;
  p.width = w;
  p.height = h;
  p.supersampling = ss;
  p.ambient = 0.3f;
  p.diffuse = 0.7f;
  HostMeshDrawStats stats{};
  p.stats = &stats;
  for (auto _ : state) {
    benchmark::DoNotOptimize(host_mesh_draw(&p));
    benchmark::ClobberMemory();
  }
  state.counters["triangles"] = stats.triangles_submitted;
  state.counters["rasterised"] = stats.triangles_rasterised;
  state.counters["pixels"] = stats.pixels_written;
  state.counters["draws/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  host_mesh_free(mesh);
}
BENCHMARK(BM_MeshDraw)->ArgNames({"width", "S"})->Args({256, 1})->Args({256, 4})->Args({512, 1})->Args({512, 4})
    ->Unit(benchmark::kMillisecond);

void BM_MeshLoad(benchmark::State& state) {
  const std::vector<uint8_t> blob = strip_model(20, 250, 256, 160);  // 10,000 triangles, 40,960 texels
  // The free is inside the timed loop, so the result covers load and release together; without it
  // each iteration would leave a mesh behind.
  for (auto _ : state) {
    HostMesh* mesh = host_mesh_load(blob.data(), blob.size(), nullptr);
    benchmark::DoNotOptimize(mesh);
    host_mesh_free(mesh);
  }
  state.counters["blob_MiB"] = double(blob.size()) / (1024.0 * 1024.0);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(blob.size()));
}
BENCHMARK(BM_MeshLoad)->Unit(benchmark::kMillisecond);

}  // namespace
