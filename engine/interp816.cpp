// The 65816 interpreter step: record lifecycle, interrupt entry, all 256 opcodes in
// both modes and the cycle model. Memory is reached only through the record's
// callbacks; this file knows nothing of the console. Statistics and diagnostics that
// the step feeds live in interp816_stats.cpp (shared through interp816_internal.h).
#include "engine/interp816.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/alu816.h"
#include "engine/interp816_internal.h"
#include "runtime/state_stream.h"

// Base cycles per opcode: 8-bit registers, page-aligned direct page, no page
// crossing, branch not taken. File-local: the SPC700 has a table of the same name.
// clang-format off
static const u8 cyclesPerOpcode[256] = {
  7,6,7,4,5,3,5,6,3,2,2,4,6,4,6,5,
  2,5,5,7,5,4,6,6,2,4,2,2,6,4,7,5,
  6,6,8,4,3,3,5,6,4,2,2,5,4,4,6,5,
  2,5,5,7,4,4,6,6,2,4,2,2,4,4,7,5,
  6,6,2,4,7,3,5,6,3,2,2,3,3,4,6,5,
  2,5,5,7,7,4,6,6,2,4,3,2,4,4,7,5,
  6,6,6,4,3,3,5,6,4,2,2,6,5,4,6,5,
  2,5,5,7,4,4,6,6,2,4,4,2,6,4,7,5,
  3,6,4,4,3,3,3,6,2,2,2,3,4,4,4,5,
  2,6,5,7,4,4,4,6,2,5,2,2,4,5,5,5,
  2,6,2,4,3,3,3,6,2,2,2,4,4,4,4,5,
  2,5,5,7,4,4,4,6,2,4,2,2,4,4,4,5,
  2,6,3,4,3,3,5,6,2,2,2,3,4,4,6,5,
  2,5,5,7,6,4,6,6,2,4,3,3,6,4,7,5,
  2,6,3,4,3,3,5,6,2,2,2,3,4,4,6,5,
  2,5,5,7,5,4,6,6,2,4,4,2,8,4,7,5,
};
// clang-format on

namespace {

// ---------------------------------------------------------------------------
// Bus access through the record's callbacks

inline u8 rd(Interp816* c, u32 a) { return c->read(c->user, a & 0xFFFFFF); }
// The address is cut to 24 bits before it reaches the callback, so effective-address sums may
// carry past $FFFFFF and simply wrap to bank 0.
inline void wr(Interp816* c, u32 a, u8 v) { c->write(c->user, a & 0xFFFFFF, v); }

// Reads a 16-bit value whose two bytes need not be neighbours: a bank-0 operand at $FFFF has its
// high byte at $0000, so callers pass both addresses instead of one.
inline u16 rd16(Interp816* c, u32 lo, u32 hi) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (c->read16) {
    u16 v;
    // The wide callback may decline by returning false. In that case v is ignored and the value is
    // built from two byte reads, low byte first.
    if (c->read16(c->user, lo, hi, &v)) return v;
  }
  u8 l = c->read(c->user, lo);
  u8 h = c->read(c->user, hi);
  return (u16)(l | (h << 8));
}

// The counterpart of rd16. reversed asks for the high byte to be written before the low one, which
// matters when the target reacts to each write. Read-modify-write instructions pass true; plain
// stores pass false.
inline void wr16(Interp816* c, u32 lo, u32 hi, u16 v, bool reversed) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  // A true result means the callback has done the whole write. Falling through after that would
  // write both bytes a second time.
  if (c->write16 && c->write16(c->user, lo, hi, v, reversed)) return;
  if (reversed) {
    c->write(c->user, hi, (u8)(v >> 8));
    c->write(c->user, lo, (u8)v);
  } else {
    c->write(c->user, lo, (u8)v);
    c->write(c->user, hi, (u8)(v >> 8));
  }
}

inline u32 pc24(const Interp816* c) { return ((u32)c->PBR << 16) | c->PC; }

inline u8 fetch8(Interp816* c) {
  u8 v = rd(c, pc24(c));
  // PC wraps inside its 16 bits and PBR is left alone, so code running off $12:FFFF continues at
  // $12:0000, not in bank $13.
  c->PC = (u16)(c->PC + 1);
  return v;
}
// The low byte is fetched in its own statement to fix the bus order; two fetches inside one
// expression could run in either order.
inline u16 fetch16(Interp816* c) {
  u16 lo = fetch8(c);
  return (u16)(lo | (fetch8(c) << 8));
}
inline u32 fetch24(Interp816* c) {
  u32 lo = fetch16(c);
  return lo | ((u32)fetch8(c) << 16);
}

// ---------------------------------------------------------------------------
// Stack (bank 0; page 1 in emulation mode)

// The instructions the 65816 added (JSL, RTL, JSR (abs,X), PEA, PEI, PER, PHD, PLD,
// PLB) address the stack with all 16 bits of S while they run, even in emulation
// mode: with S=$0100 a JSL writes $0100, $00FF and $00FE. Only when the
// instruction ends does S return to page 1 (stack_wide_end).
inline void push8_wide(Interp816* c, u8 v) {
  // S points at the next free byte, so a push writes first and then decrements, while a pull
  // increments first and then reads.
  wr(c, c->S, v);
  c->S = (u16)(c->S - 1);
}
inline u8 pull8_wide(Interp816* c) {
  c->S = (u16)(c->S + 1);
  return rd(c, c->S);
}
inline void push16_wide(Interp816* c, u16 v) {
  // The high byte goes first so that the value lies in memory low byte first. pull16_wide depends
  // on this order.
  push8_wide(c, (u8)(v >> 8));
  push8_wide(c, (u8)v);
}
inline u16 pull16_wide(Interp816* c) {
  u16 lo = pull8_wide(c);
  return (u16)(lo | (pull8_wide(c) << 8));
}
// Brings S back to page 1 in emulation mode and does nothing in native mode. Each handler that
// uses the wide helpers must call it after its last stack access, or later instructions would run
// with S outside page 1.
inline void stack_wide_end(Interp816* c) {
  if (c->e) c->S = (u16)(0x0100 | (c->S & 0xFF));
}

// The 6502's own stack instructions keep every byte in page 1 in emulation mode.
inline void push8(Interp816* c, u8 v) {
  // With e set and S=$0100 the byte is written at $0100 and S becomes $01FF, not $00FF.
  push8_wide(c, v);
  stack_wide_end(c);
}
inline u8 pull8(Interp816* c) {
  c->S = (u16)(c->S + 1);
  // S has to be normalised before the read. From S=$01FF in emulation mode the increment gives
  // $0200, and the byte must come from $0100.
  stack_wide_end(c);
  return rd(c, c->S);
}
inline void push16(Interp816* c, u16 v) {
  push8(c, (u8)(v >> 8));
  push8(c, (u8)v);
}
inline u16 pull16(Interp816* c) {
  u16 lo = pull8(c);
  return (u16)(lo | (pull8(c) << 8));
}

