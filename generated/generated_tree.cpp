// The generated tree as linked into this build: no translated routines yet, so the
// built-in dispatch table is empty and the guard table holds only the placeholder
// entry. Registers itself as the program module "main" before main() runs.
#include "guest/program_module.h"
#include "guest/dispatch.h"

// A zero-length array is not C++; the count says how many entries are real.
const DispatchEntry g_dispatch_table[1] = {};
const u32 g_dispatch_table_count = 0;

const RamRoutineGuard g_ram_routine_guards[1] = {{0xFFFFFFFFu, 0, 0}};
const u32 g_ram_routine_guard_count = 1;

// No ROM digest is known for an empty tree: an all-zero digest matches no ROM, so the
// module is never selected and every ROM runs interpreted.
const ProgramModule g_generated_program_module = {
    "main", "generated tree (empty)", g_dispatch_table, g_dispatch_table_count,
    g_ram_routine_guards, g_ram_routine_guard_count, 0, {}, "", "",
};

void snes_program_module_register_generated() {
  snes_program_module_register(&g_generated_program_module);
}

namespace {
struct GeneratedTreeRegistrar {
  GeneratedTreeRegistrar() { snes_program_module_register_generated(); }
};
GeneratedTreeRegistrar s_registrar;
}  // namespace
