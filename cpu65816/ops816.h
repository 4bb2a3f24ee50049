// The 65816's instructions, written once: every instruction's addressing, bus accesses,
// register and flag effects and cycle extras, as force-inlined templates over the
// caller's view of the processor. The interpreter (cpu65816/interp816.cpp), the
// translated instructions (generated/recomp_ops.h) and the native blocks
// (generated/nb69_runtime.h) all instantiate ops816::exec<OP>, so the three make the
// same accesses in the same order and charge the same cycles.
//
// The view V is a small object the caller builds for one instruction. It holds the
// register record `c` (fields A X Y S D and the flag bytes c z v n i d x m e) and
// supplies:
//   u8& pbr(), u8& dbr()            the program and data banks
//   bool m8(), x8(), emu()          accumulator and index widths, emulation mode (constant
//                                   where the caller knows them)
//   u8 rd(u32), void wr(u32, u8)    data accesses (24-bit addresses)
//   u16 rd16(u32 lo, u32 hi), void wr16(u32 lo, u32 hi, u16, bool high_first)
//   u8 op8(), u16 op16(), u32 op24()  the instruction's operand (read once)
//   u32 imm(bool wide)              an immediate operand at the given width
//   void skip1()                    a signature byte (BRK, COP, WDM)
//   u16 pc_after(u32 length)        the address after the instruction
//   void cyc_width(u32), cyc_run(u32)  cycle extras: fixed by the opcode, widths and
//                                   mode, or by live values (D, page crossings, a
//                                   taken branch)
//   u8 get_p(), void set_p(u8)      P as a byte, and a P write (REP/SEP/PLP/RTI/XCE)
//   jump(t24), call(t24), jump_computed(t24), branch(t24), ret(t24, old_s), rti(pc16),
//   repeat(), wai(), stp(), on_brk(), bool pea_rule()   control transfers and the rest
// Everything is constexpr as well, so a view that only counts (WidthCount, at the end)
// can work out an instruction's fixed cycle extras at compile time.
#pragma once
#include <array>
#include <utility>

#include "cpu65816/alu816.h"
#include "base/types.h"

#define OPS816_INLINE __attribute__((always_inline)) constexpr inline

