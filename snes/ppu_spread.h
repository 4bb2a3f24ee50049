// The bit-spread tables shared by the 8x8 tile and sprite decoders: one bitplane
// byte turned into eight 0/1 bytes, in screen order or mirrored, so a whole
// character row decodes with a few lookups.
#pragma once
#include "base/types.h"

// normal[b]: byte i holds bit (7 - i) of b; flipped[b]: byte i holds bit i.
struct PpuSpreadTables {
  u64 normal[256];
  u64 flipped[256];
  constexpr PpuSpreadTables() : normal{}, flipped{} {
    for (int b = 0; b < 256; b++) {
      u64 n = 0, f = 0;
      for (int i = 0; i < 8; i++) {
        n |= u64((b >> (7 - i)) & 1) << (8 * i);
        f |= u64((b >> i) & 1) << (8 * i);
      }
      normal[b] = n;
      flipped[b] = f;
    }
  }
};
inline constexpr PpuSpreadTables kPpuSpread{};
