// DSP-1 high-level command set: the command shapes (which the timing trace reads)
// and the maths routines behind them. Pure functions over caller-owned state.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "snes/coprocessors/dsp1.h"

// Returns false for an unknown command and leaves both counts untouched. Counts are in 16-bit
// words, and either pointer may be null.
bool dsp1_hle_command_shape(u8 command, u32* inputs, u32* outputs) {
  struct Shape {
    u8 command, inputs, outputs;
  };
  static const Shape kShapes[] = {{0x00, 2, 1}, {0x20, 2, 1}, {0x02, 7, 4}, {0x04, 2, 2},
                                  {0x06, 3, 3}, {0x08, 3, 2}, {0x0A, 1, 4}, {0x0C, 3, 2},
                                  {0x10, 2, 2}, {0x18, 4, 1}, {0x28, 3, 1}, {0x80, 0, 0}};
  for (const Shape& s : kShapes)
    if (s.command == command) {
      if (inputs) *inputs = s.inputs;
      if (outputs) *outputs = s.outputs;
      return true;
    }
  return false;
}

void dsp1_hle_state_reset(u8* state) {
  // The 38 bytes cover the projection fields up to kValid; the port protocol's fields start at 38
  // and keep their values. With kValid clear, commands 06 and 0A fail until 02 succeeds.
  if (state) std::memset(state, 0, 38);
}

// ---------------------------------------------------------------------------
// Fixed-point helpers: fractions of $8000, angles with $8000 = half a turn.

