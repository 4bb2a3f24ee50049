// The tile rows, queue and status-area routines, one instruction per hook
// call. Each routine has a pending record, armed at its call site, and an
// owner record, armed at its first instruction from the pending one (or by a
// compiled entry) with the return word at entry S + 1. The queue's steps also
// need the rows routine's owner two frames up the stack: the queue runs
// natively only when the natively running rows routine called it. The calls,
// the per-cell JSLs and the returns go to the engine.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/native_kit.h"
#include "game/natives/tile_rows.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::OpRow;
using wave68::Owner;
using wave68::Pending;

constexpr u32 kRoutines = 3;
static_assert(kRoutines == 3, "the pending look in process names all three records");
constexpr u32 kRoots[kRoutines] = {0x0189F5, 0x018A5E, 0x018ACD};
constexpr u32 kExits[kRoutines] = {0x018A5D, 0x018A91, 0x018B33};
struct TileCall {
  u32 pc, length, routine;
};
constexpr TileCall kCalls[] = {{0x01873E, 3, 0}, {0x0187A8, 3, 0}, {0x018741, 3, 2}, {0x018A2F, 3, 1}};
struct Boundary {
  u32 pc;
  u8 length;
};
constexpr Boundary kBoundaries[] = {{0x018A28, 4}, {0x018A2C, 3}, {0x018A2F, 3}, {0x018A5D, 1}, {0x018A7D, 4},
                                {0x018A8D, 4}, {0x018A91, 1}, {0x018ACD, 4}, {0x018AF2, 4}, {0x018B0A, 4},
                                {0x018B1D, 4}, {0x018B23, 4}, {0x018B29, 4}, {0x018B2F, 4}, {0x018B33, 1}};
// The digested spans (first, last) the root checks map.
constexpr u32 kSpans[4][2] = {{0x0189F5, 0x018A91}, {0x018ACD, 0x018B33}, {0x008AA4, 0x008AD4}, {0x018311, 0x018384}};

