// The native-block backend binding. The programs are looked up among the linked ones
// by the digest of the loaded image: when none was generated from it, the backend and
// native-only mode are switched off for the run (one line says so) and the ROM runs
// translated or interpreted; a program that matches and then breaks its contract ends
// the process with status 87.
#include "game/binding/native_backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/bridge_bus.h"
#include "engine/hooks.h"
#include "game/binding/call_trace.h"
#include "cpu65816/interp816.h"
#include "engine/native_blocks.h"
#include "game/binding/rom_contract.h"
#include "game/natives/camera_routine.h"
#include "generated/nb69_catalogue.h"
#include "snes/apu_lock.h"
#include "host/settings/input_script.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"
#include "base/state_stream.h"
#include "snes/cpu.h"
#include "snes/snes.h"

namespace {

bool requested69;
bool strict69;
bool registered69;
bool identity_reported69;
bool bound69;
const NativeBlockProgram* bound_program69;
const u8* image69;
u64 image_size69;
u64 generation69;
std::FILE* trace69;
// The endpoint capture: the JSON path (empty: none) and the PC it fires at.
std::string endpoint69;
bool endpoint_set69;
u32 endpoint_pc69 = 0x008059;
// The switches this binding turned off for one run because no linked program matches
// the image; they are put back before the next ROM load decides again.
bool mended69;
// The registration table: the stock program (profile 0) first, then the patched one.
const NativeBlockProgram* table69[2];
u32 table_count69;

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
  if (!trace69 || snes_frame_counter != 32) return;
  std::fprintf(trace69, "%d %06X %04X %04X %04X %04X %04X %02X %02X %02X %u %02X %llu %llu %llu %llu\n", 32,
               pc & 0xFFFFFF, cpu->A, cpu->X, cpu->Y, cpu->S, cpu->D, cpu->DB, cpu->PB, cpu->P, cpu->e,
               cpu->open_bus, (unsigned long long)cpu->cpu_cycles, (unsigned long long)cpu->master_clock,
               (unsigned long long)cpu->instruction_start, (unsigned long long)interp_bridge_apu_pending_master_get());
}

// Streams the whole console state into an open file; false on a short write.
bool write_hardware_state(std::FILE* f) {
  StateStream stream = state_stream_file(f, true);
  RtlApuLock();
  // The walk may touch the CPU part of the console; what it changes is put back.
  Cpu saved{};
  if (g_snes && g_snes->cpu) saved = *g_snes->cpu;
  if (g_snes) snes_saveload(g_snes, &stream);
  if (g_snes && g_snes->cpu) *g_snes->cpu = saved;
  RtlApuUnlock();
  return g_snes && !stream.failed;
}

unsigned long long stats_row_sum(const u64* st, int row) {
  unsigned long long s = 0;
  for (int col = 1; col < kInterp816StatColumns; col++) s += st[row * kInterp816StatColumns + col];
  return s;
}

void endpoint_capture69(CpuState* cpu, u32 pc) {
  if (!endpoint_set69 || (pc & 0xFFFFFF) != endpoint_pc69) return;
  const std::string& path = endpoint69;
  if (path.size() >= 2048) backend_failure69("endpoint-path-too-long");
  size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) backend_failure69("endpoint-path-must-be-qualified");
  const std::string dir = path.substr(0, sep);
  if (ScriptStateDump(dir.c_str(), "endpoint", snes_frame_counter) != 0) backend_failure69("endpoint-state-dump");

  char hw[2200];
  int n = std::snprintf(hw, sizeof hw, "%s/endpoint.hardware.bin", dir.c_str());
  if (n < 0 || (size_t)n >= sizeof hw) backend_failure69("endpoint-hardware-open");
  std::FILE* f = std::fopen(hw, "wb");
  if (!f) backend_failure69("endpoint-hardware-open");
  bool written = write_hardware_state(f);
  if (std::fclose(f) != 0 || !written) backend_failure69("endpoint-hardware-write");

  std::FILE* j = std::fopen(path.c_str(), "w");
  if (!j) backend_failure69("endpoint-json-open");
  std::fprintf(j,
               "{\"schema\":1,\"pc\":%u,\"a\":%u,\"x\":%u,\"y\":%u,\"s\":%u,\"d\":%u,\"db\":%u,\"pb\":%u,"
               "\"p\":%u,\"m\":%u,\"index8\":%u,\"e\":%u,\"open_bus\":%u,\"host_return_valid\":%u,"
               "\"cycles\":%llu,\"master\":%llu,\"coprocessor_master\":%llu,\"beam_master\":%llu,"
               "\"apu_pending_master\":%llu,\"frame\":%d,\"hardware_version\":%u}\n",
               pc & 0xFFFFFF, cpu->A, cpu->X, cpu->Y, cpu->S, cpu->D, cpu->DB, cpu->PB, cpu->P, cpu->m, cpu->x, cpu->e,
               cpu->open_bus, cpu->entry_kind, (unsigned long long)cpu->cpu_cycles,
               (unsigned long long)cpu->master_clock, (unsigned long long)cpu->instruction_start,
               (unsigned long long)(g_snes ? g_snes->masterClock : 0),
               (unsigned long long)interp_bridge_apu_pending_master_get(), (int)snes_frame_counter,
               snes_saveload_get_version());
  if (std::fclose(j) != 0) backend_failure69("endpoint-json-write");

  NativeOnlyBridgeStats ns;
  interp_bridge_native_only_stats_get(&ns);
  u64 st[kInterp816StatCount];
  interp816_runtime_stats_get(st);
  std::fprintf(stderr,
               "[native-blocks69] diagnostic-endpoint pc=%06X generated_native_opcodes=%llu interpreted_opcodes=%llu "
               "runtime_invocations=%llu\n",
               pc & 0xFFFFFF, (unsigned long long)ns.generated_native_opcodes,
               stats_row_sum(st, kInterp816StatDispatches), stats_row_sum(st, kInterp816StatInvocations));
  std::fflush(stderr);
  RtlFatalExit(88);
}

