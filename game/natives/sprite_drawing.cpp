// The sprite routines ($00:8B4B-$8D0A), one instruction per hook call. Each
// hooked call instruction leaves a pending call; the routine's first
// instruction turns it into a witness (or an entry of the translated body arms
// one directly), which the routine's own instructions must match: the entry S
// less the bytes pushed so far, the return bytes unchanged. The witness retires
// when the guest is back at the call's return point.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/far_call_shared.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/sprite_drawing.h"
#include "game/natives/one_step.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kFirst = 0x008B4B, kLast = 0x008D0A;
constexpr u32 kRoots[3] = {0x008B71, 0x008BD0, 0x008C96};
constexpr u32 kExits[4] = {0x008B75, 0x008BCF, 0x008C23, 0x008D0A};
constexpr u32 kRowsCalls[2] = {0x008BB0, 0x008BCA};
constexpr u32 kMaxSites = 64;

constexpr Step67Row kOps[] = {
    {0x008B71, 2, 2, 1, 0}, {0x008B73, 2, 0, 1, 0}, {0x008B76, 1, 4, 1, 0}, {0x008B77, 1, 4, 1, 2},
    {0x008B78, 1, 3, 1, 4}, {0x008B7F, 1, 4, 1, 5}, {0x008B80, 2, 3, 1, 4}, {0x008B82, 1, 2, 0, 4},
    {0x008B83, 1, 2, 0, 4}, {0x008B84, 2, 7, 0, 4}, {0x008B86, 2, 4, 0, 4}, {0x008B88, 3, 3, 0, 4},
    {0x008B8B, 2, 3, 0, 4}, {0x008B8D, 2, 3, 1, 4}, {0x008B8F, 2, 3, 1, 4}, {0x008B91, 3, 3, 1, 4},
    {0x008B94, 2, 6, 1, 4}, {0x008B96, 1, 2, 1, 4}, {0x008B97, 1, 3, 1, 4}, {0x008B98, 1, 2, 1, 5},
    {0x008B99, 1, 2, 1, 5}, {0x008B9A, 1, 2, 1, 5}, {0x008B9B, 1, 2, 1, 5}, {0x008B9C, 3, 4, 1, 5},
    {0x008B9F, 1, 4, 1, 5}, {0x008BA0, 2, 2, 1, 4}, {0x008BA2, 3, 4, 1, 4}, {0x008BA5, 2, 6, 1, 4},
    {0x008BA7, 1, 2, 1, 4}, {0x008BA8, 1, 3, 1, 4}, {0x008BA9, 2, 2, 1, 5}, {0x008BAB, 2, 3, 1, 5},
    {0x008BAD, 1, 4, 1, 5}, {0x008BAE, 2, 0, 1, 4}, {0x008BB3, 2, 6, 1, 4}, {0x008BB5, 1, 2, 1, 4},
    {0x008BB6, 1, 3, 1, 4}, {0x008BB7, 1, 2, 1, 5}, {0x008BB8, 1, 2, 1, 5}, {0x008BB9, 1, 2, 1, 5},
    {0x008BBA, 1, 2, 1, 5}, {0x008BBB, 3, 4, 1, 5}, {0x008BBE, 1, 4, 1, 5}, {0x008BBF, 2, 2, 1, 4},
    {0x008BC1, 3, 4, 1, 4}, {0x008BC4, 2, 3, 1, 4}, {0x008BC6, 2, 2, 1, 4}, {0x008BC8, 2, 3, 1, 4},
    {0x008BCD, 1, 5, 1, 4}, {0x008BCE, 1, 5, 1, 2}, {0x008BD0, 2, 3, 1, 0}, {0x008BD2, 1, 2, 1, 0},
    {0x008BD3, 1, 2, 1, 0}, {0x008BD4, 1, 2, 1, 0}, {0x008BD5, 1, 2, 1, 0}, {0x008BD6, 3, 4, 1, 0},
    {0x008BD9, 3, 4, 1, 0}, {0x008BDC, 3, 5, 1, 0}, {0x008BDF, 2, 4, 1, 0}, {0x008BE1, 3, 5, 1, 0},
    {0x008BE4, 2, 4, 1, 0}, {0x008BE6, 3, 4, 1, 0}, {0x008BE9, 3, 4, 1, 0}, {0x008BEC, 2, 4, 1, 0},
    {0x008BEE, 1, 4, 1, 0}, {0x008BEF, 2, 4, 1, 2}, {0x008BF1, 1, 4, 1, 2}, {0x008BF5, 1, 5, 1, 4},
    {0x008BF6, 2, 4, 1, 2}, {0x008BF8, 1, 5, 1, 2}, {0x008BF9, 2, 4, 1, 0}, {0x008BFB, 2, 3, 1, 0},
    {0x008BFD, 3, 5, 0, 0}, {0x008C00, 1, 2, 0, 0}, {0x008C01, 2, 4, 0, 0}, {0x008C03, 2, 4, 0, 0},
    {0x008C05, 3, 3, 0, 0}, {0x008C08, 2, 3, 0, 0}, {0x008C0A, 3, 6, 1, 0}, {0x008C0D, 2, 0, 1, 0},
    {0x008C0F, 2, 3, 1, 0}, {0x008C11, 3, 5, 0, 0}, {0x008C14, 1, 2, 0, 0}, {0x008C15, 2, 4, 0, 0},
    {0x008C17, 2, 4, 0, 0}, {0x008C19, 3, 3, 0, 0}, {0x008C1C, 2, 3, 0, 0}, {0x008C1E, 3, 6, 1, 0},
    {0x008C21, 2, 0, 1, 0}, {0x008C96, 1, 4, 1, 0}, {0x008C97, 1, 4, 1, 2}, {0x008C98, 1, 3, 1, 4},
    {0x008C9F, 2, 3, 1, 5}, {0x008CA1, 2, 3, 1, 5}, {0x008CA3, 1, 4, 1, 5}, {0x008CA4, 2, 3, 1, 4},
    {0x008CA6, 1, 2, 0, 4}, {0x008CA7, 1, 2, 0, 4}, {0x008CA8, 2, 7, 0, 4}, {0x008CAA, 2, 4, 0, 4},
    {0x008CAC, 3, 3, 0, 4}, {0x008CAF, 2, 7, 0, 4}, {0x008CB1, 3, 5, 0, 4}, {0x008CB4, 3, 3, 0, 4},
    {0x008CB7, 2, 3, 0, 4}, {0x008CB9, 2, 3, 1, 4}, {0x008CBB, 1, 2, 1, 4}, {0x008CBC, 1, 2, 1, 4},
    {0x008CBD, 3, 5, 1, 4}, {0x008CC0, 2, 4, 1, 4}, {0x008CC2, 3, 5, 1, 4}, {0x008CC5, 2, 4, 1, 4},
    {0x008CC7, 3, 4, 1, 4}, {0x008CCA, 3, 4, 1, 4}, {0x008CCD, 2, 6, 1, 4}, {0x008CCF, 2, 3, 1, 4},
    {0x008CD1, 1, 2, 1, 4}, {0x008CD2, 2, 6, 1, 4}, {0x008CD4, 3, 4, 1, 4}, {0x008CD7, 3, 4, 1, 4},
    {0x008CDA, 2, 3, 1, 4}, {0x008CDC, 1, 2, 1, 4}, {0x008CE0, 2, 3, 1, 4}, {0x008CE2, 2, 4, 0, 4},
    {0x008CE4, 1, 2, 0, 4}, {0x008CE5, 3, 3, 0, 4}, {0x008CE8, 2, 4, 0, 4}, {0x008CEA, 3, 3, 0, 4},
    {0x008CED, 2, 3, 0, 4}, {0x008CEF, 3, 6, 1, 4}, {0x008CF2, 2, 0, 1, 4}, {0x008CF4, 2, 3, 1, 4},
    {0x008CF6, 2, 4, 0, 4}, {0x008CF8, 1, 2, 0, 4}, {0x008CF9, 3, 3, 0, 4}, {0x008CFC, 2, 4, 0, 4},
    {0x008CFE, 3, 3, 0, 4}, {0x008D01, 2, 3, 0, 4}, {0x008D03, 3, 6, 1, 4}, {0x008D06, 2, 0, 1, 4},
    {0x008D08, 1, 5, 1, 4}, {0x008D09, 1, 5, 1, 2},
};
constexpr u32 kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount == 142);

