// S-DD1 decompressor against an encoder of the test's own: the encoder models
// the compression scheme (the bit-plane and context model, the probability
// estimation over its 33-state evolution table, the eight run-length bit
// generators with their Golomb codes) and writes streams that the decompressor
// must give back exactly, over random and structured data, in every bit-plane
// and context mode.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "snes/coprocessors/sdd1.h"

namespace {

// The evolution of the probability estimate: the Golomb code order of each
// state, and the next state after a run of MPS and after an LPS.
struct State {
  int order, next_mps, next_lps;
};
const State kStates[33] = {
    {0, 25, 25}, {0, 2, 1},   {0, 3, 1},   {0, 4, 2},   {0, 5, 3},   {1, 6, 4},   {1, 7, 5},   {1, 8, 6},
    {1, 9, 7},   {2, 10, 8},  {2, 11, 9},  {2, 12, 10}, {2, 13, 11}, {3, 14, 12}, {3, 15, 13}, {3, 16, 14},
    {3, 17, 15}, {4, 18, 16}, {4, 19, 17}, {5, 20, 18}, {5, 21, 19}, {6, 22, 20}, {6, 23, 21}, {7, 24, 22},
    {7, 24, 23}, {0, 26, 1},  {1, 27, 2},  {2, 28, 4},  {3, 29, 8},  {4, 30, 12}, {5, 31, 16}, {6, 32, 18},
    {7, 24, 22},
};

class Encoder {
 public:
  // header: bits 7-6 the bit-plane mode, bits 5-4 the context mode.
  std::vector<u8> encode(const std::vector<u8>& data, u8 header) {
    planes_ = header >> 6;
    contexts_ = (header >> 4) & 3;
    codes_.clear();
    for (Run& r : runs_) r = Run{};
    for (Estimate& e : estimates_) e = Estimate{};
    std::memset(history_, 0, sizeof history_);
    plane_ = planes_ == 0 ? 1 : planes_ == 1 ? 7 : planes_ == 2 ? 3 : 0;
    count_ = 0;
    for (int bit : bit_order(data)) symbol(bit);
    // Runs still open when the data ends: a full run of MPS is consistent with
    // what was coded so far, and the decoder stops before it is used up.
    for (Run& r : runs_)
      if (r.open) codes_[r.slot] = {0, 1};
    // The header in the top four bits of the first byte, then the codes.
    std::vector<u8> out(1, (u8)(header & 0xF0));
    int used = 4;
    auto put = [&](int bit) {
      if (used == 8) {
        out.push_back(0);
        used = 0;
      }
      if (bit) out.back() |= (u8)(0x80 >> used);
      used++;
    };
    for (const Code& c : codes_)
      for (int i = c.length - 1; i >= 0; i--) put((c.bits >> i) & 1);
    out.resize(out.size() + 4, 0);  // the decoder may look one byte past its last code
    return out;
  }

 private:
  struct Code {
    u32 bits;
    int length;
  };
  struct Run {
    bool open = false;
    size_t slot = 0;
    u32 mps = 0;  // MPS symbols in the run so far
  };
  struct Estimate {
    int state = 0;
    int mps = 0;
  };

  // The bits in the order the decoder produces them: in the 8-plane mode
  // (3) each byte's bits from bit 0 up; otherwise pairs of bytes, bit 7 down,
  // alternating between the first and the second byte of the pair.
  std::vector<int> bit_order(const std::vector<u8>& data) const {
    std::vector<int> bits;
    if (planes_ == 3) {
      for (u8 v : data)
        for (int b = 0; b < 8; b++) bits.push_back((v >> b) & 1);
      return bits;
    }
    for (size_t i = 0; i < data.size(); i += 2) {
      u8 second = i + 1 < data.size() ? data[i + 1] : 0;
      for (int b = 7; b >= 0; b--) {
        bits.push_back((data[i] >> b) & 1);
        bits.push_back((second >> b) & 1);
      }
    }
    return bits;
  }

  // The bit plane of the next bit: two planes alternate (mode 0); 8 planes as
  // four pairs (mode 1) or 4 planes as two pairs (mode 2), the pair moving on
  // every 128 bits; or 8 planes in turn (mode 3).
  int next_plane() {
    const bool block = count_ % 128 == 0;
    switch (planes_) {
      case 0: return plane_ ^ 1;
      case 1: return block ? ((plane_ ^ 1) + 2) % 8 : plane_ ^ 1;
      case 2: return block ? (plane_ ^ 1) ^ 2 : plane_ ^ 1;
      default: return (int)(count_ % 8);
    }
  }

  // The context: the plane's parity and, by context mode, earlier bits of the
  // same plane (1 = the previous bit, 2 = the one before it, ...).
  int context(int plane) const {
    const u32 h = history_[plane];
    auto bit = [h](int back) { return (int)((h >> (back - 1)) & 1); };
    int c = (plane & 1) << 4;
    switch (contexts_) {
      case 0: return c | bit(9) << 3 | bit(8) << 2 | bit(7) << 1 | bit(1);
      case 1: return c | bit(9) << 3 | bit(8) << 2 | bit(1);
      case 2: return c | bit(8) << 2 | bit(7) << 1 | bit(1);
      default: return c | bit(9) << 3 | bit(8) << 2 | bit(2) << 1 | bit(1);
    }
  }