namespace {

constexpr double kPi = 3.14159265358979323846;

// The shift rounds toward minus infinity, so -1 times 1 gives -1, not 0.
inline i16 mul15(i32 a, i32 b) { return (i16)((a * b) >> 15); }

i16 sine_of(i32 angle) {  // sine of a signed 16-bit angle, as a fraction of $8000
  double v = std::sin((double)(i16)angle * kPi / 32768.0) * 32768.0;
  // A quarter turn gives exactly 32768, which does not fit an i16, so it is held at 0x7FFF.
  if (v > 32767) v = 32767;
  if (v < -32768) v = -32768;
  return (i16)(i32)v;  // toward zero
}

// Turns a coefficient and exponent back into a plain word. A positive exponent saturates to plus
// or minus 0x7FFF, and a right shift of 16 or more gives 0 even for a negative coefficient. 0x4000
// with exponent -3 gives 0x0800.
i16 denormalize(i16 c, i16 e) {
  if (e > 0) return c > 0 ? 0x7FFF : c < 0 ? (i16)-0x7FFF : 0;
  if (e < 0) return -e >= 16 ? 0 : (i16)(c >> -e);
  return c;
}

// Projection state fields (byte offsets in the 104-byte state).
enum : u32 {
  kSinA = 0, kCosA = 2, kSinZ = 4, kCosZ = 6, kNx = 8, kNy = 10, kNz = 12, kGx = 14, kGy = 16, kGz = 18,
  kLsC = 20, kLsE = 22, kLs = 24, kCzC = 26, kCzE = 28, kCzLs = 30, kInvCzC = 32, kInvCzE = 34, kValid = 36,
};
inline i16 get(const u8* s, u32 o) { return (i16)(s[o] | s[o + 1] << 8); }
inline void put(u8* s, u32 o, i16 v) {
  s[o] = (u8)v;
  s[o + 1] = (u8)((u16)v >> 8);
}

bool parameter(u8* s, const i16* in, i16* out) {
  // Cleared first, so a refused call also invalidates an earlier projection.
  s[kValid] = 0;
  i16 x = in[0], y = in[1], z = in[2], lf = in[3], ls = in[4], az = in[5], zen = in[6];
  // 0x3800 is 78.75 degrees. Outside that range the command fails and no output is written.
  if (zen < -0x3800 || zen > 0x3800) return false;
  i16 sA = dsp1_sin(az), cA = dsp1_cos(az), sZ = dsp1_sin(zen), cZ = dsp1_cos(zen);
  put(s, kSinA, sA);
  put(s, kCosA, cA);
  put(s, kSinZ, sZ);
  put(s, kCosZ, cZ);
  // The view axis as a unit vector. Below, the centre point is the input point moved lf along it,
  // and the stored G point lies ls back from the centre.
  i16 nx = mul15(sZ, -sA), ny = mul15(sZ, cA), nz = mul15(cZ, 0x7FFF);
  put(s, kNx, nx);
  put(s, kNy, ny);
  put(s, kNz, nz);
  i16 cx = (i16)(x + mul15(lf, nx)), cy = (i16)(y + mul15(lf, ny)), cz = (i16)(z + mul15(lf, nz));
  put(s, kGx, (i16)(cx - mul15(ls, nx)));
  put(s, kGy, (i16)(cy - mul15(ls, ny)));
  put(s, kGz, (i16)(cz - mul15(ls, nz)));
  put(s, kLs, ls);
  i16 lsC, lsE = 0, czC, czE = 0;
  dsp1_normalize(ls, &lsC, &lsE);
  put(s, kLsC, lsC);
  put(s, kLsE, lsE);
  dsp1_normalize(cz, &czC, &czE);
  put(s, kCzC, czC);
  put(s, kCzE, czE);
  i16 icZ, ieZ;
  dsp1_inverse(cZ, 0, &icZ, &ieZ);
  // dsp1_normalize subtracts its shift from the exponent passed in, so he must start at czE; he,
  // e1 and e2 carry a running exponent in this way.
  i16 hc, he = czE;
  dsp1_normalize(mul15(czC, icZ), &hc, &he);
  // Centre height divided by the cosine: the distance along the axis from the centre down to
  // height zero. out[2] and out[3] are the point where the axis meets that plane.
  i16 h = denormalize(hc, (i16)(he + ieZ));
  i16 czls = mul15(cZ, ls);
  put(s, kCzLs, czls);
  i16 isZ, ieS;
  dsp1_inverse(sZ, 0, &isZ, &ieS);
  i16 c1, e1 = ieS;
  dsp1_normalize(czls, &c1, &e1);
  i16 c2, e2 = e1;
  dsp1_normalize(mul15(c1, isZ), &c2, &e2);
  // The line at which raster's divisor, line * sZ + czls, reaches zero. With sZ 0 the inverse
  // returns a large exponent, so a positive czls saturates this to -0x7FFF.
  i16 v = denormalize((i16)-c2, e2);
  i16 o = mul15(sZ, h);
  out[0] = 0;
  out[1] = v;
  out[2] = (i16)(cx + mul15(sA, o));
  out[3] = (i16)(cy - mul15(cA, o));
  put(s, kInvCzC, icZ);
  put(s, kInvCzE, ieZ);
  s[kValid] = 1;
  return true;
}

bool project(const u8* s, const i16* in, i16* out) {
  if (!s[kValid]) return false;
  i16 c[3], e[3];
  // The difference is taken in 32 bits because two 16-bit coordinates can lie further apart than
  // an i16 holds.
  dsp1_normalize_double((i32)in[0] - get(s, kGx), &c[0], &e[0]);
  dsp1_normalize_double((i32)in[1] - get(s, kGy), &c[1], &e[1]);
  dsp1_normalize_double((i32)in[2] - get(s, kGz), &c[2], &e[2]);
  // The three offsets need one common exponent before they can be summed. The smallest belongs to
  // the largest offset; exponents of 10, 12 and 11 give m = 9 and right shifts of 0, 2 and 1.
  // Halving each coefficient matches the 1 taken off its exponent.
  i32 m = e[0] - 1;
  for (int k = 1; k < 3; k++)
    if (e[k] - 1 < m) m = e[k] - 1;
  i16 a[3];
  for (int k = 0; k < 3; k++) {
    i32 d = (e[k] - 1) - m;
    a[k] = d <= 0 ? mul15(c[k] >> 1, 0x7FFF) : d > 15 ? 0 : (i16)((c[k] >> 1) >> d);
  }
  // Minus the dot product with the view axis. The next lines scale it back to whole units and add
  // ls, giving the depth used as divisor.
  i16 p = (i16)-(mul15(get(s, kNx), a[0]) + mul15(get(s, kNy), a[1]) + mul15(get(s, kNz), a[2]));
  i64 wide = p;
  wide = 16 - m >= 0 ? wide * ((i64)1 << (16 - m)) : wide >> (m - 16);
  // An arithmetic shift would leave -1 at -1 for good, so it is made 0 first.
  wide = wide == -1 ? 0 : wide >> 1;
  wide += get(s, kLs);
  i16 cR, eR, iC, iE;
  dsp1_normalize_double((i32)wide, &cR, &eR);
  dsp1_inverse(cR, 0, &iC, &iE);
  // The perspective factor: ls over depth, as coefficients only. The exponents are kept apart in
  // o, lsE and iE and joined when each output is denormalized, so precision is not lost on the
  // way.
  i16 k = mul15(iC, get(s, kLsC));
  i32 o = eR - m + 1;
  i16 lsE = get(s, kLsE), sA = get(s, kSinA), cA = get(s, kCosA), sZ = get(s, kSinZ), cZ = get(s, kCosZ);
  i16 hc, he = 0;
  // Multiplying by 0xFFFE and shifting by 16 equals mul15 with 0x7FFF, and the product still fits
  // 32 bits for a factor of -32768.
  dsp1_normalize(mul15(k, (i16)(mul15(a[0], (i16)((cA * 0xFFFE) >> 16)) + mul15(a[1], (i16)((sA * 0xFFFE) >> 16)))),
                 &hc, &he);
  out[0] = denormalize(hc, (i16)(he + o + lsE));
  i16 vc, ve = 0;
  dsp1_normalize(mul15(k, (i16)(mul15(a[1], mul15(cA, cZ)) + mul15(a[2], (i16)((-sZ * 0xFFFE) >> 16)) +
                                mul15(a[0], mul15(cZ, -sA)))),
                 &vc, &ve);
  out[1] = denormalize(vc, (i16)(ve + o + lsE));
  i16 mc, me = iE;
  dsp1_normalize(k, &mc, &me);
  out[2] = denormalize(mc, (i16)(me + eR + lsE - 22));
  return true;
}

bool raster(const u8* s, i16 line, i16* out) {
  if (!s[kValid]) return false;
  i16 sA = get(s, kSinA), cA = get(s, kCosA), sZ = get(s, kSinZ);
  i16 c, e;
  // Needs the sums parameter stored. The scale falls as the divisor grows: u serves the first
  // column of the 2x2 matrix in out, and w, which is u divided once more by the zenith cosine, the
  // second.
  dsp1_inverse((i16)(mul15(line, sZ) + get(s, kCzLs)), 7, &c, &e);
  e = (i16)(e + get(s, kCzE));
  i16 e2 = (i16)(e + get(s, kInvCzE));
  i16 t = mul15(c, get(s, kCzC));
  i16 tc, te = e;
  dsp1_normalize(t, &tc, &te);
  i16 u = denormalize(tc, te);
  i16 wc, we = e2;
  dsp1_normalize(mul15(get(s, kInvCzC), t), &wc, &we);
  i16 w = denormalize(wc, we);
  out[0] = mul15(cA, u);
  out[1] = mul15(-sA, w);
  out[2] = mul15(sA, u);
  out[3] = mul15(cA, w);
  return true;
}

bool distance(const i16* in, i16* out) {
  i32 sum = (i32)((i64)in[0] * in[0] + (i64)in[1] * in[1] + (i64)in[2] * in[2]);
  // Zero has no leading bit to normalize, so it is answered here.
  if (sum == 0) {
    out[0] = 0;
    return true;
  }
  i16 c, e;
  dsp1_normalize_double(sum, &c, &e);
  // An odd exponent is made even by halving the coefficient, so that the root can simply halve the
  // exponent. A sum of 25 gives c 0x6400 and e 25, hence v 0x3200, n 25 and a final shift of 12.
  i32 v = c >> (e & 1);
  i32 n = v >> 9;
  // A coefficient from 0x4000 to 0x7FFF, halved or not, lands in 16 to 63. Any other n makes the
  // command fail.
  if (n < 16 || n > 63) return false;
  i32 a = dsp1_distance_node(n), b = dsp1_distance_node(n + 1), d = b - a;
  i32 r = a + (((v & 0x1FF) * d) >> 9) - ((v & 0x200) ? d : 0);
  out[0] = (i16)(r >> (e >> 1));
  return true;
}

}  // namespace

