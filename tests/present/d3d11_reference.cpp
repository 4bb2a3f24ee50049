// The Direct3D 11 presenter's pixel stage on the CPU (see d3d11_reference.h).
#include "tests/present/d3d11_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// Computes the picture the pixel stage should give, one output pixel at a time, on the CPU.
// ZorvekD3D11_ReferenceRender copies the nearest source pixel for status-bar rows and when
// enhancement is off. Other pixels are placed on a lattice of twice the source size, where
// lattice() has epx() or mmpx() work out one quarter of a source pixel, and four such samples are
// blended. Stage carries the source and settings through these steps and clamps their reads.
// Width, height and the output size must be above zero.
struct Stage {
  const u32* src;
  int width, height, enhanced, hud;
  int play_bottom() const { return std::max(height - hud - 1, 0); }
  u32 load(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return src[size_t(y) * width + x];
  }
  u32 packed(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, play_bottom());
    return src[size_t(y) * width + x] & 0xFFFFFF;
  }
};

// The colour channels added up, from 1 for black to 766 for white. mmpx() uses it only to tell
// which of two colours is lighter.
u32 luma(u32 c) { return ((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255) + 1; }
bool all_eq2(u32 b, u32 a0, u32 a1) { return b == a0 && b == a1; }
bool all_eq3(u32 b, u32 a0, u32 a1, u32 a2) { return b == a0 && b == a1 && b == a2; }
bool all_eq4(u32 b, u32 a0, u32 a1, u32 a2, u32 a3) { return b == a0 && b == a1 && b == a2 && b == a3; }
bool any_eq3(u32 b, u32 a0, u32 a1, u32 a2) { return b == a0 || b == a1 || b == a2; }
bool none_eq2(u32 b, u32 a0, u32 a1) { return b != a0 && b != a1; }

// qx and qy choose the quarter, with 0 for left or top and 1 for right or bottom. If the
// neighbours above and below match, or those left and right do, the pixel is kept whole.
u32 epx(const Stage& s, int cx, int cy, int qx, int qy) {
  const u32 e = s.packed(cx, cy), b = s.packed(cx, cy - 1), h = s.packed(cx, cy + 1);
  const u32 d = s.packed(cx - 1, cy), f = s.packed(cx + 1, cy);
  if (b != h && d != f) {
    if (qx == 0 && qy == 0 && d == b) return d;
    if (qx == 1 && qy == 0 && b == f) return f;
    if (qx == 0 && qy == 1 && d == h) return d;
    if (qx == 1 && qy == 1 && h == f) return f;
  }
  return e;
}

u32 mmpx(const Stage& s, int x, int y, int qx, int qy) {
  // Reads relative to the pixel. The rules look up to three pixels away, and packed() clamps those
  // reads at the picture's sides and above the status bar.
  auto P_ = [&](int dx, int dy) { return s.packed(x + dx, y + dy); };
  const u32 A = P_(-1, -1), B = P_(0, -1), C = P_(1, -1), D = P_(-1, 0), E = P_(0, 0), F = P_(1, 0);
  const u32 G = P_(-1, 1), H = P_(0, 1), I = P_(1, 1);
  // J, K, L and M are the top left, top right, bottom left and bottom right quarters. They start
  // as the pixel itself, and the rules below overwrite them.
  u32 J = E, K = E, L = E, M = E;
  // When all eight neighbours equal the pixel there is no edge here, and the four quarters stay as
  // they are.
  if (A != E || B != E || C != E || D != E || F != E || G != E || H != E || I != E) {
    const u32 P = P_(0, -2), S = P_(0, 2), Q = P_(-2, 0), R = P_(2, 0);
    const u32 Bl = luma(B), Dl = luma(D), El = luma(E), Fl = luma(F), Hl = luma(H);
    // 1:1 slope rules
    if ((D == B && D != H && D != F) && (El >= Dl || E == A) && any_eq3(E, A, C, G) && (El < Dl || A != D || E != P || E != Q)) J = D;
    if ((B == F && B != D && B != H) && (El >= Bl || E == C) && any_eq3(E, A, C, I) && (El < Bl || C != B || E != P || E != R)) K = B;
    if ((H == D && H != F && H != B) && (El >= Hl || E == G) && any_eq3(E, A, G, I) && (El < Hl || G != H || E != S || E != Q)) L = H;
    if ((F == H && F != B && F != D) && (El >= Fl || E == I) && any_eq3(E, C, G, I) && (El < Fl || I != H || E != R || E != S)) M = F;
    // Intersection rules
    if ((E != F && all_eq4(E, C, I, D, Q) && all_eq2(F, B, H)) && F != P_(3, 0)) K = M = F;
    if ((E != D && all_eq4(E, A, G, F, R) && all_eq2(D, B, H)) && D != P_(-3, 0)) J = L = D;
    if ((E != H && all_eq4(E, G, I, B, P) && all_eq2(H, D, F)) && H != P_(0, 3)) L = M = H;
    if ((E != B && all_eq4(E, A, C, H, S) && all_eq2(B, D, F)) && B != P_(0, -3)) J = K = B;
    // 2:1 slope rules
    if (H != B) {
      // These rules copy one quarter to the one beside it, so they must run after the rules above
      // have set the quarters. Their own order counts too, since a later one may read what an
      // earlier one wrote.
      if (H != A && H != E && H != C) {
        if (all_eq3(H, G, F, R) && none_eq2(H, D, P_(2, -1))) L = M;
        if (all_eq3(H, I, D, Q) && none_eq2(H, F, P_(-2, -1))) M = L;
      }
      if (B != I && B != G && B != E) {
        if (all_eq3(B, A, F, R) && none_eq2(B, D, P_(2, 1))) J = K;
        if (all_eq3(B, C, D, Q) && none_eq2(B, F, P_(-2, 1))) K = J;
      }
    }
    if (F != D) {
      if (D != I && D != E && D != C) {
        if (all_eq3(D, A, H, S) && none_eq2(D, B, P_(1, 2))) J = L;
        if (all_eq3(D, G, B, P) && none_eq2(D, H, P_(1, -2))) L = J;
      }
      if (F != E && F != A && F != G) {
        if (all_eq3(F, C, H, S) && none_eq2(F, B, P_(-1, 2))) K = M;
        if (all_eq3(F, I, B, P) && none_eq2(F, H, P_(-1, -2))) M = K;
      }
    }
  }
  if (qy == 0) return qx == 0 ? J : K;
  return qx == 0 ? L : M;
}

u32 lattice(const Stage& s, int lx, int ly) {
  // The upper bits give the source pixel and the lowest bit its half: column 9 is the right half
  // of pixel 4. Rows stop at the last play-field row, so blending at the border doesn't reach into
  // the status bar.
  const int cx = std::clamp(lx >> 1, 0, s.width - 1), cy = std::clamp(ly >> 1, 0, s.play_bottom());
  return s.enhanced == 2 ? mmpx(s, cx, cy, lx & 1, ly & 1) : epx(s, cx, cy, lx & 1, ly & 1);
}

float channel(u32 c, int shift) { return float((c >> shift) & 255) / 255.0f; }

}  // namespace

