// The post-mortem report. One statically initialised recursive lock serialises
// whole reports; the host-report lock is only ever taken inside it. Nothing
// here stops another thread: a thread stopped while it holds the heap lock
// would hang the stdio calls that follow.
#include "host/diag/post_mortem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/tier2_manifest.h"
#include "host/diag/crash_handler.h"
#include "hostbase/host_report.h"
#include "host/diag/ppudma_trace.h"
#include "platform/process_id.h"
#include "platform/system_info.h"
#include "guest/call_stack.h"
#include "guest/cpu_bus.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "snes/snes.h"

namespace {

// Writes the state of the program as one JSON object when it ends or crashes.
// recomp_post_mortem_dump opens the file and passes it from helper to helper; each prints whole
// members with a trailing comma, except dump_all_threads_json, which has to stay last. A marker
// file created by host_run_marker_begin and removed after the report tells the next start whether
// a report was finished. The lock is constant-initialised, so it is usable even before other
// globals are constructed, and recursive, so a fault on the thread already reporting does not
// deadlock on itself.
constinit std::recursive_mutex g_dump_mutex;
RecompPostMortemSectionFn g_game_section_fn = nullptr;
constexpr const char* kReportFile = "last_run_report.json";
// Present from the start of a run until its report is written: found at the
// next start, it means the run before ended without one (killed, power lost).
constexpr const char* kRunMarker = "run_in_progress";
constexpr int kMaxThreads = 256;
constexpr int kMaxNativeFrames = 24;

void escape_cut(const char* in, u64 max_chars, char* out, u64 capacity) {
  char cut[512];
  u64 n = strnlen(in ? in : "", max_chars < sizeof cut ? max_chars : sizeof cut - 1);
  memcpy(cut, in ? in : "", n);
  cut[n] = '\0';
  host_report_json_escape(cut, out, capacity);
}

void write_signal(FILE* f, const PlatformFault* e) {
  // crash_handler passes null as well, so a null member does not by itself mean a normal end; the
  // "reason" member tells the two apart.
  if (!e) {
    fputs("  \"signal\": null,\n", f);
    return;
  }
  char func[256 * 6];
  escape_cut(g_last_recomp_func ? g_last_recomp_func : "(none)", 255, func, sizeof func);
  // The last value has no comma or newline yet, because the access fields may still follow it.
  fprintf(f, "  \"signal\": {\n    \"code\": %lu,\n    \"address\": %llu,\n    \"last_recomp_func\": \"%s\"",
          (unsigned long)e->signal, (unsigned long long)e->pc, func);
  if (e->memory_fault && e->access != kFaultAccessUnknown) {
    const char* kind = e->access == kFaultAccessRead ? "read" : e->access == kFaultAccessWrite ? "write" : "execute";
    fprintf(f, ",\n    \"access\": \"%s\",\n    \"fault_addr\": %llu", kind, (unsigned long long)e->fault_addr);
  }
  fputs("\n  },\n", f);
}

void write_wram(FILE* f) {
  struct Sample {
    const char* name;
    u32 offset;
    u32 length;
  };
  // Offsets count from the start of the 128 KB work RAM at $7E:0000, so $7F:8000 is 0x10000 +
  // 0x8000 = 0x18000.
  static const Sample kSamples[] = {
      {"GameMode_0100", 0x0100, 16},     {"DP_0080", 0x0080, 32},           {"DP_low_0000", 0x0000, 32},
      {"sprite_type_009E", 0x009E, 12},  {"sprite_status_14C8", 0x14C8, 12}, {"player_state_1925", 0x1925, 32},
      {"init_sig_7F8000", 0x18000, 4},
  };
  const u8* wram = g_cpu.wram;
  fputs("  \"wram\": {\n", f);
  for (size_t i = 0; i < sizeof kSamples / sizeof kSamples[0]; i++) {
    const Sample& s = kSamples[i];
    fprintf(f, "    \"%s\": [", s.name);
    // Without work RAM the arrays stay empty and the JSON remains valid.
    for (u32 k = 0; wram && k < s.length; k++) fprintf(f, "%s%u", k ? "," : "", wram[s.offset + k]);
    fputs(i + 1 < sizeof kSamples / sizeof kSamples[0] ? "],\n" : "]\n", f);
  }
  fputs("  },\n", f);
}

void write_recomp_stack(FILE* f) {
  char last[256 * 6];
  escape_cut(g_last_recomp_func ? g_last_recomp_func : "(none)", 255, last, sizeof last);
  int depth = g_recomp_stack_top;
  fprintf(f, "  \"recomp_stack\": {\n    \"top\": %d,\n    \"last_func\": \"%s\",\n    \"frames\": [", depth, last);
  // The depth can exceed the number of stored names. "top" reports the real depth, while the loop
  // reads only entries that exist.
  int shown = depth < kRecompStackCapacity ? depth : kRecompStackCapacity;
  char name[256 * 6];
  // Innermost function first: with a depth of 3 the indexes 2, 1, 0 are written.
  for (int k = shown - 1; k >= 0; k--) {
    escape_cut(g_recomp_stack[k] ? g_recomp_stack[k] : "?", 255, name, sizeof name);
    fprintf(f, "%s\"%s\"", k == shown - 1 ? "" : ",", name);
  }
  fputs("]\n  },\n", f);
}

void write_native_frames(FILE* f, const PlatformFault* e) {
  // More frames are collected than written, leaving room for those of the handler, which are
  // skipped below.
  void* frames[64];
  int n = platform_backtrace(frames, 64);
  int first = 1;  // this function itself is not of interest
  if (e && e->pc) {
    // Inside a fault handler the walk passes through the signal frame; the
    // faulting instruction is where the thread's own frames begin.
    for (int i = 0; i < n; i++)
      if ((u64)(uintptr_t)frames[i] == e->pc) {
        // If the faulting address is not in the walk, the start stays at 1 and the handler's
        // frames are listed too.
        first = i;
        break;
      }
  }
  int written = 0;
  char sym[256], module[512];
  char esym[256 * 6], emodule[512 * 6];
  for (int i = first; i < n && written < kMaxNativeFrames; i++) {
    // Null entries use up neither a number nor the limit, since both follow the count of frames
    // written.
    if (!frames[i]) continue;
    platform_symbolize(frames[i], sym, sizeof sym, module, sizeof module);
    escape_cut(sym[0] ? sym : "?", 255, esym, sizeof esym);
    escape_cut(module[0] ? module : "?", 511, emodule, sizeof emodule);
    fprintf(f, "%s{\"i\":%d,\"pc\":%llu,\"name\":\"%s\",\"file\":\"%s\",\"line\":%lu}", written ? "," : "", written,
            (unsigned long long)(uintptr_t)frames[i], esym, emodule, 0ul);
    written++;
  }
}

}  // namespace

