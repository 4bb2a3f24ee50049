// The 65816 facts both the recompiler and the code it writes need: the base cycle count
// of each opcode (8-bit registers, page-aligned direct page, no page crossing, branch not
// taken: the interpreter's table) and the instruction length for given widths.
#pragma once
#include "base/types.h"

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

// Whether an instruction addresses the direct page (and so pays a cycle when the low
// byte of D is set).
constexpr bool rc_uses_direct_page(u32 op) {
  if (op == 0x44 || op == 0x54 || op == 0xF4) return false;  // block moves, PEA
  switch (op & 0x1F) {
    case 0x01: case 0x04: case 0x05: case 0x06: case 0x07: case 0x11: case 0x12: case 0x14: case 0x15:
    case 0x16: case 0x17:
      return true;
    default:
      return false;
  }
}

// The cycles a fused run counts for an instruction generated with these widths: the
// base count, the extra cycle of 16-bit accumulator and index operations (two for a
// 16-bit read-modify-write), the extra cycle of indexed reads with a 16-bit index and
// of RTI in native mode; without the direct-page, taken-branch, page-crossing and
// emulation-mode extras.
constexpr u32 rc_fused_cycles(u32 op, bool m16, bool x16, bool native) {
  u32 c = kRcCycles[op];
  const u32 low = op & 0x1F, grp = op >> 5;
  const bool acc_mode = op != 0x89 && (low == 0x01 || low == 0x03 || low == 0x05 || low == 0x07 || low == 0x09 ||
                                       low == 0x0D || low == 0x0F || low == 0x11 || low == 0x12 || low == 0x13 ||
                                       low == 0x15 || low == 0x17 || low == 0x19 || low == 0x1D || low == 0x1F);
  if (acc_mode) {
    if (m16) c++;
    if (grp != 4 && x16 && (low == 0x11 || low == 0x19 || low == 0x1D)) c++;  // indexed reads
    return c;
  }
  switch (op) {
    case 0x89: case 0x24: case 0x2C: case 0x34:  // BIT
    case 0x64: case 0x74: case 0x9C: case 0x9E:  // STZ
    case 0x48: case 0x68:                        // PHA, PLA
      return c + (m16 ? 1 : 0);
    case 0x3C: return c + (m16 ? 1 : 0) + (x16 ? 1 : 0);
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E:
    case 0x46: case 0x4E: case 0x56: case 0x5E: case 0x66: case 0x6E: case 0x76: case 0x7E:
    case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
    case 0x04: case 0x0C: case 0x14: case 0x1C:  // memory read-modify-write
      return c + (m16 ? 2 : 0);
    case 0xA2: case 0xA6: case 0xAE: case 0xB6: case 0xA0: case 0xA4: case 0xAC: case 0xB4:
    case 0x86: case 0x8E: case 0x96: case 0x84: case 0x8C: case 0x94:
    case 0xE0: case 0xE4: case 0xEC: case 0xC0: case 0xC4: case 0xCC:
    case 0xDA: case 0x5A: case 0xFA: case 0x7A:  // index loads, stores, compares, pushes, pulls
      return c + (x16 ? 1 : 0);
    case 0xBE: case 0xBC: return c + (x16 ? 2 : 0);  // LDX abs,Y / LDY abs,X: indexed read as well
    case 0x40: return c + (native ? 1 : 0);
    default: return c;
  }
}
