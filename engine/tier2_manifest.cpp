// The tier-2 coverage manifest: the tick that flushes the journal each second and
// rewrites the manifest every 5 s, the writer (temporary sibling moved over the
// target, so a crash or a failed move leaves the previous complete manifest), the
// reset at an identity change, and the post-mortem fragments.
#include "engine/tier2_manifest.h"

#include <cstdlib>
#include <cstring>

#include "cpu65816/interp816.h"
#include "engine/tier2_capture.h"
#include "engine/tier_dispatch.h"
#include "platform/atomic_file.h"
#include "guest/cpu_state.h"
#include "guest/dispatch.h"
#include "guest/game_info.h"
#include "snes/snes.h"

namespace {

// Turns the tables filled by the tier dispatcher into JSON, as a standalone checkpoint file and as
// fragments for a post-mortem. The frame tick, the checkpoint hook, the identity reset and process
// exit all end in Tier2CoverageWriteDefaultManifest, which writes only while capture is on and an
// identity exists. tier2_coverage_install has to run first: until it hands over the services, the
// dispatcher takes capture to be off and records nothing. The document is printed straight from
// the live globals, so a discovery reset must come after the last write that needs them.
i64 s_last_flush_second = 0;
i64 s_manifest_clock = 0;
bool s_ticked = false;
int s_verbose = -1;
bool s_exit_registered = false;

// Reads the environment once and keeps the answer; -1 means not read yet. Only the first character
// is tested, so "1" and "yes" switch it on, while an empty value, "0" and "01" leave it off.
bool verbose() {
  if (s_verbose < 0) {
    const char* v = std::getenv("OSTRELVANE_TIER2_VERBOSE");
    s_verbose = v && *v && v[0] != '0' ? 1 : 0;
  }
  return s_verbose == 1;
}

void write_ram_routine(FILE* f, const RamRoutineSnapshot& r) {
  // A likely_length of 0 means no known end: the full snapshot is dumped and "terminated" reads
  // false. Larger values are clipped so the byte loop stays inside the snapshot.
  u32 len = r.likely_length ? r.likely_length : kRamRoutineBytes;
  if (len > kRamRoutineBytes) len = kRamRoutineBytes;
  std::fprintf(f,
               "{\"entry_pc24\":\"0x%06X\",\"likely_len\":%u,\"terminated\":%s,\"hash\":\"0x%08X\",\"hits\":%llu,"
               "\"first_frame\":%u,\"first_caller\":\"0x%06X\",\"entry_mx\":\"%s\",\"emulation\":%u,"
               "\"nondeterministic\":%s,\"bytes\":\"",
               r.entry_pc & 0xFFFFFF, len, r.likely_length ? "true" : "false", r.hash, (unsigned long long)r.hits,
               (unsigned)r.first_frame, r.first_caller & 0xFFFFFF, tier2_entry_mx_name(r.mode),
               (unsigned)((r.mode >> 2) & 1), r.nondeterministic ? "true" : "false");
  for (u32 i = 0; i < len; i++) std::fprintf(f, "%02X", r.bytes[i]);
  std::fputs("\"}", f);
}

// A journal that failed as a whole adds one to the lost rows, so the figure is nonzero even when
// no single row was counted.
u64 journal_write_failures() { return g_tier2_journal_failures + (tier2_capture_journal_failed() ? 1 : 0); }

// The tier dispatcher's view of the capture.
const char* service_entry_reason(u32 target, u8 mode) { return tier2_capture_entry_reason(target, mode & 3); }
// A discovery reset frees the table and zeroes the count, so the index is checked against the live
// count first.
void service_journal_row(u32 index) {
  if (index < g_tier2_cov_count) tier2_journal_row(g_tier2_cov[index]);
}
void service_write_manifest() { Tier2CoverageWriteDefaultManifest(rtl_game_title()); }
void checkpoint_hook() { Tier2CoverageWriteDefaultManifest(rtl_game_title()); }
void manifest_at_exit() { Tier2CoverageWriteDefaultManifest(rtl_game_title()); }

}  // namespace

