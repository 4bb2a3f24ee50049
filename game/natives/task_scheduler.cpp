// The scheduler's walk of the 33 task slots at $0500 ($01:80AF-$80E1) and the
// state init ($02:D9BB-$DA09), one instruction per hook call. The loop is
// pre-armed at the main loop's top ($01:807A) and armed where the walk starts;
// each task call (six JSRs and the JSL at $01:80CD) goes to the engine, and the
// next hook must find the return point with the same S and X.
#include <cstdio>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/one_step.h"
#include "game/natives/task_scheduler.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kTop = 0x01807A, kLoop = 0x0180AF, kLoopLast = 0x0180E6, kTaskJsl = 0x0180CD, kTaskReturn = 0x0180D1;
constexpr u32 kInit = 0x02D9BB, kInitLast = 0x02DA0C, kInitCall = 0x02D991;
constexpr u32 kTaskJsr[6] = {0x0180BB, 0x0180BE, 0x0180C1, 0x0180C4, 0x0180C7, 0x0180CA};

constexpr Step67Row kOps[] = {
    // the walk
    {0x0180AF, 3, 3, 1, 0}, {0x0180B2, 3, 5, 1, 0}, {0x0180B5, 2, 2, 1, 0}, {0x0180B7, 2, 2, 1, 0},
    {0x0180B9, 2, 0, 1, 0}, {0x0180D1, 2, 3, 1, 0}, {0x0180D3, 1, 2, 0, 0}, {0x0180D4, 1, 2, 0, 0},
    {0x0180D5, 3, 3, 0, 0}, {0x0180D8, 1, 2, 0, 0}, {0x0180D9, 3, 3, 0, 0}, {0x0180DC, 2, 3, 0, 0},
    {0x0180DE, 3, 3, 1, 0}, {0x0180E1, 2, 0, 1, 0},
    // the init
    {0x02D9BB, 3, 3, 1, 0}, {0x02D9BE, 3, 5, 1, 0}, {0x02D9C1, 1, 2, 1, 0}, {0x02D9C2, 3, 3, 1, 0},
    {0x02D9C5, 2, 0, 1, 0}, {0x02D9C7, 2, 2, 1, 0}, {0x02D9C9, 3, 4, 1, 0}, {0x02D9CC, 3, 3, 1, 0},
    {0x02D9CF, 3, 5, 1, 0}, {0x02D9D2, 3, 3, 1, 0}, {0x02D9D5, 3, 5, 1, 0}, {0x02D9D8, 2, 2, 1, 0},
    {0x02D9DA, 3, 4, 1, 0}, {0x02D9DD, 1, 2, 1, 0}, {0x02D9DE, 3, 4, 1, 0}, {0x02D9E1, 2, 2, 1, 0},
    {0x02D9E3, 3, 4, 1, 0}, {0x02D9E6, 2, 2, 1, 0}, {0x02D9E8, 3, 4, 1, 0}, {0x02D9EB, 3, 3, 1, 0},
    {0x02D9EE, 3, 5, 1, 0}, {0x02D9F1, 3, 5, 1, 0}, {0x02D9F4, 3, 3, 1, 0}, {0x02D9F7, 3, 5, 1, 0},
    {0x02D9FA, 3, 3, 1, 0}, {0x02D9FD, 3, 5, 1, 0}, {0x02DA00, 3, 3, 1, 0}, {0x02DA03, 3, 5, 1, 0},
    {0x02DA06, 3, 3, 1, 0}, {0x02DA09, 3, 5, 1, 0},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 44);
// Each PC of the walk's and the init's stretches names its row.
constexpr u32 kWalkRows = 14;
constexpr kit::PcRowIndex<Step67Row, 0x0180E1 - kLoop + 1> kWalkIndex{kOps, kWalkRows, kLoop};
constexpr kit::PcRowIndex<Step67Row, 0x02DA09 - kInit + 1> kInitIndex{kOps + kWalkRows, kOpCount - kWalkRows, kInit};
static_assert(kWalkIndex.fits() && kInitIndex.fits() && kOps[kWalkRows - 1].pc == 0x0180E1 &&
              kOps[kOpCount - 1].pc == 0x02DA09);
// The row at pc that applies under m, as step67_find gives it.
[[gnu::always_inline]] inline const Step67Row* row_at(u32 pc, u8 m) { return (pc >> 16) == 1 ? kWalkIndex.find(pc, m) : kInitIndex.find(pc, m); }