// The callback runs between two members, so what it prints must be complete members, each followed
// by a comma. One callback is held; null removes it.
void recomp_post_mortem_set_game_section(RecompPostMortemSectionFn callback) { g_game_section_fn = callback; }

void dump_all_threads_json(FILE* f, const PlatformFault* e) {
  static PlatformThread s_threads[kMaxThreads];  // under the report lock
  int n = platform_list_threads(s_threads, kMaxThreads);
  // A failed listing still yields a valid "threads" member, with the error beside it.
  if (n < 0) {
    fputs("  \"threads\": [],\n  \"threads_error\": \"snapshot_failed\"\n", f);
    return;
  }
  u64 self = platform_current_thread_id();
  fputs("  \"threads\": [\n", f);
  char name[128 * 6];
  for (int i = 0; i < n; i++) {
    const PlatformThread& t = s_threads[i];
    escape_cut(t.name, 255, name, sizeof name);
    u64 rip = 0, rsp = 0, rbp = 0;
    bool current = t.tid == self;
    // In a fault the registers come from the fault record, since the live ones would describe the
    // handler. Threads other than the current one are listed with zero registers and no frames, as
    // they are not stopped.
    if (current && e) {
      rip = e->pc;
      rsp = e->sp;
      rbp = e->fp;
    } else if (current) {
      rip = (u64)(uintptr_t)__builtin_return_address(0);
      rsp = platform_current_stack_pointer();
      rbp = platform_current_frame_pointer();
    }
    fprintf(f, "%s    {\"tid\":%llu,\"name\":\"%s\",\"rip\":%llu,\"rsp\":%llu,\"rbp\":%llu,\"frames\":[", i ? ",\n" : "",
            (unsigned long long)t.tid, name, (unsigned long long)rip, (unsigned long long)rsp,
            (unsigned long long)rbp);
    if (current) write_native_frames(f, e);
    fputs("]}", f);
  }
  fputs("\n  ]\n", f);
}

