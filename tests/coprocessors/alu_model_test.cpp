// The CX4's and the DSP-1's arithmetic against small models of the test's own:
// every ALU and multiply operation over edge operands (0, 1, the largest
// positive, the most negative, all ones, and values that carry in and out),
// each result and flag compared with what the model computes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "snes/coprocessors/cx4.h"
#include "snes/coprocessors/dsp1.h"

namespace {

// ---- CX4 -------------------------------------------------------------------

constexpr u32 k24 = 0xFFFFFF;

struct Cx4Result {
  u32 a;
  u64 mul;
  int n, z, c, v;
};

// The HG51B's ALU on 24-bit values: x is A shifted by the instruction's shift,
// y the register or immediate operand.
struct Cx4Model {
  static i64 signed24(u32 v) { return (v & 0x800000) ? (i64)v - 0x1000000 : (i64)v; }
  static void nz(Cx4Result& r, u32 v) {
    r.n = (v >> 23) & 1;
    r.z = v == 0;
  }
  // Add and subtract (and compare) set c and v; v uses the same expression for both.
  static void add(Cx4Result& r, u32 x, u32 y) {
    u32 sum = x + y;
    r.c = sum > k24;
    sum &= k24;
    r.v = (((x ^ sum) & ~(x ^ y)) >> 23) & 1;
    nz(r, sum);
    r.a = sum;
  }
  static u32 sub(Cx4Result& r, u32 x, u32 y) {
    u32 d = (x - y) & k24;
    r.c = x >= y;
    r.v = (((x ^ d) & ~(x ^ y)) >> 23) & 1;
    nz(r, d);
    return d;
  }
};

struct Cx4Op {
  const char* name;
  int group;  // the register form; the immediate form is group + 1
  bool shifts_a;  // the instruction's shift field applies to A
  std::function<void(Cx4Result&, u32 a, u32 x, u32 y, bool imm)> model;
};

const std::vector<Cx4Op>& cx4_ops() {
  using M = Cx4Model;
  static const std::vector<Cx4Op> ops = {
      {"cmp reg-A", 18, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::sub(r, y, x); }},
      {"cmp A-reg", 20, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::sub(r, x, y); }},
      {"add", 32, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::add(r, x, y); }},
      {"reg-A", 34, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { r.a = M::sub(r, y, x); }},
      {"A-reg", 36, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { r.a = M::sub(r, x, y); }},
      {"mul", 38, false,
       [](Cx4Result& r, u32 a, u32, u32 y, bool imm) {
         i64 p = M::signed24(a) * (imm ? (i64)y : M::signed24(y));
         r.mul = (u64)p & 0xFFFFFFFFFFFFull;
       }},
      {"xnor", 40, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::nz(r, r.a = ~(x ^ y) & k24); }},
      {"xor", 42, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::nz(r, r.a = (x ^ y) & k24); }},
      {"and", 44, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::nz(r, r.a = x & y & k24); }},
      {"or", 46, true, [](Cx4Result& r, u32, u32 x, u32 y, bool) { M::nz(r, r.a = (x | y) & k24); }},
      {"shr", 48, false,
       [](Cx4Result& r, u32 a, u32, u32 y, bool) {
         u32 k = y & 31;
         M::nz(r, r.a = k >= 25 ? a : a >> k);
       }},
      {"asr", 50, false,
       [](Cx4Result& r, u32 a, u32, u32 y, bool) {
         u32 k = y & 31;
         M::nz(r, r.a = k >= 25 ? a : (u32)(M::signed24(a) >> k) & k24);
       }},
      {"ror", 52, false,
       [](Cx4Result& r, u32 a, u32, u32 y, bool) {
         u32 k = y & 31;
         if (k >= 25) k = 0;
         u32 v = a;
         for (u32 i = 0; i < k; i++) v = (v >> 1) | (v & 1) << 23;
         M::nz(r, r.a = v);
       }},
      {"shl", 54, false,
       [](Cx4Result& r, u32 a, u32, u32 y, bool) {
         u32 k = y & 31;
         M::nz(r, r.a = k >= 25 ? a : (a << k) & k24);
       }},
  };
  return ops;
}

const u32 kCx4Values[] = {0, 1, 2, 7, 8, 23, 24, 25, 31, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0x7FFFFF, 0x800000,
                          0x800001, 0xFFFFFE, 0xFFFFFF, 0x123456, 0xFF0000, 0x00FFFF};
