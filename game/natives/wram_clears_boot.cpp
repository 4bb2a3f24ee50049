// The reset handler's power-on clear, $00:8033-$8058: watched from LDA #$80
// through the two register stores, then (at LDX #$0000) run natively to the end
// of the $7F loop. Only a clear in the first master cycles after power-on is
// taken; without the source API the module only follows the guest.
#include <cstdio>

#include "engine/bridge_bus.h"
#include "game/binding/call_trace.h"
#include "game/binding/rom_contract.h"
#include "game/natives/contract_digests.h"
#include "game/natives/native_kit.h"
#include "game/natives/native_ops.h"
#include "game/natives/wram_clears.h"
#include "guest/game_info.h"

namespace {

namespace kit = native_kit;

// Every instruction start of the clear is listed, since the witness moves one instruction per call
// and a deadline can stop the native run in front of any of them. The first four are only watched;
// the rows in run begin at $803D.
constexpr u32 kHooks[] = {0x008033, 0x008035, 0x008038, 0x00803A, 0x00803D, 0x008040, 0x008042, 0x008045,
                          0x008046, 0x008049, 0x00804B, 0x00804F, 0x008050, 0x008052, 0x008056, 0x008057};
// kExit is the address after the two-byte branch at kLast, where the guest goes once that branch
// falls through. It has no hook, so the engine carries on from there.
constexpr u32 kEntry = 0x008033, kNative = 0x00803D, kLast = 0x008057, kExit = 0x008059;
constexpr u32 kSpanFirst = 0x008013, kSpanLast = 0x008058;
constexpr u64 kPowerOnWindow = 0x10000;

// Ties successive hook calls to one clear: a call is accepted only for the same CPU, work-RAM
// pointer and generation, and only at expected_pc. Anything else drops the witness, and only a new
// pass through kEntry can set it again.
struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 expected_pc;
  u8 state;  // 0 disarmed, 1 observing the first instructions, 2 native
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness witness = {};
// Refreshed by hook before each step; the step machine reads it without asking the engine itself,
// so a direct call sees the value left by the last hook.
bool pace_allowed = false;
ZorvekBoot62Stats stats = {};
const char* const kSpans[] = {kContractBoot62Clear};
ContractDigests digests = {kSpans, 1};

void disarm() { witness = Witness{}; }

void report() {
  std::fprintf(stderr,
               "[native-boot62] armed=%llu instructions=%llu complete=%llu deadlines=%llu refused=%llu observed=%llu "
               "enabled=%d\n",
               (unsigned long long)stats.armed, (unsigned long long)stats.instructions,
               (unsigned long long)stats.complete, (unsigned long long)stats.deadlines,
               (unsigned long long)stats.refused, (unsigned long long)stats.observed, enabled.enabled);
}

// The cycle counts and operand widths in run hold only for this state: native mode, 8-bit
// accumulator, 16-bit index registers. The mask on P checks that the packed byte agrees with the
// separate flags: $24 is m and i set, x and d clear.
bool cpu_ready(const CpuState* c) {
  return c->wram && c->PB == 0 && c->DB == 0 && c->D == 0 && c->S == 0x01FF && !c->e && c->m && !c->x && !c->d &&
         c->i && (c->P & 0x3C) == 0x24 && c->entry_kind == 0;
}

// The PC the loop goes to after the instruction at pc, with Z as it stands.
u32 next_of(const u8* rom, const CpuState* c, u32 pc) {
  // The three branches are taken while Z is clear. Z must therefore be the value after any
  // preceding INX or CPX; the other cases depend only on instruction length, so they can be asked
  // before the engine has performed the instruction.
  switch (pc) {
    case 0x008049:
    case 0x008050:
    case 0x008057:
      return c->z ? pc + 2 : kit::branch_target(rom, pc);
    case 0x008040:
    case 0x008038:
    case 0x008033:
      return pc + 2;
    case 0x008045:
    case 0x00804F:
    case 0x008056:
      return pc + 1;
    case 0x00804B:
    case 0x008052:
      return pc + 4;
    default:
      return pc + 3;
  }
}

// Runs from pc until the loop ends or the deadline; the result of the step machine.
int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  for (;;) {
    // Tested before each instruction, so nothing is half done when the run stops. Returning 1 with
    // the unchanged pc and recording it as expected_pc lets the next hook call resume at the same
    // instruction.
    if (interp_bridge_source_opcode_deadline_reached(c)) {
      stats.deadlines++;
      witness.expected_pc = pc;
      *next_pc = pc;
      return 1;
    }
    bool wrote = false;
    switch (pc) {
      case 0x00803D:
        kit::begin(c, rom, pc, 3, 3);
        kit::load_x(c, 0x0000);
        break;
      case 0x008040:
        kit::begin(c, rom, pc, 2, 2);
        kit::a(c, 0x00);
        break;
      case 0x008042:
        kit::begin(c, rom, pc, 3, 5);
        kit::write8_timed(c, 0x00, c->X, 0);
        wrote = true;
        break;
      case 0x008045:
      case 0x00804F:
      case 0x008056:
        kit::begin(c, rom, pc, 1, 2);
        // In the $7E and $7F loops this increment is also the end test: X going from $FFFF to 0
        // sets Z, and the branch falls through.
        kit::load_x(c, c->X + 1u);
        break;
      case 0x008046:
        kit::begin(c, rom, pc, 3, 3);
        // Ends the first loop at X = $2000, after bank 0 offsets $0000-$1FFF, the mirror of the
        // start of $7E. X is not reloaded, so the $7E loop continues at $2000 and writes $E000
        // bytes; its wrap leaves X at 0 for the full $7F bank.
        kit::cmp(c, c->X, 0x2000, 0x8000);
        break;
      case 0x00804B:
      case 0x008052:
        kit::begin(c, rom, pc, 4, 5);
        kit::write8_timed(c, pc == 0x00804B ? 0x7E : 0x7F, c->X, (u8)c->A);
        wrote = true;
        break;
      case 0x008049:
      case 0x008050:
      case 0x008057:
        kit::begin(c, rom, pc, 2, kit::branch_cycles(!c->z));
        break;
      default:  // no row: the engine goes on from here
        disarm();
        return 0;
    }
    // Taken after the instruction's effects, so a branch sees the Z left by the INX or CPX before
    // it.
    const u32 next = next_of(rom, c, pc);
    kit::commit_source(c, c->instruction_start, wrote);
    stats.instructions++;
    pc = next;
    if (pc == kExit) {
      stats.complete++;
      disarm();
      *next_pc = pc;
      return 1;
    }
  }
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1) return;
  pace_allowed = interp_bridge_source_opcode_available(cpu);
  // The step machine checks the image's contents but not the mapping, so the mapping is checked
  // here before it is called.
  if (!kit::rom_code_mapped(kSpanFirst, kSpanLast)) {
    disarm();
    stats.refused++;
    return;
  }
  u32 next = 0;
  if (ZorvekNativeBoot62_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation,
                                 pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekNativeBoot62_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_digest_holds(&digests, 0, rom, size) ? 1 : 0;
}

