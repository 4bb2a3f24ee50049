// The shared part of every native-block program: the per-instruction context, the
// step and run functions, the mode check, the two 16-bit access helpers and the
// instruction semantics that the generated blocks instantiate with their constants.
// Each generated program includes this header once, so every program carries its
// own file-local copies (everything here is static or a template in an unnamed
// namespace). Blocks follow the interpreter's instruction semantics exactly: a step
// leaves the machine as the interpreter's step of the same instruction would.
#pragma once
#include <cstddef>

#include "engine/alu816.h"
#include "engine/native_blocks.h"
#include "generated/program_module.h"
#include "generated/recomp_isa.h"
#include "runtime/cpu_state.h"

// The record one step builds for its block. The bus table is the first member, so
// the block's bus argument is the context itself (nb69_context).
struct NativeBlockContext {
  NativeBlockBus bus;
  const NativeBlockInstruction* entry;
  u64 start_master;
  u64 added_master;  // (speed - 6) per data byte read or written
  u32 cycles;        // base cycles plus the run-time extras
  u32 next_pc24;
  u32 status;
  u8 wrote;
};

// Entries the steps have found, remembered by table and key in one direct-mapped
// table shared by every program of the process (a program's step uses a slot only
// when the entry it names still carries the key).
struct Nb69FoundSlot {
  const NativeBlockInstruction* table;
  u64 key;
  u64 index;
};
constexpr u32 kNb69FoundSlots = 256;
inline thread_local Nb69FoundSlot g_nb69_found[kNb69FoundSlots];

namespace {

// --- opcode facts, shared by the generator and the blocks

// Opcodes the programs hold no block for (the interpreter performs them): STP, whose
// stopped processor is the interpreter's own state, consulted before every later step.
constexpr bool nb69_opcode_absent(u32 op) { return op == 0xDB; }

constexpr bool nb69_is_acc_group(u32 op) {  // ORA AND EOR ADC LDA CMP SBC memory/immediate forms
  u32 hi = op & 0xE0, lo = op & 0x1F;
  if (hi == 0x80) return false;
  switch (lo) {
    case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0D: case 0x0F: case 0x11: case 0x12:
    case 0x13: case 0x15: case 0x17: case 0x19: case 0x1D: case 0x1F:
      return true;
    default:
      return false;
  }
}

// Opcodes whose operand follows m (one cycle more at 16 bits).
constexpr bool nb69_m_operand(u32 op) {
  if (nb69_is_acc_group(op)) return true;
  switch (op) {
    case 0x81: case 0x83: case 0x85: case 0x87: case 0x8D: case 0x8F: case 0x91: case 0x92: case 0x93:
    case 0x95: case 0x97: case 0x99: case 0x9D: case 0x9F:                          // STA
    case 0x64: case 0x74: case 0x9C: case 0x9E:                                     // STZ
    case 0x24: case 0x2C: case 0x34: case 0x3C: case 0x89:                          // BIT
    case 0x48: case 0x68:                                                           // PHA PLA
      return true;
    default:
      return false;
  }
}
constexpr bool nb69_rmw_memory(u32 op) {
  switch (op) {
    case 0x06: case 0x0E: case 0x16: case 0x1E: case 0x26: case 0x2E: case 0x36: case 0x3E:
    case 0x46: case 0x4E: case 0x56: case 0x5E: case 0x66: case 0x6E: case 0x76: case 0x7E:
    case 0xC6: case 0xCE: case 0xD6: case 0xDE: case 0xE6: case 0xEE: case 0xF6: case 0xFE:
    case 0x04: case 0x0C: case 0x14: case 0x1C:
      return true;
    default:
      return false;
  }
}
// Opcodes whose operand follows x.
constexpr bool nb69_x_operand(u32 op) {
  switch (op) {
    case 0xA2: case 0xA6: case 0xAE: case 0xB6: case 0xBE: case 0xA0: case 0xA4: case 0xAC: case 0xB4:
    case 0xBC: case 0x86: case 0x8E: case 0x96: case 0x84: case 0x8C: case 0x94: case 0xE0: case 0xE4:
    case 0xEC: case 0xC0: case 0xC4: case 0xCC: case 0xDA: case 0x5A: case 0xFA: case 0x7A:
      return true;
    default:
      return false;
  }
}
// Indexed reads that take the index cycle always with x = 0 and on a page crossing
// with x = 1.
constexpr bool nb69_indexed_read(u32 op) {
  if (nb69_is_acc_group(op)) {
    u32 lo = op & 0x1F;
    return lo == 0x11 || lo == 0x19 || lo == 0x1D;
  }
  return op == 0x3C || op == 0xBE || op == 0xBC;
}

// Cycles of the instruction in this mode without the run-time extras.
constexpr u32 nb69_base_cycles(u32 op, u32 m, u32 x, u32 e) {
  u32 n = kRcCycles[op & 0xFF];
  if (!m && nb69_m_operand(op)) n += 1;
  if (!m && nb69_rmw_memory(op)) n += 2;
  if (!x && nb69_x_operand(op)) n += 1;
  if (!x && nb69_indexed_read(op)) n += 1;
  if ((op == 0x40 || op == 0x00 || op == 0x02) && !e) n += 1;  // RTI pulls, BRK and COP push PB
  return n;
}

constexpr bool nb69_is_cond_branch(u32 op) { return (op & 0x1F) == 0x10; }

constexpr u64 nb69_control_kind(u32 op) {
  if (nb69_is_cond_branch(op)) return kNativeControlBranch;
  switch (op) {
    case 0x80: case 0x82: case 0x4C: case 0x5C: case 0x6C: case 0x7C: case 0xDC: return kNativeControlJump;
    case 0x00: case 0x02: return kNativeControlJump;  // to the vector
    case 0x20: case 0xFC: return kNativeControlJsr;
    case 0x22: return kNativeControlJsl;
    case 0x60: return kNativeControlRts;
    case 0x6B: return kNativeControlRtl;
    case 0x40: return kNativeControlRti;
    default: return kNativeControlFallThrough;
  }
}

// Emulation-mode entries are compiled only for instructions whose block is exact in
// that mode without page-boundary timing: no branches and no return from interrupt.
constexpr bool nb69_emulation_ok(u32 op) { return !nb69_is_cond_branch(op) && op != 0x40 && op != 0x80; }

constexpr u64 nb69_key(u32 profile, u32 pc24, u32 m, u32 x, u32 e) {
  return (u64)profile << 27 | (u64)pc24 << 3 | (u64)m << 2 | (u64)x << 1 | (u64)e;
}

// --- the helpers every block uses

inline NativeBlockContext* nb69_context(const NativeBlockBus* bus) {
  // The bus is the context's first member (standard layout).
  return const_cast<NativeBlockContext*>(reinterpret_cast<const NativeBlockContext*>(bus));
}

inline u8 cpu_mirrors_to_p(const CpuState* c) {
  return (u8)((c->n ? 0x80 : 0) | (c->v ? 0x40 : 0) | (c->m ? 0x20 : 0) | (c->x ? 0x10 : 0) |
              (c->d ? 0x08 : 0) | (c->i ? 0x04 : 0) | (c->z ? 0x02 : 0) | (c->c ? 0x01 : 0));
}

inline u8 nb69_read(NativeBlockContext* k, CpuState* c, u32 a) {
  a &= 0xFFFFFF;
  u32 s = k->bus.speed(k->bus.user, a);
  u8 v = k->bus.read8(k->bus.user, c, a);
  k->added_master += s - 6;
  c->open_bus = v;
  return v;
}
inline void nb69_write(NativeBlockContext* k, CpuState* c, u32 a, u8 v) {
  a &= 0xFFFFFF;
  u32 s = k->bus.speed(k->bus.user, a);
  k->bus.write8(k->bus.user, c, a, v);
  k->added_master += s - 6;
  c->open_bus = v;
  k->wrote = 1;
}
inline u16 nb69_read_pointer(NativeBlockContext* k, CpuState* c, u32 lo, u32 hi) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (k->bus.read16) {
    u16 v = 0;
    if (k->bus.read16(k->bus.user, c, lo, hi, &v)) {
      k->added_master += (k->bus.speed(k->bus.user, lo) - 6) + (k->bus.speed(k->bus.user, hi) - 6);
      c->open_bus = (u8)(v >> 8);
      return v;
    }
  }
  u8 l = nb69_read(k, c, lo);
  u8 h = nb69_read(k, c, hi);
  return (u16)(l | h << 8);
}
inline void nb69_write_pair(NativeBlockContext* k, CpuState* c, u32 lo, u32 hi, u16 v, bool high_first) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (k->bus.write16 && k->bus.write16(k->bus.user, c, lo, hi, v, high_first)) {
    k->added_master += (k->bus.speed(k->bus.user, lo) - 6) + (k->bus.speed(k->bus.user, hi) - 6);
    c->open_bus = high_first ? (u8)v : (u8)(v >> 8);
    k->wrote = 1;
    return;
  }
  if (high_first) {
    nb69_write(k, c, hi, (u8)(v >> 8));
    nb69_write(k, c, lo, (u8)v);
  } else {
    nb69_write(k, c, lo, (u8)v);
    nb69_write(k, c, hi, (u8)(v >> 8));
  }
}

