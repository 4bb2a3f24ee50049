// Execution-mode policy: resolution from the environment, the optimisation registry
// and the fallback counter. All messages go to stderr.
#include "runtime/exec_policy.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

// Settles which execution mode the process uses and keeps the tallies that go with it. The first
// call to resolve the mode starts from the caller's default, lets one environment variable replace
// it and a second one force it off, prints a report and caches the result; later calls return the
// cache and ignore their argument. Optimizations must be registered before that call to appear in
// the report. The mode predicates keep no state and judge just the value passed in.
bool s_resolved = false;
u32 s_mode = kExecutionModeOff;
const char* s_names[kExecutionOptimizationSlots];
u32 s_registered = 0;
u32 s_fallbacks = 0;

struct ModeName {
  const char* name;
  u32 mode;
};
const ModeName kAccepted[] = {{"off", kExecutionModeOff},   {"on", kExecutionModeOn},
                              {"force", kExecutionModeForce}, {"verify", kExecutionModeVerify},
                              {"auto", kExecutionModeAuto},   {"lle", kExecutionModeOff},
                              {"hle", kExecutionModeOn}};

bool same_ignoring_case(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (std::tolower((unsigned char)*a) != std::tolower((unsigned char)*b)) return false;
  // True only when both strings end together: "on" against "one" stops at the end of the first and
  // compares a terminator with 'e'.
  return *a == *b;
}

bool parse_mode(const char* text, u32* out) {
  for (const ModeName& m : kAccepted)
    if (same_ignoring_case(text, m.name)) {
      *out = m.mode;
      return true;
    }
  return false;
}

}  // namespace

u32 ostrelvane_execution_mode(u32 build_default) {
  if (s_resolved) return s_mode;
  u32 mode = build_default;
  const char* source = "build default";
  const char* env = std::getenv("OSTRELVANE_EXECUTION_MODE");
  if (env && *env) {
    // A word that matches nothing leaves mode untouched, so the build default stays in force after
    // the warning.
    if (parse_mode(env, &mode)) {
      source = "OSTRELVANE_EXECUTION_MODE";
    } else {
      std::fprintf(stderr,
                   "[execution_mode] ignoring OSTRELVANE_EXECUTION_MODE='%s' (expected off|on|force|verify|auto)\n",
                   env);
    }
  }
  const char* floor = std::getenv("OSTRELVANE_FORCE_FLOOR");
  // Checked last, so it beats the other variable. Only the first character counts: "1" forces the
  // floor, while "0" or an empty value does not.
  if (floor && floor[0] && floor[0] != '0') {
    mode = kExecutionModeOff;
    source = "OSTRELVANE_FORCE_FLOOR";
  }
  std::fprintf(stderr,
               "[execution_mode] policy=%s (default %s, from %s) \xE2\x80\x94 optimized=%s publishes=%s registered=%u\n",
               ostrelvane_execution_mode_name(mode), ostrelvane_execution_mode_name(build_default), source,
               ostrelvane_execution_optimized_allowed(mode) ? "allowed" : "blocked",
               ostrelvane_execution_publishes_floor(mode) ? "floor" : "optimized", s_registered);
  if (s_registered) {
    u32 stored = s_registered < kExecutionOptimizationSlots ? s_registered : kExecutionOptimizationSlots;
    for (u32 i = 0; i < stored; i++) std::fprintf(stderr, "[execution_mode]   optimization[%u]=%s\n", i, s_names[i]);
  } else {
    std::fprintf(stderr,
                 "[execution_mode] no optimized replacements are registered in this build \xE2\x80\x94 every policy "
                 "runs the faithful floor.\n");
  }
  s_mode = mode;
  s_resolved = true;
  return s_mode;
}

const char* ostrelvane_execution_mode_name(u32 mode) {
  switch (mode) {
    case kExecutionModeOn: return "on";
    case kExecutionModeForce: return "force";
    case kExecutionModeVerify: return "verify";
    case kExecutionModeAuto: return "auto";
    default: return "off";
  }
}

bool ostrelvane_execution_optimized_allowed(u32 mode) { return mode != kExecutionModeOff; }
bool ostrelvane_execution_publishes_floor(u32 mode) {
  // Verify is the one named mode that both allows optimized code and publishes the floor.
  return mode == kExecutionModeOff || mode == kExecutionModeVerify;
}
bool ostrelvane_execution_fallback_is_failure(u32 mode) { return mode == kExecutionModeForce; }

void ostrelvane_execution_register_optimization(const char* name) {
  if (!name || !*name) return;
  // Just the pointer is kept, so the string must outlive the report. Names beyond the last slot
  // are counted and logged but not stored.
  if (s_registered < kExecutionOptimizationSlots) s_names[s_registered] = name;
  s_registered++;
  std::fprintf(stderr, "[execution_mode] registered optimization: %s\n", name);
}

u32 ostrelvane_execution_optimization_count() { return s_registered; }

u32 ostrelvane_execution_note_fallback(const char* name) {
  u32 total = ++s_fallbacks;
  // Limits the log: totals 1 to 8 are printed, then 256, 512 and so on.
  if (total <= 8 || total % 256 == 0)
    std::fprintf(stderr, "[execution_mode] FALLBACK to floor: %s (total %u)\n", name ? name : "(unnamed)", total);
  return total;
}

u32 ostrelvane_execution_fallback_count() { return s_fallbacks; }

void ostrelvane_execution_forget_for_tests() {
  s_resolved = false;
  s_mode = kExecutionModeOff;
  // Old pointers stay in s_names, but with a count of 0 the report reads none of them.
  s_registered = 0;
  s_fallbacks = 0;
}
