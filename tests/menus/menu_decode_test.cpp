// The graphics decoder against a second, recursive decoder of the same format
// on random streams (stored and pair-coded blocks, counts of 0 and above
// 32,768), its final registers and stack, and the bounds that abandon a job.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "game/menus/menu_natives.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"

namespace {

constexpr u32 kMiB = 1u << 20;
constexpr u32 kSourceOffset = 0x80000;  // $10:8000
constexpr u16 kS = 0x01E0;

// The format decoded by recursion: a pair expands its left byte, then its right
// byte, each in the pair's context.
struct Reference {
  explicit Reference(const std::vector<u8>& stream) : s(stream) {}
  const std::vector<u8>& s;
  size_t at = 8;
  std::vector<u8> out;
  u8 code[256] = {}, left[256] = {}, right[256] = {}, head[256] = {}, next[256] = {};
  bool ok = true;

  u8 byte() {
    if (at >= s.size()) ok = false;
    return ok ? s[at++] : 0;
  }
  void emit(u8 b) {
    if (out.size() > 0x5FFF) ok = false;
    else out.push_back(b);
  }
  void in_context(u8 b, u8 k) {
    u8 j = head[b];
    if (j != 0 && j >= k) do
        j = next[j];
      while (j != 0 && j > k);
    if (j == 0) emit(b);
    else pair(j);
  }
  void pair(u8 k) {
    if (!ok) return;
    in_context(left[k], k);
    in_context(right[k], k);
  }
  bool run() {
    for (;;) {
      const u8 p = byte(), more = byte();
      const u16 n = (u16)(byte() | byte() << 8);
      if (!ok) return false;
      std::memset(head, 0, sizeof head);
      if (p == 0) {
        // N - 1 counted down while it is not negative: N = 0 and N above 32,769 copy
        // one byte, N = 32,769 copies them all.
        const u32 count = (n == 0 || n > 32769) ? 1 : n;
        for (u32 i = 0; i < count && ok; i++) emit(byte());
      } else {
        for (u32 i = 1; i <= p; i++) code[i] = byte();
        for (u32 i = 1; i <= p; i++) left[i] = byte();
        for (u32 i = 1; i <= p; i++) right[i] = byte();
        for (u32 i = 1; i <= p; i++) {
          next[i] = head[code[i]];
          head[code[i]] = (u8)i;
        }
        for (u32 i = 0; i < n && ok; i++) {
          const u8 c = byte();
          if (head[c]) pair(head[c]);
          else emit(c);
        }
      }
      if (!ok) return false;
      if (!more) return true;
    }
  }
};

// A random stream whose every expansion ends: a pair names its own code only
// when it is the highest pair of that code (the walk then steps below it).
std::vector<u8> random_stream(std::mt19937* rng, u32* expanding_codes) {
  auto r = [&](u32 n) { return (u32)((*rng)() % n); };
  std::vector<u8> s(8, 0xEE);
  const u32 blocks = 1 + r(4);
  *expanding_codes = 0;
  for (u32 b = 0; b < blocks; b++) {
    const bool more = b + 1 < blocks;
    if (r(3) == 0) {
      const u16 kinds[] = {0, 1, (u16)(1 + r(300)), 32768, 32769, 0xFFFF};
      const u16 n = kinds[r(6)];
      s.insert(s.end(), {0, (u8)more, (u8)n, (u8)(n >> 8)});
      const u32 count = (n == 0 || n > 32769) ? 1 : n;
      for (u32 i = 0; i < count; i++) s.push_back((u8)r(256));
      continue;
    }
    const u32 p = 1 + r(10), n = r(40);
    s.insert(s.end(), {(u8)p, (u8)more, (u8)n, (u8)(n >> 8)});
    u8 code[11];
    bool paired[256] = {};
    u32 top[256] = {};
    for (u32 i = 1; i <= p; i++) {
      paired[code[i] = (u8)r(24)] = true;
      top[code[i]] = i;
    }
    for (u32 i = 1; i <= p; i++) s.push_back(code[i]);
    for (int side = 0; side < 2; side++)
      for (u32 i = 1; i <= p; i++) {
        u8 v;
        do v = (u8)r(24);
        while (v == code[i] && top[v] != i);
        s.push_back(v);
      }
    for (u32 i = 0; i < n; i++) {
      const u8 c = (u8)r(32);
      *expanding_codes += paired[c];
      s.push_back(c);
    }
  }
  return s;
}

struct DecodeMachine {
  std::vector<u8> rom = std::vector<u8>(kMiB, 0);
  std::vector<u8> wram = std::vector<u8>(kWramSize, 0x5A);
  CpuState cpu = {};
  explicit DecodeMachine(const std::vector<u8>& stream) {
    std::memcpy(&rom[kSourceOffset], stream.data(), stream.size());
    wram[0xE0] = 0x00;
    wram[0xE1] = 0x80;
    wram[0xE2] = 0x10;
    wram[0xE4] = 0;
    cpu.wram = wram.data();
    cpu_state_unpack_p(&cpu, 0x20 | 0x40);
    cpu.A = 0x7788;
    cpu.X = 0x8123;
    cpu.Y = 0x0456;
    cpu.S = kS;
    cpu.D = 0x0300;
    cpu.master_clock = 77;
  }
};

TEST(MenuDecode, AgreesWithTheRecursiveDecoder) {
  std::mt19937 rng(57);
  u32 accepted = 0;
  for (int round = 0; round < 300; round++) {
    u32 expanding = 0;
    const std::vector<u8> stream = random_stream(&rng, &expanding);
    Reference ref(stream);
    const bool want = ref.run();
    DecodeMachine m(stream);
    u32 consumed = 0, produced = 0;
    const bool got = ZorvekMenuDecode_Expand(m.rom.data(), kMiB, m.wram.data(), &m.cpu, &consumed, &produced);
    ASSERT_EQ(got, want) << "round " << round;
    if (!got) continue;
    accepted++;
    ASSERT_EQ(consumed, ref.at) << "round " << round;
    ASSERT_EQ(produced, ref.out.size()) << "round " << round;
    ASSERT_TRUE(ref.out.empty() || 0 == std::memcmp(&m.wram[0x10000 + 0x7F7C], ref.out.data(), ref.out.size()))
        << "round " << round;
    // The routine's exit: A = 0, X, Y and S as at entry, D = 0, N and Z from X,
    // V kept; the pair stack grew by 2 for each code that expanded a pair.
    EXPECT_EQ(m.cpu.A, 0);
    EXPECT_EQ(m.cpu.X, 0x8123);
    EXPECT_EQ(m.cpu.Y, 0x0456);
    EXPECT_EQ(m.cpu.S, kS);
    EXPECT_EQ(m.cpu.D, 0);
    EXPECT_TRUE(m.cpu.n && !m.cpu.z && m.cpu.v && m.cpu.m && !m.cpu.x);
    EXPECT_EQ(m.cpu.master_clock, 77u);
    EXPECT_EQ(m.wram[kS], 0x81);
    EXPECT_EQ(m.wram[kS - 1], 0x23);
    EXPECT_EQ(m.wram[kS - 2], 0x04);
    EXPECT_EQ(m.wram[kS - 3], 0x56);
    EXPECT_EQ(m.wram[kS - 5] | m.wram[kS - 4] << 8, (int)(2 * expanding)) << "round " << round;
  }
  EXPECT_GT(accepted, 200u);
}

TEST(MenuDecode, BoundsAbandonTheJobWithNothingChanged) {
  struct Bound {
    const char* what;
    std::vector<u8> stream;
    void (*change)(DecodeMachine*);
  };
  const auto header = [](u8 p, u8 more, u16 n) {
    std::vector<u8> s(8, 0);
    s.insert(s.end(), {p, more, (u8)n, (u8)(n >> 8)});
    return s;
  };
  std::vector<u8> too_long = header(0, 0, 0x6001);
  too_long.resize(too_long.size() + 0x6001, 0x11);
  // One pair doubling itself through a chain of codes: 2^15 bytes from one code.
  std::vector<u8> doubling = header(15, 0, 1);
  for (u8 i = 1; i <= 15; i++) doubling.push_back(i);                    // codes
  for (int side = 0; side < 2; side++)
    for (u8 i = 1; i <= 15; i++) doubling.push_back((u8)(i - 1 == 0 ? 0x40 : i - 1));  // halves
  doubling.push_back(15);
  // Pairs 1 and 2 both of code 'A', each with 'A' on its left: pair 2 meets 'A'
  // in its own context and walks down to pair 1, whose 'A' walks down to pair 1
  // itself, the context, which the routine expands again and again.
  std::vector<u8> endless = header(2, 0, 1);
  endless.insert(endless.end(), {'A', 'A', 'A', 'A', 'x', 'z', 'A'});
  const Bound cases[] = {
      {"output past $5FFF from a stored block", too_long, nullptr},
      {"output past $5FFF from pairs", doubling, nullptr},
      {"a pair that expands itself without end", endless, nullptr},
      {"a source past the end of the LoROM bank", header(0, 0, 4), [](DecodeMachine* m) { m->wram[0xE1] = 0xFF; m->wram[0xE0] = 0xF8; }},
      {"a source outside ROM", header(0, 0, 4), [](DecodeMachine* m) { m->wram[0xE2] = 0x7E; }},
      {"16-bit A", header(0, 0, 1), [](DecodeMachine* m) { m->cpu.m = 0; }},
      {"emulation mode", header(0, 0, 1), [](DecodeMachine* m) { m->cpu.e = 1; }},
      {"S below $0120", header(0, 0, 1), [](DecodeMachine* m) { m->cpu.S = 0x011F; }},
      {"S above $01F3", header(0, 0, 1), [](DecodeMachine* m) { m->cpu.S = 0x01F4; }},
  };
  for (const Bound& c : cases) {
    DecodeMachine m(c.stream);
    if (c.change) c.change(&m);
    const std::vector<u8> wram = m.wram;
    const CpuState cpu = m.cpu;
    u32 consumed = 99, produced = 99;
    EXPECT_FALSE(ZorvekMenuDecode_Expand(m.rom.data(), kMiB, m.wram.data(), &m.cpu, &consumed, &produced)) << c.what;
    EXPECT_TRUE(wram == m.wram) << c.what;
    EXPECT_EQ(0, std::memcmp(&cpu, &m.cpu, sizeof cpu)) << c.what;
    EXPECT_EQ(consumed, 99u) << c.what;
  }
  // 14 bits of doubling stay inside the buffer: 16,384 bytes.
  std::vector<u8> fits = doubling;
  fits[8 + 4 + 15 + 15 + 15] = 14;
  DecodeMachine m(fits);
  u32 consumed = 0, produced = 0;
  ASSERT_TRUE(ZorvekMenuDecode_Expand(m.rom.data(), kMiB, m.wram.data(), &m.cpu, &consumed, &produced));
  EXPECT_EQ(produced, 16384u);
  EXPECT_EQ(consumed, fits.size());
}

}  // namespace