// --- instruction semantics, specialised by opcode and mode

struct Nb69Ea {
  u32 lo, hi;
};
inline Nb69Ea nb69_lin(u32 a) { return Nb69Ea{a & 0xFFFFFF, (a + 1) & 0xFFFFFF}; }
inline Nb69Ea nb69_bank0(u32 a) { return Nb69Ea{a & 0xFFFF, (a + 1) & 0xFFFF}; }

template <u32 E>
struct Nb69 {
  CpuState* c;
  NativeBlockContext* k;
  u32 pc;       // the instruction's address
  u32 operand;  // the operand bytes, little-endian

  u8 rd(u32 a) { return nb69_read(k, c, a); }
  void wr(u32 a, u8 v) { nb69_write(k, c, a, v); }
  u16 rd16(u32 lo, u32 hi) { return nb69_read_pointer(k, c, lo, hi); }
  void wr16(u32 lo, u32 hi, u16 v, bool high_first) { nb69_write_pair(k, c, lo, hi, v, high_first); }

  void nz8(u32 v) { alu_nz8(c, v); }
  void nz16(u32 v) { alu_nz16(c, v); }

  // Stack: the 6502's own stack instructions keep S in page 1 in emulation mode, the
  // 65816's additions use all of S while they run.
  void push_wide(u8 v) {
    wr(c->S, v);
    c->S = (u16)(c->S - 1);
  }
  u8 pull_wide() {
    c->S = (u16)(c->S + 1);
    return rd(c->S);
  }
  void wide_end() {
    if (E) c->S = (u16)(0x0100 | (c->S & 0xFF));
  }
  void push(u8 v) {
    push_wide(v);
    wide_end();
  }
  u8 pull() {
    c->S = (u16)(c->S + 1);
    wide_end();
    return rd(c->S);
  }
  void push16(u16 v) {
    push((u8)(v >> 8));
    push((u8)v);
  }
  u16 pull16() {
    u16 lo = pull();
    return (u16)(lo | pull() << 8);
  }