  void symbol(int bit) {
    plane_ = next_plane();
    Estimate& e = estimates_[context(plane_)];
    const int order = kStates[e.state].order;
    const int lps = bit ^ e.mps;
    Run& r = runs_[order];
    if (!r.open) {  // the decoder reads this generator's next code here
      r = Run{true, codes_.size(), 0};
      codes_.push_back({0, 0});
    }
    bool ended = false;
    if (lps) {
      // 1, then the MPS count before the LPS: its `order` bits inverted, last bit first.
      u32 field = 0;
      for (int i = 0; i < order; i++) field |= ((~r.mps >> i) & 1u) << (order - 1 - i);
      codes_[r.slot] = {1u << order | field, order + 1};
      ended = true;
    } else if (++r.mps == (1u << order)) {
      codes_[r.slot] = {0, 1};  // a whole run of 2^order MPS
      ended = true;
    }
    if (ended) {
      r.open = false;
      if (lps && e.state < 2) e.mps ^= 1;
      e.state = lps ? kStates[e.state].next_lps : kStates[e.state].next_mps;
    }
    history_[plane_] = history_[plane_] << 1 | (u32)bit;
    count_++;
  }

  int planes_ = 0, contexts_ = 0, plane_ = 0;
  u64 count_ = 0;
  std::vector<Code> codes_;
  Run runs_[8];
  Estimate estimates_[32];
  u32 history_[8];
};

std::vector<u8> decompressed(const std::vector<u8>& stream, u32 length) {
  std::vector<u8> out(length, 0xA5);
  sdd1_decompress(out.data(), stream.data(), length);
  return out;
}

// Data of each kind the chip meets: noise, runs, tiles with plane structure, and the extremes.
std::vector<std::vector<u8>> samples() {
  std::mt19937 rng(0x5DD1);
  std::vector<std::vector<u8>> all;
  std::vector<u8> noise(2048);
  for (u8& b : noise) b = (u8)rng();
  all.push_back(noise);
  std::vector<u8> sparse(4096);
  for (u8& b : sparse) b = (rng() % 16 == 0) ? (u8)rng() : 0;
  all.push_back(sparse);
  std::vector<u8> tiles(3000);  // 4bpp-like tiles: planes 0/1 busy, 2/3 mostly set
  for (size_t i = 0; i < tiles.size(); i++)
    tiles[i] = (i % 32) < 16 ? (u8)(0x3C ^ (i * 37 % 7)) : (u8)(0xF0 | (i & 3));
  all.push_back(tiles);
  std::vector<u8> runs;
  while (runs.size() < 2500) runs.insert(runs.end(), rng() % 40 + 1, (u8)(rng() % 3 == 0 ? 0xFF : 0x00));
  all.push_back(runs);
  all.push_back(std::vector<u8>(1024, 0xFF));
  all.push_back(std::vector<u8>(777, 0x00));
  all.push_back({0x81});  // one byte, an odd length
  std::vector<u8> ramp(1500);
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = (u8)(i / 6);
  all.push_back(ramp);
  return all;
}

TEST(Sdd1Model, EncodedStreamsDecompressExactlyInEveryMode) {
  const std::vector<std::vector<u8>> data = samples();
  Encoder enc;
  for (int planes = 0; planes < 4; planes++) {
    for (int contexts = 0; contexts < 4; contexts++) {
      const u8 header = (u8)(planes << 6 | contexts << 4);
      for (size_t k = 0; k < data.size(); k++) {
        SCOPED_TRACE(testing::Message() << "header " << (int)header << " sample " << k);
        const std::vector<u8> stream = enc.encode(data[k], header);
        const std::vector<u8> out = decompressed(stream, (u32)data[k].size());
        size_t first = 0;
        while (first < out.size() && out[first] == data[k][first]) first++;
        EXPECT_EQ(first, out.size()) << "first wrong byte";
        // Noise does not compress; everything with structure must.
        if (k != 0 && data[k].size() > 100) {
          EXPECT_LT(stream.size(), data[k].size()) << "no compression";
        }
      }
    }
  }
}

TEST(Sdd1Model, ADmaStreamFromRomMatchesTheData) {
  // The same streams through the board's ROM path (the bank mapping and the
  // stream reader), at an address away from bank 0.
  std::vector<u8> rom(2u << 20, 0);
  Sdd1* sdd1 = sdd1_create(rom.data(), (i32)rom.size(), nullptr, 0);
  ASSERT_NE(sdd1, nullptr);
  sdd1_reset(sdd1);
  sdd1_write(sdd1, 0x4805, 0x01);  // $D0-$DF map the second MiB
  Encoder enc;
  const std::vector<u8> data = samples()[2];
  for (u8 header : {0x00, 0x50, 0xA0, 0xF0}) {
    SCOPED_TRACE((int)header);
    const std::vector<u8> stream = enc.encode(data, header);
    std::memcpy(rom.data() + 0x100000 + 0x1234, stream.data(), stream.size());
    std::vector<u8> out(data.size());
    ASSERT_EQ(sdd1_decompress_to_buf(sdd1, 0xD01234, (u32)data.size(), out.data(), (u32)out.size()), data.size());
    EXPECT_EQ(out, data);
  }
  sdd1_destroy(sdd1);
}

}  // namespace
