// Mesh blobs from the builder through the loader: every record survives the
// round trip, the minimal blob is byte-exact, the builder refuses what the
// loader would reject, and the loader refuses each kind of damaged blob with
// its own message.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "mesh/host_mesh.h"
#include "mesh/host_mesh_builder.h"
#include "mesh/mesh_blob.h"
#include "tests/mesh/mesh_models.h"

using namespace meshtest;

namespace {


// The caller owns the returned mesh: the tests hold it in a Loaded or pass it to host_mesh_free. A
// null msg is handed on as it is, so successful loads also run without a message pointer.
HostMesh* load(const std::vector<uint8_t>& blob, const char** msg = nullptr) {
  return host_mesh_load(blob.data(), blob.size(), msg);
}

// The minimal model written out by hand: header, one material, one triangle,
// one display list, one limb.
std::vector<uint8_t> minimal_by_hand() {
  // Nothing from the builder is used here, so a layout change made in both builder and loader
  // still fails against these bytes.
  std::vector<uint8_t> b;
  auto u32 = [&](uint32_t v) {
    // Low byte first, whatever the host's byte order: 0x8 becomes 08 00 00 00.
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
  };
  auto f32 = [&](float f) {
    uint32_t u;
    // Copies the float's bit pattern, so 1.0f is written as 00 00 80 3F.
    std::memcpy(&u, &f, 4);
    u32(u);
  };
  // The std::string leaves out the terminator, so exactly 8 bytes are written and the version
  // lands at offset 8.
  for (char c : std::string("N64MESHB")) b.push_back(uint8_t(c));
  u32(1);
  // The counts stand in the same order as the offsets below: textures, materials, triangles,
  // display lists, limbs, poses. They fill bytes 12 to 35, which puts the scale at 36.
  for (uint32_t n : {0u, 1u, 1u, 1u, 1u, 0u}) u32(n);
  f32(1.0f);
  // textures, materials, triangles, display lists, limbs, poses at 84, 84, 100, 188, 228, 260
  for (uint32_t o : {84u, 84u, 100u, 188u, 228u, 260u}) u32(o);
  u32(260);  // texels at the end, empty
  u32(0);
  u32(260);  // pose values, empty
  u32(0);
  // This field sits at offset 80 and ends the 84-byte header. The total is 84 + 16 + 88 + 40 + 32
  // = 260.
  u32(260);  // total size
  // material: colour 1 rgb, no texture, red, white
  u32(0x8);
  // All bits set is -1, the index that means no texture.
  u32(0xFFFFFFFFu);
  for (uint8_t c : {0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) b.push_back(c);
  // triangle: material 0, vertices (0,0,0) (1,0,0) (0,1,0), normal (0,0,-127), white
  u32(0);
  const float pos[3][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  for (const auto& p : pos) {
    for (float f : {p[0], p[1], p[2], 0.0f, 0.0f}) f32(f);
    // 0x81 is -127 as a signed byte. After the three normal bytes comes one zero byte, then the
    // colour. A vertex is 5 x 4 + 8 = 28 bytes and a triangle 4 + 3 x 28 = 88.
    for (uint8_t c : {0, 0, 0x81, 0, 0xFF, 0xFF, 0xFF, 0xFF}) b.push_back(c);
  }
  // display list "tri": first 0, count 1
  const char name[32] = "tri";
  b.insert(b.end(), name, name + 32);
  u32(0);
  u32(1);
  // limb: root, display list 0, no translation or rotation
  u32(0xFFFFFFFFu);
  u32(0);
  for (int i = 0; i < 6; i++) f32(0);
  return b;
}

// Comparing bytes is stricter than comparing fields: 0.0 and -0.0 differ, and the spare byte after
// the normal counts as well.
bool same_vertex(const HostMeshVertex& a, const HostMeshVertex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(MeshBlob, MinimalModelIsTheHandWrittenBytesAndLoads) {
  const std::vector<uint8_t> blob = minimal_blob();
  ASSERT_EQ(blob.size(), 260u);
  EXPECT_EQ(blob, minimal_by_hand());
  // The starting text lets the test see that a successful load sets the message to null instead of
  // leaving it alone.
  const char* msg = "untouched";
  Loaded m(load(blob, &msg));
  ASSERT_NE(m.get(), nullptr) << msg;
  EXPECT_EQ(msg, nullptr);
  EXPECT_EQ(m->limb_count, 1u);
  EXPECT_EQ(m->limb_order[0], 0u);
  // Bind bounds of the rest pose: the triangle itself.
  EXPECT_EQ(m->bind_min[0], 0.0f);
  EXPECT_EQ(m->bind_max[0], 1.0f);
  EXPECT_EQ(m->bind_max[1], 1.0f);
  EXPECT_EQ(m->bind_max[2], 0.0f);
}

TEST(MeshBlob, SeededModelsRoundTripEveryRecord) {
  // Each seed gives different values in the same layout, so the sizes and indices below hold for
  // all three.
  for (uint32_t seed : {1u, 7u, 40u}) {
    SCOPED_TRACE(seed);
    const std::vector<uint8_t> blob = seeded_blob(seed);
    ASSERT_FALSE(blob.empty());
    // The builder's layout: sections back to back from the header.
    uint32_t at = 84;
    // Record count times record size for the six tables, then 123 texels and 18 pose values of 4
    // bytes each. The 18 are 2 poses x 3 limbs x 3 angles.
    const size_t sizes[8] = {3 * 12, 3 * 16, 6 * 88, 3 * 40, 3 * 32, 2 * 48, (8 + 15 + 100) * 4, 18 * 4};
    for (int s = 0; s < 8; s++) {
      // The six table offsets are adjacent from 40. The texel and pose value offsets, at 64 and
      // 72, are each followed by a byte size, hence the step of 8 at the end.
      const size_t field = s < 6 ? 40 + 4 * s : (s == 6 ? 64 : 72);
      EXPECT_EQ(get_u32(blob, field), at) << "section " << s;
      at += uint32_t(sizes[s]);
    }
    EXPECT_EQ(get_u32(blob, 80), at);
    EXPECT_EQ(blob.size(), at);

    Loaded m(load(blob));
    ASSERT_NE(m.get(), nullptr);
    EXPECT_EQ(m->model_scale, 2.5f);
    ASSERT_EQ(m->texture_count, 3u);
    // Texture 1 was built from seed + 1, so the expected texels are generated again here and not
    // read back from the blob.
    const std::vector<uint32_t> t1 = gradient(3, 5, seed + 1);
    const HostMeshTexture& tex = m->textures[1];
    EXPECT_EQ(tex.width, 3);
    EXPECT_EQ(tex.height, 5);
    EXPECT_EQ(tex.wrap_s, 2);
    EXPECT_EQ(tex.wrap_t, 0);
    EXPECT_EQ(tex.period_s, 10);
    EXPECT_EQ(tex.period_t, 0);
    EXPECT_EQ(std::memcmp(tex.texels, t1.data(), t1.size() * 4), 0);
    // All textures point into one texel array in the order they were added: 8 texels of texture 0,
    // then 3 x 5 = 15 of texture 1.
    EXPECT_EQ(m->textures[2].texels - m->textures[0].texels, 8 + 15);
    EXPECT_EQ(m->textures[2].wrap_s, 1);
    EXPECT_EQ(m->textures[2].period_s, 6);

    ASSERT_EQ(m->material_count, 3u);
    EXPECT_EQ(m->materials[0].texture, -1);
    EXPECT_EQ(m->materials[1].flags, 0x881u);
    EXPECT_EQ(m->materials[1].texture, 2);
    EXPECT_EQ(m->materials[2].colour_1[0], 0xFF);  // null colour is white
    EXPECT_EQ(m->materials[2].colour_2[3], 40);

    ASSERT_EQ(m->triangle_count, 6u);
    ASSERT_EQ(m->display_list_count, 3u);
    // The triangles as the builder got them: colour directly after the normal.
    const float k = float(seed + 2 * 3 + 1);
    // Lists 0, 1 and 2 hold 1, 2 and 3 triangles, so list 2 starts at triangle 3 and this is
    // triangle 4. For seed 7, k is 14.
    const HostMeshTriangle& tri = m->triangles[m->display_lists[2].first_triangle + 1];
    EXPECT_EQ(tri.material, 0u);
    EXPECT_TRUE(same_vertex(tri.v[0], vtx(-k, 0.5f, 2 + k, 0.25f, 1.5f, 0x22446688u, 5, -7, 100)));
    EXPECT_TRUE(same_vertex(tri.v[2], vtx(0.125f, k, -4, -7.75f, 4, 0x01020304u + seed, 0, 127, -127)));
    EXPECT_EQ(m->display_lists[1].first_triangle, 1u);
    EXPECT_EQ(m->display_lists[1].triangle_count, 2u);
    EXPECT_STREQ(m->display_lists[2].name, "list2");

    ASSERT_EQ(m->limb_count, 3u);
    EXPECT_EQ(m->limbs[0].parent, 2);
    EXPECT_EQ(m->limbs[2].rotation[1], 90.0f);
    EXPECT_EQ(m->limbs[2].translation[2], 0.25f);
    // Children stored before their parents are placed after them.
    EXPECT_EQ(m->limb_order[0], 1u);
    EXPECT_EQ(m->limb_order[1], 2u);
    EXPECT_EQ(m->limb_order[2], 0u);

    ASSERT_EQ(m->pose_count, 2u);
    EXPECT_EQ(host_mesh_find_pose(m.get(), "wave"), 0);
    EXPECT_EQ(m->poses[0].offset[1], -1.0f);
    // Pose 0 takes 3 limbs x 3 angles, so pose 1 starts at value 9. Its rotations are indexed from
    // its own start, and 8 is the last of them.
    EXPECT_EQ(m->poses[1].first_value, 9u);
    EXPECT_EQ(m->poses[1].rotations[8], 360.0f);
    // A name field keeps 31 characters and a terminator. A longer name is cut, not refused, and
    // the next check finds the pose by the cut form.
    EXPECT_EQ(std::string(m->poses[1].name), std::string("a pose name longer than thirty-one characters").substr(0, 31));
    EXPECT_EQ(host_mesh_find_pose(m.get(), std::string(m->poses[1].name).c_str()), 1);
    EXPECT_EQ(host_mesh_find_display_list(m.get(), "list1"), 1);
    EXPECT_EQ(host_mesh_find_display_list(m.get(), "list9"), -1);
    // A null mesh or a null name counts as not found.
    EXPECT_EQ(host_mesh_find_display_list(nullptr, "list1"), -1);
    EXPECT_EQ(host_mesh_find_pose(m.get(), nullptr), -1);

    float lo[3], hi[3];
    // Returns 1 and fills lo and hi when the list exists. List 0 has one triangle: its lowest z is
    // the constant -4 and its highest is 2 + seed.
    ASSERT_EQ(host_mesh_display_list_bounds(m.get(), 0, lo, hi), 1);
    EXPECT_EQ(lo[2], -4.0f);
    EXPECT_EQ(hi[2], float(2 + seed + 0));
    // With 3 lists, 3 is the first index past the end. It and -1 return 0, and null outputs are
    // accepted there.
    EXPECT_EQ(host_mesh_display_list_bounds(m.get(), 3, lo, hi), 0);
    EXPECT_EQ(host_mesh_display_list_bounds(m.get(), -1, nullptr, nullptr), 0);
  }
}

TEST(MeshBuilder, DeduplicatesTexturesAndMaterials) {
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t t[4] = {1, 2, 3, 4}, other[4] = {1, 2, 3, 5};
  // The result is the texture's index. Adding an equal texture returns the existing index and
  // leaves the count at 1.
  EXPECT_EQ(host_mesh_builder_add_texture(b, 2, 2, 0, 0, 0, 0, t), 0u);
  EXPECT_EQ(host_mesh_builder_add_texture(b, 2, 2, 0, 0, 0, 0, t), 0u);
  EXPECT_EQ(host_mesh_builder_texture_count(b), 1u);
  // Any one mode byte or texel makes another texture.
  EXPECT_EQ(host_mesh_builder_add_texture(b, 2, 2, 0, 0, 0, 1, t), 1u);
  EXPECT_EQ(host_mesh_builder_add_texture(b, 2, 2, 0, 0, 0, 0, other), 2u);
  // The same four texels as 4 x 1 are a new texture, because the size is part of the comparison.
  EXPECT_EQ(host_mesh_builder_add_texture(b, 4, 1, 0, 0, 0, 0, t), 3u);
  for (uint16_t bad : {uint16_t(0), uint16_t(1025)})
    EXPECT_EQ(host_mesh_builder_add_texture(b, bad, 1, 0, 0, 0, 0, t), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_texture(b, 1, 1, 0, 0, 0, 0, nullptr), kHostMeshBuilderRefused);

  const uint8_t col[4] = {1, 2, 3, 4};
  // Untextured: the texture index is dropped, so these two are the same record.
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x2, 3, col, nullptr), 0u);
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x2, -1, col, nullptr), 0u);
  // Flag 0x1 means textured, so the index now counts. Four textures exist, which makes 3 the last
  // valid index, while 4 and -1 are refused.
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x1, 3, col, nullptr), 1u);
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x1, 4, col, nullptr), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x1, -1, col, nullptr), kHostMeshBuilderRefused);
  const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  // A null colour is stored as white before the comparison, so both calls return the same record
  // whichever runs first, and the count rises only to 3.
  EXPECT_EQ(host_mesh_builder_add_material(b, 0x2, -1, white, white), host_mesh_builder_add_material(b, 0x2, 0, nullptr, nullptr));
  EXPECT_EQ(host_mesh_builder_material_count(b), 3u);

  host_mesh_builder_begin_display_list(b, "a display list name of forty characters");
  const HostMeshVertex v[3] = {vtx(0, 0, 0), vtx(1, 0, 0), vtx(0, 1, 0)};
  ASSERT_EQ(host_mesh_builder_add_triangle(b, 1, v), 1);
  const float zero[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  const std::vector<uint8_t> blob = finish(b);
  Loaded m(load(blob));
  ASSERT_NE(m.get(), nullptr);
  EXPECT_STREQ(m->display_lists[0].name, "a display list name of forty ch");
  // Texels stored once per distinct texture.
  EXPECT_EQ(get_u32(blob, 68), (4u + 4u + 4u + 4u) * 4);
  // Textures 0, 1 and 2 come first with 4 texels each, hence 12.
  EXPECT_EQ(m->textures[3].texels - m->textures[0].texels, 12);
}

