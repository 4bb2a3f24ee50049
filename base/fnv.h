// FNV-1a hashes, 32- and 64-bit, for the quick fingerprints that many layers
// take of tables, paths and memory. Start from the basis, fold in bytes.
#pragma once
#include "base/types.h"

constexpr u32 kFnv32Basis = 0x811C9DC5u;
constexpr u32 kFnv32Prime = 16777619u;
constexpr u64 kFnv64Basis = 0xcbf29ce484222325ull;
constexpr u64 kFnv64Prime = 0x100000001b3ull;

inline u32 fnv1a32_update(u32 h, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  for (u64 i = 0; i < length; i++) h = (h ^ p[i]) * kFnv32Prime;
  return h;
}
inline u32 fnv1a32(const void* data, u64 length) { return fnv1a32_update(kFnv32Basis, data, length); }
inline u32 fnv1a32_str(const char* s) {
  u32 h = kFnv32Basis;
  for (; *s; s++) h = (h ^ (u8)*s) * kFnv32Prime;
  return h;
}

inline u64 fnv1a64_update(u64 h, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  for (u64 i = 0; i < length; i++) h = (h ^ p[i]) * kFnv64Prime;
  return h;
}
inline u64 fnv1a64(const void* data, u64 length) { return fnv1a64_update(kFnv64Basis, data, length); }
inline u64 fnv1a64_str(const char* s) {
  u64 h = kFnv64Basis;
  for (; *s; s++) h = (h ^ (u8)*s) * kFnv64Prime;
  return h;
}
// Folds a value in as its little-endian bytes (fixed width, host independent).
template <typename T>
inline u64 fnv1a64_value(u64 h, T v) {
  for (unsigned i = 0; i < sizeof(T); i++) h = (h ^ (u8)((u64)v >> (8 * i))) * kFnv64Prime;
  return h;
}
template <typename T>
inline u32 fnv1a32_value(u32 h, T v) {
  for (unsigned i = 0; i < sizeof(T); i++) h = (h ^ (u8)((u64)v >> (8 * i))) * kFnv32Prime;
  return h;
}