struct Pending {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  i32 s, db, call_pc, armed;
};
struct Owner {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  i32 entry_s, db, armed, landing;
  u8 bytes[3];
};

kit::Switches enabled;
u64 frame_generation = 0;
Pending pending[3] = {};
Owner owners[3] = {};
ZorvekSprites67Stats stats = {};
const char* const kSpans[] = {kContractSprites67Routines};
ContractDigests digests = {kSpans, 1};
// The call sites, found once.
u32 callers[kMaxSites];
u32 caller_count = 0;
bool discovered = false;

void report() {
  std::fprintf(stderr,
               "[native-sprites67] entries=%llu parent=%llu rows=%llu alternate=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)stats.entries, (unsigned long long)stats.parent, (unsigned long long)stats.rows,
               (unsigned long long)stats.alternate, (unsigned long long)stats.deadlines,
               (unsigned long long)stats.refused);
}

void clear_all() {
  for (u32 r = 0; r < 3; r++) {
    pending[r] = Pending{};
    owners[r] = Owner{};
  }
}
// The bytes of the return address a routine's caller pushed.
u32 return_bytes(u32 r) { return r == 1 ? 2 : 3; }
u32 routine_of(u32 pc) { return pc < 0x008BD0 ? 0 : pc < 0x008C24 ? 1 : 2; }

