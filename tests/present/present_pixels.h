// Pictures for the presenter tests: a frame pattern with every channel
// varying, and BMP files read back as 0x00RRGGBB words.
#pragma once
#include <SDL.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zvtest {

// A picture whose neighbouring pixels all differ (0xAARRGGBB, alpha 0xFF).
inline uint32_t pattern_pixel(int x, int y, int seed = 0) {
  const uint32_t r = uint32_t(x * 7 + y * 3 + seed * 11) & 0xFF;
  const uint32_t g = uint32_t(x * 5 + y * 13 + seed * 17) & 0xFF;
  const uint32_t b = uint32_t((x ^ y) * 9 + seed * 29) & 0xFF;
  return 0xFF000000u | (r << 16) | (g << 8) | b;
}

inline void fill_pattern(uint8_t* pixels, int pitch, int w, int h, int seed = 0) {
  for (int y = 0; y < h; y++) {
    uint32_t* row = reinterpret_cast<uint32_t*>(pixels + size_t(y) * pitch);
    for (int x = 0; x < w; x++) row[x] = pattern_pixel(x, y, seed);
  }
}

struct Picture {
  int w = 0, h = 0;
  std::vector<uint32_t> px;  // 0x00RRGGBB, top row first
  uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// Reads a BMP through SDL; an empty picture when it cannot be read.
inline Picture load_bmp(const std::string& path) {
  Picture p;
  SDL_Surface* s = SDL_LoadBMP(path.c_str());
  if (!s) return p;
  SDL_Surface* c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
  SDL_FreeSurface(s);
  if (!c) return p;
  p.w = c->w;
  p.h = c->h;
  p.px.resize(size_t(p.w) * p.h);
  for (int y = 0; y < p.h; y++) {
    const uint32_t* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(c->pixels) + size_t(y) * c->pitch);
    for (int x = 0; x < p.w; x++) p.px[size_t(y) * p.w + x] = row[x] & 0xFFFFFF;
  }
  SDL_FreeSurface(c);
  return p;
}

// Count of output pixels in `rect` that differ from the source scaled by an
// integer factor with nearest sampling; pixels outside `rect` must be black.
inline int count_scaled_mismatches(const Picture& out, int rx, int ry, int rw, int rh, int src_w, int src_h,
                                   uint32_t (*src)(int, int, int), int seed) {
  int bad = 0;
  for (int y = 0; y < out.h; y++)
    for (int x = 0; x < out.w; x++) {
      uint32_t want = 0;
      if (x >= rx && x < rx + rw && y >= ry && y < ry + rh)
        want = src((x - rx) * src_w / rw, (y - ry) * src_h / rh, seed) & 0xFFFFFF;
      if (out.at(x, y) != want) bad++;
    }
  return bad;
}

}  // namespace zvtest
