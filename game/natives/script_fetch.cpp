// The event script runner's header and fetch loop. Armed at a family's call
// site (the return word and up to eight bytes of the caller's frame recorded);
// at the family's header entry the script index, its slot (family 0) and its
// pointer are checked and the header runs natively; each fetch runs from the
// fetch loop to the INY before the command call, which goes to the engine, and
// the script's end byte ends the run at the runner's RTS.
#include <cstdio>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/script_fetch.h"
#include "guest/apu_sync.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

// The five tables below share the family number as index. A call site is a three-byte near call,
// so the word it pushes is its address plus 2: $01:809A pushes $809C.
constexpr u32 kCallSites[3] = {0x01809A, 0x0180A0, 0x018784};
constexpr u16 kOwners[3] = {0x809C, 0x80A2, 0x8786};
constexpr u32 kHeaders[3] = {0x01CC87, 0x01CCA0, 0x01CCB6};
constexpr u32 kCounts[3] = {92, 12, 75};
constexpr u32 kTables[3] = {0x05C347, 0x05CA0E, 0x05CB37};
constexpr u32 kFetch = 0x01CCCB, kLoad = 0x01CCCE, kLoop = 0x01CCD8, kCommand = 0x01CCD5, kEnd = 0x01CCDA,
              kFamily0Handback = 0x01CC9A;
// Both bounds are inclusive offsets in bank $05, the bank that fetch_holds requires in $A3.
constexpr u16 kScriptFirst = 0xC3FF, kScriptLast = 0xCE54;
constexpr u32 kSnapshot = 10;

// The witness ties a run to one call: same CPU, memory and state generation, same S, and the same
// bytes above it. Any mismatch on a later entry drops it, and the script then stays with the
// engine until the next call site.
struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 s;  // the runner's S
  u8 snapshot[kSnapshot];
  u8 snapshot_length;
  u8 phase;  // 0 disarmed, 1 called, 2 header done, 3 inside the fetch loop
  u8 family;
  u16 pointer;
};

