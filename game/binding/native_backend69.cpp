// The native-block backend binding. The programs are looked up among the linked ones
// by the digest of the loaded image: when none was generated from it, the backend and
// native-only mode are switched off for the run (one line says so) and the ROM runs
// translated or interpreted; a program that matches and then breaks its contract ends
// the process with status 87.
#include "game/binding/native_backend69.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/binding/call_trace_standin.h"
#include "engine/interp816.h"
#include "engine/native_blocks.h"
#include "game/natives/natives_standin.h"
#include "generated/nb69_catalogue.h"
#include "runtime/cpu_bus.h"
#include "runtime/cpu_state.h"
#include "runtime/fatal_exit.h"
#include "runtime/game_info.h"
#include "snes/snes.h"

namespace {

// Decides per ROM load whether native blocks run, registers the programs generated from that
// image, and binds the one that fits before a frame runs. OnRom looks the programs up, settles the
// switches through ConfigureExecution and fills table69; BeforeFrame then picks a profile by the
// camera source and binds it if anything changed. The variables below carry the results between
// these calls, so OnRom has to come first: with the backend on, BeforeFrame ends the process
// unless registered69 is set.
bool requested69;
bool strict69;
bool registered69;
bool identity_reported69;
bool bound69;
// Together with image69 and generation69 this records the last binding; BeforeFrame compares all
// three, along with bound69, to decide whether it must bind again.
const NativeBlockProgram* bound_program69;
const u8* image69;
u64 image_size69;
u64 generation69;
std::FILE* trace69;
// The registration table: the stock program (profile 0) first, then the patched one.
const NativeBlockProgram* table69[2];
// Only the first table_count69 entries of table69 count; older pointers may remain behind them
// after another ROM load.
u32 table_count69;

// Being noreturn matters to switch_value, which has no return statement after its call to this.
[[noreturn]] void backend_failure69(const char* reason) {
  std::fprintf(stderr, "[native-blocks69] contract-refused reason=%s\n", reason);
  std::fflush(stderr);
  RtlFatalExit(87);
}

// Exactly "1" or "0"; anything else is refused with the reason given.
bool switch_value(const char* name, const char* reason) {
  const char* v = std::getenv(name);
  if (v && std::strcmp(v, "1") == 0) return true;
  if (v && std::strcmp(v, "0") == 0) return false;
  backend_failure69(reason);
}

void trace_opcode69(CpuState* cpu, u32 pc) {
  // The hooks can be in place on frames other than 32, so the frame is tested here on each call to
  // keep the trace to that single frame.
  if (!trace69 || snes_frame_counter != 32) return;
  std::fprintf(trace69, "%d %06X %04X %04X %04X %04X %04X %02X %02X %02X %u %02X %llu %llu %llu %llu\n", 32,
               pc & 0xFFFFFF, cpu->A, cpu->X, cpu->Y, cpu->S, cpu->D, cpu->DB, cpu->PB, cpu->P, cpu->e,
               cpu->open_bus, (unsigned long long)cpu->cpu_cycles, (unsigned long long)cpu->master_clock,
               (unsigned long long)cpu->instruction_start, (unsigned long long)interp_bridge_apu_pending_master_get());
}

const NativeBlockProgram* program_for_profile(u32 profile) {
  for (u32 i = 0; i < table_count69; i++)
    if (table69[i]->profile == profile) return table69[i];
  return nullptr;
}

}  // namespace

void ZorvekNativeBackend69_ConfigureExecution() {
  // Each default is written only where the variable is absent, so a value set by the user stays.
  // Native-only mode is on by default here.
  if ((!std::getenv("ZORVEK_NATIVE_BACKEND69") && setenv("ZORVEK_NATIVE_BACKEND69", "1", 1) != 0) ||
      (!std::getenv("OSTRELVANE_NATIVE_ONLY") && setenv("OSTRELVANE_NATIVE_ONLY", "1", 1) != 0) ||
      (!std::getenv("ZORVEK_NATIVE_BOOT62") && setenv("ZORVEK_NATIVE_BOOT62", "off", 1) != 0))
    backend_failure69("native-release-policy-default");
  requested69 = switch_value("ZORVEK_NATIVE_BACKEND69", "invalid-policy-value");
  strict69 = switch_value("OSTRELVANE_NATIVE_ONLY", "invalid-native-only-policy-value");
  // The interpreter must see the same native-only value as this binding. A difference means it
  // settled on another value before the environment was prepared, and the run stops rather than
  // continue with two policies.
  if (interp816_native_only_enabled() != strict69) backend_failure69("native-only-policy-already-latched");
  const char* boot = std::getenv("ZORVEK_NATIVE_BOOT62");
  std::fprintf(stderr, "[native-blocks69] execution-policy default=%d backend=%d strict=%d boot=%s\n", 1,
               requested69 ? 1 : 0, strict69 ? 1 : 0, boot ? boot : "unset");
}