int ZorvekNativeBoot62_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                               u64 frame_gen, u32 pc, u32* next_pc) {
  // A generation that changes after the before-frame call is refused until the next one records
  // it.
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu_ready(cpu) ||
      !ZorvekNativeBoot62_Source(rom, size)) {
    disarm();
    stats.refused++;
    return 0;
  }
  if (pc == kEntry) {
    disarm();
    // A pass that fails this test is not counted here, but each later hooked instruction of it
    // finds no witness and adds one to refused. That counter therefore counts calls, not clears.
    if (cpu->X == 0x01FF && cpu->A == 0x0000 && cpu->master_clock <= kPowerOnWindow)
      witness = Witness{cpu, cpu->wram, generation, 0x008035, 1};
    return 0;
  }
  if (witness.state == 0 || witness.cpu != cpu || witness.wram != cpu->wram || witness.generation != generation ||
      witness.expected_pc != pc) {
    disarm();
    stats.refused++;
    return 0;
  }
  // The observed path is $8035, $8038, $803A, $803D. Each check looks at the whole 16-bit A, so a
  // nonzero high byte also ends the watch.
  if (witness.state == 1) {
    bool ok;
    switch (pc) {
      case 0x008035:
      case 0x008038:
        ok = cpu->A == 0x0080;
        break;
      case 0x00803A:
        ok = cpu->A == 0x0000;
        break;
      case kNative:
        ok = cpu->A == 0x0000 && cpu->X == 0x01FF;
        break;
      default:
        ok = false;
    }
    if (!ok) {
      disarm();
      stats.refused++;
      return 0;
    }
    if (pc != kNative) {
      witness.expected_pc = next_of(rom, cpu, pc);
      return 0;
    }
    witness.state = 2;
    // Counted once per clear, on reaching kNative, whether the engine or run then performs the
    // instructions.
    stats.armed++;
  }
  if (!pace_allowed) {
    // Follow the guest: the engine performs the instruction.
    stats.observed++;
    // Keeping expected_pc in step here means run can take over at any later instruction if the
    // source API becomes available. The last branch with Z set leaves the loop, so the witness is
    // dropped without counting the clear as complete.
    if (pc == kLast && cpu->z) disarm();
    else witness.expected_pc = next_of(rom, cpu, pc);
    return 0;
  }
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeBoot62_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeBoot62_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_NATIVE_BOOT62", kit::SwitchRule::kAuto, "ZORVEK_NATIVE_WAIT_REPORT", report);
  frame_generation = RtlStateGeneration();
  // A witness from the same generation is kept, because a clear stopped by a deadline may go on in
  // the next frame.
  if (witness.state && witness.generation != frame_generation) disarm();
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekNativeBoot62_Source(g_rom, kit::loaded_rom_size())) return;
  kit::register_hooks(kHooks, sizeof kHooks / sizeof kHooks[0], hook, false);
}

const ZorvekBoot62Stats* ZorvekNativeBoot62_Stats() { return &stats; }

void ZorvekNativeBoot62_ResetForTests() {
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm();
  pace_allowed = false;
  stats = ZorvekBoot62Stats{};
}