void tier2_emit_discoveries(FILE* f, int indent) {
  for (u32 i = 0; i < g_tier2_cov_count; i++) {
    // The comma goes before every object but the first, so an empty table prints nothing and the
    // caller's brackets form a valid empty array.
    std::fprintf(f, "%s\n%*s", i ? "," : "", indent, "");
    tier2_capture_write_discovery(f, g_tier2_cov[i]);
  }
}

void Tier2CoverageWriteManifest(const char* manifest_path, const char* title) {
  if (!tier2_capture_enabled() || !manifest_path || !manifest_path[0]) return;
  char temp[kTier2TempPathBytes];
  // Serves as a length check and as the name in the error message. With 1,100 bytes, a
  // 1,095-character path still fits with ".tmp" and the terminator; one character more and nothing
  // is written.
  int w = std::snprintf(temp, sizeof temp, "%s.tmp", manifest_path);
  if (w < 0 || (size_t)w >= sizeof temp) return;
  tier2_capture_next_sequence();
  // Printed in memory, then put in place through the crash-safe writer, which
  // removes its temporary file again when any step fails.
  PlatformReplaceFailure why;
  bool ok = platform_replace_file_printed(manifest_path, [&](FILE* f) {
    tier2_capture_write_header(f, title, false);
    // Starts with a comma because the header leaves its object open after the last member.
    std::fprintf(f, ",\"total_tier_hits\":%u,\"distinct_sites\":%u,\"overflowed_tuples\":%llu,"
                 "\"journal_write_failures\":%llu,\"discoveries\":[",
                 interp_tier_hit_count(), g_tier2_cov_count, (unsigned long long)g_tier2_cov_overflow,
                 (unsigned long long)journal_write_failures());
    tier2_emit_discoveries(f, 2);
    std::fprintf(f, "],\"ram_routines_overflow\":%llu,\"ram_routines\":[", (unsigned long long)g_ram_routine_overflow);
    for (u32 i = 0; i < g_ram_routine_count && i < kRamRoutineLimit; i++) {
      std::fputs(i ? ",\n  " : "\n  ", f);
      write_ram_routine(f, g_ram_routines[i]);
    }
    std::fputs("],", f);
    tier2_capture_write_costs(f);
    // The costs end in a comma, so this member needs none in front. It must stay last: its
    // presence shows that everything before it was printed.
    std::fputs("\"checkpoint_complete\":true}\n", f);
  }, &why);
  // The failure record is read only after a failed replace.
  if (!ok && why.step == PlatformReplaceStep::create)
    std::fprintf(stderr, "[coverage] cannot write checkpoint: %s\n", temp);
  else if (!ok)
    std::fprintf(stderr, "[coverage] checkpoint failed; previous export retained: %s\n", manifest_path);
  tier2_capture_flush();
}

void Tier2CoverageWriteDefaultManifest(const char* title) {
  if (!tier2_capture_enabled() || !tier2_capture_has_identity()) return;
  const char* path = tier2_capture_manifest_path(title);
  Tier2CoverageWriteManifest(path, title);
  if (verbose()) std::fprintf(stderr, "[tier2] per-run coverage manifest: %s\n", path);
}

void tier2_coverage_tick_at(i64 second) {
  if (!tier2_capture_enabled()) return;
  // The first tick starts the interval instead of measuring from 0, which would write a manifest
  // at once. With a first tick at second 100 the manifest is due at 105; if the next tick only
  // comes at 107, it is written then and the following one is due at 112.
  if (!s_ticked) {
    s_ticked = true;
    s_manifest_clock = second;
  }
  if (second != s_last_flush_second) {
    tier2_capture_flush();
    s_last_flush_second = second;
  }
  if (second - s_manifest_clock >= kTier2ManifestIntervalSeconds) {
    Tier2CoverageWriteDefaultManifest(rtl_game_title());
    s_manifest_clock = second;
  }
}

