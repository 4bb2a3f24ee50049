// The host side of the native-block programs: the catalogue registered at ROM load
// (checked byte for byte against the ROM), the binding of one program to the running
// console for a state generation, the callback table `NativeBlockBus` through which a
// block reaches the guest with its capability `NativeHostCapability`, the native-only
// counters and summary line, and the fatal exits of a broken contract (87, and 90 for
// the coverage accounting). Main thread only.
#pragma once
#include "guest/program_module.h"
#include "guest/cpu_bus.h"
#include "guest/game_info.h"
#include "base/types.h"
#include "snes/cart.h"
#include "snes/snes.h"

struct CpuState;
struct Interp816;

constexpr u32 kNativeCatalogCapacity = 8;
constexpr u64 kNativePatchLimit = 256;

// The user record of a native step. The run loop keeps one for the outermost step (a
// step nested in a block's access gets its own, zeroed) and sets cpu, generation,
// binding_serial and binding_checked for each step, with entry, active, committed,
// admitted, mapped and accesses zero; begin writes the rest before anything reads it.
struct NativeHostCapability {
  const NativeBlockInstruction* entry;  // the entry begun; null before begin
  CpuState* cpu;
  u64 generation;
  u64 binding_serial;
  u32 active;     // 1 between begin and end
  u32 committed;  // 1 after commit
  u32 saved_bus_timing;
  u32 saved_idle_poll;
  u32 saved_cur_pc;
  WramReadContext wram_context;
  const WramReadContext* previous_context;
  NativeHostCapability* outer;
  // The entry the last admit accepted and the one the last mapping check accepted,
  // each taken (and cleared) by the next check of the same step, which then need not
  // repeat it: a step admits, checks the mapping and begins in one go.
  const NativeBlockInstruction* admitted;
  const NativeBlockInstruction* mapped;
  // Set by the run loop when it has just found the binding standing for this step;
  // the step's admission takes (and clears) it instead of testing the binding again.
  u32 binding_checked;
  // The data accesses of the block begun (read8, write8, read16, write16).
  u32 accesses;
};

// The callback table a step function receives; slot order is part of the contract.
struct NativeBlockBus {
  NativeHostCapability* user;
  bool (*admit)(NativeHostCapability* user, const NativeBlockProgram* program, CpuState* cpu,
                const NativeBlockInstruction* entry);
  bool (*mapping)(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry);
  u8 (*read8)(NativeHostCapability* user, CpuState* cpu, u32 address24);
  void (*write8)(NativeHostCapability* user, CpuState* cpu, u32 address24, u8 value);
  u32 (*speed)(NativeHostCapability* user, u32 address24);
  void (*begin)(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry, u64 master);
  void (*commit)(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry,
                 u64 start_master, u64 added_master, u8 wrote);
  void (*end)(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry);
  bool (*read16)(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16* out);
  bool (*write16)(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16 value, bool reversed);
};

// The bytes of an entry's instruction that its fetch reads: all of them, but BRK, COP
// and WDM step over their signature byte without reading it.
inline u32 native_fetched_bytes(const NativeBlockInstruction* entry) {
  const u8 op = entry->bytes[0];
  return op == 0x00 || op == 0x02 || op == 0x42 ? 1u : entry->length;
}
// What an entry's fetch leaves: the bytes it reads, the address of the last of them
// (the bus keeps it) and that byte (the open bus), and the address after the
// instruction (each address wraps in its bank).
struct NativeFetch {
  u32 bytes;
  u32 last_pc24;
  u32 next_pc24;
  u8 last_byte;
};
inline NativeFetch native_fetch_of(const NativeBlockInstruction* entry) {
  const u32 n = native_fetched_bytes(entry), bank = entry->pc24 & 0xFF0000;
  return NativeFetch{n, bank | ((entry->pc24 + n - 1) & 0xFFFF), bank | ((entry->pc24 + entry->length) & 0xFFFF),
                     entry->bytes[n - 1]};
}