void ZorvekD3D11_ReferenceRender(const u32* src, int width, int height, int enhanced, int hud, int vw, int vh,
                                 u32* dst) {
  const Stage s{src, width, height, enhanced, hud};
  // Lattice cells covered by one output pixel, for example 2*256/1280 = 0.4.
  const float fpx = 2.0f * float(width) / float(vw), fpy = 2.0f * float(height) / float(vh);
  // The lower bound keeps the division by span away from zero.
  const float span[2] = {std::max(fpx, 0.00001f), std::max(fpy, 0.00001f)};
  for (int oy = 0; oy < vh; oy++)
    for (int ox = 0; ox < vw; ox++) {
      const float uv[2] = {(float(ox) + 0.5f) / float(vw), (float(oy) + 0.5f) / float(vh)};
      const float p[2] = {uv[0] * float(width), uv[1] * float(height)};
      // The small offset keeps a product that rounds to just under a whole number from picking the
      // pixel before.
      const int qx = int(p[0] + 0.00001f), qy = int(p[1] + 0.00001f);
      u32& out = dst[size_t(oy) * vw + ox];
      if (enhanced == 0 || qy >= height - hud) {
        out = 0xFF000000u | (s.load(qx, qy) & 0xFFFFFF);
        continue;
      }
      float at[2], f[2];
      int a[2];
      for (int k = 0; k < 2; k++) {
        const float grid = p[k] * 2.0f;
        const float centre = std::floor(grid) + 0.5f;
        at[k] = centre + std::clamp((grid - centre) / span[k], -0.5f, 0.5f) - 0.5f;
        // at[k] can fall below zero at the left and top edges. There floor gives -1 and a positive
        // weight, where a plain cast would give 0 and a negative one.
        const float base = std::floor(at[k]);
        f[k] = at[k] - base;
        a[k] = int(base);
      }
      const u32 s00 = lattice(s, a[0], a[1]), s10 = lattice(s, a[0] + 1, a[1]);
      const u32 s01 = lattice(s, a[0], a[1] + 1), s11 = lattice(s, a[0] + 1, a[1] + 1);
      u32 rgb = 0xFF000000u;
      // Red, green and blue are blended separately, first along x and then along y.
      for (int shift = 16; shift >= 0; shift -= 8) {
        const float top = channel(s00, shift) + (channel(s10, shift) - channel(s00, shift)) * f[0];
        const float bottom = channel(s01, shift) + (channel(s11, shift) - channel(s01, shift)) * f[0];
        const float v = top + (bottom - top) * f[1];
        // Rounding to nearest brings an unblended channel back to its exact value, which the exact
        // comparisons in the tests need.
        rgb |= u32(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)) << shift;
      }
      out = rgb;
    }
}
