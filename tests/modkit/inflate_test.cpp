// The installer's DEFLATE decoder: every stream zlib writes (each level and
// strategy, over text, noise, runs and long copies) decodes to the original
// bytes; hand-built streams show where the decoder's own rules differ from
// zlib's, with zlib run on the same bytes as the reference; and malformed
// streams are refused.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "modkit/archives/inflate.h"
#include "tests/modkit/zip_fixture.h"

using namespace Ostrelvane;

namespace {

bool ours(const std::string& stream, size_t expected, std::string* out = nullptr) {
  std::vector<uint8_t> o;
  bool ok = inflate_deflate(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), expected, o);
  if (out) out->assign(o.begin(), o.end());
  return ok;
}

// zlib's verdict on a raw stream: the bytes when it ends cleanly.
bool zlib_inflate(const std::string& stream, std::string& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  out.assign(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Bits least significant first; Huffman codes most significant bit first.
struct BitWriter {
  std::string out;
  uint32_t acc = 0;
  int n = 0;
  void put(uint32_t v, int bits) {
    for (int i = 0; i < bits; i++) {
      acc |= ((v >> i) & 1u) << n;
      if (++n == 8) {
        out.push_back(static_cast<char>(acc));
        acc = 0;
        n = 0;
      }
    }
  }
  void code(uint32_t c, int len) {
    for (int i = len - 1; i >= 0; i--) put((c >> i) & 1u, 1);
  }
  std::string finish() {
    if (n) out.push_back(static_cast<char>(acc));
    acc = 0;
    n = 0;
    return out;
  }
};

std::vector<uint32_t> canonical(const std::vector<uint8_t>& lengths) {
  uint32_t count[16] = {}, next[16] = {};
  for (uint8_t l : lengths) count[l]++;
  count[0] = 0;
  uint32_t c = 0;
  for (int len = 1; len < 16; len++) next[len] = c = (c + count[len - 1]) << 1;
  std::vector<uint32_t> codes(lengths.size());
  for (size_t s = 0; s < lengths.size(); s++)
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  return codes;
}

// One final dynamic block: the given literal/length and distance lengths (sent
// through a complete code-length code of sixteen 4-bit codes) and the symbols,
// each a literal/length symbol optionally followed by a distance symbol.
struct Sym {
  int lit;
  int dist = -1;
};
std::string dynamic_block(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist,
                          const std::vector<Sym>& syms) {
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(static_cast<uint32_t>(lit.size() - 257), 5);
  w.put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.put(19 - 4, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : order) w.put(sym < 16 ? 4 : 0, 3);
  for (uint8_t l : lit) w.code(l, 4);
  for (uint8_t l : dist) w.code(l, 4);
  auto lc = canonical(lit), dc = canonical(dist);
  for (const Sym& s : syms) {
    w.code(lc[static_cast<size_t>(s.lit)], lit[static_cast<size_t>(s.lit)]);
    if (s.dist >= 0) w.code(dc[static_cast<size_t>(s.dist)], dist[static_cast<size_t>(s.dist)]);
  }
  return w.finish();
}

// One final dynamic block with HLIT = HDIST = 0 (257 + 1 lengths) whose
// code-length sequence is spelled out: the code-length code gives symbols 0, 1,
// 16 and 18 two bits each (codes 00, 01, 10, 11), each step is a code-length
// symbol with its extra bits, and `tail` holds the data bits that follow.
struct Step {
  int sym;
  uint32_t extra = 0;
};
std::string lengths_block(const std::vector<Step>& steps, uint32_t tail, int tail_bits) {
  BitWriter w;
  w.put(1, 1);
  w.put(2, 2);
  w.put(0, 5);
  w.put(0, 5);
  w.put(19 - 4, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int sym : order) w.put(sym == 0 || sym == 1 || sym == 16 || sym == 18 ? 2 : 0, 3);
  for (const Step& s : steps) {
    const int code = s.sym == 0 ? 0 : s.sym == 1 ? 1 : s.sym == 16 ? 2 : 3;
    w.code(static_cast<uint32_t>(code), 2);
    if (s.sym == 16) w.put(s.extra, 2);
    if (s.sym == 18) w.put(s.extra, 7);
  }
  w.code(tail, tail_bits);
  return w.finish();
}

}  // namespace

TEST(Inflate, DecodesWhatZlibWritesAtEveryLevelAndStrategy) {
  std::mt19937 rng(7);
  std::string noise(70000, '\0'), text, runs, far;
  for (char& c : noise) c = static_cast<char>(rng());
  for (int i = 0; i < 3000; i++) text += "line " + std::to_string(i * 7919 % 1000) + " of the sample text\n";
  runs = std::string(40000, 'x') + std::string(300, 'y') + std::string(5, 'x');
  for (int i = 0; i < 8; i++) far += noise.substr(static_cast<size_t>(i) * 100, 4000) + noise.substr(0, 4000);
  const std::string inputs[] = {"", "a", text, noise, runs, far};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const std::string& in : inputs)
    for (int level = 0; level <= 9; level++)
      for (int strategy : strategies) {
        std::string stream = ziptest::zlib_raw_deflate(in, level, strategy), out;
        ASSERT_TRUE(ours(stream, in.size(), &out)) << "level " << level << " strategy " << strategy << " size "
                                                   << in.size();
        ASSERT_EQ(out, in);
        // The declared length is exact: one byte more or less is refused.
        EXPECT_FALSE(ours(stream, in.size() + 1));
        if (!in.empty()) {
          EXPECT_FALSE(ours(stream, in.size() - 1));
        }
      }
}