// Every hooked PC: the top, the walk with its seven call sites, the init.
constexpr u32 kHooks[] = {kTop,     0x0180AF, 0x0180B2, 0x0180B5, 0x0180B7, 0x0180B9, 0x0180BB, 0x0180BE,
                          0x0180C1, 0x0180C4, 0x0180C7, 0x0180CA, 0x0180CD, 0x0180D1, 0x0180D3, 0x0180D4,
                          0x0180D5, 0x0180D8, 0x0180D9, 0x0180DC, 0x0180DE, 0x0180E1, 0x02D9BB, 0x02D9BE,
                          0x02D9C1, 0x02D9C2, 0x02D9C5, 0x02D9C7, 0x02D9C9, 0x02D9CC, 0x02D9CF, 0x02D9D2,
                          0x02D9D5, 0x02D9D8, 0x02D9DA, 0x02D9DD, 0x02D9DE, 0x02D9E1, 0x02D9E3, 0x02D9E6,
                          0x02D9E8, 0x02D9EB, 0x02D9EE, 0x02D9F1, 0x02D9F4, 0x02D9F7, 0x02D9FA, 0x02D9FD,
                          0x02DA00, 0x02DA03, 0x02DA06, 0x02DA09};

struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 entry_s, db, expected_pc, x;
  u32 bytes, mask;  // the stack bytes at entry S + 1 (the first lowest) and which of them count
  u8 armed;
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness scheduler_witness = {}, init_witness = {};
ZorvekScheduler67Stats stats = {};
// The loop in either form, the init and its call.
const char* const kSpans[] = {kContractScheduler67Loop, kContractScheduler67LoopCentred, kContractScheduler67Init,
                              kContractScheduler67InitCall};
ContractDigests digests = {kSpans, 4};

// (A witness not armed is the empty one already: every refusal comes here.)
void disarm_both() {
  if (scheduler_witness.armed) scheduler_witness = Witness{};
  if (init_witness.armed) init_witness = Witness{};
}
Witness* witness_for(u32 pc) { return (pc >> 16) == 1 ? &scheduler_witness : &init_witness; }

void report() {
  std::fprintf(stderr, "[native-scheduler67] entries=%llu scheduler=%llu init=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.scheduler, (unsigned long long)stats.init,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused);
}

// (Asked by every hook call: expanded in place.)
[[gnu::always_inline]] inline bool flags_ready(const CpuState* c) {
  return c->wram && c->D == 0 && !c->e && !c->x && !c->d && c->i && (c->P & 0x1C) == 0x04;
}

bool arm(CpuState* c, u32 pc, u64 generation) {
  Witness* w = witness_for(pc);
  *w = Witness{};
  if (!flags_ready(c) || !c->m || !(c->P & 0x20) || c->S < 0x0120 || c->S > 0x1FFC) return false;
  u32 count = 3;
  if (pc == kInit) {
    if (kit::stack_byte(c->wram, c->S, 0) != 0x93 || kit::stack_byte(c->wram, c->S, 1) != 0xD9) return false;
    count = 2;
  } else if (c->S >= 0x01FD && c->S <= 0x01FF) {
    count = 0x01FF - c->S;
  }
  const u32 mask = (1u << 8 * count) - 1;
  *w = Witness{c, c->wram, generation, c->S, c->DB, pc == kTop ? kLoop : pc, c->X, kit::stack_word(c->wram, c->S) & mask,
               mask, 1};
  stats.entries++;
  return true;
}

// The six sites lie three bytes apart: one range test instead of a walk per step.
constexpr bool task_sites_evenly_spaced() {
  for (u32 i = 1; i < 6; i++)
    if (kTaskJsr[i] != kTaskJsr[0] + 3 * i) return false;
  return true;
}
static_assert(task_sites_evenly_spaced());
bool is_task_jsr(u32 pc) { return pc >= kTaskJsr[0] && pc <= kTaskJsr[5] && (pc - kTaskJsr[0]) % 3 == 0; }

// The routines' code whole: every hooked stretch lies within it.
constexpr u32 kCode[][2] = {{kTop, kLoopLast}, {kInit, kInitLast}, {kInitCall, kInitCall + 2}};
kit::CodeMapping code_mapping;

// The bytes the hook at pc needs mapped to their ROM offsets.
bool mapped(u32 pc, u8 m) {
  if (kit::code_mapping_holds(&code_mapping, kCode, 3, false)) return true;
  if (pc == kTop || pc == kLoop) return kit::rom_code_mapped(kTop, kLoopLast);
  if (pc == kInit) return kit::rom_code_mapped(kInit, kInitLast) && kit::rom_code_mapped(kInitCall, kInitCall + 2);
  if (pc == kTaskJsl) return kit::rom_code_mapped(pc, pc + 3);
  if (is_task_jsr(pc)) return kit::rom_code_mapped(pc, pc + 2);
  const Step67Row* row = row_at(pc, m);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

// The key under which the loaded image last held as the routines' own with their
// code mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force; `admit`: keep the key in
// force where the image holds (the hook's call, when not known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, bool known = false,
                                          bool admit = false);

// The answer the step machine's image check would give is kept, and it is no: with
// the code mapped whole (the mapping's kept answer, as mapped() takes it) every call
// reaches that check and refuses, whatever the state and the PC. Such a call refuses
// at once, as the step machine would. (Only a kept answer is read: nothing is hashed
// or kept that the step machine would not.)
[[gnu::always_inline]] inline bool image_refused_kept() {
  return !digests.combined.holds && contract_digest_stands(digests.combined, g_rom, kit::loaded_rom_size(), 0) &&
         kit::code_mapping_holds(&code_mapping, kCode, 3, false);
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  const bool known = kit::image_key_stands(admitted);
  if (!known && image_refused_kept()) {
    disarm_both();
    stats.refused++;
    return;
  }
  if (!known && !mapped(pc24, cpu->m)) {
    disarm_both();
    return;
  }
  u32 next = 0;
  if (process(g_rom, known ? 0x100000 : kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(),
              frame_generation, pc24, &next, known, !known))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

namespace {
// The loop in either form, the init and its call.
bool source_holds(ContractDigests* d, const u8* rom, u32 size) {
  const bool loop = contract_digest_holds(d, 0, rom, size) || contract_digest_holds(d, 1, rom, size);
  return loop && contract_digest_holds(d, 2, rom, size) && contract_digest_holds(d, 3, rom, size);
}
// (Asked on every step: the kept answer is found in place.)
[[gnu::always_inline]] inline bool source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digests_combined(&digests, rom, size, source_holds);
}
}  // namespace

int ZorvekScheduler67_Source(const u8* rom, u32 size) { return source(rom, size) ? 1 : 0; }

int ZorvekScheduler67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                              u64 frame_gen, u32 pc, u32* next_pc) {
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc);
}