// Exactly six hexadecimal digits.
bool parse_pc24(const char* text, u32* out) {
  if (std::strlen(text) != 6) return false;
  for (int i = 0; i < 6; i++)
    if (!std::isxdigit((unsigned char)text[i])) return false;
  *out = (u32)std::strtoul(text, nullptr, 16);
  return true;
}

const NativeBlockProgram* program_for_profile(u32 profile) {
  for (u32 i = 0; i < table_count69; i++)
    if (table69[i]->profile == profile) return table69[i];
  return nullptr;
}

}  // namespace

void ZorvekNativeBackend69_ConfigureExecution() {
  if ((!std::getenv("ZORVEK_NATIVE_BACKEND69") && setenv("ZORVEK_NATIVE_BACKEND69", "1", 1) != 0) ||
      (!std::getenv("ZORVEK_NATIVE_BOOT62") && setenv("ZORVEK_NATIVE_BOOT62", "off", 1) != 0))
    backend_failure69("native-release-policy-default");
  requested69 = switch_value("ZORVEK_NATIVE_BACKEND69", "invalid-policy-value");
  // Strict mode only when asked for: by default an instruction the program does not
  // cover is interpreted and recorded for the next build, and the game goes on.
  strict69 = std::getenv("OSTRELVANE_NATIVE_ONLY") &&
             switch_value("OSTRELVANE_NATIVE_ONLY", "invalid-native-only-policy-value");
  if (interp816_native_only_enabled() != strict69) backend_failure69("native-only-policy-already-latched");
  const char* boot = std::getenv("ZORVEK_NATIVE_BOOT62");
  std::fprintf(stderr, "[native-blocks69] execution-policy default=%d backend=%d strict=%d boot=%s\n", 1,
               requested69 ? 1 : 0, strict69 ? 1 : 0, boot ? boot : "unset");
}

namespace {

// A switch's value before this binding changed it for one run.
struct SavedSwitch {
  const char* name;
  bool present;
  std::string value;
};
SavedSwitch saved69[2] = {{"ZORVEK_NATIVE_BACKEND69", false, {}}, {"OSTRELVANE_NATIVE_ONLY", false, {}}};

// Turns the backend and native-only mode off for this run, remembering the values.
void mend_switches_off() {
  for (SavedSwitch& sw : saved69) {
    const char* v = std::getenv(sw.name);
    sw.present = v != nullptr;
    sw.value = v ? v : "";
    setenv(sw.name, "0", 1);
  }
  mended69 = true;
  // The interpreter may have read native-only mode already (an earlier ROM, or the
  // policy settled before this load): it reads the changed value again.
  interp816_native_only_relatch();
}

void restore_mended_switches() {
  if (!mended69) return;
  for (const SavedSwitch& sw : saved69) {
    if (sw.present) setenv(sw.name, sw.value.c_str(), 1);
    else unsetenv(sw.name);
  }
  mended69 = false;
  interp816_native_only_relatch();
}

}  // namespace