TEST(MeshBuilder, RefusesWhatTheLoaderWouldReject) {
  const float zero[3] = {0, 0, 0};
  const HostMeshVertex v[3] = {vtx(0, 0, 0), vtx(1, 0, 0), vtx(0, 1, 0)};
  HostMeshBuilder* b = host_mesh_builder_create();
  const uint32_t m = host_mesh_builder_add_material(b, 0, -1, nullptr, nullptr);
  // The material is valid here, so the refusal comes only from the missing display list: a
  // triangle joins the list begun last.
  EXPECT_EQ(host_mesh_builder_add_triangle(b, m, v), 0) << "no display list yet";
  EXPECT_EQ(host_mesh_builder_begin_display_list(b, ""), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_begin_display_list(b, nullptr), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_begin_display_list(b, "body"), 0u);
  // Display lists are looked up by name, so a name may be used once. The refused call adds no
  // second list, as the count of 1 below confirms.
  EXPECT_EQ(host_mesh_builder_begin_display_list(b, "body"), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_triangle(b, 1, v), 0) << "material out of range";
  EXPECT_EQ(host_mesh_builder_add_triangle(b, m, nullptr), 0);
  EXPECT_EQ(host_mesh_builder_add_triangle(b, m, v), 1);
  // One list exists, so 1 is just past the end; -2 is refused as well.
  EXPECT_EQ(host_mesh_builder_add_limb(b, -1, 1, zero, zero), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_limb(b, -1, -2, zero, zero), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_limb(b, -1, 0, nullptr, zero), kHostMeshBuilderRefused);
  // Refused calls leave nothing behind: of the four triangle calls above, only the accepted one
  // counts.
  EXPECT_EQ(host_mesh_builder_triangle_count(b), 1u);
  EXPECT_EQ(host_mesh_builder_display_list_count(b), 1u);
  const float rot[9] = {};
  EXPECT_EQ(host_mesh_builder_add_pose(b, "p", nullptr, rot, 0), kHostMeshBuilderRefused);
  // Accepted although no limb has been added yet. A pose is compared with the limb count only at
  // the finish, which the last case below relies on. rot holds 9 values, three for each of 3
  // limbs.
  EXPECT_EQ(host_mesh_builder_add_pose(b, "p", nullptr, rot, 3), 0u);
  EXPECT_EQ(host_mesh_builder_add_pose(b, "p", nullptr, rot, 3), kHostMeshBuilderRefused);
  EXPECT_EQ(host_mesh_builder_add_pose(b, nullptr, nullptr, rot, 3), kHostMeshBuilderRefused);
  host_mesh_builder_destroy(b);
  EXPECT_EQ(host_mesh_builder_texture_count(nullptr), 0u);
  EXPECT_EQ(host_mesh_builder_add_limb(nullptr, -1, -1, zero, zero), kHostMeshBuilderRefused);

  // Each case sets exactly one of the two messages. builder_message means that the finish itself
  // refuses; loader_message means that a blob comes out and loading it fails.
  struct Case {
    const char* what;
    std::function<void(HostMeshBuilder*)> build;
    const char* loader_message;  // for the blobs the builder lets through
    const char* builder_message;
  };
  // Builds a valid mesh of one material, one list and one triangle, plus the given number of root
  // limbs. A case then adds just the one thing that is wrong.
  auto base = [&](HostMeshBuilder* bb, int limbs) {
    const uint32_t mm = host_mesh_builder_add_material(bb, 0, -1, nullptr, nullptr);
    host_mesh_builder_begin_display_list(bb, "d");
    host_mesh_builder_add_triangle(bb, mm, v);
    for (int i = 0; i < limbs; i++) host_mesh_builder_add_limb(bb, -1, 0, zero, zero);
  };
  const Case cases[] = {
      {"nothing added", [](HostMeshBuilder*) {}, nullptr, "builder: empty mesh"},
      {"no limb", [&](HostMeshBuilder* bb) { base(bb, 0); }, nullptr, "builder: empty mesh"},
      {"self parent",
       [&](HostMeshBuilder* bb) {
         base(bb, 1);
         // base added limb 0, so this one becomes limb 1 and names itself as parent. Adding it
         // succeeds, since a child may come before its parent, and the finish does the check.
         host_mesh_builder_add_limb(bb, 1, 0, zero, zero);
       },
       nullptr, "builder: limb parent out of range"},
      {"parent past the end",
       [&](HostMeshBuilder* bb) {
         base(bb, 1);
         host_mesh_builder_add_limb(bb, 5, 0, zero, zero);
       },
       nullptr, "builder: limb parent out of range"},
      {"two-limb cycle",
       [&](HostMeshBuilder* bb) {
         base(bb, 1);
         // Limb 1 names limb 2, and limb 2 then names limb 1. Both parents are in range and
         // neither is its own, so only the loader's search for an order finds the loop.
         host_mesh_builder_add_limb(bb, 2, 0, zero, zero);
         host_mesh_builder_add_limb(bb, 1, 0, zero, zero);
       },
       "host_mesh: limb parent cycle", nullptr},
      {"pose for 3 of 4 limbs",
       [&](HostMeshBuilder* bb) {
         base(bb, 3);
         // The pose matches the 3 limbs present now; the limb added after it makes the pose one
         // limb short.
         host_mesh_builder_add_pose(bb, "p", nullptr, rot, 3);
         host_mesh_builder_add_limb(bb, 0, 0, zero, zero);
       },
       nullptr, "builder: pose limb count mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostMeshBuilder* bb = host_mesh_builder_create();
    c.build(bb);
    std::string message;
    const std::vector<uint8_t> blob = finish(bb, &message);
    if (c.builder_message) {
      EXPECT_TRUE(blob.empty());
      EXPECT_EQ(message, c.builder_message);
    } else {
      ASSERT_FALSE(blob.empty()) << message;
      const char* msg = nullptr;
      EXPECT_EQ(load(blob, &msg), nullptr);
      EXPECT_STREQ(msg, c.loader_message);
    }
  }
  uint8_t* bytes = nullptr;
  size_t size = 0;
  // The preset text shows that a failed finish replaces the message. The call after it passes no
  // message pointer at all.
  const char* msg = "stale";
  EXPECT_EQ(host_mesh_builder_finish(nullptr, &bytes, &size, &msg), 0);
  EXPECT_STREQ(msg, "builder: bad arguments");
  EXPECT_EQ(host_mesh_builder_finish(nullptr, &bytes, &size, nullptr), 0);
}

TEST(MeshBuilder, OutputBufferGrowsByDoublingAndKeepsEveryByte) {
  HostMeshOut out{};
  // The multiplication wraps at 32 bits and gives a different value for each i, so bytes lost or
  // moved while the buffer grows would show up.
  for (uint32_t i = 0; i < 3000; i++) out_u32(&out, i * 2654435761u);
  out_f32(&out, -2.5f);
  EXPECT_EQ(out.failed, 0);
  EXPECT_EQ(out.size, 12004u);
  // 3000 x 4 + 4 = 12004 bytes do not fit in 8192, so doubling stops at 16384.
  EXPECT_EQ(out.capacity, 16384u);
  std::vector<uint8_t> v(out.data, out.data + out.size);
  EXPECT_EQ(get_u32(v, 4 * 2999), 2999u * 2654435761u);
  // The bit pattern of -2.5f, stored directly after the 12000 integer bytes.
  EXPECT_EQ(get_u32(v, 12000), 0xC0200000u);
  // A failed buffer ignores everything after the failure.
  out.failed = 1;
  out_bytes(&out, "x", 1);
  EXPECT_EQ(out.size, 12004u);
  std::free(out.data);
}

// One minimally damaged blob per refusal, each from a valid one.
TEST(MeshLoader, RefusesEachDamageWithItsMessage) {
  const std::vector<uint8_t> good = seeded_blob(3);
  // The undamaged blob has to load first, otherwise a refusal below would not show that the damage
  // caused it.
  Loaded ok(load(good));
  ASSERT_NE(ok.get(), nullptr);
  // Table positions are read from the good header. They stay correct in each damaged copy because
  // the copies start with the same layout.
  const uint32_t tex_at = get_u32(good, 40), mat_at = get_u32(good, 44), tri_at = get_u32(good, 48),
                 dl_at = get_u32(good, 52), limb_at = get_u32(good, 56), pose_at = get_u32(good, 60);
  const uint32_t texel_bytes = get_u32(good, 68), value_at = get_u32(good, 72), value_bytes = get_u32(good, 76);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* message;
  };
  // The offsets spell out record and field: tri_at + 88 * 5 + 32 + 8 is triangle 5, its second
  // vertex after 4 + 28 bytes, then z. For a pose, 44 is the first value: 12 is a multiple of 3,
  // but 12 + 9 = 21 runs past the 18 values. The expected message also fixes which check answers,
  // so reordering the loader's checks can break a case.
  const Case cases[] = {
      {"83 bytes", [](std::vector<uint8_t>& b) { b.resize(83); }, "host_mesh: blob missing or implausible size"},
      {"magic", [](std::vector<uint8_t>& b) { b[7] = 'C'; }, "host_mesh: bad magic"},
      {"version 2", [](std::vector<uint8_t>& b) { put_u32(b, 8, 2); }, "host_mesh: unsupported version"},
      {"1,048,577 poses", [](std::vector<uint8_t>& b) { put_u32(b, 32, 1048577); }, "host_mesh: count out of range"},
      {"total size", [](std::vector<uint8_t>& b) { b.push_back(0); }, "host_mesh: total_size mismatch"},
      {"scale 0", [](std::vector<uint8_t>& b) { put_f32(b, 36, 0); }, "host_mesh: bad model_scale"},
      {"scale NaN", [&](std::vector<uint8_t>& b) { put_f32(b, 36, nan); }, "host_mesh: bad model_scale"},
      {"scale infinite", [&](std::vector<uint8_t>& b) { put_f32(b, 36, inf); }, "host_mesh: bad model_scale"},
      {"unaligned section", [&](std::vector<uint8_t>& b) { put_u32(b, 44, mat_at + 2); }, "host_mesh: section out of bounds"},
      {"limbs one byte past the end",
       [&](std::vector<uint8_t>& b) { put_u32(b, 56, uint32_t(b.size()) - 3 * 32 + 4); },
       "host_mesh: section out of bounds"},
      {"offset near 2^32", [](std::vector<uint8_t>& b) { put_u32(b, 48, 0xFFFFFFFCu); }, "host_mesh: section out of bounds"},
      {"texel array near 2^32",
       [](std::vector<uint8_t>& b) {
         // In 32 bits 0xFFFFFF00 + 0x200 wraps to 0x100, which looks like a valid end. The end has
         // to be computed in a wider type or tested by subtraction.
         put_u32(b, 64, 0xFFFFFF00u);
         put_u32(b, 68, 0x200);
       },
       "host_mesh: section out of bounds"},
      {"offset + count x size wraps 32 bits to 0",
       [](std::vector<uint8_t>& b) {
         // The count must get past the count check, which refuses 1,048,577, so that the bounds
         // check is the one that answers. 0x05800000 + 0xFA800000 is exactly 2^32.
         put_u32(b, 20, 1048576);  // 1,048,576 x 88 bytes = 0x05800000
         put_u32(b, 48, 0xFA800000u);
       },
       "host_mesh: section out of bounds"},
      {"odd texel byte count", [&](std::vector<uint8_t>& b) { put_u32(b, 68, texel_bytes - 2); }, "host_mesh: section out of bounds"},
      {"pose values past the end", [&](std::vector<uint8_t>& b) { put_u32(b, 76, value_bytes + 4); }, "host_mesh: section out of bounds"},
      {"no materials", [](std::vector<uint8_t>& b) { put_u32(b, 16, 0); }, "host_mesh: empty mesh"},
      {"no limbs", [](std::vector<uint8_t>& b) { put_u32(b, 28, 0); }, "host_mesh: empty mesh"},
      {"texture width 0", [&](std::vector<uint8_t>& b) { b[tex_at] = 0; b[tex_at + 1] = 0; }, "host_mesh: invalid texture record"},
      {"texture height 1025", [&](std::vector<uint8_t>& b) { b[tex_at + 2] = 0x01; b[tex_at + 3] = 0x04; }, "host_mesh: invalid texture record"},
      {"wrap mode 3", [&](std::vector<uint8_t>& b) { b[tex_at + 12 + 5] = 3; }, "host_mesh: invalid texture record"},
      {"period exponent 11", [&](std::vector<uint8_t>& b) { b[tex_at + 6] = 11; }, "host_mesh: invalid texture record"},
      {"texels past the array", [&](std::vector<uint8_t>& b) { put_u32(b, tex_at + 24 + 8, 24); }, "host_mesh: invalid texture record"},
      {"first texel plus area wraps",
       [&](std::vector<uint8_t>& b) { put_u32(b, tex_at + 8, 0xFFFFFFFFu - 3); },  // + 4 x 2 wraps to 4
       "host_mesh: invalid texture record"},
      {"material texture 3 of 3", [&](std::vector<uint8_t>& b) { put_u32(b, mat_at + 16 + 4, 3); }, "host_mesh: invalid material texture"},
      {"textured without texture", [&](std::vector<uint8_t>& b) { put_u32(b, mat_at, 0x1); }, "host_mesh: invalid material texture"},
      {"texture -2", [&](std::vector<uint8_t>& b) { put_u32(b, mat_at + 4, 0xFFFFFFFEu); }, "host_mesh: invalid material texture"},
      {"triangle material 3", [&](std::vector<uint8_t>& b) { put_u32(b, tri_at + 88, 3); }, "host_mesh: triangle material out of range"},
      {"triangle material -1", [&](std::vector<uint8_t>& b) { put_u32(b, tri_at, 0xFFFFFFFFu); }, "host_mesh: triangle material out of range"},
      {"x = 1,000,001", [&](std::vector<uint8_t>& b) { put_f32(b, tri_at + 4, 1000001.0f); }, "host_mesh: non-finite vertex"},
      {"NaN t", [&](std::vector<uint8_t>& b) { put_f32(b, tri_at + 60 + 16, nan); }, "host_mesh: non-finite vertex"},
      {"infinite z", [&](std::vector<uint8_t>& b) { put_f32(b, tri_at + 88 * 5 + 32 + 8, -inf); }, "host_mesh: non-finite vertex"},
      {"display list past the triangles", [&](std::vector<uint8_t>& b) { put_u32(b, dl_at + 80 + 36, 4); }, "host_mesh: display list range out of bounds"},
      {"display list first + count wraps",
       [&](std::vector<uint8_t>& b) { put_u32(b, dl_at + 32, 0xFFFFFFFFu); },
       "host_mesh: display list range out of bounds"},
      {"self parent", [&](std::vector<uint8_t>& b) { put_u32(b, limb_at + 32, 1); }, "host_mesh: invalid limb record"},
      {"parent 3 of 3", [&](std::vector<uint8_t>& b) { put_u32(b, limb_at, 3); }, "host_mesh: invalid limb record"},
      {"display list 3 of 3", [&](std::vector<uint8_t>& b) { put_u32(b, limb_at + 4, 3); }, "host_mesh: invalid limb record"},
      {"NaN rest rotation", [&](std::vector<uint8_t>& b) { put_f32(b, limb_at + 64 + 28, nan); }, "host_mesh: invalid limb record"},
      {"two-limb cycle", [&](std::vector<uint8_t>& b) { put_u32(b, limb_at + 32, 2); }, "host_mesh: limb parent cycle"},
      {"pose first value not a multiple of 3", [&](std::vector<uint8_t>& b) { put_u32(b, pose_at + 48 + 44, 8); }, "host_mesh: invalid pose record"},
      {"pose past the values", [&](std::vector<uint8_t>& b) { put_u32(b, pose_at + 48 + 44, 12); }, "host_mesh: invalid pose record"},
      {"pose values cut to a partial triple",
       [&](std::vector<uint8_t>& b) { put_u32(b, 76, value_bytes - 4); },
       "host_mesh: invalid pose record"},
      {"NaN pose offset", [&](std::vector<uint8_t>& b) { put_f32(b, pose_at + 36, nan); }, "host_mesh: invalid pose record"},
      {"infinite pose rotation", [&](std::vector<uint8_t>& b) { put_f32(b, value_at + 4 * 13, inf); }, "host_mesh: non-finite pose rotation"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one damage from carrying over into the next.
    std::vector<uint8_t> blob = good;
    c.damage(blob);
    const char* msg = nullptr;
    HostMesh* m = load(blob, &msg);
    EXPECT_EQ(m, nullptr) << c.what;
    // Null whenever the case passes. If a damaged blob is accepted by mistake, this releases the
    // mesh and the loop goes on to the next case.
    host_mesh_free(m);
    EXPECT_STREQ(msg, c.message) << c.what;
  }
  // Sizes are refused before the blob is read at all.
  const char* msg = nullptr;
  static const uint8_t byte = 0;
  // One byte over 64 MiB, with a single real byte behind the pointer: reading even the magic first
  // would run past it.
  EXPECT_EQ(host_mesh_load(&byte, 67108865, &msg), nullptr);
  EXPECT_STREQ(msg, "host_mesh: blob missing or implausible size");
  // 260 is a plausible size, so here the null pointer is the cause. The last call passes no
  // message pointer either.
  EXPECT_EQ(host_mesh_load(nullptr, 260, &msg), nullptr);
  EXPECT_STREQ(msg, "host_mesh: blob missing or implausible size");
  EXPECT_EQ(host_mesh_load(nullptr, 260, nullptr), nullptr);
}

// The sections may sit anywhere and in any order; the loader follows the offsets.
TEST(MeshLoader, AcceptsSectionsInAnyOrder) {
  const std::vector<uint8_t> good = seeded_blob(5);
  // Only the header is copied for now. Its counts and byte sizes stay valid, while the offsets and
  // the total are rewritten as the sections land.
  std::vector<uint8_t> moved(good.begin(), good.begin() + 84);
  // Write the sections back to front, with 4 spare bytes before each.
  const size_t fields[8] = {40, 44, 48, 52, 56, 60, 64, 72};
  for (int s = 7; s >= 0; s--) {
    const uint32_t from = get_u32(good, fields[s]);
    // A section ends where the next one starts, which holds only because the builder packs them
    // back to back in this order. The last one ends with the blob.
    const uint32_t to = s == 7 ? uint32_t(good.size()) : get_u32(good, fields[s + 1]);
    // Four bytes, because section offsets must stay multiples of 4. The filler is not zero, so a
    // read from the wrong place does not pass for empty data.
    moved.insert(moved.end(), 4, 0xEE);
    // The current size is where the section will start, so the offset has to be written before the
    // bytes are appended.
    put_u32(moved, fields[s], uint32_t(moved.size()));
    moved.insert(moved.end(), good.begin() + from, good.begin() + to);
  }
  // Written last: the loader refuses a blob whose stored total differs from its real size.
  put_u32(moved, 80, uint32_t(moved.size()));
  Loaded a(load(good)), b(load(moved));
  ASSERT_NE(b.get(), nullptr);
  // Triangles refer to materials by index, so whole records can be compared across two meshes.
  // Textures hold pointers, so their texels are compared instead: 100 texels x 4 = 400 bytes.
  EXPECT_EQ(std::memcmp(a->triangles, b->triangles, sizeof(HostMeshTriangle) * a->triangle_count), 0);
  EXPECT_EQ(std::memcmp(a->textures[2].texels, b->textures[2].texels, 400), 0);
  EXPECT_EQ(b->poses[1].rotations[4], a->poses[1].rotations[4]);
}
