// The mesh fuzz target's seeds are blobs written by the builder: the files in
// fuzz/corpus/mesh must be exactly what the builder makes of the test models
// today, and load (ZV_UPDATE_SEEDS=1 rewrites them).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "mesh/host_mesh.h"
#include "tests/mesh/mesh_models.h"
#include "tests/support/support.h"

using namespace meshtest;

TEST(MeshSeeds, FuzzSeedsAreTheBuildersBlobs) {
  const struct {
    const char* name;
    std::vector<uint8_t> blob;
  } seeds[] = {
      {"minimal.bin", minimal_blob()},
      {"seeded.bin", seeded_blob(1)},
      {"two_limbs.bin", two_limb_blob()},
      {"textured_quad.bin", textured_quad_blob(1, true)},
  };
  const char* update = std::getenv("ZV_UPDATE_SEEDS");
  for (const auto& s : seeds) {
    const std::string path = zvtest::source_dir() + "/fuzz/corpus/mesh/" + s.name;
    if (update && update[0] == '1') {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(f, nullptr) << path;
      std::fwrite(s.blob.data(), 1, s.blob.size(), f);
      std::fclose(f);
    }
    EXPECT_EQ(zvtest::read_file(path), s.blob) << path;
    HostMesh* m = host_mesh_load(s.blob.data(), s.blob.size(), nullptr);
    EXPECT_NE(m, nullptr) << s.name;
    host_mesh_free(m);
  }
}