void ZorvekNativeBackend69_OnRom(const u8* rom, u32 size) {
  zorvek_call_trace("ZorvekNativeBackend69_OnRom");
  // The switches of an earlier ROM without a program apply to that run only.
  restore_mended_switches();
  // Programs generated from this image; with the backend on (by default or asked for)
  // and none of them linked in, the run goes on without native blocks.
  std::vector<const NativeBlockProgram*> found = nb69_catalogue_for_image(rom, size);
  const char* backend = std::getenv("ZORVEK_NATIVE_BACKEND69");
  if (found.empty() && (!backend || std::strcmp(backend, "0") != 0)) {
    std::fprintf(stderr,
                 "[native-blocks69] no native-block program was generated from this ROM image: native blocks and "
                 "native-only mode are off for this run\n");
    mend_switches_off();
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
  const char* endpoint = std::getenv("ZORVEK_NATIVE_ENDPOINT69");
  endpoint_set69 = endpoint != nullptr;
  endpoint69 = endpoint ? endpoint : "";
  endpoint_pc69 = 0x008059;
  if (const char* pc = std::getenv("ZORVEK_NATIVE_ENDPOINT69_PC"))
    if (!endpoint_set69 || !parse_pc24(pc, &endpoint_pc69)) backend_failure69("invalid-endpoint-pc");
  identity_reported69 = bound69 = registered69 = false;
  bound_program69 = nullptr;
  image69 = nullptr;
  image_size69 = size;
  if (!requested69) return;

  table_count69 = 0;
  for (const NativeBlockProgram* p : found)
    if (table_count69 < 2 && (p->profile == 0 || p->profile == 1) && !program_for_profile(p->profile))
      table69[table_count69++] = p;
  if (table_count69 == 2 && table69[0]->profile == 1) std::swap(table69[0], table69[1]);
  if (table_count69 == 0 || !interp_bridge_register_native_programs(table69, table_count69, rom, size))
    backend_failure69("source-registration");
  registered69 = true;
  std::fprintf(stderr, "[native-blocks69] catalog-attested programs=%zu source_sha256=%s\n", (size_t)table_count69,
               table69[0]->source_rom_sha256_hex);
}

// The program for the image in memory: chosen by the camera profile where the
// contract table checks the camera code; with a table that has no camera values
// the image is unchecked, and the centred program is taken when the image holds
// its camera routine, else the stock one. Null for a checked image that is
// neither form.
static const NativeBlockProgram* program_for_image69() {
  const int source = ZorvekCamera68_Source(g_rom, (u32)image_size69);
  if (source == 1) return program_for_profile(0);
  if (source == 2) return program_for_profile(1);
  if (ZorvekCamera68_SourceChecked()) return nullptr;
  const NativeBlockProgram* centred = program_for_profile(1);
  const u32 at = rom_contract_lorom_offset(0x0183D8);
  if (centred && image_size69 >= at + kCentredCameraRoutineSize &&
      std::memcmp(g_rom + at, kCentredCameraRoutine, kCentredCameraRoutineSize) == 0)
    return centred;
  return program_for_profile(0);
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
      for (u64 i = 0; stock && i < stock->instruction_count; i++) {
        u32 pc = stock->instructions[i].pc24;
        if (pc >= 0x008100 && pc <= 0x0082FF && !interp_bridge_add_pre_opcode_hook(pc, trace_opcode69))
          backend_failure69("trace-registration");
      }
    }
  }
  if (endpoint_set69 && !interp_bridge_add_pre_opcode_hook(endpoint_pc69, endpoint_capture69))
    backend_failure69("endpoint-observer-registration");
  if (!requested69) return;
  const u64 g = RtlStateGeneration();
  if (!registered69 || !g_rom) backend_failure69("runtime-image-unavailable");
  const NativeBlockProgram* program = program_for_image69();
  if (!program) backend_failure69("unknown-camera-source-profile");
  if (!identity_reported69) {
    identity_reported69 = true;
    std::fprintf(stderr, "[native-blocks69] registered program=%s profile=%u entries=%zu source_sha256=%s\n",
                 program->id, program->profile, (size_t)program->instruction_count, program->source_rom_sha256_hex);
  }
  if (bound69 && generation69 == g && image69 == g_rom && bound_program69 == program) return;
  if (!interp_bridge_bind_native_program(program, g_rom, image_size69, g)) backend_failure69("runtime-image-binding");
  bound69 = true;
  bound_program69 = program;
  image69 = g_rom;
  generation69 = g;
  std::fprintf(stderr, "[native-blocks69] bound generation=%llu profile=%u\n", (unsigned long long)g, program->profile);
}

bool ZorvekNativeBackend69_Active() { return requested69 && registered69; }
