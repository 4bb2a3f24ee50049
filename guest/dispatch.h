// Dispatch of guest addresses to translated bodies: the binary search of the selected
// dispatch table per m/x mode with the LoROM and HiROM mirror rules, the guards of
// routines that run from work RAM, the bounce entry the engine uses, the entry-reason
// probe, and the registry of program modules (at most 16). A module's tables are only
// ever selected for the ROM they were generated from.
#pragma once
#include <cstdio>

#include "guest/tier_result.h"
#include "guest/program_module.h"
#include "base/types.h"

struct CpuState;

constexpr u32 kProgramModuleCapacity = 16;
constexpr u32 kRamGuardLogCapacity = 32;

extern u64 g_dispatch_found1;  // bodies entered
extern u64 g_dispatch_found0;  // lookups without a usable body

// Where dispatch falls back into the execution engine (installed by the engine, which
// sits above this file). Unset hooks behave as an engine that runs nothing.
struct DispatchEngineHooks {
  TierResult (*popped_return)(CpuState* cpu, u32 target, u32 from_pc, u16 s_after_return);
  TierResult (*run_call)(CpuState* cpu, u32 target, u32 return_pc);
  TierResult (*run_call_frame)(CpuState* cpu, u32 target, u16 s, u8 kind, u32 frame);
};
void cpu_dispatch_set_engine_hooks(const DispatchEngineHooks* hooks);
// Whether a yield-unwind is pending (the bridge installs it); unset reads as false.
void cpu_dispatch_set_unwind_probe(bool (*probe)());

// --- entries
TierResult cpu_dispatch_pc_from(CpuState* cpu, u32 target, u16 s_after_return, u32 from_pc);
TierResult cpu_dispatch_pc_paired(CpuState* cpu, u32 target, u8 entry_kind);
// The same with the body already looked up (cpu_dispatch_usable_body, same mode).
TierResult cpu_dispatch_body_paired(CpuState* cpu, TranslatedBody body, u8 entry_kind);
TierResult cpu_dispatch_pc(CpuState* cpu, u32 target, u16 s);
TierResult cpu_dispatch_call_pc(CpuState* cpu, u32 target, u32 return_pc);
TierResult cpu_dispatch_call_pc_pushed(CpuState* cpu, u32 target, u16 s, u8 kind, u32 frame);

// --- queries
bool cpu_dispatch_has_entry(CpuState* cpu, u32 target);
// The body the live mode runs at target (or its mirror), guards passed; null where none.
TranslatedBody cpu_dispatch_usable_body(CpuState* cpu, u32 target);
u8 cpu_dispatch_inline_arg_bytes(u32 target);
// The body a jump-in at target may enter: cpu_dispatch_usable_body where
// cpu_dispatch_inline_arg_bytes is 0, else null (one entry lookup for both).
// *guarded (when given): whether the answer went through a RAM routine's guard,
// which reads the live code bytes, so it holds only for this call.
TranslatedBody cpu_dispatch_jump_in_body(CpuState* cpu, u32 target, bool* guarded = nullptr);
const char* cpu_dispatch_entry_reason(u32 target, u32 mode_index);
bool cpu_aot_rom_mapping_matches(u32 address, u32 rom_offset, u32 length);
bool dispatch_has_full_hirom_mirror(u32 address);
// Refusals counted for a guarded address so far (0 when never refused).
u64 cpu_dispatch_guard_refusals(u32 address);

// --- table selection
// A null dispatch table selects the built-in tables.
void cpu_select_program(const DispatchEntry* dispatch, u32 count, const RamRoutineGuard* guards,
                        u32 guard_count);
// An empty table: every lookup fails and everything runs in the engine.
void cpu_select_interpreted_program();
// Moved on by everything that can change whether and into which body the engine
// jumps in at a PC (the program and its tables, the jump-in list, the exclusions,
// the interpreter target list): the engine keeps its latest answers against it.
extern u32 g_jump_in_admission_epoch;

// --- program-module registry
bool snes_program_module_register(const ProgramModule* module);
const ProgramModule* snes_program_module_find(const char* id);
u32 snes_program_module_count();
const ProgramModule* snes_program_module_at(u32 index);
bool snes_program_module_rom_matches(const ProgramModule* module, const u8* rom, u64 length);
void snes_program_module_select(const ProgramModule* module);
// (Set by snes_program_module_select; inline for the per-run questions that ask it.)
inline const ProgramModule* g_snes_program_module_active = nullptr;
inline const ProgramModule* snes_program_module_active() { return g_snes_program_module_active; }
// Selects the first registered module generated from this ROM; with none, selects the
// interpreted program so that no foreign translated code runs. Returns the module or null.
const ProgramModule* snes_program_module_select_for_rom(const u8* rom, u64 length);
// A build that links a catalogue of modules selected later (by the tool that
// runs the ROM) tells the selection so, which then stays quiet about finding
// no registered module for a ROM the catalogue holds.
void snes_program_module_set_catalogue_probe(bool (*holds_rom)(const u8* rom, u64 length));

// --- counters and reports
void cpu_dispatch_found_totals(u64* found, u64* missing);
int cpu_dispatch_log_count();
const void* cpu_dispatch_log_at(int index);
void CpuDispatchLogDumpJson(FILE* file);
