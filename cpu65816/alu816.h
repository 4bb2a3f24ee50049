// The 65816's arithmetic and flag rules, written once for every register
// record that keeps the interpreter's field names (A, and the flag bytes c, v,
// z, n, d): the interpreter, the translated bodies and the native blocks all
// compute through these, so the three cannot drift apart.
#pragma once
#include "base/types.h"

// Computes add, subtract and read-modify-write results in 8 and 16 bits and sets the record's
// flags to match. Binary subtraction goes through the add with the operand complemented, while
// decimal subtraction corrects digit by digit on its own. The add and subtract functions write A;
// the read-modify-write ones return the new value for the caller to store. Operands must already
// fit the width, because most paths use them unmasked.
template <class R>
constexpr inline void alu_nz8(R* c, u32 v) {
  c->z = (v & 0xFF) == 0;
  c->n = (v >> 7) & 1;
}

template <class R>
constexpr inline void alu_nz16(R* c, u32 v) {
  c->z = (v & 0xFFFF) == 0;
  c->n = (v >> 15) & 1;
}

template <class R>
constexpr inline void alu_adc8(R* c, u32 v) {
  u32 a = c->A & 0xFF;
  u32 r;
  if (!c->d) {
    r = a + v + c->c;
  } else {
    // Decimal mode corrects the low digit first so that its carry reaches the high one: 0x19 +
    // 0x28 gives 0x11, corrected to 0x17, and then 0x47.
    r = (a & 0x0F) + (v & 0x0F) + c->c;
    if (r > 0x09) r += 0x06;
    u32 carry = r > 0x0F;
    r = (a & 0xF0) + (v & 0xF0) + (carry << 4) + (r & 0x0F);
  }
  // Overflow is taken before the high digit's decimal correction, so this line must stay above the
  // next one.
  c->v = ((~(a ^ v) & (a ^ r)) >> 7) & 1;
  if (c->d && r > 0x9F) r += 0x60;
  c->c = r > 0xFF;
  c->A = (u16)((c->A & 0xFF00) | (r & 0xFF));
  alu_nz8(c, r);
}

template <class R>
constexpr inline void alu_adc16(R* c, u32 v) {
  u32 a = c->A;
  u32 r;
  if (!c->d) {
    r = a + v + c->c;
  } else {
    // Each digit is corrected before the next is added: 0x0999 + 0x0001 ripples through 0x0A00 to
    // 0x1000. The top digit waits until overflow is known.
    r = (a & 0x000F) + (v & 0x000F) + c->c;
    if (r > 0x0009) r += 0x0006;
    u32 carry = r > 0x000F;
    r = (a & 0x00F0) + (v & 0x00F0) + (carry << 4) + (r & 0x000F);
    if (r > 0x009F) r += 0x0060;
    carry = r > 0x00FF;
    r = (a & 0x0F00) + (v & 0x0F00) + (carry << 8) + (r & 0x00FF);
    if (r > 0x09FF) r += 0x0600;
    carry = r > 0x0FFF;
    r = (a & 0xF000) + (v & 0xF000) + (carry << 12) + (r & 0x0FFF);
  }
  c->v = ((~(a ^ v) & (a ^ r)) >> 15) & 1;
  if (c->d && r > 0x9FFF) r += 0x6000;
  c->c = r > 0xFFFF;
  c->A = (u16)r;
  alu_nz16(c, r);
}

template <class R>
constexpr inline void alu_sbc8(R* c, u32 v) {
  if (!c->d) {
    // Carry set means no borrow: 0x05 - 0x03 becomes 0x05 + 0xFC + 1 = 0x102, leaving 0x02 with
    // carry set.
    alu_adc8(c, ~v & 0xFF);
    return;
  }
  // Signed arithmetic is needed because a corrected digit can go below zero; unsigned, it would
  // wrap and look like a carry.
  int a = c->A & 0xFF;
  int iv = ~v & 0xFF;
  int r = (a & 0x0F) + (iv & 0x0F) + c->c;
  if (r <= 0x0F) r -= 0x06;
  int carry = r > 0x0F;
  r = (a & 0xF0) + (iv & 0xF0) + (carry << 4) + (r & 0x0F);
  c->v = ((~(a ^ iv) & (a ^ r)) >> 7) & 1;
  // A sum without carry means a borrow: 0x10 - 0x20 with carry set reaches 0xF0, is corrected to
  // 0x90 and leaves carry clear.
  if (r <= 0xFF) r -= 0x60;
  c->c = r > 0xFF;
  c->A = (u16)((c->A & 0xFF00) | (r & 0xFF));
  alu_nz8(c, (u32)r);
}

