// The death menu ($02:D54E-$D5DD) and its cursor routine ($02:D59C-$D5C2), one
// instruction per hook call. The menu's pending record is armed before the
// dispatcher's JSL at $00:80E0 (or by the dispatcher's compiled entry), the
// cursor routine's at its two JSR sites; each is taken at its routine's first
// instruction, which arms the owner record the steps check. The cursor
// routine's steps also need the menu's owner one call up.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/death_menu.h"
#include "game/natives/native_kit.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::CallRow;
using wave68::OpRow;
using wave68::Owner;
using wave68::Pending;

constexpr u32 kArm = 0x0080E0, kParent = 0x02D54E, kChild = 0x02D59C, kChildExit = 0x02D5C2,
              kParentExit = 0x02D5DD, kLast = 0x02D5E1, kCompiledJump = 0x0080E6;
// Stack bytes the owner keeps (the parent reaches into its caller's frame) and
// the pending record copies above the S before the call.
constexpr u32 kOwnerBytes[2] = {7, 2}, kPendingBytes[2] = {4, 7};

const OpRow kOps[] = {
    {0x02D54E, 2, 2, -1, 0}, {0x02D554, 2, 2, -1, 0}, {0x02D55A, 2, 2, -1, 0}, {0x02D560, 2, 2, -1, 0},
    {0x02D56A, 3, 4, -1, 0}, {0x02D56D, 3, 4, -1, 0}, {0x02D570, 2, 2, -1, 0}, {0x02D572, 2, 0, -1, 0},
    {0x02D574, 3, 4, -1, 0}, {0x02D57E, 3, 4, -1, 0}, {0x02D581, 2, 0, -1, 0}, {0x02D583, 3, 4, -1, 0},
    {0x02D586, 2, 2, -1, 0}, {0x02D588, 2, 0, -1, 0}, {0x02D58A, 2, 2, -1, 0}, {0x02D58C, 2, 0, -1, 0},
    {0x02D58E, 3, 4, -1, 0}, {0x02D591, 1, 2, -1, 0}, {0x02D592, 2, 2, -1, 0}, {0x02D594, 3, 4, -1, 0},
    {0x02D59A, 2, 3, -1, 0}, {0x02D59C, 3, 4, -1, 0}, {0x02D59F, 1, 2, -1, 0}, {0x02D5A0, 1, 2, -1, 0},
    {0x02D5A1, 3, 5, -1, 0}, {0x02D5A4, 2, 3, -1, 0}, {0x02D5A6, 3, 5, -1, 0}, {0x02D5A9, 2, 3, -1, 0},
    {0x02D5AB, 2, 2, -1, 0}, {0x02D5AD, 2, 3, -1, 0}, {0x02D5AF, 3, 3, -1, 0}, {0x02D5B2, 3, 5, -1, 0},
    {0x02D5B5, 2, 2, -1, 0}, {0x02D5B7, 3, 4, -1, 0}, {0x02D5C3, 3, 4, -1, 0}, {0x02D5C6, 2, 0, -1, 0},
    {0x02D5CC, 2, 2, -1, 0}, {0x02D5CE, 2, 0, -1, 0}, {0x02D5D8, 3, 4, -1, 0}, {0x02D5DB, 2, 3, -1, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 40);

const CallRow kCalls[] = {
    {0x02D550, 4, 0x02D554}, {0x02D556, 4, 0x02D55A}, {0x02D55C, 4, 0x02D560}, {0x02D562, 4, 0x02D566},
    {0x02D566, 4, 0x02D56A}, {0x02D577, 3, 0x02D57A}, {0x02D57A, 4, 0x02D57E}, {0x02D597, 3, 0x02D59A},
    {0x02D5BA, 4, 0x02D5BE}, {0x02D5BE, 4, 0x02D5C2}, {0x02D5C8, 4, 0x02D5CC}, {0x02D5D0, 4, 0x02D5D4},
    {0x02D5D4, 4, 0x02D5D8},
};
constexpr u32 kCallCount = sizeof kCalls / sizeof kCalls[0];
static_assert(kCallCount == 13);

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending[2] = {};
Owner owners[2] = {};
ZorvekDeathMenu68Stats stats = {};
const char* const kSpans[] = {kContractDeathMenu68Routine, kContractMenuInput67Dispatcher,
                              kContractDeathMenu68TableEntry};
ContractDigests digests = {kSpans, 3};

void report() {
  std::fprintf(stderr, "[native-death-menu68] entries=%llu parent=%llu child=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.parent,
               (unsigned long long)stats.child, (unsigned long long)stats.deadlines,
               (unsigned long long)stats.refused);
}

void clear_all() {
  for (u32 p = 0; p < 2; p++) {
    pending[p] = Pending{};
    owners[p] = Owner{};
  }
}

u32 part_of(u32 pc) { return pc >= kChild && pc <= kChildExit ? 1 : 0; }

bool dispatcher_mapped() {
  return kit::rom_code_mapped(0x0080B3, 0x0080E8) && kit::rom_code_mapped(0x02801C, 0x02801D);
}

bool mapped(u32 pc) {
  if (pc == kArm) return dispatcher_mapped();
  if (pc == kParent) return kit::rom_code_mapped(kParent, kLast) && dispatcher_mapped();
  if (pc == kChild) return kit::rom_code_mapped(kChild, kChildExit);
  if (pc == kChildExit || pc == kParentExit) return kit::rom_code_mapped(pc, pc);
  if (const CallRow* c = wave68::find_call(kCalls, kCallCount, pc)) return kit::rom_code_mapped(pc, pc + c->length - 1);
  const OpRow* row = wave68::find(kOps, kOpCount, pc, 1);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

// The menu's owner one call up from the cursor routine (S two bytes lower).
bool parent_above(const CpuState* c, u64 generation) {
  const Owner& o = owners[0];
  return wave68::current(o, c, generation) && o.entry_s == (u32)c->S + 2 && wave68::stack_unchanged(o, c, 7);
}

// At the first instruction of part p: turns the part's pending record into its
// owner record. False when the part cannot run natively from here.
bool take(CpuState* c, u64 generation, u32 p, u32 pc) {
  Owner& o = owners[p];
  if (o.at_entry && o.expected_pc == pc && wave68::current(o, c, generation) && o.entry_s == c->S &&
      wave68::stack_unchanged(o, c, kOwnerBytes[p]))
    return true;  // taken already (the hook is called again at the same PC)
  const Pending q = pending[p];
  pending[p] = Pending{};
  o = Owner{};
  const u32 s_max = p == 0 ? 0x1FF8 : 0x1FFD, pushed = p == 0 ? 3 : 2;
  if (!wave68::current(q, c, generation) || c->S < 0x0120 || c->S > s_max || (u32)c->S != q.s - pushed ||
      !mapped(q.value) || !wave68::stack_unchanged(q, c, kPendingBytes[p]))
    return false;
  const u8* w = c->wram;
  if (p == 0) {
    if (kit::stack_byte(w, c->S, 0) != 0xE3 || kit::stack_byte(w, c->S, 1) != 0x80 ||
        kit::stack_byte(w, c->S, 2) != 0x00 || kit::stack_byte(w, c->S, 3) > 2)
      return false;
  } else {
    const u32 ret = kit::stack_byte(w, c->S, 0) | kit::stack_byte(w, c->S, 1) << 8;
    if (!parent_above(c, generation) || ret != ((q.value + 2) & 0xFFFF)) return false;
  }
  o = wave68::arm_owner(c, generation, pc, kOwnerBytes[p]);
  stats.entries++;
  return true;
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  if (!mapped(pc24)) {
    clear_all();
    return;
  }
  u32 next = 0;
  if (ZorvekDeathMenu68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24,
                                &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekDeathMenu68_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  if (!contract_digests_all_hold(&digests, rom, size)) return 0;
  return 1;
}

int ZorvekDeathMenu68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32* next_pc) {
  if (pc == kArm) {  // the dispatcher is about to call: arm the menu when it is routine 14
    pending[0] = pending[1] = Pending{};
    if (cpu && cpu == expected && cpu == &g_cpu && generation == frame_gen && wave68::dispatcher_state(cpu, 0) &&
        cpu->S >= 0x0124 && cpu->S <= 0x1FFB && cpu->wram[0x10] == 0x4E && cpu->wram[0x11] == 0xD5 &&
        cpu->wram[0x12] == 0x02 && ZorvekDeathMenu68_Source(rom, size)) {
      owners[0] = owners[1] = Owner{};
      pending[0] = wave68::arm_pending(cpu, generation, cpu->S, kArm, kPendingBytes[0]);
    }
    return 0;
  }
  // A pending record is taken only at the very next covered PC.
  if (pc != kParent) pending[0] = Pending{};
  if (pc != kChild) pending[1] = Pending{};
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen ||
      !wave68::dispatcher_state(cpu, 2) || !ZorvekDeathMenu68_Source(rom, size)) {
    clear_all();
    stats.refused++;
    return 0;
  }
  const u32 p = part_of(pc);
  if ((pc == kParent || pc == kChild) && !take(cpu, generation, p, pc)) return 0;
  Owner& o = owners[p];
  if (!wave68::current(o, cpu, generation) || o.entry_s != cpu->S || o.expected_pc != pc ||
      !wave68::stack_unchanged(o, cpu, kOwnerBytes[p]) || (p == 1 && !parent_above(cpu, generation))) {
    o = Owner{};
    stats.refused++;
    return 0;
  }
  if (const CallRow* c = wave68::find_call(kCalls, kCallCount, pc)) {
    o.expected_pc = c->ret;
    if (c->length == 3)  // JSR $D59C: the cursor routine is entered next
      pending[1] = wave68::arm_pending(cpu, generation, cpu->S, pc, kPendingBytes[1]);
    return 0;
  }
  if (pc == kChildExit || pc == kParentExit) {
    o = Owner{};
    return 0;
  }
  const OpRow* row = wave68::find(kOps, kOpCount, pc, cpu->m);
  if (!row) return 0;
  if (!wave68::step(&o, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  if (p == 1) stats.child++;
  else stats.parent++;
  return 1;
}

bool ZorvekDeathMenu68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  if (enabled.enabled != 1 || cpu != &g_cpu || RtlStateGeneration() != frame_generation ||
      !wave68::dispatcher_state(cpu, 0) ||
      !wave68::dispatch_frame(cpu, entry_s, entry_kind, expected_return, 0xD54E, 0x0E) ||
      !ZorvekDeathMenu68_Source(g_rom, 0x100000) || !mapped(kParent))
    return false;
  owners[0] = owners[1] = Owner{};
  pending[1] = Pending{};
  // As the hook at $00:80E0 would have armed it before the JSL.
  pending[0] = wave68::arm_pending(cpu, frame_generation, (u32)entry_s + 3, kArm, kPendingBytes[0]);
  return false;
}

void ZorvekDeathMenu68_BeforeFrame() {
  zorvek_call_trace("ZorvekDeathMenu68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  const u32 r = wave68::resume_pc(), s = g_cpu.S;
  for (u32 p = 0; p < 2; p++) {
    Owner& o = owners[p];
    if (o.armed && !(wave68::owner_survives(o, frame_generation, kOwnerBytes[p]) &&
                     (o.entry_s != s || r == o.expected_pc)))
      o = Owner{};
    Pending& q = pending[p];
    const bool at_call = r == q.value && s == q.s;
    const bool entered = p == 0 ? (r == kParent || r == kCompiledJump) && s + 3 == q.s : r == kChild && q.s == s + 2;
    if (q.armed && !(wave68::pending_survives(q, frame_generation, kPendingBytes[p]) && (at_call || entered)))
      q = Pending{};
  }
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekDeathMenu68_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount + kCallCount + 3];
  u32 n = 0;
  for (const OpRow& row : kOps) pcs[n++] = row.pc;
  for (const CallRow& c : kCalls) pcs[n++] = c.pc;
  pcs[n++] = kArm;
  pcs[n++] = kChildExit;
  pcs[n++] = kParentExit;
  wave68::register_hooks("death-menu68", pcs, n, hook);
}

const ZorvekDeathMenu68Stats* ZorvekDeathMenu68_Stats() { return &stats; }
bool ZorvekDeathMenu68_PendingArmed(u32 part) { return part < 2 && pending[part].armed; }
bool ZorvekDeathMenu68_OwnerArmed(u32 part) { return part < 2 && owners[part].armed; }
const OpRow* ZorvekDeathMenu68_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekDeathMenu68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  clear_all();
  stats = ZorvekDeathMenu68Stats{};
}