// Master cycles of fetching `fetched` bytes from pc24 on (the address wraps in its
// bank). Every byte of an instruction in a bank's upper half or in banks $40-$7F and
// $C0-$FF costs the same, so those take one look.
[[gnu::always_inline]] inline u64 native_fetch_master(u32 pc24, u32 fetched) {
  const u32 bank = pc24 & 0xFF0000;
  const u32 last = (pc24 & 0xFFFF) + fetched - 1;
  if (((pc24 & 0x8000) && last <= 0xFFFF) || (bank >= 0x400000 && bank < 0x800000) || bank >= 0xC00000)
    return (u64)fetched * cpu_region_speed(pc24);
  u64 master = 0;
  for (u32 i = 0; i < fetched; i++) master += cpu_region_speed(bank | ((pc24 + i) & 0xFFFF));
  return master;
}

// Native-only counters, in their fixed order.
struct NativeOnlyBridgeStats {
  u64 generated_native_opcodes;                // 0: committed blocks
  u64 generic_cooperative_branch_activations;  // 1
  u64 generic_canonical_state_repairs;         // 2
  u64 bridge_uncovered_attempts;               // 3: the run loop
  u64 source_native_opcodes;                   // 4: native-source opcode API
  u64 interrupt_native_opcodes;                // 5
  u64 dp_wait_loop_skips;                      // 6
  u64 vblank_fast_forwards;                    // 7
  u64 idle_replays;                            // 8
  u64 idle_replay_steps;                       // 9
  u64 generic_accelerations_bypassed;          // 10
};
extern NativeOnlyBridgeStats g_native_only_bridge_stats;

// --- coverage records
// One row per instruction entry of a program, in table order.
struct NativeCoverageRow {
  u32 pc24;
  u32 profile;
  u8 m, x, e;
  u64 hits;
};
struct NativeCoverageRecord {
  const NativeBlockProgram* program;
  NativeCoverageRow* rows;
  u64 row_count;  // the program's instruction count
  u64 total_hits;
  u64 bind_count;
  u64 first_bind_generation;
  u64 last_bind_generation;
};
// What the coverage file provides; unset members mean "no coverage file".
struct NativeCoverageServices {
  bool (*active)();  // open and not finalised
  // The record of a program (made on first attach, kept afterwards); null refuses.
  NativeCoverageRecord* (*attach)(const NativeBlockProgram* program);
  void (*finish)(int failed, const char* reason);
  // Creates and arms the file named by the environment; false when it cannot.
  bool (*arm)();
  unsigned long (*pid)();  // process id recorded when the file was opened
};
void native_coverage_set_services(const NativeCoverageServices* services);
const NativeCoverageServices* native_coverage_services();
extern u64 g_native_coverage_process_hits;
extern u64 g_native_coverage_errors;
NativeCoverageRecord* native_coverage_active_record();

// --- catalogue and binding
void interp_bridge_clear_native_program();
bool interp_bridge_register_native_programs(const NativeBlockProgram* const* programs, u32 count, const u8* rom,
                                            u64 rom_size);
bool interp_bridge_register_native_program(const NativeBlockProgram* program, const u8* rom, u64 rom_size);
bool interp_bridge_bind_native_program(const NativeBlockProgram* program, const u8* image, u64 image_size,
                                       u64 generation);
// The program of the binding record (null: none); native_runtime_bound() says whether
// the binding still stands. Inline: the run loop looks at it before every step.
inline const NativeBlockProgram* g_native_binding_program = nullptr;
inline const NativeBlockProgram* native_bound_program() { return g_native_binding_program; }
// The binding's serial: survives clears, +1 at each clear and registration.
inline u64 g_native_binding_serial = 0;
inline u64 native_binding_serial() { return g_native_binding_serial; }

