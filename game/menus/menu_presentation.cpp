// Menu screen recognition and the widened menu picture.
#include "game/menus/menu_presentation.h"

#include <cstdlib>
#include <cstring>

#include "game/binding/rom_contract.h"
#include "game/binding/rom_contract_values.h"
#include "base/fnv.h"
#include "snes/ppu.h"

namespace {

constexpr int kNativeWidth = 256, kHeight = 224;
constexpr int kBandTop = 32, kBandBottom = 200;  // band rows: y < 32 or y >= 200
constexpr int kPeriod = 24;
constexpr u16 kTileMapBase = 0x7000;

u32 fold_words(u32 h, const u16* words, int count) {
  for (int i = 0; i < count; i++) h = fnv1a32_value(h, words[i]);
  return h;
}

// The BG1 tile map's frame: rows 0-3 and 25-27 whole, rows 4-24 only their
// four outer columns on each side.
u32 frame_digest(const Ppu* ppu) {
  const u16* map = ppu->vram + kTileMapBase;
  u32 h = kFnv32Basis;
  for (int row = 0; row < 28; row++) {
    const u16* r = map + row * 32;
    if (row < 4 || row >= 25) {
      h = fold_words(h, r, 32);
    } else {
      h = fold_words(h, r, 4);
      h = fold_words(h, r + 28, 4);
    }
  }
  return h;
}

int divider_row(int screen) { return screen == 2 ? 130 : screen == 3 ? 154 : -1; }

// The native picture, copied out of the wide frame once per call.
thread_local u32 t_native[kHeight][kNativeWidth];

}  // namespace

namespace {

// The screen (1-3), 0 when no menu screen shows, -1 when the menu's tiles show
// but the frame is none the contract knows (*frame gets its digest).
int identify(const Ppu* ppu, const u8* wram, u32* frame_out) {
  if (!ppu || !wram) return 0;
  if ((ppu->inidisp & 0x80) || (ppu->inidisp & 0x0F) == 0) return 0;
  if (ppu->bgmode != 0x09 || ppu->bgsc[0] != 0x71 || ppu->bgsc[1] != 0x79 || ppu->bgsc[2] != 0x3C) return 0;
  if (ppu->bg12nba != 0x00 || ppu->bg34nba != 0x06 || ppu->setini != 0) return 0;
  if (ppu->tm != 0x1F || ppu->ts != 0x1F) return 0;
  // The menu decoder's state: the menu graphics source $10:E9C3.
  if (wram[0x0275] != 0x81 || wram[0x00E0] != 0xC3 || wram[0x00E1] != 0xE9 || wram[0x00E2] != 0x10) return 0;
  for (int bg = 0; bg < 3; bg++)
    if (ppu->bg_hofs[bg] != 0 || ppu->bg_vofs[bg] != 0) return 0;
  if (!rom_contract_observe(kContractMenuTiles, fold_words(kFnv32Basis, ppu->vram, 0x500))) return 0;
  // One frame against three screens: only compared here; a frame the contract
  // does not know is recorded where the picture says which screen it is.
  const u32 frame = frame_digest(ppu);
  if (frame_out) *frame_out = frame;
  for (int screen = 3; screen >= 1; screen--)
    if (rom_contract_observed_equals(kContractMenuFrame[screen - 1], frame)) return screen;
  return -1;
}

}  // namespace

int ZorvekMenuPresentation_Identify(const Ppu* ppu, const u8* wram) {
  const int s = identify(ppu, wram, nullptr);
  return s > 0 ? s : 0;
}

