// Compressed streams for the menu graphics decoder of a required length: the
// caller's 8 bytes, then either one pair-coded block (pair 1 is "AB", pair k
// doubles pair k - 1, so code $F0 + k - 1 gives 2^k bytes; the largest codes
// first, literal "C"s filling the count) or, when the output equals what a
// stored block gives, one stored block. Empty when no such stream exists.
#pragma once
#include <vector>

#include "base/types.h"

namespace zvtest {

inline std::vector<u8> menu_stream(u32 total, u32 produced) {
  std::vector<u8> s = {'Z', 'V', 'M', 'E', 'N', 'U', 'S', 0};
  if (total >= 12 && produced == total - 12 && produced >= 1 && produced <= 0x8000) {
    s.insert(s.end(), {0, 0, (u8)produced, (u8)(produced >> 8)});
    for (u32 i = 0; i < produced; i++) s.push_back((u8)(i * 37 + 1));
    return s;
  }
  constexpr u32 kPairs = 13;
  if (total < 12 + 3 * kPairs) return {};
  const u32 n = total - 12 - 3 * kPairs;
  if (produced < n || n > 0xFFFF) return {};
  s.insert(s.end(), {(u8)kPairs, 0, (u8)n, (u8)(n >> 8)});
  for (u32 i = 0; i < kPairs; i++) s.push_back((u8)(0xF0 + i));
  for (const u8 first : {0x41, 0x42}) {
    s.push_back(first);
    for (u32 i = 0; i + 1 < kPairs; i++) s.push_back((u8)(0xF0 + i));
  }
  u32 extra = produced - n, left = n;
  for (u32 k = kPairs; k >= 1; k--) {
    u32 c = extra / ((1u << k) - 1);
    if (c > left) c = left;
    for (u32 i = 0; i < c; i++) s.push_back((u8)(0xF0 + k - 1));
    extra -= c * ((1u << k) - 1);
    left -= c;
  }
  if (extra != 0) return {};
  s.insert(s.end(), left, 0x43);
  return s;
}

}  // namespace zvtest
