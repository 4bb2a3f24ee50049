// SHA-256, SHA-1 and CRC-32. The hashes work on whole 64-byte blocks straight
// from the caller's memory and pad the tail in a local block. CRC-32 folds
// 64 bytes per step with carry-less multiplies where the CPU has them (128 with
// the 256-bit form), and otherwise takes eight bytes per step through eight
// constant tables.
#include "base/digest.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define ZV_CRC_FOLD 1
#endif

namespace {

inline u32 load_be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
inline u32 load_le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline void store_be32(u8* p, u32 v) {
  p[0] = (u8)(v >> 24);
  p[1] = (u8)(v >> 16);
  p[2] = (u8)(v >> 8);
  p[3] = (u8)v;
}
inline u32 rotr(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Runs `block` over every whole block, then over one or two padded final
// blocks ending in the message length in bits, big-endian.
template <typename State, typename BlockFn>
void md_hash(State& st, const u8* data, u64 length, BlockFn block) {
  u64 whole = length / 64;
  for (u64 i = 0; i < whole; i++) block(st, data + i * 64);
  u64 rest = length % 64;
  u8 buf[128];
  std::memset(buf, 0, sizeof buf);
  if (rest) std::memcpy(buf, data + whole * 64, rest);
  buf[rest] = 0x80;
  u32 blocks = rest <= 55 ? 1 : 2;
  u64 bits = length * 8;
  for (int i = 0; i < 8; i++) buf[blocks * 64 - 1 - i] = (u8)(bits >> (8 * i));
  for (u32 b = 0; b < blocks; b++) block(st, buf + b * 64);
}

constexpr u32 kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

struct Sha256State {
  u32 h[8];
};

void sha256_block(Sha256State& st, const u8* p) {
  u32 w[64];
  for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
  for (int i = 16; i < 64; i++) {
    u32 s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    u32 s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  u32 a = st.h[0], b = st.h[1], c = st.h[2], d = st.h[3];
  u32 e = st.h[4], f = st.h[5], g = st.h[6], h = st.h[7];
  for (int i = 0; i < 64; i++) {
    u32 S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
    u32 ch = (e & f) ^ (~e & g);
    u32 t1 = h + S1 + ch + kSha256K[i] + w[i];
    u32 S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
    u32 maj = (a & b) ^ (a & c) ^ (b & c);
    u32 t2 = S0 + maj;
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  st.h[0] += a;
  st.h[1] += b;
  st.h[2] += c;
  st.h[3] += d;
  st.h[4] += e;
  st.h[5] += f;
  st.h[6] += g;
  st.h[7] += h;
}

#if ZV_CRC_FOLD
// The same block on the CPU's SHA-256 instructions. They keep the working words
// as two lanes, ABEF and CDGH, and take the schedule four words at a time: each
// group of four rounds adds its constants to the group's message words, and the
// schedule's next group is made from the four groups before it as the rounds go.
__attribute__((target("sha,sse4.1"))) void sha256_block_ni(Sha256State& st, const u8* p) {
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st.h[0]));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&st.h[4]));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  const __m128i abef_in = abef, cdgh_in = cdgh;
  __m128i m[4];
#pragma GCC unroll 16
  for (int g = 0; g < 16; g++) {
    __m128i& cur = m[g & 3];
    if (g < 4) cur = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), bswap);
    __m128i w = _mm_add_epi32(cur, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kSha256K[4 * g])));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, w);
    // Words 16 on: the next group's schedule finished from this one.
    if (g >= 3 && g < 15) {
      __m128i& next = m[(g + 1) & 3];
      next = _mm_sha256msg2_epu32(_mm_add_epi32(next, _mm_alignr_epi8(cur, m[(g + 3) & 3], 4)), cur);
    }
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(w, 0x0E));
    if (g >= 1 && g < 13) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], cur);
  }
  abef = _mm_add_epi32(abef, abef_in);
  cdgh = _mm_add_epi32(cdgh, cdgh_in);
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&st.h[0]), _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&st.h[4]), _mm_alignr_epi8(dchg, feba, 8));
}

// CPUID leaf 7's SHA bit and leaf 1's SSE4.1 bit (not every compiler's
// __builtin_cpu_supports knows "sha").
bool cpu_sha() {
  static const bool sha = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_SSE4_1)) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
  }();
  return sha;
}
#endif

struct Sha1State {
  u32 h[5];
};

void sha1_block(Sha1State& st, const u8* p) {
  u32 w[80];
  for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
  for (int i = 16; i < 80; i++) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  u32 a = st.h[0], b = st.h[1], c = st.h[2], d = st.h[3], e = st.h[4];
  auto step = [&](u32 f, u32 k, u32 wi) {
    u32 t = rotl(a, 5) + f + e + k + wi;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  };
  // Four rounds of twenty, each with its own function and constant.
  for (int i = 0; i < 20; i++) step((b & c) | (~b & d), 0x5A827999, w[i]);
  for (int i = 20; i < 40; i++) step(b ^ c ^ d, 0x6ED9EBA1, w[i]);
  for (int i = 40; i < 60; i++) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[i]);
  for (int i = 60; i < 80; i++) step(b ^ c ^ d, 0xCA62C1D6, w[i]);
  st.h[0] += a;
  st.h[1] += b;
  st.h[2] += c;
  st.h[3] += d;
  st.h[4] += e;
}