u8 rom_at(const u8* rom, u32 pc) { return rom[kit::lorom_offset(pc)]; }
// The routine a call instruction at pc reaches (-1: none of the three).
int call_target(const u8* rom, u32 pc) {
  if ((pc & 0xFFFF) > 0xFFFC) return -1;
  const u8 b0 = rom_at(rom, pc), b1 = rom_at(rom, pc + 1), b2 = rom_at(rom, pc + 2);
  if (b0 == 0x22 && rom_at(rom, pc + 3) == 0x00) {
    if (b1 == 0x71 && b2 == 0x8B) return 0;
    if (b1 == 0x96 && b2 == 0x8C) return 2;
  }
  if (b0 == 0x20 && b1 == 0xD0 && b2 == 0x8B && (pc == kRowsCalls[0] || pc == kRowsCalls[1])) return 1;
  return -1;
}
// The sites are in ROM order (scan's), so a halving search finds one.
bool is_site(u32 pc) {
  const u32* end = callers + caller_count;
  const u32* at = std::lower_bound((const u32*)callers, end, pc);
  return at != end && *at == pc;
}
bool is_exit(u32 pc) { return pc == kExits[0] || pc == kExits[1] || pc == kExits[2] || pc == kExits[3]; }
bool is_root(u32 pc) { return pc == kRoots[0] || pc == kRoots[1] || pc == kRoots[2]; }
// Each PC of the rows' stretch names its row.
constexpr u32 kRowsFirst = kOps[0].pc, kRowsSpan = kOps[kOpCount - 1].pc - kRowsFirst + 1;
constexpr kit::PcRowIndex<Step67Row, kRowsSpan> kRowIndex{kOps, kOpCount, kRowsFirst};
static_assert(kRowIndex.fits());
const Step67Row* row_at(u32 pc) { return kRowIndex.find(pc); }

// The flags every routine runs under (m checked by the caller).
bool flags_ready(const CpuState* c) {
  return c->wram && c->DB <= 2 && c->D == 0 && !c->e && !c->x && !c->d && c->i && (c->P & 0x1C) == 0x04;
}
bool contract(const u8* rom, u32 size) { return ZorvekSprites67_Source(rom, size) == 1; }

// Arms routine r's witness from the current state at its entry.
bool arm(CpuState* c, u32 r, u64 generation) {
  owners[r] = Owner{};
  const u16 s_max = r == 1 ? 0x1FFD : 0x1FFC;
  if (!flags_ready(c) || !c->m || !(c->P & 0x20) || c->PB != 0 || c->S < 0x0120 || c->S > s_max) return false;
  const u8* w = c->wram;
  const u32 ret = kit::stack_byte(w, c->S, 0) | kit::stack_byte(w, c->S, 1) << 8;
  if (r == 1) {
    if (ret != 0x8BB2 && ret != 0x8BCC) return false;
    if (!kit::rom_code_mapped(ret - 2, ret)) return false;
  } else {
    const u32 bank = kit::stack_byte(w, c->S, 2);
    if (bank >= 0x20 || ret < 0x8003) return false;
    const u32 call = bank << 16 | (ret - 3);
    if (!kit::rom_code_mapped(call, call + 3) || call_target(g_rom, call) != (int)r) return false;
  }
  Owner& o = owners[r];
  o = Owner{c, c->wram, generation, c->S, c->DB, 1, 1, {}};
  kit::stack_copy(w, c->S, o.bytes, return_bytes(r));
  stats.entries++;
  return true;
}

