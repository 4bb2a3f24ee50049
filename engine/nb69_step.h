// One native step: the mode check, the entry found through the table's index, then
// admit, mapping, budget, begin, the fetch time, the block, P rebuilt, the time
// charged, commit and end, in that order. The generated programs' step (the host's
// native_generated_step, engine/native_blocks.cpp) runs it against the bus table it is
// given, with the host's own callbacks called in place when that is the host's table;
// the run loop's prepared step runs it on a record it has just filled.
#pragma once
#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

#include "engine/native_blocks.h"
#include "guest/program_module.h"
#include "guest/cpu_state.h"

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

inline NativeBlockContext* nb69_context(const NativeBlockBus* bus) {
  // The bus is the context's first member (standard layout).
  return const_cast<NativeBlockContext*>(reinterpret_cast<const NativeBlockContext*>(bus));
}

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
  // The entries recent look-ups found, one slot for each few addresses (null: none),
  // each taken again only while it still carries the key asked for: a loop steps
  // through the same few entries.
  static constexpr u32 kRecent = 64;
  const NativeBlockInstruction* recent[kRecent] = {};
};
// The recent slot of a guest address (consecutive instructions fall in different slots).
inline u32 nb69_recent_slot(u32 pc24) { return (pc24 ^ pc24 >> 6) & (Nb69Index::kRecent - 1); }
constexpr u32 kNb69Indexes = 4;
inline Nb69Index g_nb69_index[kNb69Indexes];
inline u32 g_nb69_index_next;
inline Nb69Index* g_nb69_index_last;

inline u64 nb69_hash(u64 key) { return (key * 0x9E3779B97F4A7C15ull) >> 20; }

constexpr u64 nb69_key(u32 profile, u32 pc24, u32 m, u32 x, u32 e) {
  return (u64)profile << 27 | (u64)pc24 << 3 | (u64)m << 2 | (u64)x << 1 | (u64)e;
}

inline u64 nb69_entry_key(const NativeBlockInstruction& in) { return nb69_key(in.profile, in.pc24, in.m, in.x, in.e); }

// A new index of a table in place of the oldest.
[[gnu::noinline]] inline Nb69Index& nb69_index_make(const NativeBlockInstruction* t, u64 count) {
  Nb69Index& ix = g_nb69_index[g_nb69_index_next++ % kNb69Indexes];
  u64 size = 16;
  while (size < 2 * count) size *= 2;
  ix.table = t;
  ix.count = count;
  ix.mask = size - 1;
  ix.slots.assign(size, 0);
  for (const NativeBlockInstruction*& r : ix.recent) r = nullptr;
  for (u64 i = 0; i < count; i++) {
    const u64 key = nb69_entry_key(t[i]);
    u64 at = nb69_hash(key) & ix.mask;
    // The first entry of a key wins, as the table search finds it.
    while (ix.slots[at] && nb69_entry_key(t[ix.slots[at] - 1]) != key) at = (at + 1) & ix.mask;
    if (!ix.slots[at]) ix.slots[at] = (u32)(i + 1);
  }
  return *(g_nb69_index_last = &ix);
}

// The index of a table: the last one used, another one kept, or a new one in place
// of the oldest.
[[gnu::always_inline]] inline Nb69Index& nb69_index(const NativeBlockInstruction* t, u64 count) {
  Nb69Index* last = g_nb69_index_last;
  if (last && last->table == t && last->count == count) return *last;
  for (Nb69Index& ix : g_nb69_index)
    if (ix.table == t && ix.count == count) return *(g_nb69_index_last = &ix);
  return nb69_index_make(t, count);
}

