// The map builder ($02:C5C6-$C64D), one instruction per hook call from $02:C5D5
// to the SEP before its RTL. Its owner is armed only by the dispatcher's
// compiled entry (an interpreted far call leaves the module inert); the engine
// runs the fill loop, and the first step requires the loop's end (X = $8000).
// The steps switch on the opcode byte in the ROM. Also the dispatcher's entry.
#include <cstdio>
#include <cstdlib>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_ops.h"
#include "game/natives/death_menu.h"
#include "game/natives/map_builder.h"
#include "game/natives/native_kit.h"
#include "game/natives/player_intent.h"
#include "game/natives/far_call_shared.h"
#include "guest/cpu_state.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;
using wave68::OpRow;

constexpr u32 kRoot = 0x02C5C6, kFillEnd = 0x02C5D4, kFirstStep = 0x02C5D5, kExit = 0x02C64D;
constexpr u32 kEntryPc = 0x0080E6;
constexpr u32 kStackBytes = 7;

constexpr OpRow kOps[] = {
    {0x02C5D5, 2, 3, 1, 0}, {0x02C5D7, 2, 4, 0, 0}, {0x02C5D9, 1, 2, 0, 0}, {0x02C5DA, 1, 2, 0, 0},
    {0x02C5DB, 3, 5, 0, 0}, {0x02C5DE, 3, 5, 0, 0}, {0x02C5E1, 2, 4, 0, 0}, {0x02C5E3, 1, 2, 0, 0},
    {0x02C5E4, 1, 2, 0, 0}, {0x02C5E5, 3, 5, 0, 0}, {0x02C5E8, 3, 3, 0, 0}, {0x02C5EB, 3, 5, 0, 0},
    {0x02C5EE, 3, 5, 0, 0}, {0x02C5F1, 1, 3, 0, 0}, {0x02C5F2, 1, 2, 0, 0}, {0x02C5F3, 1, 4, 0, 0},
    {0x02C5F4, 3, 3, 0, 2}, {0x02C5F7, 2, 3, 0, 2}, {0x02C5F9, 2, 6, 1, 2}, {0x02C5FB, 1, 3, 1, 2},
    {0x02C5FC, 2, 6, 1, 3}, {0x02C5FE, 2, 3, 1, 3}, {0x02C600, 1, 2, 0, 3}, {0x02C601, 1, 2, 0, 3},
    {0x02C602, 1, 2, 0, 3}, {0x02C603, 2, 7, 0, 3}, {0x02C605, 4, 6, 0, 3}, {0x02C609, 1, 2, 0, 3},
    {0x02C60A, 1, 2, 0, 3}, {0x02C60B, 2, 7, 0, 3}, {0x02C60D, 4, 6, 0, 3}, {0x02C611, 3, 3, 0, 3},
    {0x02C614, 2, 3, 0, 3}, {0x02C616, 1, 4, 1, 3}, {0x02C617, 2, 3, 1, 2}, {0x02C619, 1, 2, 0, 2},
    {0x02C61A, 1, 2, 0, 2}, {0x02C61B, 1, 2, 0, 2}, {0x02C61C, 2, 7, 0, 2}, {0x02C61E, 4, 6, 0, 2},
    {0x02C622, 1, 2, 0, 2}, {0x02C623, 1, 2, 0, 2}, {0x02C624, 2, 7, 0, 2}, {0x02C626, 4, 6, 0, 2},
    {0x02C62A, 1, 5, 0, 2}, {0x02C62B, 1, 2, 0, 0}, {0x02C62C, 1, 2, 0, 0}, {0x02C62D, 1, 2, 0, 0},
    {0x02C62E, 3, 5, 0, 0}, {0x02C631, 2, 0, 0, 0}, {0x02C633, 3, 5, 0, 0}, {0x02C636, 1, 2, 0, 0},
    {0x02C637, 3, 5, 0, 0}, {0x02C63A, 3, 5, 0, 0}, {0x02C63D, 3, 8, 0, 0}, {0x02C640, 3, 5, 0, 0},
    {0x02C643, 3, 5, 0, 0}, {0x02C646, 2, 0, 0, 0}, {0x02C648, 3, 3, 0, 0}, {0x02C64B, 2, 3, 0, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 60);

kit::Switches enabled;
u64 frame_generation = 0;
wave68::Owner owner = {};
ZorvekMap68Stats stats = {};
const char* const kSpans[] = {kContractMap68Routine, kContractMenuInput67Dispatcher, kContractMap68TableEntry};
ContractDigests digests = {kSpans, 3};

void report() {
  std::fprintf(stderr, "[native-map68] entries=%llu instructions=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.instructions,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

void refuse() {
  owner = wave68::Owner{};
  stats.refused++;
}

// The opcodes of the builder's switch; the image's digest keeps out any other. (Asked
// by every step: one look in a table made at compile time.)
constexpr u8 kSwitchOps[] = {0x0A, 0x4A, 0x18, 0x29, 0x48, 0x5A, 0x7A, 0x68, 0x6D, 0x8D, 0x9C, 0x9F, 0xA0, 0xA5,
                             0xAD, 0xB7, 0xA8, 0xAA, 0xC2, 0xE2, 0xC8, 0xE8, 0xCC, 0xCD, 0xD0, 0xEB, 0xEE};
struct SwitchTable {
  bool in[256];
  constexpr SwitchTable() : in{} {
    for (u8 op : kSwitchOps) in[op] = true;
  }
};
constexpr SwitchTable kSwitch{};
inline bool in_switch(u8 op) { return kSwitch.in[op]; }

// Each PC of the rows' stretch names its row.
constexpr u32 kRowsSpan = kOps[kOpCount - 1].pc - kOps[0].pc + 1;
constexpr kit::PcRowIndex<OpRow, kRowsSpan> kRowIndex{kOps, kOpCount, kOps[0].pc};
static_assert(kRowIndex.fits());
const OpRow* row_at(u32 pc) { return kRowIndex.find(pc); }

// The builder's code whole: every hooked row and the exit lie within it.
constexpr u32 kCode[][2] = {{kRoot, kExit}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if (pc >= kFirstStep && pc <= kExit && kit::code_mapping_holds(&code_mapping, kCode, 1, false))
    return pc == kExit || row_at(pc);
  if (pc == kEntryPc)
    return kit::rom_code_mapped(0x0080B3, 0x0080E8) && kit::rom_code_mapped(0x02801A, 0x02801B) &&
           kit::rom_code_mapped(kRoot, kExit);
  if (pc == kExit) return kit::rom_code_mapped(pc, pc);
  const OpRow* row = row_at(pc);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

// The key under which the loaded image last held as the builder's own with its
// code mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force; `admit`: keep the key in
// force where the image holds (the hook's call, when not known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, bool known = false,
                                          bool admit = false);

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  const bool known = kit::image_key_stands(admitted);
  // (Under the kept key the builder's code maps whole: a row or the exit of it maps.)
  if (!(known && pc24 >= kFirstStep ? pc24 == kExit || row_at(pc24) : mapped(pc24))) {
    owner = wave68::Owner{};
    return;
  }
  u32 next = 0;
  if (process(g_rom, 0x100000, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, &next, known, !known))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

namespace {
// (Asked by every performed row: the kept answer is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digests_all_hold(&digests, rom, size);
}
}  // namespace

int ZorvekMap68_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekMap68_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen,
                        u32 pc, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen,
            u32 pc, u32* next_pc, bool known, bool admit) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu->wram ||
      cpu->DB != 2 || cpu->PB != 2 || cpu->D != 0 || cpu->e || cpu->x || cpu->d || !cpu->i ||
      (cpu->P & 0x1C) != 0x04 || ((cpu->P >> 5) & 1) != cpu->m || !(known || source(rom, size))) {
    refuse();
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  if (pc == kExit) {
    owner = wave68::Owner{};
    return 0;
  }
  const OpRow* row = kRowIndex.find(pc, cpu->m);
  if (!row || !wave68::step_matches(owner, cpu, generation, pc, *row, kStackBytes) ||
      (owner.at_entry && (pc != kFirstStep || cpu->X != 0x8000))) {
    refuse();
    return 0;
  }
  if (!in_switch(rom[kit::lorom_offset(pc)])) std::abort();
  if (!wave68::step(&owner, cpu, rom, *row, &stats.deadlines, next_pc)) return 0;
  stats.instructions++;
  return 1;
}

}  // namespace

