// The soft-reset clear, $00:9304-$932E: armed at the JML $009304 at $00:80AF of a
// routine entered by a near call, then run natively from $00:9304 to $00:932F.
// It keeps $0000-$003F, the stack and system area $0100-$02BF and $7E:2000-$3FFF.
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

// Runs a short clear of work RAM natively, one source instruction at a time, on the engine's own
// CPU record. BeforeFrame checks the ROM image and hooks the jump and each instruction of the
// clear. The hook at the jump arms a witness, and a later hook at the address the witness expects
// enters the run loop. That loop goes on until the clear ends or the engine's deadline falls due,
// when it records where it stopped so that the next hook can resume. A mismatch in image, CPU,
// WRAM pointer or state generation drops the witness and leaves the code to the engine.
constexpr u32 kJump = 0x0080AF, kEntry = 0x009304, kExit = 0x00932F;
constexpr u32 kHooks[] = {kJump,    0x009304, 0x009307, 0x00930A, 0x00930B, 0x00930E, 0x009310,
                          0x009313, 0x009316, 0x009317, 0x00931A, 0x00931C, 0x00931F, 0x009321,
                          0x009325, 0x009326, 0x009328, 0x00932C, 0x00932D};

// Shows that the clear was reached through the jump, and holds the resume point after a pause.
// Past the jump, expected_pc is the one address Process accepts; a hook at another address is
// refused and disarms.
struct Witness {
  CpuState* cpu;
  u8* wram;
  u64 generation;
  u32 expected_pc;
  u8 armed;
};

kit::Switches enabled;
u64 frame_generation = 0;
Witness reset_witness = {};
ZorvekReset63Stats reset_stats = {};
const char* const kSpans[] = {kContractReset63Clear};
ContractDigests digests = {kSpans, 1};

void disarm() { reset_witness = Witness{}; }

void report() {
  std::fprintf(stderr, "[native-reset63] armed=%llu instructions=%llu complete=%llu deadlines=%llu refused=%llu\n",
               (unsigned long long)reset_stats.armed, (unsigned long long)reset_stats.instructions,
               (unsigned long long)reset_stats.complete, (unsigned long long)reset_stats.deadlines,
               (unsigned long long)reset_stats.refused);
}

// Holds on resumes as well as on entry. In P, 0x3C covers m, x, d and i, and 0x24 means m and i
// set with x and d clear, so the packed byte must agree with the separate flags. The clear relies
// on this: A is 8 bits, X is 16 bits, and DB = 0 sends the STZ stores to low WRAM through bank 0.
bool cpu_ready(const CpuState* c) {
  return c->wram && c->PB == 0 && c->DB == 0 && c->D == 0 && c->S == 0x01FF && !c->e && c->m && !c->x && !c->d &&
         c->i && (c->P & 0x3C) == 0x24;
}

// LDX #imm: the value at pc + 1.
u16 immediate16(const u8* rom, u32 pc) {
  const u32 o = kit::lorom_offset(pc + 1);
  return (u16)(rom[o] | rom[o + 1] << 8);
}

int run(const u8* rom, CpuState* c, u32 pc, u32* next_pc) {
  for (;;) {
    // Tested before each instruction, so a pause falls between two of them. The witness stays
    // armed with this pc, and returning 1 redirects the engine here, where the hook resumes the
    // loop. That is why each case below also needs an entry in kHooks.
    if (interp_bridge_source_opcode_deadline_reached(c)) {
      reset_stats.deadlines++;
      reset_witness.expected_pc = pc;
      *next_pc = pc;
      return 1;
    }
    bool wrote = false;
    u32 next;
    switch (pc) {
      case 0x009304:
      case 0x009310:
      case 0x00931C:
        // The last two arguments match the instruction's length and cycle count. LDX with a 16-bit
        // immediate is 3 bytes and 3 cycles, and $009304 + 3 is the next case, $009307.
        next = kit::start(c, rom, pc, 3, 3);
        kit::load_x(c, immediate16(rom, pc));
        break;
      case 0x009307:
      case 0x009313:
        next = kit::start(c, rom, pc, 3, 5);
        kit::write8_timed(c, c->DB, c->X, 0);
        wrote = true;
        break;
      case 0x00930A:
      case 0x009316:
      case 0x009325:
      case 0x00932C:
        next = kit::start(c, rom, pc, 1, 2);
        kit::load_x(c, c->X + 1u);
        break;
      case 0x00930B:
      case 0x009317:
        next = kit::start(c, rom, pc, 3, 3);
        kit::cmp(c, c->X, immediate16(rom, pc), 0x8000);
        break;
      case 0x00931F:
        next = kit::start(c, rom, pc, 2, 2);
        kit::a(c, 0x00);
        break;
      case 0x009321:
      case 0x009328:
        next = kit::start(c, rom, pc, 4, 5);
        // The long store names its own bank, so DB plays no part. With m set only the low byte of
        // A is stored; its high byte may hold anything.
        kit::write8_timed(c, pc == 0x009321 ? 0x7E : 0x7F, c->X, (u8)c->A);
        wrote = true;
        break;
      case 0x00930E:
      case 0x00931A:
      case 0x009326:
      case 0x00932D:
        // The first two loops end on their CPX. The last two have none, so they end when INX wraps
        // X from $FFFF to $0000. The bank $7F loop therefore starts at X = 0 without a load of its
        // own.
        next = kit::branch(c, rom, pc, !c->z);
        break;
      default:  // no row: the engine goes on from here
        disarm();
        return 0;
    }
    kit::commit_source(c, c->instruction_start, wrote);
    reset_stats.instructions++;
    pc = next;
    // $00932F is the first address after the last BNE and has no case or hook, so the end must be
    // caught before the loop turns again.
    if (pc == kExit) {
      reset_stats.complete++;
      disarm();
      *next_pc = pc;
      return 1;
    }
  }
}