// The entry of a key past its recent slot's (`recent`): the index's slots, then the table.
[[gnu::always_inline]] inline const NativeBlockInstruction* nb69_find_rest(Nb69Index& ix, const NativeBlockInstruction* t,
                                                                          u64 count, u64 key,
                                                                          const NativeBlockInstruction*& recent) {
  for (u64 at = nb69_hash(key) & ix.mask; ix.slots[at]; at = (at + 1) & ix.mask) {
    const NativeBlockInstruction* e = &t[ix.slots[at] - 1];
    if (nb69_entry_key(*e) == key) return recent = e;
  }
  u64 lo = 0, hi = count;
  while (lo < hi) {
    u64 mid = lo + (hi - lo) / 2;
    if (nb69_entry_key(t[mid]) < key) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && nb69_entry_key(t[lo]) == key ? &t[lo] : nullptr;
}

// The entry of a key, or null.
[[gnu::always_inline]] inline const NativeBlockInstruction* nb69_find(const NativeBlockInstruction* t, u64 count, u64 key) {
  if (!t || count == 0) return nullptr;
  Nb69Index& ix = nb69_index(t, count);
  const NativeBlockInstruction*& recent = ix.recent[nb69_recent_slot((u32)(key >> 3) & 0xFFFFFF)];
  if (recent && nb69_entry_key(*recent) == key) return recent;
  return nb69_find_rest(ix, t, count, key, recent);
}

// An entry and a location begin with the same fields (profile, address, mode), so one
// compare of those bytes says they are equal. Equal fields carry equal keys; with a
// location whose mode check has passed (address below 2^24, flags 0 or 1), different
// fields can carry the location's key only with an entry field out of range, which
// the key compare after this one still finds.
static_assert(offsetof(NativeBlockInstruction, pc24) == offsetof(NativeStepLocation, pc24) &&
                  offsetof(NativeBlockInstruction, profile) == offsetof(NativeStepLocation, profile) &&
                  offsetof(NativeBlockInstruction, m) == offsetof(NativeStepLocation, m) &&
                  offsetof(NativeBlockInstruction, x) == offsetof(NativeStepLocation, x) &&
                  offsetof(NativeBlockInstruction, e) == offsetof(NativeStepLocation, e) &&
                  offsetof(NativeStepLocation, profile) == 4 && offsetof(NativeStepLocation, m) == 8 &&
                  offsetof(NativeStepLocation, e) == 10 && offsetof(NativeStepLocation, reserved) == 11 &&
                  offsetof(NativeBlockInstruction, rom_offset) == 12,
              "an entry begins with a location's fields");
inline bool nb69_same_fields(const NativeBlockInstruction& in, const NativeStepLocation& loc) {
  // (The fourth byte after m, x and e is padding in both records: masked off.)
  u64 a, b;
  u32 c, d;
  std::memcpy(&a, &in, 8);
  std::memcpy(&b, &loc, 8);
  std::memcpy(&c, &in.m, 4);
  std::memcpy(&d, &loc.m, 4);
  return a == b && ((c ^ d) & 0xFFFFFF) == 0;
}

// The entry of a location (mode checked), as nb69_find finds its key.
[[gnu::always_inline]] inline const NativeBlockInstruction* nb69_find_at(const NativeBlockInstruction* t, u64 count,
                                                                        const NativeStepLocation& loc) {
  if (!t || count == 0) return nullptr;
  Nb69Index& ix = nb69_index(t, count);
  const NativeBlockInstruction*& recent = ix.recent[nb69_recent_slot(loc.pc24)];
  if (recent && nb69_same_fields(*recent, loc)) return recent;
  const u64 key = nb69_key(loc.profile, loc.pc24, loc.m, loc.x, loc.e);
  if (recent && nb69_entry_key(*recent) == key) return recent;
  return nb69_find_rest(ix, t, count, key, recent);
}

// The record's own part of the mode check, `flags` its flag word: every flag byte 0
// or 1, X and Y 8-bit in 8-bit index mode, and emulation mode with m and x set and S
// in page 1 (emulation mode has x = 1, so X and Y were checked before).
[[gnu::always_inline]] inline bool nb69_record_mode(const CpuState* cpu, u64 flags) {
  if ((flags & 0xFEFEFEFEFEFEFEFEull) | (cpu->d & 0xFE)) return false;  // a flag byte above 1
  if (cpu->x && (cpu->X | cpu->Y) > 0xFF) return false;
  if (cpu->e && (!cpu->m || !cpu->x || (cpu->S >> 8) != 0x01)) return false;
  return true;
}

[[gnu::always_inline]] inline bool nb69_mode(const CpuState* cpu, const NativeStepLocation* loc) {
  if (!cpu || !cpu->wram || loc->pc24 > 0xFFFFFF) return false;
  const u64 flags = nb69_flag_word(cpu);
  if (!nb69_record_mode(cpu, flags)) return false;
  // m, x and e are the word's low three bytes (0 or 1, so the location's must be too);
  // the location's stand side by side as well, before its reserved byte.
  u32 mode;
  std::memcpy(&mode, &loc->m, 4);
  mode &= 0xFFFFFF;
  if (cpu->PB != (loc->pc24 >> 16) || (flags & 0xFFFFFF) != mode) return false;
  return cpu->P == nb69_pack_p(cpu);
}

// The calls of a step through a bus table, each one the table's slot.
struct Nb69TableCalls {
  static constexpr bool kHostTable = false;
  const NativeBlockBus* bus;
  // The block's context, holding the table it receives.
  NativeBlockContext& context(NativeBlockContext& local, const NativeBlockBus* b) const {
    local.bus = *b;
    return local;
  }
  bool admit(const NativeBlockProgram* p, CpuState* c, const NativeBlockInstruction* e) const {
    return bus->admit(bus->user, p, c, e);
  }
  bool mapping(CpuState* c, const NativeBlockInstruction* e) const { return bus->mapping(bus->user, c, e); }
  // What e's fetch leaves.
  NativeFetch fetch(const NativeBlockInstruction* e) const { return native_fetch_of(e); }
  // Begin, then the fetched bytes' time over 6 master cycles each (`f` e's fetch): the
  // speed slot asked once per byte, in order.
  u64 begin(CpuState* c, const NativeBlockInstruction* e, u64 master, const NativeFetch& f) const {
    bus->begin(bus->user, c, e, master);
    u64 t = 0;
    for (u32 i = 0; i < f.bytes; i++) t += bus->speed(bus->user, (e->pc24 & 0xFF0000) | ((e->pc24 + i) & 0xFFFF)) - 6;
    return t;
  }
  void commit(CpuState* c, const NativeBlockInstruction* e, u64 start, u64 added, u8 wrote) const {
    bus->commit(bus->user, c, e, start, added, wrote);
  }
  void end(CpuState* c, const NativeBlockInstruction* e) const { bus->end(bus->user, c, e); }
};

// The step of `entry` once its admission, mapping and budget have held: begin, the
// fetch time, the block, P rebuilt, the time charged, commit and end.
template <class Calls>
[[gnu::always_inline]] inline void nb69_perform_admitted(NativeStepResult* result, const NativeBlockBus* bus,
                                                         CpuState* cpu, const NativeBlockInstruction* entry,
                                                         const NativeStepLocation& loc, const Calls& h) {
  NativeBlockContext local;
  NativeBlockContext& k = h.context(local, bus);
  k.entry = entry;
  k.start_master = cpu->master_clock;
  k.added_master = 0;
  k.cycles = entry->base_cycles;
  const NativeFetch f = h.fetch(entry);
  k.next_pc24 = f.next_pc24;
  k.status = 0;
  k.wrote = 0;
  const u64 fetch = h.begin(cpu, entry, k.start_master, f);
  cpu->instruction_start = k.start_master;
  cpu->open_bus = f.last_byte;
  entry->block(&k.bus, cpu, entry);
  // The blocks leave every flag byte 0 or 1 (the mode check saw them so before).
  cpu->P = nb69_pack_p(cpu);
  cpu->cpu_cycles += k.cycles;
  const u64 added = 6ull * k.cycles + fetch + k.added_master;
  cpu->master_clock += added;
  h.commit(cpu, entry, k.start_master, added, k.wrote);
  h.end(cpu, entry);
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

// The step of `entry`, found for `loc` (whose mode the caller has checked), with the
// calls `h` makes; `bus` is the table the block receives.
template <class Calls>
[[gnu::always_inline]] inline void nb69_perform(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                         CpuState* cpu, const NativeBlockInstruction* entry, const NativeStepLocation& loc, u64 budget,
                         const Calls& h) {
  if (!h.admit(program, cpu, entry)) return nb69_refuse(result, &loc, 3, 3);
  if (!h.mapping(cpu, entry)) return nb69_refuse(result, &loc, 3, 4);
  if (budget != 0 && !(budget - 1 >= cpu->master_clock)) return nb69_refuse(result, &loc, 1, 0);
  nb69_perform_admitted(result, bus, cpu, entry, loc, h);
}

// A step past its location's checks: the entry of the location and its P test, then
// the entry's step with the calls `h` makes.
template <class Calls>
[[gnu::always_inline]] inline void nb69_step_at(NativeStepResult* result, const NativeBlockProgram* program,
                                                const NativeBlockBus* bus, CpuState* cpu,
                                                const NativeStepLocation& loc, u64 budget, const Calls& h) {
  const NativeBlockInstruction* entry = nb69_find_at(program->instructions, program->instruction_count, loc);
  if (!entry) return nb69_refuse(result, &loc, 2, 0);
  if ((cpu->P & entry->p_mask) != entry->p_expected) return nb69_refuse(result, &loc, 3, 5);
  nb69_perform(result, program, bus, cpu, entry, loc, budget, h);
}

// A step: the location and table checks, the mode check, the entry of the location
// and its P test, then the entry's step with the calls `h` makes.
template <class Calls>
[[gnu::always_inline]] inline void nb69_step_with(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                           CpuState* cpu, const NativeStepLocation* location, u64 budget, const Calls& h) {
  if (!location) return nb69_refuse(result, location, 3, 1);
  const NativeStepLocation loc = *location;
  // (The host's own table has every slot.)
  if (!program || !bus ||
      (!Calls::kHostTable && (!bus->admit || !bus->mapping || !bus->read8 || !bus->write8 || !bus->speed ||
                              !bus->begin || !bus->commit || !bus->end)))
    return nb69_refuse(result, location, 3, 1);
  if (!nb69_mode(cpu, &loc) || loc.profile != program->profile) return nb69_refuse(result, &loc, 3, 2);
  nb69_step_at(result, program, bus, cpu, loc, budget, h);
}

// The step of a location made from the record itself: PB:PC `pc24`, the program's
// profile and the record's m, x and e, with P packed here from the flag bytes. So the
// location's mode is the record's and P its flags' packing by construction, and of
// nb69_mode only the record's own part and the bank are asked (each refusal the one
// nb69_step_with gives that location). The caller vouches for the program, the table
// and the record (none null) and for the table's slots.
template <class Calls>
[[gnu::always_inline]] inline void nb69_step_prepared(NativeStepResult* result, const NativeBlockProgram* program,
                                                      const NativeBlockBus* bus, CpuState* cpu, u32 pc24,
                                                      const Calls& h) {
  cpu->P = nb69_pack_p(cpu);
  NativeStepLocation loc{pc24, program->profile, cpu->m, cpu->x, cpu->e, 0};
  if (!cpu->wram || (pc24 >> 16) != cpu->PB || !nb69_record_mode(cpu, nb69_flag_word(cpu)))
    return nb69_refuse(result, &loc, 3, 2);
  nb69_step_at(result, program, bus, cpu, loc, 0, h);
}