constexpr OpRow kOps[] = {
    // rows: 32 rows of 34 columns
    {0x0189F5, 3, 5, 1, 0}, {0x0189F8, 2, 4, 1, 0}, {0x0189FA, 3, 3, 1, 0}, {0x0189FD, 2, 3, 1, 0},
    {0x0189FF, 3, 5, 0, 0}, {0x018A02, 1, 2, 0, 0}, {0x018A03, 3, 3, 0, 0}, {0x018A06, 2, 4, 0, 0},
    {0x018A08, 3, 3, 0, 0}, {0x018A0B, 2, 3, 0, 0}, {0x018A0D, 3, 3, 1, 0}, {0x018A10, 1, 4, 1, 0},
    {0x018A11, 2, 3, 1, 2}, {0x018A13, 2, 4, 0, 2}, {0x018A15, 1, 2, 0, 2}, {0x018A16, 1, 2, 0, 2},
    {0x018A17, 1, 2, 0, 2}, {0x018A18, 3, 5, 0, 2}, {0x018A1B, 2, 4, 0, 2}, {0x018A1D, 1, 2, 0, 2},
    {0x018A1E, 1, 2, 0, 2}, {0x018A1F, 1, 2, 0, 2}, {0x018A20, 3, 5, 0, 2}, {0x018A23, 3, 3, 0, 2},
    {0x018A26, 2, 3, 0, 2}, {0x018A32, 1, 5, 1, 2}, {0x018A33, 2, 3, 1, 0}, {0x018A35, 2, 4, 0, 0},
    {0x018A37, 1, 2, 0, 0}, {0x018A38, 3, 3, 0, 0}, {0x018A3B, 2, 4, 0, 0}, {0x018A3D, 3, 3, 0, 0},
    {0x018A40, 2, 3, 0, 0}, {0x018A42, 1, 2, 1, 0}, {0x018A43, 3, 3, 1, 0}, {0x018A46, 2, 0, 1, 0},
    {0x018A48, 2, 3, 1, 0}, {0x018A4A, 2, 4, 0, 0}, {0x018A4C, 1, 2, 0, 0}, {0x018A4D, 3, 3, 0, 0},
    {0x018A50, 2, 4, 0, 0}, {0x018A52, 3, 3, 0, 0}, {0x018A55, 2, 3, 0, 0}, {0x018A57, 1, 2, 1, 0},
    {0x018A58, 3, 3, 1, 0}, {0x018A5B, 2, 0, 1, 0},
    // queue
    {0x018A5E, 3, 5, 1, 0}, {0x018A61, 3, 5, 1, 0}, {0x018A64, 3, 5, 1, 0}, {0x018A67, 3, 5, 1, 0},
    {0x018A6A, 3, 3, 1, 0}, {0x018A6D, 3, 5, 1, 0}, {0x018A70, 3, 5, 1, 0}, {0x018A73, 3, 3, 1, 0},
    {0x018A76, 2, 4, 1, 0}, {0x018A78, 2, 3, 1, 0}, {0x018A7A, 3, 4, 1, 0}, {0x018A81, 2, 3, 1, 0},
    {0x018A83, 2, 0, 1, 0}, {0x018A85, 3, 3, 1, 0}, {0x018A88, 2, 4, 1, 0}, {0x018A8A, 3, 6, 1, 0},
    // status area
    {0x018AD1, 2, 3, 1, 0}, {0x018AD3, 3, 3, 0, 0}, {0x018AD6, 3, 3, 0, 0}, {0x018AD9, 4, 6, 0, 0},
    {0x018ADD, 1, 2, 0, 0}, {0x018ADE, 1, 2, 0, 0}, {0x018ADF, 3, 3, 0, 0}, {0x018AE2, 2, 0, 0, 0},
    {0x018AE4, 3, 5, 0, 0}, {0x018AE7, 3, 3, 0, 0}, {0x018AEA, 3, 5, 0, 0}, {0x018AED, 3, 3, 0, 0},
    {0x018AF0, 2, 3, 0, 0}, {0x018AF6, 3, 3, 1, 0}, {0x018AF9, 2, 4, 1, 0}, {0x018AFB, 2, 2, 1, 0},
    {0x018AFD, 2, 3, 1, 0}, {0x018AFF, 3, 3, 1, 0}, {0x018B02, 3, 5, 1, 0}, {0x018B05, 2, 2, 1, 0},
    {0x018B07, 3, 4, 1, 0}, {0x018B0E, 3, 3, 1, 0}, {0x018B11, 2, 4, 1, 0}, {0x018B13, 2, 2, 1, 0},
    {0x018B15, 2, 3, 1, 0}, {0x018B17, 3, 3, 1, 0}, {0x018B1A, 3, 5, 1, 0}, {0x018B21, 2, 2, 1, 0},
    {0x018B27, 2, 2, 1, 0}, {0x018B2D, 2, 2, 1, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 92);

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending[kRoutines] = {};  // value: the call site; bytes: 4 at S + 1
Owner owner[kRoutines] = {};      // bytes: the return word
ZorvekTiles68Stats stats = {};
const char* const kFields[] = {kContractTiles68Routines,  kContractTiles68Status, kContractTiles68CellCallee,
                               kContractTiles68RowCallee, kContractTiles68Calls,  kContractTiles68OtherCall};
ContractDigests digests = {kFields, 6};

void report() {
  std::fprintf(stderr, "[native-tiles68] entries=%llu rows=%llu queue=%llu hud=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.rows, (unsigned long long)stats.queue,
               (unsigned long long)stats.hud, (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

void clear_all() {
  for (u32 i = 0; i < kRoutines; i++) {
    pending[i] = Pending{};
    owner[i] = Owner{};
  }
}
u32 routine_of(u32 pc) { return pc <= kExits[0] ? 0 : pc < kRoots[2] ? 1 : 2; }
bool inside(u32 routine, u32 pc) { return pc >= kRoots[routine] && pc <= kExits[routine]; }
const TileCall* find_call(u32 pc) {
  for (const TileCall& c : kCalls)
    if (c.pc == pc) return &c;
  return nullptr;
}
// The boundaries in strictly rising PC order: a halving search finds one.
constexpr bool boundaries_rise() {
  for (u32 i = 1; i < sizeof kBoundaries / sizeof kBoundaries[0]; i++)
    if (kBoundaries[i - 1].pc >= kBoundaries[i].pc) return false;
  return true;
}
static_assert(boundaries_rise());
const Boundary* find_boundary(u32 pc) {
  const Boundary* end = std::end(kBoundaries);
  const Boundary* at = std::lower_bound(std::begin(kBoundaries), end, pc, [](const Boundary& b, u32 p) { return b.pc < p; });
  return at != end && at->pc == pc ? at : nullptr;
}
// Each PC of the rows' stretch names its row.
constexpr u32 kRowsSpan = kOps[kOpCount - 1].pc - kOps[0].pc + 1;
constexpr kit::PcRowIndex<OpRow, kRowsSpan> kRowIndex{kOps, kOpCount, kOps[0].pc};
static_assert(kRowIndex.fits());
const OpRow* any_row(u32 pc) { return kRowIndex.find(pc); }
// No call site or boundary is a row: a row's PC needs neither search.
constexpr bool rows_stand_apart() {
  for (const Boundary& b : kBoundaries)
    if (kRowIndex.find(b.pc)) return false;
  for (const TileCall& c : kCalls)
    if (kRowIndex.find(c.pc)) return false;
  return true;
}
static_assert(rows_stand_apart());

// (Asked on every hook call: the kept answer is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digests_all_hold(&digests, rom, size);
}

// The digested spans and the calls: every hooked stretch lies within them.
constexpr u32 kCodeCount = 4 + sizeof kCalls / sizeof kCalls[0];
struct CodeSpans {
  u32 span[kCodeCount][2];
};
constexpr CodeSpans code_spans() {
  CodeSpans c{};
  for (u32 i = 0; i < 4; i++) c.span[i][0] = kSpans[i][0], c.span[i][1] = kSpans[i][1];
  for (u32 i = 4; i < kCodeCount; i++) c.span[i][0] = kCalls[i - 4].pc, c.span[i][1] = kCalls[i - 4].pc + kCalls[i - 4].length - 1;
  return c;
}
constexpr CodeSpans kCode = code_spans();
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if ((pc >> 16) == 1 && kit::code_mapping_holds(&code_mapping, kCode.span, kCodeCount, false))
    return any_row(pc) || pc == kRoots[0] || pc == kRoots[1] || pc == kRoots[2] || find_call(pc) || find_boundary(pc);
  for (u32 root : kRoots)
    if (pc == root) {
      for (const auto& span : kSpans)
        if (!kit::rom_code_mapped(span[0], span[1])) return false;
      for (const TileCall& c : kCalls)
        if (!kit::rom_code_mapped(c.pc, c.pc + c.length - 1)) return false;
      return true;
    }
  if (const TileCall* c = find_call(pc)) return kit::rom_code_mapped(pc, pc + c->length - 1);
  if (const OpRow* r = any_row(pc)) return kit::rom_code_mapped(pc, pc + r->length - 1);
  if (const Boundary* b = find_boundary(pc)) return kit::rom_code_mapped(pc, pc + b->length - 1);
  return false;
}

// The state a routine is entered in: the bank-1 flags with an 8-bit accumulator.
bool entry_state(const CpuState* c) { return wave68::bank1_state(c) && c->m; }

// The rows owner the queue runs under: the same timeline, two frames (the PHX
// and the JSR) above the queue's entry S, its return word in place.
bool rows_owner_holds(const CpuState* c, u64 generation, u32 queue_entry_s) {
  return wave68::current(owner[0], c, generation) && owner[0].entry_s == queue_entry_s + 4 &&
         wave68::stack_unchanged(owner[0], c, 2);
}

// Arms routine r's owner at its first instruction for a call from a known site.
bool arm(CpuState* c, u64 generation, u32 r) {
  owner[r] = Owner{};
  if (!entry_state(c) || c->S < 0x0120 || c->S > 0x1FFD) return false;
  const u16 word = (u16)(kit::stack_byte(c->wram, c->S, 0) | kit::stack_byte(c->wram, c->S, 1) << 8);
  const u32 site = 0x010000 | (u16)(word - 2);
  const TileCall* call = find_call(site);
  if (!call || call->routine != r || !kit::rom_code_mapped(site, site + 2)) return false;
  if (r == 1 && !rows_owner_holds(c, generation, c->S)) return false;
  owner[r] = wave68::arm_owner(c, generation, 0, 2);
  stats.entries++;
  return true;
}

bool take(CpuState* c, u64 generation, u32 r) {
  const Pending p = pending[r];
  pending[r] = Pending{};
  if (!wave68::current(p, c, generation) || p.s != (u32)c->S + 2 || !kit::rom_code_mapped(p.value, p.value + 2) ||
      !wave68::stack_unchanged(p, c, 4))
    return false;
  return arm(c, generation, r);
}

bool entry(CpuState* c, u16 entry_s, u8 kind, u32 expected_return, u32 r) {
  if (enabled.enabled != 1 || c != &g_cpu || RtlStateGeneration() != frame_generation || !c->wram || kind != 2 ||
      c->entry_kind != 2 || entry_s != c->S || c->S < 0x0120 || c->S > 0x1FFD)
    return false;
  const u16 word = (u16)(kit::stack_byte(c->wram, c->S, 0) | kit::stack_byte(c->wram, c->S, 1) << 8);
  if (expected_return != (0x010000 | (u16)(word + 1)) || !source(g_rom, 0x100000) || !mapped(kRoots[r])) return false;
  if (arm(c, frame_generation, r)) pending[r] = Pending{};
  return false;
}

// The key under which the loaded image last held as the routines' own with their
// code mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force, and the step machine
// finds whether pc is one of the routines' (the mapping check's answer there);
// `admit`: keep the key in force where the image holds (the hook's call, when not
// known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, bool known = false,
                                          bool admit = false);

void hook(CpuState* cpu, u32 pc24) {
  wave68::keyed_source_hook<mapped, clear_all, process>(cpu, pc24, enabled.enabled, admitted, frame_generation);
}

}  // namespace