// The order of sites matters only for sampled, where bit i belongs to sites[i].
struct Hook {
  u32 sites[9];
  u32 sampled;  // a bit per site: its context line is written
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness witness = {};
ZorvekScripts53Stats stats = {};
Hook hook_sites = {{kCallSites[0], kCallSites[1], kCallSites[2], kHeaders[0], kHeaders[1], kHeaders[2], kFetch, kLoad,
                    kLoop},
                   0};
ContractDigests digests = {kContractScripts53Span, kContractScripts53Spans};

void disarm() { witness = Witness{}; }

// The zero goes back through ZorvekNativeScripts53_Process to the hook, which then makes no
// redirect, so the engine executes the instruction itself.
int refuse() {
  disarm();
  stats.refused++;
  return 0;
}

void report() {
  std::fprintf(stderr,
               "[native-scripts53] calls=%llu,%llu,%llu headers=%llu,%llu,%llu fetches=%llu,%llu,%llu commands=%llu "
               "ends=%llu instructions=%llu deadlines=%llu refused=%llu enabled=%d\n",
               (unsigned long long)stats.calls[0], (unsigned long long)stats.calls[1],
               (unsigned long long)stats.calls[2], (unsigned long long)stats.headers[0],
               (unsigned long long)stats.headers[1], (unsigned long long)stats.headers[2],
               (unsigned long long)stats.fetches[0], (unsigned long long)stats.fetches[1],
               (unsigned long long)stats.fetches[2], (unsigned long long)stats.commands,
               (unsigned long long)stats.ends, (unsigned long long)stats.instructions,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused, enabled.enabled);
}

bool cpu_ready(const CpuState* c, bool call_site) {
  const u16 low = call_site ? 0x0106 : 0x0104, high = call_site ? 0x01F8 : 0x01F6;
  return c->wram && c->PB == 1 && c->DB == 1 && c->D == 0 && !c->e && c->m && !c->x && !c->d && c->i &&
         (c->P & 0x3C) == 0x24 && c->S >= low && c->S <= high;
}

u16 rom_word(const u8* rom, u32 address24) {
  const u32 o = kit::lorom_offset(address24);
  return (u16)(rom[o] | rom[o + 1] << 8);
}
// The high byte's address wraps at 16 bits, so a word at $FFFF takes its second byte from $0000.
u16 wram_word(const u8* wram, u16 address) { return (u16)(wram[address] | wram[(u16)(address + 1)] << 8); }
bool in_scripts(u32 address) { return address >= kScriptFirst && address <= kScriptLast; }

// LDA long,X of a pointer-table byte.
void load_table(CpuState* c, u32 base) {
  // The sum is 24 bits wide, so adding X can carry into the bank byte.
  const u32 address = (base + c->X) & 0xFFFFFF;
  kit::a(c, kit::read8_timed(c, (u8)(address >> 16), (u16)address));
}

// Executes one instruction per turn, with its timing, until a handoff address comes up. The stop
// tests look at next, not pc, so a run may begin at kFetch although a header run ends there.
int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  cpu_instruction_timing_commit(c);
  for (;;) {
    // The deadline is tested before the instruction, so pc is handed back unexecuted and nothing
    // runs twice. The witness goes with it, so the rest of this script is left to the engine.
    if (interp_bridge_lle_master_deadline_reached(c)) {
      stats.deadlines++;
      disarm();
      *next_pc = pc;
      return 1;
    }
    u32 next;
    switch (pc) {
      case 0x01CC87:
        next = kit::start(c, rom, pc, 3, 5);
        kit::write16_timed(c, c->DB, 0x1030, c->Y);
        break;
      case 0x01CC8A:
      case 0x01CCA0:
        next = kit::start(c, rom, pc, 2, 3);
        kit::a(c, kit::read8_timed(c, 0x00, 0x009D));
        break;
      case 0x01CCB6:
        next = kit::start(c, rom, pc, 3, 4);
        kit::a(c, kit::read8_timed(c, c->DB, 0x048E));
        break;
      case 0x01CC8C:
      case 0x01CCA2:
      case 0x01CCB9: {
        next = kit::start(c, rom, pc, 1, 2);
        // An 8-bit shift left: bit 7 goes to carry and the index doubles to address two-byte table
        // entries. Index 91 becomes 182 with carry clear.
        const u8 v = (u8)c->A;
        c->c = v >> 7;
        kit::a(c, (u8)(v << 1));
        break;
      }
      case 0x01CC8D:
      case 0x01CCA3:
      case 0x01CCBA:
        next = kit::start(c, rom, pc, 1, 2);
        // X is 16 bits wide and takes the whole of A, which is why header_holds refuses a nonzero
        // high byte.
        kit::load_x(c, c->A);
        break;
      case 0x01CC8E:
      case 0x01CC94:
      case 0x01CCA4:
      case 0x01CCAA:
      case 0x01CCBB:
      case 0x01CCC1: {
        next = kit::start(c, rom, pc, 4, 5);
        // These loads share one case because each table address is read from the instruction's own
        // three operand bytes, low byte first.
        const u32 o = kit::lorom_offset(pc + 1);
        load_table(c, (u32)rom[o] | (u32)rom[o + 1] << 8 | (u32)rom[o + 2] << 16);
        break;
      }
      case 0x01CC92:
      case 0x01CC98:
      case 0x01CCA8:
      case 0x01CCAE:
      case 0x01CCB2:
      case 0x01CCBF:
      case 0x01CCC5:
      case 0x01CCC9:
        next = kit::start(c, rom, pc, 2, 3);
        kit::write8_timed(c, 0x00, rom[kit::lorom_offset(pc + 1)], (u8)c->A);
        break;
      case 0x01CCB0:
      case 0x01CCC7:
        next = kit::start(c, rom, pc, 2, 2);
        kit::a(c, 0x05);
        break;
      case 0x01CCB4:
      case 0x01CCD8:
        next = kit::branch(c, rom, pc, true);
        break;
      case 0x01CCCB:
        next = kit::start(c, rom, pc, 3, 3);
        kit::load_y(c, 0x0000);
        break;
      case 0x01CCCE: {
        next = kit::start(c, rom, pc, 2, 6);
        // The pointer bytes are read in the order low, high, bank, ahead of the data byte, since
        // each timed read advances the machine in sequence. Y is added to the full 24-bit pointer.
        const u32 low = kit::read8_timed(c, 0x00, 0x00A1), high = kit::read8_timed(c, 0x00, 0x00A2),
                  bank = kit::read8_timed(c, 0x00, 0x00A3);
        const u32 address = ((bank << 16 | high << 8 | low) + c->Y) & 0xFFFFFF;
        kit::a(c, kit::read8_timed(c, (u8)(address >> 16), (u16)address));
        break;
      }
      case 0x01CCD0:
        next = kit::start(c, rom, pc, 2, 2);
        // Equality with $FF, the script's end byte, sets the zero flag that the branch at $01:CCD2
        // tests.
        kit::cmp(c, c->A, 0xFF, 0x80);
        break;
      case 0x01CCD2:
        next = kit::branch(c, rom, pc, c->z);
        break;
      case 0x01CCD4:
        next = kit::start(c, rom, pc, 1, 2);
        // Y moves past the command byte before the command is called, so the next fetch continues
        // from whatever Y holds on return.
        kit::load_y(c, c->Y + 1u);
        break;
      default:  // no step: the engine goes on from here
        disarm();
        return 0;
    }
    stats.instructions++;
    cpu_instruction_timing_commit(c);
    if (next == kEnd) {
      stats.ends++;
      disarm();
      *next_pc = next;
      return 1;
    }
    // Phase 3 lets the next entry come in at the loop branch or the load, once the engine has run
    // the command.
    if (next == kCommand) {
      stats.commands++;
      witness.phase = 3;
      *next_pc = next;
      return 1;
    }
    // The phase stays 2 here, so the fetch loop is entered through its own hook and fetch_holds
    // checks the pointer that the header stored.
    if (next == kFetch || next == kFamily0Handback) {
      *next_pc = next;
      return 1;
    }
    pc = next;
  }
}