  // P from a byte; emulation mode keeps m and x set and S in page 1.
  void set_p(u8 p) {
    cpu_state_unpack_p(c, p);
    if (c->e) {
      c->m = c->x = 1;
      c->S = (u16)(0x0100 | (c->S & 0xFF));
      c->X &= 0xFF;
      c->Y &= 0xFF;
    }
    c->P = cpu_mirrors_to_p(c);
  }

  // Interrupt entry: native mode pushes PB, then the return address and P; then I set,
  // D clear, PB 0 and PC from the vector.
  void enter_vector(u32 vector, u16 ret, u8 pushed_p) {
    if (!E) push(c->PB);
    push16(ret);
    push(pushed_p);
    c->i = 1;
    c->d = 0;
    c->PB = 0;
    k->next_pc24 = rd16(vector, vector + 1);
  }

  // Effective addresses.
  u32 dp(u32 idx) {
    u32 o = operand & 0xFF;
    if (c->D & 0xFF) {
      k->cycles++;
      return (c->D + o + idx) & 0xFFFF;
    }
    if (E) return c->D | ((o + idx) & 0xFF);
    return (c->D + o + idx) & 0xFFFF;
  }
  u16 dp_ptr16(u32 lo) {
    u32 hi = (E && (c->D & 0xFF) == 0) ? (c->D | ((lo + 1) & 0xFF)) : ((lo + 1) & 0xFFFF);
    return rd16(lo, hi);
  }
  Nb69Ea ea_imm() { return Nb69Ea{0, 0}; }
  Nb69Ea ea_dp() { return nb69_bank0(dp(0)); }
  Nb69Ea ea_dpx() { return nb69_bank0(dp(c->X)); }
  Nb69Ea ea_dpy() { return nb69_bank0(dp(c->Y)); }
  Nb69Ea ea_abs() { return nb69_lin(((u32)c->DB << 16) | (operand & 0xFFFF)); }
  Nb69Ea ea_absi(u16 idx, bool read) {
    u32 base = ((u32)c->DB << 16) | (operand & 0xFFFF);
    u32 a = (base + idx) & 0xFFFFFF;
    if (read && c->x && ((base ^ a) & 0xFFFF00)) k->cycles++;
    return nb69_lin(a);
  }
  Nb69Ea ea_long() { return nb69_lin(operand & 0xFFFFFF); }
  Nb69Ea ea_longx() { return nb69_lin((operand & 0xFFFFFF) + c->X); }
  Nb69Ea ea_ind() { return nb69_lin(((u32)c->DB << 16) | dp_ptr16(dp(0))); }
  Nb69Ea ea_indx() {
    u32 p = dp(c->X);
    u32 hi = E ? ((p & 0xFF00) | ((p + 1) & 0xFF)) : ((p + 1) & 0xFFFF);
    return nb69_lin(((u32)c->DB << 16) | rd16(p, hi));
  }
  Nb69Ea ea_indy(bool read) {
    u32 base = ((u32)c->DB << 16) | dp_ptr16(dp(0));
    u32 a = (base + c->Y) & 0xFFFFFF;
    if (read && c->x && ((base ^ a) & 0xFFFF00)) k->cycles++;
    return nb69_lin(a);
  }
  u32 long_ptr() {
    u32 p = dp(0);
    u32 lo = rd16(p, (p + 1) & 0xFFFF);
    return lo | (u32)rd((p + 2) & 0xFFFF) << 16;
  }
  Nb69Ea ea_indl() { return nb69_lin(long_ptr()); }
  Nb69Ea ea_indly() { return nb69_lin(long_ptr() + c->Y); }
  Nb69Ea ea_sr() { return nb69_bank0((u32)c->S + (operand & 0xFF)); }
  Nb69Ea ea_sry() {
    u32 p = ((u32)c->S + (operand & 0xFF)) & 0xFFFF;
    u16 ptr = rd16(p, (p + 1) & 0xFFFF);
    return nb69_lin((((u32)c->DB << 16) | ptr) + c->Y);
  }

  // Arithmetic (binary and decimal), as the interpreter computes it.
  void adc8(u32 v) { alu_adc8(c, v); }
  void adc16(u32 v) { alu_adc16(c, v); }
  void sbc8(u32 v) { alu_sbc8(c, v); }
  void sbc16(u32 v) { alu_sbc16(c, v); }

