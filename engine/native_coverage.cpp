// Native-block coverage file: exclusive creation at arming, one record per distinct
// program image, and the single JSON document written at finishing. The hit counting
// itself happens in the native-block host's commit (engine/native_blocks.cpp).
#include "engine/native_coverage.h"

#include <cstdlib>
#include <cstring>

#include "platform/process_id.h"
#include "base/fatal_exit.h"
#include "guest/game_info.h"

namespace {

// Open from a successful arming until finishing or forgetting, and null otherwise; together with
// s_finalized it decides whether coverage is active.
FILE* s_file = nullptr;
// Set once arming finds the variable present. While the variable is unset this stays false, so a
// later arming call looks at the environment again.
bool s_initialized = false;
bool s_finalized = false;
unsigned long s_pid = 0;
NativeCoverageProgram* s_programs = nullptr;

void print_error(const char* reason) {
  std::fprintf(stderr, "[native-block-coverage] error schema=1 reason=%s pid=%lu\n", reason, s_pid);
  std::fflush(stderr);
}

// The error is counted before the document is written, so its "errors" field includes this
// failure. If no file is open yet, only the stderr line reports it.
[[noreturn]] void fatal(const char* reason) {
  g_native_coverage_errors++;
  print_error(reason);
  if (s_file && !s_finalized) native_coverage_finish(true, reason);
  RtlFatalExit(kNativeCoverageExitStatus);
}

// A null text and an empty one compare equal, which matches how attach stores a null id as an
// empty name.
bool same_text(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : "") == 0; }

// The address alone is not enough: a program whose fields or entries changed in place since its
// record was made fails here and gets a new record. The rows hold their own copy of the keys, so
// the loop compares the table as it was with the table as it is now.
bool same_program(const NativeCoverageProgram& r, const NativeBlockProgram* p) {
  if (r.base.program != p || r.table != p->instructions || r.base.row_count != p->instruction_count ||
      r.profile != p->profile)
    return false;
  // Only 64 characters are compared because the record keeps no more than that.
  if (std::strncmp(r.source_sha256, p->source_rom_sha256_hex ? p->source_rom_sha256_hex : "", 64) != 0) return false;
  if (!same_text(r.name, p->id)) return false;
  for (u64 i = 0; i < r.base.row_count; i++) {
    const NativeCoverageRow& k = r.base.rows[i];
    const NativeBlockInstruction& in = p->instructions[i];
    if (k.pc24 != in.pc24 || k.profile != in.profile || k.m != in.m || k.x != in.x || k.e != in.e) return false;
  }
  return true;
}

// Counts distinct binding serials, not calls. Attaches at serials 3, 3 and 5 leave registrations
// at 2, the first serial at 3 and the last at 5. The zero count marks a new record, since a serial
// may itself be 0.
void count_registration(NativeCoverageProgram* r) {
  u64 serial = native_binding_serial();
  if (r->registrations == 0) {
    r->first_registration_serial = serial;
  } else if (serial == r->last_registration_serial) {
    return;
  }
  r->last_registration_serial = serial;
  r->registrations++;
}

NativeCoverageRecord* service_attach(const NativeBlockProgram* program) {
  NativeCoverageProgram* r = native_coverage_attach(program);
  return r ? &r->base : nullptr;
}
bool service_active() { return native_coverage_active(); }
void service_finish(int failed, const char* reason) { native_coverage_finish(failed != 0, reason); }

