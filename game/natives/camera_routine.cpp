// The camera routine, one instruction per hook call. The pending record is
// armed at the profile's call site; the routine's first instruction takes it
// and arms the owner, which every step checks: the timeline, the profile, the
// expected PC, S at the row's depth and the return word at entry S + 1. The
// routine's calls (centred form) and its final jump or return go to the engine.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/camera_routine.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::OpRow;
using wave68::Owner;
using wave68::Pending;

// Performs a guest routine's instructions one at a time in place of the engine, for two forms of
// the code told apart by digests of the loaded image. BeforeFrame reads the switches, notes the
// state generation and registers the hooks, and each hook call then goes through Process. A call
// site arms `pending`, the routine's root turns it into `owner`, and later steps must match what
// `owner` expects. A performed step redirects the engine to the next PC, while a result of 0
// leaves the instruction to the engine.
constexpr u32 kStockSite = 0x01809D, kCentredSite = 0x0180CA, kStockReturn = 0x0180A0, kCentredReturn = 0x0180CD;
constexpr u32 kRoot = 0x0183D8, kLoopFirst = 0x01807A, kLoopLast = 0x0180E6, kRoutineLast = 0x0184A6;
constexpr u32 kStockJump = 0x0183EF, kStockReturnOut = 0x0183FA, kCentredJump = 0x0183F3;
constexpr u32 kCentredCalls[4] = {0x0183DF, 0x0183E2, 0x0183E5, 0x0183E8};

// Rows are PC, length, cycles, m and depth, the bytes pushed since entry. The push at $01:83E1
// runs at depth 0 and leaves two bytes, so the rows from $01:83E2 to the pull at $01:83EE have
// depth 2.
constexpr OpRow kStockOps[] = {
    {0x0183D8, 2, 3, 1, 0}, {0x0183DA, 2, 3, 1, 0}, {0x0183DC, 3, 4, 1, 0}, {0x0183DF, 2, 0, 1, 0},
    {0x0183E1, 1, 4, 1, 0}, {0x0183E2, 1, 2, 1, 2}, {0x0183E3, 1, 2, 1, 2}, {0x0183E4, 3, 5, 1, 2},
    {0x0183E7, 2, 3, 1, 2}, {0x0183E9, 3, 5, 1, 2}, {0x0183EC, 2, 3, 1, 2}, {0x0183EE, 1, 5, 1, 2},
};
// Two nested pushes: depth is 2 from $01:83D9, 4 from $01:83DD through the four calls, and 2 again
// after the pull at $01:83EB.
constexpr OpRow kCentredOps[] = {
    {0x0183D8, 1, 4, 1, 0}, {0x0183D9, 1, 2, 1, 2}, {0x0183DA, 2, 0, 1, 2}, {0x0183DC, 1, 4, 1, 2},
    {0x0183DD, 2, 3, 1, 4}, {0x0183EB, 1, 5, 1, 4}, {0x0183EC, 3, 4, 1, 2}, {0x0183EF, 3, 4, 1, 2},
    {0x0183F2, 1, 5, 1, 2},
};
constexpr u32 kStockCount = sizeof kStockOps / sizeof kStockOps[0];
constexpr u32 kCentredCount = sizeof kCentredOps / sizeof kCentredOps[0];
static_assert(kStockCount == 12 && kCentredCount == 9);

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending = {};
Owner owner = {};
ZorvekCamera68Stats stats = {};
// Stock loop, stock routine, centred loop, centred routine.
const char* const kSpans[] = {kContractScheduler67Loop, kContractCamera68Routine, kContractScheduler67LoopCentred,
                              kContractCamera68RoutineCentred};
// Each profile's pair of spans, its answer on the loaded image kept as a whole (every
// hook call asks both profiles' answers, twice).
ContractDigests stock_digests = {kSpans, 2}, centred_digests = {kSpans + 2, 2};