i16 dsp1_sin(i16 a) {
  // -32768 cannot be negated in an i16, so half a turn is answered directly; other negative angles
  // use odd symmetry.
  if (a < 0) return a == -32768 ? 0 : (i16)-dsp1_sin((i16)-a);
  i32 g = a & 0x7F00;
  i32 s = sine_of(g), c = sine_of((i16)(g + 0x4000));
  // First-order step from the coarse angle: sine plus cosine times the remainder. 102944 is pi
  // times 32768 rounded, so a remainder of 0x40 becomes 201, and angle 0x40 gives 200.
  i32 r = s + ((c * (((a & 0xFF) * 102944) >> 15)) >> 15);
  return (i16)(r > 0x7FFF ? 0x7FFF : r);
}

i16 dsp1_cos(i16 a) {
  // Half a turn is exactly -1 and has no positive counterpart; other negative angles are mirrored,
  // as cosine is even.
  if (a == -32768) return (i16)-32768;
  if (a < 0) a = (i16)-a;
  i32 g = a & 0xFF00;
  i32 s = sine_of(g), c = sine_of((i16)(g + 0x4000));
  i32 r = c - ((s * (((a & 0xFF) * 102944) >> 15)) >> 15);
  return (i16)(r < -0x8000 ? -0x7FFF : r);
}

