// IPS and BPS application for variants: a table of IPS patches (records, runs,
// growth with a zero gap, truncation lengths, limits, every cut of a valid
// patch), BPS result codes, and random round trips through a small greedy BPS
// encoder that emits all four actions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "modkit/variants/rom_patch.h"
#include "base/digest.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Applied {
  int code;
  Bytes image;
};

// On code 0 the patcher hands over a buffer that is copied into the result and then released with
// std::free, so ownership passes to the caller. The starting values 1 and 99 are deliberate junk:
// when a call fails, the checks below can pass only if the callee itself reset both outputs to
// null and 0.
Applied run_patch(const Bytes& source, const Bytes& patch, size_t limit = 1 << 20) {
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t size = 99;
  Applied r;
  // An empty source is still a source: a null pointer would be refused.
  static const uint8_t kNothing = 0;
  const uint8_t* from = source.empty() ? &kNothing : source.data();
  r.code = snes_rom_patch_apply(from, source.size(), patch.data(), patch.size(), limit, &out, &size);
  if (r.code == 0) {
    r.image.assign(out, out + size);
    std::free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, 0u);
  }
  return r;
}

// ---- IPS building

struct Ips {
  Bytes b = bytes("PATCH");
  // Writes a 24-bit offset and a 16-bit size, high byte first; push_back keeps just the low byte
  // of each shifted value. Offset 0x10001 becomes 01 00 01. Empty data would write size 0, which
  // the format reads as the start of a run record.
  Ips& record(uint32_t offset, const std::string& data) {
    b.push_back(offset >> 16), b.push_back(offset >> 8), b.push_back(offset);
    b.push_back(data.size() >> 8), b.push_back(data.size());
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // Size 0 marks a run; a 16-bit length and the fill byte follow it. run(1, 4, 'z') gives 00 00
  // 01, 00 00, 00 04, 7A.
  Ips& run(uint32_t offset, uint32_t length, uint8_t fill) {
    b.push_back(offset >> 16), b.push_back(offset >> 8), b.push_back(offset);
    b.push_back(0), b.push_back(0);
    b.push_back(length >> 8), b.push_back(length), b.push_back(fill);
    return *this;
  }
  // Works on a copy, so the builder itself stays without its end marker. The tail is whatever
  // follows "EOF": three bytes there are a truncation length, and another non-zero count makes the
  // patch malformed.
  Bytes eof(const Bytes& tail = {}) const {
    Bytes out = b;
    out.insert(out.end(), {'E', 'O', 'F'});
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

const Bytes kSource = bytes("0123456789");

TEST(RomPatchIps, TableOfPatches) {
  Bytes grown = bytes("0123456789");
  // The source fills 0 to 9, the record starts at 12, so 10 and 11 are the zero gap and the image
  // ends at 14.
  grown.insert(grown.end(), {0, 0, 'X', 'Y'});
  const struct {
    const char* what;
    Bytes patch;
    size_t limit;
    int code;
    Bytes image;
  } cases[] = {
      {"no records: a copy", Ips().eof(), 64, 0, kSource},
      {"a record inside", Ips().record(2, "abc").eof(), 64, 0, bytes("01abc56789")},
      {"two records, the later wins", Ips().record(0, "aaaa").record(2, "b").eof(), 64, 0, bytes("aaba456789")},
      {"past the end: zero gap", Ips().record(12, "XY").eof(), 64, 0, grown},
      {"run record", Ips().run(1, 4, 'z').eof(), 64, 0, bytes("0zzzz56789")},
      {"run that lengthens", Ips().run(8, 4, 'z').eof(), 64, 0, bytes("01234567zzzz")},
      {"truncation length", Ips().record(0, "A").eof({0, 0, 5}), 64, 0, bytes("A1234")},
      {"truncation past the end keeps all", Ips().eof({0, 0, 20}), 64, 0, kSource},
      {"run length 0", Ips().run(1, 0, 'z').eof(), 64, 1, {}},
      {"one byte after EOF", Ips().eof({1}), 64, 1, {}},
      {"two bytes after EOF", Ips().eof({0, 5}), 64, 1, {}},
      {"four bytes after EOF", Ips().eof({0, 0, 5, 0}), 64, 1, {}},
      {"record ends past the limit", Ips().record(15, "ab").eof(), 16, 4, {}},
      {"run ends past the limit", Ips().run(10, 7, 1).eof(), 16, 4, {}},
      {"record ends at the limit", Ips().record(14, "ab").eof(), 16, 0,
       [] {
         // A record of two bytes at 14 ends at 16, exactly the limit, which is still allowed.
         // Bytes 10 to 13 are the gap.
         Bytes b = bytes("0123456789");
         b.resize(14, 0);
         b.push_back('a'), b.push_back('b');
         return b;
       }()},
      {"limit below the source", Ips().eof(), 9, 4, {}},
      {"limit equal to the source", Ips().record(2, "abc").eof(), 10, 0, bytes("01abc56789")},
      {"record above 64 KiB", Ips().record(0x10001, "q").eof(), 1 << 20, 0,
       [] {
         // Offset 65537 needs the third offset byte; a reader that dropped it would write at 1
         // instead. The image is 65538 bytes long.
         Bytes b = bytes("0123456789");
         b.resize(0x10001, 0);
         b.push_back('q');
         return b;
       }()},
      // "EO" and a third byte that is not 'F' are a record's offset.
      {"record at offset \"EO\\0\"", Ips().record(0x454F00, "x").eof(), 16, 4, {}},
      {"record at the top of the 24-bit range", Ips().record(0xFFFFFF, "q").eof(), 1 << 20, 4, {}},
      {"too short for a patch", bytes("PATCHEO"), 64, 1, {}},
      {"neither format", bytes("PATCX12345678"), 64, 1, {}},
  };
  for (const auto& c : cases) {
    Applied r = run_patch(kSource, c.patch, c.limit);
    EXPECT_EQ(r.code, c.code) << c.what;
    // run_patch leaves the image empty after a failure, so the image is compared for successful
    // cases alone.
    if (c.code == 0) {
      EXPECT_EQ(r.image, c.image) << c.what;
    }
  }
}

TEST(RomPatchIps, EveryCutOfAValidPatchIsRefused) {
  // The run covers 20 to 319 and the last record covers 40000 to 40002. That is why 319 below is
  // the last fill byte, 320 the first byte of the next gap, and 40003 the full size.
  Bytes good = Ips().record(3, "hello").run(20, 300, 0xAA).record(40000, "far").eof();
  Applied whole = run_patch(kSource, good);
  ASSERT_EQ(whole.code, 0);
  ASSERT_EQ(whole.image.size(), 40003u) << "grows by doubling past 32 KiB";
  EXPECT_EQ(whole.image[319], 0xAA);
  EXPECT_EQ(whole.image[320], 0);
  // Cut 0 is an empty patch, and the longest cut loses just the final 'F'. Cuts fall inside the
  // magic, offsets, sizes, data and end marker, and each must be refused as malformed rather than
  // applied in part.
  for (size_t cut = 0; cut < good.size(); cut++) {
    Bytes part(good.begin(), good.begin() + cut);
    EXPECT_EQ(run_patch(kSource, part).code, 1) << "cut at " << cut;
  }
}

TEST(RomPatchIps, GrowthReadsZeroUpToTheLimit) {
  // The image grows past its first capacity, and past the last doubling that
  // fits a limit that is no doubling of 32 KiB: the new part reads zero up to
  // the record. The heap is left dirty first, so that fresh memory does not
  // pass for cleared memory.
  const struct {
    const char* what;
    // In the last row 49000 lies between 32768, the last doubling that fits, and the limit of
    // 50000, so the buffer has to grow to a size that is no doubling.
    size_t source, limit, record;
  } cases[] = {
      {"doubling from 32 KiB", 10, 1 << 20, 60000},
      {"a source above the first capacity", 40000, 50000, 45000},
      {"a record above the last doubling", 10, 50000, 49000},
  };
  for (const auto& c : cases) {
    void* dirty = std::malloc(1 << 17);
    ASSERT_NE(dirty, nullptr);
    std::memset(dirty, 0xEE, 1 << 17);
    std::free(dirty);
    const Bytes source(c.source, 0x11);
    Applied r = run_patch(source, Ips().record(static_cast<uint32_t>(c.record), "q").eof(), c.limit);
    ASSERT_EQ(r.code, 0) << c.what;
    ASSERT_EQ(r.image.size(), c.record + 1) << c.what;
    size_t wrong = 0;
    // Mismatches are counted and reported once, since a growth fault could otherwise print tens of
    // thousands of failures.
    for (size_t i = 0; i < c.record; i++) wrong += r.image[i] != (i < c.source ? 0x11 : 0);
    EXPECT_EQ(wrong, 0u) << c.what;
    EXPECT_EQ(r.image[c.record], 'q') << c.what;
  }
}

TEST(RomPatchIps, RandomRecordsStayWithinTheLimit) {
  // Random record streams, valid and not: every answer is a code, and an image
  // never exceeds the limit and holds only source bytes, record bytes or zero gaps.
  std::mt19937 rng(171);
  for (int trial = 0; trial < 2000; trial++) {
    Ips ips;
    // The limit runs from 16 to 215, so the ten source bytes fit while offsets up to 255 can lie
    // beyond it.
    const size_t limit = 16 + rng() % 200;
    for (int r = rng() % 6; r > 0; r--) {
      uint32_t offset = rng() % 256;
      // The string can be empty, and its size 0 then reads as a run. The next two bytes become the
      // run length: 00 00 from a following offset, which is refused, or "EO", which is 17743 and
      // far above the limit. Neither yields an image, so the byte check below still holds.
      if (rng() % 2) ips.record(offset, std::string(rng() % 24, 'r'));
      else ips.run(offset, rng() % 40, 'u');
    }
    Bytes patch = ips.eof();
    // The new size is 0 to three bytes more than the patch. Shorter cuts the stream; longer adds
    // one to three 'E' after the end marker, and three of them read as a truncation length far
    // past the image.
    if (rng() % 3 == 0) patch.resize(rng() % (patch.size() + 4), 'E');
    Applied r = run_patch(kSource, patch, limit);
    ASSERT_GE(r.code, 0);
    // The bound of 4 also rules out 5, out of memory: images this small must not end there.
    ASSERT_LE(r.code, 4) << trial;
    if (r.code == 0) {
      ASSERT_LE(r.image.size(), limit);
      for (size_t i = 0; i < r.image.size(); i++) {
        const uint8_t b = r.image[i], kept = i < kSource.size() ? kSource[i] : 0;
        // This doesn't replay the records; it accepts the untouched byte or either fill at each
        // place. A stray byte from uncleared memory or from the patch's own headers would fail.
        ASSERT_TRUE(b == kept || b == 'r' || b == 'u') << trial << " at " << i;
      }
    }
  }
}

TEST(RomPatch, BadArgumentsAndDetection) {
  Bytes patch = Ips().eof();
  uint8_t* out = reinterpret_cast<uint8_t*>(1);
  size_t size = 7;
  // A null source is refused even with size 0, and both outputs must lose their junk values.
  EXPECT_EQ(snes_rom_patch_apply(nullptr, 0, patch.data(), patch.size(), 64, &out, &size), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(snes_rom_patch_apply(kSource.data(), kSource.size(), nullptr, 0, 64, &out, &size), 1);
  // A limit of 0 counts as a bad argument and gives 1, not the 4 of an image that is too large.
  EXPECT_EQ(snes_rom_patch_apply(kSource.data(), kSource.size(), patch.data(), patch.size(), 0, &out, &size), 1);
  EXPECT_EQ(snes_rom_patch_apply(kSource.data(), kSource.size(), patch.data(), patch.size(), 64, nullptr, &size), 1);

  Bytes bps16 = bytes("BPS1");
  // 16 bytes are the four of the magic and the twelve of the three footer checksums. Detection
  // must accept this length although the rest is zeros, and refuse one byte less.
  bps16.resize(16, 0);
  EXPECT_EQ(snes_rom_patch_detect(patch.data(), patch.size()), 1);
  EXPECT_EQ(snes_rom_patch_detect(patch.data(), 7), 0);
  EXPECT_EQ(snes_rom_patch_detect(bps16.data(), 16), 2);
  EXPECT_EQ(snes_rom_patch_detect(bps16.data(), 15), 0);
  // The length claims 100 bytes, but a null pointer must be answered before anything is read.
  EXPECT_EQ(snes_rom_patch_detect(nullptr, 100), 0);
  EXPECT_STREQ(snes_rom_patch_status_text(2), "patch was made for a different source ROM");
  EXPECT_STREQ(snes_rom_patch_status_text(5), "out of memory");
  EXPECT_STREQ(snes_rom_patch_status_text(6), "unknown patch error");
}

// ---- BPS building

void put_number(Bytes& p, uint64_t n) {
  // Seven bits go out per byte, lowest first, and the high bit marks the last byte. Example: 300
  // leaves 0x2C with 2 remaining, which the decrement makes 1, so the bytes are 2C 81. 127 is the
  // single byte FF, and 128 is 00 80.
  for (;;) {
    uint8_t x = n & 0x7f;
    n >>= 7;
    if (n == 0) {
      p.push_back(0x80 | x);
      return;
    }
    p.push_back(x);
    // Continuing already implies at least one more unit, so it is taken off here. Without this
    // step the reader, which adds it back, would decode a larger number.
    n--;
  }
}

void put32(Bytes& p, uint32_t v) {
  // Lowest byte first, unlike the IPS fields: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Header, action stream, footer with the given (or the right) checksums.
Bytes bps_pack(uint64_t src_size, uint64_t dst_size, const Bytes& actions, uint32_t src_crc, uint32_t dst_crc,
               const std::string& meta = "") {
  Bytes p = bytes("BPS1");
  put_number(p, src_size);
  put_number(p, dst_size);
  put_number(p, meta.size());
  p.insert(p.end(), meta.begin(), meta.end());
  p.insert(p.end(), actions.begin(), actions.end());
  put32(p, src_crc);
  put32(p, dst_crc);
  // The last checksum covers everything before it, including the two checksums just written. It is
  // computed before put32 appends, so it doesn't cover itself.
  put32(p, crc32_compute(p.data(), p.size()));
  return p;
}

struct Actions {
  Bytes b;
  Actions& op(int kind, uint64_t length) {
    // The length is stored less one above two bits of action kind, so it must be at least 1; 0
    // would wrap round. source_read(4) gives 3 << 2 | 0 = 12, the byte 8C.
    put_number(b, ((length - 1) << 2) | kind);
    return *this;
  }
  Actions& source_read(uint64_t n) { return op(0, n); }
  Actions& target_read(const Bytes& data) {
    op(1, data.size());
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  // Kind 2 copies from the source and 3 from the target already written. The offset is relative to
  // where the previous copy of that kind ended, with the sign in the lowest bit: -4 becomes 4 << 1
  // | 1 = 9.
  Actions& copy(int kind, uint64_t n, int64_t offset) {
    op(kind, n);
    put_number(b, (uint64_t)(offset < 0 ? -offset : offset) << 1 | (offset < 0 ? 1 : 0));
    return *this;
  }
};

// A greedy encoder: source reads where the target matches the source in place,
// target copies for runs of one byte, source copies for matches of at least
// four bytes elsewhere in the source, literals for the rest.
Bytes bps_encode(const Bytes& src, const Bytes& dst, const std::string& meta = "") {
  Actions a;
  // These mirror the two cursors the decoder keeps. Each must move to one past the last byte its
  // copy read, or later offsets of that kind would point to the wrong place.
  int64_t src_rel = 0, dst_rel = 0;
  size_t i = 0;
  Bytes literal;
  // Literals are collected and written as one target read. They must go out before any other
  // action, because actions append to the target in order.
  auto flush = [&] {
    if (!literal.empty()) a.target_read(literal), literal.clear();
  };
  while (i < dst.size()) {
    size_t n = 0;
    while (i + n < dst.size() && i + n < src.size() && src[i + n] == dst[i + n]) n++;
    if (n >= 2) {
      flush();
      a.source_read(n);
      i += n;
      continue;
    }
    n = 0;
    while (i > 0 && i + n < dst.size() && dst[i + n] == dst[i - 1]) n++;
    // The copy starts at the byte just written and overlaps its own output. For an empty source
    // and "abbbb", "ab" goes out as literals, then a copy of 3 from position 1, which leaves
    // dst_rel at 4.
    if (n >= 3) {
      flush();
      a.copy(3, n, (int64_t)(i - 1) - dst_rel);
      dst_rel = (int64_t)(i - 1 + n);
      i += n;
      continue;
    }
    size_t best = 0, best_at = 0;
    for (size_t s = 0; s < src.size(); s++) {
      size_t m = 0;
      while (s + m < src.size() && i + m < dst.size() && src[s + m] == dst[i + m]) m++;
      // The strict comparison keeps the earliest of equally long matches, so the output is the
      // same for the same input.
      if (m > best) best = m, best_at = s;
    }
    if (best >= 4) {
      flush();
      a.copy(2, best, (int64_t)best_at - src_rel);
      src_rel = (int64_t)(best_at + best);
      i += best;
      continue;
    }
    literal.push_back(dst[i++]);
  }
  // Without this, literals at the end of the target would be lost.
  flush();
  return bps_pack(src.size(), dst.size(), a.b, crc32_compute(src.data(), src.size()),
                  crc32_compute(dst.data(), dst.size()), meta);
}

TEST(RomPatchBps, RandomRoundTrips) {
  std::mt19937 rng(29);
  // Returns 0 to n - 1, and 0 for n = 0, which would otherwise be a division by zero.
  auto pick = [&](size_t n) { return n ? (size_t)(rng() % n) : 0; };
  for (int trial = 0; trial < 1000; trial++) {
    Bytes src(pick(300));
    // Six letters keep matches between source and target frequent, so that copies are chosen and
    // not mostly literals.
    for (auto& b : src) b = static_cast<uint8_t>('a' + pick(6));
    // The target: pieces of the source, runs and fresh bytes.
    Bytes dst;
    size_t want = pick(400);
    while (dst.size() < want) {
      switch (pick(3)) {
        case 0:
          // An empty source adds nothing in this case; the loop still ends because the other two
          // cases add at least one byte.
          if (!src.empty()) {
            size_t at = pick(src.size()), n = 1 + pick(40);
            for (size_t k = 0; k < n && at + k < src.size(); k++) dst.push_back(src[at + k]);
          }
          break;
        case 1: dst.insert(dst.end(), 1 + pick(20), static_cast<uint8_t>(rng())); break;
        default: dst.push_back(static_cast<uint8_t>(rng()));
      }
    }
    // Metadata sits between the sizes and the actions, so these trials show that the decoder skips
    // it by its length.
    Bytes patch = bps_encode(src, dst, trial % 7 == 0 ? "<meta/>" : "");
    Applied r = run_patch(src, patch);
    ASSERT_EQ(r.code, 0) << "trial " << trial;
    ASSERT_EQ(r.image, dst) << "trial " << trial;
  }
}

TEST(RomPatchBps, ResultCodes) {
  const Bytes src = bytes("abcdefghijklmnop");
  const Bytes dst = bytes("abcdXXXXXXXXmnopabcd");
  // This target draws out the four actions: a source read of "abcd", a literal X, a target copy of
  // seven more, a source read of "mnop", and a source copy of "abcd" from position 0.
  const Bytes good = bps_encode(src, dst);
  ASSERT_EQ(run_patch(src, good).image, dst);

  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;
  Bytes same_size_other = src;
  same_size_other[0] = 'z';
  // The actions are sound and produce "abcd", so just the stated target checksum can be at fault.
  Bytes wrong_target_crc = bps_pack(src.size(), 4, Actions().source_read(4).b, crc32_compute(src.data(), src.size()),
                                    0x12345678);
  const uint32_t src_crc = crc32_compute(src.data(), src.size());
  // The source checksum and patch checksum are right, so a refusal comes from the actions. The
  // size must not exceed 8, the length of the text being summed.
  auto pack4 = [&](const Actions& a, uint64_t size = 8) {
    Bytes t = bytes("abcdabcd");
    return bps_pack(src.size(), size, a.b, src_crc, crc32_compute(t.data(), size));
  };
  // The faulty actions miss by small, known amounts. Source copy from 14 ends at 18 of 16; a
  // target copy at 4 starts where nothing is written yet; 4 + 4 + 1 bytes overrun a target of 8.
  // The offset 2^61 is stored doubled, as 2^62, to catch overflow in the cursor sum.
  const struct {
    const char* what;
    Bytes source, patch;
    size_t limit;
    int code;
  } cases[] = {
      {"one flipped bit", src, flipped, 1 << 20, 1},
      {"another ROM of the same size", same_size_other, good, 1 << 20, 2},
      {"a ROM of another size", bytes("abc"), good, 1 << 20, 2},
      {"wrong target checksum", src, wrong_target_crc, 1 << 20, 3},
      {"target above the limit", src, good, dst.size() - 1, 4},
      {"target at the limit", src, good, dst.size(), 0},
      {"source read past the source", bytes("abcd"), bps_pack(4, 8, Actions().source_read(8).b,
                                                              crc32_compute("abcd", 4), 0), 1 << 20, 1},
      {"source copy before the source", src, pack4(Actions().copy(2, 4, -1).copy(2, 4, 0)), 1 << 20, 1},
      {"source copy past the source", src, pack4(Actions().copy(2, 4, 14).copy(2, 4, 0)), 1 << 20, 1},
      {"target copy of unwritten bytes", src, pack4(Actions().source_read(4).copy(3, 4, 4)), 1 << 20, 1},
      {"target copy before the target", src, pack4(Actions().source_read(4).copy(3, 4, -1)), 1 << 20, 1},
      {"write past the target", src, pack4(Actions().source_read(4).copy(3, 4, 0).copy(3, 1, -4)), 1 << 20, 1},
      {"target left short", src, pack4(Actions().source_read(4)), 1 << 20, 1},
      {"target read past the footer", src, pack4(Actions().op(1, 50)), 1 << 20, 1},
      {"copy offset near 2^62", src, pack4(Actions().source_read(4).copy(3, 4, (int64_t)1 << 61)), 1 << 20, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(run_patch(c.source, c.patch, c.limit).code, c.code) << c.what;

  for (size_t cut = 0; cut < good.size(); cut++)
    EXPECT_EQ(run_patch(src, Bytes(good.begin(), good.begin() + cut)).code, 1) << "cut at " << cut;

  // A number without an end marker within nine bytes.
  Bytes endless = bytes("BPS1");
  endless.insert(endless.end(), 12, 0x7f);
  put32(endless, src_crc);
  put32(endless, 0);
  // A correct patch checksum makes sure that the endless number is what gets refused, not a
  // damaged file.
  put32(endless, crc32_compute(endless.data(), endless.size()));
  EXPECT_EQ(run_patch(src, endless).code, 1);
}

TEST(RomPatchBps, TargetCopyRepeatsTheByteJustWritten) {
  const Bytes src = bytes("q");
  const Bytes dst = bytes("qqqqqqq");
  // The copy reads from 0 while writing from 1, so five of its six bytes are ones it has just
  // produced. It must go forward byte by byte; a block copy would read bytes not yet written.
  Bytes patch = bps_pack(1, 7, Actions().source_read(1).copy(3, 6, 0).b, crc32_compute("q", 1),
                         crc32_compute(dst.data(), dst.size()));
  EXPECT_EQ(run_patch(src, patch).image, dst);
}

}  // namespace
