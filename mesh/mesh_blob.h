// Layout of a mesh blob ("N64MESHB"): the header fields and the record sizes
// that the builder writes and the loader checks, plus little-endian field
// access. Everything in a blob is little-endian; every section starts at a
// multiple of 4.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mesh_blob {

inline constexpr char kMagic[8] = {'N', '6', '4', 'M', 'E', 'S', 'H', 'B'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMinSize = 84;
inline constexpr size_t kMaxSize = 64u * 1024 * 1024;
inline constexpr uint32_t kMaxCount = 1u << 20;

// Header fields (byte offsets).
inline constexpr size_t kMagicAt = 0;
inline constexpr size_t kVersionAt = 8;
inline constexpr size_t kTextureCountAt = 12;
inline constexpr size_t kMaterialCountAt = 16;
inline constexpr size_t kTriangleCountAt = 20;
inline constexpr size_t kDisplayListCountAt = 24;
inline constexpr size_t kLimbCountAt = 28;
inline constexpr size_t kPoseCountAt = 32;
inline constexpr size_t kModelScaleAt = 36;
inline constexpr size_t kTextureOffsetAt = 40;
inline constexpr size_t kMaterialOffsetAt = 44;
inline constexpr size_t kTriangleOffsetAt = 48;
inline constexpr size_t kDisplayListOffsetAt = 52;
inline constexpr size_t kLimbOffsetAt = 56;
inline constexpr size_t kPoseOffsetAt = 60;
inline constexpr size_t kTexelOffsetAt = 64;
inline constexpr size_t kTexelBytesAt = 68;
inline constexpr size_t kPoseValueOffsetAt = 72;
inline constexpr size_t kPoseValueBytesAt = 76;
inline constexpr size_t kTotalSizeAt = 80;
inline constexpr size_t kHeaderSize = 84;

inline constexpr size_t kNameSize = 32;  // NUL-terminated, at most 31 characters

// Texture record: u16 width, u16 height, wrap s, wrap t, period s, period t, u32 first texel.
inline constexpr size_t kTextureSize = 2 + 2 + 4 + 4;
// Material record: u32 flags, i32 texture, two RGBA colours.
inline constexpr size_t kMaterialSize = 4 + 4 + 4 + 4;
// Vertex: x, y, z, s, t (f32), normal (3 x i8), a 0 byte, colour RGBA.
inline constexpr size_t kVertexSize = 5 * 4 + 3 + 1 + 4;
inline constexpr size_t kVertexNormalAt = 20;
inline constexpr size_t kVertexColourAt = 24;
// Triangle record: u32 material, three vertices.
inline constexpr size_t kTriangleSize = 4 + 3 * kVertexSize;
// Display-list record: name, u32 first triangle, u32 triangle count.
inline constexpr size_t kDisplayListSize = kNameSize + 4 + 4;
// Limb record: i32 parent, i32 display list, translation (3 x f32), rest rotation (3 x f32).
inline constexpr size_t kLimbSize = 4 + 4 + 3 * 4 + 3 * 4;
// Pose record: name, three carried floats, u32 first value.
inline constexpr size_t kPoseSize = kNameSize + 3 * 4 + 4;

static_assert(kTotalSizeAt + 4 == kHeaderSize, "header ends after the total size");
static_assert(kHeaderSize == 84 && kTextureSize == 12 && kMaterialSize == 16 && kTriangleSize == 88 &&
                  kDisplayListSize == 40 && kLimbSize == 32 && kPoseSize == 48 && kVertexSize == 28,
              "record sizes of the blob format");
static_assert(kHeaderSize % 4 == 0 && kTextureSize % 4 == 0 && kTriangleSize % 4 == 0 && kDisplayListSize % 4 == 0,
              "sections laid out back to back stay 4-aligned");

// Wrap modes of a texture axis.
inline constexpr uint8_t kWrapRepeat = 0;
inline constexpr uint8_t kWrapMirror = 1;
inline constexpr uint8_t kWrapClamp = 2;
inline constexpr uint16_t kMaxTextureSide = 1024;
inline constexpr uint8_t kMaxPeriodExponent = 10;

inline uint16_t rd_u16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t rd_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t rd_i32(const uint8_t* p) { return int32_t(rd_u32(p)); }
inline float rd_f32(const uint8_t* p) {
  const uint32_t u = rd_u32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline uint32_t f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

}  // namespace mesh_blob
