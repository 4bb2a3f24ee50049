// DEFLATE decoding for the package installer. Codes are read one bit at a time
// against canonical count/symbol tables, which is simple to check against the
// format and needs no table construction beyond the counts. Every read is
// bounds-checked: running out of input, a copy reaching before the start of the
// output or past the expected length, and any malformed header fail the call.
#include "modkit/archives/inflate.h"

namespace Ostrelvane {

// Turns a raw DEFLATE stream into bytes whose total length is known in advance. inflate_deflate
// reads each block header and passes the block to stored_block, fixed_block or dynamic_block; the
// two Huffman kinds get their tables from build_huffman and share the loop in codes. One Reader
// carries the input position and the leftover bits from block to block, so each block must stop
// exactly at its own end. The output vector is also the history that copies read from. After a
// fault it still holds what was decoded so far.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& code) {
  for (uint16_t& c : code.count) c = 0;
  code.symbol.clear();
  for (uint8_t len : lengths) {
    if (len > 15) return false;
    code.count[len]++;
  }
  if (code.count[0] == lengths.size()) return false;
  int left = 1;
  // left is the number of codes still free at this length: it doubles with each added bit and
  // drops by the codes used. Lengths 1, 1, 1 give 2 - 3 = -1 and are refused; lengths 2, 2, 2 end
  // above zero and pass as incomplete.
  for (int len = 1; len <= 15; len++) {
    left <<= 1;
    left -= code.count[len];
    if (left < 0) return false;
  }
  // offset[len] is where the symbols of that length begin. Lengths {2, 1, 2} give offsets 0 for
  // length 1 and 1 for length 2, so symbol becomes 1, 0, 2. The rising loop over sym keeps equal
  // lengths in symbol order, which decode relies on.
  uint16_t offset[16];
  offset[1] = 0;
  for (int len = 1; len < 15; len++) offset[len + 1] = static_cast<uint16_t>(offset[len] + code.count[len]);
  code.symbol.assign(lengths.size() - code.count[0], 0);
  for (size_t sym = 0; sym < lengths.size(); sym++)
    if (lengths[sym] != 0) code.symbol[offset[lengths[sym]]++] = static_cast<uint16_t>(sym);
  return true;
}

namespace {

struct Reader {
  const uint8_t* in;
  size_t length;
  // Never passes length, so length - pos cannot wrap where stored_block subtracts.
  size_t pos = 0;
  uint32_t bitbuf = 0;
  int bitcnt = 0;

  // `n` bits (at most 16), least significant first.
  bool bits(int n, uint32_t& out) {
    // At most 7 bits are left over from an earlier call, so a request for 16 loads no more than 23
    // and fits bitbuf. With n = 0 nothing is read and out becomes 0, which the symbols without
    // extra bits need.
    while (bitcnt < n) {
      if (pos >= length) return false;
      bitbuf |= static_cast<uint32_t>(in[pos++]) << bitcnt;
      bitcnt += 8;
    }
    out = bitbuf & ((1u << n) - 1);
    bitbuf >>= n;
    bitcnt -= n;
    return true;
  }