// Shifts out redundant sign bits and takes the count off the exponent already in *e, so the caller
// must set it first. 0x0123 with exponent 0 becomes 0x48C0 with exponent -6. Zero stays zero and
// takes 15 off.
void dsp1_normalize(i16 v, i16* c, i16* e) {
  u16 x = (u16)(v ^ (v >> 15));
  int k = 15;
  if (x != 0) {
    int lead = 0;
    while (!(x & (0x8000 >> lead))) lead++;
    k = lead - 1;
  }
  *c = (i16)(u16)(v << k);
  *e = (i16)(*e - k);
}

// Unlike dsp1_normalize, this overwrites *e with the shift instead of adjusting it, and looks at
// 30 value bits. 25 has its top bit at 4, so the shift is 25 and the coefficient 0x6400.
void dsp1_normalize_double(i32 v, i16* c, i16* e) {
  u32 x = (u32)(v ^ (v >> 31)) & 0x3FFFFFFF;
  int top = -1;
  for (int b = 29; b >= 0; b--)
    if (x >> b & 1) {
      top = b;
      break;
    }
  int shift = top < 0 ? 30 : 29 - top;
  *e = (i16)shift;
  *c = shift == 4 ? (i16)(u16)((v >> 15) << 4) : (i16)(u16)(((i64)v << shift) >> 15);
}

void dsp1_inverse(i16 c, i16 e, i16* ic, i16* ie) {
  // Zero gets the largest coefficient and a large exponent, so that a later denormalize normally
  // saturates instead of dividing by zero.
  if (c == 0) {
    *ic = 0x7FFF;
    *ie = 0x002F;
    return;
  }
  i32 a = c < 0 ? (c == -32768 ? 0x7FFF : -c) : c;
  while (a < 0x4000) {
    a <<= 1;
    e--;
  }
  // One half has the reciprocal 2, which the steps below cannot hold. The positive case uses
  // 0x7FFF for 1; the negative uses -0.5 with the exponent one higher.
  if (a == 0x4000) {
    if (c > 0) {
      *ic = 0x7FFF;
    } else {
      *ic = (i16)(u16)0xC000;
      e--;
    }
  } else {
    // The seed is half the reciprocal, from the upper bits of a: 0x6000 (0.75) gives 21845, about
    // 0.667. Two Newton steps of 2 * (i - a * i * i) refine it, and the final exponent 1 - e
    // restores the factor of two.
    u32 s = (u32)a & ~0x7Fu;
    u32 i = (s / 2 + 0x20000000u) / s;
    // For a from 0x4001 to 0x407F the quotient is 0x8000, one too large for 15 bits.
    if (i > 0x7FFF) i = 0x7FFF;
    i32 ii = (i32)i;
    i32 sum = ii + ((-(ii * ((a * ii) >> 15))) >> 15);
    i32 low = sum & 0x7FFF;
    i32 y = 2 * (low & 0x4000 ? low - 0x8000 : low);
    i32 z = (i16)(2 * (y + ((-(y * ((a * y) >> 15))) >> 15)));
    *ic = (i16)(c > 0 ? z : -z);
  }
  *ie = (i16)(1 - e);
}

