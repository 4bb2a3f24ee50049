// The 65816 facts both the recompiler and the code it writes need: the base cycle count
// of each opcode (8-bit registers, page-aligned direct page, no page crossing, branch not
// taken: the interpreter's table) and the instruction length for given widths.
#pragma once
#include "runtime/types.h"

// clang-format off
constexpr u8 kRcCycles[256] = {
  7,6,7,4,5,3,5,6,3,2,2,4,6,4,6,5, 2,5,5,7,5,4,6,6,2,4,2,2,6,4,7,5,
  6,6,8,4,3,3,5,6,4,2,2,5,4,4,6,5, 2,5,5,7,4,4,6,6,2,4,2,2,4,4,7,5,
  6,6,2,4,7,3,5,6,3,2,2,3,3,4,6,5, 2,5,5,7,7,4,6,6,2,4,3,2,4,4,7,5,
  6,6,6,4,3,3,5,6,4,2,2,6,5,4,6,5, 2,5,5,7,4,4,6,6,2,4,4,2,6,4,7,5,
  3,6,4,4,3,3,3,6,2,2,2,3,4,4,4,5, 2,6,5,7,4,4,4,6,2,5,2,2,4,5,5,5,
  2,6,2,4,3,3,3,6,2,2,2,4,4,4,4,5, 2,5,5,7,4,4,4,6,2,4,2,2,4,4,4,5,
  2,6,3,4,3,3,5,6,2,2,2,3,4,4,6,5, 2,5,5,7,6,4,6,6,2,4,3,3,6,4,7,5,
  2,6,3,4,3,3,5,6,2,2,2,3,4,4,6,5, 2,5,5,7,5,4,6,6,2,4,4,2,8,4,7,5,
};

// clang-format on

constexpr u32 rc_insn_length(u32 op, bool m16, bool x16) {
  u32 lo = op & 0x0F, row = op >> 4, n = 2;
  switch (lo) {
    case 0x0: n = op == 0x20 ? 3 : (op == 0x40 || op == 0x60) ? 1 : 2; break;
    case 0x2: n = op == 0x22 ? 4 : (op == 0x62 || op == 0x82) ? 3 : 2; break;
    case 0x4: n = (op == 0x44 || op == 0x54 || op == 0xF4) ? 3 : 2; break;
    case 0x8: case 0xA: case 0xB: n = 1; break;
    case 0x9: n = (row & 1) ? 3 : 2; break;
    case 0xC: n = op == 0x5C ? 4 : 3; break;
    case 0xD: case 0xE: n = 3; break;
    case 0xF: n = 4; break;
    default: n = 2; break;
  }
  switch (op) {
    case 0x09: case 0x29: case 0x49: case 0x69: case 0x89: case 0xA9: case 0xC9: case 0xE9:
      if (m16) n++;
      break;
    case 0xA0: case 0xA2: case 0xC0: case 0xE0:
      if (x16) n++;
      break;
    default: break;
  }
  return n;
}