// ---------------------------------------------------------------------------
// Flags

inline void nz8(Interp816* c, u32 v) { alu_nz8(c, v); }
inline void nz16(Interp816* c, u32 v) { alu_nz16(c, v); }

// The single place that unpacks a P byte. It also restores the register-width rules, so code that
// changes e, m or x goes through here. The caller must have set e already, because e is not part
// of P and decides whether m and x can be cleared.
inline void set_p(Interp816* c, u8 p) {
  c->n = (p >> 7) & 1;
  c->v = (p >> 6) & 1;
  c->m = (p >> 5) & 1;
  c->x = (p >> 4) & 1;
  c->d = (p >> 3) & 1;
  c->i = (p >> 2) & 1;
  c->z = (p >> 1) & 1;
  c->c = p & 1;
  if (c->e) {
    c->m = 1;
    c->x = 1;
    c->S = (u16)(0x0100 | (c->S & 0xFF));
  }
  // Switching to 8-bit index registers discards the high bytes of X and Y for good. The address
  // helpers add X and Y unmasked and rely on these bytes being zero.
  if (c->x) {
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
}

// Packs the flags by shifting alone, without masking, so each flag field must hold exactly 0 or 1.
// A 2 in c would show up as the Z bit.
inline u8 get_p(const Interp816* c) {
  return (u8)((c->n << 7) | (c->v << 6) | (c->m << 5) | (c->x << 4) | (c->d << 3) | (c->i << 2) |
              (c->z << 1) | c->c);
}

// ---------------------------------------------------------------------------
// Effective addresses. `lo` is the operand's first byte, `hi` its second byte (for
// 16-bit operands): bank-0 16-bit wrap for direct page, stack relative and
// immediates, 24-bit carry otherwise.

struct Ea {
  u32 lo, hi;
};

// Both bytes carry through the full 24 bits: a word at $7E:FFFF has its high byte at $7F:0000.
inline Ea ea_lin(u32 a) { return Ea{a & 0xFFFFFF, (a + 1) & 0xFFFFFF}; }
inline Ea ea_bank0(u32 a) { return Ea{a & 0xFFFF, (a + 1) & 0xFFFF}; }

inline bool dp_page_wrap(const Interp816* c) { return c->e && (c->D & 0xFF) == 0; }

// Direct-page address (bank 0). In emulation mode with the low byte of D zero the
// index wraps within the page, as on the 6502.
inline u32 dp_addr(Interp816* c, u8 op, u16 idx) {
  // A direct page that is not page-aligned costs one more cycle and also turns off the
  // emulation-mode wrap. With e set, operand $F0 and index $20, D=$0000 gives $0010 but D=$0001
  // gives $0111.
  if (c->D & 0xFF) {
    c->step_cycles++;
    return (u32)(c->D + op + idx) & 0xFFFF;
  }
  if (c->e) return c->D | ((op + idx) & 0xFF);
  return (u32)(c->D + op + idx) & 0xFFFF;
}

// A 16-bit pointer in the direct page; its second byte wraps within the page in the
// same emulation-mode case as the index.
inline u16 dp_ptr16(Interp816* c, u32 lo) {
  // lo already includes D. With e set and D=$0200, a pointer at $02FF takes its second byte from
  // $0200.
  u32 hi = dp_page_wrap(c) ? (c->D | ((lo + 1) & 0xFF)) : ((lo + 1) & 0xFFFF);
  return rd16(c, lo, hi);
}

// Returns where the operand lies rather than its value, so immediates share the code path of
// memory operands. wide must match the width flag the instruction uses (m for the accumulator, x
// for the index registers), or PC would stop in the middle of the instruction stream.
inline Ea ea_imm(Interp816* c, bool wide) {
  Ea a{pc24(c), ((u32)c->PBR << 16) | (u16)(c->PC + 1)};
  c->PC = (u16)(c->PC + (wide ? 2 : 1));
  return a;
}
inline Ea ea_dp(Interp816* c) { return ea_bank0(dp_addr(c, fetch8(c), 0)); }
inline Ea ea_dpx(Interp816* c) { return ea_bank0(dp_addr(c, fetch8(c), c->X)); }
inline Ea ea_dpy(Interp816* c) { return ea_bank0(dp_addr(c, fetch8(c), c->Y)); }
inline Ea ea_abs(Interp816* c) { return ea_lin(((u32)c->DBR << 16) | fetch16(c)); }
// Absolute indexed. The index can carry into the next bank: DBR=$7E, operand $FFF0 and index $20
// give $7F:0010.
inline Ea ea_absi(Interp816* c, u16 idx, bool read) {
  u32 base = ((u32)c->DBR << 16) | fetch16(c);
  u32 a = (base + idx) & 0xFFFFFF;
  // Reads pay a cycle for 16-bit index registers or a page crossing: $12F0+$20=$1310 changes the
  // page, $1200+$20 does not. Stores and read-modify-writes pass read=false because their base
  // count already contains it; $9D starts at 5 cycles, $BD at 4.
  if (read && (!c->x || ((base ^ a) & 0xFFFF00))) c->step_cycles++;
  return ea_lin(a);
}
inline Ea ea_long(Interp816* c) { return ea_lin(fetch24(c)); }
inline Ea ea_longx(Interp816* c) { return ea_lin(fetch24(c) + c->X); }
inline Ea ea_ind(Interp816* c) {  // (dp)
  u32 p = dp_addr(c, fetch8(c), 0);
  return ea_lin(((u32)c->DBR << 16) | dp_ptr16(c, p));
}
// (dp,X): in emulation mode the pointer's second byte wraps within the page of its
// first, whatever the low byte of D (D=$011A, X=$EE: LDA ($F7,X) reads $02FF, $0200).
inline Ea ea_indx(Interp816* c) {
  u32 p = dp_addr(c, fetch8(c), c->X);
  u32 hi = c->e ? ((p & 0xFF00) | ((p + 1) & 0xFF)) : ((p + 1) & 0xFFFF);
  return ea_lin(((u32)c->DBR << 16) | rd16(c, p, hi));
}
// The pointer is fetched first and Y is added to the full 24-bit result, so Y can move the access
// into the next bank. The read penalty follows the same rule as ea_absi.
inline Ea ea_indy(Interp816* c, bool read) {  // (dp),Y
  u32 p = dp_addr(c, fetch8(c), 0);
  u32 base = ((u32)c->DBR << 16) | dp_ptr16(c, p);
  u32 a = (base + c->Y) & 0xFFFFFF;
  if (read && (!c->x || ((base ^ a) & 0xFFFF00))) c->step_cycles++;
  return ea_lin(a);
}
inline u32 long_ptr(Interp816* c) {  // [dp] pointer, all three bytes in bank 0
  u32 p = dp_addr(c, fetch8(c), 0);
  // The pointer bytes wrap at the end of bank 0 but not at the end of a page, even in emulation
  // mode, unlike the 16-bit pointers read through dp_ptr16.
  u32 lo = rd16(c, p, (p + 1) & 0xFFFF);
  return lo | ((u32)rd(c, (p + 2) & 0xFFFF) << 16);
}
inline Ea ea_indl(Interp816* c) { return ea_lin(long_ptr(c)); }
inline Ea ea_indly(Interp816* c) { return ea_lin(long_ptr(c) + c->Y); }
// The offset is added to all 16 bits of S, so the address is not held in page 1 in emulation mode.
inline Ea ea_sr(Interp816* c) { return ea_bank0((u32)c->S + fetch8(c)); }
inline Ea ea_sry(Interp816* c) {  // (sr),Y
  u32 p = ((u32)c->S + fetch8(c)) & 0xFFFF;
  u16 ptr = rd16(c, p, (p + 1) & 0xFFFF);
  return ea_lin((((u32)c->DBR << 16) | ptr) + c->Y);
}

// ---------------------------------------------------------------------------
// Arithmetic

inline void adc8(Interp816* c, u32 v) { alu_adc8(c, v); }

inline void adc16(Interp816* c, u32 v) { alu_adc16(c, v); }

inline void sbc8(Interp816* c, u32 v) { alu_sbc8(c, v); }

inline void sbc16(Interp816* c, u32 v) { alu_sbc16(c, v); }

// ---------------------------------------------------------------------------
// Accumulator-width operations on a loaded operand

enum AccOp { kOra, kAnd, kEor, kAdc, kLda, kCmp, kSbc, kBit, kBitImm };

// The 8-bit accumulator operations. v must be a zero-extended byte. The high byte of A is hidden
// but still live, so the logic and load cases here leave it intact.
template <AccOp OP>
inline void acc8(Interp816* c, u32 v) {
  switch (OP) {
    case kOra: c->A |= v; nz8(c, c->A); break;
    // The $FF00 in the mask keeps the high byte of A: A=$12F0 AND $3C gives $1230.
    case kAnd: c->A &= (u16)(0xFF00 | v); nz8(c, c->A); break;
    case kEor: c->A ^= v; nz8(c, c->A); break;
    case kAdc: adc8(c, v); break;
    case kLda: c->A = (u16)((c->A & 0xFF00) | v); nz8(c, v); break;
    case kCmp: {
      u32 a = c->A & 0xFF;
      // Carry means no borrow. A=$10 against $20 clears carry, and the difference $F0 sets N. A
      // itself is not changed.
      c->c = a >= v;
      nz8(c, a - v);
      break;
    }
    case kSbc: sbc8(c, v); break;
    case kBit:
      c->z = (c->A & v & 0xFF) == 0;
      // N and V copy the top two bits of the operand, not of the AND result; only Z depends on A.
      c->n = (v >> 7) & 1;
      c->v = (v >> 6) & 1;
      break;
    case kBitImm: c->z = (c->A & v & 0xFF) == 0; break;
  }
}

template <AccOp OP>
inline void acc16(Interp816* c, u32 v) {
  switch (OP) {
    case kOra: c->A |= v; nz16(c, c->A); break;
    case kAnd: c->A &= v; nz16(c, c->A); break;
    case kEor: c->A ^= v; nz16(c, c->A); break;
    case kAdc: adc16(c, v); break;
    case kLda: c->A = (u16)v; nz16(c, v); break;
    case kCmp: {
      u32 a = c->A;
      c->c = a >= v;
      nz16(c, a - v);
      break;
    }
    case kSbc: sbc16(c, v); break;
    case kBit:
      c->z = (c->A & v) == 0;
      c->n = (v >> 15) & 1;
      c->v = (v >> 14) & 1;
      break;
    case kBitImm: c->z = (c->A & v) == 0; break;
  }
}

// Picks the operand width from m and charges one cycle for the second byte of a 16-bit operand.
// The Ea argument is computed before this runs, so PC is already past the operand.
template <AccOp OP>
inline void acc_op(Interp816* c, Ea a) {
  if (c->m) {
    acc8<OP>(c, rd(c, a.lo));
  } else {
    acc16<OP>(c, rd16(c, a.lo, a.hi));
    c->step_cycles++;
  }
}

// v is a parameter rather than A so that STZ can share this path by passing 0.
inline void store_acc(Interp816* c, Ea a, u16 v) {
  if (c->m) {
    wr(c, a.lo, (u8)v);
  } else {
    wr16(c, a.lo, a.hi, v, false);
    c->step_cycles++;
  }
}

// Index-width operations (LDX, LDY, CPX, CPY, STX, STY).
inline void ld_index(Interp816* c, u16* reg, Ea a) {
  if (c->x) {
    *reg = rd(c, a.lo);
    nz8(c, *reg);
  } else {
    *reg = rd16(c, a.lo, a.hi);
    nz16(c, *reg);
    c->step_cycles++;
  }
}
// Works like CMP but takes its width from x, not m, and leaves the register unchanged.
inline void cp_index(Interp816* c, u16 reg, Ea a) {
  if (c->x) {
    u32 v = rd(c, a.lo);
    c->c = (reg & 0xFF) >= v;
    nz8(c, (reg & 0xFF) - v);
  } else {
    u32 v = rd16(c, a.lo, a.hi);
    c->c = reg >= v;
    nz16(c, reg - v);
    c->step_cycles++;
  }
}
inline void st_index(Interp816* c, u16 reg, Ea a) {
  if (c->x) {
    wr(c, a.lo, (u8)reg);
  } else {
    wr16(c, a.lo, a.hi, reg, false);
    c->step_cycles++;
  }
}

// ---------------------------------------------------------------------------
// Read-modify-write operations

using RmwOp = AluRmwOp;
constexpr RmwOp kAsl = kRmwAsl, kRol = kRmwRol, kLsr = kRmwLsr, kRor = kRmwRor, kInc = kRmwInc, kDec = kRmwDec,
                kTsb = kRmwTsb, kTrb = kRmwTrb;

template <RmwOp OP>
inline u32 rmw8(Interp816* c, u32 v) { return alu_rmw8<OP>(c, v); }

template <RmwOp OP>
inline u32 rmw16(Interp816* c, u32 v) { return alu_rmw16<OP>(c, v); }

// Reads, modifies and writes back at the same address. The operation sets its flags between the
// two accesses. A 16-bit operand costs two more cycles, one for the extra read and one for the
// extra write.
template <RmwOp OP>
inline void rmw_mem(Interp816* c, Ea a) {
  if (c->m) {
    wr(c, a.lo, (u8)rmw8<OP>(c, rd(c, a.lo)));
  } else {
    u32 v = rmw16<OP>(c, rd16(c, a.lo, a.hi));
    wr16(c, a.lo, a.hi, (u16)v, true);
    c->step_cycles += 2;
  }
}

// At 8 bits the high byte of A is put back around the result. No cycle is added for 16 bits, since
// there is no second bus access.
template <RmwOp OP>
inline void rmw_acc(Interp816* c) {
  if (c->m)
    c->A = (u16)((c->A & 0xFF00) | rmw8<OP>(c, c->A & 0xFF));
  else
    c->A = (u16)rmw16<OP>(c, c->A);
}

// delta is 1 or -1. The mask makes an 8-bit register wrap within its byte: $00 minus 1 is $FF, not
// $FFFF.
inline void inc_index(Interp816* c, u16* reg, int delta) {
  if (c->x) {
    *reg = (u16)((*reg + delta) & 0xFF);
    nz8(c, *reg);
  } else {
    *reg = (u16)(*reg + delta);
    nz16(c, *reg);
  }
}

// Transfers into an index register or the accumulator, at the target's width.
inline void to_index(Interp816* c, u16* reg, u16 v) {
  if (c->x) {
    *reg = v & 0xFF;
    nz8(c, v);
  } else {
    *reg = v;
    nz16(c, v);
  }
}
// In 8-bit mode the upper half of A survives, so TXA with m set, A=$1234 and X=$56 gives $1256.
inline void to_acc(Interp816* c, u16 v) {
  if (c->m) {
    c->A = (u16)((c->A & 0xFF00) | (v & 0xFF));
    nz8(c, v);
  } else {
    c->A = v;
    nz16(c, v);
  }
}

inline void branch(Interp816* c, bool taken) {
  // The offset byte is fetched even when the branch is not taken, or it would run as the next
  // opcode. The offset counts from the following instruction: $FE (-2) at $8001 branches back to
  // $8000.
  i8 off = (i8)fetch8(c);
  if (taken) {
    c->PC = (u16)(c->PC + off);
    c->step_cycles++;
  }
}

// ---------------------------------------------------------------------------
// Interrupts and software interrupts. Native mode pushes PBR, PC and P (4 bytes);
// emulation mode pushes PC and P only, and RTI pulls the same.

inline void enter_vector(Interp816* c, u32 vector, u8 pushed_p) {
  if (!c->e) {
    push8(c, c->PBR);
    c->step_cycles++;
  }
  push16(c, c->PC);
  push8(c, pushed_p);
  c->i = 1;
  c->d = 0;
  // The old PBR has been saved by now in native mode. Vectors hold 16-bit addresses, so handlers
  // start in bank 0.
  c->PBR = 0;
  c->PC = rd16(c, vector, vector + 1);
}

// Counts reports across every record in the process, so several processors share the limit of
// eight messages.
int s_brk_reports = 0;

void do_brk(Interp816* c, u32 opcode_pc) {
  if (c->brk_report && s_brk_reports < 8) {
    s_brk_reports++;
    std::fprintf(stderr,
                 "[brk] architectural BRK at $%02X:%04X (m=%d x=%d e=%d sp=$%04X) -- vectoring; a guest "
                 "that reaches BRK is off the rails\n",
                 (opcode_pc >> 16) & 0xFF, opcode_pc & 0xFFFF, c->m, c->x, c->e, c->S);
  }
  // PC already points past the opcode, so the pushed return address is the opcode address plus 2:
  // BRK at $8000 returns to $8002.
  c->PC = (u16)(c->PC + 1);  // signature byte
  if (c->e)
    enter_vector(c, 0xFFFE, (u8)(get_p(c) | 0x10));
  else
    enter_vector(c, 0xFFE6, get_p(c));
}

// Block move: one byte per step; the instruction repeats until A wraps to $FFFF.
inline void block_move(Interp816* c, int dir) {
  // The destination bank comes first in the instruction stream, before the source bank, and it
  // stays in DBR afterwards.
  u8 dst = fetch8(c);
  u8 src = fetch8(c);
  u8 v = rd(c, ((u32)src << 16) | c->X);
  wr(c, ((u32)dst << 16) | c->Y, v);
  c->DBR = dst;
  u16 before = c->A;
  c->A = (u16)(c->A - 1);
  c->X = (u16)(c->X + dir);
  c->Y = (u16)(c->Y + dir);
  if (c->x) {
    c->X &= 0xFF;
    c->Y &= 0xFF;
  }
  // Stepping back over the three instruction bytes makes the next step run the same move again.
  // Interrupts can therefore be taken between bytes, and RTI resumes the move from the updated A,
  // X and Y.
  if (before != 0) c->PC = (u16)(c->PC - 3);
}

// ---------------------------------------------------------------------------
// One opcode

#define ACC_READ_GROUP(base, OP)                                        \
  case base + 0x01: acc_op<OP>(c, ea_indx(c)); break;                   \
  case base + 0x03: acc_op<OP>(c, ea_sr(c)); break;                     \
  case base + 0x05: acc_op<OP>(c, ea_dp(c)); break;                     \
  case base + 0x07: acc_op<OP>(c, ea_indl(c)); break;                   \
  case base + 0x09: acc_op<OP>(c, ea_imm(c, !c->m)); break;             \
  case base + 0x0D: acc_op<OP>(c, ea_abs(c)); break;                    \
  case base + 0x0F: acc_op<OP>(c, ea_long(c)); break;                   \
  case base + 0x11: acc_op<OP>(c, ea_indy(c, true)); break;             \
  case base + 0x12: acc_op<OP>(c, ea_ind(c)); break;                    \
  case base + 0x13: acc_op<OP>(c, ea_sry(c)); break;                    \
  case base + 0x15: acc_op<OP>(c, ea_dpx(c)); break;                    \
  case base + 0x17: acc_op<OP>(c, ea_indly(c)); break;                  \
  case base + 0x19: acc_op<OP>(c, ea_absi(c, c->Y, true)); break;       \
  case base + 0x1D: acc_op<OP>(c, ea_absi(c, c->X, true)); break;       \
  case base + 0x1F: acc_op<OP>(c, ea_longx(c)); break;

// The absolute,X form passes read=false because these instructions cost the same whether or not a
// page is crossed.
#define RMW_GROUP(base, OP)                                             \
  case base + 0x06: rmw_mem<OP>(c, ea_dp(c)); break;                    \
  case base + 0x0A: rmw_acc<OP>(c); break;                              \
  case base + 0x0E: rmw_mem<OP>(c, ea_abs(c)); break;                   \
  case base + 0x16: rmw_mem<OP>(c, ea_dpx(c)); break;                   \
  case base + 0x1E: rmw_mem<OP>(c, ea_absi(c, c->X, false)); break;

// Runs one opcode whose byte has been fetched. PC points at the operand, and step_cycles holds the
// table value, to which the helpers add. opcode_pc is needed for the BRK report, as PC has moved
// on by then.
inline void execute(Interp816* c, u8 op, u32 opcode_pc) {
  switch (op) {
    // The $80 row is not a group: its stores must avoid the read penalty, and $89, where an
    // immediate form would fall, is BIT.
    ACC_READ_GROUP(0x00, kOra)
    ACC_READ_GROUP(0x20, kAnd)
    ACC_READ_GROUP(0x40, kEor)
    ACC_READ_GROUP(0x60, kAdc)
    ACC_READ_GROUP(0xA0, kLda)
    ACC_READ_GROUP(0xC0, kCmp)
    ACC_READ_GROUP(0xE0, kSbc)

    // STA
    case 0x81: store_acc(c, ea_indx(c), c->A); break;
    case 0x83: store_acc(c, ea_sr(c), c->A); break;
    case 0x85: store_acc(c, ea_dp(c), c->A); break;
    case 0x87: store_acc(c, ea_indl(c), c->A); break;
    case 0x8D: store_acc(c, ea_abs(c), c->A); break;
    case 0x8F: store_acc(c, ea_long(c), c->A); break;
    case 0x91: store_acc(c, ea_indy(c, false), c->A); break;
    case 0x92: store_acc(c, ea_ind(c), c->A); break;
    case 0x93: store_acc(c, ea_sry(c), c->A); break;
    case 0x95: store_acc(c, ea_dpx(c), c->A); break;
    case 0x97: store_acc(c, ea_indly(c), c->A); break;
    case 0x99: store_acc(c, ea_absi(c, c->Y, false), c->A); break;
    case 0x9D: store_acc(c, ea_absi(c, c->X, false), c->A); break;
    case 0x9F: store_acc(c, ea_longx(c), c->A); break;
    // STZ
    case 0x64: store_acc(c, ea_dp(c), 0); break;
    case 0x74: store_acc(c, ea_dpx(c), 0); break;
    case 0x9C: store_acc(c, ea_abs(c), 0); break;
    case 0x9E: store_acc(c, ea_absi(c, c->X, false), 0); break;
    // BIT
    case 0x24: acc_op<kBit>(c, ea_dp(c)); break;
    case 0x2C: acc_op<kBit>(c, ea_abs(c)); break;
    case 0x34: acc_op<kBit>(c, ea_dpx(c)); break;
    case 0x3C: acc_op<kBit>(c, ea_absi(c, c->X, true)); break;
    // The immediate form changes Z alone; N and V keep their values.
    case 0x89: acc_op<kBitImm>(c, ea_imm(c, !c->m)); break;

    RMW_GROUP(0x00, kAsl)
    RMW_GROUP(0x20, kRol)
    RMW_GROUP(0x40, kLsr)
    RMW_GROUP(0x60, kRor)
    case 0xC6: rmw_mem<kDec>(c, ea_dp(c)); break;
    case 0xCE: rmw_mem<kDec>(c, ea_abs(c)); break;
    case 0xD6: rmw_mem<kDec>(c, ea_dpx(c)); break;
    case 0xDE: rmw_mem<kDec>(c, ea_absi(c, c->X, false)); break;
    // DEC and INC on the accumulator sit at $3A and $1A. Where RMW_GROUP would place them, $CA and
    // $EA, are DEX and NOP, so these two families are written out.
    case 0x3A: rmw_acc<kDec>(c); break;
    case 0xE6: rmw_mem<kInc>(c, ea_dp(c)); break;
    case 0xEE: rmw_mem<kInc>(c, ea_abs(c)); break;
    case 0xF6: rmw_mem<kInc>(c, ea_dpx(c)); break;
    case 0xFE: rmw_mem<kInc>(c, ea_absi(c, c->X, false)); break;
    case 0x1A: rmw_acc<kInc>(c); break;
    case 0x04: rmw_mem<kTsb>(c, ea_dp(c)); break;
    case 0x0C: rmw_mem<kTsb>(c, ea_abs(c)); break;
    case 0x14: rmw_mem<kTrb>(c, ea_dp(c)); break;
    case 0x1C: rmw_mem<kTrb>(c, ea_abs(c)); break;

    // LDX / LDY / STX / STY / CPX / CPY
    case 0xA2: ld_index(c, &c->X, ea_imm(c, !c->x)); break;
    case 0xA6: ld_index(c, &c->X, ea_dp(c)); break;
    case 0xAE: ld_index(c, &c->X, ea_abs(c)); break;
    case 0xB6: ld_index(c, &c->X, ea_dpy(c)); break;
    case 0xBE: ld_index(c, &c->X, ea_absi(c, c->Y, true)); break;
    case 0xA0: ld_index(c, &c->Y, ea_imm(c, !c->x)); break;
    case 0xA4: ld_index(c, &c->Y, ea_dp(c)); break;
    case 0xAC: ld_index(c, &c->Y, ea_abs(c)); break;
    case 0xB4: ld_index(c, &c->Y, ea_dpx(c)); break;
    case 0xBC: ld_index(c, &c->Y, ea_absi(c, c->X, true)); break;
    case 0x86: st_index(c, c->X, ea_dp(c)); break;
    case 0x8E: st_index(c, c->X, ea_abs(c)); break;
    case 0x96: st_index(c, c->X, ea_dpy(c)); break;
    case 0x84: st_index(c, c->Y, ea_dp(c)); break;
    case 0x8C: st_index(c, c->Y, ea_abs(c)); break;
    case 0x94: st_index(c, c->Y, ea_dpx(c)); break;
    case 0xE0: cp_index(c, c->X, ea_imm(c, !c->x)); break;
    case 0xE4: cp_index(c, c->X, ea_dp(c)); break;
    case 0xEC: cp_index(c, c->X, ea_abs(c)); break;
    case 0xC0: cp_index(c, c->Y, ea_imm(c, !c->x)); break;
    case 0xC4: cp_index(c, c->Y, ea_dp(c)); break;
    case 0xCC: cp_index(c, c->Y, ea_abs(c)); break;

    // Index increments
    case 0xE8: inc_index(c, &c->X, 1); break;
    case 0xC8: inc_index(c, &c->Y, 1); break;
    case 0xCA: inc_index(c, &c->X, -1); break;
    case 0x88: inc_index(c, &c->Y, -1); break;

    // Branches
    case 0x10: branch(c, !c->n); break;
    case 0x30: branch(c, c->n); break;
    case 0x50: branch(c, !c->v); break;
    case 0x70: branch(c, c->v); break;
    case 0x90: branch(c, !c->c); break;
    case 0xB0: branch(c, c->c); break;
    case 0xD0: branch(c, !c->z); break;
    case 0xF0: branch(c, c->z); break;
    case 0x80: {
      // BRA does not go through branch(), which would add the taken-branch cycle; the table's 3
      // cycles already include it.
      i8 off = (i8)fetch8(c);
      c->PC = (u16)(c->PC + off);
      break;
    }
    case 0x82: {
      // The unsigned 16-bit sum wraps like a signed offset: $FFFD moves PC back by 3, to the start
      // of this instruction.
      u16 off = fetch16(c);
      c->PC = (u16)(c->PC + off);
      break;
    }

    // Jumps, calls and returns
    case 0x4C: c->PC = fetch16(c); break;
    case 0x5C: {
      u32 t = fetch24(c);
      c->PC = (u16)t;
      c->PBR = (u8)(t >> 16);
      break;
    }
    case 0x6C: {  // JMP (abs): pointer in bank 0
      u16 p = fetch16(c);
      // The pointer's second byte wraps within bank 0, so a pointer at $FFFF is completed from
      // $0000. The target stays in the current PBR.
      c->PC = rd16(c, p, (u16)(p + 1));
      break;
    }
    case 0x7C: {  // JMP (abs,X): pointer in bank PBR
      u16 p = (u16)(fetch16(c) + c->X);
      u32 bank = (u32)c->PBR << 16;
      c->PC = rd16(c, bank | p, bank | (u16)(p + 1));
      break;
    }
    case 0xDC: {  // JML [abs]: pointer in bank 0
      u16 p = fetch16(c);
      u16 lo = rd16(c, p, (u16)(p + 1));
      c->PBR = rd(c, (u16)(p + 2));
      c->PC = lo;
      break;
    }
    case 0x20: {
      u16 t = fetch16(c);
      // The pushed address is that of the last instruction byte, and RTS adds 1. JSR at $8000
      // pushes $8002 and returns to $8003.
      push16(c, (u16)(c->PC - 1));
      c->PC = t;
      break;
    }
    case 0xFC: {  // JSR (abs,X)
      u16 p = (u16)(fetch16(c) + c->X);
      // The return address is pushed before the pointer is read, so a pointer table overlapping
      // the stack would be read with the pushed bytes in it.
      push16_wide(c, (u16)(c->PC - 1));
      stack_wide_end(c);
      u32 bank = (u32)c->PBR << 16;
      c->PC = rd16(c, bank | p, bank | (u16)(p + 1));
      break;
    }
    case 0x22: {  // JSL
      u32 t = fetch24(c);
      // PBR is pushed before PC because RTL pulls them in the opposite order, and before the jump
      // overwrites it.
      push8_wide(c, c->PBR);
      push16_wide(c, (u16)(c->PC - 1));
      stack_wide_end(c);
      c->PC = (u16)t;
      c->PBR = (u8)(t >> 16);
      break;
    }
    case 0x60: c->PC = (u16)(pull16(c) + 1); break;
    case 0x6B: {
      u16 pc = pull16_wide(c);
      c->PBR = pull8_wide(c);
      stack_wide_end(c);
      c->PC = (u16)(pc + 1);
      break;
    }
    case 0x40: {  // RTI
      // P was pushed last, so it comes off first. Unlike RTS, the pulled PC is used as it is,
      // because interrupt entry pushes the exact resume address.
      set_p(c, pull8(c));
      c->PC = pull16(c);
      if (!c->e) {
        c->PBR = pull8(c);
        c->step_cycles++;
      }
      break;
    }

    // Stack
    case 0x48:
      if (c->m) {
        push8(c, (u8)c->A);
      } else {
        push16(c, c->A);
        c->step_cycles++;
      }
      break;
    case 0xDA:
    case 0x5A: {
      // PHX and PHY share this code; the width comes from x, not m.
      u16 r = op == 0xDA ? c->X : c->Y;
      if (c->x) {
        push8(c, (u8)r);
      } else {
        push16(c, r);
        c->step_cycles++;
      }
      break;
    }
    case 0x68:
      if (c->m) {
        c->A = (u16)((c->A & 0xFF00) | pull8(c));
        nz8(c, c->A);
      } else {
        c->A = pull16(c);
        nz16(c, c->A);
        c->step_cycles++;
      }
      break;
    case 0xFA:
    case 0x7A: {
      u16* r = op == 0xFA ? &c->X : &c->Y;
      if (c->x) {
        *r = pull8(c);
        nz8(c, *r);
      } else {
        *r = pull16(c);
        nz16(c, *r);
        c->step_cycles++;
      }
      break;
    }
    case 0x08: push8(c, get_p(c)); break;
    // set_p applies the width rules here too, so PLP cannot clear m or x in emulation mode.
    case 0x28: set_p(c, pull8(c)); break;
    case 0x8B: push8(c, c->DBR); break;
    case 0xAB:
      // DBR is one byte, so the flags are taken at 8 bits whatever m says.
      c->DBR = pull8_wide(c);
      stack_wide_end(c);
      nz8(c, c->DBR);
      break;
    case 0x4B: push8(c, c->PBR); break;
    case 0x0B:
      push16_wide(c, c->D);
      stack_wide_end(c);
      break;
    case 0x2B:
      // D is pulled as 16 bits regardless of m, and the flags follow at the same width.
      c->D = pull16_wide(c);
      stack_wide_end(c);
      nz16(c, c->D);
      break;
    case 0xF4: {  // PEA
      u16 v = fetch16(c);
      // An opt-in special rule, set through interp816_set_zorvek_pea_rule. It zeroes Y for this
      // one operand value without touching N or Z; the push then proceeds as usual.
      if (c->zorvek_pea_c2ae_clears_y && v == 0xC2AE) c->Y = 0;
      push16_wide(c, v);
      stack_wide_end(c);
      break;
    }
    case 0xD4: {  // PEI
      u32 p = dp_addr(c, fetch8(c), 0);
      // The word in the direct page is pushed itself; it is not followed as a pointer.
      push16_wide(c, rd16(c, p, (p + 1) & 0xFFFF));
      stack_wide_end(c);
      break;
    }
    case 0x62: {  // PER
      u16 off = fetch16(c);
      // The offset counts from the next instruction: PER at $8000 with offset $0010 pushes $8013.
      push16_wide(c, (u16)(c->PC + off));
      stack_wide_end(c);
      break;
    }

    // Transfers
    case 0xAA: to_index(c, &c->X, c->A); break;
    case 0xA8: to_index(c, &c->Y, c->A); break;
    case 0x8A: to_acc(c, c->X); break;
    case 0x98: to_acc(c, c->Y); break;
    case 0x9B: to_index(c, &c->Y, c->X); break;
    case 0xBB: to_index(c, &c->X, c->Y); break;
    case 0xBA: to_index(c, &c->X, c->S); break;
    // Transfers into S set no flags. In emulation mode the high byte is forced to 1 to keep the
    // stack in page 1.
    case 0x9A: c->S = c->e ? (u16)(0x0100 | (c->X & 0xFF)) : c->X; break;
    case 0x1B: c->S = c->e ? (u16)(0x0100 | (c->A & 0xFF)) : c->A; break;
    // Transfers between A and S or D are 16 bits wide whatever m says, so this replaces the upper
    // half of A even in 8-bit mode.
    case 0x3B: c->A = c->S; nz16(c, c->A); break;
    case 0x5B: c->D = c->A; nz16(c, c->D); break;
    case 0x7B: c->A = c->D; nz16(c, c->A); break;
    case 0xEB:
      c->A = (u16)((c->A >> 8) | (c->A << 8));
      // The flags describe the new low byte, even with a 16-bit accumulator: $12FF becomes $FF12
      // with N and Z clear.
      nz8(c, c->A);
      break;

    // Flags
    case 0x18: c->c = 0; break;
    case 0x38: c->c = 1; break;
    case 0x58: c->i = 0; break;
    case 0x78: c->i = 1; break;
    case 0xB8: c->v = 0; break;
    case 0xD8: c->d = 0; break;
    case 0xF8: c->d = 1; break;
    // Going through set_p means REP #$30 leaves m and x set in emulation mode, while SEP #$10 also
    // clears the high bytes of X and Y.
    case 0xC2: set_p(c, (u8)(get_p(c) & ~fetch8(c))); break;
    case 0xE2: set_p(c, (u8)(get_p(c) | fetch8(c))); break;
    case 0xFB: {
      u8 t = c->c;
      c->c = c->e;
      c->e = t;
      // Rewriting P with its own value applies the rules of the new mode: entering emulation
      // forces 8-bit registers and stack page 1. On leaving it, m and x stay set until REP clears
      // them.
      set_p(c, get_p(c));
      break;
    }

    // Software interrupts, halts and the rest
    case 0x00: do_brk(c, opcode_pc); break;
    case 0x02:
      c->PC = (u16)(c->PC + 1);  // signature byte
      // COP takes the native vector in both modes, as IRQ and NMI do here.
      enter_vector(c, 0xFFE4, get_p(c));
      break;
    // WAI and STP just raise a flag; the halting itself happens at the top of the following steps.
    case 0xCB: c->waiting = 1; break;
    case 0xDB: c->stopped = 1; break;
    // WDM is a no-op with one operand byte, which has to be skipped.
    case 0x42: c->PC = (u16)(c->PC + 1); break;
    case 0xEA: break;
    case 0x54: block_move(c, 1); break;
    case 0x44: block_move(c, -1); break;
  }
}

#undef ACC_READ_GROUP
#undef RMW_GROUP

}  // namespace