// The floor of the square root of n * 0x3FFF0005 / 64. The loops that follow correct the
// floating-point root to the exact integer. distance asks for n up to 64, which gives 0x7FFF and
// still fits.
i16 dsp1_distance_node(i32 n) {
  u64 v = ((u64)(i64)n * 0x3FFF0005ull) >> 6;
  u64 r = (u64)std::sqrt((double)v);
  while (r * r > v) r--;
  while ((r + 1) * (r + 1) <= v) r++;
  return (i16)r;
}

// The caller's word count must match the command's shape exactly, while capacity may be larger.
// *outputCount is zeroed first, so it reads 0 after any later failure.
bool dsp1_hle_execute_state(u8* state, u8 command, const i16* in, u32 inputCount, i16* out, u32 capacity,
                            u32* outputCount) {
  if (outputCount == nullptr) return false;
  *outputCount = 0;
  u32 inputs = 0, outputs = 0;
  if (!dsp1_hle_command_shape(command, &inputs, &outputs) || inputCount != inputs || capacity < outputs) return false;
  if ((inputs && in == nullptr) || (outputs && out == nullptr)) return false;
  // These three commands share the projection fields: 02 writes them, 06 and 0A read them. The
  // others accept a null state.
  bool stateful = command == 0x02 || command == 0x06 || command == 0x0A;
  if (stateful && state == nullptr) return false;
  bool ok = true;
  switch (command) {
    case 0x00: out[0] = mul15(in[0], in[1]); break;
    case 0x20: out[0] = (i16)(mul15(in[0], in[1]) | 1); break;
    case 0x02: ok = parameter(state, in, out); break;
    case 0x04: {
      i16 sn = dsp1_sin(in[0]), cs = dsp1_cos(in[0]);
      out[0] = mul15(in[1], sn);
      out[1] = mul15(in[1], cs);
      break;
    }
    case 0x06: ok = project(state, in, out); break;
    case 0x08: {
      i32 v = 2 * (i32)((i64)in[0] * in[0] + (i64)in[1] * in[1] + (i64)in[2] * in[2]);
      // Low word first: an input of 0x100, 0, 0 gives 0x20000, so the outputs are 0 and 2.
      out[0] = (i16)(u16)v;
      out[1] = (i16)(u16)((u32)v >> 16);
      break;
    }
    case 0x0A: ok = raster(state, in[0], out); break;
    case 0x0C: {
      i16 sn = dsp1_sin(in[0]), cs = dsp1_cos(in[0]);
      out[0] = (i16)(mul15(in[1], cs) + mul15(in[2], sn));
      out[1] = (i16)(mul15(in[2], cs) - mul15(in[1], sn));
      break;
    }
    case 0x10: dsp1_inverse(in[0], in[1], &out[0], &out[1]); break;
    case 0x18: {
      // Squared length minus the square of the fourth word: 0x200, 0, 0 against 0x100 leaves
      // 0x30000, which gives 6.
      u32 v = (u32)((i64)in[0] * in[0] + (i64)in[1] * in[1] + (i64)in[2] * in[2] - (i64)in[3] * in[3]);
      out[0] = (i16)(u16)(v >> 15);
      break;
    }
    case 0x28: ok = distance(in, out); break;
    default: break;  // 0x80: nothing
  }
  if (!ok) return false;
  *outputCount = outputs;
  return true;
}

bool dsp1_hle_execute(u8 command, const i16* in, u32 inputCount, i16* out, u32 capacity, u32* outputCount) {
  // With no state to work on, commands 02, 06 and 0A return false here.
  return dsp1_hle_execute_state(nullptr, command, in, inputCount, out, capacity, outputCount);
}