bool ZorvekMenuPresentation_Draw(u32* dst, int dst_pitch, const u32* src, int src_pitch, int width, int height,
                                 const Ppu* ppu, const u8* wram, bool enabled) {
  const int W = width;
  if (W % 2 || W < 258 || W > 800 || height != kHeight || !src || !dst || !enabled) return false;
  if (dst_pitch % 4 || src_pitch % 4 || dst_pitch < W * 4 || src_pitch < W * 4) return false;
  u32 frame = 0;
  int s = identify(ppu, wram, &frame);
  if (s == 0) return false;

  const int G = (W - kNativeWidth) / 2;
  auto& N = t_native;
  for (int y = 0; y < kHeight; y++)
    std::memcpy(N[y], (const u8*)src + (size_t)y * src_pitch + (size_t)G * 4, kNativeWidth * 4);
  if (s < 0) {
    // The picture tells the screens apart by their divider: a two-row line
    // across the body, unlike the row above it, at row 130 (screen 2) or 154
    // (screen 3); screen 1 has none. Both at once is no screen this knows.
    auto divider = [&](int d) {
      for (int y = d; y <= d + 1; y++)
        for (int c = 24; c <= 231; c++)
          if (N[y][c] != N[y][40]) return false;
      return N[d - 1][100] != N[d][100];
    };
    const bool at130 = divider(divider_row(2)), at154 = divider(divider_row(3));
    const int reading = at130 && at154 ? 0 : at130 ? 2 : at154 ? 3 : 1;
    if (reading == 0 || !rom_contract_observe(kContractMenuFrame[reading - 1], frame)) return false;
    s = reading;
  }

  // The native picture must repeat where the widening repeats it.
  auto repeats = [&](int y0, int y1, int c0, int c1) {
    for (int y = y0; y <= y1; y++)
      for (int c = c0; c <= c1; c++)
        if (N[y][c] != N[y][c + kPeriod]) return false;
    return true;
  };
  const bool top_ok = s == 3 ? repeats(0, 31, 40, 55) && repeats(0, 31, 176, 191)
                             : repeats(0, 31, 40, 63) && repeats(0, 31, 168, 191);
  if (!top_ok || !repeats(200, 223, 40, 63) || !repeats(200, 223, 168, 191)) return false;
  if (N[0][0] & 0x00FFFFFF) return false;
  const u32 F = N[0][0];
  const int D = divider_row(s);
  if (D >= 0) {
    for (int y = D; y <= D + 1; y++)
      for (int c = 24; c <= 231; c++)
        if (N[y][c] != N[y][40]) return false;
  }

  const int M = (W - 240) / 48 * 48;  // the widening
  const int I = kNativeWidth + M;     // the widened menu's width
  const int diff = W - I;
  const int J = diff >= 0 ? diff / 2 : -((-diff + 1) / 2);  // its left edge, toward minus infinity
  const int body_right = s == 3 ? I - 32 : I - 40;
  const int body_centre_end = G + (s == 3 ? 224 : 216);
  auto inside = [](int c) { return c >= 0 && c < kNativeWidth ? c : -1; };

  // The native column each output column shows (-1: the fill colour); it
  // depends only on the kind of row.
  auto source = [&](int k, bool band, int c, bool divider) -> int {
    const int x = k - J;
    if (x < 0 || x >= I) return -1;
    if (divider && x >= 24 && x < M + 232) return 40;
    if (x < 40) return x;
    if (band) {
      if (x >= I - 40) return x - M;
      if (k < G + 88 - 32 * c) return 40 + (x - 40) % kPeriod;
      if (k < G + 168 + 32 * c) return inside(k - G);
      return 168 + (k - G - 168) % kPeriod;
    }
    if (x >= body_right) return inside(x - M);
    if (k < G + 40 || k >= body_centre_end) return -1;
    return k - G;
  };
  enum { kTop, kBottom, kBody, kDivider, kKinds };
  thread_local i16 t_map[kKinds][800];
  for (int k = 0; k < W; k++) {
    t_map[kTop][k] = (i16)source(k, true, s == 3 ? 1 : 0, false);
    t_map[kBottom][k] = (i16)source(k, true, 0, false);
    t_map[kBody][k] = (i16)source(k, false, 0, false);
    t_map[kDivider][k] = (i16)source(k, false, 0, true);
  }

  for (int y = 0; y < kHeight; y++) {
    u32* out = (u32*)((u8*)dst + (size_t)y * dst_pitch);
    const int kind = y < kBandTop ? kTop : y >= kBandBottom ? kBottom : D >= 0 && (y == D || y == D + 1) ? kDivider
                                                                                                          : kBody;
    const i16* map = t_map[kind];
    const u32* row = N[y];
    for (int k = 0; k < W; k++) out[k] = map[k] < 0 ? F : row[map[k]];
  }
  return true;
}