// ---------------------------------------------------------------------------
// Record lifecycle

Interp816* interp816_init(void* user, Interp816ReadFn read, Interp816WriteFn write) {
  // Zeroed memory leaves the optional 16-bit callbacks null, so accesses go byte by byte until
  // they are installed. The registers are not in their power-on state until interp816_reset runs.
  Interp816* r = static_cast<Interp816*>(std::calloc(1, sizeof(Interp816)));
  if (!r) {
    std::fprintf(stderr, "[interp816] out of memory for a processor record\n");
    return nullptr;
  }
  r->user = user;
  r->read = read;
  r->write = write;
  r->brk_report = 1;
  r->scope = kInterp816ScopeControl;
  return r;
}

// Releases the record alone; the user pointer stays the property of the caller. A null record is
// accepted.
void interp816_free(Interp816* record) { std::free(record); }

// The read callback must be able to supply the vector at $FFFC before this is called. Callbacks,
// scope, BRK reporting and the PEA rule are settings and survive a reset.
void interp816_reset(Interp816* c) {
  if (!c) return;
  u8 lo = c->read(c->user, 0xFFFC);
  u8 hi = c->read(c->user, 0xFFFD);
  c->PC = (u16)(lo | (hi << 8));
  c->S = 0x0100;
  c->A = c->X = c->Y = 0;
  c->D = 0;
  c->PBR = c->DBR = 0;
  c->c = c->z = c->v = c->n = c->d = 0;
  c->i = 1;
  // The width flags are set directly instead of through set_p; X and Y were zeroed above, so the
  // 8-bit index rule already holds.
  c->x = 1;
  c->m = 1;
  c->e = 1;
  c->irq_pending = c->nmi_pending = c->waiting = c->stopped = 0;
  c->step_cycles = 0;
}

