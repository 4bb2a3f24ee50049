// Dispatch to translated bodies and the program-module registry. Owns the selected
// tables, the found/missing counters and the guard-refusal log. The engine's tier
// dispatch sits above this file, so it is reached through hooks the engine installs.
#include "guest/dispatch.h"

#include <cstring>

#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/digest.h"
#include "base/fnv.h"
#include "snes/cart.h"
#include "snes/snes.h"

// Both counters run across program changes. Plain queries such as cpu_dispatch_usable_body leave
// them alone; the entry functions that run a body or give up on one move them.
u64 g_dispatch_found1 = 0;
u64 g_dispatch_found0 = 0;

// An empty table that no lookup can hit: the interpreted program.
static const DispatchEntry s_no_dispatch[1] = {};
static const RamRoutineGuard s_no_guards[1] = {};

// Until a ROM's identity selects a module, everything runs in the engine.
static const DispatchEntry* s_program_dispatch = s_no_dispatch;
static u32 s_program_dispatch_count = 0;
static const RamRoutineGuard* s_program_guards = s_no_guards;
static u32 s_program_guard_count = 0;

// Only the pointers are kept, so a registered module and its id string must outlive the registry:
// later lookups compare against the id in place.
static const ProgramModule* s_modules[kProgramModuleCapacity];
static u32 s_module_count = 0;

// One record per refused address, appended in order of first refusal and never removed, so a
// pointer to a count stays valid.
struct GuardRefusal {
  u32 address;
  u64 count;
};
static GuardRefusal s_refusals[kRamGuardLogCapacity];
static u32 s_refusal_count = 0;

// Held as a copy, so the installer's struct may go away. Each member is tested for null at its
// call, so a partly filled set works.
static DispatchEngineHooks s_engine_hooks;

void cpu_dispatch_set_engine_hooks(const DispatchEngineHooks* hooks) {
  s_engine_hooks = hooks ? *hooks : DispatchEngineHooks{};
}

static bool (*s_unwind_probe)();

void cpu_dispatch_set_unwind_probe(bool (*probe)()) { s_unwind_probe = probe; }

static bool unwind_pending() { return s_unwind_probe && s_unwind_probe(); }

// Handles a return whose target has a table row but no body to run. The engine gets the stack
// value to settle on; without an engine, S is set to it here and 0 is returned.
static TierResult popped_return(CpuState* cpu, u32 target, u32 from_pc, u16 s_after_return) {
  if (s_engine_hooks.popped_return)
    return s_engine_hooks.popped_return(cpu, target, from_pc, s_after_return);
  // No engine: the return simply lands; the caller's frame is gone.
  cpu->S = s_after_return;
  return 0;
}

// --- lookup

static u32 mode_index(const CpuState* cpu) { return (u32)((cpu->m & 1) << 1 | (cpu->x & 1)); }

// The row of a table sorted by address that holds target, or null.
template <class Row>
static const Row* find_by_address(const Row* rows, u32 count, u32 target) {
  // Halves the range [lo, hi), so rows must ascend by address without duplicates. A count of 0
  // never reads a row. Taking the middle as lo plus half the distance keeps the sum from
  // overflowing.
  u32 lo = 0, hi = count;
  while (lo < hi) {
    u32 mid = lo + (hi - lo) / 2;
    u32 a = rows[mid].address;
    if (a == target) return &rows[mid];
    if (a < target) lo = mid + 1;
    else hi = mid;
  }
  return nullptr;
}

// The last lookup is kept until another program is selected: a run that idles asks
// for the same PC several times per pass.
static u32 s_last_target = 0xFFFFFFFFu;
// Null is remembered too, so a repeated miss costs no search. The row points into the selected
// table, which is why every table change resets s_last_target.
static const DispatchEntry* s_last_row;

static const DispatchEntry* find_entry(u32 target) {
  // Callers pass addresses masked to 24 bits, so the reset value 0xFFFFFFFF can never match and
  // the first lookup after a reset searches.
  if (target == s_last_target) return s_last_row;
  s_last_row = find_by_address(s_program_dispatch, s_program_dispatch_count, target);
  s_last_target = target;
  return s_last_row;
}

static const RamRoutineGuard* find_guard(u32 target) {
  return find_by_address(s_program_guards, s_program_guard_count, target);
}

static Cart* current_cart() { return g_snes ? g_snes->cart : nullptr; }

