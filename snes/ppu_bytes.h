// Fixed-size compares and copies of the picture unit's kept lines (a memory
// against its copy, a kept row into the target), done with 32-byte moves where
// the host has them and with memcmp/memcpy otherwise. The answers never differ
// between the two ways; only the number of instructions does. Internal to the
// picture unit's drawing files.
#pragma once
#include <cstddef>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define PPU_BYTES_WIDE 1
#else
#define PPU_BYTES_WIDE 0
#endif

#if PPU_BYTES_WIDE
// Whether the 32-byte forms are used: the processor and the system both support them.
inline const bool g_ppu_bytes_wide = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

template <size_t N>
[[gnu::target("avx2")]] bool ppu_same_bytes_wide(const void* a, const void* b) {
  static_assert(N % 32 == 0);
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  __m256i same = _mm256_set1_epi8(-1);
#pragma GCC unroll 64
  for (size_t i = 0; i < N; i += 32)
    same = _mm256_and_si256(same, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)),
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i))));
  return _mm256_movemask_epi8(same) == -1;
}

template <size_t N>
[[gnu::target("avx2")]] void ppu_copy_bytes_wide(void* to, const void* from) {
  static_assert(N % 32 == 0);
  char* d = static_cast<char*>(to);
  const char* s = static_cast<const char*>(from);
#pragma GCC unroll 64
  for (size_t i = 0; i < N; i += 32)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
}
#endif

// memcmp(a, b, N) == 0
template <size_t N>
inline bool ppu_same_bytes(const void* a, const void* b) {
#if PPU_BYTES_WIDE
  if constexpr (N % 32 == 0)
    if (g_ppu_bytes_wide) return ppu_same_bytes_wide<N>(a, b);
#endif
  return memcmp(a, b, N) == 0;
}

// memcpy(to, from, N); the two do not overlap.
template <size_t N>
inline void ppu_copy_bytes(void* to, const void* from) {
#if PPU_BYTES_WIDE
  if constexpr (N % 32 == 0)
    if (g_ppu_bytes_wide) return ppu_copy_bytes_wide<N>(to, from);
#endif
  memcpy(to, from, N);
}