  // One symbol; -1 for no input or no code within 15 bits.
  int decode(const DeflateHuffman& h) {
    // Code bits arrive most significant first, so each is added at the low end, unlike the fields
    // bits returns. first is the lowest code of the current length and index the place of its
    // symbol. With symbols 1, 0, 2 from lengths {2, 1, 2}, the bits 1, 0 make code 2; first is
    // then 2 and index 1, which gives symbol 0.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 15; len++) {
      uint32_t b;
      if (!bits(1, b)) return -1;
      code |= static_cast<int>(b);
      int count = h.count[len];
      if (code - count < first) return h.symbol[static_cast<size_t>(index + (code - first))];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }
};

bool stored_block(Reader& r, size_t expected, std::vector<uint8_t>& out) {
  // Stored data begins on a byte boundary. Fewer than 8 bits can be waiting here, so dropping them
  // loses no whole byte.
  r.bitbuf = 0;
  r.bitcnt = 0;
  if (r.length - r.pos < 4) return false;
  uint32_t len = r.in[r.pos] | (r.in[r.pos + 1] << 8);
  uint32_t nlen = r.in[r.pos + 2] | (r.in[r.pos + 3] << 8);
  r.pos += 4;
  // The second field is the ones' complement of the first: length 5 is 0x0005 followed by 0xFFFA.
  if (len != (~nlen & 0xFFFFu)) return false;
  if (r.length - r.pos < len) return false;
  // Every write is checked against expected first, so out.size() never exceeds it and this
  // subtraction cannot wrap.
  if (expected - out.size() < len) return false;
  out.insert(out.end(), r.in + r.pos, r.in + r.pos + len);
  r.pos += len;
  return true;
}

bool codes(Reader& r, const DeflateHuffman& lencode, const DeflateHuffman& distcode, size_t expected,
           std::vector<uint8_t>& out) {
  static const uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  static const uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  static const uint16_t distance_base[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,
                                             33,  49,  65,  97,  129, 193,  257,  385,  513,  769,
                                             1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
  static const uint8_t distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
  for (;;) {
    int sym = r.decode(lencode);
    if (sym < 0) return false;
    if (sym < 256) {
      if (out.size() >= expected) return false;
      out.push_back(static_cast<uint8_t>(sym));
      continue;
    }
    if (sym == 256) return true;
    // Length symbols start at 257. Symbol 265 becomes entry 8, base 11 with one extra bit, so a
    // length of 11 or 12.
    sym -= 257;
    // The fixed code can also yield 286 and 287, which have no entry in the tables.
    if (sym >= 29) return false;
    uint32_t extra;
    if (!r.bits(length_extra[sym], extra)) return false;
    size_t len = length_base[sym] + extra;
    int dsym = r.decode(distcode);
    if (dsym < 0 || dsym >= 30) return false;
    if (!r.bits(distance_extra[dsym], extra)) return false;
    size_t dist = distance_base[dsym] + extra;
    if (dist > out.size()) return false;
    if (expected - out.size() < len) return false;
    size_t from = out.size() - dist;
    // Copied byte by byte because source and destination may overlap: distance 1 with length 4
    // repeats the last byte four times.
    for (size_t i = 0; i < len; i++) out.push_back(out[from + i]);
  }
}

bool fixed_block(Reader& r, size_t expected, std::vector<uint8_t>& out) {
  static DeflateHuffman lencode, distcode;
  // The tables are filled once, on the first fixed block, and only read afterwards. All 32
  // distance symbols take part so that the 5-bit code is complete; codes refuses 30 and 31.
  static const bool built = [] {
    std::vector<uint8_t> lengths(288);
    for (int s = 0; s < 288; s++) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    std::vector<uint8_t> dist(32, 5);
    return build_huffman(lengths, lencode) && build_huffman(dist, distcode);
  }();
  return built && codes(r, lencode, distcode, expected, out);
}

bool dynamic_block(Reader& r, size_t expected, std::vector<uint8_t>& out) {
  static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  uint32_t hlit, hdist, hclen;
  if (!r.bits(5, hlit) || !r.bits(5, hdist) || !r.bits(4, hclen)) return false;
  size_t nlen = hlit + 257, ndist = hdist + 1, ncode = hclen + 4;
  // Lengths the header does not send stay 0, meaning unused.
  std::vector<uint8_t> lengths(19, 0);
  for (size_t i = 0; i < ncode; i++) {
    uint32_t v;
    if (!r.bits(3, v)) return false;
    lengths[order[i]] = static_cast<uint8_t>(v);
  }
  DeflateHuffman lencode, distcode;
  if (!build_huffman(lengths, lencode)) return false;
  // Literal and distance lengths form one run, since a repeat may cross from the first set into
  // the second. They are split only when all are read.
  lengths.assign(nlen + ndist, 0);
  size_t index = 0;
  while (index < nlen + ndist) {
    int sym = r.decode(lencode);
    if (sym < 0) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    uint32_t rep;
    if (sym == 16) {
      // Symbol 16 repeats the previous length 3 to 6 times, so it cannot come first. Symbol 17
      // writes 3 to 10 zeros and 18 writes 11 to 138.
      if (index == 0) return false;
      len = lengths[index - 1];
      if (!r.bits(2, rep)) return false;
      rep += 3;
    } else if (sym == 17) {
      if (!r.bits(3, rep)) return false;
      rep += 3;
    } else {
      if (!r.bits(7, rep)) return false;
      rep += 11;
    }
    if (index + rep > nlen + ndist) return false;
    while (rep--) lengths[index++] = len;
  }
  std::vector<uint8_t> lit(lengths.begin(), lengths.begin() + static_cast<long>(nlen));
  std::vector<uint8_t> dist(lengths.begin() + static_cast<long>(nlen), lengths.end());
  // lencode held the code for the lengths until here and is now rebuilt for the literals.
  if (!build_huffman(lit, lencode) || !build_huffman(dist, distcode)) return false;
  return codes(r, lencode, distcode, expected, out);
}

}  // namespace

bool inflate_deflate(const uint8_t* input, size_t input_length, size_t expected_length, std::vector<uint8_t>& output) {
  output.clear();
  output.reserve(expected_length);
  // Null input counts as zero bytes, so the first header read fails.
  Reader r{input, input ? input_length : 0};
  for (;;) {
    uint32_t last, type;
    if (!r.bits(1, last) || !r.bits(2, type)) return false;
    bool ok = type == 0 ? stored_block(r, expected_length, output)
              : type == 1 ? fixed_block(r, expected_length, output)
              : type == 2 ? dynamic_block(r, expected_length, output)
                          : false;
    if (!ok) return false;
    if (last) break;
  }
  // The block decoders stop output from growing too long; this catches a stream that ends too
  // early.
  return output.size() == expected_length;
}

}  // namespace Ostrelvane