// Compares where the two banks point in the image, not the byte values, so equal data at different
// ROM offsets does not count as a mirror. The subtraction wraps in 8 bits and so flips bit 7
// either way: $85 gives $05, and $05 gives $85.
static bool same_rom_byte(Cart* cart, u8 bank, u16 addr) {
  const u8* a = cart_getRomPtr(cart, bank, addr);
  const u8* b = cart_getRomPtr(cart, (u8)(bank - 0x80), addr);
  return a && a == b;
}

bool dispatch_has_full_hirom_mirror(u32 address) {
  Cart* cart = current_cart();
  if (!cart || cart->type != kCartHiRom) return false;
  u8 bank = (u8)(address >> 16);
  // Drops bit 7 and bit 0, so the range check admits banks $40-$7D and $C0-$FD. Bank $C1 folds to
  // $40 and passes; $7E, $7F, $FE and $FF all fold to $7E and fail, because work RAM occupies the
  // lower pair.
  u8 folded = bank & 0x7E;
  if (folded < 0x40 || folded > 0x7C) return false;
  return same_rom_byte(cart, bank, (u16)address);
}

// The mirror of a target under the LoROM or HiROM rule, when it is worth trying.
static bool mirror_of(u32 target, u32* out) {
  u8 bank = (u8)(target >> 16);
  u16 addr = (u16)target;
  bool try_it;
  // The upper half of a system bank, $00-$3F or $80-$BF. With no cartridge to ask, the mirror is
  // assumed; otherwise both addresses must reach the same ROM byte.
  if (!(bank & 0x40) && addr >= 0x8000) {
    Cart* cart = current_cart();
    try_it = !cart || same_rom_byte(cart, bank, addr);
  } else {
    try_it = dispatch_has_full_hirom_mirror(target);
  }
  // Flipping bit 23 swaps the halves of the address space: $008000 becomes $808000 and back. On
  // false, *out is left unset and must not be read.
  if (try_it) *out = target ^ 0x800000u;
  return try_it;
}

// Finds or creates the record for an address. A new record starts at 0, and the caller's increment
// makes it 1.
static u64* refusal_slot(u32 address) {
  for (u32 i = 0; i < s_refusal_count; i++)
    if (s_refusals[i].address == address) return &s_refusals[i].count;
  if (s_refusal_count < kRamGuardLogCapacity) {
    s_refusals[s_refusal_count] = GuardRefusal{address, 0};
    return &s_refusals[s_refusal_count++].count;
  }
  return &s_refusals[0].count;  // full: new addresses share the first record's count
}

// Looks without creating a record. An address first refused after the log filled up has no record
// of its own and reads 0.
u64 cpu_dispatch_guard_refusals(u32 address) {
  for (u32 i = 0; i < s_refusal_count; i++)
    if (s_refusals[i].address == address) return s_refusals[i].count;
  return 0;
}

// Thins the guard log: a message appears at refusals 1, 2, 4, 8 and so on, so 1000 refusals of one
// address print 10 lines. Zero is excluded explicitly because the bit test alone would accept it.
static bool power_of_two(u64 v) { return v && !(v & (v - 1)); }

static bool in_ram_bank(u32 target) { return ((target >> 16) & 0xFE) == 0x7E; }

// Only bodies in banks $7E/$7F are guarded; callers ask in_ram_bank first, so the
// common ROM-bank lookup pays no call.
[[gnu::noinline]] static bool ram_guard_blocks(CpuState* cpu, u32 target) {
  // True means the body must not run. A body translated from work RAM is valid only while the RAM
  // still holds the bytes it was made from, so these are hashed again on each lookup.
  u8 bank = (u8)(target >> 16);
  if (!in_ram_bank(target)) return false;
  const RamRoutineGuard* guard = find_guard(target);
  if (guard) {
    u32 h = kFnv32Basis;
    for (u32 i = 0; i < guard->length; i++) {
      // The 16-bit cast wraps the address inside its bank, so a routine running past $FFFF
      // continues at $0000. The unfiltered read keeps a game feature's read filter from altering
      // the hash.
      u8 b = cpu_read8_unfiltered(cpu, bank, (u16)(target + i));
      // FNV-1a order, XOR first and then multiply. cpu_dispatch_entry_reason repeats this loop,
      // and the two must stay in step.
      h = (h ^ b) * kFnv32Prime;
    }
    if (h == guard->fnv1a32) return false;
    u64 n = ++*refusal_slot(target);
    if (power_of_two(n)) {
      std::fprintf(stderr,
                   "[ram-guard] $%06X live WRAM bytes no longer match the recompiled snapshot "
                   "(expected FNV %08X, got %08X); running interpreter floor [x%llu]\n",
                   target, guard->fnv1a32, h, (unsigned long long)n);
      std::fflush(stderr);
    }
    return true;
  }
  // With no guard record there is nothing to compare the live bytes with, so the body is refused
  // and counted like a mismatch.
  u64 n = ++*refusal_slot(target);
  if (power_of_two(n)) {
    std::fprintf(stderr,
                 "[ram-guard] $%06X has an AOT body but no guard record; refusing to bounce, running "
                 "interpreter floor [x%llu]\n",
                 target, (unsigned long long)n);
    std::fflush(stderr);
  }
  return true;
}