void recomp_post_mortem_dump(const char* reason, const PlatformFault* e) {
  std::lock_guard<std::recursive_mutex> g(g_dump_mutex);
  bool crashed = false;
  if (reason && (strcmp(reason, "crash") == 0 || strcmp(reason, "signal") == 0)) {
    // This comes before the report file is opened, so it is attempted even when that file cannot
    // be created.
    host_report_write_minidump(e);
    crashed = true;
  }
  // Opening truncates the file, so a later report in the same run replaces an earlier one.
  FILE* f = fopen(kReportFile, "w");
  if (!f) {
    fprintf(stderr, "[post_mortem] cannot write %s: %s\n", kReportFile, strerror(errno));
    return;
  }
  char ereason[128 * 6], stamp[32];
  escape_cut(reason ? reason : "unknown", 127, ereason, sizeof ereason);
  host_report_utc_text(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", "?");
  fprintf(f, "{\n  \"reason\": \"%s\",\n  \"timestamp\": \"%s\",\n", ereason, stamp);
  host_report_dump_json(f);
  write_signal(f, e);
  fprintf(f,
          "  \"status\": {\n    \"frame\": %d,\n    \"main_cycles\": %llu,\n    \"trace_write_idx\": %llu,\n"
          "    \"dbpb_write_idx\": %llu\n  },\n",
          (int)snes_frame_counter, (unsigned long long)g_main_cpu_cycles_estimate, 0ull, 0ull);
  fprintf(f,
          "  \"cpu\": {\n    \"A\": %u, \"X\": %u, \"Y\": %u, \"S\": %u, \"D\": %u,\n    \"DB\": %u, \"PB\": %u, \"P\": %u,\n"
          "    \"m_flag\": %u, \"x_flag\": %u, \"emulation\": %u\n  },\n",
          g_cpu.A, g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB, g_cpu.P, g_cpu.m, g_cpu.x, g_cpu.e);
  write_wram(f);
  write_recomp_stack(f);
  if (g_game_section_fn) g_game_section_fn(f);
  RecompStackBalDumpJson(f);
  CpuUnresolvedAbandonDumpJson(f);
  CpuDispatchLogDumpJson(f);
  ppudma_dump_json(f);
  InterpExecutionShareDumpJson(f);
  fputs("  \"trace_recent\": {\"disabled\": true},\n", f);
  fputs("  \"dbpb_recent\": {\"disabled\": true},\n", f);
  fputs("  \"scoped_tripwire\": {\"disabled\": true},\n", f);
  fputs("  \"px_tripwire\": {\"disabled\": true},\n", f);
  // The thread list ends without a comma, so a new member has to be added above this call.
  dump_all_threads_json(f, e);
  fputs("}\n", f);
  fclose(f);
  // Removed only once the report is closed: if the process dies while writing, or the file could
  // not be opened, the marker remains and the next start notices.
  remove(kRunMarker);
  // A run that ends normally after a fatal error was noted also keeps a copy. The report is
  // already closed here, so its buffered text is on file before it is copied.
  if (crashed || host_report_has_fatal()) {
    const char* copy = host_report_preserve_crash_copy(kReportFile);
    if (copy) fprintf(stderr, "[post_mortem] crash report preserved: %s\n", copy);
  }
}

bool host_run_marker_begin() {
  bool unfinished = false;
  // The mere existence of the marker is what counts; the process number inside is not read here.
  // This has to run before the new marker is written, or every start would look like an unfinished
  // run.
  if (FILE* old = fopen(kRunMarker, "rb")) {
    fclose(old);
    unfinished = true;
    // Opened only to learn whether a report exists, which decides the wording of the message.
    FILE* report = fopen(kReportFile, "rb");
    if (report) fclose(report);
    fprintf(stderr, "The last run ended without closing (killed, or the power went)%s\n",
            report ? "; last_run_report.json describes the run before it" : "");
  }
  if (FILE* f = fopen(kRunMarker, "wb")) {
    fprintf(f, "%lu\n", platform_process_id());
    fclose(f);
  }
  return unfinished;
}

void host_install_post_mortem_atexit() {
  static bool s_installed = false;
  // atexit runs a function once per registration, so a second call would write the report twice.
  // Handlers run in reverse order, so those registered after this one finish before the report is
  // written.
  if (s_installed) return;
  s_installed = true;
  atexit(post_mortem_atexit);
}
