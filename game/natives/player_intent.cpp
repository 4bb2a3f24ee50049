// The player-intent routines ($02:80A0-$80D9 and $02:80EA-$8128), one
// instruction per hook call. The pending record is armed before the
// dispatcher's JSL at $00:80E0 (or by the dispatcher's compiled entry) with the
// slot in X and the routine direct page $10-$13 names; the routine's first
// instruction takes it and arms the owner, which every step checks: S, X and
// the stacked bytes unchanged, the expected PC. Neither routine calls or pushes.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/native_kit.h"
#include "game/natives/player_intent.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::OpRow;
using wave68::Owner;
using wave68::Pending;

// The arming PC is the dispatcher's JSL; the compiled entry's resume point, kCompiledJump, is
// accepted in BeforeFrame with the return address already stacked. kTablesEnd is the last byte of
// the range that must be mapped before a routine is entered.
constexpr u32 kArm = 0x0080E0, kCompiledJump = 0x0080E6, kDirection = 0x0280A0, kVelocity = 0x0280EA,
              kTablesEnd = 0x02822B;
// The PC straight after each path's last row, for example $02:80D6 + 3 = $02:80D9. They have no
// row in kOps: the step machine only drops the owner there and leaves the instruction to the
// engine.
constexpr u32 kExits[3] = {0x0280D9, 0x02811B, 0x028128};

