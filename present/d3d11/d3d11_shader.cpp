// The Direct3D 11 presenter's HLSL (shader model 5.0): one full-target
// triangle, and a pixel stage that reconstructs the picture on a 2x lattice
// (EPX or MMPX) and integrates it over each output pixel's footprint; the
// status-bar rows at the bottom are shown as plain source pixels.
// The tests' ZorvekD3D11_ReferenceRender mirrors it step for step.
#include "present/d3d11/d3d11_core.h"

namespace {
// Holds the GPU program that draws the picture. Vertex ids 0, 1 and 2 become corners (-1, 1), (3,
// 1) and (-1, -3), one triangle larger than the target, so no vertex buffer is needed. The pixel
// stage finds its source pixel and loads it directly when enhancement is off or the row belongs to
// the status bar. Otherwise it blends four lattice samples, each worked out by epx or mmpx from
// packed neighbours. Lattice column 13 is source column 6, right half. With height 224 and hud 34,
// rows 190 to 223 load directly, and neighbour reads stop at row 189.
const char* const kHlsl = R"(cbuffer Frame : register(b0) {
  int width;
  int height;
  int enhanced;
  int hud;
  float2 footprint;
  float2 padding;
};

Texture2D<float4> picture : register(t0);

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

VsOut vs(uint id : SV_VertexID) {
  VsOut o;
  float2 uv = float2((id << 1) & 2, id & 2);
  o.uv = uv;
  o.position = float4(uv.x * 2.0 - 1.0, 1.0 - uv.y * 2.0, 0.0, 1.0);
  return o;
}

float4 load(int2 p) {
  p = clamp(p, int2(0, 0), int2(width - 1, height - 1));
  return picture.Load(int3(p, 0));
}

// The last row above the status bar.
int play_bottom() { return max(height - hud - 1, 0); }

uint packed(int2 p) {
  p.x = clamp(p.x, 0, width - 1);
  p.y = clamp(p.y, 0, play_bottom());
  uint3 c = uint3(round(saturate(picture.Load(int3(p, 0)).rgb) * 255.0));
  return (c.r << 16) | (c.g << 8) | c.b;
}

float4 unpacked(uint c) {
  return float4(float((c >> 16) & 255u), float((c >> 8) & 255u), float(c & 255u), 255.0) / 255.0;
}

uint luma(uint c) { return ((c >> 16) & 255u) + ((c >> 8) & 255u) + (c & 255u) + 1u; }
bool all_eq2(uint b, uint a0, uint a1) { return b == a0 && b == a1; }
bool all_eq3(uint b, uint a0, uint a1, uint a2) { return b == a0 && b == a1 && b == a2; }
bool all_eq4(uint b, uint a0, uint a1, uint a2, uint a3) { return b == a0 && b == a1 && b == a2 && b == a3; }
bool any_eq3(uint b, uint a0, uint a1, uint a2) { return b == a0 || b == a1 || b == a2; }
bool none_eq2(uint b, uint a0, uint a1) { return b != a0 && b != a1; }

uint epx(int2 c, int2 quarter) {
  uint e = packed(c);
  uint b = packed(c + int2(0, -1)), h = packed(c + int2(0, 1));
  uint d = packed(c + int2(-1, 0)), f = packed(c + int2(1, 0));
  if (b != h && d != f) {
    if (quarter.x == 0 && quarter.y == 0 && d == b) return d;
    if (quarter.x == 1 && quarter.y == 0 && b == f) return f;
    if (quarter.x == 0 && quarter.y == 1 && d == h) return d;
    if (quarter.x == 1 && quarter.y == 1 && h == f) return f;
  }
  return e;
}