// X(0x00) ... X(0xFF): one expansion per opcode.
#define OPS816_ROW(X, H)                                                                                         \
  X(0x##H##0) X(0x##H##1) X(0x##H##2) X(0x##H##3) X(0x##H##4) X(0x##H##5) X(0x##H##6) X(0x##H##7) X(0x##H##8) \
  X(0x##H##9) X(0x##H##A) X(0x##H##B) X(0x##H##C) X(0x##H##D) X(0x##H##E) X(0x##H##F)
#define OPS816_ALL(X)                                                                                           \
  OPS816_ROW(X, 0) OPS816_ROW(X, 1) OPS816_ROW(X, 2) OPS816_ROW(X, 3) OPS816_ROW(X, 4) OPS816_ROW(X, 5)          \
  OPS816_ROW(X, 6) OPS816_ROW(X, 7) OPS816_ROW(X, 8) OPS816_ROW(X, 9) OPS816_ROW(X, A) OPS816_ROW(X, B)          \
  OPS816_ROW(X, C) OPS816_ROW(X, D) OPS816_ROW(X, E) OPS816_ROW(X, F)

namespace ops816 {

// An operand's first byte and its second (for 16-bit operands): bank-0 16-bit wrap for
// direct page and stack relative, 24-bit carry otherwise.
struct Ea {
  u32 lo, hi;
};
OPS816_INLINE Ea lin(u32 a) { return Ea{a & 0xFFFFFF, (a + 1) & 0xFFFFFF}; }
OPS816_INLINE Ea bank0(u32 a) { return Ea{a & 0xFFFF, (a + 1) & 0xFFFF}; }

// ---------------------------------------------------------------------------
// Stack (bank 0; page 1 in emulation mode)

// The instructions the 65816 added (JSL, RTL, JSR (abs,X), PEA, PEI, PER, PHD, PLD,
// PLB) address the stack with all 16 bits of S while they run, even in emulation
// mode: with S=$0100 a JSL writes $0100, $00FF and $00FE. Only when the instruction
// ends does S return to page 1 (wide_end).
template <class V>
OPS816_INLINE void push8_wide(V& p, u8 v) {
  p.wr(p.c->S, v);
  p.c->S = (u16)(p.c->S - 1);
}
template <class V>
OPS816_INLINE u8 pull8_wide(V& p) {
  p.c->S = (u16)(p.c->S + 1);
  return p.rd(p.c->S);
}
template <class V>
OPS816_INLINE void push16_wide(V& p, u16 v) {
  push8_wide(p, (u8)(v >> 8));
  push8_wide(p, (u8)v);
}
template <class V>
OPS816_INLINE u16 pull16_wide(V& p) {
  u16 lo = pull8_wide(p);
  return (u16)(lo | (pull8_wide(p) << 8));
}
template <class V>
OPS816_INLINE void wide_end(V& p) {
  if (p.emu()) p.c->S = (u16)(0x0100 | (p.c->S & 0xFF));
}
// The 6502's own stack instructions keep every byte in page 1 in emulation mode.
template <class V>
OPS816_INLINE void push8(V& p, u8 v) {
  push8_wide(p, v);
  wide_end(p);
}
template <class V>
OPS816_INLINE u8 pull8(V& p) {
  p.c->S = (u16)(p.c->S + 1);
  wide_end(p);
  return p.rd(p.c->S);
}
template <class V>
OPS816_INLINE void push16(V& p, u16 v) {
  push8(p, (u8)(v >> 8));
  push8(p, (u8)v);
}
template <class V>
OPS816_INLINE u16 pull16(V& p) {
  u16 lo = pull8(p);
  return (u16)(lo | (pull8(p) << 8));
}

// Interrupt and software-interrupt entry: native mode pushes PBR, the return address
// and P (one cycle more), emulation mode the return address and P; then I set, D
// clear, PBR 0 and PC from the vector.
template <class V>
OPS816_INLINE void enter_vector(V& p, u32 vector, u16 ret, u8 pushed_p) {
  if (!p.emu()) {
    push8(p, p.pbr());
    p.cyc_width(1);
  }
  push16(p, ret);
  push8(p, pushed_p);
  p.c->i = 1;
  p.c->d = 0;
  p.pbr() = 0;
  p.jump(p.rd16(vector, vector + 1));
}

// ---------------------------------------------------------------------------
// Effective addresses

// Direct-page address (bank 0); a cycle more when the low byte of D is not zero. In
// emulation mode with the low byte of D zero the index wraps within the page, as on
// the 6502.
template <class V>
OPS816_INLINE u32 dp_addr(V& p, u8 o, u16 idx) {
  const u16 D = p.c->D;
  if (D & 0xFF) {
    p.cyc_run(1);
    return (u32)(D + o + idx) & 0xFFFF;
  }
  if (p.emu()) return D | ((o + idx) & 0xFF);
  return (u32)(D + o + idx) & 0xFFFF;
}

// A 16-bit pointer in the direct page; its second byte wraps within the page in the
// same emulation-mode case as the index.
template <class V>
OPS816_INLINE u16 dp_ptr16(V& p, u32 lo) {
  u32 hi = (p.emu() && (p.c->D & 0xFF) == 0) ? (p.c->D | ((lo + 1) & 0xFF)) : ((lo + 1) & 0xFFFF);
  return p.rd16(lo, hi);
}

// Indexed reads pay a cycle with a 16-bit index always, with an 8-bit one when the
// page changes.
template <bool READ, class V>
OPS816_INLINE void index_cycle(V& p, u32 base, u32 a) {
  if (!READ) return;
  if (!p.x8()) p.cyc_width(1);
  else if ((base ^ a) & 0xFFFF00) p.cyc_run(1);
}

template <class V>
OPS816_INLINE u32 long_ptr(V& p) {  // [dp]: all three pointer bytes in bank 0
  u32 q = dp_addr(p, p.op8(), 0);
  u32 lo = p.rd16(q, (q + 1) & 0xFFFF);
  return lo | ((u32)p.rd((q + 2) & 0xFFFF) << 16);
}

// The address of a memory operand, by the low five bits of an ORA..SBC/STA opcode
// (the same modes serve BIT, the index loads and stores and the read-modify-writes).
enum Mode { kDp, kDpX, kDpY, kAbs, kAbsX, kAbsY, kLong, kLongX, kInd, kIndX, kIndY, kIndL, kIndLY, kSr, kSrY };

template <Mode MODE, bool READ, class V>
OPS816_INLINE Ea ea(V& p) {
  [[maybe_unused]] auto* c = p.c;
  if constexpr (MODE == kDp) {
    return bank0(dp_addr(p, p.op8(), 0));
  } else if constexpr (MODE == kDpX) {
    return bank0(dp_addr(p, p.op8(), c->X));
  } else if constexpr (MODE == kDpY) {
    return bank0(dp_addr(p, p.op8(), c->Y));
  } else if constexpr (MODE == kAbs) {
    return lin(((u32)p.dbr() << 16) | p.op16());
  } else if constexpr (MODE == kAbsX || MODE == kAbsY) {
    u32 base = ((u32)p.dbr() << 16) | p.op16();
    u32 a = (base + (MODE == kAbsX ? c->X : c->Y)) & 0xFFFFFF;
    index_cycle<READ>(p, base, a);
    return lin(a);
  } else if constexpr (MODE == kLong) {
    return lin(p.op24());
  } else if constexpr (MODE == kLongX) {
    return lin(p.op24() + c->X);
  } else if constexpr (MODE == kInd) {
    u32 q = dp_addr(p, p.op8(), 0);
    return lin(((u32)p.dbr() << 16) | dp_ptr16(p, q));
  } else if constexpr (MODE == kIndX) {
    // (dp,X): in emulation mode the pointer's second byte wraps within the page of
    // its first, whatever the low byte of D (D=$011A, X=$EE: LDA ($F7,X) reads $02FF,
    // $0200).
    u32 q = dp_addr(p, p.op8(), c->X);
    u32 hi = p.emu() ? ((q & 0xFF00) | ((q + 1) & 0xFF)) : ((q + 1) & 0xFFFF);
    return lin(((u32)p.dbr() << 16) | p.rd16(q, hi));
  } else if constexpr (MODE == kIndY) {
    u32 q = dp_addr(p, p.op8(), 0);
    u32 base = ((u32)p.dbr() << 16) | dp_ptr16(p, q);
    u32 a = (base + c->Y) & 0xFFFFFF;
    index_cycle<READ>(p, base, a);
    return lin(a);
  } else if constexpr (MODE == kIndL) {
    return lin(long_ptr(p));
  } else if constexpr (MODE == kIndLY) {
    return lin(long_ptr(p) + c->Y);
  } else if constexpr (MODE == kSr) {
    return bank0((u32)c->S + p.op8());
  } else {
    static_assert(MODE == kSrY);
    u32 q = ((u32)c->S + p.op8()) & 0xFFFF;
    u16 ptr = p.rd16(q, (q + 1) & 0xFFFF);
    return lin((((u32)p.dbr() << 16) | ptr) + c->Y);
  }
}

// The memory mode of an accumulator-group opcode (0x09, the immediate, has none).
constexpr Mode acc_mode(u32 op) {
  switch (op & 0x1F) {
    case 0x01: return kIndX;
    case 0x03: return kSr;
    case 0x05: return kDp;
    case 0x07: return kIndL;
    case 0x0D: return kAbs;
    case 0x0F: return kLong;
    case 0x11: return kIndY;
    case 0x12: return kInd;
    case 0x13: return kSrY;
    case 0x15: return kDpX;
    case 0x17: return kIndLY;
    case 0x19: return kAbsY;
    case 0x1D: return kAbsX;
    default: return kLongX;  // 0x1F
  }
}
// ORA AND EOR ADC STA LDA CMP SBC in all their memory and immediate forms.
constexpr bool acc_group(u32 op) {
  switch (op & 0x1F) {
    case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0D: case 0x0F: case 0x11:
    case 0x12: case 0x13: case 0x15: case 0x17: case 0x19: case 0x1D: case 0x1F:
      return op != 0x89;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Accumulator-width operations on a loaded operand

enum AccOp { kOra, kAnd, kEor, kAdc, kLda, kCmp, kSbc, kBit, kBitImm };

template <AccOp OP, bool W16, class R>
OPS816_INLINE void acc_value(R* c, u32 v) {
  if constexpr (!W16) {
    switch (OP) {
      case kOra: c->A |= v; alu_nz8(c, c->A); break;
      case kAnd: c->A &= (u16)(0xFF00 | v); alu_nz8(c, c->A); break;
      case kEor: c->A ^= v; alu_nz8(c, c->A); break;
      case kAdc: alu_adc8(c, v); break;
      case kLda: c->A = (u16)((c->A & 0xFF00) | v); alu_nz8(c, v); break;
      case kCmp: { u32 a = c->A & 0xFF; c->c = a >= v; alu_nz8(c, a - v); break; }
      case kSbc: alu_sbc8(c, v); break;
      case kBit: c->z = (c->A & v & 0xFF) == 0; c->n = (v >> 7) & 1; c->v = (v >> 6) & 1; break;
      case kBitImm: c->z = (c->A & v & 0xFF) == 0; break;
    }
  } else {
    switch (OP) {
      case kOra: c->A |= v; alu_nz16(c, c->A); break;
      case kAnd: c->A &= v; alu_nz16(c, c->A); break;
      case kEor: c->A ^= v; alu_nz16(c, c->A); break;
      case kAdc: alu_adc16(c, v); break;
      case kLda: c->A = (u16)v; alu_nz16(c, v); break;
      case kCmp: { u32 a = c->A; c->c = a >= v; alu_nz16(c, a - v); break; }
      case kSbc: alu_sbc16(c, v); break;
      case kBit: c->z = (c->A & v) == 0; c->n = (v >> 15) & 1; c->v = (v >> 14) & 1; break;
      case kBitImm: c->z = (c->A & v) == 0; break;
    }
  }
}

template <AccOp OP, class V>
OPS816_INLINE void acc_mem(V& p, Ea a) {
  if (p.m8()) {
    acc_value<OP, false>(p.c, p.rd(a.lo));
  } else {
    acc_value<OP, true>(p.c, p.rd16(a.lo, a.hi));
    p.cyc_width(1);
  }
}
template <AccOp OP, class V>
OPS816_INLINE void acc_imm(V& p) {
  if (p.m8()) {
    acc_value<OP, false>(p.c, p.imm(false));
  } else {
    acc_value<OP, true>(p.c, p.imm(true));
    p.cyc_width(1);
  }
}
template <class V>
OPS816_INLINE void store_acc(V& p, Ea a, u16 v) {
  if (p.m8()) {
    p.wr(a.lo, (u8)v);
  } else {
    p.wr16(a.lo, a.hi, v, false);
    p.cyc_width(1);
  }
}

// ---------------------------------------------------------------------------
// Index-width operations (LDX, LDY, CPX, CPY, STX, STY, INX...)

template <class V>
OPS816_INLINE void ld_index_value(V& p, u16& reg, u32 v, bool wide) {
  reg = (u16)v;
  if (!wide) {
    alu_nz8(p.c, reg);
  } else {
    alu_nz16(p.c, reg);
    p.cyc_width(1);
  }
}
template <class V>
OPS816_INLINE void ld_index(V& p, u16& reg, Ea a) {
  if (p.x8()) ld_index_value(p, reg, p.rd(a.lo), false);
  else ld_index_value(p, reg, p.rd16(a.lo, a.hi), true);
}
template <class V>
OPS816_INLINE void ld_index_imm(V& p, u16& reg) {
  if (p.x8()) ld_index_value(p, reg, p.imm(false), false);
  else ld_index_value(p, reg, p.imm(true), true);
}
template <class V>
OPS816_INLINE void cp_index_value(V& p, u16 reg, u32 v, bool wide) {
  if (!wide) {
    p.c->c = (reg & 0xFF) >= v;
    alu_nz8(p.c, (reg & 0xFF) - v);
  } else {
    p.c->c = reg >= v;
    alu_nz16(p.c, reg - v);
    p.cyc_width(1);
  }
}
template <class V>
OPS816_INLINE void cp_index(V& p, u16 reg, Ea a) {
  if (p.x8()) cp_index_value(p, reg, p.rd(a.lo), false);
  else cp_index_value(p, reg, p.rd16(a.lo, a.hi), true);
}
template <class V>
OPS816_INLINE void cp_index_imm(V& p, u16 reg) {
  if (p.x8()) cp_index_value(p, reg, p.imm(false), false);
  else cp_index_value(p, reg, p.imm(true), true);
}
template <class V>
OPS816_INLINE void st_index(V& p, u16 reg, Ea a) {
  if (p.x8()) {
    p.wr(a.lo, (u8)reg);
  } else {
    p.wr16(a.lo, a.hi, reg, false);
    p.cyc_width(1);
  }
}
template <class V>
OPS816_INLINE void inc_index(V& p, u16& reg, int delta) {
  if (p.x8()) {
    reg = (u16)((reg + delta) & 0xFF);
    alu_nz8(p.c, reg);
  } else {
    reg = (u16)(reg + delta);
    alu_nz16(p.c, reg);
  }
}
// Transfers into an index register or the accumulator, at the target's width.
template <class V>
OPS816_INLINE void to_index(V& p, u16& reg, u16 v) {
  if (p.x8()) {
    reg = v & 0xFF;
    alu_nz8(p.c, v);
  } else {
    reg = v;
    alu_nz16(p.c, v);
  }
}
template <class V>
OPS816_INLINE void to_acc(V& p, u16 v) {
  if (p.m8()) {
    p.c->A = (u16)((p.c->A & 0xFF00) | (v & 0xFF));
    alu_nz8(p.c, v);
  } else {
    p.c->A = v;
    alu_nz16(p.c, v);
  }
}

// ---------------------------------------------------------------------------
// Read-modify-write (the 16-bit form writes its high byte first and takes two cycles
// more)

template <AluRmwOp OP, class V>
OPS816_INLINE void rmw_mem(V& p, Ea a) {
  if (p.m8()) {
    p.wr(a.lo, (u8)alu_rmw8<OP>(p.c, p.rd(a.lo)));
  } else {
    u32 v = alu_rmw16<OP>(p.c, p.rd16(a.lo, a.hi));
    p.wr16(a.lo, a.hi, (u16)v, true);
    p.cyc_width(2);
  }
}
template <AluRmwOp OP, class V>
OPS816_INLINE void rmw_acc(V& p) {
  auto* c = p.c;
  if (p.m8()) c->A = (u16)((c->A & 0xFF00) | alu_rmw8<OP>(c, c->A & 0xFF));
  else c->A = (u16)alu_rmw16<OP>(c, c->A);
}

// ASL ROL LSR ROR by the opcode's top three bits (the $00-$7F read-modify-writes).
constexpr AluRmwOp shift_op(u32 op) {
  switch (op >> 5) {
    case 0: return kRmwAsl;
    case 1: return kRmwRol;
    case 2: return kRmwLsr;
    default: return kRmwRor;
  }
}

template <class V>
OPS816_INLINE void branch(V& p, bool taken) {
  const i8 off = (i8)p.op8();
  if (taken) {
    p.branch(((u32)p.pbr() << 16) | (u16)(p.pc_after(2) + off));
    p.cyc_run(1);
  }
}

// ---------------------------------------------------------------------------
// One instruction (its opcode byte already fetched)

// The accumulator group's operations by the opcode's top three bits (4, STA, apart).
constexpr AccOp kAccOps[8] = {kOra, kAnd, kEor, kAdc, kLda, kLda, kCmp, kSbc};

template <u32 OP, class V>
OPS816_INLINE void exec(V& p) {
  [[maybe_unused]] auto* c = p.c;
  if constexpr (acc_group(OP)) {
    if constexpr ((OP >> 5) == 4) {
      store_acc(p, ea<acc_mode(OP), false>(p), c->A);  // STA
    } else if constexpr ((OP & 0x1F) == 0x09) {
      acc_imm<kAccOps[OP >> 5]>(p);
    } else {
      acc_mem<kAccOps[OP >> 5]>(p, ea<acc_mode(OP), true>(p));
    }
  } else if constexpr (OP == 0x64) {
    // STZ
    store_acc(p, ea<kDp, false>(p), 0);
  } else if constexpr (OP == 0x74) {
    store_acc(p, ea<kDpX, false>(p), 0);
  } else if constexpr (OP == 0x9C) {
    store_acc(p, ea<kAbs, false>(p), 0);
  } else if constexpr (OP == 0x9E) {
    store_acc(p, ea<kAbsX, false>(p), 0);
  } else if constexpr (OP == 0x24) {
    // BIT
    acc_mem<kBit>(p, ea<kDp, true>(p));
  } else if constexpr (OP == 0x2C) {
    acc_mem<kBit>(p, ea<kAbs, true>(p));
  } else if constexpr (OP == 0x34) {
    acc_mem<kBit>(p, ea<kDpX, true>(p));
  } else if constexpr (OP == 0x3C) {
    acc_mem<kBit>(p, ea<kAbsX, true>(p));
  } else if constexpr (OP == 0x89) {
    acc_imm<kBitImm>(p);
  } else if constexpr (OP == 0x06 || OP == 0x26 || OP == 0x46 || OP == 0x66) {
    // Read-modify-write
    rmw_mem<shift_op(OP)>(p, ea<kDp, false>(p));
  } else if constexpr (OP == 0x0E || OP == 0x2E || OP == 0x4E || OP == 0x6E) {
    rmw_mem<shift_op(OP)>(p, ea<kAbs, false>(p));
  } else if constexpr (OP == 0x16 || OP == 0x36 || OP == 0x56 || OP == 0x76) {
    rmw_mem<shift_op(OP)>(p, ea<kDpX, false>(p));
  } else if constexpr (OP == 0x1E || OP == 0x3E || OP == 0x5E || OP == 0x7E) {
    rmw_mem<shift_op(OP)>(p, ea<kAbsX, false>(p));
  } else if constexpr (OP == 0x0A || OP == 0x2A || OP == 0x4A || OP == 0x6A) {
    rmw_acc<shift_op(OP)>(p);
  } else if constexpr (OP == 0xC6) {
    rmw_mem<kRmwDec>(p, ea<kDp, false>(p));
  } else if constexpr (OP == 0xCE) {
    rmw_mem<kRmwDec>(p, ea<kAbs, false>(p));
  } else if constexpr (OP == 0xD6) {
    rmw_mem<kRmwDec>(p, ea<kDpX, false>(p));
  } else if constexpr (OP == 0xDE) {
    rmw_mem<kRmwDec>(p, ea<kAbsX, false>(p));
  } else if constexpr (OP == 0x3A) {
    rmw_acc<kRmwDec>(p);
  } else if constexpr (OP == 0xE6) {
    rmw_mem<kRmwInc>(p, ea<kDp, false>(p));
  } else if constexpr (OP == 0xEE) {
    rmw_mem<kRmwInc>(p, ea<kAbs, false>(p));
  } else if constexpr (OP == 0xF6) {
    rmw_mem<kRmwInc>(p, ea<kDpX, false>(p));
  } else if constexpr (OP == 0xFE) {
    rmw_mem<kRmwInc>(p, ea<kAbsX, false>(p));
  } else if constexpr (OP == 0x1A) {
    rmw_acc<kRmwInc>(p);
  } else if constexpr (OP == 0x04) {
    rmw_mem<kRmwTsb>(p, ea<kDp, false>(p));
  } else if constexpr (OP == 0x0C) {
    rmw_mem<kRmwTsb>(p, ea<kAbs, false>(p));
  } else if constexpr (OP == 0x14) {
    rmw_mem<kRmwTrb>(p, ea<kDp, false>(p));
  } else if constexpr (OP == 0x1C) {
    rmw_mem<kRmwTrb>(p, ea<kAbs, false>(p));
  } else if constexpr (OP == 0xA2) {
    // LDX / LDY / STX / STY / CPX / CPY
    ld_index_imm(p, c->X);
  } else if constexpr (OP == 0xA6) {
    ld_index(p, c->X, ea<kDp, true>(p));
  } else if constexpr (OP == 0xAE) {
    ld_index(p, c->X, ea<kAbs, true>(p));
  } else if constexpr (OP == 0xB6) {
    ld_index(p, c->X, ea<kDpY, true>(p));
  } else if constexpr (OP == 0xBE) {
    ld_index(p, c->X, ea<kAbsY, true>(p));
  } else if constexpr (OP == 0xA0) {
    ld_index_imm(p, c->Y);
  } else if constexpr (OP == 0xA4) {
    ld_index(p, c->Y, ea<kDp, true>(p));
  } else if constexpr (OP == 0xAC) {
    ld_index(p, c->Y, ea<kAbs, true>(p));
  } else if constexpr (OP == 0xB4) {
    ld_index(p, c->Y, ea<kDpX, true>(p));
  } else if constexpr (OP == 0xBC) {
    ld_index(p, c->Y, ea<kAbsX, true>(p));
  } else if constexpr (OP == 0x86) {
    st_index(p, c->X, ea<kDp, false>(p));
  } else if constexpr (OP == 0x8E) {
    st_index(p, c->X, ea<kAbs, false>(p));
  } else if constexpr (OP == 0x96) {
    st_index(p, c->X, ea<kDpY, false>(p));
  } else if constexpr (OP == 0x84) {
    st_index(p, c->Y, ea<kDp, false>(p));
  } else if constexpr (OP == 0x8C) {
    st_index(p, c->Y, ea<kAbs, false>(p));
  } else if constexpr (OP == 0x94) {
    st_index(p, c->Y, ea<kDpX, false>(p));
  } else if constexpr (OP == 0xE0) {
    cp_index_imm(p, c->X);
  } else if constexpr (OP == 0xE4) {
    cp_index(p, c->X, ea<kDp, true>(p));
  } else if constexpr (OP == 0xEC) {
    cp_index(p, c->X, ea<kAbs, true>(p));
  } else if constexpr (OP == 0xC0) {
    cp_index_imm(p, c->Y);
  } else if constexpr (OP == 0xC4) {
    cp_index(p, c->Y, ea<kDp, true>(p));
  } else if constexpr (OP == 0xCC) {
    cp_index(p, c->Y, ea<kAbs, true>(p));
  } else if constexpr (OP == 0xE8) {
    inc_index(p, c->X, 1);
  } else if constexpr (OP == 0xC8) {
    inc_index(p, c->Y, 1);
  } else if constexpr (OP == 0xCA) {
    inc_index(p, c->X, -1);
  } else if constexpr (OP == 0x88) {
    inc_index(p, c->Y, -1);
  } else if constexpr (OP == 0x10) {
    // Branches: the taken one costs a cycle.
    branch(p, !c->n);
  } else if constexpr (OP == 0x30) {
    branch(p, c->n);
  } else if constexpr (OP == 0x50) {
    branch(p, !c->v);
  } else if constexpr (OP == 0x70) {
    branch(p, c->v);
  } else if constexpr (OP == 0x90) {
    branch(p, !c->c);
  } else if constexpr (OP == 0xB0) {
    branch(p, c->c);
  } else if constexpr (OP == 0xD0) {
    branch(p, !c->z);
  } else if constexpr (OP == 0xF0) {
    branch(p, c->z);
  } else if constexpr (OP == 0x80) {
    const i8 off = (i8)p.op8();
    p.jump(((u32)p.pbr() << 16) | (u16)(p.pc_after(2) + off));
  } else if constexpr (OP == 0x82) {
    const u16 off = p.op16();
    p.jump(((u32)p.pbr() << 16) | (u16)(p.pc_after(3) + off));
  } else if constexpr (OP == 0x4C) {
    // Jumps, calls and returns
    p.jump(((u32)p.pbr() << 16) | p.op16());
  } else if constexpr (OP == 0x5C) {
    p.jump(p.op24() & 0xFFFFFF);
  } else if constexpr (OP == 0x6C) {
    // JMP (abs): pointer in bank 0
    const u16 q = p.op16();
    p.jump_computed(((u32)p.pbr() << 16) | p.rd16(q, (u16)(q + 1)));
  } else if constexpr (OP == 0x7C) {
    // JMP (abs,X): pointer in the program bank
    const u16 q = (u16)(p.op16() + c->X);
    const u32 bank = (u32)p.pbr() << 16;
    p.jump_computed(bank | p.rd16(bank | q, bank | (u16)(q + 1)));
  } else if constexpr (OP == 0xDC) {
    // JML [abs]: pointer in bank 0
    const u16 q = p.op16();
    const u16 lo = p.rd16(q, (u16)(q + 1));
    const u8 bank = p.rd((u16)(q + 2));
    p.jump_computed((u32)bank << 16 | lo);
  } else if constexpr (OP == 0x20) {
    const u16 t = p.op16();
    push16(p, (u16)(p.pc_after(3) - 1));
    p.call(((u32)p.pbr() << 16) | t);
  } else if constexpr (OP == 0xFC) {
    // JSR (abs,X): pushes first, then reads the pointer in the program bank
    const u16 q = (u16)(p.op16() + c->X);
    push16_wide(p, (u16)(p.pc_after(3) - 1));
    wide_end(p);
    const u32 bank = (u32)p.pbr() << 16;
    p.jump_computed(bank | p.rd16(bank | q, bank | (u16)(q + 1)));
  } else if constexpr (OP == 0x22) {
    // JSL
    const u32 t = p.op24() & 0xFFFFFF;
    push8_wide(p, p.pbr());
    push16_wide(p, (u16)(p.pc_after(4) - 1));
    wide_end(p);
    p.call(t);
  } else if constexpr (OP == 0x60) {
    const u16 old_s = c->S;
    const u16 ra = pull16(p);
    p.ret(((u32)p.pbr() << 16) | (u16)(ra + 1), old_s);
  } else if constexpr (OP == 0x6B) {
    const u16 old_s = c->S;
    const u16 ra = pull16_wide(p);
    p.pbr() = pull8_wide(p);
    wide_end(p);
    p.ret(((u32)p.pbr() << 16) | (u16)(ra + 1), old_s);
  } else if constexpr (OP == 0x40) {
    // RTI: pulls P, PC and (native mode) PBR
    p.set_p(pull8(p));
    const u16 ra = pull16(p);
    if (!p.emu()) {
      p.pbr() = pull8(p);
      p.cyc_width(1);
    }
    p.rti(ra);
  } else if constexpr (OP == 0x48) {
    // Stack
    if (p.m8()) {
      push8(p, (u8)c->A);
    } else {
      push16(p, c->A);
      p.cyc_width(1);
    }
  } else if constexpr (OP == 0xDA || OP == 0x5A) {
    const u16 r = OP == 0xDA ? c->X : c->Y;
    if (p.x8()) {
      push8(p, (u8)r);
    } else {
      push16(p, r);
      p.cyc_width(1);
    }
  } else if constexpr (OP == 0x68) {
    if (p.m8()) {
      c->A = (u16)((c->A & 0xFF00) | pull8(p));
      alu_nz8(c, c->A);
    } else {
      c->A = pull16(p);
      alu_nz16(c, c->A);
      p.cyc_width(1);
    }
  } else if constexpr (OP == 0xFA || OP == 0x7A) {
    u16& r = OP == 0xFA ? c->X : c->Y;
    if (p.x8()) {
      r = pull8(p);
      alu_nz8(c, r);
    } else {
      r = pull16(p);
      alu_nz16(c, r);
      p.cyc_width(1);
    }
  } else if constexpr (OP == 0x08) {
    push8(p, p.get_p());
  } else if constexpr (OP == 0x28) {
    p.set_p(pull8(p));
  } else if constexpr (OP == 0x8B) {
    push8(p, p.dbr());
  } else if constexpr (OP == 0xAB) {
    p.dbr() = pull8_wide(p);
    wide_end(p);
    alu_nz8(c, p.dbr());
  } else if constexpr (OP == 0x4B) {
    push8(p, p.pbr());
  } else if constexpr (OP == 0x0B) {
    push16_wide(p, c->D);
    wide_end(p);
  } else if constexpr (OP == 0x2B) {
    c->D = pull16_wide(p);
    wide_end(p);
    alu_nz16(c, c->D);
  } else if constexpr (OP == 0xF4) {
    // PEA
    const u16 v = p.op16();
    // The title's main-CPU rule: PEA $C2AE clears Y before the push.
    if (p.pea_rule() && v == 0xC2AE) c->Y = 0;
    push16_wide(p, v);
    wide_end(p);
  } else if constexpr (OP == 0xD4) {
    // PEI
    const u32 q = dp_addr(p, p.op8(), 0);
    push16_wide(p, p.rd16(q, (q + 1) & 0xFFFF));
    wide_end(p);
  } else if constexpr (OP == 0x62) {
    // PER
    const u16 off = p.op16();
    push16_wide(p, (u16)(p.pc_after(3) + off));
    wide_end(p);
  } else if constexpr (OP == 0xAA) {
    // Transfers
    to_index(p, c->X, c->A);
  } else if constexpr (OP == 0xA8) {
    to_index(p, c->Y, c->A);
  } else if constexpr (OP == 0x8A) {
    to_acc(p, c->X);
  } else if constexpr (OP == 0x98) {
    to_acc(p, c->Y);
  } else if constexpr (OP == 0x9B) {
    to_index(p, c->Y, c->X);
  } else if constexpr (OP == 0xBB) {
    to_index(p, c->X, c->Y);
  } else if constexpr (OP == 0xBA) {
    to_index(p, c->X, c->S);
  } else if constexpr (OP == 0x9A) {
    c->S = p.emu() ? (u16)(0x0100 | (c->X & 0xFF)) : c->X;
  } else if constexpr (OP == 0x1B) {
    c->S = p.emu() ? (u16)(0x0100 | (c->A & 0xFF)) : c->A;
  } else if constexpr (OP == 0x3B) {
    c->A = c->S; alu_nz16(c, c->A);
  } else if constexpr (OP == 0x5B) {
    c->D = c->A; alu_nz16(c, c->D);
  } else if constexpr (OP == 0x7B) {
    c->A = c->D; alu_nz16(c, c->A);
  } else if constexpr (OP == 0xEB) {
    c->A = (u16)((c->A >> 8) | (c->A << 8));
    alu_nz8(c, c->A);
  } else if constexpr (OP == 0x18) {
    // Flags
    c->c = 0;
  } else if constexpr (OP == 0x38) {
    c->c = 1;
  } else if constexpr (OP == 0x58) {
    c->i = 0;
  } else if constexpr (OP == 0x78) {
    c->i = 1;
  } else if constexpr (OP == 0xB8) {
    c->v = 0;
  } else if constexpr (OP == 0xD8) {
    c->d = 0;
  } else if constexpr (OP == 0xF8) {
    c->d = 1;
  } else if constexpr (OP == 0xC2) {
    p.set_p((u8)(p.get_p() & ~p.op8()));
  } else if constexpr (OP == 0xE2) {
    p.set_p((u8)(p.get_p() | p.op8()));
  } else if constexpr (OP == 0xFB) {
    const u8 t = c->c;
    c->c = c->e;
    c->e = t;
    p.set_p(p.get_p());
  } else if constexpr (OP == 0x00) {
    // Software interrupts: the return address skips the signature byte. Each takes
    // its emulation vector in emulation mode, as the console does (BRK pushing P with
    // bit 4 set): a program's emulation-mode handler is not its native one.
    p.on_brk();
    p.skip1();
    if (p.emu()) enter_vector(p, 0xFFFE, p.pc_after(2), (u8)(p.get_p() | 0x10));
    else enter_vector(p, 0xFFE6, p.pc_after(2), p.get_p());
  } else if constexpr (OP == 0x02) {
    p.skip1();
    enter_vector(p, p.emu() ? 0xFFF4 : 0xFFE4, p.pc_after(2), p.get_p());
  } else if constexpr (OP == 0xCB) {
    p.wai();
  } else if constexpr (OP == 0xDB) {
    p.stp();
  } else if constexpr (OP == 0x42) {  // WDM
    p.skip1();
  } else if constexpr (OP == 0xEA) {
  } else if constexpr (OP == 0x54 || OP == 0x44) {
    // Block moves: one byte per instruction; it repeats until A wraps to $FFFF.
    const u16 banks = p.op16();
    const u8 dst = (u8)banks, src = (u8)(banks >> 8);
    const u8 v = p.rd(((u32)src << 16) | c->X);
    p.wr(((u32)dst << 16) | c->Y, v);
    p.dbr() = dst;
    const u16 before = c->A;
    const u16 step = OP == 0x54 ? 1 : 0xFFFF;
    c->A = (u16)(c->A - 1);
    c->X = (u16)(c->X + step);
    c->Y = (u16)(c->Y + step);
    if (p.x8()) {
      c->X &= 0xFF;
      c->Y &= 0xFF;
    }
    if (before != 0) p.repeat();
  }
}

// ---------------------------------------------------------------------------
// The cycles an instruction adds to its base count for its widths and mode alone (a
// 16-bit operand, read-modify-write or index, the native-mode frame byte), worked out
// by running it through a view that only counts them: a caller that charges those
// cycles up front takes them from here.

struct WidthRecord {
  u16 A, X, Y, S, D;
  u8 c, z, v, n, i, d, x, m, e;
};

template <bool M8, bool X8, bool E>
struct WidthCount {
  WidthRecord* c;
  u32 width;
  u8 pb, db;

  constexpr u8& pbr() { return pb; }
  constexpr u8& dbr() { return db; }
  static constexpr bool m8() { return M8; }
  static constexpr bool x8() { return X8; }
  static constexpr bool emu() { return E; }
  constexpr u8 rd(u32) { return 0; }
  constexpr void wr(u32, u8) {}
  constexpr u16 rd16(u32, u32) { return 0; }
  constexpr void wr16(u32, u32, u16, bool) {}
  constexpr u8 op8() const { return 0; }
  constexpr u16 op16() const { return 0; }
  constexpr u32 op24() const { return 0; }
  constexpr u32 imm(bool) const { return 0; }
  constexpr void skip1() {}
  constexpr u16 pc_after(u32) const { return 0; }
  constexpr void cyc_width(u32 n) { width += n; }
  constexpr void cyc_run(u32) {}
  constexpr u8 get_p() const { return 0; }
  constexpr void set_p(u8) {}
  constexpr void jump(u32) {}
  constexpr void call(u32) {}
  constexpr void jump_computed(u32) {}
  constexpr void branch(u32) {}
  constexpr void ret(u32, u16) {}
  constexpr void rti(u16) {}
  constexpr void repeat() {}
  constexpr void wai() {}
  constexpr void stp() {}
  constexpr void on_brk() {}
  static constexpr bool pea_rule() { return false; }
};

template <u32 OP, bool M8, bool X8, bool E>
constexpr u32 width_cycles() {
  WidthRecord r{};
  r.m = M8;
  r.x = X8;
  r.e = E;
  WidthCount<M8, X8, E> v{&r, 0, 0, 0};
  exec<OP>(v);
  return v.width;
}

// Every opcode's width cycles in one mode.
template <bool M8, bool X8, bool E>
constexpr std::array<u8, 256> width_cycle_table() {
  std::array<u8, 256> t{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((t[I] = (u8)width_cycles<(u32)I, M8, X8, E>()), ...);
  }(std::make_index_sequence<256>{});
  return t;
}

}  // namespace ops816