void interp816_set_brk_hook_enabled(Interp816* record, bool on) {
  if (record) record->brk_report = on ? 1 : 0;
}

void interp816_set_runtime_scope(Interp816* record, u8 scope) {
  // Larger values fold into 4, the last statistics column.
  if (record) record->scope = scope > 4 ? 4 : scope;
}

void interp816_set_zorvek_pea_rule(Interp816* record, bool on) {
  if (record) record->zorvek_pea_c2ae_clears_y = on ? 1 : 0;
}

// Unlike the setters above, these two do not test for null, so the record must exist.
u8 interp816_get_p(const Interp816* record) { return get_p(record); }
void interp816_set_p(Interp816* record, u8 p) { set_p(record, p); }

// ---------------------------------------------------------------------------
// The step

int interp816_runOpcode(Interp816* c) {
  // The clamp is repeated here because the value indexes the statistics arrays directly.
  unsigned col = c->scope < 4 ? c->scope : 4;
  Interp816Stats& st = s_interp816_stats;
  st.runtime[kInterp816StatInvocations][col]++;
  if (col != 0 && interp816_native_only_enabled())
    interp816_native_only_refuse(c, "interpreter-runtime-invocation");

  c->step_cycles = 0;
  if (st.phase_state != 1) interp816_phase_step(pc24(c));

  // STP is tested before the interrupts, so neither NMI nor IRQ ends it; a reset does. One cycle
  // is reported so that the caller's clock keeps moving.
  if (c->stopped) {
    st.runtime[kInterp816StatHalted][col]++;
    c->step_cycles = 1;
    return 1;
  }
  if (c->nmi_pending) {
    c->waiting = 0;
    st.runtime[kInterp816StatInterrupts][col]++;
    c->nmi_pending = 0;
    // The base must be set before enter_vector, which adds the native-mode cycle: 8 in total in
    // native mode, 7 in emulation mode.
    c->step_cycles = 7;
    enter_vector(c, 0xFFEA, get_p(c));
    return c->step_cycles;
  }
  if (c->waiting) {
    if (!c->irq_pending) {
      st.runtime[kInterp816StatHalted][col]++;
      c->step_cycles = 1;
      return 1;
    }
    c->waiting = 0;
  }
  if (!c->i && c->irq_pending) {
    st.runtime[kInterp816StatInterrupts][col]++;
    c->irq_pending = 0;
    c->step_cycles = 7;
    enter_vector(c, 0xFFEE, get_p(c));
    // Returns without running an opcode, so the handler's first instruction is a separate step,
    // and these cycles do not enter the instruction and cycle totals below.
    return c->step_cycles;
  }

  st.runtime[kInterp816StatFetches][col]++;
  // Taken before the fetch moves PC; diagnostics and the page statistics refer to the address of
  // the opcode itself.
  u32 opc_pc = pc24(c);
  u8 op = fetch8(c);
  g_interp816_cur_pc = opc_pc;
  // Must come before execute, whose helpers add their penalties on top of it.
  c->step_cycles = cyclesPerOpcode[op];
  st.runtime[kInterp816StatDispatches][col]++;
  if (st.hist_state == 0) interp816_hist_latch();
  // When the histogram is on, one instruction in 64 is timed, which keeps the cost of reading the
  // clock low. Only execute lies inside the timed span.
  if (st.hist_state == 2 && (st.hist_counter++ & 63) == 0) {
    u64 t0 = ostrelvane_host_now_ns();
    execute(c, op, opc_pc);
    interp816_hist_record(op, ostrelvane_host_now_ns() - t0);
  } else {
    execute(c, op, opc_pc);
  }
  st.runtime[kInterp816StatCompleted][col]++;
  st.insns++;
  st.cycles += c->step_cycles;
  // The index joins bank and page: $80:8123 counts under $8081. An instruction that crosses into
  // the next page is charged to the page of its opcode.
  u32 page = opc_pc >> 8;
  st.page_cycles[page] += c->step_cycles;
  st.page_insns[page]++;
  return c->step_cycles;
}