// Table 0 is the byte-wise table of the reflected polynomial; table k advances
// a byte's contribution past k more zero bytes.
using CrcSlices = std::array<std::array<u32, 256>, 8>;
constexpr CrcSlices make_slices() {
  CrcSlices t{};
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (u32 i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}
constexpr CrcSlices s_slices = make_slices();

#if ZV_CRC_FOLD
// Folding works on the message as a polynomial over GF(2), in the same
// reflected order as the register: in a 128-bit lane loaded little-endian, bit j
// is the coefficient of x^(127-j) counted from the lane's end. A 64-bit half
// h holds bit j as x^(63-j), so the carry-less product of two such halves has
// bit k as x^(126-k): read back as a 128-bit lane it is the true product times
// x. Each constant below is therefore x^(e-1) mod P, reflected into the upper
// 32 bits of a 64-bit half, where x^e is the distance the half must move.
//
// x^n mod P in reflected form is the register after n zero-bit shifts from x^0
// (the top bit), the same step the table uses.
constexpr u32 xpow_mod_reflected(u32 n) {
  u32 r = 0x80000000u;
  for (u32 i = 0; i < n; i++) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
  return r;
}
constexpr u64 fold_constant(u32 e) { return (u64)xpow_mod_reflected(e - 1) << 32; }

// Moving a lane `bits` further along the message: its low half (the higher
// powers, x^64 above the lane's end) travels bits + 64, its high half bits.
struct FoldPair {
  u64 low_half, high_half;
};
constexpr FoldPair fold_pair(u32 bits) { return {fold_constant(bits + 64), fold_constant(bits)}; }
constexpr FoldPair kFold512 = fold_pair(512);  // four lanes ahead, one 64-byte step
constexpr FoldPair kFold128 = fold_pair(128);  // the next lane

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_lane(__m128i lane, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(lane, k, 0x00);  // low half of lane times low_half
  __m128i hi = _mm_clmulepi64_si128(lane, k, 0x11);  // high half of lane times high_half
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// The last lane is congruent to everything before it, so its CRC from a zero
// register, chained into the tail bytes, is the answer.
u32 finish_lane(const u8 last[16], const u8* tail, u64 length) {
  return crc32_update_table(crc32_update_table(0, last, 16), tail, length);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_lane(const u8* q) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold_constants(FoldPair f) {
  return _mm_set_epi64x((long long)f.high_half, (long long)f.low_half);
}

// Takes whole 16-byte lanes into `x`, then finishes through the table.
__attribute__((target("pclmul,sse4.1"))) u32 fold_lanes_and_finish(__m128i x, const u8* p, u64 length) {
  const __m128i k128 = fold_constants(kFold128);
  while (length >= 16) {
    x = fold_lane(x, k128, load_lane(p));
    p += 16;
    length -= 16;
  }
  alignas(16) u8 last[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(last), x);
  return finish_lane(last, p, length);
}

// Needs at least 64 bytes. Four lanes run in parallel across each 64-byte step,
// then fold into one.
__attribute__((target("pclmul,sse4.1"))) u32 crc32_update_fold(u32 crc, const u8* p, u64 length) {
  const __m128i k512 = fold_constants(kFold512);
  const __m128i k128 = fold_constants(kFold128);
  __m128i x0 = _mm_xor_si128(load_lane(p), _mm_cvtsi32_si128((int)crc));
  __m128i x1 = load_lane(p + 16), x2 = load_lane(p + 32), x3 = load_lane(p + 48);
  p += 64;
  length -= 64;
  while (length >= 64) {
    x0 = fold_lane(x0, k512, load_lane(p));
    x1 = fold_lane(x1, k512, load_lane(p + 16));
    x2 = fold_lane(x2, k512, load_lane(p + 32));
    x3 = fold_lane(x3, k512, load_lane(p + 48));
    p += 64;
    length -= 64;
  }
  __m128i x = fold_lane(fold_lane(fold_lane(x0, k128, x1), k128, x2), k128, x3);
  return fold_lanes_and_finish(x, p, length);
}

// The same with two lanes per 256-bit register, where the CPU multiplies both
// at once: eight lanes across each 128-byte step.
constexpr FoldPair kFold1024 = fold_pair(1024);  // eight lanes ahead
constexpr FoldPair kFold256 = fold_pair(256);    // the same half of the next register

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i fold_lane_pair(__m256i lanes, __m256i k,
                                                                                       __m256i next) {
  __m256i lo = _mm256_clmulepi64_epi128(lanes, k, 0x00);
  __m256i hi = _mm256_clmulepi64_epi128(lanes, k, 0x11);
  return _mm256_xor_si256(_mm256_xor_si256(lo, hi), next);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i load_lane_pair(const u8* q) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i fold_constants_both(FoldPair f) {
  return _mm256_broadcastsi128_si256(fold_constants(f));
}

// Needs at least 128 bytes.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) u32 crc32_update_fold_wide(u32 crc, const u8* p,
                                                                                    u64 length) {
  const __m256i k1024 = fold_constants_both(kFold1024);
  const __m256i k256 = fold_constants_both(kFold256);
  __m256i y0 = _mm256_xor_si256(load_lane_pair(p), _mm256_zextsi128_si256(_mm_cvtsi32_si128((int)crc)));
  __m256i y1 = load_lane_pair(p + 32), y2 = load_lane_pair(p + 64), y3 = load_lane_pair(p + 96);
  p += 128;
  length -= 128;
  while (length >= 128) {
    y0 = fold_lane_pair(y0, k1024, load_lane_pair(p));
    y1 = fold_lane_pair(y1, k1024, load_lane_pair(p + 32));
    y2 = fold_lane_pair(y2, k1024, load_lane_pair(p + 64));
    y3 = fold_lane_pair(y3, k1024, load_lane_pair(p + 96));
    p += 128;
    length -= 128;
  }
  __m256i y = fold_lane_pair(fold_lane_pair(fold_lane_pair(y0, k256, y1), k256, y2), k256, y3);
  while (length >= 32) {
    y = fold_lane_pair(y, k256, load_lane_pair(p));
    p += 32;
    length -= 32;
  }
  // The lower lane comes first in the message: fold it into the upper one.
  __m128i x = fold_lane(_mm256_castsi256_si128(y), fold_constants(kFold128), _mm256_extracti128_si256(y, 1));
  // Legacy-encoded 128-bit code after dirty upper halves costs hundreds of
  // cycles; clear them before handing over.
  _mm256_zeroupper();
  return fold_lanes_and_finish(x, p, length);
}

// Below these the table, or the narrower fold, is as quick as setting up.
constexpr u64 kFoldMinBytes = 64;
constexpr u64 kFoldWideMinBytes = 128;

enum class Fold { kNone, kNarrow, kWide };

Fold cpu_fold() {
  static const Fold fold = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("pclmul") || !__builtin_cpu_supports("sse4.1")) return Fold::kNone;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq")) return Fold::kWide;
    return Fold::kNarrow;
  }();
  return fold;
}
#endif

}  // namespace