// Disarms witnesses whose routine has returned to its caller.
template <u32 r>
[[gnu::always_inline]] inline void retire_routine(const CpuState* c, u32 pc) {
  const Owner& o = owners[r];
  // (The stack first: inside the routine S lies at or below the entry S.)
  if (!o.armed || c->S != o.entry_s + (i32)return_bytes(r)) return;
  if (o.cpu != &g_cpu || o.wram != c->wram || o.generation != RtlStateGeneration()) return;
  const u32 ret = o.bytes[0] | o.bytes[1] << 8;
  const u32 bank = r == 1 ? 0 : o.bytes[2];
  if (pc == (bank << 16 | ((ret + 1) & 0xFFFF))) owners[r] = Owner{};
}
// (Asked by every hook call: the three routines one after the other, each with its
// own return width.)
void retire(const CpuState* c, u32 pc) {
  retire_routine<0>(c, pc);
  retire_routine<1>(c, pc);
  retire_routine<2>(c, pc);
}

// The routines' code whole: every hooked stretch but the call sites lies within it.
constexpr u32 kCode[][2] = {{kFirst, kLast}};
kit::CodeMapping code_mapping;

bool mapped(u32 pc) {
  if (pc >= kFirst && pc <= kLast && kit::code_mapping_holds(&code_mapping, kCode, 1, false))
    return row_at(pc) || is_root(pc) || is_exit(pc);  // (a row's PC, most hook calls', first)
  if (is_root(pc)) return kit::rom_code_mapped(kFirst, kLast);
  if (is_exit(pc)) return kit::rom_code_mapped(pc, pc);
  const Step67Row* row = row_at(pc);
  return row && kit::rom_code_mapped(pc, pc + row->length - 1);
}

// The key under which the loaded image last held as the routines' own with their
// code mapped whole (rom null: none). Dropped where the mapping is walked again.
kit::ImageKey admitted = {};

// The step machine (expanded in the hook, where its CPU and outputs are known).
// `known`: the image is admitted under the key in force; `admit`: keep the key in
// force where the image holds (the hook's call, when not known).
[[gnu::always_inline]] inline int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                          u64 frame_gen, u32 pc, u32* next_pc, int target, bool known = false,
                                          bool admit = false);

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  retire(cpu, pc24);
  // A row's PC is no call site: the scan ran over the contract's code, whose rows
  // are no calls.
  const Step67Row* row = row_at(pc24);
  const int target = !row && is_site(pc24) ? call_target(g_rom, pc24) : -1;
  const bool known = kit::image_key_stands(admitted);
  if (target < 0) {
    if (!row && !is_exit(pc24)) return;  // a return point: retiring was all
    // (Under the kept key a row or an exit of the routines' code maps.)
    if (!(known && pc24 >= kFirst && pc24 <= kLast) && !mapped(pc24)) return;
  }
  // (Retired above; the site as the step machine would find it on this image.)
  const u32 size = known ? 0x100000 : kit::loaded_rom_size();
  u32 next = 0;
  if (process(g_rom, size, &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation, pc24, &next,
              g_rom && size == 0x100000 ? target : -1, known, !known))
    interp_bridge_pre_opcode_redirect(next);
}

// The JSL $008B71 and JSL $008C96 sites of the whole image and the two JSR
// $8BD0 sites, in ROM order. An image with more sites than the list holds is
// one this module was not written for: it stays off for the run.
bool scan(const u8* rom) {
  discovered = true;
  caller_count = 0;
  for (u32 bank = 0; bank < 0x20; bank++)
    for (u32 o = 0; o <= 0x7FFC; o++) {
      const u32 pc = bank << 16 | 0x8000 | o;
      if (call_target(rom, pc) < 0) continue;
      if (caller_count == kMaxSites) {
        std::fprintf(stderr, "[native-sprites67] more than %u call sites of the sprite routines; they stay in the engine\n",
                     kMaxSites);
        caller_count = 0;
        return false;
      }
      callers[caller_count++] = pc;
    }
  return true;
}