void ZorvekNativeBackend69_OnRom(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekNativeBackend69_OnRom");
  // Programs generated from this image; with the backend on (by default or asked for)
  // and none of them linked in, the run goes on without native blocks.
  std::vector<const NativeBlockProgram*> found = nb69_catalogue_for_image(rom, size);
  const char* backend = std::getenv("ZORVEK_NATIVE_BACKEND69");
  // An explicit "0" skips the message, since the user already turned the backend off. Otherwise
  // both switches must be written before ConfigureExecution below, which reads them back from the
  // environment.
  if (found.empty() && (!backend || std::strcmp(backend, "0") != 0)) {
    std::fprintf(stderr,
                 "[native-blocks69] no native-block program was generated from this ROM image: native blocks and "
                 "native-only mode are off for this run\n");
    setenv("ZORVEK_NATIVE_BACKEND69", "0", 1);
    setenv("OSTRELVANE_NATIVE_ONLY", "0", 1);
  }
  ZorvekNativeBackend69_ConfigureExecution();
  interp_bridge_clear_native_program();
  if (trace69) {
    std::fclose(trace69);
    trace69 = nullptr;
  }
  if (const char* path = std::getenv("ZORVEK_NATIVE_TRACE69")) {
    trace69 = std::fopen(path, "w");
    if (!trace69) backend_failure69("trace-open");
  }
  // Clearing the binding record makes the next BeforeFrame report the program and bind again, even
  // if the new image sits at the same address.
  identity_reported69 = bound69 = registered69 = false;
  bound_program69 = nullptr;
  image69 = nullptr;
  image_size69 = size;
  // With the backend off, registered69 stays false and nothing is registered, while a requested
  // trace file is already open and still usable.
  if (!requested69) return;

  table_count69 = 0;
  // The first program of each profile wins and profiles other than 0 and 1 are passed over. The
  // count has to be zero before this loop because program_for_profile searches only the entries
  // counted so far.
  for (const NativeBlockProgram* p : found)
    if (table_count69 < 2 && (p->profile == 0 || p->profile == 1) && !program_for_profile(p->profile))
      table69[table_count69++] = p;
  // Programs found in the order 1, 0 are swapped to 0, 1. A lone program stays in slot 0 whichever
  // profile it has.
  if (table_count69 == 2 && table69[0]->profile == 1) std::swap(table69[0], table69[1]);
  if (table_count69 == 0 || !interp_bridge_register_native_programs(table69, table_count69, rom, size))
    backend_failure69("source-registration");
  registered69 = true;
  std::fprintf(stderr, "[native-blocks69] catalog-attested programs=%zu source_sha256=%s\n", (size_t)table_count69,
               table69[0]->source_rom_sha256_hex);
}

void ZorvekNativeBackend69_BeforeFrame() {
  zorvek_call_trace("ZorvekNativeBackend69_BeforeFrame");
  if (trace69) {
    if (!interp_bridge_add_pre_opcode_hook(0x008148, trace_opcode69) ||
        !interp_bridge_add_pre_opcode_hook(0x00814B, trace_opcode69))
      backend_failure69("trace-wait-registration");
    if (snes_frame_counter > 32) {
      if (std::fclose(trace69) != 0) {
        trace69 = nullptr;
        backend_failure69("trace-write");
      }
      trace69 = nullptr;
    } else if (snes_frame_counter == 32) {
      const NativeBlockProgram* stock = program_for_profile(0);
      // A catalogue without a stock program leaves this loop at once, so the trace then covers
      // just the two wait addresses hooked above.
      for (u64 i = 0; stock && i < stock->instruction_count; i++) {
        u32 pc = stock->instructions[i].pc24;
        if (pc >= 0x008100 && pc <= 0x0082FF && !interp_bridge_add_pre_opcode_hook(pc, trace_opcode69))
          backend_failure69("trace-registration");
      }
    }
  }
  if (!requested69) return;
  const u64 g = RtlStateGeneration();
  if (!registered69 || !g_rom) backend_failure69("runtime-image-unavailable");
  int source = ZorvekCamera68_Source(g_rom, (u32)image_size69);
  // Source 1 selects profile 0 and source 2 selects profile 1. Any other source, or a profile that
  // was not registered, gives null and ends the process below.
  const NativeBlockProgram* program = source == 1 ? program_for_profile(0) : source == 2 ? program_for_profile(1) : nullptr;
  if (!program) backend_failure69("unknown-camera-source-profile");
  if (!identity_reported69) {
    identity_reported69 = true;
    std::fprintf(stderr, "[native-blocks69] registered program=%s profile=%u entries=%zu source_sha256=%s\n",
                 program->id, program->profile, (size_t)program->instruction_count, program->source_rom_sha256_hex);
  }
  // Binding is skipped only when program, image pointer and state generation are all unchanged. A
  // generation going from 4 to 5 is enough to bind again.
  if (bound69 && generation69 == g && image69 == g_rom && bound_program69 == program) return;
  if (!interp_bridge_bind_native_program(program, g_rom, image_size69, g)) backend_failure69("runtime-image-binding");
  bound69 = true;
  bound_program69 = program;
  image69 = g_rom;
  generation69 = g;
  std::fprintf(stderr, "[native-blocks69] bound generation=%llu profile=%u\n", (unsigned long long)g, program->profile);
}

bool ZorvekNativeBackend69_Active() { return requested69 && registered69; }
