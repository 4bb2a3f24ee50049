// The NMI handler's register save and restore, one instruction per hook call.
// The record is armed at the handler's first instruction when the engine runs
// it as an interrupt entered there; it lives through the handler's body (which
// other modules or the engine perform) and every pull of the restore checks
// that the stack below the interrupt's frame still holds the saved registers.
// Nothing here asks for the deadline: an interrupt's save and restore always
// run to the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/natives/contract_digests.h"
#include "game/natives/irq_stack.h"
#include "game/natives/native_ops.h"
#include "game/natives/native_kit.h"
#include "game/natives/op_view.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kEntry = 0x0087B4, kSaveLast = 0x0087C1, kBody = 0x0087C3, kRestore = 0x008925,
              kRestoreLast = 0x008928, kRti = 0x008929;

enum Counter : u8 { kPushes, kPops, kSetup };
// The width a row runs under: the m flag at the interrupt's entry, or fixed.
enum Width : u8 { kEntryWidth, kWide, kNarrow };

struct Row {
  u32 pc;
  u8 length, cycles;  // cycles 0: 3 or 4 (PHA), 4 or 5 (PLA) by the entry's m
  u8 depth;           // bytes pushed since the entry, with an 8-bit accumulator pushed
  Width width;
  Counter counter;
};

// Where the depth column reads 0 or 1, a 16-bit A at the entry pushed one byte
// more (every row after the first).
constexpr Row kOps[] = {
    {0x0087B4, 1, 0, 0, kEntryWidth, kPushes}, {0x0087B5, 1, 4, 1, kEntryWidth, kPushes},
    {0x0087B6, 1, 4, 3, kEntryWidth, kPushes}, {0x0087B7, 1, 3, 5, kEntryWidth, kPushes},
    {0x0087B8, 2, 3, 6, kEntryWidth, kSetup},  {0x0087BA, 2, 3, 6, kWide, kSetup},
    {0x0087BC, 1, 3, 6, kNarrow, kPushes},     {0x0087BD, 2, 2, 7, kNarrow, kSetup},
    {0x0087BF, 1, 3, 7, kNarrow, kSetup},      {0x0087C0, 1, 4, 7, kNarrow, kPops},
    {0x0087C1, 2, 3, 6, kNarrow, kSetup},      {0x008925, 1, 4, 6, kNarrow, kPops},
    {0x008926, 1, 5, 5, kEntryWidth, kPops},   {0x008927, 1, 5, 3, kEntryWidth, kPops},
    {0x008928, 1, 0, 1, kEntryWidth, kPops},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 15);

struct Record {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 entry_s, db, m0, prologue_length, expected_pc;
  u8 frame[4];  // the interrupt's own frame at entry S + 1: P, return address, bank
  u8 image[8];  // what the save pushed, lowest address first: P, Y, X, A
  i32 armed;
};

kit::Switches enabled;
u64 frame_generation = 0;
Record rec = {};
ZorvekIrqStack68Stats stats = {};

void report() {
  std::fprintf(stderr, "[native-irq-stack68] entries=%llu pushes=%llu pops=%llu setup=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.pushes,
               (unsigned long long)stats.pops, (unsigned long long)stats.setup,
               (unsigned long long)stats.refused);
}

// Each PC of the save's and restore's stretch names its row (one look a hook call).
constexpr kit::PcRowIndex<Row, kRti - kEntry + 1> kRowIndex{kOps, kOpCount, kEntry};
static_assert(kRowIndex.fits());
const Row* find(u32 pc) { return kRowIndex.find(pc); }

u32 depth_of(const Row& r, u8 m0) { return r.depth + (r.pc != kEntry && m0 == 0 ? 1 : 0); }
u8 width_of(const Row& r, u8 m0) { return r.width == kEntryWidth ? m0 : r.width == kNarrow ? 1 : 0; }

// ---- the stack, through the interrupt-source accessors (2 master cycles a byte):
// the only memory the save and restore reach. (The hook asked the interrupt-source
// API at its top; the commit asks again.)
struct StackBytes {
  static u8 read8(CpuState* c, u32 a) {
    if (a > 0xFFFFFF) std::abort();
    const u8 v = bridge_interrupt_source_read8_asked(c, a);
    c->master_clock += 2;
    return v;
  }
  static void write8(CpuState* c, u32 a, u8 v) {
    if (a > 0xFFFFFF) std::abort();
    bridge_interrupt_source_write8_asked(c, a, v);
    c->master_clock += 2;
  }
};
using StackAccess = kit::ByteWords<StackBytes>;

// PHA PHX PHY PHP REP SEP LDA # XBA PLA, and PLP PLY PLX of the restore.
#define IRQ_STACK_OPCODES(X) \
  X(0x48) X(0xDA) X(0x5A) X(0x08) X(0xC2) X(0xE2) X(0xA9) X(0xEB) X(0x68) X(0x28) X(0x7A) X(0xFA)

// The flags every step runs under (m as P says, x clear, D = 0, IRQs masked).
bool handler_state(const CpuState* c) {
  return c->wram && c->PB == 0 && c->DB <= 2 && c->D == 0 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x1C) == 0x04 && ((c->P >> 5) & 1) == c->m;
}

// The save and the restore whole: every row lies within them.
constexpr u32 kCode[][2] = {{kEntry, kBody - 1}, {kRestore, kRti}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if (kit::code_mapping_holds(&code_mapping, kCode, 2, false)) return find(pc);
  if (pc == kEntry) return kit::rom_code_mapped(kEntry, kBody - 1) && kit::rom_code_mapped(kRestore, kRti);
  const Row* r = find(pc);
  return r && kit::rom_code_mapped(pc, pc + r->length - 1);
}

int refuse() {
  rec = Record{};
  stats.refused++;
  return 0;
}