// Adds to keys_written without resetting it, so the caller gets one total over all the programs it
// writes.
void write_program(FILE* f, const NativeCoverageProgram& r, u64* keys_written) {
  std::fputs("{\"name\":", f);
  native_coverage_json_string(f, r.name);
  std::fprintf(f,
               ",\"profile\":%u,\"original_source_sha256\":\"%s\",\"compiled_key_count\":%zu,\"hits_total\":%llu,"
               "\"registrations\":%llu,\"bindings\":%llu,\"first_registration_serial\":%llu,"
               "\"last_registration_serial\":%llu,\"first_generation\":",
               r.profile, r.source_sha256, (size_t)r.base.row_count, (unsigned long long)r.base.total_hits,
               (unsigned long long)r.registrations, (unsigned long long)r.base.bind_count,
               (unsigned long long)r.first_registration_serial, (unsigned long long)r.last_registration_serial);
  // A program that was never bound gets null for both generations, so that a stored 0 is not read
  // as a real generation.
  bool bound = r.base.bind_count != 0;
  if (bound) std::fprintf(f, "%llu", (unsigned long long)r.base.first_bind_generation);
  else std::fputs("null", f);
  std::fputs(",\"last_generation\":", f);
  if (bound) std::fprintf(f, "%llu", (unsigned long long)r.base.last_bind_generation);
  else std::fputs("null", f);
  std::fputs(",\"keys\":[", f);
  bool first = true;
  for (u64 i = 0; i < r.base.row_count; i++) {
    const NativeCoverageRow& k = r.base.rows[i];
    // Entries that never ran are left out; compiled_key_count above still gives the size of the
    // whole table.
    if (!k.hits) continue;
    std::fprintf(f, "%s{\"pc24\":%u,\"m\":%u,\"x\":%u,\"e\":%u,\"profile\":%u,\"hits\":%llu}", first ? "" : ",",
                 k.pc24, (unsigned)k.m, (unsigned)k.x, (unsigned)k.e, k.profile, (unsigned long long)k.hits);
    // The comma depends on rows written, not on the index: if rows 0 and 1 have no hits, row 2
    // still starts the array without one.
    first = false;
    (*keys_written)++;
  }
  std::fputs("]}", f);
}

void free_programs() {
  while (s_programs) {
    NativeCoverageProgram* next = s_programs->next;
    std::free(s_programs->base.rows);
    std::free(s_programs->name);
    std::free(s_programs);
    s_programs = next;
  }
}

}  // namespace

void native_coverage_install() {
  NativeCoverageServices services{};
  services.active = service_active;
  services.attach = service_attach;
  services.finish = service_finish;
  services.arm = native_coverage_arm;
  services.pid = native_coverage_pid;
  native_coverage_set_services(&services);
}

bool native_coverage_active() { return s_file && !s_finalized; }
unsigned long native_coverage_pid() { return s_pid; }
const NativeCoverageProgram* native_coverage_programs() { return s_programs; }

bool native_coverage_arm() {
  if (s_initialized) return true;
  const char* path = std::getenv("OSTRELVANE_NATIVE_BLOCK_COVERAGE");
  if (!path) return true;
  s_initialized = true;
  s_pid = platform_process_id();
  // A variable that is set but empty is an error, unlike an unset one, which leaves coverage off.
  if (!*path) fatal("empty-output-path");
  // "x": the evidence of an earlier run under the same name is never overwritten.
  s_file = std::fopen(path, "wx");
  if (!s_file) fatal("fresh-output-create");
  // Registered only after the file is open, so a failure here can still write a partial document.
  if (std::atexit(native_coverage_normal_exit) != 0) fatal("exit-handler-registration");
  // Programs registered before arming get their records here, and the next line reports a binding
  // that already stands.
  for (u32 i = 0; i < native_catalog_count(); i++) native_coverage_attach(native_catalog_program(i));
  if (native_runtime_bound()) native_coverage_bind(native_bound_program(), RtlStateGeneration());
  std::fprintf(stderr,
               "[native-block-coverage] armed schema=1 processor=main65816 kind=generated-native-blocks pid=%lu\n",
               s_pid);
  std::fflush(stderr);
  return true;
}

// Returns the existing record when the program still matches it, so hits keep adding up in one
// place across repeated registrations.
NativeCoverageProgram* native_coverage_attach(const NativeBlockProgram* program) {
  if (!program) return nullptr;
  for (NativeCoverageProgram* r = s_programs; r; r = r->next)
    if (same_program(*r, program)) {
      count_registration(r);
      return r;
    }
  size_t name_len = program->id ? std::strlen(program->id) : 0;
  // The count is bounded below before it is multiplied by the row size, so the allocation size
  // cannot wrap.
  u64 count = program->instruction_count;
  if (name_len > kNativeCoverageNameLimit || count > (u64)SIZE_MAX / sizeof(NativeCoverageRow))
    fatal("metadata-size");
  NativeCoverageProgram* r = (NativeCoverageProgram*)std::calloc(1, sizeof(NativeCoverageProgram));
  char* name = (char*)std::malloc(name_len + 1);
  // A program without instructions keeps a null row pointer, which the check below does not treat
  // as a failed allocation.
  NativeCoverageRow* rows = count ? (NativeCoverageRow*)std::calloc((size_t)count, sizeof(NativeCoverageRow)) : nullptr;
  if (!r || !name || (count && !rows)) {
    std::free(r);
    std::free(name);
    std::free(rows);
    fatal("metadata-allocation");
  }
  std::memcpy(name, program->id ? program->id : "", name_len + 1);
  r->name = name;
  std::snprintf(r->source_sha256, sizeof r->source_sha256, "%.64s",
                program->source_rom_sha256_hex ? program->source_rom_sha256_hex : "");
  r->base.program = program;
  r->base.rows = rows;
  r->base.row_count = count;
  r->table = program->instructions;
  r->profile = program->profile;
  // Hits start at 0, and the row order follows the instruction table, which same_program relies
  // on.
  for (u64 i = 0; i < count; i++) {
    const NativeBlockInstruction& in = program->instructions[i];
    rows[i] = NativeCoverageRow{in.pc24, in.profile, in.m, in.x, in.e, 0};
  }
  r->next = s_programs;
  s_programs = r;
  count_registration(r);
  return r;
}