  // op: 0 ORA, 1 AND, 2 EOR, 3 ADC, 5 LDA, 6 CMP, 7 SBC, 8 BIT, 9 BIT #
  void acc8(u32 op, u32 v) {
    switch (op) {
      case 0: c->A |= v; nz8(c->A); break;
      case 1: c->A &= (u16)(0xFF00 | v); nz8(c->A); break;
      case 2: c->A ^= v; nz8(c->A); break;
      case 3: adc8(v); break;
      case 5: c->A = (u16)((c->A & 0xFF00) | v); nz8(v); break;
      case 6: { u32 a = c->A & 0xFF; c->c = a >= v; nz8(a - v); break; }
      case 7: sbc8(v); break;
      case 8: c->z = (c->A & v & 0xFF) == 0; c->n = (v >> 7) & 1; c->v = (v >> 6) & 1; break;
      case 9: c->z = (c->A & v & 0xFF) == 0; break;
    }
  }
  void acc16(u32 op, u32 v) {
    switch (op) {
      case 0: c->A |= v; nz16(c->A); break;
      case 1: c->A &= v; nz16(c->A); break;
      case 2: c->A ^= v; nz16(c->A); break;
      case 3: adc16(v); break;
      case 5: c->A = (u16)v; nz16(v); break;
      case 6: { u32 a = c->A; c->c = a >= v; nz16(a - v); break; }
      case 7: sbc16(v); break;
      case 8: c->z = (c->A & v) == 0; c->n = (v >> 15) & 1; c->v = (v >> 14) & 1; break;
      case 9: c->z = (c->A & v) == 0; break;
    }
  }
  void acc_mem(u32 op, Nb69Ea a) {
    if (c->m) acc8(op, rd(a.lo));
    else acc16(op, rd16(a.lo, a.hi));
  }
  void acc_imm(u32 op) {
    if (c->m) acc8(op, operand & 0xFF);
    else acc16(op, operand & 0xFFFF);
  }
  void store_acc(Nb69Ea a, u16 v) {
    if (c->m) wr(a.lo, (u8)v);
    else wr16(a.lo, a.hi, v, false);
  }
  void ld_index(u16* reg, Nb69Ea a) {
    if (c->x) {
      *reg = rd(a.lo);
      nz8(*reg);
    } else {
      *reg = rd16(a.lo, a.hi);
      nz16(*reg);
    }
  }
  void ld_index_imm(u16* reg) {
    if (c->x) {
      *reg = (u16)(operand & 0xFF);
      nz8(*reg);
    } else {
      *reg = (u16)operand;
      nz16(*reg);
    }
  }
  void cp_value(u16 reg, u32 v) {
    if (c->x) {
      c->c = (reg & 0xFF) >= v;
      nz8((reg & 0xFF) - v);
    } else {
      c->c = reg >= v;
      nz16(reg - v);
    }
  }
  void cp_index(u16 reg, Nb69Ea a) { cp_value(reg, c->x ? rd(a.lo) : rd16(a.lo, a.hi)); }
  void st_index(u16 reg, Nb69Ea a) {
    if (c->x) wr(a.lo, (u8)reg);
    else wr16(a.lo, a.hi, reg, false);
  }

  // op: 0 ASL, 1 ROL, 2 LSR, 3 ROR, 4 INC, 5 DEC, 6 TSB, 7 TRB (AluRmwOp order)
  template <bool WIDE>
  u32 rmw(u32 op, u32 v) {
    switch (op) {
      case kRmwAsl: return WIDE ? alu_rmw16<kRmwAsl>(c, v) : alu_rmw8<kRmwAsl>(c, v);
      case kRmwRol: return WIDE ? alu_rmw16<kRmwRol>(c, v) : alu_rmw8<kRmwRol>(c, v);
      case kRmwLsr: return WIDE ? alu_rmw16<kRmwLsr>(c, v) : alu_rmw8<kRmwLsr>(c, v);
      case kRmwRor: return WIDE ? alu_rmw16<kRmwRor>(c, v) : alu_rmw8<kRmwRor>(c, v);
      case kRmwInc: return WIDE ? alu_rmw16<kRmwInc>(c, v) : alu_rmw8<kRmwInc>(c, v);
      case kRmwDec: return WIDE ? alu_rmw16<kRmwDec>(c, v) : alu_rmw8<kRmwDec>(c, v);
      case kRmwTsb: return WIDE ? alu_rmw16<kRmwTsb>(c, v) : alu_rmw8<kRmwTsb>(c, v);
      default: return WIDE ? alu_rmw16<kRmwTrb>(c, v) : alu_rmw8<kRmwTrb>(c, v);
    }
  }
  u32 rmw8(u32 op, u32 v) { return rmw<false>(op, v); }
  u32 rmw16(u32 op, u32 v) { return rmw<true>(op, v); }
  void rmw_mem(u32 op, Nb69Ea a) {
    if (c->m) {
      wr(a.lo, (u8)rmw8(op, rd(a.lo)));
    } else {
      u32 v = rmw16(op, rd16(a.lo, a.hi));
      wr16(a.lo, a.hi, (u16)v, true);
    }
  }
  void rmw_acc(u32 op) {
    if (c->m) c->A = (u16)((c->A & 0xFF00) | rmw8(op, c->A & 0xFF));
    else c->A = (u16)rmw16(op, c->A);
  }
  void inc_index(u16* reg, int delta) {
    if (c->x) {
      *reg = (u16)((*reg + delta) & 0xFF);
      nz8(*reg);
    } else {
      *reg = (u16)(*reg + delta);
      nz16(*reg);
    }
  }
  void to_index(u16* reg, u16 v) {
    if (c->x) {
      *reg = v & 0xFF;
      nz8(v);
    } else {
      *reg = v;
      nz16(v);
    }
  }
  void to_acc(u16 v) {
    if (c->m) {
      c->A = (u16)((c->A & 0xFF00) | (v & 0xFF));
      nz8(v);
    } else {
      c->A = v;
      nz16(v);
    }
  }
  u32 in_bank(u32 a16) const { return (pc & 0xFF0000) | (a16 & 0xFFFF); }
  void branch(bool taken, u32 length) {
    if (!taken) return;
    k->next_pc24 = in_bank(pc + length + (u32)(int)(signed char)(operand & 0xFF));
    k->cycles++;
  }
};

