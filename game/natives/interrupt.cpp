// The NMI handler's acknowledge and request check, its joypad wait and copy,
// mosaic and counters, and the display initialisation's vertical-blank wait,
// one guest instruction per hook call. Inside the handler the steps go through
// the engine's interrupt-source accessors and commit (and never stop for the
// deadline); the wait uses the plain source API. Two witnesses guard the
// paths: the NMI's, armed at the handler's entry and holding the registers the
// handler pushed, and the wait's, armed at the routine's entry with the long
// call's return address.
#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/interrupt.h"
#include "game/natives/native_kit.h"
#include "game/natives/op_view.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kHandler = 0x0087B4, kHandlerLast = 0x008929, kHandlerServed = 0x008922, kAck = 0x0087C3,
              kInit = 0x008120, kInitLast = 0x008151;

struct Row {
  u32 pc;
  u8 length, cycles;  // cycles 0: a conditional branch
};
constexpr Row kOps[] = {
    // the acknowledge and the request check
    {0x0087C3, 3, 4}, {0x0087C6, 2, 2}, {0x0087C8, 3, 4}, {0x0087CB, 3, 4}, {0x0087CE, 2, 0},
    // the joypad wait and copy
    {0x0088D3, 3, 4}, {0x0088D6, 2, 2}, {0x0088D8, 2, 0}, {0x0088DA, 3, 4}, {0x0088DD, 3, 4},
    {0x0088E0, 3, 4}, {0x0088E3, 3, 4}, {0x0088E6, 3, 4}, {0x0088E9, 3, 4}, {0x0088EC, 3, 4},
    {0x0088EF, 3, 4}, {0x0088F2, 3, 4}, {0x0088F5, 3, 4}, {0x0088F8, 3, 4}, {0x0088FB, 3, 4},
    {0x0088FE, 3, 4}, {0x008901, 3, 4}, {0x008904, 3, 4}, {0x008907, 3, 4},
    // the mosaic and the counters
    {0x00890A, 3, 4}, {0x00890D, 1, 2}, {0x00890E, 2, 0}, {0x008910, 3, 4}, {0x008913, 3, 4},
    {0x008916, 2, 2}, {0x008918, 3, 6}, {0x00891B, 3, 4}, {0x00891E, 1, 2}, {0x00891F, 3, 4},
    {0x008922, 3, 6},
    // the vertical-blank wait
    {0x008148, 3, 4}, {0x00814B, 2, 0}, {0x00814D, 2, 2}, {0x00814F, 1, 2}, {0x008150, 2, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 40);

struct ResetWitness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 entry_s;
  u8 db, depth;
  i32 armed;
  u8 ret[3];
};
struct NmiWitness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 entry_s;
  u8 db, depth;
  u8 frame[4];  // P, return address low, high and bank at entry S + 1
  u32 state;    // 0 disarmed, 1 entered, 2 the pushed registers captured
  u8 pushed[7];
};

kit::Switches enabled;
u64 frame_generation = 0;
ResetWitness reset66 = {};
NmiWitness nmi66 = {};
ZorvekInterrupt66Stats stats66 = {};
const char* const kSpans[] = {kContractInterrupt66Handler, kContractInterrupt66DisplayInit};
ContractDigests digests = {kSpans, 2};

void report66() {
  std::fprintf(stderr,
               "[native-interrupt66] entries=%llu nmi=%llu poll=%llu input=%llu tail=%llu reset=%llu refused=%llu\n",
               (unsigned long long)stats66.entries, (unsigned long long)stats66.nmi,
               (unsigned long long)stats66.poll, (unsigned long long)stats66.input,
               (unsigned long long)stats66.tail, (unsigned long long)stats66.reset,
               (unsigned long long)stats66.refused);
}

// Each PC from the first row to the last names its row.
constexpr u32 kRowsFirst = 0x008148, kRowsLast = 0x008922;
constexpr kit::PcRowIndex<Row, kRowsLast - kRowsFirst + 1> kRowIndex{kOps, kOpCount, kRowsFirst};
static_assert(kRowIndex.fits());
const Row* find(u32 pc) { return kRowIndex.find(pc); }

// The handler's code and the display initialisation's whole: every hooked stretch
// lies within them.
constexpr u32 kCode[][2] = {{kHandler, kHandlerLast}, {kInit, kInitLast}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if ((pc >> 16) == 0 && kit::code_mapping_holds(&code_mapping, kCode, 2, false))
    return pc == kHandler || pc == kInit || find(pc);
  if (pc == kHandler || pc == kInit)
    return kit::rom_code_mapped(kHandler, kHandlerLast) && kit::rom_code_mapped(kInit, kInitLast);
  const Row* r = find(pc);
  return r && kit::rom_code_mapped(pc, pc + r->length - 1);
}