void report() {
  std::fprintf(stderr, "[native-camera68] entries=%llu stock=%llu center=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.stock, (unsigned long long)stats.center,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

void clear_both() {
  pending = Pending{};
  owner = Owner{};
}
void refuse() {
  clear_both();
  stats.refused++;
}

const OpRow* rows_of(int profile, u32* count) {
  *count = profile == 1 ? kStockCount : kCentredCount;
  return profile == 1 ? kStockOps : kCentredOps;
}
const OpRow* row_of(int profile, u32 pc) {
  u32 n = 0;
  const OpRow* rows = rows_of(profile, &n);
  return wave68::find(rows, n, pc, 1);
}
bool is_centred_call(u32 pc) {
  for (u32 site : kCentredCalls)
    if (site == pc) return true;
  return false;
}
bool is_site(u32 pc) { return pc == kStockSite || pc == kCentredSite; }
bool is_return_point(u32 pc) { return pc == kStockReturn || pc == kCentredReturn; }
// The PC is a hook of the profile: its call sites, return points, rows and exits.
bool is_exit(int profile, u32 pc) {
  return profile == 1 ? pc == kStockJump || pc == kStockReturnOut : pc == kCentredJump;
}
// Both forms' call sites and return points count for either profile, so reaching the other form's
// site still clears the records.
bool hooked(int profile, u32 pc) {
  return is_site(pc) || is_return_point(pc) || row_of(profile, pc) || is_exit(profile, pc) ||
         (profile == 2 && is_centred_call(pc));
}

// The loop and the routine whole: every hooked PC's bytes lie within them.
constexpr u32 kCode[][2] = {{kLoopFirst, kLoopLast}, {kRoot, kRoutineLast}};
constexpr bool within_code(u32 first, u32 last) {
  for (const auto& span : kCode)
    if (first >= span[0] && last <= span[1]) return true;
  return false;
}
constexpr bool hooks_lie_in_the_code() {
  for (const OpRow& r : kStockOps)
    if (!within_code(r.pc, r.pc + r.length - 1)) return false;
  for (const OpRow& r : kCentredOps)
    if (!within_code(r.pc, r.pc + r.length - 1)) return false;
  for (u32 pc : kCentredCalls)
    if (!within_code(pc, pc + 2)) return false;
  return within_code(kStockSite, kStockSite + 2) && within_code(kCentredSite, kCentredSite + 2) &&
         within_code(kStockReturn, kStockReturn) && within_code(kCentredReturn, kCentredReturn) &&
         within_code(kStockReturnOut, kStockReturnOut) && within_code(kStockJump, kStockJump + 2) &&
         within_code(kCentredJump, kCentredJump + 2);
}
// mapped() answers for a hook from the two spans alone, which is right only while no hooked byte
// lies outside them. A row or site added outside kCode stops the build here.
static_assert(hooks_lie_in_the_code());
kit::CodeMapping code_mapping;

bool mapped(int profile, u32 pc) {
  // Both spans mapped whole (the kept answer): every hooked PC's bytes map.
  if (kit::code_mapping_holds(&code_mapping, kCode, 2, false)) return true;
  // Without the kept answer a PC is checked by its own bytes, but a call site or the root needs
  // both spans, so that no call is begun on partly mapped code.
  if (is_site(pc) || pc == kRoot)
    return kit::rom_code_mapped(kLoopFirst, kLoopLast) && kit::rom_code_mapped(kRoot, kRoutineLast);
  if (const OpRow* row = row_of(profile, pc)) return kit::rom_code_mapped(pc, pc + row->length - 1);
  if (is_return_point(pc) || pc == kStockReturnOut) return kit::rom_code_mapped(pc, pc);
  return kit::rom_code_mapped(pc, pc + 2);  // the jumps and the centred calls
}

// P is tested beside the separate flags: mask $3C keeps m, x, d and i, and $24 means m = 1, x = 0,
// d = 0, i = 1, so the packed and split forms must agree.
bool machine_ready(const CpuState* c) {
  return c->wram && c->PB == 1 && c->DB == 1 && c->D == 0 && !c->e && c->m && !c->x && !c->d && c->i &&
         (c->P & 0x3C) == 0x24;
}

// At $01:83D8: the pending record armed at the call site becomes the owner.
bool take(CpuState* c, u64 generation, int profile) {
  // Copied and cleared first, so one pending record serves one entry at most, accepted or not.
  const Pending p = pending;
  clear_both();
  // The JSR has pushed two bytes since the site, hence S + 2; the site's limits $0122 to $1FFF
  // become $0120 to $1FFD here.
  if (!wave68::current(p, c, generation) || (int)p.value != profile || p.s != (u32)c->S + 2 || c->S < 0x0120 ||
      c->S > 0x1FFD) {
    stats.refused++;
    return false;
  }
  const u16 ret = (u16)(kit::stack_byte(c->wram, c->S, 0) | kit::stack_byte(c->wram, c->S, 1) << 8);
  // JSR pushes the address of its own last byte: $809D + 2 = $809F in the stock form, $80CA + 2 =
  // $80CC in the centred one.
  if (ret != (u16)((profile == 1 ? kStockSite : kCentredSite) + 2)) {
    stats.refused++;
    return false;
  }
  owner = wave68::arm_owner(c, generation, kRoot, 2);
  owner.value = (u32)profile;
  stats.entries++;
  return true;
}

// The profile the image holds (0: neither). (Asked twice by every hook call: the
// kept answers are found in place.)
[[gnu::always_inline]] inline int source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  if (contract_digests_all_hold(&stock_digests, rom, size)) return 1;
  if (contract_digests_all_hold(&centred_digests, rom, size)) return 2;
  return 0;
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  const int profile = g_rom ? source(g_rom, 0x100000) : 0;
  // At a PC foreign to the loaded form, or one whose bytes are not mapped, the records are dropped
  // rather than kept for a later step.
  if (!profile || !hooked(profile, pc24) || !mapped(profile, pc24)) {
    clear_both();
    return;
  }
  u32 next = 0;
  if (ZorvekCamera68_Process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekCamera68_Source(const u8* rom, u32 size) { return source(rom, size); }

bool ZorvekCamera68_SourceChecked() {
  for (const char* id : kSpans)
    if (!rom_contract_value(id)) return false;
  return true;
}

int ZorvekCamera68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                           u64 frame_gen, u32 pc, u32* next_pc) {
  const int profile = source(rom, size);
  // The hook passes the live generation and the one BeforeFrame saved, so a state change in
  // mid-frame refuses the steps until the next BeforeFrame.
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !machine_ready(cpu) ||
      !profile) {
    refuse();
    return 0;
  }
  if (is_site(pc)) {
    clear_both();
    if (pc == (profile == 1 ? kStockSite : kCentredSite) && cpu->S >= 0x0122 && cpu->S <= 0x1FFF) {
      pending = wave68::arm_pending(cpu, generation, cpu->S, (u32)profile, 0);
    }
    return 0;
  }
  if (is_return_point(pc)) {
    clear_both();
    return 0;
  }
  // An owner still waiting at the root skips take(): its pending record is already used up, and
  // take() would clear the owner and count a refusal.
  if (pc == kRoot && !(wave68::current(owner, cpu, generation) && owner.expected_pc == kRoot) &&
      !take(cpu, generation, profile))
    return 0;
  if (!wave68::current(owner, cpu, generation) || (int)owner.value != profile || owner.expected_pc != pc ||
      !wave68::stack_unchanged(owner, cpu, 2)) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (is_exit(profile, pc)) {
    owner = Owner{};
    return 0;
  }
  // The engine performs the call and the owner waits for the instruction behind it: $01:83DF leads
  // to $01:83E2, the next call, and $01:83E8 to the pull at $01:83EB. S must be 4 below its entry
  // value, the depth of both pushes.
  if (profile == 2 && is_centred_call(pc)) {
    if (owner.entry_s == (u32)cpu->S + 4)
      owner.expected_pc = pc + 3;
    else
      owner = Owner{};
    return 0;
  }
  const OpRow* row = row_of(profile, pc);
  if (!row) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  // With entry S = $1FF0, a row of depth 2 runs only at S = $1FEE.
  if (owner.entry_s != (u32)cpu->S + row->depth) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (!wave68::step(&owner, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  (profile == 1 ? stats.stock : stats.center)++;
  return 1;
}

void ZorvekCamera68_BeforeFrame() {
  zorvek_call_trace("ZorvekCamera68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  if (owner.armed && owner.generation != frame_generation) owner = Owner{};
  if (pending.armed && pending.generation != frame_generation) pending = Pending{};
  if (enabled.enabled != 1 || !g_rom) return;
  kit::code_mapping_holds(&code_mapping, kCode, 2, true);
  const int profile = source(g_rom, 0x100000);
  if (!profile) return;
  // Both forms fill 18 of the 20 places: 12 rows + 4 sites and returns + 2 exits in stock, 9 rows
  // + 4 + 1 jump + 4 calls in centred. Added hooks must stay within this bound.
  u32 pcs[kStockCount + 8];
  u32 n = 0;
  u32 count = 0;
  const OpRow* rows = rows_of(profile, &count);
  for (u32 i = 0; i < count; i++) pcs[n++] = rows[i].pc;
  for (u32 pc : {kStockSite, kCentredSite, kStockReturn, kCentredReturn}) pcs[n++] = pc;
  if (profile == 1) {
    pcs[n++] = kStockJump;
    pcs[n++] = kStockReturnOut;
  } else {
    pcs[n++] = kCentredJump;
    for (u32 pc : kCentredCalls) pcs[n++] = pc;
  }
  wave68::register_hooks("camera68", pcs, n, hook);
}

const ZorvekCamera68Stats* ZorvekCamera68_Stats() { return &stats; }
bool ZorvekCamera68_PendingArmed() { return pending.armed != 0; }
bool ZorvekCamera68_Expecting(u32* pc) {
  *pc = owner.expected_pc;
  return owner.armed != 0;
}
const Step67Row* ZorvekCamera68_Ops(int profile, u32* count) { return rows_of(profile, count); }

// With the switch at -1 the hook does nothing. The kept digest and mapping answers are not reset
// here.
void ZorvekCamera68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  clear_both();
  stats = ZorvekCamera68Stats{};
}