// Tells whether instructions may be accounted in bulk through interp816_note_replayed. Both
// per-instruction observers, the histogram and the phase sampler, must be off, because a bulk
// update feeds neither.
bool interp816_replay_allowed() {
  Interp816Stats& st = s_interp816_stats;
  if (st.hist_state == 0) interp816_hist_latch();
  if (st.phase_state == 0) interp816_phase_step(0);  // latches the sampler switch (off: no sample)
  return st.hist_state != 2 && st.phase_state == 1;
}

// Adds the statistics of the same instruction run times over, as if each had gone through
// interp816_runOpcode. It does not touch registers, PC or flags; the caller must have brought
// those up to date. The record must not be null.
void interp816_note_replayed(Interp816* c, u32 pc24, u8 cycles, u64 times) {
  if (times == 0) return;
  unsigned col = c->scope < 4 ? c->scope : 4;
  Interp816Stats& st = s_interp816_stats;
  st.runtime[kInterp816StatInvocations][col] += times;
  st.runtime[kInterp816StatFetches][col] += times;
  g_interp816_cur_pc = pc24;
  c->step_cycles = cycles;
  st.runtime[kInterp816StatDispatches][col] += times;
  st.runtime[kInterp816StatCompleted][col] += times;
  st.insns += times;
  // times is 64-bit, so the product is computed at that width. step_cycles keeps the cost of a
  // single run: 4 cycles replayed 1000 times adds 4000 here and leaves 4 there.
  st.cycles += cycles * times;
  u32 page = pc24 >> 8;
  st.page_cycles[page] += cycles * times;
  st.page_insns[page] += times;
}

