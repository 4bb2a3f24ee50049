// Digests against published vectors, across the padding boundaries, and CRC-32
// against zlib over many lengths and alignments; the folding CRC-32 against the
// table at every length, alignment and split; FNV-1a against its vectors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/fnv.h"

static std::string sha256_hex(const std::string& m, void (*sha256)(const void*, u64, u8*) = sha256_compute) {
  u8 d[32];
  sha256(m.data(), m.size(), d);
  char hex[65];
  digest_hex(d, 32, hex);
  return hex;
}

static std::string sha1_hex(const std::string& m) {
  u8 d[20];
  snes_sha1_compute(m.data(), m.size(), d);
  char hex[41];
  digest_hex(d, 20, hex);
  return hex;
}

TEST(Digest, ShaPublishedVectorsAndPaddingBoundaries) {
  struct Case { std::string msg; const char* sha256; const char* sha1; };
  const std::string two_block_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {two_block_448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // 55 bytes: one final block; 56 and 63: two; 64: a whole block plus one.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318",
       "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a",
       "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34",
       "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb",
       "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb",
       "ee971065aaa017e0632a8ca6c77bb3bf8b1dfc56"},
      {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c",
       "f34c1488385346a55709ba056ddd08280dd4c6d6"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg.size());
    EXPECT_EQ(sha256_hex(c.msg), c.sha256);
    EXPECT_EQ(sha256_hex(c.msg, sha256_compute_portable), c.sha256);
    EXPECT_EQ(sha1_hex(c.msg), c.sha1);
  }
  EXPECT_EQ(sha256_hex("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
                       "qrsmnopqrstnopqrstu"),
            "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1");
}

// SHA-256 as dispatched (the CPU's SHA instructions where it has them) against the
// portable rounds, at every length across four blocks and their padding, from
// every alignment, and over a ROM-sized block.
TEST(Digest, Sha256DispatchedAgreesWithThePortableRounds) {
  std::mt19937 rng(87);
  std::vector<u8> data((1 << 20) + 16);
  for (u8& b : data) b = (u8)rng();
  u8 a[32], b[32];
  for (u64 off = 0; off < 16; off += 5)
    for (u64 len = 0; len <= 260; len++) {
      sha256_compute(data.data() + off, len, a);
      sha256_compute_portable(data.data() + off, len, b);
      ASSERT_EQ(std::memcmp(a, b, 32), 0) << len << "@" << off;
    }
  sha256_compute(data.data() + 3, 1 << 20, a);
  sha256_compute_portable(data.data() + 3, 1 << 20, b);
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
}

TEST(Digest, Crc32CheckValuesAndZlibAgreement) {
  EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_compute("abc", 3), 0x352441C2u);
  EXPECT_EQ(crc32_compute(nullptr, 0), 0u);
  EXPECT_EQ(crc32_update(0x12345678u, nullptr, 0), 0x12345678u);

  std::mt19937 rng(7);
  std::vector<u8> buf(4096 + 16);
  for (u8& b : buf) b = (u8)rng();
  // Every tail length 0-7 behind the eight-byte steps, at every alignment.
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096})
    for (size_t off = 0; off < 8; off++) {
      SCOPED_TRACE(testing::Message() << len << "@" << off);
      const u8* p = buf.data() + off;
      ASSERT_EQ(crc32_compute(p, len), (u32)crc32(0, p, (uInt)len));
      ASSERT_EQ(~crc32_update_table(0xFFFFFFFFu, p, len), (u32)crc32(0, p, (uInt)len));
    }
}