TEST(Inflate, OwnRulesWhereZlibDiffers) {
  std::vector<uint8_t> lit(257, 0), dist(1, 0);
  // Literals only, with no distance code at all: zlib decodes it, we refuse.
  lit['a'] = 1;
  lit['b'] = 2;
  lit[256] = 2;
  std::string no_distances = dynamic_block(lit, dist, {{'a'}, {'b'}, {'b'}, {'a'}, {256}});
  // An incomplete literal/length code: zlib refuses it, we accept it.
  std::vector<uint8_t> lit2(257, 0), dist2(1, 1);
  lit2['a'] = 2;
  lit2[256] = 2;
  std::string incomplete = dynamic_block(lit2, dist2, {{'a'}, {'a'}, {256}});
  // 288 literal/length lengths and 32 distance lengths: zlib refuses counts
  // above 286 and 30, we read them.
  std::vector<uint8_t> lit3(288, 0), dist3(32, 0);
  lit3['z'] = 1;
  lit3[257] = 2;  // length 3
  lit3[256] = 2;
  dist3[0] = 1;
  dist3[31] = 1;
  std::string wide = dynamic_block(lit3, dist3, {{'z'}, {257, 0}, {256}});

  struct Case {
    const char* what;
    std::string stream;
    size_t expected;
    bool zlib_ok, ours_ok;
    std::string result;
  } cases[] = {
      {"all-zero distance lengths", no_distances, 4, true, false, "abba"},
      {"incomplete literal code", incomplete, 2, false, true, "aa"},
      {"288 and 32 code lengths", wide, 4, false, true, "zzzz"},
  };
  for (const Case& c : cases) {
    std::string z, o;
    EXPECT_EQ(zlib_inflate(c.stream, z), c.zlib_ok) << c.what;
    if (c.zlib_ok) {
      EXPECT_EQ(z, c.result) << c.what;
    }
    EXPECT_EQ(ours(c.stream, c.expected, &o), c.ours_ok) << c.what;
    if (c.ours_ok) {
      EXPECT_EQ(o, c.result) << c.what;
    }
  }
}

