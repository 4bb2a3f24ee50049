// The native inline-table runner. Qualifies every call afresh (registers, the
// long-call frame, the ROM spans of the routine, the site and its caller, the
// target's translated body), then performs the twenty guest instructions one by
// one: commit, deadline test (a yield resumes the interpreter at that
// instruction), the instruction's own charge, and each data byte's region time
// through the timed accessors. Keeps nothing between calls but the expected
// values it parsed from the contract table in force.
#include "game/natives/inline_table.h"

#include <cstdio>
#include <cstdlib>

#include "engine/bridge.h"
#include "engine/tier_dispatch.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/endgame_counters.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

// The image must be exactly this long, because rom_word() reads without a bounds check of its own.
constexpr u32 kRomSize = 0x100000;
constexpr u16 kScriptSite = 0xCCDB;

// A family's position here is its number everywhere: it selects the spans through site_span() and
// caller_span() and the counter the run consumes, so reordering means reordering kSpanIds too.
const InlineTableFamily kFamilies[kInlineTableFamilies] = {
    {0x92CD, 16, {0x9294, 0, 0, 0}, 0},
    {0x95CA, 16, {0x81A7, 0x820B, 0xB0F3, 0xB343}, 0},
    {0xB848, 16, {0xB819, 0, 0, 0}, 0},
    {0xB939, 16, {0xB5C2, 0, 0, 0}, 0},
    {0xD409, 25, {0x81AA, 0, 0, 0}, 0},
    {kScriptSite, 40, {0xCCD8, 0, 0, 0}, (1ull << 40) - 1},
};

// The routine as performed: address, CPU cycles, master cycles before the data
// accesses' region time.
struct Insn {
  u16 pc;
  u8 cycles;
  // Already counts 6 clocks for each data byte: 22 is two 8-clock fetches plus one 6-clock access.
  // charge() adds what a slower region costs on top.
  u8 master;
};
// The position in this table is the `i` that perform() switches on, so both must keep the same
// order.
constexpr Insn kInsns[20] = {
    {0x80E9, 3, 22}, {0x80EB, 4, 26}, {0x80EC, 3, 22}, {0x80EE, 4, 26}, {0x80EF, 3, 22},
    {0x80F1, 4, 26}, {0x80F2, 3, 22}, {0x80F4, 3, 22}, {0x80F6, 4, 26}, {0x80F7, 3, 22},
    {0x80F9, 2, 14}, {0x80FA, 2, 14}, {0x80FB, 2, 14}, {0x80FC, 6, 40}, {0x80FE, 3, 22},
    {0x8100, 2, 14}, {0x8101, 6, 40}, {0x8103, 3, 22}, {0x8105, 5, 32}, {0x8106, 6, 42},
};

const u8* rom_image(u32* size) {
  *size = 0;
  if (!g_rom || !g_snes || !g_snes->cart) return nullptr;
  *size = g_snes->cart->romSize;
  return g_rom;
}

u16 rom_word(const u8* rom, u32 pc24) {
  const u32 off = rom_contract_lorom_offset(pc24);
  return (u16)(rom[off] | rom[off + 1] << 8);
}

// The spans: the routine, then each family's site and calling instruction.
const char* const kSpanIds[1 + 2 * kInlineTableFamilies] = {
    kContractInlineRoutine, kContractInlineSite[0],   kContractInlineSite[1],   kContractInlineSite[2],
    kContractInlineSite[3], kContractInlineSite[4],   kContractInlineSite[5],   kContractInlineCaller[0],
    kContractInlineCaller[1], kContractInlineCaller[2], kContractInlineCaller[3], kContractInlineCaller[4],
    kContractInlineCaller[5]};
ContractDigests s_spans{kSpanIds, 1 + 2 * kInlineTableFamilies};
constexpr u32 kRoutineSpan = 0;
u32 site_span(int f) { return 1 + (u32)f; }
// Sites fill spans 1 to 6 and callers 7 to 12: family 2 has its site at 3 and its caller at 9.
u32 caller_span(int f) { return 1 + kInlineTableFamilies + (u32)f; }