void Tier2CoverageTick() {
  // Tests the plain flag first, so a frame without capture does not even ask for the time.
  if (!g_tier2_capture_active) return;
  tier2_coverage_tick_at((i64)std::time(nullptr));
}

void Tier2CoverageReset() {
  // Must precede the reset, which frees the tuples and clears the RAM routines this last manifest
  // reports.
  if (tier2_capture_has_identity()) Tier2CoverageWriteDefaultManifest(rtl_game_title());
  tier2_discovery_reset();
  g_tier2_journal_failures = 0;
}

u64 InterpExecutionShareGet(InterpExecutionShare* out) {
  InterpExecutionShare s{};
  s.interp_insns = interp816_insns_total();
  s.interp_cycles = interp816_cycles_total();
  s.cpu_cycles = g_cpu.cpu_cycles;
  s.master_cycles = g_cpu.master_clock;
  s.frame = snes_frame_counter;
  // With no CPU cycles yet, both percentages stay 0. Otherwise 250 interpreted of 1,000 cycles
  // gives 25 and 75, and 1,200 of 1,000 is capped to 100 and 0.
  if (s.cpu_cycles) {
    double pct = (double)s.interp_cycles * 100.0 / (double)s.cpu_cycles;
    s.interp_cycle_pct = pct > 100.0 ? 100.0 : pct;
    s.aot_cycle_pct = 100.0 - s.interp_cycle_pct;
  }
  if (out) *out = s;
  return s.interp_cycles;
}

void InterpExecutionShareDumpJson(FILE* f) {
  InterpExecutionShare s;
  InterpExecutionShareGet(&s);
  std::fprintf(f,
               "  \"execution_share\": {\"frame\": %u, \"interp_insns\": %llu, \"interp_cycles\": %llu, "
               "\"cpu_cycles\": %llu, \"master_cycles\": %llu, \"interp_cycle_pct\": %.4f, \"aot_cycle_pct\": %.4f},\n",
               s.frame, (unsigned long long)s.interp_insns, (unsigned long long)s.interp_cycles,
               (unsigned long long)s.cpu_cycles, (unsigned long long)s.master_cycles, s.interp_cycle_pct,
               s.aot_cycle_pct);
}

void Tier2CoverageDumpJson(FILE* f) {
  std::fprintf(f,
               "  \"tier2_coverage\": {\n    \"total_tier_hits\": %u,\n    \"distinct_sites\": %u,\n"
               "    \"overflowed_tuples\": %llu,\n    \"journal_write_failures\": %llu,\n    \"discoveries\": [",
               interp_tier_hit_count(), g_tier2_cov_count, (unsigned long long)g_tier2_cov_overflow,
               (unsigned long long)journal_write_failures());
  tier2_emit_discoveries(f, 6);
  std::fputs("\n    ]\n  },\n", f);
}

void tier2_coverage_install() {
  Tier2CaptureServices services{};
  services.enabled = tier2_capture_enabled;
  services.entry_reason = service_entry_reason;
  services.next_sequence = tier2_capture_next_sequence;
  services.journal_row = service_journal_row;
  services.capture_instruction = tier2_capture_instruction;
  services.flush = tier2_capture_flush;
  services.write_manifest = service_write_manifest;
  tier2_set_capture_services(&services);
  tier2_capture_set_entry_probe(cpu_dispatch_entry_reason);
  tier2_capture_set_checkpoint_hook(checkpoint_hook);
  // An exit handler cannot be taken back, so a repeated install must not add another. The test
  // reset leaves this flag alone for the same reason.
  if (!s_exit_registered) {
    s_exit_registered = true;
    std::atexit(manifest_at_exit);
  }
}

void tier2_coverage_forget_for_tests() {
  s_last_flush_second = 0;
  s_manifest_clock = 0;
  s_ticked = false;
  s_verbose = -1;
}