void hook(CpuState* cpu, u32 pc24) {
  if (cpu != &g_cpu || enabled.enabled != 1 || !interp_bridge_source_opcode_available(cpu)) return;
  // Both ranges are inclusive: the four bytes of the JML, and the clear up to the last byte of its
  // final BNE.
  if (!kit::rom_code_mapped(kJump, kJump + 3) || !kit::rom_code_mapped(kEntry, kExit - 1)) {
    disarm();
    return;
  }
  u32 next = 0;
  if (ZorvekNativeReset63_Process(g_rom, kit::loaded_rom_size(), &g_cpu, &g_cpu, RtlStateGeneration(), frame_generation,
                                  pc24, &next))
    interp_bridge_pre_opcode_redirect(next);
}

}  // namespace

int ZorvekNativeReset63_Source(const u8* rom, u32 size) {
  return rom && size == 0x100000 && contract_field_holds_kept(kContractReset63Jump, rom, size) &&
                 contract_digest_holds(&digests, 0, rom, size)
             ? 1
             : 0;
}

int ZorvekNativeReset63_Process(const u8* rom, u32 size, CpuState* cpu, CpuState* expected, u64 generation,
                                u64 frame_gen, u32 pc, u32* next_pc) {
  if (!next_pc || !cpu || cpu != expected || cpu != &g_cpu || generation != frame_gen || !cpu_ready(cpu) ||
      !ZorvekNativeReset63_Source(rom, size)) {
    disarm();
    reset_stats.refused++;
    return 0;
  }
  // The jump itself is left to the engine, hence the 0. Disarming first means a jump reached with
  // another entry kind also cancels an older witness.
  if (pc == kJump) {
    disarm();
    if (cpu->entry_kind == 2) reset_witness = Witness{cpu, cpu->wram, generation, kEntry, 1};
    return 0;
  }
  if (!reset_witness.armed || reset_witness.cpu != cpu || reset_witness.wram != cpu->wram ||
      reset_witness.generation != generation || reset_witness.expected_pc != pc) {
    disarm();
    reset_stats.refused++;
    return 0;
  }
  if (pc == kEntry) reset_stats.armed++;
  return run(rom, cpu, pc, next_pc);
}

void ZorvekNativeReset63_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeReset63_BeforeFrame");
  kit::switches_read(&enabled, "ZORVEK_NATIVE_RESET63", kit::SwitchRule::kOn, "ZORVEK_NATIVE_WAIT_REPORT", report);
  frame_generation = RtlStateGeneration();
  // A run paused at the end of a frame may go on in the next one, but not once the state
  // generation has moved, as the saved address then belongs to another machine state.
  if (reset_witness.armed && reset_witness.generation != frame_generation) disarm();
  if (enabled.enabled != 1) return;
  // Hooks only where the contract vouches for the code they replace.
  if (!ZorvekNativeReset63_Source(g_rom, kit::loaded_rom_size())) return;
  kit::register_hooks(kHooks, sizeof kHooks / sizeof kHooks[0], hook, false);
}

const ZorvekReset63Stats* ZorvekNativeReset63_Stats() { return &reset_stats; }

void ZorvekNativeReset63_ResetForTests() {
  // The switch tests compare with 1, so -1 keeps the hook idle until BeforeFrame reads the
  // switches again.
  enabled.enabled = -1;
  enabled.report = false;
  frame_generation = 0;
  disarm();
  reset_stats = ZorvekReset63Stats{};
}