uint mmpx(int2 c, int2 quarter) {
  uint A = packed(c + int2(-1, -1)), B = packed(c + int2(0, -1)), C = packed(c + int2(1, -1));
  uint D = packed(c + int2(-1, 0)), E = packed(c), F = packed(c + int2(1, 0));
  uint G = packed(c + int2(-1, 1)), H = packed(c + int2(0, 1)), I = packed(c + int2(1, 1));
  uint J = E, K = E, L = E, M = E;
  if (A != E || B != E || C != E || D != E || F != E || G != E || H != E || I != E) {
    uint P = packed(c + int2(0, -2)), S = packed(c + int2(0, 2));
    uint Q = packed(c + int2(-2, 0)), R = packed(c + int2(2, 0));
    uint Bl = luma(B), Dl = luma(D), El = luma(E), Fl = luma(F), Hl = luma(H);
    // 1:1 slope rules
    if ((D == B && D != H && D != F) && (El >= Dl || E == A) && any_eq3(E, A, C, G) && (El < Dl || A != D || E != P || E != Q)) J = D;
    if ((B == F && B != D && B != H) && (El >= Bl || E == C) && any_eq3(E, A, C, I) && (El < Bl || C != B || E != P || E != R)) K = B;
    if ((H == D && H != F && H != B) && (El >= Hl || E == G) && any_eq3(E, A, G, I) && (El < Hl || G != H || E != S || E != Q)) L = H;
    if ((F == H && F != B && F != D) && (El >= Fl || E == I) && any_eq3(E, C, G, I) && (El < Fl || I != H || E != R || E != S)) M = F;
    // Intersection rules
    if ((E != F && all_eq4(E, C, I, D, Q) && all_eq2(F, B, H)) && F != packed(c + int2(3, 0))) { K = F; M = F; }
    if ((E != D && all_eq4(E, A, G, F, R) && all_eq2(D, B, H)) && D != packed(c + int2(-3, 0))) { J = D; L = D; }
    if ((E != H && all_eq4(E, G, I, B, P) && all_eq2(H, D, F)) && H != packed(c + int2(0, 3))) { L = H; M = H; }
    if ((E != B && all_eq4(E, A, C, H, S) && all_eq2(B, D, F)) && B != packed(c + int2(0, -3))) { J = B; K = B; }
    // 2:1 slope rules
    if (H != B) {
      if (H != A && H != E && H != C) {
        if (all_eq3(H, G, F, R) && none_eq2(H, D, packed(c + int2(2, -1)))) L = M;
        if (all_eq3(H, I, D, Q) && none_eq2(H, F, packed(c + int2(-2, -1)))) M = L;
      }
      if (B != I && B != G && B != E) {
        if (all_eq3(B, A, F, R) && none_eq2(B, D, packed(c + int2(2, 1)))) J = K;
        if (all_eq3(B, C, D, Q) && none_eq2(B, F, packed(c + int2(-2, 1)))) K = J;
      }
    }
    if (F != D) {
      if (D != I && D != E && D != C) {
        if (all_eq3(D, A, H, S) && none_eq2(D, B, packed(c + int2(1, 2)))) J = L;
        if (all_eq3(D, G, B, P) && none_eq2(D, H, packed(c + int2(1, -2)))) L = J;
      }
      if (F != E && F != A && F != G) {
        if (all_eq3(F, C, H, S) && none_eq2(F, B, packed(c + int2(-1, 2)))) K = M;
        if (all_eq3(F, I, B, P) && none_eq2(F, H, packed(c + int2(-1, -2)))) M = K;
      }
    }
  }
  if (quarter.y == 0) return quarter.x == 0 ? J : K;
  return quarter.x == 0 ? L : M;
}

// One sample of the 2x lattice: the cell's source pixel clamped above the status bar.
uint lattice(int2 l) {
  int2 c = clamp(l >> 1, int2(0, 0), int2(width - 1, play_bottom()));
  int2 quarter = l & 1;
  return enhanced == 2 ? mmpx(c, quarter) : epx(c, quarter);
}

float4 ps(VsOut i) : SV_Target {
  float2 p = i.uv * float2(width, height);
  int2 q = int2(p + 0.00001);
  if (enhanced == 0 || q.y >= height - hud) return load(q);
  float2 grid = p * 2.0;
  float2 centre = floor(grid) + 0.5;
  float2 span = max(footprint, float2(0.00001, 0.00001));
  float2 at = centre + clamp((grid - centre) / span, -0.5, 0.5) - 0.5;
  float2 base = floor(at);
  float2 f = at - base;
  int2 a = int2(base);
  float4 s00 = unpacked(lattice(a)), s10 = unpacked(lattice(a + int2(1, 0)));
  float4 s01 = unpacked(lattice(a + int2(0, 1))), s11 = unpacked(lattice(a + int2(1, 1)));
  return lerp(lerp(s00, s10, f.x), lerp(s01, s11, f.x), f.y);
}
)";
}  // namespace

// Hands the text to initialize, which compiles it twice, so the entry names vs and ps must stay as
// they are. The cbuffer must keep the order and sizes of D3d11Frame, whose bytes fill it. Colours
// are rounded to 8 bits per channel in packed because the rules compare them for exact equality.
// In epx, a top-left quarter takes the left pixel when left equals top, top differs from bottom
// and left differs from right. In mmpx the rule order matters: the 2:1 rules copy quarters that
// the earlier rules may have changed.
const std::string& ZorvekD3D11_ShaderSource() {
  // Built on the first call and kept until the program ends, so the reference stays valid and a
  // rebuild after a lost device reuses the same string. C++ guarantees that this initialization
  // runs once even when threads arrive together. The text is copied up to its terminating NUL,
  // which is the end of the literal. Because the shader lives inside a raw string, its comments
  // and line breaks reach the HLSL compiler too, and an error in it shows up only when initialize
  // compiles it, not when this program is built.
  static const std::string s(kHlsl);
  return s;
}