TEST(Inflate, MalformedStreamsAreRefused) {
  std::vector<uint8_t> lit(288, 0), dist(32, 0);
  lit['q'] = 2;
  lit[256] = 2;
  lit[286] = 2;
  lit[257] = 2;
  dist[0] = 1;
  dist[30] = 1;
  BitWriter fixed_far;  // fixed code: 'a', then a copy from distance 2 after one byte
  fixed_far.put(1, 1);
  fixed_far.put(1, 2);
  fixed_far.code(0x30 + 'a', 8);
  fixed_far.code(1, 7);  // symbol 257: length 3
  fixed_far.code(1, 5);  // distance 2
  fixed_far.code(0, 7);
  BitWriter type3;
  type3.put(1, 1);
  type3.put(3, 2);
  BitWriter bad_stored;
  bad_stored.put(1, 1);
  bad_stored.put(0, 2);
  std::string stored_bad = bad_stored.finish() + std::string("\x02\x00\x00\x00xy", 6);
  // The lengths start with "repeat the previous length" (16): three lengths,
  // then zeros up to 256, which gets length 1, as does the one distance.
  std::string first_repeat = lengths_block({{16, 0}, {18, 127}, {18, 104}, {1}, {1}}, 0, 1);
  // Zeros up to 255, a 1, then a repeat of three that ends one length past the
  // 258 the header announced.
  std::string repeat_past_end = lengths_block({{18, 127}, {18, 106}, {1}, {16, 0}}, 1, 1);
  std::string stored_ok = std::string("\x01\x02\x00\xfd\xffxy", 7);
  struct Case {
    const char* what;
    std::string stream;
    size_t expected;
  } cases[] = {
      {"literal/length symbol 286", dynamic_block(lit, dist, {{'q'}, {286}, {256}}), 1},
      {"distance symbol 30", dynamic_block(lit, dist, {{'q'}, {257, 30}, {256}}), 4},
      {"copy from before the output", fixed_far.finish(), 4},
      {"block type 3", type3.finish(), 0},
      {"stored length without its complement", stored_bad, 2},
      {"repeat with no previous length", first_repeat, 0},
      {"repeat past the announced lengths", repeat_past_end, 0},
      {"stream cut short", stored_ok.substr(0, 6), 2},
      {"empty input", "", 0},
  };
  for (const Case& c : cases) {
    std::string z;
    EXPECT_FALSE(ours(c.stream, c.expected)) << c.what;
    EXPECT_FALSE(zlib_inflate(c.stream, z) && z.size() == c.expected) << "zlib agrees on " << c.what;
  }
  // The same headers without their fault decode, so the refusals above are
  // for the repeat and nothing else.
  for (const std::string& fine : {lengths_block({{0}, {0}, {0}, {18, 127}, {18, 104}, {1}, {1}}, 0, 1),
                                  lengths_block({{18, 127}, {18, 106}, {1}, {1}, {1}}, 1, 1)}) {
    std::string z;
    EXPECT_TRUE(ours(fine, 0));
    EXPECT_TRUE(zlib_inflate(fine, z));
  }
  // Bytes after the final block are ignored.
  std::string out;
  EXPECT_TRUE(ours(stored_ok + "trailing", 2, &out));
  EXPECT_EQ(out, "xy");
}

TEST(Inflate, HuffmanCodeBuilding) {
  DeflateHuffman h;
  // One code of each length 1..14, then `fifteens` codes of 15 bits.
  auto ladder = [](int fifteens) {
    std::vector<uint8_t> lengths;
    for (uint8_t len = 1; len <= 14; len++) lengths.push_back(len);
    lengths.insert(lengths.end(), static_cast<size_t>(fifteens), 15);
    return lengths;
  };
  struct Case {
    std::vector<uint8_t> lengths;
    bool ok;
  } cases[] = {
      {{}, false},
      {{0, 0, 0}, false},              // empty code
      {{1, 1, 1}, false},              // over-subscribed
      {{16, 1}, false},                // length above 15
      {{1}, true},                     // incomplete: one code of one bit
      {{2, 1, 3, 3}, true},            // complete
      {{3, 3, 3}, true},               // incomplete
      {ladder(2), true},               // complete down to two 15-bit codes
      {ladder(3), false},              // over-subscribed by the last 15-bit code only
  };
  for (const Case& c : cases) EXPECT_EQ(build_huffman(c.lengths, h), c.ok) << testing::PrintToString(c.lengths);
  ASSERT_TRUE(build_huffman({2, 1, 3, 3, 0}, h));
  EXPECT_EQ(h.count[0], 1);
  EXPECT_EQ(h.count[1], 1);
  EXPECT_EQ(h.count[2], 1);
  EXPECT_EQ(h.count[3], 2);
  EXPECT_EQ(h.symbol, (std::vector<uint16_t>{1, 0, 2, 3}));
}