// ---------------------------------------------------------------------------
// Port protocol with the high-level mode on: the ports answer from the command
// set, and a per-command busy time stands in for the firmware's.

namespace {

enum : u32 {
  // These offsets continue the block after the projection fields. kIn and kParamIn hold seven
  // words each and kOut four; counts are in words, while kInIndex and kOutIndex count bytes.
  kIn = 38, kOut = 52, kPhase = 60, kCommand = 61, kInCount = 62, kOutCount = 63, kInIndex = 64, kOutIndex = 65,
  kWritten = 66, kFailedCommand = 67, kCountdown = 68, kParamIn = 72, kLastSync = 88, kAccessed = 96,
};
enum : u8 { kIdle = 0, kInput = 1, kOutput = 2, kFailed = 3 };

inline u32 countdown(const u8* s) { return (u32)s[kCountdown] | (u32)s[kCountdown + 1] << 8 | (u32)s[kCountdown + 2] << 16 | (u32)s[kCountdown + 3] << 24; }
inline void set_countdown(u8* s, u32 v) {
  for (int i = 0; i < 4; i++) s[kCountdown + i] = (u8)(v >> (8 * i));
}
inline u64 last_sync(const u8* s) {
  u64 v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | s[kLastSync + i];
  return v;
}
inline void set_last_sync(u8* s, u64 v) {
  for (int i = 0; i < 8; i++) s[kLastSync + i] = (u8)(v >> (8 * i));
}

// Gives the countdown, in DSP cycles, before RQM returns. The time for 06 also depends on the
// inputs of the last 02, kept in kParamIn. Words are compared unsigned, so a negative coordinate
// counts as a large one.
u32 busy_after(const u8* s) {
  u8 command = s[kCommand];
  u16 x = (u16)get(s, kIn), y = (u16)get(s, kIn + 2);
  switch (command) {
    case 0x00: case 0x04: case 0x0C: case 0x20: return 4;
    case 0x08: case 0x18: return 6;
    case 0x0A: return 130;
    case 0x10: return 40;
    case 0x28: return 65;
    case 0x02: {
      u16 az = (u16)get(s, kIn + 10);
      if (x == 0x0EE0) return az == 0x8000 ? 505 : az == 0x00C0 ? 517 : 521;
      return x == 0x0880 ? 529 : x == 0x0800 ? 483 : 503;
    }
    case 0x06: {
      u16 px = (u16)get(s, kParamIn), pa = (u16)get(s, kParamIn + 10);
      if (px == 0x0EE0) {
        if (x <= 0x0430) return pa == 0x00C0 ? 327 : pa == 0x8000 ? 339 : 334;
        if (x == 0x0EE0) {
          if (pa == 0x8000) return 321;
          if (pa == 0x00C0) return (y == 0x0BD0 || y == 0x0B10) ? 346 : y == 0x0A50 ? 342 : 344;
          return y == 0x0BD0 ? 298 : 338;
        }
        if (x == 0x0E60) {
          if (pa == 0x00C0) return (y & 0x80) ? 351 : 353;
          return pa == 0x8000 ? 353 : 356;
        }
        return 338;
      }
      if (px == 0x0800) return y < 0x0B10 ? 336 : 334;
      return 338;
    }
    default: return 2;
  }
}

void log_port(Dsp1* d, u8 data, u8 write) {
  // A ring of the last 32 accesses; the index itself keeps growing, and dsp1_hle_fail uses it to
  // find the oldest entry.
  u8* e = d->portLog[d->portLogIndex++ & 31];
  u64 clock = d->lastMasterClock;
  for (int i = 0; i < 8; i++) e[i] = (u8)(clock >> (8 * i));
  e[8] = data;
  e[9] = write;
  // Places the three flags as they sit in the high byte of the status word.
  e[10] = (u8)(d->rqm << 7 | d->drs << 4 | d->drc << 2);
  e[11] = d->hle[kPhase];
  e[12] = d->hle[kCommand];
  e[13] = d->hle[kInIndex];
  e[14] = d->hle[kOutIndex];
  e[15] = 0;
}

// Runs the current command over its input words; false when it fails.
bool run_command(Dsp1* d) {
  u8* s = d->hle;
  i16 in[7], out[4];
  for (int i = 0; i < 7; i++) in[i] = get(s, kIn + 2 * i);
  u32 count = 0;
  if (!dsp1_hle_execute_state(s, s[kCommand], in, s[kInCount], out, 4, &count)) return false;
  // Unused output words are cleared, so no result of an earlier command remains in the block.
  for (int i = 0; i < 4; i++) put(s, kOut + 2 * i, i < (int)count ? out[i] : 0);
  s[kOutCount] = (u8)count;
  s[kOutIndex] = 0;
  return true;
}

void finish_command(Dsp1* d, u32 busy) {
  u8* s = d->hle;
  if (s[kOutCount]) {
    s[kPhase] = kOutput;
    // DRC is 0 while 16-bit words pass and 1 while a single command byte is awaited.
    d->drc = 0;
  } else {
    s[kPhase] = kIdle;
    s[kInCount] = s[kOutCount] = 0;
    d->drc = 1;
  }
  d->drs = 0;
  set_countdown(s, busy);
  d->rqm = 0;
}

void clock_step(Dsp1* d) {
  u8* s = d->hle;
  if (s[kPhase] == kFailed) return;  // stopped: RQM stays clear until a reset
  // A second access at an unchanged master clock takes 6 cycles off the countdown, so a polling
  // loop makes progress even when no time has passed. kAccessed keeps the first access from
  // matching a zeroed clock.
  if (s[kAccessed] && last_sync(s) == d->lastMasterClock) {
    u32 c = countdown(s);
    if (c > 6) {
      set_countdown(s, c - 6);
    } else {
      set_countdown(s, 0);
      d->rqm = 1;
    }
  }
  set_last_sync(s, d->lastMasterClock);
  s[kAccessed] = 1;
}

}  // namespace