// Every row applies under either m and stands at depth 0, so lookups by PC alone are enough. A
// cycle count of 0 marks a conditional branch, as at $02:80A5. The jump from $02:80D6 to $02:80EA
// is the gap between the two routines.
const OpRow kOps[] = {
    {0x0280A0, 3, 5, -1, 0}, {0x0280A3, 2, 2, -1, 0}, {0x0280A5, 2, 0, -1, 0}, {0x0280A7, 2, 2, -1, 0},
    {0x0280A9, 2, 0, -1, 0}, {0x0280AB, 3, 5, -1, 0}, {0x0280AE, 2, 2, -1, 0}, {0x0280B0, 2, 0, -1, 0},
    {0x0280B2, 1, 2, -1, 0}, {0x0280B3, 3, 5, -1, 0}, {0x0280B6, 2, 0, -1, 0}, {0x0280B8, 3, 5, -1, 0},
    {0x0280BB, 2, 3, -1, 0}, {0x0280BD, 3, 5, -1, 0}, {0x0280C0, 1, 2, -1, 0}, {0x0280C1, 2, 0, -1, 0},
    {0x0280C3, 3, 5, -1, 0}, {0x0280C6, 2, 2, -1, 0}, {0x0280C8, 2, 3, -1, 0}, {0x0280CA, 3, 5, -1, 0},
    {0x0280CD, 2, 2, -1, 0}, {0x0280CF, 2, 3, -1, 0}, {0x0280D1, 2, 2, -1, 0}, {0x0280D3, 3, 5, -1, 0},
    {0x0280D6, 3, 5, -1, 0}, {0x0280EA, 3, 5, -1, 0}, {0x0280ED, 2, 0, -1, 0}, {0x0280EF, 3, 5, -1, 0},
    {0x0280F2, 1, 2, -1, 0}, {0x0280F3, 1, 2, -1, 0}, {0x0280F4, 1, 2, -1, 0}, {0x0280F5, 1, 2, -1, 0},
    {0x0280F6, 3, 4, -1, 0}, {0x0280F9, 3, 5, -1, 0}, {0x0280FC, 1, 2, -1, 0}, {0x0280FD, 1, 2, -1, 0},
    {0x0280FE, 1, 2, -1, 0}, {0x0280FF, 3, 4, -1, 0}, {0x028102, 1, 2, -1, 0}, {0x028103, 3, 5, -1, 0},
    {0x028106, 3, 5, -1, 0}, {0x028109, 3, 5, -1, 0}, {0x02810C, 3, 5, -1, 0}, {0x02810F, 3, 5, -1, 0},
    {0x028112, 3, 5, -1, 0}, {0x028115, 3, 5, -1, 0}, {0x028118, 3, 5, -1, 0}, {0x02811C, 3, 5, -1, 0},
    {0x02811F, 3, 5, -1, 0}, {0x028122, 3, 5, -1, 0}, {0x028125, 3, 5, -1, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 51);

kit::Switches enabled;
u64 frame_generation = 0;
// Pending covers the call from the JSL to the routine's first instruction, owner from there to an
// exit. Arming a new pending record clears the owner, so a call left halfway cannot be continued
// by the next one.
Pending pending = {};
Owner owner = {};
ZorvekPlayerIntent68Stats stats = {};
const char* const kSpans[] = {kContractActorCommandsDirection, kContractActorCommandsVelocity,
                              kContractMenuInput67Dispatcher, kContractPlayerIntent68TableEntry17,
                              kContractPlayerIntent68TableEntry19};
// The count must follow kSpans; all five spans have to hold before any record is armed or any step
// performed.
ContractDigests digests = {kSpans, 5};

void report() {
  std::fprintf(stderr, "[native-player-intent68] entries=%llu instructions=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.instructions,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

// A slot the routines work on: a multiple of $40 up to $0800.
bool slot_ok(const CpuState* c) { return c->X <= 0x0800 && (c->X & 0x3F) == 0; }
bool is_exit(u32 pc) { return pc == kExits[0] || pc == kExits[1] || pc == kExits[2]; }
// Splits on the start of the second routine, so it also sorts the exits: $02:80D9 gives $02:80A0
// and $02:811B gives $02:80EA. Process must deal with kArm first, because that PC would fall into
// the first routine.
u32 routine_of(u32 pc) { return pc < kVelocity ? kDirection : kVelocity; }

// Besides the dispatcher's code this covers the two table words it reads: entry 17 at $02:8000 + 2
// * 17 = $02:8022 and entry 19 at $02:8026.
bool dispatcher_mapped() {
  return kit::rom_code_mapped(0x0080B3, 0x0080E8) && kit::rom_code_mapped(0x028022, 0x028023) &&
         kit::rom_code_mapped(0x028026, 0x028027);
}

// A routine's first PC is checked against both routines and their tables at once; later steps need
// just their own bytes. Passing 1 as m loses nothing, since all rows accept either value.
bool mapped(u32 pc) {
  if (pc == kArm) return dispatcher_mapped();
  if (pc == kDirection || pc == kVelocity) return dispatcher_mapped() && kit::rom_code_mapped(kDirection, kTablesEnd);
  if (is_exit(pc)) return kit::rom_code_mapped(pc, pc);
  const OpRow* row = wave68::find(kOps, kOpCount, pc, 1);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

// The owner still describes this call: same timeline, S, X and stacked bytes.
bool intent_valid68(const CpuState* c, u64 generation) {
  // owner.value is the X seen at entry. The 7 must equal the byte count given to arm_owner in
  // intent_take68.
  return wave68::current(owner, c, generation) && owner.entry_s == c->S && owner.value == c->X &&
         wave68::stack_unchanged(owner, c, 7);
}

// At the routine's root: the pending record armed before the JSL becomes the
// owner. Both records are disarmed first; false when nothing is armed.
bool intent_take68(CpuState* c, u64 generation, u32 root) {
  const Pending p = pending;
  pending = Pending{};
  owner = Owner{};
  const u8* w = c->wram;
  // The JSL pushed three bytes, so pending.s is S + 3, and the stacked address must be $00:80E3,
  // the last byte of the four-byte JSL at $00:80E0. The upper limit keeps the seven guarded bytes
  // inside the stack area: $1FF8 + 7 = $1FFF.
  if (!wave68::current(p, c, generation) || p.value != c->X || p.root != root || c->S < 0x0120 || c->S > 0x1FF8 ||
      p.s != (u32)c->S + 3 || !dispatcher_mapped() || !wave68::stack_unchanged(p, c, 4) ||
      kit::stack_byte(w, c->S, 0) != 0xE3 || kit::stack_byte(w, c->S, 1) != 0x80 ||
      kit::stack_byte(w, c->S, 2) != 0x00 || kit::stack_byte(w, c->S, 3) > 2)
    return false;
  // Seven bytes are the three of the JSL's return address plus the four the pending record already
  // guarded.
  owner = wave68::arm_owner(c, generation, root, 7);
  owner.value = c->X;
  owner.root = root;
  stats.entries++;
  return true;
}

// An unmapped PC drops both records, so a later hook cannot continue a call whose code has changed
// underneath. When Process returns 0 there is no redirect and the engine executes the instruction
// itself.
void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  if (!mapped(pc24)) {
    pending = Pending{};
    owner = Owner{};
    return;
  }
  u32 next = 0;
  if (ZorvekPlayerIntent68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24,
                                   &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

// Direct page $10-$12 holds the target low byte first: A0 80 02 is $02:80A0. The routine number in
// $13 must agree, $11 for 17 and $13 for 19.
u32 intent_selected68(const u8* w) {
  if (!w || w[0x11] != 0x80 || w[0x12] != 0x02) return 0;
  if (w[0x10] == 0xA0 && w[0x13] == 0x11) return kDirection;
  if (w[0x10] == 0xEA && w[0x13] == 0x13) return kVelocity;
  return 0;
}

int ZorvekPlayerIntent68_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  if (!contract_digests_all_hold(&digests, rom, size)) return 0;
  return 1;
}

int ZorvekPlayerIntent68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                 u64 frame_gen, u32 pc, u32* next_pc) {
  // This branch returns 0 whether or not it arms, because the JSL is left to the engine.
  if (pc == kArm) {  // the dispatcher is about to call: arm when it is routine 17 or 19
    pending = Pending{};
    const u32 root = cpu ? intent_selected68(cpu->wram) : 0;
    // The stack limits fit those of intent_take68 after the push of three: $1FFB - 3 = $1FF8. Four
    // bytes above $1FFB end at $1FFF.
    if (cpu && cpu == expected && cpu == &g_cpu && generation == frame_gen && wave68::dispatcher_state(cpu, 0) &&
        slot_ok(cpu) && cpu->S >= 0x0124 && cpu->S <= 0x1FFB && root && ZorvekPlayerIntent68_Source(rom, size)) {
      owner = Owner{};
      pending = wave68::arm_pending(cpu, generation, cpu->S, cpu->X, 4);
      pending.root = root;
    }
    return 0;
  }
  const u32 root = routine_of(pc);
  // A pending record is good for the very next hooked PC only if that is the routine's first
  // instruction.
  if (pc != root) pending = Pending{};
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen ||
      !wave68::dispatcher_state(cpu, 2) || !slot_ok(cpu) || !ZorvekPlayerIntent68_Source(rom, size)) {
    pending = Pending{};
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  // An owner still at its entry is reused when the first instruction is hooked again; otherwise a
  // pending record is required. Arriving without one is not counted as refused.
  if (pc == root && !(owner.at_entry && owner.expected_pc == pc && intent_valid68(cpu, generation)) &&
      !intent_take68(cpu, generation, root))
    return 0;
  // Control that arrived at another PC than the last step named, or with a changed stack, ends the
  // ownership.
  if (!intent_valid68(cpu, generation) || owner.root != root || owner.expected_pc != pc) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  // The validity check above comes first, so an exit reached by a broken call is counted as
  // refused.
  if (is_exit(pc)) {
    owner = Owner{};
    return 0;
  }
  const OpRow* row = wave68::find(kOps, kOpCount, pc, cpu->m);
  if (!row) return 0;
  if (!wave68::step(&owner, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  stats.instructions++;
  return 1;
}

bool ZorvekPlayerIntent68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return,
                                        u32* result) {
  (void)result;
  if (enabled.enabled != 1) return false;
  pending = Pending{};
  const u32 root = cpu ? intent_selected68(cpu->wram) : 0;
  // entry_s is S after the return address was stacked, hence the + 3 when the record is armed
  // below. The old record is already gone, so a failed check leaves nothing armed.
  if (cpu != &g_cpu || RtlStateGeneration() != frame_generation || !root || !wave68::dispatcher_state(cpu, 0) ||
      !slot_ok(cpu) ||
      !wave68::dispatch_frame(cpu, entry_s, entry_kind, expected_return, (u16)root, root == kDirection ? 0x11 : 0x13) ||
      !ZorvekPlayerIntent68_Source(g_rom, 0x100000) || !mapped(kDirection))
    return false;
  owner = Owner{};
  // As the hook at $00:80E0 would have armed it before the JSL.
  pending = wave68::arm_pending(cpu, frame_generation, (u32)entry_s + 3, cpu->X, 4);
  pending.root = root;
  return false;
}

void ZorvekPlayerIntent68_BeforeFrame() {
  zorvek_call_trace("ZorvekPlayerIntent68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  // Process compares this with the generation at each hook, so a change during the frame makes the
  // steps refuse until the next call here.
  frame_generation = RtlStateGeneration();
  const u32 r = wave68::resume_pc(), s = g_cpu.S;
  // The owner only where the guest resumes exactly at its next step.
  if (owner.armed && !(wave68::owner_survives(owner, frame_generation, 7) && owner.value == g_cpu.X &&
                       owner.entry_s == s && r == owner.expected_pc))
    owner = Owner{};
  // At the JSL S is still the recorded one; at the compiled jump or the routine's start three
  // bytes have been pushed. With pending.s = $1FF0, S must be $1FF0 in the first case and $1FED in
  // the others.
  if (pending.armed &&
      !(wave68::pending_survives(pending, frame_generation, 4) && pending.value == g_cpu.X &&
        ((r == kArm && pending.s == s) || ((r == kCompiledJump || r == pending.root) && pending.s == s + 3))))
    pending = Pending{};
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekPlayerIntent68_Source(g_rom, kit::loaded_rom_size())) return;
  // One slot per row, one for kArm and three for the exits, 51 + 4 = 55 in all.
  u32 pcs[kOpCount + 4];
  u32 n = 0;
  for (const OpRow& row : kOps) pcs[n++] = row.pc;
  pcs[n++] = kArm;
  for (u32 pc : kExits) pcs[n++] = pc;
  wave68::register_hooks("player-intent68", pcs, n, hook);
}

const ZorvekPlayerIntent68Stats* ZorvekPlayerIntent68_Stats() { return &stats; }
bool ZorvekPlayerIntent68_PendingArmed() { return pending.armed != 0; }
bool ZorvekPlayerIntent68_Expecting(u32* pc) {
  *pc = owner.expected_pc;
  return owner.armed != 0;
}
const OpRow* ZorvekPlayerIntent68_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekPlayerIntent68_ResetForTests() {
  // The hook and DispatchEntry demand exactly 1, so at -1 both do nothing until the switches are
  // read again.
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  pending = Pending{};
  owner = Owner{};
  stats = ZorvekPlayerIntent68Stats{};
}
