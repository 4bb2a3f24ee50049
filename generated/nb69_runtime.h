// The shared part of every native-block program: the per-instruction context, the
// step and run functions, the mode check, the two 16-bit access helpers and the
// instruction semantics that the generated blocks instantiate with their constants.
// Each generated program includes this header once, so every program carries its
// own file-local copies (everything here is static or a template in an unnamed
// namespace), but for the step, which is the host's one native_generated_step.
// Blocks follow the interpreter's instruction semantics exactly: a step leaves the
// machine as the interpreter's step of the same instruction would.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>

#include "engine/native_blocks.h"
#include "cpu65816/ops816.h"
#include "engine/nb69_step.h"
#include "guest/program_module.h"
#include "cpu65816/recomp_isa.h"
#include "guest/cpu_state.h"

namespace {

// --- opcode facts, shared by the generator and the blocks

// Opcodes the programs hold no block for (the interpreter performs them): STP, whose
// stopped processor is the interpreter's own state, consulted before every later step.
constexpr bool nb69_opcode_absent(u32 op) { return op == 0xDB; }

// Cycles of the instruction in this mode without the run-time extras: the base count
// and what the instruction adds for its widths and mode (cpu65816/ops816.h works those
// out from the instruction itself). A template, so that only the code that asks pays
// for the tables.
template <class = void>
inline constexpr std::array<std::array<u8, 256>, 8> kNb69WidthCycles = {
    ops816::width_cycle_table<false, false, false>(), ops816::width_cycle_table<false, false, true>(),
    ops816::width_cycle_table<false, true, false>(),  ops816::width_cycle_table<false, true, true>(),
    ops816::width_cycle_table<true, false, false>(),  ops816::width_cycle_table<true, false, true>(),
    ops816::width_cycle_table<true, true, false>(),   ops816::width_cycle_table<true, true, true>()};
template <class T = void>
constexpr u32 nb69_base_cycles(u32 op, u32 m, u32 x, u32 e) {
  return kRcCycles[op & 0xFF] + kNb69WidthCycles<T>[(m & 1) << 2 | (x & 1) << 1 | (e & 1)][op & 0xFF];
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

// Opcodes whose block is exact in emulation mode whatever their operand: no branches
// and no return from interrupt.
constexpr bool nb69_emulation_ok(u32 op) { return !nb69_is_cond_branch(op) && op != 0x40 && op != 0x80; }

// Whether the instruction at `pc` gets an emulation-mode entry. A conditional branch
// does where its target lies in the page of the next instruction: the block's rule
// adds a cycle for a taken branch across a page in emulation mode and the
// interpreter's does not, so only such a branch is left to the interpreter. BRA takes
// no extra cycle in either. RTI is never compiled in emulation mode.
constexpr bool nb69_emulation_entry_ok(u32 op, u32 pc, u32 operand) {
  if (op == 0x80) return true;
  if (!nb69_is_cond_branch(op)) return nb69_emulation_ok(op);
  const u32 next = (pc + 2) & 0xFFFF, target = (next + (u32)(i32)(i8)(u8)operand) & 0xFFFF;
  return ((next ^ target) & 0xFF00) == 0;
}

// --- the helpers every block uses

inline u8 cpu_mirrors_to_p(const CpuState* c) {
  return (u8)((c->n ? 0x80 : 0) | (c->v ? 0x40 : 0) | (c->m ? 0x20 : 0) | (c->x ? 0x10 : 0) |
              (c->d ? 0x08 : 0) | (c->i ? 0x04 : 0) | (c->z ? 0x02 : 0) | (c->c ? 0x01 : 0));
}

// A data access's time is the console's speed of its address (what the bus's speed
// slot answers too: the step asks that slot for the fetched bytes, the block reads
// the same table for its data bytes, each taken at the moment of the access).
inline u8 nb69_read(NativeBlockContext* k, CpuState* c, u32 a) {
  a &= 0xFFFFFF;
  u32 s = cpu_region_speed(a);
  u8 v = k->bus.read8(k->bus.user, c, a);
  k->added_master += s - 6;
  c->open_bus = v;
  return v;
}
inline void nb69_write(NativeBlockContext* k, CpuState* c, u32 a, u8 v) {
  a &= 0xFFFFFF;
  u32 s = cpu_region_speed(a);
  k->bus.write8(k->bus.user, c, a, v);
  k->added_master += s - 6;
  c->open_bus = v;
  k->wrote = 1;
}
// The host's own word slots decline any pair but an I/O word (cpu_io_word), and a
// reversed write, having done nothing but their capability test, which the byte
// accesses that follow make first thing: such a pair goes to the byte accesses at once.
inline bool nb69_host_declines_read16(const NativeBlockBus& bus, u32 lo, u32 hi) {
  return bus.read16 == native_host_read16 && !cpu_io_word(lo, hi);
}
inline bool nb69_host_declines_write16(const NativeBlockBus& bus, u32 lo, u32 hi, bool high_first) {
  return bus.write16 == native_host_write16 && (high_first || !cpu_io_word(lo, hi));
}
inline u16 nb69_read_pointer(NativeBlockContext* k, CpuState* c, u32 lo, u32 hi) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (k->bus.read16 && !nb69_host_declines_read16(k->bus, lo, hi)) {
    u16 v = 0;
    if (k->bus.read16(k->bus.user, c, lo, hi, &v)) {
      k->added_master += (cpu_region_speed(lo) - 6) + (cpu_region_speed(hi) - 6);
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
  if (k->bus.write16 && !nb69_host_declines_write16(k->bus, lo, hi, high_first) &&
      k->bus.write16(k->bus.user, c, lo, hi, v, high_first)) {
    k->added_master += (cpu_region_speed(lo) - 6) + (cpu_region_speed(hi) - 6);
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

// A block's view of the processor (cpu65816/ops816.h): the operand bytes and the
// instruction's address are the block's constants, emulation mode the entry's; every
// data access goes through the program's bus and adds its speed over 6 master cycles;
// the cycles fixed by opcode and mode are the entry's base cycles, so only the run-time
// extras count here; a control transfer leaves the next instruction's address.
template <u32 E>
struct Nb69 {
  CpuState* c;
  NativeBlockContext* k;
  u32 pc;       // the instruction's address
  u32 operand;  // the operand bytes, little-endian

  u8& pbr() { return c->PB; }
  u8& dbr() { return c->DB; }
  bool m8() const { return c->m; }
  bool x8() const { return c->x; }
  static constexpr bool emu() { return E != 0; }

  u8 rd(u32 a) { return nb69_read(k, c, a); }
  void wr(u32 a, u8 v) { nb69_write(k, c, a, v); }
  u16 rd16(u32 lo, u32 hi) { return nb69_read_pointer(k, c, lo, hi); }
  void wr16(u32 lo, u32 hi, u16 v, bool high_first) { nb69_write_pair(k, c, lo, hi, v, high_first); }

  u8 op8() const { return (u8)operand; }
  u16 op16() const { return (u16)operand; }
  u32 op24() const { return operand & 0xFFFFFF; }
  u32 imm(bool wide) const { return wide ? (operand & 0xFFFF) : (operand & 0xFF); }
  void skip1() {}
  u16 pc_after(u32 length) const { return (u16)(pc + length); }

  void cyc_width(u32) {}  // in the entry's base cycles
  void cyc_run(u32 n) { k->cycles += n; }

  u8 get_p() const { return cpu_mirrors_to_p(c); }
  void set_p(u8 p) { cpu_state_set_p(c, p); }

  void jump(u32 t) {
    c->PB = (u8)(t >> 16);
    k->next_pc24 = t & 0xFFFFFF;
  }
  void call(u32 t) { jump(t); }
  void jump_computed(u32 t) { jump(t); }
  void branch(u32 t) { k->next_pc24 = t & 0xFFFFFF; }
  void ret(u32 t, u16) { jump(t); }
  void rti(u16 ra) { k->next_pc24 = (u32)c->PB << 16 | ra; }
  void repeat() { k->next_pc24 = pc; }
  void wai() {}  // the step ends here; the engine sees the opcode and waits for an interrupt
  void stp() {}
  void on_brk() {}
  // The main processor's interpreter runs the title's rule: PEA #$C2AE clears Y.
  static constexpr bool pea_rule() { return true; }
};

// One instruction: the generated blocks call this with constants for every argument
// but the state, so the compiler keeps only the opcode's own path.
template <u32 OP, u32 E>
inline void nb69_exec(CpuState* c, NativeBlockContext* k, u32 pc, u32 operand) {
  Nb69<E> s{c, k, pc, operand};
  ops816::exec<OP>(s);
}

// --- the mode check, the step and the run

// The record's step: one definition in the host for every program, so the host knows
// a generated program's step (native_generated_step: the host's own table has its
// callbacks called in place, any other table its slots).
[[maybe_unused]] constexpr NativeStepFn nb69_step = native_generated_step;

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