// The port code adds these saved indexes straight to kIn and kOut, which is why their ranges are
// checked along with the phase.
bool dsp1_hle_state_valid(const u8* s) {
  if (s == nullptr) return false;
  // At most 7 input and 4 output words (the largest command shape); the byte
  // indexes never pass the words a command takes or gives.
  return s[kPhase] <= kFailed && s[kInCount] <= 7 && s[kOutCount] <= 4 && s[kInIndex] <= 14 && s[kOutIndex] <= 8 &&
         s[kWritten] <= 1 && s[kAccessed] <= 1;
}

void dsp1_hle_fail(Dsp1* d, u8 command) {
  if (d == nullptr) return;
  d->hle[kPhase] = kFailed;
  d->hle[kFailedCommand] = command;
  d->drc = 1;
  d->drs = 0;
  d->rqm = 0;
  // Prints oldest first: with 40 accesses logged, n is 32 and the listing starts at entry 8.
  u64 n = d->portLogIndex < 32 ? d->portLogIndex : 32;
  for (u64 k = 0; k < n; k++) {
    const u8* e = d->portLog[(d->portLogIndex - n + k) & 31];
    unsigned long long clock = 0;
    for (int i = 7; i >= 0; i--) clock = clock << 8 | e[i];
    std::fprintf(stderr, "[dsp1-host] master=%llu %c=%02x sr=%02x phase=%u command=%02x input_byte=%u output_byte=%u\n",
                 clock, e[9] ? 'W' : 'R', e[8], e[10], e[11], e[12], e[13], e[14]);
  }
  std::fprintf(stderr,
               "[dsp1] HLE stopped on unsupported or invalid command %02x; rebuild with OSTRELVANE_DSP1_IMPL=LLE and "
               "provide firmware\n",
               command);
}

void dsp1_hle_reset(Dsp1* d) {
  if (d == nullptr) return;
  // Also clears kValid, so a projection has to be set up again with 02 after a reset.
  std::memset(d->hle, 0, sizeof d->hle);
  d->drc = 1;
  d->drs = 0;
  d->rqm = 1;
}

void dsp1_hle_elapsed(Dsp1* d, u64 cycles) {
  if (d == nullptr || cycles == 0) return;
  u32 c = countdown(d->hle);
  // A countdown at 0 has nothing to finish, so RQM is raised only on the step that reaches 0.
  if (c == 0) return;
  c = cycles >= c ? 0 : (u32)(c - cycles);
  set_countdown(d->hle, c);
  if (c == 0) d->rqm = 1;
}