TEST(Inflate, FifteenBitCodesDecode) {
  // A complete literal code one symbol per length 1..14 and two of 15 bits:
  // the deepest codes are as good as the shortest.
  std::vector<uint8_t> lit(257, 0), dist(1, 1);
  lit[256] = 1;
  for (int i = 0; i < 13; i++) lit[static_cast<size_t>('a' + i)] = static_cast<uint8_t>(2 + i);
  lit['n'] = 15;
  lit['o'] = 15;
  std::string stream = dynamic_block(lit, dist, {{'n'}, {'o'}, {'a'}, {'m'}, {'o'}, {256}});
  std::string z, o;
  ASSERT_TRUE(zlib_inflate(stream, z));
  EXPECT_EQ(z, "noamo");
  ASSERT_TRUE(ours(stream, 5, &o));
  EXPECT_EQ(o, "noamo");
}

TEST(Inflate, NoByteIsReadPastTheGivenLength) {
  // Each stream sits whole in memory but is handed over one byte short: the
  // byte that lies just past the given length must not be read.
  std::string text;
  for (int i = 0; i < 40; i++) text += "again and again " + std::to_string(i % 7);
  struct Case {
    const char* what;
    std::string stream;
    size_t expected;
  } cases[] = {
      {"fixed codes", ziptest::zlib_raw_deflate(text, 9, Z_FIXED), text.size()},
      {"dynamic codes", ziptest::zlib_raw_deflate(text, 9, Z_DEFAULT_STRATEGY), text.size()},
      {"stored header", std::string("\x01\x00\x00\xff\xff", 5), 0},
      {"stored data", std::string("\x01\x02\x00\xfd\xffxy", 7), 2},
  };
  for (const Case& c : cases) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(c.stream.data());
    std::vector<uint8_t> out;
    EXPECT_TRUE(inflate_deflate(data, c.stream.size(), c.expected, out)) << c.what;
    EXPECT_FALSE(inflate_deflate(data, c.stream.size() - 1, c.expected, out)) << c.what;
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(inflate_deflate(nullptr, 16, 0, out)) << "no input, whatever length comes with it";
}

TEST(Inflate, AStreamLongerThanDeclaredStopsAtTheDeclaredLength) {
  // A size that lies low must bound what is decoded, not only fail at the end:
  // for every declared length short of the truth the output never holds more
  // than the declared bytes, whichever literal, copy or stored block meets it.
  std::string text;
  for (int i = 0; i < 120; i++) text += "row " + std::to_string(i * 37 % 23) + " ";
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"stored", ziptest::zlib_raw_deflate(text, 0, Z_DEFAULT_STRATEGY)},
      {"fixed", ziptest::zlib_raw_deflate(text, 9, Z_FIXED)},
      {"dynamic", ziptest::zlib_raw_deflate(text, 9, Z_DEFAULT_STRATEGY)},
      {"literals only", ziptest::zlib_raw_deflate(text, 9, Z_HUFFMAN_ONLY)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(ours(c.stream, text.size())) << c.what;
    size_t worst = 0, at = 0;
    for (size_t declared = 0; declared < text.size(); declared++) {
      std::vector<uint8_t> out;
      EXPECT_FALSE(inflate_deflate(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size(), declared, out))
          << c.what << " declared " << declared;
      if (out.size() > declared && out.size() - declared > worst) worst = out.size() - declared, at = declared;
    }
    EXPECT_EQ(worst, 0u) << c.what << ": declared " << at << " bytes, held " << at + worst;
  }
}