// The expected targets of the script site, parsed once per table in force.
u64 s_targets_serial = 0;  // serial + 1
bool s_targets_known = false;
u16 s_targets[40];

// Takes lowercase digits alone; an uppercase digit or the terminating NUL gives -1, which makes
// script_target() reject the whole text.
int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// A missing or malformed text is remembered as unknown until the serial changes, so each call in
// between fails without parsing again.
bool script_target(u32 index, u16* out) {
  if (s_targets_serial != rom_contract_serial() + 1) {
    s_targets_serial = rom_contract_serial() + 1;
    const char* hex = rom_contract_value(kContractInlineScriptTargets);
    s_targets_known = hex != nullptr;
    for (u32 i = 0; i < 160 && s_targets_known; i++)
      if (hex_digit(hex[i]) < 0) s_targets_known = false;  // also stops at a short text's end
    // The text must be exactly 40 words of 4 digits; a longer one is refused as well.
    if (s_targets_known && hex[160]) s_targets_known = false;
    for (u32 i = 0; i < 40 && s_targets_known; i++) {
      const char* h = hex + 4 * i;  // little-endian word: low byte first
      // "e980" gives 0xE9 | 0x80 << 8 = $80E9.
      s_targets[i] = (u16)(hex_digit(h[0]) << 4 | hex_digit(h[1]) | (hex_digit(h[2]) << 4 | hex_digit(h[3])) << 8);
    }
  }
  if (!s_targets_known || index >= 40) return false;
  *out = s_targets[index];
  return true;
}

// ---- timed accesses: each byte costs its region's speed less the 6 master
// cycles the instruction's own charge already counts.
void charge(CpuState* c, u8 bank, u16 addr) { c->master_clock += cpu_region_speed((u32)bank << 16 | addr) - 6; }
u8 cpu_read8_timed(CpuState* c, u8 bank, u16 addr) {
  charge(c, bank, addr);
  return cpu_read8(c, bank, addr);
}
void cpu_write8_timed(CpuState* c, u8 bank, u16 addr, u8 v) {
  charge(c, bank, addr);
  cpu_write8(c, bank, addr, v);
}
u16 cpu_read16_timed(CpuState* c, u8 bank, u16 addr) {
  charge(c, bank, addr);
  // The second byte's address wraps within the bank: after $FFFF comes $0000.
  charge(c, bank, (u16)(addr + 1));
  return cpu_read16(c, bank, addr);
}
[[maybe_unused]] void cpu_write16_timed(CpuState* c, u8 bank, u16 addr, u16 v) {
  charge(c, bank, addr);
  charge(c, bank, (u16)(addr + 1));
  cpu_write16(c, bank, addr, v);
}

// Flags of an 8-bit accumulator result / a 16-bit index result, P kept with them.
void a8(CpuState* c, u8 v) {
  c->A = (u16)((c->A & 0xFF00) | v);
  c->n = v >> 7;
  c->z = v == 0;
  c->P = cpu_state_pack_p(c);
}
void y16(CpuState* c, u16 v) {
  c->Y = v;
  c->n = v >> 15;
  c->z = v == 0;
  c->P = cpu_state_pack_p(c);
}
u8 pull8(CpuState* c) {
  c->S++;
  return cpu_read8_timed(c, 0, c->S);
}
void push8(CpuState* c, u8 v) {
  cpu_write8_timed(c, 0, c->S, v);
  c->S--;
}
// LDA [$01],Y.
u8 load_long_indirect_y(CpuState* c) {
  const u16 lo = cpu_read16_timed(c, 0, 0x0001);
  const u8 bank = cpu_read8_timed(c, 0, 0x0003);
  const u32 address = (((u32)bank << 16 | lo) + c->Y) & 0xFFFFFF;
  return cpu_read8_timed(c, (u8)(address >> 16), (u16)address);
}