[[gnu::always_inline]] static inline TranslatedBody usable_body(CpuState* cpu, const DispatchEntry* e, u32 address) {
  if (!e) return nullptr;
  // The index is m * 2 + x: 16-bit registers throughout give 0, m=1 with x=0 gives 2, and both
  // 8-bit give 3.
  TranslatedBody body = e->bodies[mode_index(cpu)];
  // The guard comes last, so an absent variant is not counted as a guard refusal. The address must
  // be the one whose row is e, since the guard is looked up by it.
  if (!body || (in_ram_bank(address) && ram_guard_blocks(cpu, address))) return nullptr;
  return body;
}

// The usable body for a target or, failing that, for its mirror (guard on both).
static TranslatedBody find_usable(CpuState* cpu, u32 target) {
  if (TranslatedBody b = usable_body(cpu, find_entry(target), target)) return b;
  u32 m;
  if (mirror_of(target, &m)) return usable_body(cpu, find_entry(m), m);
  return nullptr;
}

// --- entries

TierResult cpu_dispatch_pc_from(CpuState* cpu, u32 target, u16 s_after_return, u32 from_pc) {
  target &= 0xFFFFFF;
  u8 bank = (u8)(target >> 16);
  const DispatchEntry* e = find_entry(target);
  // First choice is the target's own row. PB is set before the body runs, because a return or jump
  // may have changed banks.
  if (TranslatedBody body = usable_body(cpu, e, target)) {
    g_dispatch_found1++;
    cpu->entry_kind = 0;
    cpu->PB = bank;
    return body(cpu);
  }
  u32 m;
  if (mirror_of(target, &m)) {
    if (const DispatchEntry* me = find_entry(m)) {
      // Taken from the row without the guard check: mirror_of never yields an address in $7E or
      // $7F. A mirror row lacking this mode's variant still ends the search, through
      // popped_return.
      TranslatedBody body = me->bodies[mode_index(cpu)];
      if (body) g_dispatch_found1++;
      else g_dispatch_found0++;
      cpu->entry_kind = 0;
      cpu->PB = bank;  // the body runs in the target's bank, not the mirror's
      if (body) return body(cpu);
      return popped_return(cpu, target, from_pc, s_after_return);
    }
  }
  g_dispatch_found0++;
  // The target has a row, but no variant for this mode or a refused guard, and no mirror row
  // settled it. It is a known entry, so the engine is offered it.
  if (e) {
    cpu->entry_kind = 0;
    cpu->PB = bank;
    return popped_return(cpu, target, from_pc, s_after_return);
  }
  // Neither the target nor its mirror has a row. The engine hook is not called: S and PB take
  // their after-return values and the result is 0.
  cpu->S = s_after_return;
  cpu->PB = bank;
  return 0;
}

TierResult cpu_dispatch_pc(CpuState* cpu, u32 target, u16 s) {
  return cpu_dispatch_pc_from(cpu, target, s, 0xFFFFFF);
}

TierResult cpu_dispatch_pc_paired(CpuState* cpu, u32 target, u8 entry_kind) {
  TranslatedBody body = find_usable(cpu, target & 0xFFFFFF);
  // On a miss no register changes, so the caller still has the state it came with and can run the
  // target another way.
  if (!body) {
    g_dispatch_found0++;
    return 0;
  }
  return cpu_dispatch_body_paired(cpu, body, entry_kind);
}

