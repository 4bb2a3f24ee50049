// The slot walker's loop control. Armed at the JSR $C695 at $01:C68F (the return
// address and seven bytes of the caller's frame recorded), moved inside at
// $01:C695, then run natively from $01:C69B: an inactive slot steps on at once,
// an active one hands $01:C6A4 to the engine (its calls) and takes over again at
// $01:C6AF when X is still that slot's.
#include <cstdio>

#include "engine/bridge.h"
#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/slot_iterator.h"
#include "guest/apu_sync.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

constexpr u32 kCall = 0x01C68F, kEntry = 0x01C695, kWalk = 0x01C69B, kNext = 0x01C6AF, kActive = 0x01C6A4,
              kExit = 0x01C6C1;
// No hook at $01:C6A4 or $01:C6C1: those are the addresses where run() hands the walk back to the
// engine.
constexpr u32 kHooks[] = {kCall, kEntry, kWalk, kNext};
constexpr u32 kStackBytes = 9;

// Identifies the walk under way. Process compares these fields with the live machine before it
// runs natively, and one mismatch gives the rest of the walk to the engine.
struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u16 s;  // the subroutine's S
  // The slot offset X must hold at the next takeover: 0 for the first slot, later that of the
  // active slot just handed out.
  u16 x;
  u8 stack[kStackBytes];
  u8 state;  // 0 disarmed, 1 called, 2 inside before the first slot, 3 handed back at an active slot
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness witness = {};
ZorvekIterator52Stats stats = {};
const char* const kSpans[] = {kContractIterator52Walker};
ContractDigests digests = {kSpans, 1};

void disarm() { witness = Witness{}; }

void report() {
  std::fprintf(stderr,
               "[native-iterator52] armed=%llu runs=%llu instructions=%llu inactive=%llu active=%llu complete=%llu "
               "deadlines=%llu refused=%llu enabled=%d\n",
               (unsigned long long)stats.armed, (unsigned long long)stats.runs,
               (unsigned long long)stats.instructions, (unsigned long long)stats.inactive,
               (unsigned long long)stats.active, (unsigned long long)stats.complete,
               (unsigned long long)stats.deadlines, (unsigned long long)stats.refused, enabled.enabled);
}

// Either accumulator width passes, provided P agrees with the mirrors; Process tests m itself. The
// upper limit on S keeps the nine recorded bytes below $2000: $1FF6 + 9 = $1FFF.
bool cpu_ready(const CpuState* c) {
  return c->wram && c->PB == 1 && c->DB == 1 && c->D == 0 && !c->e && !c->x && !c->d && c->i &&
         (c->P & 0x3C) == (c->m ? 0x24 : 0x04) && c->S >= 0x0100 && c->S <= 0x1FF6;
}

// Returning 0 means no redirect, so the engine executes the hooked instruction. With the witness
// gone, later hooks refuse too until the next call at $01:C68F.
int refuse() {
  disarm();
  stats.refused++;
  return 0;
}