bool ZorvekMap68_DispatchEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  if (enabled.enabled != 1 || cpu != &g_cpu || RtlStateGeneration() != frame_generation) return false;
  owner = wave68::Owner{};
  if (!cpu->wram || cpu->DB != 2 || cpu->PB != 0 || cpu->D != 0 || cpu->e || cpu->d || !cpu->i || cpu->x ||
      !cpu->m || (cpu->P & 0x3C) != 0x24 ||
      !wave68::dispatch_frame(cpu, entry_s, entry_kind, expected_return, 0xC5C6, 0x0D) ||
      !ZorvekMap68_Source(g_rom, 0x100000) || !mapped(kEntryPc))
    return false;
  owner = wave68::arm_owner(cpu, frame_generation, kFirstStep, kStackBytes);
  stats.entries++;
  return false;
}

bool ZorvekDispatch68_Entry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  ZorvekDeathMenu68_DispatchEntry(cpu, entry_s, entry_kind, expected_return, result);
  ZorvekMap68_DispatchEntry(cpu, entry_s, entry_kind, expected_return, result);
  ZorvekPlayerIntent68_DispatchEntry(cpu, entry_s, entry_kind, expected_return, result);
  return false;
}

void ZorvekMap68_BeforeFrame() {
  zorvek_call_trace("ZorvekMap68_BeforeFrame");
  wave68::switches_read(&enabled, report);
  frame_generation = RtlStateGeneration();
  if (owner.armed) {
    // Kept while the guest waits in the fill loop, stands at the exit or at the
    // step it expects, or has not yet left the dispatcher's jump.
    const u32 r = wave68::resume_pc();
    const bool where = (r >= kRoot && r <= kFillEnd) || r == kExit || r == owner.expected_pc ||
                       (r == kEntryPc && owner.at_entry);
    if (!where || !wave68::owner_survives(owner, frame_generation, kStackBytes)) owner = wave68::Owner{};
  }
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 1, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekMap68_Source(g_rom, kit::loaded_rom_size())) return;
  u32 pcs[kOpCount + 1];
  for (u32 i = 0; i < kOpCount; i++) pcs[i] = kOps[i].pc;
  pcs[kOpCount] = kExit;
  wave68::register_hooks("map68", pcs, kOpCount + 1, hook);
}

const ZorvekMap68Stats* ZorvekMap68_Stats() { return &stats; }
bool ZorvekMap68_Expecting(u32* pc, bool* at_entry) {
  *pc = owner.expected_pc;
  *at_entry = owner.at_entry != 0;
  return owner.armed != 0;
}
const OpRow* ZorvekMap68_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekMap68_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  owner = wave68::Owner{};
  stats = ZorvekMap68Stats{};
}