// The header checks of the armed family at its header entry.
bool header_holds(const u8* rom, const CpuState* c, u16* pointer) {
  const u8 f = witness.family;
  const u8* w = c->wram;
  // Family 2 takes its index from a word at $048E, the others from the byte at $9D. Valid indices
  // stop one short of the count, so family 1 accepts 0 to 11.
  const u32 index = f == 2 ? wram_word(w, 0x048E) : w[0x9D];
  if (w[0x9C] != f || index >= kCounts[f] || c->A >= 0x0100) return false;
  if (f == 0) {
    const u16 y = c->Y;
    // Family 0 also needs Y on one of 32 slots, $0040 to $0800 in steps of $40, whose flag bits
    // are set and whose stored index matches the one at $9D.
    if (y % 0x40 != 0 || y < 0x0040 || y > 0x0800 || (w[0x0500 + y] & 0xC8) != 0xC8 || w[0x0518 + y] != 1 ||
        w[0x051B + y] != index)
      return false;
  }
  *pointer = rom_word(rom, kTables[f] + index * 2);
  // Entries are two bytes each: family 1 with index 3 reads its pointer at $05:CA14.
  return in_scripts(*pointer);
}

// The fetch checks: the pointer in $A1-$A3 and the byte the next LDA reads.
bool fetch_holds(const u8* rom, const CpuState* c, u16 y) {
  const u8* w = c->wram;
  // The sum is taken in 32 bits, so a large Y fails the range check instead of wrapping: $C400 +
  // $4000 gives $10400, which is out of range.
  if (wram_word(w, 0x00A1) != witness.pointer || w[0xA3] != 0x05 || !in_scripts((u32)witness.pointer + y))
    return false;
  const u8 byte = rom[kit::lorom_offset(0x050000 | (u16)(witness.pointer + y))];
  // Adding one wraps $FF to 0, so a single comparison accepts the end byte and commands 0 to 39,
  // while 40 becomes 41 and is refused.
  return (u8)(byte + 1) < 41;
}

