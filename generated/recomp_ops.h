// The definition of rc_op: every guest instruction as a translated body performs it,
// operand bytes given. The instruction itself is the interpreter's own
// (cpu65816/ops816.h), seen through the translated body's view below. Included only by
// generated/recomp_runtime_inline.h, whose users instantiate it for every opcode and
// width; generated code calls those instances.
#pragma once
#include "cpu65816/ops816.h"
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

// Whether an instruction reaches the bus beyond its own bytes (reads, writes, pushes
// and pulls), as its definition does in these widths.
template <bool M8, bool X8>
struct RcBusProbe : ops816::WidthCount<M8, X8, false> {
  bool bus = false;
  constexpr u8 rd(u32) { bus = true; return 0; }
  constexpr void wr(u32, u8) { bus = true; }
  constexpr u16 rd16(u32, u32) { bus = true; return 0; }
  constexpr void wr16(u32, u32, u16, bool) { bus = true; }
};
template <u32 OP, bool M8, bool X8>
constexpr bool rc_touches_bus() {
  if constexpr (OP == 0x00 || OP == 0x02) {
    return true;  // handed to the engine
  } else {
    ops816::WidthRecord r{};
    r.m = M8;
    r.x = X8;
    RcBusProbe<M8, X8> v{{&r, 0, 0, 0}};
    ops816::exec<OP>(v);
    return v.bus;
  }
}
static_assert(!rc_touches_bus<0xE8, true, true>() && !rc_touches_bus<0xA9, false, true>() &&
              !rc_touches_bus<0xD0, true, true>() && rc_touches_bus<0x85, true, true>() &&
              rc_touches_bus<0x48, true, true>() && rc_touches_bus<0xA5, true, true>());

// Where the body goes on after the instruction at pc (for those that can carry a run
// on: a taken branch or JMP to its target, the rest to the next instruction).
template <int OP>
__attribute__((always_inline)) inline u16 rc_next_pc(u16 pc, u32 n, u32 v, u32 st) {
  if constexpr (OP == 0x4C) return (u16)v;
  if constexpr (OP == 0x82) return (u16)(pc + 3 + (u16)v);
  if constexpr (OP == 0x80) return (u16)(pc + 2 + (u16)(i8)(u8)v);
  if constexpr ((OP & 0x1F) == 0x10)
    if (st & kRcTaken) return (u16)(pc + 2 + (u16)(i8)(u8)v);
  return (u16)(pc + n);
}

// FUSED: the instruction of a fused body, which charges and checkpoints its runs
// itself: no checkpoint, no instruction bytes on the bus (only their open-bus byte), the
// bus called directly, no commit.
template <int OP, bool M16, bool X16, bool FUSED>
u32 rc_op(CpuState* c, u16 pc, u32 v) {
  using B = std::conditional_t<FUSED, RcDirectBus, RcTimedBus>;
  [[maybe_unused]] const bool may_idle = !(v & kRcNoIdle);
  [[maybe_unused]] const u32 run_bits = v & (kRcRunGoesOn | kRcRunTakenOn);
  [[maybe_unused]] const bool opens = v & kRcRunOpens;
  v &= 0xFFFFFF;
  constexpr u32 n = rc_insn_length(OP, M16, X16);
  const u8 last = n == 1 ? (u8)OP : (u8)(v >> (8 * (n - 2)));
  [[maybe_unused]] u32 check = kRcRunNone;
  [[maybe_unused]] constexpr bool kBus = rc_touches_bus<(u32)OP, !M16, !X16>();
  if constexpr (!FUSED) {
    check = recomp_run_checkpoint(c, pc, may_idle, opens);
    if (check == kRcRunYield) return kRcYield;
    rc_begin(c, pc, n, last, kBus);
  } else {
    // The instruction's bytes are not read, but its last byte is what an open-bus
    // read during it sees (BIT $4210 takes V from it), as on the console.
    c->open_bus = last;
  }
  RcOps<M16, X16, B> p{c, pc, v, 0, 0};
  // Bodies hand BRK and COP to the engine; their instances never run.
  if constexpr (OP != 0x00 && OP != 0x02) ops816::exec<(u32)OP>(p);
  if constexpr (!FUSED) {
    constexpr bool kCond = (OP & 0x1F) == 0x10;
    const bool goes_on = run_bits & (kCond && (p.st & kRcTaken) ? kRcRunTakenOn : kRcRunGoesOn);
    recomp_run_insn_end(c, kRcCycles[OP] + p.xc, check, goes_on, rc_next_pc<OP>(pc, n, v, p.st), kBus);
  }
  return p.st;
}
