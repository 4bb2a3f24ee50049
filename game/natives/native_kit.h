// What every hooked native routine module shares: its switches and exit report,
// the flag and ALU helpers, one guest instruction's timing (open bus, cycles, the
// region charge per data byte), timed accesses on the bus and through the engine's
// source accessors, the stack checks of a witness, mapping checks over ROM code
// and hook registration. A module keeps its own state; nothing here holds any.
#pragma once
#include <cstdlib>
#include <cstring>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/types.h"

namespace native_kit {

// ---- switches and the report
// How an enable variable turns its module on.
enum class SwitchRule : u8 {
  kAuto,     // on when unset, "auto" or "on"
  kOn,       // on when unset or "on"
  kNotZero,  // on unless exactly "0"
};
// Whether `value` (null = unset) turns a module on under `rule`.
bool switch_on(const char* value, SwitchRule rule);
// The report switch: on only for exactly "1".
bool report_on(const char* value);

struct Switches {
  int enabled = -1;  // -1 until read, then 0 or 1
  bool report = false;
  bool report_registered = false;  // survives a reset: atexit runs it once
};
// Reads the switches the first time (enabled -1) and registers `report` with
// atexit once when the report switch is on. Later calls change nothing.
void switches_read(Switches* s, const char* name, SwitchRule rule, const char* report_name, void (*report)());

// ---- flags and ALU
inline void sync_p(CpuState* c) { c->P = cpu_state_pack_p(c); }
// Z and N from a value of the width given by its sign bit (0x80 or 0x8000).
inline void nz(CpuState* c, u32 value, u32 sign) {
  c->z = (value & (sign * 2 - 1)) == 0;
  c->n = (value & sign) != 0;
  sync_p(c);
}
// Loads A in the current width (the high byte kept with m = 1).
inline void a(CpuState* c, u16 value) {
  if (c->m) {
    c->A = (u16)((c->A & 0xFF00) | (value & 0xFF));
    nz(c, value, 0x80);
  } else {
    c->A = value;
    nz(c, value, 0x8000);
  }
}
inline u32 m_sign(const CpuState* c) { return c->m ? 0x80 : 0x8000; }
// Loads the 16-bit X or Y (the routines run with x = 0), with N and Z.
inline void load_x(CpuState* c, u32 value) {
  c->X = (u16)value;
  nz(c, c->X, 0x8000);
}
inline void load_y(CpuState* c, u32 value) {
  c->Y = (u16)value;
  nz(c, c->Y, 0x8000);
}
// C = left >= right, Z and N from left - right, all in the width of `sign`.
inline void cmp(CpuState* c, u32 left, u32 right, u32 sign) {
  const u32 mask = sign * 2 - 1;
  left &= mask;
  right &= mask;
  c->c = left >= right;
  nz(c, (left - right) & mask, sign);
}
// Binary ADC in the current width (the routines never run it with D set).
inline void adc(CpuState* c, u16 value) {
  const u32 mask = c->m ? 0xFF : 0xFFFF, sign = m_sign(c);
  const u32 acc = c->A & mask, v = value & mask, sum = acc + v + (c->c ? 1 : 0);
  c->c = sum > mask;
  c->v = ((~(acc ^ v) & (acc ^ sum)) & sign) != 0;
  const u32 r = sum & mask;
  if (c->m) c->A = (u16)((c->A & 0xFF00) | r);
  else c->A = (u16)r;
  nz(c, r, sign);
}
// After REP, SEP or PLP: the flag bytes from P (X and Y high bytes cleared with x).
inline void p_to_mirrors(CpuState* c, u8 p) { cpu_state_unpack_p(c, p); }

// ---- one instruction's timing
inline u32 lorom_offset(u32 pc) { return ((pc >> 16) & 0x7F) << 15 | (pc & 0x7FFF); }
inline u32 same_bank(u32 pc, u32 add) { return (pc & 0xFF0000) | ((pc + add) & 0xFFFF); }
// Starts one instruction of n bytes and c cycles at pc: records the start clock
// as the instruction start (what a source commit is given), sets the open bus to
// the instruction's last byte and charges 6 * c + 2 * n (all covered code runs
// from 8-cycle ROM). Returns the start clock.
inline u64 begin(CpuState* cpu, const u8* rom, u32 pc, u32 n, u32 c) {
  const u64 start = cpu->master_clock;
  cpu->instruction_start = start;
  cpu->open_bus = rom[lorom_offset(same_bank(pc, n - 1))];
  cpu->cpu_cycles += c;
  cpu->master_clock += 6 * (u64)c + 2 * (u64)n;
  return start;
}
// The same for an instruction committed with cpu_instruction_timing_commit;
// returns the PC after it.
inline u32 start(CpuState* cpu, const u8* rom, u32 pc, u32 n, u32 c) {
  begin(cpu, rom, pc, n, c);
  return same_bank(pc, n);
}
// The data access at a 24-bit address costs its region's speed instead of 6.
inline void charge(CpuState* cpu, u32 address24) { cpu->master_clock += cpu_region_speed(address24) - 6; }
inline u32 addr24(u8 bank, u16 address) { return (u32)bank << 16 | address; }
// Target of the conditional branch at pc (PC + 2 + the signed offset, in its bank).
inline u32 branch_target(const u8* rom, u32 pc) {
  return same_bank(pc, 2 + (u32)(i32)(i8)rom[lorom_offset(same_bank(pc, 1))]);
}
inline u32 branch_cycles(bool taken) { return taken ? 3 : 2; }
// Starts the conditional branch at pc (2 cycles, 3 when taken); returns the PC
// it goes to.
inline u32 branch(CpuState* cpu, const u8* rom, u32 pc, bool taken) {
  begin(cpu, rom, pc, 2, branch_cycles(taken));
  return taken ? branch_target(rom, pc) : same_bank(pc, 2);
}

// ---- timed accesses on the bus (each byte charged, then the plain access)
inline u8 read8_timed(CpuState* cpu, u8 bank, u16 address) {
  charge(cpu, addr24(bank, address));
  return cpu_read8(cpu, bank, address);
}
inline void write8_timed(CpuState* cpu, u8 bank, u16 address, u8 value) {
  charge(cpu, addr24(bank, address));
  cpu_write8(cpu, bank, address, value);
}
inline u16 read16_timed(CpuState* cpu, u8 bank, u16 address) {
  charge(cpu, addr24(bank, address));
  charge(cpu, addr24(bank, (u16)(address + 1)));
  return cpu_read16(cpu, bank, address);
}
inline void write16_timed(CpuState* cpu, u8 bank, u16 address, u16 value) {
  charge(cpu, addr24(bank, address));
  charge(cpu, addr24(bank, (u16)(address + 1)));
  cpu_write16(cpu, bank, address, value);
}

// ---- through the engine's source accessors (abort when the context is gone; every
// data byte of a hooked step comes through here, so they are expanded in place)
inline u8 read8(CpuState* cpu, u32 address24) {
  u8 v = 0;
  charge(cpu, address24);
  if (!interp_bridge_source_read8(cpu, address24, &v)) std::abort();
  return v;
}
inline void write8(CpuState* cpu, u32 address24, u8 value) {
  charge(cpu, address24);
  if (!interp_bridge_source_write8(cpu, address24, value)) std::abort();
}
// A word at `low` and `high` (the caller says where the second byte lies), both
// bytes charged.
inline u16 read16(CpuState* cpu, u32 low, u32 high) {
  u16 v = 0;
  charge(cpu, low);
  charge(cpu, high);
  if (!interp_bridge_source_read16(cpu, low, high, &v)) std::abort();
  return v;
}
inline void write16(CpuState* cpu, u32 low, u32 high, u16 value) {
  charge(cpu, low);
  charge(cpu, high);
  if (!interp_bridge_source_write16(cpu, low, high, value)) std::abort();
}
// The same for a step whose hook asked the source API at its top and which commits
// through commit_source, which asks again (see bridge_source_read16_asked).
inline u8 read8_asked(CpuState* cpu, u32 address24) {
  charge(cpu, address24);
  if (address24 > 0xFFFFFF) std::abort();
  return bridge_bus_read_untimed(cpu, address24);
}
inline void write8_asked(CpuState* cpu, u32 address24, u8 value) {
  charge(cpu, address24);
  if (address24 > 0xFFFFFF) std::abort();
  bridge_bus_write_untimed(cpu, address24, value);
}
inline u16 read16_asked(CpuState* cpu, u32 low, u32 high) {
  charge(cpu, low);
  charge(cpu, high);
  if (low > 0xFFFFFF || high > 0xFFFFFF) std::abort();
  return bridge_source_read16_asked(cpu, low, high);
}
inline void write16_asked(CpuState* cpu, u32 low, u32 high, u16 value) {
  charge(cpu, low);
  charge(cpu, high);
  if (low > 0xFFFFFF || high > 0xFFFFFF) std::abort();
  bridge_source_write16_asked(cpu, low, high, value);
}
// 8 or 16 bits by the m flag, every byte charged; the word at address and the
// next address in the bank.
u16 readm(CpuState* cpu, u32 address24);
void writem(CpuState* cpu, u32 address24, u16 value);
// The guest stack in bank 0: push writes high then low, pull reads low then high.
void push(CpuState* cpu, u16 value);
u16 pull(CpuState* cpu);
// Commits one performed instruction through the source API; abort when refused.
inline void commit_source(CpuState* cpu, u64 start, bool wrote) {
  if (!interp_bridge_commit_source_opcode(cpu, start, wrote)) std::abort();
}
// The same for a step whose hook asked the source API at its top and whose bytes went
// through the _asked accessors: the commit does not ask again. (It ends every hooked
// step of the one-instruction modules: expanded in place.)
[[gnu::always_inline]] inline void commit_source_asked(CpuState* cpu, u64 start, bool wrote) {
  if (!interp_bridge_commit_source_opcode_asked(cpu, start, wrote)) std::abort();
}

// ---- rows by PC
// A module's rows indexed by PC over [first, first + kSpan): each PC names its row
// (1 + its index, 0 for none), so a hook call finds its row with one look. Made at
// compile time (a row outside the span does not compile); `fits` says no PC is
// named twice and there are fewer than 256 rows.
template <class Row, u32 kSpan>
struct PcRowIndex {
  const Row* rows;
  u32 count, first;
  u8 at[kSpan];
  constexpr PcRowIndex(const Row* r, u32 n, u32 first_pc) : rows(r), count(n), first(first_pc), at{} {
    for (u32 i = 0; i < n; i++) at[r[i].pc - first_pc] = (u8)(i + 1);
  }
  constexpr bool fits() const {
    if (count >= 256) return false;
    for (u32 i = 0; i < count; i++)
      if (at[rows[i].pc - first] != i + 1) return false;
    return true;
  }
  [[gnu::always_inline]] constexpr const Row* find(u32 pc) const {
    const u32 k = pc - first;
    if (k >= kSpan) return nullptr;
    const u8 i = at[k];
    return i ? &rows[i - 1] : nullptr;
  }
  // The row where it applies under m (a row of either width, m < 0, applies under
  // both), and the row at pc so.
  [[gnu::always_inline]] static constexpr const Row* under(const Row* row, u8 m) {
    return row && (row->m < 0 || row->m == (i8)m) ? row : nullptr;
  }
  [[gnu::always_inline]] constexpr const Row* find(u32 pc, u8 m) const { return under(find(pc), m); }
};

// ---- witnesses
// The stack byte at S + 1 + i in the low work RAM.
inline u8 stack_byte(const u8* wram, u16 s, u32 i) { return wram[(u16)(s + 1 + i) & 0x1FFF]; }
inline void stack_copy(const u8* wram, u16 s, u8* out, u32 n) {
  for (u32 i = 0; i < n; i++) out[i] = stack_byte(wram, s, i);
}
// Whether the n bytes at a and at b agree, a word at a time: a length between two word
// sizes is compared as two overlapping words of the smaller (no byte outside the n is
// read).
template <class W>
[[gnu::always_inline]] inline bool word_agrees(const u8* a, const u8* b) {
  W x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return x == y;
}
[[gnu::always_inline]] inline bool bytes_agree(const u8* a, const u8* b, u32 n) {
  for (; n > 8; a += 8, b += 8, n -= 8)
    if (!word_agrees<u64>(a, b)) return false;
  if (n >= 4) return word_agrees<u32>(a, b) && word_agrees<u32>(a + n - 4, b + n - 4);
  if (n >= 2) return word_agrees<u16>(a, b) && word_agrees<u16>(a + n - 2, b + n - 2);
  return n == 0 || *a == *b;
}
[[gnu::always_inline]] inline bool stack_holds(const u8* wram, u16 s, const u8* bytes, u32 n) {
  // (The common witness, short of $2000: one run, no wrap.)
  if ((u32)s + n <= 0x1FFF) return bytes_agree(wram + s + 1, bytes, n);
  for (u32 i = 0; i < n; i++)
    if (stack_byte(wram, s, i) != bytes[i]) return false;
  return true;
}
// The four bytes at S + 1 as one word, the first lowest: for a witness of at most
// three bytes armed with S at most $1FFC (none of them wraps, and the fourth byte
// read still lies in the work RAM), compared under its mask in one go.
inline u32 stack_word(const u8* wram, u16 s) {
  u32 w;
  std::memcpy(&w, wram + s + 1, 4);
  return w;
}
// Every byte of [first, last] (one bank) maps to its LoROM offset.
bool rom_code_mapped(u32 first, u32 last);
// Whether the loaded board's mapping is fixed by the load (SA-1 and S-DD1 boards move
// their banks at run time).
bool board_mapping_fixed();

// ---- hooks
// Registers `fn` at every PC; with `abort_on_failure` a full hook table ends the
// process, otherwise failures are ignored.
void register_hooks(const u32* pcs, u32 count, PreOpcodeHookFn fn, bool abort_on_failure);
// A module registers its hooks again every frame, where they stand already. Only a
// clearing or a replacement takes a hook away (each makes a new removal count), so
// hooks of `fn` at the PCs all registered while the count stood are standing still
// while it stands, whatever other modules added since: `registration_stands` says so
// for the same PCs in the same order (then adding them again would change nothing),
// `registration_keep` notes them after they were all registered.
bool registration_stands(const u32* pcs, u32 count, PreOpcodeHookFn fn);
void registration_keep(const u32* pcs, u32 count, PreOpcodeHookFn fn);

// Names the performing instruction to WRAM read filters for its lifetime.
class WramContextScope {
 public:
  WramContextScope(const CpuState* cpu, u32 pc)
      : ctx_{pc, cpu->S, cpu->Y, cpu->PB, cpu->m, cpu->x, cpu->e, 1}, previous_(cpu_swap_wram_read_context(&ctx_)) {}
  ~WramContextScope() { cpu_swap_wram_read_context(previous_); }
  WramContextScope(const WramContextScope&) = delete;
  WramContextScope& operator=(const WramContextScope&) = delete;

 private:
  WramReadContext ctx_;
  const WramReadContext* previous_;
};

}  // namespace native_kit
