// The contract between the generated code tree and the runtime: the program-module
// record with its dispatch and RAM-routine guard tables, the native-block program
// record with its instruction and patch tables, and the built-in tables of the tree
// linked into this program. The generator fills these; the runtime only reads them.
#pragma once
#include "guest/tier_result.h"
#include "base/types.h"

struct CpuState;
struct NativeBlockBus;

// A translated body for one entry address and flag mode.
typedef TierResult (*TranslatedBody)(CpuState* cpu);

// One guest entry address. Bodies are indexed by (m << 1) | x; null means the entry
// has no body for that mode. Tables are sorted ascending by address, no duplicates.
struct DispatchEntry {
  u32 address;  // 24-bit guest address
  TranslatedBody bodies[4];
  u8 inline_arg_bytes;  // bytes of inline arguments that follow a call to this address
};

// A routine that runs from work RAM: its translated copy is valid only while the live
// bytes hash (FNV-1a-32) to the value seen at generation time. Sorted by address.
struct RamRoutineGuard {
  u32 address;  // bank $7E or $7F
  u32 length;
  u32 fnv1a32;
};

struct ProgramModule {
  const char* id;  // "main" for the generated tree
  const char* label;
  const DispatchEntry* dispatch;
  u32 dispatch_count;
  const RamRoutineGuard* guards;
  u32 guard_count;
  u32 rom_size;       // 0 = any size
  u8 rom_sha256[32];  // the ROM the module was generated from
  const char* program_digest;
  const char* build_digest;
};

// --- native-block programs

// Control kinds of a native-block instruction.
enum : u64 {
  kNativeControlFallThrough = 0,
  kNativeControlBranch = 1,
  kNativeControlJump = 2,
  kNativeControlJsr = 3,
  kNativeControlJsl = 4,
  kNativeControlRts = 5,
  kNativeControlRtl = 6,
  kNativeControlRti = 7,  // only with e = 0
};

struct NativeBlockInstruction;
typedef void (*NativeBlockFn)(const NativeBlockBus* bus, CpuState* cpu,
                              const NativeBlockInstruction* entry);

// One instruction of a program, sorted by profile, address and flag mode.
struct NativeBlockInstruction {
  u32 pc24;
  u32 profile;
  u8 m, x, e;
  u32 rom_offset;
  u16 base_cycles;  // non-zero
  u8 length;        // 1..4
  u8 bytes[4];      // bytes[0] is the opcode
  u8 p_mask;        // P bits the step tests before the block runs (0 = none)
  u8 p_expected;    // the value those bits must have
  NativeBlockFn block;
  u64 control_kind;
};

// A patch the program's ROM image carries over the unpatched ROM.
struct NativeBlockPatch {
  u32 rom_offset;
  u32 length;  // non-zero
  const u8* original;
  const u8* replacement;
};

// Where a step starts: PB:PC, the program's profile and the flag mode.
struct NativeStepLocation {
  u32 pc24;
  u32 profile;
  u8 m, x, e;
  u8 reserved;
};

// Filled by a step function. steps_done 0: the program does not cover the instruction.
struct NativeStepResult {
  u32 next_pc24;
  u32 profile;
  u8 m, x, e;
  u8 reserved;
  u32 status;   // 0 = ok
  u32 refusal;  // 0 = none
  u64 steps_done;
};

struct NativeBlockProgram;
typedef void (*NativeStepFn)(NativeStepResult* result, const NativeBlockProgram* program,
                             const NativeBlockBus* bus, CpuState* cpu,
                             const NativeStepLocation* location, u64 master_budget);
typedef void (*NativeRunFn)(NativeStepResult* result, const NativeBlockProgram* program,
                            const NativeBlockBus* bus, CpuState* cpu,
                            const NativeStepLocation* location, u64 master_budget);

struct NativeBlockProgram {
  const char* id;
  const char* source_rom_sha256_hex;  // 64 lowercase hex digits of the unpatched ROM
  u32 profile;                        // non-zero whenever the program carries patches
  const NativeBlockInstruction* instructions;
  u64 instruction_count;
  NativeStepFn step;
  NativeRunFn run;
  const NativeBlockPatch* patches;  // null when none
  u64 patch_count;                  // at most 256
};

// --- the tree linked into this program

// Built-in tables, used while no program module is selected.
extern const DispatchEntry g_dispatch_table[];
extern const u32 g_dispatch_table_count;
extern const RamRoutineGuard g_ram_routine_guards[];
extern const u32 g_ram_routine_guard_count;

// The tree's module record ("main"), and its registration with the module registry
// (run once during static initialisation).
extern const ProgramModule g_generated_program_module;
void snes_program_module_register_generated();