// One instruction: the generated blocks call this with constants for every argument
// but the state, so the compiler keeps only the opcode's own path.
template <u32 OP, u32 E>
inline void nb69_exec(CpuState* c, NativeBlockContext* k, u32 pc, u32 operand) {
  Nb69<E> s{c, k, pc, operand};
  constexpr u32 lo = OP & 0x1F;
  constexpr u32 acc_kind = OP >> 5;  // 0 ORA .. 7 SBC (4 = STA, handled below)
  if constexpr (nb69_is_acc_group(OP) && acc_kind != 4) {
    if constexpr (lo == 0x01) s.acc_mem(acc_kind, s.ea_indx());
    else if constexpr (lo == 0x03) s.acc_mem(acc_kind, s.ea_sr());
    else if constexpr (lo == 0x05) s.acc_mem(acc_kind, s.ea_dp());
    else if constexpr (lo == 0x07) s.acc_mem(acc_kind, s.ea_indl());
    else if constexpr (lo == 0x09) s.acc_imm(acc_kind);
    else if constexpr (lo == 0x0D) s.acc_mem(acc_kind, s.ea_abs());
    else if constexpr (lo == 0x0F) s.acc_mem(acc_kind, s.ea_long());
    else if constexpr (lo == 0x11) s.acc_mem(acc_kind, s.ea_indy(true));
    else if constexpr (lo == 0x12) s.acc_mem(acc_kind, s.ea_ind());
    else if constexpr (lo == 0x13) s.acc_mem(acc_kind, s.ea_sry());
    else if constexpr (lo == 0x15) s.acc_mem(acc_kind, s.ea_dpx());
    else if constexpr (lo == 0x17) s.acc_mem(acc_kind, s.ea_indly());
    else if constexpr (lo == 0x19) s.acc_mem(acc_kind, s.ea_absi(c->Y, true));
    else if constexpr (lo == 0x1D) s.acc_mem(acc_kind, s.ea_absi(c->X, true));
    else if constexpr (lo == 0x1F) s.acc_mem(acc_kind, s.ea_longx());
    return;
  }
  switch (OP) {
    // STA
    case 0x81: s.store_acc(s.ea_indx(), c->A); break;
    case 0x83: s.store_acc(s.ea_sr(), c->A); break;
    case 0x85: s.store_acc(s.ea_dp(), c->A); break;
    case 0x87: s.store_acc(s.ea_indl(), c->A); break;
    case 0x8D: s.store_acc(s.ea_abs(), c->A); break;
    case 0x8F: s.store_acc(s.ea_long(), c->A); break;
    case 0x91: s.store_acc(s.ea_indy(false), c->A); break;
    case 0x92: s.store_acc(s.ea_ind(), c->A); break;
    case 0x93: s.store_acc(s.ea_sry(), c->A); break;
    case 0x95: s.store_acc(s.ea_dpx(), c->A); break;
    case 0x97: s.store_acc(s.ea_indly(), c->A); break;
    case 0x99: s.store_acc(s.ea_absi(c->Y, false), c->A); break;
    case 0x9D: s.store_acc(s.ea_absi(c->X, false), c->A); break;
    case 0x9F: s.store_acc(s.ea_longx(), c->A); break;
    // STZ
    case 0x64: s.store_acc(s.ea_dp(), 0); break;
    case 0x74: s.store_acc(s.ea_dpx(), 0); break;
    case 0x9C: s.store_acc(s.ea_abs(), 0); break;
    case 0x9E: s.store_acc(s.ea_absi(c->X, false), 0); break;
    // BIT
    case 0x24: s.acc_mem(8, s.ea_dp()); break;
    case 0x2C: s.acc_mem(8, s.ea_abs()); break;
    case 0x34: s.acc_mem(8, s.ea_dpx()); break;
    case 0x3C: s.acc_mem(8, s.ea_absi(c->X, true)); break;
    case 0x89: s.acc_imm(9); break;
    // Read-modify-write
    case 0x06: case 0x26: case 0x46: case 0x66: s.rmw_mem(OP >> 5, s.ea_dp()); break;
    case 0x0E: case 0x2E: case 0x4E: case 0x6E: s.rmw_mem(OP >> 5, s.ea_abs()); break;
    case 0x16: case 0x36: case 0x56: case 0x76: s.rmw_mem(OP >> 5, s.ea_dpx()); break;
    case 0x1E: case 0x3E: case 0x5E: case 0x7E: s.rmw_mem(OP >> 5, s.ea_absi(c->X, false)); break;
    case 0x0A: case 0x2A: case 0x4A: case 0x6A: s.rmw_acc(OP >> 5); break;
    case 0xC6: s.rmw_mem(5, s.ea_dp()); break;
    case 0xCE: s.rmw_mem(5, s.ea_abs()); break;
    case 0xD6: s.rmw_mem(5, s.ea_dpx()); break;
    case 0xDE: s.rmw_mem(5, s.ea_absi(c->X, false)); break;
    case 0x3A: s.rmw_acc(5); break;
    case 0xE6: s.rmw_mem(4, s.ea_dp()); break;
    case 0xEE: s.rmw_mem(4, s.ea_abs()); break;
    case 0xF6: s.rmw_mem(4, s.ea_dpx()); break;
    case 0xFE: s.rmw_mem(4, s.ea_absi(c->X, false)); break;
    case 0x1A: s.rmw_acc(4); break;
    case 0x04: s.rmw_mem(6, s.ea_dp()); break;
    case 0x0C: s.rmw_mem(6, s.ea_abs()); break;
    case 0x14: s.rmw_mem(7, s.ea_dp()); break;
    case 0x1C: s.rmw_mem(7, s.ea_abs()); break;
    // Index registers
    case 0xA2: s.ld_index_imm(&c->X); break;
    case 0xA6: s.ld_index(&c->X, s.ea_dp()); break;
    case 0xAE: s.ld_index(&c->X, s.ea_abs()); break;
    case 0xB6: s.ld_index(&c->X, s.ea_dpy()); break;
    case 0xBE: s.ld_index(&c->X, s.ea_absi(c->Y, true)); break;
    case 0xA0: s.ld_index_imm(&c->Y); break;
    case 0xA4: s.ld_index(&c->Y, s.ea_dp()); break;
    case 0xAC: s.ld_index(&c->Y, s.ea_abs()); break;
    case 0xB4: s.ld_index(&c->Y, s.ea_dpx()); break;
    case 0xBC: s.ld_index(&c->Y, s.ea_absi(c->X, true)); break;
    case 0x86: s.st_index(c->X, s.ea_dp()); break;
    case 0x8E: s.st_index(c->X, s.ea_abs()); break;
    case 0x96: s.st_index(c->X, s.ea_dpy()); break;
    case 0x84: s.st_index(c->Y, s.ea_dp()); break;
    case 0x8C: s.st_index(c->Y, s.ea_abs()); break;
    case 0x94: s.st_index(c->Y, s.ea_dpx()); break;
    case 0xE0: s.cp_value(c->X, c->x ? (operand & 0xFF) : (operand & 0xFFFF)); break;
    case 0xE4: s.cp_index(c->X, s.ea_dp()); break;
    case 0xEC: s.cp_index(c->X, s.ea_abs()); break;
    case 0xC0: s.cp_value(c->Y, c->x ? (operand & 0xFF) : (operand & 0xFFFF)); break;
    case 0xC4: s.cp_index(c->Y, s.ea_dp()); break;
    case 0xCC: s.cp_index(c->Y, s.ea_abs()); break;
    case 0xE8: s.inc_index(&c->X, 1); break;
    case 0xC8: s.inc_index(&c->Y, 1); break;
    case 0xCA: s.inc_index(&c->X, -1); break;
    case 0x88: s.inc_index(&c->Y, -1); break;
    // Branches
    case 0x10: s.branch(!c->n, 2); break;
    case 0x30: s.branch(c->n, 2); break;
    case 0x50: s.branch(!c->v, 2); break;
    case 0x70: s.branch(c->v, 2); break;
    case 0x90: s.branch(!c->c, 2); break;
    case 0xB0: s.branch(c->c, 2); break;
    case 0xD0: s.branch(!c->z, 2); break;
    case 0xF0: s.branch(c->z, 2); break;
    case 0x80: k->next_pc24 = s.in_bank(pc + 2 + (u32)(int)(signed char)(operand & 0xFF)); break;
    case 0x82: k->next_pc24 = s.in_bank(pc + 3 + (operand & 0xFFFF)); break;
    // Jumps, calls and returns
    case 0x4C: k->next_pc24 = s.in_bank(operand); break;
    case 0x5C:
      c->PB = (u8)(operand >> 16);
      k->next_pc24 = operand & 0xFFFFFF;
      break;
    case 0x6C: k->next_pc24 = s.in_bank(s.rd16(operand & 0xFFFF, (operand + 1) & 0xFFFF)); break;
    case 0xDC: {
      u32 p = operand & 0xFFFF;
      u16 target = s.rd16(p, (p + 1) & 0xFFFF);
      c->PB = s.rd((p + 2) & 0xFFFF);
      k->next_pc24 = (u32)c->PB << 16 | target;
      break;
    }
    case 0x20:
      s.push16((u16)(pc + 2));
      k->next_pc24 = s.in_bank(operand);
      break;
    case 0x22:
      s.push_wide(c->PB);
      s.push_wide((u8)((pc + 3) >> 8));
      s.push_wide((u8)(pc + 3));
      s.wide_end();
      c->PB = (u8)(operand >> 16);
      k->next_pc24 = operand & 0xFFFFFF;
      break;
    case 0x7C: {  // the pointer is in the program bank
      u16 p = (u16)(operand + c->X);
      u32 bank = (u32)c->PB << 16;
      k->next_pc24 = s.in_bank(s.rd16(bank | p, bank | (u16)(p + 1)));
      break;
    }
    case 0xFC: {  // pushes first, then reads the pointer in the program bank
      u16 p = (u16)(operand + c->X);
      s.push_wide((u8)((pc + 2) >> 8));
      s.push_wide((u8)(pc + 2));
      s.wide_end();
      u32 bank = (u32)c->PB << 16;
      k->next_pc24 = s.in_bank(s.rd16(bank | p, bank | (u16)(p + 1)));
      break;
    }
    case 0x60: k->next_pc24 = s.in_bank(s.pull16() + 1); break;
    case 0x6B: {
      u16 lo8 = s.pull_wide();
      u16 ret = (u16)(lo8 | s.pull_wide() << 8);
      c->PB = s.pull_wide();
      s.wide_end();
      k->next_pc24 = (u32)c->PB << 16 | (u16)(ret + 1);
      break;
    }
    case 0x40: {
      s.set_p(s.pull());
      u16 ret = s.pull16();
      if (!c->e) c->PB = s.pull();
      k->next_pc24 = (u32)c->PB << 16 | ret;
      break;
    }
    // Stack
    case 0x48:
      if (c->m) s.push((u8)c->A);
      else s.push16(c->A);
      break;
    case 0xDA: case 0x5A: {
      u16 r = OP == 0xDA ? c->X : c->Y;
      if (c->x) s.push((u8)r);
      else s.push16(r);
      break;
    }
    case 0x68:
      if (c->m) {
        c->A = (u16)((c->A & 0xFF00) | s.pull());
        s.nz8(c->A);
      } else {
        c->A = s.pull16();
        s.nz16(c->A);
      }
      break;
    case 0xFA: case 0x7A: {
      u16* r = OP == 0xFA ? &c->X : &c->Y;
      if (c->x) {
        *r = s.pull();
        s.nz8(*r);
      } else {
        *r = s.pull16();
        s.nz16(*r);
      }
      break;
    }
    case 0x08: s.push(cpu_mirrors_to_p(c)); break;
    case 0x28: s.set_p(s.pull()); break;
    case 0x8B: s.push(c->DB); break;
    case 0xAB:
      c->DB = s.pull_wide();
      s.wide_end();
      s.nz8(c->DB);
      break;
    case 0x4B: s.push(c->PB); break;
    case 0x0B:
      s.push_wide((u8)(c->D >> 8));
      s.push_wide((u8)c->D);
      s.wide_end();
      break;
    case 0x2B: {
      u16 lo8 = s.pull_wide();
      c->D = (u16)(lo8 | s.pull_wide() << 8);
      s.wide_end();
      s.nz16(c->D);
      break;
    }
    case 0xF4: {
      u16 v = (u16)operand;
      // The main processor's interpreter runs the title's rule: PEA #$C2AE clears Y.
      if (v == 0xC2AE) c->Y = 0;
      s.push_wide((u8)(v >> 8));
      s.push_wide((u8)v);
      s.wide_end();
      break;
    }
    case 0xD4: {
      u32 p = s.dp(0);
      u16 v = s.rd16(p, (p + 1) & 0xFFFF);
      s.push_wide((u8)(v >> 8));
      s.push_wide((u8)v);
      s.wide_end();
      break;
    }
    case 0x62: {
      u16 v = (u16)(pc + 3 + operand);
      s.push_wide((u8)(v >> 8));
      s.push_wide((u8)v);
      s.wide_end();
      break;
    }
    // Transfers
    case 0xAA: s.to_index(&c->X, c->A); break;
    case 0xA8: s.to_index(&c->Y, c->A); break;
    case 0x8A: s.to_acc(c->X); break;
    case 0x98: s.to_acc(c->Y); break;
    case 0x9B: s.to_index(&c->Y, c->X); break;
    case 0xBB: s.to_index(&c->X, c->Y); break;
    case 0xBA: s.to_index(&c->X, c->S); break;
    case 0x9A: c->S = E ? (u16)(0x0100 | (c->X & 0xFF)) : c->X; break;
    case 0x1B: c->S = E ? (u16)(0x0100 | (c->A & 0xFF)) : c->A; break;
    case 0x3B: c->A = c->S; s.nz16(c->A); break;
    case 0x5B: c->D = c->A; s.nz16(c->D); break;
    case 0x7B: c->A = c->D; s.nz16(c->A); break;
    case 0xEB:
      c->A = (u16)((c->A >> 8) | (c->A << 8));
      s.nz8(c->A);
      break;
    // Flags
    case 0x18: c->c = 0; break;
    case 0x38: c->c = 1; break;
    case 0x58: c->i = 0; break;
    case 0x78: c->i = 1; break;
    case 0xB8: c->v = 0; break;
    case 0xD8: c->d = 0; break;
    case 0xF8: c->d = 1; break;
    case 0xC2: s.set_p((u8)(cpu_mirrors_to_p(c) & ~operand)); break;
    case 0xE2: s.set_p((u8)(cpu_mirrors_to_p(c) | operand)); break;
    case 0xFB: {
      u8 t = c->c;
      c->c = c->e;
      c->e = t;
      s.set_p(cpu_mirrors_to_p(c));
      break;
    }
    case 0x42: break;  // WDM: the signature byte is the operand
    case 0xEA: break;
    // Software interrupts: the return address skips the signature byte. BRK takes the
    // emulation vector in emulation mode (pushing P with bit 4 set), COP the native
    // vector in both modes, as the interpreter does.
    case 0x00:
      if (E) s.enter_vector(0xFFFE, (u16)(pc + 2), (u8)(cpu_mirrors_to_p(c) | 0x10));
      else s.enter_vector(0xFFE6, (u16)(pc + 2), cpu_mirrors_to_p(c));
      break;
    case 0x02: s.enter_vector(0xFFE4, (u16)(pc + 2), cpu_mirrors_to_p(c)); break;
    // WAI: the step ends here; the engine sees the opcode and waits for an interrupt.
    case 0xCB: break;
    // Block moves: one byte per step; the instruction repeats until A wraps to $FFFF.
    case 0x54: case 0x44: {
      u8 dst = (u8)operand, src = (u8)(operand >> 8);
      const u8 v = s.rd((u32)src << 16 | c->X);
      s.wr((u32)dst << 16 | c->Y, v);
      c->DB = dst;
      const u16 before = c->A;
      const u16 step = OP == 0x54 ? 1 : 0xFFFF;
      c->A = (u16)(c->A - 1);
      c->X = (u16)(c->X + step);
      c->Y = (u16)(c->Y + step);
      if (c->x) {
        c->X &= 0xFF;
        c->Y &= 0xFF;
      }
      if (before != 0) k->next_pc24 = pc;
      break;
    }
    default: break;
  }
}

