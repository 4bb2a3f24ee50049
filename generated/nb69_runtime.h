// The shared part of every native-block program: the per-instruction context, the
// step and run functions, the mode check, the two 16-bit access helpers and the
// instruction semantics that the generated blocks instantiate with their constants.
// Each generated program includes this header once, so every program carries its
// own file-local copies (everything here is static or a template in an unnamed
// namespace). Blocks follow the interpreter's instruction semantics exactly: a step
// leaves the machine as the interpreter's step of the same instruction would.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/native_blocks.h"
#include "engine/ops816.h"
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

// A hash index over one instruction table, made at the table's first step and
// shared by every program of the process (a few tables at a time). The steps take
// an entry from it only after checking that the entry carries the key, and search
// the table itself when the index has no such entry, so a table changed after its
// index was made is still searched right.
struct Nb69Index {
  const NativeBlockInstruction* table = nullptr;
  u64 count = 0;
  u64 mask = 0;
  std::vector<u32> slots;  // entry index + 1; 0 = free
};
constexpr u32 kNb69Indexes = 4;
inline Nb69Index g_nb69_index[kNb69Indexes];
inline u32 g_nb69_index_next;
inline Nb69Index* g_nb69_index_last;

inline u64 nb69_hash(u64 key) { return (key * 0x9E3779B97F4A7C15ull) >> 20; }