void dsp1_hle_write(Dsp1* d, u8 value) {
  // Logged before anything changes, so the listing from dsp1_hle_fail includes the byte that
  // caused the failure.
  log_port(d, value, 1);
  clock_step(d);
  u8* s = d->hle;
  switch (s[kPhase]) {
    case kIdle: {
      // Counted before the command is looked up, so unknown commands appear in the statistics too.
      d->commandCounts[value]++;
      s[kCommand] = value;
      u32 inputs = 0, outputs = 0;
      if (!dsp1_hle_command_shape(value, &inputs, &outputs)) {
        dsp1_hle_fail(d, value);
        return;
      }
      s[kInCount] = (u8)inputs;
      s[kOutCount] = (u8)outputs;
      s[kInIndex] = s[kOutIndex] = s[kWritten] = 0;
      std::memset(s + kIn, 0, 14);
      if (inputs) {
        s[kPhase] = kInput;
        d->drc = 0;
        d->drs = 0;
        set_countdown(s, 2);
        d->rqm = 0;
        return;
      }
      // A command without inputs runs at once; with no outputs either, finish_command returns to
      // idle.
      if (!run_command(d)) {
        dsp1_hle_fail(d, value);
        return;
      }
      finish_command(d, 2);
      return;
    }
    case kInput: {
      u8 index = s[kInIndex];
      s[kIn + index] = value;
      index++;
      s[kInIndex] = index;
      d->drs = index & 1;
      // Words arrive low byte first. After the low byte RQM stays as it is, so the high byte can
      // follow without a wait; the countdown starts on whole words.
      if (index & 1) return;
      if (index < 2 * s[kInCount]) {
        set_countdown(s, 2);
        d->rqm = 0;
        return;
      }
      // Kept because the next command overwrites kIn, while busy_after needs these words for each
      // later 06.
      if (s[kCommand] == 0x02) std::memcpy(s + kParamIn, s + kIn, 14);
      u32 busy = busy_after(s);
      if (!run_command(d)) {
        dsp1_hle_fail(d, s[kCommand]);
        return;
      }
      finish_command(d, busy);
      return;
    }
    case kOutput: {
      // A write in this phase uses up an output byte just as a read would, and the mark stops 0A
      // from repeating in dsp1_hle_read.
      s[kWritten] = 1;
      u8 index = ++s[kOutIndex];
      d->drs = index & 1;
      if (index & 1) return;
      if (index >= 2 * s[kOutCount]) {
        s[kPhase] = kIdle;
        d->drc = 1;
        d->drs = 0;
        set_countdown(s, 3);
      } else {
        set_countdown(s, 2);
      }
      d->rqm = 0;
      return;
    }
    default:
      return;
  }
}

u8 dsp1_hle_read(Dsp1* d) {
  clock_step(d);
  u8* s = d->hle;
  u8 v = 0;
  // Outside the output phase, or while RQM is clear, the read returns 0 and moves nothing.
  if (s[kPhase] == kOutput && d->rqm) {
    u8 index = s[kOutIndex];
    v = s[kOut + index];
    index++;
    s[kOutIndex] = index;
    d->drs = index & 1;
    if (!(index & 1)) {
      if (index < 2 * s[kOutCount]) {
        set_countdown(s, 2);
        d->rqm = 0;
      } else if (s[kCommand] == 0x0A && !s[kWritten]) {
        put(s, kIn, (i16)(get(s, kIn) + 1));  // the next screen line
        if (!run_command(d)) {
          dsp1_hle_fail(d, 0x0A);
          return v;
        }
        s[kPhase] = kOutput;
        d->drc = 0;
        d->drs = 0;
        // A repeated line takes 121 cycles, against 130 for the first.
        set_countdown(s, 121);
        d->rqm = 0;
      } else {
        s[kPhase] = kIdle;
        d->drc = 1;
        d->drs = 0;
        set_countdown(s, 3);
        d->rqm = 0;
      }
    }
  }
  log_port(d, v, 0);
  return v;
}