[[gnu::hot]] TierResult cpu_dispatch_body_paired(CpuState* cpu, TranslatedBody body, u8 entry_kind) {
  g_dispatch_found1++;
  // Read before the body runs, to recognise a balanced return afterwards: a kind 2 body pops 2
  // bytes and a kind 3 body pops 3. From S = $01F0, kind 3 must end at $01F3. The cast lets the
  // sum wrap at 16 bits as S does.
  u16 s0 = cpu->S;
  cpu->entry_kind = entry_kind;
  TierResult r = body(cpu);
  // The timing commit closes the returning instruction, so it runs only when the body finished
  // normally: result 0, exactly its own frame popped, and no unwind under way. In other cases the
  // frame has not simply returned and nothing is committed here.
  if ((entry_kind == 2 || entry_kind == 3) && r == 0 && cpu->S == (u16)(s0 + entry_kind) &&
      !unwind_pending())
    cpu_instruction_timing_commit(cpu);
  return r;
}

TierResult cpu_dispatch_call_pc(CpuState* cpu, u32 target, u32 return_pc) {
  target &= 0xFFFFFF;
  // JSR pushes the address of its own last byte, and RTS adds one. With return_pc $008000 the
  // pushed word is $8002 and the return lands on $8003. The high byte goes first because the stack
  // grows downwards, which leaves the word little-endian.
  u16 ret = (u16)(return_pc + 2);
  cpu_write8(cpu, 0, cpu->S, (u8)(ret >> 8));
  cpu->S--;
  cpu_write8(cpu, 0, cpu->S, (u8)ret);
  cpu->S--;
  if (TranslatedBody body = find_usable(cpu, target)) {
    g_dispatch_found1++;
    cpu->entry_kind = 2;
    return body(cpu);
  }
  g_dispatch_found0++;
  // The return address is already on the stack here, so the engine must not push it again.
  if (s_engine_hooks.run_call) return s_engine_hooks.run_call(cpu, target, return_pc);
  return 0;
}

TierResult cpu_dispatch_call_pc_pushed(CpuState* cpu, u32 target, u16 s, u8 kind, u32 frame) {
  target &= 0xFFFFFF;
  // Only the target's own row is tried, not its mirror. s and frame are unused when a body is
  // found; they go to the engine hook alone.
  if (TranslatedBody body = usable_body(cpu, find_entry(target), target)) {
    g_dispatch_found1++;
    cpu->entry_kind = kind;
    u8 saved_pb = cpu->PB;
    // A kind 3 call may cross banks, so PB takes the target's bank for the body and the caller's
    // bank is put back whatever the result. Other kinds leave PB alone.
    if (kind == 3) cpu->PB = (u8)(target >> 16);
    TierResult r = body(cpu);
    if (kind == 3) cpu->PB = saved_pb;
    return r;
  }
  g_dispatch_found0++;
  if (s_engine_hooks.run_call_frame) return s_engine_hooks.run_call_frame(cpu, target, s, kind, frame);
  return 0;
}

// --- queries

bool cpu_dispatch_has_entry(CpuState* cpu, u32 target) { return cpu_dispatch_usable_body(cpu, target) != nullptr; }
// Takes a mutable CpuState because the guard reads through the bus. Asking about a refused RAM
// routine also adds to its refusal count and may log.
TranslatedBody cpu_dispatch_usable_body(CpuState* cpu, u32 target) { return find_usable(cpu, target & 0xFFFFFF); }

[[gnu::hot]] TranslatedBody cpu_dispatch_jump_in_body(CpuState* cpu, u32 target, bool* guarded) {
  target &= 0xFFFFFF;
  if (guarded) *guarded = in_ram_bank(target);
  // find_usable, then the arg bytes of the entry it looked at first: the target's own
  // where it has one (even when the body came from the mirror), else the mirror's,
  // which gave the body.
  const DispatchEntry* e = find_entry(target);
  TranslatedBody body = usable_body(cpu, e, target);
  const DispatchEntry* me = nullptr;
  u32 m;
  if (!body && mirror_of(target, &m)) {
    me = find_entry(m);
    body = usable_body(cpu, me, m);
    if (guarded && in_ram_bank(m)) *guarded = true;
  }
  if (!body) return nullptr;
  // A non-null body came from e or me, so one of them exists. Inline argument bytes after the call
  // would need skipping, so any count but 0 rules the jump-in out.
  return (e ? e : me)->inline_arg_bytes ? nullptr : body;
}

u8 cpu_dispatch_inline_arg_bytes(u32 target) {
  target &= 0xFFFFFF;
  if (const DispatchEntry* e = find_entry(target)) return e->inline_arg_bytes;
  u32 m;
  if (mirror_of(target, &m))
    if (const DispatchEntry* me = find_entry(m)) return me->inline_arg_bytes;
  return 0;
}