// Performs instruction `i`; for the jump, *target receives the 24-bit target.
void perform(CpuState* c, int i, u32* target) {
  switch (i) {
    case 0: cpu_write8_timed(c, 0, 0x0000, (u8)c->A); break;
    case 1: case 3: case 5: a8(c, pull8(c)); break;
    case 2: cpu_write8_timed(c, 0, 0x0001, (u8)c->A); break;
    case 4: cpu_write8_timed(c, 0, 0x0002, (u8)c->A); break;
    case 6: cpu_write8_timed(c, 0, 0x0003, (u8)c->A); break;
    // The return address's bank is stored a second time as the bank of the jump pointer at
    // $04-$06, so the target lies in the bank of the call.
    case 7: cpu_write8_timed(c, 0, 0x0006, (u8)c->A); break;
    case 8:
      // High byte first, so that step 18 pulls the low byte first and restores the caller's Y.
      push8(c, (u8)(c->Y >> 8));
      push8(c, (u8)c->Y);
      break;
    case 9: a8(c, cpu_read8_timed(c, 0, 0x0000)); break;
    case 10: {
      const u8 v = (u8)c->A;
      c->c = v >> 7;
      a8(c, (u8)(v << 1));
      break;
    }
    case 11: y16(c, c->A); break;
    // The return address points at the call's last byte, one before the table, hence the extra 1.
    // For site $92CD and index 2 the pointer is $92D0 and Y is 4 + 1, which reads $92D5, the third
    // entry's low byte.
    case 12: case 15: y16(c, (u16)(c->Y + 1)); break;
    case 13: case 16: a8(c, load_long_indirect_y(c)); break;
    case 14: cpu_write8_timed(c, 0, 0x0004, (u8)c->A); break;
    case 17: cpu_write8_timed(c, 0, 0x0005, (u8)c->A); break;
    case 18: {
      const u8 lo = pull8(c);
      const u8 hi = pull8(c);
      y16(c, (u16)(hi << 8 | lo));
      break;
    }
    case 19: {
      const u16 lo = cpu_read16_timed(c, 0, 0x0004);
      const u8 bank = cpu_read8_timed(c, 0, 0x0006);
      c->PB = bank;
      *target = (u32)bank << 16 | lo;
      break;
    }
  }
}

struct Qualified {
  int family;
  u32 target;
  u16 continuation;
};

// Reads guest state without changing it, and fills *q on success alone.
bool qualify(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, Qualified* q) {
  if (!cpu || !cpu->wram) return false;
  if (cpu->PB != 0 || cpu->DB != 1 || cpu->D != 0 || cpu->m != 1 || cpu->x != 0 || cpu->e != 0 || cpu->d != 0 ||
      (cpu->P & 0x38) != 0x20)
    return false;
  if (entry_kind != 3 || cpu->entry_kind != 3 || entry_s != cpu->S) return false;
  const u16 s = cpu->S;
  // The highest byte read below is s + 5, so 8186 ends at $1FFF, the end of low RAM; the lower
  // bound keeps the frame clear of the scratch bytes at $00-$06.
  if (s < 256 || s > 8186) return false;
  const u8* st = cpu->wram;
  if (st[s + 3] != 0x01) return false;
  u32 size = 0;
  const u8* rom = rom_image(&size);
  if (!rom || size != kRomSize) return false;
  if (!contract_digest_holds(&s_spans, kRoutineSpan, rom, size)) return false;

  // A long call pushes the address of its fourth byte: $92D0 on the stack means site $92CD.
  const u16 site = (u16)((st[s + 1] | st[s + 2] << 8) - 3);
  int f = -1;
  for (u32 k = 0; k < kInlineTableFamilies; k++)
    if (kFamilies[k].site == site) f = (int)k;
  if (f < 0) return false;
  const InlineTableFamily& fam = kFamilies[f];
  // All 16 bits count: a stray high byte fails the range check instead of reaching Y.
  const u16 index = cpu->A;
  if (index >= fam.count || expected_return != (0x010000u | (u16)(site + 4))) return false;
  if (!contract_digest_holds(&s_spans, site_span(f), rom, size)) return false;
  if (fam.mask && !(fam.mask >> (index & 63) & 1)) return false;

  // Beneath the long frame lies the near call's return address, which points at that call's last
  // byte. For continuation $9294 the stack holds $9293 and the call starts at $9291.
  const u16 caller_return = (u16)(st[s + 4] | st[s + 5] << 8);
  const u16 continuation = (u16)(caller_return + 1);
  bool listed = false;
  // Zero is padding and must not match a continuation that wrapped to 0.
  for (u16 c : fam.callers)
    if (c && c == continuation) listed = true;
  if (!listed || !contract_digest_holds(&s_spans, caller_span(f), rom, size, 0x010000u | (u16)(caller_return - 2)))
    return false;

  const u16 entry = rom_word(rom, 0x010000u | (u16)(site + 4 + 2 * index));
  if (site == kScriptSite) {
    u16 expected = 0;
    if (!script_target(index, &expected) || expected != entry) return false;
  }
  const u32 target = 0x010000u | entry;
  // A target without a translated body, or one that takes inline argument bytes, is left to the
  // ordinary path.
  if (!cpu_dispatch_has_entry(cpu, target) || cpu_dispatch_inline_arg_bytes(target) != 0) return false;
  *q = Qualified{f, target, continuation};
  return true;
}

}  // namespace