namespace {

// --- opcode facts, shared by the generator and the blocks

// Opcodes the programs hold no block for (the interpreter performs them): STP, whose
// stopped processor is the interpreter's own state, consulted before every later step.
constexpr bool nb69_opcode_absent(u32 op) { return op == 0xDB; }

// Cycles of the instruction in this mode without the run-time extras: the base count
// and what the instruction adds for its widths and mode (engine/ops816.h works those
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

// Emulation-mode entries are compiled only for instructions whose block is exact in
// that mode without page-boundary timing: no branches and no return from interrupt.
constexpr bool nb69_emulation_ok(u32 op) { return !nb69_is_cond_branch(op) && op != 0x40 && op != 0x80; }

constexpr u64 nb69_key(u32 profile, u32 pc24, u32 m, u32 x, u32 e) {
  return (u64)profile << 27 | (u64)pc24 << 3 | (u64)m << 2 | (u64)x << 1 | (u64)e;
}

inline u64 nb69_entry_key(const NativeBlockInstruction& in) { return nb69_key(in.profile, in.pc24, in.m, in.x, in.e); }

// The index of a table: the last one used, another one kept, or a new one in place
// of the oldest.
inline const Nb69Index& nb69_index(const NativeBlockInstruction* t, u64 count) {
  Nb69Index* last = g_nb69_index_last;
  if (last && last->table == t && last->count == count) return *last;
  for (Nb69Index& ix : g_nb69_index)
    if (ix.table == t && ix.count == count) return *(g_nb69_index_last = &ix);
  Nb69Index& ix = g_nb69_index[g_nb69_index_next++ % kNb69Indexes];
  u64 size = 16;
  while (size < 2 * count) size *= 2;
  ix.table = t;
  ix.count = count;
  ix.mask = size - 1;
  ix.slots.assign(size, 0);
  for (u64 i = 0; i < count; i++) {
    const u64 key = nb69_entry_key(t[i]);
    u64 at = nb69_hash(key) & ix.mask;
    // The first entry of a key wins, as the table search finds it.
    while (ix.slots[at] && nb69_entry_key(t[ix.slots[at] - 1]) != key) at = (at + 1) & ix.mask;
    if (!ix.slots[at]) ix.slots[at] = (u32)(i + 1);
  }
  return *(g_nb69_index_last = &ix);
}

// The entry of a key, or null.
inline const NativeBlockInstruction* nb69_find(const NativeBlockInstruction* t, u64 count, u64 key) {
  if (!t || count == 0) return nullptr;
  const Nb69Index& ix = nb69_index(t, count);
  for (u64 at = nb69_hash(key) & ix.mask; ix.slots[at]; at = (at + 1) & ix.mask) {
    const NativeBlockInstruction* e = &t[ix.slots[at] - 1];
    if (nb69_entry_key(*e) == key) return e;
  }
  u64 lo = 0, hi = count;
  while (lo < hi) {
    u64 mid = lo + (hi - lo) / 2;
    if (nb69_entry_key(t[mid]) < key) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && nb69_entry_key(t[lo]) == key ? &t[lo] : nullptr;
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
inline u16 nb69_read_pointer(NativeBlockContext* k, CpuState* c, u32 lo, u32 hi) {
  lo &= 0xFFFFFF;
  hi &= 0xFFFFFF;
  if (k->bus.read16) {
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
  if (k->bus.write16 && k->bus.write16(k->bus.user, c, lo, hi, v, high_first)) {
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

// A block's view of the processor (engine/ops816.h): the operand bytes and the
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

// The flag bytes m, x, e, n, v, z, c and i stand side by side in CpuState (d after
// them): one word holds the eight, a multiply gathers their low bits into one byte
// (m in bit 0 ... i in bit 7) and a table turns that into P's bits.
static_assert(offsetof(CpuState, x) == offsetof(CpuState, m) + 1 && offsetof(CpuState, e) == offsetof(CpuState, m) + 2 &&
                  offsetof(CpuState, n) == offsetof(CpuState, m) + 3 &&
                  offsetof(CpuState, v) == offsetof(CpuState, m) + 4 &&
                  offsetof(CpuState, z) == offsetof(CpuState, m) + 5 &&
                  offsetof(CpuState, c) == offsetof(CpuState, m) + 6 &&
                  offsetof(CpuState, i) == offsetof(CpuState, m) + 7,
              "the flag bytes are read as one word");
inline constexpr std::array<u8, 256> kNb69GatheredToP = [] {
  std::array<u8, 256> t{};
  for (u32 g = 0; g < 256; g++)
    t[g] = (u8)((g & 1) << 5 | (g >> 1 & 1) << 4 | (g >> 3 & 1) << 7 | (g >> 4 & 1) << 6 | (g >> 5 & 1) << 1 |
                (g >> 6 & 1) | (g >> 7 & 1) << 2);
  return t;
}();
inline u64 nb69_flag_word(const CpuState* c) {
  u64 w;
  std::memcpy(&w, &c->m, sizeof w);
  return w;
}
// P of flag bytes that are each 0 or 1.
inline u8 nb69_pack_p(const CpuState* c) {
  return (u8)(kNb69GatheredToP[(nb69_flag_word(c) * 0x0102040810204080ull) >> 56] | c->d << 3);
}

inline bool nb69_mode(const CpuState* cpu, const NativeStepLocation* loc) {
  if (!cpu || !cpu->wram || loc->pc24 > 0xFFFFFF) return false;
  const u64 flags = nb69_flag_word(cpu);
  if ((flags & 0xFEFEFEFEFEFEFEFEull) | (cpu->d & 0xFE)) return false;  // a flag byte above 1
  // m, x and e are the word's low three bytes (so the location's are 0 or 1 too).
  const u32 mode = (u32)loc->m | (u32)loc->x << 8 | (u32)loc->e << 16;
  if (cpu->PB != (loc->pc24 >> 16) || (flags & 0xFFFFFF) != mode) return false;
  if (cpu->x && (cpu->X | cpu->Y) > 0xFF) return false;
  if (cpu->P != nb69_pack_p(cpu)) return false;
  // (Emulation mode has x = 1, so X and Y were checked above.)
  if (cpu->e && (!cpu->m || !cpu->x || (cpu->S >> 8) != 0x01)) return false;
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
  if (!location) return nb69_refuse(result, location, 3, 1);
  const NativeStepLocation loc = *location;
  if (!program || !bus || !bus->admit || !bus->mapping || !bus->read8 || !bus->write8 ||
      !bus->speed || !bus->begin || !bus->commit || !bus->end)
    return nb69_refuse(result, location, 3, 1);
  if (!nb69_mode(cpu, &loc) || loc.profile != program->profile) return nb69_refuse(result, &loc, 3, 2);
  const NativeBlockInstruction* entry =
      nb69_find(program->instructions, program->instruction_count, nb69_key(loc.profile, loc.pc24, loc.m, loc.x, loc.e));
  if (!entry) return nb69_refuse(result, &loc, 2, 0);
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
  // The blocks leave every flag byte 0 or 1 (the mode check saw them so before).
  cpu->P = nb69_pack_p(cpu);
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