static void sha256_with(const void* data, u64 length, u8 out[32], void (*block)(Sha256State&, const u8*)) {
  Sha256State st = {{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab,
                     0x5be0cd19}};
  md_hash(st, (const u8*)data, length, block);
  for (int i = 0; i < 8; i++) store_be32(out + 4 * i, st.h[i]);
}

void sha256_compute(const void* data, u64 length, u8 out[32]) {
#if ZV_CRC_FOLD
  if (cpu_sha()) return sha256_with(data, length, out, sha256_block_ni);
#endif
  sha256_with(data, length, out, sha256_block);
}

void sha256_compute_portable(const void* data, u64 length, u8 out[32]) {
  sha256_with(data, length, out, sha256_block);
}

void snes_sha1_compute(const void* data, u64 length, u8 out[20]) {
  Sha1State st = {{0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0}};
  md_hash(st, (const u8*)data, length, sha1_block);
  for (int i = 0; i < 5; i++) store_be32(out + 4 * i, st.h[i]);
}

u32 crc32_update_table(u32 crc, const void* data, u64 length) {
  const u8* p = (const u8*)data;
  const auto& t = s_slices;
  while (length >= 8) {
    u32 lo = crc ^ load_le32(p);
    u32 hi = load_le32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

u32 crc32_update(u32 crc, const void* data, u64 length) {
#if ZV_CRC_FOLD
  if (length >= kFoldMinBytes) {
    Fold fold = cpu_fold();
    if (fold == Fold::kWide && length >= kFoldWideMinBytes) return crc32_update_fold_wide(crc, (const u8*)data, length);
    if (fold != Fold::kNone) return crc32_update_fold(crc, (const u8*)data, length);
  }
#endif
  return crc32_update_table(crc, data, length);
}

u32 crc32_update_fold128(u32 crc, const void* data, u64 length) {
#if ZV_CRC_FOLD
  if (length >= kFoldMinBytes && cpu_fold() != Fold::kNone) return crc32_update_fold(crc, (const u8*)data, length);
#endif
  return crc32_update_table(crc, data, length);
}

u32 crc32_compute(const void* data, u64 length) { return ~crc32_update(0xFFFFFFFFu, data, length); }

void digest_hex(const u8* digest, u32 length, char* out) {
  static const char kHex[] = "0123456789abcdef";
  for (u32 i = 0; i < length; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[2 * length] = '\0';
}