int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  stats.runs++;
  cpu_instruction_timing_commit(c);
  for (;;) {
    // Tested before each instruction, so the one at pc has not run yet and the engine resumes
    // exactly there.
    if (interp_bridge_lle_master_deadline_reached(c)) {
      stats.deadlines++;
      disarm();
      *next_pc = pc;
      return 1;
    }
    u32 next;
    switch (pc) {
      // The 5 cycles are fixed because X is 16 bits wide here, which cpu_ready guarantees.
      case 0x01C69B:
        next = kit::start(c, rom, pc, 3, 5);
        kit::a(c, kit::read8_timed(c, c->DB, (u16)(0x0500 + c->X)));
        break;
      case 0x01C69E:
        next = kit::start(c, rom, pc, 2, 2);
        kit::a(c, c->A & 0xC0);
        break;
      // A slot is active when bits 7 and 6 are both set: $C5 masks to $C0 and compares equal,
      // while $80 does not and is skipped.
      case 0x01C6A0:
        next = kit::start(c, rom, pc, 2, 2);
        kit::cmp(c, c->A, 0xC0, 0x80);
        break;
      case 0x01C6A2:
      case 0x01C6BF:
        next = kit::branch(c, rom, pc, !c->z);
        break;
      // The step to the next slot: A goes to 16 bits so that X can be advanced through it, for
      // example $00C0 + $40 = $0100, with the carry cleared first.
      case 0x01C6AF:
        next = kit::start(c, rom, pc, 2, 3);
        kit::p_to_mirrors(c, c->P & ~0x20);
        break;
      case 0x01C6B1:
        next = kit::start(c, rom, pc, 1, 2);
        kit::a(c, c->X);
        break;
      case 0x01C6B2:
        next = kit::start(c, rom, pc, 1, 2);
        c->c = 0;
        kit::sync_p(c);
        break;
      case 0x01C6B3:
        next = kit::start(c, rom, pc, 3, 3);
        kit::adc(c, 0x0040);
        break;
      case 0x01C6B6:
        next = kit::start(c, rom, pc, 1, 2);
        kit::load_x(c, c->A);
        break;
      // Clears the high half of A before the return to 8 bits, so no part of the slot offset stays
      // in it.
      case 0x01C6B7:
        next = kit::start(c, rom, pc, 3, 3);
        kit::a(c, c->A & 0x00FF);
        break;
      case 0x01C6BA:
        next = kit::start(c, rom, pc, 2, 3);
        kit::p_to_mirrors(c, c->P | 0x20);
        break;
      // The last slot is at $0800, so the walk ends when X reaches $0840 (33 * $40) and the branch
      // at $01:C6BF falls through to $01:C6C1.
      case 0x01C6BC:
        next = kit::start(c, rom, pc, 3, 3);
        kit::cmp(c, c->X, 0x0840, 0x8000);
        break;
      default:  // no row: the engine goes on from here
        disarm();
        return 0;
    }
    stats.instructions++;
    cpu_instruction_timing_commit(c);
    if (pc == 0x01C6A2) {
      if (next == kActive) {
        stats.active++;
        // Set before leaving, because the hook at $01:C6AF resumes only in state 3 and with this
        // same X.
        witness.state = 3;
        witness.x = c->X;
        *next_pc = next;
        return 1;
      }
      stats.inactive++;
    }
    if (next == kExit) {
      stats.complete++;
      disarm();
      *next_pc = next;
      return 1;
    }
    pc = next;
  }
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1) return;
  // Returning here leaves the witness as it is; the next hook that gets through still has to match
  // it.
  if (!rtl_apu_absolute_periodic_enabled() || cpu->master_clock < g_apu_last_sync_master) return;
  u32 next = 0;
  if (ZorvekNativeIterator52_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(),
                                     frame_generation, pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekNativeIterator52_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size) ? 1 : 0;
}

int ZorvekNativeIterator52_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                   u64 frame_gen, u32 pc, u32* next_pc) {
  // A walk that never reached its exit may have left a witness; a new call must not inherit it,
  // even when the checks below fail.
  if (pc == kCall) disarm();
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu_ready(cpu) ||
      !ZorvekNativeIterator52_Source(rom, size))
    return refuse();
  if (pc == kCall) {
    // The JSR has not run yet, so its push is predicted. With S = $01F0 the subroutine gets $01EE,
    // and $91, $C6 (the JSR's last byte, $C691) will lie at $01EF and $01F0. S must exceed $0101
    // so that S - 2 stays at $0100 or above.
    if (cpu->m && cpu->S > 0x0101) {
      witness = Witness{cpu, cpu->wram, generation, (u16)(cpu->S - 2), 0, {}, 1};
      witness.stack[0] = (u8)(kCall + 2);
      witness.stack[1] = (u8)((kCall + 2) >> 8);
      kit::stack_copy(cpu->wram, cpu->S, witness.stack + 2, kStackBytes - 2);
    }
    return 0;
  }
  // An equal S shows that the calls made for an active slot have returned, and the stack bytes
  // that the return address and the caller's frame are intact.
  if (!witness.state || witness.cpu != cpu || witness.wram != cpu->wram || witness.generation != generation ||
      cpu->S != witness.s || !kit::stack_holds(cpu->wram, witness.s, witness.stack, kStackBytes))
    return refuse();
  // Returns 0 either way: the engine runs the instructions up to $01:C69B, where X must then be 0.
  if (pc == kEntry) {
    if (cpu->m && witness.state == 1) {
      witness.state = 2;
      witness.x = 0;
      stats.armed++;
    } else {
      disarm();
    }
    return 0;
  }
  const u8 wanted = pc == kWalk ? 2 : pc == kNext ? 3 : 0;
  if (!wanted || witness.state != wanted || !cpu->m || cpu->X % 0x40 != 0 || cpu->X > 0x0800 || cpu->X != witness.x)
    return refuse();
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeIterator52_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeIterator52_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_NATIVE_ITERATOR52", kit::SwitchRule::kAuto, "ZORVEK_NATIVE_ITERATOR52_REPORT",
                     report);
  // Process demands this same generation, so if it changes during a frame, native execution stops
  // until the next call here.
  frame_generation = RtlStateGeneration();
  if (witness.state && witness.generation != frame_generation) disarm();
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekNativeIterator52_Source(g_rom, kit::loaded_rom_size())) return;
  kit::register_hooks(kHooks, sizeof kHooks / sizeof kHooks[0], hook, false);
}

const ZorvekIterator52Stats* ZorvekNativeIterator52_Stats() { return &stats; }

void ZorvekNativeIterator52_ResetForTests() {
  // The hook requires 1, so it does nothing while the switch is -1.
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm();
  stats = ZorvekIterator52Stats{};
}