int ZorvekTiles68_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekTiles68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen,
                          u32 pc, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen,
            u32 pc, u32* next_pc, bool known, bool admit) {
  const bool agree = cpu && cpu == expected && cpu == &g_cpu && generation == frame_gen;
  const OpRow* any = any_row(pc);
  const TileCall* call = any ? nullptr : find_call(pc);
  // Under the kept key the code maps whole: pc maps where it is one of the
  // routines' (the boundary looked up once, for the step below too).
  bool boundary = false;
  if (known && !any && !call) {
    boundary = find_boundary(pc);
    if (!boundary && pc != kRoots[0] && pc != kRoots[1] && pc != kRoots[2]) {
      clear_all();
      return 0;
    }
  }
  if (call) {
    const u32 r = call->routine;
    pending[r] = Pending{};
    if (agree && entry_state(cpu) && cpu->S >= 0x0124 && cpu->S <= 0x1FFB && (known || source(rom, size)) &&
        kit::rom_code_mapped(pc, pc + call->length - 1)) {
      pending[r] = wave68::arm_pending(cpu, generation, cpu->S, pc, 4);
      owner[r] = Owner{};
    }
    return 0;
  }
  if (!agree || !next_pc || !wave68::bank1_state(cpu) || !(known || source(rom, size))) {
    clear_all();
    stats.refused++;
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  const u32 r = routine_of(pc);
  // (A record not armed is the empty one already: only an armed one is cleared, and
  // with none armed, as on most steps, there is nothing to look at.)
  if (pending[0].armed | pending[1].armed | pending[2].armed) [[unlikely]]
    for (u32 i = 0; i < kRoutines; i++)
      if (pending[i].armed && !(i == r && pc == kRoots[r])) pending[i] = Pending{};
  if (pc == kRoots[r] && !owner[r].armed && !take(cpu, generation, r)) return 0;
  if (pc == kExits[r]) {
    if (owner[r].armed && owner[r].entry_s == cpu->S) owner[r] = Owner{};
    return 0;
  }
  Owner& o = owner[r];
  if (!known) boundary = !any && find_boundary(pc);
  // (A boundary is no row: the row looked up above, where it applies under m.)
  const OpRow* row = kRowIndex.under(any, cpu->m);
  if (!wave68::current(o, cpu, generation) || !wave68::stack_unchanged(o, cpu, 2) ||
      (r == 1 && !rows_owner_holds(cpu, generation, o.entry_s)) ||
      (!boundary && (!row || o.entry_s != (u32)cpu->S + row->depth))) {
    o = Owner{};
    stats.refused++;
    return 0;
  }
  if (!row) return 0;  // a call inside the routine: the engine performs it
  if (!wave68::step(&o, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  (r == 0 ? stats.rows : r == 1 ? stats.queue : stats.hud)++;
  return 1;
}

}  // namespace

bool ZorvekTiles68_RowsEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  return entry(cpu, entry_s, entry_kind, expected_return, 0);
}
bool ZorvekTiles68_QueueEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  return entry(cpu, entry_s, entry_kind, expected_return, 1);
}