// The binding record (engine/native_blocks.cpp keeps it; here for the inline test).
struct NativeProgramBinding {  // (its program: g_native_binding_program)
  NativeBlockProgram copy;
  u64 rom_size;
  u8 rom_sha256[32];
  u8 image_sha256[32];
  const u8* image;
  Snes* snes;
  Cart* cart;
  // (its serial: g_native_binding_serial)
  u64 serial_at_bind;
  u64 generation;
  // Whether the program's record, and its instruction table, lie in memory the process
  // cannot write (platform_range_read_only, asked at bind): such a record cannot differ
  // from its copy, and such a table still holds the entries registration checked.
  u8 record_fixed;
  u8 table_fixed;
};
inline NativeProgramBinding g_native_binding;

// Field by field, folded into one test (the run loop asks before every native step).
inline bool native_program_equal(const NativeBlockProgram& a, const NativeBlockProgram& b) {
  auto w = [](const void* p) { return (uintptr_t)p; };
  return ((w(a.id) ^ w(b.id)) | (w(a.source_rom_sha256_hex) ^ w(b.source_rom_sha256_hex)) | (a.profile ^ b.profile) |
          (w(a.instructions) ^ w(b.instructions)) | (a.instruction_count ^ b.instruction_count) |
          (w((const void*)a.step) ^ w((const void*)b.step)) | (w((const void*)a.run) ^ w((const void*)b.run)) |
          (w(a.patches) ^ w(b.patches)) | (a.patch_count ^ b.patch_count)) == 0;
}

// Whether the binding stands: a program bound for this console, its cartridge and
// image, the serial and the state generation, the program's record unchanged (a record
// in read-only memory is so without a look). Inline: the run loop asks before every
// native step.
inline bool native_runtime_bound() {
  const NativeProgramBinding& b = g_native_binding;
  // A binding in force has a program, a console, a cartridge and an image: a bind that
  // holds sets the four together (none of them null), a failed bind empties the last
  // three and a clear all four (a registration sets only the program), so the
  // console's stands for them; the pointer compares stand for the other null tests.
  if (!b.snes) return false;
  if (((uintptr_t)g_snes ^ (uintptr_t)b.snes) | ((uintptr_t)g_rom ^ (uintptr_t)b.image) |
      (b.serial_at_bind ^ g_native_binding_serial) | (RtlStateGeneration() ^ b.generation))
    return false;
  if (g_snes->cart != b.cart || b.cart->rom != g_rom || b.cart->romFileSize != b.rom_size) return false;
  return b.record_fixed || native_program_equal(*g_native_binding_program, b.copy);
}
u32 native_catalog_count();
// The catalogue's programs in registration order (null past the count).
const NativeBlockProgram* native_catalog_program(u32 index);
// The innermost active capability (null while no block runs).
NativeHostCapability* native_runtime_capability();

void native_coverage_bind(const NativeBlockProgram* program, u64 generation);
void native_coverage_normal_exit();
[[noreturn]] void native_block_fatal(const char* reason);

void interp_bridge_native_only_stats_get(NativeOnlyBridgeStats* out);
void native_only_bridge_summary();

// --- the callbacks
bool native_host_admit(NativeHostCapability* user, const NativeBlockProgram* program, CpuState* cpu,
                       const NativeBlockInstruction* entry);
bool native_host_mapping(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry);
u8 native_host_read8(NativeHostCapability* user, CpuState* cpu, u32 address24);
void native_host_write8(NativeHostCapability* user, CpuState* cpu, u32 address24, u8 value);
u32 native_host_speed(NativeHostCapability* user, u32 address24);
void native_host_begin(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry, u64 master);
void native_host_commit(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry,
                        u64 start_master, u64 added_master, u8 wrote);
void native_host_end(NativeHostCapability* user, CpuState* cpu, const NativeBlockInstruction* entry);
bool native_host_read16(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16* out);
bool native_host_write16(NativeHostCapability* user, CpuState* cpu, u32 low, u32 high, u16 value, bool reversed);

