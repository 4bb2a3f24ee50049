// The staging routine's copy loops, one instruction per hook call. The pending
// record is armed at the JSL site; the routine's root takes it and arms the
// owner (no expected PC until the first step, which may be any row whose depth
// and width fit); every step checks the timeline, DB, the long return address at
// entry S + 1 and the expected PC. The engine runs the set-up, the calls of
// $01:C579 (the owner waits across them) and the RTL.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/native_kit.h"
#include "game/natives/staging_routine.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::OpRow;
using wave68::Owner;
using wave68::Pending;

constexpr u32 kSites[2] = {0x0180E7, 0x01C6C7};
constexpr u32 kReturns[2] = {0x0180EB, 0x01C6CB};
constexpr u32 kRoot = 0x01C4AF, kLast = 0x01C59E, kFirstRow = 0x01C4CE, kRtl = 0x01C578;
constexpr u32 kSubCalls[4] = {0x01C4DE, 0x01C50C, 0x01C538, 0x01C563};

// The four loops: 16-bit accumulator but for the tail (m = 1).
constexpr OpRow kOps[] = {
    // body
    {0x01C4CE, 3, 6, 0, 0}, {0x01C4D1, 1, 4, 0, 0}, {0x01C4D2, 3, 3, 0, 2}, {0x01C4D5, 2, 4, 0, 2},
    {0x01C4D7, 3, 6, 0, 2}, {0x01C4DA, 1, 5, 0, 2}, {0x01C4DB, 3, 3, 0, 0}, {0x01C4E1, 1, 2, 0, 0},
    {0x01C4E2, 1, 2, 0, 0}, {0x01C4E3, 1, 2, 0, 0}, {0x01C4E4, 1, 2, 0, 0}, {0x01C4E5, 2, 7, 0, 0},
    {0x01C4E7, 2, 4, 0, 0}, {0x01C4E9, 3, 3, 0, 0}, {0x01C4EC, 2, 0, 0, 0},
    // sword
    {0x01C4EE, 3, 5, 0, 0}, {0x01C4F1, 3, 3, 0, 0}, {0x01C4F4, 1, 2, 0, 0}, {0x01C4F5, 1, 2, 0, 0},
    {0x01C4F6, 1, 2, 0, 0}, {0x01C4F7, 1, 2, 0, 0}, {0x01C4F8, 1, 2, 0, 0}, {0x01C4F9, 3, 3, 0, 0},
    {0x01C4FC, 3, 6, 0, 0}, {0x01C4FF, 1, 4, 0, 0}, {0x01C500, 3, 3, 0, 2}, {0x01C503, 2, 4, 0, 2},
    {0x01C505, 3, 6, 0, 2}, {0x01C508, 1, 5, 0, 2}, {0x01C509, 3, 3, 0, 0}, {0x01C50F, 1, 2, 0, 0},
    {0x01C510, 1, 2, 0, 0}, {0x01C511, 2, 7, 0, 0}, {0x01C513, 1, 2, 0, 0}, {0x01C514, 1, 2, 0, 0},
    {0x01C515, 3, 3, 0, 0}, {0x01C518, 2, 0, 0, 0},
    // effects
    {0x01C51A, 3, 5, 0, 0}, {0x01C51D, 3, 3, 0, 0}, {0x01C520, 1, 2, 0, 0}, {0x01C521, 1, 2, 0, 0},
    {0x01C522, 1, 2, 0, 0}, {0x01C523, 1, 2, 0, 0}, {0x01C524, 1, 2, 0, 0}, {0x01C525, 3, 3, 0, 0},
    {0x01C528, 3, 6, 0, 0}, {0x01C52B, 1, 4, 0, 0}, {0x01C52C, 3, 3, 0, 2}, {0x01C52F, 2, 4, 0, 2},
    {0x01C531, 3, 6, 0, 2}, {0x01C534, 1, 5, 0, 2}, {0x01C535, 3, 3, 0, 0}, {0x01C53B, 1, 2, 0, 0},
    {0x01C53C, 1, 2, 0, 0}, {0x01C53D, 2, 7, 0, 0}, {0x01C53F, 1, 2, 0, 0}, {0x01C540, 1, 2, 0, 0},
    {0x01C541, 3, 3, 0, 0}, {0x01C544, 2, 0, 0, 0}, {0x01C546, 3, 5, 0, 0}, {0x01C549, 3, 3, 0, 0},
    {0x01C54C, 1, 2, 0, 0}, {0x01C54D, 1, 2, 0, 0}, {0x01C54E, 1, 2, 0, 0}, {0x01C54F, 1, 2, 0, 0},
    {0x01C550, 3, 3, 0, 0}, {0x01C553, 3, 6, 0, 0}, {0x01C556, 1, 4, 0, 0}, {0x01C557, 3, 3, 0, 2},
    {0x01C55A, 2, 4, 0, 2}, {0x01C55C, 3, 6, 0, 2}, {0x01C55F, 1, 5, 0, 2}, {0x01C560, 3, 3, 0, 0},
    {0x01C566, 1, 2, 0, 0}, {0x01C567, 1, 2, 0, 0}, {0x01C568, 2, 7, 0, 0}, {0x01C56A, 1, 2, 0, 0},
    {0x01C56B, 1, 2, 0, 0}, {0x01C56C, 3, 3, 0, 0}, {0x01C56F, 2, 0, 0, 0},
    // the tail
    {0x01C571, 2, 3, 0, 0}, {0x01C573, 1, 3, 1, 0}, {0x01C574, 2, 2, 1, 1}, {0x01C576, 1, 3, 1, 1},
    {0x01C577, 1, 4, 1, 1},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 85);

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending = {};  // value: DB at the JSL, root: the call site
Owner owner = {};      // value: DB at arming
ZorvekStaging68Stats stats = {};
const char* const kSpans[] = {kContractStaging68Routine};
ContractDigests digests = {kSpans, 1};

