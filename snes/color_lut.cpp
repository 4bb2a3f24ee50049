// Screen colour look-up table for a few television kinds: gamma, gain and
// primaries of the set, converted to sRGB through XYZ with a D65 white.
#include "snes/color_lut.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

// Builds a table of 32768 colours for one television kind and runs frames through it. Setup turns
// 5-bit levels into light with the kind's gamma and gain, carries them through XYZ into sRGB,
// lifts black and stores a 24-bit colour under red | green << 5 | blue << 10. Mapping reduces a
// pixel to that index and looks it up. g_active links the two: it is set once the whole table is
// filled, and while it is clear mapping copies pixels unchanged.
static u32* g_lut = nullptr;
static bool g_active = false;

namespace {
struct Kind {
  double rx, gx, gamma, gain, black;
};
const Kind kKinds[4] = {
    {0, 0, 1, 1, 0}, {0.63, 0.31, 2.4, 0.92, 0.004}, {0.63, 0.31, 2.5, 0.9, 0.012}, {0.625, 0.28, 2.35, 0.95, 0.002}};
const char* const kNames[4] = {"raw", "crt", "composite", "trinitron"};
const char* const kDisplay[4] = {"Raw", "CRT", "Composite", "Trinitron"};

bool invert3(const double m[3][3], double out[3][3]) {
  double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::fabs(det) < 1e-12) return false;
  for (int i = 0; i < 3; i++)
    for (int j = 0; j < 3; j++) {
      // Cyclic indices give each cofactor its sign without a separate step; taking rows from j and
      // columns from i transposes the result, as an inverse needs.
      int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
      out[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
    }
  return true;
}

double clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
}  // namespace

bool snes_color_lut_kind_from_name(const char* name, i32* kind) {
  if (!name || !kind) return false;
  for (int i = 0; i < 4; i++)
    if (strcmp(name, kNames[i]) == 0) {
      *kind = i;
      return true;
    }
  return false;
}

const char* snes_color_lut_kind_name(u32 kind) { return kind <= 3 ? kDisplay[kind] : "Raw"; }

int snes_color_lut_setup_kind(u32 kind) {
  // Cleared first, so kind 0 and each failure leave mapping as a plain copy. Returns 0 for raw, 1
  // for a table in force and -1 on failure.
  g_active = false;
  if (kind == 0) return 0;
  if (kind > 3) return -1;
  if (!g_lut) g_lut = static_cast<u32*>(malloc(sizeof(u32) * 32768));
  if (!g_lut) return -1;
  const Kind& k = kKinds[kind];
  // Primaries (x, y) -> XYZ columns scaled so that RGB (1,1,1) is the D65 white.
  const double xy[3][2] = {{k.rx, 0.34}, {k.gx, 0.595}, {0.155, 0.07}};
  double P[3][3];
  for (int c = 0; c < 3; c++) {
    double x = xy[c][0], y = xy[c][1];
    P[0][c] = x / y;
    P[1][c] = 1.0;
    P[2][c] = (1 - x - y) / y;
  }
  double Pinv[3][3];
  if (!invert3(P, Pinv)) return -1;
  const double W[3] = {0.9504559270516716, 1.0, 1.0890577507598784};
  double S[3];
  // Solves for the strength of each primary, so that full red, green and blue together add up to
  // the white W.
  for (int i = 0; i < 3; i++) S[i] = Pinv[i][0] * W[0] + Pinv[i][1] * W[1] + Pinv[i][2] * W[2];
  double toXYZ[3][3];
  for (int i = 0; i < 3; i++)
    for (int c = 0; c < 3; c++) toXYZ[i][c] = P[i][c] * S[c];
  const double toSRGB[3][3] = {{3.2404542, -1.5371385, -0.4985314},
                               {-0.9692660, 1.8760108, 0.0415560},
                               {0.0556434, -0.2040259, 1.0572252}};
  double lin[32];
  for (int i = 0; i < 32; i++) {
    double v = std::pow(i / 31.0, k.gamma) * k.gain;
    lin[i] = v > 1 ? 1 : v;
  }
  for (u32 i = 0; i < 32768; i++) {
    double rgb[3] = {lin[i & 31], lin[(i >> 5) & 31], lin[(i >> 10) & 31]};
    double xyz[3];
    for (int r = 0; r < 3; r++) xyz[r] = toXYZ[r][0] * rgb[0] + toXYZ[r][1] * rgb[1] + toXYZ[r][2] * rgb[2];
    u32 entry = 0;
    for (int r = 0; r < 3; r++) {
      double v = clamp01(toSRGB[r][0] * xyz[0] + toSRGB[r][1] * xyz[1] + toSRGB[r][2] * xyz[2]);
      // Lifts 0 to the black level and keeps 1 at 1. For kind 1, full white arrives at about 0.92,
      // its gain, and ends as byte 246.
      v = v * (1 - k.black) + k.black;
      double e = v <= 0 ? 0 : v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      u32 byte = u32((e > 1 ? 1 : e) * 255 + 0.5);
      entry |= byte << (16 - 8 * r);
    }
    g_lut[i] = entry;
  }
  g_active = true;
  return 1;
}

bool snes_color_lut_setup() {
  const char* env = getenv("OSTRELVANE_SCREEN");
  // These cases return before the setup, so a table built earlier stays in force.
  if (!env || !*env || strcmp(env, "raw") == 0) return false;
  i32 kind;
  if (!snes_color_lut_kind_from_name(env, &kind)) return false;
  return snes_color_lut_setup_kind(u32(kind)) == 1;
}

bool snes_color_lut_active() { return g_active; }

void snes_color_lut_map(const u32* src, u32* dst, size_t count) {
  if (!src || !dst) return;
  if (!g_active) {
    if (src != dst) memmove(dst, src, count * sizeof(u32));
    return;
  }
  for (size_t i = 0; i < count; i++) {
    u32 p = src[i];
    // Uses the top five bits of each channel, red from bits 19-23.
    u32 idx = ((p >> 19) & 31) | (((p >> 11) & 31) << 5) | (((p >> 3) & 31) << 10);
    dst[i] = (p & 0xFF000000u) | g_lut[idx];
  }
}
