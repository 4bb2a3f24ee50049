// Tier-2 capture settings, identity, paths, journal, instruction costs and the JSON
// pieces the journal and the manifest share. The decision is remade after every
// input; the paths are made once per identity, on first use.
#include "engine/tier2_capture.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "engine/tier_dispatch.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/process_id.h"
#include "platform/rename_noreplace.h"
#include "base/digest.h"
#include "guest/game_info.h"
#include "snes/coprocessors/sa1.h"

// Decides whether capture is on, counts interpreted instructions per address and register mode,
// and writes those counts and the discovered call sites out as JSON. Settings come in through the
// setters, which run decide(); that sets the active flag that gates the cost counting and the
// journal. The first writer to need a path goes through ensure_paths(), which fixes the capture
// id, manifest path and journal path until the identity changes or capture is switched on after
// paths were made while off. Costs gather in a hash table in memory and reach disk only when a
// caller writes them, while discoveries are appended to the journal one line at a time. All state
// is file-wide and has no locking.
i32 g_tier2_capture_active = 0;
// Counts journal rows that could not be written and also cost checkpoints that failed.
u64 g_tier2_journal_failures = 0;

namespace {

// One entry of the open-addressed cost table. The key is pc24, mode, emulation and processor
// together, so the same address run with other register widths gets its own counts.
struct CostSlot {
  u32 pc24;
  u8 mode;  // m * 2 + x
  u8 emulation;
  u8 used;
  u8 processor;  // 0 main CPU, 1 SA-1
  u64 instructions;
  u64 cycles;
};

// Settings.
bool s_default = false;
bool s_selection = false;
bool s_exposed = false;
// Only 0 and 1 have a say here and in s_launch; any other value leaves the decision to the other
// inputs.
i32 s_config = -1;
i32 s_launch = -1;
const char* s_source = "default";
bool s_initialized = false;

// Identity (sanitised copies).
char s_rom_sha256[65];
char s_module_id[128] = "main";
char s_program_digest[65];
char s_mapper[32] = "unknown";
// Written to the JSON as "generation_digest"; the "build_digest" field there carries s_exe_digest.
char s_build_digest[65];
// Hex SHA-256 of the running executable. It stays empty until paths are first made with capture
// on, and is kept when the identity changes.
char s_exe_digest[65];

// Paths.
char s_capture_id[kTier2CaptureIdBytes];
char s_manifest[kTier2PathBytes];
char s_journal_path[kTier2PathBytes];
// True once paths have been tried, even if that failed, so a failure is not repeated for every
// row.
bool s_paths_ready = false;
// The current paths were made while capture was off, so no directories were created and no
// executable digest was taken for them.
bool s_paths_made_off = false;
// Set when the old manifest at the explicit path could not be archived: the next manifest then
// gets a name of its own and leaves the old one in place.
bool s_preserve_explicit = false;
// Keeps capture ids apart when one process makes several within the same second.
u32 s_capture_counter = 0;

// Journal.
FILE* s_journal = nullptr;
// Handed to setvbuf, so it has to outlive the stream; static storage sees to that.
char s_journal_buffer[kTier2JournalBufferBytes];
// While set, tier2_capture_journal() returns null. Making paths afresh clears it.
bool s_journal_failed = false;
bool s_journal_close_registered = false;

// Runs on across identity changes.
u64 s_sequence = 0;

CostSlot* s_costs = nullptr;
u64 s_dropped_costs = 0;

Tier2CheckpointHook s_checkpoint_hook = nullptr;
Tier2EntryProbe s_entry_probe = nullptr;

// Backslash, double quote and control characters become "_", so a text can sit
// inside a JSON string as it is.
void copy_sanitized(char* dst, size_t max_chars, const char* src) {
  // dst needs max_chars + 1 bytes. Longer text is cut, and a null src gives an empty string.
  size_t n = 0;
  if (src)
    for (; src[n] && n < max_chars; n++) {
      // Taken as unsigned so that bytes from 0x80 up are not negative, which would make them pass
      // for control characters.
      unsigned char c = (unsigned char)src[n];
      dst[n] = (c == '\\' || c == '"' || c < 0x20) ? '_' : (char)c;
    }
  dst[n] = 0;
}

const char* env_nonempty(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The journal variable names a file when it is set to anything but empty or "0".
const char* journal_env() {
  const char* v = env_nonempty("OSTRELVANE_TIER2_JOURNAL");
  return v && std::strcmp(v, "0") != 0 ? v : nullptr;
}

void journal_flush() {
  // A failed flush also stops the journal: later rows get no stream until paths are made again.
  if (s_journal && std::fflush(s_journal) != 0) {
    std::fprintf(stderr, "[coverage] journal flush failed\n");
    s_journal_failed = true;
  }
}

void journal_close() {
  if (!s_journal) return;
  FILE* f = s_journal;
  // Cleared before fclose because the stream is gone whether or not the close succeeds; a second
  // call then does nothing.
  s_journal = nullptr;
  if (std::fclose(f) != 0) {
    std::fprintf(stderr, "[coverage] journal close failed\n");
    s_journal_failed = true;
  }
}

// Environment override: 1 on, 0 off, -1 no valid value.
int env_override() {
  const char* v = env_nonempty("OSTRELVANE_TIER2_CAPTURE");
  // The shorter name is read only when the first is unset or empty. An invalid value in the first
  // does not fall through to it.
  if (!v) v = env_nonempty("OSTRELVANE_TIER2");
  if (!v) return -1;
  size_t n = std::strlen(v);
  // Seven characters and the terminator fill low[8]; no accepted word is longer than five.
  if (n > 7) return -1;
  char low[8];
  for (size_t i = 0; i <= n; i++) low[i] = (char)std::tolower((unsigned char)v[i]);
  static const char* const kOn[] = {"1", "true", "on", "yes"};
  static const char* const kOff[] = {"0", "false", "off", "no"};
  for (const char* w : kOn)
    if (std::strcmp(low, w) == 0) return 1;
  for (const char* w : kOff)
    if (std::strcmp(low, w) == 0) return 0;
  std::fprintf(stderr, "[coverage] invalid boolean '%s'; override ignored\n", low);
  return -1;
}

// Later inputs override earlier ones: mod selection or default, then config, then environment,
// then launch. With config 1, environment "off" and launch -1 the result is off with source
// "environment"; launch 1 would turn it on again with source "launch".
void decide() {
  // The first decision never counts as a switch-off, so the checkpoint hook is not called before
  // anything was captured.
  bool was_on = s_initialized && g_tier2_capture_active != 0;
  bool on = s_selection || s_default;
  const char* source = s_selection ? "mod" : "default";
  if (s_config == 0 || s_config == 1) {
    on = s_config == 1;
    source = "config";
  }
  int env = env_override();
  if (env >= 0) {
    on = env == 1;
    source = "environment";
  } else if (journal_env()) {
    // Naming a journal file turns capture on, but only where no valid on/off variable is set: an
    // explicit "0" there wins.
    on = true;
    source = "journal environment";
  }
  if (s_launch == 0 || s_launch == 1) {
    on = s_launch == 1;
    source = "launch";
  }
  if (was_on && !on) {
    // The final manifest is written while capture still reads as on.
    if (s_checkpoint_hook) s_checkpoint_hook();
    // Flushed but left open, so capture switched on again under the same identity goes on with the
    // same stream.
    journal_flush();
  }
  // Paths made while off lack their directories and the executable digest, so they are made again,
  // under a new capture id.
  if (on && s_paths_ready && s_paths_made_off) s_paths_ready = false;
  g_tier2_capture_active = on ? 1 : 0;
  // The SA-1 reports its instructions through this pointer, so it has to follow the flag in both
  // directions.
  g_sa1_instruction_cost_sink = on ? tier2_capture_cpu_instruction : nullptr;
  s_source = source;
  s_initialized = true;
}

void ensure_decided() {
  if (!s_initialized) decide();
}

// Any failure leaves s_exe_digest empty; capture goes on without it, and the next making of paths
// with capture on tries again.
void compute_exe_digest() {
  std::string path = platform_executable_path();
  if (path.empty() || path.size() > 1023) return;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return;
  std::string data;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  // A failed seek or ftell gives -1 and is refused here along with empty files and those above 256
  // MiB, since the whole file is read into memory.
  if (size >= 1 && size <= 256L * 1024 * 1024 && std::fseek(f, 0, SEEK_SET) == 0) {
    data.resize((size_t)size);
    ok = std::fread(data.data(), 1, data.size(), f) == data.size();
  } else {
    ok = false;
  }
  std::fclose(f);
  if (!ok) return;
  u8 digest[32];
  sha256_compute(data.data(), data.size(), digest);
  digest_hex(digest, 32, s_exe_digest);
}

// Leaves both paths empty, which callers read as failure, and blocks the journal. s_paths_ready
// stays true, so the message is not printed again for each row.
void paths_failed() {
  s_manifest[0] = 0;
  s_journal_path[0] = 0;
  s_journal_failed = true;
  std::fprintf(stderr, "[coverage] cannot create capture directory/path\n");
}

// snprintf returns the length the full text needs without its terminator, so n equal to cap
// already means it was cut: with cap 64, 63 fits and 64 does not.
bool fits(int n, size_t cap) { return n >= 0 && (size_t)n < cap; }

// The title counts only on the call that makes the paths; later calls return at once whatever
// title they pass.
void ensure_paths(const char* title) {
  ensure_decided();
  if (s_paths_ready) return;
  s_paths_ready = true;
  bool on = g_tier2_capture_active != 0;
  s_paths_made_off = !on;
  // Hashing reads the whole executable, so it is done only for a capture that is on and has no
  // digest yet.
  if (on && !s_exe_digest[0]) compute_exe_digest();
  s_journal_failed = false;

  // Only letters, digits and "-" reach the file system from the title.
  char part[80];
  const char* t = title ? title : "unknown";
  size_t n = 0;
  for (; t[n] && n < 79; n++) {
    unsigned char c = (unsigned char)t[n];
    // isalnum can accept more than ASCII under some locales; the test against 0x80 rules that out.
    // "Demo 1" becomes "Demo_1".
    part[n] = (std::isalnum(c) || c == '-') && c < 0x80 ? (char)c : '_';
  }
  part[n] = 0;

  s_capture_counter++;
  // Title "Demo 1" at time 1000 in process 42, first capture, gives "Demo_1_1000_p42_s1".
  if (!fits(std::snprintf(s_capture_id, sizeof s_capture_id, "%s_%lld_p%ld_s%u", part, (long long)std::time(nullptr),
                          (long)platform_process_id(), s_capture_counter),
            sizeof s_capture_id)) {
    s_capture_id[0] = 0;
    paths_failed();
    return;
  }

  if (const char* explicit_path = env_nonempty("OSTRELVANE_TIER2_MANIFEST")) {
    int w;
    if (s_preserve_explicit) {
      // An explicit path "cap.json" becomes "cap.json.<id>.json" here. The flag is used up at
      // once, so the next identity goes back to the plain name.
      w = std::snprintf(s_manifest, sizeof s_manifest, "%s.%s.json", explicit_path, s_capture_id);
      s_preserve_explicit = false;
    } else {
      w = std::snprintf(s_manifest, sizeof s_manifest, "%s", explicit_path);
    }
    if (!fits(w, sizeof s_manifest)) return paths_failed();
  } else {
    char base[kTier2PathBytes];
    char folder[kTier2PathBytes];
    int w;
    if (const char* dir = env_nonempty("OSTRELVANE_COVERAGE_DIR")) {
      w = std::snprintf(base, sizeof base, "%s", dir);
    } else {
      const char* local = env_nonempty("LOCALAPPDATA");
      // Without LOCALAPPDATA the folder lands under the current directory.
      w = std::snprintf(base, sizeof base, "%s%s", local ? local : ".", "/ostrelvane-coverage");
    }
    if (!fits(w, sizeof base)) return paths_failed();
    if (!fits(std::snprintf(folder, sizeof folder, "%s/%s", base, part), sizeof folder)) return paths_failed();
    if (!fits(std::snprintf(s_manifest, sizeof s_manifest, "%s/%s.json", folder, s_capture_id), sizeof s_manifest))
      return paths_failed();
    // The base is made before the title folder inside it. With capture off nothing is created on
    // disk, though the paths are still reported.
    if (on && (!platform_make_dirs(base) || !platform_make_dirs(folder))) return paths_failed();
  }

  if (const char* j = journal_env()) {
    if (!fits(std::snprintf(s_journal_path, sizeof s_journal_path, "%s", j), sizeof s_journal_path))
      return paths_failed();
  } else {
    size_t len = std::strlen(s_manifest);
    // Drops the extension so the journal sits beside the manifest: "x/cap.json" gives
    // "x/cap.jsonl". A manifest name without ".json" is kept whole and gets ".jsonl" added.
    if (len >= 5 && std::strcmp(s_manifest + len - 5, ".json") == 0) len -= 5;
    if (!fits(std::snprintf(s_journal_path, sizeof s_journal_path, "%.*s.jsonl", (int)len, s_manifest),
              sizeof s_journal_path))
      return paths_failed();
  }
  std::fprintf(stderr, "[coverage] %s (%s); export: %s\n", on ? "enabled" : "disabled", s_source, s_manifest);
}

// Writes one member without a comma after it. The texts need no escaping because the copies were
// sanitised when set, and the executable digest is plain hex.
void write_identity(FILE* f) {
  std::fprintf(f,
               "\"identity\":{\"rom_sha256\":\"%s\",\"module_id\":\"%s\",\"program_digest\":\"%s\","
               "\"build_digest\":\"%s\",\"generation_digest\":\"%s\",\"mapper\":\"%s\"}",
               s_rom_sha256, s_module_id, s_program_digest, s_exe_digest, s_build_digest, s_mapper);
}

void journal_close_at_exit() { tier2_capture_close(); }

}  // namespace

// --- the decision

void tier2_capture_set_default_enabled(bool on) {
  s_default = on;
  decide();
}

void tier2_capture_set_selection(bool selected) {
  s_selection = selected;
  decide();
}

// `exposed` is only stored for tier2_capture_exposed(); it has no part in the decision.
void tier2_capture_configure(bool exposed, i32 config_value, i32 launch_value) {
  s_exposed = exposed;
  s_config = config_value;
  s_launch = launch_value;
  decide();
}

bool tier2_capture_enabled() {
  ensure_decided();
  return g_tier2_capture_active != 0;
}

bool tier2_capture_exposed() { return s_exposed; }
const char* tier2_capture_setting_source() { return s_source; }
u64 tier2_capture_dropped_costs() { return s_dropped_costs; }

// --- identity

bool tier2_capture_has_identity() { return s_rom_sha256[0] != 0; }
bool tier2_capture_journal_failed() { return s_journal_failed; }

// Starts a new capture. The old manifest is archived first, while s_manifest and s_capture_id
// still describe the previous capture; then paths and costs are dropped and the new identity is
// copied in.
void tier2_capture_set_identity(const char* rom_sha256, const char* module_id, const char* program_digest,
                                const char* mapper) {
  // An open stream would be handed out again by tier2_capture_journal(), and the new identity's
  // rows would land in the old file.
  journal_close();
  const char* explicit_path = env_nonempty("OSTRELVANE_TIER2_MANIFEST");
  // Only an explicit path is shared by successive captures; generated manifest names carry the
  // capture id and so differ.
  if (explicit_path && tier2_capture_has_identity() && s_paths_ready && s_manifest[0] &&
      platform_is_regular_file(s_manifest)) {
    // The previous capture's manifest keeps a name of its own; an archive already
    // under that name is never replaced.
    char archive[kTier2PathBytes];
    bool ok = fits(std::snprintf(archive, sizeof archive, "%s.%s.previous.json", s_manifest, s_capture_id),
                   sizeof archive) &&
              platform_rename_noreplace(s_manifest, archive);
    if (!ok) {
      std::fprintf(stderr, "[coverage] could not archive prior checkpoint: %s\n", s_manifest);
      s_preserve_explicit = true;
    }
  }
  // The next use makes a new capture id and paths; until then tier2_capture_id() still gives the
  // old id.
  s_paths_ready = false;
  s_manifest[0] = 0;
  s_journal_path[0] = 0;
  // The counts belong to the previous identity. A fresh zeroed table is allocated at the next
  // counted instruction.
  std::free(s_costs);
  s_costs = nullptr;
  s_dropped_costs = 0;
  copy_sanitized(s_rom_sha256, 64, rom_sha256);
  copy_sanitized(s_module_id, 127, module_id ? module_id : "main");
  copy_sanitized(s_program_digest, 64, program_digest);
  copy_sanitized(s_mapper, 31, mapper ? mapper : "unknown");
}

void tier2_capture_set_build_digest(const char* digest) { copy_sanitized(s_build_digest, 64, digest); }

// --- hooks

void tier2_capture_set_checkpoint_hook(Tier2CheckpointHook hook) { s_checkpoint_hook = hook; }
void tier2_capture_set_entry_probe(Tier2EntryProbe probe) { s_entry_probe = probe; }

// A missing probe and a probe that returns null give the same reason, so the result is never null.
const char* tier2_capture_entry_reason(u32 pc24, u32 mode_index) {
  if (!s_entry_probe) return "exact_entry_unavailable";
  const char* r = s_entry_probe(pc24, mode_index);
  return r ? r : "exact_entry_unavailable";
}

// --- paths

const char* tier2_capture_manifest_path(const char* title) {
  // The result points at a static buffer that the next identity change empties; it is an empty
  // string when the paths could not be made.
  ensure_paths(title);
  return s_manifest;
}

const char* tier2_capture_journal_path(const char* title) {
  ensure_paths(title);
  return s_journal_path;
}

// Empty until something has asked for a path or the journal.
const char* tier2_capture_id() { return s_capture_id; }

// The first number given is 1. The header writer prints the current value without advancing it, so
// a writer that wants a new number calls this first.
u64 tier2_capture_next_sequence() { return ++s_sequence; }

// --- journal

FILE* tier2_capture_journal(const char* title) {
  if (!tier2_capture_enabled()) return nullptr;
  ensure_paths(title);
  if (s_journal_failed) return nullptr;
  if (s_journal) return s_journal;
  // Append mode keeps rows already in a journal named by the environment.
  FILE* f = s_journal_path[0] ? std::fopen(s_journal_path, "a") : nullptr;
  if (!f) {
    std::fprintf(stderr, "[coverage] cannot open journal: %s\n", s_journal_path);
    // Stops further attempts, so the message appears once and not for every row.
    s_journal_failed = true;
    return nullptr;
  }
  // setvbuf has to come before any other operation on the stream.
  std::setvbuf(f, s_journal_buffer, _IOFBF, sizeof s_journal_buffer);
  s_journal = f;
  // Registered once per process: the handler closes whichever journal is open at exit, so
  // reopening needs no second registration.
  if (!s_journal_close_registered) {
    s_journal_close_registered = true;
    std::atexit(journal_close_at_exit);
  }
  return f;
}

void tier2_capture_flush() { journal_flush(); }
void tier2_capture_close() { journal_close(); }

bool tier2_capture_replace(const char* temp_path, const char* target_path) {
  if (!temp_path || !target_path || !*temp_path || !*target_path) return false;
  return platform_rename_file(temp_path, target_path);
}

// --- instruction costs

void tier2_capture_instruction(u32 pc24, u32 mode_index, u8 emulation, u32 cycles) {
  tier2_capture_cpu_instruction(0, pc24, mode_index, emulation, cycles);
}

void tier2_capture_cpu_instruction(u8 processor, u32 pc24, u32 mode_index, u8 emulation, u32 cycles) {
  // Tests the bare flag and does not make the decision itself; instructions run before the first
  // decision are not counted.
  if (!g_tier2_capture_active) return;
  if (!s_costs) {
    // Zeroed memory matters: used == 0 is what marks a slot as free. If the allocation fails the
    // sample counts as dropped, and the next instruction tries again.
    s_costs = (CostSlot*)std::calloc(kTier2CostSlots, sizeof(CostSlot));
    if (!s_costs) {
      s_dropped_costs++;
      return;
    }
  }
  pc24 &= 0xFFFFFF;
  u8 mode = (u8)mode_index;
  // Worked in 64 bits because a 24-bit address times 96689 goes far beyond 32.
  u64 h = (u64)pc24 * 96689u + (u64)mode * 17u + (u64)processor * 97u + emulation;
  for (u32 probe = 0; probe < kTier2CostProbeLimit; probe++) {
    u32 slot = (u32)(h % kTier2CostSlots);
    CostSlot& c = s_costs[slot];
    // Slots are never released one by one, so the first free slot on the way proves the key is not
    // in the table. It is claimed here, and the comparison below then matches and counts the
    // sample.
    if (!c.used) {
      c.used = 1;
      c.pc24 = pc24;
      c.mode = mode;
      c.emulation = emulation;
      c.processor = processor;
    }
    if (c.pc24 == pc24 && c.mode == mode && c.emulation == emulation && c.processor == processor) {
      c.instructions++;
      c.cycles += cycles;
      return;
    }
    // Steps to the next slot; the remainder at the top of the loop wraps the last slot round to 0.
    h = (u64)slot + 1;
  }
  // Every slot within the probe limit held another key. The sample is lost, but keys already in
  // the table go on counting.
  s_dropped_costs++;
}

// --- JSON

const char* tier2_entry_mx_name(u8 mode) {
  static const char* const kNames[4] = {"M0X0", "M0X1", "M1X0", "M1X1"};
  // The index is m * 2 + x, so 2 is M1X0. The mask drops bit 2, which discoveries use for
  // emulation.
  return kNames[mode & 3];
}

const char* tier2_site_kind_name(u8 kind) {
  switch (kind) {
    case 1: return "indirect_goto";
    case 2: return "bank_miss";
    case 3: return "call_gap";
    case 4: return "goto_gap";
    default: return "indirect_dispatch";
  }
}

// Opens the row's object and leaves it open after the identity, with no comma: the caller adds the
// comma, its own members and the closing brace.
void tier2_capture_write_header(FILE* f, const char* title, bool discovery) {
  // Makes sure s_capture_id is filled before it is printed.
  ensure_paths(title);
  char t[128];
  copy_sanitized(t, 127, title ? title : "unknown");
  std::fprintf(f, "{\"schema\":\"ostrelvane tier2 %s v2\",\"capture_id\":\"%s\",\"rom_title\":\"%s\",\"sequence\":%llu,",
               discovery ? "discovery" : "coverage", s_capture_id, t, (unsigned long long)s_sequence);
  write_identity(f);
}

// Ends with "],", so the caller has to write another member after it.
void tier2_capture_write_costs(FILE* f) {
  std::fprintf(f, "\"dropped_cost_samples\":%llu,\"costs\":[", (unsigned long long)s_dropped_costs);
  bool first = true;
  if (s_costs)
    for (u32 i = 0; i < kTier2CostSlots; i++) {
      const CostSlot& c = s_costs[i];
      // Entries come out in slot order, not sorted by address.
      if (!c.used) continue;
      std::fprintf(f,
                   "%s{\"record_kind\":\"instruction\",\"site_pc24\":0,\"processor\":\"%s\",\"target_pc24\":\"0x%06X\","
                   "\"entry_mx\":\"M%uX%u\",\"emulation\":%u,\"interpreted_instructions\":%llu,\"guest_cycles\":%llu}",
                   first ? "" : ",", c.processor ? "sa1" : "snes_cpu", c.pc24, (unsigned)((c.mode >> 1) & 1),
                   (unsigned)(c.mode & 1), (unsigned)c.emulation, (unsigned long long)c.instructions,
                   (unsigned long long)c.cycles);
      first = false;
    }
  std::fprintf(f, "],");
}

// The mode packs x in bit 0, m in bit 1 and emulation in bit 2: mode 6 is written as "M1X0" with
// emulation 1.
void tier2_capture_write_discovery(FILE* f, const Tier2Tuple& t) {
  std::fprintf(f,
               "{\"site_pc24\":\"0x%06X\",\"target_pc24\":\"0x%06X\",\"entry_mx\":\"%s\",\"emulation\":%u,"
               "\"site_kind\":\"%s\",\"fallback_reason\":\"%s\",\"observed_hits\":%llu,\"completed_hits\":%llu,"
               "\"yielded_hits\":%llu,\"pending_hits\":%llu,\"bail_hits\":%llu,\"sequence\":%llu,"
               "\"first_frame\":%u,\"last_frame\":%u}",
               t.site & 0xFFFFFF, t.target & 0xFFFFFF, tier2_entry_mx_name(t.mode), (unsigned)((t.mode >> 2) & 1),
               tier2_site_kind_name(t.kind), t.fallback_reason ? t.fallback_reason : "",
               (unsigned long long)t.observed, (unsigned long long)t.completed, (unsigned long long)t.yielded,
               (unsigned long long)t.pending, (unsigned long long)t.bails, (unsigned long long)t.sequence,
               (unsigned)t.first_frame, (unsigned)t.last_frame);
}

void tier2_journal_row(const Tier2Tuple& t) {
  const char* title = rtl_game_title();
  FILE* f = tier2_capture_journal(title);
  if (!f) {
    g_tier2_journal_failures++;
    return;
  }
  tier2_capture_write_header(f, title, true);
  std::fputs(",\"row\":", f);
  tier2_capture_write_discovery(f, t);
  std::fputs("}\n", f);
  // The stream's error mark stays set, so after one failed write later rows on it count as
  // failures too. Since rows are buffered, the error may show up some rows after the one it hit.
  if (std::ferror(f)) g_tier2_journal_failures++;
}

bool tier2_capture_write_cost_checkpoint(const char* title) {
  // Capture being off counts as success: there is nothing to save.
  if (!tier2_capture_enabled()) return true;
  const char* manifest = tier2_capture_manifest_path(title);
  if (!manifest[0]) return false;
  tier2_capture_next_sequence();
  bool ok = platform_replace_file_printed(manifest, [&](FILE* f) {
    tier2_capture_write_header(f, title, false);
    std::fputc(',', f);
    tier2_capture_write_costs(f);
    // The discovery list is left empty and the scope says so; this also closes the object begun by
    // the header.
    std::fputs("\"capture_scope\":\"instruction_costs_only\",\"discoveries\":[],\"checkpoint_complete\":true}\n", f);
  });
  if (!ok) g_tier2_journal_failures++;
  return ok;
}

bool tier2_capture_append_discovery(const char* title, u32 site, u32 target, const char* entry_mx,
                                    const char* site_kind, int outcome, int frame) {
  FILE* f = tier2_capture_journal(title);
  if (!f) {
    g_tier2_journal_failures++;
    return false;
  }
  // Advanced only once a stream is in hand, so a journal that cannot be opened uses up no numbers.
  tier2_capture_next_sequence();
  tier2_capture_write_header(f, title, true);
  char mx[16], kind[32];
  copy_sanitized(mx, 15, entry_mx ? entry_mx : "");
  copy_sanitized(kind, 31, site_kind ? site_kind : "");
  // The outcome sets exactly one of three counters to 1: above zero observed, zero bail, below
  // zero pending. The single frame is both first and last.
  std::fprintf(f,
               ",\"row\":{\"site_pc24\":\"0x%06X\",\"target_pc24\":\"0x%06X\",\"entry_mx\":\"%s\",\"site_kind\":\"%s\","
               "\"observed_hits\":%d,\"bail_hits\":%d,\"pending_hits\":%d,\"first_frame\":%d,\"last_frame\":%d}}\n",
               site & 0xFFFFFF, target & 0xFFFFFF, mx, kind, outcome > 0 ? 1 : 0, outcome == 0 ? 1 : 0,
               outcome < 0 ? 1 : 0, frame, frame);
  if (std::ferror(f)) {
    g_tier2_journal_failures++;
    return false;
  }
  return true;
}

void tier2_capture_forget_for_tests() {
  // Comes first because a failing close sets s_journal_failed, which is cleared further down.
  journal_close();
  s_default = s_selection = s_exposed = false;
  s_config = s_launch = -1;
  s_source = "default";
  s_initialized = false;
  g_tier2_capture_active = 0;
  g_sa1_instruction_cost_sink = nullptr;
  s_rom_sha256[0] = s_program_digest[0] = s_build_digest[0] = 0;
  std::strcpy(s_module_id, "main");
  std::strcpy(s_mapper, "unknown");
  s_capture_id[0] = s_manifest[0] = s_journal_path[0] = 0;
  // The exit registration, the capture counter and the executable digest are kept: the exit
  // handler stays registered for the process, and ids made after this still differ from earlier
  // ones.
  s_paths_ready = s_paths_made_off = s_preserve_explicit = false;
  s_journal_failed = false;
  s_sequence = 0;
  std::free(s_costs);
  s_costs = nullptr;
  s_dropped_costs = 0;
  g_tier2_journal_failures = 0;
  s_checkpoint_hook = nullptr;
  s_entry_probe = nullptr;
}