void report() {
  std::fprintf(stderr, "[native-staging68] entries=%llu body=%llu sword=%llu effects=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.body, (unsigned long long)stats.sword,
               (unsigned long long)stats.effects, (unsigned long long)stats.deadlines,
               (unsigned long long)stats.refused);
}

void clear_both() {
  pending = Pending{};
  owner = Owner{};
}
int site_index(const u32 (&pcs)[2], u32 pc) { return pc == pcs[0] ? 0 : pc == pcs[1] ? 1 : -1; }
bool is_sub_call(u32 pc) { return pc == kSubCalls[0] || pc == kSubCalls[1] || pc == kSubCalls[2] || pc == kSubCalls[3]; }
// Each PC of the loops' stretch names its row (one look a hook call).
constexpr kit::PcRowIndex<OpRow, kOps[kOpCount - 1].pc - kFirstRow + 1> kRowIndex{kOps, kOpCount, kFirstRow};
constexpr bool rows_lie_in_the_routine() {
  for (const OpRow& r : kOps)
    if (r.pc < kRoot || r.pc + r.length - 1 > kLast) return false;
  return true;
}
static_assert(kOps[0].pc == kFirstRow && kRowIndex.fits() && rows_lie_in_the_routine());
const OpRow* any_row(u32 pc) { return kRowIndex.find(pc); }
// Whether pc is one of the hooked PCs that are no row: the sites, the returns, the
// root, the calls inside, the RTL (none of them a row's).
bool hooked_other(u32 pc) {
  return site_index(kSites, pc) >= 0 || site_index(kReturns, pc) >= 0 || pc == kRoot || pc == kRtl || is_sub_call(pc);
}
constexpr bool rows_stand_apart() {
  const u32 others[] = {kSites[0], kSites[1], kReturns[0], kReturns[1], kRoot, kRtl,
                        kSubCalls[0], kSubCalls[1], kSubCalls[2], kSubCalls[3]};
  for (u32 pc : others)
    if (kRowIndex.find(pc)) return false;
  return true;
}
static_assert(rows_stand_apart());

// The routine and both sites whole: every hooked PC's bytes lie within them.
constexpr u32 kCode[][2] = {{kRoot, kLast}, {kSites[0], kReturns[0]}, {kSites[1], kReturns[1]}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if (kit::code_mapping_holds(&code_mapping, kCode, 3, false)) return any_row(pc) || hooked_other(pc);
  if (site_index(kSites, pc) >= 0) return kit::rom_code_mapped(pc, pc + 3);
  if (site_index(kReturns, pc) >= 0 || pc == kRtl) return kit::rom_code_mapped(pc, pc);
  if (pc == kRoot) return kit::rom_code_mapped(kRoot, kLast);
  if (is_sub_call(pc)) return kit::rom_code_mapped(pc, pc + 2);
  const OpRow* row = any_row(pc);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}


// At the root (or the compiled entry) of a call from `site`: the owner.
bool arm(CpuState* c, u64 generation, u32 site) {
  owner = Owner{};
  const int i = site_index(kSites, site);
  if (i < 0 || !wave68::bank1_state(c) || !c->m || !kit::rom_code_mapped(site, site + 3) || c->S < 0x0120 || c->S > 0x1FFC)
    return false;
  const u8* w = c->wram;
  const u16 ret = (u16)(kit::stack_byte(w, c->S, 0) | kit::stack_byte(w, c->S, 1) << 8);
  if (ret != (u16)(site + 3) || kit::stack_byte(w, c->S, 2) != 0x01) return false;
  owner = wave68::arm_owner(c, generation, 0, 3);
  owner.value = c->DB;
  stats.entries++;
  return true;
}

// The key under which the loaded image last held as the routine's own with its code
// and both sites mapped whole (rom null: none). Dropped where the mapping is walked
// again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force, and the step machine finds
// whether pc is one of the hooked PCs (the mapping check's answer there); `admit`:
// keep the key in force where the image holds (the hook's call, when not known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, bool known = false,
                                          bool admit = false);