template <class R>
constexpr inline void alu_sbc16(R* c, u32 v) {
  if (!c->d) {
    alu_adc16(c, ~v & 0xFFFF);
    return;
  }
  int a = c->A;
  int iv = ~v & 0xFFFF;
  // The borrow passes up digit by digit: 0x1000 - 0x0001 with carry set gives 9, 0x99, 0x999 and
  // finally 0x0999.
  int r = (a & 0x000F) + (iv & 0x000F) + c->c;
  if (r <= 0x000F) r -= 0x0006;
  int carry = r > 0x000F;
  r = (a & 0x00F0) + (iv & 0x00F0) + (carry << 4) + (r & 0x000F);
  if (r <= 0x00FF) r -= 0x0060;
  carry = r > 0x00FF;
  r = (a & 0x0F00) + (iv & 0x0F00) + (carry << 8) + (r & 0x00FF);
  if (r <= 0x0FFF) r -= 0x0600;
  carry = r > 0x0FFF;
  r = (a & 0xF000) + (iv & 0xF000) + (carry << 12) + (r & 0x0FFF);
  c->v = ((~(a ^ iv) & (a ^ r)) >> 15) & 1;
  if (r <= 0xFFFF) r -= 0x6000;
  c->c = r > 0xFFFF;
  c->A = (u16)r;
  alu_nz16(c, (u32)r);
}

// Read-modify-write operations on an 8- or 16-bit value.
enum AluRmwOp { kRmwAsl, kRmwRol, kRmwLsr, kRmwRor, kRmwInc, kRmwDec, kRmwTsb, kRmwTrb };

template <AluRmwOp OP, class R>
constexpr inline u32 alu_rmw8(R* c, u32 v) {
  switch (OP) {
    case kRmwAsl: c->c = (v >> 7) & 1; v = (v << 1) & 0xFF; alu_nz8(c, v); break;
    // The rotated value is formed before the carry is overwritten, since the old carry enters at
    // bit 0.
    case kRmwRol: { u32 r = ((v << 1) | c->c) & 0xFF; c->c = (v >> 7) & 1; v = r; alu_nz8(c, v); break; }
    case kRmwLsr: c->c = v & 1; v >>= 1; alu_nz8(c, v); break;
    case kRmwRor: { u32 r = (v >> 1) | ((u32)c->c << 7); c->c = v & 1; v = r; alu_nz8(c, v); break; }
    case kRmwInc: v = (v + 1) & 0xFF; alu_nz8(c, v); break;
    case kRmwDec: v = (v - 1) & 0xFF; alu_nz8(c, v); break;
    // Zero comes from A and the value as read, before the bits are set; carry and negative stay as
    // they were.
    case kRmwTsb: c->z = (c->A & v & 0xFF) == 0; v = (v | c->A) & 0xFF; break;
    case kRmwTrb: c->z = (c->A & v & 0xFF) == 0; v = v & ~c->A & 0xFF; break;
  }
  return v;
}

template <AluRmwOp OP, class R>
constexpr inline u32 alu_rmw16(R* c, u32 v) {
  switch (OP) {
    case kRmwAsl: c->c = (v >> 15) & 1; v = (v << 1) & 0xFFFF; alu_nz16(c, v); break;
    case kRmwRol: { u32 r = ((v << 1) | c->c) & 0xFFFF; c->c = (v >> 15) & 1; v = r; alu_nz16(c, v); break; }
    case kRmwLsr: c->c = v & 1; v >>= 1; alu_nz16(c, v); break;
    case kRmwRor: { u32 r = (v >> 1) | ((u32)c->c << 15); c->c = v & 1; v = r; alu_nz16(c, v); break; }
    case kRmwInc: v = (v + 1) & 0xFFFF; alu_nz16(c, v); break;
    case kRmwDec: v = (v - 1) & 0xFFFF; alu_nz16(c, v); break;
    case kRmwTsb: c->z = (c->A & v) == 0; v = (v | c->A) & 0xFFFF; break;
    case kRmwTrb: c->z = (c->A & v) == 0; v = v & ~c->A & 0xFFFF; break;
  }
  return v;
}