// A diagnostic probe: the mode is given by the caller instead of being read from the registers,
// and neither the counters nor the refusal log move.
const char* cpu_dispatch_entry_reason(u32 target, u32 mode) {
  target &= 0xFFFFFF;
  const DispatchEntry* e = find_entry(target);
  u32 m;
  if (!e && mirror_of(target, &m)) e = find_entry(m);
  if (!e) return "missing_entry";
  if (!e->bodies[mode & 3]) return "missing_exact_variant";
  u8 bank = (u8)(target >> 16);
  if (bank != 0x7E && bank != 0x7F) return "compiled_entry_available_check_policy";
  const RamRoutineGuard* guard = find_guard(target);
  if (!guard) return "ram_guard_missing";
  const u8* wram = g_cpu.wram;
  if (!wram) return "ram_guard_mismatch";
  // Indexes the work RAM array directly, with no bus access: bank $7E starts at 0 and $7F at
  // $10000. The 16-bit cast below wraps within the bank, as the guard does.
  u32 base = (u32)(bank - 0x7E) << 16;
  u32 h = kFnv32Basis;
  for (u32 i = 0; i < guard->length; i++) h = (h ^ wram[base + (u16)(target + i)]) * kFnv32Prime;
  if (h != guard->fnv1a32) return "ram_guard_mismatch";
  return "compiled_entry_available_check_policy";
}

bool cpu_aot_rom_mapping_matches(u32 address, u32 rom_offset, u32 length) {
  Cart* cart = current_cart();
  if (!cart || !cart->rom || length < 1 || length > 4) return false;
  // Widened to 64 bits so that an offset close to the 32-bit limit cannot wrap and pass the size
  // check.
  if ((u64)rom_offset + length > cart->romSize) return false;
  u8 bank = (u8)(address >> 16);
  // Each byte is checked by itself, since the mapping may break between neighbouring addresses and
  // the 16-bit address wraps at the end of the bank.
  for (u32 i = 0; i < length; i++) {
    if (cart_getRomPtr(cart, bank, (u16)(address + i)) != cart->rom + rom_offset + i) return false;
  }
  return true;
}

// --- table selection

u32 g_jump_in_admission_epoch = 0;

void cpu_select_program(const DispatchEntry* dispatch, u32 count, const RamRoutineGuard* guards,
                        u32 guard_count) {
  // The count and guards passed along with a null table are ignored, since the built-in set
  // replaces all four.
  if (!dispatch) {
    dispatch = g_dispatch_table;
    count = g_dispatch_table_count;
    guards = g_ram_routine_guards;
    guard_count = g_ram_routine_guard_count;
  }
  s_program_dispatch = dispatch;
  s_program_dispatch_count = count;
  // Forgets the remembered row, which belongs to the previous table; without this the next lookup
  // of the same address would return it.
  s_last_target = 0xFFFFFFFFu;
  g_jump_in_admission_epoch++;
  s_program_guards = guards ? guards : s_no_guards;
  // A null guard list forces its count to 0. Every body in $7E or $7F is then refused for want of
  // a guard record.
  s_program_guard_count = guards ? guard_count : 0;
}

void cpu_select_interpreted_program() {
  s_program_dispatch = s_no_dispatch;
  s_program_dispatch_count = 0;
  s_last_target = 0xFFFFFFFFu;
  g_jump_in_admission_epoch++;
  s_program_guards = s_no_guards;
  s_program_guard_count = 0;
}

// --- registry

bool snes_program_module_register(const ProgramModule* module) {
  // Refusing null and empty ids here lets snes_program_module_find pass each stored id to strcmp
  // unchecked.
  if (!module || !module->id || !module->id[0]) {
    std::fprintf(stderr, "[program-module] refusing a module with no id\n");
    return false;
  }
  if (snes_program_module_find(module->id)) {
    std::fprintf(stderr,
                 "[program-module] duplicate module id '%s' -- two generated trees claim the same "
                 "identity; the second is ignored\n",
                 module->id);
    return false;
  }
  if (s_module_count >= kProgramModuleCapacity) {
    std::fprintf(stderr, "[program-module] registry full (%u); module '%s' dropped\n",
                 kProgramModuleCapacity, module->id);
    return false;
  }
  s_modules[s_module_count++] = module;
  return true;
}