// --- the mode check, the step and the run

inline bool nb69_mode(const CpuState* cpu, const NativeStepLocation* loc) {
  if (!cpu || !cpu->wram) return false;
  if (loc->pc24 > 0xFFFFFF || loc->m > 1 || loc->x > 1 || loc->e > 1) return false;
  if (cpu->PB != (loc->pc24 >> 16) || cpu->m != loc->m || cpu->x != loc->x || cpu->e != loc->e) return false;
  if (cpu->n > 1 || cpu->v > 1 || cpu->z > 1 || cpu->c > 1 || cpu->i > 1 || cpu->d > 1) return false;
  if (cpu->x && (cpu->X > 0xFF || cpu->Y > 0xFF)) return false;
  if (cpu->P != cpu_mirrors_to_p(cpu)) return false;
  if (cpu->e && (!cpu->m || !cpu->x || (cpu->S >> 8) != 0x01 || cpu->X > 0xFF || cpu->Y > 0xFF)) return false;
  return true;
}

inline void nb69_refuse(NativeStepResult* r, const NativeStepLocation* loc, u32 status, u32 reason) {
  *r = NativeStepResult{};
  if (loc) {
    r->next_pc24 = loc->pc24;
    r->profile = loc->profile;
    r->m = loc->m;
    r->x = loc->x;
    r->e = loc->e;
  }
  r->status = status;
  r->refusal = reason;
  r->steps_done = 0;
}