// (Asked on every hook call: the kept answer is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digests_all_hold(&digests, rom, size);
}

bool state_ok(const CpuState* c, const u8* rom, u32 size) {
  return c->wram && c->PB == 0 && c->DB <= 2 && c->D == 0 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x1C) == 0x04 && ((c->P >> 5) & 1) == c->m && source(rom, size);
}

bool same(const CpuState* c, u64 generation, const CpuState* cpu, const u8* wram, u64 gen, u8 db) {
  return cpu == c && wram == c->wram && gen == generation && db == c->DB;
}

// ---- one instruction's data accesses, each charged at its region's speed
struct Path {
  bool nmi;
};
u8 rd(CpuState* c, Path p, u32 a) {
  kit::charge(c, a);
  u8 v = 0;
  if (!(p.nmi ? interp_bridge_interrupt_source_read8(c, a, &v) : interp_bridge_source_read8(c, a, &v)))
    std::abort();
  return v;
}
void wr(CpuState* c, Path p, u32 a, u8 v) {
  kit::charge(c, a);
  if (!(p.nmi ? interp_bridge_interrupt_source_write8(c, a, v) : interp_bridge_source_write8(c, a, v)))
    std::abort();
}
// The path's accessors as the instructions' bus.
struct PathBytes {
  Path path;
  u8 read8(CpuState* c, u32 a) const { return rd(c, path, a); }
  void write8(CpuState* c, u32 a, u8 v) const { wr(c, path, a, v); }
};
using PathAccess = kit::ByteWords<PathBytes>;

// CMP LDA STA AND LSR DEC INC TRB and INC abs, all with an 8-bit accumulator.
#define INTERRUPT66_OPCODES(X) X(0xCD) X(0xA9) X(0xAD) X(0x8D) X(0x29) X(0x4A) X(0x3A) X(0x1A) X(0x1C) X(0xEE)

// Performs the row's instruction; returns the PC after it.
u32 perform(CpuState* c, const u8* rom, const Row& r, Path p) {
  const u8 op = rom[kit::lorom_offset(r.pc)];
  if (r.cycles == 0) {  // BPL, BCC, BNE
    const bool taken = op == 0x10   ? kit::branch_taken<0x10>(c, rom, r.pc)
                       : op == 0x90 ? kit::branch_taken<0x90>(c, rom, r.pc)
                                    : kit::branch_taken<0xD0>(c, rom, r.pc);
    return kit::branch(c, rom, r.pc, taken);
  }
  kit::begin(c, rom, r.pc, r.length, r.cycles);
  kit::OpView<PathAccess> v{c, rom, r.pc, kit::same_bank(r.pc, r.length), PathAccess{{p}}};
  switch (op) {
#define INTERRUPT66_EXEC(o) \
  case o: kit::exec_named<o>(v); break;
    INTERRUPT66_OPCODES(INTERRUPT66_EXEC)
#undef INTERRUPT66_EXEC
    default: std::abort();  // the contract's digest rules out any other opcode
  }
  return v.next;
}

void disarm_all() {
  nmi66 = NmiWitness{};
  reset66 = ResetWitness{};
}
int refuse_all() {
  disarm_all();
  stats66.refused++;
  return 0;
}

void arm_reset(CpuState* c, u64 generation) {
  reset66 = ResetWitness{c, c->wram, generation, c->S, c->DB, 6, 1, {}};
  kit::stack_copy(c->wram, c->S, reset66.ret, 3);
}

// The step machine (expanded in the hook, where its CPU and outputs are known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc);