bool entry(CpuState* cpu, u16 entry_s, u8 kind, u32 expected_return, u32 r) {
  const u8 want_kind = r == 1 ? 2 : 3;
  const u16 s_max = r == 1 ? 0x1FFD : 0x1FFC;
  if (enabled.enabled != 1 || cpu != &g_cpu || !cpu->wram || entry_s != cpu->S || entry_s < 0x0120 ||
      kind != want_kind || cpu->entry_kind != want_kind || entry_s > s_max || !kit::rom_code_mapped(kFirst, kLast) ||
      RtlStateGeneration() != frame_generation || !contract(g_rom, kit::loaded_rom_size()))
    return false;
  const u8* w = cpu->wram;
  const u32 low = kit::stack_byte(w, entry_s, 0) | kit::stack_byte(w, entry_s, 1) << 8;
  const u32 bank = r == 1 ? cpu->PB : kit::stack_byte(w, entry_s, 2);
  if ((bank << 16 | ((low + 1) & 0xFFFF)) != expected_return) return false;
  arm(cpu, r, frame_generation);
  pending[r] = Pending{};
  return false;
}

}  // namespace


int ZorvekSprites67_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size) ? 1 : 0;
}

int ZorvekSprites67_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                            u64 frame_gen, u32 pc, u32* next_pc) {
  if (cpu) retire(cpu, pc);
  return process(rom, size, cpu, expected, generation, frame_gen, pc, next_pc,
                 rom && size == 0x100000 && is_site(pc) ? call_target(rom, pc) : -1);
}

namespace {

// The step machine once retired, `target` the routine the call at pc reaches (-1:
// no call site).
int process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation, u64 frame_gen, u32 pc,
            u32* next_pc, int target, bool known, bool admit) {
  // A hooked call instruction leaves a pending call for the routine it reaches.
  if (target >= 0) {
    const u32 r = (u32)target;
    pending[r] = Pending{};
    owners[r] = Owner{};
    const u32 length = r == 1 ? 3 : 4;
    if (!cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !flags_ready(cpu) || !cpu->m ||
        !(cpu->P & 0x20) || cpu->PB != (pc >> 16) || cpu->S < 0x0124 || !(known || contract(rom, size)) ||
        !kit::rom_code_mapped(pc, pc + length - 1))
      return 0;
    pending[r] = Pending{cpu, cpu->wram, generation, cpu->S, cpu->DB, (i32)pc, 1};
    return 0;
  }
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !flags_ready(cpu) ||
      cpu->m != ((cpu->P >> 5) & 1) || cpu->PB != 0 || !(known || contract(rom, size))) {
    clear_all();
    stats.refused++;
    return 0;
  }
  if (admit) kit::image_key_keep(&admitted, &code_mapping);
  const u32 r = routine_of(pc);
  Owner& o = owners[r];
  if (is_root(pc)) {
    const Pending p = pending[r];
    pending[r] = Pending{};
    const u32 back = r == 1 ? 2 : 3;
    const u8* w = cpu->wram;
    const u32 ret = kit::stack_byte(w, cpu->S, 0) | kit::stack_byte(w, cpu->S, 1) << 8;
    const u32 ret_bank = r == 1 ? (u32)p.call_pc >> 16 : kit::stack_byte(w, cpu->S, 2);
    const bool from_call = p.armed && p.cpu == cpu && p.generation == generation && cpu->S == p.s - (i32)back &&
                           cpu->DB == p.db && ret == (((u32)p.call_pc + back) & 0xFFFF) &&
                           ret_bank == (u32)p.call_pc >> 16;
    if (!(from_call && arm(cpu, r, generation)) && !(o.armed && o.landing)) {
      o = Owner{};
      return 0;
    }
  }
  if (is_exit(pc)) {
    if (o.armed && o.entry_s == cpu->S) o = Owner{};
    return 0;
  }
  const Step67Row* row = row_at(pc);
  if (!row) return 0;
  if (!o.armed || o.cpu != cpu || o.wram != cpu->wram || o.generation != generation || o.db != cpu->DB ||
      o.entry_s != cpu->S + row->depth || !kit::stack_holds(cpu->wram, (u16)o.entry_s, o.bytes, return_bytes(r)) ||
      row->m != (i8)cpu->m) {
    o = Owner{};
    stats.refused++;
    return 0;
  }
  if (interp_bridge_source_opcode_deadline_reached(cpu)) {
    stats.deadlines++;
    return 0;
  }
  const u32 next = step67_perform(cpu, rom, *row);
  o.landing = 0;
  kit::commit_source_asked(cpu, cpu->instruction_start, false);
  if (pc <= 0x008BCF) stats.parent++;
  else if (pc <= 0x008C23) stats.rows++;
  else stats.alternate++;
  *next_pc = next;
  return 1;
}

}  // namespace