// The instruction of row r; returns the PC after it.
u32 perform(CpuState* c, const u8* rom, const Row& r) {
  const bool wide_a = rec.m0 == 0;
  const u32 cycles = r.cycles ? r.cycles : (r.pc == kEntry ? 3u : 4u) + (wide_a ? 1u : 0u);
  const u64 start = kit::begin(c, rom, r.pc, r.length, cycles);
  {
    kit::WramContextScope scope(c, r.pc);
    kit::OpView<StackAccess> v{c, rom, r.pc, r.pc + r.length, {}};
    switch (rom[kit::lorom_offset(r.pc)]) {
#define IRQ_STACK_EXEC(o) \
  case o: kit::exec<o>(v); break;
      IRQ_STACK_OPCODES(IRQ_STACK_EXEC)
#undef IRQ_STACK_EXEC
      default: std::abort();  // the source check holds these bytes
    }
    // The REP #$10 ends the save: what it pushed is the image the restore checks.
    if (r.pc == kSaveLast) kit::stack_copy(c->wram, c->S, rec.image, rec.prologue_length);
  }
  kit::sync_p(c);
  if (!interp_bridge_commit_interrupt_source_opcode(c, start, false)) std::abort();
  return r.pc + r.length;
}

void irq_hook68(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1) return;
  if (!mapped(pc24)) {
    rec = Record{};
    return;
  }
  u32 entry_pc = 0;
  u16 entry_s = 0;
  if (!interp_bridge_interrupt_source_owner(cpu, &entry_pc, &entry_s)) return;
  u32 next = 0;
  if (ZorvekIrqStack68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24,
                               entry_pc, entry_s, &next))
    interp_bridge_pre_opcode_redirect(next);
}

void irq_exit68() { report(); }

}  // namespace

const u8 ZorvekIrqStack68Source::prologue[15] = {0x48, 0xDA, 0x5A, 0x08, 0xC2, 0x20, 0xE2, 0x20,
                                                 0x48, 0xA9, 0x00, 0xEB, 0x68, 0xC2, 0x10};
const u8 ZorvekIrqStack68Source::epilogue[5] = {0x28, 0x7A, 0xFA, 0x68, 0x40};

// The templates alone would pass any image that starts its handler the same
// way; the table in force must also vouch for the handler, so nothing is hooked
// without a contract.
namespace {
const char* const kSpans[] = {kContractInterrupt66Handler};
ContractDigests digests = {kSpans, 1};
}  // namespace

int ZorvekIrqStack68_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 &&
         std::memcmp(rom + 0x7B4, ZorvekIrqStack68Source::prologue, sizeof ZorvekIrqStack68Source::prologue) == 0 &&
         std::memcmp(rom + 0x925, ZorvekIrqStack68Source::epilogue, sizeof ZorvekIrqStack68Source::epilogue) == 0 &&
         contract_digest_holds(&digests, 0, rom, size);
}

u32 ZorvekIrqStack68_Depth(u32 pc, u8 m0) {
  const Row* r = find(pc);
  return r ? depth_of(*r, m0) : 0;
}

int ZorvekIrqStack68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                             u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !handler_state(cpu) ||
      entry_pc != kEntry || !ZorvekIrqStack68_Source(rom, size))
    return refuse();
  const Row* row = find(pc);
  if (!row) return 0;
  if (pc == kEntry) {
    rec = Record{};
    if (entry_s < 0x0128 || entry_s > 0x01FB || entry_s != cpu->S) return 0;
    rec = Record{cpu, cpu->wram, generation, entry_s, cpu->DB, cpu->m, 6u + (cpu->m ? 0u : 1u), kEntry, {}, {}, 1};
    kit::stack_copy(cpu->wram, (u16)entry_s, rec.frame, 4);
    stats.entries++;
  }
  const u32 depth = depth_of(*row, (u8)rec.m0);
  if (!rec.armed || !wave68::same_timeline(rec.cpu, rec.wram, rec.generation, cpu, generation) ||
      rec.entry_s != entry_s || rec.db != cpu->DB || rec.expected_pc != pc || rec.entry_s != (u32)cpu->S + depth ||
      cpu->m != width_of(*row, (u8)rec.m0) || !kit::stack_holds(cpu->wram, (u16)rec.entry_s, rec.frame, 4))
    return refuse();
  if (pc >= kRestore &&
      !kit::stack_holds(cpu->wram, cpu->S, rec.image + (rec.prologue_length - depth), depth))
    return refuse();
  const u32 next = perform(cpu, rom, *row);
  switch (row->counter) {
    case kPushes: stats.pushes++; break;
    case kPops: stats.pops++; break;
    case kSetup: stats.setup++; break;
  }
  rec.expected_pc = pc == kSaveLast ? kRestore : next;
  if (pc == kRestoreLast) rec = Record{};
  *next_pc = next;
  return 1;
}

void ZorvekIrqStack68_BeforeFrame() {
  zorvek_call_trace("ZorvekIrqStack68_BeforeFrame");
  wave68::switches_read(&enabled, irq_exit68);
  frame_generation = RtlStateGeneration();
  if (rec.armed && rec.generation != frame_generation) rec = Record{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 2, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekIrqStack68_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount];
  for (u32 i = 0; i < kOpCount; i++) pcs[i] = kOps[i].pc;
  wave68::register_hooks("irq-stack68", pcs, kOpCount, irq_hook68);
}

const ZorvekIrqStack68Stats* ZorvekIrqStack68_Stats() { return &stats; }

bool ZorvekIrqStack68_Expecting(u32* pc) {
  if (pc) *pc = rec.expected_pc;
  return rec.armed != 0;
}

void ZorvekIrqStack68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  rec = Record{};
  stats = ZorvekIrqStack68Stats{};
}
