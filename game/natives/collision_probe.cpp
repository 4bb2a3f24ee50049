// The collision probe, one instruction per hook call. The pending record is
// armed at the actor loop's JSR $9BCE (m = 1, X a slot offset); the dispatch
// at $01:9BCE takes it and arms the owner, which every step checks: the
// timeline, X, the return word at entry S + 1, and the row's width and depth.
// There is no expected PC: the probe routines reach each other through
// indirect jumps that the engine performs, so any row that fits may come next.
// The op table is decoded once from the verified image; when the decode does
// not give the known shape the module stays off.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "engine/run_loop.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/collision_probe.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::Owner;
using wave68::Pending;

constexpr u32 kSite = 0x0180C1, kReturn = 0x0180C4, kRoot = 0x019BCE, kLast = 0x01A019;
constexpr u32 kFirstRow = 0x019BEF, kFirstProbe = 0x019C40;

struct Boundary {
  u32 pc;
  u8 length;
};
// The calls of the map lookup, the jumps between the probe routines and the
// returns, in address order.
const Boundary kBoundaries[kCollision68Boundaries] = {
    {0x019BEE, 1}, {0x019C10, 3}, {0x019C35, 3}, {0x019C5C, 3}, {0x019C74, 3}, {0x019C93, 3}, {0x019CAB, 3},
    {0x019CC3, 1}, {0x019CE0, 1}, {0x019CFD, 1}, {0x019D1A, 3}, {0x019D32, 3}, {0x019D51, 3}, {0x019D69, 3},
    {0x019D81, 1}, {0x019D9C, 1}, {0x019DB9, 1}, {0x019E26, 3}, {0x019E3E, 3}, {0x019E51, 1}, {0x019E8D, 1},
    {0x019EAA, 3}, {0x019EC2, 3}, {0x019ED5, 1}, {0x019F11, 1}, {0x019F2E, 3}, {0x019F46, 3}, {0x019F59, 1},
    {0x019F95, 1}, {0x019FB2, 3}, {0x019FCA, 3}, {0x019FDD, 1}, {0x01A019, 1},
};
// The tables inside the probed code: the two second-level dispatch tables
// (code addresses) and the offset rows the probes add (data). Their lengths
// are not fixed: each ends where code is next entered.
struct Table {
  u32 pc;
  bool dispatch;
};
constexpr Table kTables[] = {{0x019C13, true}, {0x019C38, true}, {0x019DBA, false}};
constexpr u32 kTableCount = sizeof kTables / sizeof kTables[0];
constexpr u32 kKindTable = 0x019BE2;  // the dispatch at $01:9BCE reads its kinds here
// Rows the decoded table must hold (PC, length, cycles, m, depth; opcode).
const Collision68Row kKnownRows[] = {
    {{0x019BEF, 3, 4, 1, 0}, 0xAD}, {{0x019BF4, 2, 0, 1, 0}, 0xD0}, {{0x019C03, 1, 2, 1, 2}, 0x0A},
    {{0x019C49, 3, 6, 0, 0}, 0x79}, {{0x019CC0, 3, 6, 1, 0}, 0x1C},
};

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending = {};  // value: X at the call site
Owner owner = {};      // value: X at entry; bytes: the return word
ZorvekCollision68Stats stats = {};
Collision68Row rows[kCollision68Rows];
int table_state = -1;  // -1: not decoded yet, 0: the image's probe has another shape, 1: decoded
const char* const kSpans[] = {kContractActorCollision, kContractActorSampleCall};
ContractDigests digests = {kSpans, 2};