const InlineTableFamily* zorvek_inline_table_families() { return kFamilies; }

int zorvek_inline_table_qualify(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* target) {
  Qualified q{};
  if (!qualify(cpu, entry_s, entry_kind, expected_return, &q)) return -1;
  if (target) *target = q.target;
  return q.family;
}

// Returns false before any guest state has changed; once the steps begin it returns true, since
// the routine must not be started over.
bool ZorvekInlineTable_Run(CpuState* cpu, u16 entry_s, u8 entry_kind, u32 expected_return, u32* result) {
  if (!result) return false;
  Qualified q{};
  if (!qualify(cpu, entry_s, entry_kind, expected_return, &q) || !interp_bridge_has_direct_paired_bounce())
    return false;

  ZorvekNativeEndgameConsumeInline((u32)q.family);
  u32 jump = 0;
  for (int i = 0; i < 20; i++) {
    cpu_instruction_timing_commit(cpu);
    // Asked before the instruction is charged or performed, so the resumed interpreter executes it
    // exactly once.
    if (interp_bridge_lle_master_deadline_reached(cpu)) {
      *result = interp_bridge_lle_yield_unwind(cpu, kInsns[i].pc);
      return true;
    }
    cpu->instruction_start = cpu->master_clock;
    cpu->cpu_cycles += kInsns[i].cycles;
    cpu->master_clock += kInsns[i].master;
    perform(cpu, i, &jump);
  }

  // The loop commits at the top of the following step, so the last instruction needs its commit
  // here.
  cpu_instruction_timing_commit(cpu);
  const TierResult r = cpu_dispatch_pc_paired(cpu, jump, 2);
  *result = r;
  // A nonzero result or a pending unwind goes straight up: the target has not returned normally,
  // so the stack check below would not apply.
  if (r != 0) return true;
  if (interp_bridge_lle_unwind_pending()) {
    *result = 0;
    return true;
  }
  // The routine pulled the 3-byte long frame and the target's return pulls the 2-byte near one:
  // entry S $01F0 must end at $01F5.
  const u16 expected_s = (u16)(entry_s + 5);
  if (cpu->S != expected_s || cpu->PB != 0x01) {
    std::fprintf(stderr,
                 "[native_contract] inline target=$%06X returned NORMAL S=$%04X PB=$%02X; expected consumed "
                 "owner=$01%04X S=$%04X PB=$01\n",
                 jump, cpu->S, cpu->PB, q.continuation, expected_s);
    std::fflush(stderr);
    std::abort();
  }
  *result = interp_tier_dispatch_rewritten_return(cpu, 0x010000u | q.continuation, kInlineTableJumpPc);
  return true;
}