[[maybe_unused]] void nb69_step(NativeStepResult* result, const NativeBlockProgram* program,
                                const NativeBlockBus* bus, CpuState* cpu, const NativeStepLocation* location,
                                u64 budget) {
  const NativeStepLocation loc = location ? *location : NativeStepLocation{};
  if (!program || !bus || !location || !bus->admit || !bus->mapping || !bus->read8 || !bus->write8 ||
      !bus->speed || !bus->begin || !bus->commit || !bus->end)
    return nb69_refuse(result, location, 3, 1);
  if (!nb69_mode(cpu, &loc) || loc.profile != program->profile) return nb69_refuse(result, &loc, 3, 2);
  const u64 key = nb69_key(loc.profile, loc.pc24, loc.m, loc.x, loc.e);
  const NativeBlockInstruction* t = program->instructions;
  const u64 count = t ? program->instruction_count : 0;
  Nb69FoundSlot& slot = g_nb69_found[(key ^ (key >> 8) ^ (key >> 16)) % kNb69FoundSlots];
  u64 lo = count;
  if (slot.table == t && slot.key == key && slot.index < count &&
      nb69_key(t[slot.index].profile, t[slot.index].pc24, t[slot.index].m, t[slot.index].x, t[slot.index].e) ==
          key) {
    lo = slot.index;
  } else {
    lo = 0;
    u64 hi = count;
    while (lo < hi) {
      u64 mid = lo + (hi - lo) / 2;
      const NativeBlockInstruction& in = t[mid];
      if (nb69_key(in.profile, in.pc24, in.m, in.x, in.e) < key) lo = mid + 1;
      else hi = mid;
    }
  }
  if (!t || lo == count) return nb69_refuse(result, &loc, 2, 0);
  const NativeBlockInstruction* entry = &t[lo];
  if (nb69_key(entry->profile, entry->pc24, entry->m, entry->x, entry->e) != key)
    return nb69_refuse(result, &loc, 2, 0);
  slot = Nb69FoundSlot{t, key, lo};
  if ((cpu->P & entry->p_mask) != entry->p_expected) return nb69_refuse(result, &loc, 3, 5);
  if (!bus->admit(bus->user, program, cpu, entry)) return nb69_refuse(result, &loc, 3, 3);
  if (!bus->mapping(bus->user, cpu, entry)) return nb69_refuse(result, &loc, 3, 4);
  if (budget != 0 && !(budget - 1 >= cpu->master_clock)) return nb69_refuse(result, &loc, 1, 0);

  NativeBlockContext k{*bus, entry, cpu->master_clock, 0, entry->base_cycles,
                       (entry->pc24 & 0xFF0000) | ((entry->pc24 + entry->length) & 0xFFFF), 0, 0};
  bus->begin(bus->user, cpu, entry, k.start_master);
  u64 fetch = 0;
  const u32 fetched = native_fetched_bytes(entry);
  for (u32 i = 0; i < fetched; i++)
    fetch += bus->speed(bus->user, (entry->pc24 & 0xFF0000) | ((entry->pc24 + i) & 0xFFFF)) - 6;
  cpu->instruction_start = k.start_master;
  cpu->open_bus = entry->bytes[fetched - 1];
  entry->block(&k.bus, cpu, entry);
  cpu->P = cpu_mirrors_to_p(cpu);
  cpu->cpu_cycles += k.cycles;
  const u64 added = 6ull * k.cycles + fetch + k.added_master;
  cpu->master_clock += added;
  bus->commit(bus->user, cpu, entry, k.start_master, added, k.wrote);
  bus->end(bus->user, cpu, entry);
  *result = NativeStepResult{};
  result->next_pc24 = k.next_pc24;
  result->profile = loc.profile;
  result->m = cpu->m;
  result->x = cpu->x;
  result->e = cpu->e;
  result->status = k.status;
  result->refusal = 0;
  result->steps_done = 1;
}