void context_line(const CpuState* c, u32 pc) {
  for (u32 i = 0; i < 9; i++) {
    // Each site prints once; its bit in sampled silences it until the reset.
    if (hook_sites.sites[i] != pc || (hook_sites.sampled >> i & 1)) continue;
    hook_sites.sampled |= 1u << i;
    std::fprintf(stderr,
                 "[native-scripts53-context] pc=%06X PB=%02X DB=%02X D=%04X S=%04X A=%04X P=%02X M=%u X=%u E=%u I=%u "
                 "decimal=%u source=%d phase=%u family=%u gen=%llu/%llu\n",
                 pc, c->PB, c->DB, c->D, c->S, c->A, c->P, c->m, c->x, c->e, c->i, c->d,
                 ZorvekNativeScripts53_Source(g_rom, kit::loaded_rom_size()), witness.phase, witness.family,
                 (unsigned long long)RtlStateGeneration(), (unsigned long long)frame_generation);
  }
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1) return;
  // With periodic APU sync off, or a clock behind the last sync, the hook leaves without touching
  // the witness or the refusal count.
  if (!rtl_apu_absolute_periodic_enabled() || cpu->master_clock < g_apu_last_sync_master) return;
  if (enabled.report) context_line(cpu, pc24);
  u32 next = 0;
  if (ZorvekNativeScripts53_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(),
                                    frame_generation, pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

// The ROM must be exactly 1 MiB and every contract span must match its digest; one failure rejects
// the whole source.
int ZorvekNativeScripts53_Source(const u8* rom, u32 size) {
  if (!rom || size != 0x100000) return 0;
  for (u32 i = 0; i < kContractScripts53Spans; i++)
    if (!contract_digest_holds(&digests, i, rom, size)) return 0;
  return 1;
}

// Returns 1 when next_pc holds the address to continue from, and 0 when the engine should execute
// pc itself, which includes a successful arming at a call site.
int ZorvekNativeScripts53_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                  u64 frame_gen, u32 pc, u32* next_pc) {
  int family = -1;
  for (int f = 0; f < 3; f++)
    if (pc == kCallSites[f]) family = f;
  // A new call replaces an older witness even when the checks below refuse it.
  if (family >= 0) disarm();
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen ||
      !cpu_ready(cpu, family >= 0) || !ZorvekNativeScripts53_Source(rom, size))
    return refuse();
  if (family >= 0) {
    // The call has not executed yet, so s is the S it will leave, and the return word is filled in
    // from kOwners instead of being read from the stack.
    const u16 s = (u16)(cpu->S - 2);
    // The snapshot must not pass $01FF. At the highest accepted S, $01F8, s is $01F6 and the room
    // is 9: the return word and seven bytes of the caller's frame.
    const u32 room = 0x01FFu - s;
    witness = Witness{cpu, cpu->wram, generation, s, {}, (u8)(room < kSnapshot ? room : kSnapshot), 1, (u8)family, 0};
    witness.snapshot[0] = (u8)kOwners[family];
    witness.snapshot[1] = (u8)(kOwners[family] >> 8);
    kit::stack_copy(cpu->wram, cpu->S, witness.snapshot + 2, witness.snapshot_length - 2u);
    stats.calls[family]++;
    return 0;
  }
  // An entry without an armed call, or with a changed stack, is refused here, which covers code
  // that reaches these addresses by another path.
  if (!witness.phase || witness.cpu != cpu || witness.wram != cpu->wram || witness.generation != generation ||
      witness.snapshot_length < 9 || cpu->S != witness.s ||
      !kit::stack_holds(cpu->wram, witness.s, witness.snapshot, witness.snapshot_length))
    return refuse();
  if (witness.phase == 1 && pc == kHeaders[witness.family]) {
    u16 pointer = 0;
    if (!header_holds(rom, cpu, &pointer)) return refuse();
    // The phase and pointer must be set before run, because run can disarm the witness and these
    // writes would otherwise undo part of that.
    witness.phase = 2;
    witness.pointer = pointer;
    stats.headers[witness.family]++;
    return run(rom, cpu, pc, next_pc);
  }
  // Each phase has its own entry points: after the header only kFetch, inside the loop only kLoad
  // or kLoop. In phase 2 the check uses offset 0, because the instruction that zeroes Y has not
  // run yet.
  const bool fetch = (witness.phase == 2 && pc == kFetch) || (witness.phase == 3 && (pc == kLoad || pc == kLoop));
  if (!fetch || !fetch_holds(rom, cpu, witness.phase == 2 ? 0 : cpu->Y)) return refuse();
  stats.fetches[witness.family]++;
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeScripts53_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeScripts53_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_NATIVE_SCRIPTS53", kit::SwitchRule::kAuto, "ZORVEK_NATIVE_SCRIPTS53_REPORT",
                     report);
  // The generation is sampled once per frame. If the state generation changes during a frame, the
  // two values differ and Process refuses until the next sample.
  frame_generation = RtlStateGeneration();
  if (witness.phase && witness.generation != frame_generation) disarm();
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekNativeScripts53_Source(g_rom, kit::loaded_rom_size())) return;
  kit::register_hooks(hook_sites.sites, 9, hook, false);
}

const ZorvekScripts53Stats* ZorvekNativeScripts53_Stats() { return &stats; }

void ZorvekNativeScripts53_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm();
  stats = ZorvekScripts53Stats{};
  // The sites themselves stay; clearing the bits lets each print its context line again.
  hook_sites.sampled = 0;
}
