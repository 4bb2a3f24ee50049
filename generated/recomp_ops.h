// The definition of rc_op: every guest instruction as a translated body performs it,
// operand bytes given, mirroring the interpreter's step (engine/interp816.cpp) case
// for case. Included only by generated/recomp_runtime_inline.h, whose users
// instantiate it for every opcode and width; generated code calls those instances.
#pragma once
#include "generated/recomp_runtime.h"

#include <type_traits>

template <int OP, bool M16, bool X16, class B>
static inline RcEa rc_acc_ea(CpuState* c, u32 v, u32& xc, bool read) {
  const u8 d8 = (u8)v;
  const u16 a16 = (u16)v;
  switch (OP & 0x1F) {
    case 0x01: return rc_ea_indx<B>(c, d8, xc);
    case 0x03: return rc_ea_sr(c, d8);
    case 0x05: return rc_ea_dp(c, d8, xc);
    case 0x07: return rc_ea_indl<B>(c, d8, xc);
    case 0x0D: return rc_ea_abs(c, a16);
    case 0x0F: return rc_ea_long(v);
    case 0x11: return read ? rc_ea_indy<!X16, true, B>(c, d8, xc) : rc_ea_indy<!X16, false, B>(c, d8, xc);
    case 0x12: return rc_ea_ind<B>(c, d8, xc);
    case 0x13: return rc_ea_sry<B>(c, d8);
    case 0x15: return rc_ea_dpx(c, d8, xc);
    case 0x17: return rc_ea_indly<B>(c, d8, xc);
    case 0x19: return read ? rc_ea_absi<!X16, true>(c, a16, c->Y, xc) : rc_ea_absi<!X16, false>(c, a16, c->Y, xc);
    case 0x1D: return read ? rc_ea_absi<!X16, true>(c, a16, c->X, xc) : rc_ea_absi<!X16, false>(c, a16, c->X, xc);
    case 0x1F: return rc_ea_longx(c, v);
    default: return RcEa{0, 0};
  }
}

constexpr bool rc_acc_mode(int op) {
  switch (op & 0x1F) {
    case 0x01: case 0x03: case 0x05: case 0x07: case 0x09: case 0x0D: case 0x0F: case 0x11:
    case 0x12: case 0x13: case 0x15: case 0x17: case 0x19: case 0x1D: case 0x1F:
      return op != 0x89;
    default:
      return false;
  }
}