void hook(CpuState* cpu, u32 pc24) {
  wave68::keyed_source_hook<mapped, clear_both, process>(cpu, pc24, enabled.enabled, admitted, frame_generation);
}

}  // namespace

int ZorvekStaging68_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  static const u8 kJsl[4] = {0x22, 0xAF, 0xC4, 0x01};
  for (u32 site : kSites) {
    const u32 at = rom_contract_lorom_offset(site);
    for (u32 i = 0; i < 4; i++)
      if (rom[at + i] != kJsl[i]) return 0;
  }
  return contract_digest_holds(&digests, 0, rom, size) ? 1 : 0;
}

int ZorvekStaging68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                            u64 frame_gen, u32 pc, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen, u32 pc,
            u32* next_pc, bool known, bool admit) {
  // Under the kept key the code maps whole: pc maps where it is one of the hooked PCs.
  // (The row looked up once: a row's PC is none of the others.)
  const OpRow* any = any_row(pc);
  if (known && !any && !hooked_other(pc)) {
    clear_both();
    return 0;
  }
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !wave68::bank1_state(cpu) ||
      !(known || ZorvekStaging68_Source(rom, size))) {
    clear_both();
    stats.refused++;
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  if (!any && site_index(kReturns, pc) >= 0) {
    clear_both();
    return 0;
  }
  if (!any && site_index(kSites, pc) >= 0) {
    clear_both();
    if (cpu->S >= 0x0123 && cpu->S <= 0x1FFF && kit::rom_code_mapped(pc, pc + 3)) {
      pending = wave68::arm_pending(cpu, generation, cpu->S, cpu->DB, 0);
      pending.root = pc;
    }
    return 0;
  }
  if (!any && pc == kRoot) {
    if (pending.armed) {
      const Pending p = pending;
      pending = Pending{};
      if (wave68::current(p, cpu, generation) && p.s == (u32)cpu->S + 3 && p.value == cpu->DB)
        arm(cpu, generation, p.root);
      else
        owner = Owner{};
    }
    return 0;
  }
  if (!wave68::current(owner, cpu, generation) || owner.value != 1 || !wave68::stack_unchanged(owner, cpu, 3) ||
      (owner.expected_pc != 0 && owner.expected_pc != pc)) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (!any && is_sub_call(pc)) {
    if (owner.entry_s == cpu->S)
      owner.expected_pc = pc + 3;
    else
      owner = Owner{};
    return 0;
  }
  if (!any && pc == kRtl) {
    owner = Owner{};
    return 0;
  }
  const OpRow* row = kRowIndex.under(any, cpu->m);
  if (!row || owner.entry_s != (u32)cpu->S + row->depth) {
    owner = Owner{};
    stats.refused++;
    return 0;
  }
  if (!wave68::step(&owner, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  (pc <= 0x01C4ED ? stats.body : pc < 0x01C51A ? stats.sword : stats.effects)++;
  return 1;
}

}  // namespace

bool ZorvekStaging68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  if (enabled.enabled != 1) return false;
  clear_both();
  const int i = site_index(kReturns, expected_return);
  if (cpu != &g_cpu || RtlStateGeneration() != frame_generation || !wave68::bank1_state(cpu) || entry_kind != 3 ||
      cpu->entry_kind != 3 || entry_s != cpu->S || i < 0 || !ZorvekStaging68_Source(g_rom, 0x100000) ||
      !kit::rom_code_mapped(kRoot, kLast))
    return false;
  arm(cpu, frame_generation, kSites[i]);
  return false;
}

void ZorvekStaging68_BeforeFrame() {
  zorvek_call_trace("ZorvekStaging68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  const u32 r = wave68::resume_pc(), s = g_cpu.S;
  if (owner.armed &&
      !(wave68::owner_survives(owner, frame_generation, 3) && r >= kRoot && r <= kLast &&
        !(owner.expected_pc != 0 && r != owner.expected_pc && r >= kFirstRow && r <= kRtl)))
    owner = Owner{};
  if (pending.armed && !(wave68::current(pending, &g_cpu, frame_generation) &&
                         ((r == pending.root && pending.s == s) || (r == kRoot && pending.s == s + 3))))
    pending = Pending{};
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 3, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekStaging68_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount + 10];
  u32 n = 0;
  for (const OpRow& row : kOps) pcs[n++] = row.pc;
  for (u32 pc : kSites) pcs[n++] = pc;
  for (u32 pc : kReturns) pcs[n++] = pc;
  for (u32 pc : kSubCalls) pcs[n++] = pc;
  pcs[n++] = kRoot;
  pcs[n++] = kRtl;
  wave68::register_hooks("staging68", pcs, n, hook);
}

const ZorvekStaging68Stats* ZorvekStaging68_Stats() { return &stats; }
bool ZorvekStaging68_OwnerArmed() { return owner.armed != 0; }
const Step67Row* ZorvekStaging68_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekStaging68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  clear_both();
  stats = ZorvekStaging68Stats{};
}