void ZorvekTiles68_BeforeFrame() {
  zorvek_call_trace("ZorvekTiles68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  const u32 resume = wave68::resume_pc(), s = g_cpu.S;
  for (u32 i = 0; i < kRoutines; i++) {
    Owner& o = owner[i];
    if (o.armed && !(wave68::owner_survives(o, frame_generation, 2) && (o.entry_s != s || inside(i, resume))))
      o = Owner{};
    Pending& p = pending[i];
    if (p.armed && !(wave68::pending_survives(p, frame_generation, 4) &&
                     ((resume == p.value && p.s == s) || (resume == kRoots[i] && p.s == s + 2))))
      p = Pending{};
  }
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode.span, kCodeCount, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekTiles68_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount + 4 + 15];
  u32 n = 0;
  for (const OpRow& row : kOps) pcs[n++] = row.pc;
  for (const TileCall& c : kCalls) pcs[n++] = c.pc;
  for (const Boundary& b : kBoundaries)
    if (!find_call(b.pc)) pcs[n++] = b.pc;
  wave68::register_hooks("tiles68", pcs, n, hook);
}

const ZorvekTiles68Stats* ZorvekTiles68_Stats() { return &stats; }
bool ZorvekTiles68_OwnerArmed(u32 routine) { return routine < kRoutines && owner[routine].armed != 0; }
bool ZorvekTiles68_PendingArmed(u32 routine) { return routine < kRoutines && pending[routine].armed != 0; }
const Step67Row* ZorvekTiles68_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekTiles68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  clear_all();
  stats = ZorvekTiles68Stats{};
}