void report() {
  std::fprintf(stderr, "[native-collision68] entries=%llu parent=%llu probes=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.parent, (unsigned long long)stats.probes,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

void clear_both() {
  pending = Pending{};
  owner = Owner{};
}

// Base cycles of the opcodes the probe rows may hold (x = 0; 0 for the
// conditional branches), or -1.
int base_cycles(u8 op, bool m8) {
  const int wide = m8 ? 0 : 1;
  switch (op) {
    case 0x09: case 0x29: case 0x69: case 0xE9: case 0xA9: return 2 + wide;  // immediate
    case 0x0A: case 0x18: case 0x38: case 0xA8: case 0xC8: return 2;         // implied
    case 0x0D: case 0xAD: case 0x8D: case 0x9C: return 4 + wide;             // absolute
    case 0x79: case 0xB9: case 0xBD: case 0x99: case 0x9D: case 0x9E: return 5 + wide;  // absolute indexed
    case 0x85: case 0xA5: return 3 + wide;                                   // direct page
    case 0x1C: return 6 + 2 * wide;                                          // TRB abs
    case 0xC6: return 5 + 2 * wide;                                          // DEC dp
    case 0x30: case 0xD0: case 0xF0: return 0;
    case 0x5A: return 4;
    case 0x7A: return 5;
    case 0xA0: return 3;
    case 0xC2: case 0xE2: return 3;
    default: return -1;
  }
}
bool boundary_opcode(u8 op, u8 length) {
  return (op == 0x60 && length == 1) || ((op == 0x20 || op == 0x4C || op == 0x6C) && length == 3);
}

// Each PC of the probe's code names its decoded row (1 + its index, 0 for none),
// made with the rows where they rise within that code (a binary search otherwise).
constexpr u32 kCodeSpan = kLast - kRoot + 1;
static_assert(kCollision68Rows < 65536);
u16 row_of[kCodeSpan];
bool rows_indexed = false;
void index_rows() {
  rows_indexed = false;
  for (u32 i = 0; i < kCollision68Rows; i++)
    if (rows[i].row.pc < kRoot || rows[i].row.pc > kLast || (i && rows[i].row.pc <= rows[i - 1].row.pc)) return;
  for (u16& at : row_of) at = 0;
  for (u32 i = 0; i < kCollision68Rows; i++) row_of[rows[i].row.pc - kRoot] = (u16)(i + 1);
  rows_indexed = true;
}

const Collision68Row* find_row(u32 pc) {
  if (table_state != 1) return nullptr;
  if (rows_indexed) {
    const u32 k = pc - kRoot;
    return k < kCodeSpan && row_of[k] ? &rows[row_of[k] - 1] : nullptr;
  }
  u32 lo = 0, hi = kCollision68Rows;
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (rows[mid].row.pc < pc) lo = mid + 1;
    else hi = mid;
  }
  return lo < kCollision68Rows && rows[lo].row.pc == pc ? &rows[lo] : nullptr;
}
const Boundary* find_boundary(u32 pc) {
  for (const Boundary& b : kBoundaries)
    if (b.pc == pc) return &b;
  return nullptr;
}

bool source_holds(ContractDigests* d, const u8* rom, u32 size) {
  return contract_digest_holds(d, 1, rom, size) && contract_digest_holds(d, 0, rom, size);
}
// (Asked on every hook call: the kept answer of both fields is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digests_combined(&digests, rom, size, source_holds);
}

// The probe's code whole and the call with its return point: every hooked stretch
// lies within them.
constexpr u32 kCode[][2] = {{kRoot, kLast}, {kSite, kReturn + 2}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if ((pc >> 16) == 1 && kit::code_mapping_holds(&code_mapping, kCode, 2, false))
    return find_row(pc) || pc == kSite || pc == kReturn || pc == kRoot || find_boundary(pc);  // (rows first)
  if (pc == kSite || pc == kReturn) return kit::rom_code_mapped(pc, pc + 2);
  if (pc == kRoot) return kit::rom_code_mapped(kRoot, kLast) && kit::rom_code_mapped(kSite, kSite + 2);
  if (const Collision68Row* r = find_row(pc)) return kit::rom_code_mapped(pc, pc + r->row.length - 1);
  if (const Boundary* b = find_boundary(pc)) return kit::rom_code_mapped(pc, pc + b->length - 1);
  return false;
}

// Takes the pending record at the dispatch (or the compiled entry).
void arm(CpuState* c, u64 generation) {
  if (!wave68::current(pending, c, generation) || pending.s != (u32)c->S + 2) {
    clear_both();
    return;
  }
  const u32 x = pending.value;
  clear_both();
  if (c->X != x || !wave68::bank1_state(c) || !c->m || c->S < 0x0120 || c->S > 0x1FFD ||
      kit::stack_byte(c->wram, c->S, 0) != (u8)(kReturn - 1) || kit::stack_byte(c->wram, c->S, 1) != (u8)(kReturn >> 8))
    return;
  owner = wave68::arm_owner(c, generation, 0, 2);
  owner.value = x;
  stats.entries++;
}

