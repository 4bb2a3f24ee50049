// Mesh builder: growable arrays of blob records and the serialiser that lays
// them out after the header in the blob's section order.
#include "mesh/host_mesh_builder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "mesh/mesh_blob.h"

using namespace mesh_blob;

namespace {

// Holds an index into the shared texel array instead of a pointer, because that array moves when
// it grows. The index counts texels, not bytes, and goes into the blob unchanged.
struct BuilderTexture {
  uint16_t width, height;
  uint8_t modes[4];  // wrap s, wrap t, period s, period t
  uint32_t first_texel;
};

// One run of consecutive entries in the triangle array: first_triangle is fixed when the list
// begins, and triangle_count rises with each triangle added.
struct BuilderDisplayList {
  char name[32];
  uint32_t first_triangle;
  uint32_t triangle_count;
};

struct BuilderPose {
  char name[32];
  float offset[3];
  // Counted in floats from the start of pose_values. A pose owns limb_count * 3 of them, so after
  // a first pose with 10 limbs the second starts at 30.
  uint32_t first_value;
  uint32_t limb_count;
};

// One growable array: capacity 16 on the first append, doubling until the new count fits.
template <class T>
struct Array {
  // Moved with realloc and filled with memcpy, so T has to be trivially copyable.
  T* items = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

template <class T>
void array_free(Array<T>& a) {
  std::free(a.items);
  a = Array<T>{};
}

}  // namespace

// Allocated with calloc, so no constructor or member initialiser runs. A new field must either
// accept all-zero bytes as its start value or be set in host_mesh_builder_create.
struct HostMeshBuilder {
  Array<BuilderTexture> textures;
  Array<HostMeshMaterial> materials;
  Array<HostMeshTriangle> triangles;
  Array<BuilderDisplayList> display_lists;
  Array<HostMeshLimb> limbs;
  Array<BuilderPose> poses;
  Array<uint32_t> texels;
  Array<float> pose_values;
  // Index of the list that receives triangles, or -1 until the first list begins.
  int32_t current_display_list;
  float model_scale;
  // Set by append and not cleared again, so one failed append makes every later finish refuse,
  // even if the caller overlooked the refusal.
  int failed;
};

namespace {

// Appends `n` items; false (and the builder marked failed) when memory runs out.
template <class T>
bool append(HostMeshBuilder* b, Array<T>& a, const T* items, size_t n) {
  // The sum is taken in 64 bits so that it can't wrap before it is compared with the 32-bit limit
  // of count.
  const uint64_t need = uint64_t(a.count) + n;
  if (need > 0xFFFFFFFFu) {
    b->failed = 1;
    return false;
  }
  if (need > a.capacity) {
    // With capacity 16, 10 items held and 30 more coming, need is 40 and the capacity goes 16, 32,
    // 64.
    uint64_t cap = a.capacity ? a.capacity : 16;
    while (cap < need) cap *= 2;
    // Doubling 0x80000000 gives a value that no longer fits the 32-bit capacity. The cap still
    // covers need, which was checked against the same limit above.
    if (cap > 0xFFFFFFFFu) cap = 0xFFFFFFFFu;
    // Kept in a separate pointer: when realloc fails the old block is still valid, and a.items
    // must go on owning it so that destroy can free it.
    T* grown = static_cast<T*>(std::realloc(a.items, size_t(cap) * sizeof(T)));
    if (!grown) {
      b->failed = 1;
      return false;
    }
    a.items = grown;
    a.capacity = uint32_t(cap);
  }
  if (n) std::memcpy(a.items + a.count, items, n * sizeof(T));
  a.count = uint32_t(need);
  return true;
}

// Expects kNameSize bytes at dst. Longer names are cut to kNameSize - 1 characters so a terminator
// remains, and the zero fill gives the unused tail fixed contents, since the whole field is later
// written to the blob.
void store_name(char* dst, const char* name) {
  std::memset(dst, 0, kNameSize);
  std::strncpy(dst, name, kNameSize - 1);
}

// Makes room without changing size. With 4,090 bytes used and 10 more wanted, need is 4,100 and
// the capacity goes from 4,096 to 8,192. On failure the old block stays in out->data for the
// caller to free.
void out_reserve(HostMeshOut* out, size_t extra) {
  if (out->failed) return;
  const size_t need = out->size + extra;
  if (need <= out->capacity) return;
  size_t cap = out->capacity ? out->capacity : 4096;
  while (cap < need) cap *= 2;
  uint8_t* grown = static_cast<uint8_t*>(std::realloc(out->data, cap));
  if (!grown) {
    out->failed = 1;
    return;
  }
  out->data = grown;
  out->capacity = cap;
}

// Shifts put the low byte first whatever the byte order of the host.
void out_u16(HostMeshOut* out, uint16_t v) {
  const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  out_bytes(out, b, 2);
}

// Stores the pointer and not a copy, so text must outlive the call; the callers pass string
// literals.
int refuse_finish(const char* text, const char** message) {
  if (message) *message = text;
  return 0;
}

}  // namespace

// Once a reservation has failed, size stops moving. The serialiser can therefore chain its writes
// and test `failed` a single time at the end.
void out_bytes(HostMeshOut* out, const void* bytes, size_t count) {
  out_reserve(out, count);
  if (out->failed || !count) return;
  std::memcpy(out->data + out->size, bytes, count);
  out->size += count;
}

// Low byte first: 0x01020304 is stored as 04 03 02 01.
void out_u32(HostMeshOut* out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  out_bytes(out, b, 4);
}

void out_f32(HostMeshOut* out, float v) { out_u32(out, f32_bits(v)); }

HostMeshBuilder* host_mesh_builder_create() {
  HostMeshBuilder* b = static_cast<HostMeshBuilder*>(std::calloc(1, sizeof(HostMeshBuilder)));
  if (!b) return nullptr;
  // Zero from calloc would be a valid list index, and triangles could then be added before any
  // list exists.
  b->current_display_list = -1;
  b->model_scale = 1.0f;
  return b;
}

// Accepts null. Blobs returned by finish are separate allocations and stay valid afterwards.
void host_mesh_builder_destroy(HostMeshBuilder* b) {
  if (!b) return;
  array_free(b->textures);
  array_free(b->materials);
  array_free(b->triangles);
  array_free(b->display_lists);
  array_free(b->limbs);
  array_free(b->poses);
  array_free(b->texels);
  array_free(b->pose_values);
  std::free(b);
}

// Returns the index of an equal earlier texture when there is one. The search is linear and
// compares full texel data, so its cost grows with the number of textures of the same size and
// modes.
uint32_t host_mesh_builder_add_texture(HostMeshBuilder* b, uint16_t width, uint16_t height, uint8_t wrap_s,
                                       uint8_t wrap_t, uint8_t period_s, uint8_t period_t, const uint32_t* texels) {
  if (!b || !texels || width == 0 || width > kMaxTextureSide || height == 0 || height > kMaxTextureSide)
    return kHostMeshBuilderRefused;
  const size_t n = size_t(width) * height;
  const uint8_t modes[4] = {wrap_s, wrap_t, period_s, period_t};
  for (uint32_t i = 0; i < b->textures.count; i++) {
    const BuilderTexture& t = b->textures.items[i];
    // The size test has to come before the texel memcmp: only with equal sides does the stored run
    // hold n texels to compare. Modes count as well, so one image with two wrap settings makes two
    // records.
    if (t.width == width && t.height == height && std::memcmp(t.modes, modes, 4) == 0 &&
        std::memcmp(b->texels.items + t.first_texel, texels, n * 4) == 0)
      return i;
  }
  // Takes the texel count before the append, which is where this texture's run will start.
  BuilderTexture rec{width, height, {wrap_s, wrap_t, period_s, period_t}, b->texels.count};
  const uint32_t texel_count = b->texels.count;
  if (!append(b, b->texels, texels, n)) return kHostMeshBuilderRefused;
  if (!append(b, b->textures, &rec, 1)) {
    // Drops the texels just added, so that no run is left without a record pointing to it.
    b->texels.count = texel_count;
    return kHostMeshBuilderRefused;
  }
  return b->textures.count - 1;
}

uint32_t host_mesh_builder_add_material(HostMeshBuilder* b, uint32_t flags, int32_t texture, const uint8_t* colour_1,
                                        const uint8_t* colour_2) {
  if (!b) return kHostMeshBuilderRefused;
  // Forcing -1 on untextured materials lets two that differ only in an unused index match as
  // duplicates below.
  if (!(flags & kHostMeshTextured)) texture = -1;
  else if (texture < 0 || uint32_t(texture) >= b->textures.count) return kHostMeshBuilderRefused;
  // The whole record is compared as bytes, so it starts zeroed and each field that matters must be
  // set before the search.
  HostMeshMaterial m{};
  m.flags = flags;
  m.texture = texture;
  const uint8_t white[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(m.colour_1, colour_1 ? colour_1 : white, 4);
  std::memcpy(m.colour_2, colour_2 ? colour_2 : white, 4);
  for (uint32_t i = 0; i < b->materials.count; i++)
    if (std::memcmp(&b->materials.items[i], &m, sizeof m) == 0) return i;
  if (!append(b, b->materials, &m, 1)) return kHostMeshBuilderRefused;
  return b->materials.count - 1;
}

// Starts an empty run at the current end of the triangle array. There is no way to reopen an
// earlier list, which is what keeps each run consecutive.
uint32_t host_mesh_builder_begin_display_list(HostMeshBuilder* b, const char* name) {
  if (!b || !name || !name[0]) return kHostMeshBuilderRefused;
  for (uint32_t i = 0; i < b->display_lists.count; i++)
    if (std::strncmp(b->display_lists.items[i].name, name, kNameSize) == 0) return kHostMeshBuilderRefused;
  BuilderDisplayList dl{};
  store_name(dl.name, name);
  dl.first_triangle = b->triangles.count;
  if (!append(b, b->display_lists, &dl, 1)) return kHostMeshBuilderRefused;
  // Changed only after the append succeeds; a refused begin leaves the previous list current, and
  // further triangles still go there.
  b->current_display_list = int32_t(b->display_lists.count - 1);
  return b->display_lists.count - 1;
}

// Needs a begun display list and an existing material, so both must be added before the first
// triangle. The three vertices are copied.
int host_mesh_builder_add_triangle(HostMeshBuilder* b, uint32_t material, const HostMeshVertex* vertices) {
  if (!b || !vertices || b->current_display_list < 0 || material >= b->materials.count) return 0;
  HostMeshTriangle tri{};
  tri.material = material;
  std::memcpy(tri.v, vertices, sizeof tri.v);
  if (!append(b, b->triangles, &tri, 1)) return 0;
  b->display_lists.items[b->current_display_list].triangle_count++;
  return 1;
}

// A display list of -1 gives a limb that draws nothing itself. The parent is stored unchecked and
// tested in finish, so a child may be added before its parent.
uint32_t host_mesh_builder_add_limb(HostMeshBuilder* b, int32_t parent, int32_t display_list,
                                    const float* translation, const float* rotation) {
  // The count is widened to a signed 64-bit value; compared with the unsigned count directly, -1
  // would turn into a huge number and be refused.
  if (!b || !translation || !rotation || display_list < -1 || display_list >= int64_t(b->display_lists.count))
    return kHostMeshBuilderRefused;
  HostMeshLimb l{};
  l.parent = parent;
  l.display_list = display_list;
  std::memcpy(l.translation, translation, sizeof l.translation);
  std::memcpy(l.rotation, rotation, sizeof l.rotation);
  if (!append(b, b->limbs, &l, 1)) return kHostMeshBuilderRefused;
  return b->limbs.count - 1;
}

// The limb count isn't compared with the limbs here but in finish, so poses and limbs may be added
// in either order.
uint32_t host_mesh_builder_add_pose(HostMeshBuilder* b, const char* name, const float* offset,
                                    const float* rotations, uint32_t limb_count) {
  if (!b || !name || !rotations || limb_count == 0) return kHostMeshBuilderRefused;
  for (uint32_t i = 0; i < b->poses.count; i++)
    if (std::strncmp(b->poses.items[i].name, name, kNameSize) == 0) return kHostMeshBuilderRefused;
  BuilderPose p{};
  store_name(p.name, name);
  if (offset) std::memcpy(p.offset, offset, sizeof p.offset);
  p.first_value = b->pose_values.count;
  p.limb_count = limb_count;
  const uint32_t value_count = b->pose_values.count;
  if (!append(b, b->pose_values, rotations, size_t(limb_count) * 3)) return kHostMeshBuilderRefused;
  if (!append(b, b->poses, &p, 1)) {
    // Takes the rotations back out, as add_texture does with its texels.
    b->pose_values.count = value_count;
    return kHostMeshBuilderRefused;
  }
  return b->poses.count - 1;
}

// Zero, negative and NaN scales fail the comparison and are ignored without a report; the earlier
// scale stays in force.
void host_mesh_builder_set_model_scale(HostMeshBuilder* b, float scale) {
  // An infinite scale would make a blob the loader refuses.
  if (b && scale > 0 && std::isfinite(scale)) b->model_scale = scale;
}

uint32_t host_mesh_builder_texture_count(const HostMeshBuilder* b) { return b ? b->textures.count : 0; }
uint32_t host_mesh_builder_material_count(const HostMeshBuilder* b) { return b ? b->materials.count : 0; }
uint32_t host_mesh_builder_triangle_count(const HostMeshBuilder* b) { return b ? b->triangles.count : 0; }
uint32_t host_mesh_builder_display_list_count(const HostMeshBuilder* b) { return b ? b->display_lists.count : 0; }
uint32_t host_mesh_builder_limb_count(const HostMeshBuilder* b) { return b ? b->limbs.count : 0; }

// Checks the mesh, computes the section offsets, then writes the header and sections in one pass.
// The builder isn't modified, and *bytes and *size are set only on success.
int host_mesh_builder_finish(HostMeshBuilder* b, uint8_t** bytes, size_t* size, const char** message) {
  if (message) *message = nullptr;
  if (!b || !bytes || !size) return refuse_finish("builder: bad arguments", message);
  if (b->failed) return refuse_finish("builder: out of memory during construction", message);
  if (!b->triangles.count || !b->display_lists.count || !b->limbs.count || !b->materials.count)
    return refuse_finish("builder: empty mesh", message);
  // Runs once the limb count is final. A parent of -1 marks a root, and a limb naming itself is
  // refused.
  for (uint32_t i = 0; i < b->limbs.count; i++) {
    const int32_t p = b->limbs.items[i].parent;
    if (p != -1 && (p < 0 || uint32_t(p) >= b->limbs.count || uint32_t(p) == i))
      return refuse_finish("builder: limb parent out of range", message);
  }
  // The pose record written below has no limb count of its own, so each pose must cover exactly
  // the limbs of the mesh.
  for (uint32_t i = 0; i < b->poses.count; i++)
    if (b->poses.items[i].limb_count != b->limbs.count)
      return refuse_finish("builder: pose limb count mismatch", message);

  // Offsets laid out back to back from the header, computed wide so a mesh
  // too large for the 32-bit fields is refused instead of wrapped.
  uint64_t at = kHeaderSize;
  uint64_t offsets[8];
  // This order has to match both the offsets in the header and the write loops below. The first
  // six sections are fixed-size records, the last two raw 4-byte values; a 16 x 16 texture adds
  // 1,024 bytes to the seventh.
  const uint64_t lengths[8] = {
      uint64_t(b->textures.count) * kTextureSize,      uint64_t(b->materials.count) * kMaterialSize,
      uint64_t(b->triangles.count) * kTriangleSize,    uint64_t(b->display_lists.count) * kDisplayListSize,
      uint64_t(b->limbs.count) * kLimbSize,            uint64_t(b->poses.count) * kPoseSize,
      uint64_t(b->texels.count) * 4,                   uint64_t(b->pose_values.count) * 4};
  for (int i = 0; i < 8; i++) {
    // An empty section gets the same offset as the section after it.
    offsets[i] = at;
    at += lengths[i];
  }
  const uint64_t total = at;
  if (total > 0xFFFFFFFFu) return refuse_finish("builder: size", message);

  HostMeshOut out{};
  out_bytes(&out, kMagic, sizeof kMagic);
  out_u32(&out, kVersion);
  for (uint32_t n : {b->textures.count, b->materials.count, b->triangles.count, b->display_lists.count,
                     b->limbs.count, b->poses.count})
    out_u32(&out, n);
  out_f32(&out, b->model_scale);
  // Record sections need only an offset, since the counts above give their lengths. The texel and
  // pose value sections follow with an offset and a byte length each.
  for (int i = 0; i < 6; i++) out_u32(&out, uint32_t(offsets[i]));
  out_u32(&out, uint32_t(offsets[6]));
  out_u32(&out, uint32_t(lengths[6]));
  out_u32(&out, uint32_t(offsets[7]));
  out_u32(&out, uint32_t(lengths[7]));
  out_u32(&out, uint32_t(total));

  // The loops must keep the section order. Swapping two of them would leave the total unchanged,
  // so the size check at the end wouldn't notice the wrong offsets.
  for (uint32_t i = 0; i < b->textures.count; i++) {
    const BuilderTexture& t = b->textures.items[i];
    out_u16(&out, t.width);
    out_u16(&out, t.height);
    out_bytes(&out, t.modes, 4);
    out_u32(&out, t.first_texel);
  }
  for (uint32_t i = 0; i < b->materials.count; i++) {
    const HostMeshMaterial& m = b->materials.items[i];
    out_u32(&out, m.flags);
    // A texture of -1 is stored as 0xFFFFFFFF.
    out_u32(&out, uint32_t(m.texture));
    out_bytes(&out, m.colour_1, 4);
    out_bytes(&out, m.colour_2, 4);
  }
  for (uint32_t i = 0; i < b->triangles.count; i++) {
    const HostMeshTriangle& tri = b->triangles.items[i];
    out_u32(&out, tri.material);
    for (const HostMeshVertex& v : tri.v) {
      for (float f : {v.x, v.y, v.z, v.s, v.t}) out_f32(&out, f);
      // The casts keep the two's complement bits, so a normal component of -127 becomes 0x81. The
      // zero pads the normal to four bytes, making a vertex 20 + 8 = 28 bytes.
      const uint8_t tail[8] = {uint8_t(v.nx), uint8_t(v.ny), uint8_t(v.nz), 0, v.r, v.g, v.b, v.a};
      out_bytes(&out, tail, sizeof tail);
    }
  }
  for (uint32_t i = 0; i < b->display_lists.count; i++) {
    const BuilderDisplayList& dl = b->display_lists.items[i];
    out_bytes(&out, dl.name, kNameSize);
    out_u32(&out, dl.first_triangle);
    out_u32(&out, dl.triangle_count);
  }
  for (uint32_t i = 0; i < b->limbs.count; i++) {
    const HostMeshLimb& l = b->limbs.items[i];
    out_u32(&out, uint32_t(l.parent));
    out_u32(&out, uint32_t(l.display_list));
    for (float f : l.translation) out_f32(&out, f);
    for (float f : l.rotation) out_f32(&out, f);
  }
  for (uint32_t i = 0; i < b->poses.count; i++) {
    const BuilderPose& p = b->poses.items[i];
    out_bytes(&out, p.name, kNameSize);
    for (float f : p.offset) out_f32(&out, f);
    out_u32(&out, p.first_value);
  }
  for (uint32_t i = 0; i < b->texels.count; i++) out_u32(&out, b->texels.items[i]);
  for (uint32_t i = 0; i < b->pose_values.count; i++) out_f32(&out, b->pose_values.items[i]);

  // Growth may have succeeded several times before failing, so the partial buffer still has to be
  // freed.
  if (out.failed) {
    std::free(out.data);
    return refuse_finish("builder: out of memory", message);
  }
  // Catches a write loop and its record size constant getting out of step, for example after a
  // field is added to only one of them.
  if (out.size != total) {
    std::free(out.data);
    return refuse_finish("builder: size", message);
  }
  *bytes = out.data;
  *size = out.size;
  return 1;
}