bool ZorvekSprites67_ParentEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  return entry(cpu, entry_s, entry_kind, expected_return, 0);
}
bool ZorvekSprites67_RowsEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  return entry(cpu, entry_s, entry_kind, expected_return, 1);
}
bool ZorvekSprites67_AlternateEntry(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  (void)result;
  return entry(cpu, entry_s, entry_kind, expected_return, 2);
}

void ZorvekSprites67_BeforeFrame() {
  zorvek_call_trace("ZorvekSprites67_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_TIMING67", kit::SwitchRule::kNotZero, "ZORVEK_NATIVE_WAIT_REPORT", report);
  frame_generation = RtlStateGeneration();
  // Across a frame boundary a witness survives only while the guest is parked
  // inside the routines or the piece routine they call.
  const u32 resume = interp_bridge_lle_resume_pc();
  const bool inside = (resume >= 0x008211 && resume <= 0x00829A) || (resume >= kFirst && resume <= 0x008D35);
  if (!inside) {
    clear_all();
  } else {
    for (u32 r = 0; r < 3; r++) {
      Owner& o = owners[r];
      if (o.armed && !(o.cpu == &g_cpu && o.wram == g_cpu.wram && o.generation == frame_generation &&
                       o.entry_s >= (i32)g_cpu.S && kit::stack_holds(g_cpu.wram, (u16)o.entry_s, o.bytes,
                                                                          return_bytes(r))))
        o = Owner{};
      Pending& p = pending[r];
      if (p.armed && !(resume == kRoots[r] && p.cpu == &g_cpu && p.generation == frame_generation &&
                       p.s == (i32)g_cpu.S + (i32)return_bytes(r)))
        p = Pending{};
    }
  }
  admitted = kit::ImageKey{};
  if (enabled.enabled != 1) return;
  kit::code_mapping_holds(&code_mapping, kCode, 1, true);
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekSprites67_Source(g_rom, kit::loaded_rom_size())) return;
  if (!discovered && g_rom && contract(g_rom, kit::loaded_rom_size()) && !scan(g_rom)) {
    enabled.enabled = 0;
    return;
  }
  // (A full hook table ends the process: the routines never run with part of their
  // hooks missing.)
  u32 pcs[2 * kMaxSites + 4 + kOpCount];
  u32 n = 0;
  for (u32 i = 0; i < caller_count; i++) {
    pcs[n++] = callers[i];
    pcs[n++] = kit::same_bank(callers[i], call_target(g_rom, callers[i]) == 1 ? 3 : 4);
  }
  for (u32 pc : kExits) pcs[n++] = pc;
  for (const Step67Row& row : kOps) pcs[n++] = row.pc;
  wave68::register_hooks("sprites67", pcs, n, hook);
}

const ZorvekSprites67Stats* ZorvekSprites67_Stats() { return &stats; }
const u32* ZorvekSprites67_CallSites(u32* count) {
  *count = caller_count;
  return discovered ? callers : nullptr;
}
bool ZorvekSprites67_Armed(u32 r) { return r < 3 && owners[r].armed; }
const Step67Row* ZorvekSprites67_Ops(u32* count) {
  *count = kOpCount;
  return kOps;
}

void ZorvekSprites67_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  admitted = kit::ImageKey{};
  clear_all();
  stats = ZorvekSprites67Stats{};
  caller_count = 0;
  discovered = false;
}