// The key under which the loaded image last held as the probe's own with its code
// mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force, and the step machine
// finds whether pc is one of the probe's (the mapping check's answer there);
// `admit`: keep the key in force where the image holds (the hook's call, when not
// known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, bool known = false,
                                          bool admit = false);

void hook(CpuState* cpu, u32 pc24) {
  wave68::keyed_source_hook<mapped, clear_both, process>(cpu, pc24, enabled.enabled, admitted, frame_generation);
}

}  // namespace

bool ZorvekCollision68_DecodeRows(const u8* rom, u32 size, Collision68Row* out) {
  if (!rom || size != 0x100000 || rom[rom_contract_lorom_offset(kBoundaries[0].pc)] != 0x60) return false;
  auto word = [&](u32 pc) {
    return (u32)(rom[rom_contract_lorom_offset(pc)] | rom[rom_contract_lorom_offset(pc + 1)] << 8) | 0x010000;
  };
  // Where code is entered other than by falling through: the words of the
  // kind table at $01:9BE2 and of each dispatch table, and the direct jumps.
  u32 targets[64], target_count = 0;
  auto add_target = [&](u32 t) {
    if (t >= kBoundaries[0].pc && t <= kLast && target_count < 64) targets[target_count++] = t;
  };
  for (u32 at = kKindTable; at < kBoundaries[0].pc; at += 2) add_target(word(at));
  for (const Boundary& b : kBoundaries)
    if (b.length == 3 && rom[rom_contract_lorom_offset(b.pc)] == 0x4C) add_target(word(b.pc + 1));
  // A table runs from its address up to the first address code is entered at.
  auto table_end = [&](u32 start) {
    u32 end = kLast;
    for (u32 i = 0; i < target_count; i++)
      if (targets[i] > start && targets[i] < end) end = targets[i];
    return end;
  };
  u32 n = 0, b = 1, t = 0;
  u8 m = 1, depth = 0;
  u32 pc = kFirstRow;
  while (pc < kLast) {
    if (t < kTableCount && pc == kTables[t].pc) {
      const u32 end = table_end(pc);
      if (kTables[t].dispatch)
        for (u32 at = pc; at + 1 < end; at += 2) add_target(word(at));
      pc = end;
      t++;
      continue;
    }
    const u8 op = rom[rom_contract_lorom_offset(pc)];
    if (pc == kBoundaries[b].pc) {
      if (!boundary_opcode(op, kBoundaries[b].length)) return false;
      pc += kBoundaries[b++].length;
      continue;
    }
    const int cycles = base_cycles(op, m != 0);
    if (cycles < 0 || n == kCollision68Rows) return false;
    const u8 length = run_instruction_length(op, m == 0, true);
    out[n++] = Collision68Row{{pc, length, (u8)cycles, (i8)m, depth}, op};
    const u8 operand = rom[rom_contract_lorom_offset(pc + 1)];
    if (op == 0xC2 && (operand & 0x20)) m = 0;
    if (op == 0xE2 && (operand & 0x20)) m = 1;
    if (op == 0x5A) depth += 2;
    if (op == 0x7A) {
      if (depth < 2) return false;
      depth -= 2;
    }
    pc += length;
  }
  if (pc != kLast || b != kCollision68Boundaries - 1 || t != kTableCount || n != kCollision68Rows || depth != 0 ||
      !boundary_opcode(rom[rom_contract_lorom_offset(kLast)], 1))
    return false;
  for (const Collision68Row& k : kKnownRows) {
    const Collision68Row* r = nullptr;
    for (u32 i = 0; i < n && !r; i++)
      if (out[i].row.pc == k.row.pc) r = &out[i];
    if (!r || r->row.length != k.row.length || r->row.cycles != k.row.cycles || r->row.m != k.row.m ||
        r->row.depth != k.row.depth || r->opcode != k.opcode)
      return false;
  }
  return true;
}

