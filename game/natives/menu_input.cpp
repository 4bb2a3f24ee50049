// The menu selection routine ($02:B2F6-$B370), one instruction per hook call.
// It is armed at its first instruction when the stack holds the dispatcher's
// JSL return ($00:80E3) and the DB the dispatcher saved; every call of the
// routine goes to the engine with the return point as the next expected PC.
#include <cstdio>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/menu_input.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/one_step.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

// kLast bounds the mapping check made at the entry. kExit is hooked but has no row, so reaching it
// only ends the witness. kLeave is the call that ends the other path, reached after the row at
// $02:B362.
constexpr u32 kEntry = 0x02B2F6, kLast = 0x02B370, kExit = 0x02B361, kLeave = 0x02B365;

// The second number is the instruction's length: $B2F6 + 3 gives the next row, $B2F9. Gaps between
// rows are the calls in kCalls, such as $B304-$B307 between $B302 and $B308, and the exit at
// $B361. A PC must not stand in both tables, since calls are looked up first.
const Step67Row kOps[] = {
    {0x02B2F6, 3, 4, 1, 0}, {0x02B2F9, 2, 2, 1, 0}, {0x02B2FB, 2, 0, 1, 0}, {0x02B2FD, 3, 4, 1, 0},
    {0x02B300, 2, 2, 1, 0}, {0x02B302, 2, 0, 1, 0}, {0x02B308, 2, 2, 1, 0}, {0x02B30A, 3, 4, 1, 0},
    {0x02B310, 3, 4, 1, 0}, {0x02B31A, 3, 4, 1, 0}, {0x02B31D, 2, 0, 1, 0}, {0x02B31F, 3, 4, 1, 0},
    {0x02B322, 2, 2, 1, 0}, {0x02B324, 2, 0, 1, 0}, {0x02B326, 3, 4, 1, 0}, {0x02B329, 2, 2, 1, 0},
    {0x02B32B, 2, 0, 1, 0}, {0x02B32D, 2, 2, 1, 0}, {0x02B32F, 2, 0, 1, 0}, {0x02B331, 3, 6, 1, 0},
    {0x02B334, 2, 3, 1, 0}, {0x02B336, 3, 6, 1, 0}, {0x02B339, 2, 2, 1, 0}, {0x02B33F, 2, 2, 1, 0},
    {0x02B341, 3, 6, 1, 0}, {0x02B347, 2, 3, 1, 0}, {0x02B34C, 2, 2, 1, 0}, {0x02B34E, 3, 4, 1, 0},
    {0x02B351, 2, 2, 1, 0}, {0x02B357, 2, 2, 1, 0}, {0x02B362, 3, 4, 1, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 31);

// Call PC, length, return PC (0: the routine ends with the call).
struct Call {
  u32 pc, length, ret;
};
// Where a return PC is given it is pc + length, as $B304 + 4 = $B308. It may itself be a call:
// $B313 returns to $B316, which returns to $B31A.
const Call kCalls[] = {{0x02B304, 4, 0x02B308}, {0x02B30D, 3, 0x02B310}, {0x02B313, 3, 0x02B316},
                       {0x02B316, 4, 0x02B31A}, {0x02B33B, 4, 0x02B33F}, {0x02B344, 3, 0x02B347},
                       {0x02B349, 3, 0x02B34C}, {0x02B353, 4, 0x02B357}, {0x02B359, 4, 0x02B35D},
                       {0x02B35D, 4, 0x02B361}, {kLeave, 4, 0}};
constexpr u32 kCallCount = sizeof kCalls / sizeof kCalls[0];
static_assert(kCallCount == 11);

// What must still hold at the next hooked instruction. entry_s and the seven stack bytes are taken
// once at the entry and stay fixed; only expected_pc moves.
struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 entry_s;
  u32 expected_pc;
  u8 bytes[7];
  u8 armed;
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness witness = {};
ZorvekMenuInput67Stats stats = {};
// The order matters: ZorvekMenuInput67_Source asks for the digests by index 0 to 2.
const char* const kSpans[] = {kContractMenuInput67Routine, kContractMenuInput67Dispatcher,
                              kContractMenuInput67TableEntry};
ContractDigests digests = {kSpans, 3};

void disarm() { witness = Witness{}; }
// Counts a broken expectation. The normal ends, at the exit and at the leaving call, use disarm
// alone and are not counted.
void refuse() {
  disarm();
  stats.refused++;
}

void report() {
  std::fprintf(stderr,
               "[native-menu-input67] entries=%llu input=%llu selection=%llu setup=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.input,
               (unsigned long long)stats.selection, (unsigned long long)stats.setup,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

const Call* call_at(u32 pc) {
  for (const Call& c : kCalls)
    if (c.pc == pc) return &c;
  return nullptr;
}

// The entry needs the whole routine, the dispatcher and its table word mapped: entry 1 of two-byte
// words from $02:8000 is $8002-$8003. Later steps check just their own bytes.
bool mapped(u32 pc) {
  if (pc == kEntry)
    return kit::rom_code_mapped(kEntry, kLast) && kit::rom_code_mapped(0x0080B3, 0x0080E8) &&
           kit::rom_code_mapped(0x028002, 0x028003);
  if (pc == kExit) return kit::rom_code_mapped(pc, pc);
  if (const Call* c = call_at(pc)) return kit::rom_code_mapped(pc, pc + c->length - 1);
  const Step67Row* row = step67_find(kOps, kOpCount, pc, 1);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  // With other code mapped here, the witness no longer describes what runs, so it is dropped
  // before the engine goes on.
  if (!mapped(pc24)) {
    disarm();
    return;
  }
  u32 next = 0;
  if (ZorvekMenuInput67_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation,
                                pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekMenuInput67_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size) &&
                 contract_digest_holds(&digests, 1, rom, size) && contract_digest_holds(&digests, 2, rom, size)
             ? 1
             : 0;
}

// Returning 0 leaves the instruction to the engine, whether after a refusal, at a call, at the
// exit or at a deadline. Only a return of 1 sets *next_pc.
int ZorvekMenuInput67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu->wram ||
      cpu->PB != 0x02 || cpu->DB != 0x02 || cpu->D != 0 || cpu->e || !cpu->m || cpu->x || cpu->d || !cpu->i ||
      (cpu->P & 0x3C) != 0x24 || !ZorvekMenuInput67_Source(rom, size)) {
    refuse();
    return 0;
  }
  // An entry starts afresh, whatever an earlier call left behind. A stack from another caller
  // returns 0 without a refusal here, but leaves the witness unarmed, so later hooked steps of
  // that call are refused.
  if (pc == kEntry) {
    disarm();
    const u8* w = cpu->wram;
    // Offsets 0 to 2 hold the return address, low byte first (E3 80 00), and offset 3 the saved
    // DB, at most 2. The upper limit keeps the seven bytes in low RAM: S = $1FF8 puts them at
    // $1FF9-$1FFF.
    if (cpu->S < 0x0120 || cpu->S > 0x1FF8 || kit::stack_byte(w, cpu->S, 0) != 0xE3 ||
        kit::stack_byte(w, cpu->S, 1) != 0x80 || kit::stack_byte(w, cpu->S, 2) != 0x00 ||
        kit::stack_byte(w, cpu->S, 3) > 2)
      return 0;
    witness = Witness{cpu, cpu->wram, generation, cpu->S, kEntry, {}, 1};
    kit::stack_copy(w, cpu->S, witness.bytes, 7);
    stats.entries++;
  } else if (!witness.armed || witness.cpu != cpu) {
    refuse();
    return 0;
  }
  // S must equal its entry value at every hooked instruction, which also catches a callee that
  // returns with the stack unbalanced or the dispatcher's frame overwritten.
  if (witness.wram != cpu->wram || witness.generation != generation || witness.entry_s != cpu->S ||
      witness.expected_pc != pc || !kit::stack_holds(cpu->wram, cpu->S, witness.bytes, 7)) {
    refuse();
    return 0;
  }
  // Only the expectation moves here; the engine makes the call, and the checks above run again at
  // the return PC.
  if (const Call* c = call_at(pc)) {
    if (c->ret) witness.expected_pc = c->ret;
    else disarm();
    return 0;
  }
  const Step67Row* row = step67_find(kOps, kOpCount, pc, 1);
  if (!row) {  // the exit at $02:B361
    disarm();
    return 0;
  }
  // Tested before the instruction changes anything. expected_pc still names this pc, so the step
  // matches if the hook is called for it again.
  if (interp_bridge_source_opcode_deadline_reached(cpu)) {
    stats.deadlines++;
    return 0;
  }
  const u32 next = step67_perform(cpu, rom, *row);
  // The PC comes from the performed step, so a branch expects the side it took.
  witness.expected_pc = next;
  // Calls inside these ranges, such as $B33B, have already returned above and are not counted.
  if (pc >= 0x02B31A && pc <= 0x02B32B) stats.input++;
  else if (pc >= 0x02B32D && pc <= 0x02B347) stats.selection++;
  else stats.setup++;
  kit::commit_source_asked(cpu, cpu->instruction_start, false);
  *next_pc = next;
  return 1;
}

// Must run before the frame's steps, because Process refuses when the current generation differs
// from the one stored here. A witness survives from frame to frame as long as the generation stays
// the same.
void ZorvekMenuInput67_BeforeFrame() {
  zorvek_call_trace("ZorvekMenuInput67_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_TIMING67", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report);
  frame_generation = RtlStateGeneration();
  if (witness.armed && witness.generation != frame_generation) disarm();
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekMenuInput67_Source(g_rom, kit::loaded_rom_size())) return;
  // Room for 31 rows, 11 calls and the exit: 43 PCs.
  u32 pcs[kOpCount + kCallCount + 1];
  u32 n = 0;
  for (const Step67Row& r : kOps) pcs[n++] = r.pc;
  for (const Call& c : kCalls) pcs[n++] = c.pc;
  pcs[n++] = kExit;
  kit::register_hooks(pcs, n, hook, false);
}

const ZorvekMenuInput67Stats* ZorvekMenuInput67_Stats() { return &stats; }
// The outputs are written even when unarmed; both are then 0.
bool ZorvekMenuInput67_Expecting(u32* pc, u16* s) {
  *pc = witness.expected_pc;
  *s = witness.entry_s;
  return witness.armed != 0;
}
const Step67Row* ZorvekMenuInput67_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

// With the switch at -1 the hook does nothing until a later read sets it to 1. The kept digests
// are not cleared.
void ZorvekMenuInput67_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm();
  stats = ZorvekMenuInput67Stats{};
}