void native_coverage_json_string(FILE* f, const char* text) {
  std::fputc('"', f);
  for (const unsigned char* p = (const unsigned char*)(text ? text : ""); *p; p++) {
    if (*p < 0x20) std::fprintf(f, "\\u%04x", *p);
    else if (*p == '"' || *p == '\\') {
      std::fputc('\\', f);
      std::fputc(*p, f);
    } else {
      std::fputc(*p, f);
    }
  }
  std::fputc('"', f);
}

// Only the first call with an open file writes. The flag is set before any output, so a later call
// returns at once.
void native_coverage_finish(bool partial, const char* reason) {
  if (s_finalized || !s_file) return;
  s_finalized = true;
  native_coverage_install();  // drops the host's active record; nothing counts from here on

  u64 generated = g_native_only_bridge_stats.generated_native_opcodes;
  u64 hits = g_native_coverage_process_hits;
  bool consistent = generated == hits;
  const char* finalization = partial ? "partial" : "normal-exit";
  // A mismatch replaces the caller's reason and outcome: with 120 generated opcodes and 119 hits,
  // even a normal exit is written as partial. It is counted here, ahead of the "errors" field.
  if (!consistent) {
    g_native_coverage_errors++;
    reason = "generated-counter-mismatch";
    finalization = "partial";
    print_error(reason);
  }

  FILE* f = s_file;
  u64 program_count = 0, keys = 0;
  std::fprintf(f,
               "{\"schema\":1,\"processor\":\"main65816\",\"kind\":\"generated-native-blocks\",\"pid\":%lu,"
               "\"finalization\":\"%s\",\"reason\":",
               s_pid, finalization);
  native_coverage_json_string(f, reason);
  std::fprintf(f,
               ",\"scope\":\"generated blocks only; excludes legacy AOT, HLE, source-native and interpreted-cost "
               "coverage\",\"hits_total\":%llu,\"generated_native_opcodes\":%llu,\"counter_consistent\":%s,"
               "\"errors\":%llu,\"programs\":[",
               (unsigned long long)hits, (unsigned long long)generated, consistent ? "true" : "false",
               (unsigned long long)g_native_coverage_errors);
  for (const NativeCoverageProgram* r = s_programs; r; r = r->next) {
    if (program_count) std::fputc(',', f);
    write_program(f, *r, &keys);
    program_count++;
  }
  std::fprintf(f, "],\"program_count\":%llu,\"nonzero_key_count\":%llu}\n", (unsigned long long)program_count,
               (unsigned long long)keys);

  bool ok = !std::ferror(f);
  // The call stands left of && so that flushing, and closing below, happen even after an earlier
  // write error.
  ok = std::fflush(f) == 0 && ok;
  s_file = nullptr;
  ok = std::fclose(f) == 0 && ok;
  // The document can no longer carry this error, so it goes to stderr and into the exit status.
  if (!ok) {
    g_native_coverage_errors++;
    print_error("manifest-write");
    RtlFatalExit(kNativeCoverageExitStatus);
  }
  std::fprintf(stderr,
               "[native-block-coverage] finalized schema=1 finalization=%s generated_native_opcodes=%llu "
               "hits_total=%llu programs=%llu nonzero_keys=%llu errors=%llu pid=%lu\n",
               finalization, (unsigned long long)generated, (unsigned long long)hits,
               (unsigned long long)program_count, (unsigned long long)keys,
               (unsigned long long)g_native_coverage_errors, s_pid);
  std::fflush(stderr);
}

// Returns the module to its state before arming, so a test can arm again with another path.
void native_coverage_forget_for_tests() {
  if (s_file) std::fclose(s_file);
  s_file = nullptr;
  s_initialized = s_finalized = false;
  s_pid = 0;
  free_programs();
  native_coverage_set_services(nullptr);
}