// Steps until a step does not perform its instruction or the limit is reached.
[[maybe_unused]] NativeStepResult nb69_run(const NativeBlockProgram* program, const NativeBlockBus* bus,
                                           CpuState* cpu, NativeStepLocation location, u64 budget,
                                           u64 step_limit) {
  NativeStepResult r{};
  u64 steps = 0;
  while (steps < step_limit) {
    NativeStepResult one{};
    program->step(&one, program, bus, cpu, &location, budget);
    steps += one.steps_done;
    location = NativeStepLocation{one.next_pc24, one.profile, one.m, one.x, one.e, 0};
    if (one.status != 0) {
      one.steps_done = steps;
      return one;
    }
  }
  r.next_pc24 = location.pc24;
  r.profile = location.profile;
  r.m = location.m;
  r.x = location.x;
  r.e = location.e;
  r.status = 4;
  r.steps_done = steps;
  return r;
}

// The record's run entry: a run without a step limit.
[[maybe_unused]] void nb69_run_unlimited(NativeStepResult* result, const NativeBlockProgram* program,
                                         const NativeBlockBus* bus, CpuState* cpu,
                                         const NativeStepLocation* location, u64 budget) {
  if (!program || !location) return nb69_refuse(result, location, 3, 1);
  *result = nb69_run(program, bus, cpu, *location, budget, ~0ull);
}

}  // namespace