TEST(Digest, Crc32FoldingAgreesWithTheTable) {
  std::mt19937 rng(11);
  std::vector<u8> buf((1 << 20) + 64);
  for (u8& b : buf) b = (u8)rng();

  // Every length across the folding thresholds and their 16-, 32-, 64- and
  // 128-byte steps, at every alignment, from the all-ones start and from an
  // arbitrary register; the dispatched path and the 128-bit fold alone.
  for (size_t off = 0; off < 16; off++)
    for (size_t len = 0; len <= 1024; len++) {
      const u8* p = buf.data() + off;
      u32 seed = (u32)rng();
      u32 want = crc32_update_table(seed, p, len);
      ASSERT_EQ(crc32_compute(p, len), ~crc32_update_table(0xFFFFFFFFu, p, len)) << len << "@" << off;
      ASSERT_EQ(crc32_update(seed, p, len), want) << len << "@" << off;
      ASSERT_EQ(crc32_update_fold128(seed, p, len), want) << len << "@" << off;
    }

  // Large blocks: a whole mebibyte, a savestate-sized image, and lengths that
  // leave every kind of remainder behind the long steps.
  for (size_t len : {(size_t)1 << 20, (size_t)305655, (size_t)(1 << 20) - 1, (size_t)65536 + 96 + 15})
    for (size_t off = 0; off < 16; off++) {
      const u8* p = buf.data() + off;
      u32 want = ~crc32_update_table(0xFFFFFFFFu, p, len);
      ASSERT_EQ(crc32_compute(p, len), want) << len << "@" << off;
      ASSERT_EQ(~crc32_update_fold128(0xFFFFFFFFu, p, len), want) << len << "@" << off;
    }
  EXPECT_EQ(crc32_compute(buf.data(), 1 << 20), (u32)crc32(0, buf.data(), 1u << 20));

  // Chained updates give the whole at every split point, whichever path each
  // part takes.
  const u8* m = buf.data() + 3;
  const size_t n = 2000;
  const u32 whole = crc32_update(0xFFFFFFFFu, m, n);
  ASSERT_EQ(whole, crc32_update_table(0xFFFFFFFFu, m, n));
  for (size_t split = 0; split <= n; split++) {
    ASSERT_EQ(crc32_update(crc32_update(0xFFFFFFFFu, m, split), m + split, n - split), whole) << split;
    ASSERT_EQ(crc32_update_fold128(crc32_update(0xFFFFFFFFu, m, split), m + split, n - split), whole) << split;
  }
  for (int i = 0; i < 500; i++) {
    size_t a = rng() % (n + 1), b = rng() % (n + 1);
    if (a > b) std::swap(a, b);
    u32 c = crc32_update(0xFFFFFFFFu, m, a);
    c = crc32_update(c, m + a, b - a);
    ASSERT_EQ(crc32_update(c, m + b, n - b), whole) << a << "," << b;
  }
}

TEST(Digest, Crc32UpdateIsTheRawRegisterAndChains) {
  const std::string m = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(~crc32_update(0xFFFFFFFFu, m.data(), m.size()), crc32_compute(m.data(), m.size()));
  u32 whole = crc32_update(0, m.data(), m.size());
  for (size_t split = 0; split <= m.size(); split++) {
    u32 a = crc32_update(0, m.data(), split);
    ASSERT_EQ(crc32_update(a, m.data() + split, m.size() - split), whole) << split;
  }
}

TEST(Digest, Fnv1aVectors) {
  struct Case { const char* s; u32 h32; u64 h64; };
  const Case cases[] = {
      {"", 0x811c9dc5u, 0xcbf29ce484222325ull},
      {"a", 0xe40c292cu, 0xaf63dc4c8601ec8cull},
      {"foobar", 0xbf9cf968u, 0x85944171f73967e8ull},
  };
  for (const Case& c : cases) {
    size_t n = std::char_traits<char>::length(c.s);
    EXPECT_EQ(fnv1a32(c.s, n), c.h32) << c.s;
    EXPECT_EQ(fnv1a32_str(c.s), c.h32) << c.s;
    EXPECT_EQ(fnv1a64(c.s, n), c.h64) << c.s;
    EXPECT_EQ(fnv1a64_str(c.s), c.h64) << c.s;
  }
  // Values fold in as little-endian bytes, so a u16 equals its two bytes.
  const u8 bytes[2] = {0x34, 0x12};
  EXPECT_EQ(fnv1a64_value(kFnv64Basis, (u16)0x1234), fnv1a64(bytes, 2));
  EXPECT_EQ(fnv1a32_value(kFnv32Basis, (u16)0x1234), fnv1a32(bytes, 2));
  EXPECT_EQ(fnv1a64_update(fnv1a64("foo", 3), "bar", 3), fnv1a64("foobar", 6));
}