int ZorvekCollision68_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekCollision68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
            u64 frame_gen, u32 pc, u32* next_pc, bool known, bool admit) {
  // Under the kept key the code maps whole: pc maps where it is one of the probe's
  // (looked up once, for the step below too).
  const Collision68Row* r = nullptr;
  const Boundary* b = nullptr;
  if (known) {
    r = find_row(pc);
    if (!r && pc != kSite && pc != kReturn && pc != kRoot && !(b = find_boundary(pc))) {
      clear_both();
      return 0;
    }
  }
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen ||
      !wave68::bank1_state(cpu) || !(known || source(rom, size))) {
    clear_both();
    stats.refused++;
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  if (pc == kReturn) {
    clear_both();
    return 0;
  }
  if (pc == kSite) {
    clear_both();
    if (cpu->m && cpu->X <= 0x0800 && (cpu->X & 0x3F) == 0 && cpu->S >= 0x0124 && cpu->S <= 0x1FFF &&
        kit::rom_code_mapped(kSite, kSite + 2))
      pending = wave68::arm_pending(cpu, generation, cpu->S, cpu->X, 0);
    return 0;
  }
  if (pc == kRoot) {
    if (pending.armed) arm(cpu, generation);
    else if (owner.armed && !owner.at_entry) owner = Owner{};  // entered again after steps ran
    return 0;
  }
  if (!known) {
    r = find_row(pc);
    b = r ? nullptr : find_boundary(pc);
  }
  if (!wave68::current(owner, cpu, generation) || cpu->X != owner.value || !wave68::stack_unchanged(owner, cpu, 2) ||
      (!r && !b)) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (b) {  // the engine performs it; the probe's own return ends the owner
    if (rom[rom_contract_lorom_offset(pc)] == 0x60 && owner.entry_s == cpu->S) owner = Owner{};
    return 0;
  }
  if (r->row.m != (i8)cpu->m || owner.entry_s != (u32)cpu->S + r->row.depth) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (interp_bridge_source_opcode_deadline_reached(cpu)) {
    stats.deadlines++;
    return 0;
  }
  owner.at_entry = 0;
  *next_pc = step67_perform_opcode(cpu, rom, r->row, r->opcode);
  kit::commit_source_asked(cpu, cpu->instruction_start, false);
  (pc < kFirstProbe ? stats.parent : stats.probes)++;
  return 1;
}

}  // namespace

bool ZorvekCollision68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  if (cpu != &g_cpu || enabled.enabled != 1 || table_state != 1 || entry_kind != 2 || cpu->entry_kind != 2 ||
      entry_s != cpu->S || expected_return != kReturn || RtlStateGeneration() != frame_generation ||
      !source(g_rom, 0x100000) || !kit::rom_code_mapped(kRoot, kLast) || !kit::rom_code_mapped(kSite, kSite + 2))
    return false;
  arm(cpu, frame_generation);
  return false;
}

void ZorvekCollision68_BeforeFrame() {
  zorvek_call_trace("ZorvekCollision68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  if (owner.armed && owner.generation != frame_generation) owner = Owner{};
  if (pending.armed && pending.generation != frame_generation) pending = Pending{};
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 2, true);
  if (table_state < 0 && g_rom && source(g_rom, 0x100000)) {
    table_state = ZorvekCollision68_DecodeRows(g_rom, 0x100000, rows) ? 1 : 0;
    index_rows();
    if (!table_state)
      std::fprintf(stderr, "[native-collision68] the image's collision probe does not decode to its %u rows; "
                           "the probe runs in the engine\n", kCollision68Rows);
  }
  if (table_state != 1) return;
  u32 pcs[kCollision68Rows + kCollision68Boundaries + 3];
  u32 n = 0;
  pcs[n++] = kSite;
  pcs[n++] = kReturn;
  pcs[n++] = kRoot;
  for (const Collision68Row& r : rows) pcs[n++] = r.row.pc;
  for (const Boundary& b : kBoundaries) pcs[n++] = b.pc;
  wave68::register_hooks("collision68", pcs, n, hook);
}

const ZorvekCollision68Stats* ZorvekCollision68_Stats() { return &stats; }
bool ZorvekCollision68_OwnerArmed() { return owner.armed != 0; }
bool ZorvekCollision68_PendingArmed() { return pending.armed != 0; }
const Collision68Row* ZorvekCollision68_Ops(u32* count) {
  *count = table_state == 1 ? kCollision68Rows : 0;
  return rows;
}

void ZorvekCollision68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  clear_both();
  stats = ZorvekCollision68Stats{};
  table_state = -1;
}