// ---------------------------------------------------------------------------
// Savestate: the 28-byte register block

bool interp816_saveload(Interp816* c, StateStream* s) {
  if (!c || !s) return false;
  // The array order is the saved layout, six words and then sixteen bytes, 12+16=28. Reordering
  // entries would break existing states, and the indices used below must match.
  u16 w[6] = {c->A, c->X, c->Y, c->S, c->PC, c->D};
  u8 b[16] = {c->PBR, c->DBR, c->c, c->z, c->v, c->n, c->i, c->d, c->x, c->m, c->e,
              c->irq_pending, c->nmi_pending, c->waiting, c->stopped, c->brk_report};
  for (u16& v : w) state_field(s, &v);
  for (u8& v : b) state_field(s, &v);
  if (s->failed) return false;
  if (state_loading(s)) {
    // Starts at 2 because PBR and DBR may hold any byte. The rest are flags that get_p and the
    // step expect to be 0 or 1.
    for (int k = 2; k < 16; k++) {
      if (b[k] > 1) {
        std::fprintf(stderr, "[interp816] savestate register block has a flag byte of %u\n", b[k]);
        RtlStateStreamFail(s);
        return false;
      }
    }
    // Every P write keeps these: emulation mode has 8-bit registers, and 8-bit
    // index registers have zero high bytes. A block that breaks them was not saved
    // by a processor.
    const u8 fx = b[8], fm = b[9], fe = b[10];
    if ((fe && (!fm || !fx)) || (fx && ((w[1] | w[2]) & 0xFF00))) {
      std::fprintf(stderr,
                   "[interp816] savestate register block is inconsistent (e=%u m=%u x=%u X=$%04X Y=$%04X)\n", fe,
                   fm, fx, w[1], w[2]);
      RtlStateStreamFail(s);
      return false;
    }
    // The block has passed its checks, so it is committed as a whole. Callbacks, scope, the PEA
    // rule and step_cycles are not part of it and keep their current values.
    c->A = w[0];
    c->X = w[1];
    c->Y = w[2];
    c->S = w[3];
    c->PC = w[4];
    c->D = w[5];
    c->PBR = b[0];
    c->DBR = b[1];
    c->c = b[2];
    c->z = b[3];
    c->v = b[4];
    c->n = b[5];
    c->i = b[6];
    c->d = b[7];
    c->x = b[8];
    c->m = b[9];
    c->e = b[10];
    c->irq_pending = b[11];
    c->nmi_pending = b[12];
    c->waiting = b[13];
    c->stopped = b[14];
    c->brk_report = b[15];
  }
  return true;
}