// A table whose slots are the host callbacks above, for the capability given.
NativeBlockBus native_host_bus(NativeHostCapability* user);

// Whether every slot of a table is the host's own callback (a table made by
// native_host_bus, whatever its capability).
inline bool native_host_bus_is_own(const NativeBlockBus* bus) {
  return bus->admit == native_host_admit && bus->mapping == native_host_mapping && bus->read8 == native_host_read8 &&
         bus->write8 == native_host_write8 && bus->speed == native_host_speed && bus->begin == native_host_begin &&
         bus->commit == native_host_commit && bus->end == native_host_end && bus->read16 == native_host_read16 &&
         bus->write16 == native_host_write16;
}

// A generated program's step through the host's own table `bus`: the step function's
// checks and look-up, then admit, mapping, begin, the fetched bytes' speed, the block,
// commit and end as the table's slots would do them, with the callbacks called in place.
// `bus` must be the host's own table (native_host_bus_is_own), as the program's step
// checks before it calls this.
void native_host_step(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                      CpuState* cpu, const NativeStepLocation* location, u64 budget);

// The step of every generated program (its record's `step`): through the host's own
// table it is native_host_step, through any other table each call is the table's slot.
// One definition for all programs, so the host knows a program's step by its address.
void native_generated_step(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                           CpuState* cpu, const NativeStepLocation* location, u64 budget);

// native_generated_step through the host's own table `bus` for a record its caller
// has just filled, without a budget: the location is PB:PC `pc24` with the program's
// profile and the record's m, x and e, and P is packed here from the flag bytes. The
// step's checks that this makes true (the location and table, the location's mode
// against the record's, P against its flag bytes) are not made again; every other
// check is, with the same outcome as native_generated_step on that location.
// `program` must be non-null with program->step == native_generated_step.
void native_prepared_step(NativeStepResult* result, const NativeBlockProgram* program, const NativeBlockBus* bus,
                          CpuState* cpu, u32 pc24);

// The run loop's native step of the bound `program` (non-null, with a step) at PB:PC
// `pc` on the interpreter's registers `r`: they go to the CPU record `cpu`, the step
// runs (a generated program's through the host's own table as native_prepared_step,
// any other through its `step`) with a fresh capability, the result of any other
// program's step is checked (a result the contract does not allow ends the process;
// the host's own step builds only results it allows) and the registers come back.
// A step that declines leaves both records as it found them and gives a null entry.
// A loop of one instruction (a transfer to its own address without a data access) met
// again with the registers it left is taken again from its begin, with what the full
// step does from there (native_run_step_kept at the kept step's address).
struct NativeRunStep {
  const NativeBlockInstruction* entry;  // the entry performed; null: declined
  u32 next_pc24;
};
// The kept step's address (none: past 24 bits).
inline u32 g_native_repeat_pc24 = 0xFFFFFFFFu;
NativeRunStep native_run_step_full(const NativeBlockProgram* program, Interp816* r, CpuState* cpu, u32 pc);
NativeRunStep native_run_step_kept(const NativeBlockProgram* program, Interp816* r, CpuState* cpu, u32 pc);
inline NativeRunStep native_run_step(const NativeBlockProgram* program, Interp816* r, CpuState* cpu, u32 pc) {
  if (pc == g_native_repeat_pc24) [[unlikely]]
    return native_run_step_kept(program, r, cpu, pc);
  return native_run_step_full(program, r, cpu, pc);
}
// Steps native_run_step took again from their begin: a loop of one instruction met
// again with the registers it left (a count for reports and tests).
extern u64 g_native_repeated_steps;
// Steps native_run_step took from a kept entry (one the run loop's own step performed
// under the binding still in force), past the look-up, admission and mapping (a count
// for reports and tests).
extern u64 g_native_kept_steps;