const ProgramModule* snes_program_module_find(const char* id) {
  if (!id) return nullptr;
  for (u32 i = 0; i < s_module_count; i++)
    if (std::strcmp(s_modules[i]->id, id) == 0) return s_modules[i];
  return nullptr;
}

u32 snes_program_module_count() { return s_module_count; }

const ProgramModule* snes_program_module_at(u32 index) {
  return index < s_module_count ? s_modules[index] : nullptr;
}

// While one image is matched against every module and the catalogue, its digest is
// worked out once (the image cannot change under the lookup).
namespace {
// The digest is meaningful only once known is true; until then rom and length merely say which
// image it is for.
struct ImageDigest {
  const u8* rom;
  u64 length;
  bool known;
  u8 digest[32];
};
ImageDigest* s_lookup_digest;
}  // namespace

bool snes_program_module_rom_matches(const ProgramModule* module, const u8* rom, u64 length) {
  if (!module || !rom || length == 0) return false;
  // A rom_size of 0 accepts any length. Checking the size first spares hashing an image that
  // cannot match.
  if (module->rom_size != 0 && module->rom_size != length) return false;
  u8 own[32];
  const u8* digest = own;
  ImageDigest* memo = s_lookup_digest;
  // The memo serves only the very image it was opened for, by pointer and length; any other is
  // hashed into the local buffer. The first module to get this far pays for the hash and later
  // ones reuse it.
  if (memo && memo->rom == rom && memo->length == length) {
    if (!memo->known) sha256_compute(rom, length, memo->digest);
    memo->known = true;
    digest = memo->digest;
  } else {
    sha256_compute(rom, length, own);
  }
  return std::memcmp(digest, module->rom_sha256, 32) == 0;
}

// Null (no module) runs everything in the engine: the built-in tables belong to the
// "main" module and are only reached through it, after its ROM matched.
void snes_program_module_select(const ProgramModule* module) {
  g_snes_program_module_active = module;
  g_jump_in_admission_epoch++;
  if (!module) {
    cpu_select_interpreted_program();
    return;
  }
  // This case must not reach cpu_select_program, which reads a null table as a request for the
  // built-in ones and would run translated code of another program. The module stays the active
  // one although it runs interpreted.
  if (!module->dispatch) {
    cpu_select_interpreted_program();
    return;
  }
  cpu_select_program(module->dispatch, module->dispatch_count, module->guards, module->guard_count);
}

static bool (*s_catalogue_probe)(const u8*, u64) = nullptr;

void snes_program_module_set_catalogue_probe(bool (*holds_rom)(const u8* rom, u64 length)) {
  s_catalogue_probe = holds_rom;
}

const ProgramModule* snes_program_module_select_for_rom(const u8* rom, u64 length) {
  ImageDigest memo{rom, length, false, {}};
  // The outer pointer is kept and put back, so nested lookups work and the global never points at
  // this stack object after the function returns.
  ImageDigest* const outer = s_lookup_digest;
  s_lookup_digest = &memo;
  const ProgramModule* found = nullptr;
  // Modules are tried in registration order and the first match wins.
  for (u32 i = 0; i < s_module_count && !found; i++)
    if (snes_program_module_rom_matches(s_modules[i], rom, length)) found = s_modules[i];
  // Quiet when nothing is registered at all, or when the catalogue holds this ROM and a module may
  // be selected later.
  if (!found && s_module_count > 0 && !(s_catalogue_probe && s_catalogue_probe(rom, length)))
    std::fprintf(stderr, "[program-module] no generated module matches this ROM; running interpreted\n");
  s_lookup_digest = outer;
  snes_program_module_select(found);
  return found;
}

// --- counters and reports

void cpu_dispatch_found_totals(u64* found, u64* missing) {
  // Either pointer may be null when the caller wants only one total.
  if (found) *found = g_dispatch_found1;
  if (missing) *missing = g_dispatch_found0;
}

int cpu_dispatch_log_count() { return 0; }
const void* cpu_dispatch_log_at(int) { return nullptr; }

// Writes a fixed empty log as one JSON member with a trailing comma, so the caller must be inside
// an open object and write another member after it.
void CpuDispatchLogDumpJson(FILE* file) {
  if (!file) return;
  std::fprintf(file, "  \"dispatch_log\": {\"disabled\":true,\"total\":0,\"shown\":0,\"events\":[]},\n");
}