// FUSED: the instruction of a fused body, which charges and checkpoints its runs
// itself: no checkpoint, no instruction bytes on the bus (only their open-bus byte), the
// bus called directly, no commit.
template <int OP, bool M16, bool X16, bool FUSED>
u32 rc_op(CpuState* c, u16 pc, u32 v) {
  using B = std::conditional_t<FUSED, RcDirectBus, RcTimedBus>;
  [[maybe_unused]] const bool may_idle = !(v & kRcNoIdle);
  v &= 0xFFFFFF;
  constexpr u32 n = rc_insn_length(OP, M16, X16);
  const u8 last = n == 1 ? (u8)OP : (u8)(v >> (8 * (n - 2)));
  if constexpr (!FUSED) {
    if (recomp_checkpoint_yield(c, pc, may_idle)) return kRcYield;
    rc_begin(c, pc, n, last);
  } else {
    // The instruction's bytes are not read, but its last byte is what an open-bus
    // read during it sees (BIT $4210 takes V from it), as on the console.
    c->open_bus = last;
  }
  u32 xc = 0, st = 0;
  const u8 d8 = (u8)v;
  const u16 a16 = (u16)v;
  [[maybe_unused]] auto dp = [&] { return rc_ea_dp(c, d8, xc); };
  [[maybe_unused]] auto dpx = [&] { return rc_ea_dpx(c, d8, xc); };
  [[maybe_unused]] auto dpy = [&] { return rc_ea_dpy(c, d8, xc); };
  [[maybe_unused]] auto abs = [&] { return rc_ea_abs(c, a16); };
  [[maybe_unused]] auto absx_r = [&] { return rc_ea_absi<!X16, true>(c, a16, c->X, xc); };
  [[maybe_unused]] auto absx_w = [&] { return rc_ea_absi<!X16, false>(c, a16, c->X, xc); };
  [[maybe_unused]] auto absy_r = [&] { return rc_ea_absi<!X16, true>(c, a16, c->Y, xc); };
  constexpr int grp = OP >> 5;
  constexpr RcAccOp acc_ops[8] = {kRcOra, kRcAnd, kRcEor, kRcAdc, kRcLda, kRcLda, kRcCmp, kRcSbc};
  if constexpr (rc_acc_mode(OP)) {
    if constexpr (grp == 4) {
      rc_store<M16, B>(c, rc_acc_ea<OP, M16, X16, B>(c, v, xc, false), c->A, xc);
    } else if constexpr ((OP & 0x1F) == 0x09) {
      rc_acc_v<acc_ops[grp], M16>(c, M16 ? a16 : d8, xc);
    } else {
      rc_acc<acc_ops[grp], M16, B>(c, rc_acc_ea<OP, M16, X16, B>(c, v, xc, true), xc);
    }
  } else {
    switch (OP) {
      case 0x89: rc_acc_v<kRcBitImm, M16>(c, M16 ? a16 : d8, xc); break;
      case 0x24: rc_acc<kRcBit, M16, B>(c, dp(), xc); break;
      case 0x2C: rc_acc<kRcBit, M16, B>(c, abs(), xc); break;
      case 0x34: rc_acc<kRcBit, M16, B>(c, dpx(), xc); break;
      case 0x3C: rc_acc<kRcBit, M16, B>(c, absx_r(), xc); break;
      case 0x64: rc_store<M16, B>(c, dp(), 0, xc); break;
      case 0x74: rc_store<M16, B>(c, dpx(), 0, xc); break;
      case 0x9C: rc_store<M16, B>(c, abs(), 0, xc); break;
      case 0x9E: rc_store<M16, B>(c, absx_w(), 0, xc); break;
      case 0x06: rc_rmw<kRcAsl, M16, B>(c, dp(), xc); break;
      case 0x0E: rc_rmw<kRcAsl, M16, B>(c, abs(), xc); break;
      case 0x16: rc_rmw<kRcAsl, M16, B>(c, dpx(), xc); break;
      case 0x1E: rc_rmw<kRcAsl, M16, B>(c, absx_w(), xc); break;
      case 0x0A: rc_rmw_acc<kRcAsl, M16>(c); break;
      case 0x26: rc_rmw<kRcRol, M16, B>(c, dp(), xc); break;
      case 0x2E: rc_rmw<kRcRol, M16, B>(c, abs(), xc); break;
      case 0x36: rc_rmw<kRcRol, M16, B>(c, dpx(), xc); break;
      case 0x3E: rc_rmw<kRcRol, M16, B>(c, absx_w(), xc); break;
      case 0x2A: rc_rmw_acc<kRcRol, M16>(c); break;
      case 0x46: rc_rmw<kRcLsr, M16, B>(c, dp(), xc); break;
      case 0x4E: rc_rmw<kRcLsr, M16, B>(c, abs(), xc); break;
      case 0x56: rc_rmw<kRcLsr, M16, B>(c, dpx(), xc); break;
      case 0x5E: rc_rmw<kRcLsr, M16, B>(c, absx_w(), xc); break;
      case 0x4A: rc_rmw_acc<kRcLsr, M16>(c); break;
      case 0x66: rc_rmw<kRcRor, M16, B>(c, dp(), xc); break;
      case 0x6E: rc_rmw<kRcRor, M16, B>(c, abs(), xc); break;
      case 0x76: rc_rmw<kRcRor, M16, B>(c, dpx(), xc); break;
      case 0x7E: rc_rmw<kRcRor, M16, B>(c, absx_w(), xc); break;
      case 0x6A: rc_rmw_acc<kRcRor, M16>(c); break;
      case 0xC6: rc_rmw<kRcDec, M16, B>(c, dp(), xc); break;
      case 0xCE: rc_rmw<kRcDec, M16, B>(c, abs(), xc); break;
      case 0xD6: rc_rmw<kRcDec, M16, B>(c, dpx(), xc); break;
      case 0xDE: rc_rmw<kRcDec, M16, B>(c, absx_w(), xc); break;
      case 0x3A: rc_rmw_acc<kRcDec, M16>(c); break;
      case 0xE6: rc_rmw<kRcInc, M16, B>(c, dp(), xc); break;
      case 0xEE: rc_rmw<kRcInc, M16, B>(c, abs(), xc); break;
      case 0xF6: rc_rmw<kRcInc, M16, B>(c, dpx(), xc); break;
      case 0xFE: rc_rmw<kRcInc, M16, B>(c, absx_w(), xc); break;
      case 0x1A: rc_rmw_acc<kRcInc, M16>(c); break;
      case 0x04: rc_rmw<kRcTsb, M16, B>(c, dp(), xc); break;
      case 0x0C: rc_rmw<kRcTsb, M16, B>(c, abs(), xc); break;
      case 0x14: rc_rmw<kRcTrb, M16, B>(c, dp(), xc); break;
      case 0x1C: rc_rmw<kRcTrb, M16, B>(c, abs(), xc); break;
      case 0xA2: rc_ld_index_v<X16>(c, &c->X, X16 ? a16 : d8, xc); break;
      case 0xA6: rc_ld_index<X16, B>(c, &c->X, dp(), xc); break;
      case 0xAE: rc_ld_index<X16, B>(c, &c->X, abs(), xc); break;
      case 0xB6: rc_ld_index<X16, B>(c, &c->X, dpy(), xc); break;
      case 0xBE: rc_ld_index<X16, B>(c, &c->X, absy_r(), xc); break;
      case 0xA0: rc_ld_index_v<X16>(c, &c->Y, X16 ? a16 : d8, xc); break;
      case 0xA4: rc_ld_index<X16, B>(c, &c->Y, dp(), xc); break;
      case 0xAC: rc_ld_index<X16, B>(c, &c->Y, abs(), xc); break;
      case 0xB4: rc_ld_index<X16, B>(c, &c->Y, dpx(), xc); break;
      case 0xBC: rc_ld_index<X16, B>(c, &c->Y, absx_r(), xc); break;
      case 0x86: rc_st_index<X16, B>(c, c->X, dp(), xc); break;
      case 0x8E: rc_st_index<X16, B>(c, c->X, abs(), xc); break;
      case 0x96: rc_st_index<X16, B>(c, c->X, dpy(), xc); break;
      case 0x84: rc_st_index<X16, B>(c, c->Y, dp(), xc); break;
      case 0x8C: rc_st_index<X16, B>(c, c->Y, abs(), xc); break;
      case 0x94: rc_st_index<X16, B>(c, c->Y, dpx(), xc); break;
      case 0xE0: rc_cp_index_v<X16>(c, c->X, X16 ? a16 : d8, xc); break;
      case 0xE4: rc_cp_index<X16, B>(c, c->X, dp(), xc); break;
      case 0xEC: rc_cp_index<X16, B>(c, c->X, abs(), xc); break;
      case 0xC0: rc_cp_index_v<X16>(c, c->Y, X16 ? a16 : d8, xc); break;
      case 0xC4: rc_cp_index<X16, B>(c, c->Y, dp(), xc); break;
      case 0xCC: rc_cp_index<X16, B>(c, c->Y, abs(), xc); break;
      case 0xE8: rc_inc_index<X16>(c, &c->X, 1); break;
      case 0xC8: rc_inc_index<X16>(c, &c->Y, 1); break;
      case 0xCA: rc_inc_index<X16>(c, &c->X, -1); break;
      case 0x88: rc_inc_index<X16>(c, &c->Y, -1); break;
      // Branches: the taken one costs a cycle.
      case 0x10: if (!c->n) st = kRcTaken; break;
      case 0x30: if (c->n) st = kRcTaken; break;
      case 0x50: if (!c->v) st = kRcTaken; break;
      case 0x70: if (c->v) st = kRcTaken; break;
      case 0x90: if (!c->c) st = kRcTaken; break;
      case 0xB0: if (c->c) st = kRcTaken; break;
      case 0xD0: if (!c->z) st = kRcTaken; break;
      case 0xF0: if (c->z) st = kRcTaken; break;
      case 0x80: case 0x82: case 0x4C: break;
      case 0x5C: c->PB = (u8)(v >> 16); break;
      // Computed jumps: the target for the body.
      case 0x6C: g_recomp_transfer.target = (u32)c->PB << 16 | B::rd16(c, a16, (u16)(a16 + 1)); break;
      case 0x7C: {
        u16 p = (u16)(a16 + c->X);
        u32 bank = (u32)c->PB << 16;
        g_recomp_transfer.target = bank | B::rd16(c, bank | p, bank | (u16)(p + 1));
        break;
      }
      case 0xDC: {
        u16 lo = B::rd16(c, a16, (u16)(a16 + 1));
        u8 bank = B::rd(c, (u16)(a16 + 2));
        g_recomp_transfer.target = (u32)bank << 16 | lo;
        break;
      }
      // Calls push their return address; the body makes the call.
      case 0x20: rc_push16<B>(c, (u16)(pc + 2)); break;
      case 0xFC: {
        u16 p = (u16)(a16 + c->X);
        rc_push16_wide<B>(c, (u16)(pc + 2));
        rc_stack_wide_end(c);
        u32 bank = (u32)c->PB << 16;
        g_recomp_transfer.target = bank | B::rd16(c, bank | p, bank | (u16)(p + 1));
        break;
      }
      case 0x22:
        rc_push8_wide<B>(c, c->PB);
        rc_push16_wide<B>(c, (u16)(pc + 3));
        rc_stack_wide_end(c);
        break;
      // Returns pull theirs; the body resolves them.
      case 0x60: {
        g_recomp_transfer.old_s = c->S;
        u16 ra = rc_pull16<B>(c);
        g_recomp_transfer.target = (u32)c->PB << 16 | (u16)(ra + 1);
        break;
      }
      case 0x6B: {
        g_recomp_transfer.old_s = c->S;
        u16 ra = rc_pull16_wide<B>(c);
        c->PB = rc_pull8_wide<B>(c);
        rc_stack_wide_end(c);
        g_recomp_transfer.target = (u32)c->PB << 16 | (u16)(ra + 1);
        break;
      }
      case 0x40: {
        rc_set_p(c, rc_pull8<B>(c));
        g_recomp_transfer.pc = rc_pull16<B>(c);
        if (!c->e) {
          c->PB = rc_pull8<B>(c);
          xc++;
        }
        break;
      }
      // Stack
      case 0x48: if (M16) { rc_push16<B>(c, c->A); xc++; } else { rc_push8<B>(c, (u8)c->A); } break;
      case 0xDA: if (X16) { rc_push16<B>(c, c->X); xc++; } else { rc_push8<B>(c, (u8)c->X); } break;
      case 0x5A: if (X16) { rc_push16<B>(c, c->Y); xc++; } else { rc_push8<B>(c, (u8)c->Y); } break;
      case 0x68:
        if (M16) { c->A = rc_pull16<B>(c); rc_nz16(c, c->A); xc++; }
        else { c->A = (u16)((c->A & 0xFF00) | rc_pull8<B>(c)); rc_nz8(c, c->A); }
        break;
      case 0xFA: if (X16) { c->X = rc_pull16<B>(c); rc_nz16(c, c->X); xc++; } else { c->X = rc_pull8<B>(c); rc_nz8(c, c->X); } break;
      case 0x7A: if (X16) { c->Y = rc_pull16<B>(c); rc_nz16(c, c->Y); xc++; } else { c->Y = rc_pull8<B>(c); rc_nz8(c, c->Y); } break;
      case 0x08: rc_push8<B>(c, cpu_state_pack_p(c)); break;
      case 0x28: rc_set_p(c, rc_pull8<B>(c)); break;
      case 0x8B: rc_push8<B>(c, c->DB); break;
      case 0xAB: c->DB = rc_pull8_wide<B>(c); rc_stack_wide_end(c); rc_nz8(c, c->DB); break;
      case 0x4B: rc_push8<B>(c, c->PB); break;
      case 0x0B: rc_push16_wide<B>(c, c->D); rc_stack_wide_end(c); break;
      case 0x2B: c->D = rc_pull16_wide<B>(c); rc_stack_wide_end(c); rc_nz16(c, c->D); break;
      case 0xF4:
        // The title's main-CPU rule, as the run loop's interpreter record has it.
        if (a16 == 0xC2AE) c->Y = 0;
        rc_push16_wide<B>(c, a16);
        rc_stack_wide_end(c);
        break;
      case 0xD4: {
        u32 p = rc_dp(c, d8, 0, xc);
        rc_push16_wide<B>(c, B::rd16(c, p, (p + 1) & 0xFFFF));
        rc_stack_wide_end(c);
        break;
      }
      case 0x62: rc_push16_wide<B>(c, (u16)(pc + 3 + a16)); rc_stack_wide_end(c); break;
      // Transfers
      case 0xAA: rc_to_index<X16>(c, &c->X, c->A); break;
      case 0xA8: rc_to_index<X16>(c, &c->Y, c->A); break;
      case 0x8A: rc_to_acc<M16>(c, c->X); break;
      case 0x98: rc_to_acc<M16>(c, c->Y); break;
      case 0x9B: rc_to_index<X16>(c, &c->Y, c->X); break;
      case 0xBB: rc_to_index<X16>(c, &c->X, c->Y); break;
      case 0xBA: rc_to_index<X16>(c, &c->X, c->S); break;
      case 0x9A: c->S = c->e ? (u16)(0x0100 | (c->X & 0xFF)) : c->X; break;
      case 0x1B: c->S = c->e ? (u16)(0x0100 | (c->A & 0xFF)) : c->A; break;
      case 0x3B: c->A = c->S; rc_nz16(c, c->A); break;
      case 0x5B: c->D = c->A; rc_nz16(c, c->D); break;
      case 0x7B: c->A = c->D; rc_nz16(c, c->A); break;
      case 0xEB: c->A = (u16)((c->A >> 8) | (c->A << 8)); rc_nz8(c, c->A); break;
      // Flags
      case 0x18: c->c = 0; break;
      case 0x38: c->c = 1; break;
      case 0x58: c->i = 0; break;
      case 0x78: c->i = 1; break;
      case 0xB8: c->v = 0; break;
      case 0xD8: c->d = 0; break;
      case 0xF8: c->d = 1; break;
      case 0xC2: rc_set_p(c, (u8)(cpu_state_pack_p(c) & ~d8)); break;
      case 0xE2: rc_set_p(c, (u8)(cpu_state_pack_p(c) | d8)); break;
      case 0xFB: {
        u8 t = c->c;
        c->c = c->e;
        c->e = t;
        rc_set_p(c, cpu_state_pack_p(c));
        break;
      }
      case 0x54: if (rc_block_move<B>(c, (u8)v, (u8)(v >> 8), 1)) st = kRcTaken; break;
      case 0x44: if (rc_block_move<B>(c, (u8)v, (u8)(v >> 8), -1)) st = kRcTaken; break;
      default: break;  // NOP; the instructions bodies hand back never get here
    }
  }
  if (st & kRcTaken && ((OP & 0x1F) == 0x10)) xc++;
  if constexpr (!FUSED) recomp_insn_end(c, kRcCycles[OP] + xc);
  return st;
}