namespace {

int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen, u32 pc,
            u32* next_pc, bool known, bool admit) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !flags_ready(cpu) ||
      cpu->m != ((cpu->P >> 5) & 1) || !(known || source(rom, size))) {
    disarm_both();
    stats.refused++;
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  const u32 bank = pc >> 16;
  Witness* w = witness_for(pc);
  if (bank == 1 ? cpu->PB != 1 || cpu->DB != 1 : cpu->PB != 2 || cpu->DB > 2) {
    *w = Witness{};
    return 0;
  }
  if (pc == kTop) {
    arm(cpu, pc, generation);
    return 0;
  }
  if ((pc == kLoop || pc == kInit) && !arm(cpu, pc, generation)) return 0;
  if (!w->armed || w->cpu != cpu || w->wram != cpu->wram || w->generation != generation || w->db != cpu->DB ||
      w->entry_s != cpu->S || ((kit::stack_word(cpu->wram, cpu->S) ^ w->bytes) & w->mask) != 0 || w->expected_pc != pc ||
      w->x != cpu->X) {
    *w = Witness{};
    stats.refused++;
    return 0;
  }
  if (is_task_jsr(pc) || pc == kTaskJsl) {
    if ((cpu->X & 0x3F) == 0 && cpu->X <= 0x0800 && cpu->m) w->expected_pc = pc == kTaskJsl ? kTaskReturn : pc + 3;
    else *w = Witness{};
    return 0;
  }
  const Step67Row* row = row_at(pc, cpu->m);
  if (!row) {
    *w = Witness{};
    return 0;
  }
  if (interp_bridge_source_opcode_deadline_reached(cpu)) {
    stats.deadlines++;
    return 0;
  }
  const u32 next = step67_perform(cpu, rom, *row);
  w->expected_pc = next;
  w->x = cpu->X;
  if (bank == 1) stats.scheduler++;
  else stats.init++;
  kit::commit_source_asked(cpu, cpu->instruction_start, false);
  *next_pc = next;
  return 1;
}

}  // namespace

void ZorvekScheduler67_BeforeFrame() {
  zorvek_call_trace("ZorvekScheduler67_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_TIMING67", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report);
  frame_generation = RtlStateGeneration();
  if (scheduler_witness.armed && scheduler_witness.generation != frame_generation) scheduler_witness = Witness{};
  if (init_witness.armed && init_witness.generation != frame_generation) init_witness = Witness{};
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 3, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekScheduler67_Source(g_rom, kit::loaded_rom_size())) return;
  kit::register_hooks(kHooks, sizeof kHooks / sizeof kHooks[0], hook, false);
}

const ZorvekScheduler67Stats* ZorvekScheduler67_Stats() { return &stats; }
const Step67Row* ZorvekScheduler67_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekScheduler67_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  disarm_both();
  stats = ZorvekScheduler67Stats{};
}