void interrupt66_hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !mapped(pc24)) return;
  u32 entry_pc = 0;
  u16 entry_s = 0;
  if (pc24 < kHandler) {
    if (!interp_bridge_source_opcode_available(cpu)) return;
  } else if (!interp_bridge_interrupt_source_owner(cpu, &entry_pc, &entry_s)) {
    return;
  }
  u32 next = 0;
  if (process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, entry_pc, entry_s, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekInterrupt66_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekInterrupt66_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, entry_pc, entry_s, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
            u64 frame_gen, u32 pc, u32 entry_pc, u32 entry_s, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen ||
      !state_ok(cpu, rom, size))
    return refuse_all();
  const bool in_handler = pc >= kHandler && pc <= kHandlerServed;
  if (in_handler && (entry_pc != kHandler || (pc != kHandler && nmi66.state == 0))) return 0;
  if (pc == kInit) {
    if (cpu->m) {
      reset66 = ResetWitness{};
      if (cpu->S >= 0x0120 && cpu->S <= 0x01FC) arm_reset(cpu, generation);
    }
    return 0;
  }
  if (pc == kHandler) {
    if (entry_s == cpu->S) {
      nmi66 = NmiWitness{};
      if (cpu->S >= 0x0120 && cpu->S <= 0x01FB) {
        nmi66 = NmiWitness{cpu, cpu->wram, generation, cpu->S, cpu->DB, (u8)(cpu->m ? 6 : 7), {}, 1, {}};
        kit::stack_copy(cpu->wram, cpu->S, nmi66.frame, 4);
        stats66.entries++;
      }
    }
    return 0;
  }
  const Row* row = find(pc);
  if (!row) return 0;
  const Path path{in_handler};
  if (path.nmi) {
    NmiWitness& w = nmi66;
    const bool ok = (w.state == 1 || w.state == 2) && same(cpu, generation, w.cpu, w.wram, w.generation, w.db) &&
                    cpu->m && kit::stack_holds(cpu->wram, (u16)w.entry_s, w.frame, 4) && entry_s == w.entry_s &&
                    (u32)cpu->S + w.depth == w.entry_s && (pc == kAck ? w.state == 1 : w.state == 2);
    if (!ok) {
      nmi66 = NmiWitness{};
      stats66.refused++;
      return 0;
    }
    if (pc == kAck) {
      kit::stack_copy(cpu->wram, cpu->S, w.pushed, w.depth);
      w.state = 2;
    }
    if (!kit::stack_holds(cpu->wram, cpu->S, w.pushed, w.depth)) {
      nmi66 = NmiWitness{};
      stats66.refused++;
      return 0;
    }
  } else {
    const ResetWitness& w = reset66;
    if (!w.armed || !same(cpu, generation, w.cpu, w.wram, w.generation, w.db) || !cpu->m ||
        !kit::stack_holds(cpu->wram, cpu->S, w.ret, 3) || cpu->S != w.entry_s) {
      reset66 = ResetWitness{};
      stats66.refused++;
      return 0;
    }
    if (interp_bridge_source_opcode_deadline_reached(cpu)) return 0;
  }
  const u32 next = perform(cpu, rom, *row, path);
  const u64 start = cpu->instruction_start;
  if (path.nmi) {
    stats66.nmi++;
    if (pc >= 0x0088D3 && pc <= 0x0088D8) stats66.poll++;
    else if (pc >= 0x0088DA && pc <= 0x008909) stats66.input++;
    else stats66.tail++;
    if (!interp_bridge_commit_interrupt_source_opcode(cpu, start, false)) std::abort();
  } else {
    stats66.reset++;
    if (!interp_bridge_commit_source_opcode(cpu, start, false)) std::abort();
  }
  *next_pc = next;
  return 1;
}

}  // namespace

bool ZorvekInterrupt66_ResetEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  if (enabled.enabled != 1 || cpu != &g_cpu || !cpu->wram || entry_kind != 3 || cpu->entry_kind != 3 ||
      entry_s < 0x0120 || entry_s > 0x01FC || entry_s != cpu->S || !mapped(kInit) ||
      RtlStateGeneration() != frame_generation || !state_ok(cpu, g_rom, 0x100000) || !cpu->m)
    return false;
  const u8* w = cpu->wram;
  const u32 ret = (u32)kit::stack_byte(w, entry_s, 0) | (u32)kit::stack_byte(w, entry_s, 1) << 8 |
                  (u32)kit::stack_byte(w, entry_s, 2) << 16;
  if (((ret & 0xFF0000) | ((ret + 1) & 0xFFFF)) != expected_return) return false;
  arm_reset(cpu, frame_generation);
  return false;
}

void ZorvekInterrupt66_BeforeFrame() {
  zorvek_call_trace("ZorvekInterrupt66_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_TIMING66", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report66);
  frame_generation = RtlStateGeneration();
  if (nmi66.state && nmi66.generation != frame_generation) nmi66 = NmiWitness{};
  if (reset66.armed && reset66.generation != frame_generation) reset66 = ResetWitness{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 2, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekInterrupt66_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount + 2];
  u32 n = 0;
  pcs[n++] = kHandler;
  pcs[n++] = kInit;
  for (const Row& r : kOps) pcs[n++] = r.pc;
  wave68::register_hooks("interrupt66", pcs, n, interrupt66_hook);
}

const ZorvekInterrupt66Stats* ZorvekInterrupt66_Stats() { return &stats66; }
u32 ZorvekInterrupt66_NmiState() { return nmi66.state; }
bool ZorvekInterrupt66_ResetArmed() { return reset66.armed != 0; }

void ZorvekInterrupt66_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm_all();
  stats66 = ZorvekInterrupt66Stats{};
}