const u32 kCx4Immediates[] = {0, 1, 7, 24, 25, 0x7F, 0x80, 0xFF};

TEST(Cx4Alu, EveryOperationMatchesTheModelOverEdgeOperands) {
  std::vector<u8> rom(0x10000), ram(0x2000);
  Cx4* x = cx4_create(rom.data(), (i32)rom.size(), ram.data(), (i32)ram.size());
  ASSERT_NE(x, nullptr);
  // Program bank 0 at $00:8000: the first instruction fills the cache page;
  // each operation is then put at word 0 of that page and run.
  x->cache_base = 0x008000;
  x->halt = 0;
  cx4_execute(x);
  static const int kShift[4] = {0, 1, 8, 16};
  int checked = 0;
  for (const Cx4Op& op : cx4_ops()) {
    for (int form = 0; form < 2; form++) {
      const bool imm = form == 1;
      for (int sel = 0; sel < 4; sel++) {
        if (!op.shifts_a && sel != 0) continue;
        for (u32 a : kCx4Values) {
          const u32* ys = imm ? kCx4Immediates : kCx4Values;
          const size_t count = imm ? std::size(kCx4Immediates) : std::size(kCx4Values);
          for (size_t i = 0; i < count; i++) {
            const u32 y = ys[i];
            const u16 word = (u16)((op.group + form) << 10 | sel << 8 | (imm ? y : 0x65));
            x->a = a;
            x->gpr[5] = y;
            x->mul = 0x0ABCDEF12345ull;
            x->n = x->z = 1;  // flags the operation does not set must keep these
            x->c = x->v = 1;
            x->cache[x->cache_page][0] = word;
            x->pc = 0;
            x->halt = 0;
            cx4_execute(x);
            Cx4Result want{a, 0x0ABCDEF12345ull, 1, 1, 1, 1};
            const u32 shifted = (a << kShift[sel]) & k24;
            op.model(want, a, shifted, y, imm);
            SCOPED_TRACE(testing::Message() << op.name << (imm ? " imm" : " reg") << " shift " << kShift[sel]
                                            << std::hex << " A=$" << a << " y=$" << y);
            ASSERT_EQ(x->a, want.a);
            ASSERT_EQ(x->mul, want.mul);
            ASSERT_EQ(x->n, want.n);
            ASSERT_EQ(x->z, want.z);
            ASSERT_EQ(x->c, want.c);
            ASSERT_EQ(x->v, want.v);
            checked++;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0);
  cx4_destroy(x);
}

// ---- DSP-1 -----------------------------------------------------------------

struct Flags {
  int ov0, ov1, z, c, s0, s1;
};

// The uPD77C25's ALU on 16-bit values, from its operation list: q the chosen
// accumulator, p the operand, cx the other accumulator's carry, f the flags
// before; returns the result and leaves the new flags in f.
u16 dsp1_model(int op, u16 q, u16 p, int cx, Flags& f) {
  const int ov1 = f.ov1, s1 = f.s1;
  auto logic = [&](u16 r) {
    f.z = r == 0;
    f.s0 = r >> 15;
    f.s1 = ov1 ? s1 : r >> 15;
    f.c = f.ov0 = f.ov1 = 0;
    return r;
  };
  auto arith = [&](i32 wide_unsigned, i32 wide_signed, bool add) {
    u16 r = (u16)wide_unsigned;
    f.c = add ? wide_unsigned > 0xFFFF : wide_unsigned < 0;  // carry out, or borrow
    f.ov0 = wide_signed > 32767 || wide_signed < -32768;
    f.z = r == 0;
    f.s0 = r >> 15;
    f.s1 = ov1 ? s1 : r >> 15;
    f.ov1 = !f.ov0 ? ov1 : !ov1 ? 1 : f.s0 == f.s1;
    return r;
  };
  const i32 sq = (i16)q, sp = (i16)p;
  switch (op) {
    case 1: return logic(q | p);
    case 2: return logic(q & p);
    case 3: return logic(q ^ p);
    case 4: return arith((i32)q - p, sq - sp, false);
    case 5: return arith((i32)q + p, sq + sp, true);
    case 6: return arith((i32)q - p - cx, sq - sp - cx, false);
    case 7: return arith((i32)q + p + cx, sq + sp + cx, true);
    case 8: return arith((i32)q - 1, sq - 1, false);
    case 9: return arith((i32)q + 1, sq + 1, true);
    case 10: return logic((u16)~q);
    case 11: {
      u16 r = logic((u16)((q >> 1) | (q & 0x8000)));
      f.c = q & 1;
      f.s0 = q >> 15;
      f.s1 = ov1 ? s1 : q >> 15;
      return r;
    }
    case 12: {
      u16 r = logic((u16)(q << 1 | cx));
      f.c = q >> 15;
      f.s0 = (q >> 14) & 1;
      f.s1 = ov1 ? s1 : (q >> 14) & 1;
      return r;
    }
    case 13: return logic((u16)(q << 2 | 3));
    case 14: return logic((u16)(q << 4 | 15));
    default: return logic((u16)(q << 8 | q >> 8));
  }
}

const u16 kDsp1Values[] = {0x0000, 0x0001, 0x0002, 0x7FFE, 0x7FFF, 0x8000, 0x8001, 0xFFFE, 0xFFFF, 0x00FF, 0xFF00, 0x4000, 0x1234, 0xC000};

TEST(Dsp1Alu, EveryOperationMatchesTheModelOverEdgeOperands) {
  static Dsp1 d;
  const char* names[16] = {"", "or", "and", "xor", "sub", "add", "sbb", "adc", "dec", "inc", "cmp", "shr1", "shl1", "shl2", "shl4", "xchg"};
  for (int op = 1; op < 16; op++) {
    for (int onB = 0; onB < 2; onB++) {
      for (int cx = 0; cx < 2; cx++) {
        for (int before = 0; before < 4; before++) {  // OV1 and S1 before: each combination
          for (u16 q : kDsp1Values) {
            for (u16 p : kDsp1Values) {
              d = Dsp1{};
              Dsp1Flags& mine = onB ? d.fb : d.fa;
              Dsp1Flags& other = onB ? d.fa : d.fb;
              other.c = (u8)cx;
              mine = {1, (u8)(before & 1), 1, 1, 1, (u8)(before >> 1)};
              (onB ? d.accb : d.acca) = q;
              d.tr = p;
              // OP: P is the bus (PSELECT 1) from TR (SRC 3), no destination.
              dsp1_op(&d, (u32)(1u << 20 | (u32)op << 16 | (u32)onB << 15 | 3u << 4));
              Flags want{1, before & 1, 1, 1, 1, before >> 1};
              const u16 r = dsp1_model(op, q, p, cx, want);
              SCOPED_TRACE(testing::Message() << names[op] << (onB ? " B" : " A") << " cx " << cx << " before "
                                              << before << std::hex << " q=$" << q << " p=$" << p);
              ASSERT_EQ(onB ? d.accb : d.acca, r);
              ASSERT_EQ(mine.z, want.z);
              ASSERT_EQ(mine.c, want.c);
              ASSERT_EQ(mine.s0, want.s0);
              ASSERT_EQ(mine.s1, want.s1);
              ASSERT_EQ(mine.ov0, want.ov0);
              ASSERT_EQ(mine.ov1, want.ov1);
              ASSERT_EQ(other.c, cx) << "the other accumulator's flags are left alone";
            }
          }
        }
      }
    }
  }
}

TEST(Dsp1Alu, TheMultiplierGivesTheProductOfKAndLAfterEveryInstruction) {
  static Dsp1 d;
  const i16 values[] = {0, 1, -1, 2, 0x7FFF, -0x8000, -0x7FFF, 0x4000, -0x4000, 0x1234, 0x00FF, -2};
  for (i16 k : values) {
    for (i16 l : values) {
      d = Dsp1{};
      // LD K (destination 10) with k, then LD L (13) with l; the product lands after the second.
      dsp1_execute(&d, 3u << 22 | (u32)(u16)k << 6 | 10);
      dsp1_execute(&d, 3u << 22 | (u32)(u16)l << 6 | 13);
      const i64 product = (i64)k * l;
      SCOPED_TRACE(testing::Message() << "K=" << k << " L=" << l);
      ASSERT_EQ((u16)d.m, (u16)((product >> 15) & 0xFFFF));
      ASSERT_EQ((u16)d.n, (u16)((product * 2) & 0xFFFF));
    }
  }
}

}  // namespace
