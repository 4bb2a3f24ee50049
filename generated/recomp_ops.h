// The definition of rc_op: every guest instruction as a translated body performs it,
// operand bytes given. The instruction itself is the interpreter's own
// (engine/ops816.h), seen through the translated body's view below. Included only by
// generated/recomp_runtime_inline.h, whose users instantiate it for every opcode and
// width; generated code calls those instances.
#pragma once
#include "engine/ops816.h"
#include "generated/recomp_runtime.h"

#include <type_traits>

// A translated instruction's view of the processor: the operand bytes are the body's
// constants, the widths those the body was generated for, the bus the timed (or, in a
// fused body, the direct) adapters; cycle extras add to the instruction's count, and
// control transfers are left to the body's code after the instruction (a computed
// target or a return's in g_recomp_transfer, a taken branch or a block move that goes
// on in the status).
template <bool M16, bool X16, class B>
struct RcOps {
  CpuState* c;
  u16 pc;
  u32 v;
  u32 xc;
  u32 st;

  u8& pbr() { return c->PB; }
  u8& dbr() { return c->DB; }
  static constexpr bool m8() { return !M16; }
  static constexpr bool x8() { return !X16; }
  bool emu() const { return c->e; }

  u8 rd(u32 a) { return B::rd(c, a); }
  void wr(u32 a, u8 x) { B::wr(c, a, x); }
  u16 rd16(u32 lo, u32 hi) { return B::rd16(c, lo, hi); }
  void wr16(u32 lo, u32 hi, u16 x, bool high_first) { B::wr16(c, lo, hi, x, high_first); }

  u8 op8() const { return (u8)v; }
  u16 op16() const { return (u16)v; }
  u32 op24() const { return v & 0xFFFFFF; }
  u32 imm(bool wide) const { return wide ? (u16)v : (u8)v; }
  void skip1() {}
  u16 pc_after(u32 n) const { return (u16)(pc + n); }

  void cyc_width(u32 n) { xc += n; }
  void cyc_run(u32 n) { xc += n; }

  u8 get_p() const { return cpu_state_pack_p(c); }
  void set_p(u8 p) { cpu_state_set_p(c, p); }

  // A jump to a constant target: the body goes there (a long one moves the bank).
  void jump(u32 t) { c->PB = (u8)(t >> 16); }
  void call(u32) {}  // the body makes the call
  void jump_computed(u32 t) { g_recomp_transfer.target = t; }
  void branch(u32) { st |= kRcTaken; }
  void ret(u32 t, u16 old_s) {
    g_recomp_transfer.old_s = old_s;
    g_recomp_transfer.target = t;
  }
  void rti(u16 ra) { g_recomp_transfer.pc = ra; }
  void repeat() { st |= kRcTaken; }
  void wai() {}
  void stp() {}
  void on_brk() {}
  static constexpr bool pea_rule() { return true; }  // the main CPU's record has it on
};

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
  RcOps<M16, X16, B> p{c, pc, v, 0, 0};
  // Bodies hand BRK and COP to the engine; their instances never run.
  if constexpr (OP != 0x00 && OP != 0x02) ops816::exec<(u32)OP>(p);
  if constexpr (!FUSED) recomp_insn_end(c, kRcCycles[OP] + p.xc);
  return p.st;
}
